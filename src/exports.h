// Exception containment for the exported functions: no engine exception,
// failed internal check or allocation failure ever crosses the C boundary.
#pragma once

#include <new>

#include "database.h"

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
