// Index keys: the key item that carries one key between the tree routines,
// the stored index record, and the key orders of the six key types.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/types.h"

constexpr uint32_t dbMaxKeyLength = 2040;
constexpr int dbLastKeyType = dbStringType;

// One key with the oid it belongs to (an object in a leaf, a child page when a
// separator travels up). Lives on the caller's stack for one operation.
struct dbKeyItem {
    oid_t oid;
    uint32_t size;  // key width for scalar types, text length for strings
    byte key[dbMaxKeyLength];

    // Copies only the used part of the key.
    void assign(const dbKeyItem& other) {
        oid = other.oid;
        size = other.size;
        std::memcpy(key, other.key, other.size);
    }
    void assign(oid_t o, const byte* text, size_t length) {
        oid = o;
        size = uint32_t(length);
        std::memcpy(key, text, length);
    }
};

// The persistent form of an index.
struct dbIndexRecord {
    uint32_t classOid;  // dbIndexRecordMarker
    uint32_t size;      // sizeof(dbIndexRecord)
    oid_t root;         // 0 when empty
    uint32_t height;    // 0 when empty, 1 when the root is a leaf
    int32_t keyType;
    uint32_t reserved;
    uint32_t unique;
};
static_assert(sizeof(dbIndexRecord) == 28);

inline constexpr uint32_t dbScalarKeyWidth[5] = {4, 1, 4, 8, 8};

inline bool dbIsKeyType(int type) { return type >= dbObjectType && type <= dbLastKeyType; }

// Three-way order of byte strings: unsigned bytes over the common length,
// then the shorter one first.
// Eight bytes at a time, read big-endian so that integer order is byte
// order: keys are short, and this beats a call of memcmp at every probe.
inline int dbCompareStrings(const byte* a, size_t alen, const byte* b, size_t blen) {
    size_t n = alen < blen ? alen : blen;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < n; i++) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// True when a real key read from these bytes has no place in the order.
inline bool dbIsNaNKey(int type, const void* key) {
    if (type != dbRealType) return false;
    double v;
    std::memcpy(&v, key, sizeof v);
    return std::isnan(v);
}
