// vilnor.Index: a B-tree index of the database, shown as a mapping from keys
// to objects; and vilnor.IndexRange, an iteration over part of it.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "binding.h"
// After Python.h, which binding.h includes.
#include <structmember.h>

namespace vpy {

// Shows an engine B-tree index to Python as a mapping and iterates over it with ranges that
// survive changes. The mapping operations convert their key, take a DbCall, let indexHandle turn
// away a closed database or a dropped index, and run the engine call in a NoGil scope between
// clearReport and raiseReport. Operations that may alter the index also add to idx->changes.
// Range_next compares that counter and the epoch in DbState with the values it kept, and on a
// difference makes a new engine iterator from its RangePlace. Started ranges stay linked in
// DbState, so that closeRanges can free their engine iterators. initIndex must have made both
// types before newIndex or makeRange runs.
PyTypeObject* IndexType;
PyTypeObject* RangeType;

// Where an iteration stands: the key of the item it returned last and, in an
// index that allows equal keys, the oids it returned under that key. When
// the index changed or a transaction ended between two steps, the
// iteration makes a new engine iterator from there, so it goes on through
// the index as it is now: an item present all along comes exactly once.
struct RangePlace {
    static constexpr int maxKey = 2040;  // the longest key an index holds, in bytes
    unsigned char key[maxKey];           // of the item returned last
    int keySize = 0;
    // Stays empty in a unique index, where the key alone marks the place. An oid returned twice
    // under the key is in here twice.
    std::vector<vilnor_oid_t> same;      // equal keys: the oids returned under it
    // Refilled from same at a restart and then used up by takeReturned, while same stays whole for
    // a later restart.
    std::vector<vilnor_oid_t> returned;  // those, sorted, while skipping
    // Kept apart from key, because setKey overwrites key while the engine iterator may still point
    // at its bound.
    std::vector<unsigned char> bound;    // the bound the engine iterator keeps
    bool skipping = false;               // going on: inside the items of that key

    // Inline word copies and compares: keys are short, and these run at
    // every step of an index that allows equal keys.
    void setKey(const void* bytes, int size) {
        if (size > maxKey) size = maxKey;  // the engine hands out no longer key
        auto* q = static_cast<const unsigned char*>(bytes);
        keySize = size;
        int i = 0;
        // A key of 19 bytes is copied as two words at 0 and 8, then as single bytes at 16, 17 and
        // 18. memcpy makes no demand on the alignment of the engine's pointer.
        for (; i + 8 <= size; i += 8) std::memcpy(key + i, q + i, 8);
        for (; i < size; i++) key[i] = q[i];
    }
    bool keyIs(const void* bytes, int size) const {
        auto* q = static_cast<const unsigned char*>(bytes);
        // Comparing the sizes first keeps a key apart from its own prefix, such as "ab" and "abc",
        // and bounds the reads below.
        if (keySize != size) return false;
        int i = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, key + i, 8);
            std::memcpy(&y, q + i, 8);
            if (x != y) return false;
        }
        for (; i < size; i++) {
            if (key[i] != q[i]) return false;
        }
        return true;
    }
    // True when one of the items already returned under the key had this
    // oid (an index may hold the same key and oid more than once): that
    // one is taken off, so that each is skipped once.
    bool takeReturned(vilnor_oid_t oid) {
        // The search needs returned in sorted order, which startIterator sets up and erase keeps.
        // With {5, 7, 7}, two calls for 7 return true and leave {5}; a third returns false, so
        // that item counts as new.
        auto at = std::lower_bound(returned.begin(), returned.end(), oid);
        if (at == returned.end() || *at != oid) return false;
        returned.erase(at);
        return true;
    }
};

// An iteration in key order. It makes its engine iterator on the first
// step. Between steps the index may change (by any thread) and
// transactions may end; the next step then goes on from its place.
struct RangeObject {
    // Range_dealloc and unlinkRange reach DbState through this reference, so it must be released
    // after them.
    PyObject_HEAD IndexObject* index;  // strong
    // Null before the first step and after finishRange, and for a moment during a restart.
    vilnor_iterator_t it;
    // Once set, startIterator begins from place and no longer from the range's own bound on that
    // side.
    bool started;
    bool finished;
    bool ascending;
    bool hasLow, hasHigh;
    bool lowInclusive, highInclusive;
    // Copies of st->epoch and idx->changes as of the last step. A difference in either one means
    // the engine iterator can't be used further.
    uint64_t epoch;
    uint64_t changes;
    // Raw memory until makeRange constructs it, as PyObject_New runs no constructors;
    // Range_dealloc calls the destructors by hand. The same holds for place.
    Key low, high;  // the engine keeps pointers to string bounds
    RangePlace place;
    // Links of the list headed by st->ranges. A range enters it at the front on its first step and
    // leaves it in finishRange.
    RangeObject* prev;
    RangeObject* next;
};

namespace {

inline IndexObject* asIdx(PyObject* self) { return reinterpret_cast<IndexObject*>(self); }

// The engine handle for an operation on the index under a call's lock, or
// null with an exception: also when the index was dropped, by the program
// or by a collection.
vilnor_db_t indexHandle(IndexObject* idx, const DbCall& call) {
    if (!call) return nullptr;
    // Tested before checkCollected, so that an index known to be gone costs no engine call.
    if (idx->dead) {
        raiseError(vilnor_error_argument, "Index no longer exists");
        return nullptr;
    }
    if (checkCollected(idx, call.handle()) < 0) return nullptr;
    return call.handle();
}

void unlinkRange(RangeObject* r) {
    // Does nothing to the list for a range that isn't in it: prev and next are null and the head
    // is another range. finishRange may therefore run on a range that was never started.
    DbState* st = r->index->db->st;
    if (r->prev) r->prev->next = r->next;
    else if (st->ranges == r) st->ranges = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
}

// Ends the iteration; frees the engine iterator while the database is open.
void finishRange(RangeObject* r) {
    r->finished = true;
    if (r->it) {
        vilnor_free_index_iterator(r->it);
        r->it = nullptr;
    }
    // Done without an engine iterator too: when a restart fails, the old one is already freed but
    // the range is still in the list.
    unlinkRange(r);
}

// The object an index item refers to: an Object (or Index); references
// must name an object of this database.
bool itemOid(IndexObject* idx, PyObject* value, vilnor_oid_t& oid) {
    RefCheck check = referenceOid(idx->db, value, oid);
    if (check == RefCheck::error) return false;
    // referenceOid accepts None as oid 0, the empty reference. An index item has to name an
    // object, so that case is refused here along with values that are no reference.
    if (check == RefCheck::notReference || oid == 0) {
        PyErr_Format(PyExc_TypeError, "an index maps keys to Objects, not %.100s", Py_TYPE(value)->tp_name);
        return false;
    }
    return true;
}

// Insert: replace=true replaces the object of an existing key in a unique index.
PyObject* insertItem(IndexObject* idx, PyObject* keyArg, PyObject* value, bool replace) {
    vilnor_oid_t obj;
    // The object and the key are converted before the lock is taken, so a bad argument raises
    // without touching the index.
    if (!itemOid(idx, value, obj)) return nullptr;
    Key key;
    if (convertKey(idx->db, idx->keyType, keyArg, key) < 0) return nullptr;
    DbCall call(idx->db);
    vilnor_db_t h = indexHandle(idx, call);
    if (!h) return nullptr;
    // A refusal here returns before the index or its change counter is touched.
    if (beforeChange(idx->db, h) < 0) return nullptr;
    clearReport();
    int inserted;
    {
        NoGil released;
        inserted = vilnor_insert_in_index(h, idx->oid, key.data(), idx->keyType, key.size(), obj, replace ? 1 : 0);
    }
    // Counted even when nothing was inserted or the engine reported an error. A needless count
    // costs a range one restart, whereas a missed one would leave it on an engine iterator from
    // before the change.
    idx->changes++;
    afterAllocation(idx->db->st);
    if (raiseReport()) return nullptr;
    return PyBool_FromLong(inserted);
}

// The first object under the key (the newest of equal keys), or null
// without an exception when there is none.
PyObject* findItem(IndexObject* idx, PyObject* keyArg) {
    Key key;
    if (convertKey(idx->db, idx->keyType, keyArg, key) < 0) return nullptr;
    DbCall call(idx->db);
    vilnor_db_t h = indexHandle(idx, call);
    if (!h) return nullptr;
    clearReport();
    vilnor_oid_t first = 0;
    int n;
    {
        NoGil released;
        n = vilnor_index_find(h, idx->oid, idx->keyType, key.data(), key.size(), &first, 1);
    }
    // first is read only when the count is positive, so 0 stands for both "no such key" and a
    // failed search; raiseReport then tells the two apart.
    vilnor_oid_t oid = n > 0 ? first : 0;
    if (raiseReport()) return nullptr;
    if (oid == 0) return nullptr;
    // Still inside the DbCall, because wrapOid may have to ask the engine what the oid names.
    return wrapOid(idx->db, oid);
}

PyObject* Index_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes a key and an optional default");
        return nullptr;
    }
    PyObject* found = findItem(asIdx(self), args[0]);
    // findItem returns null both for a missing key and for an error. The default is given only
    // when no exception is set, so a key that can't be converted raises instead of looking absent.
    if (found || PyErr_Occurred()) return found;
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject* Index_subscript(PyObject* self, PyObject* key) {
    PyObject* found = findItem(asIdx(self), key);
    // An exception already set by findItem is kept; only a plain miss becomes a KeyError carrying
    // the key as it was given.
    if (!found && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return found;
}

PyObject* removeItem(IndexObject* idx, PyObject* keyArg, PyObject* value) {
    vilnor_oid_t obj = 0;
    // obj stays 0 when no object is named. None has to be tested before itemOid, which would
    // refuse it with a TypeError.
    if (value && value != Py_None && !itemOid(idx, value, obj)) return nullptr;
    Key key;
    if (convertKey(idx->db, idx->keyType, keyArg, key) < 0) return nullptr;
    DbCall call(idx->db);
    vilnor_db_t h = indexHandle(idx, call);
    if (!h) return nullptr;
    if (beforeChange(idx->db, h) < 0) return nullptr;
    clearReport();
    int removed;
    {
        NoGil released;
        removed = vilnor_remove_from_index(h, idx->oid, key.data(), idx->keyType, key.size(), obj);
    }
    // Counted as in insertItem, whatever the engine answered, so that ranges on this index restart
    // at their next step.
    idx->changes++;
    afterAllocation(idx->db->st);
    if (raiseReport()) return nullptr;
    return PyBool_FromLong(removed);
}

int Index_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    IndexObject* idx = asIdx(self);
    // Python calls this slot for deletion too, with a null value. After idx[5] = a and idx[5] = b
    // a unique index holds b alone, while an index with equal keys holds both items, since replace
    // is then false.
    Ref result(value ? insertItem(idx, key, value, idx->unique) : removeItem(idx, key, nullptr));
    if (!result) return -1;
    // False from removeItem means there was nothing to delete, which del must report as a
    // KeyError. The result of an insertion isn't looked at.
    if (!value && result.get() == Py_False) {
        PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    return 0;
}

// A full lookup whose object is released at once. A key that convertKey refuses gives -1 with its
// exception, not a plain "not in".
int Index_contains(PyObject* self, PyObject* key) {
    PyObject* found = findItem(asIdx(self), key);
    if (found) {
        Py_DECREF(found);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

Py_ssize_t Index_length(PyObject* self) {
    IndexObject* idx = asIdx(self);
    DbCall call(idx->db);
    vilnor_db_t h = indexHandle(idx, call);
    if (!h) return -1;
    clearReport();
    vilnor_oid_t* found = nullptr;
    int n;
    {
        NoGil released;
        // Null bounds on both sides select the whole index, and the engine builds the full list of
        // oids just to be counted. Time and memory grow with the number of items.
        n = vilnor_index_search(h, idx->oid, idx->keyType, nullptr, 0, 1, nullptr, 0, 1, &found);
    }
    // Released before the report is checked, so that the error return doesn't skip it.
    vilnor_free_selection(h, found);
    if (raiseReport()) return -1;
    return n;
}

PyObject* Index_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "add() takes a key and an Object");
        return nullptr;
    }
    return insertItem(asIdx(self), args[0], args[1], false);
}

PyObject* Index_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"key", "obj", nullptr};
    // Leaving obj out and passing None mean the same: removeItem then names no object to the
    // engine.
    PyObject *key, *obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:remove", const_cast<char**>(keywords), &key, &obj))
        return nullptr;
    return removeItem(asIdx(self), key, obj);
}

PyObject* Index_clear(PyObject* self, PyObject*) {
    IndexObject* idx = asIdx(self);
    DbCall call(idx->db);
    vilnor_db_t h = indexHandle(idx, call);
    if (!h) return nullptr;
    if (beforeChange(idx->db, h) < 0) return nullptr;
    clearReport();
    {
        NoGil released;
        vilnor_clear_index(h, idx->oid);
    }
    // A range that is part way through goes on from its last key and can find only what was
    // inserted after the clear.
    idx->changes++;
    afterAllocation(idx->db->st);
    if (raiseReport()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Index_drop(PyObject* self, PyObject*) {
    if (dropIndex(asIdx(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* makeRange(IndexObject* idx, PyObject* low, PyObject* high, bool lowInclusive, bool highInclusive,
                    bool reverse) {
    // Makes range() itself raise on a dropped index, before any step. The temporary DbCall ends
    // with this statement; the engine iterator is made later, by the first step.
    if (!indexHandle(idx, DbCall(idx->db))) return nullptr;
    RangeObject* r = PyObject_New(RangeObject, RangeType);
    if (!r) return nullptr;
    r->index = idx;
    Py_INCREF(idx);
    // From here on the fields are filled before anything can fail, because Py_DECREF below runs
    // Range_dealloc, which reads it and destroys the keys and the place.
    r->it = nullptr;
    r->started = r->finished = false;
    r->ascending = !reverse;
    // None leaves that end of the range open.
    r->hasLow = low != Py_None;
    r->hasHigh = high != Py_None;
    r->lowInclusive = lowInclusive;
    r->highInclusive = highInclusive;
    r->epoch = r->changes = 0;
    // Placement new builds the C++ members in the memory PyObject_New gave, which no constructor
    // has touched.
    new (&r->low) Key();
    new (&r->high) Key();
    new (&r->place) RangePlace();
    r->prev = r->next = nullptr;
    // Converting now lets a bound of the wrong type raise from range() itself. The converted keys
    // live in the range, as the engine iterator may point into them for its whole life.
    if ((r->hasLow && convertKey(idx->db, idx->keyType, low, r->low) < 0) ||
        (r->hasHigh && convertKey(idx->db, idx->keyType, high, r->high) < 0)) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* Index_range(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"lo", "hi", "lo_inclusive", "hi_inclusive", "reverse", nullptr};
    PyObject *low = Py_None, *high = Py_None;
    // The p format writes C ints, so these can't be declared bool.
    int lowInclusive = 1, highInclusive = 1, reverse = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOppp:range", const_cast<char**>(keywords), &low, &high,
                                     &lowInclusive, &highInclusive, &reverse))
        return nullptr;
    return makeRange(asIdx(self), low, high, lowInclusive != 0, highInclusive != 0, reverse != 0);
}

// Makes a new range at each call, so nested loops over the same index don't disturb one another.
PyObject* Index_iter(PyObject* self) { return makeRange(asIdx(self), Py_None, Py_None, true, true, false); }

PyObject* keyTypeObject(int keyType) {
    switch (keyType) {
        case vilnor_object_type:
            return Py_NewRef(reinterpret_cast<PyObject*>(ObjectType));
        case vilnor_bool_type:
            return Py_NewRef(reinterpret_cast<PyObject*>(&PyBool_Type));
        case vilnor_int_type:
            return Py_NewRef(reinterpret_cast<PyObject*>(&PyLong_Type));
        case vilnor_long_type:
            // Python has a single integer type, so the wider engine type is named by a string
            // instead.
            return PyUnicode_FromString("long");
        case vilnor_real_type:
            return Py_NewRef(reinterpret_cast<PyObject*>(&PyFloat_Type));
        default:
            return Py_NewRef(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    }
}

PyObject* Index_get_oid(PyObject* self, void*) { return PyLong_FromUnsignedLong(asIdx(self)->oid); }
PyObject* Index_get_key_type(PyObject* self, void*) { return keyTypeObject(asIdx(self)->keyType); }
PyObject* Index_get_unique(PyObject* self, void*) { return PyBool_FromLong(asIdx(self)->unique); }
PyObject* Index_get_database(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(asIdx(self)->db)); }
PyObject* Index_get_dropped(PyObject* self, void*) {
    IndexObject* idx = asIdx(self);
    // The engine is asked only when a collection ran since the last check. An error is cleared,
    // because reading the attribute shouldn't raise; checkCollected has by then set dead if the
    // index is gone, and otherwise the last known state is returned.
    if (!idx->dead && idx->checked != idx->db->st->collections) {
        DbCall call(idx->db);
        if (!call || checkCollected(idx, call.handle()) < 0) PyErr_Clear();
    }
    return PyBool_FromLong(idx->dead);
}

PyObject* Index_repr(PyObject* self) {
    IndexObject* idx = asIdx(self);
    // Indexed by the engine's key type number, so the order must follow those constants and
    // keyType must lie between 0 and 5.
    static const char* names[] = {"Object", "bool", "int", "long", "float", "str"};
    return PyUnicode_FromFormat("<vilnor.Index #%u %s%s%s>", unsigned(idx->oid), names[idx->keyType],
                                idx->unique ? " unique" : "", idx->dead ? " dropped" : "");
}

void Index_dealloc(PyObject* self) {
    IndexObject* idx = asIdx(self);
    PyTypeObject* type = Py_TYPE(self);
    if (idx->weakrefs) PyObject_ClearWeakRefs(self);
    if (idx->db) {
        DbState* st = idx->db->st;
        // The maps hold plain pointers without a reference, so an entry left behind would dangle.
        // The comparison with self spares the entry of another wrapper that has the same oid.
        if (st->live.get(idx->oid) == self) st->live.remove(idx->oid);
        if (st->deleted.get(idx->oid) == self) st->deleted.remove(idx->oid);
        Py_CLEAR(idx->db);
    }
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It is given back last, after
    // tp_free has been reached through the type.
    Py_DECREF(type);
}

// Functions with other than two parameters are cast by way of void (*)(), which keeps compilers
// from warning about the mismatch. The flags tell Python the real signature, so the two must
// agree.
PyMethodDef indexMethods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Index_get)), METH_FASTCALL,
     "get(key, default=None)\n--\n\nThe object under the key (of equal keys, the newest), or default."},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Index_add)), METH_FASTCALL,
     "add(key, obj)\n"
     "--\n\n"
     "Inserts an item; False when a unique index already holds the key\n"
     "(nothing changes then). idx[key] = obj inserts too, replacing the object\n"
     "of a key a unique index holds."},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Index_remove)), METH_VARARGS | METH_KEYWORDS,
     "remove(key, obj=None)\n"
     "--\n\n"
     "Removes the item of the key and object (in a unique index obj may be\n"
     "left out); False when there is none. del idx[key] raises KeyError\n"
     "instead."},
    {"range", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Index_range)), METH_VARARGS | METH_KEYWORDS,
     "range(lo=None, hi=None, lo_inclusive=True, hi_inclusive=True, reverse=False)\n"
     "--\n\n"
     "An iterator of (key, Object) pairs in key order (descending with\n"
     "reverse) between the optional bounds. Changes of the index, commits\n"
     "and rollbacks between its steps do not end it: each step goes on from\n"
     "the key it gave last, in the index as it is then. It raises\n"
     "ArgumentError when the index was dropped, NotOpenError when the\n"
     "database was closed."},
    {"clear", Index_clear, METH_NOARGS, "clear()\n--\n\nRemoves every item."},
    {"drop", Index_drop, METH_NOARGS,
     "drop()\n--\n\nDeletes the index; later use of it raises ArgumentError. The objects stay."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef indexGetSet[] = {
    {"oid", Index_get_oid, nullptr, "The index's identifier in its database.", nullptr},
    {"key_type", Index_get_key_type, nullptr,
     "The key type as given to create_index: int, \"long\", float, bool, str\n"
     "(for str and bytes keys) or vilnor.Object.",
     nullptr},
    {"unique", Index_get_unique, nullptr, "True when a key maps to one object only.", nullptr},
    {"database", Index_get_database, nullptr, "The Database the index belongs to.", nullptr},
    {"dropped", Index_get_dropped, nullptr,
     "True when the index was dropped or collected, or its creation rolled\n"
     "back.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type made from a spec tells Python through this member where its weak reference list is.
PyMemberDef indexMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(IndexObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char indexDoc[] =
    "A B-tree index: keys of one type mapped to objects, in key order.\n\n"
    "idx[key] = obj inserts (replacing in a unique index), idx[key] and\n"
    "idx.get(key) find, del idx[key] and idx.remove(key, obj) remove, key in\n"
    "idx, len(idx) (a full count), and iteration gives (key, Object) pairs in\n"
    "key order, like range(). An index is a stored object: keep it in a field\n"
    "of an object the root reaches; such a field comes back as this Index.";

// Without the sq_contains slot, "key in idx" would fall back to iteration and compare the key with
// (key, Object) pairs.
PyType_Slot indexSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Index_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Index_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(Index_iter)},
    {Py_mp_length, reinterpret_cast<void*>(Index_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(Index_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(Index_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(Index_contains)},
    {Py_tp_methods, indexMethods},
    {Py_tp_getset, indexGetSet},
    {Py_tp_members, indexMembers},
    {Py_tp_doc, const_cast<char*>(indexDoc)},
    {0, nullptr},
};

// Python code can't call the type: instances need the oid and the entry in st->live that newIndex
// gives them.
PyType_Spec indexSpec = {"vilnor.Index", sizeof(IndexObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         indexSlots};

// ---- IndexRange --------------------------------------------------------------------

// Equal keys as the index has them: reals by value (0.0 and -0.0 are one
// key), the other types by their bytes.
bool sameKey(int keyType, const RangePlace& place, const void* b, int size) {
    if (keyType != vilnor_real_type) return place.keyIs(b, size);
    if (place.keySize != size) return false;
    double x, y;
    // 0.0 and -0.0 differ in their sign bit, so keyIs would call them two keys, while x == y joins
    // them. The copies make no demand on the alignment of b.
    std::memcpy(&x, place.key, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x == y;
}

// Makes the engine iterator: from the bounds on the first step, and after a
// change from the key of the last item on (past it in a unique index; in
// the others including it, the items already returned under it skipped).
// False with an exception set.
bool startIterator(RangeObject* r, vilnor_db_t h) {
    IndexObject* idx = r->index;
    const void* low = r->hasLow ? r->low.data() : nullptr;
    const void* high = r->hasHigh ? r->high.data() : nullptr;
    int lowSize = r->low.size(), highSize = r->high.size();
    int lowInclusive = r->lowInclusive, highInclusive = r->highInclusive;
    RangePlace& place = r->place;
    // A restart replaces just the bound on the side the range comes from. In a unique index, a
    // range from 10 to 50 that gave 20 last goes on from 20 exclusive to 50; in reverse, with 40
    // given last, it goes on from 10 to 40 exclusive.
    if (r->started) {
        place.bound.assign(place.key, place.key + place.keySize);
        if (!idx->unique) {
            // The inclusive bound makes the engine give the items under the last key again. If
            // same is {9, 4} and the index now holds 12, 9 and 4 there, 9 and 4 are skipped and 12
            // is returned.
            place.returned = place.same;
            std::sort(place.returned.begin(), place.returned.end());
            place.skipping = true;
        }
        (r->ascending ? low : high) = place.bound.data();
        (r->ascending ? lowSize : highSize) = int(place.bound.size());
        (r->ascending ? lowInclusive : highInclusive) = idx->unique ? 0 : 1;
    }
    vilnor_iterator_t it;
    {
        NoGil released;
        it = vilnor_create_index_iterator(h, idx->oid, idx->keyType, low, lowSize, lowInclusive, high, highSize,
                                          highInclusive, r->ascending);
    }
    if (!it) {
        // Null must not come back without an exception, since Python would take it for the normal
        // end of the iteration.
        if (!raiseReport()) raiseError(vilnor_error_argument, "Cannot iterate over the index");
        return false;
    }
    r->it = it;
    return true;
}

// A step checks that the index still exists, makes or renews the engine iterator if needed, then
// advances until an item comes that wasn't returned before. Null without an exception is the
// normal end. A finished range keeps ending that way for as long as the database is open.
PyObject* Range_next(PyObject* self) {
    auto* r = reinterpret_cast<RangeObject*>(self);
    IndexObject* idx = r->index;
    DatabaseObject* db = idx->db;
    DbCall call(db);
    if (!call) return nullptr;  // also after the end: the database is gone
    if (r->finished) return nullptr;
    vilnor_db_t h = indexHandle(idx, call);
    if (!h) {
        // A dropped index raises at one step only; the flag set here makes later steps end
        // plainly.
        finishRange(r);
        return nullptr;
    }
    DbState* st = db->st;
    clearReport();
    if (!r->started) {
        if (!startIterator(r, h)) {
            // No engine iterator was made and the range isn't in the list yet, so the flag alone
            // finishes it.
            r->finished = true;
            return nullptr;
        }
        r->started = true;
        // prev is still null from makeRange, as it has to be for the new head of the list.
        r->next = st->ranges;
        if (st->ranges) st->ranges->prev = r;
        st->ranges = r;
    } else if (r->epoch != st->epoch || r->changes != idx->changes) {
        RangePlace& place = r->place;
        // A unique index doesn't copy the key at every step, so the last key is fetched from the
        // old engine iterator now, before that is freed. With equal keys the loop below has
        // already kept it.
        if (idx->unique) {
            int type, size;
            void* data;
            if (!vilnor_index_iterator_key(r->it, &type, &data, &size)) {
                finishRange(r);
                if (!raiseReport()) raiseError(vilnor_error_io, "Index iterator lost its key");
                return nullptr;
            }
            place.setKey(data, size);
        }
        vilnor_free_index_iterator(r->it);
        // Cleared at once, so that finishRange doesn't free it a second time when the new iterator
        // can't be made.
        r->it = nullptr;
        if (!startIterator(r, h)) {
            finishRange(r);
            return nullptr;
        }
    }
    // The engine iterator matches the index as of these values; a later change shows up as a
    // difference at the next step.
    r->epoch = st->epoch;
    r->changes = idx->changes;
    RangePlace& place = r->place;
    // Goes round again only for an item that was returned before the restart.
    for (;;) {
        vilnor_oid_t oid;
        {
            NoGil released;
            oid = vilnor_index_iterator_next(r->it);
        }
        // The engine gives 0 both at the end and on failure. raiseReport sets an exception in the
        // second case, so the same null return serves both.
        if (oid == 0) {
            finishRange(r);
            raiseReport();
            return nullptr;
        }
        int type, size;
        void* data;
        if (!vilnor_index_iterator_key(r->it, &type, &data, &size)) {
            finishRange(r);
            if (!raiseReport()) raiseError(vilnor_error_io, "Index iterator lost its key");
            return nullptr;
        }
        if (!idx->unique) {
            if (!place.same.empty() && sameKey(idx->keyType, place, data, size)) {
                // With items 7 and 9 under one key and 7 already returned, the restarted iterator
                // gives 7, which is taken off and skipped, and then 9.
                if (place.skipping && place.takeReturned(oid)) continue;
                // Recorded while skipping as well, so that another restart under this key knows
                // the items returned since.
                place.same.push_back(oid);
            } else {
                // A different key: the oids under the old one can't come again, so the list starts
                // over and skipping ends.
                place.setKey(data, size);
                place.same.clear();
                place.same.push_back(oid);
                place.skipping = false;
            }
        }
        // If a conversion fails the range isn't finished; the next step goes on with the item
        // after this one.
        Ref key(keyValue(db, idx->keyType, data, size));
        if (!key) return nullptr;
        Ref obj(wrapOid(db, oid));
        if (!obj) return nullptr;
        return PyTuple_Pack(2, key.get(), obj.get());
    }
}

void Range_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<RangeObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (r->it && inherited(r->index->db->st)) {
        finishRange(r);  // the engine frees a forked child's copy without its lock
    } else if (r->it) {
        // An engine iterator still exists, so the range is in the shared list, and both are
        // touched under the lock. A range without one was never started or is finished, and needs
        // no lock.
        DbLock lock(r->index->db->st);
        finishRange(r);
    }
    // Only after finishRange, because the engine iterator may point into these keys. tp_free would
    // release the memory without running the destructors.
    r->low.~Key();
    r->high.~Key();
    r->place.~RangePlace();
    Py_XDECREF(r->index);
    type->tp_free(self);
    Py_DECREF(type);
}

// A range is its own iterator, so a second loop over it goes on where the first one stopped.
PyType_Slot rangeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Range_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(Range_next)},
    {Py_tp_doc, const_cast<char*>("An iteration over an index, from Index.range(): (key, Object) pairs.")},
    {0, nullptr},
};

PyType_Spec rangeSpec = {"vilnor.IndexRange", sizeof(RangeObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, rangeSlots};

}  // namespace

// Returns 0, or -1 with an exception. Later calls on the index are stopped by indexHandle through
// the dead flag, and ranges over it raise at their next step.
int dropIndex(IndexObject* idx) {
    DbCall call(idx->db);
    vilnor_db_t h = indexHandle(idx, call);
    if (!h) return -1;
    if (beforeChange(idx->db, h) < 0) return -1;
    clearReport();
    {
        NoGil released;
        vilnor_drop_index(h, idx->oid);
    }
    idx->changes++;
    afterAllocation(idx->db->st);
    if (raiseReport()) return -1;
    // Set only after the engine has dropped the index without an error. If the entry in deleted
    // can't be made, MemoryError is raised though the index is already gone.
    idx->dead = true;
    return idx->db->st->deleted.put(idx->oid, idx) ? 0 : (PyErr_NoMemory(), -1);
}

// Returns a new reference; st->live keeps the bare pointer, which Index_dealloc takes out again.
// created is true for an index made in the running transaction.
IndexObject* newIndex(DatabaseObject* db, vilnor_oid_t oid, int keyType, bool unique, bool created) {
    IndexObject* idx = PyObject_New(IndexObject, IndexType);
    if (!idx) return nullptr;
    idx->db = db;
    Py_INCREF(db);
    idx->oid = oid;
    idx->keyType = keyType;
    idx->unique = unique;
    idx->dead = false;
    idx->changes = 0;
    idx->createdIn = created ? db->st->transaction : 0;
    idx->checked = db->st->collections;
    // Every field must be set before the put below, because its failure path runs Index_dealloc on
    // this object.
    idx->weakrefs = nullptr;
    if (!db->st->live.put(oid, idx)) {
        // No entry was made for this wrapper, so it gives up the oid before Index_dealloc looks
        // that up.
        idx->oid = 0;
        Py_DECREF(idx);
        PyErr_NoMemory();
        return nullptr;
    }
    return idx;
}

int checkCollected(IndexObject* idx, vilnor_db_t h) {
    DbState* st = idx->db->st;
    // With checked and collections both 3 the answer is known; when a collection makes it 4, the
    // engine is asked once and checked becomes 4. An index made in the running transaction is
    // taken to exist.
    if (idx->checked == st->collections || idx->createdIn == st->transaction) return 0;
    int keyType, unique;
    clearReport();
    if (vilnor_get_index_info(h, idx->oid, &keyType, &unique)) {
        idx->checked = st->collections;
        return 0;
    }
    // An engine failure says nothing about whether the index exists, so it is raised without
    // marking the index dead.
    if (raiseReport()) return -1;
    idx->dead = true;
    idx->changes++;
    st->deleted.put(idx->oid, idx);
    raiseError(vilnor_error_argument, "Index no longer exists");
    return -1;
}

// Each finishRange takes the head off the list, so the loop ends when the list is empty. It must
// run while the engine handle is open, since it frees engine iterators; the range objects live on
// without one.
void closeRanges(DbState* st) {
    while (RangeObject* r = st->ranges) finishRange(r);
}

int initIndex(PyObject* module) {
    // The global keeps the reference made here for newIndex, while PyModule_AddObjectRef takes one
    // of its own for the module.
    IndexType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &indexSpec, nullptr));
    if (!IndexType || PyModule_AddObjectRef(module, "Index", reinterpret_cast<PyObject*>(IndexType)) < 0) return -1;
    RangeType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &rangeSpec, nullptr));
    if (!RangeType || PyModule_AddObjectRef(module, "IndexRange", reinterpret_cast<PyObject*>(RangeType)) < 0)
        return -1;
    return 0;
}

}  // namespace vpy
