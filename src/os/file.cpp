/*
 * Supplies the page-by-page fallback for writing several pages and the text for result codes.
 */
#include "os/file.h"

#include <cstdio>
#include <cstring>

int dbFile::writePages(offs_t pos, const byte* const* pages, size_t n, size_t& done) {
    for (done = 0; done < n; done++) {
        // On failure done is the index of the failing page: if the third write fails, it is 2.
        if (int rc = write(pos + offs_t(done * dbPageSize), pages[done], dbPageSize)) return rc;
    }
    return 0;
}

char* dbFile::errorText(int code, char* buf, size_t size) {
    if (size == 0) return buf;
    const char* text;
    char unknown[32];
    if (code == 0) {
        text = "No error";
    } else if (code == -1) {
        text = "Transfer less bytes than specified";
    } else {
        // Only codes the system knows have a message of their own.
        const char* msg = (code > 0 && code < 4096) ? strerrordesc_np(code) : nullptr;
        if (msg) {
            text = msg;
        } else {
            // The cast shows a negative code as a large number: -2 prints as 4294967294.
            snprintf(unknown, sizeof unknown, "unknown error %u", unsigned(code));
            text = unknown;
        }
    }
    strncpy(buf, text, size - 1);
    buf[size - 1] = '\0';
    return buf;
}
