--TEST--
An engine array written by another host (here C through FFI) reads as no value and no map; its elements walk as usual
--EXTENSIONS--
vilnorapi
ffi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$lib = vt_mapped('libvilnordll\.so[.0-9]*');
$c = FFI::cdef('
    void* vilnor_open(const char* path, unsigned pool_size, void* handler);
    void vilnor_close(void* db);
    void vilnor_commit(void* db);
    uint32_t vilnor_allocate_object(void* db);
    void vilnor_set_root_object(void* db, uint32_t oid);
    void* vilnor_begin_store_object(void* db, uint32_t oid, const char* class_name);
    void vilnor_store_object_field(void* store, const char* field, int type, const void* value, int length);
    void vilnor_store_array_element(void* store, int type, const void* value, int length);
    void vilnor_end_store_object(void* store);', $lib);
$path = vt_fresh('engine_array');
$db = $c->vilnor_open($path, 0, null);
$oid = $c->vilnor_allocate_object($db);
$st = $c->vilnor_begin_store_object($db, $oid, 'FromC');
$c->vilnor_store_object_field($st, 'list', 6, null, 2);
$c->vilnor_store_array_element($st, 5, 'ab', 2);
$c->vilnor_store_array_element($st, 5, 'cd', 2);
$c->vilnor_store_object_field($st, 'after', 5, 'end', 3);
$c->vilnor_end_store_object($st);
$c->vilnor_set_root_object($db, $oid);
$c->vilnor_commit($db);
$c->vilnor_close($db);

$db = vilnor_open($path, 0);
$ld = vilnor_beginload($db, vilnor_getroot($db));
echo vilnor_nextfield($ld), "\n";
var_dump(vilnor_arraylength($ld), vilnor_getvalue($ld), vilnor_getref($ld));
vilnor_nextelem($ld);
var_dump(vilnor_getvalue($ld));
vilnor_nextelem($ld);
var_dump(vilnor_getvalue($ld));
echo vilnor_nextfield($ld), "\n";
var_dump(vilnor_getvalue($ld), vilnor_nextfield($ld));
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('engine_array');
?>
--EXPECT--
list
NULL
NULL
NULL
string(2) "ab"
string(2) "cd"
after
string(3) "end"
NULL
