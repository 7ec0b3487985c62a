--TEST--
At request end the databases a script left open are rolled back and closed, also after an E_ERROR
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('request_end');
$prologue = '
$db = vilnor_open(' . var_export($path, true) . ', 0);
$root = vilnor_getroot($db);
if ($root == 0) {
    $root = vilnor_allocate($db);
    vt_store($db, $root, "Counter", ["n" => 1]);
    vilnor_setroot($db, $root);
    vilnor_commit($db);
}
// Uncommitted: a new version of the root object and a new root.
vt_store($db, $root, "Counter", ["n" => 2]);
$other = vilnor_allocate($db);
vt_store($db, $other, "Other", []);
vilnor_setroot($db, $other);
';
$endings = [
    'an E_ERROR' => 'vilnor_insertinindex($db, 1, [], $root); echo "not reached\n";',
    'no vilnor_close' => 'echo "forgot to close\n";',
    'unfinished handles' => '
        $ld = vilnor_beginload($db, $root);
        vilnor_nextfield($ld);
        $st = vilnor_beginstore($db, $root, "Counter");
        vilnor_storefield($st, "n", 3);
        echo "left a load and a store open\n";',
];
foreach ($endings as $what => $code) {
    echo "-- $what\n";
    echo vt_run($prologue . $code);
    // Closed cleanly, and only what was committed is there.
    echo 'dirty: ', vt_dirty($path), "\n";
    $db = vilnor_open($path, 0);
    [$class, $fields] = vt_load($db, vilnor_getroot($db));
    echo $class, ' ', $fields['n'], "\n";
    vilnor_close($db);
}
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('request_end');
?>
--EXPECTF--
-- an E_ERROR

Fatal error: Invalid index key type in %s on line %d
dirty: 0
Counter 1
-- no vilnor_close
forgot to close
dirty: 0
Counter 1
-- unfinished handles
left a load and a store open
dirty: 0
Counter 1
