#!/usr/bin/env bash
# Runs the .phpt tests of the vilnorapi extension with PHP's run-tests.php
# from the phpize build, non-interactively; exits non-zero when a test fails.
# Then builds the extension once more from a copy of the sources in a folder
# whose name holds a space, where phpize cannot build, and uses it there.
#   php/check.sh [BUILD_DIR]     default: $BUILD or build, under the repository
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$src/.." && pwd)
build=${1:-${BUILD:-build}}
case $build in /*) ;; *) build=$repo/$build ;; esac

bash "$src/build.sh" "$build"
out=$build/php
php=$(command -v php8.2 || command -v php)
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

(
  cd "$out"
  NO_INTERACTION=1 REPORT_EXIT_STATUS=1 TEST_PHP_EXECUTABLE="$php" \
    "$php" -n run-tests.php -n -p "$php" -d extension="$out/modules/vilnorapi.so" \
    -q --show-diff -j"$jobs" tests
)

# The built-in server with workers, as a site runs it: readers beside a
# writer, writers waiting for each other, every request answered.
python3 "$src/server/check.py" "$php" "$out/modules/vilnorapi.so" "$build/tools/vilnor"

# The folder with a space: what php/build.sh reads of a checkout, and a build
# folder holding the engine library.
spaced=$(mktemp -d)
copy="$spaced/a checkout"
# build.sh's own folder for this build folder, under /tmp.
work=/tmp/vilnor-php-$(id -u)-$(printf '%s' "$copy/build/php" | cksum | cut -d' ' -f1)
trap 'rm -rf "$spaced" "$work"' EXIT
mkdir -p "$copy/build"
for part in php include scripts bindings; do
  if [ -d "$repo/$part" ]; then cp -r "$repo/$part" "$copy/"; fi
done
cp -P "$build"/libvilnordll.so* "$copy/build/"
bash "$copy/php/build.sh" "$copy/build" >/dev/null
cat >"$copy/use.php" <<'PHP'
<?php
$db = vilnor_open(__DIR__ . '/in a folder.vdb', 0);
$oid = vilnor_allocate($db);
$st = vilnor_beginstore($db, $oid, 'Spaced');
vilnor_storefield($st, 'name', 'ok');
vilnor_endstore($st);
vilnor_setroot($db, $oid);
vilnor_close($db);
$db = vilnor_open(__DIR__ . '/in a folder.vdb', 0);
$ld = vilnor_beginload($db, vilnor_getroot($db));
vilnor_nextfield($ld);
echo vilnor_getvalue($ld);
while (vilnor_nextfield($ld) !== null) {}
vilnor_close($db);
PHP
got=$("$php" -n -d extension="$copy/build/php/modules/vilnorapi.so" "$copy/use.php")
if [ "$got" != ok ]; then
  echo "php/check.sh: the extension built in a folder with a space printed: $got" >&2
  exit 1
fi
echo "built and used the extension in a folder whose name holds a space"
