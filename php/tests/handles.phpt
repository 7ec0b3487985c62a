--TEST--
Stale and made-up handles are refused with a warning and NULL, before they reach the engine
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$db = vilnor_open(vt_fresh('handles'), 0);
$oid = vilnor_allocate($db);

echo "-- made up\n";
var_dump(vilnor_getroot(12345));
var_dump(vilnor_storefield(-1, 'f', 1));
var_dump(vilnor_nextfield(0));
var_dump(vilnor_iteratornext(PHP_INT_MAX));

echo "-- wrong kind\n";
$st = vilnor_beginstore($db, $oid, 'C');
var_dump(vilnor_commit($st));
var_dump(vilnor_getvalue($st));
var_dump(vilnor_endstore($db));
vilnor_storefield($st, 'x', 1);
vilnor_endstore($st);

echo "-- released\n";
var_dump(vilnor_endstore($st));
$ld = vilnor_beginload($db, $oid);
while (vilnor_nextfield($ld) !== null) {
}
var_dump(vilnor_getclassname($ld));
$idx = vilnor_createintindex($db);
$it = vilnor_createiterator($db, $idx, null, false, null, false, true);
vilnor_freeiterator($it);
var_dump(vilnor_iteratornext($it));
vilnor_commit($db);

echo "-- closing the database ends what belongs to it\n";
$ld = vilnor_beginload($db, $oid);
$it = vilnor_createiterator($db, $idx, null, false, null, false, true);
$st = vilnor_beginstore($db, $oid, 'C');
vilnor_close($db);
var_dump(vilnor_nextfield($ld), vilnor_iteratornext($it), vilnor_endstore($st), vilnor_close($db));

echo "-- values that do not fit 32 bits\n";
$db = vilnor_open(vt_fresh('handles'), 0);
$st = vilnor_beginstore($db, vilnor_allocate($db), 'C');
$calls = [
    fn() => vilnor_open(vt_fresh('handles2'), -1),
    fn() => vilnor_open("bad\0path", 0),
    fn() => vilnor_setroot($db, 1 << 32),
    fn() => vilnor_beginload($db, -1),
    fn() => vilnor_beginstore($db, 4099, "C\0D"),
    fn() => vilnor_storefield($st, "a\0b", 1),
    fn() => vilnor_storearrayfield($st, 'a', -1),
    fn() => vilnor_storearrayelem($st, 1 << 31),
    fn() => vilnor_setgcthreshold($db, 1 << 31),
];
foreach ($calls as $call) {
    try {
        $call();
        echo "accepted\n";
    } catch (ValueError $e) {
        echo get_class($e), ': ', $e->getMessage(), "\n";
    }
}
vilnor_endstore($st);
vilnor_close($db);
echo "done\n";
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('handles');
vt_remove('handles2');
?>
--EXPECTF--
-- made up

Warning: vilnor_getroot(): Invalid database handle 12345 in %s on line %d
NULL

Warning: vilnor_storefield(): Invalid store handle -1 in %s on line %d
NULL

Warning: vilnor_nextfield(): Invalid load handle 0 in %s on line %d
NULL

Warning: vilnor_iteratornext(): Invalid iterator handle %d in %s on line %d
NULL
-- wrong kind

Warning: vilnor_commit(): Invalid database handle %d in %s on line %d
NULL

Warning: vilnor_getvalue(): Invalid load handle %d in %s on line %d
NULL

Warning: vilnor_endstore(): Invalid store handle %d in %s on line %d
NULL
-- released

Warning: vilnor_endstore(): Invalid store handle %d in %s on line %d
NULL

Warning: vilnor_getclassname(): Invalid load handle %d in %s on line %d
NULL

Warning: vilnor_iteratornext(): Invalid iterator handle %d in %s on line %d
NULL
-- closing the database ends what belongs to it

Warning: vilnor_nextfield(): Invalid load handle %d in %s on line %d

Warning: vilnor_iteratornext(): Invalid iterator handle %d in %s on line %d

Warning: vilnor_endstore(): Invalid store handle %d in %s on line %d

Warning: vilnor_close(): Invalid database handle %d in %s on line %d
NULL
NULL
NULL
NULL
-- values that do not fit 32 bits
ValueError: vilnor_open(): Argument #2 ($pool_size) must be between 0 and 4294967295
ValueError: vilnor_open(): Argument #1 ($path) must not contain any null bytes
ValueError: vilnor_setroot(): Argument #2 ($oid) must be between 0 and 4294967295
ValueError: vilnor_beginload(): Argument #2 ($oid) must be between 0 and 4294967295
ValueError: vilnor_beginstore(): Argument #3 ($class_name) must not contain any null bytes
ValueError: vilnor_storefield(): Argument #2 ($field_name) must not contain any null bytes
ValueError: vilnor_storearrayfield(): Argument #3 ($count) must be between 0 and 2147483647
ValueError: vilnor_storearrayelem(): Argument #2 ($count) must be between 0 and 2147483647
ValueError: vilnor_setgcthreshold(): Argument #2 ($threshold) must be between -2147483648 and 2147483647
done
