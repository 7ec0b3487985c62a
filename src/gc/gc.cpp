// Garbage collection: mark by file position with grey and black bitmaps,
// then sweep the committed object index into the working state.
#include "gc/gc.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>

#include "btree/btree.h"
#include "btree/walk.h"
#include "objects/record.h"
#include "store/database.h"
#include "store/indexreader.h"

namespace {

// The fields of an index record the collector reads: up to the key type.
constexpr uint32_t indexFieldsEnd = offsetof(dbIndexRecord, reserved);

}  // namespace

dbGarbageCollector::dbGarbageCollector(dbDatabase& db) : db(db) {}

void dbGarbageCollector::collect() {
    const dbRoot& r = db.committedRoot();
    const dbRoot& w = db.workingRoot();
    limit = std::max(r.size, w.size);
    nWords = (limit >> 10) + 1;
    grey.reset(new uint32_t[nWords]());
    black.reset(new uint32_t[nWords]());
    committedUsed = db.committedIndexUsed();
    workingUsed = db.workingIndexUsed();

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
    dbIndexEntry committed{0};
    if (oid < committedUsed) {
        committed = db.getCommittedEntry(oid);
        if (committed.isRecord()) setGrey(committed.word);
    }
    if (db.workingEntryMayDiffer(oid)) {
        dbIndexEntry entry = db.getEntry(oid);
        if (entry != committed && entry.isRecord()) setGrey(entry.pos());
    }
}

// Every record written in the running transaction is a root of its own: the
// sweep leaves it to the host, so what it references must stay as well.
void dbGarbageCollector::markTransactionRecords() {
    dbIndexReader working = db.workingIndexReader();
    for (oid_t oid = dbFirstUserId; oid < workingUsed; oid++) {
        if (!db.workingEntryMayDiffer(oid)) {
            // Skip the clean page, but not the oids handed out since the
            // commit: their entries are not listed as changes.
            oid = std::min<oid_t>((oid / dbHandlesPerPage + 1) * dbHandlesPerPage, committedUsed) - 1;
            continue;
        }
        dbIndexEntry entry = working.entry(oid);
        if (entry.isModified() && entry.isRecord()) setGrey(entry.pos());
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
    dbObjectHeader hdr = db.readObjectHeader(pos);
    if (hdr.size < sizeof hdr || uint64_t(pos) + hdr.size > limit) return;  // damaged record
    if (hdr.classOid == dbIndexRecordMarker) {
        if (hdr.size < indexFieldsEnd) return;
        dbIndexRecord rec{};
        db.read(pos, &rec, indexFieldsEnd);
        if (rec.height <= dbMaxTreeHeight) markTree(rec.root, rec.keyType, int(rec.height));
    } else if (hdr.classOid >= dbFirstUserId) {
        markOid(hdr.classOid);
        scanValues(pos + offs_t(sizeof hdr), pos + hdr.size);
    }
}

// The values are fed a page at a time: a value may straddle pages, and a
// large record is never copied whole. A value that runs past the end of the
// record is ignored.
void dbGarbageCollector::scanValues(offs_t pos, offs_t end) {
    dbReferenceScanner scanner;
    while (pos < end) {
        offs_t pagePos = dbPageStart(pos);
        offs_t chunkEnd = std::min<uint64_t>(end, uint64_t(pagePos) + dbPageSize);
        dbPageGuard page = db.readPage(pagePos);
        scanner.feed(page.get() + (pos - pagePos), page.get() + (chunkEnd - pagePos),
                     [this](oid_t oid) { markOid(oid); });
        pos = chunkEnd;
    }
}

// The collector's view of a tree: both versions of every page, each
// position once (its black bit records the visit, so a page shared by the
// committed and the working tree is read once, and a page that refers back
// to its ancestors is not followed).
class dbGarbageCollector::TreeMarker {
public:
    TreeMarker(dbGarbageCollector& gc, int keyType) : gc(gc), keyType(keyType) {}

    dbWalkStep version(oid_t page, int height, int k, offs_t& pos) {
        if (k == 1) return hasWorking[height] ? claim(working[height], pos) : dbWalkStep::skip;
        hasWorking[height] = false;
        if (page < dbFirstUserId || page >= gc.workingUsed) return dbWalkStep::skip;
        dbIndexEntry committed{0};
        if (page < gc.committedUsed) committed = gc.db.getCommittedEntry(page);
        if (gc.db.workingEntryMayDiffer(page)) {
            dbIndexEntry entry = gc.db.getEntry(page);
            if (entry != committed && entry.isPage()) {
                working[height] = entry.page();
                hasWorking[height] = true;
            }
        }
        return committed.word & dbPageObjectFlag ? claim(committed.page(), pos) : dbWalkStep::skip;
    }

    dbWalkStep visit(oid_t, const byte* p, int n, bool fits, int height) {
        if (!fits) return dbWalkStep::skip;  // damaged page
        if (height == 1) {
            for (int i = 0; i < n; i++) gc.markOid(dbTreeLayout::oidAt(keyType, p, i));
            // A reference key names an object as much as the item does: the
            // host finds items by it, so it must not come to name another.
            if (keyType == dbObjectType) {
                for (int i = 0; i < n; i++) gc.markOid(dbScalarPage<uint32_t>::keys(p)[i]);
            }
        }
        return dbWalkStep::go;
    }

    bool child(const byte*, int, int, int) { return true; }

private:
    // Reads the version at pos unless it lies beyond the space or was read.
    dbWalkStep claim(offs_t pagePos, offs_t& pos) {
        uint32_t q = pagePos >> 5;
        if ((q >> 5) >= gc.nWords || uint64_t(pagePos) + dbPageSize > gc.limit || gc.isBlack(pagePos)) {
            return dbWalkStep::skip;
        }
        gc.black[q >> 5] |= 1u << (q & 31);
        pos = pagePos;
        return dbWalkStep::go;
    }

    dbGarbageCollector& gc;
    int keyType;
    // Per height: the working version to read after the committed one.
    offs_t working[dbMaxTreeHeight + 1];
    bool hasWorking[dbMaxTreeHeight + 1];
};

void dbGarbageCollector::markTree(oid_t root, int keyType, int height) {
    TreeMarker marker(*this, keyType);
    dbTreeWalk<TreeMarker>(db, keyType, marker).walk(root, height);
}

void dbGarbageCollector::sweep() {
    const dbRoot& r = db.committedRoot();
    dbIndexReader committed = db.committedIndexReader();
    for (oid_t oid = dbFirstUserId; oid < committedUsed; oid++) {
        dbIndexEntry entry = committed.entry(oid);
        if (!entry.isRecord() || isBlack(entry.word)) continue;
        // Written or released in this transaction: the host's affair.
        if (db.workingEntryMayDiffer(oid) && db.getEntry(oid) != entry) continue;
        offs_t pos = entry.pos();
        dbObjectHeader hdr = db.readObjectHeader(pos);
        if (hdr.size < sizeof hdr || uint64_t(pos) + hdr.size > r.size) continue;  // damaged record
        if (hdr.classOid == dbIndexRecordMarker) {
            if (hdr.size != sizeof(dbIndexRecord)) continue;  // damaged record
            committed.release();                              // dropping fixes pages of its own
            dbBtree::drop(&db, oid);
            stats.droppedIndices++;
        } else if (hdr.classOid >= dbFirstUserId) {
            // Committed space: released by the next commit, which finds the
            // entry changed; until then the record stays for a rollback.
            db.freeObject(oid, entry, hdr.size);
            stats.freedObjects++;
        }
    }
}
