#!/usr/bin/env bash
# npm pack of the package, then npm install of the tarball into a scratch
# project, as a user installs it (the addon and the engine compile there),
# and a store, a commit and a load through it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$here"
npm pack --silent --pack-destination "$tmp" >/dev/null
tarball=$(ls "$tmp"/vilnor-*.tgz)
for left in deps LICENSE; do
  if [ -e "$here/$left" ]; then
    echo "npm pack left $left behind" >&2
    exit 1
  fi
done
tar -tzf "$tarball" > "$tmp/files"
grep -qx 'package/deps/vilnor/src/store/database.cpp' "$tmp/files"
grep -qx 'package/deps/vilnor/bindings/common/vilnorbind.h' "$tmp/files"
# The licence, the root's, where npm and its users look for it.
tar -xzOf "$tarball" package/LICENSE | cmp - "$here/../LICENSE"
mkdir "$tmp/app"
cd "$tmp/app"
echo '{"name": "app", "version": "1.0.0", "private": true}' > package.json
npm install --no-audit --no-fund --loglevel=error "$tarball" >/dev/null
cmp node_modules/vilnor/LICENSE "$here/../LICENSE"
node -e '
  const vilnor = require("vilnor");
  if (vilnor.version !== require("vilnor/package.json").version) throw new Error("version " + vilnor.version);
  const db = vilnor.open("app.vdb");
  db.root = db.create("Note", {text: "packed"});
  db.close();
  const again = vilnor.open("app.vdb");
  if (again.root.text !== "packed") throw new Error("read back " + again.root.text);
  again.close();
  console.log("packed and installed: ok");'
