/*
 * Maps PHP values to the engine's value triples and back. The two outward functions share one
 * switch and differ only in whether an array is accepted; they fill the output only when they
 * report success. The inward function builds a PHP value from a type code and raw bytes.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_vilnorapi.h"
#include "vilnorapi_values.h"

static vilnorapi_conversion convert(zval* value, vbind_value* out, bool allow_array) {
    /* A PHP reference has a type of its own and would end in the default case, so it is unwrapped
       before the switch. */
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_LONG:
            /* An int when it fits, as every PHP integer was in 32 bits;
             * cutting it to 32 bits would store another number. */
            *out = vbind_integer((int64_t)Z_LVAL_P(value));
            return VILNORAPI_CONVERTED;
        case IS_DOUBLE:
            *out = vbind_real(Z_DVAL_P(value));
            return VILNORAPI_CONVERTED;
        case IS_TRUE:
        case IS_FALSE:
            *out = vbind_bool(Z_TYPE_P(value) == IS_TRUE ? 1 : 0);
            return VILNORAPI_CONVERTED;
        case IS_STRING:
            /* The triple holds the length as an int. A string of 2147483647 bytes still converts;
               one byte more is refused here, before the cast could change the length. */
            if (Z_STRLEN_P(value) > (size_t)INT_MAX) {
                return VILNORAPI_TOO_LONG;
            }
            *out = vbind_string(Z_STRVAL_P(value), (int)Z_STRLEN_P(value));
            return VILNORAPI_CONVERTED;
        case IS_ARRAY:
            if (!allow_array) {
                return VILNORAPI_UNSUPPORTED;
            }
            /* The header only: the script stores the entries itself. */
            *out = vbind_container(vilnor_map_type, (int)zend_hash_num_elements(Z_ARRVAL_P(value)));
            return VILNORAPI_CONVERTED;
        default:
            return VILNORAPI_UNSUPPORTED;
    }
}

vilnorapi_conversion vilnorapi_value_for_store(zval* value, vbind_value* out) { return convert(value, out, true); }

vilnorapi_conversion vilnorapi_value_for_key(zval* value, vbind_value* out) { return convert(value, out, false); }

void vilnorapi_value_to_php(int type, const void* ptr, int length, zval* out) {
    switch (type) {
        case vilnor_bool_type:
            ZVAL_BOOL(out, *(const char*)ptr != 0);
            return;
        case vilnor_int_type: {
            int32_t i;
            /* Copied bytewise, because ptr need not be aligned for the type it holds. */
            memcpy(&i, ptr, sizeof i);
            ZVAL_LONG(out, i);
            return;
        }
        case vilnor_long_type: {
            int64_t l;
            memcpy(&l, ptr, sizeof l);
            ZVAL_LONG(out, (zend_long)l);
            return;
        }
        case vilnor_real_type: {
            double d;
            memcpy(&d, ptr, sizeof d);
            ZVAL_DOUBLE(out, d);
            return;
        }
        case vilnor_string_type:
            /* The bytes are copied into a new PHP string, so it does not depend on ptr afterwards.
               Embedded NUL bytes survive, and a length of zero or less gives an empty string. */
            ZVAL_STRINGL(out, (const char*)ptr, length > 0 ? (size_t)length : 0);
            return;
        default:
            ZVAL_NULL(out);
            return;
    }
}
