/* PHP values to the engine's (type code, pointer, length) triples and back.
 * The triple and the integer rule are the bindings' shared ones
 * (vilnorbind.h); only PHP's conversions are here. */
#ifndef VILNORAPI_VALUES_H
#define VILNORAPI_VALUES_H

#include "vilnorbind.h"

typedef enum {
    VILNORAPI_CONVERTED,
    VILNORAPI_UNSUPPORTED, /* NULL, object, resource; an array where a key is wanted */
    VILNORAPI_TOO_LONG     /* a string whose length does not fit the engine's int */
} vilnorapi_conversion;

/* A value to store: integer (type 2, or 3 when it does not fit in 32 bits),
 * float, string (its bytes, not copied), boolean, or an array as a map
 * header with its element count (vilnorapi_arrays.h says when the module
 * stores the entries too). */
vilnorapi_conversion vilnorapi_value_for_store(zval* value, vbind_value* out);

/* An index key or bound: the same without arrays. */
vilnorapi_conversion vilnorapi_value_for_key(zval* value, vbind_value* out);

/* The current value of a load handle as PHP value: bool, int, long, real
 * and string; NULL for references, arrays and maps. */
void vilnorapi_value_to_php(int type, const void* ptr, int length, zval* out);

#endif /* VILNORAPI_VALUES_H */
