"""The build backend of pip install --no-build-isolation ./python.

setuptools compiles the extension (setup.py build_ext); the wheel is
written here, because the setuptools of Debian 12 and of many interpreters
built from source (65, 66) make wheels only with the separate `wheel`
package, which a build without isolation cannot fetch. Everything else is
setuptools' own (sdists, metadata).
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import zipfile

from setuptools import build_meta as _setuptools

from header_version import version

HERE = os.path.dirname(os.path.abspath(__file__))
LICENSE = os.path.join(os.path.dirname(HERE), "LICENSE")
NAME = "vilnor"
VERSION = version()

build_sdist = _setuptools.build_sdist
get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist


def get_requires_for_build_wheel(config_settings=None):
    return []


def _tag():
    """The wheel tag of this interpreter: cp311-cp311-linux_x86_64."""
    impl = "cp%d%d" % sys.version_info[:2]
    abi = impl + ("d" if hasattr(sys, "gettotalrefcount") else "")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (impl, abi, platform)


def _metadata():
    readme = open(os.path.join(HERE, "README.md"), encoding="utf-8").read()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: An embedded, transactional object store: objects, references and B-tree indices in one file\n"
            "License: MIT\nClassifier: License :: OSI Approved :: MIT License\nLicense-File: LICENSE\n"
            "Requires-Python: >=3.10\nDescription-Content-Type: text/markdown\n\n%s" % (NAME, VERSION, readme))


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    tag = _tag()
    with tempfile.TemporaryDirectory() as tmp:
        lib = os.path.join(tmp, "lib")
        jobs = str(min(os.cpu_count() or 1, 6))
        # Made first: objects of sources outside this folder go to temp/../,
        # which the compiler resolves only through an existing temp.
        temp = os.path.join(tmp, "temp")
        os.makedirs(temp)
        # build_clib first: the bindings' helper, which build_ext links.
        subprocess.run([sys.executable, "setup.py", "build_clib", "--build-clib", os.path.join(tmp, "clib"),
                        "--build-temp", temp, "build_ext", "--build-lib", lib, "--build-temp", temp, "--parallel",
                        jobs], cwd=HERE, check=True)
        package = os.path.join(lib, NAME)
        for name in ("__init__.py", "__init__.pyi", "py.typed"):
            shutil.copy(os.path.join(HERE, NAME, name), package)
        dist_info = "%s-%s.dist-info" % (NAME, VERSION)
        files = {}
        for root, _, names in os.walk(package):
            for name in sorted(names):
                full = os.path.join(root, name)
                arcname = os.path.relpath(full, lib).replace(os.sep, "/")
                files[arcname] = open(full, "rb").read()
        files[dist_info + "/METADATA"] = _metadata().encode("utf-8")
        files[dist_info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: vilnor build_backend\n"
                                       "Root-Is-Purelib: false\nTag: %s\n" % tag).encode()
        files[dist_info + "/top_level.txt"] = (NAME + "\n").encode()
        files[dist_info + "/LICENSE"] = open(LICENSE, "rb").read()
        record = [_record_line(a, d) for a, d in files.items()] + [dist_info + "/RECORD,,"]
        files[dist_info + "/RECORD"] = ("\n".join(record) + "\n").encode()
        wheel_name = "%s-%s-%s.whl" % (NAME, VERSION, tag)
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as whl:
            for arcname, data in files.items():
                # Without a mode, unpacked files would be private to their owner.
                info = zipfile.ZipInfo(arcname, date_time=time.localtime()[:6])
                info.external_attr = (0o100755 if arcname.endswith(".so") else 0o100644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                whl.writestr(info, data)
    return wheel_name
