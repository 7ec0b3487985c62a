// Walks a stored object through the load functions and writes it out as
// text, so tests can compare whole objects: Class{name=value;...} with
// r<oid> b<byte> i<int> l<long> d<8 bytes hex> s"<bytes hex>" a<n>[...] m<n>[k:v,...].
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// The same text from the values of a one-call load, from entry i on (read
// on past the value's elements).
inline std::string value(const vilnor_value_t* v, int count, int& i) {
    const vilnor_value_t& e = v[i++];
    switch (e.type) {
        case vilnor_object_type: {
            uint32_t oid;
            memcpy(&oid, e.value, 4);
            return std::string("r") + std::to_string(oid);
        }
        case vilnor_bool_type:
            return std::string("b") + std::to_string(*static_cast<const unsigned char*>(e.value));
        case vilnor_int_type: {
            int32_t n;
            memcpy(&n, e.value, 4);
            return std::string("i") + std::to_string(n);
        }
        case vilnor_long_type: {
            int64_t n;
            memcpy(&n, e.value, 8);
            return std::string("l") + std::to_string(n);
        }
        case vilnor_real_type:
            return std::string("d") + hex(e.value, 8);
        case vilnor_string_type:
            return std::string("s\"") + hex(e.value, size_t(e.length)) + "\"";
        case vilnor_array_type:
        case vilnor_map_type: {
            std::string s = std::string(e.type == vilnor_array_type ? "a" : "m") + std::to_string(e.length) + "[";
            int values = e.type == vilnor_array_type ? e.length : 2 * e.length;
            for (int k = 0; k < values; k++) {
                if (i >= count || v[i].name != nullptr) return s + "<missing>]";
                if (k > 0) s += (e.type == vilnor_map_type && k % 2 == 1) ? ":" : ",";
                s += value(v, count, i);
            }
            return s + "]";
        }
    }
    return std::string("?") + std::to_string(e.type);
}

// Loads in one call, field null for all values, starting with buffers too
// small for most objects so that the call that says how much room it needs
// is taken too: 1, or the failed call's result, in result.
struct Loaded {
    int result = 0;
    std::string className;
    std::vector<vilnor_value_t> values;
    std::vector<char> bytes;
};
inline Loaded load(vilnor_db_t db, vilnor_oid_t oid, const char* field = nullptr) {
    Loaded got;
    got.values.resize(2);
    got.bytes.resize(4);
    for (int round = 0; round < 2; round++) {
        vilnor_values_t out{};
        out.values = got.values.data();
        out.capacity = int(got.values.size());
        out.bytes = got.bytes.data();
        out.bytes_capacity = got.bytes.size();
        got.result = field ? vilnor_load_field(db, oid, field, &out) : vilnor_load_values(db, oid, &out);
        if (got.result != 0) {
            if (got.result == 1) {
                got.values.resize(size_t(out.count));
                got.className = out.class_name;
            }
            return got;
        }
        got.values.resize(size_t(out.count));
        got.bytes.resize(out.bytes_used);
    }
    got.result = 0;  // needed more room than it said
    return got;
}

// walk::object's text of an object loaded in one call.
inline std::string values(vilnor_db_t db, vilnor_oid_t oid) {
    Loaded got = load(db, oid);
    if (got.result != 1) return got.result == 0 ? "too small" : "null";
    std::string s = got.className + "{";
    int count = int(got.values.size());
    for (int i = 0; i < count;) {
        if (i > 0) s += ";";
        const char* name = got.values[size_t(i)].name;
        s += std::string(name ? name : "<element>") + "=" + value(got.values.data(), count, i);
    }
    return s + "}";
}

// The text of one field loaded in one call: name=value, "" for a field the
// object lacks.
inline std::string field(vilnor_db_t db, vilnor_oid_t oid, const char* name) {
    Loaded got = load(db, oid, name);
    if (got.result != 1) return got.result == 0 ? "too small" : "null";
    if (got.values.empty()) return "";
    int count = int(got.values.size()), i = 0;
    const char* stored = got.values[0].name;
    std::string s = std::string(stored ? stored : "<element>") + "=" + value(got.values.data(), count, i);
    return i == count ? s : s + "<more>";
}

}  // namespace walk
