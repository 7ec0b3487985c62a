// The bindings' helper: the handle table against a plain map, the numbers,
// the value rules, and the rules for a database's other handles on a real
// database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vilnorbind.h"

namespace {

// Random adds and removals that force long probe runs, wrap-around and
// growth; the table must agree with the map throughout.
TEST(VbindTable, AgreesWithAMapUnderRandomChanges) {
    std::mt19937 random(7);
    vbind_table t;
    vbind_table_init(&t, INT64_MAX, nullptr);
    std::map<int64_t, std::pair<vbind_kind, void*>> model;
    std::vector<int64_t> numbers;
    auto expectSame = [&] {
        ASSERT_EQ(t.live, model.size());
        for (const auto& [n, entry] : model) {
            const vbind_handle* h = vbind_table_find(&t, n, entry.first);
            ASSERT_NE(h, nullptr) << n;
            EXPECT_EQ(h->engine, entry.second);
            // The same number with another kind is never found.
            EXPECT_EQ(vbind_table_find(&t, n, static_cast<vbind_kind>(1 + entry.first % 4)), nullptr);
        }
    };
    for (int step = 0; step < 200000; ++step) {
        if (random() % 10 < 5 || numbers.empty()) {
            ASSERT_EQ(vbind_table_reserve(&t), 1);
            auto kind = static_cast<vbind_kind>(1 + random() % 4);
            void* engine = reinterpret_cast<void*>(uintptr_t(8 + 8 * step));
            int64_t n = vbind_table_add(&t, kind, engine, 0, nullptr);
            ASSERT_GT(n, 0);
            ASSERT_EQ(model.count(n), 0u) << "a number came twice";
            model[n] = {kind, engine};
            numbers.push_back(n);
        } else {
            size_t pick = random() % numbers.size();
            int64_t n = numbers[pick];
            numbers[pick] = numbers.back();
            numbers.pop_back();
            vbind_kind kind = model[n].first;
            EXPECT_EQ(vbind_table_remove(&t, n, static_cast<vbind_kind>(1 + kind % 4)), 0);
            EXPECT_EQ(vbind_table_remove(&t, n, kind), 1);
            EXPECT_EQ(vbind_table_remove(&t, n, kind), 0);
            model.erase(n);
        }
        if (step % 997 == 0) expectSame();
    }
    expectSame();
    vbind_table_free(&t);
}

// Numbers never repeat in the process, whatever table hands them out, and
// stay in the table's range.
TEST(VbindTable, NumbersAreNeverReusedAndStayInRange) {
    vbind_table small, large;
    vbind_table_init(&small, INT32_MAX, nullptr);
    vbind_table_init(&large, INT64_MAX, nullptr);
    std::set<int64_t> seen;
    int dummy = 0;
    for (int i = 0; i < 50000; ++i) {
        vbind_table* t = i % 2 ? &small : &large;
        ASSERT_EQ(vbind_table_reserve(t), 1);
        int64_t n = vbind_table_add(t, vbind_store, &dummy, 0, nullptr);
        ASSERT_GT(n, 0);
        if (t == &small) {
            ASSERT_LE(n, INT32_MAX);
        }
        ASSERT_TRUE(seen.insert(n).second) << n;
        // Released at once: a released number is not handed out again.
        ASSERT_EQ(vbind_table_remove(t, n, vbind_store), 1);
    }
    EXPECT_EQ(vbind_table_add(&small, vbind_store, nullptr, 0, nullptr), 0);  // nothing to register
    vbind_table_free(&small);
    vbind_table_free(&large);
}

int released = 0;
void countRelease(vbind_handle* h) {
    released++;
    delete static_cast<int*>(h->data);
}

TEST(VbindTable, DataGoesWithItsHandle) {
    vbind_table t;
    vbind_table_init(&t, INT64_MAX, countRelease);
    released = 0;
    int engine = 0;
    ASSERT_EQ(vbind_table_reserve(&t), 1);
    int64_t a = vbind_table_add(&t, vbind_store, &engine, 0, new int(1));
    ASSERT_EQ(vbind_table_reserve(&t), 1);
    vbind_table_add(&t, vbind_store, &engine, 0, new int(2));
    ASSERT_EQ(vbind_table_reserve(&t), 1);
    vbind_table_add(&t, vbind_load, &engine, 0, nullptr);
    EXPECT_EQ(*static_cast<int*>(vbind_table_find(&t, a, vbind_store)->data), 1);
    vbind_table_remove(&t, a, vbind_store);
    EXPECT_EQ(released, 1);
    vbind_table_free(&t);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(t.live, 0u);
}

TEST(VbindValue, IntegersAreIntsWhenTheyFitElseLongs) {
    struct Case {
        int64_t n;
        int type;
    } cases[] = {{0, vilnor_int_type},
                 {INT32_MAX, vilnor_int_type},
                 {INT32_MIN, vilnor_int_type},
                 {int64_t(INT32_MAX) + 1, vilnor_long_type},
                 {int64_t(INT32_MIN) - 1, vilnor_long_type},
                 {INT64_MAX, vilnor_long_type},
                 {INT64_MIN, vilnor_long_type}};
    for (const Case& c : cases) {
        vbind_value v = vbind_integer(c.n);
        EXPECT_EQ(v.type, c.type) << c.n;
        EXPECT_EQ(v.length, 0);
        int64_t back = 0;
        if (v.type == vilnor_int_type) {
            int32_t i;
            std::memcpy(&i, vbind_pointer(&v), sizeof i);
            back = i;
        } else {
            std::memcpy(&back, vbind_pointer(&v), sizeof back);
        }
        EXPECT_EQ(back, c.n);
        vbind_widen(&v);
        EXPECT_EQ(v.type, vilnor_long_type);
        EXPECT_EQ(v.slot.l, c.n);
    }
    // Copies stand on their own: the pointer is taken from the copy.
    vbind_value a = vbind_real(2.5), b = a;
    EXPECT_EQ(vbind_pointer(&b), static_cast<const void*>(&b.slot));
    EXPECT_EQ(vbind_pointer(&a), static_cast<const void*>(&a.slot));
    const char text[] = "abc";
    vbind_value s = vbind_string(text, 3), m = vbind_container(vilnor_map_type, 4);
    EXPECT_EQ(vbind_pointer(&s), text);
    EXPECT_EQ(s.length, 3);
    EXPECT_EQ(vbind_pointer(&m), nullptr);
    EXPECT_EQ(m.length, 4);
    vbind_widen(&s);
    EXPECT_EQ(s.type, vilnor_string_type);
    EXPECT_EQ(vbind_bool(0xFF).slot.byte, 0xFF);
}

// The UTF-8 check against an oracle built from an encoder: a string is
// UTF-8 when it splits into the encodings of scalar values (which no
// encoding is a prefix of another, so a greedy split finds it).
class VbindText : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        two.assign(1 << 16, false);
        three.assign(1 << 24, false);
        for (uint32_t cp = 0x80; cp <= 0x10FFFF; cp++) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            std::string e = encode(cp);
            uint32_t packed = 0;
            for (unsigned char c : e) packed = packed << 8 | c;
            if (e.size() == 2) two[packed] = true;
            if (e.size() == 3) three[packed] = true;
            if (e.size() == 4) four.insert(packed);
        }
    }
    static std::string encode(uint32_t cp) {
        std::string e;
        if (cp < 0x80) {
            e += char(cp);
        } else if (cp < 0x800) {
            e += char(0xC0 | cp >> 6);
            e += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            e += char(0xE0 | cp >> 12);
            e += char(0x80 | (cp >> 6 & 0x3F));
            e += char(0x80 | (cp & 0x3F));
        } else {
            e += char(0xF0 | cp >> 18);
            e += char(0x80 | (cp >> 12 & 0x3F));
            e += char(0x80 | (cp >> 6 & 0x3F));
            e += char(0x80 | (cp & 0x3F));
        }
        return e;
    }
    static int oracle(const unsigned char* s, size_t n) {
        bool ascii = true;
        for (size_t i = 0; i < n;) {
            if (s[i] < 0x80) {
                i++;
                continue;
            }
            ascii = false;
            auto packed = [&](size_t len) {
                uint32_t p = 0;
                for (size_t k = 0; k < len; k++) p = p << 8 | s[i + k];
                return p;
            };
            if (i + 2 <= n && two[packed(2)]) i += 2;
            else if (i + 3 <= n && three[packed(3)]) i += 3;
            else if (i + 4 <= n && four.count(packed(4))) i += 4;
            else return vbind_not_utf8;
        }
        return ascii ? vbind_ascii : vbind_utf8;
    }
    static int kind(const std::string& s) { return vbind_utf8_kind(s.data(), s.size()); }
    static int oracle(const std::string& s) {
        return oracle(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    }
    static inline std::vector<bool> two, three;
    static inline std::set<uint32_t> four;
};

TEST_F(VbindText, EveryStringOfUpToThreeBytes) {
    // Room past the string, so that a compiler does not take the word read
    // the check guards with its length for one past the array.
    unsigned char s[16] = {};
    for (uint32_t v = 0; v < (1u << 24); v++) {
        s[0] = uint8_t(v >> 16), s[1] = uint8_t(v >> 8), s[2] = uint8_t(v);
        for (size_t n = 1; n <= 3; n++) {
            // Shorter strings once each: those of the last bytes of v.
            if (n < 3 && (v >> (8 * n)) != 0) continue;
            const unsigned char* p = s + 3 - n;
            ASSERT_EQ(vbind_utf8_kind(p, n), oracle(p, n)) << std::hex << v << " in " << n << " bytes";
        }
    }
    EXPECT_EQ(vbind_utf8_kind("", 0), vbind_ascii);
}

TEST_F(VbindText, FourByteEncodingsAndRandomStrings) {
    for (uint32_t packed : four) {
        std::string e = {char(packed >> 24), char(packed >> 16), char(packed >> 8), char(packed)};
        ASSERT_EQ(kind(e), vbind_utf8) << std::hex << packed;
        for (char last : {'\x7f', '\xc0', '\xff'}) {
            e[3] = last;
            ASSERT_EQ(kind(e), vbind_not_utf8) << std::hex << packed;
        }
    }
    std::mt19937 random(11);
    for (int i = 0; i < 1000000; i++) {
        std::string s(4 + random() % 5, '\0');
        for (char& c : s) c = char(0xE0 + random() % 32);  // leads and bytes past them
        if (random() % 2) s[1 + random() % (s.size() - 1)] = char(0x80 + random() % 64);
        ASSERT_EQ(kind(s), oracle(s));
    }
}

// The word-at-a-time pass over ASCII must not change what is found,
// wherever a sequence falls against the words.
TEST_F(VbindText, SequencesAtEveryPlaceInLongerText) {
    const char* samples[] = {"\xc3\xa9",
                             "\xe2\x82\xac",
                             "\xf0\x9f\x98\x80",
                             "\xf4\x8f\xbf\xbf",
                             "\xc0\xaf",
                             "\xed\xa0\x80",
                             "\xf4\x90\x80\x80",
                             "\xe2\x82",
                             "\x80",
                             "\xff",
                             "x"};
    for (const char* sample : samples) {
        for (size_t before = 0; before < 18; before++) {
            for (size_t after = 0; after < 10; after++) {
                std::string s = std::string(before, 'a') + sample + std::string(after, 'b');
                ASSERT_EQ(kind(s), oracle(s)) << before << " " << after;
                std::string twice = s + sample + s;
                ASSERT_EQ(kind(twice), oracle(twice)) << before << " " << after;
            }
        }
    }
}

// The rules on a real database: what a rollback, a close and the end of a
// host's use do with the other handles of a database.
class VbindRules : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vbind-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        vbind_table_init(&t_, INT64_MAX, nullptr);
        db_ = open();
    }
    void TearDown() override {
        vbind_release_all(&t_);
        vbind_table_free(&t_);
        std::filesystem::remove_all(dir_);
    }
    static void keep(int errorClass, const char* message) { reports.emplace_back(errorClass, message); }
    int64_t open(const char* name = "t.vdb") {
        EXPECT_EQ(vbind_table_reserve(&t_), 1);
        int64_t n = vbind_table_add(&t_, vbind_database, vilnor_open((dir_ + "/" + name).c_str(), 0, keep), 0, nullptr);
        EXPECT_NE(n, 0);
        return n;
    }
    vilnor_db_t engine() { return vbind_table_find(&t_, db_, vbind_database)->engine; }
    vilnor_oid_t storeInt(const char* cls, int v) {
        vilnor_oid_t oid = vilnor_allocate_object(engine());
        vilnor_store_t s = vilnor_begin_store_object(engine(), oid, cls);
        vbind_value value = vbind_integer(v);
        vbind_store_field(s, "v", &value);
        vilnor_end_store_object(s);
        return oid;
    }
    // A load handle registered and read up to its first field.
    int64_t openLoad(vilnor_oid_t oid) {
        EXPECT_EQ(vbind_table_reserve(&t_), 1);
        int64_t n = vbind_table_add(&t_, vbind_load, vilnor_begin_load_object(engine(), oid), db_, nullptr);
        EXPECT_NE(n, 0);
        EXPECT_NE(vilnor_next_field(vbind_table_find(&t_, n, vbind_load)->engine), nullptr);
        return n;
    }
    int64_t openStore(vilnor_oid_t oid) {
        EXPECT_EQ(vbind_table_reserve(&t_), 1);
        vilnor_store_t s = vilnor_begin_store_object(engine(), oid, "HalfBuilt");
        vbind_value count = vbind_container(vilnor_array_type, 3);
        vbind_store_field(s, "a", &count);
        return vbind_table_add(&t_, vbind_store, s, db_, nullptr);
    }

    static std::vector<std::pair<int, std::string>> reports;
    std::string dir_;
    vbind_table t_;
    int64_t db_ = 0;
};
std::vector<std::pair<int, std::string>> VbindRules::reports;

TEST_F(VbindRules, RollbackEndsTheLoadsOnly) {
    vilnor_oid_t oid = storeInt("A", 1);
    vilnor_commit(engine());
    int64_t load = openLoad(oid), store = openStore(oid);
    vbind_value lo = vbind_integer(0);
    vilnor_oid_t index = vilnor_create_index(engine(), vilnor_int_type, 1);
    int64_t it = vbind_create_iterator(&t_, db_, index, vilnor_int_type, &lo, 1, nullptr, 0, 1);
    ASSERT_NE(it, 0);
    vbind_end_loads(&t_, db_);
    vilnor_rollback(engine());
    EXPECT_EQ(vbind_table_find(&t_, load, vbind_load), nullptr);
    EXPECT_NE(vbind_table_find(&t_, store, vbind_store), nullptr);
    EXPECT_NE(vbind_table_find(&t_, it, vbind_iterator), nullptr);
    EXPECT_EQ(vbind_free_iterator(&t_, it), 1);
    EXPECT_EQ(vbind_free_iterator(&t_, it), 0);
}

// A close ends the loads and iterators of the database and gives up its
// unfinished stores: nothing of them is stored, and the handles are stale.
TEST_F(VbindRules, CloseReleasesTheOtherHandlesWithoutStoring) {
    vilnor_oid_t kept = storeInt("A", 1);
    vilnor_commit(engine());
    int64_t other = open("other.vdb");  // another database's handles stay
    vilnor_db_t otherEngine = vbind_table_find(&t_, other, vbind_database)->engine;
    int64_t load = openLoad(kept), store = openStore(kept);
    std::string low = "a", high = "z";
    vbind_value lo = vbind_string(low.data(), 1), hi = vbind_string(high.data(), 1);
    vilnor_oid_t index = vilnor_create_index(engine(), vilnor_string_type, 1);
    vilnor_insert_in_index(engine(), index, "m", vilnor_string_type, 1, kept, 0);
    int64_t it = vbind_create_iterator(&t_, db_, index, vilnor_string_type, &lo, 1, &hi, 1, 1);
    ASSERT_NE(it, 0);
    low = "zz";  // the iterator reads its own copies
    high = "aa";
    EXPECT_EQ(vilnor_index_iterator_next(vbind_table_find(&t_, it, vbind_iterator)->engine), kept);
    size_t before = t_.live;

    reports.clear();
    vilnor_db_t closing = vbind_take_database(&t_, db_);
    ASSERT_NE(closing, nullptr);
    vilnor_close(closing);
    EXPECT_EQ(vbind_take_database(&t_, db_), nullptr);
    for (auto [n, kind] : {std::pair{load, vbind_load}, {store, vbind_store}, {it, vbind_iterator}}) {
        EXPECT_EQ(vbind_table_find(&t_, n, kind), nullptr);
    }
    EXPECT_EQ(t_.live, before - 4);
    // The half-built store was refused, not stored.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, vilnor_error_argument);

    ASSERT_EQ(vbind_take_database(&t_, other), otherEngine);
    vilnor_close(otherEngine);
    db_ = open();
    vilnor_load_t l = vilnor_begin_load_object(engine(), kept);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(vilnor_get_class_name(l), "A");
    while (vilnor_next_field(l)) {}
}

// At the end, nothing the host left open is committed on its behalf, and
// the file is left closed cleanly.
TEST_F(VbindRules, ReleaseAllRollsBackAndCloses) {
    vilnor_oid_t committed = storeInt("A", 1);
    vilnor_set_root_object(engine(), committed);
    vilnor_commit(engine());
    vilnor_oid_t pending = storeInt("B", 2);
    openLoad(committed);
    openStore(committed);
    vbind_release_all(&t_);
    EXPECT_EQ(t_.live, 0u);

    db_ = open();
    EXPECT_EQ(vilnor_get_root_object(engine()), committed);
    reports.clear();
    EXPECT_EQ(vilnor_begin_load_object(engine(), pending), nullptr);
    vilnor_load_t l = vilnor_begin_load_object(engine(), committed);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(vilnor_get_class_name(l), "A");
    while (vilnor_next_field(l)) {}
}

// A forked child that ends its use of the table (as a PHP request end or a
// REBOL close does) frees what it inherited and nothing else: no report, no
// rollback, not a byte of the parent's file written; the parent's pending
// transaction is still its own to commit.
TEST_F(VbindRules, AForkedChildOnlyFreesWhatItInherited) {
    vilnor_oid_t committed = storeInt("A", 1);
    vilnor_set_root_object(engine(), committed);
    vilnor_commit(engine());
    vilnor_oid_t pending = storeInt("B", 2);
    int64_t load = openLoad(committed);
    openStore(committed);
    vbind_value lo = vbind_integer(0);
    vilnor_oid_t index = vilnor_create_index(engine(), vilnor_int_type, 1);
    ASSERT_NE(vbind_create_iterator(&t_, db_, index, vilnor_int_type, &lo, 1, nullptr, 0, 1), 0);
    const std::string file = dir_ + "/t.vdb";
    auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    EXPECT_FALSE(vbind_inherited(vbind_table_find(&t_, db_, vbind_database)));
    reports.clear();

    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Exit codes tell the parent which expectation failed.
        if (!vbind_inherited(vbind_table_find(&t_, load, vbind_load))) _exit(2);
        vbind_end_loads(&t_, db_);  // before a rollback: left alone
        if (!vbind_table_find(&t_, load, vbind_load)) _exit(3);
        vbind_release_all(&t_);
        if (t_.live != 0) _exit(4);
        _exit(reports.empty() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(bytes() == before) << "the child wrote the parent's file";

    // The parent's handles are all there, and its transaction commits.
    EXPECT_NE(vbind_table_find(&t_, load, vbind_load), nullptr);
    vbind_end_loads(&t_, db_);
    vilnor_set_root_object(engine(), pending);
    vilnor_commit(engine());
    vbind_release_all(&t_);
    db_ = open();
    EXPECT_EQ(vilnor_get_root_object(engine()), pending);
}

}  // namespace
