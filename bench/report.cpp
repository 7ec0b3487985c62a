// The table and the JSON form of a benchmark run.
#include <algorithm>
#include <cstdio>
#include <lmdb.h>
#include <sqlite3.h>

#include "runner.h"

namespace {

// The order must follow the step constants, which index this array. A new step without a name here
// would leave a null pointer at the end.
const char* const stepNames[stepCount] = {
    "1 store N, one commit", "2 load random, reopened", "2 load random, warm",          "3 int index insert+commit",
    "3 int index lookup",    "3 int index scan",        "4 string index insert+commit", "4 string index lookup",
    "5 small transactions",  "6 gc (collect+commit)",
};
// Keys for the JSON form, in the same order as stepNames. printJson uses them both for a store's
// figures and for the ratios.
const char* const stepKeys[stepCount] = {
    "store",    "load_reopened", "load_warm",     "int_insert", "int_lookup",
    "int_scan", "string_insert", "string_lookup", "small_txn",  "gc",
};

// Added to benchPoolMiB for the limit printed beside the anonymous memory row: a pool of 64 shows
// 96. It is there for comparison and changes no result.
constexpr double memorySlackMiB = 32;

// Operations per second, or -1 when the store failed or the step has no positive time, as when it
// was skipped and its seconds stayed at -1. 1000000 operations in 2 s give 500000.
double rate(const dbBenchFigures& f, int s) { return f.ok && f.seconds[s] > 0 ? double(f.ops[s]) / f.seconds[s] : -1; }

// The position found also selects the entry in run.figures, since stores and figures run in
// parallel. Returns -1 when the store took no part in the run.
int indexOf(const dbBenchRun& run, const char* name) {
    for (size_t k = 0; k < run.stores.size(); k++)
        if (run.stores[k] == name) return int(k);
    return -1;
}

}  // namespace

// Divides vilnor's rate by the highest rate among the other stores. With 300 k against 200 k and
// 150 k it returns 1.5, so above 1 means vilnor was faster. Returns -1 when either side has no
// rate, for example when vilnor ran alone.
double ratio(const dbBenchRun& run, int s) {
    int e = indexOf(run, "vilnor");
    if (e < 0) return -1;
    double mine = rate(run.figures[size_t(e)], s), best = -1;
    for (size_t k = 0; k < run.stores.size(); k++)
        if (int(k) != e) best = std::max(best, rate(run.figures[k], s));
    return mine > 0 && best > 0 ? mine / best : -1;
}

namespace {

// Each branch fills 13 columns, the width of a store heading, so the table lines up: 1250000
// becomes 1.25 M and 12500 becomes 12.5 k. A negative rate means no figure and prints as a dash.
void printRate(double r) {
    if (r < 0) printf(" %12s", "-");
    else if (r >= 1e6) printf(" %10.2f M", r / 1e6);
    else if (r >= 1e3) printf(" %10.1f k", r / 1e3);
    else printf(" %12.0f", r);
}

// The modes, flags and page counts are fixed text, so they have to be edited together with the
// stores and physicalFloor. The sqlite version is asked of the library in use, while the lmdb one
// comes from the header compiled against.
void printSettings(const dbBenchRun& run, const dbBenchMachine& m) {
    printf("settings: durable commits for all; vilnor: %u MiB page pool, commits with one flush (two when\n",
           benchPoolMiB);
    printf("  page 0 cannot list what a commit wrote, as in workload 1); sqlite %s: journal_mode=WAL,\n",
           sqlite3_libversion());
    printf("  synchronous=FULL, cache_size=64 MiB, prepared statements, reads in one read transaction;\n");
    printf("  lmdb %d.%d.%d: default flags (synchronous commits), one file.\n", MDB_VERSION_MAJOR, MDB_VERSION_MINOR,
           MDB_VERSION_PATCH);
    printf("  items: int, real, 16-64 byte string, reference to the previous item; %u small transactions;\n",
           run.smallTxns);
    printf("  loads reopen the store first (system file cache warm), then run warm; the floor is two 4096-byte\n");
    printf("  pwrites per commit each followed by fdatasync (the second floor writes 4 data pages, then page 0,\n");
    printf("  as this engine's commit of one new object does; the third the same with one fdatasync after all\n");
    printf("  five, as its commit with one flush does). Rates are operations per second");
    if (run.repeat > 1) printf(", best of %u runs", run.repeat);
    printf(".\n");
    printf("machine: %u CPUs, %s; files on %s (%s)\n", m.nproc, m.cpu.c_str(), m.fileSystem.c_str(), m.dir.c_str());
}

}  // namespace

// step must lie from 0 to stepCount - 1, as it indexes the array directly.
const char* stepName(int step) { return stepNames[step]; }

void printTable(const dbBenchRun& run, const dbBenchMachine& m) {
    printf("\nN = %u\n", run.n);
    printf("%-30s", "workload");
    for (const std::string& s : run.stores) printf(" %12s", s.c_str());
    printf(" %14s\n", "vs faster peer");
    for (int s = 0; s < stepCount; s++) {
        bool any = false;
        // A step that no store has a rate for gets no row.
        for (const dbBenchFigures& f : run.figures) any |= rate(f, s) > 0;
        if (!any) continue;
        printf("%-30s", stepNames[s]);
        for (const dbBenchFigures& f : run.figures) printRate(rate(f, s));
        double r = ratio(run, s);
        if (r > 0) printf(" %13.2fx", r);
        printf("\n");
    }
    // Commit latency against the floor.
    double floorUs = run.floorSeconds / run.smallTxns * 1e6;
    // Totals become microseconds per commit here: 0.5 s for 1000 transactions is 500 us.
    printf("%-30s", "5 commit latency, us");
    for (const dbBenchFigures& f : run.figures) {
        if (f.ok && f.seconds[stepSmallTxn] > 0) printf(" %12.0f", f.seconds[stepSmallTxn] / run.smallTxns * 1e6);
        else printf(" %12s", "-");
    }
    printf("\n%-30s %12.0f", "5 physical floor, us", floorUs);
    int e = indexOf(run, "vilnor");
    if (e >= 0 && run.figures[size_t(e)].ok) {
        const dbBenchFigures& f = run.figures[size_t(e)];
        // Both times cover the same number of commits, so the totals can be divided directly.
        printf("   vilnor / floor = %.2fx", f.seconds[stepSmallTxn] / run.floorSeconds);
        printf("\n%-30s %12.0f   vilnor / this = %.2fx", "5 floor, 4 data pages, us",
               run.commitFloorSeconds / run.smallTxns * 1e6, f.seconds[stepSmallTxn] / run.commitFloorSeconds);
        printf("\n%-30s %12.0f   vilnor / this = %.2fx", "5 floor, same, one flush, us",
               run.oneFlushFloorSeconds / run.smallTxns * 1e6, f.seconds[stepSmallTxn] / run.oneFlushFloorSeconds);
    }
    printf("\n%-30s", "peak memory, MiB");
    for (const dbBenchFigures& f : run.figures) {
        if (f.ok) printf(" %12.1f", double(f.peakKb) / 1024);
        else printf(" %12s", "-");
    }
    printf("\n%-30s", "  of it anonymous, MiB");
    for (const dbBenchFigures& f : run.figures) {
        if (f.ok) printf(" %12.1f", double(f.peakAnonKb) / 1024);
        else printf(" %12s", "-");
    }
    printf("   (vilnor limit %.0f)\n", benchPoolMiB + memorySlackMiB);
    printf("%-30s", "  of it mapped files, MiB");
    for (const dbBenchFigures& f : run.figures) {
        if (f.ok) printf(" %12.1f", double(f.peakFileKb) / 1024);
        else printf(" %12s", "-");
    }
    printf("\n");
    for (size_t k = 0; k < run.stores.size(); k++) {
        if (!run.figures[k].ok) printf("%s FAILED: %s\n", run.stores[k].c_str(), run.figures[k].error);
    }
    printSettings(run, m);
}

void printJson(const std::vector<dbBenchRun>& runs, const dbBenchMachine& m) {
    printf("{\"machine\": {\"nproc\": %u, \"cpu\": \"%s\", \"file_system\": \"%s\"},\n", m.nproc, m.cpu.c_str(),
           m.fileSystem.c_str());
    printf(
        " \"settings\": {\"vilnor_pool_mib\": %u, \"sqlite\": \"WAL, synchronous=FULL, cache_size=64 MiB\", "
        "\"lmdb\": \"default sync\"},\n",
        benchPoolMiB);
    printf(" \"runs\": [");
    for (size_t r = 0; r < runs.size(); r++) {
        const dbBenchRun& run = runs[r];
        printf(
            "%s\n  {\"n\": %u, \"small_transactions\": %u, \"repeat\": %u, \"floor_commit_us\": %.2f, "
            "\"floor_4_data_pages_us\": %.2f, \"floor_4_data_pages_one_flush_us\": %.2f, \"stores\": {",
            r ? "," : "", run.n, run.smallTxns, run.repeat, run.floorSeconds / run.smallTxns * 1e6,
            run.commitFloorSeconds / run.smallTxns * 1e6, run.oneFlushFloorSeconds / run.smallTxns * 1e6);
        for (size_t k = 0; k < run.stores.size(); k++) {
            const dbBenchFigures& f = run.figures[k];
            printf(
                "%s\n    \"%s\": {\"ok\": %s, \"peak_memory_mib\": %.2f, \"peak_anonymous_mib\": %.2f, "
                "\"peak_file_mib\": %.2f",
                k ? "," : "", run.stores[k].c_str(), f.ok ? "true" : "false", double(f.peakKb) / 1024,
                double(f.peakAnonKb) / 1024, double(f.peakFileKb) / 1024);
            if (!f.ok) printf(", \"error\": \"%s\"", f.error);
            for (int s = 0; s < stepCount; s++) {
                // A step without a rate is left out rather than written as null, so a reader of
                // the JSON has to accept missing keys.
                if (rate(f, s) > 0)
                    printf(", \"%s\": {\"seconds\": %.6f, \"rate\": %.1f}", stepKeys[s], f.seconds[s], rate(f, s));
            }
            printf("}");
        }
        printf("},\n   \"ratio_vs_faster_peer\": {");
        // The step number cannot tell when a comma is due, because steps without a ratio are
        // skipped: if step 0 is skipped, the first pair printed must still have no comma before
        // it.
        bool first = true;
        for (int s = 0; s < stepCount; s++) {
            double q = ratio(run, s);
            if (q > 0) {
                printf("%s\"%s\": %.3f", first ? "" : ", ", stepKeys[s], q);
                first = false;
            }
        }
        printf("}}");
    }
    printf("\n ]}\n");
}
