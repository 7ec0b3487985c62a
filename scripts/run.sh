#!/usr/bin/env bash
# The main job: run the example programs (C, PHP, Python, Node.js), then
# check the databases they made and show each one's root object.
set -euo pipefail
build=${1:-build}
out=${VILNOR_RUN_DIR:-$build/run}
vilnor="$build/tools/vilnor"
mkdir -p "$out"
dbs=()

echo "== examples/quickstart.c"
rm -f "$out/quickstart.vdb"
"$build/examples/quickstart" "$out/quickstart.vdb"
dbs+=("$out/quickstart.vdb")

module="$build/php/modules/vilnorapi.so"
if command -v php >/dev/null && [ -e "$module" ]; then
  echo
  echo "== examples/php_example.php"
  rm -f "$out/php_example.vdb"
  php -n -d extension="$module" examples/php_example.php "$out/php_example.vdb"
  dbs+=("$out/php_example.vdb")
fi

if [ -d "$build/python/vilnor" ]; then
  echo
  echo "== examples/python_example.py"
  PYTHONPATH="$build/python" python3 examples/python_example.py "$out/python_example.vdb"
  dbs+=("$out/python_example.vdb")
fi

if command -v node >/dev/null && [ -e "$build/node/vilnor/vilnor.node" ]; then
  echo
  echo "== examples/node_example.js"
  NODE_PATH="$build/node" node examples/node_example.js "$out/node_example.vdb"
  dbs+=("$out/node_example.vdb")
fi

for db in "${dbs[@]}"; do
  echo
  echo "== vilnor check $db"
  "$vilnor" check "$db"
  objects=$("$vilnor" info "$db" --json | python3 -c 'import json, sys; print(json.load(sys.stdin)["objects"])')
  echo
  echo "== vilnor dump $db --depth 0 (the root of $objects objects)"
  "$vilnor" dump "$db" --depth 0
done
echo
echo "All of a database: $vilnor dump FILE; page 0 and the roots: $vilnor info FILE."
