--TEST--
A damaged file that the engine reports while opening it (class 3) gives E_WARNING and 0, like any failed open
--EXTENSIONS--
vilnorapi
--FILE--
<?php
require __DIR__ . '/vilnor.inc';
$path = vt_fresh('open_damaged');

// Where the newest class descriptor's record lies, from page 0 and the index.
function descriptor_pos(string $path): int
{
    $word = fn(int $pos) => unpack('V', file_get_contents($path, false, null, $pos, 4))[1];
    $root = 12 + 40 * $word(0);
    $entry = $word($word($root + 4) + 4 * $word($root + 36));
    return $entry & ~7;
}

set_error_handler(function (int $level, string $message) {
    echo $level === E_WARNING ? 'E_WARNING' : "level $level", ": $message\n";
    return true;
});
// The descriptor's kind word, then its size word.
foreach ([0 => 0x12345678, 4 => 0x7FFFFFF0] as $offset => $garbage) {
    if (file_exists($path)) {
        unlink($path);
    }
    $db = vilnor_open($path, 0);
    vt_store($db, vilnor_allocate($db), 'Thing', ['n' => 1]);
    vilnor_close($db);
    $f = fopen($path, 'r+b');
    fseek($f, descriptor_pos($path) + $offset);
    fwrite($f, pack('V', $garbage));
    fclose($f);
    var_dump(vilnor_open($path, 0));
}
echo "still running\n";
?>
--CLEAN--
<?php
require __DIR__ . '/vilnor.inc';
vt_remove('open_damaged');
?>
--EXPECT--
E_WARNING: vilnor_open(): Class descriptor chain is damaged
int(0)
E_WARNING: vilnor_open(): Object record is damaged
int(0)
still running
