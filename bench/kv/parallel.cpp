// vilnor-parallel: readers in parallel on one database. Threads of one
// process reading one open database (1, 2, 4, 8 of them), four reader
// threads beside a writer thread that commits small transactions, and
// reader processes beside a writer process; on this engine and the peers,
// rounds of engines in turn. A read is a load of a random item (every
// field decoded and checked) and a lookup of its int key in the index.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kv.h"
#include "workload.h"

namespace {

struct Options {
    unsigned rounds = 3;
    uint32_t items = 200000;
    double seconds = 1.0;
    unsigned poolMiB = 64;
    // The speedup figures need a 1 among the thread counts, ahead of the counts they are wanted
    // for.
    std::vector<uint32_t> threads{1, 2, 4, 8}, processes{1, 2, 4, 8};
    std::vector<std::string> engines = kv::known();
    std::vector<std::string> parts{"threads", "writer", "processes"};
    std::string dir, json;
    bool fork = true;
};

// Engines whose database another process may read while one writes.
bool multiProcess(const std::string& e) { return e == "vilnor" || e == "sqlite" || e == "lmdb"; }

bool has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Reads until stop is set; reads counts them. A reader starts a new read
// transaction every 100 reads, so that it sees what was committed since.
void readLoop(kv::Session& s, uint32_t items, uint64_t seed, const std::atomic<bool>& stop,
              std::atomic<uint64_t>& reads) {
    // Each random number is mixed from the one before, so the seed alone fixes the order of the
    // items read.
    uint64_t x = seed, n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        // stop is looked at between batches, so up to 100 reads still run after it is set, and
        // they are counted.
        for (int k = 0; k < 100; k++) {
            x = benchdata::mix(x);
            uint32_t i = uint32_t(x % items);
            // The returned int is ignored because the writer may have changed it; the load itself
            // checks the other fields.
            s.load(i);
            s.find(i);
        }
        n += 100;
        s.refresh();
        // This thread is the counter's only writer, so a plain store of the running total is
        // enough.
        reads.store(n, std::memory_order_relaxed);
    }
}

// One small durable transaction after another: an item updated and
// committed; commits counts them.
void writeLoop(kv::Session& s, uint32_t items, uint64_t seed, const std::atomic<bool>& stop,
               std::atomic<uint64_t>& commits) {
    uint64_t x = seed, n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        x = benchdata::mix(x);
        s.begin();
        // The version grows with each commit, starting at 1, so a store does not write back the
        // populated version 0.
        s.store(uint32_t(x % items), uint32_t(n + 1));
        s.commit();
        commits.store(++n, std::memory_order_relaxed);
    }
}

// Reads in `readers` threads, with a writer thread beside them when
// writer is set, for the given time; returns reads/s and commits/s.
std::pair<double, double> threaded(kv::Engine& e, const Options& o, unsigned readers, bool writer, unsigned seed) {
    std::atomic<bool> stop{false};
    // Sized once and for all, since atomics cannot be moved by a growing vector.
    std::vector<std::atomic<uint64_t>> reads(readers);
    std::atomic<uint64_t> commits{0};
    std::vector<std::unique_ptr<kv::Session>> sessions;
    // Sessions are made here, before any thread starts, with the writer's last: index readers. A
    // session that cannot be made throws while there is still no thread to join.
    for (unsigned t = 0; t < readers + (writer ? 1 : 0); t++) sessions.push_back(e.session());
    std::vector<std::string> errors(sessions.size());
    std::vector<std::thread> pool;
    // ready and go form a starting gate: each thread reports in and spins until all are there, so
    // the cost of starting threads stays out of the measurement.
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    for (unsigned t = 0; t < sessions.size(); t++) {
        pool.emplace_back([&, t] {
            ready++;
            while (!go.load()) std::this_thread::yield();
            // An exception leaving a std::thread would end the program. It is kept as text
            // instead, and stop is set so that the other threads and the wait below end early.
            try {
                if (t < readers) readLoop(*sessions[t], o.items, seed * 1000 + t, stop, reads[t]);
                else writeLoop(*sessions[t], o.items, seed * 1000 + 999, stop, commits);
            } catch (const std::exception& x) {
                errors[t] = x.what();
                stop = true;
            }
        });
    }
    while (ready.load() < sessions.size()) std::this_thread::yield();
    // Read before the gate opens, so that all counted work falls within the measured time.
    double t0 = benchNow();
    go = true;
    while (!stop.load() && benchNow() - t0 < o.seconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (std::thread& t : pool) t.join();
    // Taken after the joins, because the batches finished after stop are in the counts as well.
    double elapsed = benchNow() - t0;
    // The sessions are gone before an error is thrown or the caller closes the engine.
    sessions.clear();
    for (const std::string& m : errors)
        if (!m.empty()) benchThrow(m);
    uint64_t total = 0;
    for (auto& r : reads) total += r.load();
    return {double(total) / elapsed, double(commits.load()) / elapsed};
}

// What the processes of one measurement share.
struct Shared {
    // This struct lies in memory mapped by several processes, so it holds plain atomics and arrays
    // and nothing that points to the heap of one process.
    std::atomic<int> ready, failed, unsupported;
    std::atomic<bool> go, stop;
    // One slot per reader process, so the number of readers must not exceed 64, the limit given to
    // --processes in main.
    std::atomic<uint64_t> reads[64];
    std::atomic<uint64_t> commits;
    // A fixed array, because the buffer of a std::string filled in a child would be invisible to
    // the parent.
    char message[256];
};

void childFailed(Shared* sh, const std::string& m, bool unsupported) {
    // fetch_add returns 0 to one caller only, so the first failure supplies the message and later
    // ones are just counted. Longer text is cut at 255 characters.
    if (sh->failed.fetch_add(1) == 0) snprintf(sh->message, sizeof sh->message, "%s", m.c_str());
    if (unsupported) sh->unsupported++;
}

// Reader processes beside a writer process on the database in dir (closed
// here). Returns reads/s and commits/s; unsupported is set when the engine
// refused a reader's open beside the writer.
std::pair<double, double> processes(kv::Engine& e, const std::string& dir, const Options& o, unsigned readers,
                                    unsigned seed, bool& unsupported, std::string& why) {
    // A shared anonymous mapping stays common to parent and children across fork, where ordinary
    // memory would become a private copy.
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) benchThrow("mmap failed");
    // The empty braces set every counter and flag to zero before the first child exists.
    Shared* sh = new (mem) Shared{};
    std::vector<pid_t> pids;
    // Output still buffered at the fork would be copied into each child, which could then print it
    // again.
    fflush(stdout);
    fflush(stderr);
    // In the parent this returns after noting the pid. The child never returns from it: it ends in
    // _exit, so it does not unwind into the caller and run destructors for objects that belong to
    // the parent.
    auto spawn = [&](bool writer, unsigned k) {
        pid_t pid = fork();
        if (pid < 0) benchThrow("fork failed");
        if (pid != 0) {
            pids.push_back(pid);
            return;
        }
        int rc = 0;
        try {
            if (writer) e.open(dir);
            else {
                try {
                    e.openReader(dir);
                } catch (const benchError& x) {
                    // A refused open is an answer and not a crash: it is marked unsupported, and
                    // the exit code 0 keeps the parent from adding an abnormal end to it.
                    childFailed(sh, x.what(), true);
                    _exit(0);
                }
            }
            std::unique_ptr<kv::Session> s = e.session();
            // Reported only once the session exists. The wait that follows also watches stop, so a
            // child is released when another one fails before the start.
            sh->ready++;
            while (!sh->go.load() && !sh->stop.load()) usleep(100);
            if (writer) writeLoop(*s, o.items, seed * 1000 + 999, sh->stop, sh->commits);
            else readLoop(*s, o.items, seed * 1000 + k, sh->stop, sh->reads[k]);
            // Session before engine, as everywhere, since the session may hold a transaction on
            // the open database.
            s.reset();
            e.close();
        } catch (const std::exception& x) {
            childFailed(sh, x.what(), false);
            rc = 1;
        }
        _exit(rc);
    };
    // ready reaches 1 through the writer alone, which is what the wait below relies on.
    spawn(true, 0);
    // The writer has the database open before any reader tries.
    while (sh->ready.load() < 1 && sh->failed.load() == 0) usleep(200);
    // No further readers are started once one process has failed.
    for (unsigned k = 0; k < readers && sh->failed.load() == 0; k++) spawn(false, k);
    while (sh->ready.load() < int(readers) + 1 && sh->failed.load() == 0) usleep(200);
    double t0 = benchNow();
    if (sh->failed.load() == 0) {
        // go is set only when all readers and the writer are ready, so the measured time begins
        // with every process in place.
        sh->go = true;
        while (sh->failed.load() == 0 && benchNow() - t0 < o.seconds) usleep(5000);
    }
    // Set on failure too, as children still waiting for go would otherwise never end and waitpid
    // would block.
    sh->stop = true;
    double elapsed = benchNow() - t0;
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        // Catches a child killed by a signal, which could not report for itself. One that exited
        // with 1 has already left its message, and this later one does not replace it.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) childFailed(sh, "a process ended abnormally", false);
    }
    unsupported = sh->unsupported.load() > 0;
    // Copied into the caller's string before the mapping is taken down.
    why = sh->message;
    if (unsupported) {
        // Refused only beside the writer: without one, the same open works.
        try {
            // All children have ended by now, so this open runs with no writer beside it. If it
            // fails as well, the refusal is treated as an error and thrown below.
            e.openReader(dir);
            e.close();
        } catch (const benchError& x) {
            unsupported = false;
            sh->failed++;
            why = std::string("a reader cannot open the database even without a writer: ") + x.what();
        }
    }
    uint64_t total = 0;
    for (unsigned k = 0; k < readers; k++) total += sh->reads[k].load();
    double r = double(total) / elapsed, c = double(sh->commits.load()) / elapsed;
    // A refused open raises failed and unsupported alike, so failed counts as an error only when
    // unsupported is not set.
    bool failed = sh->failed.load() > 0 && !unsupported;
    sh->~Shared();
    munmap(mem, sizeof(Shared));
    if (failed) benchThrow(why);
    return {r, c};
}

// One round of one engine on a fresh database: the thread parts use the engine opened here, while
// the process part needs it closed and opens it again in each child. The round number goes into
// the seeds, so rounds read different items. With round 1 and 4 threads the seed is 104 and the
// readers start from 104000 to 104003.
void runRound(const std::string& name, const Options& o, unsigned round, benchFigures& f) {
    benchScratch scratch(o.dir);
    std::unique_ptr<kv::Engine> e(kv::make(name, o.poolMiB));
    e->open(scratch.path());
    // The int index is built here because every read also calls find.
    e->populate(o.items, true);
    if (has(o.parts, "threads")) {
        double one = 0;
        for (uint32_t t : o.threads) {
            double r = threaded(*e, o, t, false, round * 100 + t).first;
            f["threads." + std::to_string(t)] = r;
            if (t == 1) one = r;
            // Written only after the run with one thread: 100000 reads/s with 1 and 190000 with 2
            // give 1.9. The list 2,4 gives no speedup at all.
            if (one > 0) f["speedup." + std::to_string(t)] = r / one;
        }
    }
    if (has(o.parts, "writer")) {
        // The same four readers without a writer, measured in the same round just before, are the
        // base for writer.kept: 80000 reads/s beside the writer against 100000 alone make 80 %.
        double alone = threaded(*e, o, 4, false, round * 100 + 50).first;
        auto [reads, commits] = threaded(*e, o, 4, true, round * 100 + 51);
        f["writer.alone"] = alone;
        f["writer.reads"] = reads;
        f["writer.kept"] = 100 * reads / alone;
        f["writer.commits"] = commits;
    }
    // Closed before any fork, so that no child inherits an open database; each one opens its own.
    e->close();
    if (has(o.parts, "processes") && multiProcess(name)) {
        for (uint32_t p : o.processes) {
            bool unsupported = false;
            std::string why;
            auto [reads, commits] = processes(*e, scratch.path(), o, p, round * 100 + 70 + p, unsupported, why);
            std::string k = "processes." + std::to_string(p);
            if (unsupported) {
                // Marks both figures as not available in place of values, and the loop goes on
                // with the next number of processes.
                f["note:" + k + ".reads"] = 1;
                f["note:" + k + ".commits"] = 1;
                fprintf(stderr,
                        "vilnor-parallel: %s, %u reader processes beside a writer: not supported by this build (%s)\n",
                        name.c_str(), p, why.c_str());
                continue;
            }
            f[k + ".reads"] = reads;
            f[k + ".commits"] = commits;
        }
    }
}

void usage() {
    printf(
        "usage: vilnor-parallel [options]\n"
        "  --rounds R          rounds over all engines, in turn (default 3)\n"
        "  --engines LIST      a subset of the engines of this build (default all)\n"
        "  --items N           items in the database (default 200000)\n"
        "  --seconds S         length of each measurement (default 1)\n"
        "  --threads LIST      reader threads (default 1,2,4,8)\n"
        "  --processes LIST    reader processes beside the writer process (default 1,2,4,8, at most 64)\n"
        "  --only LIST         a subset of threads,writer,processes\n"
        "  --pool-mib M        this engine's page pool (default 64, the peers' cache)\n"
        "  --dir DIR           where the files go (default: the working directory)\n"
        "  --json FILE         also write the figures as JSON (- for standard output)\n"
        "  --no-fork           run the engines in this process\n");
}

}  // namespace

// Parses the options, declares a row for each figure that runRound may set, runs the rounds and
// prints. The row keys are built from the same lists of threads and processes as the figures, and
// the two spellings must stay equal.
int main(int argc, char** argv) {
    Options o;
    benchArgs a(argc, argv, "vilnor-parallel");
    while (a.next()) {
        if (a.is("--rounds")) o.rounds = a.count(1, 100);
        else if (a.is("--items")) o.items = a.count(1, 100000000);
        else if (a.is("--pool-mib")) o.poolMiB = a.count(1, 3072);
        else if (a.is("--seconds")) o.seconds = a.number(0, 3600);
        else if (a.is("--threads")) o.threads = a.counts(256);
        else if (a.is("--processes")) o.processes = a.counts(64);
        else if (a.is("--engines")) o.engines = benchEngines("vilnor-parallel", a.value(), kv::known());
        else if (a.is("--only"))
            o.parts = benchEngines("vilnor-parallel", a.value(), {"threads", "writer", "processes"});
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
    benchReport report("vilnor-parallel", o.engines, "vilnor");
    std::string n = std::to_string(o.items);
    if (has(o.parts, "threads")) {
        std::string s = "Reader threads on one open database of " + n + " items (a read: a load and an index lookup)";
        for (uint32_t t : o.threads)
            report.row(s, "threads." + std::to_string(t),
                       std::to_string(t) + (t == 1 ? " thread" : " threads") + ", reads/s", benchKind::rate);
        for (uint32_t t : o.threads)
            if (t != 1)
                report.row(s, "speedup." + std::to_string(t), "speedup, " + std::to_string(t) + " threads",
                           benchKind::figure, "x");
    }
    if (has(o.parts, "writer")) {
        std::string s = "4 reader threads beside a writer thread committing one small update a transaction";
        report.row(s, "writer.alone", "reads/s, no writer", benchKind::rate);
        report.row(s, "writer.reads", "reads/s, beside the writer", benchKind::rate);
        report.row(s, "writer.kept", "reads kept beside the writer", benchKind::figure, "%");
        report.row(s, "writer.commits", "commits/s of the writer", benchKind::rate);
    }
    if (has(o.parts, "processes")) {
        std::string s = "Reader processes beside a writer process committing one small update a transaction";
        for (uint32_t p : o.processes) {
            std::string k = "processes." + std::to_string(p);
            std::string l = std::to_string(p) + (p == 1 ? " reader" : " readers");
            report.row(s, k + ".reads", l + ": reads/s", benchKind::rate);
            report.row(s, k + ".commits", l + ": commits/s", benchKind::rate);
        }
    }
    // The round number is passed on here, as runRound derives its seeds from it.
    benchRounds(report, "vilnor-parallel", o.engines, o.rounds, o.fork,
                [&](const std::string& name, unsigned r, benchFigures& f) { runRound(name, o, r, f); });
    char line[200];
    snprintf(line, sizeof line,
             "each figure: %.1f s of reads; readers start a new read transaction every 100 reads; the writer "
             "updates a random item per commit.",
             o.seconds);
    report.setting(line);
    report.setting(
        "reader processes: only engines whose database other processes may read beside a writer (vilnor, sqlite, "
        "lmdb).");
    // Made for the settings line alone and never opened.
    for (const std::string& name : o.engines) {
        std::unique_ptr<kv::Engine> e(kv::make(name, o.poolMiB));
        report.setting(e->settings());
    }
    return benchFinish(report, machine, o.json);
}
