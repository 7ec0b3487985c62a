// Fuzzes sequences of API calls against an in-memory model of what the
// database must hold: the objects of the working and the committed state,
// the root object and every index with its items in order. The input is
// decoded into calls (allocate, store, load and compare, deallocate, set
// root, create index, insert, remove, search, iterate, check, commit,
// rollback, collect, close and reopen); any difference from the model, and
// any error report on these valid calls, traps.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "btree/btree.h"
#include "check/btreecheck.h"
#include "kit/memoryfile.h"
#include "os/file.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

// Aborting makes the fuzzer record the input as a crash. As trap does not return, code after a
// failed check can rely on the condition it tested.
[[noreturn]] void trap(const char* what) {
    fprintf(stderr, "api_fuzz: %s\n", what);
    abort();
}

// The one report a call is expected to make (a refused store), or null.
const char* expectedReport = nullptr;
// Set to 0 by store() just before the call that should report; exactly 1 is required afterwards.
int expectedReports = 0;

// A report is accepted only while expectedReport is set, and then only with class 4 and the very
// same text. Otherwise the process aborts inside the call that reported, so the stack shows which
// API call it was.
void onError(int errorClass, const char* message) {
    if (expectedReport && errorClass == 4 && strcmp(message, expectedReport) == 0) {
        expectedReports++;
        return;
    }
    fprintf(stderr, "api_fuzz: unexpected report %d: %s\n", errorClass, message);
    abort();
}

// A cursor over the fuzzer's bytes, which it does not own. Reads past the end give zeros instead
// of failing, so an input that stops in the middle of a call still decodes into a complete one.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    bool empty() const { return p >= end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    // The result is shorter than n when the input runs out. Callers that need a fixed width resize
    // it afterwards, which pads with zeros.
    std::string bytes(size_t n) {
        std::string s;
        while (n-- > 0 && !empty()) s.push_back(char(byte()));
        return s;
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

// ---- values -------------------------------------------------------------------

struct Value {
    // The type decides which member counts: bytes for scalars and strings, elems for arrays and
    // maps. Scalars keep their raw memory layout, so they can be handed to the API and compared
    // without conversion.
    int type = vilnor_int_type;
    std::string bytes;         // scalar payload or string bytes
    std::vector<Value> elems;  // array elements, or map keys and values in turn
};

// names[i] belongs to fields[i], in storing order. The same name may occur twice, since store()
// draws names from six letters.
struct Record {
    std::string className;
    std::vector<std::string> names;
    std::vector<Value> fields;
};

// An allocated oid: stored is false until the first store.
struct Object {
    // load() skips an object in this state, because there is no record yet to compare with.
    bool stored = false;
    Record record;
};

// ---- index model ------------------------------------------------------------------

int compareKeys(int type, const std::string& a, const std::string& b) {
    // Returns -1, 0 or 1 using only the less-than operator, so -0.0 and 0.0 count as equal. A NaN
    // would count as equal to every number and break the order, which is why makeKey() replaces
    // it.
    auto three = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
    switch (type) {
        case vilnor_object_type: {
            // Oids compare as unsigned numbers. The memcpy avoids reading an integer through a
            // char pointer that need not be aligned for it.
            uint32_t x, y;
            memcpy(&x, a.data(), 4);
            memcpy(&y, b.data(), 4);
            return three(x, y);
        }
        case vilnor_bool_type:
            // Bool keys are ordered as signed bytes, and a key may hold any byte value: 0xFF is -1
            // and sorts before 0.
            return three(int8_t(a[0]), int8_t(b[0]));
        case vilnor_int_type: {
            int32_t x, y;
            memcpy(&x, a.data(), 4);
            memcpy(&y, b.data(), 4);
            return three(x, y);
        }
        case vilnor_long_type: {
            int64_t x, y;
            memcpy(&x, a.data(), 8);
            memcpy(&y, b.data(), 8);
            return three(x, y);
        }
        case vilnor_real_type: {
            double x, y;
            memcpy(&x, a.data(), 8);
            memcpy(&y, b.data(), 8);
            return three(x, y);
        }
        default: {
            // Strings compare byte by byte as unsigned values, and a prefix sorts before the
            // longer string: "ab" comes before "abc".
            int c = a.compare(b);
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
    }
}

// Also decides which keys are the same: two keys that compare as neither less nor greater share
// one map entry even if their bytes differ, as -0.0 and 0.0 do.
struct KeyOrder {
    int type;
    bool operator()(const std::string& a, const std::string& b) const { return compareKeys(type, a, b) < 0; }
};

// Two rules hold between calls: a key in items has at least one oid, since remove() erases the key
// with its last item, and in a unique index it has exactly one, since insert() replaces or refuses
// a second.
struct Index {
    int keyType = 0;
    bool unique = false;
    // Items of each key, newest first.
    std::map<std::string, std::vector<oid_t>, KeyOrder> items{KeyOrder{0}};
};

// The whole model as plain values, so assigning one State to another takes a full snapshot. The
// copied maps bring their KeyOrder with them, which keeps each index in the order of its key type.
struct State {
    std::map<oid_t, Object> objects;
    std::map<oid_t, Index> indices;
    oid_t root = 0;
};

// Key width in bytes, indexed by the key type. String keys have no entry, so the string type has
// to be handled before a lookup here.
constexpr uint32_t keyWidth[5] = {4, 1, 4, 8, 8};

// Drives one database and keeps the model beside it. A step makes an API call, applies the same
// change to work and compares the results; committed follows work when the database commits, and
// work goes back to committed when changes are dropped. The file image lives in memory and
// outlasts the database object, so a reopen reads what the previous one wrote.
class Session {
public:
    explicit Session(Input& in) : in(in) { open(); }
    ~Session() {
        if (db) db->close();
    }

    void run() {
        // One byte picks the call, so 44 gives 44 % 16 = 12, a commit. Allocate, store and insert
        // own two values each and come up more often. The step limit bounds the time spent on a
        // single input.
        for (int step = 0; step < 1500 && !in.empty(); step++) {
            switch (in.byte() % 16) {
                case 0:
                case 1:
                    allocate();
                    break;
                case 2:
                case 3:
                    store();
                    break;
                case 4:
                    load(pick(work.objects, true));
                    break;
                case 5:
                    deallocate();
                    break;
                case 6:
                    setRoot();
                    break;
                case 7:
                    createIndex();
                    break;
                case 8:
                case 9:
                    insert();
                    break;
                case 10:
                    remove();
                    break;
                case 11:
                    search();
                    break;
                case 12:
                    commit();
                    break;
                case 13:
                    rollback();
                    break;
                case 14:
                    collect();
                    break;
                case 15:
                    // One value of eight continues from a backup, three compact, and the other
                    // four reopen.
                    switch (in.byte() % 8) {
                        case 0:
                            fromBackup();
                            break;
                        case 1:
                        case 2:
                        case 3:
                            compact();
                            break;
                        default:
                            reopen();
                            break;
                    }
                    break;
            }
        }
        reopen();
        // If the input is used up, the choices made here read as zeros, which select the plain
        // full walk for objects. After a stop at the step limit the remaining bytes still vary
        // them.
        verifyAll();
    }

private:
    void open() {
        // A small first index, so that creating a database costs little.
        db = std::make_unique<dbDatabase>(1, onError, dbPagePool::minPoolSize, dbDatabase::defaultExtensionQuantum,
                                          dbFirstUserId);
        // The file object shares the image with the session. On a fresh image this creates a
        // database; later it opens what the image already holds.
        if (!db->open(std::make_unique<dbMemoryFile>(image))) trap("open failed");
        h = db.get();
    }

    // Picks an entry by position, so byte 7 with three entries gives 7 % 3 = 1, the second lowest
    // oid. Returns 0, which the callers take as no oid, for an empty map or when storedOnly is set
    // and the chosen object has no record. An empty map uses up no input byte.
    template <class M>
    oid_t pick(const M& map, bool storedOnly = false) {
        if (map.empty()) return 0;
        size_t k = in.byte() % map.size();
        auto it = map.begin();
        std::advance(it, k);
        // Must be decided at compile time: Index has no member named stored, so an ordinary if
        // would not compile for the index map.
        if constexpr (std::is_same_v<typename M::mapped_type, Object>) {
            if (storedOnly && !it->second.stored) return 0;
        }
        return it->first;
    }

    // ---- objects ----
    void allocate() {
        oid_t oid = vilnor_allocate_object(h);
        if (oid < dbFirstUserId) trap("allocate gave no oid");
        // Objects and indices draw their oids from one number space, so a new oid must be absent
        // from both maps.
        if (work.objects.count(oid) || work.indices.count(oid)) trap("allocate gave a live oid");
        work.objects[oid] = Object{};
    }

    Value makeValue(int depth) {
        Value v;
        uint8_t b = in.byte();
        v.type = b % 8;
        // Bounds the recursion: containers can sit at depths 0, 1 and 2, and one drawn at depth 3
        // becomes a string.
        if (depth >= 3 && v.type >= vilnor_array_type) v.type = vilnor_string_type;
        switch (v.type) {
            case vilnor_object_type: {
                uint8_t which = in.byte() % 4;
                // One in four references is null, one in four names an index and the rest name
                // objects, stored or not. An empty map gives a null reference too.
                oid_t ref = which == 0 ? 0 : which == 1 ? pick(work.indices) : pick(work.objects);
                v.bytes.assign(reinterpret_cast<const char*>(&ref), 4);
                break;
            }
            case vilnor_bool_type:
                v.bytes = in.bytes(1);
                // Pads when the input ran out, so the byte count matches the type and the later
                // memcpy and memcmp calls stay within the string.
                v.bytes.resize(1);
                break;
            case vilnor_int_type:
                v.bytes = in.bytes(4);
                v.bytes.resize(4);
                break;
            case vilnor_long_type:
            case vilnor_real_type:
                v.bytes = in.bytes(8);
                v.bytes.resize(8);
                break;
            case vilnor_string_type: {
                uint8_t n = in.byte();
                // Mostly short strings, now and then a longer one: 85 asks for 85 % 40 = 5 bytes,
                // 220 asks for 220.
                v.bytes = in.bytes(n < 200 ? n % 40 : n);
                break;
            }
            default: {
                // Up to 39 elements for an array and up to 5 entries for a map. An entry takes two
                // values, so a map of 5 gets 10, and its keys may be of any type, containers
                // included.
                int n = in.byte() % (v.type == vilnor_array_type ? 40 : 6);
                for (int i = 0; i < n * (v.type == vilnor_map_type ? 2 : 1); i++)
                    v.elems.push_back(makeValue(depth + 1));
            }
        }
        return v;
    }
    // The length argument as the API counts it. A map holding 6 elems has 3 entries; scalars give
    // 0.
    static int lengthOf(const Value& v) {
        if (v.type == vilnor_string_type) return int(v.bytes.size());
        if (v.type == vilnor_array_type) return int(v.elems.size());
        if (v.type == vilnor_map_type) return int(v.elems.size() / 2);
        return 0;
    }
    // Stores the elements of v, all of them but the last value of the whole
    // record when skip is set (and clears it once it skipped one).
    static void storeElements(vilnor_store_t s, const Value& v, bool& skip, const Value* last) {
        for (const Value& e : v.elems) {
            // Compares addresses and not contents, so an equal value elsewhere is not mistaken for
            // the last one. The record must therefore not be copied or changed between
            // lastElement() and this walk.
            if (skip && &e == last) {
                skip = false;
                return;
            }
            vilnor_store_array_element(s, e.type, e.bytes.data(), lengthOf(e));
            // Children follow their parent at once, before its next sibling, which is the order
            // the API expects for nested arrays and maps.
            storeElements(s, e, skip, last);
        }
    }
    // The last element of the record in storing order: the one a short
    // store leaves out.
    static const Value* lastElement(const Record& r) {
        // For a field [1, [2, 3]] the walk goes down the last elements and ends at 3. Later fields
        // overwrite the result, but a scalar or an empty container leaves it as it was. It stays
        // null if no field has elements, and the store is then an ordinary one.
        const Value* last = nullptr;
        for (const Value& f : r.fields) {
            for (const Value* v = &f; !v->elems.empty(); v = &v->elems.back()) last = &v->elems.back();
        }
        return last;
    }

    void store() {
        oid_t oid = pick(work.objects);
        if (oid == 0) return;
        Record r;
        r.className = std::string("C") + char('a' + in.byte() % 4);
        int n = in.byte() % 5;
        for (int i = 0; i < n; i++) {
            // With six possible names, repeats within one record are likely, which tests that a
            // lookup by name finds the first.
            r.names.push_back(std::string("f") + char('a' + in.byte() % 6));
            r.fields.push_back(makeValue(0));
        }
        // Now and then a store that leaves an element out, which the end of
        // the store must refuse, storing nothing.
        const Value* last = in.byte() % 8 == 0 ? lastElement(r) : nullptr;
        bool skip = last != nullptr;
        vilnor_store_t s = vilnor_begin_store_object(h, oid, r.className.c_str());
        if (!s) trap("begin store failed");
        for (size_t i = 0; i < r.fields.size(); i++) {
            const Value& v = r.fields[i];
            vilnor_store_object_field(s, r.names[i].c_str(), v.type, v.bytes.data(), lengthOf(v));
            storeElements(s, v, skip, last);
        }
        // Set only now, so that a report made while the fields and elements were being given still
        // aborts. It is cleared right after the end call for the same reason.
        expectedReport = last ? "Array or map in stored object lacks elements" : nullptr;
        expectedReports = 0;
        vilnor_end_store_object(s);
        expectedReport = nullptr;
        if (last) {
            // A skip that is still set means the walk did not leave the element out, so the
            // refusal would prove nothing.
            if (skip || expectedReports != 1) trap("a short store was not refused");
            // The model stays untouched: a refused store must leave the earlier record, or the
            // unstored state, in place.
            return;
        }
        // A store replaces the whole record, with no merging of old and new fields.
        work.objects[oid] = Object{true, r};
    }

    // Recurses over the model while the handle moves forward, so both have to visit the values in
    // the same order. The -1 start values make an output that was not filled in show up as a
    // difference.
    static void compareValue(vilnor_load_t l, const Value& v) {
        int type = -1, length = -1;
        void* value = nullptr;
        vilnor_get_value(l, &type, &value, &length);
        if (type != v.type) trap("loaded value of another type");
        switch (v.type) {
            case vilnor_string_type:
                // The bytes are compared only when there are some, so the pointer of an empty
                // string is not read.
                if (length != int(v.bytes.size()) || (length && memcmp(value, v.bytes.data(), size_t(length)) != 0))
                    trap("loaded string differs");
                break;
            case vilnor_array_type:
            case vilnor_map_type:
                if (length != lengthOf(v)) trap("loaded count differs");
                for (const Value& e : v.elems) {
                    if (!vilnor_next_element(l)) trap("loaded value has too few elements");
                    compareValue(l, e);
                }
                break;
            default:
                // Compares raw bytes, so a real must come back bit for bit, including a NaN or the
                // sign of a zero.
                if (memcmp(value, v.bytes.data(), v.bytes.size()) != 0) trap("loaded scalar differs");
        }
    }

    // The values of a one-call load from entry i on against the model's
    // value (i moves past its elements).
    static void compareValue(const vilnor_values_t& out, int& i, const Value& v) {
        if (i >= out.count) trap("one-call load has too few values");
        // The values lie flat, a container just before its elements. [5, [6]] takes four entries:
        // the outer array, 5, the inner array and 6, so i has moved by 4 when the outer call
        // returns.
        const vilnor_value_t& e = out.values[i++];
        if (e.type != v.type) trap("one-call value of another type");
        switch (v.type) {
            case vilnor_string_type:
                if (e.length != int(v.bytes.size()) || (e.length && memcmp(e.value, v.bytes.data(), v.bytes.size())))
                    trap("one-call string differs");
                break;
            case vilnor_array_type:
            case vilnor_map_type:
                if (e.length != lengthOf(v)) trap("one-call count differs");
                for (const Value& elem : v.elems) {
                    if (i < out.count && out.values[i].name != nullptr) trap("one-call element has a name");
                    compareValue(out, i, elem);
                }
                break;
            default:
                if (memcmp(e.value, v.bytes.data(), v.bytes.size()) != 0) trap("one-call scalar differs");
        }
    }

    // A one-call load (of one field when field is not null), with buffers
    // that the fuzzer sizes: too small first, then as the call asked.
    void loadInOneCall(oid_t oid, const Object& o, const char* field) {
        // The first round offers 0 to 7 values and 0 to 63 bytes, so both the fitting and the too
        // small case come up.
        std::vector<vilnor_value_t> values(in.byte() % 8);
        std::vector<char> bytes(in.byte() % 64);
        vilnor_values_t out{};
        for (int round = 0;; round++) {
            out.values = values.data();
            out.capacity = int(values.size());
            out.bytes = bytes.data();
            out.bytes_capacity = bytes.size();
            int r = field ? vilnor_load_field(h, oid, field, &out) : vilnor_load_values(h, oid, &out);
            if (r == 1) break;
            // A result of 0 means the buffers were too small, with the needed sizes left in out.
            // It is accepted once: the second round uses exactly those sizes and has to succeed.
            if (r != 0 || round == 1) trap("one-call load failed");
            values.resize(size_t(out.count));
            bytes.resize(out.bytes_used);
        }
        if (o.record.className != out.class_name) trap("one-call class name differs");
        int i = 0;
        for (size_t f = 0; f < o.record.fields.size(); f++) {
            if (field && o.record.names[f] != field) continue;
            if (i >= out.count || !out.values[i].name || o.record.names[f] != out.values[i].name)
                trap("one-call field name differs");
            compareValue(out, i, o.record.fields[f]);
            // With a repeated name the load by field must return the first match and nothing more.
            if (field) break;
        }
        // For a name the record does not have, the loop compares nothing and i stays 0, so the
        // call must succeed with no values.
        if (i != out.count) trap("one-call load has more values");
    }

    void load(oid_t oid) {
        if (oid == 0) return;
        const Object& o = work.objects.at(oid);
        if (!o.stored) return;
        // The remainder by 4 chooses the way to load: 1 reads all values in one call, 2 reads one
        // field by name, 3 walks and stops early, 0 walks to the end.
        uint8_t how = in.byte();
        if (how % 4 == 1) return loadInOneCall(oid, o, nullptr);
        if (how % 4 == 2) {
            size_t n = o.record.fields.size();
            // Takes a real name when bit 4 is set, as with how = 6, and otherwise up to two raw
            // bytes, which usually name no field. Both the API and the model get it as a C string,
            // so a zero byte cuts it for both alike.
            std::string name = n && (how & 4) ? o.record.names[in.byte() % n] : in.bytes(in.byte() % 3);
            return loadInOneCall(oid, o, name.c_str());
        }
        // A walk, ended early with how % 4 == 3 after some of the fields.
        size_t stop = how % 4 == 3 ? in.byte() % (o.record.fields.size() + 1) : o.record.fields.size();
        vilnor_load_t l = vilnor_begin_load_object(h, oid);
        if (!l) trap("load failed");
        if (o.record.className != vilnor_get_class_name(l)) trap("loaded class name differs");
        for (size_t i = 0; i < stop; i++) {
            const char* name = vilnor_next_field(l);
            if (!name || o.record.names[i] != name) trap("loaded field name differs");
            compareValue(l, o.record.fields[i]);
        }
        if (how % 4 == 3) {
            // A walk that stops early has not released its handle by reaching the end, so it must
            // be ended explicitly. No other load is open at this point, so no page may stay fixed.
            vilnor_end_load(l);
            if (db->pagePool().fixedPageCount() != 0) trap("an ended load keeps a page");
        } else if (vilnor_next_field(l) != nullptr) {
            // The call in the condition above is needed even when the fields all matched: getting
            // NULL back is what releases the handle after a full walk.
            trap("loaded object has more fields");
        }
    }

    // Fields and index items that name the oid keep it as a plain number. collect() copes with
    // such references by passing over oids that have neither an object nor an index.
    void deallocate() {
        oid_t oid = pick(work.objects);
        if (oid == 0) return;
        vilnor_deallocate_object(h, oid);
        work.objects.erase(oid);  // the root may still name it
    }

    void setRoot() {
        // Gives 0 when the chosen map is empty, which leaves the database without a root object.
        oid_t oid = in.byte() % 2 ? pick(work.objects) : pick(work.indices);
        vilnor_set_root_object(h, oid);
        work.root = oid;
    }

    // ---- indices ----
    void createIndex() {
        int type = in.byte() % 6;
        bool unique = in.byte() % 2;
        oid_t oid = vilnor_create_index(h, type, unique);
        if (oid < dbFirstUserId || work.objects.count(oid) || work.indices.count(oid))
            trap("create index gave no new oid");
        Index& x = work.indices[oid];
        x.keyType = type;
        x.unique = unique;
        // The entry was created with a comparator for type 0. A map's comparator cannot be changed
        // in place, so a new map is assigned while the index is still empty.
        x.items = std::map<std::string, std::vector<oid_t>, KeyOrder>(KeyOrder{type});
    }

    std::string makeKey(int type) {
        if (type == vilnor_string_type) {
            // Values from 250 on give long keys of one repeated letter: 250 gives length 1 and 255
            // gives 5 * 400 + 1 = 2001. Below that the key has 0 to 5 letters from a to d.
            uint8_t n = in.byte();
            // Mostly short keys from a small alphabet, so that keys repeat;
            // now and then a long one, up to the limit.
            if (n >= 250) return std::string(size_t(n - 250) * 400 + 1, char('a' + in.byte() % 3));
            std::string s = in.bytes(n % 6);
            for (char& c : s) c = char('a' + uint8_t(c) % 4);
            return s;
        }
        std::string k = in.bytes(keyWidth[type]);
        k.resize(keyWidth[type]);
        // Small values, so that keys repeat.
        if (k[0] & 1) {
            // Clears the other bytes and cuts the first one: 0x37 becomes 7. On a little-endian
            // machine an integer key then has one of the odd values 1 to 15.
            std::fill(k.begin() + 1, k.end(), '\0');
            k[0] = char(uint8_t(k[0]) % 16);
        }
        if (type == vilnor_real_type) {
            double d;
            memcpy(&d, k.data(), 8);
            // NaN has no place in an ordering, and neither the model's map nor a sorted index
            // could find such a key again.
            if (std::isnan(d)) d = 0;
            memcpy(k.data(), &d, 8);
        }
        return k;
    }

    void insert() {
        oid_t idx = pick(work.indices);
        if (idx == 0) return;
        Index& x = work.indices.at(idx);
        std::string key = makeKey(x.keyType);
        oid_t obj = pick(work.objects);
        // Index items are plain oids and need not name a live object, so one is made up when none
        // was picked.
        if (obj == 0) obj = dbFirstUserId + in.byte();
        bool replace = in.byte() % 4 == 0;
        int got = vilnor_insert_in_index(h, idx, key.data(), x.keyType, int(key.size()), obj, replace);
        int want = 1;
        auto it = x.items.find(key);
        if (it != x.items.end() && replace) {
            // Replacing comes before the unique test and works for both kinds of index. It changes
            // the newest item of the key and leaves older ones alone.
            it->second.front() = obj;
        } else if (it != x.items.end() && x.unique) {
            want = 0;
        } else {
            // The new item goes to the front: inserting 7 and then 9 under one key gives the list
            // 9, 7.
            x.items[key].insert(x.items[key].begin(), obj);
        }
        if (got != want) trap("insert result differs");
    }

    void remove() {
        oid_t idx = pick(work.indices);
        if (idx == 0) return;
        Index& x = work.indices.at(idx);
        std::string key = makeKey(x.keyType);
        auto it = x.items.find(key);
        oid_t obj = 0;
        // Three times in four an item that is really there is chosen, so that removals often
        // succeed.
        if (it != x.items.end() && in.byte() % 4 != 0) obj = it->second[in.byte() % it->second.size()];
        if (obj == 0 && (!x.unique || in.byte() % 2)) obj = pick(work.objects);
        // Oid 0 asks for the key's item without naming it, which has a clear meaning only in a
        // unique index. For the other kind a real number is passed instead.
        if (obj == 0 && !x.unique) obj = dbFirstUserId;
        int got = vilnor_remove_from_index(h, idx, key.data(), x.keyType, int(key.size()), obj);
        int want = 0;
        if (it != x.items.end()) {
            auto& list = it->second;
            // A unique index has one item per key, so oid 0 means the first. Otherwise the search
            // runs from the front, and of equal oids under one key the newest goes.
            auto pos = obj == 0 ? list.begin() : std::find(list.begin(), list.end(), obj);
            if (pos != list.end()) {
                list.erase(pos);
                // Drops the key with its last item, so that insert() treats it as new again and a
                // unique index accepts it.
                if (list.empty()) x.items.erase(it);
                want = 1;
            }
        }
        if (got != want) trap("remove result differs");
    }

    // The oids of the range in key order; keys gets the key of each.
    std::vector<oid_t> expected(const Index& x, const std::string* low, bool lowIn, const std::string* high,
                                bool highIn, std::vector<const std::string*>* keys = nullptr) {
        // Tests every key against the bounds instead of seeking, which keeps the reference result
        // simple. With keys 5 and 7 and an excluded low bound of 5, only the items of 7 remain.
        std::vector<oid_t> out;
        for (const auto& [key, list] : x.items) {
            if (low) {
                int c = compareKeys(x.keyType, key, *low);
                if (c < 0 || (c == 0 && !lowIn)) continue;
            }
            if (high) {
                int c = compareKeys(x.keyType, key, *high);
                if (c > 0 || (c == 0 && !highIn)) continue;
            }
            out.insert(out.end(), list.begin(), list.end());
            // Adds the key once per oid, so both vectors run in parallel. The pointers refer to
            // keys inside the map and stay good as long as the index model is not changed.
            if (keys) keys->insert(keys->end(), list.size(), &key);
        }
        return out;
    }

    // Puts one range through the allocated search, the search into an array and an iterator in
    // both directions, and expects the same items in the same order from all of them.
    void searchIndex(oid_t idx, bool bounded, bool checkTree) {
        const Index& x = work.indices.at(idx);
        std::string lowKey, highKey;
        const std::string *low = nullptr, *high = nullptr;
        bool lowIn = true, highIn = true;
        if (bounded) {
            // Bits 1 and 2 choose the bounds and bits 4 and 8 make them inclusive: 5 means an
            // inclusive low bound and an open high end. The low key may lie above the high one,
            // and the result must then be empty.
            uint8_t b = in.byte();
            if (b & 1) lowKey = makeKey(x.keyType), low = &lowKey;
            if (b & 2) highKey = makeKey(x.keyType), high = &highKey;
            lowIn = b & 4;
            highIn = b & 8;
        }
        std::vector<const std::string*> wantKeys;
        std::vector<oid_t> want = expected(x, low, lowIn, high, highIn, &wantKeys);
        int infoType = -1, infoUnique = -1;
        if (vilnor_get_index_info(h, idx, &infoType, &infoUnique) != 1 || infoType != x.keyType ||
            infoUnique != int(x.unique)) {
            trap("index info differs");
        }
        vilnor_oid_t* sel = nullptr;
        // An open end is passed as a null pointer. An empty string key is a real bound: its data()
        // is not null and its length is 0.
        int n = vilnor_index_search(h, idx, x.keyType, low ? low->data() : nullptr, low ? int(low->size()) : 0, lowIn,
                                    high ? high->data() : nullptr, high ? int(high->size()) : 0, highIn, &sel);
        std::vector<oid_t> got(sel, sel + n);
        vilnor_free_selection(h, sel);
        if (got != want) trap("search result differs");
        // Into an array of the fuzzer's size: the first items and the count.
        std::vector<vilnor_oid_t> into(in.byte() % (want.size() + 2));
        int m = vilnor_index_search_into(h, idx, x.keyType, low ? low->data() : nullptr, low ? int(low->size()) : 0,
                                         lowIn, high ? high->data() : nullptr, high ? int(high->size()) : 0, highIn,
                                         into.data(), int(into.size()));
        // The call returns the size of the whole result, not the number of oids written: with 5
        // matches and room for 2 it must return 5.
        if (m != int(want.size())) trap("search into an array counts otherwise");
        // The array may be one longer than the result, and that extra place holds nothing to
        // compare.
        into.resize(std::min(into.size(), want.size()));
        if (!std::equal(into.begin(), into.end(), want.begin())) trap("search into an array differs");
        for (int ascending = 0; ascending < 2; ascending++) {
            vilnor_iterator_t it = vilnor_create_index_iterator(
                h, idx, x.keyType, low ? low->data() : nullptr, low ? int(low->size()) : 0, lowIn,
                high ? high->data() : nullptr, high ? int(high->size()) : 0, highIn, ascending);
            if (!it) trap("iterator not created");
            std::vector<oid_t> walked;
            while (vilnor_oid_t o = vilnor_index_iterator_next(it)) {
                walked.push_back(o);
                // Stops an iterator that returns too much. The break must come before the position
                // below is worked out, as it would lie outside wantKeys.
                if (walked.size() > want.size()) break;
                // The key of the item just returned is the model's key at
                // that place of the walk.
                size_t at = ascending ? walked.size() - 1 : want.size() - walked.size();
                int type = -1, length = -1;
                void* value = nullptr;
                if (vilnor_index_iterator_key(it, &type, &value, &length) != 1 || type != x.keyType || !value) {
                    trap("iterator key missing");
                }
                std::string key(static_cast<const char*>(value), size_t(length));
                // For fixed-width types compareKeys() copies a set number of bytes, so the width
                // is checked before the comparison.
                if (x.keyType != vilnor_string_type && key.size() != wantKeys[at]->size()) trap("iterator key width");
                // Compares by key order and not by bytes, since keys that differ only in form,
                // such as -0.0 and 0.0, share one entry in the model.
                if (compareKeys(x.keyType, key, *wantKeys[at]) != 0) trap("iterator key differs");
            }
            vilnor_free_index_iterator(it);
            // A descending walk is the exact reverse, also within a key: the list 9, 7 comes out
            // as 7, 9.
            if (!ascending) std::reverse(walked.begin(), walked.end());
            if (walked != want) trap("iterator result differs");
        }
        if (!checkTree) return;
        dbBtreeCheckReport report;
        // The checker reads the tree directly and not through the API, so the lock is taken here
        // and held until the function returns.
        dbCriticalSection cs(*db);
        if (!dbCheckIndex(db.get(), idx, dbTreeState::working, report)) trap(report.problem.c_str());
    }

    void search() {
        oid_t idx = pick(work.indices);
        uint8_t b = in.byte();
        // Three times in four the range is bounded, and bit 0x10 adds the check of the tree. So
        // 0x14 searches the whole index and checks its tree as well.
        if (idx != 0) searchIndex(idx, b % 4 != 0, b & 0x10);
    }

    // ---- transactions ----
    void commit() {
        // Both ways of committing; the state after a reopen must not differ.
        vilnor_set_commit_flushes(h, 1 + (in.byte() & 1));
        vilnor_commit(h);
        // The snapshot that a later rollback or a continued backup returns to.
        committed = work;
    }
    void rollback() {
        vilnor_rollback(h);
        work = committed;
    }
    // The collector may reclaim whatever the root does not reach: the model
    // forgets those objects and indices, and checks the rest stay intact.
    void collect() {
        std::set<oid_t> reached;
        std::vector<oid_t> todo{work.root};
        // Collects the references of a value and its elements. A lambda cannot call itself by
        // name, so it gets itself as the second argument.
        auto refs = [&](const Value& v, auto&& self) -> void {
            if (v.type == vilnor_object_type) {
                oid_t o;
                memcpy(&o, v.bytes.data(), 4);
                todo.push_back(o);
            }
            for (const Value& e : v.elems) self(e, self);
        };
        while (!todo.empty()) {
            oid_t o = todo.back();
            todo.pop_back();
            // Entering an oid in reached as it is taken up makes cycles and shared objects end
            // here. The explicit stack lets long chains of references be followed without deep
            // recursion.
            if (o == 0 || !reached.insert(o).second) continue;
            if (auto it = work.objects.find(o); it != work.objects.end()) {
                for (const Value& v : it->second.record.fields) refs(v, refs);
            } else if (auto ix = work.indices.find(o); ix != work.indices.end()) {
                // An index keeps its items alive, so their oids are followed like fields.
                for (const auto& [key, list] : ix->second.items) todo.insert(todo.end(), list.begin(), list.end());
            }
        }
        vilnor_gc(h);
        // What is reached is worked out from the working root, but both states are trimmed.
        // Otherwise a rollback would bring objects back into the model that the collector may have
        // reclaimed.
        for (State* s : {&work, &committed}) {
            std::erase_if(s->objects, [&](const auto& e) { return !reached.count(e.first); });
            std::erase_if(s->indices, [&](const auto& e) { return !reached.count(e.first); });
        }
    }
    // Compaction commits, moves what lies high into space below and cuts
    // the file: every object and index reads back as it was.
    void compact() {
        unsigned long long calls = 0;
        // A lambda without captures converts to a plain function pointer, so the counter has to
        // travel through the context argument.
        auto count = [](void* c, uint64_t, uint64_t) { ++*static_cast<unsigned long long*>(c); };
        long long end = vilnor_compact(h, count, &calls);
        committed = work;
        if (end <= 0) trap("compaction failed");
        if (calls == 0) trap("compaction reported no progress");
        // The call returns where the used space ends, and the file must have been cut to that size
        // or less.
        if (image->size() > uint64_t(end)) trap("compaction left the file longer than the space");
        verifyAll();
    }
    void reopen() {
        db->close();  // commits
        committed = work;
        // The database object goes but the image stays, so open() starts from the written bytes
        // with nothing held over in memory.
        db.reset();
        open();
        if (vilnor_get_root_object(h) != work.root) trap("root object differs after reopen");
    }
    // Goes on from a live backup of the last commit (compact or not): the
    // copy holds the committed state, the transaction in progress is lost.
    void fromBackup() {
        char path[] = "/tmp/vilnor-fuzz-backup-XXXXXX";
        int fd = mkstemp(path);
        // Without a temporary file the step is skipped, with the database and the model unchanged.
        if (fd < 0) return;
        close(fd);
        unlink(path);
        if (vilnor_backup(h, path, in.byte() & 1 ? vilnor_backup_compact : 0) != 1) trap("backup failed");
        std::ifstream file(path, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::vector<byte> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        unlink(path);
        db.reset();  // the transaction in progress goes, unwritten
        // The database that used the old image is already gone, so the image can be swapped for
        // one made from the backup. The model goes back to committed, which is what the copy must
        // hold.
        image = std::make_shared<dbMemoryImage>(bytes);
        work = committed;
        open();
        if (vilnor_get_root_object(h) != work.root) trap("root object differs in the backup");
    }
    // Goes through the whole working model. Objects not yet stored are passed over by load(), and
    // each index is searched without bounds and has its tree checked.
    void verifyAll() {
        for (const auto& [oid, o] : work.objects) load(oid);
        for (const auto& [idx, x] : work.indices) searchIndex(idx, false, true);
    }

    // Held by reference, so the Input has to outlive the session.
    Input& in;
    // Declared before db, so it exists when the constructor opens the database and is destroyed
    // after it.
    std::shared_ptr<dbMemoryImage> image = std::make_shared<dbMemoryImage>();
    std::unique_ptr<dbDatabase> db;
    // The API handle is the plain pointer to db, which owns the object. It is set again by each
    // open() and must not be used between a reset and the next open.
    vilnor_db_t h = nullptr;
    State work, committed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Longer inputs are passed over to keep runs short.
    if (size > 65536) return 0;
    Input in(data, size);
    // Each input gets a session with an empty image of its own, so nothing carries over and a
    // failing input can be replayed alone. The destructor closes the database on return.
    Session session(in);
    session.run();
    return 0;
}
