// Space allocation through the allocation bitmap (allocator.h).
#include <algorithm>
#include <climits>
#include <cstring>

#include "store/allocator.h"

namespace {

struct BitTables {
    byte low0[256], high0[256], maxRun[256], runStart[256];
    BitTables() {
        for (int b = 0; b < 256; b++) {
            int l = 0;
            while (l < 8 && !(b & (1 << l))) l++;
            int h = 0;
            while (h < 8 && !(b & (0x80 >> h))) h++;
            int best = 0, bestStart = 0, run = 0;
            for (int bit = 0; bit < 8; bit++) {
                if (b & (1 << bit)) {
                    run = 0;
                } else if (++run > best) {
                    best = run;
                    bestStart = bit - run + 1;
                }
            }
            low0[b] = byte(l);
            high0[b] = byte(h);
            maxRun[b] = byte(best);
            runStart[b] = byte(best ? bestStart : 0);
        }
    }
};
const BitTables bits;

constexpr uint64_t roundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Where ordinary extents must end, and the first bitmap page that covers the
// reserve; the last byte an extent in the reserve may reach is 2^32 - 1,
// since sizes and positions are 32 bits.
constexpr uint64_t ordinaryEnd = dbMaxSpace - dbSpaceAllocator::reservedSpace;
constexpr oid_t firstReservePage = oid_t(dbBitmapId + ordinaryEnd / dbBytesPerBitmapPage);
constexpr uint64_t reserveEnd = dbMaxSpace - 1;
static_assert(ordinaryEnd % dbBytesPerBitmapPage == 0, "the reserve starts a bitmap page");
static_assert(dbSpaceAllocator::reservedSpace - dbPageSize >= 2 * dbBitmapPages * dbPageSize,
              "room for two copies of the bitmap");

constexpr bool isBitmapPage(oid_t oid) { return oid >= dbBitmapId && oid < dbFirstUserId; }

constexpr const char* failedAllocation = "Database must be rolled back after a failed allocation";

}  // namespace

dbSpaceAllocator::dbSpaceAllocator(dbPagePool& pool, dbRootPage& roots, dbObjectIndex& index, dbGcSchedule& gc,
                                   dbStoreState& state, const dbErrorReporter& errors, unsigned extensionQuantum)
    : pool(pool),
      roots(roots),
      index(index),
      gc(gc),
      state(state),
      errors(errors),
      extensionQuantum(extensionQuantum),
      hints(new int[dbFirstUserId]),
      crowded(new bool[dbFirstUserId]) {
    reset();
}

void dbSpaceAllocator::reset() {
    for (oid_t i = 0; i < dbFirstUserId; i++) {
        hints[i] = INT_MAX;
        crowded[i] = false;
    }
    rewindCursors();
    reservations = nullptr;
}

void dbSpaceAllocator::extend(uint64_t end) { extend(roots.working(), end); }

offs_t dbSpaceAllocator::allocate(size_t requested, oid_t oid) {
    uint64_t size = roundUp(std::max<uint64_t>(requested, 1), dbAllocationQuantum);
    if (size >= dbMaxSpace) errors.raise(dbOutOfSpace, "Out of memory");
    gc.countAllocation(size);

    const bool pageMode = size % dbPageSize == 0;
    dbRoot& w = roots.working();
    Request request{size, size / dbAllocationQuantum, pageMode, !pageMode && size <= smallRecord, oid, ordinaryEnd, w};
    if (pageMode && size == dbPageSize && oid != 0 && openPage != 0) {
        if (offs_t pos = placeNearOpenPage(request)) return pos;
    }
    Cursor& cursor = pageMode ? pageCursor : objectCursor;
    oid_t startPage = cursor.page;
    uint32_t startOffset = pageMode ? uint32_t(roundUp(cursor.offset, 16)) : cursor.offset;
    oid_t bitmapEnd = w.bitmapEnd;
    oid_t limit = std::min(bitmapEnd, firstReservePage);
    if (startPage < dbBitmapId || startPage >= limit) {
        startPage = dbBitmapId;
        startOffset = 0;
    }

    uint32_t tailRun = 0;
    if (offs_t pos = search(request, startPage, startOffset, limit, tailRun)) return pos;
    if (startPage != dbBitmapId) {
        if (gc.collectBeforeSearchingAgain(size)) {
            rewindCursors();
            return allocate(requested, oid);
        }
        uint32_t ignored = 0;
        if (offs_t pos = search(request, dbBitmapId, 0, startPage + 1, ignored)) return pos;
    }
    if (request.roomy) {
        // No page is roomy: the holes, before the space grows.
        request.roomy = false;
        if (offs_t pos = search(request, dbBitmapId, 0, limit, tailRun)) return pos;
    }
    // The run at the end of the last bitmap page joins the extension only
    // when that page was searched.
    if (limit != bitmapEnd) tailRun = 0;
    if (offs_t pos = extendBitmap(request, tailRun)) return pos;
    if (isBitmapPage(oid)) {
        Request reserve = request;
        reserve.spaceEnd = reserveEnd;
        uint32_t t = tailRun;
        if (bitmapEnd > firstReservePage) {
            if (offs_t pos = search(reserve, firstReservePage, 0, bitmapEnd, t)) return pos;
        }
        if (offs_t pos = extendBitmap(reserve, t)) return pos;
    }
    errors.raise(dbOutOfSpace, "Out of memory");
}

offs_t dbSpaceAllocator::allocateBelow(size_t requested, oid_t oid, uint64_t end) {
    uint64_t size = roundUp(std::max<uint64_t>(requested, 1), dbAllocationQuantum);
    dbRoot& w = roots.working();
    end = std::min(end, ordinaryEnd);
    if (size > end) return 0;
    Request request{size, size / dbAllocationQuantum, size % dbPageSize == 0, false, oid, end, w};
    uint64_t pagesBefore = (end + dbBytesPerBitmapPage - 1) / dbBytesPerBitmapPage;
    oid_t limit = oid_t(std::min<uint64_t>({w.bitmapEnd, firstReservePage, dbBitmapId + pagesBefore}));
    uint32_t ignored = 0;
    return search(request, dbBitmapId, 0, limit, ignored);
}

bool dbSpaceAllocator::overlapsReservation(uint64_t pos, uint64_t size) const {
    for (const Reservation* r = reservations; r; r = r->next) {
        if (pos - r->pos < r->size || uint64_t(r->pos) - pos < size) return true;
    }
    return false;
}

offs_t dbSpaceAllocator::search(const Request& request, oid_t startPage, uint32_t startOffset, oid_t endPage,
                                uint32_t& tailRun) {
    const uint64_t n = request.quanta;
    const bool pageMode = request.pageMode;
    uint64_t t = 0;
    for (oid_t i = startPage; i < endPage; i++) {
        uint64_t w = std::min<uint64_t>(n - t, dbQuantaPerBitmapPage);
        if (uint64_t(hints[i]) <= w) {
            t = 0;
            continue;
        }
        if (request.roomy && crowded[i]) {
            t = 0;
            continue;
        }
        uint32_t o = i == startPage ? startOffset : 0;
        bool fromStart = o == 0;
        bool rejected = false;
        bool notRoomy = false;
        offs_t bitmapEntry = dbObjectIndex::read(pool, request.working, i);
        byte* page = pool.find(bitmapEntry & ~offs_t(dbPageSize - 1), 0);
        dbPageGuard guard(pool, page);
        uint64_t base = (uint64_t(i) - dbBitmapId) * dbQuantaPerBitmapPage;  // first quantum of the page
        while (o < dbPageSize) {
            byte b = page[o];
            uint64_t q;            // first quantum of the candidate
            uint64_t runBefore;    // quanta of the candidate before byte o
            int inByteStart = -1;  // bit of a run inside byte o
            if (pageMode) {
                if (b != 0) {
                    t = 0;
                    o = uint32_t(roundUp(o + 1, 16));
                    continue;
                }
                t += 8;
                if (t != n) {
                    o++;
                    continue;
                }
                q = base + (uint64_t(o) + 1) * 8 - t;
                runBefore = t - 8;
            } else if (t + bits.low0[b] >= n) {
                q = base + uint64_t(o) * 8 - t;
                runBefore = t;
            } else if (bits.maxRun[b] >= n) {
                inByteStart = bits.runStart[b];
                q = base + uint64_t(o) * 8 + uint64_t(inByteStart);
                runBefore = 0;
            } else {
                t = b == 0 ? t + 8 : bits.high0[b];
                o++;
                continue;
            }
            if (request.roomy && !mayOpen(page, base, q)) {
                // The rest of this page is not looked at: the next page.
                notRoomy = true;
                t = 0;
                o = std::max(o + 1, uint32_t((((q - base) / 8) & ~uint64_t(15)) + 16));
                continue;
            }
            uint64_t pos = q * dbAllocationQuantum;
            if (pos + request.size > request.spaceEnd || overlapsReservation(pos, request.size)) {
                rejected = true;
                t = 0;
                o = pageMode ? uint32_t(roundUp(o + 1 + n / 8, 16)) : uint32_t(o + (n + 7) / 8);
                continue;
            }
            return claim(request, Run{offs_t(pos), i, o, uint32_t(runBefore), inByteStart, bitmapEntry}, guard);
        }
        if (fromStart && !rejected && !notRoomy && t == 0 && w < uint64_t(hints[i])) hints[i] = int(w);
        if (fromStart && !rejected && request.roomy) crowded[i] = true;
    }
    tailRun = uint32_t(t);
    return 0;
}

// Sets nQuanta bits ending just before bit `endBit` of byte `endByte` of
// bitmap page `page`, walking backwards into earlier pages as needed. Pages
// filled completely are marked full in the hints.
void dbSpaceAllocator::setBitsBackward(oid_t page, uint32_t endByte, uint64_t nQuanta) {
    // endByte is the index of the first byte after the run in `page`
    // (0 means the run ends at the end of the previous page).
    while (nQuanta > 0) {
        if (endByte == 0) {
            page--;
            endByte = dbPageSize;
            continue;
        }
        dbWriteView view;
        byte* bm = updateBitmapPage(view, page);
        uint32_t o = endByte;
        bool wholePage = endByte == dbPageSize && nQuanta >= dbQuantaPerBitmapPage;
        while (nQuanta >= 8 && o > 0) {
            bm[--o] = 0xFF;
            nQuanta -= 8;
        }
        if (nQuanta > 0 && nQuanta < 8 && o > 0) {
            bm[--o] |= byte(0xFF << (8 - nQuanta));
            nQuanta = 0;
        }
        if (wholePage) hints[page] = 0;
        endByte = 0;
    }
}

offs_t dbSpaceAllocator::claim(const Request& request, const Run& run, dbPageGuard& searched) {
    const offs_t pos = run.pos;
    const uint64_t n = request.quanta;
    const oid_t i = run.page;
    uint32_t o = run.byteOffset;
    ReservationGuard reservation(reservations, pos, request.size);

    // The cursors stay out of the reserve: ordinary requests start there.
    if (uint64_t(pos) + request.size <= ordinaryEnd) {
        if (request.pageMode) pageCursor = Cursor{i, o + 1};
        else objectCursor = Cursor{i, o};
    }
    if (!request.pageMode) openPage = dbPageStart(offs_t(pos + request.size - 1));
    extend(request.working, uint64_t(pos) + request.size);
    // Once the object's entry names the new extent, or once some of the
    // extent's bits are set, an error before the last of them is set leaves
    // an inconsistent bitmap: a rollback must follow.
    dbStoreState::RecoveryGuard incomplete(state);
    if (request.oid != 0) {
        moveObject(request.oid, pos, size_t(request.size));
        incomplete.arm(failedAllocation);
    }

    // A bitmap page already private to the transaction keeps the entry the
    // search read (nothing above moves it): the page the search holds is
    // written directly. Any other is copied into the transaction first.
    bool direct = dbIndexEntry{run.bitmapEntry}.isModified() && request.oid != i;
    if (request.pageMode) {
        searched.release();
        // The run of n quanta ends with byte o.
        if (!direct) {
            dbWriteView view;
            updateBitmapPage(view, i);
        }
        incomplete.arm(failedAllocation);
        setBitsBackward(i, o + 1, n);
        incomplete.dismiss();
        return pos;
    }
    dbWriteView view;
    byte* bm;
    if (direct) {
        bm = searched.get();
        pool.markDirty(bm);
    } else {
        searched.release();
        bm = updateBitmapPage(view, i);
    }
    incomplete.arm(failedAllocation);
    if (run.bitInByte >= 0) {
        bm[o] |= byte(((1u << n) - 1) << run.bitInByte);
    } else {
        uint64_t inThisByte = n - run.quantaBefore;
        bm[o] |= byte((1u << inThisByte) - 1);
        if (run.quantaBefore <= 8 * uint64_t(o)) {
            // The rest of the run lies in the bytes before, on this page.
            uint64_t rest = run.quantaBefore;
            while (rest >= 8) {
                bm[--o] = 0xFF;
                rest -= 8;
            }
            if (rest > 0) bm[--o] |= byte(0xFF << (8 - rest));
        } else {
            searched.release();
            view.reset();
            setBitsBackward(i, o, run.quantaBefore);
        }
    }
    incomplete.dismiss();
    return pos;
}

bool dbSpaceAllocator::mayOpen(const byte* bm, uint64_t base, uint64_t q) const {
    if (q < base) return true;  // begun on the bitmap page before: taken as found
    if (dbPageStart(offs_t(q * dbAllocationQuantum)) == openPage) return true;
    const byte* group = bm + (((q - base) / 8) & ~uint64_t(15));  // the page's 128 quanta
    uint64_t words[2];
    memcpy(words, group, sizeof words);
    uint64_t used = uint64_t(__builtin_popcountll(words[0])) + uint64_t(__builtin_popcountll(words[1]));
    return 128 - used >= roomyQuanta;
}

offs_t dbSpaceAllocator::placeNearOpenPage(const Request& request) {
    const uint64_t firstQuantum = openPage / dbAllocationQuantum;
    const oid_t i = oid_t(dbBitmapId + firstQuantum / dbQuantaPerBitmapPage);
    if (i >= std::min(request.working.bitmapEnd, firstReservePage)) return 0;
    offs_t bitmapEntry = dbObjectIndex::read(pool, request.working, i);
    byte* page = pool.find(bitmapEntry & ~offs_t(dbPageSize - 1), 0);
    dbPageGuard guard(pool, page);
    const uint32_t first = uint32_t((firstQuantum % dbQuantaPerBitmapPage) / 8);
    for (uint32_t k = 1; k <= nearPages; k++) {
        uint32_t o = first + 16 * k;  // the page's first bitmap byte
        if (o + 16 > dbPageSize) break;
        uint64_t words[2];
        memcpy(words, page + o, sizeof words);
        if ((words[0] | words[1]) != 0) continue;
        uint64_t pos = uint64_t(openPage) + uint64_t(k) * dbPageSize;
        if (pos + request.size > request.spaceEnd || overlapsReservation(pos, request.size)) continue;
        return claim(request, Run{offs_t(pos), i, o + 15, uint32_t(request.quanta - 8), -1, bitmapEntry}, guard);
    }
    return 0;
}

void dbSpaceAllocator::moveObject(oid_t oid, offs_t newPos, size_t size) {
    dbIndexEntry entry{entryOf(oid)};
    pool.copy(newPos, entry.pos(), size);
    index.setEntry(oid, entry.movedTo(newPos).word);
}

offs_t dbSpaceAllocator::extendBitmap(const Request& request, uint32_t t) {
    const uint64_t size = request.size, n = request.quanta, spaceEnd = request.spaceEnd;
    const oid_t oid = request.oid;
    dbRoot& w = request.working;
    oid_t i = w.bitmapEnd;
    uint64_t m = n - t;
    uint64_t base = (uint64_t(i) - dbBitmapId) * dbQuantaPerBitmapPage;  // first newly covered quantum
    uint64_t firstBitmapQuantum = roundUp(m, 128);
    uint64_t bitmapPos = (base + firstBitmapQuantum) * dbAllocationQuantum;
    // k new pages must exist as oids, cover the extent and themselves, and
    // end within the space the request may use.
    auto fits = [&](uint64_t k) {
        return i + k <= dbFirstUserId && firstBitmapQuantum + 128 * k <= k * dbQuantaPerBitmapPage &&
               bitmapPos + dbPageSize * k <= spaceEnd;
    };
    uint64_t k =
        (std::max<uint64_t>(size, extensionQuantum) + dbNetCoverOfNewBitmapPage - 1) / dbNetCoverOfNewBitmapPage;
    if (!fits(k)) {
        k = (size + dbNetCoverOfNewBitmapPage - 1) / dbNetCoverOfNewBitmapPage;
        if (!fits(k)) return 0;
    }
    offs_t pos = offs_t((base - t) * dbAllocationQuantum);
    uint64_t end = bitmapPos + dbPageSize * k;

    // The new bitmap pages are new space: fill them without copying.
    for (uint64_t j = 0; j < k; j++) {
        byte* bm = pool.find(offs_t(bitmapPos + dbPageSize * j), dbPageHeader::psDirty);
        memset(bm, 0, dbPageSize);
        uint64_t from = j * dbQuantaPerBitmapPage, to = from + dbQuantaPerBitmapPage;  // quanta this page covers
        auto setRange = [&](uint64_t a, uint64_t b) {
            a = std::max(a, from);
            b = std::min(b, to);
            for (uint64_t q = a; q < b;) {
                if (q % 8 == 0 && q + 8 <= b) {
                    bm[(q - from) / 8] = 0xFF;
                    q += 8;
                } else {
                    bm[(q - from) / 8] |= byte(1u << (q % 8));
                    q++;
                }
            }
        };
        setRange(0, m);
        setRange(firstBitmapQuantum, firstBitmapQuantum + 128 * k);
        pool.unfix(bm);
    }
    // From the first entry of a new page on, an error leaves the bitmap and
    // the root disagreeing: a rollback must follow. (The size grows with the
    // bitmap only, so that it never reaches beyond what the bitmap covers.)
    dbStoreState::RecoveryGuard incomplete(state, failedAllocation);
    for (uint64_t j = 0; j < k; j++) {
        index.setEntry(oid_t(i + j), dbIndexEntry::placedPage(offs_t(bitmapPos + dbPageSize * j)).word);
        index.markChanged(oid_t(i + j));
        hints[i + j] = INT_MAX;
        crowded[i + j] = false;
    }
    extend(w, end);
    w.bitmapEnd = oid_t(i + k);
    if (end <= ordinaryEnd) {
        Cursor& cursor = request.pageMode ? pageCursor : objectCursor;
        cursor = Cursor{oid_t(i + m / dbQuantaPerBitmapPage), 0};
    }
    for (oid_t p = i; p < i + m / dbQuantaPerBitmapPage; p++) hints[p] = 0;
    if (!request.pageMode) openPage = dbPageStart(offs_t(pos + size - 1));
    if (oid != 0) moveObject(oid, pos, size_t(size));
    if (t > 0) {
        ReservationGuard reservation(reservations, pos, size);
        setBitsBackward(i - 1, dbPageSize, t);
    }
    incomplete.dismiss();
    return pos;
}

void dbSpaceAllocator::free(offs_t pos, size_t size) {
    dbAssert(pos != 0 && (pos & (dbAllocationQuantum - 1)) == 0, "database");
    // Sizes come from records in the file: one past the end of the space
    // would clear bits of pages that are no bitmap pages.
    if (uint64_t(pos) + size > roots.working().size) errors.raise(dbFileError, "Object size is damaged");
    uint64_t q = pos / dbAllocationQuantum;
    oid_t page = oid_t(dbBitmapId + q / dbQuantaPerBitmapPage);
    uint32_t byteOffset = uint32_t((q / 8) % dbPageSize);
    uint64_t n = (uint64_t(size) + dbAllocationQuantum - 1) / dbAllocationQuantum;
    dbAssert(page < roots.working().bitmapEnd, "database");
    gc.countRelease(n * dbAllocationQuantum);
    Cursor& cursor = (pos % dbPageSize != 0 || size < dbPageSize) ? objectCursor : pageCursor;
    if (cursor.page == page && cursor.offset > byteOffset) cursor.offset = byteOffset;

    uint64_t bit = q % dbQuantaPerBitmapPage;  // first bit within the page
    while (n > 0) {
        dbWriteView view;
        byte* bm = updateBitmapPage(view, page);
        hints[page] = INT_MAX;
        crowded[page] = false;
        while (n > 0 && bit < dbQuantaPerBitmapPage) {
            if (bit % 8 == 0 && n >= 8) {
                bm[bit / 8] = 0;
                bit += 8;
                n -= 8;
            } else {
                bm[bit / 8] &= byte(~(1u << (bit % 8)));
                bit++;
                n--;
            }
        }
        page++;
        bit = 0;
    }
}

void dbSpaceAllocator::cloneBitmap(offs_t pos, size_t size) {
    if (uint64_t(pos) + size > roots.working().size) errors.raise(dbFileError, "Object size is damaged");
    uint64_t firstQuantum = pos / dbAllocationQuantum;
    uint64_t lastQuantum = (uint64_t(pos) + std::max<size_t>(size, 1) - 1) / dbAllocationQuantum;
    for (uint64_t p = dbBitmapId + firstQuantum / dbQuantaPerBitmapPage;
         p <= dbBitmapId + lastQuantum / dbQuantaPerBitmapPage; p++) {
        dbIndexEntry entry{entryOf(oid_t(p))};
        if (!entry.isModified()) {
            index.markChanged(oid_t(p));
            allocate(dbPageSize, oid_t(p));
            cloneBitmap(entry.pos(), dbPageSize);
        }
    }
}

byte* dbSpaceAllocator::updateBitmapPage(dbWriteView& view, oid_t oid) {
    const dbRoot& w = roots.working();
    if (oid < dbBitmapId || oid >= w.bitmapEnd) errors.raise(dbFileError, "Allocation bitmap is damaged");
    dbIndexEntry entry{dbObjectIndex::read(pool, w, oid)};
    if (!entry.isPage()) errors.raise(dbFileError, "Allocation bitmap is damaged");
    if (!entry.isModified()) {
        index.markChanged(oid);
        allocate(dbPageSize, oid);
        cloneBitmap(entry.pos(), dbPageSize);
        entry = dbIndexEntry{entryOf(oid)};
    }
    dbDebugAssert(state.get() == dbStoreState::State::changed && roots.header().dirty == 1, "database");
    return view.fetch(&pool, entry.pos(), dbPageSize);
}
