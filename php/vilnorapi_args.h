/* Argument checks shared by the script functions. PHP integers are 64-bit;
 * the engine's oids, counts and sizes are 32-bit, and a value cut to fit
 * would name another object or count, so such values are refused. */
#ifndef VILNORAPI_ARGS_H
#define VILNORAPI_ARGS_H

#include "php_vilnorapi.h"
#include "vilnorapi_errors.h"
#include "vilnorapi_handles.h"

/* Looks up a live handle of a kind; a stale or made-up one has been warned
 * about and the function returns NULL. */
#define VILNORAPI_FETCH(var, value, kind)                           \
    vilnorapi_handle* var = vilnorapi_handle_find((value), (kind)); \
    if (var == NULL) {                                              \
        RETURN_NULL();                                              \
    }

static inline bool vilnorapi_oid_arg(zend_long value, uint32_t arg_num, vilnor_oid_t* out) {
    if (value < 0 || value > (zend_long)UINT32_MAX) {
        zend_argument_value_error(arg_num, "must be between 0 and 4294967295");
        return false;
    }
    *out = (vilnor_oid_t)value;
    return true;
}

static inline bool vilnorapi_int_arg(zend_long value, uint32_t arg_num, zend_long min, zend_long max, int* out) {
    if (value < min || value > max) {
        zend_argument_value_error(arg_num, "must be between " ZEND_LONG_FMT " and " ZEND_LONG_FMT, min, max);
        return false;
    }
    *out = (int)value;
    return true;
}

#endif /* VILNORAPI_ARGS_H */
