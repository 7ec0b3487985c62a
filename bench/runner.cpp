/*
 * Runs one store through the benchmark workloads and returns its times, memory peaks and commit
 * floors. runStore does this in the calling process or in a forked child that sends the figures
 * back over a pipe. Either way runHere sets up the scratch directory and the store, and turns a
 * BenchFailure into ok = false with a message. runWorkloads depends on its order of steps, since
 * later steps read what earlier ones stored. mergeBest folds repeated runs into one result.
 */
#include "runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Thrown by benchFail and caught in runHere. The type is local to this file, so other code cannot
// catch it by name.
struct BenchFailure {
    std::string what;
};

// Peak and current resident memory from /proc, in KiB.
int64_t statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = strlen(key);
    while (std::getline(in, line)) {
        // Skips the key and the colon; stoll then passes over the blanks and stops before the
        // unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.compare(0, n, key) == 0) return std::stoll(line.substr(n + 1));
    }
    return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void resetPeak() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        if (::write(fd, "5", 1) != 1) {}
        ::close(fd);
    }
}

// Samples the resident memory of the process every few milliseconds and
// keeps the highest anonymous and file-backed figures (/proc gives a peak of
// their sum only).
class MemorySampler {
public:
    MemorySampler() : baseAnon(0), baseFile(0) {
        sample(baseAnon, baseFile);
        thread = std::thread([this] {
            while (!stopped.load(std::memory_order_relaxed)) {
                take();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~MemorySampler() { stop(); }
    MemorySampler(const MemorySampler&) = delete;
    MemorySampler& operator=(const MemorySampler&) = delete;

    // May be called more than once: after the join the thread is no longer joinable, so the
    // destructor's call does nothing. The last take comes after the join, so one thread at a time
    // updates the maxima.
    void stop() {
        if (!thread.joinable()) return;
        stopped = true;
        thread.join();
        take();
    }
    int64_t peakAnonKb() const { return maxAnon - baseAnon; }
    int64_t peakFileKb() const { return maxFile - baseFile; }

private:
    // statm: size, resident, shared (file-backed and shared memory), in pages.
    static void sample(int64_t& anonKb, int64_t& fileKb) {
        std::ifstream in("/proc/self/statm");
        int64_t size = 0, resident = 0, shared = 0;
        in >> size >> resident >> shared;
        int64_t pageKb = sysconf(_SC_PAGESIZE) / 1024;
        // With 4 KiB pages, 5000 resident of which 1000 shared give 16000 KiB anonymous and 4000
        // KiB file-backed.
        anonKb = (resident - shared) * pageKb;
        fileKb = shared * pageKb;
    }
    void take() {
        int64_t a, f;
        sample(a, f);
        maxAnon = std::max(maxAnon.load(), a);
        maxFile = std::max(maxFile.load(), f);
    }

    int64_t baseAnon, baseFile;
    std::atomic<int64_t> maxAnon{0}, maxFile{0};
    std::atomic<bool> stopped{false};
    std::thread thread;
};

dbBenchStore* makeStore(const std::string& name) {
    if (name == "vilnor") return makeVilnorStore(benchPoolMiB);
    if (name == "sqlite") return makeSqliteStore();
    if (name == "lmdb") return makeLmdbStore();
    benchFail("unknown store " + name);
}

template <class F>
double timed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Works out from the benchdata generators the sum a correct load must return. Unsigned addition
// wraps and does not depend on order, so one value serves both permutations.
uint64_t expectedLoadSum(uint32_t n) {
    uint64_t sum = 0;
    char s[64];
    for (uint32_t i = 0; i < n; i++) {
        benchdata::fillString(i, s);
        sum += benchdata::loadSum(benchdata::intField(i), benchdata::realField(i), benchdata::stringLength(i), s[0],
                                  benchdata::hasRef(i));
    }
    return sum;
}

void expect(uint64_t got, uint64_t want, const char* what) {
    if (got != want) {
        benchFail(std::string(what) + ": checksum " + std::to_string(got) + ", expected " + std::to_string(want));
    }
}

// A private directory for one store's files, removed afterwards.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& parent) {
        std::string tmpl = parent + "/vilnor-bench-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) benchFail("cannot create a directory in " + parent);
        path = buf.data();
    }
    // A missing file makes unlink fail without harm, but rmdir removes an empty directory only, so
    // a store that writes under another name or ending needs it added to these lists.
    ~ScratchDir() {
        std::string cmd;
        // Only files this run made: the directory is ours alone.
        for (const char* base : {"items", "small", "gc", "floor"}) {
            for (const char* ext : {".vdb", ".sqlite", ".sqlite-wal", ".sqlite-shm", ".lmdb", ".lmdb-lock", ""}) {
                unlink((path + "/" + base + ext).c_str());
            }
        }
        rmdir(path.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
};

void runWorkloads(dbBenchStore& store, const std::string& dir, uint32_t n, uint32_t smallTxns, dbBenchFigures& f) {
    // Built before the baseline is read, so the benchmark's own arrays do not count as memory used
    // by the store.
    std::vector<uint32_t> order1 = benchdata::permutation(n, 1), order2 = benchdata::permutation(n, 2);
    uint64_t wantLoad = expectedLoadSum(n);
    store.reserve(n);
    resetPeak();
    int64_t base = statusKb("VmRSS");
    MemorySampler memory;

    store.open(dir, "items", true);
    f.seconds[stepStore] = timed([&] { store.storeItems(n); });
    store.close();
    store.open(dir, "items", false);
    uint64_t sum = 0;
    f.seconds[stepLoadCold] = timed([&] { sum = store.loadItems(order1); });
    expect(sum, wantLoad, "load after reopen");
    f.seconds[stepLoadWarm] = timed([&] { sum = store.loadItems(order2); });
    expect(sum, wantLoad, "warm load");
    // Without indices these steps keep the -1 set in runHere and show up as dashes.
    if (store.hasIndices()) {
        f.seconds[stepIntInsert] = timed([&] { store.insertIntKeys(n); });
        f.seconds[stepIntLookup] = timed([&] { sum = store.lookupIntKeys(order1); });
        expect(sum, n, "int lookups");
        f.seconds[stepIntScan] = timed([&] { sum = store.scanIntKeys(); });
        expect(sum, n, "int scan");
        f.seconds[stepStringInsert] = timed([&] { store.insertStringKeys(n); });
        f.seconds[stepStringLookup] = timed([&] { sum = store.lookupStringKeys(order2); });
        expect(sum, n, "string lookups");
    }
    store.close();

    store.open(dir, "small", true);
    f.seconds[stepSmallTxn] = timed([&] { store.smallTransactions(smallTxns); });
    store.close();
    f.floorSeconds = physicalFloor(dir, smallTxns, 1);
    if (store.hasGc()) {
        f.commitFloorSeconds = physicalFloor(dir, smallTxns, commitDataPages);
        f.oneFlushFloorSeconds = physicalFloor(dir, smallTxns, commitDataPages, 1);
    }

    if (store.hasGc()) {
        store.open(dir, "gc", true);
        store.prepareGc(n);
        f.seconds[stepGc] = timed([&] { store.collect(); });
        store.close();
    }
    f.peakKb = statusKb("VmHWM") - base;
    memory.stop();
    f.peakAnonKb = memory.peakAnonKb();
    f.peakFileKb = memory.peakFileKb();
    for (int s = 0; s < stepCount; s++) f.ops[s] = s == stepSmallTxn ? smallTxns : n;
}

dbBenchFigures runHere(const std::string& name, const std::string& dir, uint32_t n, uint32_t smallTxns) {
    dbBenchFigures f{};
    for (double& s : f.seconds) s = -1;
    try {
        ScratchDir scratch(dir);
        // Declared after scratch, so the store is destroyed before its files are deleted, also
        // when a failure unwinds.
        std::unique_ptr<dbBenchStore> store(makeStore(name));
        runWorkloads(*store, scratch.path, n, smallTxns, f);
        f.ok = true;
    } catch (const BenchFailure& e) {
        f.ok = false;
        snprintf(f.error, sizeof f.error, "%s", e.what.c_str());
    }
    return f;
}

}  // namespace

unsigned benchPoolMiB = 64;

[[noreturn]] void benchFail(const std::string& what) { throw BenchFailure{what}; }

// The fixed seed gives the same order on each run with a given standard library.
std::vector<uint32_t> benchdata::permutation(uint32_t n, uint64_t seed) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = i;
    std::mt19937_64 rng(seed);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

double physicalFloor(const std::string& dir, uint32_t count, uint32_t dataPages, int flushes) {
    std::string path = dir + "/floor";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) benchFail("cannot create " + path);
    alignas(4096) static char page[4096];
    // The pages exist on disk first: the floor rewrites them, as a commit
    // rewrites page 0 and writes data pages (here spread over 256 pages).
    constexpr uint32_t span = 256;
    bool good = true;
    for (uint32_t p = 0; p <= span && good; p++) good = pwrite(fd, page, 4096, off_t(p) * 4096) == 4096;
    good = good && fsync(fd) == 0;
    double s = timed([&] {
        for (uint32_t i = 0; i < count && good; i++) {
            page[0] = char(i);
            for (uint32_t k = 0; k < dataPages && good; k++) {
                // The added 1 keeps data pages off page 0, and 61 being odd gives the pages of one
                // commit different places. For i = 10 and k = 3, 553 % 256 = 41 selects page 42.
                off_t at = off_t(1 + (i * 37 + k * 61) % span) * 4096;
                good = pwrite(fd, page, 4096, at) == 4096;
            }
            // With two flushes the data pages are on disk before page 0 is written; with one, the
            // fdatasync below covers them all.
            if (flushes == 2) good = good && fdatasync(fd) == 0;
            good = good && pwrite(fd, page, 4096, 0) == 4096 && fdatasync(fd) == 0;
        }
    });
    ::close(fd);
    unlink(path.c_str());
    if (!good) benchFail("physical floor: write or flush failed");
    return s;
}

void mergeBest(dbBenchFigures& best, const dbBenchFigures& one, bool first) {
    if (first) {
        best = one;
        for (int s = 0; s < stepCount; s++) best.slowestSeconds[s] = one.seconds[s];
        return;
    }
    // A failure sticks: later runs neither clear it nor replace its message.
    if (!best.ok) return;
    if (!one.ok) {
        best.ok = false;
        snprintf(best.error, sizeof best.error, "%s", one.error);
        return;
    }
    for (int s = 0; s < stepCount; s++) {
        // A negative time means not run, so a real time replaces it. Times of 2.0 and then 1.5
        // leave 1.5 as best and 2.0 as slowest.
        if (one.seconds[s] >= 0 && (best.seconds[s] < 0 || one.seconds[s] < best.seconds[s]))
            best.seconds[s] = one.seconds[s];
        best.slowestSeconds[s] = std::max(best.slowestSeconds[s], one.seconds[s]);
    }
    // Memory keeps the highest figure of the runs, while the floors below keep the lowest.
    best.peakKb = std::max(best.peakKb, one.peakKb);
    best.peakAnonKb = std::max(best.peakAnonKb, one.peakAnonKb);
    best.peakFileKb = std::max(best.peakFileKb, one.peakFileKb);
    best.floorSeconds = std::min(best.floorSeconds, one.floorSeconds);
    best.commitFloorSeconds = std::min(best.commitFloorSeconds, one.commitFloorSeconds);
    best.oneFlushFloorSeconds = std::min(best.oneFlushFloorSeconds, one.oneFlushFloorSeconds);
}

// With fork set, what the run allocates goes away with the child and does not weigh on later runs.
dbBenchFigures runStore(const std::string& name, const std::string& dir, uint32_t n, uint32_t smallTxns, bool fork) {
    if (!fork) return runHere(name, dir, n, smallTxns);
    int fds[2];
    if (pipe(fds) != 0) benchFail("pipe");
    // Pending output is written out before the fork, so the child does not inherit a copy of it in
    // its stdio buffers.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) benchFail("fork");
    if (pid == 0) {
        ::close(fds[0]);
        dbBenchFigures f = runHere(name, dir, n, smallTxns);
        // Raw bytes are enough because both sides are the same program; the struct must therefore
        // hold no pointers or owning members.
        const char* p = reinterpret_cast<const char*>(&f);
        size_t left = sizeof f;
        while (left > 0) {
            ssize_t w = ::write(fds[1], p, left);
            if (w <= 0) _exit(2);
            p += w;
            left -= size_t(w);
        }
        _exit(0);
    }
    ::close(fds[1]);
    dbBenchFigures f{};
    char* p = reinterpret_cast<char*>(&f);
    size_t got = 0;
    // A read may return part of the struct, hence the loop. The parent has closed its own write
    // end, so a child that dies early gives end of file here instead of a wait without end.
    while (got < sizeof f) {
        ssize_t r = ::read(fds[0], p + got, sizeof f - got);
        if (r <= 0) break;
        got += size_t(r);
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child after the pipe has been read, so a child still writing is not left blocked.
    waitpid(pid, &status, 0);
    // A short result is thrown away whole, and the message carries the raw wait status.
    if (got != sizeof f) {
        f = dbBenchFigures{};
        for (double& s : f.seconds) s = -1;
        snprintf(f.error, sizeof f.error, "the %s run ended abnormally (status %d)", name.c_str(), status);
    }
    return f;
}
