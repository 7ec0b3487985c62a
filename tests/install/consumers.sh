# Builds the consumer program against an installed Vilnor twice, with
# pkg-config and with find_package(Vilnor), runs both and checks that they
# printed what they stored and used the installed library. Sourced by the
# install and package tests, which set:
#   here    this folder     work    a scratch folder
#   prefix  the installed tree, libdir its folder of libvilnordll.so
# and may set run_env (e.g. LD_LIBRARY_PATH=...) for a library the loader
# would not find by itself.

run_env=${run_env:-}

expect() {  # program, database: runs it and checks what it printed
  env $run_env "$1" "$2" >"$work/out"
  grep -qx 'index: key type 5, unique 1' "$work/out"
  grep -qx 'key Notes -> book' "$work/out"
  grep -qx '  title = Notes' "$work/out"
  grep -qx '  year = 1843' "$work/out"
  uses_installed "$1"
}

uses_installed() {  # binary: its libvilnordll.so.1 is the installed one
  local found
  found=$(env $run_env ldd "$1" | awk '$1 == "libvilnordll.so.1" { print $3 }')
  [ -n "$found" ] && [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/libvilnordll.so.1")" ] ||
    { echo "$1 does not use the installed library" >&2; env $run_env ldd "$1" >&2; exit 1; }
}

build_consumers() {
  # pkg-config
  local rpath
  rpath=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=libdir vilnor)
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror -o "$work/pc-consumer" "$here/consumer.c" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs vilnor) -Wl,-rpath,"$(readlink -f "$rpath")"
  expect "$work/pc-consumer" "$work/pc.vdb"
  echo "pkg-config: built and ran against $prefix"

  # CMake package
  cmake -S "$here" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    >/dev/null
  cmake --build "$work/cmake-build" >/dev/null
  expect "$work/cmake-build/consumer" "$work/cmake.vdb"
  echo "find_package(Vilnor): built and ran against $prefix"
}
