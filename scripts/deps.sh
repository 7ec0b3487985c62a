#!/usr/bin/env bash
# Installs the build dependencies that are missing, through apt-get when run
# as root. Extra Debian packages can be named as arguments.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkgconf)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -e /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
# The Python binding builds against the python3 first on the PATH; Debian's
# python3-dev gives the headers when that interpreter has none of its own.
if command -v python3 >/dev/null; then
  python3 -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    need+=(python3-dev)
  python3 -c 'import setuptools' 2>/dev/null || need+=(python3-setuptools)
  python3 -m pip --version >/dev/null 2>&1 || need+=(python3-pip)
else
  need+=(python3 python3-dev python3-setuptools python3-pip)
fi
for p in "$@"; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need[@]}"
  else
    echo "missing packages (install them or run as root): ${need[*]}" >&2
    exit 1
  fi
fi
