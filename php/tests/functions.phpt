--TEST--
The module is loaded as vilnorapi and registers its 40 functions with their parameters
--EXTENSIONS--
vilnorapi
--FILE--
<?php
var_dump(extension_loaded('vilnorapi'));
$funcs = get_extension_funcs('vilnorapi');
echo count($funcs), "\n";
foreach ($funcs as $f) {
    $r = new ReflectionFunction($f);
    $params = [];
    foreach ($r->getParameters() as $p) {
        $params[] = $p->getType() . ' $' . $p->getName()
            . ($p->isOptional() ? ' = ' . var_export($p->getDefaultValue(), true) : '');
    }
    echo $f, '(', implode(', ', $params), '): ', $r->getReturnType(), "\n";
}
?>
--EXPECT--
bool(true)
40
vilnor_open(string $path, int $pool_size, bool $readonly = false, float $timeout = 0.0, bool $shared = false): int
vilnor_close(int $db): void
vilnor_commit(int $db): void
vilnor_rollback(int $db): void
vilnor_getroot(int $db): ?int
vilnor_setroot(int $db, int $oid): void
vilnor_allocate(int $db): ?int
vilnor_deallocate(int $db, int $oid): void
vilnor_beginstore(int $db, int $oid, string $class_name): ?int
vilnor_storereffield(int $store, string $field_name, int $oid): void
vilnor_storearrayfield(int $store, string $field_name, int $count): void
vilnor_storefield(int $store, string $field_name, mixed $value): void
vilnor_storeelem(int $store, mixed $value): void
vilnor_storerefelem(int $store, int $oid): void
vilnor_storearrayelem(int $store, int $count): void
vilnor_endstore(int $store): void
vilnor_beginload(int $db, int $oid): ?int
vilnor_getclassname(int $load): ?string
vilnor_nextfield(int $load): ?string
vilnor_nextelem(int $load): void
vilnor_getref(int $load): ?int
vilnor_getvalue(int $load): string|int|float|bool|null
vilnor_arraylength(int $load): ?int
vilnor_createstrindex(int $db, bool $unique = true): ?int
vilnor_createintindex(int $db, bool $unique = true): ?int
vilnor_createboolindex(int $db, bool $unique = true): ?int
vilnor_createrealindex(int $db, bool $unique = true): ?int
vilnor_insertinindex(int $db, int $index, mixed $key, int $oid, bool $replace = true): ?bool
vilnor_removefromindex(int $db, int $index, mixed $key, int $oid): ?bool
vilnor_searchindex(int $db, int $index, mixed $low, bool $low_inclusive, mixed $high, bool $high_inclusive): ?array
vilnor_dropindex(int $db, int $index): void
vilnor_clearindex(int $db, int $index): void
vilnor_createiterator(int $db, int $index, mixed $low, bool $low_inclusive, mixed $high, bool $high_inclusive, bool $ascending): ?int
vilnor_freeiterator(int $iterator): void
vilnor_iteratornext(int $iterator): ?int
vilnor_gc(int $db): void
vilnor_compact(int $db): int
vilnor_setgcthreshold(int $db, int $threshold): void
vilnor_setcommitflushes(int $db, int $flushes): void
vilnor_refresh(int $db): bool
