--TEST--
A database that cannot be opened gives the engine's message as E_WARNING and 0, and the script goes on
--EXTENSIONS--
vilnorapi
--FILE--
<?php
var_dump(vilnor_open(__DIR__ . '/no such directory/x.vdb', 0));
set_error_handler(function (int $level, string $message) {
    echo $level === E_WARNING ? 'E_WARNING' : $level, ": $message\n";
    return true;
});
var_dump(vilnor_open(__DIR__ . '/no such directory/x.vdb', 1 << 20));
echo "still running\n";
?>
--EXPECTF--
Warning: Failed to create database file in %s on line %d
int(0)
E_WARNING: Failed to create database file
int(0)
still running
