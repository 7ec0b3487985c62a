// The module: its per-thread state, errors, argument helpers and the calls
// on a database as a whole.
#include <cmath>
#include <new>
#include <unordered_set>

#include "addon.h"

namespace vnode {

// The per-thread slot that links the engine's error callback to JavaScript. Natives clear it
// before an engine call, the callback fills it during the call, and throwReport turns it into an
// exception afterwards. A stale report would be blamed on the next call, hence the clearing. Being
// thread-local, it keeps a worker's errors apart from the main thread's.
thread_local EngineReport lastReport;

void onEngineError(int errorClass, const char* message) {
    // The first report of a call is its cause; later ones follow from it.
    if (lastReport.errorClass == 0) {
        lastReport.errorClass = errorClass;
        // Only the pointer is kept, so the engine's text has to stay readable until the report is
        // thrown.
        lastReport.message = message;
    }
}

// The form open() installs as the engine's handler. The context is ignored because the report goes
// to the calling thread's slot.
void onEngineErrorWithContext(void*, int errorClass, const char* message) { onEngineError(errorClass, message); }

namespace {

// What one JavaScript environment (the main thread or a worker) holds: the
// error constructor index.js hands over, and its open databases, which are
// rolled back and closed when the environment ends without closing them.
struct Module {
    // Null until setup() runs; throwError then falls back to a plain Error.
    napi_ref makeError = nullptr;
    // Pointers that are not owned: the finalizer of the JavaScript handle deletes each Db. open()
    // inserts; close() and finalizeDb erase.
    std::unordered_set<Db*> open;
};

// Tells a database handle from any other external.
const napi_type_tag dbTag = {0x76696c6e6f72db01ull, 0x6e6f64652d616464ull};

Module* moduleOf(napi_env env) {
    void* data = nullptr;
    napi_get_instance_data(env, &data);
    return static_cast<Module*>(data);
}

// What a host that lost its database gets: a rollback, as a crash gives, and
// the file closed. Nothing of the environment is touched.
void abandon(Db* db) {
    // The iterators and caches go while the engine handle is still open.
    db->release();
    // Makes a second call harmless: when cleanupModule has already abandoned a database,
    // finalizeDb does not close it again.
    if (!db->handle) return;
    vilnor_db_t h = db->handle;
    db->handle = nullptr;
    clearReport();
    // The rollback has to come first, since closing commits what is pending.
    vilnor_rollback(h);
    vilnor_close(h);
    // No JavaScript caller is waiting for these errors, so they are dropped rather than left for
    // the next call on this thread.
    clearReport();
}

// Runs before the environment's own teardown, while nothing is freed yet.
void cleanupModule(void* data) {
    auto* module = static_cast<Module*>(data);
    // The Db objects themselves survive this loop. Their finalizers delete them later and find the
    // handle already null.
    for (Db* db : module->open) abandon(db);
    module->open.clear();
}

void finalizeModule(napi_env, void* data, void*) { delete static_cast<Module*>(data); }

// Runs when the handle is collected or the environment ends. A handle still set means nobody
// called close(), so uncommitted work is rolled back.
void finalizeDb(napi_env env, void* data, void*) {
    auto* db = static_cast<Db*>(data);
    if (db->handle) {
        for (auto& [oid, ref] : db->live) napi_delete_reference(env, ref);
        db->live.clear();
        abandon(db);
        // Without this the cleanup hook would visit a deleted Db.
        if (Module* module = moduleOf(env)) module->open.erase(db);
    }
    delete db;
}

}  // namespace

// Returns nullptr on each path, so a native can return its result directly. It tries the
// registered makeError first and uses a plain Error, without class or detail, if any step of that
// fails.
napi_value throwError(napi_env env, int errorClass, const char* message, const char* detail) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    // An exception already on its way is the earlier cause and is kept.
    if (pending) return nullptr;
    Module* module = moduleOf(env);
    napi_value make, args[3], error;
    // A null detail becomes undefined as the third argument.
    if (module && module->makeError && napi_get_reference_value(env, module->makeError, &make) == napi_ok && make &&
        napi_create_int32(env, errorClass, &args[0]) == napi_ok &&
        napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &args[1]) == napi_ok &&
        (detail ? napi_create_string_utf8(env, detail, NAPI_AUTO_LENGTH, &args[2])
                : napi_get_undefined(env, &args[2])) == napi_ok) {
        napi_value global;
        napi_get_global(env, &global);
        if (napi_call_function(env, global, make, 3, args, &error) == napi_ok) {
            napi_throw(env, error);
            return nullptr;
        }
        // The call failed. If makeError itself threw, its exception is left to propagate instead
        // of being replaced.
        napi_is_exception_pending(env, &pending);
        if (pending) return nullptr;
    }
    napi_throw_error(env, nullptr, message);
    return nullptr;
}

// Tells the caller whether an exception was raised, so it can stop before building a result. Class
// 0 stands for no report.
bool throwReport(napi_env env) {
    if (lastReport.errorClass == 0) return false;
    // Copied and cleared before throwing, because throwError runs JavaScript, which may call back
    // into this module and reuse the slot.
    EngineReport report = lastReport;
    clearReport();
    throwError(env, report.errorClass, report.message ? report.message : "Unknown error");
    return true;
}

// For calls whose result says they failed: the engine's own report wins, and the given class and
// message serve only when there is none.
napi_value throwFailure(napi_env env, int errorClass, const char* message) {
    if (!throwReport(env)) throwError(env, errorClass, message);
    return nullptr;
}

napi_value throwType(napi_env env, const char* message) {
    napi_throw_type_error(env, nullptr, message);
    return nullptr;
}

napi_value throwRange(napi_env env, const char* message) {
    napi_throw_range_error(env, nullptr, message);
    return nullptr;
}

// One bit per oid, in 64-bit words: oid 200 is word 3 (200 >> 6), bit 8 (200 & 63).
void Db::setPlain(vilnor_oid_t oid, bool plain) {
    size_t w = oid >> 6;
    if (w >= plainOids.size()) {
        // A bit beyond the end already reads as not plain, so clearing it needs no memory.
        if (!plain) return;
        try {
            // At least doubles, so rising oids do not resize each time. With 4 words, oid 1000
            // needs word 15 and gives max(16, 8) = 16 words; oid 1024 then gives max(17, 32) = 32.
            // New words start at zero.
            plainOids.resize(std::max(w + 1, 2 * plainOids.size()));
        } catch (const std::bad_alloc&) {
            return;  // only a cache
        }
    }
    uint64_t bit = uint64_t(1) << (oid & 63);
    plainOids[w] = plain ? plainOids[w] | bit : plainOids[w] & ~bit;
}

// Drops what is only valid with the open handle. The references in live are left out because
// deleting them needs an environment; close() and finalizeDb do that themselves.
void Db::release() {
    iterators.clear();
    forgetNames();
    plainOids.clear();
}

// Accepts a closed database too, which lets close() be called twice. Natives that need the engine
// go through openDb.
Db* anyDb(napi_env env, napi_value handle) {
    bool tagged = false;
    void* data = nullptr;
    // The tag is checked before the pointer is read, since an external made by another addon would
    // otherwise be cast to Db.
    if (napi_check_object_type_tag(env, handle, &dbTag, &tagged) != napi_ok || !tagged ||
        napi_get_value_external(env, handle, &data) != napi_ok) {
        throwType(env, "not a database handle");
        return nullptr;
    }
    return static_cast<Db*>(data);
}

Db* openDb(napi_env env, napi_value handle) {
    Db* db = anyDb(env, handle);
    if (db && !db->handle) {
        throwError(env, vilnor_error_not_opened, "Database is closed");
        return nullptr;
    }
    return db;
}

// Reads a double and checks it, because N-API's own uint32 conversion would wrap or truncate
// silently. Here -1, 1.5 and 4294967296 raise a RangeError, and NaN fails too because the range
// test is written as a negation.
bool getU32(napi_env env, napi_value v, uint32_t& out) {
    double d;
    if (napi_get_value_double(env, v, &d) != napi_ok || !(d >= 0 && d <= 4294967295.0) || d != std::floor(d)) {
        throwRange(env, "an oid is an integer from 0 to 2**32 - 1");
        return false;
    }
    out = uint32_t(d);
    return true;
}

// Gives a view into the Buffer's own memory, not a copy, so it is good only while the Buffer is
// alive.
bool getBytes(napi_env env, napi_value v, uint8_t*& data, size_t& size) {
    void* p = nullptr;
    if (napi_get_buffer_info(env, v, &p, &size) != napi_ok) {
        throwType(env, "expected a Buffer");
        return false;
    }
    data = static_cast<uint8_t*>(p);
    return true;
}

// A double holds every 32-bit oid exactly.
napi_value number(napi_env env, double v) {
    napi_value r;
    napi_create_double(env, v, &r);
    return r;
}

napi_value undefinedValue(napi_env env) {
    napi_value r;
    napi_get_undefined(env, &r);
    return r;
}

napi_value boolean(napi_env env, bool v) {
    napi_value r;
    napi_get_boolean(env, v, &r);
    return r;
}

void setFunction(napi_env env, napi_value exports, const char* name, napi_callback cb) {
    napi_value fn;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn);
    napi_set_named_property(env, exports, name, fn);
}

namespace {

// setup(makeError): the function that makes a VilnorError of a class.
napi_value setup(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Module* module = moduleOf(env);
    // A repeated setup() replaces the function; the earlier reference would leak otherwise.
    if (module->makeError) napi_delete_reference(env, module->makeError);
    // The count of 1 keeps the function alive for as long as the module refers to it.
    napi_create_reference(env, a[0], 1, &module->makeError);
    return nullptr;
}

// The report of a failed open, with the reason the engine kept for it
// ("PATH: locked by another process"), as a VilnorError with its detail.
napi_value throwOpenFailure(napi_env env) {
    const char* message = nullptr;
    const char* detail = nullptr;
    int errorClass = vilnor_last_error(nullptr, &message, &detail);
    // What the handler caught takes precedence for class and message, while the detail still comes
    // from vilnor_last_error.
    if (lastReport.errorClass != 0) {
        errorClass = lastReport.errorClass;
        message = lastReport.message;
    }
    clearReport();
    if (errorClass == 0) return throwError(env, vilnor_error_open, "Failed to open the database");
    return throwError(env, errorClass, message ? message : "Failed to open the database", detail);
}

// open(path, poolSize, readonly, lockWaitMs, shared): a database handle.
napi_value open(napi_env env, napi_callback_info info) {
    Args<5> a;
    if (!a.get(env, info)) return nullptr;
    // A null buffer makes the call return the length in bytes, without the terminator.
    size_t length = 0;
    if (napi_get_value_string_utf8(env, a[0], nullptr, 0, &length) != napi_ok)
        return throwType(env, "path is a string");
    std::string path(length, '\0');
    // The size includes the terminator, which lands in the string's own closing position: "a.db"
    // has length 4 and passes 5.
    napi_get_value_string_utf8(env, a[0], path.data(), length + 1, &length);
    // c_str() would end at an embedded NUL, and a different file would be opened.
    if (path.find('\0') != std::string::npos) return throwType(env, "path must not contain a NUL character");
    vilnor_open_options_t options{};
    options.size = sizeof options;
    bool readonly = false, shared = false;
    if (!getU32(env, a[1], options.pool_size) || napi_get_value_bool(env, a[2], &readonly) != napi_ok ||
        !getU32(env, a[3], options.lock_wait_ms) || napi_get_value_bool(env, a[4], &shared) != napi_ok)
        return nullptr;
    options.flags = (readonly ? vilnor_open_readonly : 0) | (shared ? vilnor_open_shared : 0);
    options.handler = onEngineErrorWithContext;
    // Without nothrow, a C++ exception would leave a native called from JavaScript.
    auto* db = new (std::nothrow) Db;
    if (!db) return throwRange(env, "out of memory");
    clearReport();
    db->handle = vilnor_open_ex(path.c_str(), &options);
    if (!db->handle) {
        delete db;
        return throwOpenFailure(env);
    }
    clearReport();
    db->env = env;
    napi_value handle;
    // From here the external owns db and finalizeDb deletes it.
    if (napi_create_external(env, db, finalizeDb, nullptr, &handle) != napi_ok) {
        // No external means no finalizer, so the database is closed and deleted by hand.
        abandon(db);
        delete db;
        return throwRange(env, "out of memory");
    }
    // anyDb refuses a handle without this tag.
    napi_type_tag_object(env, handle, &dbTag);
    moduleOf(env)->open.insert(db);
    return handle;
}

// version(): the version of the engine library that runs.
napi_value version(napi_env env, napi_callback_info) {
    napi_value r;
    napi_create_string_utf8(env, vilnor_version(nullptr, nullptr, nullptr), NAPI_AUTO_LENGTH, &r);
    return r;
}

// close(h): commits and closes. Closing a closed database does nothing.
napi_value close(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = anyDb(env, a[0]);
    if (!db || !db->handle) return nullptr;
    db->release();
    // Has to happen here: once the handle is null, finalizeDb skips the references.
    for (auto& [oid, ref] : db->live) napi_delete_reference(env, ref);
    db->live.clear();
    moduleOf(env)->open.erase(db);
    vilnor_db_t h = db->handle;
    // Cleared before the engine closes, so the database counts as closed even when vilnor_close
    // reports an error.
    db->handle = nullptr;
    clearReport();
    vilnor_close(h);
    throwReport(env);
    return nullptr;
}

// Unlike rollback and refresh, this keeps the cached names and plain oids.
napi_value commit(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    if (!db) return nullptr;
    clearReport();
    vilnor_commit(db->handle);
    throwReport(env);
    return nullptr;
}

// refresh(h): true when a reader beside a writer moved to a later commit,
// after which names and oids may stand for something else.
napi_value refresh(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    if (!db) return nullptr;
    clearReport();
    int moved = vilnor_refresh(db->handle);
    // The caches are dropped before the report is looked at, so an error cannot leave stale
    // entries.
    if (moved) {
        db->forgetNames();
        db->plainOids.clear();
    }
    if (throwReport(env)) return nullptr;
    napi_value result;
    napi_get_boolean(env, moved != 0, &result);
    return result;
}

// rollback(h): what the transaction named may now name something else.
napi_value rollback(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    if (!db) return nullptr;
    clearReport();
    vilnor_rollback(db->handle);
    db->forgetNames();
    db->plainOids.clear();
    throwReport(env);
    return nullptr;
}

napi_value gc(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    if (!db) return nullptr;
    clearReport();
    vilnor_gc(db->handle);
    throwReport(env);
    return nullptr;
}

// The new size of the file in bytes (at most 4 GiB: exact as a double).
napi_value compact(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    if (!db) return nullptr;
    clearReport();
    const int64_t end = vilnor_compact(db->handle, nullptr, nullptr);
    if (throwReport(env)) return nullptr;
    napi_value result;
    napi_create_double(env, double(end), &result);
    return result;
}

napi_value setGcThreshold(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    int32_t bytes;
    if (!db) return nullptr;
    if (napi_get_value_int32(env, a[1], &bytes) != napi_ok)
        return throwRange(env, "gcThreshold is a number of bytes from -2**31 to 2**31 - 1");
    vilnor_set_gc_threshold(db->handle, bytes);
    return nullptr;
}

// setCommitFlushes(h, n): 1 or 2 flushes per commit (include/vilnor.h).
napi_value setCommitFlushes(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t flushes;
    // The order matters: when openDb fails it has already thrown, and the argument is not
    // examined.
    if (!db || !getU32(env, a[1], flushes)) return nullptr;
    clearReport();
    vilnor_set_commit_flushes(db->handle, int(flushes));
    throwReport(env);
    return nullptr;
}

napi_value getRoot(napi_env env, napi_callback_info info) {
    Args<1> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    if (!db) return nullptr;
    return number(env, vilnor_get_root_object(db->handle));
}

napi_value setRoot(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    if (!db || !getU32(env, a[1], oid)) return nullptr;
    clearReport();
    vilnor_set_root_object(db->handle, oid);
    throwReport(env);
    return nullptr;
}

// deallocate(h, oid)
napi_value deallocate(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    if (!db || !getU32(env, a[1], oid)) return nullptr;
    clearReport();
    vilnor_deallocate_object(db->handle, oid);
    throwReport(env);
    return nullptr;
}

// lookup(h, oid): the wrapper alive for the oid; else -1 for an oid that
// does not name an index, or the index's key type plus 8 when it is unique.
napi_value lookup(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    if (!db || !getU32(env, a[1], oid)) return nullptr;
    // Handing back the living wrapper keeps one JavaScript object per oid and spares an engine
    // call.
    if (napi_value w = db->wrapper(env, oid)) return w;
    // Only misses are cached; an oid that names an index is asked about each time.
    if (db->isPlain(oid)) return number(env, -1);
    int keyType = 0, unique = 0;
    clearReport();
    // Key type 5 gives 5, or 13 when unique.
    if (vilnor_get_index_info(db->handle, oid, &keyType, &unique)) return number(env, keyType + (unique ? 8 : 0));
    // Not being an index is an ordinary answer here, so whatever the engine reported is discarded.
    clearReport();
    db->setPlain(oid, true);
    return number(env, -1);
}

// isIndex(h, oid): the key type of the index under the oid, plus 8 when it
// is unique; -1 when the oid names no index.
napi_value isIndex(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    if (!db || !getU32(env, a[1], oid)) return nullptr;
    // Asks the engine directly, past both the living wrappers and the plain-oid cache.
    int keyType = 0, unique = 0;
    clearReport();
    int found = vilnor_get_index_info(db->handle, oid, &keyType, &unique);
    clearReport();
    return number(env, found ? keyType + (unique ? 8 : 0) : -1);
}

}  // namespace

// The references are weak, so an entry can outlive its object. A collected one is removed here and
// counts as absent.
napi_value Db::wrapper(napi_env env, vilnor_oid_t oid) {
    auto found = live.find(oid);
    if (found == live.end()) return nullptr;
    napi_value w = nullptr;
    napi_get_reference_value(env, found->second, &w);
    if (w) return w;
    napi_delete_reference(env, found->second);
    live.erase(found);
    return nullptr;
}

// Replaces the oid's entry with a weak reference to wrapper. On failure an exception is set and
// the oid is left without an entry, the old one being gone by then.
bool Db::remember(napi_env env, vilnor_oid_t oid, napi_value wrapper, napi_value& previous) {
    previous = nullptr;
    auto found = live.find(oid);
    if (found != live.end()) {
        // Read before the reference is deleted; the value obtained then keeps the object alive for
        // the rest of the native call.
        napi_get_reference_value(env, found->second, &previous);
        napi_delete_reference(env, found->second);
        // emplace would keep an existing entry, so the old one has to go first.
        live.erase(found);
    }
    if (live.size() >= sweepAt) {
        // Wrappers that were collected leave their entries behind.
        for (auto it = live.begin(); it != live.end();) {
            napi_value w = nullptr;
            napi_get_reference_value(env, it->second, &w);
            if (w) {
                ++it;
            } else {
                napi_delete_reference(env, it->second);
                it = live.erase(it);
            }
        }
        // The next sweep waits until the map has doubled, which keeps the cost per insertion low:
        // 3000 survivors set the limit to 6000, and 1000 set it to 4096.
        sweepAt = std::max<size_t>(4096, 2 * live.size());
    }
    napi_ref ref;
    // A count of 0 makes the reference weak, so the map does not keep wrappers from being
    // collected.
    if (napi_create_reference(env, wrapper, 0, &ref) != napi_ok) {
        throwRange(env, "out of memory");
        return false;
    }
    try {
        live.emplace(oid, ref);
    } catch (const std::bad_alloc&) {
        // The map did not take the reference, so nothing else would free it.
        napi_delete_reference(env, ref);
        throwRange(env, "out of memory");
        return false;
    }
    return true;
}

namespace {

// remember(h, oid, wrapper): the wrapper becomes the one of the oid; gives
// the one it replaces, if that is still alive.
napi_value remember(napi_env env, napi_callback_info info) {
    Args<3> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    napi_value previous;
    if (!db || !getU32(env, a[1], oid) || !db->remember(env, oid, a[2], previous)) return nullptr;
    // Undefined covers both an oid with no entry and one whose wrapper was collected.
    return previous ? previous : undefinedValue(env);
}

}  // namespace

napi_value defineDatabase(napi_env env, napi_value exports) {
    auto* module = new Module;
    // Comes before the exports, since the natives reach the module through the instance data. The
    // finalizer given here frees it.
    napi_set_instance_data(env, module, finalizeModule, nullptr);
    // Closes databases left open while the environment is ending.
    napi_add_env_cleanup_hook(env, cleanupModule, module);
    setFunction(env, exports, "setup", setup);
    setFunction(env, exports, "open", open);
    setFunction(env, exports, "version", version);
    setFunction(env, exports, "close", close);
    setFunction(env, exports, "commit", commit);
    setFunction(env, exports, "rollback", rollback);
    setFunction(env, exports, "refresh", refresh);
    setFunction(env, exports, "gc", gc);
    setFunction(env, exports, "compact", compact);
    setFunction(env, exports, "setGcThreshold", setGcThreshold);
    setFunction(env, exports, "setCommitFlushes", setCommitFlushes);
    setFunction(env, exports, "getRoot", getRoot);
    setFunction(env, exports, "setRoot", setRoot);
    setFunction(env, exports, "deallocate", deallocate);
    setFunction(env, exports, "lookup", lookup);
    setFunction(env, exports, "isIndex", isIndex);
    setFunction(env, exports, "remember", remember);
    return exports;
}

}  // namespace vnode

// Runs once for each environment that loads the addon, so each worker gets a Module of its own.
NAPI_MODULE_INIT() {
    vnode::defineDatabase(env, exports);
    vnode::defineRecords(env, exports);
    vnode::defineIndices(env, exports);
    return exports;
}
