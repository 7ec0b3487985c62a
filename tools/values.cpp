#include "values.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The bits of the NaN that {"$real": "nan"} stands for; any other NaN is
// written as its bits, so that a backup gives back the 8 bytes stored.
constexpr uint64_t defaultNanBits = 0x7ff8000000000000ull;

void writeReal(JsonWriter& j, double d) {
    if (std::isnan(d)) {
        uint64_t bits;
        memcpy(&bits, &d, 8);
        char hex[24];
        snprintf(hex, sizeof hex, "\"%016llx\"", static_cast<unsigned long long>(bits));
        if (bits == defaultNanBits) j.tagged("$real", "\"nan\"");
        else j.tagged("$realBits", hex);
        return;
    }
    if (std::isinf(d)) {
        j.tagged("$real", d > 0 ? "\"inf\"" : "\"-inf\"");
        return;
    }
    char buf[40];
    snprintf(buf, sizeof buf, "%.17g", d);
    std::string s = buf;
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    j.raw(s);
}

void writeScalar(JsonWriter& j, const Value& v) {
    switch (v.type) {
        case dbObjectType:
            j.tagged("$ref", std::to_string(uint64_t(v.integer)));
            break;
        case dbBoolType:
            if (v.integer == 0 || v.integer == 1) {
                j.boolean(v.integer != 0);
            } else {
                j.tagged("$bool", std::to_string(v.integer));
            }
            break;
        case dbIntType:
            j.number(v.integer);
            break;
        case dbLongType:
            j.tagged("$long", "\"" + std::to_string(v.integer) + "\"");
            break;
        case dbRealType:
            writeReal(j, v.real);
            break;
        case dbStringType:
            j.bytes(v.bytes.data(), v.bytes.size());
            break;
    }
}

}  // namespace

// Arrays and maps are written with an explicit stack of the ones open, so
// that any depth the engine stores can be written.
void writeValue(JsonWriter& j, const Value& value) {
    struct Open {
        const Value* v;
        size_t next;  // the child to write next
    };
    std::vector<Open> open;
    const Value* v = &value;
    while (v) {
        if (v->type == dbArrayType) {
            j.beginArray();
            open.push_back({v, 0});
        } else if (v->type == dbMapType) {
            j.beginObject();
            j.key("$map");
            j.beginArray();
            open.push_back({v, 0});
        } else {
            writeScalar(j, *v);
        }
        // The next value to write, closing what is complete on the way.
        v = nullptr;
        while (!open.empty() && !v) {
            Open& o = open.back();
            const std::vector<Value>& c = o.v->children;
            if (o.v->type == dbArrayType) {
                if (o.next < c.size()) {
                    v = &c[o.next++];
                    continue;
                }
                j.endArray();
            } else {
                // Entries are [key, value] pairs; a key without a value is left out.
                if (o.next % 2 == 1) {
                    v = &c[o.next++];
                    continue;
                }
                if (o.next > 0) j.endArray();
                if (o.next + 1 < c.size()) {
                    j.beginArray();
                    v = &c[o.next++];
                    continue;
                }
                j.endArray();
                j.endObject();
            }
            open.pop_back();
        }
    }
}
