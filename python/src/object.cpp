// vilnor.Object: a stored object, its class name and its fields as an
// ordered mapping. An Object made from a reference is read on first use.
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "binding.h"
// After Python.h, which binding.h includes.
#include <structmember.h>

namespace vpy {

// Presents a stored object as a Python mapping over a dict that is read from the engine on first
// use. Access to the fields goes through loadedFields, which calls loadObject when they are absent
// or may be out of date. Changes go through fieldsToChange and markChanged, which lists the Object
// with a reference in st->changed. storeChanged writes that list and storeObject a single Object,
// while forgetChange and dropChanged take marks off without writing. wrapOid hands out the wrapper
// found in st->live for an oid, or makes one through newObject or newIndex.
PyTypeObject* ObjectType;

namespace {

inline ObjectObject* asObj(PyObject* self) { return reinterpret_cast<ObjectObject*>(self); }

// The object's fields, read first if need be; borrowed. What a forked
// child holds of the parent's objects is refused like every other use.
PyObject* loadedFields(PyObject* self) {
    ObjectObject* obj = asObj(self);
    DbState* st = obj->db->st;
    // For an Object already loaded, loadObject doesn't read again: it refuses the use when the
    // database can't be called, or asks checkCollected whether a collection freed the object. The
    // test here saves the lock and the call in the common case.
    if (!(obj->flags & objLoaded) || !st->handle || obj->checked != st->collections || inherited(st)) {
        if (loadObject(obj) < 0) return nullptr;
    }
    return obj->fields;
}

// A collected object is gone as a deleted one is, until a rollback brings
// it back.
void markGone(ObjectObject* obj) {
    // forgetChange gives up the reference the list held, so the caller must hold another one.
    if (obj->flags & objChanged) forgetChange(obj);  // nowhere to store it
    obj->flags = (obj->flags & ~objLoaded) | objDead;
    Py_CLEAR(obj->fields);
    Py_CLEAR(obj->className);
    obj->db->st->deleted.put(obj->oid, obj);
}

PyObject* Object_save(PyObject* self, PyObject*) {
    if (storeObject(asObj(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Object_reload(PyObject* self, PyObject*) {
    ObjectObject* obj = asObj(self);
    if (!openHandle(obj->db)) return nullptr;
    if (obj->flags & objDead) return raiseError(vilnor_error_argument, "Object no longer exists");
    // The old name and fields are taken out first and released only after the load, since
    // releasing values can run Python code, which should find the Object in a settled state.
    PyObject* className = obj->className;
    PyObject* fields = obj->fields;
    obj->className = nullptr;
    obj->fields = nullptr;
    if (obj->flags & objChanged) forgetChange(obj);  // the change goes with the fields
    // With the flag still set, loadObject would just check that the object exists. If the load
    // fails, the flag stays clear and the next use tries again.
    obj->flags &= ~objLoaded;
    int result = loadObject(obj);
    Py_XDECREF(className);
    Py_XDECREF(fields);
    if (result < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Object_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes a field name and an optional default");
        return nullptr;
    }
    PyObject* fields = loadedFields(self);
    if (!fields) return nullptr;
    // Gives a borrowed reference, or null for both a missing name and an error such as an
    // unhashable key; only the first may lead to the default.
    PyObject* value = PyDict_GetItemWithError(fields, args[0]);
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

// The view belongs to the current dict and follows changes made in it. After reload() or an
// assignment to fields the Object has another dict, and the view stays with the old one.
PyObject* dictView(PyObject* self, const char* method) {
    PyObject* fields = loadedFields(self);
    if (!fields) return nullptr;
    return PyObject_CallMethod(fields, method, nullptr);
}

PyObject* Object_keys(PyObject* self, PyObject*) { return dictView(self, "keys"); }
PyObject* Object_values(PyObject* self, PyObject*) { return dictView(self, "values"); }
PyObject* Object_items(PyObject* self, PyObject*) { return dictView(self, "items"); }

Py_ssize_t Object_length(PyObject* self) {
    PyObject* fields = loadedFields(self);
    return fields ? PyDict_GET_SIZE(fields) : -1;
}

PyObject* Object_subscript(PyObject* self, PyObject* key) {
    PyObject* fields = loadedFields(self);
    if (!fields) return nullptr;
    PyObject* value = PyDict_GetItemWithError(fields, key);
    if (value) return Py_NewRef(value);
    // An unhashable key keeps the exception the dict raised; a plain miss becomes a KeyError.
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

// Changes are refused at once on a read-only database, not at the next
// commit, where the program could no longer tell which change it was.
PyObject* fieldsToChange(PyObject* self) {
    PyObject* fields = loadedFields(self);
    return fields && refuseReadOnly(asObj(self)->db->st) == 0 ? fields : nullptr;
}

int Object_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    PyObject* fields = fieldsToChange(self);
    if (!fields) return -1;
    // Only an assignment needs this test. A deletion with another type of key ends in the dict's
    // own error, since no such name gets in this way.
    if (value && !PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "field names are str, not %.100s", Py_TYPE(key)->tp_name);
        return -1;
    }
    // The Object is marked only after the dict has changed, so a failed deletion causes no write
    // at the next commit.
    if ((value ? PyDict_SetItem(fields, key, value) : PyDict_DelItem(fields, key)) < 0) return -1;
    markChanged(asObj(self));
    return 0;
}

int Object_contains(PyObject* self, PyObject* key) {
    PyObject* fields = loadedFields(self);
    return fields ? PyDict_Contains(fields, key) : -1;
}

// This is the dict's own iterator, so adding or removing a field during the loop makes it raise
// RuntimeError.
PyObject* Object_iter(PyObject* self) {
    PyObject* fields = loadedFields(self);
    return fields ? PyObject_GetIter(fields) : nullptr;
}

// Loads nothing, so it works on a closed database too. An Object that hasn't been read is shown
// without a class name.
PyObject* Object_repr(PyObject* self) {
    ObjectObject* obj = asObj(self);
    if (obj->flags & objDead) return PyUnicode_FromFormat("<vilnor.Object #%u deleted>", unsigned(obj->oid));
    if (obj->className) return PyUnicode_FromFormat("<vilnor.Object %U #%u>", obj->className, unsigned(obj->oid));
    return PyUnicode_FromFormat("<vilnor.Object #%u>", unsigned(obj->oid));
}

PyObject* Object_get_oid(PyObject* self, void*) { return PyLong_FromUnsignedLong(asObj(self)->oid); }

PyObject* Object_get_class_name(PyObject* self, void*) {
    if (!loadedFields(self)) return nullptr;
    // Set whenever loadedFields succeeds, because loadObject puts the name in place before it sets
    // the loaded flag.
    return Py_NewRef(asObj(self)->className);
}

int Object_set_class_name(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "class_name is a str");
        return -1;
    }
    if (!fieldsToChange(self)) return -1;
    // Turns an instance of a str subclass into a plain str and gives a new reference to an exact
    // one.
    PyObject* name = PyUnicode_FromObject(value);
    if (!name) return -1;
    Py_SETREF(asObj(self)->className, name);
    markChanged(asObj(self));
    return 0;
}

PyObject* Object_get_fields(PyObject* self, void*) {
    PyObject* fields = loadedFields(self);
    return fields ? Py_NewRef(fields) : nullptr;
}

int Object_set_fields(PyObject* self, PyObject* value, void*) {
    if (!value || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "fields is a dict of field names to values");
        return -1;
    }
    if (!fieldsToChange(self)) return -1;
    // Keeps the caller's dict itself, not a copy: what the caller later changes in it also changes
    // the Object, without marking it. The names in it aren't checked here.
    Py_SETREF(asObj(self)->fields, Py_NewRef(value));
    markChanged(asObj(self));
    return 0;
}

PyObject* Object_get_changed(PyObject* self, void*) { return PyBool_FromLong((asObj(self)->flags & objChanged) != 0); }

// As ZODB's _p_changed: True after a change the Object cannot see (inside a
// list or dict of a field, or through the fields dict), False to drop the
// mark without storing.
int Object_set_changed(PyObject* self, PyObject* value, void*) {
    // del obj.changed arrives as a null value and counts as False.
    int flag = value ? PyObject_IsTrue(value) : 0;
    if (flag < 0) return -1;
    ObjectObject* obj = asObj(self);
    if (!flag) {
        // Only the mark goes; the changed fields stay in memory until the object is read again.
        if (obj->flags & objChanged) forgetChange(obj);
        return 0;
    }
    if (!fieldsToChange(self)) return -1;
    markChanged(obj);
    return 0;
}

PyObject* Object_get_database(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(asObj(self)->db)); }

// Asks the engine when a collection may have freed the object since it
// was last known to exist.
PyObject* Object_get_deleted(PyObject* self, void*) {
    ObjectObject* obj = asObj(self);
    if (!(obj->flags & objDead) && obj->checked != obj->db->st->collections) {
        DbCall call(obj->db);
        // Reading the attribute doesn't raise: if the database can't be called or the check fails,
        // the flag as it stands is returned. checkCollected has already set it when the object is
        // gone.
        if (!call || checkCollected(obj, call.handle()) < 0) PyErr_Clear();
    }
    return PyBool_FromLong((obj->flags & objDead) != 0);
}

// The class name isn't visited, as a str can't be part of a cycle. An instance of a heap type owns
// a reference to its type, hence the first visit.
int Object_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(asObj(self)->fields);
    // A changed Object and its Database refer to each other.
    Py_VISIT(reinterpret_cast<PyObject*>(asObj(self)->db));
    return 0;
}

int Object_clear(PyObject* self) {
    // Cleared before the dict is released, so that code run by the release, or any later use,
    // loads the fields again instead of meeting a null pointer. db is kept, because loading and
    // Object_dealloc need it.
    asObj(self)->flags &= ~objLoaded;
    Py_CLEAR(asObj(self)->fields);
    return 0;
}

void Object_dealloc(PyObject* self) {
    ObjectObject* obj = asObj(self);
    PyTypeObject* type = Py_TYPE(self);
    // Comes before the members are taken apart, so the collector can't visit a half-destroyed
    // Object. It also accepts one that was never tracked, such as an Object whose fields were
    // never read.
    PyObject_GC_UnTrack(self);
    if (obj->weakrefs) PyObject_ClearWeakRefs(self);
    DbState* st = obj->db->st;
    // The map doesn't own the wrapper, so the entry has to go with it; another wrapper entered
    // under the same oid is left alone.
    if (st->live.get(obj->oid) == self) st->live.remove(obj->oid);
    if (st->deleted.get(obj->oid) == self) st->deleted.remove(obj->oid);
    Py_CLEAR(obj->fields);
    Py_CLEAR(obj->className);
    // Released after the maps have been updated, since st is reached through it.
    Py_CLEAR(obj->db);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef objectMethods[] = {
    {"save", Object_save, METH_NOARGS,
     "save()\n"
     "--\n\n"
     "Writes the class name and fields back to the database now (in the\n"
     "running transaction); commit() does it for every changed object."},
    {"reload", Object_reload, METH_NOARGS,
     "reload()\n--\n\nReads the object again from the database, dropping changes not stored."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Object_get)), METH_FASTCALL,
     "get(name, default=None)\n--\n\nThe value of a field, or default."},
    {"keys", Object_keys, METH_NOARGS, "keys()\n--\n\nThe field names, in order."},
    {"values", Object_values, METH_NOARGS, "values()\n--\n\nThe field values, in order."},
    {"items", Object_items, METH_NOARGS, "items()\n--\n\nThe (name, value) pairs, in order."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef objectGetSet[] = {
    {"oid", Object_get_oid, nullptr, "The object's identifier in its database.", nullptr},
    {"class_name", Object_get_class_name, Object_set_class_name, "The class name, stored with the fields.", nullptr},
    {"fields", Object_get_fields, Object_set_fields,
     "The fields as a dict (the object's own, in order). Assigning it marks\n"
     "the object changed; a change inside it needs obj.changed = True.",
     nullptr},
    {"changed", Object_get_changed, Object_set_changed,
     "True when the object was changed and the change is not stored yet; the\n"
     "next commit (or close) stores it. Set it to True after changing a list\n"
     "or dict inside a field, which the object cannot see.",
     nullptr},
    {"database", Object_get_database, nullptr, "The Database the object belongs to.", nullptr},
    {"deleted", Object_get_deleted, nullptr,
     "True when the object was deleted or collected, or its creation was\n"
     "rolled back.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef objectMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ObjectObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char objectDoc[] =
    "A stored object: an oid, a class name and fields in order.\n\n"
    "An Object works as a mapping of its fields: obj['title'], obj['year'] =\n"
    "1843, del obj['x'], 'title' in obj, len(obj), iteration over the field\n"
    "names. A change through the Object is stored at the next commit() (and\n"
    "close(), which commits) and undone by rollback(); save() stores it at\n"
    "once. A change inside a list or dict of a field is not seen: set\n"
    "obj.changed = True, or assign the field again. An Object that came from\n"
    "a reference is read from the database on first use; while it is alive\n"
    "the database hands out this same Object for its oid.";

// The traverse and clear slots go with Py_TPFLAGS_HAVE_GC below: fields can lead back to the same
// Object, and such a cycle is freed through them.
PyType_Slot objectSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Object_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Object_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Object_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Object_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(Object_iter)},
    {Py_mp_length, reinterpret_cast<void*>(Object_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(Object_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(Object_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(Object_contains)},
    {Py_tp_methods, objectMethods},
    {Py_tp_getset, objectGetSet},
    {Py_tp_members, objectMembers},
    {Py_tp_doc, const_cast<char*>(objectDoc)},
    {0, nullptr},
};

// Py_TPFLAGS_MAPPING lets a match statement treat an Object as a mapping pattern's subject.
PyType_Spec objectSpec = {
    "vilnor.Object", sizeof(ObjectObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_MAPPING, objectSlots};

}  // namespace

// Not tracked by the cyclic collector while it holds no fields: an Object
// that only names an oid cannot be part of a cycle. Whoever gives it fields
// starts the tracking.
ObjectObject* newObject(DatabaseObject* db, vilnor_oid_t oid, bool created) {
    ObjectObject* obj = PyObject_GC_New(ObjectObject, ObjectType);
    if (!obj) return nullptr;
    obj->db = db;
    Py_INCREF(db);
    obj->oid = oid;
    obj->flags = 0;
    // While this transaction runs, checkCollected takes the object to exist without asking the
    // engine. Objects that were there before get 0.
    obj->createdIn = created ? db->st->transaction : 0;
    // 0 for an oid that came from elsewhere: nobody has verified it yet, so once a collection has
    // been counted the first check asks the engine.
    obj->checked = created ? db->st->collections : 0;
    obj->className = nullptr;
    obj->fields = nullptr;
    obj->weakrefs = nullptr;
    if (!db->st->live.put(oid, obj)) {
        obj->oid = 0;  // never entered, so dealloc must not look it up
        Py_DECREF(obj);
        PyErr_NoMemory();
        return nullptr;
    }
    return obj;
}

// Returns a new reference: None for 0, the live wrapper if there is one, or else a new Index or
// Object. The caller must hold the lock with the database open, because st->handle is used
// directly.
PyObject* wrapOid(DatabaseObject* db, vilnor_oid_t oid) {
    if (oid == 0) Py_RETURN_NONE;
    DbState* st = db->st;
    if (auto* known = static_cast<PyObject*>(st->live.get(oid))) return Py_NewRef(known);
    // st->objects remembers oids known not to be indexes, so the engine is asked about such an oid
    // once and not at every wrap.
    if (!st->objects.has(oid)) {
        int keyType = 0, unique = 0, isIndex;
        {
            NoGil released;  // reads the object's entry, maybe from the file
            isIndex = vilnor_get_index_info(st->handle, oid, &keyType, &unique);
        }
        if (isIndex) return reinterpret_cast<PyObject*>(newIndex(db, oid, keyType, unique != 0));
        // The question may leave a report when the oid isn't an index. It must not be taken for
        // the error of a later call.
        clearReport();
        st->objects.add(oid);
    }
    return reinterpret_cast<PyObject*>(newObject(db, oid));
}

// Returns 0 with className and fields set, or -1 with an exception. Nothing is put into the Object
// until the name and the fields have both been converted.
int loadObject(ObjectObject* obj) {
    DbCall call(obj->db);
    if (!call) return -1;
    if (obj->flags & objDead) {
        raiseError(vilnor_error_argument, "Object no longer exists");
        return -1;
    }
    // Loaded by another thread meanwhile, or loaded before a collection.
    if (obj->flags & objLoaded) return checkCollected(obj, call.handle());
    clearReport();
    // One engine call gives the whole object into this thread's buffers,
    // grown and called again when the engine asks for more room. A load
    // that runs while they are read (from a finaliser that the conversion's
    // allocations let Python run) takes buffers of its own.
    struct Buffers {
        std::vector<vilnor_value_t> values = std::vector<vilnor_value_t>(64);
        std::vector<char> bytes = std::vector<char>(4096);
        bool busy = false;
    };
    // Kept from one load to the next, so a load that fits allocates no buffers. They grow to the
    // largest object this thread has read and don't shrink.
    thread_local Buffers shared;
    std::optional<Buffers> own;
    if (shared.busy) own.emplace();
    Buffers& buffers = own ? *own : shared;
    struct Hold {
        bool& busy;
        explicit Hold(bool& b) : busy(b) { busy = true; }
        // Runs on every way out of loadObject, the error returns included; a flag left set would
        // force later loads on this thread to allocate their own buffers.
        ~Hold() { busy = false; }
    } hold(buffers.busy);
    std::vector<vilnor_value_t>& values = buffers.values;
    std::vector<char>& bytes = buffers.bytes;
    vilnor_values_t loaded{};
    int result;
    do {
        // Set again on each turn, because a resize may have moved the storage.
        loaded.values = values.data();
        loaded.capacity = int(values.size());
        loaded.bytes = bytes.data();
        loaded.bytes_capacity = bytes.size();
        {
            NoGil released;
            result = vilnor_load_values(call.handle(), obj->oid, &loaded);
        }
        // 0 means too little room, with the needed sizes in loaded. For 100 values and 6000 bytes
        // the first call returns 0, the buffers grow from 64 to 100 and from 4096 to 6000, and the
        // second call can fill them.
        if (result == 0) {
            if (size_t(loaded.count) > values.size()) values.resize(size_t(loaded.count));
            if (loaded.bytes_used > bytes.size()) bytes.resize(loaded.bytes_used);
        }
    } while (result == 0);
    if (result < 0) {
        // Only these classes mean that the oid names no object. After another error, such as a
        // failed read, the Object isn't marked dead and a later use can try again.
        if (lastReport.errorClass == 0 || lastReport.errorClass == vilnor_error_argument) markGone(obj);
        if (!raiseReport()) raiseError(vilnor_error_argument, "Object identifier does not name a stored object");
        return -1;
    }
    // The load has just proved that the object exists, so no separate check is needed until
    // another collection. The same proof lets wrapOid skip its question whether the oid is an
    // index.
    obj->checked = obj->db->st->collections;
    obj->db->st->objects.add(obj->oid);
    Ref className(engineName(obj->db, loaded.class_name));
    if (!className) return -1;
    PyObject* fields = loadFields(obj->db, loaded);
    if (!fields) return -1;
    Py_XSETREF(obj->className, className.release());
    Py_XSETREF(obj->fields, fields);
    // Set last, when the name and the fields are both in place, because loadedFields relies on it.
    obj->flags |= objLoaded;
    // With fields the Object can be part of a cycle. A reloaded one is tracked already, and
    // tracking an object twice is an error.
    if (!PyObject_GC_IsTracked(reinterpret_cast<PyObject*>(obj))) PyObject_GC_Track(obj);
    return 0;
}

namespace {

// Writes a loaded Object's class name and fields, under the lock.
int storeRecord(ObjectObject* obj, vilnor_db_t h) {
    if (checkCollected(obj, h) < 0) return -1;
    // Storing may run Python code that assigns other fields or another name to this Object; these
    // references keep the ones being written alive.
    Ref className = Ref::borrow(obj->className);
    Ref fields = Ref::borrow(obj->fields);
    Ref encoded;
    const char* name = nameBytes(className.get(), "class name", encoded);
    if (!name) return -1;
    vilnor_store_t store = vilnor_begin_store_object(h, obj->oid, name);
    if (!store) {
        PyErr_NoMemory();
        return -1;
    }
    if (storeFields(obj->db, store, fields.get()) < 0) {
        vilnor_end_store_object(store);  // spoiled: stores nothing
        // The Python exception from storeFields is the one to raise, so the engine's report about
        // the abandoned store is dropped.
        clearReport();
        return -1;
    }
    clearReport();
    {
        NoGil released;
        vilnor_end_store_object(store);
    }
    if (raiseReport()) return -1;
    // Cleared only after a store without errors. The entry in st->changed stays, and the caller
    // has to remove it with its reference.
    obj->flags &= ~objChanged;
    return 0;
}

}  // namespace

int storeObject(ObjectObject* obj) {
    DbCall call(obj->db);
    if (!call) return -1;
    if (obj->flags & objDead) {
        raiseError(vilnor_error_argument, "Object no longer exists");
        return -1;
    }
    if (refuseReadOnly(obj->db->st) < 0) return -1;
    vilnor_db_t h = call.handle();
    if (!(obj->flags & objLoaded)) return 0;  // never read, so unchanged
    if (beforeChange(obj->db, h) < 0) return -1;
    // Read beforehand, because storeRecord clears the flag on success and the entry in the list
    // would then go unnoticed.
    const bool wasChanged = (obj->flags & objChanged) != 0;
    if (storeRecord(obj, h) < 0) return -1;
    // Releases the reference the list held. The caller's own keeps obj valid for the line after.
    if (wasChanged) forgetChange(obj);
    afterAllocation(obj->db->st);
    return 0;
}

// Takes off both the mark and the list entry, with the reference that entry owned. It does no harm
// to an Object that isn't listed.
void forgetChange(ObjectObject* obj) {
    obj->flags &= ~objChanged;
    std::vector<ObjectObject*>& changed = obj->db->st->changed;
    // From the back: the object stored or unmarked is most often the one
    // changed last.
    for (size_t i = changed.size(); i-- > 0;) {
        if (changed[i] == obj) {
            changed.erase(changed.begin() + long(i));
            // Comes after the erase, since it may free the Object. A caller without a reference of
            // its own must not touch obj afterwards.
            Py_DECREF(obj);
            return;
        }
    }
}

void markChanged(ObjectObject* obj) {
    // A marked Object is already listed, and a dead one has nowhere to be stored.
    if (obj->flags & (objChanged | objDead)) return;
    try {
        // The only step that can fail, so it goes before the flag and the reference; a failure
        // leaves all three as they were.
        obj->db->st->changed.push_back(obj);
    } catch (const std::bad_alloc&) {
        return;  // left unmarked: stored only by save()
    }
    obj->flags |= objChanged;
    // Keeps a changed Object alive until it is stored or its change is dropped, even when the
    // program no longer holds it.
    Py_INCREF(obj);
}

// Writes the marked Objects in the order they were changed and stops at the first failure,
// returning -1 with its exception. Those already written leave the list, while the failed one and
// the ones behind it stay listed.
int storeChanged(DatabaseObject* db, vilnor_db_t h) {
    DbState* st = db->st;
    if (st->changed.empty()) return 0;
    const int threshold = st->gcThreshold;
    // The threshold is 0 while the list is written and is put back below, after a failed store as
    // well.
    if (threshold != 0) vilnor_set_gc_threshold(h, 0);
    int result = 0;
    size_t done = 0;
    // By index: storing may run Python code that changes more Objects.
    for (; done < st->changed.size(); done++) {
        ObjectObject* obj = st->changed[done];
        // An entry that lost its mark or whose object died is passed over but still counted in
        // done, so its reference is released with the others.
        if ((obj->flags & (objChanged | objDead)) != objChanged) continue;
        if (storeRecord(obj, h) < 0) {
            result = -1;
            break;
        }
    }
    if (threshold != 0) vilnor_set_gc_threshold(h, threshold);
    // If the third of five stores fails, done is 2: the first two entries are moved out and three
    // remain. They leave the list before any reference is dropped, because freeing an Object can
    // run Python code that changes the list.
    std::vector<ObjectObject*> stored(st->changed.begin(), st->changed.begin() + long(done));
    st->changed.erase(st->changed.begin(), st->changed.begin() + long(done));
    for (ObjectObject* obj : stored) {
        obj->flags &= ~objChanged;
        Py_DECREF(obj);
    }
    return result;
}

void dropChanged(DbState* st) {
    std::vector<ObjectObject*> dropped;
    // Emptying the shared list first lets code that runs during the releases mark Objects without
    // disturbing this loop. The fields in memory aren't reset here, just the marks.
    dropped.swap(st->changed);
    for (ObjectObject* obj : dropped) {
        obj->flags &= ~objChanged;
        Py_DECREF(obj);
    }
}

int checkCollected(ObjectObject* obj, vilnor_db_t h) {
    DbState* st = obj->db->st;
    // No collection since the last check, or an object made in the running transaction: it is
    // taken to exist and the engine isn't asked.
    if (obj->checked == st->collections || obj->createdIn == st->transaction) return 0;
    clearReport();
    vilnor_load_t load;
    {
        NoGil released;
        load = vilnor_begin_load_object(h, obj->oid);
    }
    if (load) {
        vilnor_end_load(load);  // only whether it still loads was asked
        obj->checked = st->collections;
        return 0;
    }
    // An error of another class doesn't tell whether the object exists, so it is raised and the
    // Object keeps its state.
    if (lastReport.errorClass != 0 && lastReport.errorClass != vilnor_error_argument) {
        raiseReport();
        return -1;
    }
    clearReport();
    // Clears the fields and sets the dead flag, so later uses are refused without asking the
    // engine again.
    markGone(obj);
    raiseError(vilnor_error_argument, "Object no longer exists");
    return -1;
}

// Gives three answers: ok with oid set, error with an exception set, and notReference without one,
// which leaves the caller to try another type or raise its own error. oid is meant to be used only
// after ok.
RefCheck referenceOid(DatabaseObject* db, PyObject* value, vilnor_oid_t& oid) {
    if (value == Py_None) {
        // None and 0 stand for each other: wrapOid turns 0 back into None.
        oid = 0;
        return RefCheck::ok;
    }
    DatabaseObject* owner;
    bool dead;
    if (isObject(value)) {
        owner = asObj(value)->db;
        dead = (asObj(value)->flags & objDead) != 0;
        oid = asObj(value)->oid;
    } else if (isIndex(value)) {
        auto* idx = reinterpret_cast<IndexObject*>(value);
        owner = idx->db;
        dead = idx->dead;
        oid = idx->oid;
    } else {
        return RefCheck::notReference;
    }
    // An oid has meaning only within its own database; stored in another it could name an
    // unrelated object.
    if (owner != db) {
        raiseError(vilnor_error_argument, "A reference must name an object of the same database");
        return RefCheck::error;
    }
    if (dead) {
        raiseError(vilnor_error_argument, "A reference must name an object that exists");
        return RefCheck::error;
    }
    return RefCheck::ok;
}

int initObject(PyObject* module) {
    // newObject and keyTypeObject use this global, so it must be set before either is called. The
    // module gets a reference of its own.
    ObjectType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &objectSpec, nullptr));
    if (!ObjectType || PyModule_AddObjectRef(module, "Object", reinterpret_cast<PyObject*>(ObjectType)) < 0) return -1;
    return 0;
}

}  // namespace vpy
