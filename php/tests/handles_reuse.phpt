--TEST--
A released handle stays refused when the engine gives its memory to the next handle of its kind
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$db = vilnor_open(vt_fresh('handles_reuse'), 0);
[$first, $second] = [vilnor_allocate($db), vilnor_allocate($db)];
vt_store($db, $first, 'H', ['v' => 1]);
$idx = vilnor_createintindex($db, false);
vilnor_insertinindex($db, $idx, 1, $first);
vilnor_commit($db);

echo "-- a field written through a released store handle lands nowhere\n";
$old = vilnor_beginstore($db, $first, 'H');
vilnor_storefield($old, 'v', 2);
vilnor_endstore($old);
$new = vilnor_beginstore($db, $second, 'H');
var_dump($new !== $old);
vilnor_storefield($old, 'v', 99);
vilnor_storefield($new, 'v', 3);
vilnor_endstore($old);
vilnor_endstore($new);
var_dump(vt_load($db, $first)[1], vt_load($db, $second)[1]);

$kinds = [
    'load' => [fn() => vilnor_beginload($db, $first),
               function ($h) { while (vilnor_nextfield($h) !== null) {} },
               fn($h) => vilnor_getclassname($h)],
    'iterator' => [fn() => vilnor_createiterator($db, $idx, null, false, null, false, true),
                   fn($h) => vilnor_freeiterator($h),
                   fn($h) => vilnor_iteratornext($h)],
    'database' => [fn() => vilnor_open(vt_fresh('handles_reuse2'), 0),
                   fn($h) => vilnor_close($h),
                   fn($h) => vilnor_getroot($h)],
];
foreach ($kinds as $kind => [$make, $release, $probe]) {
    echo "-- $kind\n";
    $old = $make();
    $release($old);
    $new = $make();
    var_dump($new !== $old, $probe($old), $probe($new));
    $release($new);
}
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('handles_reuse');
vt_remove('handles_reuse2');
?>
--EXPECTF--
-- a field written through a released store handle lands nowhere
bool(true)

Warning: vilnor_storefield(): Invalid store handle %d in %s on line %d

Warning: vilnor_endstore(): Invalid store handle %d in %s on line %d
array(1) {
  ["v"]=>
  int(2)
}
array(1) {
  ["v"]=>
  int(3)
}
-- load

Warning: vilnor_getclassname(): Invalid load handle %d in %s on line %d
bool(true)
NULL
string(1) "H"
-- iterator

Warning: vilnor_iteratornext(): Invalid iterator handle %d in %s on line %d
bool(true)
NULL
int(%d)
-- database

Warning: vilnor_getroot(): Invalid database handle %d in %s on line %d
bool(true)
NULL
int(0)
