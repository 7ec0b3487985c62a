--TEST--
vilnor_storefield with a PHP array: the module stores its entries unless the script's next call stores them itself
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('array_fields');
$db = vilnor_open($path, 0);
$target = vilnor_allocate($db);
vt_store($db, $target, 'Target', []);

$oid = vilnor_allocate($db);
$st = vilnor_beginstore($db, $oid, 'Tagged');
vilnor_storefield($st, 'tags', ['red' => 1, 'blue' => 2]);     // the next call is a field
vilnor_storefield($st, 'nested', ['list' => [10, 20], 'deep' => [[true]], 'e' => [], 'real' => 0.5,
                                  'none' => null, 7 => 'seven', 1 << 40 => 'wide', -3 => "a\0b"]);
vilnor_storereffield($st, 'after', $target);
// The script stores the entries itself: the array gives the map header.
vilnor_storefield($st, 'own', ['x', 'y']);
vilnor_storeelem($st, 0);
vilnor_storeelem($st, 'x');
vilnor_storeelem($st, 1);
vilnor_storerefelem($st, $target);
vilnor_storefield($st, 'last', [1, 2, 3]);                       // the end comes next
vilnor_endstore($st);
vilnor_commit($db);
vilnor_close($db);

$db = vilnor_open($path, 0);
[$class, $fields] = vt_load($db, $oid);
echo $class, "\n";
var_export(array_keys($fields));
echo "\n";
var_export($fields['tags']);
echo "\n";
var_export($fields['nested']);
echo "\n";
var_dump($fields['after']->oid === $target, $fields['own'][0], $fields['own'][1]->oid === $target);
var_export($fields['last']);
echo "\n";

// What has no stored form: a warning that says how, and no field at all.
$cyclic = [1];
$cyclic[] = &$cyclic;
$st = vilnor_beginstore($db, $oid, 'Refused');
vilnor_storefield($st, 'object', ['o' => new stdClass]);
vilnor_storefield($st, 'cycle', $cyclic);
vilnor_storefield($st, 'kept', ['k' => 'v']);
vilnor_endstore($st);
var_export(vt_load($db, $oid));
echo "\n";
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('array_fields');
?>
--EXPECTF--
Tagged
array (
  0 => 'tags',
  1 => 'nested',
  2 => 'after',
  3 => 'own',
  4 => 'last',
)
array (
  'red' => 1,
  'blue' => 2,
)
array (
  'list' => 
  array (
    0 => 10,
    1 => 20,
  ),
  'deep' => 
  array (
    0 => 
    array (
      0 => true,
    ),
  ),
  'e' => 
  array (
  ),
  'real' => 0.5,
  7 => 'seven',
  1099511627776 => 'wide',
  -3 => 'a' . "\0" . 'b',
)
bool(true)
string(1) "x"
bool(true)
array (
  0 => 1,
  1 => 2,
  2 => 3,
)

Warning: vilnor_storefield(): Field "object" not stored: its array holds an object; store its entries one by one with vilnor_storearrayfield() and vilnor_storeelem() in %s on line %d

Warning: vilnor_storefield(): Field "cycle" not stored: its array holds itself; store its entries one by one with vilnor_storearrayfield() and vilnor_storeelem() in %s on line %d
array (
  0 => 'Refused',
  1 => 
  array (
    'kept' => 
    array (
      'k' => 'v',
    ),
  ),
)
