/* Databases, the root object, object identifiers and garbage collection. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "vilnorapi_args.h"

PHP_FUNCTION(vilnor_open) {
    char* path;
    size_t path_len;
    zend_long pool_size;
    /* 'p': the engine takes a NUL-terminated path, so a path with a NUL
     * inside would name another file. */
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "pl", &path, &path_len, &pool_size) == FAILURE) {
        RETURN_THROWS();
    }
    if (pool_size < 0 || pool_size > (zend_long)UINT32_MAX) {
        zend_argument_value_error(2, "must be between 0 and 4294967295");
        RETURN_THROWS();
    }
    if (!vilnorapi_handles_reserve()) {
        RETURN_THROWS();
    }
    vilnor_db_t db = vilnor_open(path, (unsigned)pool_size, vilnorapi_error_handler);
    if (db == NULL) {
        vilnorapi_raise_pending_as_warnings();
        RETURN_LONG(0);
    }
    zend_long number = vilnorapi_handle_add(vbind_database, db, 0);
    vilnorapi_raise_pending();
    RETURN_LONG(number);
}

PHP_FUNCTION(vilnor_close) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_db_t db = vbind_take_database(vilnorapi_handles(), h->number);
    /* What the engine said of the stores given up on the way. */
    vilnorapi_discard_pending();
    vilnor_close(db);
    vilnorapi_raise_pending();
}

PHP_FUNCTION(vilnor_commit) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_commit(h->engine);
    vilnorapi_raise_pending();
}

PHP_FUNCTION(vilnor_rollback) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_db_t db = h->engine;
    vbind_end_loads(vilnorapi_handles(), h->number);
    vilnor_rollback(db);
    vilnorapi_raise_pending();
}

PHP_FUNCTION(vilnor_getroot) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_oid_t root = vilnor_get_root_object(h->engine);
    vilnorapi_raise_pending();
    RETURN_LONG(root);
}

PHP_FUNCTION(vilnor_setroot) {
    zend_long dbv, oidv;
    vilnor_oid_t oid;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &dbv, &oidv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(oidv, 2, &oid)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_set_root_object(h->engine, oid);
    vilnorapi_raise_pending();
}

PHP_FUNCTION(vilnor_allocate) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_oid_t oid = vilnor_allocate_object(h->engine);
    vilnorapi_raise_pending();
    RETURN_LONG(oid);
}

PHP_FUNCTION(vilnor_deallocate) {
    zend_long dbv, oidv;
    vilnor_oid_t oid;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &dbv, &oidv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_oid_arg(oidv, 2, &oid)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_deallocate_object(h->engine, oid);
    vilnorapi_raise_pending();
}

PHP_FUNCTION(vilnor_gc) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_gc(h->engine);
    vilnorapi_raise_pending();
}

PHP_FUNCTION(vilnor_setgcthreshold) {
    zend_long dbv, thresholdv;
    int threshold;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &dbv, &thresholdv) == FAILURE) {
        RETURN_THROWS();
    }
    if (!vilnorapi_int_arg(thresholdv, 2, INT32_MIN, INT32_MAX, &threshold)) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    vilnor_set_gc_threshold(h->engine, threshold);
    vilnorapi_raise_pending();
}
