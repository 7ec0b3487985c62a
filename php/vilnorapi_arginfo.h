/* Argument and return information of the 39 script functions, in
 * registration order. Signatures in PHP terms are listed in README.md. */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_open, 0, 2, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, path, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, pool_size, IS_LONG, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, readonly, _IS_BOOL, 0, "false")
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_DOUBLE, 0, "0.0")
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, shared, _IS_BOOL, 0, "false")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_close, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_commit, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_rollback, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_getroot, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_setroot, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_allocate, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_deallocate, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_beginstore, 0, 3, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, class_name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_storereffield, 0, 3, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, store, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, field_name, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_storearrayfield, 0, 3, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, store, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, field_name, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, count, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_storefield, 0, 3, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, store, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, field_name, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, value, IS_MIXED, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_storeelem, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, store, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, value, IS_MIXED, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_storerefelem, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, store, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_storearrayelem, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, store, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, count, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_endstore, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, store, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_beginload, 0, 2, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_getclassname, 0, 1, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, load, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_nextfield, 0, 1, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, load, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_nextelem, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, load, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_getref, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, load, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_vilnor_getvalue, 0, 1,
                                        MAY_BE_NULL | MAY_BE_BOOL | MAY_BE_LONG | MAY_BE_DOUBLE | MAY_BE_STRING)
ZEND_ARG_TYPE_INFO(0, load, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_arraylength, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, load, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_createstrindex, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, unique, _IS_BOOL, 0, "true")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_createintindex, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, unique, _IS_BOOL, 0, "true")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_createboolindex, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, unique, _IS_BOOL, 0, "true")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_createrealindex, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, unique, _IS_BOOL, 0, "true")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_insertinindex, 0, 4, _IS_BOOL, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, index, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, key, IS_MIXED, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, replace, _IS_BOOL, 0, "true")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_removefromindex, 0, 4, _IS_BOOL, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, index, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, key, IS_MIXED, 0)
ZEND_ARG_TYPE_INFO(0, oid, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_searchindex, 0, 6, IS_ARRAY, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, index, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, low, IS_MIXED, 0)
ZEND_ARG_TYPE_INFO(0, low_inclusive, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, high, IS_MIXED, 0)
ZEND_ARG_TYPE_INFO(0, high_inclusive, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_dropindex, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, index, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_clearindex, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, index, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_createiterator, 0, 7, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, index, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, low, IS_MIXED, 0)
ZEND_ARG_TYPE_INFO(0, low_inclusive, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, high, IS_MIXED, 0)
ZEND_ARG_TYPE_INFO(0, high_inclusive, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, ascending, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_freeiterator, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, iterator, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_iteratornext, 0, 1, IS_LONG, 1)
ZEND_ARG_TYPE_INFO(0, iterator, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_gc, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_compact, 0, 1, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_setgcthreshold, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, threshold, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_setcommitflushes, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, flushes, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vilnor_refresh, 0, 1, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, db, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_FUNCTION(vilnor_open);
/* The order of these prototypes does not affect registration, which follows ext_functions, where
   this function comes last. The return is a plain bool, so a body that returned NULL would break
   the declared type. */
ZEND_FUNCTION(vilnor_refresh);
/* A script reads NULL from a void function whether it worked or not, so a bad handle shows in the
   warning or exception and not in the result. */
ZEND_FUNCTION(vilnor_close);
/* The void result carries no outcome: a script learns of a failed commit from the raised error, or
   from a VilnorException when vilnorapi.exceptions is on. */
ZEND_FUNCTION(vilnor_commit);
/* Useful after a caught VilnorException; with vilnorapi.exceptions off, an E_ERROR ends the script
   before it could get here. */
ZEND_FUNCTION(vilnor_rollback);
/* Callers have to compare the result with === null, because oids start at 0 and 0 is falsy too. */
ZEND_FUNCTION(vilnor_getroot);
/* Oids are 32-bit in the engine: 4294967297 cut to fit would become 1 and name another object,
   which vilnorapi_oid_arg prevents by refusing it. */
ZEND_FUNCTION(vilnor_setroot);
/* Takes the database alone; the class name is not given until vilnor_beginstore. */
ZEND_FUNCTION(vilnor_allocate);
/* Both arguments are plain integers to PHP, so swapped ones pass the declared types. Functions
   here that take a db take it first. */
ZEND_FUNCTION(vilnor_deallocate);
/* The integer it returns is what the store functions below take as store, in place of db and oid. */
ZEND_FUNCTION(vilnor_beginstore);
/* References need their own function because an oid looks like any other integer in PHP:
   vilnor_storefield would see only a number. */
ZEND_FUNCTION(vilnor_storereffield);
/* Passes the number of entries, not the entries, which the script then stores one by one, for
   example with vilnor_storeelem. */
ZEND_FUNCTION(vilnor_storearrayfield);
/* The mixed type lets arrays, objects and resources through the declaration, so refusing what
   cannot be stored is left to the code behind it. An array that is refused is reported by a
   warning, as the return is void. */
ZEND_FUNCTION(vilnor_storefield);
/* Elements have no name, so the order of the calls alone places them. In a map, as store_map
   writes it, a key and its value are two elements. */
ZEND_FUNCTION(vilnor_storeelem);
/* The element form of vilnor_storereffield: an oid passed to vilnor_storeelem would be just an
   integer. */
ZEND_FUNCTION(vilnor_storerefelem);
/* Like vilnor_storearrayfield but without a field name, which lets one array be an element of
   another. */
ZEND_FUNCTION(vilnor_storearrayelem);
/* An array may still be waiting in the store handle at this point. It has to be flushed with
   element_follows false before the store ends, or its field would be lost. */
ZEND_FUNCTION(vilnor_endstore);
/* Database, oid and load handle are all integers to the script; the kind passed to VILNORAPI_FETCH
   is what tells one handle from another. */
ZEND_FUNCTION(vilnor_beginload);
ZEND_FUNCTION(vilnor_getclassname);
/* A loop over the fields should test for null with !==, since PHP also treats the string "0" as
   false. */
ZEND_FUNCTION(vilnor_nextfield);
/* Being void, it cannot signal the end as a nullable result could, so the script has to count its
   calls against vilnor_arraylength. */
ZEND_FUNCTION(vilnor_nextelem);
ZEND_FUNCTION(vilnor_getref);
/* Declared with a type mask because the result may be one of several scalar types or NULL. Arrays
   are not in the mask; their contents are reached through vilnor_arraylength and vilnor_nextelem. */
ZEND_FUNCTION(vilnor_getvalue);
/* An empty array's 0 and a NULL are both falsy, so only === tells them apart. */
ZEND_FUNCTION(vilnor_arraylength);
/* The "true" in the argument information is only text for reflection and named arguments. The body
   has to set its own variable to true before parsing, because parsing leaves an omitted optional
   argument untouched. */
ZEND_FUNCTION(vilnor_createstrindex);
/* The key type is fixed by the choice of create function; the index functions below take the key
   as mixed, so PHP's declaration does not check that it fits. */
ZEND_FUNCTION(vilnor_createintindex);
/* A bool has two values, so an index left at the default unique has room for two keys at most;
   pass false to index more objects. */
ZEND_FUNCTION(vilnor_createboolindex);
ZEND_FUNCTION(vilnor_createrealindex);
/* The result has three states, true, false and NULL, so a script has to use === to tell false from
   NULL. Leaving out the last argument means replace is true. */
ZEND_FUNCTION(vilnor_insertinindex);
/* The oid is required beside the key, since an index created with unique false can hold the same
   key for several objects. */
ZEND_FUNCTION(vilnor_removefromindex);
/* All six arguments are required, so both inclusive flags must be given whatever the bounds are.
   An empty array and NULL are both falsy; compare with === null. */
ZEND_FUNCTION(vilnor_searchindex);
ZEND_FUNCTION(vilnor_dropindex);
/* Same signature as vilnor_dropindex, so a mix-up of the two is not caught by the types. */
ZEND_FUNCTION(vilnor_clearindex);
/* Takes the arguments of vilnor_searchindex plus a direction without a default, and returns one
   integer handle instead of an array of results. */
ZEND_FUNCTION(vilnor_createiterator);
/* Needs the iterator handle alone, without the db it was created from. */
ZEND_FUNCTION(vilnor_freeiterator);
/* Test the result with === null to end a loop: an oid of 0 would also count as false. */
ZEND_FUNCTION(vilnor_iteratornext);
ZEND_FUNCTION(vilnor_gc);
/* Unlike vilnor_gc it returns an integer, and one that may not be null. */
ZEND_FUNCTION(vilnor_compact);
ZEND_FUNCTION(vilnor_setgcthreshold);
/* The argument is an integer, not a bool: under strict_types a script that passes true gets a
   TypeError. */
ZEND_FUNCTION(vilnor_setcommitflushes);

/* clang-format off */
static const zend_function_entry ext_functions[] = {
    ZEND_FE(vilnor_open, arginfo_vilnor_open)
    ZEND_FE(vilnor_close, arginfo_vilnor_close)
    ZEND_FE(vilnor_commit, arginfo_vilnor_commit)
    ZEND_FE(vilnor_rollback, arginfo_vilnor_rollback)
    ZEND_FE(vilnor_getroot, arginfo_vilnor_getroot)
    ZEND_FE(vilnor_setroot, arginfo_vilnor_setroot)
    ZEND_FE(vilnor_allocate, arginfo_vilnor_allocate)
    ZEND_FE(vilnor_deallocate, arginfo_vilnor_deallocate)
    ZEND_FE(vilnor_beginstore, arginfo_vilnor_beginstore)
    ZEND_FE(vilnor_storereffield, arginfo_vilnor_storereffield)
    ZEND_FE(vilnor_storearrayfield, arginfo_vilnor_storearrayfield)
    ZEND_FE(vilnor_storefield, arginfo_vilnor_storefield)
    ZEND_FE(vilnor_storeelem, arginfo_vilnor_storeelem)
    ZEND_FE(vilnor_storerefelem, arginfo_vilnor_storerefelem)
    ZEND_FE(vilnor_storearrayelem, arginfo_vilnor_storearrayelem)
    ZEND_FE(vilnor_endstore, arginfo_vilnor_endstore)
    ZEND_FE(vilnor_beginload, arginfo_vilnor_beginload)
    ZEND_FE(vilnor_getclassname, arginfo_vilnor_getclassname)
    ZEND_FE(vilnor_nextfield, arginfo_vilnor_nextfield)
    ZEND_FE(vilnor_nextelem, arginfo_vilnor_nextelem)
    ZEND_FE(vilnor_getref, arginfo_vilnor_getref)
    ZEND_FE(vilnor_getvalue, arginfo_vilnor_getvalue)
    ZEND_FE(vilnor_arraylength, arginfo_vilnor_arraylength)
    ZEND_FE(vilnor_createstrindex, arginfo_vilnor_createstrindex)
    ZEND_FE(vilnor_createintindex, arginfo_vilnor_createintindex)
    ZEND_FE(vilnor_createboolindex, arginfo_vilnor_createboolindex)
    ZEND_FE(vilnor_createrealindex, arginfo_vilnor_createrealindex)
    ZEND_FE(vilnor_insertinindex, arginfo_vilnor_insertinindex)
    ZEND_FE(vilnor_removefromindex, arginfo_vilnor_removefromindex)
    ZEND_FE(vilnor_searchindex, arginfo_vilnor_searchindex)
    ZEND_FE(vilnor_dropindex, arginfo_vilnor_dropindex)
    ZEND_FE(vilnor_clearindex, arginfo_vilnor_clearindex)
    ZEND_FE(vilnor_createiterator, arginfo_vilnor_createiterator)
    ZEND_FE(vilnor_freeiterator, arginfo_vilnor_freeiterator)
    ZEND_FE(vilnor_iteratornext, arginfo_vilnor_iteratornext)
    ZEND_FE(vilnor_gc, arginfo_vilnor_gc)
    ZEND_FE(vilnor_compact, arginfo_vilnor_compact)
    ZEND_FE(vilnor_setgcthreshold, arginfo_vilnor_setgcthreshold)
    ZEND_FE(vilnor_setcommitflushes, arginfo_vilnor_setcommitflushes)
    ZEND_FE(vilnor_refresh, arginfo_vilnor_refresh)
    ZEND_FE_END
};
/* clang-format on */
