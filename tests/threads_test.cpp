// Objects from several threads: store handles filled at the same time and
// ended into one database while others load and commit, and separate
// databases used side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "kit/errors.h"
#include "kit/scratch.h"
#include "kit/walk.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

// An object that names its thread and number, with a string long enough to
// spread the records over many pages.
struct Item {
    int thread, n;
    // Starts with thread and number, so no two items share a text. The padding cycles with n: n =
    // 7 adds no dots, n = 8 adds 90 and n = 13 adds 540.
    std::string text() const {
        return std::string("t") + std::to_string(thread) + std::string("n") + std::to_string(n) +
               std::string(size_t(n % 7) * 90, '.');
    }
    // The dump walk::object must return for this item when it was stored with the same prev.
    // Item{2, 0} with prev 0 gives thread=i2, n=i0, the text in hex and tags=a2[i0,r0]. Field
    // order and tags must stay in step with storeItem.
    std::string expected(vilnor_oid_t prev) const {
        std::string t = text();
        return std::string("Item{thread=i") + std::to_string(thread) + std::string(";n=i") + std::to_string(n) +
               ";text=s\"" + walk::hex(t.data(), t.size()) + std::string("\";tags=a2[i") + std::to_string(n) +
               std::string(",r") + std::to_string(prev) + "]}";
    }
};

void storeItem(vilnor_db_t db, vilnor_oid_t oid, const Item& it, vilnor_oid_t prev) {
    vilnor_store_t s = vilnor_begin_store_object(db, oid, "Item");
    vilnor_store_object_field(s, "thread", vilnor_int_type, &it.thread, 0);
    std::this_thread::yield();  // let other threads fill their handles in between
    vilnor_store_object_field(s, "n", vilnor_int_type, &it.n, 0);
    std::string t = it.text();
    vilnor_store_object_field(s, "text", vilnor_string_type, t.data(), int(t.size()));
    // Announces two elements and passes no data; the two calls below supply them in order, the
    // number and then the reference.
    vilnor_store_object_field(s, "tags", vilnor_array_type, nullptr, 2);
    vilnor_store_array_element(s, vilnor_int_type, &it.n, 0);
    vilnor_store_array_element(s, vilnor_object_type, &prev, 0);
    vilnor_end_store_object(s);
}

TEST(Threads, ManyWritersAndReadersOnOneDatabase) {
    scratch::Dir dir;
    std::string path = dir.file("shared.vdb");
    vt::clearErrors();
    vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
    ASSERT_NE(db, nullptr);
    constexpr int nThreads = 8, perThread = 60;
    // Sized before any thread starts, so the vectors never reallocate; each thread writes only its
    // own row, and the main thread reads the rows after the joins.
    std::vector<std::vector<vilnor_oid_t>> oids(nThreads, std::vector<vilnor_oid_t>(perThread));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++) {
        // t is captured by value because the loop changes it; what is captured by reference
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int n = 0; n < perThread; n++) {
                vilnor_oid_t prev = n ? oids[t][n - 1] : 0;
                oids[t][n] = vilnor_allocate_object(db);
                storeItem(db, oids[t][n], Item{t, n}, prev);
                // Read back an earlier object of this thread while the others write.
                if (n >= 1) {
                    // For n = 9 this loads object 4, which must refer to object 3; n = 1 loads
                    // object 0, whose reference is 0.
                    int k = n / 2;
                    if (walk::object(db, oids[t][k]) != Item{t, k}.expected(k ? oids[t][k - 1] : 0)) mismatches++;
                }
                // Thread 0 commits after n = 9, 19 and so on up to 59, possibly while other
                // threads have handles half filled.
                if (t == 0 && n % 10 == 9) vilnor_commit(db);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    vilnor_close(db);

    // Reopened so that the checks below read what the close left in the file.
    db = vilnor_open(path.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    std::set<vilnor_oid_t> distinct;
    for (int t = 0; t < nThreads; t++)
        for (int n = 0; n < perThread; n++) {
            distinct.insert(oids[t][n]);
            EXPECT_EQ(walk::object(db, oids[t][n]), (Item{t, n}.expected(n ? oids[t][n - 1] : 0)));
        }
    // An oid handed out twice would collapse in the set and leave fewer than 480.
    EXPECT_EQ(distinct.size(), size_t(nThreads * perThread));
    // Any of the eight threads may be the first to store an Item; a second descriptor would show
    // up as a successor of the list head.
    EXPECT_EQ(static_cast<dbDatabase*>(db)->getClassList()->next, nullptr) << "one class, one descriptor";
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}

TEST(Threads, SeparateDatabasesOnSeparateThreads) {
    scratch::Dir dir;
    vt::clearErrors();
    constexpr int nThreads = 6, perDb = 80;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++) {
        threads.emplace_back([&, t] {
            std::string path = dir.file(std::string("db") + std::to_string(t) + ".vdb");
            vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
            if (!db) {
                failures++;
                return;
            }
            std::vector<vilnor_oid_t> oids;
            for (int n = 0; n < perDb; n++) {
                oids.push_back(vilnor_allocate_object(db));
                storeItem(db, oids.back(), Item{t, n}, n ? oids[n - 1] : 0);
                // The last commit comes at n = 79, before the root is set, so the root check after
                // reopening relies on vilnor_close to keep that change.
                if (n % 20 == 19) vilnor_commit(db);
            }
            vilnor_set_root_object(db, oids.back());
            vilnor_close(db);
            db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
            // The null test comes first, so the root is read only from an open database.
            if (!db || vilnor_get_root_object(db) != oids.back()) {
                failures++;
                if (db) vilnor_close(db);
                return;
            }
            for (int n = 0; n < perDb; n++)
                if (walk::object(db, oids[n]) != Item{t, n}.expected(n ? oids[n - 1] : 0)) failures++;
            vilnor_close(db);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(vt::takeErrors().empty());
}

}  // namespace
