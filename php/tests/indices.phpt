--TEST--
Indices of the four kinds: insert, replace, remove, searches with every kind of bounds, iterators both ways
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$db = vilnor_open(vt_fresh('indices'), 0);
// Objects named by their position, so results print readably.
$obj = [];
for ($i = 0; $i < 6; $i++) {
    $obj[$i] = vilnor_allocate($db);
    vt_store($db, $obj[$i], 'Item', ['i' => $i]);
}
$name = array_flip($obj);
$show = function (?array $oids) use ($name) {
    return $oids === null ? 'NULL' : '[' . implode(' ', array_map(fn($o) => $name[$o], $oids)) . ']';
};
$walk = function (int $it) use ($name) {
    $seen = [];
    while (($o = vilnor_iteratornext($it)) != 0) {
        $seen[] = $name[$o];
    }
    vilnor_freeiterator($it);
    return '[' . implode(' ', $seen) . ']';
};

$kinds = [
    'int' => ['vilnor_createintindex', [-5, 0, 7, 100, 2147483647]],
    'real' => ['vilnor_createrealindex', [-1.5, 0.0, 0.25, 3.0, 1e10]],
    'string' => ['vilnor_createstrindex', ['', 'a', "a\0", 'ab', 'b']],
];
foreach ($kinds as $kind => [$create, $keys]) {
    echo "-- $kind\n";
    $idx = $create($db);
    // Keys in ascending order ("a\0" sorts after "a": the NUL is kept),
    // inserted out of order; key k belongs to object k.
    foreach ([3, 0, 4, 1, 2] as $k) {
        var_dump(vilnor_insertinindex($db, $idx, $keys[$k], $obj[$k]));
    }
    echo 'all: ', $show(vilnor_searchindex($db, $idx, null, false, null, false)), "\n";
    echo 'exact: ', $show(vilnor_searchindex($db, $idx, $keys[2], true, $keys[2], true)), "\n";
    echo 'inclusive: ', $show(vilnor_searchindex($db, $idx, $keys[1], true, $keys[3], true)), "\n";
    echo 'exclusive: ', $show(vilnor_searchindex($db, $idx, $keys[1], false, $keys[3], false)), "\n";
    echo 'from: ', $show(vilnor_searchindex($db, $idx, $keys[3], true, null, false)), "\n";
    echo 'up to: ', $show(vilnor_searchindex($db, $idx, null, false, $keys[1], true)), "\n";
    echo 'none: ', $show(vilnor_searchindex($db, $idx, $keys[3], false, $keys[1], false)), "\n";
    echo 'ascending: ', $walk(vilnor_createiterator($db, $idx, $keys[1], true, $keys[3], false, true)), "\n";
    echo 'descending: ', $walk(vilnor_createiterator($db, $idx, $keys[1], false, $keys[4], true, false)), "\n";
    echo 'all down: ', $walk(vilnor_createiterator($db, $idx, null, false, null, false, false)), "\n";
    // Unique by default: replace (the default) moves the key, no replace refuses.
    var_dump(vilnor_insertinindex($db, $idx, $keys[0], $obj[5], false));
    var_dump(vilnor_insertinindex($db, $idx, $keys[0], $obj[5]));
    echo 'replaced: ', $show(vilnor_searchindex($db, $idx, $keys[0], true, $keys[0], true)), "\n";
    var_dump(vilnor_removefromindex($db, $idx, $keys[0], $obj[5]));
    var_dump(vilnor_removefromindex($db, $idx, $keys[0], $obj[5]));
    echo 'removed: ', $show(vilnor_searchindex($db, $idx, null, false, null, false)), "\n";
}

echo "-- bool, not unique\n";
$idx = vilnor_createboolindex($db, false);
// Without replace: on a non-unique index a replace would overwrite the
// newest equal item instead of adding one.
foreach ([true, false, true, false] as $i => $key) {
    vilnor_insertinindex($db, $idx, $key, $obj[$i], false);
}
echo 'true: ', $show(vilnor_searchindex($db, $idx, true, true, true, true)), "\n";
echo 'false: ', $show(vilnor_searchindex($db, $idx, false, true, false, true)), "\n";
echo 'all: ', $show(vilnor_searchindex($db, $idx, null, false, null, false)), "\n";
echo 'down: ', $walk(vilnor_createiterator($db, $idx, null, false, null, false, false)), "\n";

echo "-- clear and drop\n";
$idx = vilnor_createintindex($db);
vilnor_insertinindex($db, $idx, 1, $obj[1]);
$other = vilnor_createintindex($db);
vilnor_insertinindex($db, $other, 1, $obj[2]);
vilnor_clearindex($db, $idx);
echo 'cleared: ', $show(vilnor_searchindex($db, $idx, null, false, null, false)), "\n";
echo 'other: ', $show(vilnor_searchindex($db, $other, null, false, null, false)), "\n";
vilnor_insertinindex($db, $idx, 2, $obj[3]);
echo 'refilled: ', $show(vilnor_searchindex($db, $idx, null, false, null, false)), "\n";
echo 'empty walk: ', $walk(vilnor_createiterator($db, vilnor_createstrindex($db), null, false, null, false, true)), "\n";
vilnor_dropindex($db, $other);
vilnor_commit($db);
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('indices');
?>
--EXPECT--
-- int
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
all: [0 1 2 3 4]
exact: [2]
inclusive: [1 2 3]
exclusive: [2]
from: [3 4]
up to: [0 1]
none: NULL
ascending: [1 2]
descending: [4 3 2]
all down: [4 3 2 1 0]
bool(false)
bool(true)
replaced: [5]
bool(true)
bool(false)
removed: [1 2 3 4]
-- real
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
all: [0 1 2 3 4]
exact: [2]
inclusive: [1 2 3]
exclusive: [2]
from: [3 4]
up to: [0 1]
none: NULL
ascending: [1 2]
descending: [4 3 2]
all down: [4 3 2 1 0]
bool(false)
bool(true)
replaced: [5]
bool(true)
bool(false)
removed: [1 2 3 4]
-- string
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
all: [0 1 2 3 4]
exact: [2]
inclusive: [1 2 3]
exclusive: [2]
from: [3 4]
up to: [0 1]
none: NULL
ascending: [1 2]
descending: [4 3 2]
all down: [4 3 2 1 0]
bool(false)
bool(true)
replaced: [5]
bool(true)
bool(false)
removed: [1 2 3 4]
-- bool, not unique
true: [2 0]
false: [3 1]
all: [3 1 2 0]
down: [0 2 1 3]
-- clear and drop
cleared: NULL
other: [2]
refilled: [3]
empty walk: []
