"""Objects, the root, transactions and the database as a context manager."""

import gc
import weakref

import pytest

import vilnor
from conftest import reopen


def test_new_stores_and_returns_the_object(db):
    book = db.new("Book", {"title": "Notes"}, year=1843, title2="More")
    assert book.class_name == "Book"
    assert list(book.items()) == [("title", "Notes"), ("year", 1843), ("title2", "More")]
    assert book.oid >= 4099
    assert book.database is db
    assert db.load(book.oid) is book  # one Object per oid while it lives


def test_object_is_a_mapping_of_its_fields(db):
    obj = db.new("Thing", a=1, b=2)
    assert len(obj) == 2 and "a" in obj and "z" not in obj
    assert list(obj) == ["a", "b"] and list(obj.values()) == [1, 2]
    assert obj.get("z", 9) == 9 and obj.get("a") == 1
    obj["c"] = 3
    del obj["a"]
    with pytest.raises(KeyError):
        obj["a"]
    with pytest.raises(KeyError):
        del obj["a"]
    assert obj.fields == {"b": 2, "c": 3}
    obj.class_name = "Other"
    obj.save()
    db2 = reopen(db)
    try:
        again = db2.load(obj.oid)
        assert again.class_name == "Other" and again.fields == {"b": 2, "c": 3}
    finally:
        db2.close()


def test_reload_drops_what_is_not_stored(db):
    obj = db.new("T", n=1)
    obj["n"] = 2
    obj.reload()
    assert obj["n"] == 1 and not obj.changed
    obj["n"] = 3
    db.store(obj)
    obj.reload()
    assert obj["n"] == 3


def test_root_and_lazy_references(path):
    with vilnor.open(path) as db:
        assert db.root is None
        leaf = db.new("Leaf", v="deep")
        db.root = db.new("Top", child=db.new("Mid", child=leaf))
    with vilnor.open(path) as db:
        top = db.root
        mid = top["child"]
        assert repr(mid) == "<vilnor.Object #%d>" % mid.oid  # not read yet
        assert mid["child"]["v"] == "deep"
        assert mid.class_name == "Mid"
        db.root = None
        assert db.root is None


def test_an_index_in_a_field_comes_back_as_the_index(path):
    with vilnor.open(path) as db:
        idx = db.create_index(int, unique=False)
        db.root = db.new("Holder", idx=idx, many=[idx, idx])
    with vilnor.open(path) as db:
        idx = db.root["idx"]
        assert isinstance(idx, vilnor.Index)
        assert idx.key_type is int and idx.unique is False
        assert db.root["many"] == [idx, idx] and db.root["many"][0] is idx
        assert db.load(idx.oid) is idx


def test_load_of_oids_that_name_nothing(db):
    for oid in (0, 1, 5, 4098, 10**6):
        with pytest.raises(vilnor.ArgumentError):
            db.load(oid)
    with pytest.raises(OverflowError):
        db.load(2**32)
    with pytest.raises(OverflowError):
        db.load(-1)
    lazy = db.load(10**6, lazy=True)
    with pytest.raises(vilnor.ArgumentError):
        lazy["x"]


def test_delete(db):
    obj = db.new("Gone", v=1)
    keep = db.new("Keep", ref=obj)
    db.commit()
    db.delete(obj)
    assert obj.deleted
    for use in (lambda: obj["v"], obj.save, obj.reload, lambda: db.delete(obj), lambda: db.new("X", r=obj)):
        with pytest.raises(vilnor.ArgumentError):
            use()
    with pytest.raises(vilnor.ArgumentError):
        db.root = obj
    assert keep["ref"] is obj  # a stored reference dangles
    db.rollback()
    assert not obj.deleted and obj["v"] == 1
    db.delete(obj)
    db.commit()
    db.rollback()
    assert obj.deleted


@pytest.mark.parametrize("collect", ["gc", "threshold"])
def test_collected_objects_read_as_gone(db, collect):
    # What a collection frees reads as deleted, however the program holds
    # it: loaded, only referred to, or as an index; a rollback brings it back.
    keep = db.new("Keep", v=0)
    lost = db.new("Lost", v=1)
    named = db.new("Named", v=2)
    unused = db.create_index(int)
    db.root = keep
    db.commit()
    assert lost["v"] == 1
    lazy = db.load(named.oid, lazy=True)
    del named

    def collect_now():
        if collect == "gc":
            db.gc()
        else:
            db.gc_threshold = 1  # the next allocation collects, as the engine decides
            db.new("Trigger")
            db.gc_threshold = 0

    collect_now()
    assert lost.deleted and lazy.deleted and unused.dropped
    for use in (lambda: lost["v"], lambda: lazy["v"], lost.save, lambda: db.load(lost.oid),
                lambda: db.new("Ref", r=lost), lambda: unused.__setitem__(1, keep), lambda: len(unused)):
        with pytest.raises(vilnor.ArgumentError):
            use()
    db.rollback()
    assert not lost.deleted and lost["v"] == 1 and db.load(lazy.oid)["v"] == 2 and len(unused) == 0
    db.commit()
    collect_now()
    db.commit()
    assert lost.deleted and not keep.deleted
    with pytest.raises(vilnor.ArgumentError):
        db.load(lost.oid)
    with pytest.raises(vilnor.ArgumentError):
        lost["v"]
    db.rollback()
    assert lost.deleted and keep["v"] == 0  # committed: gone for good


def test_gc_threshold_takes_the_engines_signed_range(db):
    keep, lost = db.new("Keep"), db.new("Lost")
    db.root = keep
    db.commit()
    db.gc_threshold = -1  # collects at the first allocation of a transaction
    db.new("Trigger")
    assert lost.deleted and not keep.deleted
    for v in (-2**31, 2**31 - 1, 0):
        db.gc_threshold = v
        assert db.gc_threshold == v
    for v in (-2**31 - 1, 2**31):
        with pytest.raises(ValueError):
            db.gc_threshold = v


def test_rollback_forgets_what_the_transaction_made(db):
    kept = db.new("Kept", n=1)
    db.commit()
    kept["n"] = 2
    kept.save()
    made = db.new("Made")
    idx = db.create_index(str)
    db.rollback()
    assert kept["n"] == 1  # read again
    assert made.deleted and idx.dropped
    with pytest.raises(vilnor.ArgumentError):
        made["x"]
    with pytest.raises(vilnor.ArgumentError):
        idx["k"] = kept
    # The oids may be handed out again; the new objects are new Objects.
    again = db.new("Again")
    assert again is not made and not again.deleted


def test_commit_makes_objects_durable(path):
    db = vilnor.open(path)
    obj = db.new("Durable", n=1)
    db.commit()
    obj["n"] = 2
    obj.save()
    del obj
    gc.collect()
    # An unclosed database that goes away rolls back, as a crash would.
    with pytest.warns(ResourceWarning):
        del db
        gc.collect()
    with vilnor.open(path) as db:
        (durable,) = [db.load(o) for o in (4099,)]
        assert durable["n"] == 1


def test_database_context_manager(path):
    with vilnor.open(path) as db:
        db.root = db.new("R", n=1)
    assert db.closed
    with pytest.raises(KeyError):
        with vilnor.open(path) as db:
            db.root["n"] = 2
            db.root.save()
            raise KeyError("boom")
    with vilnor.open(path) as db:
        assert db.root["n"] == 1


def test_transaction_blocks(db):
    root = db.new("R", n=0)
    db.root = root
    db.commit()
    with db.transaction() as same:
        assert same is db
        root["n"] = 1
        root.save()
    db.rollback()
    assert root["n"] == 1  # committed by the block
    with pytest.raises(ZeroDivisionError):
        with db.transaction():
            root["n"] = 2
            root.save()
            1 / 0
    assert root["n"] == 1  # rolled back by the block
    with db.transaction():
        with pytest.raises(RuntimeError):
            with db.transaction():
                pass


def test_objects_can_be_weakly_referenced_and_die(db):
    obj = db.new("W")
    ref = weakref.ref(obj)
    oid = obj.oid
    del obj
    gc.collect()
    assert ref() is None
    assert db.load(oid).oid == oid


def test_cycles_through_fields_are_collected(db):
    a = db.new("A")
    a["self"] = a
    a.save()
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None


def test_objects_are_not_picklable_or_constructible(db):
    import pickle
    obj = db.new("P")
    with pytest.raises(TypeError):
        pickle.dumps(obj)
    for cls in (vilnor.Object, vilnor.Index, vilnor.Database):
        with pytest.raises(TypeError):
            cls()


KILLED = """
import os, signal, sys, vilnor
db = vilnor.open(sys.argv[1])
root = db.new("Root", n=1, items=[db.new("Item", i=i) for i in range(100)])
db.root = root
db.commit()
root["n"] = 2
root.save()
for i in range(1000):
    db.new("Lost", i=i)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_killed_process_leaves_the_last_commit(tmp_path):
    import os
    import subprocess
    import sys
    script = tmp_path / "killed.py"
    script.write_text(KILLED)
    path = str(tmp_path / "killed.vdb")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(script), path], env=env, capture_output=True)
    assert run.returncode == -9, run.stderr
    with vilnor.open(path) as db:
        root = db.root
        assert root["n"] == 1 and [item["i"] for item in root["items"]] == list(range(100))
