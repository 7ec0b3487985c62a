// Index pages byte for byte, split sizes, key orders, argument errors,
// insert/replace/remove semantics, search and iterator bounds, lifecycle and
// the committed walk.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "btree/selection.h"
#include "kit/indexdb.h"
#include "kit/intobject.h"
#include "kit/model.h"

namespace {

using PageBytes = std::vector<byte>;

// Copies exactly sizeof T bytes to any offset, aligned or not. The calls that build expected pages
// name T explicitly, since it decides the width of the field: a plain int passed for a two-byte
// text length would overwrite the offset next to it.
template <class T>
void put(PageBytes& p, size_t at, T v) {
    std::memcpy(p.data() + at, &v, sizeof v);
}
// Counterpart of put. The type chosen decides the width and the sign of what is read; nothing
// checks that the offset holds a field of that type.
template <class T>
T get(const PageBytes& p, size_t at) {
    T v;
    std::memcpy(&v, p.data() + at, sizeof v);
    return v;
}

// ---------------------------------------------------------------------------
// Page layouts

TEST_F(IndexDb, IntLeafIsLaidOutByteForByte) {
    // The keys go in as 5, -3, 9 but the page must hold them as -3, 5, 9, so the test covers
    // placement in the middle and at the front as well as the layout.
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    ASSERT_NE(idx, 0u);
    EXPECT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, 5, 5000), 1);
    EXPECT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, -3, 5001), 1);
    EXPECT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, 9, 5002), 1);
    dbIndexRecord rec = record(idx);
    EXPECT_EQ(rec.height, 1u);
    PageBytes expected(dbPageSize, 0);
    // The entry count sits at byte 0. Bytes 4 to 7 stay zero in an int leaf; a string leaf keeps
    // its text byte count there.
    put<int32_t>(expected, 0, 3);
    // Keys grow upward from byte 8, four bytes each.
    put<int32_t>(expected, 8, -3);
    put<int32_t>(expected, 12, 5);
    put<int32_t>(expected, 16, 9);
    // Oids grow downward from the end of the page: entry i has its key at 8 + 4 * i and its oid at
    // 4092 - 4 * i. The oid of -3, inserted second, therefore comes first, at 4092.
    put<uint32_t>(expected, 4092, 5001);
    put<uint32_t>(expected, 4088, 5000);
    put<uint32_t>(expected, 4084, 5002);
    // The whole page is compared, so the unused middle between keys and oids must be zero too.
    EXPECT_EQ(page(rec.root), expected);
}

TEST_F(IndexDb, StringLeafIsLaidOutByteForByte) {
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 0);
    ASSERT_EQ(insertText(h, idx, "bb", 11), 1);
    ASSERT_EQ(insertText(h, idx, "a", 12), 1);
    ASSERT_EQ(insertText(h, idx, "", 13), 1);
    ASSERT_EQ(insertText(h, idx, "ccc", 14), 1);
    PageBytes expected(dbPageSize, 0);
    put<int32_t>(expected, 0, 4);
    // Total length of the texts: 2 + 1 + 0 + 3 = 6. The entries themselves are not counted in it.
    put<int32_t>(expected, 4, 6);
    // Entries in key order; texts stacked downward from byte 4096 in the order placed.
    struct E {
        uint32_t oid;
        uint16_t len, offs;
    } entries[] = {{13, 0, 4085}, {12, 1, 4085}, {11, 2, 4086}, {14, 3, 4082}};
    // An entry takes 8 bytes: the oid, then the text's length and its offset, two bytes each.
    // Offsets count from byte 8 of the page, so "bb" at offset 4086 fills the last two bytes, 4094
    // and 4095. The empty text takes no bytes and shares offset 4085 with "a", which was the
    // lowest text when it was placed.
    for (int i = 0; i < 4; i++) {
        put<uint32_t>(expected, 8 + 8 * i, entries[i].oid);
        put<uint16_t>(expected, 12 + 8 * i, entries[i].len);
        put<uint16_t>(expected, 14 + 8 * i, entries[i].offs);
    }
    std::memcpy(expected.data() + 8 + 4086, "bb", 2);
    std::memcpy(expected.data() + 8 + 4085, "a", 1);
    std::memcpy(expected.data() + 8 + 4082, "ccc", 3);
    EXPECT_EQ(page(record(idx).root), expected);

    // Removing a text closes the gap: the texts placed after it move up.
    ASSERT_EQ(vilnor_remove_from_index(h, idx, "bb", vilnor_string_type, 2, 11), 1);
    // With the two bytes of "bb" gone, "a" moves from offset 4085 to 4087 and "ccc" from 4082 to
    // 4084, so reading four bytes at 4084 gives "ccca". The text count at byte 4 falls from 6 to
    // 4.
    PageBytes p = page(record(idx).root);
    EXPECT_EQ(get<int32_t>(p, 0), 3);
    EXPECT_EQ(get<int32_t>(p, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()) + 8 + 4084, 4), "ccca");
    EXPECT_EQ(problems(idx), "");
}

// Removing the last entry must leave no empty root page behind: the index record goes back to root
// 0 and height 0, the state of an index that never held a key.
TEST_F(IndexDb, RemovingTheOnlyTextLeavesAnEmptyBlock) {
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 0);
    ASSERT_EQ(insertText(h, idx, "x", 1), 1);
    ASSERT_EQ(insertText(h, idx, "yy", 2), 1);
    ASSERT_EQ(vilnor_remove_from_index(h, idx, "yy", vilnor_string_type, 2, 2), 1);
    ASSERT_EQ(vilnor_remove_from_index(h, idx, "x", vilnor_string_type, 1, 1), 1);
    EXPECT_EQ(record(idx).root, 0u);
    EXPECT_EQ(record(idx).height, 0u);
}

// ---------------------------------------------------------------------------
// Splits

struct SplitCase {
    // max is the number of entries that fill a leaf, so the entry after it forces the split; left
    // and right are the counts of the two leaves afterwards and add up to max + 1.
    int type;
    int max;
    int left, right;
};

// Joins the index fixture with a parameter, so each key type runs as a test of its own on the
// fixture's database.
class SplitSizes : public IndexDb, public ::testing::WithParamInterface<SplitCase> {};

// Fills one leaf and adds one entry more, then reads the two leaves through the new root to check
// where the cut was made.
TEST_P(SplitSizes, FirstSplitOfIncreasingKeys) {
    const SplitCase c = GetParam();
    oid_t idx = vilnor_create_index(h, c.type, 0);
    // Bools have too few values: equal keys, each new one in front.
    for (int i = 0; i <= c.max; i++) {
        // The same number is held in each key width, because the insert gets an untyped pointer
        // and reads as many bytes as the key type has. Passing the address of a narrower variable
        // would let it read past the variable.
        int64_t k64 = i;
        int32_t k32 = i;
        double kr = i;
        int8_t kb = 1;
        const void* key = c.type == vilnor_bool_type   ? (const void*)&kb
                          : c.type == vilnor_long_type ? (const void*)&k64
                          : c.type == vilnor_real_type ? (const void*)&kr
                                                       : (const void*)&k32;
        ASSERT_EQ(vilnor_insert_in_index(h, idx, key, c.type, 0, 10000 + i, 0), 1);
    }
    dbIndexRecord rec = record(idx);
    ASSERT_EQ(rec.height, 2u);
    PageBytes root = page(rec.root);
    // An inner page counts its separators, not its children: one separator stands between two
    // children.
    ASSERT_EQ(get<int32_t>(root, 0), 1);
    // Children of a scalar inner page are laid out like the oids of a leaf, from byte 4092
    // downward, so the left child is at 4092 and the right one at 4088.
    PageBytes left = page(get<uint32_t>(root, 4092));
    PageBytes right = page(get<uint32_t>(root, 4088));
    EXPECT_EQ(get<int32_t>(left, 0), c.left);
    EXPECT_EQ(get<int32_t>(right, 0), c.right);
    if (c.type == vilnor_int_type || c.type == vilnor_object_type) {
        // The separator is the greatest key of the left leaf. With keys 0 to 511 and 255 of them
        // on the left, that is 254.
        EXPECT_EQ(get<int32_t>(root, 8), c.left - 1);
    }
    if (c.type == vilnor_long_type) {
        EXPECT_EQ(get<int64_t>(root, 8), c.left - 1);
    }
    EXPECT_EQ(problems(idx), "");
}

// The capacities follow from the 4088 bytes after the page's 8-byte header. An entry is its key
// plus a 4-byte oid: 4088 / 8 = 511 for int and object keys, 4088 / 5 = 817 for bool, 4088 / 12 =
// 340 for long and real. The left half gets the smaller count when the halves differ.
INSTANTIATE_TEST_SUITE_P(AllScalarTypes, SplitSizes,
                         ::testing::Values(SplitCase{vilnor_int_type, 511, 255, 257},
                                           SplitCase{vilnor_object_type, 511, 255, 257},
                                           SplitCase{vilnor_bool_type, 817, 408, 410},
                                           SplitCase{vilnor_long_type, 340, 170, 171},
                                           SplitCase{vilnor_real_type, 340, 170, 171}));

TEST_F(IndexDb, SplitHalvesDoNotDependOnWhereTheNewKeyFalls) {
    // The positions cover both ends of the leaf, the neighbourhood of the cut at 255, and one
    // place well inside each half.
    for (int at : {0, 100, 254, 255, 256, 400, 511}) {
        oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
        // Leaves a gap for the key 2 * at: entries before it are even, those from it on are odd.
        // With at = 100 the leaf holds 198 and then 201, so 200 is free and falls at position 100;
        // with at = 511 the new key is the greatest.
        for (int i = 0; i < 511; i++)
            ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, 2 * i + (i >= at), i + 1), 1);
        ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, 2 * at, 9999), 1);
        dbIndexRecord rec = record(idx);
        PageBytes root = page(rec.root);
        EXPECT_EQ(get<int32_t>(page(get<uint32_t>(root, 4092)), 0), 255) << at;
        EXPECT_EQ(get<int32_t>(page(get<uint32_t>(root, 4088)), 0), 257) << at;
        int32_t k = 2 * at;
        // The new key must also be reachable through the separator, not merely be stored in one of
        // the halves.
        EXPECT_EQ(search(idx, vilnor_int_type, &k, 4, true, &k, 4, true), std::vector<oid_t>{9999}) << at;
        EXPECT_EQ(problems(idx), "") << at;
    }
}

TEST_F(IndexDb, StringPagesSplitByBytes) {
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 1);
    // Many short keys and one long one: the halves' used bytes are balanced,
    // so the long key's side holds few entries.
    std::string longKey(1800, 'm');
    // The long key takes 1800 + 8 = 1808 of the 4088 bytes, which leaves 2280 for short ones.
    ASSERT_EQ(insertText(h, idx, longKey, 1), 1);
    int n = 0;
    // Inserts until the root becomes an inner page. Each short key costs 6 + 8 = 14 bytes, so 162
    // fit beside the long key and the next one splits the leaf. The zero-padded numbers keep the
    // keys increasing, and all of them sort before the long one.
    while (record(idx).height == 1) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "a%05d", n);
        ASSERT_EQ(insertText(h, idx, buf, 100 + n), 1);
        n++;
    }
    PageBytes root = page(record(idx).root);
    // String inner pages use the same 8-byte entries as string leaves, with the child's oid first,
    // so the children are found at bytes 8 and 16 rather than at the end of the page.
    PageBytes left = page(get<uint32_t>(root, 8)), right = page(get<uint32_t>(root, 16));
    // Used bytes are the 8-byte entries plus the texts; the header is left out.
    auto used = [](const PageBytes& p) { return 8 * get<int32_t>(p, 0) + get<int32_t>(p, 4); };
    // A cut can only fall between entries, so the halves may differ by as much as the largest
    // entry, here 1800 + 8 bytes.
    EXPECT_LE(std::abs(used(left) - used(right)), 1800 + 8);
    EXPECT_GT(get<int32_t>(left, 0), get<int32_t>(right, 0));
    EXPECT_EQ(problems(idx), "");

    // Two keys of 2040 bytes cannot share a leaf.
    oid_t big = vilnor_create_index(h, vilnor_string_type, 1);
    // Each key needs 2048 bytes with its entry, and two of them 4096, more than the 4088 a page
    // offers.
    ASSERT_EQ(insertText(h, big, std::string(2040, 'a'), 1), 1);
    ASSERT_EQ(insertText(h, big, std::string(2040, 'b'), 2), 1);
    EXPECT_EQ(record(big).height, 2u);
    EXPECT_EQ(problems(big), "");
}

TEST_F(IndexDb, LeafThatCannotSplitAroundTheNewKeyStillTakesIt) {
    // Two 2036-byte keys fill a leaf exactly; a 2040-byte key between them
    // fits beside neither.
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 1);
    // The sizes with their entries are 2044, 2044 and 2048. The first two make exactly 4088; the
    // third makes 4092 with either of them, so no cut into two leaves can hold all three and each
    // key needs a leaf to itself.
    std::string a(2036, 'a'), b(2036, 'c'), e(2040, 'b');
    ASSERT_EQ(insertText(h, idx, a, 1), 1);
    ASSERT_EQ(insertText(h, idx, b, 2), 1);
    ASSERT_EQ(record(idx).height, 1u);
    ASSERT_EQ(insertText(h, idx, e, 3), 1);
    EXPECT_EQ(problems(idx), "");
    // Oids in key order: the late key, oid 3, must come out between the other two.
    EXPECT_EQ(all(idx, vilnor_string_type), (std::vector<oid_t>{1, 3, 2}));
}

// ---------------------------------------------------------------------------
// Key orders

TEST_F(IndexDb, KeysFollowTheOrderOfTheirType) {
    oid_t s = vilnor_create_index(h, vilnor_string_type, 1);
    // Chosen to tell apart bytewise and signed comparison, and to cover prefixes. As signed chars
    // the bytes 0x80 and 0xff would sort before the letters; as unsigned bytes they come last. A
    // text that is the beginning of another sorts before it.
    const char* texts[] = {"abd", "", "\xff", "ab", "Z", "abc", "a\x80"};
    for (int i = 0; i < 7; i++) ASSERT_EQ(insertText(h, s, texts[i], i + 1), 1);
    // "" < "Z" < "ab" < "abc" < "abd" < "a\x80" < "\xff"
    EXPECT_EQ(all(s, vilnor_string_type), (std::vector<oid_t>{2, 5, 4, 6, 1, 7, 3}));

    oid_t i32 = vilnor_create_index(h, vilnor_int_type, 1);
    insertKey<int32_t>(h, i32, vilnor_int_type, 1, 1);
    insertKey<int32_t>(h, i32, vilnor_int_type, -1, 2);
    EXPECT_EQ(all(i32, vilnor_int_type), (std::vector<oid_t>{2, 1}));

    oid_t ref = vilnor_create_index(h, vilnor_object_type, 1);
    // Object keys compare as unsigned: read as a signed int, 0x80000000 would be negative and come
    // before 5.
    insertKey<uint32_t>(h, ref, vilnor_object_type, 0x80000000u, 1);
    insertKey<uint32_t>(h, ref, vilnor_object_type, 5, 2);
    EXPECT_EQ(all(ref, vilnor_object_type), (std::vector<oid_t>{2, 1}));

    oid_t i64 = vilnor_create_index(h, vilnor_long_type, 1);
    insertKey<int64_t>(h, i64, vilnor_long_type, 0, 1);
    insertKey<int64_t>(h, i64, vilnor_long_type, -1, 2);
    // The low half of this key is zero, so a comparison of the low 32 bits alone would take it for
    // equal to the key 0, which this unique index already holds.
    insertKey<int64_t>(h, i64, vilnor_long_type, int64_t(1) << 32, 3);
    EXPECT_EQ(all(i64, vilnor_long_type), (std::vector<oid_t>{2, 1, 3}));

    oid_t b = vilnor_create_index(h, vilnor_bool_type, 1);
    insertKey<int8_t>(h, b, vilnor_bool_type, 1, 1);
    // Bool keys compare as signed bytes and are not limited to 0 and 1: -128 sorts before 1, where
    // an unsigned reading would make it 128.
    insertKey<int8_t>(h, b, vilnor_bool_type, -128, 2);
    EXPECT_EQ(all(b, vilnor_bool_type), (std::vector<oid_t>{2, 1}));

    oid_t r = vilnor_create_index(h, vilnor_real_type, 1);
    insertKey<double>(h, r, vilnor_real_type, 2.5, 1);
    // Infinity is an ordinary key with a place in the order, unlike NaN, which is refused.
    insertKey<double>(h, r, vilnor_real_type, -std::numeric_limits<double>::infinity(), 2);
    insertKey<double>(h, r, vilnor_real_type, -0.5, 3);
    EXPECT_EQ(all(r, vilnor_real_type), (std::vector<oid_t>{2, 3, 1}));
}

TEST_F(IndexDb, ScalarKeysAreReadForTheirWidthWhateverTheSize) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    int64_t wide = 7;  // little-endian: the first 4 bytes are the int 7
    // The size of 1000 is far beyond the variable, so the insert must not read by it. The search
    // below passes -5 and 0 as sizes and must still find the key.
    ASSERT_EQ(vilnor_insert_in_index(h, idx, &wide, vilnor_int_type, 1000, 42, 0), 1);
    int32_t k = 7;
    EXPECT_EQ(search(idx, vilnor_int_type, &k, -5, true, &k, 0, true), std::vector<oid_t>{42});
}

// ---------------------------------------------------------------------------
// Argument errors

TEST_F(IndexDb, BadArgumentsAreRefusedWithClass4) {
    oid_t ints = vilnor_create_index(h, vilnor_int_type, 1);
    oid_t strs = vilnor_create_index(h, vilnor_string_type, 0);
    oid_t reals = vilnor_create_index(h, vilnor_real_type, 0);
    // Gives the NaN cases an index with something in it, so that a remove or search has an entry
    // to compare with and a wrongly accepted call could show as a change.
    ASSERT_EQ(insertKey<double>(h, reals, vilnor_real_type, 1.0, 5), 1);
    int32_t one = 1;
    double nan = std::nan("");
    // The pair straddles the limit: 2040 bytes is the longest key accepted and 2041 the shortest
    // refused.
    std::string tooLong(2041, 'x'), longest(2040, 'x');
    // A marker that is neither null nor a real array. Refused searches must overwrite it, so it
    // would survive if they returned without touching the result.
    vilnor_oid_t* sel = reinterpret_cast<vilnor_oid_t*>(1);
    const char* nanKey = "NaN can not be used as a key";

    // The calls are kept as closures and run in the loop below, each after the error list has been
    // emptied. Those that return an iterator or an oid are turned into a number, so that 0 means
    // refused for all of them.
    struct Case {
        const char* label;
        std::function<int()> call;
        const char* message;  // null: any class 4 message
    } cases[] = {
        {"type mismatch on insert", [&] { return insertKey<int64_t>(h, ints, vilnor_long_type, 1, 1); },
         "Type of the key doesn't match index type"},
        {"type mismatch on remove", [&] { return vilnor_remove_from_index(h, ints, &one, vilnor_real_type, 4, 1); },
         "Type of the key doesn't match index type"},
        {"type mismatch on search",
         [&] { return vilnor_index_search(h, ints, vilnor_long_type, &one, 8, 1, nullptr, 0, 1, &sel); },
         "Type of the key doesn't match index type"},
        {"string over 2040 bytes", [&] { return insertText(h, strs, tooLong, 1); }, "Size of string key is too large"},
        {"non-unique remove without object",
         [&] { return vilnor_remove_from_index(h, strs, "a", vilnor_string_type, 1, 0); },
         "Associated object should be specified to perform remove from non-unique index"},
        {"NaN insert", [&] { return insertKey<double>(h, reals, vilnor_real_type, nan, 1); }, nanKey},
        {"NaN remove", [&] { return vilnor_remove_from_index(h, reals, &nan, vilnor_real_type, 8, 5); }, nanKey},
        {"NaN search bound",
         [&] { return vilnor_index_search(h, reals, vilnor_real_type, nullptr, 0, 1, &nan, 8, 1, &sel); }, nanKey},
        {"NaN iterator bound",
         [&] { return vilnor_create_index_iterator(h, reals, vilnor_real_type, &nan, 8, 1, nullptr, 0, 1, 1) ? 1 : 0; },
         nanKey},
        {"iterator type mismatch",
         [&] { return vilnor_create_index_iterator(h, reals, vilnor_int_type, &one, 4, 1, nullptr, 0, 1, 1) ? 1 : 0; },
         "Type of the key doesn't match index type"},
        {"key type 6 at creation", [&] { return int(vilnor_create_index(h, 6, 0)); }, "Invalid index key type"},
        {"key type -1 at creation", [&] { return int(vilnor_create_index(h, -1, 1)); }, "Invalid index key type"},
        {"null scalar key on insert",
         [&] { return vilnor_insert_in_index(h, ints, nullptr, vilnor_int_type, 4, 1, 0); }, "Key is not specified"},
        {"null scalar key on remove", [&] { return vilnor_remove_from_index(h, ints, nullptr, vilnor_int_type, 4, 1); },
         "Key is not specified"},
        {"string size without bytes",
         [&] { return vilnor_insert_in_index(h, strs, nullptr, vilnor_string_type, 3, 1, 0); }, "Key is not specified"},
        {"negative string size", [&] { return vilnor_insert_in_index(h, strs, "abc", vilnor_string_type, -1, 1, 0); },
         "Size of string key is too large"},
    };
    for (const Case& c : cases) {
        vt::clearErrors();
        EXPECT_EQ(c.call(), 0) << c.label;
        // Exactly one report is expected: a call that fails silently is as wrong as one that
        // reports the same mistake twice. The assertion also guards the access to element 0 below.
        ASSERT_EQ(vt::reportedErrors().size(), 1u) << c.label;
        EXPECT_EQ(vt::reportedErrors()[0].errorClass, vilnor_error_argument) << c.label;
        if (c.message) {
            EXPECT_EQ(vt::reportedErrors()[0].message, c.message) << c.label;
        }
    }
    EXPECT_EQ(sel, nullptr);  // a refused search hands back no selection
    // Nothing changed: the string index is still empty, the real index holds its key.
    EXPECT_EQ(record(strs).root, 0u);
    EXPECT_EQ(all(reals, vilnor_real_type), std::vector<oid_t>{5});

    // The longest key is accepted.
    EXPECT_EQ(insertText(h, strs, longest, 1), 1);
    EXPECT_EQ(search(strs, vilnor_string_type, longest.data(), 2040, true, longest.data(), 2040, true),
              std::vector<oid_t>{1});
    // So is the empty key without a pointer to its no bytes.
    vt::clearErrors();
    // A null pointer with size 0 is a valid string key, while the same null pointer with size 3
    // was refused above: what matters is whether bytes are promised that are not there.
    EXPECT_EQ(vilnor_insert_in_index(h, strs, nullptr, vilnor_string_type, 0, 2, 0), 1);
    EXPECT_EQ(search(strs, vilnor_string_type, "", 0, true, "", 0, true), std::vector<oid_t>{2});
    EXPECT_TRUE(vt::reportedErrors().empty());
}

TEST_F(IndexDb, OidsThatAreNotIndexRecordsAreRefused) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    insertKey<int32_t>(h, idx, vilnor_int_type, 1, 1);
    // An oid of a real page of a working index: it names something live in the database, yet is no
    // index record.
    oid_t pageOid = record(idx).root;
    oid_t object = vilnor_allocate_object(h);
    // Stores a real object, so that the list of bad oids includes a live record of another kind.
    // It must still be live at the end, which shows that clear and drop did not free it.
    vilnor_store_t st = vilnor_begin_store_object(h, object, "Thing");
    vilnor_store_object_field(st, "x", vilnor_int_type, &idx, 0);
    vilnor_end_store_object(st);
    ASSERT_TRUE(db->isLiveRecord(object));
    oid_t freed = vilnor_allocate_object(h);
    vilnor_deallocate_object(h, freed);

    int32_t k = 1;
    // The oids cover a stored object, an index page, a freed oid, a low oid, zero and a number far
    // beyond what was allocated.
    for (oid_t bad : {object, pageOid, freed, oid_t(5), oid_t(0), oid_t(10000000)}) {
        vt::clearErrors();
        vilnor_oid_t* sel = nullptr;
        EXPECT_EQ(insertKey<int32_t>(h, bad, vilnor_int_type, 1, 1), 0) << bad;
        EXPECT_EQ(vilnor_remove_from_index(h, bad, &k, vilnor_int_type, 4, 1), 0) << bad;
        EXPECT_EQ(vilnor_index_search(h, bad, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, &sel), 0) << bad;
        EXPECT_EQ(vilnor_create_index_iterator(h, bad, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, 1), nullptr);
        vilnor_clear_index(h, bad);
        vilnor_drop_index(h, bad);
        // One report for each of the six calls. Clear and drop return nothing, so the count is
        // what shows that they refused.
        ASSERT_EQ(vt::reportedErrors().size(), 6u) << bad;
        for (const vt::ReportedError& r : vt::reportedErrors()) EXPECT_EQ(r.errorClass, vilnor_error_argument) << bad;
    }
    EXPECT_TRUE(db->isLiveRecord(object));
    EXPECT_EQ(all(idx, vilnor_int_type), std::vector<oid_t>{1});
    EXPECT_EQ(problems(idx), "");
}

// ---------------------------------------------------------------------------
// Insert, replace, remove

TEST_F(IndexDb, UniqueAndNonUniqueInsertAndReplace) {
    oid_t u = vilnor_create_index(h, vilnor_int_type, 1);
    EXPECT_EQ(insertKey<int32_t>(h, u, vilnor_int_type, 3, 100), 1);
    // A duplicate in a unique index is an ordinary outcome: the call returns 0, the old object
    // stays and no error is reported.
    EXPECT_EQ(insertKey<int32_t>(h, u, vilnor_int_type, 3, 101), 0);
    EXPECT_TRUE(vt::reportedErrors().empty());
    EXPECT_EQ(all(u, vilnor_int_type), std::vector<oid_t>{100});
    // With the replace flag set the same insert succeeds and swaps the object, still leaving one
    // entry for the key.
    EXPECT_EQ(insertKey<int32_t>(h, u, vilnor_int_type, 3, 102, true), 1);
    EXPECT_EQ(all(u, vilnor_int_type), std::vector<oid_t>{102});

    oid_t m = vilnor_create_index(h, vilnor_string_type, 0);
    EXPECT_EQ(insertText(h, m, "k", 1), 1);
    EXPECT_EQ(insertText(h, m, "k", 2), 1);
    EXPECT_EQ(insertText(h, m, "k", 3), 1);
    // Equal keys come out newest first, because an insert goes in front of the entries that
    // already have its key.
    EXPECT_EQ(all(m, vilnor_string_type), (std::vector<oid_t>{3, 2, 1}));
    // In a non-unique index replace affects one entry, the newest: 3 gives way to 9 in the same
    // place, while 2 and 1 stay.
    EXPECT_EQ(insertText(h, m, "k", 9, true), 1);
    EXPECT_EQ(all(m, vilnor_string_type), (std::vector<oid_t>{9, 2, 1}));
    // Replace of an absent key inserts it.
    EXPECT_EQ(insertText(h, m, "j", 7, true), 1);
    EXPECT_EQ(all(m, vilnor_string_type), (std::vector<oid_t>{7, 9, 2, 1}));
}

// Leaves of a two-level int tree, in order, with their items (key, oid).
std::vector<std::vector<std::pair<int32_t, oid_t>>> leavesOf(IndexDb* t, oid_t root) {
    PageBytes r = t->page(root);
    std::vector<std::vector<std::pair<int32_t, oid_t>>> out;
    // An inner page has one child more than separators, hence the inclusive bound.
    for (int c = 0; c <= get<int32_t>(r, 0); c++) {
        PageBytes leaf = t->page(get<uint32_t>(r, 4092 - 4 * c));
        out.emplace_back();
        for (int i = 0; i < get<int32_t>(leaf, 0); i++)
            out.back().push_back({get<int32_t>(leaf, 8 + 4 * i), get<uint32_t>(leaf, 4092 - 4 * i)});
    }
    return out;
}

// The parameter says whether the index is unique; the same steps then lead to two different
// expectations.
class ReplaceAcrossLeaves : public IndexDb, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplaceAcrossLeaves, FindsTheNewestItemInTheNextLeaf) {
    // Non-unique index where the only items with key 7 sit in the second leaf
    // while the separator still says 7 (separators are not lowered).
    const bool unique = GetParam();
    oid_t idx = vilnor_create_index(h, vilnor_int_type, unique);
    // Gives each item an oid of its own, so that a single one among equal keys can be removed
    // later by naming its object.
    oid_t next = 1;
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, unique ? 1000 + i : 7, next++), 1);
    // These smaller keys all go in front. Non-unique, the 512th item splits the leaf into 212 ones
    // with 43 sevens on the left and 257 sevens on the right; the other 88 ones then join the left
    // leaf. The separator is 7 and sevens lie on both sides of it.
    for (int i = 0; i < 300; i++) ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, unique ? i : 1, next++), 1);
    if (unique) {
        ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, 500, next++), 1);
    }
    ASSERT_EQ(record(idx).height, 2u);
    auto leaves = leavesOf(this, record(idx).root);
    ASSERT_EQ(leaves.size(), 2u);
    // Non-unique this is 7. Unique it is 1042: the left half took 0 to 211 and 1000 to 1042 at the
    // split, and the later keys fall in between.
    int32_t key = leaves[0].back().first;  // the separator of the first leaf
    // Remove that key from the first leaf; in the non-unique tree equal keys stay in the second.
    std::vector<oid_t> gone;
    // Collected from a snapshot of the leaves before anything is removed, since each removal
    // changes the page.
    for (auto& [k, o] : leaves[0])
        if (k == key) gone.push_back(o);
    for (oid_t o : gone) ASSERT_EQ(vilnor_remove_from_index(h, idx, &key, vilnor_int_type, 4, o), 1);
    // The first leaf must keep enough items not to merge: 300 ones remain, or 343 items in the
    // unique tree, above the 256 at which an int leaf still stands alone. A merge would remove the
    // situation under test.
    ASSERT_EQ(leavesOf(this, record(idx).root).size(), 2u);
    if (unique) {
        // The separator still names the removed key: replace must find it
        // absent and insert it.
        EXPECT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, key, 777, true), 1);
        EXPECT_EQ(search(idx, vilnor_int_type, &key, 4, true, &key, 4, true), std::vector<oid_t>{777});
        // Shows that the replace left a findable entry: a plain insert of the same key now meets
        // it and is refused.
        EXPECT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, key, 778), 0);
    } else {
        std::vector<oid_t> before = search(idx, vilnor_int_type, &key, 4, true, &key, 4, true);
        ASSERT_FALSE(before.empty());
        // Confirms the setup: the first leaf ends below the key although the separator leads a
        // search there, so the newest entry has to be found one leaf further on.
        ASSERT_EQ(leavesOf(this, record(idx).root)[0].back().first < key, true);
        EXPECT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, key, 999, true), 1);
        std::vector<oid_t> after = search(idx, vilnor_int_type, &key, 4, true, &key, 4, true);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after[0], 999u);
        // Just the first of the equal items changed. The others keep their objects and order, and
        // the unchanged count shows that nothing was added.
        EXPECT_TRUE(std::equal(after.begin() + 1, after.end(), before.begin() + 1));
    }
    EXPECT_EQ(problems(idx), "");
}

INSTANTIATE_TEST_SUITE_P(UniqueOrNot, ReplaceAcrossLeaves, ::testing::Bool());

TEST_F(IndexDb, RemoveSelectsByObject) {
    oid_t u = vilnor_create_index(h, vilnor_int_type, 1);
    int32_t k = 4;
    insertKey<int32_t>(h, u, vilnor_int_type, k, 40);
    // When an object is given it must match even in a unique index: the key is present, but with
    // object 40, so nothing is removed.
    EXPECT_EQ(vilnor_remove_from_index(h, u, &k, vilnor_int_type, 4, 41), 0);
    // Object 0 means whichever object the key has. A unique index allows it, since there can be
    // one at most; a non-unique index refuses it as an argument error.
    EXPECT_EQ(vilnor_remove_from_index(h, u, &k, vilnor_int_type, 4, 0), 1);
    EXPECT_EQ(record(u).root, 0u);

    oid_t m = vilnor_create_index(h, vilnor_int_type, 0);
    for (oid_t o = 1; o <= 5; o++) insertKey<int32_t>(h, m, vilnor_int_type, k, o);
    EXPECT_EQ(vilnor_remove_from_index(h, m, &k, vilnor_int_type, 4, 3), 1);
    // The key is still there four times, but no longer with object 3, so the second remove finds
    // nothing.
    EXPECT_EQ(vilnor_remove_from_index(h, m, &k, vilnor_int_type, 4, 3), 0);
    EXPECT_EQ(all(m, vilnor_int_type), (std::vector<oid_t>{5, 4, 2, 1}));

    // Removing an absent key changes no page.
    vilnor_commit(h);
    int32_t absent = 99;
    EXPECT_EQ(vilnor_remove_from_index(h, m, &absent, vilnor_int_type, 4, 1), 0);
    EXPECT_FALSE(db->isModified());
}

TEST_F(IndexDb, EqualKeysOverSeveralLeavesAreFoundAndRemoved) {
    oid_t m = vilnor_create_index(h, vilnor_long_type, 0);
    int64_t k = 12;
    for (oid_t o = 1; o <= 1200; o++) ASSERT_EQ(insertKey<int64_t>(h, m, vilnor_long_type, k, o), 1);
    // A long leaf holds at most 340 items, so 1200 of them need four leaves or more, and the
    // separators between those leaves all equal the key.
    ASSERT_GE(walk(m).pages.size(), 4u);
    std::vector<oid_t> expect;
    for (oid_t o = 1200; o >= 1; o--) expect.push_back(o);
    EXPECT_EQ(search(m, vilnor_long_type, &k, 8, true, &k, 8, true), expect);
    // Equal keys are stored newest first, so reaching oid 1 means passing over all the other
    // entries with the same key across the leaves.
    EXPECT_EQ(vilnor_remove_from_index(h, m, &k, vilnor_long_type, 8, 1), 1);  // the oldest, in the last leaf
    expect.pop_back();
    EXPECT_EQ(iterate(m, vilnor_long_type, &k, 8, true, &k, 8, true, true), expect);
    EXPECT_EQ(problems(m), "");
}

TEST_F(IndexDb, UnderflowMergesAndTheRootShrinks) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    for (int i = 0; i < 512; i++) insertKey<int32_t>(h, idx, vilnor_int_type, i, i + 1);
    // Leaves of 255 and 257; the right one at 256 does not underflow.
    int32_t k = 511;
    ASSERT_EQ(vilnor_remove_from_index(h, idx, &k, vilnor_int_type, 4, 0), 1);
    EXPECT_EQ(record(idx).height, 2u);
    // Byte 4088 of the root holds the second child. Its count of 256 is the lowest an int leaf may
    // have without merging.
    EXPECT_EQ(get<int32_t>(page(get<uint32_t>(page(record(idx).root), 4088)), 0), 256);
    // At 255 it does: 510 items merge into one leaf, which becomes the root.
    k = 510;
    ASSERT_EQ(vilnor_remove_from_index(h, idx, &k, vilnor_int_type, 4, 0), 1);
    EXPECT_EQ(record(idx).height, 1u);
    // 255 + 255 = 510 items fit in the 511 places of one leaf. The old root is left with a single
    // child, so the tree loses a level.
    EXPECT_EQ(get<int32_t>(page(record(idx).root), 0), 510);
    EXPECT_EQ(problems(idx), "");
}

// ---------------------------------------------------------------------------
// Search and iterator bounds

// An iterator reads the items of its leaf from a copy: a change between two
// steps makes it find its place again, so it sees the leaf as it is now and
// never steps past what the leaf still holds.
TEST_F(IndexDb, IteratorStepsSeeTheLeafAsItIsNow) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    for (int k = 0; k < 100; k += 2) insertKey<int32_t>(h, idx, vilnor_int_type, k, oid_t(1000 + k));
    // The rollback further down must bring back these 50 keys. Without this commit it would undo
    // the creation of the index as well.
    vilnor_commit(h);
    ASSERT_EQ(record(idx).height, 1u);
    auto removeKeys = [&](int from, int to) {
        for (int k = from; k < to; k += 2) {
            ASSERT_EQ(vilnor_remove_from_index(h, idx, &k, vilnor_int_type, 4, oid_t(1000 + k)), 1);
        }
    };

    vilnor_iterator_t up = vilnor_create_index_iterator(h, idx, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, 1);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(vilnor_index_iterator_next(up), 1000u);
    // The new key 1 falls between the item just returned, key 0, and the one that was next, key 2,
    // so the following step has to return it.
    insertKey<int32_t>(h, idx, vilnor_int_type, 1, 1001);
    EXPECT_EQ(vilnor_index_iterator_next(up), 1001u);
    EXPECT_EQ(vilnor_index_iterator_next(up), 1002u);
    removeKeys(4, 100);  // the leaf now ends where the iterator stands
    EXPECT_EQ(vilnor_index_iterator_next(up), 0u);
    vilnor_free_index_iterator(up);
    vilnor_rollback(h);

    vilnor_iterator_t down = vilnor_create_index_iterator(h, idx, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, 0);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(vilnor_index_iterator_next(down), 1098u);
    // Keys 0 to 48 remain, 25 items, while the iterator had just returned the 50th. It must go on
    // with key 48, not read at its old position.
    removeKeys(50, 100);  // the iterator's place is past the leaf's end
    std::vector<oid_t> rest;
    while (oid_t o = vilnor_index_iterator_next(down)) rest.push_back(o);
    vilnor_free_index_iterator(down);
    std::vector<oid_t> expected;
    for (int k = 48; k >= 0; k -= 2) expected.push_back(oid_t(1000 + k));
    EXPECT_EQ(rest, expected);
    EXPECT_TRUE(vt::reportedErrors().empty());
}

// ---------------------------------------------------------------------------
// Iterators through changes between their steps

// An index of 2000 items, int or text keys, and an iterator over it that
// checks every step against a model of the items: after any change it must
// go on just past the item it returned last. The oids grow with every
// insert, which orders equal keys newest first in the model.
template <class Key>
struct ChangingWalk {
    // Builds nothing in the database; open does that and must be called before the steps and
    // changes.
    ChangingWalk(IndexDb& db, bool unique, bool ascending) : db(db), unique(unique), ascending(ascending) {}
    IndexDb& db;
    bool unique;
    bool ascending;
    // Key i of the fill; non-unique indices hold 400 items a key.
    static Key make(int i) {
        // Zero-padded to six digits so that the byte order of the texts is the order of the
        // numbers.
        if constexpr (std::is_same_v<Key, std::string>) {
            char text[16];
            std::snprintf(text, sizeof text, "key%06d", i);
            return text;
        } else {
            // Multiples of four leave three free values between neighbours, which between hands
            // out.
            return Key(4 * i);
        }
    }
    // Keys between make(i) and make(i + 1), ascending with j = 1, 2, 3.
    static Key between(int i, int j = 1) {
        // Adds one character, '+', ',' or '-', to the text. "key000005+" sorts after "key000005",
        // being longer, and before "key000006", which differs earlier.
        if constexpr (std::is_same_v<Key, std::string>) return make(i) + char('*' + j);
        else return Key(4 * i + j);
    }
    static int type() { return std::is_same_v<Key, std::string> ? vilnor_string_type : vilnor_int_type; }
    static const void* data(const Key& k) {
        if constexpr (std::is_same_v<Key, std::string>) return k.data();
        else return &k;
    }
    static int size(const Key& k) {
        if constexpr (std::is_same_v<Key, std::string>) return int(k.size());
        else return int(sizeof k);
    }

    oid_t index = 0;
    // What the index should hold in the open transaction. insert and remove change both and
    // compare their results, so the two cannot drift apart unnoticed.
    vt::IndexItems<Key> model;
    // The model as of the last commit, which rollback puts back.
    vt::IndexItems<Key> committed;
    oid_t nextOid = 100000;
    vilnor_iterator_t it = nullptr;
    // The walk's place, empty before the first step. It is a copy, so it stays usable as a
    // position when a change removes that item from the index and the model.
    std::optional<std::pair<Key, oid_t>> last;

    void open() {
        model.unique = unique;
        index = vilnor_create_index(db.h, type(), unique);
        // A non-unique index gets the keys make(0) to make(4), with oids from 100000: key 0 has
        // 100000 to 100399, key 4 has 101600 to 101999. A unique one gets 2000 different keys.
        for (int i = 0; i < 2000; i++) insert(make(unique ? i : i / 400));
        // Committed before the iterator is made, so that a later rollback undoes just the change
        // and not the index.
        vilnor_commit(db.h);
        committed = model;
        it = vilnor_create_index_iterator(db.h, index, type(), nullptr, 0, 1, nullptr, 0, 1, ascending);
        ASSERT_NE(it, nullptr);
    }
    void insert(const Key& k) {
        // The number is used up even if the insert is undone, and rollback does not set it back,
        // so a later item always has a higher oid than an earlier one, as the model's order needs.
        oid_t obj = nextOid++;
        ASSERT_EQ(vilnor_insert_in_index(db.h, index, data(k), type(), size(k), obj, 0), model.insert(k, obj, false));
    }
    // The item comes by value, so it stays intact while the model drops its own entry.
    void remove(const std::pair<Key, oid_t> item) {
        ASSERT_EQ(vilnor_remove_from_index(db.h, index, data(item.first), type(), size(item.first), item.second),
                  model.remove(item.first, item.second));
    }
    // Every item whose key lies in [make(from), make(to)].
    void removeKeys(int from, int to) {
        // The items are gathered first and removed afterwards, because remove changes the very
        // list being searched.
        std::vector<std::pair<Key, oid_t>> doomed;
        for (const auto& item : model.items) {
            if (!(item.first < make(from)) && !(make(to) < item.first)) doomed.push_back(item);
        }
        for (const auto& item : doomed) ASSERT_NO_FATAL_FAILURE(remove(item));
    }
    // The items the walk has ahead of it, nearest first.
    std::vector<std::pair<Key, oid_t>> ahead(size_t count) const {
        std::vector<std::pair<Key, oid_t>> out;
        std::optional<std::pair<Key, oid_t>> at = last;
        while (out.size() < count) {
            // Follows the model from a local place, so looking ahead does not move the walk. Fewer
            // than count items come back when the end is near.
            const auto* item = model.next(at ? &*at : nullptr, ascending, nullptr, true, nullptr, true);
            if (!item) break;
            out.push_back(*item);
            at = *item;
        }
        return out;
    }
    // Steps on, each step as the model says; n < 0: to the end.
    void steps(int n) {
        for (int i = 0; n < 0 || i < n; i++) {
            const auto* want = model.next(last ? &*last : nullptr, ascending, nullptr, true, nullptr, true);
            // Asks the index and the model for the item after the same place. At the end the model
            // has none and the iterator must return 0; last then stays on the final item.
            ASSERT_EQ(vilnor_index_iterator_next(it), want ? want->second : 0u) << "step " << i;
            if (!want) return;
            last = *want;
        }
    }
    // Takes fresh oids, among them those of pages just freed. An iterator that still trusted the
    // oid of its old leaf would then be looking at something that is no longer that page.
    void allocate(int n) {
        for (int i = 0; i < n; i++) ASSERT_NE(vilnor_allocate_object(db.h), 0u);
    }
    void rollback() {
        vilnor_rollback(db.h);
        // The walk's place is kept on purpose: it may now name an item that the rollback has
        // undone, and the next step must still continue from there.
        model = committed;
    }
    void commit() {
        vilnor_commit(db.h);
        committed = model;
    }
};

template <class Key>
struct WalkChange {
    const char* name;
    bool unique;
    bool ascending;
    int stepsBefore;
    std::function<void(ChangingWalk<Key>&)> change;
};

template <class Key>
void walkThroughChange(IndexDb& db, const WalkChange<Key>& c) {
    SCOPED_TRACE(c.name);
    vt::clearErrors();
    ChangingWalk<Key> w{db, c.unique, c.ascending};
    ASSERT_NO_FATAL_FAILURE(w.open());
    ASSERT_NO_FATAL_FAILURE(w.steps(c.stepsBefore));
    ASSERT_NO_FATAL_FAILURE(c.change(w));
    ASSERT_NO_FATAL_FAILURE(w.steps(-1));
    EXPECT_EQ(vilnor_index_iterator_next(w.it), 0u);  // the end is final
    vilnor_free_index_iterator(w.it);
    EXPECT_TRUE(vt::reportedErrors().empty());
    EXPECT_EQ(db.problems(w.index), "");
    // The iterator is freed before its index goes. Drop and commit then leave the next scenario
    // nothing to inherit.
    vilnor_drop_index(db.h, w.index);
    vilnor_commit(db.h);
}

// The changes of one walk, for int and text keys alike.
template <class Key>
std::vector<WalkChange<Key>> walkChanges() {
    using W = ChangingWalk<Key>;
    auto removeMost = [](W& w) {
        // Merges away the leaf the walk stands in; the allocations take the
        // oids of the pages freed.
        w.removeKeys(w.unique ? 1 : 0, 1499);
        w.allocate(20);
    };
    return {
        {"unique: removals merge the leaf away", true, true, 5, removeMost},
        {"unique descending: removals merge the leaf away", true, false, 5,
         [](W& w) {
             // The walk has returned 1999 down to 1995. Of the items ahead of it 1994 to 1990 and
             // 0 remain.
             w.removeKeys(1, 1989);
             w.allocate(20);
         }},
        {"unique: inserts split the leaf", true, true, 300,
         [](W& w) {
             // Doubles the index to 4000 keys. The walk stands on make(299), so the new keys
             // before it are not returned, while the next step must give between(299).
             for (int i = 0; i < 2000; i++) ASSERT_NO_FATAL_FAILURE(w.insert(W::between(i)));
         }},
        {"unique descending: inserts split the leaf", true, false, 300,
         [](W& w) {
             // Here the walk came down to make(1700), so the next item is the new between(1699)
             // and the new keys above are already behind it.
             for (int i = 0; i < 2000; i++) ASSERT_NO_FATAL_FAILURE(w.insert(W::between(i)));
         }},
        {"unique: the item returned and the next ones removed", true, true, 40,
         [](W& w) {
             // The walk's own item, make(39), goes first, so its place can no longer be found by
             // looking for that item. With the 300 after it gone as well, make(340) is next.
             ASSERT_NO_FATAL_FAILURE(w.remove(*w.last));
             for (const auto& item : w.ahead(300)) ASSERT_NO_FATAL_FAILURE(w.remove(item));
         }},
        {"unique: commit after removals", true, true, 5,
         [removeMost](W& w) {
             removeMost(w);
             w.commit();
         }},
        {"unique: rollback brings removed items back", true, true, 5,
         [removeMost](W& w) {
             removeMost(w);
             // These steps return 1500 to 1502. After the rollback the keys up to 1499 exist
             // again, but they lie behind the walk, which goes on with 1503.
             ASSERT_NO_FATAL_FAILURE(w.steps(3));
             w.rollback();
         }},
        {"unique: inserts before the first step", true, true, 0,
         [](W& w) {
             // No item has been returned yet, so there is no place to resume from: the walk must
             // start at make(0) and meet the 1200 new keys in order.
             for (int i = 0; i < 400; i++) {
                 for (int j = 1; j <= 3; j++) ASSERT_NO_FATAL_FAILURE(w.insert(W::between(i, j)));
             }
         }},
        {"non-unique: removals merge the leaf away", false, true, 150, removeMost},
        {"non-unique descending: removals merge the leaf away", false, false, 150, removeMost},
        {"non-unique: the item returned and the next ones removed", false, true, 150,
         [](W& w) {
             // The walk has returned 100399 down to 100250, all of one key. After removing 100250
             // and the six behind it the next is 100243; the key alone cannot tell the place, the
             // oid is needed too.
             ASSERT_NO_FATAL_FAILURE(w.remove(*w.last));
             for (const auto& item : w.ahead(6)) ASSERT_NO_FATAL_FAILURE(w.remove(item));
             w.allocate(20);
         }},
        {"non-unique descending: every other item of the key removed", false, false, 150,
         [](W& w) {
             // A copy, since the removals below change the model's list while the positions are
             // being counted.
             auto items = w.model.items;
             for (size_t i = 0; i < items.size(); i += 2) {
                 // Neither key being less than the other means they are equal. This limits the
                 // removals to the key the walk is in the middle of, on both sides of its place.
                 if (!(items[i].first < w.last->first) && !(w.last->first < items[i].first)) {
                     ASSERT_NO_FATAL_FAILURE(w.remove(items[i]));
                 }
             }
         }},
        {"non-unique: equal keys split the leaf", false, true, 150,
         [](W& w) {
             // New items go in front of their equals, which is behind an ascending walk: none of
             // the 1000 may be returned, although the splits move the walk's own item.
             for (int i = 0; i < 1000; i++) ASSERT_NO_FATAL_FAILURE(w.insert(w.last->first));
         }},
        {"non-unique descending: equal keys split the leaf", false, false, 150,
         [](W& w) {
             // A descending walk takes equal keys oldest first, so the new items lie ahead and
             // must all be returned after the older ones of the key.
             for (int i = 0; i < 1000; i++) ASSERT_NO_FATAL_FAILURE(w.insert(w.last->first));
         }},
        {"non-unique descending: rollback of the equal keys walked into", false, false, 350,
         [](W& w) {
             for (int i = 0; i < 1000; i++) ASSERT_NO_FATAL_FAILURE(w.insert(w.last->first));
             // The walk stands on 101949. These steps return the remaining 50 committed items of
             // the key and 250 of the new ones, up to 102249. The rollback removes the item the
             // walk stands on, and the next one is the oldest item of the key below, 101200.
             ASSERT_NO_FATAL_FAILURE(w.steps(300));
             w.rollback();
         }},
        {"non-unique: rollback of the equal keys walked into", false, true, 3,
         [](W& w) {
             // New items of the next key lie ahead, first of their key.
             for (int i = 0; i < 1000; i++) ASSERT_NO_FATAL_FAILURE(w.insert(W::make(1)));
             // From 100397 the walk returns the last 397 items of its key and then 703 new ones of
             // the next key, down to 102297. After the rollback the committed items of that key,
             // 100799 to 100400, are older than the place reached and must all still follow.
             ASSERT_NO_FATAL_FAILURE(w.steps(1100));
             w.rollback();
         }},
    };
}

TEST_F(IndexDb, IteratorGoesOnThroughChangesOfIntKeys) {
    for (const auto& c : walkChanges<int32_t>()) {
        walkThroughChange(*this, c);
        // A fatal failure inside the helper ends just the helper, so the loop has to stop by
        // itself.
        if (HasFatalFailure()) return;
    }
}

TEST_F(IndexDb, IteratorGoesOnThroughChangesOfTextKeys) {
    for (const auto& c : walkChanges<std::string>()) {
        walkThroughChange(*this, c);
        if (HasFatalFailure()) return;
    }
}

// Clear ends the walk; drop is refused as an oid that is no index any more,
// also once the oid names another object. Neither reports damage, and the
// end is final.
TEST_F(IndexDb, IteratorEndsWhenItsIndexIsClearedOrDropped) {
    struct Case {
        const char* name;
        std::function<void(oid_t)> change;
        // What the steps after the change may report in all. The walk is stepped twice, so a
        // single entry also says that the second step does not report again.
        std::vector<vt::ReportedError> reports;
    } cases[] = {
        {"clear", [&](oid_t idx) { vilnor_clear_index(h, idx); }, {}},
        {"drop", [&](oid_t idx) { vilnor_drop_index(h, idx); }, {{4, "Object is not an index"}}},
        {"drop, and the oid reused",
         [&](oid_t idx) {
             vilnor_drop_index(h, idx);
             // The freed oid must be the one handed out next, or the case would not test a reused
             // oid. The object stored under it makes the oid live again, yet it is no index.
             ASSERT_EQ(vilnor_allocate_object(h), idx);
             vt::storeT(h, idx, 7);
         },
         {{4, "Object is not an index"}}},
        {"rollback of the index", [&](oid_t) { vilnor_rollback(h); }, {{4, "Object is not an index"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the transaction of the case before, so that the rollback case undoes this case's
        // index and nothing else.
        vilnor_commit(h);
        oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
        for (int k = 0; k < 2000; k++) insertKey<int32_t>(h, idx, vilnor_int_type, k, oid_t(5000 + k));
        vilnor_iterator_t walk = vilnor_create_index_iterator(h, idx, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, 1);
        ASSERT_EQ(vilnor_index_iterator_next(walk), 5000u);
        // Leaves out whatever was reported while building; from here on the list belongs to the
        // change and the steps after it.
        vt::clearErrors();
        ASSERT_NO_FATAL_FAILURE(c.change(idx));
        EXPECT_EQ(vilnor_index_iterator_next(walk), 0u);
        EXPECT_EQ(vilnor_index_iterator_next(walk), 0u);
        EXPECT_EQ(vt::takeErrors(), c.reports);
        vilnor_free_index_iterator(walk);
    }
}

// The walk keeps its place past its last item until a step tells the end:
// an item inserted beyond it is still returned, and after the end none is.
TEST_F(IndexDb, IteratorEndIsFinalOnlyOnceReturned) {
    for (int ascending = 0; ascending < 2; ascending++) {
        oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
        // 600 items do not fit in one leaf of 511, so the walk also crosses from one leaf to
        // another.
        for (int k = 0; k < 600; k++) insertKey<int32_t>(h, idx, vilnor_int_type, k, oid_t(5000 + k));
        vilnor_iterator_t walk =
            vilnor_create_index_iterator(h, idx, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, ascending);
        for (int i = 0; i < 600; i++) ASSERT_NE(vilnor_index_iterator_next(walk), 0u);
        // The key lies beyond the last item in the direction of the walk: 600 going up, -1 going
        // down.
        insertKey<int32_t>(h, idx, vilnor_int_type, ascending ? 600 : -1, 9000);
        EXPECT_EQ(vilnor_index_iterator_next(walk), 9000u) << ascending;
        EXPECT_EQ(vilnor_index_iterator_next(walk), 0u);
        // This key too lies beyond the last item, just as 9000 did, but the end has been returned
        // in between, so it must not appear.
        insertKey<int32_t>(h, idx, vilnor_int_type, ascending ? 601 : -2, 9001);
        EXPECT_EQ(vilnor_index_iterator_next(walk), 0u);
        vilnor_free_index_iterator(walk);
    }
    EXPECT_TRUE(vt::reportedErrors().empty());
}

TEST_F(IndexDb, BoundsAreAppliedAsAsked) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 0);
    // Keys 0, 10, ..., 990, each twice (oids 2k+1 older, 2k+2 newer).
    for (int i = 0; i < 100; i++) {
        insertKey<int32_t>(h, idx, vilnor_int_type, 10 * i, 2 * i + 1);
        insertKey<int32_t>(h, idx, vilnor_int_type, 10 * i, 2 * i + 2);
    }
    // Works out the answer straight from the rule for bounds: an excluded bound drops both items
    // with that key, and the newer of two equals comes first.
    auto expected = [](int lo, bool loIn, int hi, bool hiIn) {
        std::vector<oid_t> out;
        for (int i = 0; i < 100; i++) {
            int key = 10 * i;
            if (key < lo || (key == lo && !loIn) || key > hi || (key == hi && !hiIn)) continue;
            out.push_back(2 * i + 2);
            out.push_back(2 * i + 1);
        }
        return out;
    };
    // Covers bounds on and between keys, outside the range at either end, reversed, and equal.
    // With 500 as both bounds the two items of that key are found if both are inclusive and none
    // if one is exclusive.
    struct Case {
        int lo;
        bool loIn;
        int hi;
        bool hiIn;
    } cases[] = {{200, true, 300, true},   {200, false, 300, true}, {200, true, 300, false},
                 {200, false, 300, false}, {205, true, 295, true},  {-5, true, 5, false},
                 {995, true, 2000, true},  {500, true, 400, true},  {500, true, 500, true},
                 {500, false, 500, true},  {-1000, true, -1, true}, {INT32_MIN, true, INT32_MAX, true}};
    for (const Case& c : cases) {
        std::vector<oid_t> want = expected(c.lo, c.loIn, c.hi, c.hiIn);
        EXPECT_EQ(search(idx, vilnor_int_type, &c.lo, 4, c.loIn, &c.hi, 4, c.hiIn), want) << c.lo << " " << c.hi;
        EXPECT_EQ(iterate(idx, vilnor_int_type, &c.lo, 4, c.loIn, &c.hi, 4, c.hiIn, true), want) << c.lo;
        // A descending walk is the exact reverse, so within equal keys it returns the older item
        // first.
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(iterate(idx, vilnor_int_type, &c.lo, 4, c.loIn, &c.hi, 4, c.hiIn, false), want) << c.lo;
    }
    // One bound only, and none.
    int32_t lo = 985;
    // Only key 990 lies above 985; it was inserted as item 99, which gives the oids 200 and 199.
    EXPECT_EQ(search(idx, vilnor_int_type, &lo, 4, true, nullptr, 0, true), (std::vector<oid_t>{200, 199}));
    // The same 985 now serves as the upper bound: keys 0 to 980 are 99 keys with two items each.
    EXPECT_EQ(iterate(idx, vilnor_int_type, nullptr, 0, true, &lo, 4, false, false).size(), 198u);
    // Without bounds a wrong key type is not an error.
    EXPECT_EQ(search(idx, vilnor_string_type, nullptr, 0, true, nullptr, 0, true).size(), 200u);
    EXPECT_EQ(iterate(idx, vilnor_real_type, nullptr, 0, true, nullptr, 0, true, false).size(), 200u);
    EXPECT_TRUE(vt::reportedErrors().empty());
}

TEST_F(IndexDb, EmptyIndexYieldsNothing) {
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 1);
    // A non-null marker, to show that an empty result sets the pointer to null and does not just
    // leave it alone.
    vilnor_oid_t* sel = reinterpret_cast<vilnor_oid_t*>(1);
    EXPECT_EQ(vilnor_index_search(h, idx, vilnor_string_type, nullptr, 0, 1, nullptr, 0, 1, &sel), 0);
    EXPECT_EQ(sel, nullptr);
    EXPECT_TRUE(iterate(idx, vilnor_string_type, "a", 1, true, nullptr, 0, true, true).empty());
    EXPECT_TRUE(iterate(idx, vilnor_string_type, nullptr, 0, true, nullptr, 0, true, false).empty());
}

TEST(Selection, GrowsByDoubling) {
    dbSelection sel;
    for (oid_t o = 1; o <= 5; o++) sel.append(o);
    EXPECT_EQ(sel.size(), 5u);
    EXPECT_EQ(sel.allocated(), 8u);
    // Release hands the array over to the caller, who has to free it with std::free. The values
    // appended before the array grew must have been carried along.
    oid_t* arr = sel.release();
    EXPECT_EQ(arr[4], 5u);
    std::free(arr);
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(IndexDb, ClearAndDropFreeEveryPage) {
    oid_t a = vilnor_create_index(h, vilnor_int_type, 1);
    oid_t b = vilnor_create_index(h, vilnor_int_type, 1);
    for (int i = 0; i < 3000; i++) {
        insertKey<int32_t>(h, a, vilnor_int_type, i, i + 1);
        insertKey<int32_t>(h, b, vilnor_int_type, i, i + 1);
    }
    vilnor_commit(h);
    // The page list has to be taken before the clear, while the tree can still be walked.
    std::vector<oid_t> pages = walk(a).pages;
    ASSERT_GT(pages.size(), 3u);
    vilnor_clear_index(h, a);
    for (oid_t p : pages) {
        // The pages are marked free at once, in the open transaction, without waiting for a
        // commit.
        EXPECT_TRUE(db->getPos(p) & dbFreeHandleFlag) << p;
    }
    EXPECT_EQ(record(a).root, 0u);
    EXPECT_EQ(all(b, vilnor_int_type).size(), 3000u);  // the other index is untouched
    // A cleared index stays usable: its record survives with root 0, and the next insert starts a
    // new tree of one leaf.
    EXPECT_EQ(insertKey<int32_t>(h, a, vilnor_int_type, 5, 5), 1);
    EXPECT_EQ(record(a).height, 1u);

    // Rollback brings the cleared index back as committed.
    vilnor_rollback(h);
    EXPECT_EQ(all(a, vilnor_int_type).size(), 3000u);
    EXPECT_EQ(problems(a), "");

    std::vector<oid_t> bPages = walk(b).pages;
    vilnor_drop_index(h, b);
    // Unlike clear, drop frees the index record as well as the pages.
    EXPECT_TRUE(db->getPos(b) & dbFreeHandleFlag);
    for (oid_t p : bPages) {
        EXPECT_TRUE(db->getPos(p) & dbFreeHandleFlag) << p;
    }
    vt::clearErrors();
    EXPECT_EQ(insertKey<int32_t>(h, b, vilnor_int_type, 1, 1), 0);
    ASSERT_EQ(vt::reportedErrors().size(), 1u);
    vilnor_rollback(h);
    // The drop was never committed, so the rollback restores the record and all its pages.
    EXPECT_EQ(all(b, vilnor_int_type).size(), 3000u);
}

TEST_F(IndexDb, CommittedWalkSeesTheCommittedTree) {
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 0);
    // 2000 items over 700 keys, so most keys occur three times and the walk meets equal keys too.
    for (int i = 0; i < 2000; i++) insertText(h, idx, "key" + std::to_string(i % 700), 5000 + i);
    vilnor_commit(h);
    std::vector<oid_t> committed = all(idx, vilnor_string_type);
    // Changes of the open transaction are not seen by a walk of the
    // committed tree (the walk the collector and the checker share).
    for (int i = 0; i < 500; i++) insertText(h, idx, "new" + std::to_string(i), 9000 + i);
    {
        // The checks below work directly on the database and are done under its lock; the block
        // ends it before the fixture's own helpers are used again.
        dbCriticalSection cs(*db);
        dbBtreeCheckReport report;
        ASSERT_TRUE(dbCheckIndex(db, idx, dbTreeState::committed, report)) << report.problem;
        EXPECT_EQ(report.items, committed.size());
        dbBtreeCheckReport working;
        ASSERT_TRUE(dbCheckIndex(db, idx, dbTreeState::working, working)) << working.problem;
        // The same index gives two different counts at the same moment: the 500 uncommitted items
        // exist in the working tree alone.
        EXPECT_EQ(working.items, committed.size() + 500);
        // A height beyond the real one must not make the walk read leaves as
        // inner pages: their item oids are no page objects.
        dbIndexRecord rec{};
        dbReadView view;
        // Reads the index record from its committed position. The position carries flag bits that
        // are masked off before it is used as an address.
        std::memcpy(&rec, view.fetch(&db->pagePool(), db->getCommittedPos(idx) & ~dbFlagsMask, sizeof rec), sizeof rec);
        dbBtreeCheckReport deeper;
        // Claims one level more than there is, so the leaves are taken for inner pages and their
        // item oids, from 5000 up, for children. The walk must fail there without having counted
        // an item.
        EXPECT_FALSE(dbCheckTree(db, rec.root, int(rec.height) + 1, rec.keyType, dbTreeState::committed, deeper));
        EXPECT_EQ(deeper.items, 0u);
        EXPECT_NE(deeper.problem.find("is not a page object"), std::string::npos) << deeper.problem;
    }
    EXPECT_EQ(problems(idx, dbTreeState::committed), "");
    EXPECT_EQ(problems(idx), "");
}

TEST_F(IndexDb, CheckerFindsDamage) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    for (int i = 0; i < 1000; i++) insertKey<int32_t>(h, idx, vilnor_int_type, i, i + 1);
    ASSERT_EQ(problems(idx), "");
    oid_t leaf = get<uint32_t>(page(record(idx).root), 4092);
    // Changes a page in place, past the index code, so nothing corrects the tree afterwards. The
    // page is named by leaf, captured by reference: assigning another oid to leaf later redirects
    // the damage.
    auto damage = [&](auto change) {
        dbCriticalSection cs(*db);
        dbWriteView view;
        change(db->updatePage(view, leaf));
    };
    // Swaps two neighbouring keys, which breaks the order inside the leaf. The same swap below
    // undoes it, and the clean check after that shows that the damage was the sole cause.
    damage([](byte* p) { std::swap(reinterpret_cast<int32_t*>(p + 8)[3], reinterpret_cast<int32_t*>(p + 8)[4]); });
    EXPECT_NE(problems(idx), "");
    damage([](byte* p) { std::swap(reinterpret_cast<int32_t*>(p + 8)[3], reinterpret_cast<int32_t*>(p + 8)[4]); });
    ASSERT_EQ(problems(idx), "");
    // Here the first key is both out of order and above the separator; key 0 is put back
    // afterwards.
    damage([](byte* p) { reinterpret_cast<int32_t*>(p + 8)[0] = 100000; });  // above its separator
    EXPECT_NE(problems(idx), "");
    damage([](byte* p) { reinterpret_cast<int32_t*>(p + 8)[0] = 0; });
    ASSERT_EQ(problems(idx), "");
    // Keys in order within their leaves and from leaf to leaf, but beyond
    // the separator between the leaves: only the bounds a parent sets for
    // its children tell.
    std::vector<byte> root = page(record(idx).root);
    const int32_t separator = get<int32_t>(root, 8);
    oid_t next = get<uint32_t>(root, 4088);
    // Read before the damage, so that n - 1 is the last key. In this tree that key equals the
    // separator, which is why writing the separator back restores it.
    const int n = get<int32_t>(page(leaf), 0);
    damage([&](byte* p) { reinterpret_cast<int32_t*>(p + 8)[n - 1] = separator + 1; });
    EXPECT_NE(problems(idx).find("has a key above its separator"), std::string::npos) << problems(idx);
    damage([&](byte* p) { reinterpret_cast<int32_t*>(p + 8)[n - 1] = separator; });
    ASSERT_EQ(problems(idx), "");
    // From here on the damage goes to the second leaf. Its first key is separator + 1, since the
    // keys were inserted without gaps.
    leaf = next;
    damage([&](byte* p) { reinterpret_cast<int32_t*>(p + 8)[0] = separator - 1; });
    EXPECT_NE(problems(idx).find("has a key below its lower separator"), std::string::npos) << problems(idx);
    damage([&](byte* p) { reinterpret_cast<int32_t*>(p + 8)[0] = separator + 1; });
    ASSERT_EQ(problems(idx), "");
    // Overwrites the entry count. 100 entries of 8 bytes use 800 of 4088 bytes, about a fifth of
    // the page, while the keys that are left stay in order and within their bounds.
    damage([](byte* p) { *reinterpret_cast<int32_t*>(p) = 100; });  // under 40% full
    EXPECT_NE(problems(idx), "");
}

}  // namespace
