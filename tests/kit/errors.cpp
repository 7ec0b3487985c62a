#include "kit/errors.h"

namespace vt {

std::vector<ReportedError>& reportedErrors() {
    static std::vector<ReportedError> errors;
    return errors;
}

void recordError(int errorClass, const char* message) { reportedErrors().push_back({errorClass, message}); }

bool wasReported(int errorClass) {
    for (const ReportedError& e : reportedErrors())
        if (e.errorClass == errorClass) return true;
    return false;
}

}  // namespace vt
