--TEST--
vilnor_setgcthreshold takes the engine's signed threshold: a negative one collects at the first allocation of a transaction
--EXTENSIONS--
vilnorapi
--INI--
vilnorapi.exceptions=1
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$db = vilnor_open(vt_fresh('gc_threshold'), 0);
$keep = vilnor_allocate($db);
vt_store($db, $keep, 'Keep', []);
$lost = vilnor_allocate($db);
vt_store($db, $lost, 'Lost', []);
vilnor_setroot($db, $keep);
vilnor_commit($db);
vilnor_setgcthreshold($db, -1);
vt_store($db, vilnor_allocate($db), 'Trigger', []);  // its space is the first allocation: it collects
try {
    vilnor_beginload($db, $lost);
} catch (VilnorException $e) {
    echo "collected: ", $e->getMessage(), "\n";
}
echo vt_load($db, $keep)[0], "\n";
foreach ([-2147483648, 2147483647, 0] as $t) {
    vilnor_setgcthreshold($db, $t);
}
foreach ([-2147483649, 2147483648] as $t) {
    try {
        vilnor_setgcthreshold($db, $t);
    } catch (ValueError $e) {
        echo $e->getMessage(), "\n";
    }
}
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('gc_threshold');
?>
--EXPECT--
collected: Object identifier does not name a stored object
Keep
vilnor_setgcthreshold(): Argument #2 ($threshold) must be between -2147483648 and 2147483647
vilnor_setgcthreshold(): Argument #2 ($threshold) must be between -2147483648 and 2147483647
