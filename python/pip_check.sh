#!/usr/bin/env bash
# pip install --no-build-isolation ./python into a temporary target, the
# way a user installs from a source tree, then the example against it.
#   python/pip_check.sh PYTHON
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=${1:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m pip install --quiet --no-build-isolation --no-deps --target "$work/site" "$here" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; exit 1; }
cd "$work"
PYTHONPATH="$work/site" "$python" -c 'import sys, vilnor; assert vilnor.__file__.startswith(sys.argv[1]), vilnor.__file__' "$work/site"
PYTHONPATH="$work/site" "$python" "$here/../examples/python_example.py" "$work/example.vdb" | grep -q "after the rollback: 1843"
# The build happens in a temporary directory: nothing new in the source tree.
if git -C "$here" rev-parse --git-dir >/dev/null 2>&1; then
  left=$(git -C "$here" status --porcelain --ignored -- . | grep '^!!' | grep -v __pycache__ || true)
  [ -z "$left" ] || { echo "the install left files in the source tree: $left" >&2; exit 1; }
fi
echo "pip install ./python: installed and ran"
