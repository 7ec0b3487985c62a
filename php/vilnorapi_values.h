/* PHP values to the engine's (type code, pointer, length) triples and back. */
#ifndef VILNORAPI_VALUES_H
#define VILNORAPI_VALUES_H

/* An engine value made from a PHP value. Scalars are copied into the slot;
 * a string points at the PHP string's bytes. Keep the struct where it is
 * while the engine uses it: ptr may point into it. */
typedef struct {
    int type;
    const void* ptr;
    int length;
    union {
        char b;
        int32_t i;
        int64_t l;
        double d;
    } slot;
} vilnorapi_value;

typedef enum {
    VILNORAPI_CONVERTED,
    VILNORAPI_UNSUPPORTED, /* NULL, object, resource; an array where a key is wanted */
    VILNORAPI_TOO_LONG     /* a string whose length does not fit the engine's int */
} vilnorapi_conversion;

/* A value to store: integer (type 2, or 3 when it does not fit in 32 bits),
 * float, string, boolean, or an array as a map header with its element
 * count. */
vilnorapi_conversion vilnorapi_value_for_store(zval* value, vilnorapi_value* out);

/* An index key or bound: the same without arrays. */
vilnorapi_conversion vilnorapi_value_for_key(zval* value, vilnorapi_value* out);

/* Widens an int key (type 2) to a long (type 3), for two integer bounds of
 * which only one fits in 32 bits. */
void vilnorapi_value_widen(vilnorapi_value* v);

/* The current value of a load handle as PHP value: bool, int, long, real
 * and string; NULL for references, arrays and maps. */
void vilnorapi_value_to_php(int type, const void* ptr, int length, zval* out);

#endif /* VILNORAPI_VALUES_H */
