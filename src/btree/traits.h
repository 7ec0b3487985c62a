// Key access for the read-only walks (search, iterators, checks): one traits
// class per page layout, chosen once per call by the key type.
#pragma once

#include <cstring>

#include "btree/page.h"

template <class T>
struct dbScalarKeys {
    using Page = dbScalarPage<T>;
    struct Key {
        T value;
    };
    static Key bound(const void* data, uint32_t) {
        Key k;
        std::memcpy(&k.value, data, sizeof k.value);
        return k;
    }
    static int lowerBound(const byte* p, int n, const Key& k, bool strict) {
        return Page::lowerBound(p, n, k.value, strict);
    }
    static int compare(const byte* p, int i, const Key& k) { return Page::compare(p, i, k.value); }
    static int compareKeys(const Key& a, const Key& b) { return a.value < b.value ? -1 : b.value < a.value ? 1 : 0; }
    static oid_t oidAt(const byte* p, int i) { return Page::oidAt(p, i); }
    static int checkedCount(dbDatabase* db, const byte* p, bool internal) {
        return Page::checkedCount(db, p, internal);
    }
    // The count of a page that checkedCount would accept, without a report.
    static bool countWithin(const byte* p, bool internal, int& n) {
        n = Page::count(p);
        return n >= 0 && n + (internal ? 1 : 0) <= Page::capacity;
    }
    static constexpr bool scalar = true;
    // Copies the key of item i to out (room for dbMaxKeyLength); returns its size.
    static uint32_t copyKey(const byte* p, int i, byte* out) {
        std::memcpy(out, Page::keys(p) + i, sizeof(T));
        return sizeof(T);
    }
};

struct dbStringKeys {
    struct Key {
        const byte* data;
        uint32_t length;
    };
    static Key bound(const void* data, uint32_t size) { return Key{static_cast<const byte*>(data), size}; }
    static int lowerBound(const byte* p, int n, const Key& k, bool strict) {
        return dbStringPage::lowerBound(p, n, k.data, k.length, strict);
    }
    static int compare(const byte* p, int i, const Key& k) { return dbStringPage::compare(p, i, k.data, k.length); }
    static int compareKeys(const Key& a, const Key& b) { return dbCompareStrings(a.data, a.length, b.data, b.length); }
    static oid_t oidAt(const byte* p, int i) { return dbStringPage::entries(p)[i].oid; }
    static uint32_t copyKey(const byte* p, int i, byte* out) {
        uint32_t n = dbStringPage::length(p, i);
        if (n > dbMaxKeyLength) dbThrowTextDamage();  // no stored key is longer
        std::memcpy(out, dbStringPage::checkedText(p, i), n);
        return n;
    }
    // The walks compare texts of every page they take a count from.
    static int checkedCount(dbDatabase* db, const byte* p, bool internal) {
        return dbStringPage::checkedForReading(db, p, internal);
    }
    static bool countWithin(const byte*, bool, int&) { return false; }
    static constexpr bool scalar = false;
};

// Calls f with the traits object of the key type (0..5).
template <class F>
decltype(auto) dbWithKeyTraits(int keyType, F&& f) {
    switch (keyType) {
        case dbObjectType:
            return f(dbScalarKeys<uint32_t>());
        case dbBoolType:
            return f(dbScalarKeys<int8_t>());
        case dbIntType:
            return f(dbScalarKeys<int32_t>());
        case dbLongType:
            return f(dbScalarKeys<int64_t>());
        case dbRealType:
            return f(dbScalarKeys<double>());
        default:
            return f(dbStringKeys());
    }
}
