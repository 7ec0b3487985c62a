--TEST--
Processes: read-only opens share a database, a writer holds it alone, and an open waits for the lock as long as its timeout says
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('processes');
$db = vilnor_open($path, 0);
$root = vilnor_allocate($db);
vt_store($db, $root, 'Root', ['n' => 7]);
vilnor_setroot($db, $root);
vilnor_close($db);
set_error_handler(function (int $level, string $message) {
    echo 'E_WARNING: ', str_replace(__DIR__, 'DIR', $message), "\n";
    return true;
});

echo "-- readers at once, here and in two other processes\n";
$mine = vilnor_open($path, 0, true);
$readers = [vt_holder($path, true), vt_holder($path, true)];
foreach ($readers as $r) {
    echo vt_line($r), "\n";
}
echo 'here: ', vt_load($mine, vilnor_getroot($mine))[1]['n'], "\n";
echo "-- a writer beside them\n";
echo vt_finish(vt_holder($path, false));
foreach ($readers as $r) {
    echo vt_finish($r);
}
vilnor_close($mine);

echo "-- a writer waits for a writer\n";
$db = vilnor_open($path, 0, readonly: false, timeout: 0.0);
echo vt_finish(vt_holder($path, false, 0.3));
$waiting = vt_holder($path, false, 60.0);
vt_store($db, $root, 'Root', ['n' => 8]);
vilnor_close($db);  // commits; the waiting writer opens then
echo vt_line($waiting), "\n";
echo vt_finish($waiting);

echo "-- a reader beside a writer\n";
$writer = vt_holder($path, false);
echo vt_line($writer), "\n";
var_dump(vilnor_open($path, 0, true));
var_dump(vilnor_open($path, 0, true, 0.05));
echo vt_finish($writer);

echo "-- timeouts are seconds from 0\n";
foreach ([-1.0, NAN, INF] as $wrong) {
    try {
        vilnor_open($path, 0, false, $wrong);
    } catch (ValueError $e) {
        echo $e->getMessage(), "\n";
    }
}
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('processes');
?>
--EXPECT--
-- readers at once, here and in two other processes
open 7
open 7
here: 7
-- a writer beside them
refused: locked by another process
-- a writer waits for a writer
refused: timed out waiting for the lock held by another process
open 8
-- a reader beside a writer
open 8
E_WARNING: vilnor_open(): Failed to create database file: DIR/processes.vdb: locked by another process
int(0)
E_WARNING: vilnor_open(): Failed to create database file: DIR/processes.vdb: timed out waiting for the lock held by another process
int(0)
-- timeouts are seconds from 0
vilnor_open(): Argument #4 ($timeout) must be a number of seconds between 0 and 4294967.295
vilnor_open(): Argument #4 ($timeout) must be a number of seconds between 0 and 4294967.295
vilnor_open(): Argument #4 ($timeout) must be a number of seconds between 0 and 4294967.295
