#!/usr/bin/env python3
"""Tests of the vilnor command: every subcommand on a small database that
the test builds with `vilnor import`, damage that `check` must report, and
the promise that commands which only read leave the file byte-identical.

usage: cli_test.py BUILD_DIR
"""
import copy
import ctypes
import fcntl
import json
import math
import os
import pty
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
VILNOR = os.path.join(BUILD, "tools", "vilnor")

# A small graph: a root with a string index over three people, an int index,
# references in arrays and maps, a long, a real, a non-UTF-8 string.
EXPORT = {
    "format": "vilnor-export",
    "version": 1,
    "root": 1,
    "objects": [
        {"oid": 1, "class": "Root", "fields": [
            ["people", {"$ref": 10}],
            ["ages", {"$ref": 11}],
            ["all", [{"$ref": 2}, {"$ref": 3}, [{"$ref": 4}]]],
            ["meta", {"$map": [["count", 3], [{"$ref": 2}, "first"]]}],
        ]},
        {"oid": 2, "class": "Person", "fields": [
            ["name", "Ada"], ["age", 36], ["weight", 60.5], ["id", {"$long": "1099511627776"}],
            ["blob", {"$base64": "/wD+"}], ["alive", False]]},
        {"oid": 3, "class": "Person", "fields": [
            ["name", "Alan"], ["age", 41], ["weight", 70.0], ["id", {"$long": "-5"}],
            ["blob", ""], ["alive", True]]},
        {"oid": 4, "class": "Person", "fields": [
            ["name", "Grace"], ["age", 85], ["weight", 55.25], ["id", {"$long": "7"}],
            ["blob", "x"], ["alive", {"$bool": 2}]]},
    ],
    "indices": [
        {"oid": 10, "keyType": 5, "unique": True,
         "items": [["Ada", 2], ["Alan", 3], ["Grace", 4]]},
        {"oid": 11, "keyType": 2, "unique": False,
         "items": [[36, 2], [41, 3], [85, 4]]},
    ],
}


def run(*args, check_rc=None):
    p = subprocess.run([VILNOR, *args], capture_output=True, text=True)
    if check_rc is not None and p.returncode != check_rc:
        raise AssertionError(f"vilnor {' '.join(args)} exited {p.returncode}:\n{p.stdout}\n{p.stderr}")
    return p


def run_on_terminal(*args):
    """Runs vilnor with standard error on a pseudo-terminal: exit code,
    standard output, and all it wrote to the terminal."""
    controller, terminal = pty.openpty()
    p = subprocess.Popen([VILNOR, *args], stdout=subprocess.PIPE, stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    out = p.stdout.read().decode()
    p.stdout.close()
    return p.wait(), out, shown.decode()


def sanitized():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return "VILNOR_SANITIZE:BOOL=ON" in f.read()


def write_chain_backup(path, n):
    """A backup of a root and a chain of n items, big enough to take a while."""
    with open(path, "w") as f:
        f.write('{"format": "vilnor-export", "version": 2, "root": 1, "indices": [], "objects": [')
        f.write('{"oid": 1, "class": "Root", "fields": [["first", {"$ref": 2}]]}')
        for i in range(n):
            f.write(',{"oid": %d, "class": "Item", "fields": [["n", %d], ["name", "item %d"], ["next", {"$ref": %d}]]}'
                    % (2 + i, i, i, 3 + i if i + 1 < n else 0))
        f.write("]}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Image:
    """Reads the structures of a database file for damaging it on purpose."""

    def __init__(self, path):
        self.path = path
        self.data = bytearray(read(path))
        curr = struct.unpack_from("<i", self.data, 0)[0]
        self.root_off = 12 + 40 * curr
        (self.size, self.index, _, _, _, self.used, _, self.bitmap_end, self.root,
         self.classes) = struct.unpack_from("<10I", self.data, self.root_off)

    def entry(self, oid):
        return struct.unpack_from("<I", self.data, self.index + 4 * oid)[0]

    def set_entry(self, oid, value):
        # Both index copies, so the damage is seen whatever root is read.
        struct.pack_into("<I", self.data, self.index + 4 * oid, value)

    def word(self, pos):
        return struct.unpack_from("<I", self.data, pos)[0]

    def set_word(self, pos, value):
        struct.pack_into("<I", self.data, pos, value)

    def records(self, kind=None):
        """oid -> position of every record (of a kind word, if given)."""
        out = {}
        for oid in range(4099, self.used):
            e = self.entry(oid)
            if e == 0 or e & 5:
                continue
            pos = e & ~7
            if kind is None or self.word(pos) == kind or (kind == "object" and self.word(pos) >= 4099):
                out[oid] = pos
        return out

    def pages(self):
        return [oid for oid in range(4099, self.used) if self.entry(oid) & 1 and not self.entry(oid) & 4]

    def save(self):
        with open(self.path, "wb") as f:
            f.write(self.data)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vilnor_cli_")
        self.db = os.path.join(self.dir, "test.vdb")
        self.export = os.path.join(self.dir, "in.json")
        with open(self.export, "w") as f:
            json.dump(EXPORT, f)
        run("import", self.db, self.export, check_rc=0)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_help_and_usage_errors(self):
        self.assertEqual(run("--help").returncode, 0)
        for cmd in ["info", "check", "dump", "classes", "index", "stat", "gc", "compact", "export", "import"]:
            p = run(cmd, "--help")
            self.assertEqual(p.returncode, 0, cmd)
            self.assertIn("usage: vilnor " + cmd, p.stdout)
        self.assertEqual(run("nonsense").returncode, 2)
        self.assertEqual(run("info").returncode, 2)
        self.assertEqual(run("info", self.db, "--bogus").returncode, 2)
        p = run("info", os.path.join(self.dir, "missing.vdb"))
        self.assertEqual(p.returncode, 2)
        self.assertTrue(p.stderr)

    def test_numbers_out_of_range_are_usage_errors(self):
        cases = [
            ["dump", self.db, "--oid", "4294967299"],  # not cut to 32 bits
            ["dump", self.db, "--oid", "0"],
            ["dump", self.db, "--oid", "-1"],
            ["dump", self.db, "--oid", "99999999999999999999"],  # not wrapped at 64 bits
            ["dump", self.db, "--depth", "18446744073709551616"],
            ["index", self.db, "4294967299"],
        ]
        for args in cases:
            with self.subTest(args=args[2:]):
                p = run(*args)
                self.assertEqual(p.returncode, 2, p.stdout)
                self.assertEqual(p.stdout, "")
                self.assertTrue(p.stderr)
        # The ends of the ranges are taken: no object, so exit 1; all depths.
        self.assertEqual(run("dump", self.db, "--oid", "4294967295").returncode, 1)
        run("dump", self.db, "--depth", "18446744073709551615", check_rc=0)

    def test_create_and_import_refuse_a_database_that_holds_data(self):
        before = read(self.db)
        p = run("create", self.db)
        self.assertEqual(p.returncode, 2)
        self.assertIn("exists", p.stderr)
        self.assertEqual(read(self.db), before)
        new = os.path.join(self.dir, "new.vdb")
        run("create", new, check_rc=0)
        self.assertEqual(run("check", new).returncode, 0)

        # A database of two segments: refused once either holds data.
        segments = [os.path.join(self.dir, "seg1.vdb"), os.path.join(self.dir, "seg2.vdb")]
        config = os.path.join(self.dir, "multi.cfg")
        with open(config, "w") as f:
            f.write(f"{segments[0]} 16\n{segments[1]}\n")
        run("import", "@" + config, self.export, check_rc=0)
        dumped = run("dump", "@" + config, check_rc=0).stdout
        contents = [read(s) for s in segments]
        self.assertTrue(all(contents))
        other = os.path.join(self.dir, "other.json")
        with open(other, "w") as f:
            json.dump({"format": "vilnor-export", "version": 1, "root": 1, "indices": [],
                       "objects": [{"oid": 1, "class": "Other", "fields": []}]}, f)
        for args in (["import", "@" + config, other], ["create", "@" + config]):
            with self.subTest(args[0]):
                p = run(*args)
                self.assertEqual(p.returncode, 2)
                self.assertIn("exists", p.stderr)
                self.assertEqual([read(s) for s in segments], contents)
        self.assertEqual(run("dump", "@" + config, check_rc=0).stdout, dumped)

    def test_a_database_held_by_another_process_is_reported_as_locked(self):
        # The engine holds an flock on the file while it is open: exclusive
        # for a writer, shared for a reader. This process plays the other one.
        with open(self.db, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for cmd in ["info", "check", "dump", "export", "gc"]:
                with self.subTest(cmd, holder="writer"):
                    p = run(cmd, self.db)
                    self.assertEqual(p.returncode, 2)
                    self.assertIn("locked by another process", p.stderr)
                    self.assertNotIn("Failed to create", p.stderr)
            fcntl.flock(held, fcntl.LOCK_SH)
            run("info", self.db, check_rc=0)  # readers share the file
            p = run("gc", self.db)
            self.assertEqual(p.returncode, 2)
            self.assertIn("locked by another process", p.stderr)
        p = run("info", os.path.join(self.dir, "missing.vdb"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("no such file", p.stderr.lower())

    def test_a_failed_open_says_why(self):
        # The engine's reason, with the file it concerns; never only its
        # message for every failed open.
        fifo = os.path.join(self.dir, "pipe")
        os.mkfifo(fifo)
        missing = os.path.join(self.dir, "no", "such.vdb")
        cases = [
            (["info", self.dir], self.dir + ": is a directory"),
            (["gc", self.dir], self.dir + ": is a directory"),
            (["create", missing], missing + ": no such folder"),
            (["info", "/dev/null"], "/dev/null: is not a regular file"),
            (["gc", "/dev/zero"], "/dev/zero: is not a regular file"),
            (["info", fifo], fifo + ": is not a regular file"),
        ]
        for args, reason in cases:
            with self.subTest(args):
                p = run(*args)
                self.assertEqual(p.returncode, 2)
                self.assertIn("vilnor: cannot open " + reason, p.stderr)
                self.assertNotIn("Failed to create", p.stderr)
        # A reading command refuses a path that names nothing before any
        # open, with the same words.
        p = run("info", missing)
        self.assertEqual(p.returncode, 2)
        self.assertIn("no such database: %s (no such folder)" % missing, p.stderr)
        if os.geteuid() == 0:
            # A user the file's mode bars: as root the mode is no bar.
            def nobody():
                os.setgid(65534)
                os.setuid(65534)
            os.chmod(self.dir, 0o755)
            os.chmod(self.db, 0o600)
            # A copy of the command that user may run: the build folder may
            # lie in a folder only its owner may enter.
            command = os.path.join(self.dir, "vilnor")
            shutil.copy(VILNOR, command)
            os.chmod(command, 0o755)
            p = subprocess.run([command, "info", self.db], capture_output=True, text=True, preexec_fn=nobody)
            self.assertEqual(p.returncode, 2)
            self.assertIn(self.db + ": permission denied", p.stderr)

    def test_wait_for_a_database_another_process_holds(self):
        with open(self.db, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            p = run("info", "--wait", "0.2", self.db)
            self.assertEqual(p.returncode, 2)
            self.assertIn(self.db + ": timed out waiting for the lock held by another process", p.stderr)
            # Released while the command waits (or before it begins).
            waiting = subprocess.Popen([VILNOR, "gc", self.db, "--wait", "60"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            fcntl.flock(held, fcntl.LOCK_UN)
            out, err = waiting.communicate(timeout=60)
            self.assertEqual(waiting.returncode, 0, err)
        for bad in ["-1", "x", "1e9", ""]:
            with self.subTest(bad):
                p = run("info", self.db, "--wait", bad)
                self.assertEqual(p.returncode, 2)
                self.assertIn("--wait needs a number of seconds", p.stderr)
        p = run("info", self.db, "--wait")
        self.assertEqual(p.returncode, 2)

    def test_commands_refuse_a_database_that_does_not_exist(self):
        # Only create and import make a database; a mistyped path must not
        # become an empty one (gc would have created and committed it).
        missing = os.path.join(self.dir, "typo.vdb")
        config = os.path.join(self.dir, "segments.cfg")
        segment = os.path.join(self.dir, "nowhere.seg")
        with open(config, "w") as f:
            f.write(f"{segment} 16\n{segment}2\n")
        for path in (missing, "@" + os.path.join(self.dir, "no.cfg"), "@" + config):
            for cmd in (["info"], ["check"], ["dump"], ["classes"], ["index", "4099"], ["stat"], ["gc"],
                        ["export"]):
                with self.subTest(path=os.path.basename(path), cmd=cmd[0]):
                    p = run(cmd[0], path, *cmd[1:])
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertIn("no such database", p.stderr)
                    self.assertEqual(p.stdout, "")
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.json", "segments.cfg", "test.vdb"])

    def test_long_commands_show_progress_only_on_a_terminal(self):
        export = os.path.join(self.dir, "progress.json")
        copy = os.path.join(self.dir, "progress.vdb")
        commands = [(["check", self.db], "checking references"), (["gc", self.db], "collecting garbage"),
                    (["export", self.db, "--output", export], "exporting"),
                    (["import", copy, self.export], "importing objects"), (["compact", self.db], "compacting")]

        def fresh():
            for path in (export, copy):
                if os.path.exists(path):
                    os.unlink(path)

        for args, shows in commands:
            with self.subTest(args[0]):
                fresh()
                rc, _, shown = run_on_terminal(*args)
                self.assertEqual(rc, 0, shown)
                self.assertIn("\r" + shows, shown)
                # The last thing on the terminal wipes the line: nothing stale stays.
                self.assertRegex(shown, r"\r *\r$")
                fresh()
                self.assertEqual(run_on_terminal(*args, "--quiet")[::2], (0, ""))
                fresh()
                p = run(*args)
                self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_info_stat_classes(self):
        info = json.loads(run("info", self.db, "--json", check_rc=0).stdout)
        self.assertEqual(info["objects"], 4)
        self.assertEqual(info["indices"], 2)
        self.assertEqual(info["classDescriptors"], 2)
        self.assertFalse(info["dirty"])
        self.assertIn("objects         4", run("info", self.db, check_rc=0).stdout)
        stat = json.loads(run("stat", self.db, "--json", check_rc=0).stdout)
        self.assertEqual(sum(stat["space"].values()), stat["size"])
        classes = json.loads(run("classes", self.db, "--json", check_rc=0).stdout)
        by_name = {c["class"]: c for c in classes}
        self.assertEqual(by_name["Person"]["objects"], 3)
        self.assertEqual(by_name["Person"]["fields"], ["name", "age", "weight", "id", "blob", "alive"])

    def test_stat_svg_maps_the_space_by_position(self):
        out = os.path.join(self.dir, "map.svg")
        stat = json.loads(run("stat", self.db, "--json", "--svg", out, check_rc=0).stdout)
        ns = {"s": "http://www.w3.org/2000/svg"}
        svg = ET.parse(out).getroot()
        texts = [t.text for t in svg.iter("{http://www.w3.org/2000/svg}text")]
        # The legend gives the bytes of each kind, as stat counts them.
        legend = dict(re.match(r"(.+): (\d+) bytes", t).groups() for t in texts if re.match(r".+: \d+ bytes \(", t))
        self.assertEqual({k: int(v) for k, v in legend.items() if k != "other allocated"}, stat["space"])
        self.assertEqual(legend["other allocated"], "0")
        # Cells in file order cover the used space without gaps.
        cells = []
        for rect in svg.iterfind("s:rect", ns):
            title = rect.findtext("s:title", namespaces=ns)
            if title:
                m = re.match(r"bytes (\d+) to (\d+):(.*)", title)
                cells.append((int(m.group(1)), int(m.group(2)), m.group(3), rect.get("fill")))
        self.assertEqual(cells[0][0], 0)
        self.assertEqual(cells[-1][1], stat["size"] - 1)
        self.assertTrue(all(a[1] + 1 == b[0] for a, b in zip(cells, cells[1:])))

        def cell_at(pos):
            return next(c for c in cells if c[0] <= pos <= c[1])

        self.assertEqual(cell_at(0)[2], " header 100%")
        image = Image(self.db)
        fills = set()
        for kind, positions in [("records", image.records("object").values()),
                                ("B-tree pages", [image.entry(oid) & ~7 for oid in image.pages()])]:
            self.assertTrue(positions)
            for pos in positions:
                self.assertIn(" %s " % kind, cell_at(pos)[2])
        # A cell's colour is the legend's of the kind that holds most of it.
        children = list(svg)
        colour = {re.match(r"(.+): \d+ bytes", t.text).group(1): children[i - 1].get("fill")
                  for i, t in enumerate(children) if t.tag.endswith("text") and re.match(r".+: \d+ bytes \(", t.text)}
        for start, end, parts, fill in cells:
            shares = [(int(n), kind) for kind, n in re.findall(r" (.+?) (\d+)%", parts)]
            top = max(shares)[0]
            self.assertIn(fill, [colour[kind] for n, kind in shares if n == top], parts)
            fills.add(fill)
        self.assertGreaterEqual(len(fills), 3)
        p = run("stat", self.db, "--svg", os.path.join(self.dir, "missing", "map.svg"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("cannot write", p.stderr)

    def test_dump_is_json_with_exact_values(self):
        dump = json.loads(run("dump", self.db, check_rc=0).stdout)
        objs = {o["oid"]: o for o in dump["objects"]}
        root = objs[dump["start"]]
        people = [o for o in objs.values() if o.get("class") == "Person"]
        self.assertEqual(len(people), 3)
        ada = next(p for p in people if p["fields"]["name"] == "Ada")
        self.assertEqual(ada["fields"]["id"], {"$long": "1099511627776"})
        self.assertEqual(ada["fields"]["blob"], {"$base64": "/wD+"})
        self.assertEqual(ada["fields"]["weight"], 60.5)
        self.assertIn("$ref", root["fields"]["people"])
        shallow = json.loads(run("dump", self.db, "--depth", "0", check_rc=0).stdout)
        self.assertEqual(len(shallow["objects"]), 1)
        one = json.loads(run("dump", self.db, "--oid", str(ada["oid"]), check_rc=0).stdout)
        self.assertEqual(one["objects"][0]["fields"]["name"], "Ada")

    def test_index_lists_keys_in_order_within_a_range(self):
        root = json.loads(run("dump", self.db, "--depth", "0", check_rc=0).stdout)["objects"][0]
        people = root["fields"]["people"]["$ref"]
        ages = root["fields"]["ages"]["$ref"]
        listing = json.loads(run("index", self.db, str(people), "--json", check_rc=0).stdout)
        self.assertEqual([k for k, _ in listing["items"]], ["Ada", "Alan", "Grace"])
        ranged = json.loads(run("index", self.db, str(ages), "--from", "40", "--to", "85", "--json",
                                check_rc=0).stdout)
        self.assertEqual([k for k, _ in ranged["items"]], [41, 85])
        self.assertEqual(run("index", self.db, str(ages), "--from", "x").returncode, 2)
        self.assertEqual(run("index", self.db, "4099").returncode, 2)  # the root is no index

    def test_read_only_commands_leave_the_file_byte_identical(self):
        image = Image(self.db)
        people = image.word(image.records()[image.root] + 9)  # first field: tag, then the oid
        commands = [["info"], ["info", "--json"], ["check"], ["dump"], ["classes"], ["stat"],
                    ["index", str(people)], ["export"]]
        for dirty in (False, True):
            if dirty:
                # A file left dirty is inspected at its committed state, not recovered.
                data = bytearray(read(self.db))
                struct.pack_into("<i", data, 4, 1)
                with open(self.db, "wb") as f:
                    f.write(data)
            before = read(self.db)
            for cmd in commands:
                p = run(cmd[0], self.db, *cmd[1:])
                self.assertEqual(p.returncode, 0, f"{cmd} dirty={dirty}: {p.stderr}")
                self.assertEqual(read(self.db), before, f"{cmd} changed the file (dirty={dirty})")

    def test_export_import_export_round_trip(self):
        first = os.path.join(self.dir, "first.json")
        second = os.path.join(self.dir, "second.json")
        copy = os.path.join(self.dir, "copy.vdb")
        run("export", self.db, "--output", first, check_rc=0)
        run("import", copy, first, check_rc=0)
        run("export", copy, "--output", second, check_rc=0)
        with open(first) as f1, open(second) as f2:
            a, b = json.load(f1), json.load(f2)
        self.assertEqual(canonical(a), canonical(b))
        self.assertEqual(len(a["objects"]), 4)
        self.assertEqual(run("import", copy, first).returncode, 2)  # never over an existing database
        self.assertEqual(run("check", copy).returncode, 0)

    def leftovers(self):
        """What an import left in the folder beside the files of setUp."""
        return sorted(set(os.listdir(self.dir)) - {"in.json", "test.vdb"})

    def test_import_refuses_broken_backups_naming_what_and_where(self):
        def edit(change):
            data = copy.deepcopy(EXPORT)
            change(data)
            return json.dumps(data)

        def field(oid, name, value):
            def change(data):
                obj = next(o for o in data["objects"] if o["oid"] == oid)
                obj["fields"] = [[n, value if n == name else v] for n, v in obj["fields"]]
            return change

        good = json.dumps(EXPORT)
        cases = [
            ("a root naming no object", edit(lambda d: d.update(root=7)), 1, ["the root, 7, names no object"]),
            ("an unknown version", edit(lambda d: d.update(version=3)), 1, ["version 3 is not one"]),
            ("no version", edit(lambda d: d.pop("version")), 1, ['no "version" member']),
            ("no indices", edit(lambda d: d.pop("indices")), 1, ['no "indices" member']),
            ("no objects", edit(lambda d: d.pop("objects")), 1, ['no "objects" member']),
            ("another format", edit(lambda d: d.update(format="other")), 1, ["not a vilnor export"]),
            ("a number beyond a double", good.replace("60.5", "1e400"), 1,
             ['object 2, field "weight"', "1e400 is beyond the range of a double"]),
            ("a negative one", good.replace("60.5", "-1e400"), 1, ['object 2, field "weight"', "-1e400"]),
            ("an integer beyond 64 bits", good.replace("36", "99999999999999999999", 1), 1,
             ['object 2, field "age"', "beyond 64 bits"]),
            ("an integer beyond 32 bits", good.replace("36", "4294967296", 1), 1, ['field "age"', "$long"]),
            ("a NUL in a class name", edit(lambda d: d["objects"][1].update({"class": "Per\0son"})), 1,
             ["object 2: the class name", "NUL"]),
            ("a NUL in a field name", edit(lambda d: d["objects"][1]["fields"][0].__setitem__(0, "na\0me")), 1,
             ["object 2: a field name", "NUL"]),
            ("a dangling reference", edit(field(1, "people", {"$ref": 77})), 1,
             ['object 1, field "people"', "77 names no object"]),
            ("an oid given twice", edit(lambda d: d["objects"][2].update(oid=2)), 1, ["oid 2 is given to more"]),
            ("a key of the wrong type", edit(lambda d: d["indices"][1]["items"][0].__setitem__(0, "x")), 1,
             ["index 11, item 1", "string"]),
            ("a map entry cut short", edit(field(1, "meta", {"$map": [["count"]]})), 1,
             ['object 1, field "meta"', "map entry"]),
            ("bits of a real in version 1", edit(field(2, "weight", {"$realBits": "7ff0000000000001"})), 1,
             ['object 2, field "weight"', "unknown form"]),
            ("text cut short", good[:good.index("Alan") + 6], 2, ["unexpected end of text at offset"]),
            ("no JSON object", "[1, 2]", 1, ["not a vilnor export"]),
        ]
        backup = os.path.join(self.dir, "broken.json")
        target = os.path.join(self.dir, "new.vdb")
        for name, text, rc, messages in cases:
            with self.subTest(name):
                with open(backup, "w") as f:
                    f.write(text)
                p = run("import", target, backup)
                self.assertEqual(p.returncode, rc, p.stderr)
                for m in messages:
                    self.assertIn(m, p.stderr)
                self.assertEqual(self.leftovers(), ["broken.json"])
        # The first case again, fixed: the retry is not refused.
        with open(backup, "w") as f:
            f.write(good)
        run("import", target, backup, check_rc=0)
        run("check", target, check_rc=0)

    def test_a_killed_import_leaves_nothing_a_retry_refuses(self):
        big = os.path.join(self.dir, "big.json")
        write_chain_backup(big, 200000)
        config = os.path.join(self.dir, "db.cfg")
        with open(config, "w") as f:
            f.write(f"{os.path.join(self.dir, 'a.seg')} 16\n{os.path.join(self.dir, 'b.seg')}\n")
        inputs = {"in.json", "test.vdb", "big.json", "db.cfg"}

        def largest_built():
            sizes = [0]
            for name in set(os.listdir(self.dir)) - inputs:
                try:
                    sizes.append(os.path.getsize(os.path.join(self.dir, name)))
                except FileNotFoundError:
                    pass
            return max(sizes)

        for target in (os.path.join(self.dir, "plain.vdb"), "@" + config):
            with self.subTest(target=os.path.basename(target)):
                p = subprocess.Popen([VILNOR, "import", target, big], stderr=subprocess.DEVNULL)
                # Killed while it stores: what it builds has grown past a new database.
                while p.poll() is None:
                    if largest_built() > 1 << 20:
                        p.send_signal(signal.SIGKILL)
                        break
                    time.sleep(0.001)
                self.assertEqual(p.wait(), -signal.SIGKILL, "the import ended before it was killed")
                if target[0] != "@":
                    self.assertFalse(os.path.exists(target))
                inputs.add(os.path.basename(target))
                run("import", target, self.export, check_rc=0)
                run("check", target, check_rc=0)
                self.assertEqual(json.loads(run("info", target, "--json").stdout)["objects"], 4)
        self.assertEqual(self.leftovers(), ["a.seg", "b.seg", "big.json", "db.cfg", "plain.vdb"])

    def test_a_failed_import_removes_what_it_made_and_only_that(self):
        broken = os.path.join(self.dir, "broken.json")
        with open(broken, "w") as f:
            json.dump(dict(EXPORT, root=7), f)
        # Segments it created go; one that was there is cut back to its size.
        kept = os.path.join(self.dir, "a.seg")
        with open(kept, "wb") as f:
            f.write(b"x" * 100)
        config = os.path.join(self.dir, "db.cfg")
        with open(config, "w") as f:
            f.write(f"{kept}[100] 16\n{os.path.join(self.dir, 'b.seg')}\n")
        self.assertEqual(run("import", "@" + config, broken).returncode, 1)
        self.assertEqual(read(kept), b"x" * 100)
        self.assertEqual(self.leftovers(), ["a.seg", "broken.json", "db.cfg"])
        run("import", "@" + config, self.export, check_rc=0)
        self.assertEqual(read(kept)[:100], b"x" * 100)
        run("check", "@" + config, check_rc=0)
        # The build of a plain file is left by a killed import under a name
        # the next import removes, once no process of that number lives.
        ended = subprocess.Popen(["true"])
        ended.wait()
        dead = os.path.join(self.dir, ".new.vdb.import-%d" % ended.pid)
        alive = os.path.join(self.dir, ".new.vdb.import-%d" % os.getpid())
        for path in (dead, alive):
            with open(path, "wb") as f:
                f.write(b"\0" * 4096)
        run("import", os.path.join(self.dir, "new.vdb"), self.export, check_rc=0)
        self.assertFalse(os.path.exists(dead))
        self.assertTrue(os.path.exists(alive))

    def test_import_out_of_memory_is_exit_2_with_a_message(self):
        if sanitized():
            self.skipTest("the sanitizer's shadow memory does not fit under an address space limit")
        big = os.path.join(self.dir, "wide.json")
        with open(big, "w") as f:
            f.write('{"format": "vilnor-export", "version": 2, "root": 1, "indices": [], "objects": '
                    '[{"oid": 1, "class": "Wide", "fields": [["v", [' + ",".join(["1"] * 3000000) + "]]]}]}")
        limit = 100 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        # The limit leaves room for an ordinary import, not for an object of
        # three million elements.
        small = os.path.join(self.dir, "small.vdb")
        p = subprocess.run([VILNOR, "import", small, self.export], capture_output=True, text=True,
                           preexec_fn=limited)
        self.assertEqual(p.returncode, 0, p.stderr)
        target = os.path.join(self.dir, "wide.vdb")
        p = subprocess.run([VILNOR, "import", target, big], capture_output=True, text=True, preexec_fn=limited)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("out of memory", p.stderr)
        self.assertEqual(self.leftovers(), ["small.vdb", "wide.json"])

    def stored_reals(self, db):
        """The 8 bytes of each value of the one object of db, a record of reals only."""
        image = Image(db)
        [pos] = image.records("object").values()
        size = image.word(pos + 4)
        return [struct.unpack_from("<Q", image.data, p + 1)[0] for p in range(pos + 8, pos + size, 9)]

    def test_reals_keep_their_bits_through_export_and_import(self):
        # value bits -> how the export writes them
        reals = [
            (0x7FF8000000000001, {"$realBits": "7ff8000000000001"}),  # a payload
            (0xFFF8000000000000, {"$realBits": "fff8000000000000"}),  # negative
            (0x7FF0000000000001, {"$realBits": "7ff0000000000001"}),  # signalling
            (0xFFF4000000000ABC, {"$realBits": "fff4000000000abc"}),
            (0x7FF8000000000000, {"$real": "nan"}),                   # the usual NaN
            (0x7FF0000000000000, {"$real": "inf"}),
            (0xFFF0000000000000, {"$real": "-inf"}),
            (0x8000000000000000, -0.0),
            (0x0000000000000001, 5e-324),
            (0x3FB999999999999A, 0.1),
        ]
        source = os.path.join(self.dir, "reals.json")
        with open(source, "w") as f:
            json.dump({"format": "vilnor-export", "version": 2, "root": 1, "indices": [], "objects": [
                {"oid": 1, "class": "Reals",
                 "fields": [["r%d" % i, {"$realBits": "%016x" % bits}] for i, (bits, _) in enumerate(reals)]}]}, f)
        db, copy_db = os.path.join(self.dir, "reals.vdb"), os.path.join(self.dir, "copy.vdb")
        backup = os.path.join(self.dir, "backup.json")
        run("import", db, source, check_rc=0)
        self.assertEqual(self.stored_reals(db), [bits for bits, _ in reals])
        run("export", db, "--output", backup, check_rc=0)
        with open(backup) as f:
            exported = json.load(f)
        self.assertEqual(exported["version"], 2)
        values = [v for _, v in exported["objects"][0]["fields"]]
        self.assertEqual(values, [form for _, form in reals])
        self.assertEqual(math.copysign(1, values[7]), -1)
        run("import", copy_db, backup, check_rc=0)
        self.assertEqual(self.stored_reals(copy_db), [bits for bits, _ in reals])
        # A backup of the first version still reads, its NaN the usual one.
        os.unlink(copy_db)
        with open(source, "w") as f:
            json.dump({"format": "vilnor-export", "version": 1, "root": 1, "indices": [], "objects": [
                {"oid": 1, "class": "Reals", "fields": [["n", {"$real": "nan"}], ["i", {"$real": "-inf"}]]}]}, f)
        run("import", copy_db, source, check_rc=0)
        self.assertEqual(self.stored_reals(copy_db), [0x7FF8000000000000, 0xFFF0000000000000])

    def test_export_that_cannot_be_written_is_exit_2(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for args in (["--output", "/dev/full"], []):
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    p = subprocess.run([VILNOR, "export", self.db, *args], stdout=full, stderr=subprocess.PIPE,
                                       text=True)
                self.assertEqual(p.returncode, 2)
                self.assertIn("No space left on device", p.stderr)
        self.assertTrue(os.path.exists("/dev/full"))

    def test_export_compact_is_the_same_backup_on_one_line(self):
        pretty = run("export", self.db, check_rc=0).stdout
        compact = run("export", self.db, "--compact", check_rc=0).stdout
        self.assertEqual(compact.count("\n"), 1)
        self.assertTrue(compact.endswith("}\n"))
        self.assertEqual(json.loads(compact), json.loads(pretty))
        self.assertLess(len(compact), len(pretty))

    def test_values_nested_deeply_go_through_every_command(self):
        # The engine stores values nested to any depth; dump, export and
        # import must handle what it stores, and import what export wrote.
        # A map level is three JSON levels: {"$map": [[key, value]]}.
        cases = {
            "arrays 60000 deep": "[" * 60000 + "7" + "]" * 60000,
            "maps 1700 deep": '{"$map": [[0, ' * 1700 + "7" + "]]}" * 1700,
        }

        def compact(text):
            return "".join(text.split())

        for name, value in cases.items():
            with self.subTest(name):
                source = os.path.join(self.dir, "deep.json")
                with open(source, "w") as f:
                    f.write('{"format": "vilnor-export", "version": 1, "root": 1, "indices": [], "objects": '
                            '[{"oid": 1, "class": "Deep", "fields": [["v", ' + value + "]]}]}")
                db, copy = os.path.join(self.dir, "deep.vdb"), os.path.join(self.dir, "copy.vdb")
                first, second = os.path.join(self.dir, "first.json"), os.path.join(self.dir, "second.json")
                for path in (db, copy):
                    if os.path.exists(path):
                        os.unlink(path)
                run("import", db, source, check_rc=0)
                run("check", db, check_rc=0)
                self.assertIn('"v":' + compact(value), compact(run("dump", db, check_rc=0).stdout))
                run("export", db, "--output", first, check_rc=0)
                with open(first) as f:
                    self.assertIn('["v",' + compact(value) + "]", compact(f.read()))
                run("import", copy, first, check_rc=0)
                run("export", copy, "--output", second, check_rc=0)
                self.assertEqual(read(first), read(second))

    def test_gc_reclaims_what_the_root_no_longer_reaches(self):
        data = dict(EXPORT)
        data["objects"] = EXPORT["objects"] + [{"oid": 99, "class": "Orphan", "fields": [["x", 1]]}]
        path = os.path.join(self.dir, "orphan.json")
        db = os.path.join(self.dir, "orphan.vdb")
        with open(path, "w") as f:
            json.dump(data, f)
        run("import", db, path, check_rc=0)
        self.assertEqual(json.loads(run("info", db, "--json").stdout)["objects"], 5)
        self.assertEqual(run("gc", db, check_rc=0).stdout, "freed 1 object and 0 indices\n")
        self.assertEqual(json.loads(run("info", db, "--json").stdout)["objects"], 4)
        self.assertEqual(run("check", db).returncode, 0)
        self.assertEqual(run("gc", db, "--quiet", check_rc=0).stdout, "")

    def test_compact_shrinks_a_collected_file_and_keeps_every_oid(self):
        # A root reaching every tenth item of 4000; the others are garbage.
        n = 4000
        path = os.path.join(self.dir, "sparse.json")
        db = os.path.join(self.dir, "sparse.vdb")
        with open(path, "w") as f:
            f.write('{"format": "vilnor-export", "version": 2, "root": 1, "indices": [], "objects": [')
            f.write('{"oid": 1, "class": "Root", "fields": [["first", {"$ref": 2}]]}')
            for i in range(n):
                step = 10 if i % 10 == 0 else 1
                nxt = 2 + i + step if i + step < n else 0
                f.write(',{"oid": %d, "class": "Item", "fields": [["n", %d], ["name", "item %d"], ["next", {"$ref": %d}]]}'
                        % (2 + i, i, i, nxt))
            f.write("]}")
        run("import", db, path, check_rc=0)
        self.assertIn("freed 3600 objects", run("gc", db, check_rc=0).stdout)
        before, exported = os.path.getsize(db), run("export", db, check_rc=0).stdout
        p = run("compact", db, check_rc=0)
        after = os.path.getsize(db)
        m = re.fullmatch(r"used space (\d+) bytes before, (\d+) after\n", p.stdout)
        self.assertTrue(m, p.stdout)
        self.assertLessEqual(int(m.group(1)), before)
        self.assertEqual(int(m.group(2)), after, "the file is cut to the end of the used space")
        self.assertLess(after * 2, before)
        self.assertEqual(run("check", db).returncode, 0)
        self.assertEqual(run("export", db, check_rc=0).stdout, exported)
        self.assertEqual(run("compact", db, "--quiet", check_rc=0).stdout, "")
        self.assertEqual(os.path.getsize(db), after)

    def test_reference_keys_survive_gc_export_and_import(self):
        # Objects 20 and 22 are reached only as keys of a reference-keyed index.
        data = {"format": "vilnor-export", "version": 1, "root": 1,
                "objects": [{"oid": 1, "class": "Root", "fields": [["byRef", {"$ref": 12}]]},
                            {"oid": 20, "class": "Key", "fields": [["n", 1]]},
                            {"oid": 21, "class": "Item", "fields": [["n", 2]]},
                            {"oid": 22, "class": "Key", "fields": [["n", 3]]}],
                "indices": [{"oid": 12, "keyType": 0, "unique": False,
                             "items": [[{"$ref": 20}, 21], [{"$ref": 22}, 21]]}]}
        path = os.path.join(self.dir, "refkeys.json")
        db = os.path.join(self.dir, "refkeys.vdb")
        with open(path, "w") as f:
            json.dump(data, f)
        run("import", db, path, check_rc=0)
        run("gc", db, check_rc=0)
        self.assertEqual(json.loads(run("info", db, "--json").stdout)["objects"], 4)
        self.assertEqual(json.loads(run("check", db, "--json", check_rc=0).stdout)["warnings"], [])
        first = os.path.join(self.dir, "refkeys1.json")
        second = os.path.join(self.dir, "refkeys2.json")
        copy = os.path.join(self.dir, "refkeys-copy.vdb")
        run("export", db, "--output", first, check_rc=0)
        run("import", copy, first, check_rc=0)
        run("check", copy, check_rc=0)
        run("export", copy, "--output", second, check_rc=0)
        with open(first) as f1, open(second) as f2:
            a, b = json.load(f1), json.load(f2)
        self.assertEqual(canonical(a), canonical(data))
        self.assertEqual(canonical(b), canonical(data))

    def test_check_warns_of_a_key_that_names_no_object(self):
        if sanitized():
            self.skipTest("an interpreter without the sanitizer runtime cannot load this build's library")
        lib = ctypes.CDLL(os.path.join(BUILD, "libvilnordll.so"))
        lib.vilnor_open.restype = ctypes.c_void_p
        lib.vilnor_open.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_void_p]
        for name in ("vilnor_commit", "vilnor_close"):
            getattr(lib, name).argtypes = [ctypes.c_void_p]
        lib.vilnor_deallocate_object.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        data = {"format": "vilnor-export", "version": 1, "root": 1,
                "objects": [{"oid": 1, "class": "Root", "fields": [["byRef", {"$ref": 12}]]},
                            {"oid": 20, "class": "Key", "fields": []}],
                "indices": [{"oid": 12, "keyType": 0, "unique": True, "items": [[{"$ref": 20}, 1]]}]}
        path = os.path.join(self.dir, "dangling.json")
        db = os.path.join(self.dir, "dangling.vdb")
        with open(path, "w") as f:
            json.dump(data, f)
        run("import", db, path, check_rc=0)
        root = json.loads(run("dump", db, "--depth", "0", check_rc=0).stdout)["objects"][0]
        index = root["fields"]["byRef"]["$ref"]
        key = json.loads(run("index", db, str(index), "--json", check_rc=0).stdout)["items"][0][0]["$ref"]
        # The host deallocates the key's object itself.
        h = lib.vilnor_open(db.encode(), 0, None)
        self.assertTrue(h)
        lib.vilnor_deallocate_object(h, key)
        lib.vilnor_commit(h)
        lib.vilnor_close(h)
        report = json.loads(run("check", db, "--json", check_rc=0).stdout)
        self.assertEqual(report["problems"], [])
        self.assertEqual(report["warnings"], [{"oid": index, "danglingKey": key}])
        self.assertIn(f"index {index} has the key {key}, which holds no object", run("check", db).stdout)
        # The export says so too, and exits 1: its backup could not be imported.
        p = run("export", db)
        self.assertEqual(p.returncode, 1)
        self.assertIn(f"reference to {key}, which holds no object", p.stderr)

    def check_reports(self, image, what):
        image.save()
        p = run("check", self.db)
        self.assertEqual(p.returncode, 1, f"{what}: {p.stdout}{p.stderr}")
        self.assertIn("problem: oid", p.stdout, what)
        self.assertNotIn("Sanitizer", p.stderr)

    def test_check_finds_injected_damage(self):
        self.assertEqual(run("check", self.db).returncode, 0)
        clean = read(self.db)

        def fresh():
            with open(self.db, "wb") as f:
                f.write(clean)
            return Image(self.db)

        # A flipped bitmap bit: the header page no longer marked allocated.
        img = fresh()
        bitmap = img.entry(3) & ~7
        img.data[bitmap] ^= 1
        self.check_reports(img, "flipped bitmap bit")

        # An entry overlapping another record.
        img = fresh()
        objs = sorted(img.records("object").items())
        img.set_entry(objs[1][0], objs[0][1])
        self.check_reports(img, "overlapping entry")

        # A descriptor chain broken: the newest descriptor points to an object.
        img = fresh()
        desc = img.records(1)[img.classes]
        img.set_word(desc + 8, objs[0][0])
        self.check_reports(img, "broken descriptor chain")

        # A B-tree page out of order: swap the first two keys of the int leaf.
        img = fresh()
        for page in img.pages():
            pos = img.entry(page) & ~7
            n = img.word(pos)
            keys = [img.word(pos + 8 + 4 * i) for i in range(n)]
            if keys == [36, 41, 85]:
                img.set_word(pos + 8, 41)
                img.set_word(pos + 12, 36)
        self.check_reports(img, "B-tree page out of order")

        # A record whose size runs past its extent.
        img = fresh()
        oid, pos = objs[0]
        img.set_word(pos + 4, img.word(pos + 4) + 200)
        self.check_reports(img, "record size past its extent")

        # The file was closed cleanly, so the next open takes the working
        # index copy as it stands: an entry lost there is damage, though the
        # committed copy is whole.
        img = fresh()
        working = img.word(img.root_off + 8)
        img.set_word(working + 4 * objs[0][0], 0)
        self.check_reports(img, "working index entry lost")
        self.assertIn("working entry", run("check", self.db).stdout)

    def test_check_lists_the_problems_of_a_damaged_size_word(self):
        # A size the space cannot hold stops the engine's reads in the later
        # passes of check; what the passes found must still be listed, exit 1.
        clean = read(self.db)
        for kind in ("object", 2):
            for size in (0, 1, 0xFFFFFFF0, 0x7FFFFFFF, 4096 * 50):
                with self.subTest(kind=kind, size=hex(size)):
                    with open(self.db, "wb") as f:
                        f.write(clean)
                    img = Image(self.db)
                    oid, pos = sorted(img.records(kind).items())[0]
                    img.set_word(pos + 4, size)
                    img.save()
                    p = run("check", self.db)
                    self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                    self.assertIn(f"problem: oid {oid} ", p.stdout)
                    report = json.loads(run("check", self.db, "--json").stdout)
                    self.assertFalse(report["ok"])
                    self.assertIn(oid, [x["oid"] for x in report["problems"]])

    def test_check_lists_the_damage_of_cut_and_flipped_files(self):
        # A file that lost its end, or one with a flipped byte, is reported
        # (exit 1 with the problems), or found sound when the byte was
        # unused (exit 0); never a signal, never a refusal to look.
        clean = read(self.db)
        self.assertEqual(len(clean) % 4096, 0)
        last = max(i for i, b in enumerate(clean) if b) + 1  # nothing but zeros after it
        cuts = sorted(set(range(0, last, 4096)) | {n + 100 for n in range(0, last - 4096, 3 * 4096)})
        damaged = os.path.join(self.dir, "damaged.vdb")

        def check(data, what):
            with open(damaged, "wb") as f:
                f.write(data)
            p = run("check", damaged)
            self.assertGreaterEqual(p.returncode, 0, f"{what}: killed by signal {-p.returncode}")
            self.assertNotIn("Sanitizer", p.stderr, what)
            if p.returncode == 1:
                self.assertIn("problem: ", p.stdout, what)
            return p.returncode

        for n in cuts:
            self.assertEqual(check(clean[:n], f"cut to {n} bytes"), 1, f"cut to {n} bytes")
        random.seed(15)
        positions = list(range(96)) + random.sample(range(4096, len(clean)), 250)
        for pos in positions:
            data = bytearray(clean)
            data[pos] ^= 0xFF
            self.assertIn(check(bytes(data), f"byte {pos} flipped"), (0, 1), f"byte {pos} flipped")
        # A byte of a root record: the open refuses the file, and that is
        # listed as a problem too.
        data = bytearray(clean)
        data[20] ^= 0xFF
        self.assertEqual(check(bytes(data), "root record"), 1)


def canonical(export):
    """The export with oids renumbered by first appearance."""
    order = {}
    for o in export["objects"]:
        order.setdefault(o["oid"], len(order))
    for x in export["indices"]:
        order.setdefault(x["oid"], len(order))

    def m(v):
        if isinstance(v, dict):
            if "$ref" in v:
                return {"$ref": order.get(v["$ref"], -1) if v["$ref"] else 0}
            return {k: m(x) for k, x in v.items()}
        if isinstance(v, list):
            return [m(x) for x in v]
        return v

    return {
        "root": order.get(export["root"]),
        "objects": [dict(m(o), oid=order[o["oid"]]) for o in export["objects"]],
        "indices": [dict(x, oid=order[x["oid"]], items=[[m(k), order.get(i, -1)] for k, i in x["items"]])
                    for x in export["indices"]],
    }


if __name__ == "__main__":
    unittest.main(verbosity=1)
