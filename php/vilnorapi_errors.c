#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_vilnorapi.h"
#include "vilnorapi_errors.h"
#include "zend_exceptions.h"

void vilnorapi_error_handler(int error_class, const char* message) {
    /* No PHP call here: the engine holds its lock. A fixed slot, no
     * allocation; errors beyond the slots of one call are dropped. */
    int n = VILNORAPI_G(pending_count);
    if (n >= VILNORAPI_MAX_PENDING) {
        return;
    }
    vilnorapi_pending_error* e = &VILNORAPI_G(pending)[n];
    e->error_class = error_class;
    strlcpy(e->message, message != NULL ? message : "", sizeof e->message);
    VILNORAPI_G(pending_count) = n + 1;
}

void vilnorapi_report(int error_class, const char* message) { vilnorapi_error_handler(error_class, message); }

/* A failed open's errors are E_WARNINGs of vilnor_open() (with its
 * "vilnor_open(): " prefix, as PHP's warnings carry it); detail, the reason
 * the engine keeps for a file it could not open, follows the open's own
 * message. */
static void raise_pending(bool all_warnings, const char* detail) {
    int n = VILNORAPI_G(pending_count);
    if (n == 0) {
        return;
    }
    /* Take a copy and clear first: an E_ERROR does not come back. */
    vilnorapi_pending_error errors[VILNORAPI_MAX_PENDING];
    memcpy(errors, VILNORAPI_G(pending), sizeof(errors[0]) * (size_t)n);
    VILNORAPI_G(pending_count) = 0;
    if (VILNORAPI_G(exceptions)) {
        /* The first error is the cause; of a failed open, the open's own
         * report says what failed (a damaged file reports class 3 first). */
        int cause = 0;
        for (int i = 0; all_warnings && i < n; i++) {
            if (errors[i].error_class == vilnor_error_open) {
                cause = i;
                break;
            }
        }
        if (all_warnings && detail != NULL && errors[cause].error_class == vilnor_error_open) {
            zend_throw_exception_ex(vilnorapi_exception_ce, vilnor_error_open, "%s: %s", errors[cause].message, detail);
        } else {
            zend_throw_exception(vilnorapi_exception_ce, errors[cause].message, errors[cause].error_class);
        }
        return;
    }
    for (int i = 0; i < n; i++) {
        if (all_warnings) {
            bool with_detail = detail != NULL && errors[i].error_class == vilnor_error_open;
            php_error_docref(NULL, E_WARNING, "%s%s%s", errors[i].message, with_detail ? ": " : "",
                             with_detail ? detail : "");
        } else {
            zend_error(errors[i].error_class == vilnor_error_open ? E_WARNING : E_ERROR, "%s", errors[i].message);
        }
    }
}

void vilnorapi_raise_pending(void) { raise_pending(false, NULL); }

void vilnorapi_raise_open_failure(const char* detail) {
    if (VILNORAPI_G(pending_count) == 0) {
        /* Refused before the engine reported anything of its own. */
        vilnorapi_error_handler(vilnor_error_open, "Failed to create database file");
    }
    raise_pending(true, detail);
}

void vilnorapi_discard_pending(void) { VILNORAPI_G(pending_count) = 0; }

void vilnorapi_warn(int error_class, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zend_string* message = zend_vstrpprintf(0, format, args);
    va_end(args);
    if (VILNORAPI_G(exceptions)) {
        zend_throw_exception(vilnorapi_exception_ce, ZSTR_VAL(message), error_class);
    } else {
        php_error_docref(NULL, E_WARNING, "%s", ZSTR_VAL(message));
    }
    zend_string_release(message);
}
