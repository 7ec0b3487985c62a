"""Objects persist as ZODB users expect: a change made through an Object is
stored at commit() (and at close(), which commits) without store(), a
rollback() brings changed Objects back to their committed values, and
store() still stores at once. A model test against dicts of committed and
working state, and the cases around it."""

import copy
import gc
import os
import tempfile

import hypothesis.strategies as st
import pytest
from hypothesis.stateful import Bundle, RuleBasedStateMachine, invariant, rule

import vilnor
from values import expected, same

names = st.sampled_from(["a", "b", "c"])
values = st.none() | st.booleans() | st.integers(-2**40, 2**40) | st.text(max_size=4) | st.lists(
    st.integers(0, 9), max_size=3)
fields = st.dictionaries(names, values, max_size=3)
classes = st.sampled_from(["Book", "Person"])


class Persistence(RuleBasedStateMachine):
    oids = Bundle("oids")

    def __init__(self):
        super().__init__()
        self.dir = tempfile.TemporaryDirectory()
        self.path = self.dir.name + "/p.vdb"
        self.db = vilnor.open(self.path)
        self.working = {}  # oid -> (class name, fields) as the program changed them
        self.committed = {}
        self.held = {}  # oid -> the Object the program still holds

    def teardown(self):
        self.held.clear()
        self.db.close()
        self.dir.cleanup()

    def obj(self, oid):
        return self.held[oid] if oid in self.held else self.db.load(oid)

    @rule(target=oids, cls=classes, values=fields, hold=st.booleans())
    def new(self, cls, values, hold):
        obj = self.db.new(cls, values)
        self.working[obj.oid] = (cls, dict(values))
        if hold:
            self.held[obj.oid] = obj
        return obj.oid

    @rule(oid=oids, name=names, value=values)
    def set_field(self, oid, name, value):
        if oid in self.working:
            self.obj(oid)[name] = value
            self.working[oid][1][name] = value

    @rule(oid=oids, name=names)
    def delete_field(self, oid, name):
        if oid in self.working and name in self.working[oid][1]:
            del self.obj(oid)[name]
            del self.working[oid][1][name]

    @rule(oid=oids, cls=classes, values=fields)
    def replace(self, oid, cls, values):
        if oid in self.working:
            obj = self.obj(oid)
            obj.class_name = cls
            obj.fields = dict(values)
            self.working[oid] = (cls, dict(values))

    @rule(oid=oids, name=names, item=st.integers(0, 9))
    def change_inside(self, oid, name, item):
        # Invisible to the Object until it is told.
        if oid in self.working and isinstance(self.working[oid][1].get(name), list):
            obj = self.obj(oid)
            obj[name].append(item)
            obj.changed = True
            self.working[oid][1][name].append(item)

    @rule(oid=oids)
    def save(self, oid):
        if oid in self.working:
            obj = self.obj(oid)
            obj.save()
            assert not obj.changed

    @rule(oid=oids)
    def drop(self, oid):
        # A change does not need the program's reference to survive.
        self.held.pop(oid, None)

    @rule(oid=oids)
    def hold(self, oid):
        if oid in self.working:
            self.held[oid] = self.db.load(oid)

    @rule()
    def commit(self):
        self.db.commit()
        self.committed = copy.deepcopy(self.working)
        assert not any(obj.changed for obj in self.held.values())

    @rule()
    def rollback(self):
        self.db.rollback()
        self.working = copy.deepcopy(self.committed)
        for oid in list(self.held):
            if oid not in self.working:  # made in the transaction: gone
                assert self.held.pop(oid).deleted

    @rule()
    def reopen(self):
        self.db.close()  # commits
        self.committed = copy.deepcopy(self.working)
        self.held.clear()
        self.db = vilnor.open(self.path)

    @invariant()
    def objects_read_as_the_program_changed_them(self):
        for oid, (cls, values) in self.working.items():
            obj = self.obj(oid)
            assert obj.class_name == cls
            assert same(obj.fields, {k: expected(v) for k, v in values.items()}), oid


TestPersistence = Persistence.TestCase


def test_changes_are_stored_at_commit_and_close(path):
    with vilnor.open(path) as db:
        db.root = db.new("Root", n=1, tags=["a"])
    with vilnor.open(path) as db:
        db.root["n"] = 2  # the wrapper goes at once; the change stays
        assert db.root.changed
    with vilnor.open(path) as db:
        db.root["tags"].append("b")  # not seen by the Object: not stored
        assert not db.root.changed
    db = vilnor.open(path)
    assert db.root["n"] == 2 and db.root["tags"] == ["a"]
    root = db.root
    root["tags"].append("b")
    root.changed = True
    del root
    db.commit()
    db.rollback()
    assert db.root["tags"] == ["a", "b"] and not db.root.changed
    db.root["n"] = 3
    db.rollback()  # back to the committed value, and unmarked
    assert db.root["n"] == 2 and not db.root.changed
    db.root["n"] = 4
    db.root.changed = False  # dropped: not stored
    db.close()
    with vilnor.open(path) as db:
        assert db.root["n"] == 2


def test_a_database_dropped_without_close_rolls_back_its_changed_objects(path):
    # The Database holds its changed Objects and they hold it: the cyclic
    # collector finds them, and the finalizer rolls back as for any database
    # dropped without a close.
    with vilnor.open(path) as db:
        db.root = db.new("Root", n=1)
    db = vilnor.open(path)
    db.root["n"] = 2
    db.new("Made")
    del db
    with pytest.warns(ResourceWarning, match="rolled back"):
        gc.collect()
    with vilnor.open(path) as db:  # closed: the file is free again
        assert db.root["n"] == 1


def test_a_change_that_cannot_be_stored_keeps_the_database_open(path):
    db = vilnor.open(path)
    db.root = db.new("Root", n=1)
    db.commit()
    db.root["bad"] = object()
    for end in (db.commit, db.close):
        with pytest.raises(TypeError):
            end()
        assert not db.closed and db.root.changed
    del db.root["bad"]
    db.close()
    with vilnor.open(path) as db:
        assert dict(db.root) == {"n": 1}


@pytest.mark.parametrize("collect", ["gc", "threshold"])
def test_a_collection_sees_what_changed_objects_link(path, collect):
    # An object unreachable at the last commit, linked again by a change the
    # program has not stored: the collection must keep it.
    with vilnor.open(path) as db:
        db.root = db.new("Root", child=db.new("Child", v=1))
    with vilnor.open(path) as db:
        child = db.root["child"]
        db.root["child"] = None
        db.commit()  # child is garbage now
        db.root["child"] = child  # and linked again, in memory
        if collect == "gc":
            db.gc()
        else:
            db.gc_threshold = 1
            db.new("Trigger")  # the engine collects as it allocates
        assert not child.deleted
    with vilnor.open(path) as db:
        assert db.root["child"]["v"] == 1


def test_compact_shrinks_the_file_and_keeps_every_object(path):
    with vilnor.open(path) as db:
        db.root = db.new("Root", items=[db.new("Item", n=i, pad="x" * 200) for i in range(3000)])
    with vilnor.open(path) as db:
        db.root["items"] = db.root["items"][::10]
        db.commit()
        db.gc()
        db.commit()
        before = os.path.getsize(path)
        kept = db.root["items"][5]
        kept["n"] = -1  # pending: compact() commits it first
        end = db.compact()
        assert end == os.path.getsize(path)
        assert end * 2 < before
        assert kept["n"] == -1
    with vilnor.open(path) as db:
        assert [item["n"] for item in db.root["items"]][:7] == [0, 10, 20, 30, 40, -1, 60]
        assert len(db.root["items"]) == 300
