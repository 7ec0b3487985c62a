<?php
// One request of the server check: opens the database, reads or writes,
// closes it. Readers open shared and wait for nothing: a read that had to
// wait for a writer fails. Writers open shared and wait for each other; a
// reader of the same process opens beside the open transaction.
$path = getenv('VILNOR_SERVER_DB');

function read_n(int $db): int
{
    $ld = vilnor_beginload($db, vilnor_getroot($db));
    $n = -1;
    while (($name = vilnor_nextfield($ld)) !== null) {
        if ($name === 'n') {
            $n = vilnor_getvalue($ld);
        }
    }
    return $n;
}

try {
    if (($_GET['kind'] ?? '') === 'write') {
        $db = vilnor_open($path, 0, false, 30.0, true);
        $n = read_n($db);
        $st = vilnor_beginstore($db, vilnor_getroot($db), 'Root');
        vilnor_storefield($st, 'n', $n + 1);
        vilnor_endstore($st);
        $beside = vilnor_open($path, 0, true, 0.0, true);
        $seen = read_n($beside);
        vilnor_close($beside);
        usleep(1000);
        vilnor_close($db);
        echo "ok ", $n + 1, " ", $seen, "\n";
    } else {
        $db = vilnor_open($path, 0, true, 0.0, true);
        echo "ok ", read_n($db), "\n";
        vilnor_close($db);
    }
} catch (Throwable $e) {
    echo "failed: ", $e->getMessage(), "\n";
}
