--TEST--
A float key on an int index ends the script with the engine's message as E_ERROR
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$db = vilnor_open(vt_fresh('fatal_key'), 0);
$idx = vilnor_createintindex($db);
echo "before\n";
vilnor_insertinindex($db, $idx, 1.5, vilnor_allocate($db));
echo "not reached\n";
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('fatal_key');
?>
--EXPECTF--
before

Fatal error: Type of the key doesn't match index type in %s on line %d
