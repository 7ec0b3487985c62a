// Handles the host passes back: databases that were closed already, store
// handles that were ended already, and the registry of live databases
// behind the first check.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/registry.h"
#include "kit/errors.h"
#include "kit/scratch.h"
#include "kit/walk.h"
#include "vilnor.h"

namespace {

TEST(Registry, TellsLiveAddressesFromRemovedOnes) {
    // Addresses as databases have them: distinct and aligned.
    std::vector<uintptr_t> storage(3000);
    auto address = [&](size_t i) { return static_cast<const void*>(&storage[i]); };
    std::vector<bool> live(storage.size(), false);
    auto agrees = [&] {
        for (size_t i = 0; i < storage.size(); i++) {
            if (dbRegistry::contains(address(i)) != live[i]) return false;
        }
        return true;
    };
    EXPECT_FALSE(dbRegistry::contains(nullptr));
    // Growth from empty to thousands of entries, then churn that leaves
    // many removed slots behind (the table is rebuilt where it is).
    for (size_t i = 0; i < storage.size(); i++) {
        dbRegistry::add(address(i));
        live[i] = true;
    }
    EXPECT_TRUE(agrees());
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; step++) {
        size_t i = rng() % storage.size();
        if (live[i]) dbRegistry::remove(address(i));
        else dbRegistry::add(address(i));
        live[i] = !live[i];
        if (step % 5000 == 0) {
            ASSERT_TRUE(agrees()) << "step " << step;
        }
    }
    EXPECT_TRUE(agrees());
    for (size_t i = 0; i < storage.size(); i++) {
        if (live[i]) dbRegistry::remove(address(i));
        live[i] = false;
    }
    EXPECT_TRUE(agrees());
}

class StaleHandles : public ::testing::Test {
protected:
    void SetUp() override {
        vt::clearErrors();
        db = vilnor_open(dir.file("h.vdb").c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override {
        if (db) vilnor_close(db);
    }
    scratch::Dir dir;
    vilnor_db_t db = nullptr;
};

// A store handle is kept for the next store once it is ended; ending it
// again must neither store anything nor free the kept handle, and filling
// it must not reach the next store.
TEST_F(StaleHandles, AStoreHandleEndedTwiceIsRefused) {
    vilnor_oid_t first = vilnor_allocate_object(db), second = vilnor_allocate_object(db);
    int one = 1, two = 2, stray = 99;
    vilnor_store_t s = vilnor_begin_store_object(db, first, "A");
    vilnor_store_object_field(s, "x", vilnor_int_type, &one, 0);
    vilnor_end_store_object(s);
    ASSERT_TRUE(vt::takeErrors().empty());

    vilnor_end_store_object(s);
    vilnor_store_object_field(s, "stray", vilnor_int_type, &stray, 0);
    vilnor_store_array_element(s, vilnor_int_type, &stray, 0);
    vilnor_store_map_entry(s, vilnor_int_type, &stray, 0, vilnor_int_type, &stray, 0);
    vilnor_end_store_object(s);
    auto reports = vt::takeErrors();
    ASSERT_EQ(reports.size(), 5u);
    for (const auto& r : reports) EXPECT_EQ(r, (vt::ReportedError{4, "Store handle was already ended"}));

    vilnor_store_t t = vilnor_begin_store_object(db, second, "B");
    vilnor_store_object_field(t, "y", vilnor_int_type, &two, 0);
    vilnor_end_store_object(t);
    EXPECT_EQ(walk::object(db, first), "A{x=i1}");
    EXPECT_EQ(walk::object(db, second), "B{y=i2}");
    EXPECT_TRUE(vt::takeErrors().empty());
}

// Every export that takes a database handle refuses one whose database was
// closed, with class 4 on the standard error stream (the handler went with
// the database), instead of locking freed memory. A store handle begun
// before the close is still consumed by its end call, an iterator made
// before it by its free call.
TEST_F(StaleHandles, CallsThroughAClosedDatabaseAreRefused) {
    vilnor_oid_t oid = vilnor_allocate_object(db);
    vilnor_oid_t index = vilnor_create_index(db, vilnor_int_type, 1);
    int key = 5;
    ASSERT_EQ(vilnor_insert_in_index(db, index, &key, vilnor_int_type, 4, oid, 0), 1);
    vilnor_store_t pending = vilnor_begin_store_object(db, oid, "Late");
    vilnor_store_object_field(pending, "k", vilnor_int_type, &key, 0);
    vilnor_iterator_t walk = vilnor_create_index_iterator(db, index, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, 1);
    ASSERT_NE(walk, nullptr);
    vilnor_commit(db);
    vilnor_close(db);
    vilnor_db_t closed = db;
    db = nullptr;

    testing::internal::CaptureStderr();
    int calls = 0;
    auto refused = [&](auto&& call) {
        call();
        calls++;
    };
    vilnor_oid_t* sel = reinterpret_cast<vilnor_oid_t*>(&key);
    refused([&] { vilnor_end_store_object(pending); });
    refused([&] { vilnor_commit(closed); });
    refused([&] { vilnor_rollback(closed); });
    refused([&] { EXPECT_EQ(vilnor_allocate_object(closed), 0u); });
    refused([&] { vilnor_deallocate_object(closed, oid); });
    refused([&] { EXPECT_EQ(vilnor_get_root_object(closed), 0u); });
    refused([&] { vilnor_set_root_object(closed, oid); });
    refused([&] { EXPECT_EQ(vilnor_begin_store_object(closed, oid, "C"), nullptr); });
    refused([&] { EXPECT_EQ(vilnor_begin_load_object(closed, oid), nullptr); });
    refused([&] { EXPECT_EQ(vilnor_create_index(closed, vilnor_int_type, 0), 0u); });
    refused([&] { EXPECT_EQ(vilnor_insert_in_index(closed, index, &key, vilnor_int_type, 4, oid, 0), 0); });
    refused([&] { EXPECT_EQ(vilnor_remove_from_index(closed, index, &key, vilnor_int_type, 4, oid), 0); });
    refused(
        [&] { EXPECT_EQ(vilnor_index_search(closed, index, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, &sel), 0); });
    refused([&] { vilnor_clear_index(closed, index); });
    refused([&] { vilnor_drop_index(closed, index); });
    refused([&] { vilnor_set_gc_threshold(closed, 1); });
    refused([&] { vilnor_gc(closed); });
    refused([&] { EXPECT_EQ(vilnor_index_iterator_next(walk), 0u); });
    refused([&] {
        EXPECT_EQ(vilnor_create_index_iterator(closed, index, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, 1),
                  nullptr);
    });
    refused([&] { vilnor_close(closed); });
    vilnor_free_index_iterator(walk);  // the host's memory: freed without a report
    std::string out = testing::internal::GetCapturedStderr();
    std::string expected;
    for (int i = 0; i < calls; i++) expected += "Error 4: Invalid database handle\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(sel, reinterpret_cast<vilnor_oid_t*>(&key)) << "a refused search wrote the selection";
    EXPECT_TRUE(vt::takeErrors().empty()) << "the closed database's handler was called";

    // The file holds what was committed before the close, and nothing else.
    db = vilnor_open(dir.file("h.vdb").c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    vilnor_oid_t* found = nullptr;
    ASSERT_EQ(vilnor_index_search(db, index, vilnor_int_type, &key, 4, 1, &key, 4, 1, &found), 1);
    EXPECT_EQ(found[0], oid);
    vilnor_free_selection(db, found);
    EXPECT_EQ(walk::object(db, oid), "null");
    vt::takeErrors();
}

}  // namespace
