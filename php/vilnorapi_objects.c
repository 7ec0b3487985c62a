/* Storing and loading objects. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "vilnorapi_args.h"
#include "vilnorapi_arrays.h"
#include "vilnorapi_values.h"

/* Room in the handle table is reserved before the engine begins the store, so a store that has
   begun can be registered and the script gets a number to end it with. The database's number goes
   into the entry, which lets closing that database find the store. If the engine gives no store,
   the script gets 0. */
PHP_FUNCTION(vilnor_beginstore) {
    zend_long dbv, oidv;
    vilnor_oid_t oid;
    char* class_name;
    size_t class_name_len;
    /* Names are NUL-terminated for the engine: one with a NUL inside would
     * be stored cut short. */
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "llp", &dbv, &oidv, &class_name, &class_name_len) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(oidv, 2, &oid)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    if (!vilnorapi_handles_reserve()) {
        RETURN_THROWS();
    }
    vilnor_store_t store = vilnor_begin_store_object(h->engine, oid, class_name);
    zend_long number = vilnorapi_handle_add(vbind_store, store, dbv);
    vilnorapi_raise_pending();
    RETURN_LONG(number);
}

PHP_FUNCTION(vilnor_storereffield) {
    zend_long storev, oidv;
    vilnor_oid_t oid;
    char* name;
    size_t name_len;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "lpl", &storev, &name, &name_len, &oidv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(oidv, 3, &oid)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, storev, vbind_store);
    /* A pending array was given before this field, so it is stored first and fields keep the order
       of the calls. False tells the flush that no element follows, so the array goes out whole. */
    vilnorapi_array_flush(h, false);
    vbind_value v = vbind_ref(oid);
    vbind_store_field(h->engine, name, &v);
}

PHP_FUNCTION(vilnor_storearrayfield) {
    zend_long storev, countv;
    int count;
    char* name;
    size_t name_len;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "lpl", &storev, &name, &name_len, &countv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_int_arg(countv, 3, 0, INT32_MAX, &count)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, storev, vbind_store);
    vilnorapi_array_flush(h, false);
    /* Only the map's header is stored here. The script must supply the entries with element calls,
       a key and then its value. */
    vbind_value v = vbind_container(vilnor_map_type, count);
    vbind_store_field(h->engine, name, &v);
}

/* Converts a value to store; false when it stores nothing (NULL, objects,
 * resources) or was refused. */
static bool value_to_store(zval* value, uint32_t arg_num, vbind_value* out) {
    switch (vilnorapi_value_for_store(value, out)) {
        case VILNORAPI_CONVERTED:
            return true;
        case VILNORAPI_TOO_LONG:
            zend_argument_value_error(arg_num, "must not be longer than 2147483647 bytes");
            return false;
        default:
            return false;
    }
}

PHP_FUNCTION(vilnor_storefield) {
    zend_long storev;
    char* name;
    size_t name_len;
    zval* value;
    vbind_value v;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "lpz", &storev, &name, &name_len, &value) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, storev, vbind_store);
    /* Without this an array passed by reference would show the type of the reference and miss the
       branch below. */
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) == IS_ARRAY) {
        /* Nothing of this array is stored yet, and there is no flush here because the wait itself
           first stores a field pending from before. */
        vilnorapi_array_wait(h, name, value);
        return;
    }
    vilnorapi_array_flush(h, false);
    /* A NULL value leaves the field out, but the flush above has by then stored any earlier array. */
    if (value_to_store(value, 3, &v)) {
        vbind_store_field(h->engine, name, &v);
    }
}

PHP_FUNCTION(vilnor_storeelem) {
    zend_long storev;
    zval* value;
    vbind_value v;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "lz", &storev, &value) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, storev, vbind_store);
    /* True means the script stores the entries itself, so only the header of a pending array goes
       out. After vilnor_storefield with ["a" => 1], a vilnor_storeelem of "a" stores the header
       and then the key, and the next one, with 1, finds nothing pending and stores just the value. */
    vilnorapi_array_flush(h, true);
    if (value_to_store(value, 2, &v)) {
        vbind_store_element(h->engine, &v);
    }
}

PHP_FUNCTION(vilnor_storerefelem) {
    zend_long storev, oidv;
    vilnor_oid_t oid;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &storev, &oidv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(oidv, 2, &oid)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, storev, vbind_store);
    vilnorapi_array_flush(h, true);
    vbind_value v = vbind_ref(oid);
    vbind_store_element(h->engine, &v);
}

/* Opens a map inside a map: the header counts as one element of the outer map, and the element
   calls that follow fill the inner one. */
PHP_FUNCTION(vilnor_storearrayelem) {
    zend_long storev, countv;
    int count;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &storev, &countv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_int_arg(countv, 2, 0, INT32_MAX, &count)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, storev, vbind_store);
    vilnorapi_array_flush(h, true);
    vbind_value v = vbind_container(vilnor_map_type, count);
    vbind_store_element(h->engine, &v);
}

/* The order matters. The flush needs the store still open, the engine pointer is copied because h
   is gone once removed, and the handle leaves the table before the engine ends the store, so no
   number stands for a finished store. Errors are raised last, since an E_ERROR does not return. */
PHP_FUNCTION(vilnor_endstore) {
    zend_long storev;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &storev) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, storev, vbind_store);
    vilnorapi_array_flush(h, false);
    vilnor_store_t store = h->engine;
    vilnorapi_handle_remove(h);
    vilnor_end_store_object(store);
    vilnorapi_raise_pending();
}

/* A load has no end call of its own here: the script reads fields until vilnor_nextfield gives
   NULL, which also ends the handle. */
PHP_FUNCTION(vilnor_beginload) {
    zend_long dbv, oidv;
    vilnor_oid_t oid;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &dbv, &oidv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(oidv, 2, &oid)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    if (!vilnorapi_handles_reserve()) {
        RETURN_THROWS();
    }
    vilnor_load_t load = vilnor_begin_load_object(h->engine, oid);
    zend_long number = vilnorapi_handle_add(vbind_load, load, dbv);
    vilnorapi_raise_pending();
    RETURN_LONG(number);
}

PHP_FUNCTION(vilnor_getclassname) {
    zend_long loadv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &loadv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, loadv, vbind_load);
    const char* name = vilnor_get_class_name(h->engine);
    if (name == NULL) {
        RETURN_NULL();
    }
    RETURN_STRING(name);
}

PHP_FUNCTION(vilnor_nextfield) {
    zend_long loadv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &loadv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, loadv, vbind_load);
    const char* name = vilnor_next_field(h->engine);
    if (name == NULL) {
        /* The engine has released the handle. */
        vilnorapi_handle_remove(h);
        /* Raised only after the handle is removed, as an E_ERROR would skip the removal and
           request end would then release a load the engine has already released. For an object
           with two fields the third call gets here, and a fourth is refused as an invalid handle. */
        vilnorapi_raise_pending();
        RETURN_NULL();
    }
    RETURN_STRING(name);
}

/* Only moves the load to the next element and returns nothing; the script reads the element with
   vilnor_getref, vilnor_getvalue or vilnor_arraylength. */
PHP_FUNCTION(vilnor_nextelem) {
    zend_long loadv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &loadv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, loadv, vbind_load);
    (void)vilnor_next_element(h->engine);
}

/* The current value of a load handle. */
typedef struct {
    int type;
    void* ptr;
    int length;
} current_value;

/* The fields are set first so that, if the engine leaves them untouched, the callers find a null
   pointer and a type of -1 instead of stack garbage. */
static void get_current(vilnorapi_handle* h, current_value* out) {
    out->type = -1;
    out->ptr = NULL;
    out->length = 0;
    vilnor_get_value(h->engine, &out->type, &out->ptr, &out->length);
}

PHP_FUNCTION(vilnor_getref) {
    zend_long loadv;
    current_value v;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &loadv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, loadv, vbind_load);
    get_current(h, &v);
    if (v.type != vilnor_object_type || v.ptr == NULL) {
        RETURN_NULL();
    }
    vilnor_oid_t oid;
    /* Copied bytewise, so the engine's pointer need not be aligned for an object identifier. */
    memcpy(&oid, v.ptr, sizeof oid);
    RETURN_LONG(oid);
}

PHP_FUNCTION(vilnor_getvalue) {
    zend_long loadv;
    current_value v;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &loadv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, loadv, vbind_load);
    get_current(h, &v);
    if (v.ptr == NULL) {
        RETURN_NULL();
    }
    vilnorapi_value_to_php(v.type, v.ptr, v.length, return_value);
}

PHP_FUNCTION(vilnor_arraylength) {
    zend_long loadv;
    current_value v;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &loadv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, loadv, vbind_load);
    get_current(h, &v);
    /* A value that is not a map gives NULL, which keeps it apart from an empty map, whose length
       is 0. */
    if (v.type != vilnor_map_type) {
        RETURN_NULL();
    }
    /* The engine passes the length as an int, so a count above 2147483647 arrives negative. The
       cast restores it: -1294967296 becomes 3000000000 where PHP integers have 64 bits. */
    RETURN_LONG((uint32_t)v.length);
}
