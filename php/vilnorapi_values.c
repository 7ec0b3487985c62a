#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_vilnorapi.h"
#include "vilnorapi_values.h"

static vilnorapi_conversion convert(zval* value, vilnorapi_value* out, bool allow_array) {
    ZVAL_DEREF(value);
    out->length = 0;
    switch (Z_TYPE_P(value)) {
        case IS_LONG: {
            zend_long n = Z_LVAL_P(value);
            if (n >= INT32_MIN && n <= INT32_MAX) {
                /* The engine's int: what every PHP integer was in 32 bits. */
                out->type = vilnor_int_type;
                out->slot.i = (int32_t)n;
                out->ptr = &out->slot.i;
            } else {
                /* Cutting it to 32 bits would store another number. */
                out->type = vilnor_long_type;
                out->slot.l = (int64_t)n;
                out->ptr = &out->slot.l;
            }
            return VILNORAPI_CONVERTED;
        }
        case IS_DOUBLE:
            out->type = vilnor_real_type;
            out->slot.d = Z_DVAL_P(value);
            out->ptr = &out->slot.d;
            return VILNORAPI_CONVERTED;
        case IS_TRUE:
        case IS_FALSE:
            out->type = vilnor_bool_type;
            out->slot.b = Z_TYPE_P(value) == IS_TRUE ? 1 : 0;
            out->ptr = &out->slot.b;
            return VILNORAPI_CONVERTED;
        case IS_STRING:
            if (Z_STRLEN_P(value) > (size_t)INT_MAX) {
                return VILNORAPI_TOO_LONG;
            }
            out->type = vilnor_string_type;
            out->ptr = Z_STRVAL_P(value);
            out->length = (int)Z_STRLEN_P(value);
            return VILNORAPI_CONVERTED;
        case IS_ARRAY:
            if (!allow_array) {
                return VILNORAPI_UNSUPPORTED;
            }
            /* The header only: the script stores the entries itself. */
            out->type = vilnor_map_type;
            out->ptr = NULL;
            out->length = (int)zend_hash_num_elements(Z_ARRVAL_P(value));
            return VILNORAPI_CONVERTED;
        default:
            return VILNORAPI_UNSUPPORTED;
    }
}

vilnorapi_conversion vilnorapi_value_for_store(zval* value, vilnorapi_value* out) { return convert(value, out, true); }

vilnorapi_conversion vilnorapi_value_for_key(zval* value, vilnorapi_value* out) { return convert(value, out, false); }

void vilnorapi_value_widen(vilnorapi_value* v) {
    if (v->type == vilnor_int_type) {
        v->slot.l = v->slot.i;
        v->type = vilnor_long_type;
        v->ptr = &v->slot.l;
    }
}

void vilnorapi_value_to_php(int type, const void* ptr, int length, zval* out) {
    switch (type) {
        case vilnor_bool_type:
            ZVAL_BOOL(out, *(const char*)ptr != 0);
            return;
        case vilnor_int_type: {
            int32_t i;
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
            ZVAL_STRINGL(out, (const char*)ptr, length > 0 ? (size_t)length : 0);
            return;
        default:
            ZVAL_NULL(out);
            return;
    }
}
