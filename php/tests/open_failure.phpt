--TEST--
A database that cannot be opened gives an E_WARNING of vilnor_open() with the engine's message and the reason, and 0; the script goes on
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('open_failure');
var_dump(vilnor_open(__DIR__ . '/no such directory/x.vdb', 0));
set_error_handler(function (int $level, string $message) {
    echo $level === E_WARNING ? 'E_WARNING' : $level, ': ', str_replace(__DIR__, 'DIR', $message), "\n";
    return true;
});
vilnor_close(vilnor_open($path, 0));
$cases = [
    [__DIR__ . '/no such directory/x.vdb', false],
    [__DIR__, false],
    ['/dev/null', false],
    [__DIR__ . '/open_failure_absent.vdb', true],  // read-only creates nothing
    [$path . '/x.vdb', false],
];
foreach ($cases as [$where, $readonly]) {
    var_dump(vilnor_open($where, 1 << 20, $readonly));
}
var_dump(file_exists(__DIR__ . '/open_failure_absent.vdb'));
$db = vilnor_open($path, 0);
var_dump(vilnor_open($path, 0));  // this request holds it
vilnor_close($db);
echo "still running\n";
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('open_failure');
?>
--EXPECTF--
Warning: vilnor_open(): Failed to create database file: %s/no such directory/x.vdb: no such folder in %s on line %d
int(0)
E_WARNING: vilnor_open(): Failed to create database file: DIR/no such directory/x.vdb: no such folder
int(0)
E_WARNING: vilnor_open(): Failed to create database file: DIR: is a directory
int(0)
E_WARNING: vilnor_open(): Failed to create database file: /dev/null: is not a regular file
int(0)
E_WARNING: vilnor_open(): Failed to create database file: DIR/open_failure_absent.vdb: no such file
int(0)
E_WARNING: vilnor_open(): Failed to create database file: DIR/open_failure.vdb/x.vdb: a part of the path is not a folder
int(0)
bool(false)
E_WARNING: vilnor_open(): Failed to create database file: DIR/open_failure.vdb: locked by another process
int(0)
still running
