// The error handler of the test databases and what it recorded.
#pragma once

#include <string>
#include <vector>

namespace vt {

struct ReportedError {
    int errorClass;
    std::string message;
};

// The error handler of test databases appends here. Tests run one database
// operation at a time, so one list per program suffices.
std::vector<ReportedError>& reportedErrors();
void recordError(int errorClass, const char* message);
// True when an error of this class was reported since the list was cleared.
bool wasReported(int errorClass);

}  // namespace vt
