#!/usr/bin/env python3
"""The C code of the README against the header and the library.

usage: readme_c_test.py README HEADER_DIR LIBRARY CC

A block that holds a main() is a whole program: it is built, run in a
folder of its own, and must end with 0 and print what its comments say it
prints. Every other block is a fragment: it must compile inside a function
that gives it the names the README's fragments share (a database, an
object, an index and an iterator, a handler and its context).
"""
import os
import re
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```c\n(.*?)^```", re.M | re.S)
# printf("%s\n", ...);   /* Person */ : the line the program is said to print.
PRINTED = re.compile(r"printf\(.*;\s*/\*\s*(.+?)\s*\*/")

PRELUDE = """#include <stdio.h>
#include <string.h>
#include "vilnor.h"
static void my_handler(void* context, int error_class, const char* message) {
    (void)context; (void)error_class; (void)message;
}
static int my_state_value;
static void* my_state = &my_state_value;
void fragment(vilnor_db_t db, vilnor_oid_t ada, vilnor_oid_t byName, vilnor_iterator_t it);
void fragment(vilnor_db_t db, vilnor_oid_t ada, vilnor_oid_t byName, vilnor_iterator_t it) {
    (void)db; (void)ada; (void)byName; (void)it; (void)my_handler; (void)my_state;
    {
"""
FLAGS = ["-std=c99", "-Wall", "-Wextra", "-Werror", "-Wno-unused-variable", "-Wno-unused-but-set-variable"]


def main():
    readme, include, library, cc = sys.argv[1:5]
    with open(readme) as f:
        blocks = BLOCK.findall(f.read())
    failures = []
    programs = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n, code in enumerate(blocks):
            source = os.path.join(tmp, "block%d.c" % n)
            whole = "int main(" in code
            with open(source, "w") as f:
                f.write(code if whole else PRELUDE + code + "\n    }\n}\n")
            first = code.strip().split("\n")[0]
            if not whole:
                built = subprocess.run([cc, *FLAGS, "-fsyntax-only", "-I", include, source], capture_output=True,
                                       text=True)
                if built.returncode != 0:
                    failures.append("fragment %r does not compile:\n%s" % (first, built.stderr))
                continue
            programs += 1
            program = os.path.join(tmp, "program%d" % n)
            built = subprocess.run([cc, *FLAGS, "-I", include, source, library, "-Wl,-rpath," +
                                    os.path.dirname(os.path.abspath(library)), "-o", program],
                                   capture_output=True, text=True)
            if built.returncode != 0:
                failures.append("program %d does not build:\n%s" % (n, built.stderr))
                continue
            folder = os.path.join(tmp, "run%d" % n)
            os.mkdir(folder)
            ran = subprocess.run([program], cwd=folder, capture_output=True, text=True, timeout=60)
            if ran.returncode != 0 or ran.stderr:
                failures.append("program %d ended with %d: %s" % (n, ran.returncode, ran.stderr))
            lines = ran.stdout.split("\n")
            for said in PRINTED.findall(code):
                if said not in lines:
                    failures.append("program %d did not print %r; it printed:\n%s" % (n, said, ran.stdout))
    if programs == 0:
        failures.append("the README holds no whole C program")
    for failure in failures:
        print(failure, file=sys.stderr)
    print("%d blocks of C, %d of them programs: %d failures" % (len(blocks), programs, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
