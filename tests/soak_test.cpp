// Soak: random mixed workloads (records with references, index changes that
// split and merge pages, collections, rollbacks and reopens) against the
// model, seed after seed until a time budget is spent. Each seed runs twice:
// once compared with the model after every step, and once on a disk that
// loses power at random calls, with sampled surviving images checked. Odd
// seeds commit with one flush, even seeds with two.
//
// VILNOR_SOAK_SECONDS is the budget (default 5, so a plain test run stays
// short); VILNOR_SOAK_SEED the first seed (default 1). At least one seed runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kit/crash.h"

namespace {

using namespace vt;

constexpr int modelSteps = 600;
constexpr int crashSteps = 250;
constexpr int crashPointsPerSeed = 3;
constexpr int survivorsPerPoint = 6;

unsigned long envNumber(const char* name, unsigned long fallback) {
    const char* v = getenv(name);
    return v && *v ? strtoul(v, nullptr, 10) : fallback;
}

void configure(Workload& w) { w.mixed = true; }

DbOptions soakOptions(uint32_t seed) { return crashOptions(seed % 2 == 1 ? 1 : 2); }

// Every step compared with the model; the committed state verified after
// each commit, rollback and reopen; the file verified after the final close.
void modelRun(uint32_t seed, std::map<std::string, unsigned>& counts) {
    auto image = std::make_shared<dbMemoryImage>();
    Workload w(
        seed, [image] { return std::make_unique<dbMemoryFile>(image); }, soakOptions(seed));
    configure(w);
    ASSERT_TRUE(w.open()) << w.failure;
    for (int step = 0; step < modelSteps; step++) {
        bool durable = false;
        ASSERT_TRUE(w.randomStep(&durable)) << w.failure << " at step " << step;
        ASSERT_EQ(compareWithModel(*w.db, w.current), "") << "at step " << step;
        if (durable || !w.db->isModified()) {
            ASSERT_EQ(verifyDb(*w.db, !w.db->isModified()), "") << "at step " << step;
        }
    }
    ASSERT_TRUE(w.close()) << w.failure;
    auto db = openDb(image);
    ASSERT_TRUE(db);
    EXPECT_EQ(compareWithModel(*db, w.committed), "");
    EXPECT_EQ(verifyDb(*db, true), "");
    db->close();
    EXPECT_EQ(verifyImage(image, true), "");
    for (auto& [name, n] : w.counts) counts[name] += n;
}

// The same kind of workload with power failing at a few random calls.
void crashRuns(uint32_t seed, Figures& figures) {
    std::vector<Step> steps;
    uint64_t total = 0;
    ASSERT_NO_FATAL_FAILURE(randomScript(seed, crashSteps, configure, steps, total, nullptr, soakOptions(seed)));
    std::mt19937 rng(seed * 7919u);
    for (int n = 0; n < crashPointsPerSeed; n++) {
        uint64_t k = rng() % (total + 1);
        figures.crashPoints++;
        crashRun(
            seed, steps, k,
            [&](const CrashDisk& disk, const std::vector<const Model*>& acceptable) {
                sampledSurvivors(disk, acceptable,
                                 "seed " + std::to_string(seed) + ", crash before call " + std::to_string(k), rng,
                                 survivorsPerPoint, figures);
            },
            nullptr, configure, soakOptions(seed));
    }
}

TEST(Soak, MixedWorkloadsMatchTheModelAndSurvivePowerLoss) {
    const unsigned long budget = envNumber("VILNOR_SOAK_SECONDS", 5);
    const uint32_t first = uint32_t(envNumber("VILNOR_SOAK_SEED", 1));
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::map<std::string, unsigned> counts;
    Figures figures;
    uint32_t seed = first;
    do {
        SCOPED_TRACE("seed " + std::to_string(seed));
        modelRun(seed, counts);
        if (HasFatalFailure()) return;
        crashRuns(seed, figures);
        if (HasFatalFailure()) return;
        seed++;
    } while (elapsed() < double(budget));
    std::string ops;
    for (auto& [name, n] : counts) ops += " " + name + "=" + std::to_string(n);
    printf("soak: seeds %u to %u (%u seeds) in %.1f s\n", first, seed - 1, seed - first, elapsed());
    printf("soak: operations:%s\n", ops.c_str());
    printf("soak: %llu crash points, %llu surviving images (%llu with a torn write), %llu violations\n",
           (unsigned long long)figures.crashPoints, (unsigned long long)figures.images,
           (unsigned long long)figures.tornImages, (unsigned long long)figures.violations);
    for (const std::string& v : figures.firstViolations) printf("  %s\n", v.c_str());
    EXPECT_EQ(figures.violations, 0u);
    // The workload reaches what it is meant to exercise.
    EXPECT_GT(counts["indexInsertBulk"], 0u);
    EXPECT_GT(counts["indexRemoveBulk"], 0u);
    EXPECT_GT(counts["gcReleased"], 0u);
    EXPECT_GT(counts["open"], 1u);
    EXPECT_GT(counts["commitFlushedOnce"], 0u);
}

}  // namespace
