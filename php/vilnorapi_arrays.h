/* A PHP array given to vilnor_storefield. The module's interface lets a
 * script store an array's entries itself: the array gives a map header,
 * and the script's next calls on the store handle are element calls (a key
 * element, then a value element, for each entry). The natural call, with
 * nothing after it but the next field or the end of the store, would leave
 * that map without entries. So the array waits for the handle's next call:
 * an element call means the script stores the entries itself, as before;
 * any other call means the module stores the whole array. */
#ifndef VILNORAPI_ARRAYS_H
#define VILNORAPI_ARRAYS_H

#include "vilnorapi_handles.h"

/* Keeps the array as the store handle's pending field (a field pending
 * before is stored first, as by a call that is not an element call). */
void vilnorapi_array_wait(vilnorapi_handle* store, const char* field, zval* array);

/* Stores the store handle's pending field, if it has one, before the next
 * call on the handle: its map header only when that call stores an
 * element, else the whole array, nested arrays too, as maps of the keys
 * PHP holds (integers as ints or longs, strings); entries whose value is
 * NULL are left out, as a NULL field is. An array holding a value that has
 * no stored form (an object, a resource, itself) stores nothing, with an
 * E_WARNING that says how to store it. */
void vilnorapi_array_flush(vilnorapi_handle* store, bool element_follows);

/* Releases a pending field that will not be stored (the handle goes). */
void vilnorapi_array_release(vilnorapi_handle* store);

#endif /* VILNORAPI_ARRAYS_H */
