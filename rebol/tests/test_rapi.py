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
from ctypes import c_byte, c_char_p, c_double, c_int, c_ssize_t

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
    "rapi_compact": (c_double, [H]),
    "rapi_set_gc_threshold": (None, [H, c_int]),
    "rapi_version": (S, []),
    "rapi_open_ex": (H, [S, c_int, c_int, c_double]),
    "rapi_open_shared": (H, [S, c_int, c_int, c_double]),
    "rapi_refresh": (c_int, [H]),
    "rapi_set_commit_flushes": (None, [H, c_int]),
    "rapi_last_error": (c_int, [H]),
    "rapi_last_message": (S, [H]),
    "rapi_last_detail": (S, [H]),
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
ARRAY = 6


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


# The binding's behaviour is tested in C++ (rebol_test.cpp, which also runs
# under the sanitizers with leak checks); this suite adds what only a
# foreign-function interface shows: the exported names are exactly the
# documented routines, and the README's script works through the declared
# calling forms (pointer-sized handles spread over 63 bits, one-byte logic
# results, C strings).
class RapiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.api = Rapi(LIB_PATH)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rapi-py-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_exports_are_exactly_the_documented_routines(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIB_PATH], check=True, capture_output=True,
                             text=True).stdout
        exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertEqual(exported, set(SIGNATURES))
        self.assertEqual(len(SIGNATURES), 62)
        with open(README_PATH) as f:
            readme = f.read()
        missing = [name for name in SIGNATURES if '"%s"' % name not in readme]
        self.assertEqual(missing, [], "routine! declarations missing from the README")

    def test_the_readme_script(self):
        # The README's short script, call for call, and what it prints.
        api = self.api
        printed = []
        db = api.open(os.path.join(self.dir, "people.dbs").encode(), 0)
        self.assertNotEqual(db, 0)
        oid = api.allocate(db)
        st = api.begin_store(db, oid, b"Person")
        api.store_str_field(st, b"name", b"Ann")
        api.store_array_field(st, b"scores", 2)
        api.store_int_elem(st, 7)
        api.store_int_elem(st, 9)
        api.end_store(st)
        api.set_root(db, oid)
        by_name = api.create_str_index(db, 1)
        api.insert_in_str_index(db, by_name, b"Ann", oid, 0)
        api.commit(db)

        ld = api.begin_load(db, api.get_root(db))
        while True:
            name = api.next_field(ld)
            if name is None:
                break
            printed.append((name, api.get_type(ld)))
            if api.get_type(ld) == ARRAY:
                for _ in range(api.get_length(ld)):
                    self.assertEqual(api.next_elem(ld), 1)
                    printed.append(api.get_int(ld))
        it = api.create_str_iterator(db, by_name, b"A", 1, b"B", 1, 0)
        while True:
            found = api.iterator_next(it)
            if found == 0:
                break
            printed.append(found)
        api.free_iterator(it)
        api.close(db)
        self.assertEqual(printed, [(b"name", 5), (b"scores", ARRAY), 7, 9, oid])
        # Handles are numbers of the binding's own, spread over 63 bits:
        # they only pass through a pointer-sized form intact.
        self.assertTrue(any(h > 2**32 for h in (db, st, ld, it)))
        self.assertEqual(api.allocate(db), 0)  # the handle is released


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
