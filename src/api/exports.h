// The frame of the exported functions: the handle check, exception
// containment (no engine exception, failed internal check or allocation
// failure ever crosses the C boundary), and for the exports that work on an
// open database the lock, the open check and the requested collection.
#pragma once

#include <new>
#include <utility>

#include "base/registry.h"
#include "gc/gc.h"
#include "store/database.h"

// A report of the frame itself, under the database lock like every report.
[[gnu::cold, gnu::noinline]] inline void dbReportLocked(dbDatabase* db, int errorClass, const char* message) {
    dbCriticalSection cs(*db);
    db->reportError(errorClass, message);
}

// Runs body() and returns its result; on any engine exception returns fail.
// A dbException was already reported by throwError; the other kinds are
// reported here, under the lock as every report is (db may be null for calls
// that have no database at hand).
template <class R, class F>
R dbContain(dbDatabase* db, R fail, F&& body) noexcept {
    try {
        return body();
    } catch (const dbException&) {
    } catch (const dbCheckFailure& check) {
        if (db) dbReportLocked(db, dbFileError, check.condition);
    } catch (const std::bad_alloc&) {
        if (db) dbReportLocked(db, dbOutOfSpace, "Out of memory");
    } catch (...) {
        if (db) dbReportLocked(db, dbFileError, "Unexpected internal error");
    }
    return fail;
}

template <class F>
void dbContainVoid(dbDatabase* db, F&& body) noexcept {
    dbContain(db, 0, [&] {
        body();
        return 0;
    });
}

// The report of a call on a database that a forked child inherited: the
// child holds a copy that must never reach the file, whose lock may even be
// held for good by a thread that the fork did not copy, so nothing is locked.
[[gnu::cold, gnu::noinline]] inline void dbRefuseInherited(dbDatabase* db) noexcept {
    db->reportError(dbNotOpened, "Database belongs to another process");
}

// A handle that names no database of this process: one a forked child
// inherited is refused with class 1; any other (closed already, or never
// made by vilnor_open) is reported as class 4, and with its database gone
// there is no handler to call, so the report takes the way of a database
// without one.
[[gnu::cold, gnu::noinline]] inline void dbRefuseHandle(const void* handle) noexcept {
    if (dbRegistry::inherited(handle)) {
        dbRefuseInherited(static_cast<dbDatabase*>(const_cast<void*>(handle)));
    } else {
        dbErrorReporter::report(nullptr, dbArgumentError, "Invalid database handle");
    }
}

// The database behind a handle the host passed, or null after a report (see
// dbRefuseHandle). A null handle, the result of a failed open, is passed
// over without a report.
inline dbDatabase* dbLiveDatabase(const void* handle) noexcept {
    if (!handle) return nullptr;
    if (dbRegistry::contains(handle)) return static_cast<dbDatabase*>(const_cast<void*>(handle));
    dbRefuseHandle(handle);
    return nullptr;
}

// How the frame of an export on an open database ends: an export that may
// allocate runs the collection an allocation found due; one that only reads
// leaves it to the next (a collection must not change the trees a walk or an
// iterator is reading).
enum class dbExportKind { changes, reads };

// The frame of an export that works on an open database: looks the handle
// up, takes the lock for the call, reports class 1 when the database is not
// open (then calls notOpen), runs body(db) and returns its result, contains
// every exception (fail is returned), and for exports that change the
// database runs a requested collection once body is complete.
template <dbExportKind kind = dbExportKind::changes, class R, class F, class NotOpen>
R dbExportOn(dbDatabase* db, R fail, F&& body, NotOpen&& notOpen) noexcept {
    return dbContain(db, fail, [&]() -> R {
        dbCriticalSection cs(*db);
        if (!db->isOpen()) {
            db->reportError(dbNotOpened, "Database not opened");
            notOpen();
            return fail;
        }
        // A reader beside a writer that evicted it reads nothing until it
        // refreshes; while it is inside the call the writer waits for it.
        dbReaderCall call(*db);
        if (!call.admitted()) {
            db->reportError(dbFileError, "Committed state read is no longer kept: refresh the database");
            return fail;
        }
        R result = body(db);
        if constexpr (kind == dbExportKind::changes) dbRunRequestedGc(*db);
        return result;
    });
}

template <dbExportKind kind = dbExportKind::changes, class R, class F, class NotOpen>
R dbExport(const void* handle, R fail, F&& body, NotOpen&& notOpen) noexcept {
    dbDatabase* db = dbLiveDatabase(handle);
    if (!db) return fail;
    return dbExportOn<kind>(db, fail, std::forward<F>(body), std::forward<NotOpen>(notOpen));
}

// The frame of a read that other readers may share: shared(db, result)
// runs under the shared lock and serves the call (true, result set) or
// declines it (false), reporting nothing; a declined call, and one on a
// database that is not open, runs as body(db) in dbExport's frame, which
// reports what there is to report. A call the caller knows will decline
// (tryShared false) goes there at once.
template <class R, class Shared, class F, class NotOpen>
R dbSharedReadExport(const void* handle, R fail, Shared&& shared, F&& body, NotOpen&& notOpen,
                     bool tryShared = true) noexcept {
    dbDatabase* db = dbLiveDatabase(handle);
    if (!db) return fail;
    if (!tryShared)
        return dbExportOn<dbExportKind::reads>(db, fail, std::forward<F>(body), std::forward<NotOpen>(notOpen));
    R result = fail;
    bool served = dbContain(db, false, [&] {
        dbSharedSection section(*db);
        return db->isOpenForReading() && db->maySharedRead() && shared(db, result);
    });
    if (served) return result;
    return dbExportOn<dbExportKind::reads>(db, fail, std::forward<F>(body), std::forward<NotOpen>(notOpen));
}

template <class R, class Shared, class F>
R dbSharedReadExport(const void* handle, R fail, Shared&& shared, F&& body, bool tryShared = true) noexcept {
    return dbSharedReadExport(
        handle, fail, std::forward<Shared>(shared), std::forward<F>(body), [] {}, tryShared);
}

template <dbExportKind kind = dbExportKind::changes, class R, class F>
R dbExport(const void* handle, R fail, F&& body) noexcept {
    return dbExport<kind>(handle, fail, std::forward<F>(body), [] {});
}

template <dbExportKind kind = dbExportKind::changes, class F>
void dbExportVoid(const void* handle, F&& body) noexcept {
    dbExport<kind>(handle, 0, [&](dbDatabase* db) {
        body(db);
        return 0;
    });
}
