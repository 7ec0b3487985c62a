/*
 * Stores a PHP array as a map field in two steps: the field name and the array wait in the store
 * handle's data, and the next flush writes them. The flush first walks the whole array for
 * anything that cannot be stored, then writes the header and the entries recursively, so a refused
 * array leaves nothing half written. When the script supplies the elements itself, the flush
 * writes the header alone. Code that stores more on the handle, or ends the store, must flush
 * first to keep the fields in order.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_vilnorapi.h"
#include "vilnorapi_arrays.h"
#include "vilnorapi_errors.h"
#include "vilnorapi_values.h"

/* Arrays deeper than this are refused rather than walked on the C stack;
 * deeper values can still be stored entry by entry. */
#define VILNORAPI_MAX_ARRAY_DEPTH 512

typedef struct {
    zend_string* field;
    zval array;
} pending_array;

void vilnorapi_array_release(vilnorapi_handle* store) {
    pending_array* p = store->data;
    if (p == NULL) {
        return;
    }
    /* Cleared before the array is freed, since freeing it may run a script destructor that comes
       back to this store. */
    store->data = NULL;
    zend_string_release(p->field);
    zval_ptr_dtor(&p->array);
    efree(p);
}

void vilnorapi_array_wait(vilnorapi_handle* store, const char* field, zval* array) {
    /* An array still waiting goes out first; overwriting data would leak it and lose its field. */
    vilnorapi_array_flush(store, false);
    pending_array* p = emalloc(sizeof *p);
    p->field = zend_string_init(field, strlen(field), 0);
    /* Shares the array by reference count; the struct owns that count until
       vilnorapi_array_release. */
    ZVAL_COPY(&p->array, array);
    store->data = p;
}

/* What keeps the array from being stored, or NULL when it can be. */
static const char* refusal(HashTable* ht, int depth) {
    /* The outer array is depth 1, so 512 levels pass and the 513th is refused. */
    if (depth > VILNORAPI_MAX_ARRAY_DEPTH) {
        return "arrays nested more than 512 levels deep";
    }
    if (zend_hash_num_elements(ht) > (uint32_t)INT_MAX) {
        return "more than 2147483647 entries";
    }
    if (GC_IS_RECURSIVE(ht)) {
        return "itself";
    }
    const char* why = NULL;
    zend_string* key;
    zval* value;
    GC_TRY_PROTECT_RECURSION(ht);
    ZEND_HASH_FOREACH_STR_KEY_VAL(ht, key, value) {
        ZVAL_DEREF(value);
        if (key != NULL && ZSTR_LEN(key) > (size_t)INT_MAX) {
            why = "a key longer than 2147483647 bytes";
        } else if (Z_TYPE_P(value) == IS_ARRAY) {
            why = refusal(Z_ARRVAL_P(value), depth + 1);
        } else if (Z_TYPE_P(value) != IS_NULL) {
            vbind_value v;
            switch (vilnorapi_value_for_store(value, &v)) {
                case VILNORAPI_CONVERTED:
                    break;
                case VILNORAPI_TOO_LONG:
                    why = "a string longer than 2147483647 bytes";
                    break;
                default:
                    why = Z_TYPE_P(value) == IS_OBJECT ? "an object" : "a resource";
                    break;
            }
        }
        if (why != NULL) {
            break;
        }
    }
    ZEND_HASH_FOREACH_END();
    /* Reached after a break too, so a refused array is not left marked as recursive. */
    GC_TRY_UNPROTECT_RECURSION(ht);
    return why;
}

static int stored_entries(HashTable* ht) {
    int n = 0;
    zval* value;
    ZEND_HASH_FOREACH_VAL(ht, value) {
        ZVAL_DEREF(value);
        /* NULL entries are left out here and in store_map alike, or the header's count would not
           match: [7, null, 9] counts 2. */
        n += Z_TYPE_P(value) != IS_NULL;
    }
    ZEND_HASH_FOREACH_END();
    return n;
}

/* The header of the map (as a field when name is not NULL, else as an
 * element), then its entries; the array was checked. */
static void store_map(vilnor_store_t s, const char* name, HashTable* ht) {
    vbind_value header = vbind_container(vilnor_map_type, stored_entries(ht));
    if (name != NULL) {
        vbind_store_field(s, name, &header);
    } else {
        vbind_store_element(s, &header);
    }
    zend_ulong index;
    zend_string* key;
    zval* value;
    ZEND_HASH_FOREACH_KEY_VAL(ht, index, key, value) {
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) == IS_NULL) {
            continue;
        }
        /* Each entry becomes two elements, key then value: [7, null, 9] gives 0, 7, 2, 9. */
        vbind_value k = key != NULL ? vbind_string(ZSTR_VAL(key), (int)ZSTR_LEN(key)) : vbind_integer((int64_t)index);
        vbind_store_element(s, &k);
        if (Z_TYPE_P(value) == IS_ARRAY) {
            store_map(s, NULL, Z_ARRVAL_P(value));
        } else {
            vbind_value v;
            /* The result can go unchecked because refusal has already converted the same value. */
            vilnorapi_value_for_store(value, &v);
            vbind_store_element(s, &v);
        }
    }
    ZEND_HASH_FOREACH_END();
}

void vilnorapi_array_flush(vilnorapi_handle* store, bool element_follows) {
    pending_array* p = store->data;
    if (p == NULL) {
        return;
    }
    HashTable* ht = Z_ARRVAL(p->array);
    if (element_follows) {
        /* The script stores the entries itself. */
        vbind_value header = vbind_container(vilnor_map_type, (int)zend_hash_num_elements(ht));
        /* NULL entries count here, so [7, null, 9] announces 3 entries, not 2. */
        vbind_store_field(store->engine, ZSTR_VAL(p->field), &header);
    } else {
        const char* why = refusal(ht, 1);
        if (why == NULL) {
            store_map(store->engine, ZSTR_VAL(p->field), ht);
        } else {
            vilnorapi_warn(vilnor_error_argument,
                           "Field \"%s\" not stored: its array holds %s; store its entries one by one with "
                           "vilnor_storearrayfield() and vilnor_storeelem()",
                           ZSTR_VAL(p->field), why);
        }
    }
    vilnorapi_array_release(store);
}
