// vilnor import: a new database built from a backup that vilnor export
// wrote (docs/export-format.md).
//
// The backup is read twice and never held: the first pass reads the oid of
// every object and index, hands out a new oid for each and creates the
// indices, so that the second pass, which stores the objects one at a time
// and inserts the index items, can write every reference, also one to an
// object further on. What stays in memory is the map from old to new oids
// (16 bytes an object), the one object being stored and the database's page
// pool.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "commands.h"
#include "json.h"
#include "jsonreader.h"
#include "model.h"
#include "newdatabase.h"
#include "progress.h"
#include "vilnor.h"

namespace {

// The backup holds something no database can be built from: exit 1.
struct BackupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The engine failed or refused (no room, no memory, a write error): exit 2.
struct EngineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The engine's first report since the import last looked.
struct Report {
    int errorClass = 0;
    std::string message;
} engineReport;

void keepReport(int errorClass, const char* message) {
    if (engineReport.errorClass) return;
    engineReport.errorClass = errorClass;
    engineReport.message = message;
}

// The versions of the format this import reads.
constexpr uint64_t oldestVersion = 1, newestVersion = 2;
// The bits of the NaN that {"$real": "nan"} stands for.
constexpr uint64_t defaultNanBits = 0x7ff8000000000000ull;

// Old oids of the backup to the new ones of the database, sorted once all
// are known.
class OidMap {
public:
    void add(uint64_t old, oid_t now) { pairs.push_back({old, now}); }
    // Sorts the map; the first old oid given twice, or 0.
    uint64_t seal() {
        std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.old < b.old; });
        for (size_t i = 1; i < pairs.size(); i++)
            if (pairs[i].old == pairs[i - 1].old) return pairs[i].old;
        return 0;
    }
    // The new oid of old, or 0.
    oid_t find(uint64_t old) const {
        auto it =
            std::lower_bound(pairs.begin(), pairs.end(), old, [](const Pair& p, uint64_t o) { return p.old < o; });
        return it != pairs.end() && it->old == old ? it->now : 0;
    }

private:
    struct Pair {
        uint64_t old;
        oid_t now;
    };
    std::vector<Pair> pairs;
};

// An index as the first pass found it: the second one fills it.
struct IndexPlan {
    uint64_t old;
    oid_t oid;
    int keyType;
    bool unique;
    uint64_t items;
};

// A scalar value ready for the store calls.
struct Scalar {
    int type = 0;
    int length = 0;
    char word[8];
    std::string bytes;  // strings
    const void* data() const { return type == dbStringType ? static_cast<const void*>(bytes.data()) : word; }
    template <class T>
    void set(int t, T v) {
        static_assert(sizeof(T) <= sizeof word);
        type = t;
        memset(word, 0, sizeof word);  // scalar keys are compared as all 8 bytes
        memcpy(word, &v, sizeof v);
    }
};

bool decodeBase64(std::string_view in, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4) return false;
    out.clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        for (int k = 0; k < 4; k++) v[k] = in[i + k] == '=' ? 0 : val(in[i + k]);
        if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) return false;
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out += char(n >> 16);
        if (in[i + 2] != '=') out += char((n >> 8) & 0xFF);
        if (in[i + 3] != '=') out += char(n & 0xFF);
    }
    return true;
}

bool isInteger(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

class Importer {
public:
    Importer(vilnor_db_t db, JsonReader& in, uint64_t backupBytes, Progress& progress)
        : db(db), in(in), backupBytes(backupBytes), progress(progress) {}

    // Both passes; throws BackupError, EngineError or JsonSyntaxError.
    void run() {
        scan();
        in.rewind();
        store();
    }

private:
    // ---- where the import is, for messages ---------------------------------
    struct Place {
        enum { top, object, index } kind = top;
        uint64_t oid = 0;
        bool inField = false;  // of an object, while the values of field are stored
        std::string_view field;
        uint64_t item = 0;    // of an index, counted from 1
        uint64_t offset = 0;  // in the first pass, where the element began
    } place;

    [[noreturn]] void fail(const std::string& what) const { throw BackupError(where() + what); }
    std::string where() const {
        std::string w;
        if (place.kind == Place::object) {
            w = place.oid ? "object " + std::to_string(place.oid)
                          : "the object at offset " + std::to_string(place.offset);
            if (place.inField) w += ", field \"" + JsonWriter::escape(place.field) + "\"";
        } else if (place.kind == Place::index) {
            w = place.oid ? "index " + std::to_string(place.oid)
                          : "the index at offset " + std::to_string(place.offset);
            if (place.item) w += ", item " + std::to_string(place.item);
        }
        return w.empty() ? w : w + ": ";
    }
    // Turns a report of the engine into an error, naming what was done.
    void checkEngine(const char* doing) {
        if (!engineReport.errorClass) return;
        std::string message =
            where() + doing + ": " + engineReport.message + " (error " + std::to_string(engineReport.errorClass) + ")";
        engineReport = {};
        throw EngineError(message);
    }

    // ---- the first pass ------------------------------------------------------
    void scan();
    void scanObject(JsonReader::Token first);
    void scanIndex(JsonReader::Token first);
    uint64_t readUnsigned(JsonReader::Token t, const char* member);

    // ---- the second pass -----------------------------------------------------
    void store();
    void storeObject();
    void storeValue(vilnor_store_t s, const char* field, size_t node);
    void scalar(size_t node, Scalar& out);
    void name(size_t node, std::string& out, const char* what);
    void storeItems(const IndexPlan& plan);
    void insertRun();

    vilnor_db_t db;
    JsonReader& in;
    uint64_t backupBytes;
    Progress& progress;
    JsonTape tape;
    OidMap oids;
    std::vector<IndexPlan> indices;
    uint64_t objects = 0, items = 0, stored = 0;
    uint64_t root = 0, version = 0;

    // A run of items with equal keys, kept to be inserted last first: an
    // index lists equal keys newest first, and a key inserted goes before
    // the equal ones there.
    struct Run {
        const IndexPlan* plan = nullptr;
        std::string key;            // a string key, the same for all
        std::vector<uint64_t> raw;  // scalar keys, each item its own (0.0 and -0.0 are equal)
        std::vector<oid_t> targets;
        uint64_t firstItem = 0;
    } equal;
};

// ---- the first pass: oids, indices, and the frame of the backup -------------

uint64_t Importer::readUnsigned(JsonReader::Token t, const char* member) {
    unsigned long long v;
    if (t != JsonReader::number || !isInteger(in.text()) || !parseUnsigned(in.text(), v)) {
        fail(std::string("\"") + member + "\" must be a number of 0 or more");
    }
    return v;
}

void Importer::scan() {
    progress.begin("reading the backup", backupBytes, "bytes");
    if (in.next() != JsonReader::beginObject) throw BackupError("not a vilnor export: the text is no JSON object");
    bool seenFormat = false, seenVersion = false, seenRoot = false, seenObjects = false, seenIndices = false;
    auto once = [&](bool& seen, const std::string& member) {
        if (seen) fail("the backup has two \"" + member + "\" members");
        seen = true;
    };
    for (JsonReader::Token t; (t = in.next()) != JsonReader::endObject;) {
        std::string member = in.text();
        t = in.next();
        if (member == "format") {
            once(seenFormat, member);
            if (t != JsonReader::string || in.text() != "vilnor-export")
                throw BackupError("not a vilnor export: its \"format\" is not \"vilnor-export\"");
        } else if (member == "version") {
            once(seenVersion, member);
            if (t != JsonReader::number || !isInteger(in.text()) || in.text().size() > 6 ||
                (version = std::stoull(in.text())) < oldestVersion || version > newestVersion) {
                throw BackupError("the export format version " + in.text() +
                                  " is not one this vilnor reads (it reads " + std::to_string(oldestVersion) + " to " +
                                  std::to_string(newestVersion) + ")");
            }
        } else if (member == "root") {
            once(seenRoot, member);
            root = readUnsigned(t, "root");
        } else if (member == "objects" || member == "indices") {
            bool isObjects = member == "objects";
            once(isObjects ? seenObjects : seenIndices, member);
            if (t != JsonReader::beginArray) fail("\"" + member + "\" must be an array");
            while ((t = in.next()) != JsonReader::endArray) {
                if (isObjects) scanObject(t);
                else scanIndex(t);
                progress.update(in.consumed());
            }
        } else {
            in.skip(t);  // unknown members are left to newer readers
        }
    }
    in.next();  // only white space may follow
    for (auto [seen, member] : {std::pair{seenFormat, "format"},
                                {seenVersion, "version"},
                                {seenRoot, "root"},
                                {seenObjects, "objects"},
                                {seenIndices, "indices"}}) {
        if (!seen) throw BackupError(std::string("the backup has no \"") + member + "\" member");
    }
    if (uint64_t twice = oids.seal())
        throw BackupError("the oid " + std::to_string(twice) + " is given to more than one object or index");
    if (root && !oids.find(root))
        throw BackupError("the root, " + std::to_string(root) + ", names no object of the backup");
}

void Importer::scanObject(JsonReader::Token first) {
    place = {Place::object, 0, false, {}, 0, in.offset()};
    if (first != JsonReader::beginObject) fail("an object must be a JSON object");
    uint64_t old = 0;
    for (JsonReader::Token t; (t = in.next()) != JsonReader::endObject;) {
        bool isOid = in.text() == "oid";
        t = in.next();
        if (isOid) old = readUnsigned(t, "oid");
        else in.skip(t);
    }
    if (old == 0) fail("it has no \"oid\" above 0");
    oid_t now = vilnor_allocate_object(db);
    checkEngine("its oid");
    oids.add(old, now);
    objects++;
    place = {};
}

void Importer::scanIndex(JsonReader::Token first) {
    place = {Place::index, 0, false, {}, 0, in.offset()};
    if (first != JsonReader::beginObject) fail("an index must be a JSON object");
    IndexPlan plan{0, 0, -1, false, 0};
    bool seenUnique = false, seenItems = false;
    for (JsonReader::Token t; (t = in.next()) != JsonReader::endObject;) {
        std::string member = in.text();
        t = in.next();
        if (member == "oid") {
            plan.old = readUnsigned(t, "oid");
        } else if (member == "keyType") {
            uint64_t k = readUnsigned(t, "keyType");
            if (k > dbStringType) fail("\"keyType\" " + std::to_string(k) + " is no key type (0 to 5)");
            plan.keyType = int(k);
        } else if (member == "unique") {
            if (t != JsonReader::boolean) fail("\"unique\" must be true or false");
            plan.unique = in.flag();
            seenUnique = true;
        } else if (member == "items") {
            if (t != JsonReader::beginArray) fail("\"items\" must be an array");
            plan.items = in.skip(t);
            seenItems = true;
        } else {
            in.skip(t);
        }
    }
    place.oid = plan.old;
    if (plan.old == 0) fail("it has no \"oid\" above 0");
    if (plan.keyType < 0) fail("it has no \"keyType\"");
    if (!seenUnique) fail("it has no \"unique\"");
    if (!seenItems) fail("it has no \"items\"");
    plan.oid = vilnor_create_index(db, plan.keyType, plan.unique ? 1 : 0);
    checkEngine("creating it");
    oids.add(plan.old, plan.oid);
    indices.push_back(plan);
    items += plan.items;
    place = {};
}

// ---- the second pass: objects and index items -------------------------------

void Importer::store() {
    in.next();  // the backup's object, as the first pass found it
    size_t nextIndex = 0;
    for (JsonReader::Token t; (t = in.next()) != JsonReader::endObject;) {
        std::string member = in.text();
        t = in.next();
        if (member == "objects") {
            progress.begin("importing objects", objects, "objects");
            stored = 0;
            while ((t = in.next()) != JsonReader::endArray) {
                tape.read(in, t);
                storeObject();
                progress.update(++stored);
            }
        } else if (member == "indices") {
            progress.begin("importing index items", items, "items");
            stored = 0;
            while ((t = in.next()) != JsonReader::endArray) {
                // Members other than the items were read in the first pass.
                const IndexPlan& plan = indices[nextIndex++];
                place = {Place::index, plan.old, false, {}, 0, 0};
                while ((t = in.next()) != JsonReader::endObject) {
                    bool isItems = in.text() == "items";
                    t = in.next();
                    if (isItems) storeItems(plan);
                    else in.skip(t);
                }
            }
            place = {};
        } else {
            in.skip(t);
        }
    }
    if (root) vilnor_set_root_object(db, oids.find(root));
    checkEngine("setting the root");
}

void Importer::storeObject() {
    place = {Place::object, 0, false, {}, 0, 0};
    // The first pass has read every oid, so the object is an object with one.
    unsigned long long old = 0;
    parseUnsigned(std::string(tape.text(tape.member(0, "oid"))), old);
    place.oid = old;
    size_t cls = tape.member(0, "class"), fields = tape.member(0, "fields");
    if (!cls) fail("it has no \"class\"");
    if (!fields || tape[fields].kind != JsonReader::beginArray) fail("it has no \"fields\" array");
    std::string className;
    name(cls, className, "the class name");
    vilnor_store_t s = vilnor_begin_store_object(db, oids.find(old), className.c_str());
    checkEngine("storing it");
    if (!s) throw EngineError(where() + "the engine gave no store handle");
    std::string fieldName;
    try {
        for (size_t f = fields + 1; f < tape[fields].a; f = tape.after(f)) {
            if (tape[f].kind != JsonReader::beginArray || tape[f].count != 2) {
                fail("a field must be an array of its name and its value");
            }
            name(f + 1, fieldName, "a field name");
            place.inField = true;
            place.field = fieldName;
            storeValue(s, fieldName.c_str(), tape.after(f + 1));
            place.inField = false;
        }
    } catch (...) {
        // An unknown type code marks the handle failed: its end stores nothing.
        vilnor_store_array_element(s, -1, nullptr, 0);
        vilnor_end_store_object(s);
        engineReport = {};
        throw;
    }
    vilnor_end_store_object(s);
    checkEngine("storing it");
    place = {};
    tape.clear();
}

void Importer::name(size_t node, std::string& out, const char* what) {
    if (tape[node].kind == JsonReader::string) {
        out = tape.text(node);
    } else {
        size_t b = tape.member(node, "$base64");
        if (!b || tape[node].count != 1 || tape[b].kind != JsonReader::string || !decodeBase64(tape.text(b), out)) {
            fail(std::string(what) + " must be a string or {\"$base64\": ...}");
        }
    }
    // The engine takes names as C strings: a NUL would cut the name short.
    if (out.find('\0') != std::string::npos) {
        fail(std::string(what) + " \"" + JsonWriter::escape(out) + "\" holds a NUL character");
    }
}

void Importer::scalar(size_t i, Scalar& out) {
    const JsonTape::Node& n = tape[i];
    out.length = 0;
    switch (n.kind) {
        case JsonReader::boolean:
            out.set(dbBoolType, char(n.flag ? 1 : 0));
            return;
        case JsonReader::number: {
            std::string text(tape.text(i));
            errno = 0;
            if (isInteger(text)) {
                long long x = strtoll(text.c_str(), nullptr, 10);
                if (errno) fail("the integer " + text + " is beyond 64 bits");
                if (x < INT32_MIN || x > INT32_MAX) {
                    fail("the integer " + text + " is beyond 32 bits (a 64-bit one is written {\"$long\": \"" + text +
                         "\"})");
                }
                out.set(dbIntType, int32_t(x));
            } else {
                double d = strtod(text.c_str(), nullptr);
                if (std::isinf(d)) fail("the number " + text + " is beyond the range of a double");
                out.set(dbRealType, d);
            }
            return;
        }
        case JsonReader::string:
            out.type = dbStringType;
            out.bytes = tape.text(i);
            out.length = int(out.bytes.size());
            return;
        case JsonReader::beginObject: {
            if (n.count != 1) break;
            std::string_view tag = tape.text(i + 1);
            const JsonTape::Node& x = tape[i + 2];
            std::string text(x.kind == JsonReader::number || x.kind == JsonReader::string ? tape.text(i + 2) : "");
            if (tag == "$ref") {
                unsigned long long old;
                if (x.kind != JsonReader::number || !parseUnsigned(text, old))
                    fail("a reference must be {\"$ref\": oid}");
                oid_t now = old ? oids.find(old) : 0;
                if (old && !now) fail("the reference to " + text + " names no object of the backup");
                out.set(dbObjectType, now);
                return;
            }
            if (tag == "$long" && x.kind == JsonReader::string) {
                errno = 0;
                char* end;
                long long l = strtoll(text.c_str(), &end, 10);
                if (*end || errno || text.empty()) fail("\"" + text + "\" is no 64-bit integer");
                out.set(dbLongType, int64_t(l));
                return;
            }
            if (tag == "$real" && x.kind == JsonReader::string) {
                uint64_t nan = defaultNanBits;
                double d;
                if (text == "nan") memcpy(&d, &nan, 8);
                else if (text == "inf") d = INFINITY;
                else if (text == "-inf") d = -INFINITY;
                else fail("\"" + text + "\" is no real of {\"$real\": ...} (nan, inf or -inf)");
                out.set(dbRealType, d);
                return;
            }
            if (tag == "$realBits" && x.kind == JsonReader::string && version >= 2) {
                // The 16 hex digits of the double's bits, sign first.
                uint64_t bits = 0;
                bool hex = text.size() == 16;
                for (char c : text) {
                    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                    hex = hex && v >= 0;
                    bits = bits << 4 | uint64_t(v & 15);
                }
                if (!hex) fail("\"" + text + "\" is not the 16 lower-case hex digits of a real");
                out.set(dbRealType, bits);
                return;
            }
            if (tag == "$bool" && x.kind == JsonReader::number && isInteger(text)) {
                long long b = strtoll(text.c_str(), nullptr, 10);
                if (b < -128 || b > 255 || text.size() > 5) fail("{\"$bool\": " + text + "} is no byte");
                out.set(dbBoolType, char(b));
                return;
            }
            if (tag == "$base64" && x.kind == JsonReader::string) {
                if (!decodeBase64(text, out.bytes)) fail("the base64 string is not valid");
                out.type = dbStringType;
                out.length = int(out.bytes.size());
                return;
            }
            break;
        }
        default:
            break;
    }
    fail("a value of an unknown form");
}

void Importer::storeValue(vilnor_store_t s, const char* field, size_t node) {
    // The tape holds the value in the order the store calls want it, each
    // array and map with its count first; containers open are kept on a
    // stack, so that any depth is stored.
    struct Open {
        bool map;
        uint64_t left;  // elements of an array; entries of a map
        bool keyNext;   // of a map: the key of an entry is next
    };
    std::vector<Open> open;
    Scalar v;
    size_t i = node;
    auto emit = [&](int type, const void* data, int length) {
        if (field) vilnor_store_object_field(s, field, type, data, length);
        else vilnor_store_array_element(s, type, data, length);
        field = nullptr;
    };
    for (;;) {
        const JsonTape::Node& n = tape[i];
        size_t m = n.kind == JsonReader::beginObject && n.count == 1 && tape.text(i + 1) == "$map" ? i + 2 : 0;
        if (n.kind == JsonReader::beginArray) {
            emit(dbArrayType, nullptr, int(n.count));
            open.push_back({false, n.count, false});
            i++;
        } else if (m && tape[m].kind == JsonReader::beginArray) {
            emit(dbMapType, nullptr, int(tape[m].count));
            open.push_back({true, tape[m].count, false});
            i = m + 1;
        } else {
            scalar(i, v);
            emit(v.type, v.data(), v.length);
            i = tape.after(i);
        }
        // The next value to store, closing what is complete on the way.
        for (;;) {
            if (open.empty()) return;
            Open& o = open.back();
            if (o.map && o.keyNext) {
                o.keyNext = false;  // the entry's value
                break;
            }
            if (o.left == 0) {
                open.pop_back();
                continue;
            }
            o.left--;
            if (o.map) {
                if (tape[i].kind != JsonReader::beginArray || tape[i].count != 2) {
                    fail("a map entry must be an array of its key and its value");
                }
                o.keyNext = true;
                i++;
            }
            break;
        }
    }
}

void Importer::storeItems(const IndexPlan& plan) {
    equal = {&plan, {}, {}, {}, 0};
    uint64_t item = 0;
    Scalar key;
    for (JsonReader::Token t; (t = in.next()) != JsonReader::endArray;) {
        place.item = ++item;
        tape.read(in, t);
        if (tape[0].kind != JsonReader::beginArray || tape[0].count != 2) {
            fail("an item must be an array of its key and its object");
        }
        scalar(1, key);
        if (key.type == dbIntType && plan.keyType == dbBoolType) {
            // Bool keys are signed bytes, and written as numbers when not 0 or 1.
            int32_t b;
            memcpy(&b, key.word, 4);
            if (b < -128 || b > 127) fail("the key " + std::to_string(b) + " is no bool key (-128 to 127)");
            key.set(dbBoolType, char(b));
        }
        if (key.type != plan.keyType)
            fail(std::string("the key is a ") + typeName(key.type) + ", the index holds " + typeName(plan.keyType) +
                 " keys");
        size_t target = tape.after(1);
        unsigned long long old;
        if (tape[target].kind != JsonReader::number || !parseUnsigned(std::string(tape.text(target)), old)) {
            fail("the object of an item must be an oid");
        }
        oid_t now = old ? oids.find(old) : 0;
        if (old && !now) fail("it names " + std::to_string(old) + ", which is no object of the backup");
        uint64_t raw = 0;
        memcpy(&raw, key.word, 8);
        bool same = false;
        if (!equal.targets.empty()) {
            if (plan.keyType == dbStringType) {
                same = key.bytes == equal.key;
            } else if (plan.keyType == dbRealType) {
                double a, b;
                memcpy(&a, &raw, 8);
                memcpy(&b, &equal.raw.back(), 8);
                same = a == b;
            } else {
                same = memcmp(&raw, &equal.raw.back(), 8) == 0;
            }
        }
        if (same && plan.unique) fail("its key is the key of the item before, in a unique index");
        if (!same) {
            insertRun();
            equal.key = key.bytes;
            equal.firstItem = item;
        }
        if (plan.keyType != dbStringType) equal.raw.push_back(raw);
        equal.targets.push_back(now);
        progress.update(++stored);
    }
    insertRun();
    tape.clear();
    place.item = 0;
}

void Importer::insertRun() {
    const IndexPlan& plan = *equal.plan;
    static const int width[] = {4, 1, 4, 8, 8};
    for (size_t k = equal.targets.size(); k-- > 0;) {
        const void* key = plan.keyType == dbStringType ? static_cast<const void*>(equal.key.data()) : &equal.raw[k];
        int size = plan.keyType == dbStringType ? int(equal.key.size()) : width[plan.keyType];
        if (!vilnor_insert_in_index(db, plan.oid, key, plan.keyType, size, equal.targets[k], 0)) {
            place.item = equal.firstItem + k;
            checkEngine("inserting it");
            fail("its key is in the unique index already");
        }
    }
    equal.raw.clear();
    equal.targets.clear();
}

// Rolls back and closes the database when the import does not commit it.
class OpenDatabase {
public:
    explicit OpenDatabase(vilnor_db_t db) : db(db) {}
    ~OpenDatabase() {
        if (!db) return;
        vilnor_rollback(db);
        vilnor_close(db);
    }
    OpenDatabase(const OpenDatabase&) = delete;
    OpenDatabase& operator=(const OpenDatabase&) = delete;
    vilnor_db_t get() const { return db; }
    // Commits and closes; false with the engine's report.
    bool commit() {
        vilnor_commit(db);
        vilnor_close(db);
        db = nullptr;
        return engineReport.errorClass == 0;
    }

private:
    vilnor_db_t db;
};

}  // namespace

int cmdImport(const Args& a) {
    const std::string& path = a.positional[0];
    const std::string& backup = a.positional[1];
    int fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vilnor import: cannot read %s: %s\n", backup.c_str(), strerror(errno));
        return 2;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    off_t backupBytes = ::lseek(fd, 0, SEEK_END);
    if (backupBytes < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        fprintf(stderr, "vilnor import: %s must be a file that can be read twice\n", backup.c_str());
        return 2;
    }
    Progress progress(a.has("--quiet"));
    std::string why;
    try {
        // The build is declared first: it removes what it made only once
        // the database is closed.
        NewDatabase build(path);
        if (!build.prepare(why)) {
            fprintf(stderr, "vilnor import: %s\n", why.c_str());
            return 2;
        }
        engineReport = {};
        OpenDatabase db(vilnor_open(build.path().c_str(), 0, keepReport));
        if (!db.get()) {
            fprintf(stderr, "vilnor import: cannot create %s: %s\n", path.c_str(), engineReport.message.c_str());
            return 2;
        }
        JsonReader in(fd);
        Importer(db.get(), in, uint64_t(backupBytes), progress).run();
        progress.begin("committing");
        if (!db.commit()) {
            progress.end();
            fprintf(stderr, "vilnor import: the commit failed: %s (error %d)\n", engineReport.message.c_str(),
                    engineReport.errorClass);
            return 2;
        }
        progress.end();
        if (!build.complete(why)) {
            fprintf(stderr, "vilnor import: %s\n", why.c_str());
            return 2;
        }
        return 0;
    } catch (const BackupError& e) {
        progress.end();
        fprintf(stderr, "vilnor import: %s: %s\n", backup.c_str(), e.what());
        return 1;
    } catch (const JsonSyntaxError& e) {
        progress.end();
        fprintf(stderr, "vilnor import: %s: %s\n", backup.c_str(), e.what());
        return 2;
    } catch (const EngineError& e) {
        progress.end();
        fprintf(stderr, "vilnor import: %s\n", e.what());
        return 2;
    } catch (const std::system_error& e) {
        progress.end();
        fprintf(stderr, "vilnor import: %s: %s\n", backup.c_str(), e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        progress.end();
        fprintf(stderr, "vilnor import: out of memory\n");
        return 2;
    }
}
