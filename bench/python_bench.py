"""The Python benchmark: vilnor against the stores a Python program would
otherwise use, on the same records in one run.

    python3 bench/python_bench.py [-n N] [--repeat R] [--dir DIR] [--only NAME,...]

Workloads, at N records (small dicts of five fields):
  store      store N records, then one durable commit
  load       reopen, then load the N records in random order
  index      insert N string keys, each naming a record, then commit
  lookup     find the record of N string keys in random order
  scan       walk the whole string index in key order (key and record)
  index-int  the same insertion with 64-bit int keys
  lookup-int the same lookups with int keys

Stores: vilnor (objects with the dict's fields; a unique str index),
sqlite3 (rows of JSON in a table, WAL, synchronous=FULL; the index a table
with a primary key), shelve (the standard library's, with the dbm this
interpreter has), lmdb (python3-lmdb, records pickled, sync on; the index a
second named database). Every store commits each workload once, durably as
far as it can. Rates are per second; the last column is vilnor's rate over
the fastest other store's. Best of R rounds.
"""

import argparse
import json
import os
import pickle
import random
import shelve
import shutil
import sqlite3
import sys
import time

import vilnor


def records(n):
    for i in range(n):
        yield {"id": i, "name": "user%07d" % i, "score": i * 0.25, "active": i % 3 == 0,
               "tags": ["t%d" % (i % 10), "python"]}


def keys_for(n):
    return ["key-%08d" % ((i * 7919) % n) for i in range(n)]


def int_keys_for(n):
    return [((i * 7919) % n) * 1000003 - n for i in range(n)]


class VilnorStore:
    name = "vilnor"

    def __init__(self, path):
        self.path = path + ".vdb"
        self.db = vilnor.open(self.path, 64 << 20)

    def reopen(self):
        self.db.close()
        self.db = vilnor.open(self.path, 64 << 20)

    def store(self, recs):
        new = self.db.new
        self.ids = [new("Record", r).oid for r in recs]
        self.db.commit()

    def load(self, order):
        load = self.db.load
        ids = self.ids
        return [load(ids[i]).fields for i in order]

    def index(self, keys):
        idx = self.db.create_index(str)
        load = self.db.load
        ids = self.ids
        for i, k in enumerate(keys):
            idx[k] = load(ids[i], lazy=True)
        self.db.new("Root", index=idx)
        self.idx = idx
        self.db.commit()

    def lookup(self, keys):
        get = self.idx.get
        return [get(k).oid for k in keys]

    def scan(self):
        return [(k, o.oid) for k, o in self.idx.range()]

    def index_int(self, keys):
        idx = self.db.create_index("long")
        load = self.db.load
        ids = self.ids
        for i, k in enumerate(keys):
            idx[k] = load(ids[i], lazy=True)
        self.db.new("Root", index=idx)
        self.int_idx = idx
        self.db.commit()

    def lookup_int(self, keys):
        get = self.int_idx.get
        return [get(k).oid for k in keys]

    def close(self):
        self.db.close()


class SqliteStore:
    name = "sqlite3"

    def __init__(self, path):
        self.path = path + ".sqlite"
        self.connect()
        self.con.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, data TEXT)")
        self.con.execute("CREATE TABLE idx (key TEXT PRIMARY KEY, id INTEGER) WITHOUT ROWID")
        self.con.execute("CREATE TABLE int_idx (key INTEGER PRIMARY KEY, id INTEGER)")

    def connect(self):
        self.con = sqlite3.connect(self.path, isolation_level=None)
        self.con.execute("PRAGMA journal_mode=WAL")
        self.con.execute("PRAGMA synchronous=FULL")
        self.con.execute("PRAGMA cache_size=-65536")

    def reopen(self):
        self.con.close()
        self.connect()

    def store(self, recs):
        con = self.con
        con.execute("BEGIN")
        dumps = json.dumps
        self.ids = [con.execute("INSERT INTO records (data) VALUES (?)", (dumps(r),)).lastrowid for r in recs]
        con.execute("COMMIT")

    def load(self, order):
        cur = self.con.cursor()
        loads = json.loads
        ids = self.ids
        q = "SELECT data FROM records WHERE id = ?"
        return [loads(cur.execute(q, (ids[i],)).fetchone()[0]) for i in order]

    def index(self, keys):
        con = self.con
        con.execute("BEGIN")
        con.executemany("INSERT INTO idx VALUES (?, ?)", zip(keys, self.ids))
        con.execute("COMMIT")

    def lookup(self, keys):
        cur = self.con.cursor()
        q = "SELECT id FROM idx WHERE key = ?"
        return [cur.execute(q, (k,)).fetchone()[0] for k in keys]

    def scan(self):
        return self.con.execute("SELECT key, id FROM idx ORDER BY key").fetchall()

    def index_int(self, keys):
        con = self.con
        con.execute("BEGIN")
        con.executemany("INSERT INTO int_idx VALUES (?, ?)", zip(keys, self.ids))
        con.execute("COMMIT")

    def lookup_int(self, keys):
        cur = self.con.cursor()
        q = "SELECT id FROM int_idx WHERE key = ?"
        return [cur.execute(q, (k,)).fetchone()[0] for k in keys]

    def close(self):
        self.con.close()


class ShelveStore:
    name = "shelve"
    kind = "-"

    def __init__(self, path):
        self.path = path + ".shelf"
        self.db = shelve.open(self.path, "n")
        ShelveStore.kind = type(self.db.dict).__module__

    def reopen(self):
        self.db.close()
        self.db = shelve.open(self.path)

    def store(self, recs):
        db = self.db
        n = 0
        for r in recs:
            db[str(n)] = r
            n += 1
        self.ids = list(range(n))
        db.sync()

    def load(self, order):
        db = self.db
        return [db[str(i)] for i in order]

    def index(self, keys):
        db = self.db
        for i, k in enumerate(keys):
            db["k:" + k] = i
        db.sync()

    def lookup(self, keys):
        db = self.db
        return [db["k:" + k] for k in keys]

    scan = None  # a shelf has no key order

    def index_int(self, keys):
        db = self.db
        for i, k in enumerate(keys):
            db["i:%d" % k] = i
        db.sync()

    def lookup_int(self, keys):
        db = self.db
        return [db["i:%d" % k] for k in keys]

    def close(self):
        self.db.close()


class LmdbStore:
    name = "lmdb"

    def __init__(self, path):
        import lmdb
        self.lmdb = lmdb
        self.path = path + ".lmdb"
        self.connect()

    def connect(self):
        self.env = self.lmdb.open(self.path, map_size=4 << 30, max_dbs=3, sync=True)
        self.recs = self.env.open_db(b"records")
        self.idx = self.env.open_db(b"index")
        self.int_idx = self.env.open_db(b"int_index")

    def reopen(self):
        self.env.close()
        self.connect()

    def store(self, recs):
        dumps = pickle.dumps
        with self.env.begin(write=True, db=self.recs) as txn:
            put = txn.put
            n = 0
            for r in recs:
                put(n.to_bytes(4, "big"), dumps(r, pickle.HIGHEST_PROTOCOL))
                n += 1
        self.ids = list(range(n))

    def load(self, order):
        loads = pickle.loads
        with self.env.begin(db=self.recs) as txn:
            get = txn.get
            return [loads(get(i.to_bytes(4, "big"))) for i in order]

    def index(self, keys):
        with self.env.begin(write=True, db=self.idx) as txn:
            put = txn.put
            for i, k in enumerate(keys):
                put(k.encode(), i.to_bytes(4, "big"))

    def lookup(self, keys):
        with self.env.begin(db=self.idx) as txn:
            get = txn.get
            return [int.from_bytes(get(k.encode()), "big") for k in keys]

    def scan(self):
        with self.env.begin(db=self.idx) as txn:
            return [(k.decode(), int.from_bytes(v, "big")) for k, v in txn.cursor()]

    # Keys as 8 bytes big-endian with the sign bit flipped, so that byte order is number order.
    def index_int(self, keys):
        with self.env.begin(write=True, db=self.int_idx) as txn:
            put = txn.put
            for i, k in enumerate(keys):
                put((k + (1 << 63)).to_bytes(8, "big"), i.to_bytes(4, "big"))

    def lookup_int(self, keys):
        with self.env.begin(db=self.int_idx) as txn:
            get = txn.get
            return [int.from_bytes(get((k + (1 << 63)).to_bytes(8, "big")), "big") for k in keys]

    def close(self):
        self.env.close()


STORES = [VilnorStore, SqliteStore, ShelveStore, LmdbStore]
WORKLOADS = ["store", "load", "index", "lookup", "scan", "index-int", "lookup-int"]


def run_store(cls, n, workdir):
    """One round: every workload once on a fresh store; rates per workload."""
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    s = cls(os.path.join(workdir, "bench"))
    rates = {}
    keys = keys_for(n)
    order = list(range(n))
    random.Random(1).shuffle(order)
    lookups = [keys[i] for i in order]

    def timed(name, f, *args):
        t = time.perf_counter()
        out = f(*args)
        rates[name] = n / (time.perf_counter() - t)
        return out

    timed("store", s.store, records(n))
    s.reopen()
    loaded = timed("load", s.load, order)
    expect = list(records(n))
    if any(loaded[j] != expect[i] for j, i in enumerate(order)):
        raise AssertionError("%s loaded other records than it stored" % cls.name)
    timed("index", s.index, keys)
    found = timed("lookup", s.lookup, lookups)
    want = [s.ids[i] for i in order]
    if found != want:
        raise AssertionError("%s found other records than were indexed" % cls.name)
    if s.scan is not None:
        scanned = timed("scan", s.scan)
        if [k for k, _ in scanned] != sorted(keys) or sorted(i for _, i in scanned) != sorted(s.ids):
            raise AssertionError("%s scanned the index wrongly" % cls.name)
    int_keys = int_keys_for(n)
    timed("index-int", s.index_int, int_keys)
    found = timed("lookup-int", s.lookup_int, [int_keys[i] for i in order])
    if found != want:
        raise AssertionError("%s found other records by int key than were indexed" % cls.name)
    s.close()
    shutil.rmtree(workdir, ignore_errors=True)
    return rates


def rate(x):
    if x is None:
        return "-"
    for unit, scale in (("M", 1e6), ("k", 1e3)):
        if x >= scale:
            return "%.2f %s" % (x / scale, unit)
    return "%.0f" % x


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--dir", default="python-bench")
    ap.add_argument("--only", default="", help="comma-separated store names")
    args = ap.parse_args()
    stores = [c for c in STORES if not args.only or c.name in args.only.split(",")]
    best = {}
    for _ in range(args.repeat):
        for cls in stores:
            rates = run_store(cls, args.n, os.path.join(args.dir, cls.name))
            mine = best.setdefault(cls.name, {})
            for w, r in rates.items():
                mine[w] = max(mine.get(w, 0), r)
    names = [c.name for c in stores]
    print("N = %d, Python %s, shelve on %s" % (args.n, sys.version.split()[0], ShelveStore.kind))
    print("%-10s" % "workload" + "".join("%12s" % n for n in names) + "   vilnor/fastest other")
    for w in WORKLOADS:
        row = [best[n].get(w) for n in names]
        others = [best[n].get(w) for n in names if n != "vilnor" and best[n].get(w)]
        ratio = ("%.2fx" % (best["vilnor"][w] / max(others))) if "vilnor" in best and others else ""
        print("%-10s" % w + "".join("%12s" % rate(r) for r in row) + "   " + ratio)


if __name__ == "__main__":
    main()
