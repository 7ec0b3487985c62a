// Object records and class descriptors: the stored bytes read from the raw
// file, descriptor identity and lifetime, placement on rewrite, records that
// cross pages, the reader's walk, and the refusals of bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "kit/scratch.h"
#include "kit/walk.h"
#include "objects/record.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies four bytes in the host's order. memcpy is used because the words read here may sit at
// unaligned offsets. There is no bounds check, so the caller must know that at + 4 lies within b.
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The committed state of a database file, read without the engine.
struct RawFile {
    // Takes one snapshot of the file at construction. Later commits do not show, so a test must
    // commit first and build the RawFile afterwards.
    explicit RawFile(const std::string& path) : b(scratch::readFile(path)) { memcpy(&h, b.data(), sizeof h); }
    // The header holds more than one root, and curr selects the committed one.
    const dbRoot& root() const { return h.root[h.curr]; }
    // The object index is an array of 32-bit entries starting at the root's index offset, one per
    // oid, so the entry of oid 10 lies 40 bytes into it.
    uint32_t entry(oid_t oid) const { return get32(b, root().index + 4 * oid); }
    // Follows an index entry to the record it points at. The low three bits of the entry are not
    // part of the position and are masked off. The length comes from the second word of the object
    // itself, which holds the size for object records and class descriptors alike, header
    // included.
    Bytes object(oid_t oid) const {
        uint32_t pos = entry(oid) & ~7u;
        return Bytes(b.begin() + pos, b.begin() + pos + get32(b, pos + 4));
    }
    // Walks from the root's classDescList through the word at offset 8 of each descriptor, which
    // is the oid of the next one. The limit of 100 ends the loop if a wrong link makes the chain
    // circular, so a broken chain gives a failed comparison and not a hang.
    std::vector<oid_t> descriptorChain() const {
        std::vector<oid_t> chain;
        for (oid_t d = root().classDescList; d != 0 && chain.size() < 100; d = get32(object(d), 8)) chain.push_back(d);
        return chain;
    }
    Bytes b;
    dbHeader h;
};

// Gives each test a new database in its own scratch directory, with every engine report collected
// by vt::recordError. A test that provokes reports must take them itself, because TearDown fails
// on whatever is left.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reports are collected outside the fixture, so anything left from an earlier test is
        // dropped before the open can add to them.
        vt::clearErrors();
        db = vilnor_open(path.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override {
        // Closes before looking at the reports, so that one made during the close counts too. A
        // test whose SetUp failed has no handle to close.
        if (db) vilnor_close(db);
        EXPECT_TRUE(vt::takeErrors().empty()) << "unexpected reports";
    }
    dbDatabase* engine() const { return static_cast<dbDatabase*>(db); }
    // Closes and opens the same file, so that what follows is read from the file and not from the
    // state the engine had built in memory. Callers commit first.
    void reopen() {
        vilnor_close(db);
        db = vilnor_open(path.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
    }
    // Runs one whole store: begin, the caller's fields, end. An oid of 0 asks for a new object, so
    // the refusal of oid 0 itself cannot be tested through this helper.
    vilnor_oid_t store(const char* cls, const std::function<void(vilnor_store_t)>& fields, vilnor_oid_t oid = 0) {
        if (oid == 0) oid = vilnor_allocate_object(db);
        vilnor_store_t s = vilnor_begin_store_object(db, oid, cls);
        fields(s);
        vilnor_end_store_object(s);
        return oid;
    }
    // Counts the engine's in-memory list, which includes descriptors created since the last
    // commit. RawFile::descriptorChain gives the committed counterpart.
    size_t descriptorCount() const {
        size_t n = 0;
        for (dbClassDescriptor* d = engine()->getClassList(); d; d = d->next) n++;
        return n;
    }
    // The flag bits are removed, so positions can be compared directly and used as file offsets.
    offs_t position(vilnor_oid_t oid) {
        dbCriticalSection cs(*engine());
        return engine()->getPos(oid) & ~dbFlagsMask;
    }
    // Looks up the bitmap bit of the 32-byte quantum at pos. One bitmap page covers 1 MiB and one
    // byte covers 256 bytes. For pos 1048640 that is the second bitmap page (dbBitmapId + 1), byte
    // 4096 % 4096 = 0, bit 32770 % 8 = 2. Only the first quantum of an extent is tested.
    bool allocated(offs_t pos) {
        dbDatabase* d = engine();
        dbCriticalSection cs(*d);
        offs_t entry = d->getPos(oid_t(dbBitmapId + pos / (1 << 20)));
        byte* page = d->pagePool().find(entry & ~offs_t(dbPageSize - 1));
        bool set = page[(pos / 256) % dbPageSize] & (1 << ((pos / 32) % 8));
        // find leaves the page fixed. Without this call the checks that fixedPageCount is zero
        // would fail.
        d->pagePool().unfix(page);
        return set;
    }

    // Must be declared before path, whose initializer uses it.
    scratch::Dir dir;
    std::string path = dir.file("r.vdb");
    vilnor_db_t db = nullptr;
};

// n is the byte length of a string, the element count of an array or the entry count of a map.
// Types of fixed size leave it at 0.
void field(vilnor_store_t s, const char* name, int type, const void* v, int n = 0) {
    vilnor_store_object_field(s, name, type, v, n);
}
void elem(vilnor_store_t s, int type, const void* v, int n = 0) { vilnor_store_array_element(s, type, v, n); }
void intElem(vilnor_store_t s, int32_t i) { elem(s, vilnor_int_type, &i); }

// Each case gives the calls made and the exact bytes expected for them. A value starts with a tag
// byte: the type in the low three bits and a length or count from 1 to 31 in the high five. High
// bits of 0 on a string, array or map mean that a 32-bit length or count follows.
TEST_F(RecordTest, StoredBytesAreExact) {
    const std::string s31(31, 'a'), s32(32, 'b');
    // Name lists that end exactly at, and run past, the store handle's
    // inline room for names (256 bytes).
    const std::string c253(253, 'c'), f300(300, 'f');
    const int32_t five = 5, minusOne = -1;
    const int64_t minLong = INT64_MIN;
    const double real = -1.5;
    // A bool is stored as the byte given, so 2 must come back as 2 and not as 1.
    const uint8_t two = 2, zero = 0;
    const uint32_t ref = 0x12345678, nullRef = 0;
    struct Case {
        const char* what;
        const char* cls;
        std::function<void(vilnor_store_t)> fields;
        std::string nameList;
        Bytes values;
    } cases[] = {
        {"no fields", "E", [](vilnor_store_t) {}, std::string("E\0", 2), {}},
        {"int and short string",
         "P",
         [&](vilnor_store_t s) {
             // The int becomes tag 0x02 and four bytes. The string of length 2 becomes tag 2 * 8 +
             // 5 = 0x15 and its bytes, with no terminating zero.
             field(s, "x", vilnor_int_type, &five);
             field(s, "s", vilnor_string_type, "ab", 2);
         },
         std::string("P\0x\0s\0", 6),
         {0x02, 0x05, 0, 0, 0, 0x15, 0x61, 0x62}},
        {"empty string",
         "S",
         [](vilnor_store_t s) { field(s, "s", vilnor_string_type, "", 0); },
         std::string("S\0s\0", 4),
         {0x05, 0, 0, 0, 0}},
        {"31 bytes", "S", [&](vilnor_store_t s) { field(s, "s", vilnor_string_type, s31.data(), 31); },
         std::string("S\0s\0", 4), cat({{0xFD}, str(s31)})},
        {"32 bytes", "S", [&](vilnor_store_t s) { field(s, "s", vilnor_string_type, s32.data(), 32); },
         std::string("S\0s\0", 4), cat({{0x05, 0x20, 0, 0, 0}, str(s32)})},
        {"any bytes",
         "S",
         [](vilnor_store_t s) { field(s, "s", vilnor_string_type, "a\0\xff", 3); },
         std::string("S\0s\0", 4),
         {0x1D, 0x61, 0x00, 0xFF}},
        {"empty array and map",
         "C",
         [](vilnor_store_t s) {
             // A count of 0 cannot go into the tag, where high bits of 0 already announce a count
             // word. Each empty container therefore takes five bytes: its tag and a zero word.
             field(s, "a", vilnor_array_type, nullptr, 0);
             field(s, "m", vilnor_map_type, nullptr, 0);
         },
         std::string("C\0a\0m\0", 6),
         {0x06, 0, 0, 0, 0, 0x07, 0, 0, 0, 0}},
        {"array of 31", "A",
         [](vilnor_store_t s) {
             // 31 is the largest count that fits in the tag: 31 * 8 + 6 = 0xFE.
             field(s, "a", vilnor_array_type, nullptr, 31);
             for (uint8_t i = 0; i < 31; i++) elem(s, vilnor_bool_type, &i);
         },
         std::string("A\0a\0", 4),
         [] {
             Bytes v{0xFE};
             for (uint8_t i = 0; i < 31; i++) v.insert(v.end(), {0x01, i});
             return v;
         }()},
        {"array of 32", "A",
         [](vilnor_store_t s) {
             // One more element than the tag can count, so the tag is the bare type 0x06 and the
             // count 0x20 follows as a word.
             field(s, "a", vilnor_array_type, nullptr, 32);
             for (uint8_t i = 0; i < 32; i++) elem(s, vilnor_bool_type, &i);
         },
         std::string("A\0a\0", 4),
         [] {
             Bytes v{0x06, 0x20, 0, 0, 0};
             for (uint8_t i = 0; i < 32; i++) v.insert(v.end(), {0x01, i});
             return v;
         }()},
        {"map of 3",
         "M",
         [](vilnor_store_t s) {
             // A map's count is in entries, so 3 calls for six values, keys and values in turn.
             field(s, "m", vilnor_map_type, nullptr, 3);
             for (int32_t k = 1; k <= 3; k++) {
                 intElem(s, k);
                 elem(s, vilnor_string_type, "v", 1);
             }
         },
         std::string("M\0m\0", 4),
         {0x1F, 0x02, 1, 0, 0, 0, 0x0D, 'v', 0x02, 2, 0, 0, 0, 0x0D, 'v', 0x02, 3, 0, 0, 0, 0x0D, 'v'}},
        {"map entry call",
         "M1",
         [](vilnor_store_t s) {
             int32_t k = 1;
             field(s, "m", vilnor_map_type, nullptr, 1);
             // Writes one key and its value in a single call, with the same bytes as two element
             // calls. The map's header still has to be stored first.
             vilnor_store_map_entry(s, vilnor_int_type, &k, 0, vilnor_string_type, "x", 1);
         },
         std::string("M1\0m\0", 5),
         {0x0F, 0x02, 1, 0, 0, 0, 0x0D, 'x'}},
        {"nested arrays",
         "N",
         [](vilnor_store_t s) {
             // The outer array counts only its direct values: 1, the inner array and 4. The 2 and
             // the 3 belong to the inner array, which counts as one element of the outer.
             field(s, "a", vilnor_array_type, nullptr, 3);
             intElem(s, 1);
             elem(s, vilnor_array_type, nullptr, 2);
             intElem(s, 2);
             intElem(s, 3);
             intElem(s, 4);
         },
         std::string("N\0a\0", 4),
         {0x1E, 0x02, 1, 0, 0, 0, 0x16, 0x02, 2, 0, 0, 0, 0x02, 3, 0, 0, 0, 0x02, 4, 0, 0, 0}},
        {"empty array inside an array",
         "N",
         [](vilnor_store_t s) {
             field(s, "a", vilnor_array_type, nullptr, 1);
             elem(s, vilnor_array_type, nullptr, 0);
         },
         std::string("N\0a\0", 4),
         {0x0E, 0x06, 0, 0, 0, 0}},
        {"bools, refs, int, long, real",
         "V",
         [&](vilnor_store_t s) {
             field(s, "t", vilnor_bool_type, &two);
             field(s, "f", vilnor_bool_type, &zero);
             field(s, "r", vilnor_object_type, &ref);
             // A null reference is a full reference of value 0, so it takes a tag and four bytes
             // like the one before it.
             field(s, "n", vilnor_object_type, &nullRef);
             field(s, "i", vilnor_int_type, &minusOne);
             field(s, "l", vilnor_long_type, &minLong);
             field(s, "d", vilnor_real_type, &real);
         },
         std::string("V\0t\0f\0r\0n\0i\0l\0d\0", 16),
         {0x01, 2, 0x01, 0, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0, 0, 0, 0, 0x02, 0xFF, 0xFF, 0xFF, 0xFF,
          0x03, 0, 0,    0, 0,    0,    0,    0,    0x80, 0x04, 0, 0, 0, 0, 0,    0,    0xF8, 0xBF}},
        {"names filling the inline room",
         c253.c_str(),
         [&](vilnor_store_t s) { field(s, "a", vilnor_int_type, &five); },
         c253 + std::string("\0a\0", 3),
         {0x02, 5, 0, 0, 0}},
        {"names past the inline room",
         c253.c_str(),
         [&](vilnor_store_t s) {
             // The class name and its zero take 254 bytes. "ab" with its zero brings the list to
             // 257, just past the inline room, and the next name adds 301 more to a list that has
             // already outgrown it.
             field(s, "ab", vilnor_int_type, &five);
             field(s, f300.c_str(), vilnor_int_type, &minusOne);
         },
         c253 + std::string("\0ab\0", 4) + f300 + std::string("\0", 1),
         {0x02, 5, 0, 0, 0, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"empty field and class names",
         "",
         [&](vilnor_store_t s) { field(s, "", vilnor_int_type, &five); },
         std::string("\0\0", 2),
         {0x02, 5, 0, 0, 0}},
    };
    std::vector<vilnor_oid_t> oids;
    for (const Case& c : cases) oids.push_back(store(c.cls, c.fields));
    // RawFile reads the committed root, so without this commit the new records would not be found
    // through it.
    vilnor_commit(db);

    RawFile raw(path);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Bytes record = raw.object(oids[i]);
        ASSERT_GE(record.size(), 8u);
        // The eight bytes are the record header: the oid of the class descriptor, then the size.
        // The size counts the header as well as the values.
        EXPECT_EQ(get32(record, 4), 8 + c.values.size());
        EXPECT_EQ(walk::hex(record.data() + 8, record.size() - 8), walk::hex(c.values.data(), c.values.size()));
        // The first word of a record leads to its class descriptor, which is itself an object
        // reached through the index.
        Bytes desc = raw.object(get32(record, 0));
        ASSERT_GE(desc.size(), 12u);
        // A descriptor has 1 where a record has its class oid. Its header is 12 bytes, because the
        // link to the next descriptor follows the size. The rest is the name list: the class name
        // and then the field names, each ended by a zero.
        EXPECT_EQ(get32(desc, 0), 1u);
        EXPECT_EQ(get32(desc, 4), 12 + c.nameList.size());
        EXPECT_EQ(std::string(desc.begin() + 12, desc.end()), c.nameList);
    }
}

TEST_F(RecordTest, TheReaderWalksValuesAsStored) {
    const int32_t five = 5, one = 1;
    const uint8_t two = 2;
    vilnor_oid_t p = store("P", [&](vilnor_store_t s) {
        field(s, "x", vilnor_int_type, &five);
        field(s, "s", vilnor_string_type, "ab", 2);
    });
    vilnor_oid_t e = store("E", [](vilnor_store_t) {});
    vilnor_oid_t mixed = store("Q", [&](vilnor_store_t s) {
        field(s, "names", vilnor_array_type, nullptr, 2);
        elem(s, vilnor_string_type, "cd", 2);
        elem(s, vilnor_string_type, "efg", 3);
        field(s, "m", vilnor_map_type, nullptr, 1);
        elem(s, vilnor_int_type, &one);
        elem(s, vilnor_array_type, nullptr, 1);
        elem(s, vilnor_bool_type, &two);
        field(s, "empty", vilnor_string_type, "", 0);
        field(s, "after", vilnor_int_type, &one);
    });

    // The example object, value by value.
    vilnor_load_t l = vilnor_begin_load_object(db, p);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(vilnor_get_class_name(l), "P");
    int type, length;
    void* value;
    EXPECT_STREQ(vilnor_next_field(l), "x");
    vilnor_get_value(l, &type, &value, &length);
    EXPECT_EQ(type, vilnor_int_type);
    // For an int the length is 5, the same as its stored size with the tag. For the string below
    // it is 2, the bytes of the text alone.
    EXPECT_EQ(length, 5);
    EXPECT_EQ(*static_cast<int32_t*>(value), 5);
    EXPECT_STREQ(vilnor_next_field(l), "s");
    vilnor_get_value(l, &type, &value, &length);
    EXPECT_EQ(type, vilnor_string_type);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(memcmp(value, "ab", 2), 0);
    // Reaching the end through vilnor_next_element returns 0 but leaves the handle usable, so
    // vilnor_next_field can still be called and returns null.
    EXPECT_EQ(vilnor_next_element(l), 0) << "a value after the last one";
    EXPECT_EQ(vilnor_next_field(l), nullptr);

    l = vilnor_begin_load_object(db, e);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(vilnor_get_class_name(l), "E");
    EXPECT_EQ(vilnor_next_field(l), nullptr);

    // The walk prints strings in hex, so "cd" appears as 6364. An a or m is followed by the count,
    // and b, i and s mark bools, ints and strings.
    EXPECT_EQ(walk::object(db, mixed), "Q{names=a2[s\"6364\",s\"656667\"];m=m1[i1:a1[b2]];empty=s\"\";after=i1}");
    // An empty string points where the next value starts.
    l = vilnor_begin_load_object(db, mixed);
    ASSERT_NE(l, nullptr);
    // Each call moves on by one value, whatever its depth. The eight are the names array, its two
    // strings, the map, its key, its array value, the bool in that array and then the empty
    // string.
    for (int i = 0; i < 8; i++) ASSERT_NE(vilnor_next_field(l), nullptr);  // takes elements as fields
    vilnor_get_value(l, &type, &value, &length);
    ASSERT_EQ(type, vilnor_string_type);
    EXPECT_EQ(length, 0);
    // With no bytes of its own, the empty string's pointer lands just after its length word. That
    // is the int tag of the field "after", so a caller must go by the length and not read through
    // the pointer.
    EXPECT_EQ(*static_cast<uint8_t*>(value), 0x02) << "not the tag of the next value";
    // Runs the load to its end, as with the other loads in this test.
    while (vilnor_next_field(l)) {}
}

// A descriptor is identified by its whole name list, so the class name, the field names and their
// order all count. The same class name may have several descriptors, here three for "P".
TEST_F(RecordTest, DescriptorsAreSharedExactlyByEqualNameLists) {
    const int32_t x = 1;
    auto xs = [&](vilnor_store_t s) {
        field(s, "x", vilnor_int_type, &x);
        field(s, "s", vilnor_string_type, "a", 1);
    };
    auto sx = [&](vilnor_store_t s) {
        field(s, "s", vilnor_string_type, "a", 1);
        field(s, "x", vilnor_int_type, &x);
    };
    auto onlyX = [&](vilnor_store_t s) { field(s, "x", vilnor_int_type, &x); };
    EXPECT_EQ(engine()->workingRoot().classDescList, 0u);
    vilnor_oid_t a = store("P", xs), b = store("P", sx), c = store("P", onlyX), d = store("P", xs);
    vilnor_oid_t e = store("Px", [](vilnor_store_t) {});  // nameList "Px\0" differs from "P\0x\0"
    // Five stores but four lists: a and d share one, while b has another order, c lacks a field
    // and e has another class name.
    EXPECT_EQ(descriptorCount(), 4u);
    vilnor_commit(db);

    RawFile raw(path);
    auto cls = [&](vilnor_oid_t o) { return get32(raw.object(o), 0); };
    EXPECT_EQ(cls(a), cls(d));
    EXPECT_NE(cls(a), cls(b));
    EXPECT_NE(cls(b), cls(c));
    EXPECT_NE(cls(a), cls(c));
    // The chain runs newest first and ends with 0.
    EXPECT_EQ(raw.descriptorChain(), (std::vector<oid_t>{cls(e), cls(c), cls(b), cls(a)}));
    EXPECT_EQ(get32(raw.object(cls(a)), 8), 0u);

    // Taken before the reopen and compared with the walks after it, when the descriptors have been
    // loaded from the file again.
    const std::string before[] = {walk::object(db, a), walk::object(db, b), walk::object(db, c), walk::object(db, e)};
    std::vector<std::pair<oid_t, std::string>> list;
    for (dbClassDescriptor* dsc = engine()->getClassList(); dsc; dsc = dsc->next)
        list.emplace_back(dsc->oid, std::string(reinterpret_cast<const char*>(dsc->nameList()), dsc->nameListLength));
    reopen();
    EXPECT_EQ(before[0], "P{x=i1;s=s\"61\"}");
    EXPECT_EQ(before[1], "P{s=s\"61\";x=i1}");
    EXPECT_EQ(before[2], "P{x=i1}");
    const std::string after[] = {walk::object(db, a), walk::object(db, b), walk::object(db, c), walk::object(db, e)};
    for (int i = 0; i < 4; i++) EXPECT_EQ(before[i], after[i]);
    std::vector<std::pair<oid_t, std::string>> reloaded;
    for (dbClassDescriptor* dsc = engine()->getClassList(); dsc; dsc = dsc->next)
        reloaded.emplace_back(dsc->oid,
                              std::string(reinterpret_cast<const char*>(dsc->nameList()), dsc->nameListLength));
    EXPECT_EQ(reloaded, list);
    // Found by name and by oid after the reopen.
    EXPECT_EQ(engine()->findClassByName("P\0x\0s\0", 6)->oid, cls(a));
    // b was stored with "s" first, so its descriptor must list the names in that order.
    EXPECT_STREQ(engine()->findClassByOid(cls(b))->fieldNames[0], "s");
    // Stores through a descriptor loaded at the reopen. If loaded descriptors were not found by
    // name, this would add a fifth.
    store("P", xs);
    EXPECT_EQ(descriptorCount(), 4u);
}

// A descriptor created since the last commit must leave every place it is held: the list, both
// lookups and the root. Otherwise a later store of the same class would refer to a descriptor
// record that no longer exists.
TEST_F(RecordTest, RollbackDiscardsNewDescriptors) {
    store("Old", [](vilnor_store_t) {});
    vilnor_rollback(db);
    EXPECT_EQ(engine()->getClassList(), nullptr) << "none was ever committed";

    vilnor_oid_t kept = store("Old", [](vilnor_store_t) {});
    vilnor_commit(db);
    const oid_t committedHead = engine()->workingRoot().classDescList;
    vilnor_rollback(db);  // nothing was created: nothing changes
    EXPECT_EQ(descriptorCount(), 1u);

    store("New", [](vilnor_store_t s) { field(s, "f", vilnor_string_type, "z", 1); });
    // New descriptors go to the head of the list, so this is the one created by the store just
    // above.
    oid_t discarded = engine()->getClassList()->oid;
    EXPECT_EQ(descriptorCount(), 2u);
    vilnor_rollback(db);
    EXPECT_EQ(descriptorCount(), 1u);
    EXPECT_EQ(engine()->findClassByName("New\0f\0", 6), nullptr);
    EXPECT_EQ(engine()->findClassByOid(discarded), nullptr);
    EXPECT_EQ(engine()->workingRoot().classDescList, committedHead);
    EXPECT_EQ(walk::object(db, kept), "Old{}");

    vilnor_allocate_object(db);  // shifts the oids handed out from here on
    vilnor_oid_t again = store("New", [](vilnor_store_t s) { field(s, "f", vilnor_string_type, "z", 1); });
    vilnor_commit(db);
    RawFile raw(path);
    oid_t recreated = get32(raw.object(again), 0);
    // Because the oids were shifted, an equal oid here would mean that the discarded descriptor
    // had been used again instead of a new one being written.
    EXPECT_NE(recreated, discarded);
    EXPECT_EQ(raw.descriptorChain(), (std::vector<oid_t>{recreated, committedHead}));
    reopen();
    EXPECT_EQ(walk::object(db, again), "New{f=s\"7a\"}");
}

TEST_F(RecordTest, TheNameHash) {
    // Each step multiplies by 4 and then xors in the next byte: 3, then 12 ^ 16 = 28, then 112,
    // then 448.
    const uint8_t oidKey[] = {0x03, 0x10, 0x00, 0x00};
    EXPECT_EQ(dbHashTable::hash(oidKey, 4), 448u);
    // The hash is below the number of buckets, so the remainder leaves it unchanged.
    EXPECT_EQ(dbHashTable::hash(oidKey, 4) % dbHashTable::nBuckets, 448u);
    EXPECT_EQ(dbHashTable::hash("A", 1), 65u);
    EXPECT_EQ(dbHashTable::hash("", 0), 0u);
    // (h x 4) wraps at 32 bits: 17 bytes 0xFF.
    const std::string ff(17, '\xff');
    uint32_t h = 0;
    // The cast keeps a signed char of 0xFF from being extended to 32 set bits. By the seventeenth
    // byte the first has moved up by 32 bits and has dropped out of the result.
    for (char c : ff) h = h * 4 ^ uint8_t(c);
    EXPECT_EQ(dbHashTable::hash(ff.data(), ff.size()), h);

    // Keys of equal hash: distinguished by length, then by bytes.
    dbClassDescriptor a, b, c;
    // All three hash to 65: 0x41 directly, 0 * 4 ^ 0x41, and 1 * 4 ^ 0x45. They share a bucket, so
    // lookups depend on comparing the length and the bytes.
    const uint8_t k1[] = {0x41}, k2[] = {0x00, 0x41}, k3[] = {0x01, 0x45};
    ASSERT_EQ(dbHashTable::hash(k2, 2), 65u);
    ASSERT_EQ(dbHashTable::hash(k3, 2), 65u);
    dbHashTable t;
    t.put(k1, 1, &a);
    t.put(k2, 2, &b);
    t.put(k3, 2, &c);
    EXPECT_EQ(t.get(k1, 1), &a);
    EXPECT_EQ(t.get(k2, 2), &b);
    EXPECT_EQ(t.get(k3, 2), &c);
    // k2 was added second of three, so its removal must join up the entries around it. k3 is
    // looked up again below for that reason.
    EXPECT_EQ(t.remove(k2, 2), &b);
    EXPECT_EQ(t.get(k2, 2), nullptr);
    EXPECT_EQ(t.get(k3, 2), &c);
    EXPECT_EQ(t.remove(k2, 2), nullptr);
    t.clear();
    EXPECT_EQ(t.get(k1, 1), nullptr);
}

// A record of exactly `total` bytes: one string field.
std::function<void(vilnor_store_t)> ofSize(size_t total, char fill) {
    // Takes off the 8-byte header and the string's tag, plus the length word for longer strings. A
    // total of 40 gives 31 bytes, the most a tag can count. Totals of 41 to 44 cannot be made with
    // one string, as the next size up is 45. The least is 10, because an empty string needs a
    // length word.
    size_t n = total <= 40 ? total - 9 : total - 13;
    // Captures by value, because the returned function is called after ofSize has ended.
    return [n, fill](vilnor_store_t s) {
        std::string v(n, fill);
        field(s, "v", vilnor_string_type, v.data(), int(n));
    };
}

TEST_F(RecordTest, RewritesStayInPlaceOnlyWithinTheSameQuanta) {
    struct Case {
        size_t first, second;
        // Space is handed out in quanta of 32 bytes. 40 and 60 both take two, so the record stays.
        // 70 takes three and 32 takes one, so both move: shrinking moves a record as well as
        // growing does. 64 and 65 lie on either side of a boundary.
        bool moves;
    } cases[] = {{40, 60, false}, {40, 70, true}, {64, 33, false}, {64, 65, true}, {40, 32, true}, {8 + 9, 32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + std::string(" then ") + std::to_string(c.second));
        vilnor_oid_t o = store("R", ofSize(c.first, 'a'));
        offs_t before = position(o);
        ASSERT_TRUE(allocated(before));
        store("R", ofSize(c.second, 'b'), o);
        offs_t after = position(o);
        EXPECT_EQ(after != before, c.moves);
        if (c.moves) {
            // Neither version was ever committed, so the old space can be freed at once. A
            // committed record keeps its space until the next commit, as the next test shows.
            EXPECT_FALSE(allocated(before)) << "the old extent was not released";
        }
        EXPECT_TRUE(allocated(after));
        // The same arithmetic as in ofSize, to work out how many bytes of text to expect.
        std::string v(c.second <= 40 ? c.second - 9 : c.second - 13, 'b');
        EXPECT_EQ(walk::object(db, o), std::string("R{v=s\"") + walk::hex(v.data(), v.size()) + "\"}");
    }
}

TEST_F(RecordTest, ACommittedRecordIsCopiedOnWrite) {
    vilnor_oid_t o = store("R", ofSize(40, 'a'));
    // From here the record belongs to the committed state, which a rollback must be able to bring
    // back.
    vilnor_commit(db);
    const std::string committed = walk::object(db, o);
    offs_t old = position(o);
    Bytes oldBytes = RawFile(path).object(o);

    // The same size as before. An uncommitted record would be rewritten in place, so the move can
    // only come from the commit.
    store("R", ofSize(40, 'b'), o);
    EXPECT_NE(position(o), old);
    EXPECT_TRUE(allocated(old)) << "released before commit";
    {
        dbCriticalSection cs(*engine());
        // Writes the changed pages out first. Without this, an overwrite of the old record could
        // sit in memory and the file would still look right.
        engine()->pagePool().flush();
    }
    Bytes file = scratch::readFile(path);
    EXPECT_TRUE(Bytes(file.begin() + old, file.begin() + old + 40) == oldBytes);
    vilnor_rollback(db);
    // The rollback restores the index entry, not the bytes: the old record was never touched, and
    // the object points at it again.
    EXPECT_EQ(position(o), old);
    EXPECT_EQ(walk::object(db, o), committed);

    store("R", ofSize(40, 'c'), o);
    vilnor_commit(db);
    // Once the new version is committed, nothing refers to the old one and its space is freed.
    EXPECT_FALSE(allocated(old)) << "commit did not release the replaced record";
}

TEST_F(RecordTest, RecordsThatCrossPages) {
    // Records of more than a kilobyte whose quanta do not divide a page: in
    // a row of them one must cross a page boundary.
    std::string pad(1000, 'p');
    // Comes to 8 + 5 + 1005 + 10 = 1028 bytes, which takes 33 quanta or 1056 bytes.
    auto content = [&](vilnor_store_t s) {
        int32_t i = 42;
        field(s, "i", vilnor_int_type, &i);
        field(s, "pad", vilnor_string_type, pad.data(), int(pad.size()));
        field(s, "tail", vilnor_array_type, nullptr, 2);
        elem(s, vilnor_string_type, "end", 3);
        intElem(s, -7);
    };
    vilnor_oid_t inside = 0, crossing = 0;
    // Stores until there is one record of each kind, with 12 as the limit. If that is not enough,
    // the assertions below say which kind is missing.
    for (int i = 0; i < 12 && !(inside && crossing); i++) {
        vilnor_oid_t o = store("X", content);
        offs_t pos = position(o);
        uint32_t size;
        {
            dbCriticalSection cs(*engine());
            size = engine()->readObjectHeader(pos).size;
        }
        ((pos % dbPageSize) + size > dbPageSize ? crossing : inside) = o;
    }
    ASSERT_NE(inside, 0u);
    ASSERT_NE(crossing, 0u);
    std::string big(9000, 'B');
    vilnor_oid_t large = store("Big", [&](vilnor_store_t s) { field(s, "b", vilnor_string_type, big.data(), 9000); });
    vilnor_commit(db);
    // The walks below then read pages from the file and not pages left in memory by the stores.
    reopen();
    const std::string expected = walk::object(db, inside);
    // The record inside a page serves as the reference for the crossing one, so it is checked
    // first. Otherwise two equally wrong walks would pass.
    EXPECT_NE(expected.find("tail=a2[s\"656e64\",i-7]"), std::string::npos) << expected;
    EXPECT_EQ(walk::object(db, crossing), expected);
    EXPECT_EQ(walk::object(db, large), std::string("Big{b=s\"") + walk::hex(big.data(), big.size()) + "\"}");
    RawFile raw(path);
    Bytes a = raw.object(inside), b = raw.object(crossing);
    // Same class and same content, so even the descriptor oid and the size in the headers agree.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(raw.object(large).size(), 8 + 5 + 9000u);
    // Reading across a page boundary fixes pages along the way, and each must have been released
    // by the end of its walk.
    EXPECT_EQ(engine()->pagePool().fixedPageCount(), 0u);
}

// The state a refused store must leave unchanged.
struct Snapshot {
    // Compared as raw bytes, so a change to any field of the root shows without the fields being
    // listed here.
    dbRoot root;
    size_t descriptors;
    bool operator==(const Snapshot& o) const {
        return memcmp(&root, &o.root, sizeof root) == 0 && descriptors == o.descriptors;
    }
};

// Goes through oids that name no storable object and values that cannot be stored. Each must give
// exactly one report and leave the root, the descriptors and the index entry as they were.
TEST_F(RecordTest, RefusedStores) {
    const int32_t one = 1;
    vilnor_oid_t descriptor, indexRecord, page;
    store("D", [](vilnor_store_t) {});
    descriptor = engine()->getClassList()->oid;
    {
        dbCriticalSection cs(*engine());
        // The smallest index record: a marker in place of the class oid, a size of 12 and one word
        // of content.
        uint32_t rec[3] = {dbIndexRecordMarker, 12, 0};
        indexRecord = engine()->storeNewObject(rec);
        page = engine()->allocatePage();
    }
    // Allocated but never stored, so a store to it is allowed. The cases with a bad value use it,
    // which leaves the value as the only reason to refuse.
    const vilnor_oid_t valid = vilnor_allocate_object(db);
    // Freed last: the next allocation would hand it out again.
    vilnor_oid_t freed = vilnor_allocate_object(db);
    vilnor_deallocate_object(db, freed);
    vilnor_commit(db);
    auto plain = [&](vilnor_store_t s) { field(s, "f", vilnor_int_type, &one); };
    const std::string badOid = "Object identifier does not name a stored object";
    const std::string badValue = "Invalid value in stored object";
    struct Case {
        const char* what;
        vilnor_oid_t oid;
        std::function<void(vilnor_store_t)> fields;
    } cases[] = {
        {"free oid", freed, plain},
        {"page object", page, plain},
        {"oid 0", 0, plain},
        {"oid 1", 1, plain},
        {"oid 2", 2, plain},
        {"bitmap page", 3, plain},
        {"last reserved oid", 4098, plain},
        {"never handed out", engine()->workingIndexUsed(), plain},
        {"far out of range", 0xFFFFFFFF, plain},
        {"class descriptor", descriptor, plain},
        {"index record", indexRecord, plain},
        {"field type 8", valid, [](vilnor_store_t s) { field(s, "f", 8, "x", 1); }},
        {"element type -1", valid,
         [](vilnor_store_t s) {
             field(s, "a", vilnor_array_type, nullptr, 1);
             elem(s, -1, "x", 1);
         }},
        {"map key type 9", valid,
         [&](vilnor_store_t s) {
             field(s, "m", vilnor_map_type, nullptr, 1);
             vilnor_store_map_entry(s, 9, &one, 0, vilnor_int_type, &one, 0);
         }},
        {"string without bytes", valid, [](vilnor_store_t s) { field(s, "s", vilnor_string_type, nullptr, 3); }},
        {"negative length", valid, [](vilnor_store_t s) { field(s, "s", vilnor_string_type, "abc", -3); }},
        {"null field name", valid, [&](vilnor_store_t s) { field(s, nullptr, vilnor_int_type, &one); }},
    };
    vt::clearErrors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Snapshot before{engine()->workingRoot(), descriptorCount()};
        offs_t entry = 0;
        // Oids from workingIndexUsed upwards have no index entry, so getPos is not called for
        // them.
        if (c.oid < engine()->workingIndexUsed()) {
            dbCriticalSection cs(*engine());
            entry = engine()->getPos(c.oid);
        }
        // A handle is returned even for a bad oid. The fields can then be given as usual, and the
        // store still has to be ended.
        vilnor_store_t s = vilnor_begin_store_object(db, c.oid, "Refused");
        ASSERT_NE(s, nullptr);
        c.fields(s);
        vilnor_end_store_object(s);
        auto reports = vt::takeErrors();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].errorClass, 4) << reports[0].message;
        // The oid tells which refusal to expect: every case with a bad value uses valid, and every
        // other case has a bad oid.
        EXPECT_EQ(reports[0].message, c.oid == valid ? badValue : badOid);
        EXPECT_TRUE((Snapshot{engine()->workingRoot(), descriptorCount()}) == before);
        if (c.oid < engine()->workingIndexUsed()) {
            dbCriticalSection cs(*engine());
            EXPECT_EQ(engine()->getPos(c.oid), entry);
        }
    }
    EXPECT_EQ(walk::object(db, valid), "null");
    // Walking an object that was never stored is itself refused with a report. It is taken here so
    // that TearDown does not find it.
    EXPECT_EQ(vt::takeErrors().size(), 1u);
    // The valid oid is still free to be stored.
    store("Fine", plain, valid);
    EXPECT_EQ(walk::object(db, valid), "Fine{f=i1}");
}

// The writer counts what every array and map is owed: a record whose
// containers lack values, or that holds values no container or field owns,
// would read back with values under the wrong fields or run past its end,
// so the end of the store refuses it and the object keeps what it held.
TEST_F(RecordTest, MiscountedContainersAreRefused) {
    const int32_t one = 1;
    const char* lacking = "Array or map in stored object lacks elements";
    const char* stray = "Element in stored object outside any array or map";
    // A map owes two values for each entry, an array one for each element. The huge count of
    // 0x7FFFFFFF entries comes to 0xFFFFFFFE values owed, more than a signed 32-bit number can
    // hold.
    struct Case {
        const char* what;
        std::function<void(vilnor_store_t)> fields;
        const char* refusal;  // null: the record is sound and stored
    } cases[] = {
        {"array of 3 with one element",
         [&](vilnor_store_t s) {
             field(s, "a", vilnor_array_type, nullptr, 3);
             intElem(s, 1);
         },
         lacking},
        {"map of 2 with its header only", [](vilnor_store_t s) { field(s, "m", vilnor_map_type, nullptr, 2); },
         lacking},
        {"map entry without its value",
         [&](vilnor_store_t s) {
             field(s, "m", vilnor_map_type, nullptr, 1);
             intElem(s, 7);
         },
         lacking},
        {"next field while the array lacks elements",
         [&](vilnor_store_t s) {
             field(s, "a", vilnor_array_type, nullptr, 2);
             intElem(s, 1);
             // The total comes out right in the end, but a new field may not begin while the array
             // is still owed a value. The later element does not make up for it.
             field(s, "b", vilnor_int_type, &one);
             intElem(s, 2);
         },
         lacking},
        {"nested array short inside a full outer one",
         [&](vilnor_store_t s) {
             field(s, "a", vilnor_array_type, nullptr, 2);
             elem(s, vilnor_array_type, nullptr, 2);
             intElem(s, 1);
             intElem(s, 2);  // the inner array's second, so the outer lacks one
         },
         lacking},
        {"map whose value is a short array",
         [&](vilnor_store_t s) {
             field(s, "m", vilnor_map_type, nullptr, 1);
             // The entry completes the map, but its value opens an array of 3. The element that
             // follows goes to that array and leaves it two short.
             vilnor_store_map_entry(s, vilnor_string_type, "k", 1, vilnor_array_type, nullptr, 3);
             intElem(s, 1);
         },
         lacking},
        {"huge count, no elements", [](vilnor_store_t s) { field(s, "m", vilnor_map_type, nullptr, 0x7FFFFFFF); },
         lacking},
        {"element with no array", [](vilnor_store_t s) { intElem(s, 1); }, stray},
        {"one element too many",
         [&](vilnor_store_t s) {
             field(s, "a", vilnor_array_type, nullptr, 1);
             intElem(s, 1);
             // The array was complete after the first element, so this one has no container to
             // belong to.
             intElem(s, 2);
         },
         stray},
        {"nested, every count met",
         [&](vilnor_store_t s) {
             // The first entry maps "a" to an array holding 1 and an empty map, the second maps 1
             // to an empty array. Empty containers owe nothing and are complete as soon as they
             // are stored.
             field(s, "m", vilnor_map_type, nullptr, 2);
             vilnor_store_map_entry(s, vilnor_string_type, "a", 1, vilnor_array_type, nullptr, 2);
             intElem(s, 1);
             elem(s, vilnor_map_type, nullptr, 0);
             vilnor_store_map_entry(s, vilnor_int_type, &one, 0, vilnor_array_type, nullptr, 0);
             field(s, "e", vilnor_array_type, nullptr, 0);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vilnor_oid_t oid = store("Kept", [&](vilnor_store_t s) { field(s, "f", vilnor_int_type, &one); });
        // Makes the first version the committed state, so that the check for State::unchanged
        // below sees only the effect of the refused store.
        vilnor_commit(db);
        size_t descriptors = descriptorCount();
        vt::clearErrors();
        store("Miscounted", c.fields, oid);
        auto reports = vt::takeErrors();
        if (!c.refusal) {
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(walk::object(db, oid), "Miscounted{m=m2[s\"61\":a2[i1,m0[]],i1:a0[]];e=a0[]}");
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], (vt::ReportedError{4, c.refusal}));
        EXPECT_EQ(walk::object(db, oid), "Kept{f=i1}");
        // The descriptor for "Miscounted" must not be created before the counts have been checked.
        EXPECT_EQ(descriptorCount(), descriptors) << "no descriptor for the refused record";
        EXPECT_EQ(engine()->getState(), dbDatabase::State::unchanged) << "nothing was written";
    }
    // The handles were released: a store after them works as ever.
    vilnor_oid_t after = store("After", [&](vilnor_store_t s) { field(s, "f", vilnor_int_type, &one); });
    EXPECT_EQ(walk::object(db, after), "After{f=i1}");
}

TEST_F(RecordTest, NullHandlesAreRefused) {
    // Values no load would give, so that the checks at the end show whether vilnor_get_value wrote
    // to its outputs.
    int type = -1, length = -1;
    void* value = &type;
    EXPECT_EQ(vilnor_begin_store_object(nullptr, 4099, "C"), nullptr);
    EXPECT_EQ(vilnor_begin_store_object(db, 4099, nullptr), nullptr);
    EXPECT_TRUE(vt::reportedErrors().empty()) << "a null class name is passed over without a report";
    vilnor_store_object_field(nullptr, "f", vilnor_int_type, &type, 0);
    vilnor_store_array_element(nullptr, vilnor_int_type, &type, 0);
    vilnor_store_map_entry(nullptr, vilnor_int_type, &type, 0, vilnor_int_type, &type, 0);
    vilnor_end_store_object(nullptr);
    EXPECT_EQ(vilnor_begin_load_object(nullptr, 4099), nullptr);
    EXPECT_EQ(vilnor_get_class_name(nullptr), nullptr);
    EXPECT_EQ(vilnor_next_field(nullptr), nullptr);
    EXPECT_EQ(vilnor_next_element(nullptr), 0);
    vilnor_get_value(nullptr, &type, &value, &length);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(value, &type);
}

TEST_F(RecordTest, RefusedLoads) {
    const int32_t one = 1;
    vilnor_oid_t neverStored = vilnor_allocate_object(db);
    vilnor_oid_t good = store("G", [&](vilnor_store_t s) { field(s, "f", vilnor_int_type, &one); });
    vilnor_oid_t orphan = store("G", [&](vilnor_store_t s) { field(s, "f", vilnor_int_type, &one); });
    oid_t descriptor = engine()->getClassList()->oid;
    vilnor_oid_t indexRecord, page;
    {
        dbCriticalSection cs(*engine());
        uint32_t rec[3] = {dbIndexRecordMarker, 12, 0};
        indexRecord = engine()->storeNewObject(rec);
        page = engine()->allocatePage();
        // A record whose class descriptor does not exist.
        dbWriteView v;
        // The first word of the record is its class oid. 99999 names no descriptor, so the record
        // exists but its values cannot be given field names.
        uint32_t missing = 99999;
        memcpy(engine()->updateObject(v, orphan), &missing, 4);
    }
    vilnor_oid_t freed = vilnor_allocate_object(db);
    vilnor_deallocate_object(db, freed);
    struct Case {
        const char* what;
        vilnor_oid_t oid;
    } cases[] = {
        {"free", freed},
        {"never stored", neverStored},
        {"oid 0", 0},
        {"oid 1", 1},
        {"oid 2", 2},
        {"bitmap page", 3},
        {"oid 4098", 4098},
        {"out of range", engine()->workingIndexUsed()},
        {"far out of range", 0xFFFFFFFF},
        {"page object", page},
        {"class descriptor", descriptor},
        {"index record", indexRecord},
        {"unknown class", orphan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unlike a store, which hands out a handle and refuses later, a load is refused at the
        // start with a null handle.
        EXPECT_EQ(vilnor_begin_load_object(db, c.oid), nullptr);
        auto reports = vt::takeErrors();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], (vt::ReportedError{4, "Object identifier does not name a stored object"}));
    }
    // A refusal may come after the object has been looked at, and the pages used for that must be
    // released too.
    EXPECT_EQ(engine()->pagePool().fixedPageCount(), 0u);
    EXPECT_EQ(walk::object(db, good), "G{f=i1}");
}

// Records whose counts were wrong when stored, or whose bytes were damaged:
// the walk stays inside the record and inside the field names.
TEST_F(RecordTest, TheReaderStaysInsideTheRecord) {
    const int32_t one = 1, two = 2;
    // Records whose counts do not match their values, as the writer refuses
    // to make them but a damaged file or another writer may hold: the
    // values are written over those of a sound record of the same size and
    // fields.
    auto miscounted = [&](const std::function<void(vilnor_store_t)>& sound, const Bytes& values) {
        vilnor_oid_t o = store("W", sound);
        dbCriticalSection cs(*engine());
        // Declared after the critical section, so the view ends first, while the section is still
        // held.
        dbWriteView v;
        byte* r = engine()->updateObject(v, o);
        // Only the values are replaced, so they must take exactly the space of the sound ones or
        // the size in the header would no longer fit.
        EXPECT_EQ(get32(Bytes(r, r + 8), 4), 8 + values.size());
        memcpy(r + 8, values.data(), values.size());
        return o;
    };
    // An empty array followed by two values that no field names.
    const std::string s14(14, 'x'), s5(5, 'y');
    // The string takes a tag and 14 bytes, 15 in all. The empty array and the two ints take 5 each
    // and fill the same space.
    vilnor_oid_t extra = miscounted([&](vilnor_store_t s) { field(s, "a", vilnor_string_type, s14.data(), 14); },
                                    {0x06, 0, 0, 0, 0, 0x02, 1, 0, 0, 0, 0x02, 2, 0, 0, 0});
    vilnor_load_t l = vilnor_begin_load_object(db, extra);
    ASSERT_NE(l, nullptr);
    int fields = 0;
    while (const char* name = vilnor_next_field(l)) {
        // The class has one field name. Values past it get an empty name, so the reader does not
        // run off the end of the name list.
        EXPECT_STREQ(name, fields == 0 ? "a" : "");
        fields++;
    }
    EXPECT_EQ(fields, 3);

    // An array of five, of which one element and the next field's value
    // were stored.
    vilnor_oid_t tooFew = miscounted(
        [&](vilnor_store_t s) {
            // A tag and 5 bytes, then 5 bytes for the int, make 11. The array tag 0x2E (5 * 8 + 6)
            // and its two ints also make 11.
            field(s, "a", vilnor_string_type, s5.data(), 5);
            field(s, "b", vilnor_int_type, &two);
        },
        {0x2E, 0x02, 1, 0, 0, 0, 0x02, 2, 0, 0, 0});
    // The array still wants elements, so it takes the value meant for "b" as its second. The
    // record then ends, and the walk marks the rest as missing.
    EXPECT_EQ(walk::object(db, tooFew), "W{a=a5[i1,i2<missing>]}");

    // Damaged records, large enough to be read through a private copy of
    // exactly their size: a string length far past the end, a long tag cut
    // short, an int cut short.
    const std::string pad(5000, 'p');
    // Longer than 31 bytes, so the string has a length word for the first kind of damage to
    // overwrite.
    std::string tail(40, 't');
    auto damaged = [&](const std::function<void(byte * record)>& damage) {
        vilnor_oid_t o = store("Dm", [&](vilnor_store_t s) {
            field(s, "pad", vilnor_string_type, pad.data(), int(pad.size()));
            field(s, "i", vilnor_int_type, &one);
            field(s, "s", vilnor_string_type, tail.data(), int(tail.size()));
        });
        dbCriticalSection cs(*engine());
        dbWriteView v;
        damage(engine()->updateObject(v, o));
        return o;
    };
    // With the header and the long form of pad, the int's tag is at 5013, the last string's tag at
    // 5018 and the end at 5063.
    const size_t iAt = 8 + 5 + pad.size(), sAt = iAt + 5, size = sAt + 5 + tail.size();
    vilnor_oid_t hugeString = damaged([&](byte* r) {
        // Added to a 32-bit offset this would wrap: the string's bytes start at 5023, and 5023 +
        // 0xFFFFFFF0 gives 5007, which looks like a place inside the record. The length has to be
        // compared with the bytes that remain.
        uint32_t n = 0xFFFFFFF0;
        memcpy(r + sAt + 1, &n, 4);
    });
    vilnor_oid_t cutLongTag = damaged([&](byte* r) {
        // The size is lowered to 5021, so the record ends after the string's tag and two bytes of
        // its length word.
        uint32_t n = uint32_t(sAt + 3);
        memcpy(r + 4, &n, 4);
    });
    vilnor_oid_t cutInt = damaged([&](byte* r) {
        // The size is lowered to 5015, which leaves the int its tag and one of its four bytes.
        uint32_t n = uint32_t(iAt + 2);
        memcpy(r + 4, &n, 4);
    });
    // Confirms the offsets above, since damage written at a wrong place would test something else.
    ASSERT_EQ(size, 8 + 5 + 5000 + 5 + 5 + 40u);
    const std::string padText = std::string("pad=s\"") + walk::hex(pad.data(), pad.size()) + "\"";
    // A value that does not fit is not returned at all. The walk ends after the last whole value,
    // as if the record stopped there.
    EXPECT_EQ(walk::object(db, hugeString), "Dm{" + padText + ";i=i1}");
    EXPECT_EQ(walk::object(db, cutLongTag), "Dm{" + padText + ";i=i1}");
    EXPECT_EQ(walk::object(db, cutInt), "Dm{" + padText + "}");
    l = vilnor_begin_load_object(db, cutInt);
    ASSERT_NE(l, nullptr);
    EXPECT_NE(vilnor_next_field(l), nullptr);
    EXPECT_EQ(vilnor_next_element(l), 0);
    // Asking again at the end must give the same answer and not step over the incomplete value.
    EXPECT_EQ(vilnor_next_element(l), 0);
    EXPECT_EQ(vilnor_next_field(l), nullptr);
    EXPECT_EQ(engine()->pagePool().fixedPageCount(), 0u);
    // Drops the damaged records, none of which was committed.
    vilnor_rollback(db);
}

}  // namespace

// The collector's scan of a record handed over a page at a time: every
// reference at any depth is found wherever the pieces cut the values (a
// reference, a length word or a long string split between two pieces),
// and a value cut by the end of the record is not looked at.
TEST(ReferenceScanner, FindsEveryReferenceWhereverThePiecesEnd) {
    // Used without a database, simply to encode values. The buffer then holds the values alone,
    // with no record header before them.
    dbStoreHandle h;
    const std::string longText(40, 'x');  // longer than a tag holds: a length word
    const std::vector<oid_t> refs = {5001, 5002, 5003, 5004, 5005};
    const int32_t i = 7;
    const int64_t l = -1;
    const double r = 2.5;
    const uint8_t b = 1;
    h.appendValue(dbObjectType, &refs[0], 0);
    h.appendValue(dbStringType, longText.data(), int(longText.size()));
    h.appendValue(dbArrayType, nullptr, 3);
    h.appendValue(dbBoolType, &b, 0);
    h.appendValue(dbObjectType, &refs[1], 0);
    h.appendValue(dbStringType, "ab", 2);
    // The count of 40 does not fit in the tag, so the scanner has to read a count word here, and
    // that word may be split as well.
    h.appendValue(dbMapType, nullptr, 40);  // a count word
    for (int k = 0; k < 40; k++) {
        h.appendValue(dbLongType, &l, 0);
        // Puts one reference in the middle of a long run of 9-byte values. Most bytes of 2.5 are
        // zero, and a zero byte read as a tag means a reference, so a scanner that lost its place
        // would report false oids.
        if (k == 20) h.appendValue(dbObjectType, &refs[2], 0);
        else h.appendValue(dbRealType, &r, 0);
    }
    h.appendValue(dbStringType, "", 0);
    h.appendValue(dbObjectType, &refs[3], 0);
    h.appendValue(dbIntType, &i, 0);
    // Comes last, so it is found only if everything before it was measured correctly.
    h.appendValue(dbObjectType, &refs[4], 0);
    const byte* begin = h.record.begin();
    const size_t size = h.record.size();

    // Feeds the first end bytes in pieces divided at cuts, which must be in ascending order. One
    // scanner serves all the pieces of a scan, since it has to remember a value left unfinished by
    // the piece before.
    auto scan = [&](std::initializer_list<size_t> cuts, size_t end) {
        std::vector<oid_t> found;
        dbReferenceScanner scanner;
        size_t from = 0;
        for (size_t cut : cuts) {
            scanner.feed(begin + from, begin + cut, [&](oid_t oid) { found.push_back(oid); });
            from = cut;
        }
        scanner.feed(begin + from, begin + end, [&](oid_t oid) { found.push_back(oid); });
        return found;
    };
    EXPECT_EQ(scan({}, size), refs);
    // Tries every place where one cut can fall, so each tag, length word, oid and string is split
    // at each of its bytes.
    for (size_t cut = 1; cut < size; cut++) EXPECT_EQ(scan({cut}, size), refs) << "cut at " << cut;
    for (size_t a = 1; a < size; a += 3) {
        // The middle piece is 1 to 11 bytes long, so a single oid or length word can be spread
        // over three pieces.
        for (size_t c = a + 1; c < size && c < a + 12; c++) EXPECT_EQ(scan({a, c}, size), refs) << a << ", " << c;
    }
    // The record ends inside the last reference, or inside the long string:
    // what follows the cut is not read as values.
    EXPECT_EQ(scan({size / 2}, size - 1), std::vector<oid_t>(refs.begin(), refs.end() - 1));
    // The first reference takes bytes 0 to 4 and is cut at 3. The string's tag and length word
    // take 5 to 9, so the record ends before any of its 40 bytes.
    EXPECT_EQ(scan({3}, 10), std::vector<oid_t>{refs[0]});
}
