#!/usr/bin/env bash
# The main job: make a database and show it.
set -euo pipefail
build=${1:-build}
out=${VILNOR_RUN_DIR:-$build/run}
mkdir -p "$out"
db="$out/quickstart.vdb"
rm -f "$db"
if [ -x "$build/examples/quickstart" ]; then
  "$build/examples/quickstart" "$db"
else
  "$build/tools/vilnor" create "$db"
fi
"$build/tools/vilnor" info "$db"
