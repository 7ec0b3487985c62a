// The library's version, from the macros of the header it was built with.
#include "vilnor.h"

namespace {

// The numbers of a "MAJOR.MINOR.PATCH" text, for the check that the header's
// text and its numbers agree.
constexpr bool versionTextIs(const char* text, int major, int minor, int patch) {
    int parts[3] = {0, 0, 0}, n = 0;
    for (const char* c = text; *c; c++) {
        if (*c == '.') {
            if (++n > 2) return false;
        } else if (*c >= '0' && *c <= '9') {
            parts[n] = parts[n] * 10 + (*c - '0');
        } else {
            return false;
        }
    }
    return n == 2 && parts[0] == major && parts[1] == minor && parts[2] == patch;
}

static_assert(versionTextIs(VILNOR_VERSION, VILNOR_VERSION_MAJOR, VILNOR_VERSION_MINOR, VILNOR_VERSION_PATCH),
              "VILNOR_VERSION must be VILNOR_VERSION_MAJOR.MINOR.PATCH");

}  // namespace

const char* vilnor_version(int* major, int* minor, int* patch) {
    if (major) *major = VILNOR_VERSION_MAJOR;
    if (minor) *minor = VILNOR_VERSION_MINOR;
    if (patch) *patch = VILNOR_VERSION_PATCH;
    return VILNOR_VERSION;
}
