"""Memory stays flat over 100 000 operations of every kind, failures
included: nothing of the binding or the engine is left behind per call."""

import ctypes
import gc
import os
import tracemalloc

import pytest

import vilnor
from conftest import SANITIZER


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def c_heap():
    """Bytes in use from the C heap (malloc), which the engine and the
    binding use and Python's own small-object allocator does not."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def run(db, idx, names, n):
    ops = 0
    for i in range(n // 10):
        obj = db.new("Leak", i=i, text="t" * (i % 40), nested=[{"k": i}, (1, 2.5)], raw=b"\xff" * 3)
        idx[i % 500] = obj
        names["n%03d" % (i % 300)] = obj
        loaded = db.load(obj.oid)
        loaded["i"] += 1
        loaded.save()
        idx.get(i % 500)
        for _ in idx.range(i % 500, i % 500 + 3):
            pass
        try:
            db.new("Bad", v={1, 2})  # a failed store
        except TypeError:
            pass
        try:
            db.load(10**7)  # a failed load
        except vilnor.ArgumentError:
            pass
        if i % 100 == 99:
            db.commit()
        if i % 300 == 299:
            db.rollback()
        db.delete(obj)
        ops += 10
    db.commit()
    return ops


@pytest.mark.skipif(SANITIZER, reason="the sanitizer's own memory use is not the binding's")
def test_memory_is_flat_over_100000_operations(path):
    db = vilnor.open(path, 1 << 20)
    idx = db.create_index(int)
    names = db.create_index(str)
    db.root = db.new("Root", idx=idx, names=names)
    db.commit()
    run(db, idx, names, 20000)  # warm up: caches, free lists, the file's size
    gc.collect()
    before_c, before_rss = c_heap(), rss()
    tracemalloc.start()  # its own records live on the C heap until it stops
    before_py = tracemalloc.get_traced_memory()[0]
    ops = run(db, idx, names, 100000)
    gc.collect()
    grown_py = tracemalloc.get_traced_memory()[0] - before_py
    tracemalloc.stop()
    grown_c, grown_rss = c_heap() - before_c, rss() - before_rss
    db.close()
    assert ops == 100000
    # A leak of one small block per operation would be hundreds of KiB.
    assert grown_py < 64 * 1024, grown_py
    assert grown_c < 64 * 1024, grown_c
    assert grown_rss < 4 * 1024 * 1024, grown_rss
