#!/usr/bin/env python3
"""Every artefact of a build reports the version of include/vilnor.h: the
library's export, the vilnor command, the REBOL library, the Python package
and its metadata, the PHP extension, the pkg-config file, the CMake package,
the library's file name and SONAME, the PECL package file and the changelog.

usage: version_test.py SOURCE_DIR BUILD_DIR
Exits 77 (skipped) when the PHP extension was not built, after all else.
"""
import ctypes
import json
import os
import re
import subprocess
import sys

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])


def header_version():
    text = open(os.path.join(SOURCE, "include", "vilnor.h")).read()
    parts = [re.search(r"^#define VILNOR_VERSION_%s (\d+)$" % p, text, re.M) for p in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        sys.exit("include/vilnor.h lacks a VILNOR_VERSION_* number")
    numbers = tuple(int(m.group(1)) for m in parts)
    text_version = re.search(r'^#define VILNOR_VERSION "([^"]*)"$', text, re.M)
    return numbers, text_version.group(1) if text_version else None


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kw).stdout.strip()


def library_version():
    lib = ctypes.CDLL(os.path.join(BUILD, "libvilnordll.so"))
    lib.vilnor_version.restype = ctypes.c_char_p
    lib.vilnor_version.argtypes = [ctypes.POINTER(ctypes.c_int)] * 3
    major, minor, patch = ctypes.c_int(-1), ctypes.c_int(-1), ctypes.c_int(-1)
    text = lib.vilnor_version(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(patch)).decode()
    # Any pointer may be null.
    if lib.vilnor_version(None, None, None).decode() != text:
        return "differs when called with null pointers"
    return "%s (%d, %d, %d)" % (text, major.value, minor.value, patch.value)


def rebol_version():
    lib = ctypes.CDLL(os.path.join(BUILD, "rebol", "libvilnorapi.so"))
    lib.rapi_version.restype = ctypes.c_char_p
    return lib.rapi_version().decode()


def python_versions():
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    package = run(sys.executable, "-c", "import vilnor; print(vilnor.__version__)", env=env, cwd=BUILD)
    # What setuptools writes into the metadata of a wheel or an install.
    metadata = run(sys.executable, "setup.py", "--version", cwd=os.path.join(SOURCE, "python")).splitlines()[-1]
    return package, metadata


def pc_version():
    text = open(os.path.join(BUILD, "cmake", "vilnor.pc")).read()
    return re.search(r"^Version: (.*)$", text, re.M).group(1)


def cmake_package_version():
    text = open(os.path.join(BUILD, "cmake", "VilnorConfigVersion.cmake")).read()
    return re.search(r'set\(PACKAGE_VERSION "([^"]*)"\)', text).group(1)


def library_file_names():
    real = os.path.basename(os.path.realpath(os.path.join(BUILD, "libvilnordll.so")))
    dynamic = run("readelf", "-d", os.path.join(BUILD, "libvilnordll.so"))
    soname = re.search(r"SONAME.*\[(.*)\]", dynamic).group(1)
    return real, soname


def pecl_version():
    text = open(os.path.join(SOURCE, "php", "package.xml")).read()
    release = re.search(r"<version>\s*<release>([^<]*)</release>\s*<api>([^<]*)</api>", text)
    return "%s/%s" % release.groups()


def node_package_version():
    with open(os.path.join(SOURCE, "node", "package.json")) as f:
        return json.load(f)["version"]


def changelog_version():
    text = open(os.path.join(SOURCE, "CHANGELOG.md")).read()
    return re.search(r"^## (\S+)", text, re.M).group(1)


def php_version():
    module = os.path.join(BUILD, "php", "modules", "vilnorapi.so")
    if not os.path.exists(module):
        return None
    php = "php8.2" if subprocess.run(["sh", "-c", "command -v php8.2"], capture_output=True).returncode == 0 else "php"
    return run(php, "-n", "-d", "extension=" + module, "-r", 'echo phpversion("vilnorapi");')


def main():
    numbers, text = header_version()
    v = "%d.%d.%d" % numbers
    package, metadata = python_versions()
    real, soname = library_file_names()
    checks = [
        ("VILNOR_VERSION of the header", text, v),
        ("vilnor_version()", library_version(), "%s (%d, %d, %d)" % ((v,) + numbers)),
        ("vilnor --version", run(os.path.join(BUILD, "tools", "vilnor"), "--version"), "vilnor " + v),
        ("rapi_version()", rebol_version(), v),
        ("vilnor.__version__", package, v),
        ("the Python package's metadata", metadata, v),
        ("vilnor.pc", pc_version(), v),
        ("VilnorConfigVersion.cmake", cmake_package_version(), v),
        ("the library's file", real, "libvilnordll.so." + v),
        ("the library's SONAME", soname, "libvilnordll.so.%d" % numbers[0]),
        ("php/package.xml release/api", pecl_version(), v + "/" + v),
        ("the newest CHANGELOG.md entry", changelog_version(), v),
        ("node/package.json", node_package_version(), v),
    ]
    php = php_version()
    if php is not None:
        checks.append(("phpversion('vilnorapi')", php, v))
    wrong = [(what, got, want) for what, got, want in checks if got != want]
    for what, got, want in wrong:
        print("%s is %r, not %r" % (what, got, want))
    if wrong:
        return 1
    print("version %s everywhere: %s" % (v, ", ".join(what for what, _, _ in checks)))
    if php is None:
        print("the PHP extension is not built (php/build.sh): its version was not checked")
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
