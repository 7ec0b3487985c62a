"""The package's version: VILNOR_VERSION_MAJOR, _MINOR and _PATCH of the
engine's header (include/vilnor.h), where the whole project takes it from.
Used by setup.py and the build backend; not part of the installed package."""

import os
import re

HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "include", "vilnor.h")


def version(header=HEADER):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        m = re.search(r"^#define VILNOR_VERSION_%s +([0-9]+)$" % part, text, re.MULTILINE)
        if not m:
            raise SystemExit("%s defines no VILNOR_VERSION_%s" % (header, part))
        parts.append(m.group(1))
    return ".".join(parts)
