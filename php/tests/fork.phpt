--TEST--
A child of pcntl_fork is refused the parent's database (class 1) and its request end frees it without writing; the parent goes on with its transaction
--EXTENSIONS--
vilnorapi
--SKIPIF--
<?php if (!function_exists('pcntl_fork')) die('skip pcntl is not available'); ?>
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('fork');
$db = vilnor_open($path, 0);
$root = vilnor_allocate($db);
$index = vilnor_createintindex($db);
vt_store($db, $root, 'Root', ['n' => 1, 'index' => new VtRef($index)]);
vilnor_insertinindex($db, $index, 1, $root);
vilnor_setroot($db, $root);
vilnor_commit($db);
// Pending at the fork: a change, an open load, an iterator, a store.
vt_store($db, $root, 'Root', ['n' => 2, 'index' => new VtRef($index)]);
$ld = vilnor_beginload($db, $root);
vilnor_nextfield($ld);
$it = vilnor_createiterator($db, $index, null, false, null, false, true);
$st = vilnor_beginstore($db, vilnor_allocate($db), 'Half');
$before = file_get_contents($path);

// The child: with exceptions each call is refused and the script goes on;
// without, the first refusal is an E_ERROR, which ends it. Either way its
// request end only frees what it inherited.
foreach ([true, false] as $exceptions) {
    $pid = pcntl_fork();
    if ($pid === 0) {
        ini_set('vilnorapi.exceptions', $exceptions ? '1' : '0');
        $calls = [
            'commit' => fn() => vilnor_commit($db),
            'rollback' => fn() => vilnor_rollback($db),
            'getroot' => fn() => vilnor_getroot($db),
            'allocate' => fn() => vilnor_allocate($db),
            'beginload' => fn() => vilnor_beginload($db, $root),
            'nextfield' => fn() => vilnor_nextfield($ld),
            'iteratornext' => fn() => vilnor_iteratornext($it),
            'endstore' => fn() => vilnor_endstore($st),
            'insert' => fn() => vilnor_insertinindex($db, $index, 2, $root),
            'setcommitflushes' => fn() => vilnor_setcommitflushes($db, 2),
        ];
        foreach ($calls as $what => $call) {
            try {
                $call();
                echo "child $what: not refused\n";
            } catch (VilnorException $e) {
                echo "child $what: ", $e->getCode(), ' ', $e->getMessage(), "\n";
            }
        }
        exit(0);
    }
    pcntl_waitpid($pid, $status);
    echo 'child exit ', pcntl_wexitstatus($status), ', file unchanged: ',
        json_encode(file_get_contents($path) === $before), "\n";
}

// The parent's handles and transaction are all there.
while (vilnor_nextfield($ld) !== null) {}
echo 'iterator: ', vilnor_iteratornext($it) === $root ? 'root' : 'other', "\n";
vilnor_freeiterator($it);
vilnor_endstore($st);
vilnor_commit($db);
vilnor_close($db);
echo 'dirty: ', vt_dirty($path), "\n";
$db = vilnor_open($path, 0);
echo 'n: ', vt_load($db, vilnor_getroot($db))[1]['n'], "\n";
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('fork');
?>
--EXPECTF--
child commit: 1 Database belongs to another process
child rollback: 1 Database belongs to another process
child getroot: 1 Database belongs to another process
child allocate: 1 Database belongs to another process
child beginload: 1 Database belongs to another process
child nextfield: 1 Database belongs to another process
child iteratornext: 1 Database belongs to another process
child endstore: 1 Database belongs to another process
child insert: 1 Database belongs to another process
child setcommitflushes: 1 Database belongs to another process
child exit 0, file unchanged: true

Fatal error: Database belongs to another process in %s on line %d
child exit 255, file unchanged: true
iterator: root
dirty: 0
n: 2
