#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <stdatomic.h>

#include "php_vilnorapi.h"
#include "vilnorapi_errors.h"
#include "vilnorapi_handles.h"

/* Handles made so far by every request of the process (threads included). */
static atomic_uint_fast64_t handles_made;

static const char* kind_name(vilnorapi_kind kind) {
    switch (kind) {
        case VILNORAPI_DATABASE:
            return "database";
        case VILNORAPI_STORE:
            return "store";
        case VILNORAPI_LOAD:
            return "load";
        case VILNORAPI_ITERATOR:
            return "iterator";
    }
    return "unknown";
}

static void handle_dtor(zval* zv) {
    vilnorapi_handle* h = Z_PTR_P(zv);
    if (h->low != NULL) {
        zend_string_release(h->low);
    }
    if (h->high != NULL) {
        zend_string_release(h->high);
    }
    efree(h);
}

/* The n-th handle of the process gets n times an odd constant, cut to the
 * positive range: multiplying by an odd number is one-to-one modulo a power
 * of two, so no number comes twice, and spread over the range, an oid or a
 * count passed by mistake is almost never a live handle. */
static zend_long next_number(void) {
    uint64_t n = (uint64_t)atomic_fetch_add_explicit(&handles_made, 1, memory_order_relaxed) + 1;
    return (zend_long)((n * UINT64_C(0x9E3779B97F4A7C15)) & (uint64_t)ZEND_LONG_MAX);
}

void vilnorapi_handles_startup(void) {
    zend_hash_init(&VILNORAPI_G(handles), 8, NULL, handle_dtor, 0);
    VILNORAPI_G(handles_ready) = true;
}

zend_long vilnorapi_handle_add(vilnorapi_kind kind, void* engine, vilnor_db_t db, zend_string* low, zend_string* high) {
    vilnorapi_handle* h = emalloc(sizeof *h);
    h->kind = kind;
    h->number = next_number();
    h->engine = engine;
    h->db = db;
    h->low = low;
    h->high = high;
    zend_hash_index_add_new_ptr(&VILNORAPI_G(handles), (zend_ulong)h->number, h);
    return h->number;
}

vilnorapi_handle* vilnorapi_handle_find(zend_long value, vilnorapi_kind kind) {
    vilnorapi_handle* h = zend_hash_index_find_ptr(&VILNORAPI_G(handles), (zend_ulong)value);
    if (h == NULL || h->kind != kind) {
        php_error_docref(NULL, E_WARNING, "Invalid %s handle " ZEND_LONG_FMT, kind_name(kind), value);
        return NULL;
    }
    return h;
}

void vilnorapi_handle_remove(vilnorapi_handle* h) { zend_hash_index_del(&VILNORAPI_G(handles), (zend_ulong)h->number); }

static void walk_to_end(vilnorapi_handle* h) {
    /* The engine releases a load handle only at the end of its record. */
    while (vilnor_next_field(h->engine) != NULL) {}
}

/* zend_hash_apply callbacks: release the handles of one database. */
static int release_for_close(zval* zv, void* arg) {
    vilnorapi_handle* h = Z_PTR_P(zv);
    if (h->kind == VILNORAPI_DATABASE || h->db != (vilnor_db_t)arg) {
        return ZEND_HASH_APPLY_KEEP;
    }
    switch (h->kind) {
        case VILNORAPI_LOAD:
            walk_to_end(h);
            break;
        case VILNORAPI_ITERATOR:
            vilnor_free_index_iterator(h->engine);
            break;
        default:
            /* A store can only be released by storing it, which the close
             * would then commit; an unfinished object must not be, so its
             * buffer is given up. */
            break;
    }
    return ZEND_HASH_APPLY_REMOVE;
}

static int release_load(zval* zv, void* arg) {
    vilnorapi_handle* h = Z_PTR_P(zv);
    if (h->kind != VILNORAPI_LOAD || h->db != (vilnor_db_t)arg) {
        return ZEND_HASH_APPLY_KEEP;
    }
    walk_to_end(h);
    return ZEND_HASH_APPLY_REMOVE;
}

void vilnorapi_handles_close_database(vilnor_db_t db) {
    zend_hash_apply_with_argument(&VILNORAPI_G(handles), release_for_close, db);
}

void vilnorapi_handles_end_loads(vilnor_db_t db) {
    zend_hash_apply_with_argument(&VILNORAPI_G(handles), release_load, db);
}

static int release_at_shutdown(zval* zv, void* arg) {
    vilnorapi_handle* h = Z_PTR_P(zv);
    vilnorapi_kind pass = (vilnorapi_kind)(uintptr_t)arg;
    if (h->kind != pass) {
        return ZEND_HASH_APPLY_KEEP;
    }
    switch (h->kind) {
        case VILNORAPI_LOAD:
            walk_to_end(h);
            break;
        case VILNORAPI_STORE:
            /* Stored into the open transaction, which the rollback below
             * throws away: the only way to release the handle. */
            vilnor_end_store_object(h->engine);
            break;
        case VILNORAPI_ITERATOR:
            vilnor_free_index_iterator(h->engine);
            break;
        case VILNORAPI_DATABASE:
            vilnor_rollback(h->engine);
            vilnor_close(h->engine);
            break;
    }
    return ZEND_HASH_APPLY_REMOVE;
}

void vilnorapi_handles_shutdown(void) {
    if (!VILNORAPI_G(handles_ready)) {
        return;
    }
    /* Loads first: they read descriptors the rollback may discard. Databases
     * last: the others need theirs open. */
    static const vilnorapi_kind order[] = {VILNORAPI_LOAD, VILNORAPI_STORE, VILNORAPI_ITERATOR, VILNORAPI_DATABASE};
    for (size_t i = 0; i < sizeof order / sizeof order[0]; i++) {
        zend_hash_apply_with_argument(&VILNORAPI_G(handles), release_at_shutdown, (void*)(uintptr_t)order[i]);
    }
    vilnorapi_discard_pending();
    zend_hash_destroy(&VILNORAPI_G(handles));
    VILNORAPI_G(handles_ready) = false;
}
