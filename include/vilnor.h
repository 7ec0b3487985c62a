/*
 * Vilnor: an embedded, transactional object store for scripting languages.
 *
 * This is the whole public interface of the engine library (libvilnordll.so).
 * A host opens a database, gets an opaque handle and passes it to every other
 * call. No call ever lets an engine exception escape: failures are reported
 * through the error handler given to vilnor_open (or, without one, as the line
 * "Error <class>: <message>" on standard error) and the call returns 0, a null
 * pointer or nothing.
 */
#ifndef VILNOR_H
#define VILNOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VILNOR_API __attribute__((visibility("default")))
#else
#define VILNOR_API
#endif

/* The version of this header: the build, the packages and the bindings take
 * their version from these lines. A new major version changes the exports in a
 * way that breaks callers (it is the number in the library's SONAME). */
#define VILNOR_VERSION_MAJOR 1
#define VILNOR_VERSION_MINOR 1
#define VILNOR_VERSION_PATCH 0
#define VILNOR_VERSION "1.1.0"

typedef uint32_t vilnor_oid_t;
typedef void* vilnor_db_t;
typedef void* vilnor_store_t;
typedef void* vilnor_load_t;
typedef void* vilnor_iterator_t;

/* Called on the thread of the failing call, while that call holds the
 * database lock. The message is a constant string of the library. */
typedef void (*vilnor_error_handler_t)(int error_class, const char* message);

/* Value and key type codes. Codes 0 to 5 are also index key types. */
enum {
    vilnor_object_type = 0, /* reference: a 4-byte oid, 0 = null */
    vilnor_bool_type = 1,   /* one byte, stored as given */
    vilnor_int_type = 2,    /* signed 32-bit */
    vilnor_long_type = 3,   /* signed 64-bit */
    vilnor_real_type = 4,   /* IEEE 754 double */
    vilnor_string_type = 5, /* bytes with a length */
    vilnor_array_type = 6,  /* length = element count; elements follow */
    vilnor_map_type = 7     /* length = entry count; key, value pairs follow */
};

/* Error classes passed to the error handler. */
enum {
    vilnor_error_not_opened = 1, /* the database is not open */
    vilnor_error_open = 2,       /* the database cannot be opened or created */
    vilnor_error_io = 3,         /* a read, write or flush failed (or damage was found) */
    vilnor_error_argument = 4,   /* a bad key or argument */
    vilnor_error_space = 5       /* the database cannot grow any further */
};

/* Database. A pool size of 0 gives 8 MiB of page cache. A path starting with
 * '@' names a segment configuration file. The file is locked while it is
 * open: a read-write open fails at once (class 2) while another process, or
 * another open handle, has it open. */
VILNOR_API vilnor_db_t vilnor_open(const char* path, unsigned pool_size, vilnor_error_handler_t handler);
/* Closes the database: pending changes are committed. A database opened
 * before a fork belongs to the process that opened it: in a child every
 * other call on it, and on its store, load and iterator handles, is refused
 * with class 1 "Database belongs to another process", and vilnor_close only
 * frees the child's copy: it commits, writes and flushes nothing and leaves
 * the parent's lock in place. Open a database after the fork instead. */
VILNOR_API void vilnor_close(vilnor_db_t db);

/* An error handler with a context pointer, for vilnor_open_ex. */
typedef void (*vilnor_error_handler_ex_t)(void* context, int error_class, const char* message);

enum { vilnor_open_readonly = 1 };

typedef struct vilnor_open_options {
    unsigned size;                     /* sizeof(vilnor_open_options_t): later fields may be added */
    unsigned pool_size;                /* bytes of page cache, 0 = 8 MiB */
    int flags;                         /* vilnor_open_readonly */
    unsigned lock_wait_ms;             /* 0: fail at once when another process holds the lock */
    vilnor_error_handler_ex_t handler; /* may be NULL */
    void* context;                     /* passed to handler */
} vilnor_open_options_t;

/* vilnor_open with options (NULL: those of vilnor_open(path, 0, NULL)).
 * Read-only: any number of processes may open a database read-only at once,
 * while no process has it open for writing; every call that would change it
 * is refused with class 4 "Database is opened read-only". A file that was
 * not closed cleanly is read at its last committed state, and nothing is
 * written to it, not even its recovery. With lock_wait_ms, an open whose
 * lock another process holds (a writer, or for a writer also readers) waits
 * up to that long for it to close; a lock not given in time fails the open
 * with class 2, and vilnor_last_error tells "timed out waiting for the lock
 * held by another process". Options of a size this library does not know,
 * unknown flags, or fields it does not know that are not zero fail the open
 * with class 2 "Invalid open options". */
VILNOR_API vilnor_db_t vilnor_open_ex(const char* path, const vilnor_open_options_t* options);

/* The last error reported on db since it was opened: its class (0 when
 * there was none), in *message the engine's message, in *detail more that
 * the engine knows (the operating system's reason for a failed read, write
 * or flush), or NULL. With db == NULL, the last vilnor_open or vilnor_open_ex
 * that failed on the calling thread: its class (2 for a file that cannot be
 * opened, or was refused), its message, and a detail "PATH: reason" where a
 * file could not be opened, the reason being one of "locked by another
 * process", "timed out waiting for the lock held by another process", "is a
 * directory", "is not a regular file", "no such file", "no such folder",
 * "permission denied", "read-only file system", "a part of the path is not a
 * folder" or the system's own text; 0 when no open failed on this thread.
 * The error handler may call it for the report it is given. The strings
 * belong to the engine: for a database they stay valid until the next call
 * on it or its close; for db == NULL until the next failed open on the
 * thread. message and detail may be NULL. Reports nothing itself: a handle
 * that names no database gives 4 "Invalid database handle", a database of
 * another process 1 "Database belongs to another process". */
VILNOR_API int vilnor_last_error(vilnor_db_t db, const char** message, const char** detail);
VILNOR_API void vilnor_commit(vilnor_db_t db);
VILNOR_API void vilnor_rollback(vilnor_db_t db);
/* Flushes per commit, for this handle until it is closed. 1, the default:
 * the pages of a commit and page 0 are flushed together, page 0 carrying a
 * trailer that lets the next open tell whether a crash cut the commit short.
 * 2: the pages are flushed before page 0 is written, with no trailer, so that
 * a program that reads the file format but not the trailer also recovers a
 * crash correctly. Other values are refused with class 4. */
VILNOR_API void vilnor_set_commit_flushes(vilnor_db_t db, int flushes);

/* Objects. */
VILNOR_API vilnor_oid_t vilnor_get_root_object(vilnor_db_t db);
VILNOR_API void vilnor_set_root_object(vilnor_db_t db, vilnor_oid_t oid);
VILNOR_API vilnor_oid_t vilnor_allocate_object(vilnor_db_t db);
VILNOR_API void vilnor_deallocate_object(vilnor_db_t db, vilnor_oid_t oid);

/* Storing an object: begin, one call per field (arrays and maps followed by
 * their elements or entries), end. The end call always releases the handle. */
VILNOR_API vilnor_store_t vilnor_begin_store_object(vilnor_db_t db, vilnor_oid_t oid, const char* class_name);
VILNOR_API void vilnor_store_object_field(vilnor_store_t store, const char* field_name, int type, const void* value,
                                          int length);
VILNOR_API void vilnor_store_array_element(vilnor_store_t store, int type, const void* value, int length);
VILNOR_API void vilnor_store_map_entry(vilnor_store_t store, int key_type, const void* key, int key_length,
                                       int value_type, const void* value, int value_length);
VILNOR_API void vilnor_end_store_object(vilnor_store_t store);

/* Loading an object: begin, then vilnor_next_field until it returns null
 * (which releases the handle); vilnor_next_element walks array elements and
 * map keys and values. */
VILNOR_API vilnor_load_t vilnor_begin_load_object(vilnor_db_t db, vilnor_oid_t oid);
VILNOR_API const char* vilnor_get_class_name(vilnor_load_t load);
VILNOR_API const char* vilnor_next_field(vilnor_load_t load);
VILNOR_API char vilnor_next_element(vilnor_load_t load); /* the one-byte boolean */
VILNOR_API void vilnor_get_value(vilnor_load_t load, int* type, void** value, int* length);

/* Ends a load before its last field: the handle is released as the null
 * return of vilnor_next_field releases it, and must not be used again. A
 * null handle is passed over. Any thread may call it, one thread at a time
 * per handle, as for the other load calls. */
VILNOR_API void vilnor_end_load(vilnor_load_t load);

/* Loading in one call. An object's values come in the order the load calls
 * walk them: each field's value, an array's elements and a map's keys and
 * values right after it (nested ones first). */
typedef struct vilnor_value {
    /* The field's name for the value of a field (the empty string for a
     * value beyond the class's field names); NULL for an element, key or
     * value of an array or map. The name belongs to the engine and stays
     * valid until db is rolled back (also by the recovery after a failed
     * commit) or closed. */
    const char* name;
    /* type, value and length as vilnor_get_value gives them for the value:
     * value points to the string's bytes in the caller's byte buffer (not
     * NUL-terminated), for every other type to scalar below, inside this
     * entry (so an entry must not be copied before it is read). */
    const void* value;
    int type;
    int length;
    uint64_t scalar;
} vilnor_value_t;

/* The caller's buffers of a one-call load, and what the call found. */
typedef struct vilnor_values {
    vilnor_value_t* values; /* in: room for capacity entries */
    int capacity;           /* in */
    void* bytes;            /* in: room for bytes_capacity bytes of strings */
    size_t bytes_capacity;  /* in */
    const char* class_name; /* out: the object's class name (lifetime as name above) */
    int count;              /* out: the number of values */
    size_t bytes_used;      /* out: the bytes of their strings */
} vilnor_values_t;

/* Reads all of an object's values into out's buffers, under the database
 * lock for the one call, so that they are one state of the object. Returns
 * 1 when they were filled; 0 when the buffers were too small, with count and
 * bytes_used telling the room needed (call again with more; the buffers'
 * contents are then unspecified); -1 after a report: class 4 "Object
 * identifier does not name a stored object" or a null out, class 1 when db
 * is not open, class 3 for a damaged record or a failed read. Nothing is
 * kept after the call: no handle to release. Any thread may call it. */
VILNOR_API int vilnor_load_values(vilnor_db_t db, vilnor_oid_t oid, vilnor_values_t* out);

/* vilnor_load_values for one field: the value of the first field named
 * field (with its elements when it is an array or a map). A field the
 * object lacks gives 1 with a count of 0 and no report; a null field is
 * refused like a null out. */
VILNOR_API int vilnor_load_field(vilnor_db_t db, vilnor_oid_t oid, const char* field, vilnor_values_t* out);

/* Indices. */
VILNOR_API vilnor_oid_t vilnor_create_index(vilnor_db_t db, int key_type, int unique);
VILNOR_API int vilnor_insert_in_index(vilnor_db_t db, vilnor_oid_t index, const void* key, int key_type, int key_size,
                                      vilnor_oid_t obj, int replace);
VILNOR_API int vilnor_remove_from_index(vilnor_db_t db, vilnor_oid_t index, const void* key, int key_type, int key_size,
                                        vilnor_oid_t obj);
VILNOR_API int vilnor_index_search(vilnor_db_t db, vilnor_oid_t index, int key_type, const void* low, int low_size,
                                   int low_inclusive, const void* high, int high_size, int high_inclusive,
                                   vilnor_oid_t** selection);
VILNOR_API void vilnor_free_selection(vilnor_db_t db, vilnor_oid_t* selection);

/* vilnor_index_search into the caller's array instead of an allocated
 * selection: the oids of the items within the bounds (arguments as for
 * vilnor_index_search), in key order, the first capacity of them written to
 * oids. Returns the number of items within the bounds, which may be more
 * than capacity (call again with room for them); -1 after a report, with
 * the classes of vilnor_index_search, or class 4 for a negative capacity or
 * a null oids with a capacity above 0. Any thread may call it. */
VILNOR_API int vilnor_index_search_into(vilnor_db_t db, vilnor_oid_t index, int key_type, const void* low, int low_size,
                                        int low_inclusive, const void* high, int high_size, int high_inclusive,
                                        vilnor_oid_t* oids, int capacity);
/* The items of one key: vilnor_index_search_into with both bounds the key,
 * inclusive. */
VILNOR_API int vilnor_index_find(vilnor_db_t db, vilnor_oid_t index, int key_type, const void* key, int key_size,
                                 vilnor_oid_t* oids, int capacity);
VILNOR_API void vilnor_drop_index(vilnor_db_t db, vilnor_oid_t index);
VILNOR_API void vilnor_clear_index(vilnor_db_t db, vilnor_oid_t index);
VILNOR_API vilnor_iterator_t vilnor_create_index_iterator(vilnor_db_t db, vilnor_oid_t index, int key_type,
                                                          const void* low, int low_size, int low_inclusive,
                                                          const void* high, int high_size, int high_inclusive,
                                                          int ascending);
VILNOR_API vilnor_oid_t vilnor_index_iterator_next(vilnor_iterator_t iterator);
VILNOR_API void vilnor_free_index_iterator(vilnor_iterator_t iterator);

/* The key of the item vilnor_index_iterator_next returned last: 1, with its
 * type (the index's key type), a pointer to its bytes and its size in bytes
 * (the key width for scalars: 4, 1, 4, 8, 8; the byte count for strings).
 * The bytes belong to the iterator and stay valid until the next call of
 * vilnor_index_iterator_next or vilnor_free_index_iterator. 0, with a null
 * pointer and a size of 0, before the first item, after the end and after a
 * failed call. */
VILNOR_API int vilnor_index_iterator_key(vilnor_iterator_t iterator, int* type, void** value, int* length);

/* 1 when the oid names an index, with its key type and unique flag (1 or 0);
 * 0, and nothing reported, when it names anything else or nothing. */
VILNOR_API int vilnor_get_index_info(vilnor_db_t db, vilnor_oid_t oid, int* key_type, int* unique);

/* The version of the library that runs, which may be newer than the header a
 * program was built with: its three numbers are stored through the pointers
 * that are not NULL, and the same as a constant string ("1.1.0") is returned.
 * Needs no database and takes no lock. */
VILNOR_API const char* vilnor_version(int* major, int* minor, int* patch);

/* Garbage collection. */
VILNOR_API void vilnor_set_gc_threshold(vilnor_db_t db, int threshold);
VILNOR_API void vilnor_gc(vilnor_db_t db);

#ifdef __cplusplus
}
#endif

#endif /* VILNOR_H */
