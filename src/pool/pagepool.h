// dbPagePool: the cache of 4096-byte pages of the database file.
//
// Every access to stored data except page 0 goes through the pool: a caller
// fixes a page (find), works on its bytes, and unfixes it. Pages fixed for
// writing become dirty and are written back when their frame is reused or at
// flush, in ascending file position. Replacement takes the least recently
// released page. Pages at or beyond fileSize start as zeros without a read.
//
// The pool has no lock: every caller holds the owning database's lock.
// Errors are raised through the reporter it is given (class 3); after one
// the pool stays usable: no frame is left half read, nothing stays pinned.
//
// dbReadView and dbWriteView make a stored range that may cross pages
// contiguous: a range inside one page keeps that page fixed, a longer one is
// a private copy (written back by dbWriteView::reset).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/types.h"

class dbFile;

struct dbPageHeader {
    // psChecked: the layer above has checked the bytes of the page as they
    // are now (see dbPagePool::setChecked); psCheckedAtFix: they were checked
    // when the page was last fixed for writing; psAbsent: the file did not
    // hold the page when it was read (it lies past the end, or another
    // process cut the file short), so its zeros are not the file's, until
    // the page is written to.
    enum State : uint32_t { psDirty = 1, psRaw = 2, psReserved = 4, psChecked = 8, psCheckedAtFix = 16, psAbsent = 32 };
    uint32_t next;
    uint32_t prev;
    uint32_t hashNext;
    uint32_t accessCount;
    offs_t filePos;
    uint32_t dirtyIndex;
    uint32_t state;
};

class dbPagePool {
public:
    // Fewest frames the engine works with; smaller non-zero sizes are raised
    // to it, since a B-tree operation holds pages along its whole path.
    static constexpr unsigned minPoolSize = 64;

    dbPagePool() = default;
    ~dbPagePool();
    dbPagePool(const dbPagePool&) = delete;
    dbPagePool& operator=(const dbPagePool&) = delete;

    // The reporter of the pool's failures, which must outlive the pool, and
    // the number of frames the next open makes.
    void configure(const dbErrorReporter& reporter, unsigned nPages) {
        errors = &reporter;
        poolSize = nPages;
    }
    unsigned size() const { return poolSize; }

    bool open(dbFile* file, uint64_t fileSize);
    void close();
    bool destructed() const { return headers == nullptr; }

    // The hit path of find and all of unfix are inline: they run for every
    // stored access; a miss goes to findMiss.
    byte* find(offs_t pos, int state = 0) {
        dbAssert((pos & (dbPageSize - 1)) == 0, "pagepool");
        if (state & dbPageHeader::psDirty) changes++;
        for (uint32_t i = hashTable[(pos >> 12) & hashMask]; i != 0; i = headers[i].hashNext) {
            dbPageHeader& h = headers[i];
            if (h.filePos != pos) continue;
            if (h.accessCount++ == 0) {
                unlinkLru(i);
            } else {
                dbAssert((h.state & dbPageHeader::psRaw) == 0, "pagepool");
            }
            if (state & dbPageHeader::psDirty) {
                if (!(h.state & dbPageHeader::psDirty)) addDirty(i);
                h.state =
                    (h.state & ~(dbPageHeader::psChecked | dbPageHeader::psCheckedAtFix | dbPageHeader::psAbsent)) |
                    ((h.state & dbPageHeader::psChecked) ? uint32_t(dbPageHeader::psCheckedAtFix) : 0u);
            }
            return frames + size_t(i - 1) * dbPageSize;
        }
        return findMiss(pos, state);
    }
    // For a read that fixes nothing: the cached page when there is one,
    // fixed as by find (fixed = true); else the page the file lends in place
    // (fixed = false), which must only be read; else the page read into a
    // frame as find does.
    const byte* findForRead(offs_t pos, bool& fixed);
    void unfix(const void* addr) {
        uint32_t i = frameOf(addr);
        dbPageHeader& h = headers[i];
        dbAssert(h.accessCount > 0, "pagepool");
        if (--h.accessCount == 0) linkLruFront(i);
    }
    // Marks a page the caller holds fixed as changed, as a find with
    // psDirty would.
    void markDirty(const void* addr) {
        uint32_t i = frameOf(addr);
        dbPageHeader& h = headers[i];
        dbAssert(h.accessCount > 0, "pagepool");
        changes++;
        if (!(h.state & dbPageHeader::psDirty)) addDirty(i);
        h.state &= ~(dbPageHeader::psChecked | dbPageHeader::psCheckedAtFix | dbPageHeader::psAbsent);
    }
    // A mark for the layer above on a page it has fixed: set once it has
    // checked the page's bytes (the B-tree the texts of a string page), so
    // that later readers of the page need not check them again. The mark
    // goes when the page is fixed for writing or read anew from the file.
    bool isChecked(const void* page) const { return (headerOf(page).state & dbPageHeader::psChecked) != 0; }
    // For a page just fixed for writing, before anything was written to it:
    // whether it carried the mark at that fix.
    bool wasCheckedAtFix(const void* page) const { return (headerOf(page).state & dbPageHeader::psCheckedAtFix) != 0; }
    void setChecked(const void* page) { headerOf(page).state |= dbPageHeader::psChecked; }
    // False for a page the file did not hold when it was read (psAbsent).
    bool heldByFile(const void* page) const { return !(headerOf(page).state & dbPageHeader::psAbsent); }
    // Grows whenever the bytes the pool serves may change: a page fixed for
    // writing, dropped changes, another file. A reader that keeps a copy of a
    // page between calls compares it to know whether the copy is current.
    uint64_t changeCount() const { return changes; }
    // Writes every dirty page, in ascending position (runs of consecutive
    // pages with one call), and leaves them clean; flushes nothing.
    void writeDirty();
    // writeDirty, then flushes the file. Raises class 3 on failure.
    void flush();
    // Flushes the file, for the owner's writes beside the pool (page 0);
    // raises class 3 with the given message on failure. Every flush of the
    // file while the pool is open goes through the pool, which knows then
    // that what it wrote back is on the disk.
    void syncFile(const char* failure);
    // True when a dirty page was written to make room for another since the
    // file was last flushed: bytes reached the file that no sorted write of
    // the owner accounts for.
    bool wroteBackSinceFlush() const { return wroteBack; }
    // Calls f(position) for every dirty page, in no particular order.
    template <class F>
    void forEachDirtyPage(F&& f) const {
        for (uint32_t k = 0; k < nDirtyPages; k++) {
            const dbPageHeader& h = headers[dirtyPages[k]];
            if (h.state & dbPageHeader::psDirty) f(h.filePos);
        }
    }
    // Forgets the changes of every dirty page outside [keepFrom, keepTo):
    // those pages stay cached as they are but count as clean, so neither a
    // flush nor their replacement writes them. For rollback, whose
    // transaction wrote only space the committed state holds free, apart
    // from the working index copy that must still reach the file.
    void dropChanges(offs_t keepFrom, uint64_t keepTo);
    // Forgets every cached page of a pool without dirty pages (a reader that
    // moves to a later commit): the next find reads the file again. A page
    // held fixed stays with its holder and is never found again.
    void forgetCached();
    void copy(offs_t dst, offs_t src, size_t size);
    void write(offs_t pos, const void* src, size_t size);

    uint64_t getFileSize() const { return fileSize; }
    void setFileSize(uint64_t size) { fileSize = size; }
    dbFile* getFile() const { return file; }

    // For tests and statistics.
    unsigned dirtyPageCount() const { return nDirtyPages; }
    unsigned fixedPageCount() const;
    bool isCached(offs_t pos) const { return lookup(pos) != 0; }
    // Header index of the page at the least / most recently released end of
    // the LRU list (0 = list empty), and its file position.
    offs_t lruOldest() const;
    offs_t lruNewest() const;

private:
    static constexpr uint32_t maxWriteRun = 256;  // pages per file call in flush
    static constexpr uint32_t maxEvictRun = 32;   // pages per file call in eviction

    uint32_t lookup(offs_t pos) const;
    // The header index of the frame that holds page (an address inside it).
    uint32_t frameOf(const void* page) const { return uint32_t((static_cast<const byte*>(page) - frames) >> 12) + 1; }
    dbPageHeader& headerOf(const void* page) const { return headers[frameOf(page)]; }
    static byte* mapFrames(size_t size);
    byte* findMiss(offs_t pos, int state);
    void unlinkLru(uint32_t i) {
        dbPageHeader& h = headers[i];
        headers[h.next].prev = h.prev;
        headers[h.prev].next = h.next;
        h.next = h.prev = 0;
    }
    void linkLruFront(uint32_t i) {
        dbPageHeader& h = headers[i];
        h.next = headers[0].next;
        h.prev = 0;
        headers[h.next].prev = i;
        headers[0].next = i;
    }
    void addDirty(uint32_t i) {
        headers[i].dirtyIndex = nDirtyPages;
        dirtyPages[nDirtyPages++] = i;
        headers[i].state |= dbPageHeader::psDirty;
    }
    void removeDirty(uint32_t i);
    void removeFromHash(uint32_t i);
    void writeVictims(uint32_t victim);  // raises "Failed to write page"

    dbPageHeader* headers = nullptr;
    uint32_t* hashTable = nullptr;
    uint32_t freeList = 0;
    dbFile* file = nullptr;
    const dbErrorReporter* errors = nullptr;
    uint32_t hashMask = 0;
    unsigned poolSize = 0;
    byte* frames = nullptr;
    size_t framesSize = 0;
    // 64 bits wide: once the last page of the space is written, the end of
    // the file is 4 GiB, which a position cannot hold.
    uint64_t fileSize = 0;
    bool flushing = false;
    bool wroteBack = false;
    uint32_t nDirtyPages = 0;
    uint32_t* dirtyPages = nullptr;  // header indices
    uint64_t changes = 0;
};

class dbReadView {
public:
    dbReadView() = default;
    ~dbReadView() { reset(); }
    dbReadView(const dbReadView&) = delete;
    dbReadView& operator=(const dbReadView&) = delete;
    // Takes over what another view holds (the other is left empty).
    dbReadView& operator=(dbReadView&& other) noexcept {
        if (this != &other) {
            reset();
            pool = other.pool;
            bodyPtr = other.bodyPtr;
            page = other.page;
            lent = other.lent;
            absent = other.absent;
            other.bodyPtr = other.page = nullptr;
            other.lent = other.absent = false;
        }
        return *this;
    }

    // Makes the record at pos readable; its length is the word at offset 4.
    byte* fetch(dbPagePool* pool, offs_t pos);
    // Makes size bytes at pos readable (for ranges without a record header).
    byte* fetch(dbPagePool* pool, offs_t pos, size_t size);
    // Takes over a page the caller fixed; the body starts at offset in it.
    byte* adopt(dbPagePool* p, byte* fixedPage, size_t offset) {
        reset();
        pool = p;
        page = fixedPage;
        bodyPtr = fixedPage + offset;
        return bodyPtr;
    }
    // Shows a body inside a page the file lent (findForRead), which needs
    // no release. The body is read only.
    byte* lend(const byte* body) {
        reset();
        bodyPtr = const_cast<byte*>(body);
        lent = true;
        return bodyPtr;
    }
    // Takes over a copy of a range made with std::malloc, freed at reset.
    byte* own(byte* copy) {
        reset();
        bodyPtr = copy;
        return bodyPtr;
    }
    void reset() {
        absent = false;
        if (bodyPtr) release();
    }
    // Lets go of the range without giving a page back to the pool: for a
    // forked child's copy of a database, whose pool is never used again.
    void abandon();
    byte* body() const { return bodyPtr; }
    bool holdsPage() const { return page != nullptr; }
    // True when a page of the range was one the file did not hold (see
    // dbPagePool::heldByFile): the range reads zeros there that nothing
    // wrote.
    bool lacksFilePages() const { return absent; }

private:
    void release();

    dbPagePool* pool = nullptr;
    byte* bodyPtr = nullptr;
    byte* page = nullptr;
    bool lent = false;
    bool absent = false;
};

class dbWriteView {
public:
    dbWriteView() = default;
    ~dbWriteView();
    dbWriteView(const dbWriteView&) = delete;
    dbWriteView& operator=(const dbWriteView&) = delete;

    byte* fetch(dbPagePool* pool, offs_t pos, size_t size);
    void reset();
    byte* body() const { return bodyPtr; }

private:
    dbPagePool* pool = nullptr;
    byte* bodyPtr = nullptr;
    byte* page = nullptr;
    size_t size = 0;
    offs_t position = 0;
};

// Scope guard for a page fixed with find.
class dbPageGuard {
public:
    dbPageGuard(dbPagePool& pool, byte* page) : pool(&pool), page(page) {}
    ~dbPageGuard() {
        if (page) pool->unfix(page);
    }
    dbPageGuard(const dbPageGuard&) = delete;
    dbPageGuard& operator=(const dbPageGuard&) = delete;
    byte* get() const { return page; }
    void release() {
        if (page) pool->unfix(page);
        page = nullptr;
    }
    // Holds another page instead (null: none).
    void reset(byte* other) {
        release();
        page = other;
    }

private:
    dbPagePool* pool;
    byte* page;
};
