// Stored values as a test writes them down: a tree of references, ints,
// strings, arrays and maps; the record bytes the store exports make of them,
// and the round trip through the exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "vilnor.h"

namespace vt {

// One value: a reference, an int, a string, an array or a map (its items
// keys and values alternately).
struct Value {
    int type = vilnor_int_type;
    oid_t target = 0;  // references
    int32_t i = 0;
    std::string s;
    std::vector<Value> items;

    static Value ref(oid_t oid);
    static Value integer(int32_t v);
    static Value string(std::string v);
    static Value array(std::vector<Value> items);
    static Value map(std::vector<Value> keysAndValues);

    bool operator==(const Value& o) const = default;
};

// The record the store exports build from these field values: the
// descriptor's oid, the size, then the values in order.
std::vector<byte> buildRecord(oid_t classOid, const std::vector<Value>& fields);
// The field values of such a record (of the kinds a Value holds).
std::vector<Value> fieldsOf(const std::vector<byte>& record);
// References among the values of a record, null ones included, in order.
std::vector<oid_t> referencesOf(const std::vector<byte>& record);

// Name list of a class: the class name and each field name, NUL terminated.
std::string nameList(const std::string& className, const std::vector<std::string>& fields);

// Stores the fields under oid through the exports, as an object of class
// cls with the given field names (f0, f1, ... when none are given).
void store(vilnor_db_t h, oid_t oid, const std::string& cls, const std::vector<Value>& fields,
           const std::vector<std::string>& names = {});
// Loads an object through the exports: its field values.
std::vector<Value> load(vilnor_db_t h, oid_t oid);

}  // namespace vt
