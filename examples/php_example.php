<?php
// A small library catalogue in a Vilnor database: authors and books as
// objects that refer to each other, a root object holding them, and a string
// index of the books by title.
//
//   php -d extension=build/php/modules/vilnorapi.so examples/php_example.php [database file]

$path = $argv[1] ?? sys_get_temp_dir() . '/php_example.vdb';
@unlink($path);

// Stores one object: scalar fields, references given as ['ref' => oid],
// lists of references given as ['refs' => [oid, ...]].
function store(int $db, int $oid, string $class, array $fields): void
{
    $st = vilnor_beginstore($db, $oid, $class);
    foreach ($fields as $name => $value) {
        if (is_array($value) && isset($value['ref'])) {
            vilnor_storereffield($st, $name, $value['ref']);
        } elseif (is_array($value) && isset($value['refs'])) {
            // A PHP array is stored as a map: each entry is a key, then a value.
            vilnor_storearrayfield($st, $name, count($value['refs']));
            foreach (array_values($value['refs']) as $i => $ref) {
                vilnor_storeelem($st, $i);
                vilnor_storerefelem($st, $ref);
            }
        } else {
            vilnor_storefield($st, $name, $value);
        }
    }
    vilnor_endstore($st);
}

// Loads one object as [class, fields]; references come back as oids, maps
// as PHP arrays.
function load(int $db, int $oid): array
{
    $ld = vilnor_beginload($db, $oid);
    $class = vilnor_getclassname($ld);
    $fields = [];
    while (($name = vilnor_nextfield($ld)) !== null) {
        $fields[$name] = current_value($ld);
    }
    return [$class, $fields];
}

function current_value(int $ld): mixed
{
    $n = vilnor_arraylength($ld);
    if ($n !== null) {
        $map = [];
        for ($i = 0; $i < $n; $i++) {
            vilnor_nextelem($ld);
            $key = vilnor_getvalue($ld);
            vilnor_nextelem($ld);
            $map[$key] = current_value($ld);
        }
        return $map;
    }
    return vilnor_getref($ld) ?? vilnor_getvalue($ld);
}

// Build the catalogue and commit it.
$db = vilnor_open($path, 0);
$byTitle = vilnor_createstrindex($db);
$authors = [];
foreach (['Ada Lovelace' => 1815, 'Alan Turing' => 1912] as $name => $born) {
    $authors[$name] = vilnor_allocate($db);
    store($db, $authors[$name], 'Author', ['name' => $name, 'born' => $born]);
}
$books = [];
foreach ([
    ['Notes on the Analytical Engine', 'Ada Lovelace', 1843],
    ['On Computable Numbers', 'Alan Turing', 1936],
    ['Computing Machinery and Intelligence', 'Alan Turing', 1950],
] as [$title, $author, $year]) {
    $oid = vilnor_allocate($db);
    store($db, $oid, 'Book', ['title' => $title, 'year' => $year, 'author' => ['ref' => $authors[$author]]]);
    vilnor_insertinindex($db, $byTitle, $title, $oid);
    $books[] = $oid;
}
$root = vilnor_allocate($db);
// The root reaches the books and the index, so garbage collection keeps them.
store($db, $root, 'Catalogue', ['books' => ['refs' => $books], 'by_title' => ['ref' => $byTitle]]);
vilnor_setroot($db, $root);
vilnor_commit($db);
vilnor_close($db);

// Open it again and use the index.
$db = vilnor_open($path, 0);
[, $catalogue] = load($db, vilnor_getroot($db));
echo 'books in the catalogue: ', count($catalogue['books']), "\n";
$index = $catalogue['by_title'];

$found = vilnor_searchindex($db, $index, 'On Computable Numbers', true, 'On Computable Numbers', true);
[, $book] = load($db, $found[0]);
[, $author] = load($db, $book['author']);
echo "found: {$book['title']} ({$book['year']}) by {$author['name']}, born {$author['born']}\n";

echo "titles from A up to P, descending:\n";
$it = vilnor_createiterator($db, $index, 'A', true, 'P', false, false);
while (($oid = vilnor_iteratornext($it)) != 0) {
    echo '  ', load($db, $oid)[1]['title'], "\n";
}
vilnor_freeiterator($it);
echo 'titles from X on: ', var_export(vilnor_searchindex($db, $index, 'X', true, null, false), true), "\n";
vilnor_close($db);
