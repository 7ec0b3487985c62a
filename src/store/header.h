// The stored form of page 0: the database header with its two root records,
// and the commit trailer. The header is the first 92 bytes; the rest of the
// page is zero except for the trailer a commit that flushes once leaves in
// the rest of the first sector. The engine keeps page 0 in a 4096-byte
// buffer and overlays dbHeader on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/hash.h"
#include "store/layout.h"

class dbFile;

struct dbRoot {
    offs_t size;               // end of the used space
    offs_t index;              // this root's object index copy
    offs_t shadowIndex;        // the other copy
    uint32_t indexSize;        // capacity of index, in entries
    uint32_t shadowIndexSize;  // capacity of shadowIndex
    uint32_t indexUsed;        // next never-used oid
    oid_t freeList;            // head of the free oid chain
    oid_t bitmapEnd;           // oid after the last bitmap page
    oid_t rootObject;
    oid_t classDescList;  // newest class descriptor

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
    int32_t curr;         // which root is committed
    int32_t dirty;        // changed since the last clean close
    int32_t initialized;  // creation completed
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

// ---- commit trailer -----------------------------------------------------------

// An extent a commit wrote: position and size in bytes.
struct dbCommitExtent {
    offs_t pos;
    uint32_t size;
};

// The commit trailer. A commit that flushes once writes its pages and then
// page 0, with the root selector already switched, before its one flush; a
// crash may leave the new page 0 on the disk without some of the pages. The
// trailer lists the extents the new root depends on that the commit wrote
// and a hash of their contents, so that the next open can tell: when the
// file holds other bytes there, the commit never completed and the other
// root, which shadow paging left intact, is the committed one.
//
// It shares the first 512-byte sector with curr and the roots, so a torn
// page 0 cannot pair a new header with an old trailer, and a hash over
// header and trailer tells it from stale bytes (a writer that does not know
// the trailer leaves it behind a header it changed). Stored, little-endian:
//
//   92   magic word
//   96   number of extents, at most maxExtents
//   100  hash of the extents' contents (dbHashExtents)
//   108  the extents, position and size, 32 bits each, ascending
//   504  hash of bytes 0 to 503 of page 0
//
// The format reads no further than the header: a file with a trailer is a
// valid file for any reader, but only a reader that checks the trailer
// recovers a crash inside such a commit correctly.
struct dbCommitTrailer {
    static constexpr size_t sectorSize = 512;
    static constexpr size_t magicAt = sizeof(dbHeader);
    static constexpr size_t countAt = magicAt + 4;
    static constexpr size_t contentHashAt = countAt + 4;
    static constexpr size_t extentsAt = contentHashAt + 8;
    static constexpr size_t selfHashAt = sectorSize - 8;
    static constexpr size_t maxExtents = (selfHashAt - extentsAt) / sizeof(dbCommitExtent);  // 49
    // Bytes a trailer may list: more would cost a commit more hashing than
    // its second flush, and an open more reading than is worth.
    static constexpr uint64_t maxListedBytes = 1 << 20;
    static constexpr uint32_t magic = 0x52544356;  // "VCTR"
    static constexpr uint64_t seed = 0x76696c6e6f72;

    uint32_t count = 0;
    uint64_t contentHash = 0;
    dbCommitExtent extents[maxExtents];

    // Reads the trailer of page 0: false when there is none, that is no
    // magic word, a count or an extent out of range (beyond the committed
    // root's space, or more than maxListedBytes in all), or a hash over
    // header and trailer that does not match.
    static bool read(const void* page0, dbCommitTrailer& out);
    // Stores it behind the header in page 0; the header must be final.
    void write(void* page0) const;
    // Zeroes the trailer's bytes of page 0.
    static void clear(void* page0);
};
static_assert(dbCommitTrailer::extentsAt + dbCommitTrailer::maxExtents * sizeof(dbCommitExtent) <=
              dbCommitTrailer::selfHashAt);

// The hash of the contents of extents, in list order, fed piece by piece:
// each piece is the part of an extent within one page, so that the pool
// (page by page) and a file read give the same pieces. piece(pos, size)
// returns the address of the bytes, or null when they cannot be read
// (then the result is false).
template <class Piece>
bool dbHashExtents(const dbCommitExtent* extents, size_t n, Piece&& piece, uint64_t& hash) {
    uint64_t h = dbCommitTrailer::seed;
    for (size_t i = 0; i < n; i++) {
        uint64_t pos = extents[i].pos, end = pos + extents[i].size;
        while (pos < end) {
            uint64_t pieceEnd = std::min<uint64_t>(end, (pos & ~uint64_t(dbPageSize - 1)) + dbPageSize);
            const void* bytes = piece(offs_t(pos), size_t(pieceEnd - pos));
            if (!bytes) return false;
            h = dbHash64(bytes, size_t(pieceEnd - pos), h);
            pos = pieceEnd;
        }
    }
    hash = h;
    return true;
}

// What a file says of the commit that wrote its page 0.
enum class dbCommitVerdict {
    none,        // no trailer: page 0 names the committed root
    held,        // the file holds every listed extent as the commit wrote it
    lost,        // it does not: the other root is the committed one
    unreadable,  // a listed extent could not be read
};
// Checks the trailer of page0 (read from file) against the file.
dbCommitVerdict dbCheckCommitTrailer(const void* page0, dbFile& file);

// Which root of page 0, as the file holds it, is the committed one: the one
// open takes, rollback takes after a failure, and the verifier checks.
// page0 is the start of the whole page as read from file. A valid header
// that says dirty may carry the trailer of a commit that flushed once; when
// the file does not hold what the trailer lists, that commit did not
// happen, and page0's curr is turned to the other root, which shadow paging
// left intact. takeNamedRoot keeps the root page 0 names whatever the
// trailer says, as a reader of the format that does not know the trailer
// would (the crash tests' check of themselves). With unreadable, page0 is
// left as it was. The caller checks the header's validity again after a
// switch (lost).
dbCommitVerdict dbDecideCommittedRoot(dbHeader& page0, dbFile& file, bool takeNamedRoot = false);
