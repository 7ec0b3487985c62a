// vilnor index, export and import: indices in key order, and a complete
// logical backup of the reachable graph as JSON.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "btree/key.h"
#include "commands.h"
#include "indexwalk.h"
#include "jsonparse.h"
#include "values.h"
#include "vilnor.h"

namespace {

// ---- reading keys given on the command line -------------------------------

bool parseKeyArgument(int keyType, const std::string& text, std::string& key) {
    char* end = nullptr;
    errno = 0;
    switch (keyType) {
        case dbObjectType: {
            unsigned long long v = strtoull(text.c_str(), &end, 10);
            if (*end || errno || v > 0xFFFFFFFFull) return false;
            uint32_t x = uint32_t(v);
            key.assign(reinterpret_cast<char*>(&x), 4);
            return true;
        }
        case dbBoolType:
        case dbIntType: {
            long long v = strtoll(text.c_str(), &end, 10);
            if (*end || errno) return false;
            if (keyType == dbBoolType) {
                if (v < -128 || v > 127) return false;
                key.assign(1, char(int8_t(v)));
            } else {
                if (v < INT32_MIN || v > INT32_MAX) return false;
                int32_t x = int32_t(v);
                key.assign(reinterpret_cast<char*>(&x), 4);
            }
            return true;
        }
        case dbLongType: {
            long long v = strtoll(text.c_str(), &end, 10);
            if (*end || errno) return false;
            int64_t x = v;
            key.assign(reinterpret_cast<char*>(&x), 8);
            return true;
        }
        case dbRealType: {
            double v = strtod(text.c_str(), &end);
            if (*end || std::isnan(v)) return false;
            key.assign(reinterpret_cast<char*>(&v), 8);
            return true;
        }
        default:
            key = text;
            return true;
    }
}

// Three-way order of two keys of one type, as the tree orders them.
int compareKeys(int keyType, const Value& a, const std::string& b) {
    Value vb = keyValue(keyType, reinterpret_cast<const byte*>(b.data()), b.size());
    switch (keyType) {
        case dbObjectType:
            return uint32_t(a.integer) < uint32_t(vb.integer) ? -1 : uint32_t(a.integer) > uint32_t(vb.integer);
        case dbRealType:
            return a.real < vb.real ? -1 : a.real > vb.real;
        case dbStringType: {
            int c = dbCompareStrings(reinterpret_cast<const byte*>(a.bytes.data()), a.bytes.size(),
                                     reinterpret_cast<const byte*>(vb.bytes.data()), vb.bytes.size());
            return c;
        }
        default:
            return a.integer < vb.integer ? -1 : a.integer > vb.integer;
    }
}

// ---- export -----------------------------------------------------------------

void writeName(JsonWriter& j, const std::string& name) { j.bytes(name.data(), name.size()); }

}  // namespace

int cmdIndex(const Args& a) {
    unsigned long long oid;
    if (!parseUnsigned(a.positional[1], oid) || oid > 0xFFFFFFFFull) {
        fprintf(stderr, "vilnor index: OID must be an index object identifier\n");
        return 2;
    }
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    dbCriticalSection cs(*db);
    IndexInfo info;
    if (!loadIndexInfo(*db, oid_t(oid), info)) {
        fprintf(stderr, "vilnor index: %llu is not an index\n", oid);
        return 2;
    }
    std::string from, to;
    if (a.has("--from") && !parseKeyArgument(info.keyType, a.get("--from"), from)) {
        fprintf(stderr, "vilnor index: --from is not a key of type %s\n", typeName(info.keyType));
        return 2;
    }
    if (a.has("--to") && !parseKeyArgument(info.keyType, a.get("--to"), to)) {
        fprintf(stderr, "vilnor index: --to is not a key of type %s\n", typeName(info.keyType));
        return 2;
    }
    bool json = a.has("--json");
    JsonWriter j(stdout);
    if (json) {
        j.beginObject();
        j.key("oid"), j.unsignedNumber(info.oid);
        j.key("keyType"), j.string(typeName(info.keyType));
        j.key("unique"), j.boolean(info.unique);
        j.key("items");
        j.beginArray();
    } else {
        printf("index %u: %s keys, %s, height %u\n", info.oid, typeName(info.keyType),
               info.unique ? "unique" : "not unique", info.height);
    }
    std::string problem;
    bool ok = walkIndex(
        *db, info,
        [&](const Value& key, oid_t item) {
            if (a.has("--from") && compareKeys(info.keyType, key, from) < 0) return true;
            if (a.has("--to") && compareKeys(info.keyType, key, to) > 0) return false;
            if (json) {
                j.beginArray();
                writeValue(j, key);
                j.unsignedNumber(item);
                j.endArray();
            } else {
                std::string text;
                switch (key.type) {
                    case dbRealType: {
                        char buf[40];
                        snprintf(buf, sizeof buf, "%.17g", key.real);
                        text = buf;
                        break;
                    }
                    case dbStringType:
                        text = key.bytes;
                        break;
                    default:
                        text = std::to_string(key.integer);
                }
                printf("%s\t%u\n", text.c_str(), item);
            }
            return true;
        },
        problem);
    if (json) {
        j.endArray();
        j.endObject();
    }
    if (!ok) {
        fprintf(stderr, "vilnor index: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}

int cmdExport(const Args& a) {
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    FILE* out = stdout;
    if (a.has("--output")) {
        out = fopen(a.get("--output").c_str(), "w");
        if (!out) {
            fprintf(stderr, "vilnor export: cannot write %s: %s\n", a.get("--output").c_str(), strerror(errno));
            return 2;
        }
    }
    int status = 0;
    {
        dbCriticalSection cs(*db);
        JsonWriter j(out);
        j.beginObject();
        j.key("format"), j.string("vilnor-export");
        j.key("version"), j.number(1);
        oid_t root = db->getRootObject();
        j.key("root"), j.unsignedNumber(root);
        std::deque<oid_t> queue;
        std::unordered_set<oid_t> seen;
        std::vector<IndexInfo> indices;
        if (root) {
            queue.push_back(root);
            seen.insert(root);
        }
        auto reach = [&](oid_t oid) {
            if (oid && seen.insert(oid).second) queue.push_back(oid);
        };
        j.key("objects");
        j.beginArray();
        // Breadth first from the root, indices in the order they are met; an
        // index's items are reached through it.
        while (!queue.empty()) {
            oid_t oid = queue.front();
            queue.pop_front();
            IndexInfo info;
            if (loadIndexInfo(*db, oid, info)) {
                indices.push_back(info);
                std::string problem;
                if (!walkIndex(
                        *db, info,
                        [&](const Value& key, oid_t item) {
                            if (key.type == dbObjectType) reach(oid_t(key.integer));
                            reach(item);
                            return true;
                        },
                        problem)) {
                    fprintf(stderr, "vilnor export: index %u: %s\n", oid, problem.c_str());
                    status = 1;
                }
                continue;
            }
            Object obj;
            if (!loadObject(*db, oid, obj) || obj.kind < dbFirstUserId) {
                fprintf(stderr, "vilnor export: reference to %u, which holds no object\n", oid);
                status = 1;
                continue;
            }
            if (!obj.problem.empty()) {
                fprintf(stderr, "vilnor export: object %u: %s\n", oid, obj.problem.c_str());
                status = 1;
            }
            j.beginObject();
            j.key("oid"), j.unsignedNumber(oid);
            j.key("class"), writeName(j, obj.className);
            j.key("fields");
            j.beginArray();
            std::vector<oid_t> refs;
            for (const Field& f : obj.fields) {
                j.beginArray();
                writeName(j, f.name);
                writeValue(j, f.value);
                j.endArray();
                collectRefs(f.value, refs);
            }
            j.endArray();
            j.endObject();
            for (oid_t r : refs) reach(r);
        }
        j.endArray();
        j.key("indices");
        j.beginArray();
        for (const IndexInfo& info : indices) {
            j.beginObject();
            j.key("oid"), j.unsignedNumber(info.oid);
            j.key("keyType"), j.number(info.keyType);
            j.key("unique"), j.boolean(info.unique);
            j.key("items");
            j.beginArray();
            std::string problem;
            walkIndex(
                *db, info,
                [&](const Value& key, oid_t item) {
                    j.beginArray();
                    writeValue(j, key);
                    j.unsignedNumber(item);
                    j.endArray();
                    return true;
                },
                problem);
            j.endArray();
            j.endObject();
        }
        j.endArray();
        j.endObject();
    }
    if (out != stdout) fclose(out);
    return status;
}

// ---- import -----------------------------------------------------------------

namespace {

class Importer {
public:
    Importer(vilnor_db_t db) : db(db) {}

    bool run(const JsonValue& doc);
    std::string error;

private:
    bool fail(const std::string& e) {
        if (error.empty()) error = e;
        return false;
    }
    bool decodeBase64(const std::string& in, std::string& out);
    bool name(const JsonValue& v, std::string& out);
    bool number(const JsonValue& v, uint64_t& out);
    oid_t mapped(uint64_t old) {
        auto it = oids.find(old);
        return it == oids.end() ? 0 : it->second;
    }
    // Writes the value through the store calls: fields via the first call,
    // elements via the second.
    bool store(vilnor_store_t s, const char* field, const JsonValue& v);
    bool scalar(const JsonValue& v, int& type, std::string& bytes, int& length);
    bool key(int keyType, const JsonValue& v, std::string& bytes);

    vilnor_db_t db;
    std::unordered_map<uint64_t, oid_t> oids;
};

bool Importer::decodeBase64(const std::string& in, std::string& out) {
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

bool Importer::name(const JsonValue& v, std::string& out) {
    if (v.kind == JsonValue::string) {
        out = v.text;
        return true;
    }
    const JsonValue* b = v.kind == JsonValue::object ? v.member("$base64") : nullptr;
    if (b && b->kind == JsonValue::string && decodeBase64(b->text, out)) return true;
    return fail("a class or field name must be a string");
}

bool Importer::number(const JsonValue& v, uint64_t& out) {
    unsigned long long x;
    if (!v.isInteger() || !parseUnsigned(v.text, x)) return false;
    out = x;
    return true;
}

bool Importer::scalar(const JsonValue& v, int& type, std::string& bytes, int& length) {
    length = 0;
    auto put = [&](const void* p, size_t n) { bytes.assign(static_cast<const char*>(p), n); };
    switch (v.kind) {
        case JsonValue::boolean: {
            type = dbBoolType;
            char b = v.flag ? 1 : 0;
            put(&b, 1);
            return true;
        }
        case JsonValue::number: {
            errno = 0;
            char* end;
            if (v.isInteger()) {
                long long x = strtoll(v.text.c_str(), &end, 10);
                if (*end || errno || x < INT32_MIN || x > INT32_MAX) return fail("integer out of range: " + v.text);
                int32_t i = int32_t(x);
                type = dbIntType;
                put(&i, 4);
            } else {
                double d = strtod(v.text.c_str(), &end);
                if (*end) return fail("bad number: " + v.text);
                type = dbRealType;
                put(&d, 8);
            }
            return true;
        }
        case JsonValue::string:
            type = dbStringType;
            bytes = v.text;
            length = int(bytes.size());
            return true;
        case JsonValue::object: {
            if (v.members.size() != 1) break;
            const std::string& tag = v.members[0].first;
            const JsonValue& x = v.members[0].second;
            if (tag == "$ref") {
                uint64_t old;
                if (!number(x, old)) return fail("bad reference");
                oid_t o = old ? mapped(old) : 0;
                if (old && !o) return fail("reference to an object the export does not hold: " + x.text);
                type = dbObjectType;
                put(&o, 4);
                return true;
            }
            if (tag == "$long" && x.kind == JsonValue::string) {
                errno = 0;
                char* end;
                long long l = strtoll(x.text.c_str(), &end, 10);
                if (*end || errno || x.text.empty()) return fail("bad 64-bit integer");
                int64_t i = l;
                type = dbLongType;
                put(&i, 8);
                return true;
            }
            if (tag == "$real" && x.kind == JsonValue::string) {
                double d = x.text == "nan" ? NAN : x.text == "inf" ? INFINITY : x.text == "-inf" ? -INFINITY : 0;
                if (d == 0) return fail("bad real");
                type = dbRealType;
                put(&d, 8);
                return true;
            }
            if (tag == "$bool" && x.isInteger()) {
                long long b = strtoll(x.text.c_str(), nullptr, 10);
                if (b < -128 || b > 255) return fail("bad bool");
                char c = char(b);
                type = dbBoolType;
                put(&c, 1);
                return true;
            }
            if (tag == "$base64" && x.kind == JsonValue::string) {
                if (!decodeBase64(x.text, bytes)) return fail("bad base64 string");
                type = dbStringType;
                length = int(bytes.size());
                return true;
            }
            break;
        }
        default:
            break;
    }
    return false;
}

bool Importer::store(vilnor_store_t s, const char* field, const JsonValue& v) {
    // Arrays and maps are walked with an explicit stack of pending values.
    std::vector<const JsonValue*> pending{&v};
    bool first = true;
    while (!pending.empty()) {
        const JsonValue* x = pending.back();
        pending.pop_back();
        int type, length;
        std::string bytes;
        const JsonValue* map = x->kind == JsonValue::object && x->members.size() == 1 && x->members[0].first == "$map"
                                   ? &x->members[0].second
                                   : nullptr;
        if (x->kind == JsonValue::array || (map && map->kind == JsonValue::array)) {
            const auto& items = map ? map->items : x->items;
            type = map ? dbMapType : dbArrayType;
            length = int(items.size());
            for (size_t i = items.size(); i-- > 0;) {
                if (map) {
                    if (items[i].kind != JsonValue::array || items[i].items.size() != 2) return fail("bad map entry");
                    pending.push_back(&items[i].items[1]);
                    pending.push_back(&items[i].items[0]);
                } else {
                    pending.push_back(&items[i]);
                }
            }
        } else if (!scalar(*x, type, bytes, length)) {
            return fail(error.empty() ? "value of an unknown form" : error);
        }
        const void* p = bytes.empty() ? nullptr : bytes.data();
        if (type == dbStringType && bytes.empty()) p = "";
        if (first && field) vilnor_store_object_field(s, field, type, p, length);
        else vilnor_store_array_element(s, type, p, length);
        first = false;
    }
    return true;
}

bool Importer::key(int keyType, const JsonValue& v, std::string& bytes) {
    int type, length;
    if (!scalar(v, type, bytes, length)) return false;
    if (type == dbIntType && keyType == dbBoolType) {
        // Bool keys are signed bytes; exported as numbers only when not 0/1.
        int32_t i;
        memcpy(&i, bytes.data(), 4);
        char c = char(i);
        bytes.assign(1, c);
        type = dbBoolType;
    }
    return type == keyType || fail("index key of the wrong type");
}

bool Importer::run(const JsonValue& doc) {
    const JsonValue* format = doc.member("format");
    const JsonValue* objects = doc.member("objects");
    const JsonValue* indices = doc.member("indices");
    const JsonValue* root = doc.member("root");
    if (!format || format->text != "vilnor-export" || !objects || objects->kind != JsonValue::array || !indices ||
        indices->kind != JsonValue::array || !root) {
        return fail("not a vilnor export");
    }
    // New oids for every object and index first, so references resolve.
    for (const JsonValue& o : objects->items) {
        uint64_t old;
        const JsonValue* id = o.member("oid");
        if (!id || !number(*id, old) || old == 0 || oids.count(old)) return fail("object without a unique oid");
        oids[old] = vilnor_allocate_object(db);
        if (!oids[old]) return fail("allocation failed");
    }
    for (const JsonValue& x : indices->items) {
        uint64_t old, type;
        const JsonValue* id = x.member("oid");
        const JsonValue* kt = x.member("keyType");
        const JsonValue* uq = x.member("unique");
        if (!id || !number(*id, old) || old == 0 || oids.count(old) || !kt || !number(*kt, type) || type > 5 || !uq ||
            uq->kind != JsonValue::boolean) {
            return fail("bad index description");
        }
        oids[old] = vilnor_create_index(db, int(type), uq->flag ? 1 : 0);
        if (!oids[old]) return fail("index creation failed");
    }
    for (const JsonValue& o : objects->items) {
        std::string className;
        const JsonValue* cls = o.member("class");
        const JsonValue* fields = o.member("fields");
        if (!cls || !name(*cls, className) || !fields || fields->kind != JsonValue::array) return fail("bad object");
        uint64_t old;
        number(*o.member("oid"), old);
        vilnor_store_t s = vilnor_begin_store_object(db, mapped(old), className.c_str());
        if (!s) return fail("store failed");
        for (const JsonValue& f : fields->items) {
            std::string fieldName;
            if (f.kind != JsonValue::array || f.items.size() != 2 || !name(f.items[0], fieldName) ||
                !store(s, fieldName.c_str(), f.items[1])) {
                // An unknown type code marks the handle failed: its end stores nothing.
                vilnor_store_array_element(s, -1, nullptr, 0);
                vilnor_end_store_object(s);
                return fail(error.empty() ? "bad field" : error);
            }
        }
        vilnor_end_store_object(s);
    }
    for (const JsonValue& x : indices->items) {
        uint64_t old, type;
        number(*x.member("oid"), old);
        number(*x.member("keyType"), type);
        const JsonValue* items = x.member("items");
        if (!items || items->kind != JsonValue::array) return fail("bad index items");
        // Items are listed newest first among equal keys: insert the oldest first.
        for (size_t i = items->items.size(); i-- > 0;) {
            const JsonValue& it = items->items[i];
            std::string k;
            uint64_t target;
            if (it.kind != JsonValue::array || it.items.size() != 2 || !key(int(type), it.items[0], k) ||
                !number(it.items[1], target)) {
                return fail(error.empty() ? "bad index item" : error);
            }
            if (!vilnor_insert_in_index(db, mapped(old), k.data(), int(type), int(k.size()), mapped(target), 0)) {
                return fail("index insertion failed");
            }
        }
    }
    uint64_t oldRoot;
    if (!number(*root, oldRoot)) return fail("bad root");
    vilnor_set_root_object(db, oldRoot ? mapped(oldRoot) : 0);
    return true;
}

void reportToStderr(int errorClass, const char* message) {
    fprintf(stderr, "vilnor import: error %d: %s\n", errorClass, message);
}

}  // namespace

int cmdImport(const Args& a) {
    const std::string& path = a.positional[0];
    // The import would add to the data and replace the root, so the old
    // objects would go at the next collection; a segment that holds
    // anything counts as for a plain file.
    if (holdsData(path.c_str())) {
        fprintf(stderr, "vilnor import: %s exists; import builds a new database\n", path.c_str());
        return 2;
    }
    std::ifstream in(a.positional[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "vilnor import: cannot read %s\n", a.positional[1].c_str());
        return 2;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    JsonValue doc;
    std::string error;
    if (!parseJson(buffer.str(), doc, error)) {
        fprintf(stderr, "vilnor import: %s: %s\n", a.positional[1].c_str(), error.c_str());
        return 2;
    }
    vilnor_db_t db = vilnor_open(path.c_str(), 0, reportToStderr);
    if (!db) return 2;
    Importer importer(db);
    if (!importer.run(doc)) {
        fprintf(stderr, "vilnor import: %s\n", importer.error.c_str());
        vilnor_rollback(db);
        vilnor_close(db);
        return 1;
    }
    vilnor_commit(db);
    vilnor_close(db);
    return 0;
}
