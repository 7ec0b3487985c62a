--TEST--
vilnor_compact commits, shrinks a collected file to its used space and keeps every object
--EXTENSIONS--
vilnorapi
--INI--
vilnorapi.exceptions=1
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('compact');
$db = vilnor_open($path, 0);
$items = [];
for ($i = 0; $i < 3000; $i++) {
    $oid = vilnor_allocate($db);
    vt_store($db, $oid, 'Item', ['n' => $i, 'pad' => str_repeat('x', 200)]);
    $items[] = $oid;
}
$root = vilnor_allocate($db);
vt_store($db, $root, 'Root', ['items' => array_map(fn($o) => new VtRef($o), array_values(array_filter(
    $items, fn($o, $i) => $i % 10 == 0, ARRAY_FILTER_USE_BOTH)))]);
vilnor_setroot($db, $root);
vilnor_commit($db);
vilnor_gc($db);
vilnor_commit($db);
clearstatcache();
$before = filesize($path);
vt_store($db, $items[50], 'Item', ['n' => -1, 'pad' => 'pending']);  // compaction commits it first
$end = vilnor_compact($db);
clearstatcache();
echo $end == filesize($path) ? "cut to the used space\n" : "size $end, file " . filesize($path) . "\n";
echo $end * 2 < $before ? "shrunk\n" : "not shrunk: $before to $end\n";
vilnor_close($db);
$db = vilnor_open($path, 0, true);
echo vt_load($db, $items[50])[1]['n'], ' ', vt_load($db, $items[60])[1]['n'], "\n";
try {
    vilnor_compact($db);
} catch (VilnorException $e) {
    echo $e->getMessage(), "\n";
}
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('compact');
?>
--EXPECT--
cut to the used space
shrunk
-1 60
Database is opened read-only
