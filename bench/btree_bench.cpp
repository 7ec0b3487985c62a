// Micro-benchmark of the B-tree: insert, exact search and full scan over
// 1M int keys and 200k 16-byte string keys.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vilnor.h"

namespace {

// With the step of 7 used in intKeys the largest key is 999999 * 7 = 6999993, well inside int32_t.
constexpr int intCount = 1000000;
constexpr int stringCount = 200000;

// The process id keeps two runs at the same time apart. Within one run the tag does it: the shared
// "int" index stays open while "int_insert" creates and deletes its own file, so each tag has to
// be unique.
std::string dbPath(const char* tag) {
    return (std::filesystem::temp_directory_path() /
            (std::string("vilnor_bench_") + tag + "_" + std::to_string(getpid()) + ".dbs"))
        .string();
}

// Owns one database file for its lifetime. A leftover file is removed before opening, so each
// benchmark starts from an empty database, and the handle is closed before the file is deleted.
struct Db {
    explicit Db(const char* tag) : path(dbPath(tag)) {
        std::filesystem::remove(path);
        h = vilnor_open(path.c_str(), 256u << 20, nullptr);
    }
    ~Db() {
        vilnor_close(h);
        std::filesystem::remove(path);
    }
    std::string path;
    vilnor_db_t h;
};

// Distinct multiples of 7 in shuffled order, so that inserts do not arrive in ascending order. The
// fixed seed gives the same sequence on each call.
std::vector<int32_t> intKeys() {
    std::vector<int32_t> keys(intCount);
    for (int i = 0; i < intCount; i++) keys[i] = i * 7;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
    return keys;
}

// The seed is fixed, so a second call returns the same strings in the same order;
// BM_StringExactSearch depends on that. Duplicates are not filtered out, but with 26^16 possible
// strings one is very unlikely.
std::vector<std::string> stringKeys() {
    std::mt19937 rng(2);
    std::vector<std::string> keys(stringCount);
    for (auto& k : keys) {
        k.resize(16);
        for (char& c : k) c = char('a' + rng() % 26);
    }
    return keys;
}

// A filled index shared by the search and scan benchmarks.
template <class Fill>
struct Filled {
    Db db;
    vilnor_oid_t index;
    Filled(const char* tag, int type, Fill fill) : db(tag) {
        index = vilnor_create_index(db.h, type, 1);
        fill(db.h, index);
        vilnor_commit(db.h);
    }
};

auto& intIndex() {
    // The statics are built on the first call and reused, since the library may call a benchmark
    // function several times while it settles the iteration count. Callers fetch the index before
    // their timed loop, so the fill is not measured. The lambda needs no capture because keys is
    // static.
    static auto keys = intKeys();
    auto fill = [](vilnor_db_t h, vilnor_oid_t idx) {
        for (int i = 0; i < intCount; i++) vilnor_insert_in_index(h, idx, &keys[i], vilnor_int_type, 4, 5000 + i, 0);
    };
    static Filled<decltype(fill)> f("int", vilnor_int_type, fill);
    return f;
}

auto& stringIndex() {
    static auto keys = stringKeys();
    auto fill = [](vilnor_db_t h, vilnor_oid_t idx) {
        for (int i = 0; i < stringCount; i++)
            vilnor_insert_in_index(h, idx, keys[i].data(), vilnor_string_type, 16, 5000 + i, 0);
    };
    static Filled<decltype(fill)> f("str", vilnor_string_type, fill);
    return f;
}

void BM_IntInsert(benchmark::State& state) {
    auto keys = intKeys();
    for (auto _ : state) {
        // Opening, closing and deleting the database happen inside the loop, so their cost is part
        // of the insert time.
        Db db("int_insert");
        vilnor_oid_t idx = vilnor_create_index(db.h, vilnor_int_type, 1);
        for (int i = 0; i < intCount; i++) vilnor_insert_in_index(db.h, idx, &keys[i], vilnor_int_type, 4, 5000 + i, 0);
    }
    state.SetItemsProcessed(state.iterations() * intCount);
}

void BM_IntExactSearch(benchmark::State& state) {
    auto& f = intIndex();
    std::mt19937 rng(3);
    int64_t found = 0;
    for (auto _ : state) {
        // Picks a key that is certainly stored: a draw of 5 gives 35, which is keys[i] for the i
        // that held 5 before the shuffle.
        int32_t k = int32_t(rng() % intCount) * 7;
        vilnor_oid_t* sel = nullptr;
        // The same key serves as both bounds, so a search adds 1 to found and the total has to
        // equal the iteration count.
        found += vilnor_index_search(f.db.h, f.index, vilnor_int_type, &k, 4, 1, &k, 4, 1, &sel);
        vilnor_free_selection(f.db.h, sel);
    }
    if (found != state.iterations()) state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations());
}

void BM_IntFullScan(benchmark::State& state) {
    auto& f = intIndex();
    for (auto _ : state) {
        // Null bounds leave the range open at both ends, so the iterator has to return all
        // intCount entries.
        vilnor_iterator_t it =
            vilnor_create_index_iterator(f.db.h, f.index, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, 1);
        int n = 0;
        while (vilnor_index_iterator_next(it)) n++;
        vilnor_free_index_iterator(it);
        if (n != intCount) state.SkipWithError("scan missed items");
    }
    state.SetItemsProcessed(state.iterations() * intCount);
}

void BM_StringInsert(benchmark::State& state) {
    auto keys = stringKeys();
    for (auto _ : state) {
        Db db("str_insert");
        vilnor_oid_t idx = vilnor_create_index(db.h, vilnor_string_type, 1);
        for (int i = 0; i < stringCount; i++)
            vilnor_insert_in_index(db.h, idx, keys[i].data(), vilnor_string_type, 16, 5000 + i, 0);
    }
    state.SetItemsProcessed(state.iterations() * stringCount);
}

void BM_StringExactSearch(benchmark::State& state) {
    auto& f = stringIndex();
    // The keys inside stringIndex are local to it, so an equal set is generated here from the same
    // seed.
    static auto keys = stringKeys();
    std::mt19937 rng(4);
    int64_t found = 0;
    for (auto _ : state) {
        const std::string& k = keys[rng() % stringCount];
        vilnor_oid_t* sel = nullptr;
        found += vilnor_index_search(f.db.h, f.index, vilnor_string_type, k.data(), 16, 1, k.data(), 16, 1, &sel);
        vilnor_free_selection(f.db.h, sel);
    }
    if (found != state.iterations()) state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations());
}

void BM_StringFullScan(benchmark::State& state) {
    auto& f = stringIndex();
    for (auto _ : state) {
        vilnor_oid_t* sel = nullptr;
        // Unlike the int scan, this one collects the whole result in a single selection, so
        // building and freeing that array is timed too.
        int n = vilnor_index_search(f.db.h, f.index, vilnor_string_type, nullptr, 0, 1, nullptr, 0, 1, &sel);
        vilnor_free_selection(f.db.h, sel);
        if (n != stringCount) state.SkipWithError("scan missed items");
    }
    state.SetItemsProcessed(state.iterations() * stringCount);
}

}  // namespace

// One iteration fills a whole database, so the count is pinned to 3 instead of letting the library
// choose it.
BENCHMARK(BM_IntInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IntExactSearch);
BENCHMARK(BM_IntFullScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StringExactSearch);
BENCHMARK(BM_StringFullScan)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
