/* Indices: creation, keys, range searches and iterators. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "vilnorapi_args.h"
#include "vilnorapi_values.h"

static const char invalid_key_type[] = "Invalid index key type";

static void create_index(INTERNAL_FUNCTION_PARAMETERS, int key_type) {
    zend_long dbv;
    bool unique = true;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l|b", &dbv, &unique) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_oid_t index = vilnor_create_index(h->engine, key_type, unique ? 1 : 0);
    vilnorapi_raise_pending();
    RETURN_LONG(index);
}

PHP_FUNCTION(vilnor_createstrindex) { create_index(INTERNAL_FUNCTION_PARAM_PASSTHRU, vilnor_string_type); }

PHP_FUNCTION(vilnor_createintindex) { create_index(INTERNAL_FUNCTION_PARAM_PASSTHRU, vilnor_int_type); }

PHP_FUNCTION(vilnor_createboolindex) { create_index(INTERNAL_FUNCTION_PARAM_PASSTHRU, vilnor_bool_type); }

PHP_FUNCTION(vilnor_createrealindex) { create_index(INTERNAL_FUNCTION_PARAM_PASSTHRU, vilnor_real_type); }

/* Converts a key or bound. False when it was refused: an unsupported type
 * is reported as class 4 (raised by the caller), an over-long string as a
 * ValueError. */
static bool key_value(zval* key, uint32_t arg_num, vbind_value* out) {
    switch (vilnorapi_value_for_key(key, out)) {
        case VILNORAPI_CONVERTED:
            return true;
        case VILNORAPI_TOO_LONG:
            zend_argument_value_error(arg_num, "must not be longer than 2147483647 bytes");
            return false;
        default:
            vilnorapi_report(vilnor_error_argument, invalid_key_type);
            return false;
    }
}

/* Index argument shared by insert and remove: the key of an entry. */
static bool entry_args(zend_long indexv, zval* key, zend_long oidv, vilnor_oid_t* index, vbind_value* k,
                       vilnor_oid_t* oid) {
    return vilnorapi_oid_arg(indexv, 2, index) && vilnorapi_oid_arg(oidv, 4, oid) && key_value(key, 3, k);
}

PHP_FUNCTION(vilnor_insertinindex) {
    zend_long dbv, indexv, oidv;
    zval* key;
    bool replace = true;
    vilnor_oid_t index, oid;
    vbind_value k;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "llzl|b", &dbv, &indexv, &key, &oidv, &replace) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    if (!entry_args(indexv, key, oidv, &index, &k, &oid)) {
        vilnorapi_raise_pending();
        RETURN_NULL();
    }
    int done = vilnor_insert_in_index(h->engine, index, vbind_pointer(&k), k.type, k.length, oid, replace ? 1 : 0);
    vilnorapi_raise_pending();
    RETURN_BOOL(done != 0);
}

PHP_FUNCTION(vilnor_removefromindex) {
    zend_long dbv, indexv, oidv;
    zval* key;
    vilnor_oid_t index, oid;
    vbind_value k;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "llzl", &dbv, &indexv, &key, &oidv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    if (!entry_args(indexv, key, oidv, &index, &k, &oid)) {
        vilnorapi_raise_pending();
        RETURN_NULL();
    }
    int done = vilnor_remove_from_index(h->engine, index, vbind_pointer(&k), k.type, k.length, oid);
    vilnorapi_raise_pending();
    RETURN_BOOL(done != 0);
}

/* The bounds of a search or an iterator, as the engine takes them. */
typedef struct {
    int key_type;
    vbind_value low, high;
    bool has_low, has_high;
    int low_inclusive, high_inclusive;
} range_bounds;

/* A bound as the engine takes it: null when absent. */
static const vbind_value* bound_or_null(const vbind_value* v, bool present) { return present ? v : NULL; }

/* PHP's booleans are two types, true and false; as bounds they are one. */
static int php_kind(zval* v) {
    ZVAL_DEREF(v);
    return Z_TYPE_P(v) == IS_FALSE ? IS_TRUE : Z_TYPE_P(v);
}

static bool is_absent(zval* v) {
    ZVAL_DEREF(v);
    return Z_TYPE_P(v) == IS_NULL;
}

/* A NULL bound is absent; a present one is converted. Two present bounds
 * must have the same PHP type. The key type comes from the bounds, or is 0
 * without any (the engine then scans the whole index with its own type). */
static bool make_bounds(zval* low, bool low_inclusive, zval* high, bool high_inclusive, range_bounds* b) {
    bool has_low = !is_absent(low), has_high = !is_absent(high);
    memset(b, 0, sizeof *b);
    b->has_low = has_low;
    b->has_high = has_high;
    if (has_low && !key_value(low, 3, &b->low)) {
        return false;
    }
    if (has_high && !key_value(high, 5, &b->high)) {
        return false;
    }
    if (has_low && has_high) {
        if (php_kind(low) != php_kind(high)) {
            vilnorapi_report(vilnor_error_argument, invalid_key_type);
            return false;
        }
        if (b->low.type != b->high.type) {
            /* Integers of which one needs 64 bits: both go as longs, which
             * an int index refuses rather than have one of them cut. */
            vbind_widen(&b->low);
            vbind_widen(&b->high);
        }
    }
    b->key_type = has_low ? b->low.type : has_high ? b->high.type : 0;
    b->low_inclusive = has_low && low_inclusive ? 1 : 0;
    b->high_inclusive = has_high && high_inclusive ? 1 : 0;
    return true;
}

PHP_FUNCTION(vilnor_searchindex) {
    zend_long dbv, indexv;
    zval *low, *high;
    bool low_inclusive, high_inclusive;
    vilnor_oid_t index;
    range_bounds b;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "llzbzb", &dbv, &indexv, &low, &low_inclusive, &high, &high_inclusive) ==
        FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(indexv, 2, &index)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    if (!make_bounds(low, low_inclusive, high, high_inclusive, &b)) {
        vilnorapi_raise_pending();
        RETURN_NULL();
    }
    vilnor_oid_t* selection = NULL;
    int count = vilnor_index_search(h->engine, index, b.key_type, b.has_low ? vbind_pointer(&b.low) : NULL,
                                    b.low.length, b.low_inclusive, b.has_high ? vbind_pointer(&b.high) : NULL,
                                    b.high.length, b.high_inclusive, &selection);
    if (count > 0 && selection != NULL) {
        array_init_size(return_value, (uint32_t)count);
        for (int i = 0; i < count; i++) {
            add_next_index_long(return_value, selection[i]);
        }
    }
    if (selection != NULL) {
        vilnor_free_selection(h->engine, selection);
    }
    vilnorapi_raise_pending();
    if (count <= 0 || Z_TYPE_P(return_value) != IS_ARRAY) {
        RETURN_NULL();
    }
}

PHP_FUNCTION(vilnor_dropindex) {
    zend_long dbv, indexv;
    vilnor_oid_t index;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &dbv, &indexv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(indexv, 2, &index)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_drop_index(h->engine, index);
    vilnorapi_raise_pending();
}

PHP_FUNCTION(vilnor_clearindex) {
    zend_long dbv, indexv;
    vilnor_oid_t index;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &dbv, &indexv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(indexv, 2, &index)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_clear_index(h->engine, index);
    vilnorapi_raise_pending();
}

/* The engine reads string bounds through the iterator's whole life, while
 * PHP may free the argument strings when the call returns: the shared
 * table keeps copies for the iterator. */
PHP_FUNCTION(vilnor_createiterator) {
    zend_long dbv, indexv;
    zval *low, *high;
    bool low_inclusive, high_inclusive, ascending;
    vilnor_oid_t index;
    range_bounds b;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "llzbzbb", &dbv, &indexv, &low, &low_inclusive, &high, &high_inclusive,
                              &ascending) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(indexv, 2, &index)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    if (!make_bounds(low, low_inclusive, high, high_inclusive, &b)) {
        vilnorapi_raise_pending();
        RETURN_NULL();
    }
    zend_long number = (zend_long)vbind_create_iterator(
        vilnorapi_handles(), h->number, index, b.key_type, bound_or_null(&b.low, b.has_low), b.low_inclusive,
        bound_or_null(&b.high, b.has_high), b.high_inclusive, ascending ? 1 : 0);
    vilnorapi_raise_pending();
    RETURN_LONG(number);
}

PHP_FUNCTION(vilnor_freeiterator) {
    zend_long itv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &itv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, itv, vbind_iterator);
    vbind_free_iterator(vilnorapi_handles(), h->number);
}

PHP_FUNCTION(vilnor_iteratornext) {
    zend_long itv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &itv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, itv, vbind_iterator);
    vilnor_oid_t oid = vilnor_index_iterator_next(h->engine);
    vilnorapi_raise_pending();
    RETURN_LONG(oid);
}
