#!/usr/bin/env bash
# Runs the .phpt tests of the vilnorapi extension with PHP's run-tests.php
# from the phpize build, non-interactively; exits non-zero when a test fails.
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

cd "$out"
NO_INTERACTION=1 REPORT_EXIT_STATUS=1 TEST_PHP_EXECUTABLE="$php" \
  "$php" -n run-tests.php -n -p "$php" -d extension="$out/modules/vilnorapi.so" \
  -q --show-diff -j"$jobs" tests
