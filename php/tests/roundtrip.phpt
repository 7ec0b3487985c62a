--TEST--
Nested arrays and every scalar kind survive store, commit, close and a load in a new PHP process
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('roundtrip');
$data = [
    'int' => 42,
    'negative' => -7,
    'wide' => PHP_INT_MIN,
    'real' => 1.5e300,
    'yes' => true,
    'no' => false,
    'text' => "line\0two",
    'empty' => '',
    'list' => [1, [2, [3, 'x']], 'y', []],
    'map' => ['k' => ['gone' => null, 'm' => 2.25], 7 => 'seven', 'deep' => [[[true]]]],
];
$db = vilnor_open($path, 0);
$leaf = vilnor_allocate($db);
$root = vilnor_allocate($db);
vt_store($db, $leaf, 'Leaf', ['name' => 'leaf']);
vt_store($db, $root, 'Root', $data + ['child' => new VtRef($leaf)]);
vilnor_setroot($db, $root);
vilnor_commit($db);
vilnor_close($db);

$out = vt_run('
$db = vilnor_open(' . var_export($path, true) . ', 0);
[$class, $fields] = vt_load($db, vilnor_getroot($db));
[$childClass, $childFields] = vt_load($db, $fields["child"]->oid);
unset($fields["child"]);
echo $class, " ", $childClass, " ", $childFields["name"], "\n";
echo serialize($fields);
vilnor_close($db);
');
[$names, $loaded] = explode("\n", $out, 2);
echo $names, "\n";
// The NULL entry stores nothing; everything else comes back as it was.
unset($data['map']['k']['gone']);
var_dump(unserialize($loaded) === $data);
if (unserialize($loaded) !== $data) {
    echo $out;
}
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('roundtrip');
?>
--EXPECT--
Root Leaf leaf
bool(true)
