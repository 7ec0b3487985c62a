#!/usr/bin/env python3
"""Checks that the engine's includes point down its layers and form no circle.

Every source file of the engine lives in the folder of its layer under src/
and names the headers it includes by their layer ("store/database.h"). The
layers, lowest first; layers on one line are peers, which may not include
each other:

    base
    os
    pool
    store
    objects
    btree
    gc
    check   api

A file may include headers of its own layer and of the layers below it, and
the public header include/vilnor.h from api/ only. Within and across layers,
the components (a header with its source file of the same name) must not
include each other in a circle.

    check_layers.py SRC_DIR      checks the tree, prints every fault, exits 1 on any
    check_layers.py --self-test  runs the checker on small trees made to fail
"""

import os
import re
import sys
import tempfile

LAYERS = [["base"], ["os"], ["pool"], ["store"], ["objects"], ["btree"], ["gc"], ["check", "api"]]
RANK = {name: rank for rank, peers in enumerate(LAYERS) for name in peers}
PUBLIC_HEADERS = {"vilnor.h": {"api"}}  # public header -> layers that may include it
SOURCE_SUFFIXES = (".h", ".cpp", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def component(path):
    """store/database.h and store/database.cpp are one component."""
    return os.path.splitext(path)[0]


def check(src):
    faults = []
    files = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(folder, name), src).replace(os.sep, "/"))
    files.sort()

    edges = {}  # component -> {component: the include that makes the edge}
    for path in files:
        parts = path.split("/")
        if len(parts) != 2 or parts[0] not in RANK:
            faults.append(f"{path}: not in a layer folder ({', '.join(RANK)})")
            continue
        layer = parts[0]
        with open(os.path.join(src, path), encoding="utf-8") as f:
            text = f.read()
        for lineno, target in ((text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)):
            where = f"{path}:{lineno}"
            if target in PUBLIC_HEADERS:
                if layer not in PUBLIC_HEADERS[target]:
                    faults.append(f"{where}: includes the public header {target} outside {sorted(PUBLIC_HEADERS[target])}")
                continue
            tparts = target.split("/")
            if len(tparts) != 2 or tparts[0] not in RANK:
                faults.append(f'{where}: include "{target}" does not name a layer')
                continue
            if not os.path.isfile(os.path.join(src, target)):
                faults.append(f'{where}: include "{target}" names no file')
                continue
            tlayer = tparts[0]
            if RANK[tlayer] > RANK[layer]:
                faults.append(f"{where}: {layer}/ includes {target} of the higher layer {tlayer}/")
            elif RANK[tlayer] == RANK[layer] and tlayer != layer:
                faults.append(f"{where}: {layer}/ includes {target} of its peer layer {tlayer}/")
            a, b = component(path), component(target)
            if a != b:
                edges.setdefault(a, {}).setdefault(b, where)

    for cycle, group in cycles(edges):
        steps = " -> ".join(cycle + [cycle[0]])
        made = "; ".join(edges[cycle[i]][cycle[(i + 1) % len(cycle)]] for i in range(len(cycle)))
        others = sorted(group - set(cycle))
        more = f"; more circles join it with {', '.join(others)}" if others else ""
        faults.append(f"include circle {steps} (by {made}){more}")
    return faults


def cycles(edges):
    """One circle through each strongly connected group of more than one
    component, with the group."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):  # Tarjan; the include graph is small, so recursion is fine
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(set(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)

    found = []
    for group in groups:
        # A shortest way back to the group's first member, inside the group.
        start = min(group)
        paths = {start: [start]}
        queue = [start]
        circle = None
        while queue and circle is None:
            v = queue.pop(0)
            for w in sorted(edges.get(v, {})):
                if w == start:
                    circle = paths[v]
                    break
                if w in group and w not in paths:
                    paths[w] = paths[v] + [w]
                    queue.append(w)
        found.append((circle, group))
    return found


def self_test():
    """The checker must pass a sound tree and name each kind of fault."""
    sound = {
        "base/types.h": "",
        "os/file.h": '#include "base/types.h"\n',
        "os/file.cpp": '#include "os/file.h"\n',
        "store/database.h": '#include "os/file.h"\n',
        "store/database.cpp": '#include "store/database.h"\n#include "store/header.h"\n',
        "store/header.h": '#include "base/types.h"\n',
        "api/vilnor.cpp": '#include "store/database.h"\n#include "vilnor.h"\n',
    }
    cases = [
        ("sound tree", {}, []),
        ("upward include", {"os/file.cpp": '#include "store/database.h"\n'},
         ["os/file.cpp:1: os/ includes store/database.h of the higher layer store/",
          "include circle os/file -> store/database -> os/file (by os/file.cpp:1; store/database.h:1)"]),
        ("peer include", {"check/verify.cpp": '#include "api/exports.h"\n', "api/exports.h": ""},
         ["check/verify.cpp:1: check/ includes api/exports.h of its peer layer api/"]),
        ("pair circle", {"store/header.h": '#include "store/database.h"\n'},
         ["include circle store/database -> store/header -> store/database "
          "(by store/database.cpp:2; store/header.h:1)"]),
        ("circle of three", {"os/a.h": '#include "os/b.h"\n', "os/b.h": '#include "os/c.h"\n',
                             "os/c.h": "", "os/c.cpp": '#include "os/a.h"\n'},
         ["include circle os/a -> os/b -> os/c -> os/a (by os/a.h:1; os/b.h:1; os/c.cpp:1)"]),
        ("no layer named", {"store/header.h": '#include "types.h"\n'},
         ['store/header.h:1: include "types.h" does not name a layer']),
        ("missing header", {"store/header.h": '#include "base/typo.h"\n'},
         ['store/header.h:1: include "base/typo.h" names no file']),
        ("file outside the layers", {"misc.cpp": ""}, ["misc.cpp: not in a layer folder (" + ", ".join(RANK) + ")"]),
        ("public header below api", {"store/header.h": '#include "vilnor.h"\n'},
         ["store/header.h:1: includes the public header vilnor.h outside ['api']"]),
    ]
    failed = 0
    for name, change, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**sound, **change}.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            got = check(root)
        if got != expected:
            failed += 1
            print(f"self-test {name}: expected {expected}, got {got}")
    print(f"{len(cases) - failed} of {len(cases)} self-test cases passed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print("includes point down the layers; no include circles")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
