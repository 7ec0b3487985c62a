// Records and name lists built as the store exports build them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"

namespace vt {

// Builds an application record: the descriptor's oid, the size, then the
// values; here each field is a 32-bit integer, a string or a reference
// (its oid in number).
struct FieldValue {
    bool isString;
    int32_t number;
    std::string text;
    bool isRef = false;
};
std::vector<byte> buildRecord(oid_t classOid, const std::vector<FieldValue>& values);

// Name list of a class: the class name and each field name, NUL terminated.
std::string nameList(const std::string& className, const std::vector<std::string>& fields);

}  // namespace vt
