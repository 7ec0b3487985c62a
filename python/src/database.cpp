// vilnor.Database: an open database, its transaction and its objects.
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "binding.h"

namespace vpy {

// Both are null until initDatabase fills them; instances are allocated through these pointers, so
// the module must be initialised before a database is opened.
PyTypeObject* DatabaseType;
PyTypeObject* TransactionType;

namespace {

// The casts are unchecked: they are for the self argument, which CPython has already matched to
// the type.
inline DbState* state(PyObject* self) { return reinterpret_cast<DatabaseObject*>(self)->st; }
inline DatabaseObject* asDb(PyObject* self) { return reinterpret_cast<DatabaseObject*>(self); }

// An engine call that reported nothing and still failed.
PyObject* raiseFailure(int errorClass, const char* message) {
    // The engine's own report wins, being the more exact; the class and message passed in serve
    // only when the slot is empty. The result is null either way, so a caller can return it
    // directly.
    if (raiseReport()) return nullptr;
    return raiseError(errorClass, message);
}

// The map owns one reference to each string and does not release it by itself, so the references
// are dropped before the entries. The keys are engine addresses, which must not be looked up again
// after a rollback or a close.
void clearNames(DbState* st) {
    st->names.forEach([](uint64_t, void* value) { Py_DECREF(static_cast<PyObject*>(value)); });
    st->names.clear();
}

// The state after a rollback: what was created in the transaction is gone,
// what was deleted in it is back, and every object is read again on use.
void forgetTransaction(DatabaseObject* db) {
    DbState* st = db->st;
    clearNames(st);
    std::vector<PyObject*> live;
    live.reserve(st->live.size() + st->deleted.size());
    // Each wrapper is held by a strong reference, so none can be freed while the maps are
    // rearranged. An object deleted in this transaction may stand in both maps and is then listed
    // twice, with two references; the loops below tolerate the second visit.
    auto hold = [&](uint64_t, void* value) {
        Py_INCREF(static_cast<PyObject*>(value));
        live.push_back(static_cast<PyObject*>(value));
    };
    st->live.forEach(hold);
    // A deleted object whose oid a later allocation took is no longer in
    // the live map, but the rollback gives the oid back to it.
    st->deleted.forEach(hold);
    // Fields are released only at the end: releasing them may free other
    // objects, which leave the live map as they go.
    std::vector<PyObject*> released;
    for (PyObject* o : live) {
        vilnor_oid_t oid;
        bool created;
        if (isObject(o)) {
            auto* obj = reinterpret_cast<ObjectObject*>(o);
            oid = obj->oid;
            // With the transaction counter at 3, an object stamped 3 becomes dead, while one
            // stamped 2 gets flags 0 and is read again on its next use. The stamp 0 of an object
            // not created here never matches, as the counter starts at 1.
            created = obj->createdIn == st->transaction;
            if (obj->className) released.push_back(obj->className);
            if (obj->fields) released.push_back(obj->fields);
            obj->className = nullptr;
            obj->fields = nullptr;
            obj->flags = created ? uint32_t(objDead) : 0u;
        } else {
            auto* idx = reinterpret_cast<IndexObject*>(o);
            oid = idx->oid;
            created = idx->createdIn == st->transaction;
            idx->dead = created;
            // Tells iterations over this index that their position can no longer be relied on.
            idx->changes++;
        }
        // The entry goes only when it still names this wrapper; by now the oid may belong to
        // another one.
        if (created && st->live.get(oid) == o) st->live.remove(oid);
    }
    // A second pass, because a slot must be free before its former owner returns. If oid 7 was
    // deleted and then handed out again, the first pass removes the newer wrapper and this one
    // puts the older back under 7.
    for (PyObject* o : live) {
        bool revived = isObject(o) ? !(reinterpret_cast<ObjectObject*>(o)->flags & objDead)
                                   : !reinterpret_cast<IndexObject*>(o)->dead;
        vilnor_oid_t oid =
            isObject(o) ? reinterpret_cast<ObjectObject*>(o)->oid : reinterpret_cast<IndexObject*>(o)->oid;
        if (revived && !st->live.get(oid)) st->live.put(oid, o);
    }
    st->deleted.clear();
    st->objects.clear();
    // Must come after the loops, which compare the creation stamps with the number of the
    // transaction that just ended.
    st->transaction++;
    st->epoch++;
    // A wrapper made for an object of the transaction by a load does not
    // know it was made then: the first use asks the engine.
    st->collections++;
    dropChanged(st);
    // Releasing these may run other Python code. The maps and counters already describe the state
    // after the rollback, so such code finds a consistent database.
    for (PyObject* o : released) Py_DECREF(o);
    for (PyObject* o : live) Py_DECREF(o);
}

// After a commit, what was deleted stays deleted for good.
void settleTransaction(DbState* st) {
    // The oid may have been handed out again since the deletion, so the live entry is looked up
    // and removed only when it is itself dead. A newer object under the same oid stays known.
    st->deleted.forEach([&](uint64_t oid, void*) {
        auto* o = static_cast<PyObject*>(st->live.get(oid));
        if (!o) return;
        bool dead = isObject(o) ? (reinterpret_cast<ObjectObject*>(o)->flags & objDead) != 0
                                : reinterpret_cast<IndexObject*>(o)->dead;
        if (dead) st->live.remove(oid);
    });
    st->deleted.clear();
    // Objects created before this point now carry an older stamp, so a later rollback no longer
    // treats them as its own.
    st->transaction++;
    st->epoch++;
}

int doCommit(DatabaseObject* db) {
    DbCall call(db);
    // Storing comes first, since changed fields exist only in the Python objects until then. If
    // one cannot be stored, nothing is committed and the transaction stays open.
    if (!call || storeChanged(db, call.handle()) < 0) return -1;
    // The report slot keeps its content from call to call. Without clearing it, raiseReport could
    // blame this commit for an earlier error; the same pairing surrounds the other engine calls
    // here.
    clearReport();
    {
        // The scope ends before raiseReport, because building an exception needs the GIL back.
        NoGil released;
        vilnor_commit(call.handle());
    }
    // A failed commit leaves the deleted map and the transaction number alone, so a rollback after
    // it can still tell what to revive and what to end.
    if (raiseReport()) return -1;
    settleTransaction(db->st);
    return 0;
}

int doRollback(DatabaseObject* db) {
    DbCall call(db);
    if (!call) return -1;
    clearReport();
    {
        NoGil released;
        vilnor_rollback(call.handle());
    }
    // Runs even when the engine reported an error: the wrappers then drop what they had read and
    // ask the engine again on their next use. The exception is raised only after that.
    forgetTransaction(db);
    return raiseReport() ? -1 : 0;
}

// A reader beside a writer moves to the latest commit; the objects read
// before are read again on their next use, as after a rollback. 1 when it
// moved, 0 when not, -1 with an exception.
int doRefresh(DatabaseObject* db) {
    DbCall call(db);
    if (!call) return -1;
    clearReport();
    int moved = vilnor_refresh(call.handle());
    // When nothing moved, the loaded fields still match the commit being read, so the wrappers
    // keep them.
    if (moved) forgetTransaction(db);
    return raiseReport() ? -1 : moved;
}

int doClose(DatabaseObject* db) {
    DbState* st = db->st;
    // A first look without the lock makes closing twice cheap. It is repeated once the lock is
    // held, since waiting for the lock lets other threads run.
    if (!st->handle) return 0;
    if (inherited(st)) {
        freeInherited(db);  // the parent's to commit, not the child's
        return 0;
    }
    DbLock lock(st);
    if (!st->handle) return 0;  // another thread closed it meanwhile
    // The DbLock above counts as 1. The counter changes only under the lock, so a higher value
    // means this very thread is inside another operation, for instance when a finaliser calls
    // close() from within it. That operation still needs the handle.
    if (st->busy > 1) {
        PyErr_SetString(PyExc_RuntimeError, "the database is in use by an operation in progress");
        return -1;
    }
    // The close commits: the changed Objects first. One that cannot be
    // stored keeps the database open, with nothing lost.
    if (storeChanged(db, st->handle) < 0) return -1;
    // The iterators belong to the engine handle and are freed while it is still valid.
    closeRanges(st);
    vilnor_db_t h = st->handle;
    // Cleared before the GIL is released, so other threads already see the database as closed
    // while the engine works. It stays closed even when the engine reports an error below.
    st->handle = nullptr;
    clearReport();
    {
        NoGil released;
        vilnor_close(h);
    }
    clearNames(st);
    st->epoch++;
    return raiseReport() ? -1 : 0;
}

// ---- methods ------------------------------------------------------------------

struct TransactionObject {
    // A strong reference: the database outlives the transaction blocks made from it.
    PyObject_HEAD DatabaseObject* db;
};

PyObject* Database_commit(PyObject* self, PyObject*) {
    if (doCommit(asDb(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Database_rollback(PyObject* self, PyObject*) {
    if (doRollback(asDb(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Database_refresh(PyObject* self, PyObject*) {
    int moved = doRefresh(asDb(self));
    if (moved < 0) return nullptr;
    // The error case has left already, so moved is 0 or 1 here and becomes False or True.
    return PyBool_FromLong(moved);
}

PyObject* Database_close(PyObject* self, PyObject*) {
    if (doClose(asDb(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Database_gc(PyObject* self, PyObject*) {
    DatabaseObject* db = asDb(self);
    DbCall call(db);
    // What the collector must see of the running transaction is stored.
    if (!call || storeChanged(db, call.handle()) < 0) return nullptr;
    clearReport();
    {
        NoGil released;
        vilnor_gc(call.handle());
    }
    // Done before the report is looked at: even a collection that failed may have freed something,
    // so every wrapper has to be checked again on use.
    afterCollection(db->st);
    if (raiseReport()) return nullptr;
    Py_RETURN_NONE;
}

// Commits as commit() does (the changed objects stored first), then
// compacts; the new size of the file in bytes.
PyObject* Database_compact(PyObject* self, PyObject*) {
    DatabaseObject* db = asDb(self);
    if (doCommit(db) < 0) return nullptr;
    // doCommit took and released a lock of its own. The handle is fetched anew, because another
    // thread may have closed the database in between; this then raises NotOpenError.
    DbCall call(db);
    if (!call) return nullptr;
    clearReport();
    long long end;
    {
        NoGil released;
        end = vilnor_compact(call.handle(), nullptr, nullptr);
    }
    if (raiseReport()) return nullptr;
    return PyLong_FromLongLong(end);
}

PyObject* Database_enter(PyObject* self, PyObject*) {
    // Entering a closed or inherited database fails here, before the block has run.
    if (!openHandle(asDb(self))) return nullptr;
    return Py_NewRef(self);
}

// Commits on a clean exit, rolls back on an exception; closes either way.
PyObject* Database_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    DatabaseObject* db = asDb(self);
    // The block may have closed the database itself. There is nothing left to end then, and
    // returning False lets an exception of the block go on.
    if (!db->st->handle) Py_RETURN_FALSE;
    // The first argument is the exception type, which is None when the block ended normally.
    bool failed = nargs > 0 && args[0] != Py_None;
    int result = failed ? doRollback(db) : doCommit(db);
    if (result < 0) {
        // Keep the first error; whatever the commit left must not be kept.
        PyObject *type, *value, *tb;
        // The error is set aside so that the rollback and the close run without a pending
        // exception; whatever they raise is cleared before it is restored.
        PyErr_Fetch(&type, &value, &tb);
        // doClose commits, so without this rollback the close could make durable what the failed
        // commit left behind.
        if (!failed) doRollback(db);
        doClose(db);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    if (doClose(db) < 0) return nullptr;
    Py_RETURN_FALSE;
}

PyObject* Database_transaction(PyObject* self, PyObject*) {
    if (!openHandle(asDb(self))) return nullptr;
    auto* t = PyObject_New(TransactionObject, TransactionType);
    if (!t) return nullptr;
    // PyObject_New does not initialise the fields, so db must be set before the object can be
    // released.
    t->db = asDb(self);
    Py_INCREF(self);
    return reinterpret_cast<PyObject*>(t);
}

// new(class_name, fields=None, /, **more): the fields of the mapping first,
// then the keyword fields, in order.
PyObject* Database_new(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    DatabaseObject* db = asDb(self);
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "new() takes a class name and an optional mapping of fields");
        return nullptr;
    }
    PyObject* classArg = args[0];
    Ref classBytes;
    // All arguments are converted before the lock is taken, since reading a foreign mapping can
    // run Python code of any length.
    const char* className = nameBytes(classArg, "class name", classBytes);
    if (!className) return nullptr;
    Ref fields;
    if (nargs == 2 && args[1] != Py_None) {
        // The new object gets a dict of its own, so later changes to the caller's mapping do not
        // reach it. Something that is not a dict is merged into an empty one and fails there when
        // it is no mapping.
        fields = Ref(PyDict_Check(args[1]) ? PyDict_Copy(args[1]) : PyDict_New());
        if (!fields) return nullptr;
        if (!PyDict_Check(args[1]) && PyDict_Merge(fields.get(), args[1], 1) < 0) return nullptr;
    } else {
        fields = Ref(PyDict_New());
        if (!fields) return nullptr;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // In this calling convention the keyword values follow the positional ones in args. A
        // keyword replaces a mapping entry of the same name: new("P", {"x": 1}, x=2) stores x as
        // 2, in its first position.
        for (Py_ssize_t i = 0; i < nkw; i++) {
            if (PyDict_SetItem(fields.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
        }
    }
    // An exact str is shared; an instance of a subclass is turned into a plain str, so className
    // is always of the exact type.
    Ref name(PyUnicode_CheckExact(classArg) ? Py_NewRef(classArg) : PyUnicode_FromObject(classArg));
    if (!name) return nullptr;

    DbCall call(db);
    if (!call) return nullptr;
    vilnor_db_t h = call.handle();
    DbState* st = db->st;
    if (beforeChange(db, h) < 0) return nullptr;
    clearReport();
    vilnor_oid_t oid;
    {
        NoGil released;  // the first change after an open writes page 0
        oid = vilnor_allocate_object(h);
    }
    if (oid == 0) return raiseFailure(vilnor_error_space, "Cannot allocate an object");
    // Comes before any step that may fail or look the oid up, so that an older wrapper under the
    // same oid is already marked dead.
    adoptOid(db, oid, false);
    // Gives the oid back, so a failed new() leaves no empty object behind. The first clear removes
    // the report of the failure; the second keeps an error of the clean-up from surfacing in a
    // later call.
    auto undo = [&] {
        clearReport();
        vilnor_deallocate_object(h, oid);
        clearReport();
    };
    vilnor_store_t store = vilnor_begin_store_object(h, oid, className);
    if (!store) {
        undo();
        return PyErr_NoMemory();
    }
    if (storeFields(db, store, fields.get()) < 0) {
        // Ending the handle is still required, since that is what releases it.
        vilnor_end_store_object(store);  // spoiled: stores nothing
        undo();
        return nullptr;
    }
    {
        NoGil released;
        vilnor_end_store_object(store);
    }
    // Placed before the error check, because the store may have started a collection even when it
    // failed.
    afterAllocation(st);
    // The slot is read directly because undo clears it. The report is first turned into an
    // exception, which is kept aside during the clean-up and then restored.
    if (lastReport.errorClass != 0) {
        PyObject *type, *value, *tb;
        raiseReport();
        PyErr_Fetch(&type, &value, &tb);
        undo();
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    ObjectObject* obj = newObject(db, oid, true);
    if (!obj) return nullptr;
    // The fields just written become the object's own, so it starts out loaded and its first use
    // reads nothing from the file.
    obj->className = name.release();
    obj->fields = fields.release();
    obj->flags = objLoaded;
    // Tracked last: the cyclic collector does not visit the object until its name and fields are
    // in place.
    PyObject_GC_Track(obj);
    return reinterpret_cast<PyObject*>(obj);
}

bool oidArgument(PyObject* arg, vilnor_oid_t& oid) {
    unsigned long long v = PyLong_AsUnsignedLongLong(arg);
    // The value -1 stands for an error but is also what 2**64 - 1 converts to, so the exception
    // state decides. Negative and huge numbers get the message about the range; a TypeError passes
    // through unchanged.
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "an oid is a number from 0 to 2**32 - 1");
        }
        return false;
    }
    // 4294967295 is the last value accepted; 4294967296 would become 0 in the cast below.
    if (v > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "an oid is a number from 0 to 2**32 - 1");
        return false;
    }
    oid = vilnor_oid_t(v);
    return true;
}

// load(oid, *, lazy=False): the object (loaded, unless lazy) or index under
// the oid.
PyObject* Database_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    DatabaseObject* db = asDb(self);
    static const char* usage = "load() takes an oid and the keyword lazy";
    bool lazy = false;
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, usage);
        return nullptr;
    }
    if (kwnames) {
        // The comparison gives 0 for equal strings, so a nonzero result means another keyword.
        if (PyTuple_GET_SIZE(kwnames) != 1 || PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "lazy")) {
            PyErr_SetString(PyExc_TypeError, usage);
            return nullptr;
        }
        // With exactly one positional argument, the keyword's value is args[1]. Its truth is taken
        // before the lock, as it may run Python code.
        int flag = PyObject_IsTrue(args[1]);
        if (flag < 0) return nullptr;
        lazy = flag != 0;
    }
    vilnor_oid_t oid;
    if (!oidArgument(args[0], oid)) return nullptr;
    DbCall call(db);
    if (!call) return nullptr;
    vilnor_db_t h = call.handle();
    DbState* st = db->st;
    if (auto* found = static_cast<PyObject*>(st->live.get(oid))) {
        Ref known = Ref::borrow(found);  // loading may let other threads run
        // Only an Object has fields to read; an Index already known is returned as it is, whatever
        // lazy says.
        if (!lazy && isObject(found) && loadObject(reinterpret_cast<ObjectObject*>(found)) < 0) return nullptr;
        return known.release();
    }
    if (lazy) {
        // wrapOid answers None for 0, which suits a stored reference but not an explicit request,
        // so 0 is refused first.
        if (oid == 0) return raiseError(vilnor_error_argument, "Object identifier does not name a stored object");
        return wrapOid(db, oid);
    }
    // The Object is known under its oid before its fields are read, so that
    // a field referring to it gives this Object.
    auto* obj = reinterpret_cast<PyObject*>(newObject(db, oid));
    if (!obj) return nullptr;
    if (loadObject(reinterpret_cast<ObjectObject*>(obj)) == 0) return obj;
    Py_DECREF(obj);  // it leaves the live map
    // An index is not an object record; ask only when the load failed.
    int keyType, unique, isIndex = 0;
    // Only an ArgumentError can mean that the oid names an index. Other failures, such as a
    // damaged record, are passed on without asking, and isIndex stays 0.
    if (PyErr_ExceptionMatches(ArgumentErrorType)) {
        NoGil released;
        isIndex = vilnor_get_index_info(h, oid, &keyType, &unique);
    }
    if (isIndex) {
        // The failed read was only the way to find the index, so its exception is dropped. keyType
        // and unique are used only on this path, where the engine has filled them.
        PyErr_Clear();
        return reinterpret_cast<PyObject*>(newIndex(db, oid, keyType, unique != 0));
    }
    return nullptr;
}

PyObject* Database_store(PyObject* self, PyObject* arg) {
    // storeObject is given only the Object and works on the database that one carries, so this
    // check is what ties the call to self.
    if (!isObject(arg) || reinterpret_cast<ObjectObject*>(arg)->db != asDb(self)) {
        PyErr_SetString(PyExc_TypeError, "store() takes an Object of this database");
        return nullptr;
    }
    if (storeObject(reinterpret_cast<ObjectObject*>(arg)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Database_delete(PyObject* self, PyObject* arg) {
    DatabaseObject* db = asDb(self);
    // An Index of another database does not match here and falls through to the TypeError below.
    if (isIndex(arg) && reinterpret_cast<IndexObject*>(arg)->db == db) {
        if (dropIndex(reinterpret_cast<IndexObject*>(arg)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (!isObject(arg) || reinterpret_cast<ObjectObject*>(arg)->db != db) {
        PyErr_SetString(PyExc_TypeError, "delete() takes an Object or Index of this database");
        return nullptr;
    }
    auto* obj = reinterpret_cast<ObjectObject*>(arg);
    DbCall call(db);
    if (!call) return nullptr;
    // Tested under the lock, so two threads deleting the same object cannot both pass.
    if (obj->flags & objDead) return raiseError(vilnor_error_argument, "Object no longer exists");
    if (beforeChange(db, call.handle()) < 0) return nullptr;
    clearReport();
    {
        NoGil released;
        vilnor_deallocate_object(call.handle(), obj->oid);
    }
    if (raiseReport()) return nullptr;
    // Remembered for the rest of the transaction: a rollback revives the object from this map, a
    // commit makes the deletion final. Its entry in the live map stays until then.
    if (!db->st->deleted.put(obj->oid, obj)) return PyErr_NoMemory();
    // The wrapper no longer counts as loaded and its fields are released. Should a rollback revive
    // it, they are read from the engine again.
    obj->flags = (obj->flags & ~objLoaded) | objDead;
    Py_CLEAR(obj->fields);
    Py_CLEAR(obj->className);
    Py_RETURN_NONE;
}

// create_index(key_type, unique=True)
PyObject* Database_create_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"key_type", "unique", nullptr};
    PyObject* keyArg;
    int unique = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:create_index", const_cast<char**>(keywords), &keyArg, &unique))
        return nullptr;
    int keyType = -1;
    // The types are compared by identity, so a subclass of int or str is not accepted. str and
    // bytes share one key type, and "long" is a string because Python has no separate type for
    // 64-bit integers.
    if (keyArg == reinterpret_cast<PyObject*>(&PyLong_Type)) {
        keyType = vilnor_int_type;
    } else if (keyArg == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        keyType = vilnor_bool_type;
    } else if (keyArg == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        keyType = vilnor_real_type;
    } else if (keyArg == reinterpret_cast<PyObject*>(&PyUnicode_Type) ||
               keyArg == reinterpret_cast<PyObject*>(&PyBytes_Type)) {
        keyType = vilnor_string_type;
    } else if (keyArg == reinterpret_cast<PyObject*>(ObjectType)) {
        keyType = vilnor_object_type;
    } else if (PyUnicode_Check(keyArg) && PyUnicode_CompareWithASCIIString(keyArg, "long") == 0) {
        keyType = vilnor_long_type;
    } else {
        PyErr_SetString(PyExc_TypeError, "key_type must be int, \"long\", float, bool, str, bytes or vilnor.Object");
        return nullptr;
    }
    DatabaseObject* db = asDb(self);
    DbCall call(db);
    if (!call || beforeChange(db, call.handle()) < 0) return nullptr;
    clearReport();
    vilnor_oid_t oid;
    {
        NoGil released;
        oid = vilnor_create_index(call.handle(), keyType, unique);
    }
    // Before the check for failure, as the attempt alone may have started a collection.
    afterAllocation(db->st);
    if (oid == 0) return raiseFailure(vilnor_error_space, "Cannot create an index");
    adoptOid(db, oid, true);
    // Marked as created in this transaction, so a rollback ends the wrapper together with the
    // index.
    return reinterpret_cast<PyObject*>(newIndex(db, oid, keyType, unique != 0, true));
}

PyObject* Database_repr(PyObject* self) {
    DatabaseObject* db = asDb(self);
    // Needs neither the lock nor an open database, so a closed one can still be printed.
    return PyUnicode_FromFormat("<vilnor.Database %R%s>", db->path, db->st->handle ? "" : " closed");
}

// ---- properties ---------------------------------------------------------------

PyObject* Database_get_root(PyObject* self, void*) {
    DatabaseObject* db = asDb(self);
    DbCall call(db);
    if (!call) return nullptr;
    clearReport();
    vilnor_oid_t root = vilnor_get_root_object(call.handle());
    // A reader the writer beside it left behind reads nothing.
    if (raiseReport()) return nullptr;
    // When no root is set the oid is 0, and the result is None.
    return wrapOid(db, root);
}

int Database_set_root(PyObject* self, PyObject* value, void*) {
    DatabaseObject* db = asDb(self);
    // Python calls the setter with a null value for "del db.root".
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "the root cannot be deleted; set it to None");
        return -1;
    }
    vilnor_oid_t oid;
    RefCheck check = referenceOid(db, value, oid);
    if (check == RefCheck::error) return -1;
    if (check == RefCheck::notReference) {
        PyErr_SetString(PyExc_TypeError, "the root is an Object, an Index or None");
        return -1;
    }
    DbCall call(db);
    if (!call) return -1;
    // An Object the collector has freed since it was last checked is refused, so that the root
    // does not come to name a freed oid.
    if (isObject(value) && checkCollected(reinterpret_cast<ObjectObject*>(value), call.handle()) < 0) return -1;
    clearReport();
    {
        NoGil released;  // the first change after an open writes page 0
        vilnor_set_root_object(call.handle(), oid);
    }
    return raiseReport() ? -1 : 0;
}

// Answered from the binding's copy, so it also works once the database is closed.
PyObject* Database_get_gc_threshold(PyObject* self, void*) { return PyLong_FromLong(state(self)->gcThreshold); }

int Database_set_gc_threshold(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "gc_threshold cannot be deleted; set it to 0");
        return -1;
    }
    long v = PyLong_AsLong(value);
    // -1 is a permitted threshold as well as the error value, so only a pending exception counts
    // as failure.
    if (v == -1 && PyErr_Occurred()) return -1;
    // The engine's threshold is signed: a negative one collects at the
    // first allocation of every transaction.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "gc_threshold is a number of bytes from -2**31 to 2**31 - 1");
        return -1;
    }
    DatabaseObject* db = asDb(self);
    DbCall call(db);
    if (!call) return -1;
    vilnor_set_gc_threshold(call.handle(), int(v));
    // beforeChange and afterAllocation decide by this copy. If it said 0 while the engine collects
    // on its own, changed objects would not be stored in time and freed ones would not be noticed.
    db->st->gcThreshold = int(v);
    return 0;
}

PyObject* Database_get_closed(PyObject* self, void*) { return PyBool_FromLong(state(self)->handle == nullptr); }

PyObject* Database_get_readonly(PyObject* self, void*) { return PyBool_FromLong(state(self)->readOnly); }

PyObject* Database_get_commit_flushes(PyObject* self, void*) { return PyLong_FromLong(state(self)->commitFlushes); }

int Database_set_commit_flushes(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "commit_flushes cannot be deleted; set it to 1");
        return -1;
    }
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) return -1;
    DatabaseObject* db = asDb(self);
    DbCall call(db);
    if (!call) return -1;
    // The engine judges the value (1 or 2) and refuses others.
    clearReport();
    // A number beyond the int range is passed as 0, which is refused. A plain cast could turn
    // 4294967297 into 1 and have it accepted.
    vilnor_set_commit_flushes(call.handle(), v < INT32_MIN || v > INT32_MAX ? 0 : int(v));
    if (raiseReport()) return -1;
    // Reached only when the engine took the value, so the copy never shows a refused one.
    db->st->commitFlushes = int(v);
    return 0;
}

PyObject* Database_get_path(PyObject* self, void*) { return Py_NewRef(asDb(self)->path); }

PyObject* Database_get_strings(PyObject* self, void*) {
    switch (state(self)->strings) {
        case Strings::bytes:
            return PyUnicode_FromString("bytes");
        case Strings::text:
            return PyUnicode_FromString("str");
        default:
            return PyUnicode_FromString("auto");
    }
}

// An unclosed database that goes away rolls back what it did not commit,
// as a crash would; closing it explicitly commits. A finaliser, because the
// warning may keep the database alive a while longer. A database a forked
// child inherited is only freed, without a warning: it was never the
// child's to close.
void Database_finalize(PyObject* self) {
    DatabaseObject* db = asDb(self);
    // After an explicit close nothing is left to undo, and no warning is given.
    if (!db->st || !db->st->handle) return;
    if (inherited(db->st)) {
        freeInherited(db);
        return;
    }
    PyObject *etype, *evalue, *etb;
    // A finaliser can run while an exception is on its way. It is kept aside here and restored at
    // the end, so this code does not swallow it.
    PyErr_Fetch(&etype, &evalue, &etb);
    // Negative when the warning filters turn the warning into an exception. A finaliser cannot
    // raise, so that exception is written out as unraisable.
    if (PyErr_ResourceWarning(self, 1, "unclosed vilnor database %R; uncommitted changes are rolled back", db->path) <
        0)
        PyErr_WriteUnraisable(self);
    {
        DbLock lock(db->st);
        // Looked at again under the lock, because the warning may have run Python code that closed
        // the database.
        if (vilnor_db_t h = db->st->handle) {
            closeRanges(db->st);
            db->st->handle = nullptr;
            clearReport();
            // Must precede the close, which would otherwise commit the pending changes.
            vilnor_rollback(h);
            vilnor_close(h);
            clearReport();
            clearNames(db->st);
            dropChanged(db->st);
        }
    }
    PyErr_Restore(etype, evalue, etb);
}

// The changed Objects are the Database's own references (and they refer
// to it): the cyclic collector must see them.
int Database_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, which the collector has to be told
    // about.
    Py_VISIT(Py_TYPE(self));
    // The allocator tracks a new Database before openDatabase gives it its state, so st can still
    // be null here.
    if (DbState* st = asDb(self)->st) {
        for (ObjectObject* obj : st->changed) Py_VISIT(reinterpret_cast<PyObject*>(obj));
    }
    return 0;
}

int Database_clear(PyObject* self) {
    // Breaks the cycle from the Database to a changed Object and back. The finaliser has run by
    // the time the collector gets here, so no change is lost that could still be committed.
    if (DbState* st = asDb(self)->st) dropChanged(st);
    return 0;
}

void Database_dealloc(PyObject* self) {
    // The finaliser needs the object complete, so it runs before anything is taken apart. A
    // negative result means something took a new reference, and the object must be left untouched.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // kept alive by the warning
    // From here on the collector must not visit the object, whose parts are about to go.
    PyObject_GC_UnTrack(self);
    DatabaseObject* db = asDb(self);
    // Read now because self is gone after tp_free; the instance's reference to its heap type is
    // dropped last.
    PyTypeObject* type = Py_TYPE(self);
    if (db->st) {
        dropChanged(db->st);
        clearNames(db->st);
        // Objects and indices hold their database strongly, so none can be left that points to
        // this state.
        delete db->st;
    }
    Py_XDECREF(db->path);
    type->tp_free(self);
    Py_DECREF(type);
}

// The flags must match each function's signature, since the casts through a plain function pointer
// hide a mismatch from the compiler. METH_FASTCALL functions receive an argument array and a
// count, the others a self and an argument object.
PyMethodDef databaseMethods[] = {
    {"commit", Database_commit, METH_NOARGS,
     "commit()\n--\n\nMakes every change since the last commit durable, all at once."},
    {"rollback", Database_rollback, METH_NOARGS,
     "rollback()\n"
     "--\n\n"
     "Throws away every change since the last commit. Objects read before are\n"
     "read again on their next use; objects and indices created since the\n"
     "commit no longer exist."},
    {"refresh", Database_refresh, METH_NOARGS,
     "refresh()\n"
     "--\n\n"
     "For a reader opened with shared=True: moves to the latest commit of the\n"
     "writer beside it and returns True, or returns False when it read the\n"
     "latest already (and for any other database). Objects read before are\n"
     "read again on their next use. transaction() refreshes such a reader\n"
     "when its block begins."},
    {"close", Database_close, METH_NOARGS,
     "close()\n"
     "--\n\n"
     "Commits what is pending and closes the database, as the engine does.\n"
     "Closing a closed database does nothing. Every later use of the database,\n"
     "its objects or its indices raises NotOpenError."},
    {"gc", Database_gc, METH_NOARGS,
     "gc()\n"
     "--\n\n"
     "Collects the objects and indices the root no longer reaches, in the\n"
     "running transaction (at most once per transaction)."},
    {"compact", Database_compact, METH_NOARGS,
     "compact() -> int\n"
     "--\n\n"
     "Commits, then moves what lies near the end of the file into free space\n"
     "below, every object kept, and cuts the file to its used space; returns\n"
     "the new size in bytes. Run gc() and commit first to free the garbage."},
    {"transaction", Database_transaction, METH_NOARGS,
     "transaction()\n"
     "--\n\n"
     "A context manager for a unit of work: it commits when the block ends\n"
     "normally and rolls back when it ends by an exception. Blocks do not\n"
     "nest."},
    {"new", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Database_new)), METH_FASTCALL | METH_KEYWORDS,
     "new(class_name, fields=None, /, **more)\n"
     "--\n\n"
     "Allocates an object of the class, stores it with the fields of the\n"
     "mapping and the keyword arguments (in that order), and returns it as an\n"
     "Object."},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Database_load)), METH_FASTCALL | METH_KEYWORDS,
     "load(oid, *, lazy=False)\n"
     "--\n\n"
     "The object under the oid, with its fields read, or the index under it.\n"
     "Raises ArgumentError when the oid names neither. With lazy=True the\n"
     "object is read only on first use, as an object reached by a reference is\n"
     "(an oid that names nothing raises then)."},
    {"store", Database_store, METH_O,
     "store(obj)\n--\n\nWrites the object's class name and fields back; the same as obj.save()."},
    {"delete", Database_delete, METH_O,
     "delete(obj)\n"
     "--\n\n"
     "Deletes an object (its oid may be handed out again after the commit) or\n"
     "drops an index. References to it that remain stored dangle."},
    {"create_index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Database_create_index)),
     METH_VARARGS | METH_KEYWORDS,
     "create_index(key_type, unique=True)\n"
     "--\n\n"
     "A new, empty index whose keys are of key_type: int (32-bit), \"long\"\n"
     "(64-bit), float, bool, str or bytes (byte strings of up to 2040 bytes),\n"
     "or vilnor.Object (references). Store the index in an object the root\n"
     "reaches, or the collector drops it."},
    {"__enter__", Database_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Database_exit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An entry without a setter is read-only: assigning to it raises AttributeError.
PyGetSetDef databaseGetSet[] = {
    {"root", Database_get_root, Database_set_root,
     "The root object (an Object or Index), or None: the entry point from\n"
     "which the application reaches everything else, and what the collector\n"
     "keeps.",
     nullptr},
    {"gc_threshold", Database_get_gc_threshold, Database_set_gc_threshold,
     "Bytes allocated since the last collection above which the engine\n"
     "collects on its own (at most once per transaction); 0 (the default)\n"
     "switches that off, and a negative threshold collects at the first\n"
     "allocation of every transaction.",
     nullptr},
    {"closed", Database_get_closed, nullptr, "True once the database is closed.", nullptr},
    {"readonly", Database_get_readonly, nullptr,
     "True when the database was opened with readonly=True: every change is\n"
     "refused with ArgumentError, changes of its Objects included.",
     nullptr},
    {"commit_flushes", Database_get_commit_flushes, Database_set_commit_flushes,
     "How this handle's commits reach the disk, until it is closed: 1 (the\n"
     "default) flushes once, page 0 carrying a trailer that tells a later\n"
     "open whether a crash cut the commit short; 2 flushes the pages before\n"
     "page 0 is written, for files that programs reading the format without\n"
     "the trailer open too. Other values raise ArgumentError.",
     nullptr},
    {"path", Database_get_path, nullptr, "The path the database was opened with.", nullptr},
    {"strings", Database_get_strings, nullptr, "How stored strings come back: \"auto\", \"bytes\" or \"str\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char databaseDoc[] =
    "An open database: one file (or segment configuration) of objects and\n"
    "indices.\n\n"
    "Made by vilnor.open(). Used as a context manager it commits when the\n"
    "block ends normally, rolls back when it ends by an exception, and\n"
    "closes. Objects and indices of a database hold it open; one database may\n"
    "be used from several threads, whose calls are serialised. A database\n"
    "belongs to the process that opened it: in a child of os.fork() every\n"
    "use raises NotOpenError, and close() only frees the child's copy.";

PyType_Slot databaseSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Database_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(Database_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(Database_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Database_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Database_repr)},
    {Py_tp_methods, databaseMethods},
    {Py_tp_getset, databaseGetSet},
    {Py_tp_doc, const_cast<char*>(databaseDoc)},
    {0, nullptr},
};

// Instances come only from openDatabase, which sets the state and the path; calling the type from
// Python raises TypeError. The garbage collection flag requires the traverse slot above.
PyType_Spec databaseSpec = {"vilnor.Database", sizeof(DatabaseObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, databaseSlots};

// ---- with db.transaction() ----------------------------------------------------------

PyObject* Transaction_enter(PyObject* self, PyObject*) {
    DatabaseObject* db = reinterpret_cast<TransactionObject*>(self)->db;
    if (!openHandle(db)) return nullptr;
    // The flag belongs to the database, not to the Transaction, so a block begun through a second
    // Transaction object or on another thread is refused as well.
    if (db->st->inTransaction) {
        PyErr_SetString(PyExc_RuntimeError, "transaction blocks do not nest");
        return nullptr;
    }
    // A read transaction of a reader beside a writer reads the latest commit.
    if (db->st->shared && db->st->readOnly && doRefresh(db) < 0) return nullptr;
    // Raised last: when entering fails, Python does not call __exit__, and nothing would lower the
    // flag again. The block receives the Database itself, not the Transaction.
    db->st->inTransaction = true;
    return Py_NewRef(reinterpret_cast<PyObject*>(db));
}

PyObject* Transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    DatabaseObject* db = reinterpret_cast<TransactionObject*>(self)->db;
    // Lowered before anything can fail, so each way out of here permits a new block.
    db->st->inTransaction = false;
    // The block may have closed the database, which has already ended the transaction.
    if (!db->st->handle) Py_RETURN_FALSE;
    bool failed = nargs > 0 && args[0] != Py_None;
    if (failed) {
        if (doRollback(db) < 0) return nullptr;
    } else if (doCommit(db) < 0) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // The database stays open after the block, so what the failed commit left is rolled back
        // before the next block begins. The commit's exception is the one the caller sees.
        doRollback(db);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    Py_RETURN_FALSE;
}

void Transaction_dealloc(PyObject* self) {
    // The type is not tracked by the cyclic collector, so there is nothing to untrack; its own
    // reference to the heap type goes last.
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<TransactionObject*>(self)->db);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef transactionMethods[] = {
    {"__enter__", Transaction_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Transaction_exit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transactionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Transaction_dealloc)},
    {Py_tp_methods, transactionMethods},
    {Py_tp_doc, const_cast<char*>("A unit of work of a database, from Database.transaction().")},
    {0, nullptr},
};

// Without the garbage collection flag, which is why Database_transaction may allocate with
// PyObject_New.
PyType_Spec transactionSpec = {"vilnor.Transaction", sizeof(TransactionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, transactionSlots};

}  // namespace

PyObject* engineName(DatabaseObject* db, const char* name) {
    // A null name is taken as damage in the file and raised as an error instead of being read.
    if (!name) return raiseError(vilnor_error_io, "Object record is damaged");
    OidMap& names = db->st->names;
    if (auto* known = static_cast<PyObject*>(names.get(reinterpret_cast<uintptr_t>(name)))) return Py_NewRef(known);
    // Bytes that are not valid UTF-8 become lone surrogates instead of an error, for example 0xFF
    // becomes U+DCFF, so the name can be turned back into the same bytes.
    PyObject* s = PyUnicode_DecodeUTF8(name, Py_ssize_t(std::strlen(name)), "surrogateescape");
    if (!s) return nullptr;
    // Interning may replace s by an equal string already in use, so it happens before the string
    // is cached.
    PyUnicode_InternInPlace(&s);
    // The map takes a reference of its own only when the entry was made. If it was not, the name
    // is merely decoded again next time.
    if (names.put(reinterpret_cast<uintptr_t>(name), s)) Py_INCREF(s);
    return s;
}

void freeInherited(DatabaseObject* db) {
    DbState* st = db->st;
    vilnor_db_t h = st->handle;
    if (!h) return;
    // Cleared first, so a second call returns at once and further uses find the database closed.
    st->handle = nullptr;
    closeRanges(st);  // the engine frees an inherited iterator without its lock
    vilnor_close(h);
    clearReport();
    clearNames(st);
    dropChanged(st);
    st->epoch++;
}

int refuseReadOnly(DbState* st) {
    if (!st->readOnly) return 0;
    raiseError(vilnor_error_argument, "Database is opened read-only");
    return -1;
}

void adoptOid(DatabaseObject* db, vilnor_oid_t oid, bool isIndex) {
    // Keeps the record of plain objects in step with the oid's new kind; a stale bit would make a
    // reference to a new index look like one to an object.
    if (isIndex) db->st->objects.remove(oid);
    else db->st->objects.add(oid);
    // The map's reference is borrowed, so nothing is released here. A program still holding the
    // old wrapper finds it marked dead and is not led to the new owner of the oid.
    auto* old = static_cast<PyObject*>(db->st->live.remove(oid));
    if (!old) return;
    if (isObject(old)) {
        reinterpret_cast<ObjectObject*>(old)->flags |= objDead;
    } else {
        reinterpret_cast<IndexObject*>(old)->dead = true;
        reinterpret_cast<IndexObject*>(old)->changes++;
    }
}

namespace {

// The error of a failed open: the engine's report, with the reason it
// keeps for a file that could not be opened ("PATH: no such folder") after
// the message, and as the exception's detail.
PyObject* raiseOpenFailure() {
    // Copied before the slot is cleared, because the exception is built from it below.
    EngineReport report = lastReport;
    clearReport();
    const char *message = nullptr, *detail = nullptr;
    int openClass = vilnor_last_error(nullptr, &message, &detail);
    // Nothing came through the handler. The class and message the engine keeps for a failed open
    // are used instead, and fixed ones when it has none.
    if (report.errorClass == 0) {
        report.errorClass = openClass != 0 ? openClass : int(vilnor_error_open);
        report.message = message ? message : "Failed to open the database";
    }
    // The detail follows the message only for an open error; for other classes the message stands
    // alone and the exception's detail is None.
    Ref text(detail && report.errorClass == vilnor_error_open ? PyUnicode_FromFormat("%s: %s", report.message, detail)
                                                              : PyUnicode_FromString(report.message));
    if (!text) return nullptr;
    // The exception object is made explicitly, so that its detail attribute can be set before it
    // is raised.
    Ref error(PyObject_CallOneArg(errorType(report.errorClass), text.get()));
    if (!error) return nullptr;
    // Decoded as a file name, because the detail may contain the path.
    Ref reason(detail && report.errorClass == vilnor_error_open ? PyUnicode_DecodeFSDefault(detail)
                                                                : Py_NewRef(Py_None));
    if (!reason || PyObject_SetAttrString(error.get(), "detail", reason.get()) < 0) return nullptr;
    PyErr_SetObject(errorType(report.errorClass), error.get());
    return nullptr;
}

// A lock wait in seconds as the engine's milliseconds; false with an
// exception set.
bool lockWait(PyObject* timeout, unsigned& ms) {
    double seconds = PyFloat_AsDouble(timeout);
    // -1.0 is also a valid float, so an exception must be pending as well; a plain -1.0 goes on to
    // the range check.
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    // Rounded up: any wait asked for waits.
    if (!(seconds >= 0.0 && seconds <= 4294967.295)) {
        // The condition is written as a negation so that NaN, which fails both comparisons, ends
        // here too.
        PyErr_SetString(PyExc_ValueError, "timeout is a number of seconds from 0 to 4294967.295");
        return false;
    }
    // A wait of 0.0001 seconds becomes 1 millisecond, and 0 stays 0. The small deduction keeps a
    // product that rounding left just above a whole number from gaining a millisecond. The upper
    // limit gives 4294967295, which still fits in 32 bits.
    ms = unsigned(std::ceil(seconds * 1000.0 - 1e-9));
    return true;
}

// Adapts the handler form of the open options, which has a context argument. The context is not
// needed, as the report goes to the slot of the calling thread.
void onEngineErrorFor(void*, int errorClass, const char* message) { onEngineError(errorClass, message); }

}  // namespace

PyObject* openDatabase(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "pool_size", "strings", "readonly", "timeout", "shared", nullptr};
    PyObject* pathArg;
    unsigned long long poolSize = 0;
    const char* strings = "auto";
    int readOnly = 0;
    PyObject* timeout = nullptr;
    int shared = 0;
    // The arguments after the dollar sign, from strings on, can be given only by keyword.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|K$spOp:open", const_cast<char**>(keywords), &pathArg, &poolSize,
                                     &strings, &readOnly, &timeout, &shared))
        return nullptr;
    Strings mode;
    if (std::strcmp(strings, "auto") == 0) {
        mode = Strings::automatic;
    } else if (std::strcmp(strings, "bytes") == 0) {
        mode = Strings::bytes;
    } else if (std::strcmp(strings, "str") == 0) {
        mode = Strings::text;
    } else {
        PyErr_SetString(PyExc_ValueError, "strings must be \"auto\", \"bytes\" or \"str\"");
        return nullptr;
    }
    if (poolSize > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "pool_size is a number of bytes below 4 GiB");
        return nullptr;
    }
    // Zeroed first, so options not set below are 0; without a timeout the lock wait is 0.
    vilnor_open_options_t options{};
    options.size = sizeof options;
    options.pool_size = unsigned(poolSize);
    options.flags = (readOnly ? vilnor_open_readonly : 0) | (shared ? vilnor_open_shared : 0);
    options.handler = onEngineErrorFor;
    if (timeout && !lockWait(timeout, options.lock_wait_ms)) return nullptr;
    PyObject* encoded = nullptr;
    // Accepts str, bytes and path objects, gives bytes in the file system's encoding, and refuses
    // an embedded NUL.
    if (!PyUnicode_FSConverter(pathArg, &encoded)) return nullptr;
    // Owns the bytes until the function returns, since the engine reads them while the GIL is
    // released.
    Ref pathBytes(encoded);
    Ref pathText(PyOS_FSPath(pathArg));
    if (!pathText) return nullptr;

    auto* st = new (std::nothrow) DbState;
    if (!st) return PyErr_NoMemory();
    st->strings = mode;
    st->readOnly = readOnly != 0;
    st->shared = shared != 0;
    // Recorded so that a child of fork can later be told from the process that opened the
    // database.
    st->process = vbind_process();
    clearReport();
    vilnor_db_t h;
    {
        NoGil released;  // a lock wait lets the other threads run
        h = vilnor_open_ex(PyBytes_AS_STRING(encoded), &options);
    }
    if (!h) {
        delete st;
        return raiseOpenFailure();
    }
    // A successful open may have left a report, which must not be taken for an error of the next
    // call.
    clearReport();
    st->handle = h;
    // The memory comes zeroed, so st and path are null until they are set below. On failure no
    // Python object owns the handle or the state yet, so both are freed by hand.
    auto* db = reinterpret_cast<DatabaseObject*>(PyType_GenericAlloc(DatabaseType, 0));
    if (!db) {
        vilnor_close(h);
        delete st;
        return nullptr;
    }
    db->st = st;
    db->path = pathText.release();
    return reinterpret_cast<PyObject*>(db);
}

int initDatabase(PyObject* module) {
    DatabaseType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &databaseSpec, nullptr));
    // PyModule_AddObjectRef takes a reference of its own, so the global pointer keeps the type
    // alive even if the module's attribute is deleted.
    if (!DatabaseType || PyModule_AddObjectRef(module, "Database", reinterpret_cast<PyObject*>(DatabaseType)) < 0)
        return -1;
    TransactionType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &transactionSpec, nullptr));
    if (!TransactionType ||
        PyModule_AddObjectRef(module, "Transaction", reinterpret_cast<PyObject*>(TransactionType)) < 0)
        return -1;
    return 0;
}

}  // namespace vpy
