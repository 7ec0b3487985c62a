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
constexpr size_t dbAllocationQuantum = 32;
constexpr size_t dbHandlesPerPage = 1024;
constexpr oid_t dbBitmapId = 3;
constexpr size_t dbBitmapPages = 4096;
constexpr oid_t dbFirstUserId = dbBitmapId + dbBitmapPages;  // 4099
constexpr uint64_t dbMaxSpace = uint64_t(1) << 32;

// Low bits of an object index entry.
constexpr offs_t dbPageObjectFlag = 1;
constexpr offs_t dbModifiedFlag = 2;
constexpr offs_t dbFreeHandleFlag = 4;
constexpr offs_t dbFlagsMask = 7;

// Kind words of stored objects that are not application objects.
constexpr uint32_t dbClassDescriptorMarker = 1;
constexpr uint32_t dbIndexRecordMarker = 2;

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

// Every stored object starts with these two words.
struct dbObjectHeader {
    uint32_t classOid;
    uint32_t size;
};
