// The OO7 object-store benchmark (Carey, DeWitt and Naughton, SIGMOD 1993):
// the design library (a module with its manual, a hierarchy of complex and
// base assemblies, composite parts each with a document and a graph of
// atomic parts joined by connections), generated once in memory from a
// seed; the operations every engine runs on it; and the answers they must
// give, computed from the generated design.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oo7 {

struct Config {
    uint32_t compositeParts = 500;
    uint32_t atomicPerComposite = 20;
    uint32_t connectionsPerAtomic = 3;
    uint32_t documentSize = 2000;
    uint32_t manualSize = 100000;
    uint32_t assemblyLevels = 7;  // the root is level 7, base assemblies level 1
    uint32_t assembliesPerAssembly = 3;
    uint32_t compositesPerBase = 3;
    // Composite parts created and deleted again by one batch of the
    // structural changes (two batches: cold and hot).
    uint32_t insertedComposites = 5;
};

// Dates: atomic parts and assemblies in [1000, 1999]; composite parts
// "old" in [1000, 1999], one in ten "young" in [2000, 2999].
constexpr int32_t minDate = 1000, maxDate = 1999;

struct Atomic {
    int32_t id, buildDate, x, y, docId;
    uint32_t type;                   // 0..9: the type string is typeName(type)
    uint32_t composite;              // index in Design::composites
    std::vector<uint32_t> to, from;  // indices in Design::connections
};
struct Connection {
    int32_t length;
    uint32_t type;
    uint32_t from, to;  // indices in Design::atomics
};
struct Composite {
    int32_t id, buildDate;
    uint32_t type;
    uint32_t root;                 // index of its root atomic part
    std::vector<uint32_t> parts;   // its atomic parts
    std::vector<uint32_t> usedIn;  // base assemblies that use it (a bag)
};
struct Assembly {
    int32_t id, buildDate;
    uint32_t type;
    bool base;
    int32_t super;                   // index of the parent, -1 for the root
    std::vector<uint32_t> children;  // complex: assemblies; base: composites (a bag)
};

struct Design {
    Config config;
    std::vector<Atomic> atomics;
    std::vector<Connection> connections;
    std::vector<Composite> composites;
    std::vector<Assembly> assemblies;  // [0] is the design root
    // The composite parts the structural changes insert: built like the
    // others (their own atomic parts and connections follow those of the
    // library in atomics and connections) but not part of the library;
    // insertTarget[k] is the base assembly that receives composite k.
    uint32_t libraryComposites = 0, libraryAtomics = 0, libraryConnections = 0;
    std::vector<uint32_t> insertTarget;
};

Design generate(const Config& c, uint64_t seed);

std::string typeName(uint32_t type);
std::string documentTitle(int32_t compositeId);
std::string documentText(int32_t compositeId, uint32_t size);
std::string manualText(uint32_t size);
constexpr int32_t moduleId = 1;
inline const char* manualTitle() { return "Manual for module 00000001"; }

// Deterministic random numbers, the same on every engine.
class Random {
public:
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next();
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
    int32_t between(int32_t lo, int32_t hi) { return lo + int32_t(below(uint32_t(hi - lo + 1))); }

private:
    uint64_t state;
};

// Arguments of the queries of one run.
struct QueryArgs {
    std::vector<int32_t> atomicIds;     // Q1: 10 random atomic part ids
    int32_t q2Low, q2High;              // Q2: 1 % of the date range
    int32_t q3Low, q3High;              // Q3: 10 %
    std::vector<int32_t> compositeIds;  // Q4: 100 random documents, by their composite part
    uint32_t batch = 0;                 // the batch of the structural changes (0 or 1)
};
QueryArgs queryArgs(const Design& d, uint64_t seed);

// The way from the design root down to an assembly: the position of the
// child taken at each level (how the structural changes find the base
// assembly they change).
std::vector<uint32_t> pathTo(const Design& d, uint32_t assembly);

// Checksums: a count and a sum, folded so that a wrong count or a wrong
// member shows.
inline uint64_t fold(uint64_t count, uint64_t sum) { return count * 1000003ull + sum; }

// The operations, in the order a round runs them.
enum Op {
    opT1,
    opT6,
    opQ1,
    opQ2,
    opQ3,
    opQ4,
    opQ5,
    opQ6,
    opQ7,
    opQ8,
    opT2a,
    opT2b,
    opT2c,
    opInsert,
    opDelete,
    opCount
};
const char* opName(int op);
const char* opKey(int op);
bool opUpdates(int op);

// What an engine must answer (the generated design as the oracle). For the
// structural changes: the objects created or deleted (composite parts,
// atomic parts, connections, documents) by one batch.
uint64_t expected(const Design& d, int op, const QueryArgs& a);

// One engine under test. Each call is one whole operation, timed by the
// caller; updating operations commit before they return.
class Engine {
public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    // Creates the database in dir (removing nothing: dir is fresh), or
    // reopens it; close commits nothing that is pending.
    virtual void create(const std::string& dir) = 0;
    virtual void open(const std::string& dir) = 0;
    virtual void close() = 0;
    // The files the database lives in (for dropping them from the cache).
    virtual std::vector<std::string> files(const std::string& dir) const = 0;

    // The whole library with its indices, committed.
    virtual void build(const Design& d) = 0;
    // T1, T6: traversals; T2: T1 with updates (0: each composite part's root
    // atomic part, 1: every atomic part visited, 2: every one four times).
    virtual uint64_t t1() = 0;
    virtual uint64_t t6() = 0;
    virtual uint64_t t2(int mode) = 0;
    virtual uint64_t q1(const std::vector<int32_t>& ids) = 0;
    virtual uint64_t qDateRange(int32_t low, int32_t high) = 0;  // Q2, Q3
    virtual uint64_t q4(const std::vector<int32_t>& compositeIds) = 0;
    virtual uint64_t q5() = 0;
    virtual uint64_t q6() = 0;
    virtual uint64_t q7() = 0;
    virtual uint64_t q8() = 0;
    // Inserts the extra composite parts [first, first + count) of d (see
    // Design), with their atomic parts, connections and documents, each
    // added to the base assembly insertTarget names, and commits; remove
    // deletes them again (found by their document titles) and commits.
    virtual uint64_t insert(const Design& d, uint32_t first, uint32_t count) = 0;
    virtual uint64_t remove(const Design& d, uint32_t first, uint32_t count) = 0;
};

Engine* makeVilnorEngine(unsigned poolMiB);
Engine* makeSqliteEngine();
Engine* makeLmdbEngine();

// Swaps x and y the way T2 does (an update that keeps every answer).
inline void swapXY(int32_t& x, int32_t& y) {
    int32_t t = x;
    x = y;
    y = t;
}

// A set of at most a few hundred small keys, cleared per composite part:
// the visited set of a traversal of one part graph.
class VisitedSet {
public:
    VisitedSet() : slots(256, 0) {}
    void clear() {
        for (uint32_t i : used) slots[i] = 0;
        used.clear();
    }
    // True when key (not 0) was not in the set.
    bool insert(uint64_t key) {
        uint32_t mask = uint32_t(slots.size() - 1);
        uint32_t i = uint32_t((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
        while (slots[i] != 0) {
            if (slots[i] == key) return false;
            i = (i + 1) & mask;
        }
        slots[i] = key;
        used.push_back(i);
        return true;
    }

private:
    std::vector<uint64_t> slots;
    std::vector<uint32_t> used;
};

}  // namespace oo7
