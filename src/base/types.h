// Basic types and constants of the storage engine, shared by every component.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "stored formats are little-endian and are overlaid on memory directly");

using oid_t = uint32_t;   // slot number in the object index; 0 = no object
using offs_t = uint32_t;  // byte position in the database space (at most 4 GiB)
using byte = uint8_t;

constexpr size_t dbPageSize = 4096;
constexpr uint64_t dbMaxSpace = uint64_t(1) << 32;

// The page that holds a byte position, and the byte's place in it.
constexpr offs_t dbPageStart(offs_t pos) { return pos & ~offs_t(dbPageSize - 1); }
constexpr size_t dbPageOffset(offs_t pos) { return pos & (dbPageSize - 1); }

// Type codes shared by record values and index keys.
enum dbTypeCode : int {
    dbObjectType = 0,
    dbBoolType = 1,
    dbIntType = 2,
    dbLongType = 3,
    dbRealType = 4,
    dbStringType = 5,
    dbArrayType = 6,
    dbMapType = 7,
};
