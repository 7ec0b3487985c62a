"""Values through a store and a load: every type, its edges, and the
values that cannot be stored."""

import collections
import math
import sys

import pytest
from hypothesis import given, strategies as st

import vilnor
from conftest import reopen
from values import expected, nested_dict, nested_list, same

INT32 = 2**31
INT64 = 2**63

# (label, value): each goes through a field, a list element, a dict value
# and, where hashable, a dict key.
CASES = [
    ("none", None),
    ("true", True),
    ("false", False),
    ("zero", 0),
    ("int32 max", INT32 - 1),
    ("int32 min", -INT32),
    ("just over int32", INT32),
    ("just under int32", -INT32 - 1),
    ("int64 max", INT64 - 1),
    ("int64 min", -INT64),
    ("float", 1.5),
    ("negative zero", -0.0),
    ("inf", math.inf),
    ("nan", math.nan),
    ("empty str", ""),
    ("ascii", "Notes on the engine"),
    ("unicode", "Ünïcödé ☃ 𝄞"),
    ("str of 31 bytes", "x" * 31),
    ("str of 32 bytes", "x" * 32),
    ("str with NUL", "a\x00b"),
    ("long str", "y" * 100000),
    ("empty bytes", b""),
    ("bytes not utf-8", b"\xff\xfe\x00raw"),
    ("bytes that are utf-8", b"plain"),
    ("bytearray", bytearray(b"\x80\x81")),
    ("memoryview", memoryview(b"\x01\x02\x03")),
    ("empty list", []),
    ("list", [1, "two", 3.0, None, True]),
    ("tuple", (1, (2, 3))),
    ("31 elements", list(range(31))),
    ("32 elements", list(range(32))),
    ("empty dict", {}),
    ("dict", {"a": 1, "b": [2, 3]}),
    ("dict keys of every kind", {None: 0, True: 1, 7: 2, 2**40: 3, 2.5: 4, "s": 5, b"\xff": 6, (1, "t"): 7}),
    ("nested", {"rows": [{"id": i, "tags": ["x", b"y"], "w": i / 7} for i in range(50)]}),
]


@pytest.mark.parametrize("value", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_value_round_trips_in_every_position(db, value):
    holders = {"field": value, "element": [value, value], "in dict": {"k": value}}
    try:
        hash(value)
        holders["as key"] = {value: "v"}
    except TypeError:
        pass
    obj = db.new("Holder", holders)
    oid = obj.oid
    db2 = reopen(db)
    try:
        loaded = db2.load(oid)
        for name, held in holders.items():
            assert same(loaded[name], expected(held)), name
    finally:
        db2.close()


@pytest.mark.parametrize("strings", ["auto", "bytes", "str"])
def test_string_modes(path, strings):
    values = {"text": "héllo", "utf8 bytes": "héllo".encode(), "raw": b"\xff\x00\xc3", "empty": b""}
    with vilnor.open(path) as db:
        db.root = db.new("S", values, names={"héllo": 1, b"\xff": 2})
    with vilnor.open(path, strings=strings) as db:
        assert db.strings == strings
        root = db.root
        for name, v in values.items():
            assert same(root[name], expected(v, strings)), name
        assert same(root["names"], expected({"héllo": 1, b"\xff": 2}, strings))
        if strings == "str":
            # Bytes that are not UTF-8 survive a store back.
            assert root["raw"] == "\udcff\x00\udcc3"
            root.save()
    if strings == "str":
        with vilnor.open(path, strings="bytes") as db:
            assert db.root["raw"] == b"\xff\x00\xc3"


def test_field_and_class_names_keep_unicode_and_order(db):
    fields = collections.OrderedDict([("zeta", 1), ("ålpha", 2), ("名前", 3), ("", 4)])
    obj = db.new("Klasse_ß", fields)
    db2 = reopen(db)
    try:
        loaded = db2.load(obj.oid)
        assert loaded.class_name == "Klasse_ß"
        assert list(loaded.keys()) == list(fields)
    finally:
        db2.close()


def test_ordered_dict_is_stored_in_its_own_order(db):
    d = collections.OrderedDict([("a", 1), ("b", 2), ("c", 3)])
    d.move_to_end("a")
    obj = db.new("O", v=d)
    obj.reload()
    assert list(obj["v"]) == ["b", "c", "a"]


@pytest.mark.parametrize("make", [nested_list, nested_dict], ids=["lists", "dicts"])
def test_nesting_deeper_than_the_recursion_limit(db, make):
    depth = 20 * sys.getrecursionlimit()
    value = make(depth, "leaf")
    obj = db.new("Deep", v=value)
    db2 = reopen(db)
    try:
        assert same(db2.load(obj.oid)["v"], value)
    finally:
        db2.close()


def test_map_keys_nest_deep_but_not_without_bound(db):
    # A key is rebuilt as nested tuples, which Python hashes by recursion in
    # C: keys nested deeper than 10000 levels are refused on load instead of
    # risking the C stack.
    def key(depth):
        k = 0
        for _ in range(depth):
            k = (k,)
        return k

    ok = db.new("K", v={key(5000): 1})
    too_deep = db.new("K", v={key(10001): 1})
    db2 = reopen(db)
    try:
        assert list(db2.load(ok.oid)["v"].values()) == [1]
        with pytest.raises(ValueError):
            db2.load(too_deep.oid)
        assert db2.load(ok.oid)["v"]  # the database goes on working
    finally:
        db2.close()


@pytest.mark.parametrize("value, error", [
    (2**64, OverflowError),
    (-(2**63) - 1, OverflowError),
    ({1, 2}, TypeError),
    (object(), TypeError),
    (1j, TypeError),
    ([1, [2, {3: {4}}]], TypeError),
], ids=["int over 64 bits", "int under -2**63", "set", "object", "complex", "nested set"])
def test_unstorable_values_raise_and_store_nothing(db, value, error):
    obj = db.new("Keep", v="old")
    obj["v"] = value
    with pytest.raises(error):
        obj.save()
    obj.reload()
    assert obj["v"] == "old"
    with pytest.raises(error):
        db.new("Fresh", v=value)


def test_a_value_that_contains_itself_is_refused(db):
    loop = [1]
    loop.append(loop)
    looped_dict = {}
    looped_dict["me"] = [looped_dict]
    for value in (loop, looped_dict):
        with pytest.raises(ValueError):
            db.new("Cycle", v=value)
    # Shared but not circular parts are stored twice, as values.
    shared = [1, 2]
    obj = db.new("Shared", v=[shared, shared])
    obj.reload()
    assert obj["v"] == [[1, 2], [1, 2]]


@pytest.mark.parametrize("fields, error", [
    ({1: "x"}, TypeError),
    ({"a\x00b": 1}, ValueError),
])
def test_bad_field_names(db, fields, error):
    with pytest.raises(error):
        db.new("Bad", fields)
    obj = db.new("Good")
    with pytest.raises(TypeError):
        obj[1] = 2
    with pytest.raises(ValueError):
        db.new("Nul\x00Class")


def test_references_in_values_come_back_as_the_same_objects(db):
    a = db.new("A", n=1)
    b = db.new("B", friends=[a, None], by={a: "key"}, me=None)
    b["me"] = b
    b.save()
    oid_a, oid_b = a.oid, b.oid
    db2 = reopen(db)
    try:
        b2 = db2.load(oid_b)
        friend = b2["friends"][0]
        assert isinstance(friend, vilnor.Object) and friend.oid == oid_a
        assert b2["friends"][1] is None
        assert list(b2["by"]) == [friend]  # the same Object, also as a key
        assert b2["me"] is b2
        assert friend["n"] == 1  # read on first use
    finally:
        db2.close()


values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**63), 2**63 - 1) | st.floats(allow_nan=False)
    | st.text() | st.binary(),
    lambda children: st.lists(children, max_size=5) | st.tuples(children, children)
    | st.dictionaries(st.none() | st.booleans() | st.integers(-(2**63), 2**63 - 1) | st.text(max_size=5)
                      | st.binary(max_size=5) | st.tuples(st.integers(-9, 9), st.text(max_size=3)),
                      children, max_size=5),
    max_leaves=25)


@given(value=values)
def test_any_value_round_trips(tmp_path_factory, value):
    path = str(tmp_path_factory.mktemp("v") / "v.vdb")
    with vilnor.open(path) as db:
        db.root = db.new("V", v=value)
    for strings in ("auto", "bytes", "str"):
        with vilnor.open(path, strings=strings) as db:
            assert same(db.root["v"], expected(value, strings))
