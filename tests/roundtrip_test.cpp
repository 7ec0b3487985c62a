// Random nested values through store, commit, rewrite, reopen and load,
// checked against an encoder of the record format written for this test.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/errors.h"
#include "kit/scratch.h"
#include "kit/walk.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One node of a random value tree. Scalars and strings fill only bytes, arrays and maps only count
// and elements. A string's length is therefore bytes.size(), while its count stays 0.
struct Value {
    int type = 0;
    Bytes bytes;  // payload of scalars, the string's bytes
    uint32_t count = 0;
    // In a map, keys sit at even positions and each value follows its key.
    std::vector<Value> elements;  // arrays: count values; maps: 2 x count values
};

struct Field {
    std::string name;
    Value value;
};

// Fields are a vector rather than a map because their order is part of what is compared, and a
// name may occur twice in one object.
struct Object {
    std::string cls;
    std::vector<Field> fields;
};

class Generator {
public:
    explicit Generator(unsigned seed) : rng(seed) {}

    Object object(const std::vector<vilnor_oid_t>& oids) {
        static const char* classes[] = {"Alpha", "Beta", "G", ""};
        static const char* names[] = {"a", "b", "name", "items", "x", ""};
        Object o;
        o.cls = classes[pick(std::size(classes))];
        size_t n = pick(7);
        // Braces evaluate left to right, so the name is drawn before the value and a seed repeats
        // the same object.
        for (size_t i = 0; i < n; i++) o.fields.push_back({names[pick(std::size(names))], value(0, oids)});
        return o;
    }

private:
    // Returns 0 to n - 1. n must be at least 1, as 0 would wrap n - 1 to the largest size_t.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    Bytes random(size_t n) {
        Bytes b(n);
        for (auto& c : b) c = uint8_t(pick(256));
        return b;
    }
    Value value(int depth, const std::vector<vilnor_oid_t>& oids) {
        Value v;
        // Below depth 4 all eight type codes can come up. At depth 4 the two highest are left out,
        // which ends the nesting.
        v.type = int(pick(depth < 4 ? 8 : 6));
        switch (v.type) {
            case vilnor_object_type: {
                // The reference is null for the first object, when there is nothing to point at,
                // and otherwise in about one draw of five. During the first round it can only name
                // earlier objects; during the rewrites it can also form cycles or point at its own
                // object.
                uint32_t oid = oids.empty() || pick(5) == 0 ? 0 : oids[pick(oids.size())];
                v.bytes.resize(4);
                memcpy(v.bytes.data(), &oid, 4);
                break;
            }
            case vilnor_bool_type:
                // A quarter of the draws take any byte, so values other than 0 and 1 must come
                // back unchanged too.
                v.bytes = {uint8_t(pick(4) == 0 ? pick(256) : pick(2))};
                break;
            case vilnor_int_type:
                v.bytes = random(4);
                break;
            case vilnor_long_type:
            case vilnor_real_type:
                v.bytes = random(8);
                break;
            case vilnor_string_type: {
                // 31 and 32 lie on either side of the switch between the short and the long header
                // in encode, and 0 takes the long one.
                static const size_t lengths[] = {0, 1, 5, 31, 32, 33, 200, 5000};
                v.bytes = random(pick(3) == 0 ? lengths[pick(std::size(lengths))] : pick(40));
                break;
            }
            default: {
                static const uint32_t counts[] = {0, 1, 2, 3, 31, 32};
                v.count = pick(2) ? counts[pick(std::size(counts))] : uint32_t(pick(5));
                // Without this cap the tree could explode: a map of 32 entries holds 64 values,
                // each of which may be another such map.
                if (depth >= 2 && v.count > 3) v.count = 3;
                uint32_t n = v.type == vilnor_map_type ? 2 * v.count : v.count;
                for (uint32_t i = 0; i < n; i++) v.elements.push_back(value(depth + 1, oids));
            }
        }
        return v;
    }
    std::mt19937 rng;
};

// The record format, written out independently of the engine's writer.
void encode(const Value& v, Bytes& out) {
    uint32_t n = v.type == vilnor_string_type ? uint32_t(v.bytes.size()) : v.count;
    if (v.type >= vilnor_string_type) {
        // Five bits above the type hold a count of 1 to 31, so a string of 5 bytes starts with 40
        // | type. Zero in those bits marks the long form, which is why an empty string or
        // container also needs the four count bytes.
        if (n >= 1 && n <= 31) {
            out.push_back(uint8_t(n << 3 | uint32_t(v.type)));
        } else {
            out.push_back(uint8_t(v.type));
            // Low byte first: a length of 300 becomes 2C 01 00 00.
            for (int i = 0; i < 4; i++) out.push_back(uint8_t(n >> (8 * i)));
        }
    } else {
        out.push_back(uint8_t(v.type));
    }
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
    for (const Value& e : v.elements) encode(e, out);
}

// The same text walk::object makes of a loaded object.
std::string describe(const Value& v) {
    switch (v.type) {
        case vilnor_object_type: {
            uint32_t oid;
            memcpy(&oid, v.bytes.data(), 4);
            return std::string("r") + std::to_string(oid);
        }
        case vilnor_bool_type:
            return std::string("b") + std::to_string(v.bytes[0]);
        case vilnor_int_type: {
            int32_t i;
            memcpy(&i, v.bytes.data(), 4);
            return std::string("i") + std::to_string(i);
        }
        case vilnor_long_type: {
            int64_t i;
            memcpy(&i, v.bytes.data(), 8);
            return std::string("l") + std::to_string(i);
        }
        case vilnor_real_type:
            // Random bytes can form a NaN, so the text shows the raw bytes instead of a number.
            return std::string("d") + walk::hex(v.bytes.data(), 8);
        case vilnor_string_type:
            return std::string("s\"") + walk::hex(v.bytes.data(), v.bytes.size()) + "\"";
    }
    std::string s = std::string(v.type == vilnor_array_type ? "a" : "m") + std::to_string(v.count) + "[";
    for (size_t i = 0; i < v.elements.size(); i++) {
        // Gives m2[k:v,k:v] for a map of two entries and a2[x,y] for an array.
        if (i > 0) s += (v.type == vilnor_map_type && i % 2 == 1) ? ":" : ",";
        s += describe(v.elements[i]);
    }
    return s + "]";
}

std::string describe(const Object& o) {
    std::string s = o.cls + "{";
    for (size_t i = 0; i < o.fields.size(); i++)
        s += (i ? ";" : "") + o.fields[i].name + "=" + describe(o.fields[i].value);
    return s + "}";
}

// Null for arrays and maps, and also for an empty string, which is thus stored from a null pointer
// with length 0.
const void* pointer(const Value& v) { return v.bytes.empty() ? nullptr : v.bytes.data(); }
// Scalars pass 0 here, because their count is never set.
int length(const Value& v) { return v.type == vilnor_string_type ? int(v.bytes.size()) : int(v.count); }

// Elements follow their container in depth-first order. The container's count was passed when it
// was stored, so exactly that many elements, or twice as many for a map, must follow.
void storeElements(vilnor_store_t s, const Value& v, bool useMapEntries) {
    for (size_t i = 0; i < v.elements.size(); i++) {
        const Value& e = v.elements[i];
        // The entry call takes key and value together, leaving no room for a key's own elements
        // between them. A key that has elements therefore goes through the element calls below, as
        // does its value.
        if (v.type == vilnor_map_type && useMapEntries && i % 2 == 0 && e.elements.empty()) {
            const Value& val = v.elements[i + 1];
            vilnor_store_map_entry(s, e.type, pointer(e), length(e), val.type, pointer(val), length(val));
            storeElements(s, val, useMapEntries);
            // With the loop's own step this moves on to the next key.
            i++;
            continue;
        }
        vilnor_store_array_element(s, e.type, pointer(e), length(e));
        storeElements(s, e, useMapEntries);
    }
}

// Returns void because ASSERT_NE needs it; a failure leaves this function but not the calling
// test.
void store(vilnor_db_t db, vilnor_oid_t oid, const Object& o, bool useMapEntries) {
    vilnor_store_t s = vilnor_begin_store_object(db, oid, o.cls.c_str());
    ASSERT_NE(s, nullptr);
    for (const Field& f : o.fields) {
        vilnor_store_object_field(s, f.name.c_str(), f.value.type, pointer(f.value), length(f.value));
        storeElements(s, f.value, useMapEntries);
    }
    vilnor_end_store_object(s);
}

// The stored record and its class's name list, as the engine holds them.
std::pair<Bytes, std::string> storedForm(vilnor_db_t h, vilnor_oid_t oid) {
    auto* db = static_cast<dbDatabase*>(h);
    // The section and the view stay alive until the record and the name list have been copied into
    // the result.
    dbCriticalSection cs(*db);
    dbReadView view;
    const byte* rec = db->getObject(view, oid);
    dbObjectHeader hdr;
    memcpy(&hdr, rec, sizeof hdr);
    const dbClassDescriptor* d = db->findClassByOid(hdr.classOid);
    // The empty pair fails the size check in check, where at least 8 bytes are expected.
    if (!d) return {};
    return {Bytes(rec, rec + hdr.size), std::string(reinterpret_cast<const char*>(d->nameList()), d->nameListLength)};
}

void check(vilnor_db_t db, vilnor_oid_t oid, const Object& o) {
    SCOPED_TRACE(std::string("oid ") + std::to_string(oid));
    EXPECT_EQ(walk::object(db, oid), describe(o));
    // The one-call loads give the same values, all of them or by field (the
    // first of its name).
    EXPECT_EQ(walk::values(db, oid), describe(o));
    for (size_t i = 0; i < o.fields.size(); i++) {
        const std::string& name = o.fields[i].name;
        size_t first = 0;
        while (o.fields[first].name != name) first++;
        if (first == i) {
            EXPECT_EQ(walk::field(db, oid, name.c_str()), name + "=" + describe(o.fields[i].value));
        }
    }
    EXPECT_EQ(walk::field(db, oid, "absent"), "");
    Bytes expected(8);
    for (const Field& f : o.fields) encode(f.value, expected);
    std::string nameList = o.cls + '\0';
    for (const Field& f : o.fields) nameList += f.name + '\0';
    auto [record, names] = storedForm(db, oid);
    ASSERT_EQ(record.size(), expected.size());
    uint32_t size;
    memcpy(&size, record.data() + 4, 4);
    EXPECT_EQ(size, expected.size());
    EXPECT_TRUE(std::equal(record.begin() + 8, record.end(), expected.begin() + 8)) << "record bytes differ";
    EXPECT_EQ(names, nameList);
}

TEST(RoundTrip, RandomObjectsSurviveCommitRewriteAndReopen) {
    for (unsigned seed : {1u, 20240601u, 777u}) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(seed));
        scratch::Dir dir;
        std::string path = dir.file(std::string("rt") + std::to_string(seed) + ".vdb");
        vt::clearErrors();
        vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
        ASSERT_NE(db, nullptr);
        Generator gen(seed);
        // A separate engine, so choosing what to rewrite does not shift the draws that build the
        // objects.
        std::mt19937 choose(seed);
        std::vector<vilnor_oid_t> oids;
        std::map<vilnor_oid_t, Object> expected;
        for (int i = 0; i < 120; i++) {
            vilnor_oid_t oid = vilnor_allocate_object(db);
            Object o = gen.object(oids);
            // Alternates between the two ways of storing map entries. The expected bytes do not
            // depend on which was used, so both must produce the same record.
            store(db, oid, o, i % 2 == 0);
            oids.push_back(oid);
            expected[oid] = o;
        }
        vilnor_set_root_object(db, oids[0]);
        vilnor_commit(db);
        // Rewrites: of committed objects, and twice within one transaction.
        for (int i = 0; i < 60; i++) {
            vilnor_oid_t oid = oids[choose() % oids.size()];
            Object o = gen.object(oids);
            store(db, oid, o, i % 3 == 0);
            expected[oid] = o;
        }
        for (auto& [oid, o] : expected) check(db, oid, o);
        // No commit follows the rewrites, so the checks after reopening also require that closing
        // keeps them.
        vilnor_close(db);

        db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(vilnor_get_root_object(db), oids[0]);
        for (auto& [oid, o] : expected) check(db, oid, o);
        // Every load and view in the checks must have given its pages back by now.
        EXPECT_EQ(static_cast<dbDatabase*>(db)->pagePool().fixedPageCount(), 0u);
        vilnor_close(db);
        EXPECT_TRUE(vt::takeErrors().empty());
    }
}

// Loads read records in place from the mapped file. Another process that
// cuts the file short under an open load, which the lock cannot stop, must
// cost the load its data, never the process.
TEST(RoundTrip, AFileCutShortUnderAnOpenLoadIsDamageNotACrash) {
    scratch::Dir dir;
    std::string path = dir.file("cut.vdb");
    vt::clearErrors();
    vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
    ASSERT_NE(db, nullptr);
    std::vector<vilnor_oid_t> oids;
    const std::string text(300, 't');
    for (int i = 0; i < 2000; i++) {
        vilnor_oid_t oid = vilnor_allocate_object(db);
        vilnor_store_t s = vilnor_begin_store_object(db, oid, "Item");
        vilnor_store_object_field(s, "n", vilnor_int_type, &i, 4);
        vilnor_store_object_field(s, "s", vilnor_string_type, text.data(), int(text.size()));
        vilnor_end_store_object(s);
        oids.push_back(oid);
    }
    vilnor_set_root_object(db, oids[0]);
    vilnor_close(db);

    db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
    ASSERT_NE(db, nullptr);
    vilnor_load_t open = vilnor_begin_load_object(db, oids.back());
    ASSERT_NE(open, nullptr);
    ASSERT_STREQ(vilnor_next_field(open), "n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(::truncate(path.c_str(), off_t(dbPageSize)) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The rest of the open load decodes what is left; it must end.
    for (int guard = 0; guard < 1000 && vilnor_next_field(open); guard++) {}
    // A new load finds the object gone or damaged, and says so.
    vt::clearErrors();
    EXPECT_EQ(vilnor_begin_load_object(db, oids[1000]), nullptr);
    EXPECT_FALSE(vt::takeErrors().empty());
    vilnor_close(db);
}

// A record that lies partly past the end of a file cut short is refused
// like one wholly past it, never read with zeros for its tail. Records of
// many sizes, so that some cross each page boundary; after each cut every
// load gives the record as stored or refuses it with class 3. (The engine
// tells what the file holds by whole pages: a record inside the one page a
// cut falls in is read from the mapping as that page now reads, zeros past
// the cut, until a fault or a read past the mapped part remaps the file.)
TEST(RoundTrip, ARecordPartlyPastTheEndOfACutFileIsRefused) {
    scratch::Dir dir;
    std::string path = dir.file("cut.vdb");
    vt::clearErrors();
    vilnor_db_t db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
    ASSERT_NE(db, nullptr);
    std::map<vilnor_oid_t, std::string> stored;
    for (int i = 0; i < 400; i++) {
        std::string text(size_t(20 + (i * 397) % 3000), char('a' + i % 26));
        vilnor_oid_t oid = vilnor_allocate_object(db);
        vilnor_store_t s = vilnor_begin_store_object(db, oid, "Item");
        vilnor_store_object_field(s, "s", vilnor_string_type, text.data(), int(text.size()));
        vilnor_end_store_object(s);
        stored[oid] = text;
    }
    vilnor_set_root_object(db, stored.begin()->first);
    vilnor_close(db);
    const auto image = scratch::readFile(path);

    // Where each record lies, and the cuts: page boundaries inside records.
    std::map<vilnor_oid_t, std::pair<uint64_t, uint64_t>> extent;
    std::vector<uint64_t> cuts;
    {
        dbDatabase engine(0, vt::recordError, 256);
        ASSERT_TRUE(engine.open(path.c_str()));
        dbCriticalSection cs(engine);
        for (const auto& [oid, text] : stored) {
            offs_t pos = engine.getPos(oid) & ~dbFlagsMask;
            extent[oid] = {pos, pos + engine.readObjectHeader(pos).size};
            uint64_t boundary = (uint64_t(pos) / dbPageSize + 1) * dbPageSize;
            // At the boundary, and just before it, inside the same record.
            if (boundary < extent[oid].second && cuts.size() < 12 && oid % 3 == 0)
                cuts.push_back(boundary - (cuts.size() % 2 ? 7 : 0));
        }
        engine.close();
    }
    ASSERT_FALSE(cuts.empty());
    for (uint64_t cut : cuts) {
        SCOPED_TRACE(cut);
        scratch::writeFile(path, image);
        db = vilnor_open(path.c_str(), 1 << 20, vt::recordError);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(::truncate(path.c_str(), off_t(cut)), 0);  // as another process may
        int straddling = 0;
        for (const auto& [oid, text] : stored) {
            vt::clearErrors();
            vilnor_load_t l = vilnor_begin_load_object(db, oid);
            bool partly = extent[oid].first < cut && cut < extent[oid].second;
            straddling += partly;
            if (!l) {
                EXPECT_EQ(vt::takeErrors(), (std::vector<vt::ReportedError>{{3, "Object record is damaged"}}));
                EXPECT_GT(extent[oid].second, cut) << "a record the file still holds was refused";
                continue;
            }
            EXPECT_FALSE(partly) << "oid " << oid << " lies across the cut and was read";
            std::string got;
            while (vilnor_next_field(l)) {
                int type, length;
                void* value;
                vilnor_get_value(l, &type, &value, &length);
                got.assign(static_cast<const char*>(value), size_t(length));
            }
            EXPECT_EQ(got, text) << "oid " << oid;
        }
        EXPECT_EQ(straddling, 1);
        vt::clearErrors();
        vilnor_close(db);
    }
}

}  // namespace
