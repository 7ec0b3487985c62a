// Micro-benchmarks of the engine's hot paths, on its own classes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "btree/page.h"
#include "objects/record.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

// A fresh database in the working directory, removed afterwards.
class ScratchDb {
public:
    explicit ScratchDb(const char* name, unsigned poolPages = 16384)
        : path(std::string("micro-") + name + ".vdb"), db(1, nullptr, poolPages) {
        unlink(path.c_str());
        if (!db.open(path.c_str())) abort();
    }
    ~ScratchDb() {
        db.rollback();
        db.close();
        unlink(path.c_str());
    }
    std::string path;
    dbDatabase db;
};

// Fix and unfix of a cached page (the path of every stored access).
void poolFixUnfix(benchmark::State& state) {
    ScratchDb s("pool");
    const unsigned pages = unsigned(state.range(0));
    for (unsigned p = 0; p < pages; p++) s.db.pagePool().unfix(s.db.pagePool().find(offs_t(p) * dbPageSize));
    unsigned p = 0;
    for (auto _ : state) {
        byte* page = s.db.pagePool().find(offs_t(p) * dbPageSize);
        benchmark::DoNotOptimize(page);
        s.db.pagePool().unfix(page);
        p = (p + 7) % pages;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(poolFixUnfix)->Arg(16)->Arg(4096);

// Working object index lookups: one pool access each.
void objectIndexGetPos(benchmark::State& state) {
    ScratchDb s("getpos");
    oid_t first = s.db.allocateId();
    for (int k = 0; k < 4096; k++) s.db.allocateId();
    oid_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.db.getPos(first + k));
        k = (k + 13) & 4095;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(objectIndexGetPos);

// Encoding the benchmark's item: int, real, string, reference.
void recordEncode(benchmark::State& state) {
    const char text[] = "a string of some thirty-two bytes";
    int32_t iv = 7;
    double rv = 2.5;
    oid_t ref = 5000;
    for (auto _ : state) {
        dbStoreHandle h;
        h.record.append(8);
        h.appendValue(dbIntType, &iv, 0);
        h.appendValue(dbRealType, &rv, 0);
        h.appendValue(dbStringType, text, int(sizeof text - 1));
        h.appendValue(dbObjectType, &ref, 0);
        benchmark::DoNotOptimize(h.record.begin());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(recordEncode);

void recordDecode(benchmark::State& state) {
    dbStoreHandle h;
    h.record.append(8);
    int32_t iv = 7;
    double rv = 2.5;
    oid_t ref = 5000;
    const char text[] = "a string of some thirty-two bytes";
    h.appendValue(dbIntType, &iv, 0);
    h.appendValue(dbRealType, &rv, 0);
    h.appendValue(dbStringType, text, int(sizeof text - 1));
    h.appendValue(dbObjectType, &ref, 0);
    const byte* begin = h.record.begin() + 8;
    const byte* end = h.record.begin() + h.record.size();
    for (auto _ : state) {
        dbValue v;
        for (const byte* p = begin; p && p < end; p = dbDecodeValue(p, end, v)) benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(recordDecode);

// Space for small records, as a store of many objects asks for it.
void allocateSmall(benchmark::State& state) {
    ScratchDb s("alloc");
    const size_t size = size_t(state.range(0));
    unsigned n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.db.allocate(size));
        if (++n == 20000) {
            state.PauseTiming();
            s.db.rollback();
            n = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(allocateSmall)->Arg(96)->Arg(4096);

// Binary search of a full B-tree page: int keys and 16-byte string keys.
void pageSearchInt(benchmark::State& state) {
    alignas(8) byte page[dbPageSize] = {};
    using P = dbScalarPage<int32_t>;
    const int n = P::capacity;
    P::count(page) = n;
    for (int i = 0; i < n; i++) P::keys(page)[i] = i * 3;
    int32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(P::lowerBound(page, n, k));
        k = (k + 7919) % (3 * n);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(pageSearchInt);

void pageSearchString(benchmark::State& state) {
    alignas(8) byte page[dbPageSize] = {};
    const int n = 160;  // 15-byte keys: a full page
    char key[32];
    for (int i = 0; i < n; i++) {
        snprintf(key, sizeof key, "%015d", i * 3);
        dbStringPage::insertEntry(page, i, oid_t(5000 + i), reinterpret_cast<const byte*>(key), 15, false);
    }
    char probes[64][16];
    for (int k = 0; k < 64; k++) snprintf(probes[k], sizeof probes[k], "%015d", (k * 7919) % (3 * n));
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dbStringPage::lowerBound(page, n, reinterpret_cast<const byte*>(probes[k]), 15));
        k = (k + 1) & 63;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(pageSearchString);

// ---- through the exports, as a host calls them ----------------------------

// A small object stored over and over under one oid (in place after the
// first time): begin, two fields, end with the lock, the descriptor lookup
// and the write.
void exportStoreSmall(benchmark::State& state) {
    ScratchDb s("store");
    vilnor_db_t h = &s.db;
    vilnor_oid_t oid = vilnor_allocate_object(h);
    int x = 1;
    for (auto _ : state) {
        vilnor_store_t st = vilnor_begin_store_object(h, oid, "Point");
        vilnor_store_object_field(st, "x", vilnor_int_type, &x, 0);
        vilnor_store_object_field(st, "label", vilnor_string_type, "origin", 6);
        vilnor_end_store_object(st);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(exportStoreSmall);

// An index of 100000 int keys for the iterator benchmarks.
vilnor_oid_t fillIntIndex(vilnor_db_t h) {
    vilnor_oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    for (int i = 0; i < 100000; i++)
        vilnor_insert_in_index(h, idx, &i, vilnor_int_type, 4, oid_t(dbFirstUserId + i), 0);
    return idx;
}

// One step of an ascending iterator over the whole index.
void exportIteratorNext(benchmark::State& state) {
    ScratchDb s("iternext");
    vilnor_db_t h = &s.db;
    vilnor_oid_t idx = fillIntIndex(h);
    auto walk = [&] { return vilnor_create_index_iterator(h, idx, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, 1); };
    vilnor_iterator_t it = walk();
    for (auto _ : state) {
        vilnor_oid_t o = vilnor_index_iterator_next(it);
        if (o == 0) {
            vilnor_free_index_iterator(it);
            it = walk();
        }
        benchmark::DoNotOptimize(o);
    }
    vilnor_free_index_iterator(it);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(exportIteratorNext);

// An iterator made on a short range, one step, freed.
void exportIteratorCreateFree(benchmark::State& state) {
    ScratchDb s("itercreate");
    vilnor_db_t h = &s.db;
    vilnor_oid_t idx = fillIntIndex(h);
    int low = 0;
    for (auto _ : state) {
        int high = low + 3;
        vilnor_iterator_t it = vilnor_create_index_iterator(h, idx, vilnor_int_type, &low, 4, 1, &high, 4, 1, 1);
        benchmark::DoNotOptimize(vilnor_index_iterator_next(it));
        vilnor_free_index_iterator(it);
        low = (low + 7919) % 99990;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(exportIteratorCreateFree);

}  // namespace

BENCHMARK_MAIN();
