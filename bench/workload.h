// The workloads every store runs, the data they use and the figures they
// produce. Each store implements dbBenchStore; the runner (runner.cpp) times
// the calls and checks that all stores saw the same data through checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Deterministic data: item i, its fields and its index keys derive from i.
namespace benchdata {

inline uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline int32_t intField(uint32_t i) { return int32_t(uint32_t(mix(i))); }
inline double realField(uint32_t i) { return double(i) * 0.25 + 1.0; }
// 16 to 64 bytes.
inline uint32_t stringLength(uint32_t i) { return 16 + uint32_t(mix(i ^ 0x5555) % 49); }
inline void fillString(uint32_t i, char* out) {
    uint32_t n = stringLength(i);
    uint64_t h = mix(i + 0x1234567);
    for (uint32_t k = 0; k < n; k++) {
        if (k % 8 == 0) h = mix(h);
        out[k] = char('a' + (h >> ((k % 8) * 8)) % 26);
    }
}
// Every item but the first refers to the item before it.
inline bool hasRef(uint32_t i) { return i > 0; }

// Unique int keys in random order: i times an odd constant is a bijection.
inline int32_t intKey(uint32_t i) { return int32_t(i * 2654435761u); }
// Random 16-byte printable keys.
constexpr size_t stringKeyLength = 16;
inline void stringKey(uint32_t i, char* out) {
    uint64_t a = mix(i * 2 + 77), b = mix(i * 2 + 78);
    for (int k = 0; k < 8; k++) {
        out[k] = char('0' + (a >> (k * 8)) % 64);
        out[8 + k] = char('0' + (b >> (k * 8)) % 64);
    }
}

// What a load of item i adds to the load checksum (all stores agree).
inline uint64_t loadSum(int32_t iv, double rv, uint32_t strLen, char firstChar, bool ref) {
    return uint64_t(uint32_t(iv)) + uint64_t(rv * 4) + strLen * 7ull + uint64_t(uint8_t(firstChar)) + (ref ? 1 : 0);
}

// A random permutation of 0..n-1 (fixed seed).
std::vector<uint32_t> permutation(uint32_t n, uint64_t seed);

}  // namespace benchdata

// One store under test. Every call runs one whole workload step; the runner
// times it. Checksums returned let the runner compare the stores' results.
class dbBenchStore {
public:
    virtual ~dbBenchStore() = default;
    virtual const char* name() const = 0;

    // Creates (fresh = true, removing any old files) or reopens the store.
    virtual void open(const std::string& dir, const char* file, bool fresh) = 0;
    virtual void close() = 0;
    // Reserves what the store keeps per item, before memory is measured.
    virtual void reserve(uint32_t) {}

    // 1: items 0..n-1 in one transaction, committed.
    virtual void storeItems(uint32_t n) = 0;
    // 2: loads the items in the order given, decoding every field.
    virtual uint64_t loadItems(const std::vector<uint32_t>& order) = 0;
    // 3: unique int index on intKey(i) -> item i, committed; lookups; scan.
    virtual bool hasIndices() const { return true; }
    virtual void insertIntKeys(uint32_t n) = 0;
    virtual uint64_t lookupIntKeys(const std::vector<uint32_t>& order) = 0;
    virtual uint64_t scanIntKeys() = 0;
    // 4: string index on stringKey(i) -> item i, committed; lookups.
    virtual void insertStringKeys(uint32_t n) = 0;
    virtual uint64_t lookupStringKeys(const std::vector<uint32_t>& order) = 0;
    // 5: count transactions of one small object each, each committed.
    virtual void smallTransactions(uint32_t count) = 0;
    // 6: builds n items of which half are unreachable and commits (untimed),
    // then collects and commits (timed by the caller of collect).
    virtual bool hasGc() const { return false; }
    virtual void prepareGc(uint32_t) {}
    virtual void collect() {}
};

// The page pool of the engine, MiB (64 unless --pool-mib says otherwise).
extern unsigned benchPoolMiB;
dbBenchStore* makeVilnorStore(unsigned poolMiB);
dbBenchStore* makeSqliteStore();
dbBenchStore* makeLmdbStore();

// The least a commit of this file format needs: 4096-byte page writes
// (dataPages of them, then page 0), each group followed by a data flush (or,
// with flushes = 1, one flush after all of them), in a file "floor" in dir.
// Returns seconds for count commits.
double physicalFloor(const std::string& dir, uint32_t count, uint32_t dataPages, int flushes = 2);

[[noreturn]] void benchFail(const std::string& what);
