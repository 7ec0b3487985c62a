"""Indices of every key type: insertion, lookup, removal, ranges, and the
keys each refuses."""

import math
from collections import Counter

import hypothesis.strategies as st
import pytest
from hypothesis import given

import vilnor
from conftest import reopen
from values import expected

# key_type -> keys in ascending order, as the index orders them
KEYS = {
    int: [-(2**31), -5, 0, 7, 2**31 - 1],
    "long": [-(2**63), -(2**40), -1, 0, 2**40, 2**63 - 1],
    float: [-math.inf, -2.5, -0.0, 1e-300, 3.25, math.inf],
    bool: [False, True],
    str: ["", "a", "ab", "abc", "abd", "b", "é", "\U0001d11e"],
    bytes: [b"", b"\x00", b"a", b"ab", b"\x7f", b"\x80", b"\xff\xff"],
}


def filled(db, key_type, unique=True):
    idx = db.create_index(key_type, unique=unique)
    objs = {}
    for k in KEYS[key_type]:
        objs[k] = db.new("Item", key=k)
        idx[k] = objs[k]
    return idx, objs


@pytest.mark.parametrize("key_type", list(KEYS), ids=lambda t: getattr(t, "__name__", t))
def test_keys_in_order_and_bounds(db, key_type):
    idx, objs = filled(db, key_type)
    keys = KEYS[key_type]
    assert [k for k, _ in idx.range()] == [expected(k) for k in keys]
    items = list(idx)
    assert [o for _, o in items] == [objs[k] for k in keys]
    assert [o for _, o in idx.range(reverse=True)] == [objs[k] for k in reversed(keys)]
    if len(keys) >= 4:
        lo, hi = keys[1], keys[-2]
        assert [o for _, o in idx.range(lo, hi)] == [objs[k] for k in keys[1:-1]]
        assert [o for _, o in idx.range(lo, hi, lo_inclusive=False, hi_inclusive=False)] == \
            [objs[k] for k in keys[2:-2]]
        assert [o for _, o in idx.range(hi=lo)] == [objs[k] for k in keys[:2]]
        assert [o for _, o in idx.range(lo=hi, reverse=True)] == [objs[k] for k in reversed(keys[-2:])]
    for k in keys:
        assert idx[k] is objs[k] and idx.get(k) is objs[k] and k in idx
    assert len(idx) == len(keys)


def test_string_index_takes_str_and_bytes_alike(db):
    idx = db.create_index(str)
    a = db.new("A")
    idx["key"] = a
    assert idx[b"key"] is a
    idx[bytearray(b"\xff")] = a
    assert idx.get(memoryview(b"\xff")) is a
    assert [k for k, _ in idx.range()] == ["key", b"\xff"]  # by the strings mode


def test_unique_and_non_unique(db):
    a, b, c = db.new("A"), db.new("B"), db.new("C")
    u = db.create_index(int)
    assert u.add(1, a) is True
    assert u.add(1, b) is False and u[1] is a  # refused
    u[1] = b  # replaces
    assert u[1] is b and len(u) == 1
    m = db.create_index(int, unique=False)
    m[1] = a
    m[1] = b
    m.add(1, c)
    assert len(m) == 3
    assert m[1] is c  # the newest
    assert [o for _, o in m.range(1, 1)] == [c, b, a]
    with pytest.raises(vilnor.ArgumentError):
        m.remove(1)  # which one?
    assert m.remove(1, b) is True and m.remove(1, b) is False
    assert [o for _, o in m.range()] == [c, a]
    assert u.remove(1) is True and u.get(1) is None and 1 not in u
    with pytest.raises(KeyError):
        del u[1]
    with pytest.raises(KeyError):
        u[1]


def test_object_keys(db):
    idx = db.create_index(vilnor.Object)
    a, b = db.new("A"), db.new("B")
    other = db.create_index(int)
    idx[b] = a
    idx[a] = b
    idx[other] = a
    assert idx[a] is b and idx[b] is a and idx[other] is a
    assert [k for k, _ in idx.range()] == sorted([a, b, other], key=lambda o: o.oid)
    assert idx.key_type is vilnor.Object


@pytest.mark.parametrize("key_type, key, error", [
    (int, 2**31, OverflowError),
    (int, -(2**31) - 1, OverflowError),
    ("long", 2**63, OverflowError),
    (int, "1", TypeError),
    (int, 1.0, TypeError),
    (float, "x", TypeError),
    (bool, 1, TypeError),
    (str, 5, TypeError),
    (str, "x" * 2041, vilnor.ArgumentError),
    (float, math.nan, vilnor.ArgumentError),
    (vilnor.Object, 5, TypeError),
], ids=["int over 32 bits", "int under 32 bits", "long over 64 bits", "str for int", "float for int",
        "str for float", "int for bool", "int for str", "str over 2040 bytes", "NaN", "int for Object"])
def test_keys_an_index_refuses(db, key_type, key, error):
    idx = db.create_index(key_type)
    obj = db.new("O")
    with pytest.raises(error):
        idx[key] = obj
    assert len(idx) == 0
    if key_type is str and error is vilnor.ArgumentError:
        assert idx.get(key) is None  # a longer key is only not there
    else:
        with pytest.raises(error):
            idx.get(key)


def test_longest_string_key_and_values_that_are_not_objects(db):
    idx = db.create_index(str)
    obj = db.new("O")
    idx["x" * 2040] = obj
    assert idx["x" * 2040] is obj
    for bad in (None, 5, "text"):
        with pytest.raises(TypeError):
            idx["k"] = bad
    with pytest.raises(TypeError):
        db.create_index(list)
    with pytest.raises(TypeError):
        db.create_index("short")


def test_many_keys_survive_reopen(db):
    idx = db.create_index(str)
    objs = [db.new("N", i=i) for i in range(5000)]
    for i, o in enumerate(objs):
        idx["k%05d" % i] = o
    db.root = db.new("Root", idx=idx)
    db2 = reopen(db)
    try:
        idx = db2.root["idx"]
        assert len(idx) == 5000
        assert [o["i"] for _, o in idx.range("k01000", "k01004")] == [1000, 1001, 1002, 1003, 1004]
        assert idx["k04999"]["i"] == 4999
    finally:
        db2.close()


def test_clear_and_drop(db):
    idx, objs = filled(db, int)
    idx.clear()
    assert len(idx) == 0 and list(idx) == []
    idx[1] = objs[0]
    idx.drop()
    assert idx.dropped
    for use in (lambda: idx[1], lambda: idx.get(1), lambda: len(idx), lambda: list(idx.range()),
                idx.clear, idx.drop, lambda: idx.__setitem__(1, objs[0])):
        with pytest.raises(vilnor.ArgumentError):
            use()
    with pytest.raises(vilnor.ArgumentError):
        db.new("Holder", idx=idx)
    db.rollback()  # the index was created in this transaction: it stays gone
    assert idx.dropped


def test_drop_rolled_back_brings_the_index_back(db):
    idx, objs = filled(db, int)
    db.root = db.new("Root", idx=idx)
    db.commit()
    db.delete(idx)
    assert idx.dropped
    db.rollback()
    assert not idx.dropped and idx[0] is not None


@pytest.mark.parametrize("unique", [True, False], ids=["unique", "equal keys"])
@pytest.mark.parametrize("reverse", [False, True], ids=["ascending", "descending"])
@given(data=st.data())
def test_iteration_goes_on_through_changes(tmp_path_factory, unique, reverse, data):
    # Between two steps of an iteration the index changes, commits and
    # rollbacks come; the iteration goes on from its place in the index as
    # it is now: keys in order, every item present all along returned once,
    # and each item returned present when it was returned. Items are (key,
    # oid) pairs, which an index of equal keys may hold more than once.
    db = vilnor.open(str(tmp_path_factory.mktemp("range") / "test.vdb"))
    try:
        idx = db.create_index(int, unique=unique)
        db.root = db.new("Root", idx=idx)
        pool = [db.new("Item", n=n) for n in range(12)]
        items = Counter()  # in the index now
        for key, n in data.draw(st.lists(st.tuples(st.integers(0, 9), st.integers(0, 11)), max_size=20)):
            if idx.add(key, pool[n]):
                items[key, pool[n].oid] += 1
        db.commit()
        committed = Counter(items)
        all_along = Counter(items)
        most = Counter(items)  # the most each item was there at once
        returned = Counter()
        keys = []
        it = idx.range(reverse=reverse)
        while True:
            try:
                key, obj = next(it)
            except StopIteration:
                break
            assert items[key, obj.oid] > 0
            returned[key, obj.oid] += 1
            keys.append(key)
            for _ in range(data.draw(st.integers(0, 3)) if len(keys) < 30 else 0):
                action = data.draw(st.sampled_from(["add", "remove", "commit", "rollback"]))
                if action == "add":
                    key, n = data.draw(st.integers(0, 9)), data.draw(st.integers(0, 11))
                    if idx.add(key, pool[n]):
                        items[key, pool[n].oid] += 1
                elif action == "remove" and +items:
                    key, oid = data.draw(st.sampled_from(sorted(+items)))
                    assert idx.remove(key, db.load(oid))
                    items[key, oid] -= 1
                elif action == "commit":
                    db.commit()
                    committed = Counter(items)
                elif action == "rollback":
                    db.rollback()
                    items = Counter(committed)
                all_along &= items
                most |= items
        assert keys == sorted(keys, reverse=reverse)
        assert +(all_along - returned) == Counter()
        assert +(returned - most) == Counter()
    finally:
        db.close()


@pytest.mark.parametrize("unique", [True, False], ids=["unique", "equal keys"])
def test_iteration_goes_on_after_its_leaf_was_merged_away(db, unique):
    # Removals empty the leaf the iteration stands in and free its page,
    # whose oid new objects may take; the iteration goes on from its key.
    idx = db.create_index(int, unique=unique)
    objs = [db.new("Item", k=k) for k in range(2000)]
    for k, obj in enumerate(objs):
        idx.add(k, obj)
    db.commit()
    it = idx.range()
    first = [next(it)[0] for _ in range(5)]
    for k in range(5, 1500):
        assert idx.remove(k, objs[k])
    for _ in range(20):
        db.new("Filler")
    assert first + [k for k, _ in it] == list(range(5)) + list(range(1500, 2000))


def test_iteration_ends_when_its_index_is_dropped_or_the_database_closed(path):
    db = vilnor.open(path)
    idx, objs = filled(db, int)
    db.root = db.new("Root", idx=idx)
    db.commit()
    it = idx.range()
    next(it)
    idx.drop()
    with pytest.raises(vilnor.ArgumentError, match="Index no longer exists"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)  # it stays ended
    db.rollback()  # the drop is undone, the ended iteration stays ended
    with pytest.raises(StopIteration):
        next(it)
    # A collection drops an index nothing refers to any more.
    it = idx.range()
    next(it)
    db.root = None
    db.commit()
    db.gc()
    with pytest.raises(vilnor.ArgumentError, match="Index no longer exists"):
        next(it)
    assert idx.dropped
    db.rollback()
    assert not idx.dropped and len(list(idx)) == len(KEYS[int])
    it = idx.range()
    next(it)
    db.close()
    with pytest.raises(vilnor.NotOpenError):
        next(it)
    # An iteration is made when it first steps, not when it is asked for.
    db = vilnor.open(path)
    idx = db.load(idx.oid)
    it = idx.range()
    idx[99] = objs[0] = db.new("Item")
    assert [k for k, _ in it] == KEYS[int][:-1] + [99, KEYS[int][-1]]
    db.close()


def test_iteration_holds_its_string_bounds(db):
    idx = db.create_index(str)
    for k in ("a", "b", "c", "d"):
        idx[k] = db.new("K", k=k)
    it = idx.range("".join(["b"]), "c" + "")  # bounds that only the iteration refers to
    assert [k for k, _ in it] == ["b", "c"]
