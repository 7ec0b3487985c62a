// The one error handler of the test databases, and what it recorded.
//
// Every report of the engine, through dbDatabase, vilnor_open or a segment
// file, goes to recordError, which keeps it until the test clears or takes
// the list. Databases on several threads may report at once. Recording
// allocates nothing (reports go into a fixed table, messages cut at 511
// bytes), so that it works while memory has run out; a test that lets more
// reports pile up than the table holds fails when it looks at them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vt {

struct ReportedError {
    int errorClass;
    std::string message;
    bool operator==(const ReportedError&) const = default;
};
void PrintTo(const ReportedError& e, std::ostream* os);

// The error handler (a dbErrorHandler and a vilnor_error_handler).
void recordError(int errorClass, const char* message);
// The reports since the list was last cleared, oldest first. The copy is
// const, so that clearing it instead of the list does not compile.
const std::vector<ReportedError> reportedErrors();
void clearErrors();
// The reports, and the list cleared.
std::vector<ReportedError> takeErrors();
// True when an error of this class was reported since the list was cleared.
bool wasReported(int errorClass);

}  // namespace vt
