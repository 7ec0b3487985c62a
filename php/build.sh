#!/usr/bin/env bash
# Builds the vilnorapi PHP extension the ordinary way (phpize, configure,
# make) against the engine library of a CMake build directory.
#   php/build.sh [BUILD_DIR]     default: $BUILD or build, under the repository
# The phpize build runs in BUILD_DIR/php on a copy of php/, so the source
# directory stays clean; the module is BUILD_DIR/php/modules/vilnorapi.so.
# PHP 8.2 (php8.2-cli, php8.2-dev) is installed with apt-get when missing and
# running as root. VILNOR_PHP_CONFIGURE adds options of configure (the
# packages' build gives --disable-vilnor-rpath).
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

out=$build/php
mkdir -p "$out"
# Copy only what changed, so make rebuilds only that.
for f in "$src"/config.m4 "$src"/*.c "$src"/*.h; do
  cmp -s "$f" "$out/$(basename "$f")" || cp "$f" "$out/"
done
rm -rf "$out/tests"
cp -r "$src/tests" "$out/tests"

# Configure again when config.m4 or the engine location changed.
extra=${VILNOR_PHP_CONFIGURE:-}
stamp="config.m4 $(cksum <"$src/config.m4") $repo $build $extra"
if [ ! -f "$out/Makefile" ] || [ "$(cat "$out/.vilnor-configured" 2>/dev/null)" != "$stamp" ]; then
  (
    cd "$out"
    "$phpize" --clean >/dev/null 2>&1 || true
    # phpize's autoconf warns of macros PHP's own files use; its output is
    # shown only when it fails.
    "$phpize" >phpize.log 2>&1 || { cat phpize.log >&2; exit 1; }
    # shellcheck disable=SC2086
    ./configure --quiet --with-php-config="$php_config" --with-vilnorapi="$repo" --with-vilnor-libdir="$build" $extra
  )
  echo "$stamp" >"$out/.vilnor-configured"
fi
make -C "$out" -s -j "$(nproc)" >/dev/null
echo "built $out/modules/vilnorapi.so"
