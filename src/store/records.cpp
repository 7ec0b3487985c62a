// The ways into stored records and page objects by oid, with copy on write.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "os/file.h"
#include "store/database.h"

oid_t dbDatabase::allocateId() {
    assertLocked();
    beginChange();
    oid_t oid = index.takeFree();
    if (oid == 0) {
        if (index.full()) {
            uint64_t capacity = index.grownCapacity();
            if (capacity * 4 >= dbMaxSpace) throwError(dbOutOfSpace, "Out of memory");
            const dbRoot& w = workingRoot();
            offs_t oldIndex = w.index;
            size_t oldCapacity = w.indexSize;
            index.moveWorkingCopy(space.allocate(size_t(capacity) * 4), uint32_t(capacity));
            // The old working copy is no part of the committed state.
            space.free(oldIndex, oldCapacity * 4);
        }
        oid = index.takeNew();
    }
    setPos(oid, 0);
    return oid;
}

void dbDatabase::freeId(oid_t oid) {
    assertLocked();
    beginChange();
    assertChanging();
    index.pushFree(oid);
}

bool dbDatabase::isLiveRecord(oid_t oid) {
    assertLocked();
    return oid >= dbFirstUserId && oid < workingIndexUsed() && getEntry(oid).isRecord();
}

byte* dbDatabase::getObject(dbReadView& view, oid_t oid) {
    assertLocked();
    return getRecord(view, getEntry(oid));
}

byte* dbDatabase::getRecord(dbReadView& view, dbIndexEntry entry) {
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

bool dbDatabase::readRecordAcrossPages(offs_t pos, uint32_t kind, void* out, size_t size) {
    dbObjectHeader hdr = readObjectHeader(pos);
    if (hdr.classOid != kind || hdr.size != size) return false;
    if (uint64_t(pos) + size > workingRoot().size) throwError(dbFileError, "Object record is damaged");
    read(pos, out, size);
    return true;
}

void dbDatabase::read(offs_t pos, void* buf, size_t size) {
    assertLocked();
    dbAssert(uint64_t(pos) + size <= dbMaxSpace, "database");
    byte* dst = static_cast<byte*>(buf);
    while (size > 0) {
        size_t off = dbPageOffset(pos);
        size_t n = std::min(size, dbPageSize - off);
        dbPageGuard page(pool, pool.find(pos - offs_t(off), 0));
        memcpy(dst, page.get() + off, n);
        dst += n;
        pos += offs_t(n);
        size -= n;
    }
}

dbObjectHeader dbDatabase::getObjectHeader(oid_t oid) {
    assertLocked();
    return readObjectHeader(getEntry(oid).pos());
}

dbObjectHeader dbDatabase::readObjectHeader(offs_t pos) {
    assertLocked();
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

oid_t dbDatabase::storeNewObject(const void* record) {
    assertLocked();
    if (state.get() == State::closed) throwError(dbNotOpened, "Database not opened");
    uint32_t size;
    memcpy(&size, static_cast<const byte*>(record) + 4, 4);
    oid_t oid = allocateId();  // the change has begun
    offs_t pos = space.allocate(size);
    setPos(oid, dbIndexEntry::placedRecord(pos).word);
    pool.write(pos, record, size);
    return oid;
}

byte* dbDatabase::updateObject(dbWriteView& view, oid_t oid) {
    assertLocked();
    dbIndexEntry entry = getEntry(oid);
    dbObjectHeader hdr = readObjectHeader(entry.pos());
    if (hdr.size < sizeof(dbObjectHeader) || uint64_t(entry.pos()) + hdr.size > workingRoot().size) {
        throwError(dbFileError, "Object record is damaged");
    }
    if (!entry.isModified()) {
        beginChange();
        index.markChanged(oid);
        space.cloneBitmap(entry.pos(), hdr.size);
        space.allocate(hdr.size, oid);
        entry = getEntry(oid);
    }
    assertChanging();
    return view.fetch(&pool, entry.pos(), hdr.size);
}

oid_t dbDatabase::allocatePage() {
    assertLocked();
    oid_t oid = allocateId();  // the change has begun
    offs_t pos = space.allocate(dbPageSize);
    setPos(oid, dbIndexEntry::placedPage(pos).word);
    return oid;
}

dbIndexEntry dbDatabase::pageEntry(oid_t oid) {
    assertLocked();
    // Every tree page fixed comes here: the root is looked up once.
    const dbRoot& w = roots.working();
    if (oid < dbBitmapId || (oid < dbFirstUserId && oid >= w.bitmapEnd) || oid >= w.indexUsed) {
        throwError(dbFileError, "Page reference is damaged");
    }
    dbIndexEntry entry = getEntry(oid);
    if (!entry.isPage() || uint64_t(entry.page()) + dbPageSize > w.size) {
        throwError(dbFileError, "Page reference is damaged");
    }
    return entry;
}

byte* dbDatabase::getPage(oid_t oid) {
    assertLocked();
    return pool.find(pageEntry(oid).page(), 0);
}

byte* dbDatabase::getPageForWrite(oid_t oid) {
    assertChanging();
    return pool.find(pageEntry(oid).page(), dbPageHeader::psDirty);
}

byte* dbDatabase::updatePage(dbWriteView& view, oid_t oid) {
    assertLocked();
    if (oid < dbFirstUserId) {
        beginChange();
        return space.updateBitmapPage(view, oid);
    }
    dbIndexEntry entry = pageEntry(oid);
    if (!entry.isModified()) {
        beginChange();
        index.markChanged(oid);
        space.allocate(dbPageSize, oid);
        space.cloneBitmap(entry.pos(), dbPageSize);
        entry = getEntry(oid);
    }
    assertChanging();
    return view.fetch(&pool, entry.pos(), dbPageSize);
}

void dbDatabase::freePage(oid_t oid) {
    assertLocked();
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
    assertLocked();
    dbIndexEntry entry = getEntry(oid);
    freeObject(oid, entry, entry.isUnstored() ? 0 : readObjectHeader(entry.pos()).size);
}

void dbDatabase::freeObject(oid_t oid, dbIndexEntry entry, uint32_t size) {
    assertLocked();
    dbAssert(!entry.isFree() && !(entry.word & dbPageObjectFlag), "database");
    dbDebugAssert(entry == getEntry(oid) && (entry.isUnstored() || size == readObjectHeader(entry.pos()).size),
                  "database");
    if (!entry.isUnstored()) releaseSpace(entry, size);
    freeId(oid);
}

dbRefusal dbDatabase::storeHostObject(oid_t oid, const void* nameList, size_t nameListLength, byte* record,
                                      uint32_t size) {
    assertLocked();
    constexpr dbRefusal refused{"Object identifier does not name a stored object"};
    dbIndexEntry entry;
    if (!isHostObjectId(oid, entry)) return refused;
    uint32_t oldSize = 0;
    if (!entry.isUnstored()) {
        dbObjectHeader old = readObjectHeader(entry.pos());
        if (old.classOid == dbClassDescriptorMarker || old.classOid == dbIndexRecordMarker) return refused;
        oldSize = old.size;
    }
    dbClassDescriptor* desc = findClassByName(nameList, nameListLength);
    if (!desc) desc = createClass(nameList, nameListLength);
    uint32_t words[2] = {desc->oid, size};
    memcpy(record, words, sizeof words);
    // A store is the hot path: the entry and the old size are not read
    // again (making the class places a record under another oid only).
    dbDebugAssert(entry == getEntry(oid), "database");
    offs_t pos;
    if (entry.isUnstored()) {
        beginChange();
        pos = space.allocate(size);
        setPos(oid, dbIndexEntry::placedRecord(pos).word);
    } else {
        offs_t oldPos = entry.pos();
        auto quanta = [](uint64_t n) { return (n + dbAllocationQuantum - 1) / dbAllocationQuantum; };
        if (entry.isModified()) {
            // Placed in this transaction (so the change has begun):
            // overwritten where it is when it keeps its number of quanta.
            pos = oldPos;
            if (quanta(oldSize) != quanta(size)) {
                pos = space.allocate(size);
                space.cloneBitmap(oldPos, oldSize);
                space.free(oldPos, oldSize);
                setPos(oid, dbIndexEntry::placedRecord(pos).word);
            }
        } else {
            // The committed record stays intact until commit releases it.
            beginChange();
            space.cloneBitmap(oldPos, oldSize);
            pos = space.allocate(size);
            setPos(oid, dbIndexEntry::placedRecord(pos).word);
        }
    }
    pool.write(pos, record, size);
    return {};
}

dbRefusal dbDatabase::freeHostObject(oid_t oid) {
    assertLocked();
    constexpr dbRefusal refused{"Object identifier does not name a live object"};
    dbIndexEntry entry;
    if (!isHostObjectId(oid, entry)) return refused;
    dbObjectHeader hdr{};
    if (!entry.isUnstored()) {
        hdr = readObjectHeader(entry.pos());
        // Descriptors are the engine's own: their chain must stay whole.
        if (hdr.classOid == dbClassDescriptorMarker) return refused;
        // An oid mistaken for an object must not drop a whole index either:
        // the host drops indices with vilnor_drop_index.
        if (hdr.classOid == dbIndexRecordMarker) return {"Index can not be deallocated, drop it instead"};
    }
    freeObject(oid, entry, hdr.size);
    return {};
}

dbRefusal dbDatabase::loadHostObject(dbReadView& view, oid_t oid, const byte*& record, dbClassDescriptor*& desc) {
    assertLocked();
    constexpr dbRefusal refused{"Object identifier does not name a stored object"};
    dbIndexEntry entry;
    if (!isHostObjectId(oid, entry) || entry.isUnstored()) return refused;
    record = getRecord(view, entry);
    dbObjectHeader hdr;
    memcpy(&hdr, record, sizeof hdr);
    desc = hdr.classOid >= dbFirstUserId ? findClassByOid(hdr.classOid) : nullptr;
    if (!desc) {
        view.reset();
        return refused;
    }
    return {};
}

dbIndexEntry dbDatabase::lendCommittedEntry(oid_t oid) {
    assertReading();
    State now = state.get();
    if (now != State::unchanged && now != State::changed) return {0};
    const dbRoot& committed = roots.committed();
    if (oid < dbFirstUserId || oid >= committed.indexUsed || index.mayDiffer(oid)) return {0};
    offs_t at = committed.index + 4 * oid;
    const byte* indexPage = file->lendPage(dbPageStart(at));
    if (!indexPage) return {0};
    dbIndexEntry entry;
    memcpy(&entry.word, indexPage + dbPageOffset(at), sizeof entry.word);
    return entry.isModified() ? dbIndexEntry{0} : entry;
}

const byte* dbDatabase::lendCommittedBody(oid_t oid, byte*& copy) {
    copy = nullptr;
    dbIndexEntry entry = lendCommittedEntry(oid);
    if (!entry.isRecord()) return nullptr;
    offs_t pos = entry.pos();
    size_t offset = dbPageOffset(pos);
    const byte* page = file->lendPage(pos - offs_t(offset));
    if (!page) return nullptr;
    dbObjectHeader hdr;
    if (offset + sizeof hdr <= dbPageSize) {
        memcpy(&hdr, page + offset, sizeof hdr);
    } else if (file->read(pos, &hdr, sizeof hdr) != 0) {
        return nullptr;
    }
    if (hdr.size < sizeof hdr || uint64_t(pos) + hdr.size > roots.working().size) return nullptr;
    if (offset + hdr.size <= dbPageSize) return page + offset;
    // A large record takes the pool's way, whose frames it finds again on
    // the next load, where fresh memory for each copy costs a fault a page.
    if (hdr.size > maxSharedCopy) return nullptr;
    // A record across pages is copied from the file, not lent: should
    // another process cut the file short, a lent page reads as zeros, and a
    // record could keep its head and read zeros for its tail, where the
    // file's read of the range fails.
    copy = static_cast<byte*>(std::malloc(hdr.size));
    if (!copy) return nullptr;
    if (file->read(pos, copy, hdr.size) != 0 || memcmp(copy, &hdr, sizeof hdr) != 0) {
        std::free(copy);
        copy = nullptr;
        return nullptr;
    }
    return copy;
}

const byte* dbDatabase::lendCommittedRecord(oid_t oid, dbClassDescriptor*& desc, byte*& copy) {
    assertReading();
    const byte* record = lendCommittedBody(oid, copy);
    if (!record) return nullptr;
    dbObjectHeader hdr;
    memcpy(&hdr, record, sizeof hdr);
    desc = hdr.classOid >= dbFirstUserId ? classes.findByOid(hdr.classOid) : nullptr;
    if (desc) return record;
    std::free(copy);
    copy = nullptr;
    return nullptr;
}

bool dbDatabase::lendCommittedRecordOfKind(oid_t oid, uint32_t kind, void* out, size_t size) {
    assertReading();
    byte* copy;
    const byte* record = lendCommittedBody(oid, copy);
    if (!record) return false;
    dbObjectHeader hdr;
    memcpy(&hdr, record, sizeof hdr);
    bool found = hdr.classOid == kind && hdr.size == size;
    if (found) memcpy(out, record, size);
    std::free(copy);
    return found;
}

const byte* dbDatabase::lendCommittedPage(oid_t oid) {
    assertReading();
    dbIndexEntry entry = lendCommittedEntry(oid);
    return entry.isPage() ? file->lendPage(entry.page()) : nullptr;
}
