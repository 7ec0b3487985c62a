#!/usr/bin/env bash
# Installs the wheel of make wheel from its file, as a user given the file
# does, into a scratch folder; the package must report the header's
# version in both its metadata and vilnor.__version__, carry the licence,
# need no engine library beside it, and run the example.
#   tests/install/wheel_check.sh PYTHON DIST_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
python=$1
dist=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "wheel: $*" >&2; exit 1; }

version=$(sed -n 's/^#define VILNOR_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$repo/include/vilnor.h" |
  paste -sd.)
wheels=("$dist"/vilnor-*.whl)
[ ${#wheels[@]} = 1 ] && [ -e "${wheels[0]}" ] || fail "not one wheel in $dist: ${wheels[*]}"
wheel=${wheels[0]}
case $(basename "$wheel") in vilnor-$version-*.whl) ;; *) fail "$(basename "$wheel") is not of version $version" ;; esac

"$python" -m pip install --quiet --no-deps --no-index --target "$work/site" "$wheel" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "pip install of the file failed"; }
cd "$work"
PYTHONPATH=$work/site "$python" - "$work/site" "$version" <<'PY' || fail "the installed package"
import importlib.metadata, os, sys
site, version = sys.argv[1:]
import vilnor
assert vilnor.__file__.startswith(site), vilnor.__file__
assert vilnor.__version__ == version, vilnor.__version__
dist = importlib.metadata.distribution("vilnor")
assert dist.version == version, dist.version
assert dist.metadata["License"] == "MIT", dist.metadata["License"]
assert any(str(f).endswith("dist-info/LICENSE") for f in dist.files), dist.files
for f in dist.files:
    if str(f).endswith((".py", ".pyi")):
        assert os.stat(f.locate()).st_mode & 0o044 == 0o044, (f, oct(os.stat(f.locate()).st_mode))
PY
module=$(find "$work/site/vilnor" -name '_vilnor*.so')
! ldd "$module" | grep -q libvilnordll || fail "the module needs libvilnordll: $(ldd "$module")"
PYTHONPATH=$work/site "$python" "$repo/examples/python_example.py" "$work/example.vdb" | grep -q "after the rollback: 1843" ||
  fail "the example"
echo "wheel: $(basename "$wheel") installed from the file and ran"
