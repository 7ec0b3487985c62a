// The calls that read without a walk of calls: an object or one field in one
// call into the host's buffers, the end of a load before its last field, and
// index searches into the host's array. That they give what the walk and the
// allocated selection give, for random objects and ranges, is checked in the
// round-trip and index model tests; here: the room they ask for, their
// refusals, and what a load's end lets go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "kit/scratch.h"
#include "kit/walk.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

// Gives each test a fresh database in its own scratch directory, holding one stored Point that is
// not yet committed. Errors go to vt::recordError, and a test must take every report it provokes
// with vt::takeErrors, since TearDown fails on what is left.
class LoadCalls : public ::testing::Test {
protected:
    // The recorder lives outside the fixture, so it is emptied first; otherwise reports left by an
    // earlier test would count against this one.
    void SetUp() override {
        vt::clearErrors();
        db = vilnor_open(path.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        // Point{x=7; label="seventeen bytes.."; tags=[1, 2]}: 5 values, 17
        // bytes of strings.
        oid = vilnor_allocate_object(db);
        vilnor_store_t s = vilnor_begin_store_object(db, oid, "Point");
        int x = 7;
        vilnor_store_object_field(s, "x", vilnor_int_type, &x, 0);
        vilnor_store_object_field(s, "label", vilnor_string_type, "seventeen bytes..", 17);
        // The length 2 announces the elements: two vilnor_store_array_element calls must follow
        // before the store ends. The array and its elements take one value each, which makes 5
        // with x and label.
        vilnor_store_object_field(s, "tags", vilnor_array_type, nullptr, 2);
        for (int t : {1, 2}) vilnor_store_array_element(s, vilnor_int_type, &t, 0);
        vilnor_end_store_object(s);
    }
    // The reports are looked at after the close, so an error raised by closing fails the test as
    // well.
    void TearDown() override {
        if (db) vilnor_close(db);
        EXPECT_TRUE(vt::takeErrors().empty()) << "unexpected reports";
    }
    // Looks through the handle at the engine's page pool. Zero after a call means that it left no
    // page fixed behind it.
    size_t fixedPages() const { return static_cast<dbDatabase*>(db)->pagePool().fixedPageCount(); }

    scratch::Dir dir;
    // Built from dir, so it has to stay declared after it: members are initialized in the order of
    // their declaration.
    std::string path = dir.file("loads.vdb");
    vilnor_db_t db = nullptr;
    vilnor_oid_t oid = 0;
};

// A call returns 1 when it filled the buffers and 0 when either was too small. Count, bytes used
// and class name must be right in both cases, so a host can learn the room it needs from a refused
// call.
TEST_F(LoadCalls, AskForTheRoomTheyNeedAndFillOnlyWhenItIsThere) {
    struct Case {
        const char* field;  // null: all values
        int capacity;
        size_t bytes;
        int result;
    };
    // The rows sit on both sides of each limit. All values need 5 slots and 17 bytes, so 4 with 17
    // and 5 with 16 both give 0. The field tags needs 3 slots, the array and its two elements, and
    // no bytes, as only strings use the byte buffer.
    const Case cases[] = {
        {nullptr, 0, 0, 0},  {nullptr, 4, 17, 0}, {nullptr, 5, 16, 0}, {nullptr, 5, 17, 1},
        {nullptr, 9, 64, 1}, {"label", 1, 16, 0}, {"label", 0, 17, 0}, {"label", 1, 17, 1},
        {"tags", 2, 0, 0},   {"tags", 3, 0, 1},   {"x", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field ? c.field : "all") + " " + std::to_string(c.capacity) + " " +
                     std::to_string(c.bytes));
        // The spare slot keeps data() usable at capacity 0; the call is told the smaller size.
        std::vector<vilnor_value_t> values(size_t(c.capacity) + 1);
        std::vector<char> bytes(c.bytes + 1);
        // The count starts at -1, a number no row expects, so the check below passes only if the
        // call wrote it.
        vilnor_values_t out{values.data(), c.capacity, bytes.data(), c.bytes, nullptr, -1, 0};
        int got = c.field ? vilnor_load_field(db, oid, c.field, &out) : vilnor_load_values(db, oid, &out);
        EXPECT_EQ(got, c.result);
        int needCount = !c.field ? 5 : std::string(c.field) == "tags" ? 3 : 1;
        size_t needBytes = !c.field || std::string(c.field) == "label" ? 17 : 0;
        EXPECT_EQ(out.count, needCount);
        EXPECT_EQ(out.bytes_used, needBytes);
        EXPECT_STREQ(out.class_name, "Point");
        if (got == 1) {
            int i = 0;
            // walk::value moves i past one value together with its elements. With all values
            // loaded it reads just x and stops at 1; for tags it stops at 3, the whole count.
            EXPECT_EQ(walk::value(values.data(), out.count, i).find("<missing>"), std::string::npos);
            EXPECT_EQ(i, !c.field ? 1 : out.count) << "one field's value and its elements";
        }
    }
    // The one-call load and the walk must render the same text for the same object.
    EXPECT_EQ(walk::values(db, oid), walk::object(db, oid));
    EXPECT_EQ(walk::field(db, oid, "absent"), "");
    EXPECT_EQ(fixedPages(), 0u);
}

// Loads the object in one call into buffers of exactly the needed size, then walks it and compares
// entry by entry. Both must list the values in the same order, elements right after their array.
TEST_F(LoadCalls, GiveTheLengthsAndPointersOfTheWalk) {
    vilnor_value_t values[5];
    char bytes[17];
    vilnor_values_t out{values, 5, bytes, sizeof bytes, nullptr, 0, 0};
    ASSERT_EQ(vilnor_load_values(db, oid, &out), 1);
    vilnor_load_t l = vilnor_begin_load_object(db, oid);
    ASSERT_NE(l, nullptr);
    // The null names stand for the two elements of tags, which have no name and are reached with
    // vilnor_next_element instead of vilnor_next_field.
    const char* expectedNames[] = {"x", "label", "tags", nullptr, nullptr};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        if (expectedNames[i]) {
            ASSERT_STREQ(vilnor_next_field(l), expectedNames[i]);
            EXPECT_STREQ(values[i].name, expectedNames[i]);
        } else {
            ASSERT_EQ(vilnor_next_element(l), 1);
            EXPECT_EQ(values[i].name, nullptr);
        }
        int type, length;
        void* value;
        vilnor_get_value(l, &type, &value, &length);
        EXPECT_EQ(values[i].type, type);
        EXPECT_EQ(values[i].length, length);
        // Strings are compared over their length; the ints and the array entry over 4 bytes.
        size_t n = type == vilnor_string_type ? size_t(length) : 4;
        EXPECT_EQ(memcmp(values[i].value, value, n), 0);
    }
    EXPECT_EQ(values[1].value, static_cast<void*>(bytes)) << "a string's bytes go into the host's buffer";
    // A scalar's pointer leads into its own entry, so a copy of the entry would still point at the
    // original one.
    EXPECT_EQ(values[0].value, &values[0].scalar);
    EXPECT_EQ(vilnor_next_field(l), nullptr);
}

TEST_F(LoadCalls, RefuseWhatNamesNoObjectAndBadBuffers) {
    vilnor_oid_t index = vilnor_create_index(db, vilnor_int_type, 1);
    vilnor_oid_t unstored = vilnor_allocate_object(db);
    vilnor_oid_t freed = vilnor_allocate_object(db);
    // Nothing is allocated after this, so the freed oid is not handed out again before the cases
    // use it.
    vilnor_deallocate_object(db, freed);
    const std::string noObject = "Object identifier does not name a stored object";
    const std::string badBuffer = "Invalid values buffer";
    vilnor_value_t values[8];
    char bytes[32];
    struct Case {
        vilnor_oid_t oid;
        const char* field;
        bool oneField, nullOut;
        int capacity;
        std::string message;
    };
    // The first six rows pass good buffers with an oid that has no stored object behind it, the
    // index among them. The last three pass the good oid and spoil one argument each: no output
    // struct, no field name, a negative capacity.
    const Case cases[] = {
        {0, nullptr, false, false, 8, noObject},     {unstored, nullptr, false, false, 8, noObject},
        {freed, nullptr, false, false, 8, noObject}, {index, nullptr, false, false, 8, noObject},
        {1, nullptr, false, false, 8, noObject},     {999999, "x", true, false, 8, noObject},
        {oid, nullptr, false, true, 8, badBuffer},   {oid, nullptr, true, false, 8, badBuffer},
        {oid, nullptr, false, false, -1, badBuffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        vilnor_values_t out{values, c.capacity, bytes, sizeof bytes, nullptr, 0, 0};
        vilnor_values_t* o = c.nullOut ? nullptr : &out;
        int got = c.oneField ? vilnor_load_field(db, c.oid, c.field, o) : vilnor_load_values(db, c.oid, o);
        EXPECT_EQ(got, -1);
        // Exactly one report per refusal. Taking it also empties the recorder for the next row.
        EXPECT_EQ(vt::takeErrors(), (std::vector<vt::ReportedError>{{vilnor_error_argument, c.message}}));
    }
    // Zero room is no error, unlike a negative capacity: the result is 0 and not -1, and the count
    // tells the host to come back with 5 slots.
    vilnor_values_t out{nullptr, 0, nullptr, 0, nullptr, 0, 0};
    EXPECT_EQ(vilnor_load_values(db, oid, &out), 0) << "empty buffers only ask for room";
    EXPECT_EQ(out.count, 5);
    EXPECT_EQ(fixedPages(), 0u);
}

// A closed handle has no handler left: the report goes to standard error.
TEST_F(LoadCalls, AClosedDatabaseIsRefused) {
    vilnor_close(db);
    vilnor_values_t out{nullptr, 0, nullptr, 0, nullptr, 0, 0};
    EXPECT_EQ(vilnor_load_values(db, oid, &out), -1);
    EXPECT_EQ(vilnor_load_field(db, oid, "x", &out), -1);
    vilnor_oid_t found[1];
    EXPECT_EQ(vilnor_index_find(db, 2, vilnor_int_type, &oid, 4, found, 1), -1);
    EXPECT_EQ(vilnor_last_error(db, nullptr, nullptr), vilnor_error_argument);
    // A null handle makes TearDown skip its own close. It still checks the recorder, which must
    // have received nothing from the refused calls.
    db = nullptr;
}

// A host that needs the first field only ends the load there; the record's
// page is let go at once and the handle is spent.
TEST_F(LoadCalls, AnEndedLoadLetsItsPageGoAndIsSpent) {
    // Ends the load before any field, after the first, and after the last of the three but before
    // the null that would finish the walk.
    for (int fields : {0, 1, 3}) {
        SCOPED_TRACE(fields);
        vilnor_load_t l = vilnor_begin_load_object(db, oid);
        ASSERT_NE(l, nullptr);
        for (int i = 0; i < fields; i++) ASSERT_NE(vilnor_next_field(l), nullptr);
        vilnor_end_load(l);
        EXPECT_EQ(fixedPages(), 0u);
        // Each of the three calls on the spent handle must report once; the two that return a
        // pointer give null.
        vilnor_end_load(l);
        EXPECT_EQ(vilnor_next_field(l), nullptr);
        EXPECT_EQ(vilnor_get_class_name(l), nullptr);
        EXPECT_EQ(vt::takeErrors(),
                  (std::vector<vt::ReportedError>{{vilnor_error_argument, "Load handle was already ended"},
                                                  {vilnor_error_argument, "Load handle was already ended"},
                                                  {vilnor_error_argument, "Load handle was already ended"}}));
    }
    // Ending a null handle is allowed and reports nothing, which TearDown confirms.
    vilnor_end_load(nullptr);
    // The store goes on after loads ended early, the record whole.
    vilnor_commit(db);
    // Strings are rendered as hex digits, so the 17 bytes of the label show as 34.
    EXPECT_EQ(walk::object(db, oid), "Point{x=i7;label=s\"736576656e7465656e2062797465732e2e\";tags=a2[i1,i2]}");
}

// Adds an index of 200 entries to the database of LoadCalls, to compare searches into a host array
// with the allocated selection.
class IndexInto : public LoadCalls {
protected:
    void SetUp() override {
        // Must come first, as it opens the database in which the index is created.
        LoadCalls::SetUp();
        // Keys 0..99 each twice (items i and 100 + i), a non-unique index.
        index = vilnor_create_index(db, vilnor_int_type, 0);
        // Key 50, for one, gets the items 1050 and 2050. Nothing is stored under these oids; the
        // index takes them as they are.
        for (int k = 0; k < 100; k++) {
            for (vilnor_oid_t item : {vilnor_oid_t(1000 + k), vilnor_oid_t(2000 + k)})
                ASSERT_EQ(vilnor_insert_in_index(db, index, &k, vilnor_int_type, 4, item, 0), 1);
        }
    }
    // The reference answer: runs the allocating search and copies its items before the selection
    // is freed. A null key leaves that end of the range open, and a flag of 1 includes the key
    // itself.
    std::vector<vilnor_oid_t> selected(const int* low, const int* high, int lowIn, int highIn) {
        vilnor_oid_t* sel = nullptr;
        int n = vilnor_index_search(db, index, vilnor_int_type, low, 4, lowIn, high, 4, highIn, &sel);
        std::vector<vilnor_oid_t> v(sel, sel + n);
        vilnor_free_selection(db, sel);
        return v;
    }
    vilnor_oid_t index = 0;
};

TEST_F(IndexInto, GivesTheSelectionsItemsAndTheirCount) {
    const int k0 = 0, k10 = 10, k50 = 50, k99 = 99, k200 = 200;
    struct Case {
        const int *low, *high;
        int lowIn, highIn;
    };
    // With two items per key, 10..50 gives 82 items with its ends and 78 without, up to 10 gives
    // 22, from 99 gives 2 and the open range all 200. The reversed range and the one from 200 are
    // empty.
    const Case cases[] = {{&k10, &k50, 1, 1},       {&k10, &k50, 0, 0}, {nullptr, &k10, 1, 1},  {&k99, nullptr, 1, 1},
                          {nullptr, nullptr, 1, 1}, {&k50, &k10, 1, 1}, {&k200, nullptr, 1, 1}, {&k0, &k0, 1, 1}};
    // Before the commit the searches take the pool's pages; after it those
    // of the mapped file, beside other readers: the same items either way.
    std::vector<std::vector<vilnor_oid_t>> before;
    for (const Case& c : cases) before.push_back(selected(c.low, c.high, c.lowIn, c.highIn));
    vilnor_commit(db);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low ? *c.low : -1) + ".." + std::to_string(c.high ? *c.high : -1));
        std::vector<vilnor_oid_t> want = selected(c.low, c.high, c.lowIn, c.highIn);
        EXPECT_EQ(want, before[size_t(&c - cases)]);
        // The result is the full count whatever the capacity. For 82 items, 7 slots receive the
        // first 7 and the call still returns 82; 500 slots exceed the whole index.
        for (int capacity : {0, 1, 7, 500}) {
            // The extra slot and the filler, which is no item of the index, make a write past the
            // end visible.
            std::vector<vilnor_oid_t> got(size_t(capacity) + 1, 0xdeadbeef);
            int n = vilnor_index_search_into(db, index, vilnor_int_type, c.low, 4, c.lowIn, c.high, 4, c.highIn,
                                             got.data(), capacity);
            ASSERT_EQ(n, int(want.size()));
            size_t kept = std::min(size_t(capacity), want.size());
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(kept), got.begin()));
            EXPECT_EQ(got[kept], 0xdeadbeefu) << "nothing written past the items or the capacity";
        }
    }
    vilnor_oid_t two[2];
    EXPECT_EQ(vilnor_index_find(db, index, vilnor_int_type, &k50, 4, two, 2), 2);
    // The sum accepts the two items of one key in either order.
    EXPECT_EQ(two[0] + two[1], 1050u + 2050u);
    // An absent key is an empty result, 0, and not an error.
    EXPECT_EQ(vilnor_index_find(db, index, vilnor_int_type, &k200, 4, two, 2), 0);
    // A null array is accepted with capacity 0 and just counts; RefusesBadArguments shows it
    // refused with capacity 4.
    EXPECT_EQ(vilnor_index_find(db, index, vilnor_int_type, &k50, 4, nullptr, 0), 2);
}

TEST_F(IndexInto, RefusesBadArguments) {
    const int key = 5;
    const long long wide = 5;
    vilnor_oid_t found[4];
    struct Case {
        vilnor_oid_t index;
        int keyType;
        const void* key;
        vilnor_oid_t* oids;
        int capacity;
        std::string message;
    };
    // Each row spoils one thing: the key type, the capacity, the array, or the index, where the
    // Point's oid is passed. An empty message means that only the error class is checked.
    const Case cases[] = {
        {index, vilnor_long_type, &wide, found, 4, "Type of the key doesn't match index type"},
        {index, vilnor_int_type, &key, found, -1, "Invalid selection buffer"},
        {index, vilnor_int_type, &key, nullptr, 4, "Invalid selection buffer"},
        {oid, vilnor_int_type, &key, found, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(vilnor_index_find(db, c.index, c.keyType, c.key, 8, c.oids, c.capacity), -1);
        std::vector<vt::ReportedError> reports = vt::takeErrors();
        // Stops the test here if there is no report, because the next lines read reports[0].
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].errorClass, vilnor_error_argument);
        if (!c.message.empty()) {
            EXPECT_EQ(reports[0].message, c.message);
        }
    }
}

}  // namespace
