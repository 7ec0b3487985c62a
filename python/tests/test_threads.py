"""One database used by several threads at once: every call is serialised,
nothing is lost, and nothing crashes."""

import threading

import vilnor
from conftest import SANITIZER, reopen, run_python

THREADS = 8
ROUNDS = 100 if SANITIZER else 400


def test_threads_sharing_a_database(db):
    idx = db.create_index(int)
    shared = db.create_index(str, unique=False)
    db.root = db.new("Root", idx=idx, shared=shared)
    db.commit()
    errors = []
    made = [[] for _ in range(THREADS)]

    def work(t):
        try:
            for i in range(ROUNDS):
                key = t * ROUNDS + i
                obj = db.new("Item", thread=t, i=i, payload=["x" * (i % 50), {"k": key}])
                idx[key] = obj
                shared["all"] = obj
                made[t].append((key, obj.oid))
                again = db.load(obj.oid)
                assert again is obj and again["i"] == i
                assert idx[key] is obj
                obj["seen"] = True
                obj.save()
                if i % 25 == 0:
                    db.commit()
                if i % 40 == 0:
                    # Other threads insert and commit meanwhile: the
                    # iteration goes on through their changes.
                    assert [k for k, _ in idx.range(t * ROUNDS, key)] == list(range(t * ROUNDS, key + 1))
        except Exception as e:  # reported below, with the thread
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    db2 = reopen(db)
    try:
        idx = db2.root["idx"]
        assert len(idx) == THREADS * ROUNDS
        assert len(db2.root["shared"]) == THREADS * ROUNDS
        for t in range(THREADS):
            for key, oid in made[t]:
                obj = idx[key]
                assert obj.oid == oid and obj["thread"] == t and obj["seen"] is True
    finally:
        db2.close()


CLOSE_UNDER_THREADS = r"""
import sys, threading, time, vilnor

db = vilnor.open(sys.argv[1])
idx = db.create_index(int)
db.root = db.new("Root", idx=idx, n=0)
db.commit()
root = db.root
start = threading.Barrier(7)
outcomes = []

def work(t):
    start.wait()
    try:
        for i in range(1000000):
            obj = db.new("X", i=i)
            idx[t * 1000000 + i] = obj
            db.load(obj.oid)["i"]
            list(idx.range(0, 10))
            root["n"] = i
            root.save()
            if i % 50 == 0:
                db.commit()
    except vilnor.NotOpenError:
        outcomes.append("closed")
    except Exception as e:
        outcomes.append(repr(e))

threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
for th in threads:
    th.start()
start.wait()
time.sleep(0.02 * int(sys.argv[2]))
db.close()
for th in threads:
    th.join()
print(sorted(outcomes))
"""


def test_closing_while_other_threads_work(tmp_path):
    # Every thread that finds the database closed gets NotOpenError, never
    # another error, and no call reaches the engine after the close, which
    # would report a bad handle on standard error.
    for run in range(3 if SANITIZER else 10):
        done = run_python(tmp_path, CLOSE_UNDER_THREADS, tmp_path / ("%d.vdb" % run), run % 5)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout == str(["closed"] * 6) + "\n"
