/*
 * Keeps the request's engine handles in one table in the module globals and turns the integers a
 * script holds back into them. A caller reserves room first, lets the engine make the handle, then
 * adds it and gives the script its number. Later calls look that number up together with the kind
 * they expect. Startup must run before the rest, and shutdown empties the table.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_vilnorapi.h"
#include "vilnorapi_arrays.h"
#include "vilnorapi_errors.h"
#include "vilnorapi_handles.h"

static const char* kind_name(vbind_kind kind) {
    switch (kind) {
        case vbind_database:
            return "database";
        case vbind_store:
            return "store";
        case vbind_load:
            return "load";
        case vbind_iterator:
            return "iterator";
    }
    return "unknown";
}

vbind_table* vilnorapi_handles(void) { return &VILNORAPI_G(handles); }

void vilnorapi_handles_startup(void) {
    vbind_table_init(&VILNORAPI_G(handles), ZEND_LONG_MAX, vilnorapi_array_release);
    VILNORAPI_G(handles_ready) = true;
}

bool vilnorapi_handles_reserve(void) {
    if (vbind_table_reserve(&VILNORAPI_G(handles))) {
        return true;
    }
    zend_error(E_ERROR, "Out of memory");
    return false;
}

zend_long vilnorapi_handle_add(vbind_kind kind, void* engine, zend_long db) {
    return (zend_long)vbind_table_add(&VILNORAPI_G(handles), kind, engine, db, NULL);
}

vilnorapi_handle* vilnorapi_handle_find(zend_long value, vbind_kind kind) {
    vilnorapi_handle* h = vbind_table_find(&VILNORAPI_G(handles), value, kind);
    if (h == NULL) {
        vilnorapi_warn(vilnor_error_argument, "Invalid %s handle " ZEND_LONG_FMT, kind_name(kind), value);
    }
    return h;
}

void vilnorapi_handle_remove(vilnorapi_handle* h) { vbind_table_remove(&VILNORAPI_G(handles), h->number, h->kind); }

void vilnorapi_handles_shutdown(void) {
    if (!VILNORAPI_G(handles_ready)) {
        return;
    }
    /* Releasing can make the engine record errors, so they are dropped after it. The cleared flag
       makes a second shutdown return at once. */
    vbind_release_all(&VILNORAPI_G(handles));
    vilnorapi_discard_pending();
    vbind_table_free(&VILNORAPI_G(handles));
    VILNORAPI_G(handles_ready) = false;
}
