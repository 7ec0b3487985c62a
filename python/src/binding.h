// The vilnor extension module: the CPython types over the engine's C
// interface, and what they share.
//
// Every engine call goes through the database's BindingLock, which makes
// one database usable from several Python threads: a load walk or an index
// iteration spans several engine calls. Every call that takes the engine's
// database lock (and so may read or write the file) runs with the GIL
// released; the calls that only fill or walk a handle in memory, copy an
// iterator's key or free memory keep it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "oidmap.h"
#include "vilnor.h"
#include "vilnorbind.h"

namespace vpy {

// ---- references ------------------------------------------------------------

// An owned reference, released at the end of its scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}  // takes the reference
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Releases the GIL for the scope: around engine calls that may read or
// write the file, so other threads run meanwhile.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

// ---- errors -------------------------------------------------------------------

// The engine reports errors through a handler without a context argument,
// on the thread of the failing call (with the GIL possibly released), so
// the report waits in a thread-local slot until the call has returned.
struct EngineReport {
    int errorClass = 0;
    const char* message = nullptr;  // a constant string of the engine
};
extern thread_local EngineReport lastReport;
void onEngineError(int errorClass, const char* message);
inline void clearReport() { lastReport.errorClass = 0; }
// Raises the exception for the report of the last call, if there was one;
// true when an exception is set.
bool raiseReport();
// Raises vilnor's exception of that error class with this message; returns null.
PyObject* raiseError(int errorClass, const char* message);
// vilnor's exception type of that error class (borrowed).
PyObject* errorType(int errorClass);

extern PyObject* ErrorType;
extern PyObject* NotOpenErrorType;
extern PyObject* OpenErrorType;
extern PyObject* StorageErrorType;
extern PyObject* ArgumentErrorType;
extern PyObject* FullErrorType;
int initErrors(PyObject* module);

// ---- the database ---------------------------------------------------------------

// A recursive mutex that never blocks while holding the GIL: a thread that
// has to wait gives the GIL up, so the holder can finish its engine call and
// get the GIL back. Recursive because Python code (a finaliser run by the
// cyclic collector) can reach the same database from inside an operation.
class BindingLock {
public:
    void acquire() {
        unsigned long me = PyThread_get_thread_ident();
        if (owner_.load(std::memory_order_relaxed) == me) {
            depth_++;
            return;
        }
        if (!mutex_.try_lock()) {
            NoGil released;
            mutex_.lock();
        }
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void release() {
        if (--depth_ == 0) {
            owner_.store(0, std::memory_order_relaxed);
            mutex_.unlock();
        }
    }

private:
    std::mutex mutex_;
    std::atomic<unsigned long> owner_{0};
    int depth_ = 0;
};

enum class Strings { automatic, bytes, text };

// Oids known to name plain objects, so that a reference need not ask the
// engine whether it names an index. An oid changes its kind only when it is
// handed out again, which the binding sees (allocation, index creation), or
// by a rollback, which forgets everything. One bit per oid.
class ObjectOids {
public:
    bool has(vilnor_oid_t oid) const {
        size_t w = oid >> 6;
        return w < bits_.size() && (bits_[w] >> (oid & 63) & 1) != 0;
    }
    void add(vilnor_oid_t oid) {
        size_t w = oid >> 6;
        if (w >= bits_.size()) {
            try {
                bits_.resize(w + 1 > 2 * bits_.size() ? w + 1 : 2 * bits_.size());
            } catch (const std::bad_alloc&) {
                return;  // only a cache
            }
        }
        bits_[w] |= uint64_t(1) << (oid & 63);
    }
    void remove(vilnor_oid_t oid) {
        size_t w = oid >> 6;
        if (w < bits_.size()) bits_[w] &= ~(uint64_t(1) << (oid & 63));
    }
    void clear() { bits_.assign(bits_.size(), 0); }

private:
    std::vector<uint64_t> bits_;
};

struct RangeObject;
struct ObjectObject;

// State of an open database beyond the Python object header.
struct DbState {
    vilnor_db_t handle = nullptr;  // null once closed
    uint32_t process = 0;          // vbind_process() of the process that opened it
    bool readOnly = false;
    bool shared = false;  // opened with shared=True
    Strings strings = Strings::automatic;
    int gcThreshold = 0;
    int commitFlushes = 1;
    int busy = 0;                // operations in progress (close waits for none)
    bool inTransaction = false;  // inside `with db.transaction()`
    uint64_t epoch = 0;          // changes when open iterations must find their place again
    uint64_t transaction = 1;    // counts the transactions (commits and rollbacks)
    uint64_t collections = 1;    // counts what may have freed objects held (collections, rollbacks)
    BindingLock lock;
    OidMap live;     // oid -> its Object or Index (borrowed)
    OidMap names;    // engine name pointer -> str (owned)
    OidMap deleted;  // oids deleted or dropped in this transaction
    ObjectOids objects;
    RangeObject* ranges = nullptr;  // iterations holding an engine iterator
    // Objects changed and not yet stored, in the order of their first
    // change (strong references: a change must outlive the program's
    // references). They are stored before every commit and close, and
    // before anything that may collect, so the collector sees them.
    std::vector<ObjectObject*> changed;
};

struct DatabaseObject {
    PyObject_HEAD DbState* st;
    PyObject* path;  // str
};

// Holds a database's BindingLock, and counts the operation as in progress.
class DbLock {
public:
    explicit DbLock(DbState* st) : st_(st) {
        st_->lock.acquire();
        st_->busy++;
    }
    ~DbLock() {
        st_->busy--;
        st_->lock.release();
    }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;

private:
    DbState* st_;
};

// True in a child of fork for a database the parent opened: it belongs to
// the parent, and the child never calls the engine on it but to free it.
// Nothing of such a database is locked either: its BindingLock may be held
// for good by a thread the fork did not copy. One load and a compare.
inline bool inherited(const DbState* st) { return vbind_forked_since(st->process); }

// Null after raising NotOpenError when the database is closed, or belongs
// to the process that forked this one.
inline vilnor_db_t openHandle(DatabaseObject* db) {
    if (inherited(db->st)) {
        raiseError(vilnor_error_not_opened, "Database belongs to another process");
        return nullptr;
    }
    if (db->st->handle) return db->st->handle;
    raiseError(vilnor_error_not_opened, "Database is closed");
    return nullptr;
}

// The engine handle of an open database, read only once its BindingLock is
// held: a close on another thread then cannot come between the check and
// the engine call, so no call reaches the engine with a closed handle. False
// (with NotOpenError set) when the database is closed or inherited, which
// is refused before the lock is taken.
class DbCall {
public:
    explicit DbCall(DatabaseObject* db) : st_(db->st) {
        if (inherited(st_)) {
            raiseError(vilnor_error_not_opened, "Database belongs to another process");
            return;
        }
        st_->lock.acquire();
        st_->busy++;
        locked_ = true;
        if (!(handle_ = st_->handle)) raiseError(vilnor_error_not_opened, "Database is closed");
    }
    ~DbCall() {
        if (locked_) {
            st_->busy--;
            st_->lock.release();
        }
    }
    DbCall(const DbCall&) = delete;
    DbCall& operator=(const DbCall&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }
    vilnor_db_t handle() const { return handle_; }

private:
    DbState* st_;
    bool locked_ = false;
    vilnor_db_t handle_ = nullptr;
};
// Frees what a forked child inherited of a database: the engine's copy
// (vilnor_close there writes nothing), its iterators, its names, and the
// parent's changes not yet stored, without a lock or a report.
void freeInherited(DatabaseObject* db);
// Raises ArgumentError, as the engine refuses changes, when the database
// is read-only; -1 then. For changes made to Objects, which reach the
// engine only at the next store.
int refuseReadOnly(DbState* st);
// A name the engine handed out, as str; cached by its address, which stays
// the same while the database is open (until a rollback).
PyObject* engineName(DatabaseObject* db, const char* name);
// After an engine call that may have collected: the collection may have
// freed objects and dropped indices the program still holds.
inline void afterCollection(DbState* st) {
    st->epoch++;
    st->collections++;
}
// After an engine call that may have started a collection by the threshold.
inline void afterAllocation(DbState* st) {
    if (st->gcThreshold != 0) afterCollection(st);
}
// Records an oid the engine just handed out: an object still known under it
// is one the engine had freed (by collection), so it is gone.
void adoptOid(DatabaseObject* db, vilnor_oid_t oid, bool isIndex);

extern PyTypeObject* DatabaseType;
int initDatabase(PyObject* module);
PyObject* openDatabase(PyObject* module, PyObject* args, PyObject* kwargs);

// ---- objects and indices -----------------------------------------------------------

enum : uint32_t {
    objLoaded = 1,   // className and fields hold the object's state
    objDead = 2,     // deleted, or its creation was rolled back
    objChanged = 4,  // changed since it was last stored: in DbState::changed
};

struct ObjectObject {
    PyObject_HEAD DatabaseObject* db;  // strong
    vilnor_oid_t oid;
    uint32_t flags;
    uint64_t createdIn;   // the transaction that allocated it, or 0
    uint64_t checked;     // the collections count when it was last known to exist
    PyObject* className;  // str, or null until loaded
    PyObject* fields;     // dict, or null until loaded
    PyObject* weakrefs;
};

struct IndexObject {
    PyObject_HEAD DatabaseObject* db;  // strong
    vilnor_oid_t oid;
    int keyType;
    bool unique;
    bool dead;         // dropped, or its creation was rolled back
    uint64_t changes;  // bumped by every change, for the iterations over it
    uint64_t createdIn;
    uint64_t checked;  // the collections count when it was last known to exist
    PyObject* weakrefs;
};

extern PyTypeObject* ObjectType;
extern PyTypeObject* IndexType;
extern PyTypeObject* RangeType;
extern PyTypeObject* TransactionType;
int initObject(PyObject* module);
int initIndex(PyObject* module);

inline bool isObject(PyObject* o) { return Py_TYPE(o) == ObjectType; }
inline bool isIndex(PyObject* o) { return Py_TYPE(o) == IndexType; }

// The Object or Index for an oid (None for 0): the one already alive, or a
// new one, asking the engine whether the oid is an index. New reference.
PyObject* wrapOid(DatabaseObject* db, vilnor_oid_t oid);
// A new, not yet loaded Object; it enters the database's live map. created:
// made by this transaction, so a rollback ends it.
ObjectObject* newObject(DatabaseObject* db, vilnor_oid_t oid, bool created = false);
IndexObject* newIndex(DatabaseObject* db, vilnor_oid_t oid, int keyType, bool unique, bool created = false);
// Loads the fields of an Object that is not loaded, or makes sure that a
// loaded one still exists after a collection; -1 with an exception set.
int loadObject(ObjectObject* obj);
// Asks the engine whether the Object's or Index's oid still holds it, when a
// collection may have run since it was last known to; one that is gone is
// marked so. -1 with ArgumentError (or a report of the engine) set. Called
// with the database's BindingLock held.
int checkCollected(ObjectObject* obj, vilnor_db_t h);
int checkCollected(IndexObject* idx, vilnor_db_t h);
// Writes the Object's fields back; -1 with an exception set.
int storeObject(ObjectObject* obj);
// Records a change made through a loaded Object, to be stored with the others.
void markChanged(ObjectObject* obj);
// Stores the changed Objects (under the database's BindingLock), with the
// engine's collection threshold held at 0 meanwhile, so that no collection
// runs before all of them are stored. -1 with an exception set; the Object
// that failed and those after it stay changed.
int storeChanged(DatabaseObject* db, vilnor_db_t h);
// Before an engine call that changes the database: when the engine collects
// on its own (gc_threshold set), the changed Objects are stored first, so a
// collection the call starts sees them. -1 with an exception set.
inline int beforeChange(DatabaseObject* db, vilnor_db_t h) {
    DbState* st = db->st;
    return st->gcThreshold != 0 && !st->changed.empty() ? storeChanged(db, h) : 0;
}
// Forgets the changes not stored (a rollback, a close that rolled back).
void dropChanged(DbState* st);
// Forgets one changed Object's change (stored, or dropped by the program).
void forgetChange(ObjectObject* obj);
// The oid a stored value of this database refers to; -1 for another kind
// of value or with an exception set (TypeError not set for other kinds).
enum class RefCheck { notReference, ok, error };
RefCheck referenceOid(DatabaseObject* db, PyObject* value, vilnor_oid_t& oid);
// Drops the index; -1 with an exception set.
int dropIndex(IndexObject* idx);
// Frees the engine iterators of open iterations (before a close).
void closeRanges(DbState* st);

// ---- values ------------------------------------------------------------------------

// Stores the fields (a dict of str to values) through a store handle begun
// by the caller. -1 with an exception set when a value cannot be stored; the
// handle is then spoiled, so that ending it stores nothing.
int storeFields(DatabaseObject* db, vilnor_store_t store, PyObject* fields);
// Walks a load handle to its end and gives the fields as a dict; null with
// an exception set (the handle is released all the same).
PyObject* loadFields(DatabaseObject* db, vilnor_load_t load);
// The fields of an object loaded in one call (vilnor_load_values).
PyObject* loadFields(DatabaseObject* db, const vilnor_values_t& loaded);
// A class or field name as the NUL-terminated UTF-8 the engine takes (lone
// surrogates as the bytes they stand for); owner keeps encoded bytes.
const char* nameBytes(PyObject* name, const char* what, Ref& owner);
// A stored string as str or bytes, by the database's string mode.
PyObject* storedString(DatabaseObject* db, const char* bytes, Py_ssize_t length);

// A key converted for an index of its key type: the bindings' shared value
// triple, whose string bytes owner keeps alive (they may be the key's own).
struct Key {
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    const void* data() const { return vbind_pointer(&value); }
    int size() const { return value.length; }

    vbind_value value = vbind_scalar(vilnor_int_type);
    Ref owner;
};
// Converts a Python key for an index of this key type; -1 with TypeError or
// OverflowError set.
int convertKey(DatabaseObject* db, int keyType, PyObject* key, Key& out);
// A key the engine handed out, as Python value.
PyObject* keyValue(DatabaseObject* db, int keyType, const void* data, int size);

}  // namespace vpy
