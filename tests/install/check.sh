#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds the consumer program
# against it twice, with pkg-config and with find_package(Vilnor); both must
# link the installed library and run.
#   tests/install/check.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libvilnordll.so -print -quit)")
soname=$(readelf -d "$libdir/libvilnordll.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libvilnordll.so.1 ] || { echo "SONAME is '$soname'" >&2; exit 1; }
for f in include/vilnor.h bin/vilnor; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

expect() {  # program, database: runs it and checks what it printed
  "$1" "$2" >"$work/out"
  grep -qx 'index: key type 5, unique 1' "$work/out"
  grep -qx 'key Notes -> book' "$work/out"
  grep -qx '  title = Notes' "$work/out"
  grep -qx '  year = 1843' "$work/out"
  uses_installed "$1"
}
uses_installed() {  # binary: its libvilnordll.so.1 is the installed one
  local found
  found=$(ldd "$1" | awk '$1 == "libvilnordll.so.1" { print $3 }')
  [ -n "$found" ] && [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/libvilnordll.so.1")" ] ||
    { echo "$1 does not use the installed library" >&2; ldd "$1" >&2; exit 1; }
}

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/pc-consumer" "$here/consumer.c" $(pkg-config --cflags --libs vilnor) \
  -Wl,-rpath,"$(readlink -f "$(pkg-config --variable=libdir vilnor)")"
expect "$work/pc-consumer" "$work/pc.vdb"
echo "pkg-config: built and ran against $prefix"

# CMake package
unset PKG_CONFIG_PATH
cmake -S "$here" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake-build" >/dev/null
expect "$work/cmake-build/consumer" "$work/cmake.vdb"
echo "find_package(Vilnor): built and ran against $prefix"

# The installed command reads what the program made; the REBOL library
# finds the engine beside it.
"$prefix/bin/vilnor" check "$work/cmake.vdb" >/dev/null
uses_installed "$libdir/libvilnorapi.so"
