#include "values.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void writeReal(JsonWriter& j, double d) {
    if (!std::isfinite(d)) {
        j.raw(std::string("{\"$real\": \"") + (std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf") + "\"}");
        return;
    }
    char buf[40];
    snprintf(buf, sizeof buf, "%.17g", d);
    std::string s = buf;
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    j.raw(s);
}

}  // namespace

void writeValue(JsonWriter& j, const Value& v) {
    switch (v.type) {
        case dbObjectType:
            j.raw("{\"$ref\": " + std::to_string(uint64_t(v.integer)) + "}");
            break;
        case dbBoolType:
            if (v.integer == 0 || v.integer == 1) {
                j.boolean(v.integer != 0);
            } else {
                j.raw("{\"$bool\": " + std::to_string(v.integer) + "}");
            }
            break;
        case dbIntType: j.number(v.integer); break;
        case dbLongType:
            j.raw("{\"$long\": \"" + std::to_string(v.integer) + "\"}");
            break;
        case dbRealType: writeReal(j, v.real); break;
        case dbStringType: j.bytes(v.bytes.data(), v.bytes.size()); break;
        case dbArrayType:
            j.beginArray();
            for (const Value& c : v.children) writeValue(j, c);
            j.endArray();
            break;
        case dbMapType:
            j.beginObject();
            j.key("$map");
            j.beginArray();
            for (size_t i = 0; i + 1 < v.children.size(); i += 2) {
                j.beginArray();
                writeValue(j, v.children[i]);
                writeValue(j, v.children[i + 1]);
                j.endArray();
            }
            j.endArray();
            j.endObject();
            break;
    }
}
