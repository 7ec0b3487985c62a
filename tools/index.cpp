// vilnor index: the items of an index in key order.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "btree/key.h"
#include "commands.h"
#include "indexwalk.h"
#include "values.h"

namespace {

// Keys given on the command line.
bool parseKeyArgument(int keyType, const std::string& text, std::string& key) {
    // The conversion functions set errno on overflow but never clear it, so it is reset here;
    // otherwise an earlier failure elsewhere would make a good key look out of range. After a
    // conversion, a nonzero *end means characters were left over, so "12x" is refused.
    char* end = nullptr;
    errno = 0;
    switch (keyType) {
        case dbObjectType: {
            unsigned long long v = strtoull(text.c_str(), &end, 10);
            if (*end || errno || v > 0xFFFFFFFFull) return false;
            // The key is built as the raw bytes of a value of the key's own width, the form
            // keyValue decodes again in compareKeys. Storing the wider v instead would give a key
            // of the wrong length.
            uint32_t x = uint32_t(v);
            key.assign(reinterpret_cast<char*>(&x), 4);
            return true;
        }
        case dbBoolType:
        case dbIntType: {
            long long v = strtoll(text.c_str(), &end, 10);
            if (*end || errno) return false;
            if (keyType == dbBoolType) {
                // A bool key is one signed byte, so the whole range -128 to 127 is accepted, not
                // just 0 and 1.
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
            // NaN is refused because it is neither less nor greater than any number: compareKeys
            // would return 0 for every item and the bound would filter nothing.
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
            // Object keys compare as unsigned 32-bit numbers. The second comparison yields 0 or 1,
            // which completes the three-way result: 5 against 9 gives -1, 9 against 5 gives 1,
            // equal keys give 0.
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

}  // namespace

// Returns 2 when the arguments, the database or the index cannot be used, 1 when the walk reports
// damage, and 0 otherwise. Items found before the damage have already been printed by then.
int cmdIndex(const Args& a) {
    unsigned long long oid;
    if (!parseUnsigned(a.positional[1], oid) || oid > 0xFFFFFFFFull) {
        fprintf(stderr, "vilnor index: OID must be an index object identifier\n");
        return 2;
    }
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    // Declared after db, so it is released before the database object is destroyed on every return
    // below.
    dbCriticalSection cs(*db);
    IndexInfo info;
    if (!loadIndexInfo(*db, oid_t(oid), info)) {
        fprintf(stderr, "vilnor index: %llu is not an index\n", oid);
        return 2;
    }
    std::string from, to;
    // The bounds can be parsed only once the index record is loaded, because its key type decides
    // how the text is read. Both are checked before any output starts.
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
            // Both bounds are inclusive. A key below --from is skipped and the walk goes on; the
            // first key above --to ends it, since the keys after it are no smaller. With bounds 10
            // and 20 over keys 5, 10, 20, 21, the 5 is skipped, 10 and 20 are printed, and 21
            // stops the walk.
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
                        // Seventeen significant digits are enough to read the same double back,
                        // and the longest such text, with sign, point and exponent, fits in the
                        // buffer.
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
    // The array and object are closed even when the walk failed, so the JSON stays complete and
    // the problem goes to stderr.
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
