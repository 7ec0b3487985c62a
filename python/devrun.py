"""Runs a module or script for the build's tests and benchmarks.

    python3 devrun.py [--path DIR]... [--need MOD[,MOD...]] (-m MODULE | SCRIPT) [ARGS...]

--path puts DIR at the front of sys.path (the package built in build/python).

--need names modules the run imports (pytest, hypothesis, lmdb). The build
installs them as Debian packages, into /usr/lib/python3/dist-packages, which
only Debian's own interpreter searches. When one of them cannot be imported,
that directory is appended to sys.path, behind everything the interpreter has
of its own, and only when the interpreter has the major and minor version of
Debian's python3: the compiled modules there are built for that version.
"""

import os
import runpy
import subprocess
import sys

DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
DEBIAN_PYTHON = "/usr/bin/python3"


def importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


def debian_version():
    try:
        out = subprocess.run([DEBIAN_PYTHON, "-c", "import sys; print(*sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return tuple(int(x) for x in out.split())


def provide(modules):
    missing = [m for m in modules if not importable(m)]
    if not missing:
        return
    if os.path.isdir(DEBIAN_PACKAGES) and debian_version() == sys.version_info[:2]:
        sys.path.append(DEBIAN_PACKAGES)
        missing = [m for m in missing if not importable(m)]
    if missing:
        sys.exit("devrun: %s cannot import %s (make deps installs Debian's python3-%s)"
                 % (sys.executable, ", ".join(missing), " python3-".join(missing)))


def main(argv):
    need = []
    while argv and argv[0] in ("--path", "--need"):
        if len(argv) < 2:
            sys.exit(__doc__)
        if argv[0] == "--path":
            sys.path.insert(0, os.path.abspath(argv[1]))
        else:
            need += [m for m in argv[1].split(",") if m]
        argv = argv[2:]
    if not argv:
        sys.exit(__doc__)
    provide(need)
    if argv[0] == "-m":
        if len(argv) < 2:
            sys.exit(__doc__)
        sys.argv = [argv[1]] + argv[2:]
        runpy.run_module(argv[1], run_name="__main__", alter_sys=True)
    else:
        sys.argv = argv
        sys.path.insert(0, os.path.dirname(os.path.abspath(argv[0])))
        runpy.run_path(argv[0], run_name="__main__")


if __name__ == "__main__":
    main(sys.argv[1:])
