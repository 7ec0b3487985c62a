--TEST--
vilnorapi.exceptions=1: failures throw VilnorException (the error class as its code, the engine's message), so a script can catch, roll back and answer
--EXTENSIONS--
vilnorapi
--INI--
vilnorapi.exceptions=1
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
function attempt(string $what, callable $f): void
{
    try {
        $f();
        echo "$what: no exception\n";
    } catch (VilnorException $e) {
        echo "$what: ", get_class($e), ' ', $e->getCode(), ' ', $e->getMessage(), "\n";
    }
}
var_dump(is_subclass_of('VilnorException', 'Exception'));
$path = vt_fresh('exceptions');
$db = vilnor_open($path, 0);
$int = vilnor_createintindex($db);
$keep = vilnor_allocate($db);
vt_store($db, $keep, 'Keep', ['n' => 1]);
vilnor_setroot($db, $keep);
vilnor_commit($db);

// A request that fails half way: caught, rolled back, answered.
$made = vilnor_allocate($db);
vt_store($db, $made, 'Made', []);
attempt('engine', fn() => vilnor_insertinindex($db, $int, 1.5, $made));
vilnor_rollback($db);
attempt('rolled back', fn() => vilnor_beginload($db, $made));
attempt('module', fn() => vilnor_insertinindex($db, $int, [1], $keep));
attempt('handle', fn() => vilnor_commit(12345));
attempt('array', function () use ($db) {
    $st = vilnor_beginstore($db, vilnor_allocate($db), 'Other');
    vilnor_storefield($st, 'bad', [new stdClass]);
    vilnor_endstore($st);
});
attempt('open', fn() => vilnor_open(__DIR__ . '/no such directory/x.vdb', 0));
echo "answered: ", vt_load($db, $keep)[1]['n'], "\n";

// The setting may change while the script runs; without it, a warning.
ini_set('vilnorapi.exceptions', '0');
var_dump(vilnor_open(__DIR__ . '/no such directory/x.vdb', 0));
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('exceptions');
?>
--EXPECTF--
bool(true)
engine: VilnorException 4 Type of the key doesn't match index type
rolled back: VilnorException 4 Object identifier does not name a stored object
module: VilnorException 4 Invalid index key type
handle: VilnorException 4 Invalid database handle 12345
array: VilnorException 4 Field "bad" not stored: its array holds an object; store its entries one by one with vilnor_storearrayfield() and vilnor_storeelem()
open: VilnorException 2 Failed to create database file: %s/no such directory/x.vdb: no such folder
answered: 1

Warning: vilnor_open(): Failed to create database file: %s/no such directory/x.vdb: no such folder in %s on line %d
int(0)
