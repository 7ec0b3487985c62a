/* The handles the engine gave to this request and that are not released yet.
 * Scripts hold handles as plain integers, so a stale or made-up integer must
 * be caught here before it reaches the engine as a pointer. The integer is a
 * number of the module's own, never the same twice in the life of the
 * process, not the engine's pointer: the engine hands a released handle's
 * memory to the next handle at once, and its address would make the
 * released handle live again. The set also lets
 * the module clean up after a script: loads, stores and iterators that belong
 * to a database being closed, and at request end every database left open. */
#ifndef VILNORAPI_HANDLES_H
#define VILNORAPI_HANDLES_H

typedef enum { VILNORAPI_DATABASE = 1, VILNORAPI_STORE, VILNORAPI_LOAD, VILNORAPI_ITERATOR } vilnorapi_kind;

typedef struct {
    vilnorapi_kind kind;
    zend_long number;  /* the PHP value */
    void* engine;      /* the engine's handle */
    vilnor_db_t db;    /* the database it belongs to (itself for a database) */
    zend_string* low;  /* iterators: copies of string bounds, which the */
    zend_string* high; /* engine reads until the iterator is freed */
} vilnorapi_handle;

void vilnorapi_handles_startup(void);
/* Releases everything the request left behind: walks open loads to their
 * end, ends open stores, frees iterators, then rolls back and closes every
 * open database (changes not committed by the script are not committed). */
void vilnorapi_handles_shutdown(void);

/* Registers a new engine handle and returns the number that stands for it;
 * copies of string bounds pass to the entry. */
zend_long vilnorapi_handle_add(vilnorapi_kind kind, void* engine, vilnor_db_t db, zend_string* low, zend_string* high);

/* The live handle of that kind with that PHP value, or NULL after an
 * E_WARNING naming the kind. */
vilnorapi_handle* vilnorapi_handle_find(zend_long value, vilnorapi_kind kind);

/* Forgets a handle the engine has released (its string copies go too);
 * h is gone afterwards. */
void vilnorapi_handle_remove(vilnorapi_handle* h);

/* Before a database is closed: its loads are walked to their end (they keep
 * pages fixed), its iterators freed, and its unfinished stores forgotten
 * without storing them. All of them become stale. */
void vilnorapi_handles_close_database(vilnor_db_t db);

/* Before a rollback: loads of the database are walked to their end, since a
 * rollback may discard the class descriptor they read names from. */
void vilnorapi_handles_end_loads(vilnor_db_t db);

#endif /* VILNORAPI_HANDLES_H */
