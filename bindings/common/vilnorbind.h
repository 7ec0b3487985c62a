/*
 * vilnorbind: what the language bindings of the engine share, so that each
 * binding keeps only its language's conversions. Plain C over the engine's
 * C interface (vilnor.h), with no language's headers, for the PHP, REBOL,
 * Python and Node.js bindings alike.
 *
 * - Values: the (type code, pointer, length) triple the record and index
 *   calls take, with an inline slot for scalars, the rule by which an
 *   integer of the host language is stored (32-bit int when it fits, else
 *   64-bit long), and the strict UTF-8 check that tells text from bytes.
 *   All inline.
 * - Handle tables: hosts that hold handles as plain integers (PHP, REBOL)
 *   get numbers of their own, never the same twice in the life of the
 *   process, mapped to the engine's handles, so that a stale or made-up
 *   integer is refused before it reaches the engine as a pointer. The
 *   engine hands a released handle's memory to the next handle at once, so
 *   its addresses could not serve.
 * - The rules for what a database's other handles need before it is closed
 *   or rolled back (loads walked to their end, iterators freed with the
 *   copies of their string bounds, unfinished stores given up), and at the end of a
 *   host's life (everything released, databases rolled back and closed).
 * - Processes: a database belongs to the process that opened it. A handle
 *   that a forked child inherited is only freed there, never rolled back,
 *   committed or written through.
 *
 * A table has no lock: it serves one thread at a time (PHP: one table per
 * request; REBOL: one per process, whose calls must not overlap). Only the
 * numbering is shared by every table of the process, and atomic.
 */
#ifndef VILNORBIND_H
#define VILNORBIND_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vilnor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- values ------------------------------------------------------------ */

/* A value for the engine: a scalar held in the slot, a string's bytes (not
 * copied), or the header of an array or map with its count. Copy it freely;
 * vbind_pointer gives the pointer the engine takes. */
typedef struct vbind_value {
    int type;          /* vilnor_object_type ... vilnor_map_type */
    int length;        /* bytes of a string, elements of an array, entries of a map; 0 for scalars */
    const void* bytes; /* a string's bytes */
    union {
        vilnor_oid_t oid;
        unsigned char byte; /* a bool: the byte as stored */
        int32_t i;
        int64_t l;
        double d;
    } slot;
} vbind_value;

/* The value pointer of the engine's calls: the slot for scalars, the bytes
 * for strings, null for an array's or map's header. */
static inline const void* vbind_pointer(const vbind_value* v) {
    switch (v->type) {
        case vilnor_string_type:
            return v->bytes;
        case vilnor_array_type:
        case vilnor_map_type:
            return NULL;
        default:
            return &v->slot;
    }
}

/* An integer of the host: the engine's 32-bit int when it fits, so that what
 * every binding stored as an int stays one, else a 64-bit long, never cut. */
static inline vbind_value vbind_integer(int64_t n) {
    vbind_value v;
    memset(&v, 0, sizeof v);
    if (n >= INT32_MIN && n <= INT32_MAX) {
        v.type = vilnor_int_type;
        v.slot.i = (int32_t)n;
    } else {
        v.type = vilnor_long_type;
        v.slot.l = n;
    }
    return v;
}

/* An int as a long: for two integer bounds of which only one fits in 32
 * bits, which must reach the engine as one type. Other values unchanged. */
static inline void vbind_widen(vbind_value* v) {
    if (v->type == vilnor_int_type) {
        int64_t n = v->slot.i;
        v->slot.l = n;
        v->type = vilnor_long_type;
    }
}

static inline vbind_value vbind_scalar(int type) {
    vbind_value v;
    memset(&v, 0, sizeof v);
    v.type = type;
    return v;
}
static inline vbind_value vbind_int32(int32_t n) {
    vbind_value v = vbind_scalar(vilnor_int_type);
    v.slot.i = n;
    return v;
}
static inline vbind_value vbind_long(int64_t n) {
    vbind_value v = vbind_scalar(vilnor_long_type);
    v.slot.l = n;
    return v;
}
static inline vbind_value vbind_real(double d) {
    vbind_value v = vbind_scalar(vilnor_real_type);
    v.slot.d = d;
    return v;
}
/* A bool as the byte stored: hosts that pass any integer keep its low byte. */
static inline vbind_value vbind_bool(unsigned char byte) {
    vbind_value v = vbind_scalar(vilnor_bool_type);
    v.slot.byte = byte;
    return v;
}
static inline vbind_value vbind_ref(vilnor_oid_t oid) {
    vbind_value v = vbind_scalar(vilnor_object_type);
    v.slot.oid = oid;
    return v;
}
static inline vbind_value vbind_string(const void* bytes, int length) {
    vbind_value v = vbind_scalar(vilnor_string_type);
    v.bytes = bytes;
    v.length = length;
    return v;
}
/* The header of an array (vilnor_array_type) or a map (vilnor_map_type). */
static inline vbind_value vbind_container(int type, int count) {
    vbind_value v = vbind_scalar(type);
    v.length = count;
    return v;
}

/* Spoils a store handle: a type code the record writer does not know makes
 * ending the handle store nothing (the end call reports class 4), which is
 * how a half-built object is given up and its handle still released. */
static inline void vbind_spoil_store(vilnor_store_t store) { vilnor_store_array_element(store, -1, NULL, 0); }

static inline void vbind_store_field(vilnor_store_t store, const char* name, const vbind_value* v) {
    vilnor_store_object_field(store, name, v->type, vbind_pointer(v), v->length);
}
static inline void vbind_store_element(vilnor_store_t store, const vbind_value* v) {
    vilnor_store_array_element(store, v->type, vbind_pointer(v), v->length);
}

/* ---- processes ---------------------------------------------------------- */

/* Which process the caller runs in, as far as databases care: a number that
 * stays the same in a process until it forks and that a child of fork never
 * shares with any of its parents. A binding records it when it opens a
 * database; one recorded under another number was inherited through a fork,
 * and the child may only free it (vilnor_close frees a child's copy and
 * writes nothing). The first call registers the fork handler. */
uint32_t vbind_process(void);

/* The number vbind_process returns, for the check on every call of a
 * binding (one load, no call). Only the fork handler writes it, in a child
 * that has one thread then; read it only after vbind_process has run, as
 * recording a database's number does. */
#if defined(__GNUC__)
/* Each binding links its own copy of the helper: no lookup through the
 * symbol table on that load. */
__attribute__((visibility("hidden")))
#endif
extern uint32_t vbind_process_number;

/* True when the number was recorded in another process, of which this one
 * is a child of fork. */
static inline int vbind_forked_since(uint32_t recorded) { return recorded != vbind_process_number; }

/* ---- text ------------------------------------------------------------- */

enum { vbind_not_utf8 = 0, vbind_ascii = 1, vbind_utf8 = 2 };

/* What a stored string's bytes are, for hosts whose strings are text: strict
 * UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), and of
 * that plain ASCII, or neither (such bytes go back to the host as bytes, so
 * that storing them again loses nothing). Runs of eight ASCII bytes are
 * passed over a word at a time. */
static inline int vbind_utf8_kind(const void* bytes, size_t n) {
    const unsigned char* s = (const unsigned char*)bytes;
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    int kind = vbind_ascii;
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            memcpy(&w, s + i, 8);
            if ((w & UINT64_C(0x8080808080808080)) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        kind = vbind_utf8;
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (c < 0xC2 || c > 0xF4 || len > n - i) return vbind_not_utf8;
        uint32_t cp = c & (0x3Fu >> (len - 1));
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return vbind_not_utf8;
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return vbind_not_utf8;
        i += len;
    }
    return kind;
}

/* ---- handle tables ------------------------------------------------------ */

typedef enum vbind_kind { vbind_database = 1, vbind_store, vbind_load, vbind_iterator } vbind_kind;

/* One live handle. */
typedef struct vbind_handle {
    int64_t number; /* what the host holds; 0 marks a free slot */
    void* engine;   /* the engine's handle it stands for */
    int64_t owner;  /* the database's number (a database: its own) */
    /* The binding's own, given to the table's release_data when the handle
     * goes; an iterator's holds the copies of its string bounds instead,
     * which the table frees. */
    void* data;
    vbind_kind kind;
    unsigned flags;   /* the binding's own */
    uint32_t process; /* vbind_process() of the process that made it */
} vbind_handle;

/* True when the handle was made before a fork, in another process: the
 * engine refuses every call on it but the ones that free. */
static inline int vbind_inherited(const vbind_handle* h) { return vbind_forked_since(h->process); }

typedef struct vbind_table {
    vbind_handle* slots; /* open addressing, linear probing, at most half full */
    size_t capacity;     /* a power of two, or 0 */
    size_t live;
    int64_t max_number;                         /* numbers lie in 1 ... max_number, a power of two less one */
    void (*release_data)(vbind_handle* handle); /* may be null */
} vbind_table;

/* An empty table; numbers it hands out are at most max_number (INT64_MAX, or
 * less where the host holds smaller integers), a power of two less one. */
void vbind_table_init(vbind_table* t, int64_t max_number, void (*release_data)(vbind_handle* handle));
/* Frees the table's memory (and every handle's data) without calling the
 * engine: for a host that released its handles already. */
void vbind_table_free(vbind_table* t);

/* Makes room for one more handle: after it succeeds (1), the next
 * vbind_table_add cannot fail, so a handle the engine has just made is
 * always registered. 0 when memory cannot be had. */
int vbind_table_reserve(vbind_table* t);
/* Registers a handle the engine made (null: nothing, 0) and returns its new
 * number; owner 0 for a database, which then owns itself. Room must have
 * been reserved. An iterator's data must be null or memory from malloc. */
int64_t vbind_table_add(vbind_table* t, vbind_kind kind, void* engine, int64_t owner, void* data);

static inline size_t vbind_slot_of(int64_t number, size_t capacity) {
    uint64_t h = (uint64_t)number * UINT64_C(0x9E3779B97F4A7C15);
    return (size_t)(h ^ (h >> 32)) & (capacity - 1);
}

/* The live handle of that kind with that number, or null. The pointer stays
 * valid until the table next changes. */
static inline vbind_handle* vbind_table_find(const vbind_table* t, int64_t number, vbind_kind kind) {
    if (t->capacity == 0 || number == 0) return NULL;
    for (size_t i = vbind_slot_of(number, t->capacity);; i = (i + 1) & (t->capacity - 1)) {
        vbind_handle* h = &t->slots[i];
        if (h->number == number) return h->kind == kind ? h : NULL;
        if (h->number == 0) return NULL;
    }
}

/* Forgets a live handle of that kind, after the engine released it (its
 * data goes too). 0 when there is none. */
int vbind_table_remove(vbind_table* t, int64_t number, vbind_kind kind);

/* Calls f for every live handle; f must not change the table. */
void vbind_table_each(const vbind_table* t, void (*f)(vbind_handle* handle, void* arg), void* arg);

/* ---- the rules ---------------------------------------------------------- */

/* An iterator over an index: the string bounds are copied into memory the
 * handle keeps until vbind_free_iterator, since the engine reads them for
 * the iterator's whole life. low or high null: no bound on that side.
 * Returns the number, 0 when the engine or memory refused. */
int64_t vbind_create_iterator(vbind_table* t, int64_t db, vilnor_oid_t index, int key_type, const vbind_value* low,
                              int low_inclusive, const vbind_value* high, int high_inclusive, int ascending);
/* Frees a live iterator and its copies; 0 when the number is none. */
int vbind_free_iterator(vbind_table* t, int64_t number);

/* Before a rollback: the database's loads are walked to their end, which
 * releases them (a rollback may discard the class descriptors they read
 * names from, and a walk keeps a page fixed). Inherited loads stay: the
 * engine refuses them and the rollback alike. */
void vbind_end_loads(vbind_table* t, int64_t db);

/* Takes a live database out of the table for its close and returns the
 * engine's handle, for the caller to close; null when the number is no
 * live database. Its loads are walked to their end, its iterators freed,
 * and its unfinished stores given up (spoiled and ended: the close
 * commits, and a half-built object must not be stored; the engine reports
 * each as class 4 through the database's handler, which the caller
 * discards). All of them become stale. Of a database inherited through a
 * fork the loads and stores are only forgotten (the engine would refuse
 * them; their memory is the child's copy) and the iterators freed, so the
 * caller's close frees it without a report. */
vilnor_db_t vbind_take_database(vbind_table* t, int64_t db);

/* At the end of the host's use (a request, a process): loads walked to
 * their end, unfinished stores given up, iterators freed, then every
 * database rolled back and closed, so that nothing is committed on a
 * script's behalf. Databases inherited through a fork are freed as
 * vbind_take_database does, with no rollback. The table is empty then;
 * the engine's reports on the way are the caller's to discard. */
void vbind_release_all(vbind_table* t);

#ifdef __cplusplus
}
#endif

#endif /* VILNORBIND_H */
