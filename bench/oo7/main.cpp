// vilnor-oo7: the OO7 benchmark on this engine, SQLite and LMDB, rounds of
// engines in turn; every answer checked against the generated design.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "harness.h"
#include "oo7.h"

using namespace oo7;

namespace {

// Defaults for a plain run. Each entry in connections produces a separate design, and with it a
// separate set of rows in the report.
struct Options {
    unsigned rounds = 5;
    unsigned hotRepeat = 3;
    unsigned poolMiB = 64;
    std::vector<uint32_t> connections{3, 9};
    std::vector<std::string> engines{"vilnor", "sqlite", "lmdb"};
    std::string dir, json;
    bool tiny = false, fork = true;
};

void usage() {
    printf(
        "usage: vilnor-oo7 [options]\n"
        "  --rounds R          rounds over all engines, in turn (default 5)\n"
        "  --engines LIST      a subset of vilnor,sqlite,lmdb\n"
        "  --connections LIST  connections per atomic part, one configuration each (default 3,9)\n"
        "  --hot K             hot runs after each cold one, their median counts (default 3)\n"
        "  --pool-mib M        this engine's page pool (default 64, the peers' cache)\n"
        "  --tiny              a small design (20 composite parts of 5 atomic parts) to check the answers\n"
        "  --dir DIR           where the files go (default: the working directory)\n"
        "  --json FILE         also write the figures as JSON (- for standard output)\n"
        "  --no-fork           run the engines in this process (for profilers)\n");
}

// Names other than the first two select LMDB, so the list has to be checked beforehand; main
// passes the accepted names to benchEngines.
Engine* make(const std::string& name, unsigned poolMiB) {
    if (name == "vilnor") return makeVilnorEngine(poolMiB);
    if (name == "sqlite") return makeSqliteEngine();
    return makeLmdbEngine();
}

// Maps an operation to its engine call with the same arguments that expected receives. Q2 and Q3
// are one query with ranges of different width, and T2a to T2c are one traversal with modes 0 to
// 2.
uint64_t runOp(Engine& e, int op, const Design& d, const QueryArgs& a) {
    uint32_t n = d.config.insertedComposites;
    switch (op) {
        case opT1:
            return e.t1();
        case opT6:
            return e.t6();
        case opQ1:
            return e.q1(a.atomicIds);
        case opQ2:
            return e.qDateRange(a.q2Low, a.q2High);
        case opQ3:
            return e.qDateRange(a.q3Low, a.q3High);
        case opQ4:
            return e.q4(a.compositeIds);
        case opQ5:
            return e.q5();
        case opQ6:
            return e.q6();
        case opQ7:
            return e.q7();
        case opQ8:
            return e.q8();
        case opT2a:
            return e.t2(0);
        case opT2b:
            return e.t2(1);
        case opT2c:
            return e.t2(2);
        case opInsert:
            // Batch 0 covers composites 0 to n - 1 after the library and batch 1 covers n to 2n -
            // 1, so the cold and hot runs touch different ones.
            return e.insert(d, a.batch * n, n);
        default:
            return e.remove(d, a.batch * n, n);
    }
}

// Takes a copy because it sorts. The input must not be empty; {4, 1, 3, 2} gives (2 + 3) / 2 =
// 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One round of one engine on one design: the build, then every operation
// cold (after a fresh open with the files dropped from the cache) and hot.
void runRound(const std::string& name, const Design& d, const Options& o, unsigned round, const std::string& prefix,
              benchFigures& f) {
    // Declared before the engine, so the engine is destroyed first, while the scratch object still
    // exists.
    benchScratch scratch(o.dir);
    std::unique_ptr<Engine> e(make(name, o.poolMiB));
    e->create(scratch.path());
    f[prefix + "build"] = benchTimed([&] { e->build(d); });
    e->close();
    // The order matters. expected describes the library as generated, so queries have to come
    // before the inserts add parts and dates, and delete comes last because it removes the two
    // batches that insert added.
    for (int op = 0; op < opCount; op++) {
        // The seed depends on round and operation but not on the engine, so all engines answer the
        // same queries. Steps of 31 exceed the 15 operations, which keeps seeds from repeating
        // between rounds: round 1, operation 2 gives 1033.
        QueryArgs a = queryArgs(d, 1000 + uint64_t(round) * 31 + uint64_t(op));
        // Done while the engine is closed and before it is reopened, so the cold run starts
        // without the files' pages in the system cache.
        for (const std::string& file : e->files(scratch.path())) benchDropCache(file);
        e->open(scratch.path());
        auto once = [&](const char* phase) {
            uint64_t got = 0;
            // The clock covers the engine call alone; working out the expected answer and
            // comparing happen after it stops.
            double s = benchTimed([&] { got = runOp(*e, op, d, a); });
            uint64_t want = expected(d, op, a);
            if (got != want) {
                benchThrow(std::string(opName(op)) + ", " + phase + ": answer " + std::to_string(got) + ", expected " +
                           std::to_string(want));
            }
            return s;
        };
        f[prefix + opKey(op) + ".cold"] = once("cold");
        std::vector<double> hot;
        // Just two batches are generated and the cold run has used the first, so an insert or
        // delete can be repeated once. The median of a single run is that run.
        unsigned repeat = opUpdates(op) ? 1 : o.hotRepeat;
        for (unsigned k = 0; k < repeat; k++) {
            // The structural changes insert and delete a second batch hot.
            a.batch = op == opInsert || op == opDelete ? 1 : 0;
            hot.push_back(once("hot"));
        }
        f[prefix + opKey(op) + ".hot"] = median(hot);
        e->close();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    benchArgs a(argc, argv, "vilnor-oo7");
    while (a.next()) {
        // The lower bound of 1 matters for --hot as well: with no hot runs, median would get an
        // empty list.
        if (a.is("--rounds")) o.rounds = a.count(1, 100);
        else if (a.is("--hot")) o.hotRepeat = a.count(1, 100);
        else if (a.is("--pool-mib")) o.poolMiB = a.count(1, 3072);
        else if (a.is("--engines")) o.engines = benchEngines("vilnor-oo7", a.value(), {"vilnor", "sqlite", "lmdb"});
        else if (a.is("--connections")) o.connections = a.counts(100);
        else if (a.is("--tiny")) o.tiny = true;
        else if (a.is("--dir")) o.dir = a.value();
        else if (a.is("--json")) o.json = a.value();
        else if (a.is("--no-fork")) o.fork = false;
        else if (a.is("-h") || a.is("--help")) {
            usage();
            return 0;
        } else a.unknown(usage);
    }
    o.dir = benchDirectory(o.dir);
    dbBenchMachine machine = describeMachine(o.dir);

    benchReport report("vilnor-oo7", o.engines, "vilnor");
    std::vector<Design> designs;
    for (uint32_t conns : o.connections) {
        Config c;
        c.connectionsPerAtomic = conns;
        // Small enough to check answers quickly: 20 composites of 5 parts make 100 library parts,
        // and 2 inserted composites per batch mean 4 more are generated.
        if (o.tiny) {
            c.compositeParts = 20;
            c.atomicPerComposite = 5;
            c.documentSize = 100;
            c.manualSize = 1000;
            c.assemblyLevels = 3;
            c.insertedComposites = 2;
        }
        // The fixed seed makes every run of the program measure the same design.
        designs.push_back(generate(c, 7));
        // This reference holds only for the current pass, since the next push_back may move the
        // designs.
        const Design& d = designs.back();
        char section[160];
        snprintf(section, sizeof section, "OO7 %s, %u connections per part (%zu atomic parts in %u composite parts)",
                 o.tiny ? "tiny" : "small", conns, size_t(d.libraryAtomics), d.libraryComposites);
        // Row keys must be spelled exactly as runRound spells its figures, for example
        // "c3.t1.cold", or a measured time finds no row.
        std::string prefix = "c" + std::to_string(conns) + ".";
        report.row(section, prefix + "build", "build, one commit", benchKind::time);
        for (int op = 0; op < opCount; op++) {
            for (const char* phase : {"cold", "hot"}) {
                report.row(section, prefix + opKey(op) + "." + phase, std::string(opName(op)) + ", " + phase,
                           benchKind::time);
            }
        }
    }
    // Measuring starts after all rows are registered and designs has stopped growing. The two
    // lists run in parallel, so index k picks a design and its connection count.
    for (size_t k = 0; k < designs.size(); k++) {
        std::string prefix = "c" + std::to_string(o.connections[k]) + ".";
        fprintf(stderr, "vilnor-oo7: %u connections per part\n", o.connections[k]);
        benchRounds(
            report, "vilnor-oo7", o.engines, o.rounds, o.fork,
            [&](const std::string& name, unsigned r, benchFigures& f) { runRound(name, designs[k], o, r, prefix, f); });
    }
    report.setting(
        "cold: the database closed, its files written back and dropped from the system cache (posix_fadvise), "
        "then opened afresh;");
    report.setting("  hot: the same operation again at once (median of " + std::to_string(o.hotRepeat) +
                   " runs; updates and structural changes once, the second batch). Every answer is checked.");
    report.setting("vilnor: " + std::to_string(o.poolMiB) +
                   " MiB page pool; sqlite: WAL, synchronous=FULL, 64 MiB cache, prepared statements; lmdb: "
                   "default (synchronous) commits; each operation one transaction.");
    return benchFinish(report, machine, o.json);
}
