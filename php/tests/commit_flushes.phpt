--TEST--
vilnor_setcommitflushes chooses one flush (with the commit trailer in page 0) or two (without) for the handle; other values are refused
--EXTENSIONS--
vilnorapi
--INI--
vilnorapi.exceptions=1
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('commit_flushes');
// Bytes 92 to 511 of page 0: the trailer a commit with one flush leaves.
$trailer = fn() => trim(file_get_contents($path, false, null, 92, 420), "\0") !== '';
$db = vilnor_open($path, 0);
foreach ([null, 2, 1, 2] as $flushes) {
    if ($flushes !== null) {
        vilnor_setcommitflushes($db, $flushes);
    }
    vt_store($db, vilnor_allocate($db), 'Commit', ['flushes' => $flushes ?? 0]);
    vilnor_commit($db);
    echo $flushes ?? 'default', ': ', $trailer() ? 'trailer' : 'no trailer', "\n";
}
foreach ([0, 3, -1, 1 << 40] as $wrong) {
    try {
        vilnor_setcommitflushes($db, $wrong);
    } catch (VilnorException $e) {
        echo $wrong, ': ', $e->getCode(), ' ', $e->getMessage(), "\n";
    }
}
// Still two flushes: the refused values changed nothing.
vt_store($db, vilnor_allocate($db), 'Commit', []);
vilnor_commit($db);
echo 'after them: ', $trailer() ? 'trailer' : 'no trailer', "\n";
vilnor_close($db);
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('commit_flushes');
?>
--EXPECT--
default: trailer
2: no trailer
1: trailer
2: no trailer
0: 4 Commit flushes must be 1 or 2
3: 4 Commit flushes must be 1 or 2
-1: 4 Commit flushes must be 1 or 2
1099511627776: 4 Commit flushes must be 1 or 2
after them: no trailer
