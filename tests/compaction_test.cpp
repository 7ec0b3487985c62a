// Compaction: a mostly free file shrinks to about its live data with every
// oid and value unchanged; it is refused where it may not run; a failing
// read or write leaves a consistent database that rollback brings back.
// (Its crash safety is in crash_test.cpp.)
#include <gtest/gtest.h>

#include "kit/compare.h"
#include "kit/errors.h"
#include "kit/faults.h"
#include "kit/workload.h"
#include "vilnor.h"

namespace {

using namespace vt;

bool storeMany(Workload& w, int n) {
    for (int i = 0; i < n; i++)
        if (!w.storeNew()) return false;
    return true;
}

// Records of all sizes, an index of many tree pages, and an index that grew
// twice: then nine in ten records freed.
bool prepare(Workload& w) {
    w.largeRecordPercent = 10;
    return w.open() && w.createIndex() && storeMany(w, 300) && w.indexInsert(true) && w.indexInsert(true) &&
           w.setRoot() && w.commit() && storeMany(w, 900) && w.commit() && w.deallocateAllBut(10) && w.commit();
}

uint64_t liveBytes(dbDatabase& db) {
    // What the verifier counts as used: every quantum the bitmap marks.
    dbCriticalSection cs(db);
    uint64_t used = 0;
    const dbRoot& w = db.workingRoot();
    for (oid_t i = dbBitmapId; i < w.bitmapEnd; i++) {
        dbReadView view;
        const byte* bm = view.fetch(&db.pagePool(), db.getPos(i) & ~offs_t(dbPageSize - 1), dbPageSize);
        for (size_t o = 0; o < dbPageSize; o++) used += uint64_t(__builtin_popcount(bm[o]));
    }
    return used * dbAllocationQuantum;
}

TEST(Compaction, AMostlyFreeFileShrinksToItsLiveDataWithEveryOid) {
    auto image = std::make_shared<dbMemoryImage>();
    Workload w(7, [image] { return std::make_unique<dbMemoryFile>(image); });
    ASSERT_TRUE(prepare(w)) << w.failure;
    const uint64_t before = image->size();
    const uint64_t live = liveBytes(*w.db);
    ASSERT_LT(live * 4, before) << "the fixture should leave most of the file free";

    long long end = vilnor_compact(w.db.get(), nullptr, nullptr);
    ASSERT_GT(end, 0) << reportedErrors().size();
    printf("compaction: %llu bytes, %llu of them live, to %lld\n", (unsigned long long)before, (unsigned long long)live,
           end);
    EXPECT_EQ(uint64_t(end), image->size());
    EXPECT_LE(uint64_t(end), live + live / 8 + 4 * dbPageSize)
        << "before " << before << ", live " << live << ", after " << end;
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
    EXPECT_EQ(verifyDb(*w.db), "");

    // The file reopens as it is, and grows again as any file does.
    ASSERT_TRUE(w.reopen()) << w.failure;
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
    ASSERT_TRUE(storeMany(w, 200) && w.update() && w.indexInsert(true) && w.commit()) << w.failure;
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
    EXPECT_EQ(verifyDb(*w.db), "");
    // A second compaction of a compact file changes nothing the host sees.
    ASSERT_GT(vilnor_compact(w.db.get(), nullptr, nullptr), 0);
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
    EXPECT_EQ(verifyDb(*w.db), "");
}

TEST(Compaction, CommitsTheOpenTransactionAndReportsProgress) {
    auto image = std::make_shared<dbMemoryImage>();
    Workload w(8, [image] { return std::make_unique<dbMemoryFile>(image); });
    ASSERT_TRUE(prepare(w)) << w.failure;
    ASSERT_TRUE(storeMany(w, 20)) << w.failure;
    struct Seen {
        unsigned long long calls = 0, last = 0, total = 0;
        bool ordered = true;
    } seen;
    auto progress = [](void* c, uint64_t done, uint64_t total) {
        Seen& s = *static_cast<Seen*>(c);
        if (done > total) s.ordered = false;
        s.calls++;
        s.last = done;
        s.total = total;
    };
    ASSERT_GT(vilnor_compact(w.db.get(), progress, &seen), 0);
    w.committed = w.current;
    EXPECT_GT(seen.calls, 2u);
    EXPECT_TRUE(seen.ordered);
    EXPECT_EQ(seen.last, seen.total) << "the last report ends its step";
    ASSERT_TRUE(w.reopen()) << w.failure;
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
}

// Tree pages move by oid: an iterator in the middle of its walk goes on
// with the next key after the compaction, and a selection keeps its oids.
TEST(Compaction, AnIteratorGoesOnAcrossACompaction) {
    auto image = std::make_shared<dbMemoryImage>();
    auto db = openDb(image);
    ASSERT_TRUE(db);
    vilnor_db_t h = db.get();
    const std::string pad(200, 'p');
    std::vector<vilnor_oid_t> items;
    for (int32_t i = 0; i < 6000; i++) {
        vilnor_oid_t o = vilnor_allocate_object(h);
        vilnor_store_t s = vilnor_begin_store_object(h, o, "Item");
        vilnor_store_object_field(s, "n", vilnor_int_type, &i, 0);
        vilnor_store_object_field(s, "pad", vilnor_string_type, pad.data(), int(pad.size()));
        vilnor_end_store_object(s);
        items.push_back(o);
    }
    vilnor_oid_t index = vilnor_create_index(h, vilnor_int_type, 1);
    for (int32_t i = 0; i < 6000; i++)
        ASSERT_TRUE(vilnor_insert_in_index(h, index, &i, vilnor_int_type, 0, items[i], 0));
    vilnor_commit(h);
    for (int32_t i = 0; i < 6000; i++)
        if (i % 10) vilnor_deallocate_object(h, items[i]);
    vilnor_commit(h);
    ASSERT_TRUE(reportedErrors().empty());
    const uint64_t before = image->size();

    vilnor_iterator_t it = vilnor_create_index_iterator(h, index, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, 1);
    ASSERT_TRUE(it);
    std::vector<vilnor_oid_t> seen;
    for (int i = 0; i < 100; i++) seen.push_back(vilnor_index_iterator_next(it));
    ASSERT_GT(vilnor_compact(h, nullptr, nullptr), 0);
    EXPECT_LT(image->size() * 2, before) << "the tree pages and records had room to move down";
    while (vilnor_oid_t o = vilnor_index_iterator_next(it)) seen.push_back(o);
    vilnor_free_index_iterator(it);
    EXPECT_TRUE(seen == items) << seen.size() << " items seen";
    vilnor_oid_t* selection = nullptr;
    int32_t low = 5990;
    ASSERT_EQ(vilnor_index_search(h, index, vilnor_int_type, &low, 0, 1, nullptr, 0, 1, &selection), 10);
    EXPECT_EQ(selection[0], items[5990]);
    vilnor_free_selection(h, selection);
    EXPECT_TRUE(reportedErrors().empty());
    EXPECT_EQ(verifyDb(*db), "");
}

TEST(Compaction, IsRefusedWhereItMayNotRun) {
    auto image = std::make_shared<dbMemoryImage>();
    {
        Workload w(9, [image] { return std::make_unique<dbMemoryFile>(image); });
        ASSERT_TRUE(prepare(w) && w.close()) << w.failure;
    }
    const uint64_t size = image->size();
    DbOptions readOnly;
    readOnly.openAttributes = dbFile::readOnly;
    auto db = openDb(image, readOnly);
    ASSERT_TRUE(db);
    clearErrors();
    EXPECT_EQ(vilnor_compact(db.get(), nullptr, nullptr), 0);
    ASSERT_EQ(reportedErrors().size(), 1u);
    EXPECT_EQ(reportedErrors()[0].errorClass, dbArgumentError);
    EXPECT_EQ(reportedErrors()[0].message, "Database is opened read-only");
    EXPECT_EQ(image->size(), size);
    clearErrors();
    EXPECT_EQ(vilnor_compact(nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(reportedErrors().empty()) << "a failed open's null handle is passed over";
}

// Every read and every write of a compaction fails in turn (once, or from
// then on): the failure is reported, the data that was committed stays
// whole, and after rollback the database equals its model and compacts.
TEST(Compaction, AFailingReadOrWriteLeavesAConsistentDatabase) {
    uint64_t reads = 0, writes = 0;
    {
        auto image = std::make_shared<dbMemoryImage>();
        auto control = std::make_shared<FaultControl>();
        Workload w(10, [image, control] { return std::make_unique<FaultyFile>(image, control); });
        ASSERT_TRUE(prepare(w)) << w.failure;
        uint64_t r0 = control->reads, w0 = control->writes;
        ASSERT_GT(vilnor_compact(w.db.get(), nullptr, nullptr), 0);
        reads = control->reads - r0;
        writes = control->writes - w0;
    }
    ASSERT_GT(writes, 10u);
    unsigned failed = 0;
    for (FileOp op : {FileOp::read, FileOp::write}) {
        const uint64_t calls = op == FileOp::read ? reads : writes;
        // Every call of a short run, a spread of them in a long one.
        const uint64_t stride = calls > 60 ? calls / 60 : 1;
        for (uint64_t k = 1; k <= calls; k += stride) {
            for (bool sticky : {false, true}) {
                SCOPED_TRACE(std::string(op == FileOp::read ? "read " : "write ") + std::to_string(k) +
                             (sticky ? " and after" : ""));
                auto image = std::make_shared<dbMemoryImage>();
                auto control = std::make_shared<FaultControl>();
                Workload w(10, [image, control] { return std::make_unique<FaultyFile>(image, control); });
                ASSERT_TRUE(prepare(w)) << w.failure;
                clearErrors();
                control->failNth(op, k, sticky);
                long long end = vilnor_compact(w.db.get(), nullptr, nullptr);
                control->disarm();
                if (end == 0) {
                    failed++;
                    EXPECT_TRUE(wasReported(dbFileError));
                    clearErrors();
                    ASSERT_TRUE(w.rollback()) << w.failure;
                }
                ASSERT_EQ(compareWithModel(*w.db, w.committed), "");
                ASSERT_EQ(verifyDb(*w.db), "");
                ASSERT_GT(vilnor_compact(w.db.get(), nullptr, nullptr), 0);
                ASSERT_TRUE(w.reopen()) << w.failure;
                ASSERT_EQ(compareWithModel(*w.db, w.committed), "");
                ASSERT_EQ(verifyDb(*w.db), "");
            }
        }
    }
    EXPECT_GT(failed, 0u);
}

}  // namespace
