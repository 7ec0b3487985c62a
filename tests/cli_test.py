#!/usr/bin/env python3
"""Tests of the vilnor command: every subcommand on a small database that
the test builds with `vilnor import`, damage that `check` must report, and
the promise that commands which only read leave the file byte-identical.

usage: cli_test.py BUILD_DIR
"""
import ctypes
import fcntl
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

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
        for cmd in ["info", "check", "dump", "classes", "index", "stat", "gc", "export", "import"]:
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
            (["info", missing], missing + ": no such folder"),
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
        if os.geteuid() == 0:
            # A user the file's mode bars: as root the mode is no bar.
            def nobody():
                os.setgid(65534)
                os.setuid(65534)
            os.chmod(self.dir, 0o755)
            os.chmod(self.db, 0o600)
            p = subprocess.run([os.path.abspath(VILNOR), "info", self.db], capture_output=True, text=True,
                               preexec_fn=nobody)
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
        run("gc", db, check_rc=0)
        self.assertEqual(json.loads(run("info", db, "--json").stdout)["objects"], 4)
        self.assertEqual(run("check", db).returncode, 0)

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
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            if "VILNOR_SANITIZE:BOOL=ON" in f.read():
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
