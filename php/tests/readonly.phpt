--TEST--
A database opened read-only refuses every change with class 4 and writes nothing; reads go on
--EXTENSIONS--
vilnorapi
--INI--
vilnorapi.exceptions=1
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('readonly');
$db = vilnor_open($path, 0);
$root = vilnor_allocate($db);
$index = vilnor_createintindex($db);
vt_store($db, $root, 'Root', ['n' => 1, 'index' => new VtRef($index)]);
vilnor_insertinindex($db, $index, 5, $root);
vilnor_setroot($db, $root);
vilnor_close($db);
$before = file_get_contents($path);

$db = vilnor_open($path, 0, true);
$changes = [
    'allocate' => fn() => vilnor_allocate($db),
    'deallocate' => fn() => vilnor_deallocate($db, $root),
    'setroot' => fn() => vilnor_setroot($db, 0),
    'store' => fn() => vt_store($db, $root, 'Root', ['n' => 2]),
    'create index' => fn() => vilnor_createstrindex($db),
    'insert' => fn() => vilnor_insertinindex($db, $index, 6, $root),
    'remove' => fn() => vilnor_removefromindex($db, $index, 5, $root),
    'clear' => fn() => vilnor_clearindex($db, $index),
    'drop' => fn() => vilnor_dropindex($db, $index),
    'gc' => fn() => vilnor_gc($db),
];
foreach ($changes as $what => $change) {
    try {
        $change();
        echo "$what: not refused\n";
    } catch (VilnorException $e) {
        echo "$what: ", $e->getCode(), ' ', $e->getMessage(), "\n";
    }
}
vilnor_commit($db);
vilnor_rollback($db);
echo 'reads: ', vt_load($db, vilnor_getroot($db))[1]['n'], ' ', json_encode(vilnor_searchindex($db, $index, null, false, null, false) == [$root]), "\n";
vilnor_close($db);
var_dump(file_get_contents($path) === $before);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('readonly');
?>
--EXPECT--
allocate: 4 Database is opened read-only
deallocate: 4 Database is opened read-only
setroot: 4 Database is opened read-only
store: 4 Database is opened read-only
create index: 4 Database is opened read-only
insert: 4 Database is opened read-only
remove: 4 Database is opened read-only
clear: 4 Database is opened read-only
drop: 4 Database is opened read-only
gc: 4 Database is opened read-only
reads: 1 true
bool(true)
