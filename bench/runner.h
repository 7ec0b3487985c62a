// Runs the workloads of one store (in a child process, so that its peak
// memory is its own) and collects the figures; prints them as a table or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "workload.h"

enum dbBenchStep {
    stepStore,
    stepLoadCold,
    stepLoadWarm,
    stepIntInsert,
    stepIntLookup,
    stepIntScan,
    stepStringInsert,
    stepStringLookup,
    stepSmallTxn,
    stepGc,
    stepCount
};

// Pages a commit of one new object writes besides page 0: the record's page,
// the copied allocation bitmap page, and two object index pages (the one with
// the object's entry and the one with the bitmap page's entry).
constexpr uint32_t commitDataPages = 4;

struct dbBenchFigures {
    double seconds[stepCount];  // < 0: not run
    // The slowest time of each step over the rounds of a run (with seconds,
    // the best, the spread the charts show).
    double slowestSeconds[stepCount];
    uint64_t ops[stepCount];
    double floorSeconds;  // the physical floor, measured right after step 5
    // The same with the data pages a one-object commit of this engine writes
    // before its first flush (engine runs only).
    double commitFloorSeconds;
    // The same pages and page 0 followed by one flush: the floor of a commit
    // that flushes once (engine runs only).
    double oneFlushFloorSeconds;
    int64_t peakKb;  // peak resident memory above the harness's own, KiB
    // The same split into anonymous memory and pages of mapped files (the
    // library's code, a store's mapping of its file), sampled while the
    // workloads run.
    int64_t peakAnonKb;
    int64_t peakFileKb;
    bool ok;
    char error[240];
};

struct dbBenchOptions {
    std::vector<uint32_t> sizes{200000};
    uint32_t smallTxns = 2000;
    std::vector<std::string> stores{"vilnor", "sqlite", "lmdb"};
    std::string dir;  // where the files go; default: the working directory
    bool json = false;
    std::string svgDir;  // where the charts go; none when empty
    bool fork = true;
    unsigned repeat = 1;
};

struct dbBenchRun {
    uint32_t n;
    uint32_t smallTxns;
    unsigned repeat;
    std::vector<std::string> stores;
    std::vector<dbBenchFigures> figures;  // one per store
    double floorSeconds;
    double commitFloorSeconds;
    double oneFlushFloorSeconds;
};

dbBenchFigures runStore(const std::string& store, const std::string& dir, uint32_t n, uint32_t smallTxns, bool fork);
// Folds one run into the best so far: the least time of each step (the run
// least disturbed by other load on the machine), the highest peak, the least
// floors; a failed run makes the whole result failed.
void mergeBest(dbBenchFigures& best, const dbBenchFigures& one, bool first);

struct dbBenchMachine {
    unsigned nproc;
    std::string cpu;
    std::string fileSystem;
    std::string dir;
};
dbBenchMachine describeMachine(const std::string& dir);

void printTable(const dbBenchRun& run, const dbBenchMachine& machine);
// Draws the run as an SVG chart at path; false when it cannot be written.
bool writeChart(const dbBenchRun& run, const dbBenchMachine& machine, const std::string& path);
// Rate of the engine over the faster peer's in a step (-1 when either is missing).
double ratio(const dbBenchRun& run, int step);
void printJson(const std::vector<dbBenchRun>& runs, const dbBenchMachine& machine);
const char* stepName(int step);
