"""Builds the extension module vilnor._vilnor from a source tree, for
pip install ./python. The engine's sources are compiled into the module
itself, so the installed package needs no engine library beside it; only
the module's init function is exported, so it never clashes with a
libvilnordll.so that something else in the process loads."""

import glob
import os

from setuptools import Extension, setup

from header_version import version

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ENGINE = os.path.join(REPO, "src")

# Every layer of the engine but check/ (the verifier and its helpers belong to
# the tools and tests, not to the library).
engine_sources = sorted(
    p
    for p in glob.glob(os.path.join(ENGINE, "**", "*.cpp"), recursive=True)
    if os.path.relpath(p, ENGINE).split(os.sep)[0] != "check"
)
if not engine_sources:
    raise SystemExit("setup.py: the engine's sources (%s) are not there; install from a source tree" % ENGINE)


def relative(paths):
    # setuptools takes sources relative to the directory of setup.py only.
    return [os.path.relpath(p, HERE) for p in paths]


BINDINGS = os.path.join(REPO, "bindings", "common")

# The bindings' helper is C: a library of its own, compiled with C flags
# and linked into the module.
helper = (
    "vilnorbind",
    {
        "sources": relative([os.path.join(BINDINGS, "vilnorbind.c")]),
        "include_dirs": [os.path.join(REPO, "include")],
        "cflags": ["-std=c11", "-fvisibility=hidden", "-g0"],
    },
)

module = Extension(
    "vilnor._vilnor",
    sources=relative(sorted(glob.glob(os.path.join(HERE, "src", "*.cpp"))) + engine_sources),
    # The engine's includes name the layer ("store/database.h").
    include_dirs=[os.path.join(REPO, "include"), ENGINE, BINDINGS],
    language="c++",
    # -g0: the interpreter's own flags ask for debug information, which would
    # make the module four times its size.
    extra_compile_args=["-std=c++20", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-g0"],
    extra_link_args=["-Wl,--version-script=" + os.path.join(HERE, "src", "module.map")],
)

setup(version=version(), ext_modules=[module], libraries=[helper])
