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
// each report, on the thread of the failing call; the second kind also gets
// the context pointer the host gave with it.
using dbErrorHandler = void (*)(int errorClass, const char* message);
using dbContextErrorHandler = void (*)(void* context, int errorClass, const char* message);

// The last report a reporter made, kept for the host to ask about after the
// call that failed: the class, a copy of the message and, where the engine
// knows more than its fixed message says (the operating system's reason, the
// file), a detail. Copies are cut to the room there is; keeping one never
// allocates, so a report of memory that ran out is kept too.
class dbLastError {
public:
    void keep(int errorClass, const char* message, const char* detail) noexcept;
    // The detail is the text of the operating-system error code (-1: a
    // transfer that moved fewer bytes than asked for).
    void keepCode(int errorClass, const char* message, int code) noexcept;
    void clear() noexcept { errorClass = 0; }
    // The class, 0 when nothing was kept; message and detail (null when
    // there is none) point into this object until the next keep or clear.
    int read(const char** message, const char** detail) const noexcept;

private:
    int errorClass = 0;
    bool hasDetail = false;
    // A message names at most a segment file (1023 bytes); a detail a path.
    char messageText[1152] = {};
    char detailText[4224] = {};
};

// Where a component sends its reports. The storage manager owns the one of
// a database, built on the host's handler, and hands it to the layers below
// it (the page pool, the segment opener), which thus report without knowing
// the database. A reporter writes nothing shared but the record of its last
// report, which belongs to the database whose lock the reporting call holds.
class dbErrorReporter {
public:
    explicit dbErrorReporter(dbErrorHandler handler = nullptr) : handler(handler) {}
    void setHandler(dbErrorHandler plain) {
        handler = plain;
        contextHandler = nullptr;
    }
    void setHandler(dbContextErrorHandler withContext, void* context) {
        handler = nullptr;
        contextHandler = withContext;
        handlerContext = context;
    }
    // Each report is kept here before the handler hears of it, so that the
    // handler may ask for its detail; null keeps nothing.
    void keepLastIn(dbLastError* record) { last = record; }

    // A report through the handler or, without one, the line
    // "Error %d: %s" on the standard error stream.
    void report(int errorClass, const char* message, const char* detail = nullptr) const;
    // The same, the detail being the text of an operating-system error code.
    void reportCode(int errorClass, const char* message, int code) const;
    static void report(dbErrorHandler handler, int errorClass, const char* message);
    // Reports, then raises the dbException that unwinds to the export.
    [[noreturn]] void raise(int errorClass, const char* message) const;
    [[noreturn]] void raiseCode(int errorClass, const char* message, int code) const;

private:
    void tell(int errorClass, const char* message) const;

    dbErrorHandler handler = nullptr;
    dbContextErrorHandler contextHandler = nullptr;
    void* handlerContext = nullptr;
    dbLastError* last = nullptr;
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
