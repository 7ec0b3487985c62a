--TEST--
Keys and bounds the module or the engine refuses: E_ERROR with the exact message, nothing after it runs
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('fatal_cases');
$setup = '
$db = vilnor_open(' . var_export($path, true) . ', 0);
$int = vilnor_createintindex($db);
$str = vilnor_createstrindex($db);
$oid = vilnor_allocate($db);
vilnor_insertinindex($db, $int, 5, $oid);
vilnor_insertinindex($db, $str, "k", $oid);
';
$cases = [
    // Found by the module: no engine call is made.
    'vilnor_insertinindex($db, $int, [1], $oid);',
    'vilnor_removefromindex($db, $str, null, $oid);',
    'vilnor_searchindex($db, $int, 1, true, "9", true);',
    'vilnor_searchindex($db, $int, 1.0, true, 9, true);',
    'vilnor_searchindex($db, $str, null, false, new stdClass, false);',
    'vilnor_createiterator($db, $int, [], true, null, false, true);',
    // Found by the engine; an integer beyond 32 bits is not cut to fit.
    'vilnor_insertinindex($db, $int, 1 << 32, $oid);',
    'vilnor_searchindex($db, $int, 0, true, PHP_INT_MAX, true);',
    'vilnor_createiterator($db, $int, "a", true, null, false, true);',
    'vilnor_removefromindex($db, $int, true, $oid);',
    'vilnor_insertinindex($db, $str, str_repeat("k", 2041), $oid);',
];
foreach ($cases as $case) {
    echo "-- $case\n", trim(vt_run($setup . $case . ' echo "not reached\n";')), "\n";
}
// Both bounds of one boolean type, true and false, are not "different types".
echo vt_run($setup . '$b = vilnor_createboolindex($db); vilnor_insertinindex($db, $b, true, $oid);
var_dump(vilnor_searchindex($db, $b, false, true, true, true) === [$oid]);');
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('fatal_cases');
?>
--EXPECTF--
-- vilnor_insertinindex($db, $int, [1], $oid);
Fatal error: Invalid index key type in %s on line %d
-- vilnor_removefromindex($db, $str, null, $oid);
Fatal error: Invalid index key type in %s on line %d
-- vilnor_searchindex($db, $int, 1, true, "9", true);
Fatal error: Invalid index key type in %s on line %d
-- vilnor_searchindex($db, $int, 1.0, true, 9, true);
Fatal error: Invalid index key type in %s on line %d
-- vilnor_searchindex($db, $str, null, false, new stdClass, false);
Fatal error: Invalid index key type in %s on line %d
-- vilnor_createiterator($db, $int, [], true, null, false, true);
Fatal error: Invalid index key type in %s on line %d
-- vilnor_insertinindex($db, $int, 1 << 32, $oid);
Fatal error: Type of the key doesn't match index type in %s on line %d
-- vilnor_searchindex($db, $int, 0, true, PHP_INT_MAX, true);
Fatal error: Type of the key doesn't match index type in %s on line %d
-- vilnor_createiterator($db, $int, "a", true, null, false, true);
Fatal error: Type of the key doesn't match index type in %s on line %d
-- vilnor_removefromindex($db, $int, true, $oid);
Fatal error: Type of the key doesn't match index type in %s on line %d
-- vilnor_insertinindex($db, $str, str_repeat("k", 2041), $oid);
Fatal error: Size of string key is too large in %s on line %d
bool(true)
