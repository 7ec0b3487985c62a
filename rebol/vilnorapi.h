/*
 * The REBOL binding of the Vilnor object store (libvilnorapi.so).
 *
 * Every function forwards to one call of the engine (vilnor.h) in a form a
 * script can call as a foreign routine: one function per value kind, values
 * passed directly, NUL-terminated strings. Handles (database, store, load,
 * iterator) are pointer-sized integers; oids, counts, flags, logic and
 * integer values are signed 32-bit; decimals are doubles.
 *
 * Every handle is checked against the set of handles this library handed out
 * and that are still live; any other value is refused with the call's
 * failure result (0, 0.0, a null string, or no effect). Engine errors are
 * not printed: they show as those failure results, and rapi_last_error
 * tells what the engine reported.
 */
#ifndef VILNORAPI_H
#define VILNORAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RAPI_EXPORT __attribute__((visibility("default")))
#else
#define RAPI_EXPORT
#endif

#ifdef __cplusplus
#define RAPI_NOEXCEPT noexcept
#else
#define RAPI_NOEXCEPT
#endif

/* Database and objects. */
RAPI_EXPORT intptr_t rapi_open(const char* path, int pool_size) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_close(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_commit(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_rollback(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_get_root(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_set_root(intptr_t db, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_allocate(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_deallocate(intptr_t db, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_gc(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_set_gc_threshold(intptr_t db, int threshold) RAPI_NOEXCEPT;
/* Commits, then shrinks the file to little more than its live data (call
 * rapi_gc first to free garbage): the new file size in bytes, 0.0 after a
 * report (a read-only database, a failed write). A decimal, as a size may
 * pass 2 GiB. Finish every load on db first. */
RAPI_EXPORT double rapi_compact(intptr_t db) RAPI_NOEXCEPT;
/* The engine library's version, "MAJOR.MINOR.PATCH"; needs no database. */
RAPI_EXPORT const char* rapi_version(void) RAPI_NOEXCEPT;
/* rapi_open with options: read-only (non-zero: any number of processes may
 * read at once while none writes; changes are refused), and how many
 * seconds to wait for the lock another process holds (0: fail at once). */
RAPI_EXPORT intptr_t rapi_open_ex(const char* path, int pool_size, int readonly, double timeout) RAPI_NOEXCEPT;
/* rapi_open_ex, shared with readers of other processes: a writer lets
 * readers opened this way (readonly non-zero) read beside it; such a reader
 * reads the last commit and never waits for the writer. */
RAPI_EXPORT intptr_t rapi_open_shared(const char* path, int pool_size, int readonly, double timeout) RAPI_NOEXCEPT;
/* Moves a reader opened with rapi_open_shared to the latest commit: 1 when
 * it moved, 0 when it read the latest already (or for any other database).
 * Call it at the start of each request. */
RAPI_EXPORT int rapi_refresh(intptr_t db) RAPI_NOEXCEPT;
/* 1 (the default) or 2 flushes per commit, for this handle until its close. */
RAPI_EXPORT void rapi_set_commit_flushes(intptr_t db, int flushes) RAPI_NOEXCEPT;
/* The last error the engine reported on a database (db 0: the last open
 * that failed on this thread): its class (0 for none), its message and the
 * detail the engine knows ("PATH: locked by another process" for a failed
 * open), "" when none. A handle that is no live database gives 4 "Invalid
 * database handle". The strings stay valid until the next call on the
 * database (for db 0, until the next failed open). */
RAPI_EXPORT int rapi_last_error(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT const char* rapi_last_message(intptr_t db) RAPI_NOEXCEPT;
RAPI_EXPORT const char* rapi_last_detail(intptr_t db) RAPI_NOEXCEPT;

/* Storing an object: begin, fields (arrays and maps followed by their
 * elements; a map entry is two element calls, key first), end. */
RAPI_EXPORT intptr_t rapi_begin_store(intptr_t db, int oid, const char* class_name) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_end_store(intptr_t store) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_ref_field(intptr_t store, const char* name, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_int_field(intptr_t store, const char* name, int value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_real_field(intptr_t store, const char* name, double value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_str_field(intptr_t store, const char* name, const char* value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_bool_field(intptr_t store, const char* name, int value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_array_field(intptr_t store, const char* name, int count) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_map_field(intptr_t store, const char* name, int count) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_ref_elem(intptr_t store, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_int_elem(intptr_t store, int value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_real_elem(intptr_t store, double value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_str_elem(intptr_t store, const char* value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_bool_elem(intptr_t store, int value) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_array_elem(intptr_t store, int count) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_store_map_elem(intptr_t store, int count) RAPI_NOEXCEPT;

/* Loading an object: begin, then rapi_next_field until it returns null (the
 * handle is then released); rapi_next_elem steps through array elements and
 * map keys and values. The getters describe the value read last. */
RAPI_EXPORT intptr_t rapi_begin_load(intptr_t db, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT const char* rapi_get_class_name(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT const char* rapi_next_field(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT char rapi_next_elem(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_get_type(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_get_ref(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_get_int(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT double rapi_get_real(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_get_bool(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT const char* rapi_get_str(intptr_t load) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_get_length(intptr_t load) RAPI_NOEXCEPT;

/* Indices with string, integer and real keys; iterator bounds are inclusive. */
RAPI_EXPORT int rapi_create_str_index(intptr_t db, int unique) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_create_int_index(intptr_t db, int unique) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_create_real_index(intptr_t db, int unique) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_insert_in_str_index(intptr_t db, int index, const char* key, int oid, int replace) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_insert_in_int_index(intptr_t db, int index, int key, int oid, int replace) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_insert_in_real_index(intptr_t db, int index, double key, int oid, int replace) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_remove_from_str_index(intptr_t db, int index, const char* key, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_remove_from_int_index(intptr_t db, int index, int key, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_remove_from_real_index(intptr_t db, int index, double key, int oid) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_drop_index(intptr_t db, int index) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_clear_index(intptr_t db, int index) RAPI_NOEXCEPT;
RAPI_EXPORT intptr_t rapi_create_str_iterator(intptr_t db, int index, const char* low, int low_given, const char* high,
                                              int high_given, int descending) RAPI_NOEXCEPT;
RAPI_EXPORT intptr_t rapi_create_int_iterator(intptr_t db, int index, int low, int low_given, int high, int high_given,
                                              int descending) RAPI_NOEXCEPT;
RAPI_EXPORT intptr_t rapi_create_real_iterator(intptr_t db, int index, double low, int low_given, double high,
                                               int high_given, int descending) RAPI_NOEXCEPT;
RAPI_EXPORT int rapi_iterator_next(intptr_t iterator) RAPI_NOEXCEPT;
RAPI_EXPORT void rapi_free_iterator(intptr_t iterator) RAPI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VILNORAPI_H */
