// Walks a stored object through the load functions and writes it out as
// text, so tests can compare whole objects: Class{name=value;...} with
// r<oid> b<byte> i<int> l<long> d<8 bytes hex> s"<bytes hex>" a<n>[...] m<n>[k:v,...].
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "vilnor.h"

namespace walk {

inline std::string hex(const void* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(p)[i]);
        s += buf;
    }
    return s;
}

// The current value of the handle, with its elements (read on).
inline std::string value(vilnor_load_t l) {
    int type = -1, length = 0;
    void* v = nullptr;
    vilnor_get_value(l, &type, &v, &length);
    switch (type) {
        case vilnor_object_type: {
            uint32_t oid;
            memcpy(&oid, v, 4);
            return std::string("r") + std::to_string(oid);
        }
        case vilnor_bool_type:
            return std::string("b") + std::to_string(*static_cast<unsigned char*>(v));
        case vilnor_int_type: {
            int32_t i;
            memcpy(&i, v, 4);
            return std::string("i") + std::to_string(i);
        }
        case vilnor_long_type: {
            int64_t i;
            memcpy(&i, v, 8);
            return std::string("l") + std::to_string(i);
        }
        case vilnor_real_type:
            return std::string("d") + hex(v, 8);
        case vilnor_string_type:
            return std::string("s\"") + hex(v, size_t(length)) + "\"";
        case vilnor_array_type:
        case vilnor_map_type: {
            std::string s = std::string(type == vilnor_array_type ? "a" : "m") + std::to_string(length) + "[";
            int values = type == vilnor_array_type ? length : 2 * length;
            for (int i = 0; i < values; i++) {
                if (!vilnor_next_element(l)) return s + "<missing>]";
                if (i > 0) s += (type == vilnor_map_type && i % 2 == 1) ? ":" : ",";
                s += value(l);
            }
            return s + "]";
        }
    }
    return std::string("?") + std::to_string(type);
}

// The whole object; "null" when it cannot be loaded. Walks to the end, so
// the handle is released.
inline std::string object(vilnor_db_t db, vilnor_oid_t oid) {
    vilnor_load_t l = vilnor_begin_load_object(db, oid);
    if (!l) return "null";
    std::string s = std::string(vilnor_get_class_name(l)) + "{";
    bool first = true;
    while (const char* name = vilnor_next_field(l)) {
        if (!first) s += ";";
        first = false;
        s += std::string(name) + "=" + value(l);
    }
    return s + "}";
}

}  // namespace walk
