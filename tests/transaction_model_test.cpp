// A seeded random walk over the transactional object interface, compared
// with an in-memory model after every step and checked by the verifier after
// every commit, rollback and reopen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kit/compare.h"
#include "kit/scratch.h"
#include "kit/workload.h"
#include "objects/record.h"
#include "os/osfile.h"
#include "vilnor.h"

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

// What readers on several threads load at once through the exports, the
// one-call loads and the index searches into an array, against the model:
// each host record's values as the model's bytes decode, each index's items.
std::string compareReadsWithModel(vilnor_db_t db, const Model& m) {
    std::vector<vilnor_value_t> values(64);
    std::vector<char> bytes(4096);
    for (const auto& [oid, o] : m.objects) {
        if (o.kind != ModelObject::record) continue;
        uint32_t classOid, size;
        memcpy(&classOid, o.bytes.data(), 4);
        memcpy(&size, o.bytes.data() + 4, 4);
        if (classOid < dbFirstUserId) continue;  // the engine's own records
        vilnor_values_t out{};
        int r;
        do {
            if (size_t(out.count) > values.size()) values.resize(size_t(out.count));
            if (out.bytes_used > bytes.size()) bytes.resize(out.bytes_used);
            out = vilnor_values_t{values.data(), int(values.size()), bytes.data(), bytes.size(), nullptr, 0, 0};
            r = vilnor_load_values(db, oid, &out);
        } while (r == 0);
        if (r != 1) return "oid " + std::to_string(oid) + ": not loaded";
        const byte* p = o.bytes.data() + 8;
        const byte* end = o.bytes.data() + size;
        int i = 0;
        for (; p < end; i++) {
            dbValue v;
            const byte* after = dbDecodeValue(p, end, v);
            if (!after) break;
            if (i >= out.count) return "oid " + std::to_string(oid) + ": fewer values than the model";
            const vilnor_value_t& e = values[size_t(i)];
            size_t n = v.type == dbStringType ? v.length : dbValueHeadSize(byte(v.type)) - 1;
            if (e.type != v.type || (v.type >= dbStringType && uint32_t(e.length) != v.length) ||
                (v.type <= dbStringType && n && memcmp(e.value, v.payload, n) != 0)) {
                return "oid " + std::to_string(oid) + ": value " + std::to_string(i) + " differs";
            }
            p = after;
        }
        if (i != out.count) return "oid " + std::to_string(oid) + ": more values than the model";
    }
    for (const auto& [index, mi] : m.indices) {
        std::vector<oid_t> want = mi.range(nullptr, true, nullptr, true);
        std::vector<vilnor_oid_t> got(want.size() + 1);
        int n = vilnor_index_search_into(db, index, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, got.data(),
                                         int(got.size()));
        got.resize(n < 0 ? 0 : std::min(size_t(n), got.size()));
        if (n != int(want.size()) || !std::equal(want.begin(), want.end(), got.begin()))
            return "index " + std::to_string(index) + ": items differ";
    }
    return "";
}

// The mapped-file walk, with four reader threads between steps that load
// every object and search every index at the same time, beside each other.
TEST(TransactionModel, ReadersOnThreadsMatchTheModelBetweenSteps) {
    scratch::Dir dir;
    std::string path = dir.file("readers.db");
    DbOptions options;
    options.poolPages = dbPagePool::minPoolSize;
    options.initIndexSize = 5120;
    Workload w(
        11,
        [&] {
            auto f = std::make_unique<dbOsFile>();
            EXPECT_EQ(f->open(path.c_str(), 0), 0);
            return f;
        },
        options);
    w.mixed = true;
    ASSERT_TRUE(w.open()) << w.failure;
    for (int step = 0; step < 600; step++) {
        bool durable = false;
        ASSERT_TRUE(w.randomStep(&durable)) << w.failure << " at step " << step;
        if (step % 25 != 24) continue;
        std::string found[4];
        std::vector<std::thread> readers;
        for (auto& f : found) readers.emplace_back([&] { f = compareReadsWithModel(w.db.get(), w.current); });
        for (auto& t : readers) t.join();
        for (const std::string& f : found) ASSERT_EQ(f, "") << "at step " << step;
        ASSERT_EQ(compareWithModel(*w.db, w.current), "") << "at step " << step;
    }
}

}  // namespace
