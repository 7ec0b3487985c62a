--TEST--
A record whose arrays or maps get fewer (or more) elements than their counts is refused with class 4 at vilnor_endstore, and nothing of it is stored
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('miscounted');
$db = vilnor_open($path, 0);
$oid = vilnor_allocate($db);
vt_store($db, $oid, 'Kept', ['n' => 1]);
vilnor_commit($db);
$cases = [
    'an array short of elements' => function ($st) {
        vilnor_storearrayfield($st, 'scores', 3);
        vilnor_storeelem($st, 1);
    },
    'a map short of a value' => function ($st) {
        vilnor_storearrayfield($st, 'tags', 2);
        vilnor_storeelem($st, 'red');
        vilnor_storeelem($st, 1);
        vilnor_storeelem($st, 'blue');
    },
    'a nested array short' => function ($st) {
        vilnor_storearrayfield($st, 'rows', 1);
        vilnor_storearrayelem($st, 2);
        vilnor_storeelem($st, 'x');
        vilnor_storefield($st, 'after', 5);
    },
    'an element outside any container' => function ($st) {
        vilnor_storefield($st, 'n', 2);
        vilnor_storeelem($st, 'stray');
    },
];
ini_set('vilnorapi.exceptions', '1');
foreach ($cases as $what => $fill) {
    foreach ([$oid, vilnor_allocate($db)] as $target) {
        $st = vilnor_beginstore($db, $target, 'Miscounted');
        $fill($st);
        try {
            vilnor_endstore($st);
            echo "$what: stored\n";
        } catch (VilnorException $e) {
            echo "$what: ", $e->getCode(), ' ', $e->getMessage(), "\n";
        }
    }
}
// The old object is as it was, the new ones hold nothing.
echo json_encode(vt_load($db, $oid)), "\n";
try {
    vilnor_beginload($db, $oid + 1);
} catch (VilnorException $e) {
    echo $e->getMessage(), "\n";
}
vilnor_close($db);
// Without exceptions the refusal is an E_ERROR like every engine error.
echo vt_run('$db = vilnor_open(' . var_export($path, true) . ', 0);
$st = vilnor_beginstore($db, vilnor_allocate($db), "Short");
vilnor_storearrayfield($st, "scores", 3);
vilnor_storeelem($st, 1);
vilnor_endstore($st);
echo "not reached\n";');
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('miscounted');
?>
--EXPECTF--
an array short of elements: 4 Array or map in stored object lacks elements
an array short of elements: 4 Array or map in stored object lacks elements
a map short of a value: 4 Array or map in stored object lacks elements
a map short of a value: 4 Array or map in stored object lacks elements
a nested array short: 4 Array or map in stored object lacks elements
a nested array short: 4 Array or map in stored object lacks elements
an element outside any container: 4 Element in stored object outside any array or map
an element outside any container: 4 Element in stored object outside any array or map
["Kept",{"n":1}]
Object identifier does not name a stored object

Fatal error: Array or map in stored object lacks elements in %s on line %d
