// Collection of a large database: one million objects, half of them
// unreachable, scattered between the reachable ones. Reports the time of the
// collection and of the commit after it, the passes over the grey bitmap and
// the memory the collection added to the process.
//
// Usage: gc_bench [objects] [directory]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gc/gc.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Stores n objects: the even ones form a list from the root, the odd ones a
// list nothing reaches. With backward, each list node refers to the node
// stored before it, so every reference points to a lower file position.
void run(const std::string& path, int n, bool backward) {
    std::filesystem::remove(path);
    vilnor_db_t h = vilnor_open(path.c_str(), 64 * 1024 * 1024, nullptr);
    if (!h) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<vilnor_oid_t> oids(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) oids[size_t(i)] = vilnor_allocate_object(h);
    for (int i = 0; i < n; i++) {
        int next = backward ? i - 2 : i + 2;
        vilnor_oid_t ref = next >= 0 && next < n ? oids[size_t(next)] : 0;
        vilnor_store_t st = vilnor_begin_store_object(h, oids[size_t(i)], "Node");
        vilnor_store_object_field(st, "next", vilnor_object_type, &ref, 0);
        vilnor_store_object_field(st, "value", vilnor_int_type, &i, 0);
        vilnor_end_store_object(st);
    }
    int head = backward ? (n - 1) / 2 * 2 : 0;
    vilnor_set_root_object(h, oids[size_t(head)]);
    vilnor_commit(h);

    auto* db = static_cast<dbDatabase*>(h);
    long before = peakKiB();
    auto start = std::chrono::steady_clock::now();
    dbGarbageCollector::Statistics stats;
    {
        dbCriticalSection cs(*db);
        dbGarbageCollector collector(*db);
        collector.collect();
        stats = collector.statistics();
    }
    double gcTime = seconds(start);
    long after = peakKiB();
    start = std::chrono::steady_clock::now();
    vilnor_commit(h);
    double commitTime = seconds(start);
    offs_t fileSize = db->committedRoot().size;
    std::printf(
        "%-8s objects %d, file %.1f MiB: gc %.3f s (%u passes, %u records scanned, %u freed), "
        "commit %.3f s, bitmaps 2 x %.1f KiB, peak RSS %ld -> %ld KiB\n",
        backward ? "backward" : "forward", n, fileSize / 1048576.0, gcTime, stats.passes, stats.scanned,
        stats.freedObjects, commitTime, ((fileSize >> 10) + 1) * 4 / 1024.0, before, after);
    vilnor_close(h);
    std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    std::string path = dir + "/vilnor-gc-bench-" + std::to_string(getpid()) + ".db";
    run(path, n, false);
    run(path, n, true);
    return 0;
}
