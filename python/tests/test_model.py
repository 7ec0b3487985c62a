"""A model test: random sequences of object, root and index operations with
commits, rollbacks and reopens, checked after every step against plain
dicts and sorted lists."""

import bisect
import copy
import math

import hypothesis.strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, consumes, invariant, precondition, rule

import vilnor
from values import expected, same

INT32 = 2**31
INT64 = 2**63

field_values = st.recursive(
    st.none() | st.booleans() | st.integers(-INT64, INT64 - 1) | st.floats(allow_nan=False) | st.text(max_size=8)
    | st.binary(max_size=8),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=3), children, max_size=3),
    max_leaves=8)
fields = st.dictionaries(st.sampled_from(["a", "b", "c", "name", "ß"]), field_values, max_size=4)
class_names = st.sampled_from(["Book", "Person", "Thing"])

KEY_TYPES = {
    "int": (int, st.integers(-INT32, INT32 - 1)),
    "long": ("long", st.integers(-INT64, INT64 - 1)),
    "float": (float, st.floats(allow_nan=False)),
    "bool": (bool, st.booleans()),
    "str": (str, st.text(max_size=6) | st.binary(max_size=6)),
    "object": (vilnor.Object, st.integers(0, 10**6)),  # picks one of the objects by number
}


def order_key(kind, key):
    """The key as the index orders and compares it."""
    if kind == "str":
        return key.encode("utf-8") if isinstance(key, str) else key
    return key


class Store(RuleBasedStateMachine):
    oids = Bundle("oids")
    indices = Bundle("indices")

    def __init__(self):
        super().__init__()
        import tempfile
        self.dir = tempfile.TemporaryDirectory()
        self.path = self.dir.name + "/model.vdb"
        self.db = vilnor.open(self.path)
        # Model: oid -> (class name, fields); the root oid; index oid ->
        # (kind, unique, [(order key, oid)] in the index's order).
        self.objects = {}
        self.root = None
        self.index_model = {}
        self.committed = self.snapshot()

    def teardown(self):
        self.db.close()
        self.dir.cleanup()

    def snapshot(self):
        return copy.deepcopy((self.objects, self.root, self.index_model))

    # ---- objects -----------------------------------------------------------------

    @rule(target=oids, cls=class_names, values=fields)
    def new(self, cls, values):
        obj = self.db.new(cls, values)
        self.objects[obj.oid] = (cls, dict(values))
        return obj.oid

    @rule(oid=oids, values=fields)
    def update(self, oid, values):
        if oid not in self.objects:
            return
        obj = self.db.load(oid)
        obj.fields = dict(values)
        obj.save()
        self.objects[oid] = (self.objects[oid][0], dict(values))

    @rule(oid=consumes(oids))
    def delete(self, oid):
        if oid not in self.objects or oid == self.root:
            return
        self.db.delete(self.db.load(oid))
        del self.objects[oid]

    @rule(oid=st.none() | oids)
    def set_root(self, oid):
        if oid is not None and oid not in self.objects:
            return
        self.db.root = None if oid is None else self.db.load(oid)
        self.root = oid

    # ---- indices ---------------------------------------------------------------------

    @rule(target=indices, kind=st.sampled_from(sorted(KEY_TYPES)), unique=st.booleans())
    def create_index(self, kind, unique):
        idx = self.db.create_index(KEY_TYPES[kind][0], unique=unique)
        self.index_model[idx.oid] = (kind, unique, [])
        return idx.oid

    def key_for(self, kind, drawn):
        if kind != "object":
            return drawn, order_key(kind, drawn)
        if not self.objects:
            return None, None
        oid = sorted(self.objects)[drawn % len(self.objects)]
        return self.db.load(oid, lazy=True), oid

    @rule(index=indices, data=st.data(), oid=oids, replace=st.booleans())
    def insert(self, index, data, oid, replace):
        if index not in self.index_model or oid not in self.objects:
            return
        kind, unique, items = self.index_model[index]
        key, k = self.key_for(kind, data.draw(KEY_TYPES[kind][1]))
        if k is None:
            return
        idx = self.db.load(index)
        obj = self.db.load(oid, lazy=True)
        keys = [x for x, _ in items]
        pos = bisect.bisect_left(keys, k)
        present = pos < len(keys) and keys[pos] == k
        if replace:
            idx[key] = obj
            if unique and present:
                items[pos] = (k, oid)
            else:
                items.insert(pos, (k, oid))
        else:
            added = idx.add(key, obj)
            assert added == (not (unique and present))
            if added:
                items.insert(pos, (k, oid))

    @rule(index=indices, pick=st.integers(0, 10**6), by_object=st.booleans())
    def remove(self, index, pick, by_object):
        if index not in self.index_model:
            return
        kind, unique, items = self.index_model[index]
        if not items:
            return
        k, oid = items[pick % len(items)]
        key = self.db.load(k, lazy=True) if kind == "object" else k
        idx = self.db.load(index)
        if unique and not by_object:
            assert idx.remove(key) is True
        else:
            assert idx.remove(key, self.db.load(oid, lazy=True)) is True
        # The engine removes the first item of the key with that object.
        for i, (x, o) in enumerate(items):
            if x == k and (o == oid or (unique and not by_object)):
                del items[i]
                break

    @rule(index=indices)
    def clear(self, index):
        if index in self.index_model:
            self.db.load(index).clear()
            self.index_model[index][2].clear()

    @rule(index=consumes(indices))
    def drop(self, index):
        if index in self.index_model:
            self.db.load(index).drop()
            del self.index_model[index]

    @rule(index=indices, data=st.data(), lo_inclusive=st.booleans(), hi_inclusive=st.booleans(),
          reverse=st.booleans())
    def range(self, index, data, lo_inclusive, hi_inclusive, reverse):
        if index not in self.index_model:
            return
        kind, unique, items = self.index_model[index]
        lo, klo = self.key_for(kind, data.draw(KEY_TYPES[kind][1]))
        hi, khi = self.key_for(kind, data.draw(KEY_TYPES[kind][1]))
        if data.draw(st.booleans()):
            lo = klo = None
        if data.draw(st.booleans()):
            hi = khi = None
        want = [(k, o) for k, o in items
                if (klo is None or k > klo or (lo_inclusive and k == klo))
                and (khi is None or k < khi or (hi_inclusive and k == khi))]
        if reverse:
            want.reverse()
        got = self.db.load(index).range(lo, hi, lo_inclusive, hi_inclusive, reverse)
        assert [(self.key_back(kind, k), o.oid) for k, o in got] == want

    def key_back(self, kind, key):
        if kind == "object":
            return key.oid
        if kind == "str":
            return key.encode("utf-8", "surrogateescape") if isinstance(key, str) else key
        return key

    # ---- transactions ----------------------------------------------------------------

    @rule()
    def commit(self):
        self.db.commit()
        self.committed = self.snapshot()

    @rule()
    def rollback(self):
        self.db.rollback()
        self.objects, self.root, self.index_model = copy.deepcopy(self.committed)

    @rule(strings=st.sampled_from(["auto", "bytes", "str"]))
    def reopen(self, strings):
        self.db.close()  # commits
        self.committed = self.snapshot()
        self.db = vilnor.open(self.path, strings=strings)

    # ---- what must hold after every step -------------------------------------------

    @invariant()
    def objects_match(self):
        for oid, (cls, values) in self.objects.items():
            obj = self.db.load(oid)
            assert obj.class_name == cls
            # Field names are always str; the values follow the strings mode.
            want = {name: expected(v, self.db.strings) for name, v in values.items()}
            assert same(obj.fields, want), oid

    @invariant()
    def root_matches(self):
        root = self.db.root
        assert (root.oid if root is not None else None) == self.root

    @invariant()
    def indices_match(self):
        for oid, (kind, unique, items) in self.index_model.items():
            idx = self.db.load(oid)
            assert isinstance(idx, vilnor.Index) and idx.unique == unique
            assert [(self.key_back(kind, k), o.oid) for k, o in idx] == items


TestStore = Store.TestCase
