// dbHash64: the 64-bit hash of stored bytes that page 0's commit trailer
// keeps (store/header.h). It is XXH64, so its values are part of the file
// format: they must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dbHashDetail {

constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t prime3 = 0x165667B19E3779F9ull;
constexpr uint64_t prime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t prime5 = 0x27D4EB2F165667C5ull;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t read64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, 8);  // the engine runs on little-endian hosts only
    return v;
}
inline uint32_t read32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint64_t round(uint64_t acc, uint64_t input) { return rotl(acc + input * prime2, 31) * prime1; }
inline uint64_t merge(uint64_t acc, uint64_t v) { return (acc ^ round(0, v)) * prime1 + prime4; }

}  // namespace dbHashDetail

// The hash of n bytes at data, started from seed; a hash of several pieces
// passes the result of each piece as the seed of the next.
inline uint64_t dbHash64(const void* data, size_t n, uint64_t seed) {
    using namespace dbHashDetail;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + n;
    uint64_t h;
    if (n >= 32) {
        uint64_t v1 = seed + prime1 + prime2, v2 = seed + prime2, v3 = seed, v4 = seed - prime1;
        for (const unsigned char* limit = end - 32; p <= limit; p += 32) {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge(merge(merge(merge(h, v1), v2), v3), v4);
    } else {
        h = seed + prime5;
    }
    h += uint64_t(n);
    for (; p + 8 <= end; p += 8) h = rotl(h ^ round(0, read64(p)), 27) * prime1 + prime4;
    if (p + 4 <= end) {
        h = rotl(h ^ (uint64_t(read32(p)) * prime1), 23) * prime2 + prime3;
        p += 4;
    }
    for (; p < end; p++) h = rotl(h ^ (uint64_t(*p) * prime5), 11) * prime1;
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}
