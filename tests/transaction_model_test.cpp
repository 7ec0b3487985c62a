// A seeded random walk over the transactional object interface, compared
// with an in-memory model after every step and checked by the verifier after
// every commit, rollback and reopen.
#include <gtest/gtest.h>

#include <cstdio>

#include "kit/compare.h"
#include "kit/scratch.h"
#include "kit/workload.h"
#include "os/osfile.h"

namespace {

using namespace vt;

// Random steps, each compared with the model, and the database verified
// whenever the step left it durable or unchanged.
void walk(Workload& w, int steps) {
    for (int step = 0; step < steps; step++) {
        bool durable = false;
        ASSERT_TRUE(w.randomStep(&durable)) << w.failure << " at step " << step;
        ASSERT_EQ(compareWithModel(*w.db, w.current), "") << "at step " << step;
        if (durable || !w.db->isModified()) {
            ASSERT_EQ(verifyDb(*w.db, !w.db->isModified()), "") << "at step " << step;
        }
    }
}

TEST(TransactionModel, RandomOperationsMatchTheModel) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto image = std::make_shared<dbMemoryImage>();
        // The smallest pool and index make page replacement and index growth
        // happen within a few hundred steps.
        DbOptions options;
        options.poolPages = dbPagePool::minPoolSize;
        options.initIndexSize = 5120;
        Workload w(
            seed, [image] { return std::make_unique<dbMemoryFile>(image); }, options);
        ASSERT_TRUE(w.open()) << w.failure;
        walk(w, 800);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(w.reopen()) << w.failure;
        EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
        w.db->close();
        EXPECT_EQ(verifyImage(image, true), "");
        std::string ops;
        for (auto& [name, n] : w.counts) ops += " " + name + "=" + std::to_string(n);
        printf("seed %u:%s\n", seed, ops.c_str());
        EXPECT_GT(w.counts["updatePage"], 0u);
        EXPECT_GT(w.counts["deallocateRefused"], 0u);
        EXPECT_GT(w.counts["rollback"], 0u);
        EXPECT_GT(w.counts["open"], 1u);
        EXPECT_GT(w.committed.indexUsed, 5120u) << "the index never grew";
    }
}

// The same walk on a real file, whose pool misses are served from the
// mapping of the file while positioned writes change it underneath.
TEST(TransactionModel, RandomOperationsOnAMappedFileMatchTheModel) {
    scratch::Dir dir;
    std::string path = dir.file("walk.db");
    DbOptions options;
    options.poolPages = dbPagePool::minPoolSize;
    options.initIndexSize = 5120;
    // What each open found mapped: all that the file held then.
    uint64_t mappedMost = 0;
    Workload w(
        7,
        [&] {
            auto f = std::make_unique<dbOsFile>();
            EXPECT_EQ(f->open(path.c_str(), 0), 0);
            mappedMost = std::max(mappedMost, f->mappedLength());
            return f;
        },
        options);
    w.mixed = true;
    ASSERT_TRUE(w.open()) << w.failure;
    walk(w, 800);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(w.reopen()) << w.failure;
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
    EXPECT_GT(mappedMost, 0u) << "no read went through the mapping";
    EXPECT_GT(w.counts["open"], 1u);
}

}  // namespace
