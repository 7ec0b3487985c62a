/*
 * Records a report in fixed buffers, then hands it to the host's handler or to stderr. The member
 * report and reportCode fill the optional record first and end in tell, which picks the handler.
 * The raising forms go through them before they throw, so the handler runs before unwinding
 * starts.
 */
#include "base/error.h"

#include <cstdio>
#include <cstring>

namespace {

void copyText(char* to, size_t room, const char* text) {
    // Needs room of at least 1, since room - 1 would wrap at 0; a room of 1152 keeps up to 1151
    // bytes plus the terminator.
    size_t n = text ? strnlen(text, room - 1) : 0;
    if (n) memcpy(to, text, n);
    to[n] = 0;
}

}  // namespace

void dbLastError::keep(int cls, const char* message, const char* detail) noexcept {
    errorClass = cls;
    copyText(messageText, sizeof messageText, message);
    hasDetail = detail != nullptr;
    copyText(detailText, sizeof detailText, detail);
}

void dbLastError::keepCode(int cls, const char* message, int code) noexcept {
    keep(cls, message, nullptr);
    hasDetail = true;
    if (code == -1) {
        copyText(detailText, sizeof detailText, "the transfer moved fewer bytes than asked for");
    } else if (const char* text = code > 0 ? strerrordesc_np(code) : nullptr) {
        copyText(detailText, sizeof detailText, text);
    } else {
        // Reached by 0, by negatives other than -1 and by codes without a description: 0 gives
        // "unknown error 0".
        snprintf(detailText, sizeof detailText, "unknown error %d", code);
    }
}

int dbLastError::read(const char** message, const char** detail) const noexcept {
    // clear resets only the class, so class 0 must hide the old text still in the buffers.
    if (message) *message = errorClass ? messageText : nullptr;
    if (detail) *detail = errorClass && hasDetail ? detailText : nullptr;
    return errorClass;
}

void dbErrorReporter::report(dbErrorHandler plain, int errorClass, const char* message) {
    if (plain) {
        plain(errorClass, message);
    } else {
        fprintf(stderr, "Error %d: %s\n", errorClass, message);
    }
}

void dbErrorReporter::tell(int errorClass, const char* message) const {
    if (contextHandler) {
        contextHandler(handlerContext, errorClass, message);
    } else {
        report(handler, errorClass, message);
    }
}

void dbErrorReporter::report(int errorClass, const char* message, const char* detail) const {
    if (last) last->keep(errorClass, message, detail);
    tell(errorClass, message);
}

void dbErrorReporter::reportCode(int errorClass, const char* message, int code) const {
    if (last) last->keepCode(errorClass, message, code);
    tell(errorClass, message);
}

void dbErrorReporter::raise(int errorClass, const char* message) const {
    report(errorClass, message);
    // The exception holds the pointer, not a copy, so the text must outlive the unwinding.
    throw dbException{message, errorClass};
}

void dbErrorReporter::raiseCode(int errorClass, const char* message, int code) const {
    reportCode(errorClass, message, code);
    throw dbException{message, errorClass};
}
