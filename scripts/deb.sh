#!/usr/bin/env bash
# Builds the Debian packages: a release build configured for /usr, the PHP
# extension built against it without a run path, then CPack. The packages
# land in BUILD_DIR/packages.
#   scripts/deb.sh BUILD_DIR JOBS
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-packages}
jobs=${2:-4}
case $build in /*) ;; *) build=$repo/$build ;; esac

php_module=
if command -v php-config8.2 >/dev/null 2>&1 || command -v php-config >/dev/null 2>&1; then
  php_module=$build/php/modules/vilnorapi.so
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVILNOR_TESTS=OFF -DVILNOR_PHP_MODULE="$php_module" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" -j "$jobs" --target vilnordll vilnor vilnorapi
if [ -n "$php_module" ]; then
  VILNOR_PHP_CONFIGURE=--disable-vilnor-rpath bash "$repo/php/build.sh" "$build" >/dev/null
fi
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls "$build"/packages/*.deb
