#!/usr/bin/env bash
# Installs the Debian packages of make deb with dpkg into a scratch root,
# uses them there as a user would (a program built with pkg-config and with
# CMake, the command, the REBOL library, PHP through the packaged module),
# builds the PECL archive against them, then purges them and checks that
# nothing is left. Container-free: dpkg --root runs the packages' scripts
# outside a chroot (they leave the running system alone when DPKG_ROOT is
# set), and the system's own libraries stand in for the dependencies the
# scratch root lacks.
#   tests/install/deb_check.sh BUILD_DIR     (packages in BUILD_DIR/packages)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
packages=$(cd "$1/packages" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
fail() { echo "deb: $*" >&2; exit 1; }

version=$(sed -n 's/^#define VILNOR_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$repo/include/vilnor.h" |
  paste -sd.)
major=${version%%.*}
multiarch=$(cc -print-multiarch)
php_api=$(php-config8.2 --phpapi 2>/dev/null || php-config --phpapi 2>/dev/null || true)
expected=(libvilnordll$major libvilnordll-dev vilnor vilnor-rebol)
[ -n "$php_api" ] && expected+=(php8.2-vilnorapi)

# Each package is there once, at the header's version, with the licence as
# its copyright file; those built on the library depend on exactly this
# build of it.
debs=()
for p in "${expected[@]}"; do
  deb=$packages/${p}_${version}_amd64.deb
  [ -e "$deb" ] || fail "no package $deb"
  [ "$(dpkg-deb -f "$deb" Package)" = "$p" ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
    fail "$deb: package $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
  dpkg-deb -c "$deb" | grep -q " \./usr/share/doc/$p/copyright$" || fail "$p has no copyright file"
  case $p in
    libvilnordll-dev | vilnor-rebol | php*)
      dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx " *libvilnordll$major (= $version)" ||
        fail "$p does not depend on libvilnordll$major (= $version): $(dpkg-deb -f "$deb" Depends)" ;;
  esac
  debs+=("$deb")
done
[ "$(ls "$packages"/*.deb | wc -l)" = "${#debs[@]}" ] || fail "unexpected packages: $(ls "$packages")"
dpkg-deb --ctrl-tarfile "$packages/libvilnordll${major}_${version}_amd64.deb" | tar -xO ./shlibs |
  grep -qx "libvilnordll $major libvilnordll$major (>= $version)" || fail "the library's shlibs file is wrong"

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
[ "$(id -u)" = 0 ] || dpkg_root+=(--force-not-root)
"${dpkg_root[@]}" -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
for p in "${expected[@]}"; do
  status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status}' "$p")
  [ "$status" = "install ok installed" ] || fail "$p: $status"
done

# The library by its SONAME in the runtime package, the link-time name in
# the -dev package.
prefix=$root/usr
libdir=$prefix/lib/$multiarch
owner() { dpkg-query --admindir="$root/var/lib/dpkg" -S "$1" | cut -d: -f1; }
[ "$(readelf -d "$libdir/libvilnordll.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')" = "libvilnordll.so.$major" ] ||
  fail "SONAME of libvilnordll.so.$version"
[ "$(readlink "$libdir/libvilnordll.so.$major")" = "libvilnordll.so.$version" ] || fail "libvilnordll.so.$major link"
[ "$(readlink "$libdir/libvilnordll.so")" = "libvilnordll.so.$major" ] || fail "libvilnordll.so link"
[ "$(owner "/usr/lib/$multiarch/libvilnordll.so.$major")" = "libvilnordll$major" ] || fail "owner of the SONAME link"
[ "$(owner "/usr/lib/$multiarch/libvilnordll.so")" = libvilnordll-dev ] || fail "owner of libvilnordll.so"
[ "$(owner /usr/include/vilnor.h)" = libvilnordll-dev ] || fail "owner of vilnor.h"
[ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion vilnor)" = "$version" ] || fail "vilnor.pc version"

# A user's program against the unpacked -dev files, both ways.
# shellcheck source=consumers.sh
. "$here/consumers.sh"
build_consumers

[ "$("$prefix/bin/vilnor" --version)" = "vilnor $version" ] || fail "vilnor --version"
"$prefix/bin/vilnor" check "$work/cmake.vdb" >/dev/null || fail "vilnor check of the consumer's database"

# The REBOL library finds the engine beside it.
uses_installed "$libdir/libvilnorapi.so"
python3 -c 'import ctypes, sys
lib = ctypes.CDLL(sys.argv[1]); lib.rapi_version.restype = ctypes.c_char_p
sys.exit(lib.rapi_version().decode() != sys.argv[2])' "$libdir/libvilnorapi.so" "$version" || fail "rapi_version"

# The PHP extension: no run path (the library is in a folder the system
# searches), loaded through its ini file.
if [ -n "$php_api" ]; then
  module=$prefix/lib/php/$php_api/vilnorapi.so
  ini=$root/etc/php/8.2/mods-available/vilnorapi.ini
  ! readelf -d "$module" | grep -q 'R\(UN\)\?PATH' || fail "the PHP module records a run path"
  grep -qx /etc/php/8.2/mods-available/vilnorapi.ini "$root/var/lib/dpkg/info/php8.2-vilnorapi.conffiles" ||
    fail "the ini file is no conffile"
  out=$(LD_LIBRARY_PATH=$libdir php8.2 -n -c "$ini" -d extension_dir="$(dirname "$module")" -r '
    $db = vilnor_open($argv[1], 0);
    $oid = vilnor_allocate($db);
    $st = vilnor_beginstore($db, $oid, "Note");
    vilnor_storefield($st, "text", "packaged");
    vilnor_endstore($st);
    vilnor_setroot($db, $oid);
    vilnor_close($db);
    echo phpversion("vilnorapi"), " ", read_note($argv[1]), "\n";
    function read_note($path) {
      $db = vilnor_open($path, 0);
      $ld = vilnor_beginload($db, vilnor_getroot($db));
      $field = vilnor_nextfield($ld);
      $text = vilnor_getvalue($ld);
      while (vilnor_nextfield($ld) !== null) {}
      vilnor_close($db);
      return "$field=$text";
    }' "$work/php.vdb")
  [ "$out" = "$version text=packaged" ] || fail "PHP through the packaged module printed '$out'"
fi
echo "dpkg: installed ${#debs[@]} packages into a scratch root and used them"

# The PECL archive holds every source of the extension and the bindings'
# shared helper beside them, and builds with pecl against the installed
# -dev package alone; built the same way by hand, its module reports the
# version.
if [ -n "$php_api" ]; then
  archive=$packages/vilnorapi-$version.tgz
  [ -e "$archive" ] || fail "no PECL archive $archive"
  mkdir "$work/pecl"
  tar -xzf "$archive" -C "$work/pecl"
  src=$work/pecl/vilnorapi-$version
  listed=$(cd "$src" && find . -type f | sort)
  wanted=$({
    (cd "$repo/php" && find . -type f \( -name '*.[ch]' -o -name config.m4 -o -path './tests/*' \))
    (cd "$repo/bindings/common" && find . -maxdepth 1 -type f -name '*.[ch]')
  } | sort)
  missing=$(comm -13 <(echo "$listed") <(echo "$wanted"))
  [ -z "$missing" ] || fail "php/package.xml does not list: $missing"
  (cd "$src" && echo "$prefix" | pecl build ../package.xml >"$work/pecl-build.log" 2>&1) ||
    { cat "$work/pecl-build.log" >&2; fail "pecl build failed"; }
  grep -q '^Build complete' "$work/pecl-build.log" || fail "pecl build did not complete"
  (cd "$src" && phpize8.2 >/dev/null 2>&1 && ./configure --quiet --with-vilnorapi="$prefix" >/dev/null &&
    make -s >/dev/null 2>&1) || fail "the PECL sources do not build by hand"
  out=$(LD_LIBRARY_PATH=$libdir php8.2 -n -d extension="$src/modules/vilnorapi.so" -r 'echo phpversion("vilnorapi");')
  [ "$out" = "$version" ] || fail "the module built from the PECL archive reports '$out'"
  echo "pecl: the archive builds against the installed package (pecl build, and by hand)"
fi

# Removed and purged, the packages leave nothing behind.
"${dpkg_root[@]}" --purge "${expected[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left after purge: $left"
echo "dpkg: purged them, nothing left"
