// vilnor gc, compact and create: the commands that change a database.
#include <cstdio>

#include "commands.h"
#include "gc/gc.h"
#include "model.h"
#include "newdatabase.h"
#include "progress.h"

int cmdGc(const Args& a) {
    auto db = openForWriting(a.positional[0].c_str());
    if (!db) return 2;
    // Declared outside the block because the collector is gone by the time the counts are printed.
    dbGarbageCollector::Statistics stats;
    {
        Progress progress(a.has("--quiet"));
        progress.begin("collecting garbage");
        // Locals go in reverse order, so the end of the block drops the collector first and this
        // critical section after it, both before close() runs.
        dbCriticalSection cs(*db);
        dbGarbageCollector gc(*db);
        gc.collect();
        progress.begin("committing");
        db->commit();
        stats = gc.statistics();
    }
    db->close();
    if (!a.has("--quiet")) {
        printf("freed %u object%s and %u ind%s\n", stats.freedObjects, stats.freedObjects == 1 ? "" : "s",
               stats.droppedIndices, stats.droppedIndices == 1 ? "ex" : "ices");
    }
    return 0;
}

int cmdCompact(const Args& a) {
    auto db = openForWriting(a.positional[0].c_str());
    if (!db) return 2;
    const bool quiet = a.has("--quiet");
    uint64_t before = 0, after = 0;
    {
        Progress progress(quiet);
        progress.begin("compacting", 0, "oids");
        // The callback reaches the progress line through the void pointer passed beside it. The
        // total is unknown until compaction reports, so a report with done at 0 begins the line
        // again with it, which also restarts the clock behind the rate.
        dbDatabase::CompactionProgress report{[](void* p, uint64_t done, uint64_t total) {
                                                  Progress& line = *static_cast<Progress*>(p);
                                                  if (done == 0) line.begin("compacting", total, "oids");
                                                  line.update(done);
                                              },
                                              &progress};
        dbCriticalSection cs(*db);
        // Read inside the critical section and ahead of compact(), which changes the size being
        // compared.
        before = db->workingRoot().size;
        after = db->compact(report);
    }
    db->close();
    if (!quiet) {
        printf("used space %llu bytes before, %llu after\n", static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(after));
    }
    return 0;
}

int cmdCreate(const Args& a) {
    const std::string& path = a.positional[0];
    // Must come before the open for writing, which would also accept an existing database and let
    // create report success for it.
    if (holdsCommittedData(path.c_str())) {
        fprintf(stderr, "vilnor create: %s exists and is not empty; create makes a new database\n", path.c_str());
        return 2;
    }
    auto db = openForWriting(path.c_str());
    if (!db) return 2;
    db->close();
    return 0;
}
