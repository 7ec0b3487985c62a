// Garbage collection: mark by file position with grey and black bitmaps,
// then sweep the committed object index into the working state.
#include "gc/gc.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "btree/btree.h"
#include "store/database.h"

namespace {

constexpr offs_t pageOf(offs_t pos) { return pos & ~offs_t(dbPageSize - 1); }

// An entry naming a stored record (not free, not a page, not "never stored").
constexpr bool isRecordEntry(offs_t entry) {
    return entry != 0 && !(entry & (dbFreeHandleFlag | dbPageObjectFlag));
}

uint32_t word(const byte* p, size_t offset) {
    uint32_t v;
    memcpy(&v, p + offset, 4);
    return v;
}

// Index record fields read by the collector (offsets of the stored form).
constexpr size_t indexRootOffset = 8;
constexpr size_t indexHeightOffset = 12;
constexpr size_t indexKeyTypeOffset = 16;
constexpr uint32_t indexFieldsEnd = 20;

// Tree pages: nItems at 0; string pages hold 8-byte entries from byte 8
// whose first word is the oid; other pages hold oids downward from 4092.
constexpr int pageArea = int(dbPageSize) - 8;
constexpr uint32_t scalarKeyWidth[5] = {4, 1, 4, 8, 8};

// Most oids a page of the key type can hold (items of a leaf, children of
// an internal page); 0 for codes that are no key type.
int oidCapacity(int keyType) {
    if (keyType >= dbObjectType && keyType <= dbRealType) return pageArea / int(scalarKeyWidth[keyType] + 4);
    if (keyType == dbStringType) return pageArea / 8;
    return 0;
}

size_t oidOffset(int keyType, int k) {
    return keyType == dbStringType ? 8 + 8 * size_t(k) : dbPageSize - 4 - 4 * size_t(k);
}

// Keys of a reference-keyed page: 4-byte oids upward from byte 8.
size_t referenceKeyOffset(int k) { return 8 + 4 * size_t(k); }

// Reads entries of one index copy in ascending oid order, keeping the index
// page that holds the current entry fixed.
class dbIndexReader {
public:
    dbIndexReader(dbPagePool& pool, offs_t index) : pool(pool), index(index) {}
    ~dbIndexReader() { release(); }
    dbIndexReader(const dbIndexReader&) = delete;
    dbIndexReader& operator=(const dbIndexReader&) = delete;

    offs_t entry(oid_t oid) {
        offs_t pos = index + 4 * oid;
        if (!page || pageOf(pos) != pagePos) {
            release();
            pagePos = pageOf(pos);
            page = pool.find(pagePos, 0);
        }
        return word(page, pos - pagePos);
    }
    void release() {
        if (page) pool.unfix(page);
        page = nullptr;
    }

private:
    dbPagePool& pool;
    offs_t index;
    byte* page = nullptr;
    offs_t pagePos = 0;
};

}  // namespace

void dbRunRequestedGc(dbDatabase& db) {
    if (db.takeGcRequest()) dbGarbageCollector(db).collect();
}

dbGarbageCollector::dbGarbageCollector(dbDatabase& db) : db(db) {}

void dbGarbageCollector::collect() {
    const dbRoot& r = db.committedRoot();
    const dbRoot& w = db.workingRoot();
    limit = std::max(r.size, w.size);
    nWords = (limit >> 10) + 1;
    grey.reset(new uint32_t[nWords]());
    black.reset(new uint32_t[nWords]());
    committedUsed = db.getCommittedIndexUsed();
    workingUsed = db.getCurrIndexUsed();

    markOid(r.rootObject);
    markOid(w.rootObject);
    markTransactionRecords();
    scanGreyRecords();

    db.beginGcSweep();
    // The sweep frees in the working state as it goes: cut short, it leaves
    // some objects freed and others not, or an index half dropped.
    dbDatabase::RecoveryGuard incomplete(db, "Database must be rolled back after a failed collection");
    sweep();
    incomplete.dismiss();
    grey.reset();
    black.reset();
    db.endGc();
}

void dbGarbageCollector::setGrey(offs_t pos) {
    uint32_t q = pos >> 5;
    uint32_t i = q >> 5, bit = 1u << (q & 31);
    if (i >= nWords || ((grey[i] | black[i]) & bit)) return;
    grey[i] |= bit;
    if (int64_t(q) > cursor) {
        ahead++;
    } else {
        if (behind == 0 || q < restartQuantum) restartQuantum = q;
        behind++;
    }
}

void dbGarbageCollector::markOid(oid_t oid) {
    if (oid < dbFirstUserId || oid >= workingUsed) return;
    offs_t committed = 0;
    if (oid < committedUsed) {
        committed = db.getCommittedPos(oid);
        if (isRecordEntry(committed)) setGrey(committed);
    }
    if (db.workingEntryMayDiffer(oid)) {
        offs_t entry = db.getPos(oid);
        if (entry != committed && isRecordEntry(entry)) setGrey(entry & ~dbFlagsMask);
    }
}

// Every record written in the running transaction is a root of its own: the
// sweep leaves it to the host, so what it references must stay as well.
void dbGarbageCollector::markTransactionRecords() {
    dbIndexReader working(db.pool, db.workingRoot().index);
    for (oid_t oid = dbFirstUserId; oid < workingUsed; oid++) {
        if (!db.workingEntryMayDiffer(oid)) {
            // Skip the clean page, but not the oids handed out since the
            // commit: their entries are not listed as changes.
            oid = std::min<oid_t>((oid / dbHandlesPerPage + 1) * dbHandlesPerPage, committedUsed) - 1;
            continue;
        }
        offs_t entry = working.entry(oid);
        if ((entry & dbModifiedFlag) && isRecordEntry(entry)) setGrey(entry & ~dbFlagsMask);
    }
}

// Ascending passes over the grey bits. A pass ends when no grey bit is left
// after the cursor; the next one starts at the lowest bit set behind it, so
// references that point backwards cost one short pass, not a whole one.
void dbGarbageCollector::scanGreyRecords() {
    uint64_t q = 0;
    while (ahead > 0) {
        stats.passes++;
        while (ahead > 0) {
            uint32_t i = uint32_t(q >> 5);
            dbAssert(i < nWords, "database");
            uint32_t bits = grey[i] & (~0u << (q & 31));
            if (bits == 0) {
                q = uint64_t(i + 1) << 5;
                continue;
            }
            uint32_t b = uint32_t(std::countr_zero(bits));
            q = (uint64_t(i) << 5) + b;
            grey[i] &= ~(1u << b);
            black[i] |= 1u << b;
            cursor = int64_t(q);
            ahead--;
            scanRecord(offs_t(q << 5));
            q++;
        }
        ahead = behind;
        behind = 0;
        q = restartQuantum;
        cursor = int64_t(q) - 1;
    }
}

void dbGarbageCollector::scanRecord(offs_t pos) {
    stats.scanned++;
    dbObjectHeader hdr;
    {
        dbPageGuard page(db.pool, db.pool.find(pageOf(pos), 0));
        memcpy(&hdr, page.get() + (pos - pageOf(pos)), sizeof hdr);
    }
    if (hdr.size < sizeof hdr || uint64_t(pos) + hdr.size > limit) return;  // damaged record
    if (hdr.classOid == dbIndexRecordMarker) {
        if (hdr.size < indexFieldsEnd) return;
        byte fields[indexFieldsEnd];
        {
            dbReadView view;
            memcpy(fields, view.fetch(&db.pool, pos, indexFieldsEnd), indexFieldsEnd);
        }
        uint32_t height = word(fields, indexHeightOffset);
        int keyType = int(word(fields, indexKeyTypeOffset));
        if (height <= uint32_t(maxTreeHeight)) markTree(word(fields, indexRootOffset), keyType, int(height));
    } else if (hdr.classOid >= dbFirstUserId) {
        markOid(hdr.classOid);
        scanValues(pos + offs_t(sizeof hdr), pos + hdr.size);
    }
}

// The values of a record follow one another with the elements of arrays and
// maps right after their tag, so decoding them in sequence visits every
// value at every depth without recursion or a stack. The record is fed a
// page at a time: a value may straddle pages, and a large record is never
// copied whole. A value that runs past the end of the record is ignored.
namespace {

class dbReferenceScanner {
public:
    template <class Mark>
    void feed(const byte* p, const byte* end, Mark&& mark) {
        while (p < end) {
            if (skip > 0) {
                uint64_t n = std::min<uint64_t>(skip, uint64_t(end - p));
                p += n;
                skip -= n;
                continue;
            }
            if (need > 0) {
                while (need > 0 && p < end) buffer[have++] = *p++, need--;
                if (need > 0) return;
                uint32_t v;
                memcpy(&v, buffer, 4);
                if (pendingType == dbObjectType) mark(v);
                else skip = v;  // the length of a long string
                continue;
            }
            byte tag = *p++;
            int type = tag & 7;
            switch (type) {
                case dbObjectType:
                    expectWord(type);
                    break;
                case dbBoolType:
                    skip = 1;
                    break;
                case dbIntType:
                    skip = 4;
                    break;
                case dbLongType:
                case dbRealType:
                    skip = 8;
                    break;
                case dbStringType:
                    if (tag == dbStringType) expectWord(type);
                    else skip = tag >> 3;
                    break;
                default:  // arrays and maps: their elements follow
                    if (tag == type) skip = 4;
            }
        }
    }

private:
    void expectWord(int type) {
        pendingType = type;
        need = 4;
        have = 0;
    }
    uint64_t skip = 0;
    int need = 0;
    int have = 0;
    int pendingType = 0;
    byte buffer[4] = {};
};

}  // namespace

void dbGarbageCollector::scanValues(offs_t pos, offs_t end) {
    dbReferenceScanner scanner;
    while (pos < end) {
        offs_t pagePos = pageOf(pos);
        offs_t chunkEnd = std::min<uint64_t>(end, uint64_t(pagePos) + dbPageSize);
        dbPageGuard page(db.pool, db.pool.find(pagePos, 0));
        scanner.feed(page.get() + (pos - pagePos), page.get() + (chunkEnd - pagePos), [this](oid_t oid) { markOid(oid); });
        pos = chunkEnd;
    }
}

void dbGarbageCollector::markTree(oid_t page, int keyType, int height) {
    if (height < 1 || page < dbFirstUserId || page >= workingUsed || oidCapacity(keyType) == 0) return;
    offs_t committed = 0;
    if (page < committedUsed) {
        committed = db.getCommittedPos(page);
        if (committed & dbPageObjectFlag) markTreePage(pageOf(committed), keyType, height);
    }
    if (db.workingEntryMayDiffer(page)) {
        offs_t entry = db.getPos(page);
        if (entry != committed && (entry & dbPageObjectFlag) && !(entry & dbFreeHandleFlag)) {
            markTreePage(pageOf(entry), keyType, height);
        }
    }
}

// Walks one version of a tree page. Its black bit records the visit, so a
// page shared by the committed and the working tree is read once.
void dbGarbageCollector::markTreePage(offs_t pos, int keyType, int height) {
    uint32_t q = pos >> 5;
    if ((q >> 5) >= nWords || uint64_t(pos) + dbPageSize > limit || isBlack(pos)) return;
    black[q >> 5] |= 1u << (q & 31);
    int capacity = oidCapacity(keyType);
    if (height == 1) {
        dbPageGuard page(db.pool, db.pool.find(pos, 0));
        int32_t n = int32_t(word(page.get(), 0));
        if (n < 0 || n > capacity) return;  // damaged page
        for (int k = 0; k < n; k++) markOid(word(page.get(), oidOffset(keyType, k)));
        // A reference key names an object as much as the item does: the
        // host finds items by it, so it must not come to name another.
        if (keyType == dbObjectType) {
            for (int k = 0; k < n; k++) markOid(word(page.get(), referenceKeyOffset(k)));
        }
        return;
    }
    int32_t n;
    {
        dbPageGuard page(db.pool, db.pool.find(pos, 0));
        n = int32_t(word(page.get(), 0));
    }
    if (n < 0 || n + 1 > capacity) return;  // damaged page
    for (int k = 0; k <= n; k++) {
        oid_t child;
        {
            dbPageGuard page(db.pool, db.pool.find(pos, 0));
            child = word(page.get(), oidOffset(keyType, k));
        }
        markTree(child, keyType, height - 1);
    }
}

void dbGarbageCollector::sweep() {
    const dbRoot& r = db.committedRoot();
    dbIndexReader committed(db.pool, r.index);
    for (oid_t oid = dbFirstUserId; oid < committedUsed; oid++) {
        offs_t entry = committed.entry(oid);
        if (!isRecordEntry(entry) || isBlack(entry)) continue;
        // Written or released in this transaction: the host's affair.
        if (db.workingEntryMayDiffer(oid) && db.getPos(oid) != entry) continue;
        offs_t pos = entry & ~dbFlagsMask;
        dbObjectHeader hdr;
        {
            dbPageGuard page(db.pool, db.pool.find(pageOf(pos), 0));
            memcpy(&hdr, page.get() + (pos - pageOf(pos)), sizeof hdr);
        }
        if (hdr.size < sizeof hdr || uint64_t(pos) + hdr.size > r.size) continue;  // damaged record
        if (hdr.classOid == dbIndexRecordMarker) {
            if (hdr.size != sizeof(dbIndexRecord)) continue;  // damaged record
            committed.release();  // dropping fixes pages of its own
            dbBtree::drop(&db, oid);
            stats.droppedIndices++;
        } else if (hdr.classOid >= dbFirstUserId) {
            db.freeId(oid);
            // Committed space: released by the next commit, which finds the
            // entry changed; until then the record stays for a rollback.
            db.cloneBitmap(pos, hdr.size);
            stats.freedObjects++;
        }
    }
}
