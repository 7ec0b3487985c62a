// The object index: oids, their entries in the working index, and the ways
// into stored records and page objects (with copy on write).
#include <cstring>

#include "store/database.h"

namespace {

inline uint32_t* entryIn(byte* page, offs_t pos) {
    return reinterpret_cast<uint32_t*>(page + (pos & (dbPageSize - 1)));
}

constexpr offs_t pageOf(offs_t pos) { return pos & ~offs_t(dbPageSize - 1); }

}  // namespace

offs_t dbDatabase::getCommittedPos(oid_t oid) {
    const dbRoot& r = committedRoot();
    dbAssert(oid < r.indexSize, "database");
    offs_t pos = r.index + 4 * oid;
    byte* page = pool.find(pageOf(pos), 0);
    offs_t entry = *entryIn(page, pos);
    pool.unfix(page);
    return entry;
}

oid_t dbDatabase::allocateId() {
    beginChange();
    dbRoot& w = working();
    oid_t oid;
    if (w.freeList != 0) {
        oid = w.freeList;
        if (oid < dbFirstUserId || oid >= currIndexUsed) throwError(dbFileError, "Free object chain is damaged");
        offs_t entry = getPos(oid);
        if (!(entry & dbFreeHandleFlag)) throwError(dbFileError, "Free object chain is damaged");
        w.freeList = entry >> 3;
    } else {
        if (uint64_t(w.indexSize) < uint64_t(currIndexUsed) + 1) {
            uint64_t capacity = uint64_t(w.indexSize) * 2;
            while (capacity < uint64_t(w.indexSize) + 1) capacity *= 2;
            if (capacity * 4 >= dbMaxSpace) throwError(dbOutOfSpace, "Out of memory");
            offs_t newIndex = allocate(size_t(capacity) * 4);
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
    setPos(oid, 0);
    return oid;
}

void dbDatabase::freeId(oid_t oid) {
    beginChange();
    dbRoot& w = working();
    dirtyPages.addOid(oid);
    setPos(oid, (w.freeList << 3) | dbFreeHandleFlag);
    w.freeList = oid;
}

bool dbDatabase::isLiveRecord(oid_t oid) {
    if (oid < dbFirstUserId || oid >= currIndexUsed) return false;
    offs_t entry = getPos(oid);
    return entry != 0 && !(entry & (dbFreeHandleFlag | dbPageObjectFlag));
}

byte* dbDatabase::getObject(dbReadView& view, oid_t oid) {
    offs_t entry = getPos(oid);
    dbAssert(!(entry & (dbFreeHandleFlag | dbPageObjectFlag)), "database");
    offs_t pos = entry & ~dbFlagsMask;
    size_t offset = pos & (dbPageSize - 1);
    if (offset + sizeof(dbObjectHeader) > dbPageSize) {
        dbObjectHeader hdr = readObjectHeader(pos);
        if (hdr.size < sizeof(dbObjectHeader) || uint64_t(pos) + hdr.size > workingRoot().size) {
            throwError(dbFileError, "Object record is damaged");
        }
        return view.fetch(&pool, pos);
    }
    // One fix of the record's page serves the check and, when the record
    // fits in it, the view.
    byte* page = pool.find(pos - offs_t(offset), 0);
    dbObjectHeader hdr;
    memcpy(&hdr, page + offset, sizeof hdr);
    if (hdr.size < sizeof(dbObjectHeader) || uint64_t(pos) + hdr.size > workingRoot().size) {
        pool.unfix(page);
        throwError(dbFileError, "Object record is damaged");
    }
    if (offset + hdr.size <= dbPageSize) return view.adopt(&pool, page, offset);
    pool.unfix(page);
    return view.fetch(&pool, pos);
}

dbObjectHeader dbDatabase::getObjectHeader(oid_t oid) { return readObjectHeader(getPos(oid) & ~dbFlagsMask); }

dbObjectHeader dbDatabase::readObjectHeader(offs_t pos) {
    dbObjectHeader hdr;
    byte* page = pool.find(pageOf(pos), 0);
    if ((pos & (dbPageSize - 1)) + sizeof hdr <= dbPageSize) {
        memcpy(&hdr, page + (pos & (dbPageSize - 1)), sizeof hdr);
        pool.unfix(page);
    } else {
        pool.unfix(page);
        dbReadView view;
        memcpy(&hdr, view.fetch(&pool, pos, sizeof hdr), sizeof hdr);
    }
    return hdr;
}

oid_t dbDatabase::storeNewObject(const void* record) {
    if (!opened) {
        reportError(dbNotOpened, "Database not opened");
        return 0;
    }
    uint32_t size;
    memcpy(&size, static_cast<const byte*>(record) + 4, 4);
    oid_t oid = allocateId();
    offs_t pos = allocate(size);
    setPos(oid, pos | dbModifiedFlag);
    pool.write(pos, record, size);
    return oid;
}

byte* dbDatabase::updateObject(dbWriteView& view, oid_t oid) {
    offs_t entry = getPos(oid);
    dbObjectHeader hdr = getObjectHeader(oid);
    if (hdr.size < sizeof(dbObjectHeader) || uint64_t(entry & ~dbFlagsMask) + hdr.size > workingRoot().size) {
        throwError(dbFileError, "Object record is damaged");
    }
    if (!(entry & dbModifiedFlag)) {
        dirtyPages.addOid(oid);
        cloneBitmap(entry & ~dbFlagsMask, hdr.size);
        allocate(hdr.size, oid);
        entry = getPos(oid);
    }
    return view.fetch(&pool, entry & ~dbFlagsMask, hdr.size);
}

oid_t dbDatabase::allocatePage() {
    oid_t oid = allocateId();
    offs_t pos = allocate(dbPageSize);
    setPos(oid, pos | dbPageObjectFlag | dbModifiedFlag);
    return oid;
}

// The entry of a page object that a stored reference (a child in a tree
// page, a tree root) names: a bitmap page or a handed-out oid whose entry is
// a live page within the space. Anything else is damage.
offs_t dbDatabase::pageEntry(oid_t oid) {
    if (oid < dbBitmapId || (oid < dbFirstUserId && oid >= workingRoot().bitmapEnd) || oid >= currIndexUsed) {
        throwError(dbFileError, "Page reference is damaged");
    }
    offs_t entry = getPos(oid);
    if ((entry & (dbPageObjectFlag | dbFreeHandleFlag)) != dbPageObjectFlag ||
        uint64_t(pageOf(entry)) + dbPageSize > workingRoot().size) {
        throwError(dbFileError, "Page reference is damaged");
    }
    return entry;
}

byte* dbDatabase::getPage(oid_t oid) {
    offs_t entry = pageEntry(oid);
    return pool.find(pageOf(entry), 0);
}

byte* dbDatabase::getPageForWrite(oid_t oid) {
    offs_t entry = pageEntry(oid);
    return pool.find(pageOf(entry), dbPageHeader::psDirty);
}

byte* dbDatabase::updatePage(dbWriteView& view, oid_t oid) {
    offs_t entry;
    if (oid < dbFirstUserId) {
        // A page of the allocation bitmap.
        if (oid < dbBitmapId || oid >= workingRoot().bitmapEnd) throwError(dbFileError, "Allocation bitmap is damaged");
        entry = getPos(oid);
        if ((entry & (dbPageObjectFlag | dbFreeHandleFlag)) != dbPageObjectFlag) {
            throwError(dbFileError, "Allocation bitmap is damaged");
        }
    } else {
        entry = pageEntry(oid);
    }
    if (!(entry & dbModifiedFlag)) {
        dirtyPages.addOid(oid);
        allocate(dbPageSize, oid);
        cloneBitmap(entry & ~dbFlagsMask, dbPageSize);
        entry = getPos(oid);
    }
    return view.fetch(&pool, entry & ~dbFlagsMask, dbPageSize);
}

void dbDatabase::freePage(oid_t oid) {
    offs_t entry = pageEntry(oid);
    if (entry & dbModifiedFlag) {
        free(entry & ~dbFlagsMask, dbPageSize);
    } else {
        cloneBitmap(entry & ~dbFlagsMask, dbPageSize);
    }
    freeId(oid);
}
