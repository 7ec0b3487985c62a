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

# shellcheck source=consumers.sh
. "$here/consumers.sh"
build_consumers

# The installed command reads what the program made; the REBOL library
# finds the engine beside it.
"$prefix/bin/vilnor" check "$work/cmake.vdb" >/dev/null
uses_installed "$libdir/libvilnorapi.so"
