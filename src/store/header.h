// The stored form of page 0: the database header with its two root records.
// Only the first 92 bytes are used; the rest of the page is zero. The engine
// keeps page 0 in a 4096-byte buffer and overlays dbHeader on it.
#pragma once

#include <cstdint>

#include "store/layout.h"

struct dbRoot {
    offs_t size;              // end of the used space
    offs_t index;             // this root's object index copy
    offs_t shadowIndex;       // the other copy
    uint32_t indexSize;       // capacity of index, in entries
    uint32_t shadowIndexSize; // capacity of shadowIndex
    uint32_t indexUsed;       // next never-used oid
    oid_t freeList;           // head of the free oid chain
    oid_t bitmapEnd;          // oid after the last bitmap page
    oid_t rootObject;
    oid_t classDescList;      // newest class descriptor

    // Takes the state of another root, leaving the index copies as they are.
    void takeStateOf(const dbRoot& r) {
        size = r.size;
        indexUsed = r.indexUsed;
        freeList = r.freeList;
        bitmapEnd = r.bitmapEnd;
        rootObject = r.rootObject;
        classDescList = r.classDescList;
    }
};
static_assert(sizeof(dbRoot) == 40);

struct dbHeader {
    int32_t curr;        // which root is committed
    int32_t dirty;       // changed since the last clean close
    int32_t initialized; // creation completed
    dbRoot root[2];

    // The validity check open applies before trusting page 0.
    bool isValid() const {
        if (initialized != 1 || (dirty != 0 && dirty != 1) || (curr != 0 && curr != 1)) return false;
        const dbRoot& r = root[curr];
        return r.size > r.index && r.size > r.shadowIndex &&
               uint64_t(r.size) > 4 * (uint64_t(r.indexSize) + r.shadowIndexSize) && r.indexUsed <= r.indexSize &&
               r.indexUsed >= dbFirstUserId && r.bitmapEnd > dbBitmapId;
    }

    // Beyond the validity check: a root whose fields could lead a reader out
    // of bounds (damage, not an interrupted creation).
    static bool isSound(const dbRoot& r) {
        auto aligned = [](uint64_t v) { return v % dbPageSize == 0; };
        return r.bitmapEnd <= dbFirstUserId && aligned(r.index) && aligned(r.shadowIndex) && r.index != 0 &&
               r.shadowIndex != 0 && r.indexSize % dbHandlesPerPage == 0 && r.shadowIndexSize % dbHandlesPerPage == 0 &&
               uint64_t(r.index) + 4 * uint64_t(r.indexSize) <= r.size &&
               uint64_t(r.shadowIndex) + 4 * uint64_t(r.shadowIndexSize) <= r.size && r.indexUsed <= r.indexSize &&
               r.indexUsed <= r.shadowIndexSize && r.indexUsed >= dbFirstUserId && r.freeList < r.indexUsed &&
               r.classDescList < r.indexUsed && (r.freeList == 0 || r.freeList >= dbFirstUserId) &&
               (r.classDescList == 0 || r.classDescList >= dbFirstUserId) &&
               uint64_t(r.bitmapEnd - dbBitmapId) * dbBytesPerBitmapPage >= r.size;
    }
};
static_assert(sizeof(dbHeader) == 92);
