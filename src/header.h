// The stored form of page 0: the database header with its two root records.
// Only the first 92 bytes are used; the rest of the page is zero. The engine
// keeps page 0 in a 4096-byte buffer and overlays dbHeader on it.
#pragma once

#include <cstdint>

#include "dbtypes.h"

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
};
static_assert(sizeof(dbHeader) == 92);
