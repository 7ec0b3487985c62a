"""One database used by several threads at once: every call is serialised,
nothing is lost, and nothing crashes."""

import threading

import vilnor
from conftest import SANITIZER, reopen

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
                    try:
                        for k, o in idx.range(t * ROUNDS, key):
                            assert o["thread"] == t
                    except RuntimeError:
                        pass  # another thread changed the index or committed meanwhile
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


def test_closing_while_other_threads_work(path):
    # Threads that find the database closed get NotOpenError, never a crash.
    db = vilnor.open(path)
    idx = db.create_index(int)
    start = threading.Barrier(5)
    outcomes = []

    def work(t):
        start.wait()
        try:
            for i in range(100000):
                idx[t * 100000 + i] = db.new("X", i=i)
                list(idx.range(0, 10))
        except vilnor.NotOpenError:
            outcomes.append("closed")
        except Exception as e:
            outcomes.append(repr(e))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    start.wait()
    db.close()
    for th in threads:
        th.join()
    assert outcomes == ["closed"] * 4
