--TEST--
Shared opens: a reader reads the last commit beside a writer without waiting, and vilnor_refresh moves it to the latest
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('shared');
$w = vilnor_open($path, 0, false, 0.0, true);
$root = vilnor_allocate($w);
vt_store($w, $root, 'Root', ['n' => 1]);
vilnor_setroot($w, $root);
vilnor_commit($w);
$r = vilnor_open($path, 0, true, 0.0, true);
vt_store($w, $root, 'Root', ['n' => 2]);
echo 'before the commit: ', vt_load($r, $root)[1]['n'], "\n";
var_dump(vilnor_refresh($r));
vilnor_commit($w);
var_dump(vilnor_refresh($r));
echo 'after a refresh: ', vt_load($r, $root)[1]['n'], "\n";
var_dump(vilnor_refresh($r));
vilnor_close($w);
vilnor_close($r);
?>
--EXPECT--
before the commit: 1
bool(false)
bool(true)
after a refresh: 2
bool(false)
