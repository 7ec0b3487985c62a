/*
 * Vilnor: an embedded, transactional object store for scripting languages.
 *
 * This is the whole public interface of the engine library (libvilnordll.so),
 * and its reference: the comment above each call says which handle it takes,
 * what it returns and on failure, what it reports and when, who owns what it
 * hands out and for how long, and whether it takes the database lock.
 *
 * Handles. vilnor_open or vilnor_open_ex gives a database handle
 * (vilnor_db_t) that every other call takes, directly or through a handle
 * made from it: a store handle (vilnor_store_t, vilnor_begin_store_object), a
 * load handle (vilnor_load_t, vilnor_begin_load_object) or an iterator
 * (vilnor_iterator_t, vilnor_create_index_iterator). All four are opaque
 * pointers, valid from the call that makes them to the call that releases
 * them, and must not be used after it. Where that is cheap the engine catches
 * a released handle and refuses it with class 4: a database handle after its
 * close ("Invalid database handle") and a store handle after its end call
 * ("Store handle was already ended", while the engine keeps the handle for
 * reuse). It does not catch a load handle or an iterator used after its
 * release. A NULL handle (what a failed open returns) makes a call return
 * its failure value without a report (vilnor_last_error(NULL, ...) tells
 * the last failed open instead).
 *
 * Errors. No call lets an engine exception escape. A call that fails makes
 * one report, through the error handler given to the open or, without one,
 * as the line "Error <class>: <message>" on standard error, and returns its
 * failure value: 0, a null pointer or nothing. The message is the engine's
 * fixed text, which hosts may compare; vilnor_last_error tells the
 * class, the message and the reason the system gave, afterwards or from
 * inside the handler. Besides the reports each call lists, any call on a
 * database may report:
 *   class 1 "Database belongs to another process" in a forked child (see
 *           vilnor_close), and "Database not opened" for a database that is
 *           not open;
 *   class 4 "Invalid database handle" for a database closed already, on
 *           standard error (the handler went with the database);
 *   class 5 "Out of memory" when the process runs out of memory;
 *   class 3 with the condition of a failed internal check of the engine.
 * A call that reads the file may report class 3 "Failed to read page" or
 * damage it found in the file ("Object record is damaged", "Page reference
 * is damaged", "B-tree page is damaged", "Index record is damaged", ...). A
 * call that changes the database may also report class 3 "Failed to write
 * page" or "Failed to write header to the file", class 5 "Out of memory"
 * when the database can grow no further (4 GiB, less a reserve kept for
 * shrinking), and on a database opened read-only class 4 "Database is opened
 * read-only" (it then changes nothing).
 *
 * Transactions. Every change belongs to the one transaction running on the
 * database, shared by every thread that uses it: vilnor_commit makes the
 * changes durable at once, vilnor_rollback drops them, vilnor_close commits
 * what is pending. A crash leaves the state of the last commit. A commit that
 * failed, and a collection or allocation cut short by an error, leave a
 * transaction that must not be committed: every change and commit is then
 * refused with class 3 "Database must be rolled back after a failed commit"
 * ("... collection", "... allocation") until vilnor_rollback or vilnor_close
 * (which then commits nothing) brings back the last commit.
 *
 * Threads. Each database has one lock. The calls that touch the file, the
 * object index or an index take it for the whole call (every call whose
 * comment does not say otherwise), so threads may share a database and its
 * calls are serialised. The calls that fill a store handle take no lock, so
 * several threads may build objects at once; the load handle calls after the
 * begin take none either: they read the record through the page the handle
 * holds. Each store handle, load handle and iterator serves one
 * thread at a time. Different databases are independent. The error handler
 * runs on the thread of the failing call while it holds the lock (which is
 * recursive): it may call vilnor_last_error, and must not wait for another
 * thread that uses the same database. No call may run on a database, or on
 * its handles, while another thread closes it.
 *
 * Processes. The file is locked while it is open, a writer alone or any
 * number of readers together (vilnor_open_ex); a writer and its readers that
 * open with vilnor_open_shared read beside each other (see vilnor_refresh).
 * The lock is advisory and does not stop another program from writing the
 * file. A database belongs to the process that opened it: a forked child
 * opens its own (see vilnor_close).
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

/* An object identifier: names an object or an index of one database; 0 names
 * none. An oid stays the object's until it is deallocated, dropped or
 * collected; the engine may then hand it out again. */
typedef uint32_t vilnor_oid_t;
/* The handles (see the top of this file): a database, a store handle, a load
 * handle and an index iterator. They are all void*, so the compiler does not
 * tell them apart: pass each call the kind its comment names. */
typedef void* vilnor_db_t;
typedef void* vilnor_store_t;
typedef void* vilnor_load_t;
typedef void* vilnor_iterator_t;

/* The error handler of vilnor_open: the class (vilnor_error_*) and the
 * message of each report. Called on the thread of the failing call, while
 * that call holds the database lock. The message belongs to the engine and is
 * valid during the call: a constant string of the library, but for some
 * failed opens of a database in several files, whose message names the
 * segment (vilnor_last_error keeps a copy). */
typedef void (*vilnor_error_handler_t)(int error_class, const char* message);

/* Value and key type codes of the store, load and index calls. Codes 0 to 5
 * are also index key types. A value is passed as a pointer to it and a
 * length: the length counts the bytes of a string, the elements of an array
 * or the entries of a map, and is ignored for the other types. */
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

/* Error classes passed to the error handler and told by vilnor_last_error. */
enum {
    vilnor_error_not_opened = 1, /* the database is not open, or belongs to another process */
    vilnor_error_open = 2,       /* the database cannot be opened or created */
    vilnor_error_io = 3,         /* a read, write or flush failed (or damage was found) */
    vilnor_error_argument = 4,   /* a bad key, argument or handle, or a change of a read-only database */
    vilnor_error_space = 5       /* the database cannot grow any further, or memory ran out */
};

/* ---- Databases ---------------------------------------------------------- */

/* Opens the database file at path for reading and writing, and makes it when
 * it does not exist. A path "@FILE" names instead a segment configuration
 * file FILE, which lists the files of a database in several files.
 * pool_size: bytes of page cache, in pages of 4096 bytes (rounded down); 0
 * gives 8 MiB; a cache of fewer than 64 pages gets 64. handler: the error
 * handler of the database for its whole life, or NULL for standard error.
 * Returns the database handle, which vilnor_close releases; NULL on failure,
 * after a report of class 2: "Failed to allocate page pool" (a pool_size
 * below 4096, before any file is made), "Failed to create database file"
 * (the file cannot be opened or made, or its lock is held: the reason is in
 * vilnor_last_error(NULL, ...)), "Failed to read file header", "Header of
 * database file is corrupted", "Database file was corrupted: invalid root
 * index", "Failed to read object index", "Failed to write to the file",
 * "Failed to write index to the file", "Failed to complete file
 * initialization", "Not enough memory to open the database", and for '@'
 * paths "Failed to open database configuration file" and the faults of the
 * configuration. A file that was not closed cleanly is brought back to its
 * last commit. The file is locked while it is open: the open fails at once
 * while another process, or another open handle, has it open. May run on
 * any thread, beside calls on other databases. */
VILNOR_API vilnor_db_t vilnor_open(const char* path, unsigned pool_size, vilnor_error_handler_t handler);
/* Closes the database (a database handle) and releases the handle, also when
 * the close fails: pending changes are committed, the file is marked clean,
 * flushed and unlocked. A database whose transaction must be rolled back
 * (see the top) commits nothing. Reports class 3 when the commit or the last
 * writes fail (the file then stays marked as not closed cleanly, and the
 * next open recovers it). Load handles must be walked to their end before.
 * A store handle begun before is still released by its end call, which then
 * stores nothing and reports class 4 "Invalid database handle"; an iterator
 * by vilnor_free_index_iterator, its steps being refused so. A selection is
 * the host's and stays. No other call may run on the database while it
 * closes. NULL does nothing.
 * A database opened before a fork belongs to the process that opened it: in
 * a child every other call on it, and on its store, load and iterator
 * handles, is refused with class 1 "Database belongs to another process",
 * and vilnor_close only frees the child's copy: it commits, writes and
 * flushes nothing and leaves the parent's lock in place. Open a database
 * after the fork instead. */
VILNOR_API void vilnor_close(vilnor_db_t db);

/* An error handler with a context pointer, for vilnor_open_ex: called as the
 * handler of vilnor_open is, with the context given in the options. */
typedef void (*vilnor_error_handler_ex_t)(void* context, int error_class, const char* message);

/* Flags of vilnor_open_options_t: open for reading only; share the
 * database with readers in other processes (see vilnor_refresh). */
enum { vilnor_open_readonly = 1, vilnor_open_shared = 2 };

/* What vilnor_open_ex asks for. Set size, zero what is not used. */
typedef struct vilnor_open_options {
    unsigned size;                     /* sizeof(vilnor_open_options_t): later fields may be added */
    unsigned pool_size;                /* bytes of page cache, 0 = 8 MiB */
    int flags;                         /* vilnor_open_readonly */
    unsigned lock_wait_ms;             /* 0: fail at once when another process holds the lock */
    vilnor_error_handler_ex_t handler; /* may be NULL */
    void* context;                     /* passed to handler */
} vilnor_open_options_t;

/* vilnor_open with options (NULL: those of vilnor_open(path, 0, NULL)): the
 * pool size as for vilnor_open, a handler with a context pointer, the flags
 * and the lock wait. Returns the database handle, which vilnor_close
 * releases, or NULL after a report of class 2 (those of vilnor_open, and
 * those below); the options are not kept. A read-only open of a file that
 * does not exist fails ("Failed to create database file", reason "no such
 * file").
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

/* Readers beside a writer, in other processes: vilnor_open_shared.
 * A writer opened with it lets processes open the database with
 * vilnor_open_readonly | vilnor_open_shared while it writes; a second writer
 * is still refused (or waits, with lock_wait_ms). The processes meet in a
 * side file "PATH-readers" beside the database, which the writer and the
 * readers make and write; the database file itself is the same as without
 * sharing. A reader reads the last commit as it was when it opened, however
 * far the writer goes on, until vilnor_refresh moves it to the latest
 * commit. After each commit the writer waits for the readers of older
 * commits to refresh or close, for at most one second each; a reader
 * still on an older commit then is evicted: the writer waits only for the
 * call it may be inside, and its next calls are refused with class 3
 * "Committed state read is no longer kept: refresh the database" until it
 * refreshes. A reader never waits for the writer. Readers that die are
 * found by their lock in the side file and forgotten. A writer opened
 * without the flag is refused (or waits) while readers beside an earlier
 * writer are open; plain read-only opens keep excluding writers as before.
 * A reader that cannot write the side file's folder opens as a plain
 * read-only open. Files of segments ('@') are refused with class 2. Up to
 * 126 readers per database. */

/* Moves a reader opened with vilnor_open_shared to the latest commit and
 * returns 1, or returns 0 when it read the latest already, and for any other
 * database. Hosts call it at the start of each request or read transaction.
 * Pages cached for the older commit are dropped. Load handles should be
 * finished before: class names they returned may not outlive a refresh that
 * brings new classes. Not refused after an eviction: it ends it. Class 3
 * when page 0 cannot be read. */
VILNOR_API int vilnor_refresh(vilnor_db_t db);

/* For a reader opened with vilnor_open_shared, at the end of a request or
 * read transaction: it reads nothing until its next call, so the writer
 * does not wait for it, and that call first moves it to the latest commit
 * (as vilnor_refresh does). Load handles and the keys of iterators should
 * be done with before. Nothing for any other database; reports nothing. */
VILNOR_API void vilnor_end_read(vilnor_db_t db);

/* A flag of vilnor_backup: leave out the pages the commit holds free. */
enum { vilnor_backup_compact = 1 };

/* Live backup: writes the last commit of db to a new file at path, which
 * opens as a database closed cleanly; the transaction in progress is not
 * in it. It works on a database in use: on the writer's handle, or on a
 * reader's beside a writer in another process (the copy is the reader's
 * commit). With vilnor_backup_compact the pages the commit holds wholly
 * free are not written (holes, or a shorter file). Returns 1; 0 after a
 * report: class 4 "Backup file exists already" when path exists, "Invalid
 * backup arguments" for a NULL path or unknown flags; class 3 "Failed to
 * write backup" (with the system's reason in vilnor_last_error) or "Failed
 * to read page", and no copy is left. */
VILNOR_API int vilnor_backup(vilnor_db_t db, const char* path, int flags);

/* The last error reported on db (a database handle) since it was opened:
 * its class (0 when there was none), in *message the engine's message, in
 * *detail more that the engine knows (the operating system's reason for a
 * failed read, write or flush), or NULL. With db == NULL, the last
 * vilnor_open or vilnor_open_ex that failed on the calling thread: its class
 * (2 for a file that cannot be opened, or was refused), its message, and a
 * detail "PATH: reason" where a file could not be opened, the reason being
 * one of "locked by another process", "timed out waiting for the lock held
 * by another process", "is a directory", "is not a regular file", "no such
 * file", "no such folder", "permission denied", "read-only file system", "a
 * part of the path is not a folder", "the path is empty" or the system's own
 * text; 0 when no open failed on this thread.
 * The error handler may call it for the report it is given. The strings
 * belong to the engine: for a database they stay valid until the next call
 * on it or its close; for db == NULL until the next failed open on the
 * thread. message and detail may be NULL. Reports nothing itself: a handle
 * that names no database gives 4 "Invalid database handle", a database of
 * another process 1 "Database belongs to another process". Takes the lock
 * of db; with NULL, none: each thread has its own last failed open. */
VILNOR_API int vilnor_last_error(vilnor_db_t db, const char** message, const char** detail);

/* Commits the transaction of db (a database handle): its changes reach the
 * disk and are durable when the call returns; the next change begins a new
 * transaction. Nothing to commit (also on a read-only database) writes
 * nothing. Store handles, selections and iterators stay valid; an iterator
 * goes on where it was. Reports class 3 "Failed to write page", "Failed to
 * write header to the file" or "Failed to flush changes to the disk" (with
 * the system's reason in vilnor_last_error) when the commit cannot reach the
 * disk: the transaction must then be rolled back (see the top), and "Database
 * must be rolled back after a failed ..." while that is so. */
VILNOR_API void vilnor_commit(vilnor_db_t db);
/* Drops the changes of the transaction of db (a database handle): the
 * database is again as at the last commit, including what a collection
 * freed. Needs no room on the disk: the pages the transaction wrote are
 * dropped unwritten. Also ends a transaction that must be rolled back after
 * a failure (it then reads page 0 again, and may write it). Iterators stay
 * valid and go on through the index as the rollback left it; walk load
 * handles of objects the transaction changed to their end before. The
 * names of classes first stored in the transaction (vilnor_get_class_name,
 * vilnor_next_field) are freed. Reports class 3 only after a failure, when
 * page 0 cannot be read or written again ("Failed to read file header",
 * "Failed to write header to the file"): the transaction must then be rolled
 * back again. */
VILNOR_API void vilnor_rollback(vilnor_db_t db);
/* Flushes per commit of db (a database handle), until it is closed (the
 * choice is not stored in the file). 1, the default: the pages of a commit
 * and page 0 are flushed together, page 0 carrying a trailer that lets the
 * next open tell whether a crash cut the commit short. 2: the pages are
 * flushed before page 0 is written, with no trailer, so that a program that
 * reads the file format but not the trailer also recovers a crash correctly.
 * Other values are refused with class 4 "Commit flushes must be 1 or 2". */
VILNOR_API void vilnor_set_commit_flushes(vilnor_db_t db, int flushes);

/* ---- Objects ------------------------------------------------------------ */

/* The root object of db (a database handle): the oid last set in the running
 * transaction or committed, 0 when none was set or on failure. */
VILNOR_API vilnor_oid_t vilnor_get_root_object(vilnor_db_t db);
/* Makes oid (any oid, 0 for none; it is not checked) the root object of db
 * (a database handle) in the running transaction: the object garbage
 * collection keeps, with everything it reaches. */
VILNOR_API void vilnor_set_root_object(vilnor_db_t db, vilnor_oid_t oid);
/* A new oid in db (a database handle), or 0 on failure. It holds no object
 * until one is stored under it (a load of it is refused until then); until
 * then a collection leaves it alone, and only vilnor_deallocate_object or a
 * rollback of its transaction frees it. Reports class 5 "Out of memory" when
 * the object index can grow no further. */
VILNOR_API vilnor_oid_t vilnor_allocate_object(vilnor_db_t db);
/* Frees oid (with its stored object, if any) in db (a database handle), in
 * the running transaction; its space is reused after the next commit and the
 * oid may be handed out again. References to it elsewhere, index items
 * included, are not touched. Reports class 4 "Object identifier does not
 * name a live object" for an oid that is free, was never handed out or names
 * the engine's own data, and "Index can not be deallocated, drop it instead"
 * for an index (see vilnor_drop_index). */
VILNOR_API void vilnor_deallocate_object(vilnor_db_t db, vilnor_oid_t oid);

/* Storing an object: begin, one call per field (arrays and maps followed by
 * their elements or entries), end. The end call always releases the handle.
 * Nothing reaches the database before the end call: the begin and fill calls
 * copy what they are given into the handle, take no lock and report nothing
 * (a fault they find is reported by the end call), so several threads may
 * fill their own handles at once. */

/* Begins a store of an object of class class_name (NUL-terminated, copied)
 * under oid in db (a database handle). Returns a store handle, which
 * vilnor_end_store_object releases; NULL when db or class_name is NULL (no
 * report) or, after a report of class 5 "Out of memory", when no handle can
 * be had. Takes no lock, checks nothing of oid: the end call does. */
VILNOR_API vilnor_store_t vilnor_begin_store_object(vilnor_db_t db, vilnor_oid_t oid, const char* class_name);
/* Adds to store (a store handle) the field field_name (NUL-terminated) with
 * a value of the type code type: value points to the value (4 bytes for a
 * reference or an int, 1 for a bool, 8 for a long or a real; length bytes for
 * a string; ignored, may be NULL, for an array or a map), length as told at
 * the type codes. An array of n elements or a map of n entries must be
 * followed by its n elements or n key and value pairs (see
 * vilnor_store_array_element and vilnor_store_map_entry), nested ones depth
 * first, before the next field. The bytes are copied: value may be reused at once. A NULL name, a
 * type outside 0 to 7, a NULL value where one is read or a negative length
 * makes the end call refuse the object. */
VILNOR_API void vilnor_store_object_field(vilnor_store_t store, const char* field_name, int type, const void* value,
                                          int length);
/* Adds to store (a store handle) the next element of the array or map being
 * filled, or the key or value of a map entry: type, value and length as for
 * vilnor_store_object_field. */
VILNOR_API void vilnor_store_array_element(vilnor_store_t store, int type, const void* value, int length);
/* Adds to store (a store handle) one entry of the map being filled: its key
 * and then its value, each as for vilnor_store_array_element. */
VILNOR_API void vilnor_store_map_entry(vilnor_store_t store, int key_type, const void* key, int key_length,
                                       int value_type, const void* value, int value_length);
/* Stores the object that store (a store handle) holds, in the transaction
 * running on its database, replacing the whole record oid held before, and
 * releases the handle, also on failure. Nothing is stored on a report of
 * class 4: "Object identifier does not name a stored object" (an oid that is
 * free, was never handed out, or names an index or the engine's own data),
 * "Invalid value in stored object" (a fault of a fill call above), "Array or
 * map in stored object lacks elements", "Element in stored object outside
 * any array or map"; "Store handle was already ended"; and class 5 "Out of
 * memory" when the handle could not hold the values. Takes the lock. */
VILNOR_API void vilnor_end_store_object(vilnor_store_t store);

/* Loading an object: begin, then vilnor_next_field until it returns null
 * (which releases the handle); vilnor_next_element walks array elements and
 * map keys and values, vilnor_end_load ends a walk early. A load handle
 * holds its own copy of the record (no page of the cache) until it is
 * released: release every one (walked to its end or by vilnor_end_load),
 * and before the database is closed; finish a
 * walk before storing the same object again or rolling back. The load calls
 * after the begin read through the handle and take no lock but for the
 * release. */

/* Begins a walk of the object stored under oid in db (a database handle).
 * Returns a load handle, which the vilnor_next_field call that returns NULL
 * or vilnor_end_load releases; NULL after a report: class 4 "Object
 * identifier does not name a stored object" (free, never stored, never
 * handed out, an index, the engine's own data, or a record of an unknown
 * class), class 3 for a damaged record or a failed read. */
VILNOR_API vilnor_load_t vilnor_begin_load_object(vilnor_db_t db, vilnor_oid_t oid);
/* The class name (NUL-terminated) of the object load (a load handle) walks,
 * at any point of the walk; NULL for a NULL handle. The string belongs to the
 * database and stays valid while it is open (a rollback frees the names of
 * classes first stored in the rolled-back transaction). */
VILNOR_API const char* vilnor_get_class_name(vilnor_load_t load);
/* Steps load (a load handle) to the next field of the object: returns its
 * name (NUL-terminated, owned as the class name is; "" for a value past the
 * names of the class, which only a record stored with wrong counts has) and
 * makes its value the current one (vilnor_get_value). At the end of the
 * record, or where the record is damaged, returns NULL and releases the
 * handle: it must not be used again. */
VILNOR_API const char* vilnor_next_field(vilnor_load_t load);
/* Steps load (a load handle) to the next value of the record, made the
 * current one: for an array or a map, call it once per element, twice per
 * entry (its key, then its value), nested ones depth first, as many times
 * as the counts that vilnor_get_value tells; it does not stop at the end of
 * the field.
 * Returns 1 when a value was read, 0 at the end of the record (or where it is
 * damaged) or for a NULL handle; does not release the handle. */
VILNOR_API char vilnor_next_element(vilnor_load_t load); /* the one-byte boolean */
/* The current value of load (a load handle): its type code in *type, in
 * *value a pointer to it and in *length its length. Scalars: *value points to
 * a copy of the value (4 bytes of a reference or an int, the bool byte, 8
 * bytes of a long or a real), and for references, ints and bools *length is
 * the value too; strings: *value points to the bytes inside the record, not
 * NUL-terminated, *length counts them; arrays and maps: *length is the count
 * of elements or entries that follow. A scalar's copy is valid until the next
 * step of the handle, a string's bytes until its release; both belong to the
 * handle. Any pointer may be NULL. Nothing is written for a NULL handle. */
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

/* ---- Indices ------------------------------------------------------------ */

/* An index maps keys of one type (codes 0 to 5) to oids: references (as
 * unsigned 32-bit numbers), bools (as signed bytes), ints, longs, reals (NaN
 * is refused) or strings of up to 2040 bytes (in unsigned byte order, a
 * prefix first). It is a record of its database, named by its oid, and
 * changes with the transaction like every object: keep its oid in a stored
 * object that the root reaches, or a collection drops it. The index calls
 * below take a database handle and an index oid; an oid that names no index
 * is refused with class 4 "Object is not an index". A key is passed as a
 * pointer to it (the key width of its type is read: 4, 1, 4, 8, 8) and its
 * size (the byte count of a string; ignored for the other types), with its
 * type code, which must be the index's: "Type of the key doesn't match index
 * type" (class 4) otherwise. */

/* Makes an empty index in db (a database handle) of keys of key_type (codes 0
 * to 5); unique (nonzero) keeps one item per key. Returns its oid, 0 on
 * failure: class 4 "Invalid index key type" for another key type. */
VILNOR_API vilnor_oid_t vilnor_create_index(vilnor_db_t db, int key_type, int unique);
/* Inserts the item (key, obj) into index of db (a database handle). A unique
 * index that holds key already keeps its item; a non-unique one keeps equal
 * keys newest first. With replace (nonzero), obj takes the place of the
 * object of the key's item (the newest one in a non-unique index), and a key
 * not held is inserted. Returns 1 when the item was inserted or replaced, 0
 * when a unique index kept its item (no report) and on failure. Reports
 * class 4: "Key is not specified" (a NULL key, or a string key of a positive
 * size with a NULL pointer), "Size of string key is too large" (over 2040
 * bytes, or negative), "NaN can not be used as a key", and those told above.
 */
VILNOR_API int vilnor_insert_in_index(vilnor_db_t db, vilnor_oid_t index, const void* key, int key_type, int key_size,
                                      vilnor_oid_t obj, int replace);
/* Removes the item with key from index of db (a database handle): the one of
 * obj, or with obj 0 in a unique index the key's item whatever its object.
 * Returns 1 when an item was removed, 0 when there was none (no report) and
 * on failure. Reports class 4 "Associated object should be specified to
 * perform remove from non-unique index" for obj 0 in a non-unique index, and
 * the key faults of vilnor_insert_in_index. */
VILNOR_API int vilnor_remove_from_index(vilnor_db_t db, vilnor_oid_t index, const void* key, int key_type, int key_size,
                                        vilnor_oid_t obj);
/* The oids of the items of index in db (a database handle) whose keys lie
 * between low and high, in ascending key order: each bound a key (with its
 * size) or NULL for none, inclusive when its flag is nonzero. With both
 * bounds NULL, key_type is not checked. Returns the number of oids found and
 * stores in *selection (when selection is not NULL) an array of that many
 * oids, NULL when none was found: the array is the host's, independent of the
 * database (commits, rollbacks and the close do not touch it), and is freed
 * with vilnor_free_selection. Returns 0 on failure, with *selection NULL or
 * (on a class 3 or 5 report, or a handle refused) left as it was: set it to
 * NULL before the call. Reports class 4 "NaN can not be used as a key" for a
 * NaN bound, and those told above. Takes the lock, and reads the index as the
 * running transaction has it. */
VILNOR_API int vilnor_index_search(vilnor_db_t db, vilnor_oid_t index, int key_type, const void* low, int low_size,
                                   int low_inclusive, const void* high, int high_size, int high_inclusive,
                                   vilnor_oid_t** selection);
/* Frees a selection of vilnor_index_search (NULL does nothing). db is not
 * used: a selection may be freed after its database closed. Takes no lock;
 * may run on any thread. */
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

/* Drops index of db (a database handle) in the running transaction: its
 * pages and its record are freed and its oid may be handed out again; the
 * indexed objects are not touched. An iterator on it ends with class 4
 * "Object is not an index" at its next step. */
VILNOR_API void vilnor_drop_index(vilnor_db_t db, vilnor_oid_t index);
/* Removes every item of index of db (a database handle) in the running
 * transaction, freeing its pages; the index keeps its oid, key type and
 * unique flag. An iterator on it ends (its next step returns 0). */
VILNOR_API void vilnor_clear_index(vilnor_db_t db, vilnor_oid_t index);
/* An iterator over the items of index of db (a database handle) whose keys
 * lie between low and high (bounds as for vilnor_index_search), ascending or,
 * with ascending 0, descending. Returns the iterator, which
 * vilnor_free_index_iterator releases (also after the database closed), or
 * NULL on failure: class 4 "NaN can not be used as a key" for a NaN bound,
 * and those told above. The iterator goes on through changes, commits and
 * rollbacks between its steps. */
VILNOR_API vilnor_iterator_t vilnor_create_index_iterator(vilnor_db_t db, vilnor_oid_t index, int key_type,
                                                          const void* low, int low_size, int low_inclusive,
                                                          const void* high, int high_size, int high_inclusive,
                                                          int ascending);
/* The oid of the next item of iterator (an iterator): the item just past the
 * one it returned last, as the index is now (among equal keys the next older
 * one ascending, the next newer one descending); 0 at the end, on failure
 * and for NULL. Once it has returned 0 it stays at its end. Reports class 4
 * "Object is not an index" when the index was dropped, and "Invalid database
 * handle" after its database closed. Takes the lock of its database. */
VILNOR_API vilnor_oid_t vilnor_index_iterator_next(vilnor_iterator_t iterator);
/* Releases iterator (an iterator; NULL does nothing), also after its
 * database closed. Reports nothing. Takes the lock of its database while it
 * is open. */
VILNOR_API void vilnor_free_index_iterator(vilnor_iterator_t iterator);

/* The key of the item vilnor_index_iterator_next returned last on iterator
 * (an iterator): 1, with its type (the index's key type), a pointer to its
 * bytes and its size in bytes (the key width for scalars: 4, 1, 4, 8, 8; the
 * byte count for strings). The bytes belong to the iterator and stay valid
 * until the next call of vilnor_index_iterator_next or
 * vilnor_free_index_iterator. 0, with a null
 * pointer and a size of 0, before the first item, after the end and after a
 * failed call (type is still the index's key type; 0 for a NULL iterator).
 * Any pointer may be NULL. Takes the lock of its database. */
VILNOR_API int vilnor_index_iterator_key(vilnor_iterator_t iterator, int* type, void** value, int* length);

/* 1 when the oid names an index of db (a database handle), with its key type
 * and unique flag (1 or 0) stored through the pointers that are not NULL; 0,
 * and nothing reported, when it names anything else or nothing (and on
 * failure). */
VILNOR_API int vilnor_get_index_info(vilnor_db_t db, vilnor_oid_t oid, int* key_type, int* unique);

/* The version of the library that runs, which may be newer than the header a
 * program was built with: its three numbers are stored through the pointers
 * that are not NULL, and the same as a constant string ("1.1.0") is returned.
 * Needs no database and takes no lock. */
VILNOR_API const char* vilnor_version(int* major, int* minor, int* patch);

/* ---- Garbage collection ------------------------------------------------- */

/* Lets allocation in db (a database handle) start a collection on its own:
 * once the bytes allocated since the last collection, less those released,
 * pass threshold (in bytes, compared as signed numbers), or a search for free
 * space reaches the end of the file, a collection runs when the call that
 * allocated is complete. 0, the default at each open, switches that off. The
 * threshold is not stored in the file. Takes no lock (it sets one word): may
 * run on any thread. */
VILNOR_API void vilnor_set_gc_threshold(vilnor_db_t db, int threshold);
/* Collects the garbage of db (a database handle) in the running transaction:
 * frees, as vilnor_deallocate_object and vilnor_drop_index would, the objects
 * and indices that neither the root object as of the last commit nor the
 * running transaction reaches (what the transaction stored or inserted into
 * an index stays). One collection per transaction: a second call before the
 * next commit or rollback does nothing. The space becomes reusable after the
 * next commit; a rollback brings everything back. Reports class 4 "Database
 * is opened read-only"; a failure while it frees breaks the transaction (see
 * the top). */
VILNOR_API void vilnor_gc(vilnor_db_t db);

/* Compaction. */

/* How far a long call is: done of total units of its current step. */
typedef void (*vilnor_progress_t)(void* context, uint64_t done, uint64_t total);

/* Shrinks the file of db to little more than its live data. Commits the
 * open transaction first (as vilnor_commit). Then the records, B-tree pages,
 * bitmap pages and index copies that lie near the end of the file are moved
 * into free space below, every oid and every value unchanged, in durable
 * commits of their own, and the file is cut to the new end of the used
 * space. Space that garbage still holds is not freed: call vilnor_gc first.
 *
 * progress, when not NULL, is called with context now and then during the
 * call, on the calling thread, with the database locked: it must not call
 * the library for db. Each step of the call counts from 0 to its total.
 *
 * Returns the new size of the file in bytes, or 0 after a report: class 1
 * when db is not open, class 4 for an invalid handle or a database opened
 * read-only, class 3 when a read, write, flush or cut of the file failed
 * (the database then needs vilnor_rollback, as after a failed commit; what
 * was committed before the failure stays committed and is consistent).
 * A crash at any point leaves the file at its last commit, with every
 * object in place. Holds the database lock for the whole call: other
 * threads' calls on db wait. Records move as a store of them would: finish
 * every load walk on db first (its string bytes would name the old place);
 * iterators and selections stay valid. */
VILNOR_API int64_t vilnor_compact(vilnor_db_t db, vilnor_progress_t progress, void* context);

#ifdef __cplusplus
}
#endif

#endif /* VILNOR_H */
