// Shared fixture of the index tests: a fresh database per test, its reports
// in the kit's error list, and direct looks at pages and records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/page.h"
#include "check/btreecheck.h"
#include "kit/errors.h"
#include "store/database.h"
#include "vilnor.h"

// Gives each index test a database file of its own and wraps the calls and checks that such tests
// repeat. SetUp chooses a fresh path, clears the error list and opens the database; TearDown
// closes it and removes the file. h and db are the same database, as the host's handle and as the
// engine's object, and open() sets both. Helpers that look at pages, records or trees enter the
// critical section themselves, while searches and iterations go through the host interface.
class IndexDb : public ::testing::Test {
public:
    void SetUp() override {
        static int counter = 0;
        // The process id keeps test programs running side by side apart, and the counter does so
        // for the tests within one: the second test of process 4711 gets vilnor_btree_4711_1.dbs.
        path = (std::filesystem::temp_directory_path() /
                ("vilnor_btree_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".dbs"))
                   .string();
        std::filesystem::remove(path);
        vt::clearErrors();
        open();
    }
    void TearDown() override {
        // h is null when the open failed, as this still runs after a fatal failure in SetUp.
        if (h) vilnor_close(h);
        std::filesystem::remove(path);
    }
    void open() {
        h = vilnor_open(path.c_str(), 32u << 20, vt::recordError);
        ASSERT_NE(h, nullptr);
        db = static_cast<dbDatabase*>(h);
    }
    // Pointers taken from the old db are invalid afterwards, since open() sets up a new database
    // object on the same file.
    void reopen() {
        vilnor_close(h);
        h = nullptr;
        open();
    }

    // A null message means success. A failure is noted without ending the test, and the caller
    // then still gets a record, which started out zeroed.
    dbIndexRecord record(oid_t index) {
        dbCriticalSection cs(*db);
        dbIndexRecord rec{};
        EXPECT_EQ(dbBtree::readIndex(db, index, rec).message, nullptr);
        return rec;
    }
    std::vector<byte> page(oid_t oid) {
        dbCriticalSection cs(*db);
        byte* p = db->getPage(oid);
        // The bytes are copied while the page is fixed, so the caller may keep them and has
        // nothing to release.
        std::vector<byte> copy(p, p + dbPageSize);
        db->unfixPage(p);
        return copy;
    }
    // The checker's verdict, empty when the tree is sound.
    std::string problems(oid_t index, dbTreeState state = dbTreeState::working) {
        dbCriticalSection cs(*db);
        dbBtreeCheckReport report;
        if (dbCheckIndex(db, index, state, report)) return "";
        // A failed check without a text must not return an empty string, which would read as
        // sound.
        return report.problem.empty() ? "unsound" : report.problem;
    }
    // Unlike problems(), this fails the test itself when the tree is unsound, and returns the
    // report either way so that pages and items can be inspected.
    dbBtreeCheckReport walk(oid_t index) {
        dbCriticalSection cs(*db);
        dbBtreeCheckReport report;
        EXPECT_TRUE(dbCheckIndex(db, index, dbTreeState::working, report)) << report.problem;
        return report;
    }

    std::vector<oid_t> search(oid_t index, int type, const void* lo, int loSize, bool loIncl, const void* hi,
                              int hiSize, bool hiIncl) {
        vilnor_oid_t* sel = nullptr;
        int n = vilnor_index_search(h, index, type, lo, loSize, loIncl, hi, hiSize, hiIncl, &sel);
        std::vector<oid_t> out(sel, sel + n);
        vilnor_free_selection(h, sel);
        // The search into the host's array finds the same items, when the
        // search above found any (a refused one reports again there).
        if (n > 0) {
            // The array has room for exactly the n items found, and the second call must report
            // that same count.
            std::vector<oid_t> into(static_cast<size_t>(n));
            EXPECT_EQ(vilnor_index_search_into(h, index, type, lo, loSize, loIncl, hi, hiSize, hiIncl, into.data(), n),
                      n);
            EXPECT_EQ(into, out) << "search into the host's array";
        }
        return out;
    }
    // Null bounds of size 0 leave both ends open, which selects the whole index.
    std::vector<oid_t> all(oid_t index, int type) { return search(index, type, nullptr, 0, true, nullptr, 0, true); }
    std::vector<oid_t> iterate(oid_t index, int type, const void* lo, int loSize, bool loIncl, const void* hi,
                               int hiSize, bool hiIncl, bool ascending) {
        std::vector<oid_t> out;
        vilnor_iterator_t it =
            vilnor_create_index_iterator(h, index, type, lo, loSize, loIncl, hi, hiSize, hiIncl, ascending);
        EXPECT_NE(it, nullptr);
        // The expectation above does not leave the function, so a null iterator has to be turned
        // away before the loop, which otherwise runs until the iterator yields oid 0.
        if (!it) return out;
        while (oid_t o = vilnor_index_iterator_next(it)) out.push_back(o);
        vilnor_free_index_iterator(it);
        return out;
    }

    std::string path;
    vilnor_db_t h = nullptr;
    dbDatabase* db = nullptr;
};

// A key of a scalar index as the bytes the host passes.
template <class T>
int insertKey(vilnor_db_t h, oid_t index, int type, T key, oid_t obj, bool replace = false) {
    // The argument's C++ type fixes the size passed: 5 sends four bytes, int64_t(5) sends eight.
    // It has to suit the key type given.
    return vilnor_insert_in_index(h, index, &key, type, sizeof key, obj, replace);
}
inline int insertText(vilnor_db_t h, oid_t index, const std::string& key, oid_t obj, bool replace = false) {
    // The length comes from size(), so zero bytes inside the key are passed along and no
    // terminator is counted.
    return vilnor_insert_in_index(h, index, key.data(), vilnor_string_type, int(key.size()), obj, replace);
}
