// The layout of the database space: the facts the storage manager and the
// layers above it share about the object index, the allocation bitmap and
// the stored objects. The header page is in header.h, B-tree pages are in
// btree/page.h, records in objects/record.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

// ---- object index -----------------------------------------------------------

constexpr size_t dbHandlesPerPage = dbPageSize / 4;  // 1024 entries of 4 bytes
// oids 1 and 2 are never handed out; 3 to 4098 are the bitmap pages.
constexpr oid_t dbBitmapId = 3;
constexpr size_t dbBitmapPages = 4096;
constexpr oid_t dbFirstUserId = dbBitmapId + dbBitmapPages;  // 4099

// Low bits of an object index entry.
constexpr offs_t dbPageObjectFlag = 1;
constexpr offs_t dbModifiedFlag = 2;
constexpr offs_t dbFreeHandleFlag = 4;
constexpr offs_t dbFlagsMask = 7;

// One entry of an object index, as stored: the position of the object with
// the flags in its three low bits (positions are multiples of 32), 0 for an
// oid handed out but never stored, or, with the free flag, the next oid of
// the free chain shifted by three.
struct dbIndexEntry {
    offs_t word;

    constexpr offs_t pos() const { return word & ~dbFlagsMask; }
    constexpr offs_t page() const { return dbPageStart(word); }
    constexpr bool isFree() const { return (word & dbFreeHandleFlag) != 0; }
    constexpr bool isModified() const { return (word & dbModifiedFlag) != 0; }
    // Handed out, never stored.
    constexpr bool isUnstored() const { return word == 0; }
    // A stored record: neither free nor a page object nor unstored.
    constexpr bool isRecord() const { return word != 0 && !(word & (dbFreeHandleFlag | dbPageObjectFlag)); }
    // A live page object (a bitmap or B-tree page).
    constexpr bool isPage() const { return (word & (dbPageObjectFlag | dbFreeHandleFlag)) == dbPageObjectFlag; }
    constexpr oid_t nextFree() const { return word >> 3; }

    static constexpr dbIndexEntry freeLink(oid_t next) { return {(next << 3) | dbFreeHandleFlag}; }
    // A record or page placed in the running transaction.
    static constexpr dbIndexEntry placedRecord(offs_t pos) { return {pos | dbModifiedFlag}; }
    static constexpr dbIndexEntry placedPage(offs_t pos) { return {pos | dbPageObjectFlag | dbModifiedFlag}; }
    // The same object moved to pos, placed in the running transaction.
    constexpr dbIndexEntry movedTo(offs_t pos) const { return {pos | (word & dbFlagsMask) | dbModifiedFlag}; }

    friend constexpr bool operator==(dbIndexEntry a, dbIndexEntry b) { return a.word == b.word; }
};
static_assert(sizeof(dbIndexEntry) == 4);

// ---- allocation bitmap --------------------------------------------------------

// One bit per quantum of 32 bytes, so a bitmap page covers 1 MiB of space.
constexpr size_t dbAllocationQuantum = 32;
constexpr uint64_t dbQuantaPerBitmapPage = dbPageSize * 8;                              // 32768
constexpr uint64_t dbBytesPerBitmapPage = dbQuantaPerBitmapPage * dbAllocationQuantum;  // 1048576
// What a bitmap page placed at the end of the space covers beside itself.
constexpr uint64_t dbNetCoverOfNewBitmapPage = dbBytesPerBitmapPage - dbPageSize;  // 1044480

// ---- stored objects -----------------------------------------------------------

// Every stored object starts with these two words.
struct dbObjectHeader {
    uint32_t classOid;  // or one of the markers below
    uint32_t size;
};

// Kind words of stored objects that are not application objects.
constexpr uint32_t dbClassDescriptorMarker = 1;
constexpr uint32_t dbIndexRecordMarker = 2;
