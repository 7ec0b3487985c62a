#!/usr/bin/env bash
# Builds the PECL archive of the PHP extension (pecl package): php/ with
# its package.xml, the bindings' shared helper and the LICENSE, staged in BUILD_DIR/pecl; the archive
# vilnorapi-VERSION.tgz goes to BUILD_DIR/packages. pecl comes from
# Debian's php-pear.
#   scripts/pecl.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-packages}
case $build in /*) ;; *) build=$repo/$build ;; esac
command -v pecl >/dev/null || bash "$repo/scripts/deps.sh" php-pear
stage=$build/pecl
rm -rf "$stage"
mkdir -p "$stage"
cp -r "$repo/php/." "$stage/"
cp "$repo/LICENSE" "$repo"/bindings/common/vilnorbind.[ch] "$stage/"
(cd "$stage" && pecl package package.xml >pecl.log 2>&1) || { cat "$stage/pecl.log" >&2; exit 1; }
mkdir -p "$build/packages"
rm -f "$build"/packages/vilnorapi-*.tgz
mv "$stage"/vilnorapi-*.tgz "$build/packages/"
ls "$build"/packages/vilnorapi-*.tgz
