/*
 * Delivers an error report to the handler or stderr; raise throws only afterwards, so reporting is
 * complete before unwinding begins.
 */
#include "base/error.h"

#include <cstdio>

void dbErrorReporter::report(dbErrorHandler handler, int errorClass, const char* message) {
    if (handler) {
        handler(errorClass, message);
    } else {
        fprintf(stderr, "Error %d: %s\n", errorClass, message);
    }
}

void dbErrorReporter::raise(int errorClass, const char* message) const {
    report(errorClass, message);
    throw dbException{message, errorClass};
}
