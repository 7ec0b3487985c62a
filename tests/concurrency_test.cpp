// Threads: databases used from several threads at once, and one database
// shared by threads that each build their own store handles, fill them at
// the same time and end them while others load and commit. Also run under
// ThreadSanitizer by make check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/errors.h"
#include "kit/scratch.h"
#include "kit/walk.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

// The process id in the name keeps two runs of the test binary from sharing files, but within one
// process the caller must pass a different name for each database. Callers remove the path before
// opening it, since an earlier process with the same id may have left a file behind.
std::string tempPath(const std::string& name) {
    return std::string(VILNOR_BUILD_DIR) + "/concurrency_" + name + "_" + std::to_string(::getpid()) + ".vdb";
}

// Every thread of a test reports here, so the count is atomic. The handler receives no context
// argument, which is why the counter is a global. A test that uses it has to zero it first, or it
// would inherit the count of the test before.
std::atomic<int> errors{0};
void countErrors(int, const char*) { errors++; }

// The class name follows the thread's parity, so threads 0 and 2 store into one class and 1 and 3
// into the other. The order thread, i, text is part of the contract with expectCounter, which
// reads the fields by position.
vilnor_oid_t storeCounter(vilnor_db_t db, int thread, int i) {
    vilnor_oid_t oid = vilnor_allocate_object(db);
    vilnor_store_t s = vilnor_begin_store_object(db, oid, thread % 2 ? "Odd" : "Even");
    vilnor_store_object_field(s, "thread", vilnor_int_type, &thread, 0);
    vilnor_store_object_field(s, "i", vilnor_int_type, &i, 0);
    std::string text = "value " + std::to_string(thread) + "/" + std::to_string(i);
    vilnor_store_object_field(s, "text", vilnor_string_type, text.data(), int(text.size()));
    vilnor_end_store_object(s);
    return oid;
}

// Fields are matched by position, not by name: the first two must be the ints storeCounter wrote,
// the third only has to exist, and a fourth must not. A failed ASSERT leaves just this function,
// so the calling thread goes on with its next object.
void expectCounter(vilnor_db_t db, vilnor_oid_t oid, int thread, int i) {
    vilnor_load_t l = vilnor_begin_load_object(db, oid);
    ASSERT_NE(l, nullptr);
    int got[2] = {-1, -1};
    for (int k = 0; k < 2; k++) {
        ASSERT_NE(vilnor_next_field(l), nullptr);
        int type, length;
        void* value;
        vilnor_get_value(l, &type, &value, &length);
        got[k] = *static_cast<int*>(value);
    }
    ASSERT_NE(vilnor_next_field(l), nullptr);
    EXPECT_EQ(vilnor_next_field(l), nullptr);
    EXPECT_EQ(got[0], thread);
    EXPECT_EQ(got[1], i);
}

// An object that names its thread and number, with a string long enough to
// spread the records over many pages.
struct Item {
    // The tests build items as Item{t, n}, so the order of these two members matters.
    int thread, n;
    // The padding runs from 0 to 540 dots in steps of 90. Thread 2, number 13 gives "t2n13" and 6
    // * 90 = 540 dots, 545 bytes in all; number 14 has no dots again.
    std::string text() const {
        return std::string("t") + std::to_string(thread) + std::string("n") + std::to_string(n) +
               std::string(size_t(n % 7) * 90, '.');
    }
    // Spells out what walk::object should print for the record storeItem writes, so the two must
    // change together. Ints carry the prefix i, the string is in hex, and the array shows its
    // length before its elements: n = 5 with previous oid 17 ends in tags=a2[i5,r17].
    std::string expected(vilnor_oid_t prev) const {
        std::string t = text();
        return std::string("Item{thread=i") + std::to_string(thread) + std::string(";n=i") + std::to_string(n) +
               ";text=s\"" + walk::hex(t.data(), t.size()) + std::string("\";tags=a2[i") + std::to_string(n) +
               std::string(",r") + std::to_string(prev) + "]}";
    }
};

// The array field is announced with its length and no value, and exactly that many elements must
// follow before the next field or the end. The second element refers to the thread's previous
// object, so the items of a thread form a chain that starts with oid 0.
void storeItem(vilnor_db_t db, vilnor_oid_t oid, const Item& it, vilnor_oid_t prev) {
    vilnor_store_t s = vilnor_begin_store_object(db, oid, "Item");
    vilnor_store_object_field(s, "thread", vilnor_int_type, &it.thread, 0);
    std::this_thread::yield();  // let other threads fill their handles in between
    vilnor_store_object_field(s, "n", vilnor_int_type, &it.n, 0);
    std::string t = it.text();
    vilnor_store_object_field(s, "text", vilnor_string_type, t.data(), int(t.size()));
    vilnor_store_object_field(s, "tags", vilnor_array_type, nullptr, 2);
    vilnor_store_array_element(s, vilnor_int_type, &it.n, 0);
    vilnor_store_array_element(s, vilnor_object_type, &prev, 0);
    vilnor_end_store_object(s);
}

}  // namespace

TEST(Concurrency, SeparateDatabasesOnSeparateThreads) {
    errors = 0;
    constexpr int threads = 4, objects = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t] {
            std::string path = tempPath("separate" + std::to_string(t));
            std::remove(path.c_str());
            vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, countErrors);
            ASSERT_NE(db, nullptr);
            std::vector<vilnor_oid_t> oids;
            for (int i = 0; i < objects; i++) {
                oids.push_back(storeCounter(db, t, i));
                // Commits fall after objects 49, 99 and so on to 299. The last one covers the
                // final object, so nothing is pending at the close.
                if (i % 50 == 49) vilnor_commit(db);
            }
            vilnor_close(db);
            // The checks go through a second open, so they test what reached the file and not what
            // the first handle still held in memory.
            db = vilnor_open(path.c_str(), 1 << 20, countErrors);
            ASSERT_NE(db, nullptr);
            for (int i = 0; i < objects; i++) expectCounter(db, oids[i], t, i);
            vilnor_close(db);
            std::remove(path.c_str());
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(errors.load(), 0);
}

TEST(Concurrency, ThreadsShareOneDatabaseThroughTheLockingCalls) {
    errors = 0;
    std::string path = tempPath("shared");
    std::remove(path.c_str());
    vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, countErrors);
    ASSERT_NE(db, nullptr);
    constexpr int threads = 4, objects = 250;
    // The outer vector has its full size before the threads start, and each thread appends only to
    // its own inner vector. That is why the test needs no lock of its own here.
    std::vector<std::vector<vilnor_oid_t>> oids(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < objects; i++) {
                oids[t].push_back(storeCounter(db, t, i));
                // Loads take the lock at begin; the walk itself reads the
                // handle's own view.
                if (i % 10 == 0) expectCounter(db, oids[t][i / 2], t, i / 2);
                // With 250 objects a thread commits after 99 and 199 only. Its last fifty may
                // still be pending when it ends, and the commit after the joins covers them.
                if (i % 100 == 99) vilnor_commit(db);
            }
        });
    }
    for (auto& th : pool) th.join();
    vilnor_commit(db);
    vilnor_close(db);
    db = vilnor_open(path.c_str(), 1 << 20, countErrors);
    ASSERT_NE(db, nullptr);
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < objects; i++) expectCounter(db, oids[t][i], t, i);
    vilnor_close(db);
    std::remove(path.c_str());
    EXPECT_EQ(errors.load(), 0);
}

// One thread walks index A with iterators while another stores objects and
// inserts them into index B: every walk sees all of A, in order. Both share
// the page pool, which only the database lock guards.
TEST(Concurrency, IteratorWalksOneIndexWhileAnotherThreadFillsAnother) {
    errors = 0;
    std::string path = tempPath("iterators");
    std::remove(path.c_str());
    // A small pool, so the writer's pages keep evicting the walker's.
    vilnor_db_t db = vilnor_open(path.c_str(), 64 * 4096, countErrors);
    ASSERT_NE(db, nullptr);
    // The counts are far apart from the pool size on purpose of the check below: a walk of 20000
    // keys has to cross many pages while the writer is busy with its own 10000 objects.
    constexpr int keysInA = 20000, stores = 10000;
    vilnor_oid_t a = vilnor_create_index(db, vilnor_int_type, 1);
    vilnor_oid_t b = vilnor_create_index(db, vilnor_int_type, 0);
    // The oids are computed from the keys, 0 giving 10000 and 19999 giving 29999, so the walker
    // can tell the expected oid from its position alone.
    for (int k = 0; k < keysInA; k++) vilnor_insert_in_index(db, a, &k, vilnor_int_type, 4, vilnor_oid_t(10000 + k), 0);
    vilnor_commit(db);

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < stores; i++) {
            vilnor_oid_t oid = storeCounter(db, 1, i);
            // 7919 shares no factor with 100000, so the 10000 keys are all different yet scattered
            // over the range: i = 13 gives 102947 % 100000 = 2947. The product stays below 80
            // million and fits an int.
            int key = i * 7919 % 100000;
            vilnor_insert_in_index(db, b, &key, vilnor_int_type, 4, oid, 0);
        }
        writing = false;
    });
    int walks = 0, bad = 0;
    // The second condition guarantees one ascending and one descending walk even if the writer
    // finishes before the walker gets going.
    while (writing || walks < 2) {
        bool ascending = walks % 2 == 0;
        vilnor_iterator_t it =
            vilnor_create_index_iterator(db, a, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, ascending ? 1 : 0);
        if (!it) {
            bad++;
            break;
        }
        int n = 0;
        for (vilnor_oid_t o; (o = vilnor_index_iterator_next(it)) != 0; n++) {
            // For n = 2 an ascending walk expects 10002 and a descending one 10000 + 20000 - 1 - 2
            // = 29997. One skipped or repeated entry shifts all that follow, so bad may grow by
            // far more than one.
            vilnor_oid_t expected = vilnor_oid_t(ascending ? 10000 + n : 10000 + keysInA - 1 - n);
            if (o != expected) bad++;
        }
        vilnor_free_index_iterator(it);
        // The comparison above cannot notice a walk that stops early, since the entries it did
        // return are right. The count does.
        if (n != keysInA) bad++;
        walks++;
    }
    // The join also serves the early break above: the writer may still be using the database then,
    // and it must end before the search and the close.
    writer.join();
    EXPECT_EQ(bad, 0) << "after " << walks << " walks";
    EXPECT_EQ(errors.load(), 0);
    vilnor_oid_t* sel = nullptr;
    // Null bounds on both sides select the whole index, so the result counts every insert the
    // writer made during the walks.
    EXPECT_EQ(vilnor_index_search(db, b, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, &sel), stores);
    vilnor_free_selection(db, sel);
    vilnor_close(db);
    std::remove(path.c_str());
}

// Databases opened and closed on other threads change the registry of live
// databases while a thread works on its own: none of its calls is taken for
// one through a closed handle.
TEST(Concurrency, OpensAndClosesElsewhereNeverRefuseALiveHandle) {
    errors = 0;
    std::string path = tempPath("steady");
    std::remove(path.c_str());
    vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, countErrors);
    ASSERT_NE(db, nullptr);
    std::atomic<bool> working{true};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; t++) {
        churn.emplace_back([&, t] {
            std::string own = tempPath("churn" + std::to_string(t));
            // Each thread does at least 20 rounds, and more for as long as the main thread works.
            // With three threads holding four databases each, up to twelve are open beside the
            // steady one.
            for (int i = 0; working || i < 20; i++) {
                // Several open at once, so the table grows and shrinks.
                vilnor_db_t held[4];
                for (int k = 0; k < 4; k++) {
                    // Thread and slot are both in the name, so no two of these opens meet on one
                    // file.
                    std::string p = own + std::to_string(k);
                    held[k] = vilnor_open(p.c_str(), 4096 * 64, countErrors);
                }
                for (vilnor_db_t h : held) {
                    vilnor_close(h);
                }
                for (int k = 0; k < 4; k++) std::remove((own + std::to_string(k)).c_str());
            }
        });
    }
    // A refused call would report on standard error (no handler at hand)
    // and return its failure value.
    testing::internal::CaptureStderr();
    // The number -1 does not occur in the loop below. The root is set once and stays the same, so
    // every later read of it has one right answer.
    vilnor_oid_t root = storeCounter(db, 0, -1);
    vilnor_set_root_object(db, root);
    for (int i = 0; i < 3000; i++) {
        vilnor_oid_t oid = storeCounter(db, 0, i);
        // A wrong root or a zero oid goes into the same counter as reported errors, so the single
        // check at the end covers both.
        if (vilnor_get_root_object(db) != root || oid == 0) errors++;
        if (i % 500 == 499) vilnor_commit(db);
    }
    // The churn threads loop until this is cleared, so it has to come before the joins. The
    // captured output is read after them and so includes whatever those threads printed.
    working = false;
    for (auto& th : churn) th.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vilnor_close(db);
    std::remove(path.c_str());
    EXPECT_EQ(errors.load(), 0);
}

TEST(Concurrency, ManyWritersAndReadersOnOneDatabase) {
    scratch::Dir dir;
    std::string path = dir.file("shared.vdb");
    vt::clearErrors();
    vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
    ASSERT_NE(db, nullptr);
    constexpr int nThreads = 8, perThread = 60;
    // All slots exist before the threads start. Each thread writes only its own row by index, and
    // no vector grows while others are in use.
    std::vector<std::vector<vilnor_oid_t>> oids(nThreads, std::vector<vilnor_oid_t>(perThread));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < perThread; n++) {
                vilnor_oid_t prev = n ? oids[t][n - 1] : 0;
                oids[t][n] = vilnor_allocate_object(db);
                storeItem(db, oids[t][n], Item{t, n}, prev);
                // Read back an earlier object of this thread while the others write.
                if (n >= 1) {
                    // Reads back from the middle of what the thread has stored: n = 1 checks
                    // object 0 and n = 59 checks object 29. Object 0 has no predecessor, hence the
                    // expected reference 0.
                    int k = n / 2;
                    if (walk::object(db, oids[t][k]) != Item{t, k}.expected(k ? oids[t][k - 1] : 0)) mismatches++;
                }
                // Only thread 0 commits, at its own pace, while the other seven may be between any
                // two calls. Records stored after its last commit get no explicit commit, yet the
                // checks after the reopen expect them, so the close has to keep them.
                if (t == 0 && n % 10 == 9) vilnor_commit(db);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    vilnor_close(db);

    db = vilnor_open(path.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    // An oid handed to two threads would make the set smaller than 8 * 60 = 480.
    std::set<vilnor_oid_t> distinct;
    for (int t = 0; t < nThreads; t++)
        for (int n = 0; n < perThread; n++) {
            distinct.insert(oids[t][n]);
            EXPECT_EQ(walk::object(db, oids[t][n]), (Item{t, n}.expected(n ? oids[t][n - 1] : 0)));
        }
    EXPECT_EQ(distinct.size(), size_t(nThreads * perThread));
    // All eight threads may store their first Item at about the same time. A race in registering
    // the class would leave a second descriptor in this list.
    EXPECT_EQ(static_cast<dbDatabase*>(db)->getClassList()->next, nullptr) << "one class, one descriptor";
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}

TEST(Concurrency, SeparateDatabasesKeepTheirRecordsAndRoots) {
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
                // The commits fall after objects 19, 39, 59 and 79, so the records are all
                // committed when the loop ends. The root is set after the last of them, and the
                // reopen finds it only if the close saves it.
                if (n % 20 == 19) vilnor_commit(db);
            }
            vilnor_set_root_object(db, oids.back());
            vilnor_close(db);
            db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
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

// Readers on several threads load the objects of one database (all values
// or one field in one call, or walked) and look them up in an index, while
// another thread rewrites them, grows the index, commits, rolls back and
// collects, and a third opens and closes databases of its own. A record is
// never seen torn: each reader sees one state of every object, in which
// a == -b and the text tells a, and every lookup finds its object.
TEST(Concurrency, ReadersBesideChangesSeeWholeRecords) {
    scratch::Dir dir;
    std::string path = dir.file("readers.vdb");
    vt::clearErrors();
    vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
    ASSERT_NE(db, nullptr);
    constexpr int nObjects = 120;
    // The text lies between a and b, so a record mixed from two states is likely to break a == -b
    // or the text. Its length changes with v, so rewrites also change the record's size: v = 403
    // gives "a is 403" with 3 dots and b = -403.
    auto storePair = [&](vilnor_oid_t oid, int v) {
        vilnor_store_t s = vilnor_begin_store_object(db, oid, "Pair");
        int minus = -v;
        vilnor_store_object_field(s, "a", vilnor_int_type, &v, 0);
        std::string text = "a is " + std::to_string(v) + std::string(size_t(v % 200), '.');
        vilnor_store_object_field(s, "text", vilnor_string_type, text.data(), int(text.size()));
        vilnor_store_object_field(s, "b", vilnor_int_type, &minus, 0);
        vilnor_end_store_object(s);
    };
    // The root holds every object, so that a collection keeps them.
    std::vector<vilnor_oid_t> oids(nObjects);
    for (auto& oid : oids) oid = vilnor_allocate_object(db);
    for (int i = 0; i < nObjects; i++) storePair(oids[size_t(i)], i);
    // An index of the objects by number, which the writer grows too.
    vilnor_oid_t byNumber = vilnor_create_index(db, vilnor_int_type, 1);
    for (int i = 0; i < nObjects; i++) vilnor_insert_in_index(db, byNumber, &i, vilnor_int_type, 4, oids[size_t(i)], 0);
    vilnor_oid_t root = vilnor_allocate_object(db);
    vilnor_store_t s = vilnor_begin_store_object(db, root, "Root");
    vilnor_store_object_field(s, "index", vilnor_object_type, &byNumber, 0);
    vilnor_store_object_field(s, "all", vilnor_array_type, nullptr, nObjects);
    for (vilnor_oid_t oid : oids) vilnor_store_array_element(s, vilnor_object_type, &oid, 0);
    vilnor_end_store_object(s);
    vilnor_set_root_object(db, root);
    vilnor_commit(db);

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, tornWalk{0}, tornIter{0}, failed{0}, loads{0};
    std::thread writer([&] {
        for (int round = 1; round <= 400; round++) {
            // Five different objects per round, as k * 13 stays below 120: round 1 rewrites 7, 20,
            // 33, 46 and 59 with the values 10 to 14. Since 7 shares no factor with 120, the
            // rounds reach every object.
            for (int k = 0; k < 5; k++) storePair(oids[size_t((round * 7 + k * 13) % nObjects)], round * 10 + k);
            // The new keys run from 121 to 520, above the readers' 0 to 119. Lookups and bounded
            // walks therefore have fixed answers while the tree around them grows.
            int key = nObjects + round;
            vilnor_insert_in_index(db, byNumber, &key, vilnor_int_type, 4, root, 0);
            // The rollback comes before the commit, so round 15 first drops rounds 13 to 15 and
            // then commits nothing new. Multiples of 50 are multiples of 5 too, so each collection
            // follows a rollback.
            if (round % 5 == 0) vilnor_rollback(db);
            if (round % 3 == 0) vilnor_commit(db);
            if (round % 50 == 0) vilnor_gc(db);
        }
        vilnor_commit(db);
        writing = false;
    });
    std::thread opener([&] {
        for (int n = 0; writing; n++) {
            // Three names are used in turn, so from n = 3 on the opener reopens files it closed
            // before.
            std::string other = dir.file("other" + std::to_string(n % 3) + ".vdb");
            vilnor_db_t o = vilnor_open(other.c_str(), 0, vt::recordError);
            if (!o) {
                failed++;
                return;
            }
            vilnor_oid_t x = vilnor_allocate_object(o);
            vilnor_set_root_object(o, x);
            vilnor_close(o);
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++) {
        readers.emplace_back([&, r] {
            // Each reader has its own buffers. The longest text is 9 + 199 = 208 bytes, for a
            // value such as 3999, so a whole record fits and a load that returns anything but 1 is
            // a failure.
            std::vector<vilnor_value_t> values(8);
            std::vector<char> bytes(512);
            // The step 7 shares no factor with 120, so a long run visits every object, and being
            // odd it makes n alternate between odd and even, which switches between the two
            // one-call loads below.
            for (unsigned n = unsigned(r); writing || n < 200; n += 7) {
                vilnor_oid_t oid = oids[n % nObjects];
                int number = int(n % nObjects);
                vilnor_oid_t found[2] = {0, 0};
                // There is room for two results although one is expected, so a second entry under
                // the same key would show in the count.
                if (vilnor_index_find(db, byNumber, vilnor_int_type, &number, 4, found, 2) != 1 || found[0] != oid)
                    failed++;
                vilnor_values_t out{values.data(), 8, bytes.data(), bytes.size(), nullptr, 0, 0};
                if (r == 2 && n % 5 == 2) {
                    // A walk of the objects' numbers, steps inside a leaf
                    // beside the others, leaves and changes under the lock.
                    int low = 0, high = nObjects - 1;
                    vilnor_iterator_t it =
                        vilnor_create_index_iterator(db, byNumber, vilnor_int_type, &low, 4, 1, &high, 4, 1, 1);
                    int k = 0;
                    for (vilnor_oid_t o; it && (o = vilnor_index_iterator_next(it)) != 0; k++) {
                        int type, length;
                        void* key;
                        if (vilnor_index_iterator_key(it, &type, &key, &length) != 1 || memcmp(key, &k, 4) != 0 ||
                            o != oids[size_t(k)])
                            tornIter++;
                    }
                    if (!it || k != nObjects) failed++;
                    vilnor_free_index_iterator(it);
                }
                if (r == 3) {
                    // The walk of calls: begun under the lock, walked in the
                    // record's place.
                    vilnor_load_t l = vilnor_begin_load_object(db, oid);
                    int a = 0, b = 0, type, length;
                    void* value;
                    std::string text;
                    // A null load handle yields a null name and ends the loop at once. The first
                    // letters tell the three fields apart, and the values are copied out before
                    // the next step of the walk.
                    while (const char* name = l ? vilnor_next_field(l) : nullptr) {
                        vilnor_get_value(l, &type, &value, &length);
                        if (name[0] == 'a') memcpy(&a, value, 4);
                        if (name[0] == 'b') memcpy(&b, value, 4);
                        if (name[0] == 't') text.assign(static_cast<const char*>(value), size_t(length));
                    }
                    if (!l) failed++;
                    if (a != -b || text != "a is " + std::to_string(a) + std::string(size_t(a % 200), '.')) tornWalk++;
                } else if (n % 2) {
                    if (vilnor_load_values(db, oid, &out) != 1 || out.count != 3) {
                        failed++;
                        // The values were not filled in as expected, so the comparison below must
                        // not read them.
                        continue;
                    }
                    int a, b;
                    // Values come in the order storePair stored them: a, text, b.
                    memcpy(&a, values[0].value, 4);
                    memcpy(&b, values[2].value, 4);
                    std::string text(static_cast<const char*>(values[1].value), size_t(values[1].length));
                    if (a != -b || text != "a is " + std::to_string(a) + std::string(size_t(a % 200), '.')) torn++;
                } else {
                    // One field alone cannot be compared with its counterpart, so only the count
                    // and the name are checked here.
                    if (vilnor_load_field(db, oid, "b", &out) != 1 || out.count != 1 ||
                        std::string(out.values[0].name) != "b") {
                        failed++;
                    }
                }
                loads++;
            }
        });
    }
    // The writer goes first because the opener and the readers run until it clears the flag.
    writer.join();
    opener.join();
    for (auto& th : readers) th.join();
    EXPECT_EQ(torn.load(), 0) << "one-call loads";
    EXPECT_EQ(tornWalk.load(), 0) << "walks of load calls";
    EXPECT_EQ(tornIter.load(), 0) << "iterator walks";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(loads.load(), 0);
    for (int i = 0; i < nObjects; i++) {
        vilnor_values_t out{nullptr, 0, nullptr, 0, nullptr, 0, 0};
        // With no room for values the call returns 0 but still sets count to the 3 fields of the
        // record. The final check of the error list shows that this is not reported as an error.
        EXPECT_EQ(vilnor_load_values(db, oids[size_t(i)], &out), 0);
        EXPECT_EQ(out.count, 3);
    }
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}
