#!/usr/bin/env bash
# Installs the tests' npm packages (package.json's devDependencies, at the
# versions package-lock.json pins) into DIR/node_modules, once per lock.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
mkdir -p "$dir"
if [ -d "$dir/node_modules" ] && cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
