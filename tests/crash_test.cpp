// Power loss at every write and flush of a workload, on a disk with a
// volatile write cache: whatever subset of the unflushed writes survives, in
// whatever order, with one of them possibly torn at a sector boundary, the
// reopened database holds exactly the last durable commit or the one that
// was in progress, passes the verifier, and takes a new transaction. Commits
// flush once (page 0 with its trailer) or twice; a reader that takes page 0
// without checking the trailer recovers only the second kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "kit/crash.h"
#include "kit/errors.h"
#include "vilnor.h"

namespace {

using namespace vt;

constexpr size_t maxExhaustivePending = 9;

bool overlap(const PendingWrite& a, const PendingWrite& b) {
    return a.pos < b.pos + b.data.size() && b.pos < a.pos + a.data.size();
}

// Every subset of the pending writes (in write order, and in reverse order
// where writes overlap), and every single write torn at sector boundaries
// with all or none of the others.
void exhaustiveSurvivors(const CrashDisk& disk, const std::vector<const Model*>& acceptable, const std::string& where,
                         Figures& figures, const DbOptions& reader) {
    const auto& pending = disk.pendingWrites();
    size_t p = pending.size();
    auto check = [&](std::vector<size_t> order, const std::string& name) {
        checkSurvivor(disk.survivor(order), acceptable, where + name, figures, reader);
        bool overlapping = false;
        for (size_t i = 0; i < order.size() && !overlapping; i++)
            for (size_t j = i + 1; j < order.size() && !overlapping; j++)
                overlapping = overlap(pending[order[i]], pending[order[j]]);
        if (overlapping) {
            std::reverse(order.begin(), order.end());
            checkSurvivor(disk.survivor(order), acceptable, where + " reversed" + name, figures, reader);
        }
    };
    if (p <= maxExhaustivePending) {
        for (uint32_t mask = 0; mask < (1u << p); mask++) {
            std::vector<size_t> order;
            for (size_t i = 0; i < p; i++)
                if (mask & (1u << i)) order.push_back(i);
            check(order, " subset " + std::to_string(mask));
        }
    } else {
        // Too many for every subset: each write alone, all but each one,
        // and random subsets.
        figures.sampledPoints++;
        std::mt19937 rng{uint32_t(p)};
        for (size_t i = 0; i < p; i++) {
            std::vector<size_t> allBut;
            for (size_t j = 0; j < p; j++)
                if (j != i) allBut.push_back(j);
            check({i}, " only " + std::to_string(i));
            check(allBut, " all but " + std::to_string(i));
        }
        for (int n = 0; n < 128; n++) {
            std::vector<size_t> order;
            for (size_t i = 0; i < p; i++)
                if (rng() % 2) order.push_back(i);
            check(order, " random subset");
        }
    }
    for (size_t t = 0; t < p; t++) {
        size_t sectors = pending[t].data.size() / CrashDisk::sectorSize;
        // Torn after the first sector (page 0: the header is in it), in the
        // middle of the first page, and after its last sector.
        for (size_t s : {size_t(1), size_t(4), size_t(7)}) {
            if (s >= sectors) break;
            TornWrite torn{t, s};
            std::vector<size_t> all;
            for (size_t i = 0; i < p; i++)
                if (i != t) all.push_back(i);
            figures.tornImages += 2;
            checkSurvivor(disk.survivor({}, &torn), acceptable, where + " torn alone", figures, reader);
            checkSurvivor(disk.survivor(all, &torn), acceptable, where + " torn with all", figures, reader);
        }
    }
}

bool growIndex(Workload& w) {
    uint32_t capacity = w.db->workingRoot().indexSize;
    while (w.db->workingRoot().indexSize == capacity)
        if (!w.allocateBurst()) return false;
    return true;
}

void report(const char* name, const Figures& f) {
    printf(
        "%s: %llu crash points (%llu with more than %zu pending writes, their subsets sampled), %llu surviving "
        "images (%llu with a torn write), %llu violations\n",
        name, (unsigned long long)f.crashPoints, (unsigned long long)f.sampledPoints, maxExhaustivePending,
        (unsigned long long)f.images, (unsigned long long)f.tornImages, (unsigned long long)f.violations);
    for (const std::string& v : f.firstViolations) printf("  %s\n", v.c_str());
}

std::vector<Step> smallWorkload() {
    return {
        step("open", true),   step("storeNew"),
        step("storeNew"),     step("allocatePage"),
        step("allocate"),     step("commit", true),
        step("update"),       step("updatePage"),
        step("setRoot"),      step("storeThroughExports"),
        step("commit", true), step("deallocate"),
        step("freePage"),     step("storeNew"),
        step("commit", true), step("close", true),
        step("open"),         step("setRoot"),
        step("commit", true), step("storeNew"),
        step("rollback"),     step("update"),
        step("close", true),
    };
}

// The index grows, is rolled back, grows again and is committed.
std::vector<Step> growthWorkload() {
    return {
        step("open", true),
        step("storeNew"),
        step("allocatePage"),
        step("commit", true),
        {"growIndex", growIndex, false},
        step("updatePage"),
        step("rollback"),
        {"growIndex", growIndex, false},
        step("storeNew"),
        step("commit", true),
        step("update"),
        step("close", true),
    };
}

bool storeMany(Workload& w) {
    for (int i = 0; i < 40; i++)
        if (!w.storeNew()) return false;
    return true;
}

// Commits the open transaction, as compaction itself does first, then
// compacts: the state the host sees is the same before and after.
bool compact(Workload& w) {
    if (!w.commit()) return false;
    clearErrors();
    if (vilnor_compact(w.db.get(), nullptr, nullptr) > 0 && reportedErrors().empty()) return true;
    w.failure = "compaction failed";
    return false;
}

// Most records freed, then compaction: the moves of records, tree pages,
// bitmap pages and both index copies, the new size and the cut.
std::vector<Step> compactionWorkload() {
    return {
        step("open", true),
        {"storeMany", storeMany, false},
        step("allocatePage"),
        step("commit", true),
        {"storeMany", storeMany, false},
        step("updatePage"),
        step("commit", true),
        {"deallocateAllBut", [](Workload& w) { return w.deallocateAllBut(4); }, false},
        step("commit", true),
        {"compact", compact, true},
        step("update"),
        step("close", true),
    };
}

// Power fails before every call of the workload in turn, and every image
// that may survive is checked; reader opens them.
Figures everyCrashPoint(uint32_t seed, const std::vector<Step>& steps, const DbOptions& writer,
                        const DbOptions& reader) {
    Figures figures;
    uint64_t total = 0;
    crashRun(
        seed, steps, CrashDisk::never, [](const CrashDisk&, const std::vector<const Model*>&) {}, &total, {}, writer);
    EXPECT_GT(total, 20u);
    for (uint64_t k = 0; k <= total; k++) {
        figures.crashPoints++;
        crashRun(
            seed, steps, k,
            [&](const CrashDisk& disk, const std::vector<const Model*>& acceptable) {
                exhaustiveSurvivors(disk, acceptable, "crash before call " + std::to_string(k), figures, reader);
            },
            nullptr, {}, writer);
    }
    return figures;
}

// The parameter: flushes per commit.
class Crash : public ::testing::TestWithParam<int> {
protected:
    DbOptions writer() const { return crashOptions(GetParam()); }
    DbOptions reader() const {
        DbOptions o;
        o.commitFlushes = GetParam();
        return o;
    }
    std::string label(const char* name) const {
        return std::string(name) + (GetParam() == 1 ? ", one flush" : ", two flushes");
    }
};

TEST_P(Crash, EveryCrashPointOfASmallWorkload) {
    Figures f = everyCrashPoint(11, smallWorkload(), writer(), reader());
    report(label("small workload").c_str(), f);
    EXPECT_EQ(f.violations, 0u);
}

TEST_P(Crash, EveryCrashPointOfACompaction) {
    Figures f = everyCrashPoint(13, compactionWorkload(), writer(), reader());
    report(label("compaction").c_str(), f);
    EXPECT_EQ(f.violations, 0u);
}

TEST_P(Crash, EveryCrashPointOfIndexGrowth) {
    Figures f = everyCrashPoint(12, growthWorkload(), writer(), reader());
    report(label("index growth").c_str(), f);
    EXPECT_EQ(f.violations, 0u);
}

// Random steps; power fails at sampled calls and sampled subsets of the
// pending writes survive.
void sampledCrashPoints(const std::string& name, uint32_t seed, int nSteps, bool mixed, const DbOptions& writer,
                        const DbOptions& reader) {
    auto configure = [mixed](Workload& w) { w.mixed = mixed; };
    std::vector<Step> steps;
    uint64_t total = 0;
    std::map<std::string, unsigned> counts;
    ASSERT_NO_FATAL_FAILURE(randomScript(seed, nSteps, configure, steps, total, &counts, writer));
    ASSERT_GT(total, 200u);
    if (mixed) {
        EXPECT_GT(counts["indexInsertBulk"], 0u);
        EXPECT_GT(counts["gcReleased"], 0u);
    }
    std::mt19937 rng(seed);
    Figures figures;
    const int crashPoints = 120, samples = 12;
    for (int n = 0; n < crashPoints; n++) {
        uint64_t k = rng() % (total + 1);
        figures.crashPoints++;
        crashRun(
            seed, steps, k,
            [&](const CrashDisk& disk, const std::vector<const Model*>& acceptable) {
                sampledSurvivors(disk, acceptable, "crash before call " + std::to_string(k), rng, samples, figures,
                                 reader);
            },
            nullptr, configure, writer);
    }
    report(name.c_str(), figures);
    printf("%s: %llu writes and flushes in all; commits flushed once %u, twice %u\n", name.c_str(),
           (unsigned long long)total, counts["commitFlushedOnce"], counts["commitFlushedTwice"]);
    if (writer.commitFlushes == 1) {
        EXPECT_GT(counts["commitFlushedOnce"], 0u);
    }
    EXPECT_EQ(figures.violations, 0u);
}

TEST_P(Crash, SampledCrashPointsOfALargerWorkload) {
    sampledCrashPoints(label("larger workload"), 23, 300, false, writer(), reader());
}

// Records with references, index changes that split and merge tree pages,
// clears, drops and collections.
TEST_P(Crash, SampledCrashPointsOfAMixedWorkload) {
    sampledCrashPoints(label("mixed workload"), 29, 300, true, writer(), reader());
}

INSTANTIATE_TEST_SUITE_P(CommitFlushes, Crash, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "One" : "Two"; });

// A reader of the format that takes the root page 0 names, without checking
// the trailer: after a crash inside a commit that flushed once it may take
// a root whose pages never reached the disk, and the crash tests see it;
// commits that flush twice it recovers as well as the engine does.
TEST(CrashReaderWithoutTrailerCheck, FailsOneFlushCommitsAndRecoversTwoFlushCommits) {
    DbOptions trusting;
    trusting.openAttributes = dbDatabase::trustCommitTrailer;
    for (int flushes : {1, 2}) {
        trusting.commitFlushes = flushes;
        Figures small = everyCrashPoint(11, smallWorkload(), crashOptions(flushes), trusting);
        Figures growth = everyCrashPoint(12, growthWorkload(), crashOptions(flushes), trusting);
        std::string mode = flushes == 1 ? ", one flush, trailer not checked" : ", two flushes, trailer not checked";
        report(("small workload" + mode).c_str(), small);
        report(("index growth" + mode).c_str(), growth);
        if (flushes == 1) {
            EXPECT_GT(small.violations, 0u);
            EXPECT_GT(growth.violations, 0u);
        } else {
            EXPECT_EQ(small.violations, 0u);
            EXPECT_EQ(growth.violations, 0u);
        }
    }
}

}  // namespace
