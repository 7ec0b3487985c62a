#include "pool/pagepool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

#include "os/file.h"

dbPagePool::~dbPagePool() { close(); }

namespace {

constexpr size_t hugePageSize = size_t(2) << 20;

}  // namespace

// The frames are reached at random: on huge pages of the system where it
// offers them, a pool of any size takes few TLB entries. The block is
// aligned to a huge page so that all of it can be.
byte* dbPagePool::mapFrames(size_t size) {
    size_t span = size + (size >= hugePageSize ? hugePageSize : 0);
    void* mem = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(mem);
    uintptr_t aligned = span == size ? start : (start + hugePageSize - 1) & ~uintptr_t(hugePageSize - 1);
    if (aligned > start) munmap(mem, aligned - start);
    if (uintptr_t end = start + span; end > aligned + size)
        munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    if (size >= hugePageSize) madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<byte*>(aligned);
}

bool dbPagePool::open(dbFile* f, uint64_t size) {
    close();
    changes++;
    if (poolSize == 0) return false;
    file = f;
    fileSize = size;
    uint32_t nBuckets = 16384;
    while (nBuckets < poolSize) nBuckets *= 2;
    hashMask = nBuckets - 1;
    framesSize = size_t(poolSize) * dbPageSize;
    frames = mapFrames(framesSize);
    if (!frames) {
        framesSize = 0;
        return false;
    }
    hashTable = static_cast<uint32_t*>(calloc(nBuckets, sizeof(uint32_t)));
    headers = static_cast<dbPageHeader*>(calloc(size_t(poolSize) + 1, sizeof(dbPageHeader)));
    dirtyPages = static_cast<uint32_t*>(calloc(poolSize, sizeof(uint32_t)));
    if (!hashTable || !headers || !dirtyPages) {
        close();
        return false;
    }
    for (uint32_t i = 1; i <= poolSize; i++) headers[i].next = i < poolSize ? i + 1 : 0;
    freeList = 1;
    flushing = false;
    wroteBack = false;
    nDirtyPages = 0;
    return true;
}

void dbPagePool::close() {
    if (frames) munmap(frames, framesSize);
    ::free(hashTable);
    ::free(headers);
    ::free(dirtyPages);
    frames = nullptr;
    framesSize = 0;
    hashTable = nullptr;
    headers = nullptr;
    dirtyPages = nullptr;
    nDirtyPages = 0;
    freeList = 0;
    flushing = false;
}

uint32_t dbPagePool::lookup(offs_t pos) const {
    if (!headers) return 0;
    for (uint32_t i = hashTable[(pos >> 12) & hashMask]; i != 0; i = headers[i].hashNext) {
        if (headers[i].filePos == pos) return i;
    }
    return 0;
}

void dbPagePool::removeDirty(uint32_t i) {
    uint32_t slot = headers[i].dirtyIndex;
    uint32_t last = dirtyPages[--nDirtyPages];
    dirtyPages[slot] = last;
    headers[last].dirtyIndex = slot;
}

void dbPagePool::removeFromHash(uint32_t i) {
    uint32_t* link = &hashTable[(headers[i].filePos >> 12) & hashMask];
    while (*link != i) link = &headers[*link].hashNext;
    *link = headers[i].hashNext;
    headers[i].hashNext = 0;
}

// Writes the dirty victim at the LRU tail together with the dirty pages
// that follow it both in the LRU list and in the file, in one call: pages
// released in the order of their positions (as a long store fills them)
// leave the pool as runs, not a system call each. The others of the run
// stay cached, clean, next in line for eviction.
void dbPagePool::writeVictims(uint32_t victim) {
    const byte* run[maxEvictRun];
    uint32_t members[maxEvictRun];
    offs_t start = headers[victim].filePos;
    uint32_t n = 0;
    for (uint32_t i = victim; i != 0 && n < maxEvictRun; i = headers[i].prev) {
        const dbPageHeader& h = headers[i];
        if (!(h.state & dbPageHeader::psDirty) || uint64_t(h.filePos) != uint64_t(start) + uint64_t(n) * dbPageSize)
            break;
        run[n] = frames + size_t(i - 1) * dbPageSize;
        members[n++] = i;
    }
    size_t done = 0;
    int rc = file->writePages(start, run, n, done);
    for (size_t k = 0; k < done; k++) {
        dbPageHeader& h = headers[members[k]];
        h.state &= ~dbPageHeader::psDirty;
        if (!flushing) removeDirty(members[k]);
    }
    if (done != 0) fileSize = std::max<uint64_t>(fileSize, uint64_t(start) + done * dbPageSize);
    if (rc != 0 || done == 0) errors->raiseCode(dbFileError, "Failed to write page", rc ? rc : -1);
}

// find for a page that is not cached.
byte* dbPagePool::findMiss(offs_t pos, int state) {
    uint32_t i;
    if (freeList != 0) {
        i = freeList;
        freeList = headers[i].next;
    } else {
        i = headers[0].prev;
        if (i == 0) errors->raise(dbFileError, "Page pool is exhausted: every page is fixed");
        if (headers[i].state & dbPageHeader::psDirty) {
            wroteBack = true;  // also when the write fails: some of it may have reached the file
            writeVictims(i);   // raises; the victim then stays dirty, listed and cached
        }
        removeFromHash(i);
        unlinkLru(i);
    }
    dbPageHeader& h = headers[i];
    h.accessCount = 1;
    h.state = 0;
    h.filePos = pos;
    uint32_t& bucket = hashTable[(pos >> 12) & hashMask];
    h.hashNext = bucket;
    bucket = i;
    byte* frame = frames + size_t(i - 1) * dbPageSize;
    // A page read to be written is the writer's from now on, whatever the
    // file held; one only read keeps the mark of a page the file lacks.
    const uint32_t absent = (state & dbPageHeader::psDirty) ? 0 : uint32_t(dbPageHeader::psAbsent);
    if (pos < fileSize) {
        h.state |= dbPageHeader::psRaw;
        int rc = file->read(pos, frame, dbPageSize);
        if (rc == -1) {
            memset(frame, 0, dbPageSize);
            h.state |= absent;
        } else if (rc != 0) {
            // Leave no half-read frame behind: the frame goes back to the
            // free list and the page is not cached.
            removeFromHash(i);
            h.accessCount = 0;
            h.state = 0;
            h.next = freeList;
            freeList = i;
            errors->raiseCode(dbFileError, "Failed to read page", rc);
        }
        h.state &= ~(dbPageHeader::psRaw | dbPageHeader::psReserved);
    } else {
        memset(frame, 0, dbPageSize);
        h.state |= absent;
    }
    if (state & dbPageHeader::psDirty) addDirty(i);
    return frame;
}

const byte* dbPagePool::findForRead(offs_t pos, bool& fixed) {
    // Past fileSize the pool's page is zeros whatever the file holds there.
    if (lookup(pos) == 0 && uint64_t(pos) + dbPageSize <= fileSize) {
        if (const byte* lent = file->lendPage(pos)) {
            fixed = false;
            return lent;
        }
    }
    fixed = true;
    return find(pos, 0);
}

void dbPagePool::writeDirty() {
    if (nDirtyPages != 0) {
        flushing = true;
        std::sort(dirtyPages, dirtyPages + nDirtyPages,
                  [this](uint32_t a, uint32_t b) { return headers[a].filePos < headers[b].filePos; });
        // The sorted prefix that was written is dropped from the list even if
        // a later write fails, so the list never holds a clean page twice.
        // Dirty pages at consecutive positions go to the file in one call.
        uint32_t written = 0;
        try {
            while (written < nDirtyPages) {
                const byte* run[maxWriteRun];
                uint32_t end = written;
                uint64_t start = headers[dirtyPages[written]].filePos;
                while (end < nDirtyPages && end - written < maxWriteRun) {
                    const dbPageHeader& h = headers[dirtyPages[end]];
                    if (!(h.state & dbPageHeader::psDirty) ||
                        h.filePos != start + uint64_t(end - written) * dbPageSize) {
                        break;
                    }
                    run[end - written] = frames + size_t(dirtyPages[end] - 1) * dbPageSize;
                    end++;
                }
                // A page that nobody holds becomes the most recently released
                // one once written, so the flushed pages leave the pool last,
                // the highest position last of all.
                auto release = [this](uint32_t i) {
                    if (headers[i].accessCount == 0) {
                        unlinkLru(i);
                        linkLruFront(i);
                    }
                };
                if (end == written) {  // a clean page listed: nothing to write
                    release(dirtyPages[written]);
                    written++;
                    continue;
                }
                size_t done = 0;
                int rc = file->writePages(offs_t(start), run, end - written, done);
                for (uint32_t stop = written + uint32_t(done); written < stop; written++) {
                    dbPageHeader& h = headers[dirtyPages[written]];
                    h.state &= ~dbPageHeader::psDirty;
                    fileSize = std::max<uint64_t>(fileSize, uint64_t(h.filePos) + dbPageSize);
                    release(dirtyPages[written]);
                }
                if (rc != 0) errors->raiseCode(dbFileError, "Failed to write page", rc);
            }
        } catch (...) {
            uint32_t rest = nDirtyPages - written;
            memmove(dirtyPages, dirtyPages + written, rest * sizeof(uint32_t));
            nDirtyPages = rest;
            for (uint32_t k = 0; k < rest; k++) headers[dirtyPages[k]].dirtyIndex = k;
            flushing = false;
            throw;
        }
        flushing = false;
        nDirtyPages = 0;
    }
}

void dbPagePool::flush() {
    writeDirty();
    syncFile("Failed to flush pages pool");
}

void dbPagePool::syncFile(const char* failure) {
    if (int rc = file->flush()) errors->raiseCode(dbFileError, failure, rc);
    wroteBack = false;
}

void dbPagePool::dropChanges(offs_t keepFrom, uint64_t keepTo) {
    changes++;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < nDirtyPages; k++) {
        uint32_t i = dirtyPages[k];
        dbPageHeader& h = headers[i];
        if (h.filePos >= keepFrom && h.filePos < keepTo) {
            h.dirtyIndex = kept;
            dirtyPages[kept++] = i;
        } else {
            h.state &= ~dbPageHeader::psDirty;
        }
    }
    nDirtyPages = kept;
}

void dbPagePool::forgetCached() {
    dbAssert(nDirtyPages == 0, "pagepool");
    changes++;
    for (uint32_t b = 0; b <= hashMask; b++) {
        for (uint32_t i = hashTable[b], next; i != 0; i = next) {
            dbPageHeader& h = headers[i];
            next = h.hashNext;
            if (h.accessCount == 0) {
                removeFromHash(i);
                unlinkLru(i);
                h.state = 0;
                h.next = freeList;
                freeList = i;
            } else {
                // An odd position matches no find and keeps the bucket, so
                // the frame leaves the hash normally once it is evicted.
                h.filePos |= 1;
                h.state &= ~(dbPageHeader::psChecked | dbPageHeader::psCheckedAtFix);
            }
        }
    }
}

void dbPagePool::copy(offs_t dst, offs_t src, size_t size) {
    size = (size + 3) & ~size_t(3);
    if (size == 0) return;
    // Callers pass extents of the space; one that ran past 4 GiB would wrap
    // around to page 0.
    dbAssert(uint64_t(dst) + size <= dbMaxSpace && uint64_t(src) + size <= dbMaxSpace, "pagepool");
    // Copy runs of bytes bounded by the page ends of either side; at most two
    // pages are fixed at once.
    while (size > 0) {
        size_t dOff = dst & (dbPageSize - 1), sOff = src & (dbPageSize - 1);
        size_t n = std::min({size, dbPageSize - dOff, dbPageSize - sOff});
        byte* d = find(dst - offs_t(dOff), dbPageHeader::psDirty);
        dbPageGuard dg(*this, d);
        byte* s = find(src - offs_t(sOff), 0);
        memcpy(d + dOff, s + sOff, n);
        unfix(s);
        dst += offs_t(n);
        src += offs_t(n);
        size -= n;
    }
}

void dbPagePool::write(offs_t pos, const void* src, size_t size) {
    dbAssert(uint64_t(pos) + size <= dbMaxSpace, "pagepool");
    const byte* p = static_cast<const byte*>(src);
    while (size > 0) {
        size_t off = pos & (dbPageSize - 1);
        size_t n = std::min(size, dbPageSize - off);
        byte* page = find(pos - offs_t(off), dbPageHeader::psDirty);
        memcpy(page + off, p, n);
        unfix(page);
        p += n;
        pos += offs_t(n);
        size -= n;
    }
}

unsigned dbPagePool::fixedPageCount() const {
    unsigned n = 0;
    if (headers)
        for (uint32_t i = 1; i <= poolSize; i++) n += headers[i].accessCount > 0;
    return n;
}

offs_t dbPagePool::lruOldest() const { return headers && headers[0].prev ? headers[headers[0].prev].filePos : 0; }
offs_t dbPagePool::lruNewest() const { return headers && headers[0].next ? headers[headers[0].next].filePos : 0; }

// ---- views ------------------------------------------------------------------

namespace {

// Copies size bytes starting at pos (which need not be page aligned) into
// dst; false when a page of them was not held by the file.
bool readRange(dbPagePool* pool, offs_t pos, byte* dst, size_t size) {
    dbAssert(uint64_t(pos) + size <= dbMaxSpace, "pagepool");
    bool held = true;
    while (size > 0) {
        size_t off = pos & (dbPageSize - 1);
        size_t n = std::min(size, dbPageSize - off);
        byte* page = pool->find(pos - offs_t(off), 0);
        held = held && pool->heldByFile(page);
        memcpy(dst, page + off, n);
        pool->unfix(page);
        dst += n;
        pos += offs_t(n);
        size -= n;
    }
    return held;
}

}  // namespace

byte* dbReadView::fetch(dbPagePool* p, offs_t pos) {
    reset();
    pool = p;
    size_t off = pos & (dbPageSize - 1);
    byte* pg = p->find(pos - offs_t(off), 0);
    uint32_t length;
    memcpy(&length, pg + off + 4, 4);
    if (off + length <= dbPageSize) {
        page = pg;
        bodyPtr = pg + off;
        absent = !p->heldByFile(pg);
        return bodyPtr;
    }
    p->unfix(pg);
    return fetch(p, pos, length);
}

byte* dbReadView::fetch(dbPagePool* p, offs_t pos, size_t size) {
    reset();
    pool = p;
    size_t off = pos & (dbPageSize - 1);
    if (off + size <= dbPageSize) {
        page = p->find(pos - offs_t(off), 0);
        bodyPtr = page + off;
        absent = !p->heldByFile(page);
        return bodyPtr;
    }
    byte* copy = static_cast<byte*>(malloc(size));
    if (!copy) throw std::bad_alloc();
    try {
        absent = !readRange(p, pos, copy, size);
    } catch (...) {
        ::free(copy);
        throw;
    }
    bodyPtr = copy;
    return bodyPtr;
}

void dbReadView::release() {
    if (lent) {
        lent = false;
    } else if (page) {
        dbAssert(!pool->destructed(), "pagepool");
        pool->unfix(page);
        page = nullptr;
    } else {
        ::free(bodyPtr);
    }
    bodyPtr = nullptr;
}

void dbReadView::abandon() {
    if (bodyPtr && !lent && !page) ::free(bodyPtr);
    bodyPtr = nullptr;
    page = nullptr;
    lent = false;
}

dbWriteView::~dbWriteView() {
    // A write-back that fails while an error already unwinds is dropped; the
    // transaction that owned the range is being abandoned anyway.
    try {
        reset();
    } catch (...) {}
}

byte* dbWriteView::fetch(dbPagePool* p, offs_t pos, size_t sz) {
    reset();
    pool = p;
    size_t off = pos & (dbPageSize - 1);
    if (off + sz <= dbPageSize) {
        page = p->find(pos - offs_t(off), dbPageHeader::psDirty);
        bodyPtr = page + off;
        return bodyPtr;
    }
    byte* copy = static_cast<byte*>(malloc(sz));
    if (!copy) throw std::bad_alloc();
    try {
        readRange(p, pos, copy, sz);
    } catch (...) {
        ::free(copy);
        throw;
    }
    size = sz;
    position = pos;
    bodyPtr = copy;
    return bodyPtr;
}

void dbWriteView::reset() {
    if (!bodyPtr) return;
    if (page) {
        pool->unfix(page);
        page = nullptr;
        bodyPtr = nullptr;
        return;
    }
    byte* copy = bodyPtr;
    bodyPtr = nullptr;
    try {
        pool->write(position, copy, size);
    } catch (...) {
        ::free(copy);
        throw;
    }
    ::free(copy);
}
