#!/usr/bin/env python3
"""Time and peak memory of the vilnor command's export and import, and what
compaction makes of a file that a collection left mostly free.

    python3 bench/tools_bench.py --vilnor build/tools/vilnor [-n N[,N...]] [--dir DIR]
        [--keep] [--json]

At each N the benchmark writes a backup of N items and a root object (each
item: an int id, a name, a real, an array of two strings and a reference to
the next item; the root holds the first item and a unique int index over
all of them), then runs, each in a child process of its own:

  import   the written backup into a new database
  export   that database to a backup of the command's own (pretty) form
  import2  the command's own backup into another new database

and reports for each step the seconds, the peak resident size of the
command (ru_maxrss as GNU time reports it: anonymous memory and the pages of
mapped files it touched) and the size of what it read. Every step must
succeed and the two databases must hold the same number of objects; the
figures are not judged.

Then, at each N, a backup whose root and index reach one item in ten is
imported, collected (`vilnor gc`) and compacted (`vilnor compact`): the file
size after each, the live data (the used space less the free space that
`vilnor stat` counts), and the seconds of the compaction. The export of the
collected database must equal the export of the compacted one.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time


def write_backup(path, n, reach=1):
    """A backup of n items and a root, in the order export writes one. The
    root's chain and its index reach every reach-th item; the items between
    them only refer to each other, garbage for a collection."""
    root, index = 1, 2
    with open(path, "w") as f:
        f.write('{"format": "vilnor-export", "version": 1, "root": %d, "objects": [\n' % root)
        f.write(json.dumps({"oid": root, "class": "Root", "fields": [
            ["first", {"$ref": 3}], ["byId", {"$ref": index}], ["count", n]]}))
        for i in range(n):
            oid = 3 + i
            step = reach if i % reach == 0 else 1
            nxt = {"$ref": oid + step} if i + step < n else {"$ref": 0}
            f.write(",\n" + json.dumps({"oid": oid, "class": "Item", "fields": [
                ["id", i], ["name", "item-%09d" % i], ["price", i * 0.25 + 0.125],
                ["tags", ["tag%d" % (i % 10), "stock"]], ["next", nxt]]}))
        f.write('\n], "indices": [{"oid": %d, "keyType": 2, "unique": true, "items": [\n' % index)
        f.write(",\n".join("[%d, %d]" % (i, 3 + i) for i in range(0, n, reach)))
        f.write("\n]}]}\n")


TIME = "/usr/bin/time"


def measure(cmd, scratch):
    """Runs cmd; its seconds and peak resident size in MiB.

    The peak a parent reads from its child's rusage includes what the child
    held as a copy of the parent before its exec (this whole interpreter),
    so GNU time, a small program, starts the command when it is there."""
    report = os.path.join(scratch, "time.out")
    timed = os.path.exists(TIME)
    start = time.monotonic()
    p = subprocess.Popen([TIME, "-f", "%M", "-o", report, *cmd] if timed else cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s exited %d: %s" % (" ".join(cmd), os.waitstatus_to_exitcode(status), err.decode(errors="replace")))
    if timed:
        with open(report) as f:
            return seconds, int(f.read().split()[-1]) / 1024.0  # KiB
    return seconds, usage.ru_maxrss / 1024.0  # KiB on Linux; includes this interpreter's size


def objects_in(vilnor, db):
    out = subprocess.run([vilnor, "info", db, "--json"], capture_output=True, check=True, text=True).stdout
    return json.loads(out)["objects"]


def compaction(vilnor, directory, n, scratch):
    """Import, collection and compaction of a file of which one item in ten
    stays reachable: the sizes after each, the live data, the seconds."""
    backup, db = os.path.join(directory, "sparse-%d.json" % n), os.path.join(directory, "sparse-%d.vdb" % n)
    if os.path.exists(db):
        os.unlink(db)
    write_backup(backup, n, reach=10)
    measure([vilnor, "import", db, backup], scratch)
    imported = os.path.getsize(db)
    measure([vilnor, "gc", db], scratch)
    collected = os.path.getsize(db)
    before = subprocess.run([vilnor, "export", db], capture_output=True, check=True).stdout
    seconds, rss = measure([vilnor, "compact", db], scratch)
    compacted = os.path.getsize(db)
    if subprocess.run([vilnor, "export", db], capture_output=True, check=True).stdout != before:
        sys.exit("compaction changed what the database holds")
    stat = json.loads(subprocess.run([vilnor, "stat", db, "--json"], capture_output=True, check=True,
                                     text=True).stdout)
    live = stat["size"] - stat["space"]["free"]
    for p in (backup, db):
        os.unlink(p)
    return {"n": n + 1, "importedMiB": round(imported / 2**20, 2), "collectedMiB": round(collected / 2**20, 2),
            "compactedMiB": round(compacted / 2**20, 2), "liveMiB": round(live / 2**20, 2),
            "overLive": round(compacted / live - 1, 4), "seconds": round(seconds, 2), "peakMiB": round(rss, 1)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vilnor", required=True)
    ap.add_argument("-n", default="200000,2000000")
    ap.add_argument("--dir", default="tools-bench")
    ap.add_argument("--keep", action="store_true", help="keep the files")
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    rows, compactions = [], []
    for n in [int(x) for x in args.n.split(",")]:
        backup = os.path.join(args.dir, "backup-%d.json" % n)
        first, second = os.path.join(args.dir, "first-%d.vdb" % n), os.path.join(args.dir, "second-%d.vdb" % n)
        own = os.path.join(args.dir, "own-%d.json" % n)
        for p in (first, second, own):
            if os.path.exists(p):
                os.unlink(p)
        write_backup(backup, n)
        steps = [("import", [args.vilnor, "import", first, backup], backup),
                 ("export", [args.vilnor, "export", first, "--output", own], first),
                 ("import2", [args.vilnor, "import", second, own], own)]
        for name, cmd, source in steps:
            seconds, rss = measure(cmd, args.dir)
            rows.append({"n": n + 1, "step": name, "seconds": round(seconds, 2), "peakMiB": round(rss, 1),
                         "inputMiB": round(os.path.getsize(source) / 2**20, 1)})
        if objects_in(args.vilnor, first) != n + 1 or objects_in(args.vilnor, second) != n + 1:
            sys.exit("the databases do not hold %d objects" % (n + 1))
        if not args.keep:
            for p in (backup, first, second, own):
                os.unlink(p)
        compactions.append(compaction(args.vilnor, args.dir, n, args.dir))
    if not args.keep:
        shutil.rmtree(args.dir, ignore_errors=True)
    if args.json:
        print(json.dumps({"steps": rows, "compaction": compactions}, indent=1))
        return
    print("%10s %-8s %9s %10s %10s" % ("objects", "step", "seconds", "peak MiB", "input MiB"))
    for r in rows:
        print("%10d %-8s %9.2f %10.1f %10.1f" % (r["n"], r["step"], r["seconds"], r["peakMiB"], r["inputMiB"]))
    print("\none item in ten reachable: file MiB after import, gc and compact, the live data, compaction")
    print("%10s %9s %9s %9s %9s %9s %9s %10s" % ("objects", "imported", "after gc", "compacted", "live",
                                             "over live", "seconds", "peak MiB"))
    for c in compactions:
        print("%10d %9.2f %9.2f %9.2f %9.2f %8.1f%% %9.2f %10.1f" % (
            c["n"], c["importedMiB"], c["collectedMiB"], c["compactedMiB"], c["liveMiB"], 100 * c["overLive"],
            c["seconds"], c["peakMiB"]))


if __name__ == "__main__":
    main()
