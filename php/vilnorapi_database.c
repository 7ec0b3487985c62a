/* Databases, the root object, object identifiers and garbage collection. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <math.h>

#include "vilnorapi_args.h"

/* The module's handler under the form vilnor_open_ex takes. */
static void error_handler_ex(void* context, int error_class, const char* message) {
    (void)context;
    vilnorapi_error_handler(error_class, message);
}

PHP_FUNCTION(vilnor_open) {
    char* path;
    size_t path_len;
    zend_long pool_size;
    bool readonly = false;
    double timeout = 0.0;
    bool shared = false;
    /* 'p': the engine takes a NUL-terminated path, so a path with a NUL
     * inside would name another file. */
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "pl|bdb", &path, &path_len, &pool_size, &readonly, &timeout, &shared) ==
        FAILURE) {
        RETURN_THROWS();
    }
    if (pool_size < 0 || pool_size > (zend_long)UINT32_MAX) {
        zend_argument_value_error(2, "must be between 0 and 4294967295");
        RETURN_THROWS();
    }
    /* Seconds, as PHP's other timeouts; the engine waits in milliseconds,
     * rounded up so that any wait asked for waits. */
    if (!(timeout >= 0.0 && timeout <= 4294967.295)) {
        zend_argument_value_error(4, "must be a number of seconds between 0 and 4294967.295");
        RETURN_THROWS();
    }
    if (!vilnorapi_handles_reserve()) {
        RETURN_THROWS();
    }
    vilnor_open_options_t options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.pool_size = (unsigned)pool_size;
    /* shared: a writer lets readers of other processes read beside it, a
     * reader reads beside such a writer. */
    options.flags = (readonly ? vilnor_open_readonly : 0) | (shared ? vilnor_open_shared : 0);
    options.lock_wait_ms = (unsigned)ceil(timeout * 1000.0 - 1e-9);
    options.handler = error_handler_ex;
    vilnor_db_t db = vilnor_open_ex(path, &options);
    if (db == NULL) {
        /* The reason the engine keeps for a file it could not open. */
        const char* detail = NULL;
        vilnor_last_error(NULL, NULL, &detail);
        vilnorapi_raise_open_failure(detail);
        RETURN_LONG(0);
    }
    zend_long number = vilnorapi_handle_add(vbind_database, db, 0);
    vilnorapi_raise_pending();
    RETURN_LONG(number);
}

/* A reader beside a writer moves to the latest commit: true when it moved.
 * A request that opens its database reads the latest already. */
PHP_FUNCTION(vilnor_refresh) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    int moved = vilnor_refresh(h->engine);
    vilnorapi_raise_pending();
    RETURN_BOOL(moved);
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

PHP_FUNCTION(vilnor_compact) {
    zend_long dbv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &dbv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    long long end = vilnor_compact(h->engine, NULL, NULL);
    vilnorapi_raise_pending();
    RETURN_LONG((zend_long)end);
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

PHP_FUNCTION(vilnor_setcommitflushes) {
    zend_long dbv, flushesv;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &dbv, &flushesv) == FAILURE) {
        RETURN_THROWS();
    }
    VILNORAPI_FETCH(h, dbv, vbind_database);
    /* The engine judges the value (1 or 2); one beyond an int is refused
     * as a wrong one, not cut to a right one. */
    vilnor_set_commit_flushes(h->engine, flushesv < INT32_MIN || flushesv > INT32_MAX ? 0 : (int)flushesv);
    vilnorapi_raise_pending();
}
