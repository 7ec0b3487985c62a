// dbSpaceAllocator: space of the database, through the allocation bitmap of
// the working state: one bit per 32-byte quantum, in bitmap pages (oids 3
// to 4098) that are page objects copied on write like everything else.
//
// It owns where the searches resume (two cursors, one for page-sized
// requests, placed on page boundaries and found by zero bytes on 16-byte
// boundaries, one for small requests, any quantum, found a byte at a time
// through lookup tables), the hints per bitmap page (a request size in
// quanta already known to fail there; INT_MAX nothing known, 0 full), the
// reservations of allocations still in progress (a bitmap page copied while
// its bits are being set must not land on the extent being claimed) and
// the extension quantum. The storage manager holds one and calls it, with
// the page change begun (dbDatabase::beginChange).
//
// Placement, so that a commit writes few pages and they lie together:
//  - small records (up to smallRecord bytes) fill the page the last one went
//    to, the open page, before another is opened, and a page is opened only
//    when a quarter of it is free (roomyQuanta): the holes copy on write
//    leaves in crowded pages would scatter one transaction's records over as
//    many pages. Only when no page of the space is roomy do the holes take
//    small records, before the space grows;
//  - a page object copied on write (a bitmap page, a B-tree page) goes to a
//    free page just after the open page when one is there (within nearPages,
//    on the same bitmap page), so that it goes out with the records in one
//    write and its claim changes a bitmap page the transaction copies anyway;
//  - everything else as the cursors find it, first fit.
//
// What it keeps true:
//  1. An allocation takes only space the working bitmap marks free, which
//     the committed state holds free too: space the transaction releases
//     from the committed state stays marked until commit releases it
//     (dbDatabase::releaseSpace), so nothing committed is ever written.
//  2. The working size never reaches beyond what the bitmap covers; the
//     bitmap grows first (extendBitmap), the size with it.
//  3. The last reservedSpace bytes of the space take only copies of bitmap
//     pages, and only when the rest is full. Deallocation, collection and
//     the commit that releases what they freed need new space for nothing
//     else, so a full database can always be shrunk. A transaction copies
//     each bitmap page at most once, and nothing but bitmap pages ever lives
//     in the reserve, so it needs room for two copies of every bitmap page
//     (the committed one and the transaction's): 2 x 4096 pages, and the
//     last page of the space is never usable.
//  4. An error after an allocation began to change the bitmap or an
//     object's entry breaks the state (dbStoreState), so that the bitmap
//     half set is never committed.
// Errors are raised (class 5 when the space is exhausted, class 3 for a
// bitmap or size that is damaged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "pool/pagepool.h"
#include "store/gcschedule.h"
#include "store/objectindex.h"
#include "store/rootpage.h"
#include "store/state.h"

class dbSpaceAllocator {
public:
    static constexpr uint64_t reservedSpace = 33 << 20;

    struct Cursor {
        oid_t page;
        uint32_t offset;
    };

    // Raises std::bad_alloc.
    dbSpaceAllocator(dbPagePool& pool, dbRootPage& roots, dbObjectIndex& index, dbGcSchedule& gc, dbStoreState& state,
                     const dbErrorReporter& errors, unsigned extensionQuantum);
    dbSpaceAllocator(const dbSpaceAllocator&) = delete;
    dbSpaceAllocator& operator=(const dbSpaceAllocator&) = delete;

    // Open and recovery: the cursors at the start, nothing known of the
    // bitmap pages.
    void reset();
    // Rollback: the cursors at the start.
    void rewindCursors() {
        objectCursor = pageCursor = Cursor{dbBitmapId, 0};
        openPage = 0;
    }

    // An extent of at least size bytes in whole quanta, page aligned when
    // size is a multiple of a page. With an oid, the object it names is
    // copied there and its entry moved (copy on write of a page object or a
    // record; a bitmap page may then take the reserve).
    offs_t allocate(size_t size, oid_t oid = 0);
    // For compaction: an extent of at least size bytes that ends at or
    // before end, found first fit from the start, with the object of oid
    // moved there as allocate does; 0 when there is none. The space never
    // grows, and nothing counts towards a collection.
    offs_t allocateBelow(size_t size, oid_t oid, uint64_t end);
    // Marks the extent free in the working bitmap.
    void free(offs_t pos, size_t size);
    // Copies into the transaction the bitmap pages that describe the extent,
    // so that a later free of it needs no new space.
    void cloneBitmap(offs_t pos, size_t size);
    // Raises the working size to end (class 5 at the end of the space).
    void extend(uint64_t end);
    // The bitmap page page (an oid 3 .. 4098) made writable in the
    // transaction, copied on its first write.
    byte* updateBitmapPage(dbWriteView& view, oid_t page);

    // For tests.
    Cursor objectSearchCursor() const { return objectCursor; }
    Cursor pageSearchCursor() const { return pageCursor; }
    int availableSpaceHint(oid_t bitmapPage) const { return hints[bitmapPage]; }
    offs_t openRecordPage() const { return openPage; }

    static constexpr uint64_t smallRecord = 1024;
    static constexpr uint64_t roomyQuanta = 32;
    static constexpr uint32_t nearPages = 32;

private:
    // One allocation under way: its size in bytes and quanta, whether it is
    // placed on page boundaries, whether it takes only a roomy page or the
    // open one, the oid whose object moves to it (0 none), where its extent
    // must end, and the working root it extends (which stays the same while
    // an allocation runs).
    struct Request {
        uint64_t size;
        uint64_t quanta;
        bool pageMode;
        bool roomy;
        oid_t oid;
        uint64_t spaceEnd;
        dbRoot& working;
    };
    // A free run the search found, ending in byte byteOffset of bitmap page
    // page: quantaBefore of its quanta lie in the bytes before, or it lies
    // inside the byte from bit bitInByte (-1 when not). bitmapEntry is the
    // page's entry as the search read it.
    struct Run {
        offs_t pos;
        oid_t page;
        uint32_t byteOffset;
        uint32_t quantaBefore;
        int bitInByte;
        offs_t bitmapEntry;
    };
    // Keeps an extent on the reservation chain for the guard's lifetime, also
    // when an error unwinds the allocation.
    struct Reservation {
        offs_t pos;
        uint64_t size;
        Reservation* next;
    };
    class ReservationGuard {
    public:
        ReservationGuard(Reservation*& chain, offs_t pos, uint64_t size) : chain(chain), entry{pos, size, chain} {
            chain = &entry;
        }
        ~ReservationGuard() { chain = entry.next; }
        ReservationGuard(const ReservationGuard&) = delete;
        ReservationGuard& operator=(const ReservationGuard&) = delete;

    private:
        Reservation*& chain;
        Reservation entry;
    };

    // Searches bitmap pages startPage .. endPage - 1 for a run, from
    // startOffset of the first; claims and returns it, or 0 when there is
    // none, with tailRun the free quanta at the end of the last page.
    offs_t search(const Request& request, oid_t startPage, uint32_t startOffset, oid_t endPage, uint32_t& tailRun);
    // Takes the run: the cursors, the size, the object moved, the bits set.
    // searched is the bitmap page the search holds fixed, released or
    // written here.
    offs_t claim(const Request& request, const Run& run, dbPageGuard& searched);
    // The first free page among the nearPages after the open page, on its
    // bitmap page, claimed for a page object; 0 when there is none.
    offs_t placeNearOpenPage(const Request& request);
    // Whether the page holding quantum q (on bitmap page bm, whose first
    // quantum is base) may take a small record: the open page, or roomy.
    bool mayOpen(const byte* bm, uint64_t base, uint64_t q) const;
    // Grows the bitmap at the end of the space for the request, whose run
    // begins with the tailRun free quanta at the end of the last page; 0
    // when the extension does not fit before spaceEnd.
    offs_t extendBitmap(const Request& request, uint32_t tailRun);
    // Sets nQuanta bits ending just before byte endByte of bitmap page page,
    // walking back into earlier pages as needed.
    void setBitsBackward(oid_t page, uint32_t endByte, uint64_t nQuanta);
    void moveObject(oid_t oid, offs_t newPos, size_t size);
    // The working entry of oid, read with the allocator's own pool and roots
    // (one indirection less in the search loop than through the index).
    offs_t entryOf(oid_t oid) { return dbObjectIndex::read(pool, roots.working(), oid); }
    // Raises the size of the working root w to end.
    void extend(dbRoot& w, uint64_t end) {
        if (end >= dbMaxSpace) errors.raise(dbOutOfSpace, "Out of memory");
        if (w.size < end) w.size = offs_t(end);
    }
    bool overlapsReservation(uint64_t pos, uint64_t size) const;

    dbPagePool& pool;
    dbRootPage& roots;
    dbObjectIndex& index;
    dbGcSchedule& gc;
    dbStoreState& state;
    const dbErrorReporter& errors;
    const unsigned extensionQuantum;
    Cursor objectCursor{dbBitmapId, 0};
    Cursor pageCursor{dbBitmapId, 0};
    Reservation* reservations = nullptr;
    offs_t openPage = 0;           // the page of the last small record, 0 none
    std::unique_ptr<int[]> hints;  // per bitmap page oid
    // Per bitmap page oid: a search from its start found no roomy page there
    // (cleared when space there is freed).
    std::unique_ptr<bool[]> crowded;
};
