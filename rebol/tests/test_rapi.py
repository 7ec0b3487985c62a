#!/usr/bin/env python3
"""Drives libvilnorapi.so through ctypes the way a REBOL script calls its
routines: handles as plain integers, values passed directly, C strings."""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from ctypes import c_char_p, c_double, c_int, c_ssize_t, c_byte

H = c_ssize_t  # a handle: pointer-sized integer
S = c_char_p

# Every export with (result, argument types): the documented interface.
SIGNATURES = {
    "rapi_open": (H, [S, c_int]),
    "rapi_close": (None, [H]),
    "rapi_commit": (None, [H]),
    "rapi_rollback": (None, [H]),
    "rapi_get_root": (c_int, [H]),
    "rapi_set_root": (None, [H, c_int]),
    "rapi_allocate": (c_int, [H]),
    "rapi_deallocate": (None, [H, c_int]),
    "rapi_gc": (None, [H]),
    "rapi_set_gc_threshold": (None, [H, c_int]),
    "rapi_version": (S, []),
    "rapi_begin_store": (H, [H, c_int, S]),
    "rapi_end_store": (None, [H]),
    "rapi_store_ref_field": (None, [H, S, c_int]),
    "rapi_store_int_field": (None, [H, S, c_int]),
    "rapi_store_real_field": (None, [H, S, c_double]),
    "rapi_store_str_field": (None, [H, S, S]),
    "rapi_store_bool_field": (None, [H, S, c_int]),
    "rapi_store_array_field": (None, [H, S, c_int]),
    "rapi_store_map_field": (None, [H, S, c_int]),
    "rapi_store_ref_elem": (None, [H, c_int]),
    "rapi_store_int_elem": (None, [H, c_int]),
    "rapi_store_real_elem": (None, [H, c_double]),
    "rapi_store_str_elem": (None, [H, S]),
    "rapi_store_bool_elem": (None, [H, c_int]),
    "rapi_store_array_elem": (None, [H, c_int]),
    "rapi_store_map_elem": (None, [H, c_int]),
    "rapi_begin_load": (H, [H, c_int]),
    "rapi_get_class_name": (S, [H]),
    "rapi_next_field": (S, [H]),
    "rapi_next_elem": (c_byte, [H]),
    "rapi_get_type": (c_int, [H]),
    "rapi_get_ref": (c_int, [H]),
    "rapi_get_int": (c_int, [H]),
    "rapi_get_real": (c_double, [H]),
    "rapi_get_bool": (c_int, [H]),
    "rapi_get_str": (S, [H]),
    "rapi_get_length": (c_int, [H]),
    "rapi_create_str_index": (c_int, [H, c_int]),
    "rapi_create_int_index": (c_int, [H, c_int]),
    "rapi_create_real_index": (c_int, [H, c_int]),
    "rapi_insert_in_str_index": (c_int, [H, c_int, S, c_int, c_int]),
    "rapi_insert_in_int_index": (c_int, [H, c_int, c_int, c_int, c_int]),
    "rapi_insert_in_real_index": (c_int, [H, c_int, c_double, c_int, c_int]),
    "rapi_remove_from_str_index": (c_int, [H, c_int, S, c_int]),
    "rapi_remove_from_int_index": (c_int, [H, c_int, c_int, c_int]),
    "rapi_remove_from_real_index": (c_int, [H, c_int, c_double, c_int]),
    "rapi_drop_index": (None, [H, c_int]),
    "rapi_clear_index": (None, [H, c_int]),
    "rapi_create_str_iterator": (H, [H, c_int, S, c_int, S, c_int, c_int]),
    "rapi_create_int_iterator": (H, [H, c_int, c_int, c_int, c_int, c_int, c_int]),
    "rapi_create_real_iterator": (H, [H, c_int, c_double, c_int, c_double, c_int, c_int]),
    "rapi_iterator_next": (c_int, [H]),
    "rapi_free_iterator": (None, [H]),
}

LIB_PATH = None
README_PATH = None
OBJECT, BOOL, INT, LONG, REAL, STRING, ARRAY, MAP = range(8)


class Rapi:
    """The library with every routine declared, called without the prefix."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name, (result, args) in SIGNATURES.items():
            fn = getattr(self.lib, name)
            fn.restype = result
            fn.argtypes = args

    def __getattr__(self, name):
        return getattr(self.lib, "rapi_" + name)


# Values are written and read as tagged tuples, nested for arrays and maps:
# ("ref", oid) ("int", n) ("real", x) ("str", b"...") ("bool", n)
# ("array", [values]) ("map", [(key, value), ...]).
def write_value(api, store, value, name=None):
    kind, payload = value
    count = len(payload) if kind in ("array", "map") else payload
    if name is None:
        getattr(api, "store_%s_elem" % kind)(store, count)
    else:
        getattr(api, "store_%s_field" % kind)(store, name, count)
    if kind == "array":
        for element in payload:
            write_value(api, store, element)
    elif kind == "map":
        for key, item in payload:
            write_value(api, store, key)
            write_value(api, store, item)


def read_value(api, load):
    kind = api.get_type(load)
    if kind == OBJECT:
        return ("ref", api.get_ref(load))
    if kind == INT:
        return ("int", api.get_int(load))
    if kind == REAL:
        return ("real", api.get_real(load))
    if kind == STRING:
        return ("str", api.get_str(load))
    if kind == BOOL:
        return ("bool", api.get_bool(load))
    if kind in (ARRAY, MAP):
        n = api.get_length(load)
        items = []
        for _ in range(n * (2 if kind == MAP else 1)):
            assert api.next_elem(load) == 1
            items.append(read_value(api, load))
        if kind == ARRAY:
            return ("array", items)
        return ("map", list(zip(items[0::2], items[1::2])))
    raise AssertionError("unexpected type %d" % kind)


def store_object(api, db, oid, cls, fields):
    store = api.begin_store(db, oid, cls)
    assert store != 0
    for name, value in fields:
        write_value(api, store, value, name.encode())
    api.end_store(store)


def load_object(api, db, oid):
    load = api.begin_load(db, oid)
    assert load != 0, "object %d cannot be loaded" % oid
    cls = api.get_class_name(load)
    fields = []
    while True:
        name = api.next_field(load)
        if name is None:
            return cls, fields
        fields.append((name, read_value(api, load)))


def walk(api, iterator):
    oids = []
    while True:
        oid = api.iterator_next(iterator)
        if oid == 0:
            return oids
        oids.append(oid)


class StdioCapture:
    """Captures what the process writes to file descriptors 1 and 2."""

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = [os.dup(1), os.dup(2)]
        os.dup2(self.file.fileno(), 1)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved[0], 1)
        os.dup2(self.saved[1], 2)
        for fd in self.saved:
            os.close(fd)
        self.file.seek(0)
        self.output = self.file.read()
        self.file.close()
        return False


class RapiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.api = Rapi(LIB_PATH)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rapi-py-")
        self.path = os.path.join(self.dir, "test.dbs").encode()
        self.db = self.api.open(self.path, 0)
        self.assertNotEqual(self.db, 0)

    def tearDown(self):
        self.api.close(self.db)
        shutil.rmtree(self.dir)

    def reopen(self):
        self.api.close(self.db)
        self.db = self.api.open(self.path, 1 << 20)
        self.assertNotEqual(self.db, 0)

    def test_exports_are_exactly_the_documented_routines(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIB_PATH], check=True, capture_output=True,
                             text=True).stdout
        exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertEqual(exported, set(SIGNATURES))
        self.assertEqual(len(SIGNATURES), 54)
        with open(README_PATH) as f:
            readme = f.read()
        missing = [name for name in SIGNATURES if '"%s"' % name not in readme]
        self.assertEqual(missing, [], "routine! declarations missing from the README")

    def test_every_kind_nested_survives_commit_and_reopen(self):
        api, db = self.api, self.db
        leaf, node = api.allocate(db), api.allocate(db)
        self.assertNotEqual(leaf, 0)
        fields = [
            ("next", ("ref", leaf)),
            ("none", ("ref", 0)),
            ("count", ("int", -2147483648)),
            ("ratio", ("real", -0.125)),
            ("title", ("str", b"x" * 40)),
            ("empty", ("str", b"")),
            ("flag", ("bool", 1)),
            ("list", ("array", [("ref", leaf), ("int", 7), ("real", 2.5), ("str", b"el"), ("bool", 0),
                                ("array", [("int", 1), ("array", [])]),
                                ("map", [(("str", b"k"), ("int", 9))])])),
            ("table", ("map", [(("int", 1), ("str", b"one")),
                               (("str", b"deep"), ("map", [(("real", 1.5), ("array", [("bool", 1)]))]))])),
            ("last", ("int", 2147483647)),
        ]
        store_object(api, db, leaf, b"Leaf", [])
        store_object(api, db, node, b"Node", fields)
        api.set_root(db, node)
        api.commit(db)
        self.reopen()
        self.assertEqual(api.get_root(self.db), node)
        self.assertEqual(load_object(api, self.db, node), (b"Node", [(n.encode(), v) for n, v in fields]))
        self.assertEqual(load_object(api, self.db, leaf), (b"Leaf", []))

    def test_script_values_are_adapted(self):
        api, db = self.api, self.db
        oid = api.allocate(db)
        store = api.begin_store(db, oid, b"Edge")
        api.store_str_field(store, b"cut", b"ab\x00cd")  # a C string ends at its NUL
        for name, value in ((b"one", 1), (b"wrapped", 256), (b"minus", -1), (b"two", 2)):
            api.store_bool_field(store, name, value)
        api.end_store(store)
        cls, fields = load_object(api, db, oid)
        self.assertEqual(fields, [(b"cut", ("str", b"ab")), (b"one", ("bool", 1)), (b"wrapped", ("bool", 0)),
                                  (b"minus", ("bool", -1)), (b"two", ("bool", 2))])

    def test_rollback_restores_the_committed_object(self):
        api, db = self.api, self.db
        oid = api.allocate(db)
        store_object(api, db, oid, b"V", [("v", ("int", 1))])
        api.commit(db)
        store_object(api, db, oid, b"V", [("v", ("int", 2))])
        api.rollback(db)
        self.assertEqual(load_object(api, db, oid), (b"V", [(b"v", ("int", 1))]))

    def test_indices_and_iterators(self):
        api, db = self.api, self.db
        oids = [api.allocate(db) for _ in range(6)]
        for oid in oids:
            store_object(api, db, oid, b"Item", [])
        names = api.create_str_index(db, 0)
        numbers = api.create_int_index(db, 1)
        reals = api.create_real_index(db, 0)
        self.assertTrue(names and numbers and reals)
        for i, oid in enumerate(oids):
            self.assertEqual(api.insert_in_str_index(db, names, b"key%d" % i, oid, 0), 1)
            self.assertEqual(api.insert_in_int_index(db, numbers, 10 * i - 20, oid, 0), 1)
            self.assertEqual(api.insert_in_real_index(db, reals, 1.0 + 0.5 * i, oid, 0), 1)
        # An oid of 0 is refused by the str and int inserts and adds nothing.
        self.assertEqual(api.insert_in_str_index(db, names, b"key9", 0, 0), 0)
        self.assertEqual(api.insert_in_int_index(db, numbers, 99, 0, 0), 0)
        # A unique index keeps one item per key unless asked to replace it.
        self.assertEqual(api.insert_in_int_index(db, numbers, -20, oids[5], 0), 0)
        api.commit(db)

        def items(create, *args):
            it = create(db, *args)
            self.assertNotEqual(it, 0)
            result = walk(api, it)
            api.free_iterator(it)
            return result

        cases = [
            ("all strings", api.create_str_iterator, (names, None, 0, None, 0, 0), oids),
            ("all strings descending", api.create_str_iterator, (names, None, 0, None, 0, 1), oids[::-1]),
            ("string bounds inclusive", api.create_str_iterator, (names, b"key1", 1, b"key3", 1, 0), oids[1:4]),
            ("bound not given is ignored", api.create_str_iterator, (names, b"key4", 0, b"key1", 1, 0), oids[:2]),
            ("int bounds", api.create_int_iterator, (numbers, -10, 1, 10, 1, 1), oids[3:0:-1]),
            ("int low only", api.create_int_iterator, (numbers, 15, 1, 0, 0, 0), oids[4:]),
            ("real bounds inclusive", api.create_real_iterator, (reals, 1.5, 1, 2.5, 1, 0), oids[1:4]),
            ("real empty range", api.create_real_iterator, (reals, 2.6, 1, 2.9, 1, 0), []),
            ("int index, no 0 oid", api.create_int_iterator, (numbers, 99, 1, 99, 1, 0), []),
        ]
        for label, create, args, expected in cases:
            with self.subTest(label):
                self.assertEqual(items(create, *args), expected)

        # The caller's bound strings may change once the iterator exists.
        low = ctypes.create_string_buffer(b"key2")
        high = ctypes.create_string_buffer(b"key4")
        it = api.create_str_iterator(db, names, ctypes.cast(low, S), 1, ctypes.cast(high, S), 1, 0)
        low.value, high.value = b"zzzz", b"aaaa"
        self.assertEqual(walk(api, it), oids[2:5])
        api.free_iterator(it)

        self.assertEqual(api.remove_from_str_index(db, names, b"key0", oids[0]), 1)
        self.assertEqual(api.remove_from_str_index(db, names, b"key0", oids[0]), 0)
        self.assertEqual(api.remove_from_int_index(db, numbers, 0, oids[2]), 1)
        self.assertEqual(api.remove_from_real_index(db, reals, 1.0, oids[0]), 1)
        self.assertEqual(items(api.create_str_iterator, names, None, 0, None, 0, 0), oids[1:])
        api.clear_index(db, reals)
        self.assertEqual(items(api.create_real_iterator, reals, 0.0, 0, 0.0, 0, 0), [])
        self.assertEqual(api.insert_in_real_index(db, reals, 3.0, oids[0], 0), 1)
        self.assertEqual(items(api.create_real_iterator, reals, 0.0, 0, 0.0, 0, 0), [oids[0]])

    def test_handles_not_handed_out_or_released_are_refused(self):
        api, db = self.api, self.db
        oid = api.allocate(db)
        store_object(api, db, oid, b"H", [("v", ("int", 5))])
        index = api.create_int_index(db, 0)
        api.insert_in_int_index(db, index, 1, oid, 0)

        made_up = [12345, -1, ctypes.addressof(ctypes.c_int(0)) + 1]
        for bogus in made_up:
            with self.subTest(bogus=bogus):
                self.assertEqual(api.begin_load(bogus, oid), 0)
                self.assertEqual(api.allocate(bogus), 0)
                self.assertEqual(api.get_root(bogus), 0)
                self.assertEqual(api.begin_store(bogus, oid, b"X"), 0)
                self.assertEqual(api.create_int_iterator(bogus, index, 0, 0, 0, 0, 0), 0)
                self.assertEqual(api.insert_in_int_index(bogus, index, 2, oid, 0), 0)
                api.store_int_field(bogus, b"v", 1)
                api.end_store(bogus)
                api.commit(bogus)
                api.close(bogus)
                self.assertIsNone(api.next_field(bogus))
                self.assertIsNone(api.get_str(bogus))
                self.assertEqual(api.get_type(bogus), -1)
                self.assertEqual(api.iterator_next(bogus), 0)
                api.free_iterator(bogus)

        # Released handles are refused like made-up ones.
        load = api.begin_load(db, oid)
        self.assertEqual(api.next_field(load), b"v")
        self.assertIsNone(api.next_field(load))
        self.assertIsNone(api.next_field(load))
        self.assertEqual(api.get_int(load), 0)
        store = api.begin_store(db, oid, b"H")
        api.store_int_field(store, b"v", 6)
        api.end_store(store)
        api.store_int_field(store, b"v", 7)
        api.end_store(store)
        it = api.create_int_iterator(db, index, 0, 0, 0, 0, 0)
        api.free_iterator(it)
        self.assertEqual(api.iterator_next(it), 0)
        # A handle of one kind is no handle of another kind.
        self.assertEqual(api.begin_load(it, oid), 0)
        self.assertIsNone(api.next_field(db))

        # Closing a database ends its iterators and unfinished loads.
        open_it = api.create_int_iterator(db, index, 0, 0, 0, 0, 0)
        open_load = api.begin_load(db, oid)
        self.assertEqual(api.next_field(open_load), b"v")
        api.close(db)
        self.assertEqual(api.iterator_next(open_it), 0)
        self.assertIsNone(api.next_field(open_load))
        self.assertEqual(api.get_root(db), 0)
        self.db = api.open(self.path, 0)
        self.assertEqual(load_object(api, self.db, oid), (b"H", [(b"v", ("int", 6))]))

    def test_released_handles_stay_refused_when_the_engine_reuses_their_memory(self):
        # The engine hands a released handle's memory to the next handle of
        # its kind at once; the released number must not come back to life.
        api, db = self.api, self.db
        first, second = api.allocate(db), api.allocate(db)
        store_object(api, db, first, b"H", [("v", ("int", 1))])
        index = api.create_int_index(db, 0)
        api.insert_in_int_index(db, index, 1, first, 0)
        api.set_root(db, first)
        api.commit(db)

        # A field written through a released store handle lands nowhere,
        # not in the object stored next.
        old = api.begin_store(db, first, b"H")
        api.store_int_field(old, b"v", 2)
        api.end_store(old)
        new = api.begin_store(db, second, b"H")
        self.assertNotEqual(new, old)
        api.store_int_field(old, b"v", 99)
        api.store_int_field(new, b"v", 3)
        api.end_store(old)
        api.end_store(new)
        self.assertEqual(load_object(api, db, second), (b"H", [(b"v", ("int", 3))]))
        self.assertEqual(load_object(api, db, first), (b"H", [(b"v", ("int", 2))]))

        def end_load(load):
            while api.next_field(load) is not None:
                pass

        other = os.path.join(self.dir, "other.dbs").encode()
        kinds = [
            # kind, make, release, probe, what the probe gives a refused handle
            ("load", lambda: api.begin_load(db, first), end_load, api.get_class_name, None),
            ("iterator", lambda: api.create_int_iterator(db, index, 0, 0, 0, 0, 0), api.free_iterator,
             api.iterator_next, 0),
            ("database", lambda: api.open(other, 0), api.close, api.allocate, 0),
        ]
        for kind, make, release, probe, refused in kinds:
            with self.subTest(kind):
                old = make()
                self.assertNotEqual(old, 0)
                release(old)
                new = make()
                self.assertNotEqual(new, old)
                self.assertEqual(probe(old), refused)
                self.assertNotEqual(probe(new), refused)
                release(new)

    def test_open_failure_returns_0_and_prints_nothing(self):
        with StdioCapture() as capture:
            db = self.api.open(os.path.join(self.dir, "missing", "x.dbs").encode(), 0)
        self.assertEqual(db, 0)
        self.assertEqual(capture.output, b"")


def main():
    global LIB_PATH, README_PATH
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", required=True)
    parser.add_argument("--readme", required=True)
    args, rest = parser.parse_known_args()
    LIB_PATH, README_PATH = args.lib, args.readme
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
