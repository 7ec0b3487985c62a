#!/usr/bin/env bash
# Builds the vilnorapi PHP extension the ordinary way (phpize, configure,
# make) against the engine library of a CMake build directory.
#   php/build.sh [BUILD_DIR]     default: $BUILD or build, under the repository
# The phpize build runs in BUILD_DIR/php on a copy of php/ (and of the
# bindings' shared helper), so the source directory stays clean; the module
# is BUILD_DIR/php/modules/vilnorapi.so. phpize refuses a build folder whose
# path holds whitespace: then the build runs in a folder of its own under
# /tmp that reaches the repository and the engine through links, and the
# module and the test runner are copied into BUILD_DIR/php.
# PHP 8.2 (php8.2-cli, php8.2-dev) is installed with apt-get when missing and
# running as root. VILNOR_PHP_CONFIGURE adds options of configure (the
# packages' build gives --disable-vilnor-rpath). The output of a step is
# shown when the step fails.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$src/.." && pwd)
build=${1:-${BUILD:-build}}
case $build in /*) ;; *) build=$repo/$build ;; esac

if [ ! -e "$build/libvilnordll.so" ]; then
  echo "php/build.sh: $build/libvilnordll.so not found; build the engine first (target vilnordll)" >&2
  exit 1
fi

if ! command -v phpize8.2 >/dev/null 2>&1 || ! command -v php8.2 >/dev/null 2>&1; then
  bash "$repo/scripts/deps.sh" php8.2-cli php8.2-dev
fi
phpize=$(command -v phpize8.2 || command -v phpize)
php_config=$(command -v php-config8.2 || command -v php-config)

# Runs a step with its output kept aside, and shows it when the step fails.
quiet() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "php/build.sh: failed ($status): $*" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

out=$build/php
mkdir -p "$out"
work=$out
vilnor_dir=$repo
lib_dir=$build
ld_options=()
if [[ $out =~ [[:space:]] ]]; then
  # The folder's name stands for the build folder it serves.
  work=/tmp/vilnor-php-$(id -u)-$(printf '%s' "$out" | cksum | cut -d' ' -f1)
  mkdir -p "$work"
  ln -sfn "$repo" "$work/repository"
  ln -sfn "$build" "$work/engine"
  vilnor_dir=$work/repository
  lib_dir=$work/engine
  # The module finds the engine two folders up from itself, where
  # BUILD_DIR/php/modules puts it, rather than through the link in /tmp.
  # The linker reads the option from a file, past make's and the shell's
  # quoting.
  printf '%s\n' '-rpath=$ORIGIN/../..' >"$work/rpath.options"
  ld_options=("LDFLAGS=-Wl,@$work/rpath.options")
fi

# Copy only what changed, so make rebuilds only that.
for f in "$src"/config.m4 "$src"/*.c "$src"/*.h "$repo"/bindings/common/vilnorbind.[ch]; do
  cmp -s "$f" "$work/$(basename "$f")" || cp "$f" "$work/"
done
rm -rf "$out/tests"
cp -r "$src/tests" "$out/tests"

# Configure again when config.m4 or the engine location changed.
extra=${VILNOR_PHP_CONFIGURE:-}
stamp="config.m4 $(cksum <"$src/config.m4") $repo $build $extra"
if [ ! -f "$work/Makefile" ] || [ "$(cat "$work/.vilnor-configured" 2>/dev/null)" != "$stamp" ]; then
  (
    cd "$work"
    "$phpize" --clean >/dev/null 2>&1 || true
    quiet "$phpize"
    # shellcheck disable=SC2086
    quiet ./configure "${ld_options[@]}" --with-php-config="$php_config" --with-vilnorapi="$vilnor_dir" \
      --with-vilnor-libdir="$lib_dir" $extra
  )
  echo "$stamp" >"$work/.vilnor-configured"
fi
quiet make -C "$work" -j "$(nproc)"
if [ "$work" != "$out" ]; then
  mkdir -p "$out/modules"
  cp "$work/modules/vilnorapi.so" "$out/modules/"
  cp "$work/run-tests.php" "$out/"
fi
echo "built $out/modules/vilnorapi.so"
