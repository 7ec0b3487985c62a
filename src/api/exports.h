// Exception containment for the exported functions: no engine exception,
// failed internal check or allocation failure ever crosses the C boundary.
#pragma once

#include <new>

#include "base/registry.h"
#include "gc/gc.h"
#include "store/database.h"

// Runs body() and returns its result; on any engine exception returns fail.
// A dbException was already reported by throwError; the other kinds are
// reported here (db may be null for calls that have no database at hand).
template <class R, class F>
R dbContain(dbDatabase* db, R fail, F&& body) noexcept {
    try {
        return body();
    } catch (const dbException&) {
    } catch (const dbCheckFailure& check) {
        if (db) db->reportError(dbFileError, check.condition);
    } catch (const std::bad_alloc&) {
        if (db) db->reportError(dbOutOfSpace, "Out of memory");
    } catch (...) {
        if (db) db->reportError(dbFileError, "Unexpected internal error");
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

// The database behind a handle the host passed, or null. A handle that names
// no live database (closed already, or never made by vilnor_open) is
// reported as class 4; with its database gone there is no handler to call,
// so the report takes the way of a database without one. A null handle, the
// result of a failed open, is passed over without a report.
inline dbDatabase* dbLiveDatabase(const void* handle) noexcept {
    if (!handle) return nullptr;
    if (dbRegistry::contains(handle)) return static_cast<dbDatabase*>(const_cast<void*>(handle));
    dbErrorReporter::report(nullptr, dbArgumentError, "Invalid database handle");
    return nullptr;
}
