#include "vilnorbind.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

/* Handles numbered so far by every table of the process (threads included). */
static atomic_uint_fast64_t handles_made;

/* ---- processes ---------------------------------------------------------- */

/* Grows in every child of fork, along every line of descent, so a child
 * never has the number of a process it descends from. */
uint32_t vbind_process_number = 1;
static pthread_once_t forks_watched = PTHREAD_ONCE_INIT;

static void after_fork_in_child(void) { vbind_process_number++; }
static void watch_forks(void) { pthread_atfork(NULL, NULL, after_fork_in_child); }

uint32_t vbind_process(void) {
    pthread_once(&forks_watched, watch_forks);
    return vbind_process_number;
}

/* The n-th handle of the process gets n times an odd constant, cut to the
 * table's range: multiplying by an odd number is one-to-one modulo a power
 * of two, so no number comes twice, and spread over the range, an oid or a
 * count passed by mistake is almost never a live handle. */
static int64_t next_number(const vbind_table* t) {
    for (;;) {
        uint64_t n = (uint64_t)atomic_fetch_add_explicit(&handles_made, 1, memory_order_relaxed) + 1;
        int64_t number = (int64_t)((n * UINT64_C(0x9E3779B97F4A7C15)) & (uint64_t)t->max_number);
        if (number != 0) return number;
    }
}

void vbind_table_init(vbind_table* t, int64_t max_number, void (*release_data)(vbind_handle* handle)) {
    t->slots = NULL;
    t->capacity = 0;
    t->live = 0;
    t->max_number = max_number;
    t->release_data = release_data;
}

static void release_memory(vbind_table* t, vbind_handle* h) {
    if (h->kind == vbind_iterator) free(h->data);
    else if (h->data && t->release_data) t->release_data(h);
    h->data = NULL;
}

void vbind_table_free(vbind_table* t) {
    for (size_t i = 0; i < t->capacity; i++) {
        if (t->slots[i].number != 0) release_memory(t, &t->slots[i]);
    }
    free(t->slots);
    t->slots = NULL;
    t->capacity = 0;
    t->live = 0;
}

static int rehash(vbind_table* t, size_t capacity) {
    vbind_handle* fresh = calloc(capacity, sizeof *fresh);
    if (!fresh) return 0;
    for (size_t i = 0; i < t->capacity; i++) {
        const vbind_handle* h = &t->slots[i];
        if (h->number == 0) continue;
        size_t j = vbind_slot_of(h->number, capacity);
        while (fresh[j].number != 0) j = (j + 1) & (capacity - 1);
        fresh[j] = *h;
    }
    free(t->slots);
    t->slots = fresh;
    t->capacity = capacity;
    return 1;
}

int vbind_table_reserve(vbind_table* t) {
    /* At most half of the slots in use, so probe runs stay short. */
    if ((t->live + 1) * 2 <= t->capacity) return 1;
    return rehash(t, t->capacity == 0 ? 64 : t->capacity * 2);
}

int64_t vbind_table_add(vbind_table* t, vbind_kind kind, void* engine, int64_t owner, void* data) {
    if (!engine || (t->live + 1) * 2 > t->capacity) return 0;
    vbind_handle h;
    h.number = next_number(t);
    h.engine = engine;
    h.owner = owner != 0 ? owner : h.number;
    h.data = data;
    h.kind = kind;
    h.flags = 0;
    h.process = vbind_process();
    size_t i = vbind_slot_of(h.number, t->capacity);
    while (t->slots[i].number != 0) i = (i + 1) & (t->capacity - 1);
    t->slots[i] = h;
    t->live++;
    return h.number;
}

/* Empties a slot, then moves back every later handle of the probe run that
 * may not stay behind the hole, so that lookups never stop early. */
static void erase(vbind_table* t, size_t hole) {
    const size_t mask = t->capacity - 1;
    for (size_t j = (hole + 1) & mask; t->slots[j].number != 0; j = (j + 1) & mask) {
        size_t home = vbind_slot_of(t->slots[j].number, t->capacity);
        /* The handle at j may fill the hole unless its home lies cyclically in (hole, j]. */
        int between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (between) continue;
        t->slots[hole] = t->slots[j];
        hole = j;
    }
    memset(&t->slots[hole], 0, sizeof t->slots[hole]);
    t->live--;
}

int vbind_table_remove(vbind_table* t, int64_t number, vbind_kind kind) {
    vbind_handle* h = vbind_table_find(t, number, kind);
    if (!h) return 0;
    release_memory(t, h);
    erase(t, (size_t)(h - t->slots));
    return 1;
}

void vbind_table_each(const vbind_table* t, void (*f)(vbind_handle* handle, void* arg), void* arg) {
    for (size_t i = 0; i < t->capacity; i++) {
        if (t->slots[i].number != 0) f(&t->slots[i], arg);
    }
}

/* ---- the rules ---------------------------------------------------------- */

/* The engine releases a load handle only at the end of its record. */
static void walk_to_end(vilnor_load_t load) {
    while (vilnor_next_field(load) != NULL) {}
}

/* What to do with each kind of handle when its database goes. */
typedef enum { for_rollback, for_close, at_end } release_reason;

/* A handle a forked child inherited: only what frees without a report is
 * called (an iterator, the database's close, which frees the child's copy
 * and writes nothing); loads and stores are forgotten. Nothing before a
 * rollback, which the engine refuses there. */
static int release_inherited(vbind_handle* h, release_reason reason) {
    if (reason == for_rollback) return 0;
    switch (h->kind) {
        case vbind_iterator:
            vilnor_free_index_iterator(h->engine);
            return 1;
        case vbind_database:
            if (reason != at_end) return 0;
            vilnor_close(h->engine);
            return 1;
        default:
            return 1;
    }
}

/* Releases one handle in the engine for the reason; false when the reason
 * leaves it alone. */
static int release_in_engine(vbind_handle* h, release_reason reason) {
    if (vbind_inherited(h)) return release_inherited(h, reason);
    switch (h->kind) {
        case vbind_load:
            walk_to_end(h->engine);
            return 1;
        case vbind_iterator:
            if (reason == for_rollback) return 0;
            vilnor_free_index_iterator(h->engine);
            return 1;
        case vbind_store:
            if (reason == for_rollback) return 0;
            /* Only ending releases a store handle; spoiled first, it
             * stores nothing of the half-built object. */
            vbind_spoil_store(h->engine);
            vilnor_end_store_object(h->engine);
            return 1;
        case vbind_database:
            if (reason != at_end) return 0;
            vilnor_rollback(h->engine);
            vilnor_close(h->engine);
            return 1;
    }
    return 0;
}

/* Releases the handles of one database (db 0: of every database) that the
 * reason concerns and are of the kind (0: any kind but databases). */
static void release_handles(vbind_table* t, int64_t db, vbind_kind kind, release_reason reason) {
    for (size_t i = 0; i < t->capacity;) {
        vbind_handle* h = &t->slots[i];
        int concerned =
            h->number != 0 && (db == 0 || h->owner == db) && (kind != 0 ? h->kind == kind : h->kind != vbind_database);
        if (!concerned || !release_in_engine(h, reason)) {
            i++;
            continue;
        }
        release_memory(t, h);
        erase(t, i); /* may move a later handle into slot i, which is looked at again */
    }
}

void vbind_end_loads(vbind_table* t, int64_t db) { release_handles(t, db, vbind_load, for_rollback); }

vilnor_db_t vbind_take_database(vbind_table* t, int64_t db) {
    vbind_handle* h = vbind_table_find(t, db, vbind_database);
    if (!h) return NULL;
    vilnor_db_t engine = h->engine;
    release_handles(t, db, 0, for_close);
    vbind_table_remove(t, db, vbind_database);
    return engine;
}

void vbind_release_all(vbind_table* t) {
    /* Loads first: they read descriptors the rollback may discard. Databases
     * last: the others need theirs open. */
    static const vbind_kind order[] = {vbind_load, vbind_store, vbind_iterator, vbind_database};
    for (size_t k = 0; k < sizeof order / sizeof order[0]; k++) release_handles(t, 0, order[k], at_end);
}

int64_t vbind_create_iterator(vbind_table* t, int64_t db, vilnor_oid_t index, int key_type, const vbind_value* low,
                              int low_inclusive, const vbind_value* high, int high_inclusive, int ascending) {
    vbind_handle* d = vbind_table_find(t, db, vbind_database);
    if (!d || !vbind_table_reserve(t)) return 0;
    vilnor_db_t engine = d->engine; /* d moves when the table changes */
    /* One block for the copies of both string bounds. */
    size_t low_size = low && low->type == vilnor_string_type ? (size_t)low->length : 0;
    size_t high_size = high && high->type == vilnor_string_type ? (size_t)high->length : 0;
    char* copies = NULL;
    const void* low_ptr = low ? vbind_pointer(low) : NULL;
    const void* high_ptr = high ? vbind_pointer(high) : NULL;
    if ((low && low->type == vilnor_string_type) || (high && high->type == vilnor_string_type)) {
        copies = malloc(low_size + high_size + 1);
        if (!copies) return 0;
        if (low_size) memcpy(copies, low->bytes, low_size);
        if (high_size) memcpy(copies + low_size, high->bytes, high_size);
        if (low && low->type == vilnor_string_type) low_ptr = copies;
        if (high && high->type == vilnor_string_type) high_ptr = copies + low_size;
    }
    vilnor_iterator_t it =
        vilnor_create_index_iterator(engine, index, key_type, low_ptr, low ? low->length : 0, low_inclusive, high_ptr,
                                     high ? high->length : 0, high_inclusive, ascending);
    if (!it) {
        free(copies);
        return 0;
    }
    return vbind_table_add(t, vbind_iterator, it, db, copies);
}

int vbind_free_iterator(vbind_table* t, int64_t number) {
    vbind_handle* h = vbind_table_find(t, number, vbind_iterator);
    if (!h) return 0;
    vilnor_free_index_iterator(h->engine);
    /* Only now may the copies of the bounds go. */
    vbind_table_remove(t, number, vbind_iterator);
    return 1;
}
