/* The handles the engine gave to this request and that are not released yet,
 * in the bindings' shared handle table (vilnorbind.h): scripts hold handles
 * as plain integers, numbers of the module's own that are never the same
 * twice in the life of the process, so a stale or made-up integer is caught
 * here before it reaches the engine as a pointer. The table also lets the
 * module clean up after a script: the loads, stores and iterators of a
 * database being closed, and at request end every database left open. */
#ifndef VILNORAPI_HANDLES_H
#define VILNORAPI_HANDLES_H

#include "vilnorbind.h"

typedef vbind_handle vilnorapi_handle;

void vilnorapi_handles_startup(void);
/* Releases everything the request left behind: walks open loads to their
 * end, gives up open stores, frees iterators, then rolls back and closes
 * every open database (changes not committed by the script are not
 * committed). */
void vilnorapi_handles_shutdown(void);

/* This request's table. */
vbind_table* vilnorapi_handles(void);

/* Makes room for one more handle before the engine makes it; false after an
 * E_ERROR when memory cannot be had. */
bool vilnorapi_handles_reserve(void);

/* Registers a new engine handle (room reserved) of the database with that
 * number (0 for a database itself) and returns the number that stands for
 * it; 0 for a null handle. */
zend_long vilnorapi_handle_add(vbind_kind kind, void* engine, zend_long db);

/* The live handle of that kind with that PHP value, or NULL after an
 * E_WARNING naming the kind. */
vilnorapi_handle* vilnorapi_handle_find(zend_long value, vbind_kind kind);

/* Forgets a handle the engine has released; h is gone afterwards. */
void vilnorapi_handle_remove(vilnorapi_handle* h);

#endif /* VILNORAPI_HANDLES_H */
