// The exported functions for databases, objects, records and collection.
// Every export contains the engine's exceptions (exports.h); those that
// touch the file or the object index hold the database lock for the call.
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "api/exports.h"
#include "objects/record.h"
#include "os/file.h"
#include "vilnor.h"

namespace {

// Values whose pointer the writer reads must have one.
bool validValue(int type, const void* value, int length) {
    if (type < dbObjectType || type > dbMapType) return false;
    if (type <= dbRealType) return value != nullptr;
    if (length < 0) return false;
    return type != dbStringType || length == 0 || value != nullptr;
}

void appendChecked(dbStoreHandle* h, int type, const void* value, int length) {
    if (!validValue(type, value, length)) {
        h->failed = true;
        return;
    }
    h->countElement(type, length);
    try {
        h->appendValue(type, value, length);
    } catch (const std::bad_alloc&) {
        h->outOfMemory = true;
    }
}

// Reported through the handle's last database when that still lives.
[[gnu::cold, gnu::noinline]] void reportEndedStoreHandle(dbStoreHandle* h) {
    const char* message = "Store handle was already ended";
    if (dbRegistry::contains(h->db)) {
        dbContainVoid(h->db, [&] {
            dbCriticalSection cs(*h->db);
            h->db->reportError(dbArgumentError, message);
        });
    } else {
        dbErrorReporter::report(nullptr, dbArgumentError, message);
    }
}

// A load handle of a database that a forked child inherited is refused like
// the database; the handle knows its owner, so the check reads no more than
// the handle and one word of the process.
inline bool inheritedLoad(dbLoadHandle* l) {
    if (l->ownerGeneration == dbProcess::generation()) [[likely]]
        return false;
    dbRefuseInherited(l->db);
    return true;
}

// A load handle kept for reuse after its end must not be walked or ended
// again; reported as for store handles, through its last database while
// that lives.
[[gnu::cold, gnu::noinline]] void reportEndedLoadHandle(dbLoadHandle* l) {
    const char* message = "Load handle was already ended";
    if (dbRegistry::contains(l->db)) {
        dbContainVoid(l->db, [&] {
            dbCriticalSection cs(*l->db);
            l->db->reportError(dbArgumentError, message);
        });
    } else {
        dbErrorReporter::report(nullptr, dbArgumentError, message);
    }
}

// The handle of a load that the calls may go on with: not ended, and not
// one a forked child inherited.
inline bool usableLoad(dbLoadHandle* l) {
    if (l->state != dbLoadHandle::inUse) [[unlikely]] {
        reportEndedLoadHandle(l);
        return false;
    }
    return !inheritedLoad(l);
}

// Ends a load: the view is let go under the lock (in a forked child it is
// abandoned, the child's copy of the pool untouched) and the handle released.
void endLoad(dbLoadHandle* l) {
    if (l->ownerGeneration != dbProcess::generation()) {
        l->view.abandon();
    } else if (!l->view.holdsPage()) {
        l->view.reset();  // the mapped file's or the handle's own bytes
    } else {
        dbDatabase* db = l->db;
        dbContainVoid(db, [&] {
            dbCriticalSection cs(*db);
            l->view.reset();
        });
    }
    dbLoadHandle::release(l);
}

// A handle that was ended already is kept for reuse: it must not be filled
// or released again.
inline bool endedStoreHandle(dbStoreHandle* h) {
    if (h->state == dbStoreHandle::inUse) return false;
    reportEndedStoreHandle(h);
    return true;
}

void endStore(dbDatabase* db, dbStoreHandle* h) {
    if (h->outOfMemory) {
        db->reportError(dbOutOfSpace, "Out of memory");
        return;
    }
    if (h->failed) {
        db->reportError(dbArgumentError, "Invalid value in stored object");
        return;
    }
    // A record whose counts do not match its values would read back with
    // values under the wrong fields, or past its end.
    if (const char* problem = h->orderProblem()) {
        db->reportError(dbArgumentError, problem);
        return;
    }
    if (dbRefusal refused = db->storeHostObject(h->oid, h->nameList.begin(), h->nameList.size(), h->record.begin(),
                                                uint32_t(h->record.size()))) {
        db->reportError(dbArgumentError, refused.message);
    }
}

// ---- opening ----------------------------------------------------------------

// What an open asks for, from vilnor_open or vilnor_open_ex.
struct dbOpenRequest {
    unsigned poolBytes = 0;
    bool readOnly = false;
    bool shared = false;
    unsigned lockWaitMs = 0;
    vilnor_error_handler_t handler = nullptr;
    vilnor_error_handler_ex_t contextHandler = nullptr;
    void* context = nullptr;
};

// The failure of the last open that failed on this thread, for
// vilnor_last_error(NULL, ...). An open reports into it directly, so that its
// handler may ask, and only a report changes it: a successful open leaves the
// last failure as it was. Made at the first open; null when that memory
// could not be had, and the failures are then not kept.
thread_local std::unique_ptr<dbLastError> lastOpenFailure;

dbLastError* openFailureRecord() {
    if (!lastOpenFailure) lastOpenFailure.reset(new (std::nothrow) dbLastError);
    return lastOpenFailure.get();
}

// Reports a failure of the open before any database exists.
void refuseOpen(const dbOpenRequest& request, const char* message, const char* detail = nullptr) {
    dbErrorReporter reporter(request.handler);
    if (request.contextHandler) reporter.setHandler(request.contextHandler, request.context);
    reporter.keepLastIn(openFailureRecord());
    reporter.report(dbOpenError, message, detail);
}

// What is wrong with the options, or null. A caller built against a later
// version may pass a larger structure; its fields that this version does not
// know must be zero (asking for nothing), or the open is refused.
const char* checkOptions(const vilnor_open_options_t& options) {
    const char* wrong = "Invalid open options";
    if (options.size < sizeof(vilnor_open_options_t)) return wrong;
    if (options.flags & ~int(vilnor_open_readonly | vilnor_open_shared)) return wrong;
    const byte* more = reinterpret_cast<const byte*>(&options) + sizeof(vilnor_open_options_t);
    for (size_t i = 0; i < options.size - sizeof(vilnor_open_options_t); i++)
        if (more[i] != 0) return wrong;
    return nullptr;
}

vilnor_db_t openDatabase(const char* path, const dbOpenRequest& request) {
    if (!path) {
        refuseOpen(request, "Failed to create database file", "no path given");
        return nullptr;
    }
    unsigned poolBytes = request.poolBytes ? request.poolBytes : dbDatabase::defaultPoolBytes;
    // Memory that runs out while the database is made or opened fails the
    // open like any other reason, and is reported like one.
    const char* noMemory = "Not enough memory to open the database";
    dbDatabase* db = nullptr;
    try {
        db = new dbDatabase(request.readOnly ? 0 : 1, request.handler, poolBytes / unsigned(dbPageSize));
    } catch (const std::bad_alloc&) {
        refuseOpen(request, noMemory);
        return nullptr;
    }
    if (request.contextHandler) db->setErrorHandler(request.contextHandler, request.context);
    db->setLockWait(request.lockWaitMs);
    // A read-only open of a file that was not closed cleanly reads the last
    // committed state as it is, since it may recover nothing.
    int attributes = request.readOnly ? dbDatabase::inspectCommitted : 0;
    if (request.shared) attributes |= dbDatabase::shareWithReaders;
    db->keepReportsIn(openFailureRecord());
    bool ok = dbContain(db, false, [&] {
        try {
            return db->open(path, attributes);
        } catch (const std::bad_alloc&) {
            db->reportError(dbOpenError, noMemory);
            return false;
        }
    });
    if (!ok) {
        delete db;
        return nullptr;
    }
    db->keepReportsIn(nullptr);
    return db;
}

}  // namespace

extern "C" {

vilnor_db_t vilnor_open(const char* path, unsigned pool_size, vilnor_error_handler_t handler) {
    dbOpenRequest request;
    request.poolBytes = pool_size;
    request.handler = handler;
    return openDatabase(path, request);
}

vilnor_db_t vilnor_open_ex(const char* path, const vilnor_open_options_t* options) {
    dbOpenRequest request;
    if (options) {
        if (const char* wrong = checkOptions(*options)) {
            // The handler is not to be trusted when the size is wrong.
            if (options->size >= sizeof(vilnor_open_options_t)) {
                request.contextHandler = options->handler;
                request.context = options->context;
            }
            refuseOpen(request, wrong);
            return nullptr;
        }
        request.poolBytes = options->pool_size;
        request.readOnly = (options->flags & vilnor_open_readonly) != 0;
        request.shared = (options->flags & vilnor_open_shared) != 0;
        request.lockWaitMs = options->lock_wait_ms;
        request.contextHandler = options->handler;
        request.context = options->context;
    }
    return openDatabase(path, request);
}

void vilnor_close(vilnor_db_t h) {
    if (h && !dbRegistry::contains(h) && dbRegistry::inherited(h)) {
        // A forked child's copy: its memory and mapping go, and nothing
        // else: no commit, no write, no flush, the lock left to the parent.
        delete static_cast<dbDatabase*>(h);
        return;
    }
    dbDatabase* db = dbLiveDatabase(h);
    if (!db) return;
    dbContainVoid(db, [&] { db->close(); });
    delete db;
}

int vilnor_last_error(vilnor_db_t h, const char** message, const char** detail) {
    if (message) *message = nullptr;
    if (detail) *detail = nullptr;
    if (!h) return lastOpenFailure ? lastOpenFailure->read(message, detail) : 0;
    // A question about reports makes none of its own.
    if (!dbRegistry::contains(h)) {
        bool inherited = dbRegistry::inherited(h);
        if (message) *message = inherited ? "Database belongs to another process" : "Invalid database handle";
        return inherited ? dbNotOpened : dbArgumentError;
    }
    auto* db = static_cast<dbDatabase*>(h);
    return dbContain(db, 0, [&] {
        dbCriticalSection cs(*db);
        return db->lastReport().read(message, detail);
    });
}

int vilnor_refresh(vilnor_db_t h) {
    // Not refused when the writer evicted the reader: this is its way back.
    dbDatabase* db = dbLiveDatabase(h);
    if (!db) return 0;
    // Only a reader beside a writer process has anything to move to; the
    // others answer at once, beside the commits of their own process.
    bool nothingToMove = dbContain(db, false, [&] {
        dbSharedSection section(*db);
        return db->isOpenForReading() && db->maySharedRead();
    });
    if (nothingToMove) return 0;
    return dbContain(db, 0, [&] {
        dbCriticalSection cs(*db);
        if (!db->isOpen()) {
            db->reportError(dbNotOpened, "Database not opened");
            return 0;
        }
        return db->refresh();
    });
}

int vilnor_backup(vilnor_db_t h, const char* path, int flags) {
    return dbExport<dbExportKind::reads>(h, 0, [&](dbDatabase* db) {
        if (!path || (flags & ~int(vilnor_backup_compact))) {
            db->reportError(dbArgumentError, "Invalid backup arguments");
            return 0;
        }
        if (dbRefusal refused = db->backup(path, (flags & vilnor_backup_compact) != 0)) {
            db->reportError(dbArgumentError, refused.message);
            return 0;
        }
        return 1;
    });
}

void vilnor_end_read(vilnor_db_t h) {
    dbDatabase* db = dbLiveDatabase(h);
    if (!db) return;
    dbContainVoid(db, [&] {
        dbCriticalSection cs(*db);
        if (db->isOpen()) db->endRead();
    });
}

void vilnor_commit(vilnor_db_t h) {
    dbExportVoid(h, [](dbDatabase* db) { db->commit(); });
}

void vilnor_rollback(vilnor_db_t h) {
    dbExportVoid(h, [](dbDatabase* db) { db->rollback(); });
}

vilnor_oid_t vilnor_get_root_object(vilnor_db_t h) {
    // Under the lock, as setting it is: the root is state of the working
    // root that another thread's commit or rollback may change meanwhile.
    return dbExport<dbExportKind::reads>(h, vilnor_oid_t(0), [](dbDatabase* db) { return db->getRootObject(); });
}

void vilnor_set_root_object(vilnor_db_t h, vilnor_oid_t oid) {
    // Takes the lock: setting the root is a change like any other, and the
    // first change of a transaction writes page 0.
    dbExportVoid(h, [&](dbDatabase* db) { db->setRootObject(oid); });
}

vilnor_oid_t vilnor_allocate_object(vilnor_db_t h) {
    return dbExport(h, vilnor_oid_t(0), [](dbDatabase* db) { return db->allocateId(); });
}

void vilnor_deallocate_object(vilnor_db_t h, vilnor_oid_t oid) {
    dbExportVoid(h, [&](dbDatabase* db) {
        if (dbRefusal refused = db->freeHostObject(oid)) db->reportError(dbArgumentError, refused.message);
    });
}

vilnor_store_t vilnor_begin_store_object(vilnor_db_t h, vilnor_oid_t oid, const char* class_name) {
    dbDatabase* db = dbLiveDatabase(h);
    if (!db || !class_name) return nullptr;
    auto* s = dbStoreHandle::make();
    if (s) {
        s->oid = oid;
        s->db = db;
        s->record.append(8);
        try {
            s->nameList.appendText(class_name);
            return s;
        } catch (const std::bad_alloc&) {
            dbStoreHandle::release(s);
        }
    }
    // Reported as the end call would report it; the handler expects the lock.
    dbContainVoid(db, [&] {
        dbCriticalSection cs(*db);
        db->reportError(dbOutOfSpace, "Out of memory");
    });
    return nullptr;
}

void vilnor_store_object_field(vilnor_store_t hs, const char* field_name, int type, const void* value, int length) {
    auto* s = static_cast<dbStoreHandle*>(hs);
    if (!s || endedStoreHandle(s)) return;
    if (!field_name || !validValue(type, value, length)) {
        s->failed = true;
        return;
    }
    s->countField(type, length);
    try {
        s->nameList.appendText(field_name);
        s->appendValue(type, value, length);
    } catch (const std::bad_alloc&) {
        s->outOfMemory = true;
    }
}

void vilnor_store_array_element(vilnor_store_t hs, int type, const void* value, int length) {
    auto* s = static_cast<dbStoreHandle*>(hs);
    if (s && !endedStoreHandle(s)) appendChecked(s, type, value, length);
}

void vilnor_store_map_entry(vilnor_store_t hs, int key_type, const void* key, int key_length, int value_type,
                            const void* value, int value_length) {
    auto* s = static_cast<dbStoreHandle*>(hs);
    if (!s || endedStoreHandle(s)) return;
    appendChecked(s, key_type, key, key_length);
    appendChecked(s, value_type, value, value_length);
}

void vilnor_end_store_object(vilnor_store_t hs) {
    auto* s = static_cast<dbStoreHandle*>(hs);
    if (!s || endedStoreHandle(s)) return;
    dbExportVoid(s->db, [&](dbDatabase* db) { endStore(db, s); });
    dbStoreHandle::release(s);
}

vilnor_load_t vilnor_begin_load_object(vilnor_db_t h, vilnor_oid_t oid) {
    // The handle of a load of the record at [record, end): its view must
    // hold the record already.
    auto start = [](dbDatabase* db, dbReadView& view, const byte* record, dbClassDescriptor* desc) -> vilnor_load_t {
        auto* l = dbLoadHandle::make();
        if (!l) return nullptr;
        uint32_t size;
        memcpy(&size, record + 4, sizeof size);
        if (size <= sizeof l->copy) {
            // Walked in the handle's copy (a longer record's view is a copy
            // of its own already).
            memcpy(l->copy, record, size);
            record = l->copy;
            view.reset();
        }
        l->view = std::move(view);
        l->desc = desc;
        l->position = record + 8;
        l->end = record + size;
        l->db = db;
        l->ownerGeneration = db->owningGeneration();
        return l;
    };
    return dbSharedReadExport(
        h, vilnor_load_t(nullptr),
        [&](dbDatabase* db, vilnor_load_t& result) {
            // A committed record is walked where the mapped file holds it.
            dbClassDescriptor* desc;
            byte* copy;
            const byte* record = db->lendCommittedRecord(oid, desc, copy);
            if (!record) return false;
            dbReadView view;
            if (copy) {
                view.own(copy);
            } else {
                view.lend(record);
            }
            result = start(db, view, record, desc);
            return result != nullptr;
        },
        [&](dbDatabase* db) -> vilnor_load_t {
            dbReadView view;
            const byte* record;
            dbClassDescriptor* desc;
            if (dbRefusal refused = db->loadHostObject(view, oid, record, desc)) {
                db->reportError(dbArgumentError, refused.message);
                return nullptr;
            }
            vilnor_load_t l = start(db, view, record, desc);
            if (!l) db->reportError(dbOutOfSpace, "Out of memory");
            return l;
        });
}

const char* vilnor_get_class_name(vilnor_load_t hl) {
    auto* l = static_cast<dbLoadHandle*>(hl);
    if (!l || !usableLoad(l)) return nullptr;
    return l->desc->className;
}

const char* vilnor_next_field(vilnor_load_t hl) {
    auto* l = static_cast<dbLoadHandle*>(hl);
    if (!l) return nullptr;
    if (l->state != dbLoadHandle::inUse) [[unlikely]] {
        reportEndedLoadHandle(l);
        return nullptr;
    }
    if (inheritedLoad(l)) {
        // Ends the walk as the last field does.
        endLoad(l);
        return nullptr;
    }
    if (l->next()) {
        l->fieldCounter++;
        // More top-level values than names happen only after wrong element
        // counts were stored; such values get an empty name.
        return uint32_t(l->fieldCounter) < l->desc->nFields ? l->desc->fieldNames[l->fieldCounter] : "";
    }
    endLoad(l);
    return nullptr;
}

char vilnor_next_element(vilnor_load_t hl) {
    auto* l = static_cast<dbLoadHandle*>(hl);
    return l && usableLoad(l) && l->next() ? 1 : 0;
}

void vilnor_get_value(vilnor_load_t hl, int* type, void** value, int* length) {
    auto* l = static_cast<dbLoadHandle*>(hl);
    if (!l) return;
    if (!usableLoad(l)) {
        if (type) *type = 0;
        if (value) *value = nullptr;
        if (length) *length = 0;
        return;
    }
    if (type) *type = l->type;
    if (value) *value = const_cast<void*>(l->valuePointer);
    if (length) *length = int(l->length);
}

void vilnor_end_load(vilnor_load_t hl) {
    auto* l = static_cast<dbLoadHandle*>(hl);
    if (!l) return;
    if (l->state != dbLoadHandle::inUse) [[unlikely]] {
        reportEndedLoadHandle(l);
        return;
    }
    // A forked child's handle is let go like the last field lets it go
    // there, with the refusal every call in the child gets.
    if (l->ownerGeneration != dbProcess::generation()) dbRefuseInherited(l->db);
    endLoad(l);
}

void vilnor_set_commit_flushes(vilnor_db_t h, int flushes) {
    dbExportVoid<dbExportKind::reads>(h, [&](dbDatabase* db) {
        if (flushes != 1 && flushes != 2) {
            db->reportError(dbArgumentError, "Commit flushes must be 1 or 2");
            return;
        }
        db->setCommitFlushes(flushes);
    });
}

void vilnor_set_gc_threshold(vilnor_db_t h, int threshold) {
    dbDatabase* db = dbLiveDatabase(h);
    if (db) db->setGcThreshold(threshold);
}

void vilnor_gc(vilnor_db_t h) {
    dbExportVoid(h, [](dbDatabase* db) {
        // Refused before the marking, which would be wasted.
        if (db->isReadOnly()) {
            db->reportError(dbArgumentError, "Database is opened read-only");
            return;
        }
        if (!db->isGcDone()) dbGarbageCollector(*db).collect();
    });
}

int64_t vilnor_compact(vilnor_db_t h, vilnor_progress_t progress, void* context) {
    return dbExport(h, int64_t(0), [&](dbDatabase* db) -> int64_t {
        if (db->isReadOnly()) {
            db->reportError(dbArgumentError, "Database is opened read-only");
            return 0;
        }
        struct Host {
            vilnor_progress_t call;
            void* context;
        } host{progress, context};
        dbDatabase::CompactionProgress report{};
        if (progress) {
            report.context = &host;
            report.report = [](void* c, uint64_t done, uint64_t total) {
                Host* to = static_cast<Host*>(c);
                to->call(to->context, done, total);
            };
        }
        return static_cast<int64_t>(db->compact(report));
    });
}

}  // extern "C"
