// The commit trailer of page 0: reading, writing and checking it against
// the file.
#include "store/header.h"

#include <cstring>

#include "os/file.h"

namespace {

// Covers bytes 0 to 503, header included, so any later change to a header field, curr among them,
// makes the trailer unreadable.
uint64_t selfHash(const byte* page0) { return dbHash64(page0, dbCommitTrailer::selfHashAt, dbCommitTrailer::seed); }

// Copies because fields need not be aligned for their type: the content hash is 8 bytes wide at
// offset 100.
template <class T>
T load(const byte* page0, size_t at) {
    T v;
    memcpy(&v, page0 + at, sizeof v);
    return v;
}

template <class T>
void store(byte* page0, size_t at, T v) {
    memcpy(page0 + at, &v, sizeof v);
}

}  // namespace

bool dbCommitTrailer::read(const void* page, dbCommitTrailer& out) {
    const byte* p = static_cast<const byte*>(page);
    if (load<uint32_t>(p, magicAt) != magic) return false;
    uint32_t n = load<uint32_t>(p, countAt);
    // The count is bounded before the loop below uses it to index the 49 slots of out.extents.
    if (n > maxExtents || load<uint64_t>(p, selfHashAt) != selfHash(p)) return false;
    dbHeader h;
    memcpy(&h, p, sizeof h);
    if (h.curr != 0 && h.curr != 1) return false;
    uint64_t spaceEnd = h.root[h.curr].size, listed = 0;
    for (uint32_t i = 0; i < n; i++) {
        dbCommitExtent e = load<dbCommitExtent>(p, extentsAt + i * sizeof(dbCommitExtent));
        listed += e.size;
        // The sum is taken in 64 bits so that it cannot wrap; an extent ending exactly at spaceEnd
        // passes.
        if (uint64_t(e.pos) + e.size > spaceEnd || listed > maxListedBytes) return false;
        out.extents[i] = e;
    }
    // Set only once every extent has passed; on a false return out.extents may already be partly
    // overwritten.
    out.count = n;
    out.contentHash = load<uint64_t>(p, contentHashAt);
    return true;
}

void dbCommitTrailer::write(void* page) const {
    byte* p = static_cast<byte*>(page);
    // Zeroes unused extent slots too, since the self hash covers them.
    clear(p);
    store(p, magicAt, magic);
    store(p, countAt, count);
    store(p, contentHashAt, contentHash);
    for (uint32_t i = 0; i < count; i++) store(p, extentsAt + i * sizeof(dbCommitExtent), extents[i]);
    // Must come last, as it hashes everything stored above.
    store(p, selfHashAt, selfHash(p));
}

void dbCommitTrailer::clear(void* page) { memset(static_cast<byte*>(page) + magicAt, 0, sectorSize - magicAt); }

dbCommitVerdict dbCheckCommitTrailer(const void* page0, dbFile& file) {
    dbCommitTrailer t;
    if (!dbCommitTrailer::read(page0, t)) return dbCommitVerdict::none;
    // Whole pages, read as the page pool will read them once the database
    // is open: a page the file holds only in part (a write cut short at its
    // end) reads as zeros.
    alignas(16) byte page[dbPageSize];
    // No page start has this value, so the first piece always reads; later pieces in the same page
    // reuse the buffer.
    uint64_t cached = UINT64_MAX;
    uint64_t hash;
    bool read = dbHashExtents(
        t.extents, t.count,
        [&](offs_t pos, size_t) -> const byte* {
            offs_t start = dbPageStart(pos);
            if (cached != start) {
                int rc = file.read(start, page, dbPageSize);
                if (rc == -1) memset(page, 0, dbPageSize);
                else if (rc != 0) return nullptr;
                cached = start;
            }
            // Valid only until the next call, which suffices because dbHashExtents hashes each
            // piece before asking for another.
            return page + dbPageOffset(pos);
        },
        hash);
    if (!read) return dbCommitVerdict::unreadable;
    return hash == t.contentHash ? dbCommitVerdict::held : dbCommitVerdict::lost;
}

dbCommitVerdict dbDecideCommittedRoot(dbHeader& page0, dbFile& file, bool takeNamedRoot) {
    if (!page0.isValid() || !page0.dirty) return dbCommitVerdict::none;
    dbCommitVerdict verdict = dbCheckCommitTrailer(&page0, file);
    // Turns 0 into 1 and 1 into 0, in the caller's buffer only; the file is not written.
    if (verdict == dbCommitVerdict::lost && !takeNamedRoot) page0.curr = 1 - page0.curr;
    return verdict;
}
