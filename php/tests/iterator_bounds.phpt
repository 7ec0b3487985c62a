--TEST--
An iterator keeps its own copies of string bounds, so the script's strings may go before the walk
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$db = vilnor_open(vt_fresh('iterator_bounds'), 0);
$idx = vilnor_createstrindex($db);
$oids = [];
foreach (['apple', 'banana', 'cherry', 'damson', 'elder'] as $key) {
    $oids[$key] = $o = vilnor_allocate($db);
    vt_store($db, $o, 'Fruit', ['name' => $key]);
    vilnor_insertinindex($db, $idx, $key, $o);
}
$name = array_flip($oids);
// Bounds made at run time (not interned), released after the call, their
// memory then reused by strings of the same size.
$low = str_repeat('b', 1) . 'anana';
$high = str_repeat('d', 1) . 'amson';
$up = vilnor_createiterator($db, $idx, $low, true, $high, true, true);
$down = vilnor_createiterator($db, $idx, $low, false, $high, false, false);
unset($low, $high);
$junk = [str_repeat('z', 6), str_repeat('z', 6), str_repeat('a', 6), str_repeat('a', 6)];
foreach ([$up, $down] as $it) {
    $seen = [];
    while (($o = vilnor_iteratornext($it)) != 0) {
        $seen[] = $name[$o];
    }
    vilnor_freeiterator($it);
    echo implode(' ', $seen), "\n";
}
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('iterator_bounds');
?>
--EXPECT--
banana cherry damson
cherry
