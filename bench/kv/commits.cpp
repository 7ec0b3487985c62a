// vilnor-commits: durable commits on a populated database. Small
// transactions (one new small item each), a mixed load (80 % loads, 20 %
// updates, a commit every 100 operations), and 1 MiB values; for every
// engine the bytes, write calls, dirtied pages and flushes per commit
// (this process's write counters and its flush calls, background threads
// included) and the floor of its commit: a pwritev of as many pages as it
// wrote plus one fdatasync, on the same file system.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/uio.h>
#include <unistd.h>

#include "kv.h"
#include "synccount.h"
#include "workload.h"

namespace {

// Defaults for a run without options. usage() spells the same numbers out as text, so a change
// here needs one there too. poolMiB reaches the vilnor engine alone, since kv::make does not pass
// it to the others.
struct Options {
    unsigned rounds = 3;
    uint32_t items = 200000, smallTxns = 2000, mixedOps = 20000, largeValues = 32;
    unsigned poolMiB = 64;
    std::vector<std::string> engines = kv::known();
    std::vector<std::string> parts{"small", "mixed", "large"};
    std::string dir, json;
    bool fork = true;
};

bool has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// This process's write counters (/proc/self/io) and flush calls.
struct Io {
    // The counters run from the start of the process, so one reading means nothing by itself:
    // runRound takes one before and one after a load, and perCommit divides the difference. When
    // /proc/self/io cannot be read, bytes and calls stay 0.
    uint64_t bytes = 0, calls = 0, flushes = 0;
    static Io now() {
        Io io;
        std::ifstream in("/proc/self/io");
        std::string key;
        uint64_t v;
        // The file holds one name with a colon and one number per line, so reading pairs by
        // whitespace is enough, and the loop ends at end of file.
        while (in >> key >> v) {
            if (key == "wchar:") io.bytes = v;
            else if (key == "syscw:") io.calls = v;
        }
        io.flushes = benchFlushCalls.load();
        return io;
    }
};

// Figures per commit between two readings of the counters.
void perCommit(benchFigures& f, const std::string& prefix, const Io& a, const Io& b, uint64_t commits) {
    // a must be the earlier reading, as the differences are unsigned, and commits must not be 0.
    // For example, 40,960,000 bytes over 2000 commits give 20480 bytes and 5 pages a commit. Pages
    // need not come out whole.
    double n = double(commits);
    f[prefix + ".bytes"] = double(b.bytes - a.bytes) / n;
    f[prefix + ".calls"] = double(b.calls - a.calls) / n;
    f[prefix + ".pages"] = double(b.bytes - a.bytes) / 4096 / n;
    f[prefix + ".flushes"] = double(b.flushes - a.flushes) / n;
}

// Seconds per commit of the least a commit of `pages` pages needs: one
// pwritev of the pages over pages already in the file, then fdatasync.
double floorSeconds(const std::string& dir, uint32_t pages, uint32_t count) {
    std::string path = dir + "/floor";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) benchThrow("cannot create " + path);
    std::vector<char> buf(size_t(pages) * 4096, 'f');
    std::vector<iovec> iov(pages);
    // Entry p covers page p of the one buffer, so a single pwritev gathers them all and its result
    // can be compared with the buffer's size.
    for (uint32_t p = 0; p < pages; p++) iov[p] = {buf.data() + size_t(p) * 4096, 4096};
    // This untimed write gives the file its full size first. The timed writes then replace
    // existing pages, and their fdatasync does not have to make a growing file durable as well.
    bool good = pwritev(fd, iov.data(), int(pages), 0) == ssize_t(buf.size()) && fsync(fd) == 0;
    double s = benchTimed([&] {
        for (uint32_t i = 0; i < count && good; i++) {
            // One byte changes each time, so that two writes in a row never carry identical
            // contents.
            buf[0] = char(i);
            good = pwritev(fd, iov.data(), int(pages), 0) == ssize_t(buf.size()) && fdatasync(fd) == 0;
        }
    });
    ::close(fd);
    // The file goes before the result is checked, so a failed write or flush leaves nothing behind
    // when benchThrow is reached.
    unlink(path.c_str());
    if (!good) benchThrow("floor: write or flush failed");
    return s / count;
}

// The bytes of large value k, and a check of a loaded one that samples
// a word of every 4 KiB.
uint64_t largeWord(uint32_t k, size_t w) { return benchdata::mix(uint64_t(k) << 32 | w); }
// Each of the 131072 words is a function of the key in the upper 32 bits and the word's index in
// the lower ones: key 3 and word 512 mix 0x300000200. Any word can thus be computed alone, and
// checkLarge needs no copy of the value.
std::string largeValue(uint32_t k) {
    std::string v(1 << 20, 0);
    for (size_t w = 0; w < v.size() / 8; w++) {
        uint64_t x = largeWord(k, w);
        memcpy(&v[w * 8], &x, 8);
    }
    return v;
}
void checkLarge(uint32_t k, const std::string& v) {
    // The size comes first because the loop below takes its bound from it: a truncated value would
    // otherwise pass with fewer samples.
    if (v.size() != 1 << 20) benchThrow("large value " + std::to_string(k) + " has the wrong size");
    // 512 words of 8 bytes make 4096 bytes, so 256 words of each value are compared. The words
    // between the samples are not looked at.
    for (size_t w = 0; w < v.size() / 8; w += 512) {
        uint64_t x;
        memcpy(&x, &v[w * 8], 8);
        if (x != largeWord(k, w)) benchThrow("large value " + std::to_string(k) + " read back wrong");
    }
}

// Runs the chosen parts in turn on one fresh database and through one session. The order of the
// declarations matters when something throws: the session is destroyed before the engine, and the
// engine before the scratch directory. The small part adds ids from o.items up, so the mixed part
// still finds its own items at version 0.
void runRound(const std::string& name, const Options& o, benchFigures& f) {
    benchScratch scratch(o.dir);
    std::unique_ptr<kv::Engine> e(kv::make(name, o.poolMiB));
    e->open(scratch.path());
    // No int index is built, since no part here calls find.
    e->populate(o.items, false);
    // The commits are measured on a database that was closed and opened again, not on whatever
    // state the bulk load left in the open engine.
    e->close();
    e->open(scratch.path());
    std::unique_ptr<kv::Session> s = e->session();

    if (has(o.parts, "small")) {
        Io a = Io::now();
        double t = benchTimed([&] {
            for (uint32_t k = 0; k < o.smallTxns; k++) {
                s->begin();
                // These ids lie just past the populated ones, so each store adds an item and
                // replaces none: 200000 to 201999 with the defaults.
                s->store(o.items + k, 0);
                s->commit();
            }
        });
        Io b = Io::now();
        // A spot check that the commits arrived, placed after the second reading so that neither
        // the time nor the counters include it. With 2000 transactions it loads 21 items, the last
        // for k = 1940.
        for (uint32_t k = 0; k < o.smallTxns; k += 97) s->load(o.items + k);
        f["small.rate"] = o.smallTxns / t;
        f["small.latency"] = t / o.smallTxns;
        perCommit(f, "small", a, b, o.smallTxns);
        // perCommit must have run, as it sets small.bytes. 5000 bytes a commit round up to 2
        // pages, and the floor writes at least one page even when the counters show no bytes.
        uint32_t pages = std::max<uint32_t>(1, uint32_t(std::ceil(f["small.bytes"] / 4096)));
        f["small.floor"] = floorSeconds(scratch.path(), pages, std::min<uint32_t>(o.smallTxns, 1000));
        // A latency of 2 ms over a floor of 0.5 ms gives 4. Both figures must be set by now.
        f["small.overfloor"] = f["small.latency"] / f["small.floor"];
    }
    if (has(o.parts, "mixed")) {
        // The seed is fixed, so every engine and every round gets the same sequence of operations.
        uint64_t x = 12345, commits = 0;
        // The version each item must have: populate wrote 0 and each store below adds one. Loads
        // are compared inside the open transaction too, so a session has to see its own
        // uncommitted stores.
        std::vector<uint32_t> version(o.items, 0);
        int64_t sum = 0;
        Io a = Io::now();
        double t = benchTimed([&] {
            // Work comes in whole hundreds, so 250 operations run as 300 with 3 commits. The rate
            // uses sum, the number really done.
            for (uint32_t op = 0; op < o.mixedOps; op += 100) {
                s->begin();
                for (uint32_t k = 0; k < 100; k++) {
                    x = benchdata::mix(x);
                    // The item comes from other bits than the choice between store and load. With
                    // x % 200000 instead, an x divisible by 5 would give an item divisible by 5,
                    // so updates would hit those items alone and loads the rest.
                    uint32_t i = uint32_t((x >> 8) % o.items);
                    if (x % 5 == 0) s->store(i, ++version[i]);
                    else if (s->load(i) != kv::itemInt(i, version[i]))
                        benchThrow("mixed load: item " + std::to_string(i) + " at the wrong version");
                    sum++;
                }
                s->commit();
                commits++;
            }
        });
        Io b = Io::now();
        f["mixed.rate"] = double(sum) / t;
        perCommit(f, "mixed", a, b, commits);
    }
    if (has(o.parts, "large")) {
        std::vector<std::string> values;
        // The values are built before the clock starts and are all held in memory at once: 32 MiB
        // by default, 4 GiB at the largest --large.
        for (uint32_t k = 0; k < o.largeValues; k++) values.push_back(largeValue(k));
        f["large.store"] = o.largeValues / benchTimed([&] {
                               for (uint32_t k = 0; k < o.largeValues; k++) s->storeBlob(k, values[k]);
                           });
        std::string out;
        std::vector<uint32_t> order;
        // Each value is loaded four times, 128 loads for 32 values, in a shuffled order whose
        // fixed seed makes it the same for every engine.
        for (int pass = 0; pass < 4; pass++)
            for (uint32_t k = 0; k < o.largeValues; k++) order.push_back(k);
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        // Moves the session to the latest commit before the loads begin.
        s->refresh();
        // The sampled check is part of the timed work. out is reused, so its buffer can serve the
        // next load.
        double t = benchTimed([&] {
            for (uint32_t k : order) {
                s->loadBlob(k, out);
                checkLarge(k, out);
            }
        });
        f["large.load"] = double(order.size()) / t;
    }
    // The session goes first, as it may still hold a transaction on the database that close shuts.
    s.reset();
    e->close();
}

void usage() {
    printf(
        "usage: vilnor-commits [options]\n"
        "  --rounds R          rounds over all engines, in turn (default 3)\n"
        "  --engines LIST      a subset of the engines of this build (default all)\n"
        "  --items N           items in the database before the commits (default 200000)\n"
        "  --small-txns K      small transactions (default 2000)\n"
        "  --mixed-ops K       operations of the mixed load (default 20000)\n"
        "  --large K           1 MiB values (default 32)\n"
        "  --only LIST         a subset of small,mixed,large\n"
        "  --pool-mib M        this engine's page pool (default 64, the peers' cache)\n"
        "  --dir DIR           where the files go (default: the working directory; not tmpfs)\n"
        "  --json FILE         also write the figures as JSON (- for standard output)\n"
        "  --no-fork           run the engines in this process\n");
}

}  // namespace

// Rows are declared before the rounds run, and their keys must be spelled as runRound stores them
// in f, or a figure and its row will not meet.
int main(int argc, char** argv) {
    Options o;
    benchArgs a(argc, argv, "vilnor-commits");
    while (a.next()) {
        if (a.is("--rounds")) o.rounds = a.count(1, 100);
        else if (a.is("--items")) o.items = a.count(1, 100000000);
        else if (a.is("--small-txns")) o.smallTxns = a.count(1, 10000000);
        else if (a.is("--mixed-ops")) o.mixedOps = a.count(1, 100000000);
        else if (a.is("--large")) o.largeValues = a.count(1, 4096);
        else if (a.is("--pool-mib")) o.poolMiB = a.count(1, 3072);
        else if (a.is("--engines")) o.engines = benchEngines("vilnor-commits", a.value(), kv::known());
        else if (a.is("--only")) o.parts = benchEngines("vilnor-commits", a.value(), {"small", "mixed", "large"});
        else if (a.is("--dir")) o.dir = a.value();
        else if (a.is("--json")) o.json = a.value();
        else if (a.is("--no-fork")) o.fork = false;
        else if (a.is("-h") || a.is("--help")) {
            usage();
            return 0;
        } else a.unknown(usage);
    }
    // The directory is settled first, since the machine description, and with it the tmpfs
    // warning, depends on where the files will lie.
    o.dir = benchDirectory(o.dir);
    dbBenchMachine machine = describeMachine(o.dir);
    if (machine.fileSystem == "tmpfs")
        fprintf(stderr, "vilnor-commits: warning: %s is tmpfs; durable commits cost nothing there\n", o.dir.c_str());
    benchReport report("vilnor-commits", o.engines, "vilnor");
    std::string n = std::to_string(o.items);
    // p must be the prefix that runRound hands to perCommit, as the two build the same four keys.
    auto amplification = [&](const std::string& s, const std::string& p) {
        report.row(s, p + ".bytes", "  bytes written per commit", benchKind::figure, "B");
        report.row(s, p + ".calls", "  write calls per commit", benchKind::figure);
        report.row(s, p + ".pages", "  pages written per commit", benchKind::figure);
        report.row(s, p + ".flushes", "  flushes per commit", benchKind::figure);
    };
    if (has(o.parts, "small")) {
        std::string s = std::to_string(o.smallTxns) + " small transactions on a database of " + n +
                        " items (one new item a commit)";
        report.row(s, "small.rate", "commits/s", benchKind::rate);
        report.row(s, "small.latency", "commit latency", benchKind::time);
        report.row(s, "small.floor", "  floor: its pages, one fdatasync", benchKind::time);
        report.row(s, "small.overfloor", "  latency / floor", benchKind::figure, "x");
        amplification(s, "small");
    }
    if (has(o.parts, "mixed")) {
        std::string s =
            "Mixed load, " + std::to_string(o.mixedOps) + " operations: 80 % loads, 20 % updates, a commit every 100";
        report.row(s, "mixed.rate", "operations/s", benchKind::rate);
        amplification(s, "mixed");
    }
    if (has(o.parts, "large")) {
        std::string s = std::to_string(o.largeValues) + " values of 1 MiB";
        report.row(s, "large.store", "store, a durable commit each, /s", benchKind::rate);
        report.row(s, "large.load", "load into a host buffer, /s", benchKind::rate);
    }
    benchRounds(report, "vilnor-commits", o.engines, o.rounds, o.fork,
                [&](const std::string& name, unsigned, benchFigures& f) { runRound(name, o, f); });
    report.setting(
        "per commit: bytes and write calls from /proc/self/io (wchar, syscw), pages = bytes / 4096 (write_bytes, "
        "the pages dirtied, is no guide here:");
    report.setting("  this kernel counts a whole file's 256 KiB for a one-page rewrite and fdatasync),");
    report.setting(
        "  flushes from this process's fdatasync, fsync and msync calls; background threads of an engine "
        "count in all four.");
    report.setting(
        "floor: as many 4096-byte pages as the engine's bytes per commit, written over themselves with one "
        "pwritev, then fdatasync.");
    // These engines are made for their settings line and never opened, so settings() and the
    // destructor have to work without open.
    for (const std::string& name : o.engines) {
        std::unique_ptr<kv::Engine> e(kv::make(name, o.poolMiB));
        report.setting(e->settings());
    }
    return benchFinish(report, machine, o.json);
}
