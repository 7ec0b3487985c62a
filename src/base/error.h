// Errors of the engine: the report classes, the exceptions that carry a
// failure to the exports, internal consistency checks, and the reporter
// through which every layer reports.
//
// One rule for every layer:
//  - os/ returns codes (0, -1 for a short read, an errno) and the text of a
//    reason where it has one; it never reports and never throws.
//  - The layers from the pool to the collector raise every failure as a
//    dbException through the reporter of their database (raise, or
//    dbDatabase::throwError): the report reaches the host's handler as it
//    is raised, on the failing thread and with the lock held, and the
//    exception unwinds to the export. A request of the host that they
//    refuse is returned as a dbRefusal instead.
//  - Only the exports (api/) report without raising: the refusals the
//    layers below return, their own checks of arguments, and what they
//    contain (dbContain: failed checks and memory that ran out). No
//    exception crosses the C boundary.
// dbDatabase::open keeps the form the exports' open has: a failure is
// reported with class 2 and open returns false.
#pragma once

// Error classes of reports.
enum dbErrorClass : int {
    dbNotOpened = 1,
    dbOpenError = 2,
    dbFileError = 3,
    dbArgumentError = 4,
    dbOutOfSpace = 5,
};

// The one exception type of the engine. It carries the message and the class.
struct dbException {
    const char* message;
    int errorClass;
};

// A request of a host that the engine refuses (class 4, an argument): the
// layer that judges the request returns it, and the export reports it.
struct [[nodiscard]] dbRefusal {
    const char* message = nullptr;  // null: accepted
    explicit operator bool() const { return message != nullptr; }
};

// Thrown by a failed internal consistency check: a program-logic fault, never a
// reaction to input. The exports turn it into a class 3 report naming the
// condition, so the host process never ends on one.
struct dbCheckFailure {
    const char* condition;
    const char* component;
};

[[noreturn, gnu::cold, gnu::noinline]] inline void dbAssertFailed(const char* condition, const char* component) {
    throw dbCheckFailure{condition, component};
}
#define dbAssert(cond, component)                      \
    do {                                               \
        if (!(cond)) dbAssertFailed(#cond, component); \
    } while (0)

// The host's error handler: called with the class and the fixed message of
// each report, on the thread of the failing call.
using dbErrorHandler = void (*)(int errorClass, const char* message);

// Where a component sends its reports. The storage manager owns the one of
// a database, built on the host's handler, and hands it to the layers below
// it (the page pool, the segment opener), which thus report without knowing
// the database. Reporting writes nothing shared: a reporter is as safe to
// use from several threads as the handler it calls.
class dbErrorReporter {
public:
    explicit dbErrorReporter(dbErrorHandler handler = nullptr) : handler(handler) {}

    // A report through the handler or, without one, the line
    // "Error %d: %s" on the standard error stream.
    void report(int errorClass, const char* message) const { report(handler, errorClass, message); }
    static void report(dbErrorHandler handler, int errorClass, const char* message);
    // Reports, then raises the dbException that unwinds to the export.
    [[noreturn]] void raise(int errorClass, const char* message) const;

private:
    dbErrorHandler handler;
};

// Checks of the engine's own contracts that cost time on hot paths (the
// lock, the state a step needs): on in builds with debug checks (the
// sanitizer, fuzzing and debug builds, which run the tests), compiled out of
// the release build, whose speed the benchmarks measure.
#ifdef VILNOR_DEBUG_CHECKS
constexpr bool dbDebugChecks = true;
#define dbDebugAssert(cond, component) dbAssert(cond, component)
#else
constexpr bool dbDebugChecks = false;
#define dbDebugAssert(cond, component) ((void)0)
#endif
