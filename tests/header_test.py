#!/usr/bin/env python3
"""include/vilnor.h as the reference of the C interface.

usage: header_test.py compiles HEADER CC CXX
         the header compiles alone, as C89, C99 and C11 and as C++98 and
         C++20, with -Wall -Wextra -Werror -pedantic;
       header_test.py documented HEADER MAP LIBRARY
         every function the header declares has its comment block directly
         above its declaration, and the exports agree: each function the
         header declares is exported by the library and matched by the
         version script MAP, and each function the library exports is
         declared in the header.
"""
import fnmatch
import os
import re
import subprocess
import sys
import tempfile

# A declaration: VILNOR_API, the result type, the name and its "(".
DECLARATION = re.compile(r"^VILNOR_API\b[^(]*?\b(vilnor_\w+)\s*\(", re.M)


def compiles(header, cc, cxx):
    use = (
        '#include "vilnor.h"\n'
        '#include "vilnor.h"\n'  # the include guard
        "int main(void) {\n"
        "    vilnor_open_options_t options = {sizeof(vilnor_open_options_t), 0, 0, 0, 0, 0};\n"
        "    vilnor_db_t db = vilnor_open_ex(\"x.vdb\", &options);\n"
        "    vilnor_oid_t oid = vilnor_allocate_object(db);\n"
        "    vilnor_close(db);\n"
        "    return oid == 0 && vilnor_error_space == 5 ? 0 : 1;\n"
        "}\n"
    )
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "use.c")
        with open(source, "w") as f:
            f.write(use)
        runs = [(cc, "c", std) for std in ("c89", "c99", "c11")] + [(cxx, "c++", std) for std in ("c++98", "c++20")]
        for compiler, language, std in runs:
            command = [compiler, "-x", language, "-std=" + std, "-Wall", "-Wextra", "-Werror", "-pedantic",
                       "-fsyntax-only", "-I", os.path.dirname(header), source]
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode != 0:
                failures.append("%s -std=%s:\n%s" % (os.path.basename(compiler), std, result.stderr))
    return failures


def declared(text):
    """(name, line index of the declaration's first line) in header order."""
    lines = text.split("\n")
    starts = {sum(len(l) + 1 for l in lines[:i]): i for i in range(len(lines))}
    found = []
    for m in DECLARATION.finditer(text):
        found.append((m.group(1), starts[m.start()]))
    return lines, found


def undocumented(lines, found):
    """The declared functions without a comment block ending on the line above."""
    missing = []
    for name, i in found:
        above = lines[i - 1].rstrip() if i > 0 else ""
        if not above.endswith("*/"):
            missing.append(name)
            continue
        # The block must say something: not an empty "/* */".
        j = i - 1
        block = [lines[j]]
        while "/*" not in lines[j] and j > 0:
            j -= 1
            block.insert(0, lines[j])
        words = re.sub(r"/\*|\*/|^\s*\*", " ", "\n".join(block), flags=re.M).split()
        if len(words) < 3:
            missing.append(name)
    return missing


def map_patterns(path):
    """The global patterns of a version script."""
    text = re.sub(r"/\*.*?\*/|#[^\n]*", "", open(path).read(), flags=re.S)
    m = re.search(r"global\s*:(.*?)(?:local\s*:|\})", text, re.S)
    if not m:
        return []
    return [p.strip() for p in m.group(1).split(";") if p.strip()]


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] in ("T", "W", "i"):
            names.add(parts[2].split("@")[0])
    return {n for n in names if n.startswith("vilnor_")}


def documented(header, version_map, library):
    lines, found = declared(open(header).read())
    names = [n for n, _ in found]
    problems = []
    if not names:
        problems.append("no VILNOR_API declaration found in %s" % header)
    for name in undocumented(lines, found):
        problems.append("%s: no comment block directly above its declaration" % name)
    for name in sorted({n for n in names if names.count(n) > 1}):
        problems.append("%s: declared more than once" % name)
    patterns = map_patterns(version_map)
    for name in names:
        if not any(fnmatch.fnmatchcase(name, p) for p in patterns):
            problems.append("%s: declared, but the version script does not export it" % name)
    for p in patterns:
        if not any(ch in p for ch in "*?[") and p not in names:
            problems.append("%s: in the version script, but not declared in the header" % p)
    exports = exported(library)
    for name in sorted(set(names) - exports):
        problems.append("%s: declared, but the library does not export it" % name)
    for name in sorted(exports - set(names)):
        problems.append("%s: exported by the library, but not declared in the header" % name)
    return problems


def main(argv):
    if len(argv) == 5 and argv[1] == "compiles":
        problems = compiles(*argv[2:5])
    elif len(argv) == 5 and argv[1] == "documented":
        problems = documented(*argv[2:5])
    else:
        sys.exit(__doc__)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
