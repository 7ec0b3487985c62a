#!/usr/bin/env bash
# Installs the Node.js benchmark's peers (package.json beside this script,
# the versions package-lock.json pins) into DIR/node_modules, once per lock.
# better-sqlite3 builds from source: against the headers beside node, so
# nothing but the npm registry is needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir"
if [ -d "$dir/node_modules" ] && cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
prefix=$(dirname "$(dirname "$(command -v node)")")
if [ -z "${npm_config_nodedir:-}" ] && [ -e "$prefix/include/node/node_api.h" ]; then
  export npm_config_nodedir=$prefix
fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
