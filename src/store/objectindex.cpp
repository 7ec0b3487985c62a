// The object index: oids, their entries in the working index, and the ways
// into stored records and page objects (with copy on write).
#include <cstring>

#include "store/database.h"

// Reads the index copy of the committed root, so an entry changed by the running transaction still
// shows here as it was before.
offs_t dbDatabase::getCommittedPos(oid_t oid) {
    assertLocked();
    return readEntry(committedRoot(), oid);
}

// Takes the head of the free chain when there is one, otherwise the next never-used oid, doubling
// the working index first when it is full.
oid_t dbDatabase::allocateId() {
    beginChange();
    dbRoot& w = working();
    oid_t oid;
    if (w.freeList != 0) {
        oid = w.freeList;
        // The head comes from the stored root, so its range is checked before it is used to read
        // an entry; an oid below dbFirstUserId would be a bitmap page or reserved.
        if (oid < dbFirstUserId || oid >= currIndexUsed) throwError(dbFileError, "Free object chain is damaged");
        dbIndexEntry entry = getEntry(oid);
        if (!entry.isFree()) throwError(dbFileError, "Free object chain is damaged");
        // The link to oid 5000 is stored as 5000 * 8 + 4 = 40004, and 40004 >> 3 gives 5000 back.
        // The last link holds 4, which gives 0 and leaves the chain empty.
        w.freeList = entry.nextFree();
    } else {
        // With 8192 entries all used, 8192 < 8193 holds and the capacity becomes 16384 entries, or
        // 65536 bytes.
        if (uint64_t(w.indexSize) < uint64_t(currIndexUsed) + 1) {
            uint64_t capacity = uint64_t(w.indexSize) * 2;
            while (capacity < uint64_t(w.indexSize) + 1) capacity *= 2;
            if (capacity * 4 >= dbMaxSpace) throwError(dbOutOfSpace, "Out of memory");
            offs_t newIndex = allocate(size_t(capacity) * 4);
            // Copied only after the allocation, so that entries the allocation itself may change
            // are carried over. The root then switches to the new copy before the old one is
            // freed.
            pool.copy(newIndex, w.index, size_t(currIndexUsed) * 4);
            offs_t oldIndex = w.index;
            size_t oldCapacity = w.indexSize;
            w.index = newIndex;
            w.indexSize = uint32_t(capacity);
            // The old working copy is no part of the committed state.
            free(oldIndex, oldCapacity * 4);
        }
        oid = currIndexUsed++;
        w.indexUsed = currIndexUsed;
    }
    // Zero marks the oid as handed out but never stored, and on a reused oid it replaces the free
    // link. freeObject releases no space for such an entry.
    setPos(oid, 0);
    return oid;
}

// Pushes the oid on the free chain. The link overwrites the position, so the object's space must
// be released first, as freePage and freeObject do.
void dbDatabase::freeId(oid_t oid) {
    beginChange();
    dbRoot& w = working();
    dirtyPages.addOid(oid);
    setPos(oid, dbIndexEntry::freeLink(w.freeList).word);
    w.freeList = oid;
}

bool dbDatabase::isLiveRecord(oid_t oid) {
    return oid >= dbFirstUserId && oid < currIndexUsed && getEntry(oid).isRecord();
}

byte* dbDatabase::getObject(dbReadView& view, oid_t oid) {
    dbIndexEntry entry = getEntry(oid);
    dbAssert(!entry.isFree() && !(entry.word & dbPageObjectFlag), "database");
    offs_t pos = entry.pos();
    size_t offset = dbPageOffset(pos);
    if (offset + sizeof(dbObjectHeader) > dbPageSize) {
        dbObjectHeader hdr = readObjectHeader(pos);
        if (hdr.size < sizeof(dbObjectHeader) || uint64_t(pos) + hdr.size > workingRoot().size) {
            throwError(dbFileError, "Object record is damaged");
        }
        return fetchWhole(view, pos);
    }
    // One look at the record's page serves the check and, when the record
    // fits in it, the view: a page the pool does not hold is read where the
    // file lends it, without taking a frame.
    bool fixed = true;
    const byte* page = pool.findForRead(pos - offs_t(offset), fixed);
    dbObjectHeader hdr;
    memcpy(&hdr, page + offset, sizeof hdr);
    if (hdr.size < sizeof(dbObjectHeader) || uint64_t(pos) + hdr.size > workingRoot().size) {
        if (fixed) pool.unfix(page);
        throwError(dbFileError, "Object record is damaged");
    }
    if (offset + hdr.size <= dbPageSize) {
        return fixed ? view.adopt(&pool, const_cast<byte*>(page), offset) : view.lend(page + offset);
    }
    if (fixed) pool.unfix(page);
    return fetchWhole(view, pos);
}

// A record that goes on past its first page, read into one range. Every
// page of a record was written before it can be read, so a page the file
// does not hold means the file was cut short under the record (by another
// process, which the advisory lock cannot stop): its zeros are not the
// record's, and the record is refused as wholly as one past the end.
byte* dbDatabase::fetchWhole(dbReadView& view, offs_t pos) {
    byte* record = view.fetch(&pool, pos);
    if (view.lacksFilePages()) {
        view.reset();
        throwError(dbFileError, "Object record is damaged");
    }
    return record;
}

dbObjectHeader dbDatabase::getObjectHeader(oid_t oid) { return readObjectHeader(getEntry(oid).pos()); }

dbObjectHeader dbDatabase::readObjectHeader(offs_t pos) {
    dbObjectHeader hdr;
    byte* page = pool.find(dbPageStart(pos), 0);
    if (dbPageOffset(pos) + sizeof hdr <= dbPageSize) {
        memcpy(&hdr, page + dbPageOffset(pos), sizeof hdr);
        pool.unfix(page);
    } else {
        pool.unfix(page);
        dbReadView view;
        memcpy(&hdr, view.fetch(&pool, pos, sizeof hdr), sizeof hdr);
    }
    return hdr;
}

// The record must begin with a dbObjectHeader whose size is already set: the word at byte 4
// decides how much is allocated and written.
oid_t dbDatabase::storeNewObject(const void* record) {
    if (state == State::closed) {
        reportError(dbNotOpened, "Database not opened");
        return 0;
    }
    uint32_t size;
    memcpy(&size, static_cast<const byte*>(record) + 4, 4);
    oid_t oid = allocateId();
    offs_t pos = allocate(size);
    setPos(oid, dbIndexEntry::placedRecord(pos).word);
    pool.write(pos, record, size);
    return oid;
}

// Gives a writable view of the record. The first update in a transaction moves it to new space, so
// the committed copy stays intact for rollback; later ones find the modified flag and work in
// place.
byte* dbDatabase::updateObject(dbWriteView& view, oid_t oid) {
    dbIndexEntry entry = getEntry(oid);
    dbObjectHeader hdr = readObjectHeader(entry.pos());
    if (hdr.size < sizeof(dbObjectHeader) || uint64_t(entry.pos()) + hdr.size > workingRoot().size) {
        throwError(dbFileError, "Object record is damaged");
    }
    if (!entry.isModified()) {
        dirtyPages.addOid(oid);
        cloneBitmap(entry.pos(), hdr.size);
        allocate(hdr.size, oid);
        // Read again because the allocation for this oid moved the object; the old entry would
        // lead the write into the committed record.
        entry = getEntry(oid);
    }
    assertChanging();
    return view.fetch(&pool, entry.pos(), hdr.size);
}

oid_t dbDatabase::allocatePage() {
    oid_t oid = allocateId();
    offs_t pos = allocate(dbPageSize);
    setPos(oid, dbIndexEntry::placedPage(pos).word);
    return oid;
}

// Checks a page reference before it is followed. With bitmapEnd at 10, oid 9 passes the range
// test, 10 to 4098 fail, and 4099 passes if it is below currIndexUsed.
dbIndexEntry dbDatabase::pageEntry(oid_t oid) {
    if (oid < dbBitmapId || (oid < dbFirstUserId && oid >= workingRoot().bitmapEnd) || oid >= currIndexUsed) {
        throwError(dbFileError, "Page reference is damaged");
    }
    dbIndexEntry entry = getEntry(oid);
    if (!entry.isPage() || uint64_t(entry.page()) + dbPageSize > workingRoot().size) {
        throwError(dbFileError, "Page reference is damaged");
    }
    return entry;
}

byte* dbDatabase::getPage(oid_t oid) { return pool.find(pageEntry(oid).page(), 0); }

// Makes no copy: the page must already have been placed in this transaction, by allocatePage or
// updatePage, or the change would land in the committed page.
byte* dbDatabase::getPageForWrite(oid_t oid) {
    assertChanging();
    return pool.find(pageEntry(oid).page(), dbPageHeader::psDirty);
}

byte* dbDatabase::updatePage(dbWriteView& view, oid_t oid) {
    dbIndexEntry entry;
    if (oid < dbFirstUserId) {
        // A page of the allocation bitmap.
        if (oid < dbBitmapId || oid >= workingRoot().bitmapEnd) throwError(dbFileError, "Allocation bitmap is damaged");
        entry = getEntry(oid);
        if (!entry.isPage()) throwError(dbFileError, "Allocation bitmap is damaged");
    } else {
        entry = pageEntry(oid);
    }
    if (!entry.isModified()) {
        dirtyPages.addOid(oid);
        allocate(dbPageSize, oid);
        cloneBitmap(entry.pos(), dbPageSize);
        entry = getEntry(oid);
    }
    assertChanging();
    return view.fetch(&pool, entry.pos(), dbPageSize);
}

void dbDatabase::freePage(oid_t oid) {
    releaseSpace(pageEntry(oid), dbPageSize);
    freeId(oid);
}

void dbDatabase::releaseSpace(dbIndexEntry entry, size_t size) {
    if (entry.isModified()) {
        free(entry.pos(), size);
    } else {
        // Committed space stays for a rollback; commit releases it when it
        // finds the entry changed. Its bitmap pages are copied now, so that
        // commit needs no new space to release it.
        cloneBitmap(entry.pos(), size);
    }
}

void dbDatabase::freeObject(oid_t oid) {
    dbIndexEntry entry = getEntry(oid);
    // An unstored entry has position 0, which is the database header, so no object size is read
    // from there.
    freeObject(oid, entry, entry.isUnstored() ? 0 : readObjectHeader(entry.pos()).size);
}

// For callers that have already read the entry and size, which saves a second lookup. Both must
// still be current, since they decide which space is released.
void dbDatabase::freeObject(oid_t oid, dbIndexEntry entry, uint32_t size) {
    dbAssert(!entry.isFree() && !(entry.word & dbPageObjectFlag), "database");
    dbDebugAssert(entry == getEntry(oid) && (entry.isUnstored() || size == readObjectHeader(entry.pos()).size),
                  "database");
    if (!entry.isUnstored()) releaseSpace(entry, size);
    freeId(oid);
}

void dbDatabase::storeObject(oid_t oid, dbIndexEntry entry, uint32_t oldSize, const void* record) {
    uint32_t size;
    memcpy(&size, static_cast<const byte*>(record) + 4, 4);
    dbAssert(!entry.isFree() && !(entry.word & dbPageObjectFlag), "database");
    dbDebugAssert(entry == getEntry(oid) && (entry.isUnstored() || oldSize == readObjectHeader(entry.pos()).size),
                  "database");
    offs_t pos;
    if (entry.isUnstored()) {
        pos = allocate(size);
        setPos(oid, dbIndexEntry::placedRecord(pos).word);
    } else {
        offs_t oldPos = entry.pos();
        // Sizes 40 and 60 both take 2 quanta and are overwritten in place; 60 to 65 needs 3 and
        // moves. Shrinking to fewer quanta moves too: a later release goes by the size in the
        // record and would miss the surplus.
        auto quanta = [](uint64_t n) { return (n + dbAllocationQuantum - 1) / dbAllocationQuantum; };
        if (entry.isModified()) {
            // Placed in this transaction: overwritten where it is when it
            // keeps its number of quanta.
            pos = oldPos;
            if (quanta(oldSize) != quanta(size)) {
                pos = allocate(size);
                cloneBitmap(oldPos, oldSize);
                free(oldPos, oldSize);
                setPos(oid, dbIndexEntry::placedRecord(pos).word);
            }
        } else {
            // The committed record stays intact until commit releases it.
            cloneBitmap(oldPos, oldSize);
            pos = allocate(size);
            setPos(oid, dbIndexEntry::placedRecord(pos).word);
        }
    }
    pool.write(pos, record, size);
}
