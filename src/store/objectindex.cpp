// The object index in its two copies: the free chain, growth, and keeping
// the working copy in step with the committed one.
#include "store/objectindex.h"

#include <algorithm>

oid_t dbObjectIndex::takeFreeHead() {
    dbRoot& w = roots.working();
    oid_t oid = w.freeList;
    if (oid < dbFirstUserId || oid >= workingUsed()) errors.raise(dbFileError, "Free object chain is damaged");
    dbIndexEntry e{entry(oid)};
    if (!e.isFree()) errors.raise(dbFileError, "Free object chain is damaged");
    w.freeList = e.nextFree();
    return oid;
}

void dbObjectIndex::pushFree(oid_t oid) {
    dbRoot& w = roots.working();
    changed.addOid(oid);
    setEntry(oid, dbIndexEntry::freeLink(w.freeList).word);
    w.freeList = oid;
}

uint64_t dbObjectIndex::grownCapacity() const {
    const dbRoot& w = roots.working();
    uint64_t capacity = uint64_t(w.indexSize) * 2;
    while (capacity < uint64_t(w.indexSize) + 1) capacity *= 2;
    return capacity;
}

void dbObjectIndex::moveWorkingCopy(offs_t newIndex, uint32_t capacity) {
    dbRoot& w = roots.working();
    pool.copy(newIndex, w.index, size_t(workingUsed()) * 4);
    w.index = newIndex;
    w.indexSize = capacity;
}

void dbObjectIndex::rebuildWorkingCopy() {
    const dbRoot& r = roots.committed();
    dbRoot& w = roots.working();
    w.index = r.shadowIndex;
    w.indexSize = r.shadowIndexSize;
    w.shadowIndex = r.index;
    w.shadowIndexSize = r.indexSize;
    size_t bytes = (size_t(r.indexUsed) * 4 + dbPageSize - 1) & ~(dbPageSize - 1);
    pool.copy(w.index, r.index, bytes);
}

void dbObjectIndex::restoreCommittedCopy() {
    const dbRoot& r = roots.committed();
    dbRoot& w = roots.working();
    uint32_t pages = (committedUsed() + dbHandlesPerPage - 1) / dbHandlesPerPage;
    if (w.index == r.shadowIndex) {
        for (uint32_t p = 0; p < pages; p++) {
            if (changed.contains(p)) {
                pool.copy(r.shadowIndex + p * offs_t(dbPageSize), r.index + p * offs_t(dbPageSize), dbPageSize);
            }
        }
    } else {
        pool.copy(r.shadowIndex, r.index, size_t(pages) * dbPageSize);
    }
    changed.clear(std::max(workingUsed(), committedUsed()));
    w.index = r.shadowIndex;
    w.indexSize = r.shadowIndexSize;
}

void dbObjectIndex::carryChangesOver(uint32_t usedBefore, bool moved) {
    const dbRoot& r = roots.committed();
    dbRoot& w = roots.working();
    const uint32_t used = r.indexUsed;
    if (moved) {
        w.index = r.shadowIndex;
        w.indexSize = r.shadowIndexSize;
        w.shadowIndex = r.index;
        w.shadowIndexSize = r.indexSize;
        pool.copy(w.index, r.index, size_t(used) * 4);
        changed.clear(used);
        return;
    }
    // Whole pages up to the last one that held committed entries; of that
    // one, the entries in use, when any of them changed or oids were added.
    const uint32_t last = usedBefore / dbHandlesPerPage;
    for (uint32_t p = 0; p < last; p++) {
        if (changed.take(p)) {
            pool.copy(w.index + p * offs_t(dbPageSize), r.index + p * offs_t(dbPageSize), dbPageSize);
        }
    }
    if (used > dbHandlesPerPage * last && (changed.contains(last) || used != usedBefore)) {
        pool.copy(w.index + last * offs_t(dbPageSize), r.index + last * offs_t(dbPageSize),
                  size_t(used - dbHandlesPerPage * last) * 4);
    }
    changed.clearFrom(last, used);
}
