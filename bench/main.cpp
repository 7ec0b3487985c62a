// vilnor-bench: the same workloads on this engine, SQLite and LMDB, in one
// run; a table of rates and ratios (or JSON) per item count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runner.h"

namespace {

// Parses the options, then runs each item count over all chosen stores for the given number of
// rounds, keeping merged figures for each store. From these it takes the floor times for the run,
// then prints a table and draws a chart if asked; JSON is printed once, after the last count.
// Progress and warnings go to stderr, apart from the results. The exit code is 2 for bad options,
// 1 when a store or chart failed, and 0 otherwise.
void usage() {
    printf(
        "usage: vilnor-bench [options]\n"
        "  -n N[,N...]        item counts (default 200000)\n"
        "  --small-txns K     small transactions in workload 5 (default 2000)\n"
        "  --stores LIST      comma-separated subset of vilnor,sqlite,lmdb\n"
        "  --dir DIR          directory for the files (default: the working directory)\n"
        "  --repeat R         R rounds over all stores; the best time of each step counts\n"
        "  --pool-mib M       the engine's page pool (default 64, the peers' cache size)\n"
        "  --no-fork          run the stores in this process (for profilers)\n"
        "  --json             print JSON instead of tables\n"
        "  --svg DIR          also draw each table as DIR/vilnor-bench-N.svg\n");
}

// The end of the string counts as a comma, and empty pieces are dropped: "10,,20" gives "10" and
// "20", and an empty string gives an empty list.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Accepts 1 to 100000000 with nothing after the digits, so "12x" and "0" fail. The limit also
// makes the cast to 32 bits lossless, and v is left alone on failure.
bool parseCount(const std::string& s, uint32_t& v) {
    char* end = nullptr;
    unsigned long x = strtoul(s.c_str(), &end, 10);
    if (s.empty() || *end || x == 0 || x > 100000000ul) return false;
    v = uint32_t(x);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    dbBenchOptions o;
    for (int a = 1; a < argc; a++) {
        std::string arg = argv[a];
        auto value = [&]() -> std::string {
            if (a + 1 >= argc) {
                fprintf(stderr, "vilnor-bench: %s needs a value\n", arg.c_str());
                exit(2);
            }
            // Moves the loop's own index, captured by reference, so that the value is not then
            // read as an option.
            return argv[++a];
        };
        if (arg == "-n") {
            // The counts given replace the default instead of adding to it; a later -n replaces an
            // earlier one.
            o.sizes.clear();
            for (const std::string& s : split(value())) {
                uint32_t v;
                if (!parseCount(s, v)) {
                    fprintf(stderr, "vilnor-bench: bad count %s\n", s.c_str());
                    return 2;
                }
                o.sizes.push_back(v);
            }
        } else if (arg == "--small-txns") {
            if (!parseCount(value(), o.smallTxns)) {
                fprintf(stderr, "vilnor-bench: bad transaction count\n");
                return 2;
            }
        } else if (arg == "--stores") {
            o.stores = split(value());
            // Names are checked here, so a misspelt store stops the program before anything has
            // run.
            for (const std::string& s : o.stores) {
                if (s != "vilnor" && s != "sqlite" && s != "lmdb") {
                    fprintf(stderr, "vilnor-bench: unknown store %s\n", s.c_str());
                    return 2;
                }
            }
        } else if (arg == "--repeat") {
            uint32_t r;
            if (!parseCount(value(), r) || r > 100) {
                fprintf(stderr, "vilnor-bench: bad repeat count\n");
                return 2;
            }
            o.repeat = r;
        } else if (arg == "--pool-mib") {
            uint32_t m;
            if (!parseCount(value(), m) || m > 3072) {
                fprintf(stderr, "vilnor-bench: bad pool size\n");
                return 2;
            }
            benchPoolMiB = m;
        } else if (arg == "--dir") {
            o.dir = value();
        } else if (arg == "--no-fork") {
            o.fork = false;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--svg") {
            o.svgDir = value();
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else {
            fprintf(stderr, "vilnor-bench: unknown option %s\n", arg.c_str());
            usage();
            return 2;
        }
    }
    if (o.dir.empty()) {
        char cwd[4096];
        // If the working directory cannot be read, the relative path still refers to it.
        o.dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    dbBenchMachine machine = describeMachine(o.dir);
    // Only a warning: the run goes on, but its commit times say little about a real disk.
    if (machine.fileSystem == "tmpfs") {
        fprintf(stderr, "vilnor-bench: warning: %s is tmpfs; durable commits cost nothing there\n", o.dir.c_str());
    }
    std::vector<dbBenchRun> runs;
    bool allOk = true;
    for (uint32_t n : o.sizes) {
        dbBenchRun run{n, o.smallTxns, o.repeat, o.stores, {}, 0, 0, 0};
        // Rounds go over all stores in turn, so that a spell of load on the
        // machine does not fall on one store only.
        run.figures.resize(o.stores.size());
        for (unsigned r = 0; r < o.repeat; r++) {
            for (size_t k = 0; k < o.stores.size(); k++) {
                if (!o.json) fprintf(stderr, "vilnor-bench: N = %u, %s, round %u...\n", n, o.stores[k].c_str(), r + 1);
                // The last argument marks a store's first round, when there are no earlier figures
                // to compare with.
                mergeBest(run.figures[k], runStore(o.stores[k], o.dir, n, o.smallTxns, o.fork), r == 0);
            }
        }
        // A failed store turns the exit code to 1 but does not stop the other stores or counts.
        for (const dbBenchFigures& f : run.figures) allOk &= f.ok;
        // The floor measured beside the engine's small transactions (or the
        // least of all when the engine did not run).
        for (size_t k = 0; k < o.stores.size(); k++) {
            const dbBenchFigures& f = run.figures[k];
            if (!f.ok) continue;
            // The engine's floors replace any taken from stores before it, and the break keeps
            // later stores from changing them. Without the engine, the two commit floors stay 0.
            if (o.stores[k] == "vilnor") {
                run.floorSeconds = f.floorSeconds;
                run.commitFloorSeconds = f.commitFloorSeconds;
                run.oneFlushFloorSeconds = f.oneFlushFloorSeconds;
                break;
            }
            // Zero means not set yet, so the first good store sets the floor and later ones can
            // only lower it: 0.5, 0.3, 0.4 gives 0.3.
            if (run.floorSeconds == 0 || f.floorSeconds < run.floorSeconds) run.floorSeconds = f.floorSeconds;
        }
        if (!o.json) printTable(run, machine);
        if (!o.svgDir.empty()) {
            std::string path = o.svgDir + "/vilnor-bench-" + std::to_string(n) + ".svg";
            if (!writeChart(run, machine, path)) {
                fprintf(stderr, "vilnor-bench: cannot write %s\n", path.c_str());
                // The run is still kept for the JSON output, and the remaining counts go on.
                allOk = false;
            }
        }
        runs.push_back(run);
    }
    if (o.json) printJson(runs, machine);
    return allOk ? 0 : 1;
}
