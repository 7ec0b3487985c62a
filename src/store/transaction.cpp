// Commit and rollback by the switch of page 0 between the two roots.
#include <climits>
#include <cstring>

#include "os/file.h"
#include "store/database.h"
#include "store/indexreader.h"

void dbDatabase::commit() {
    assertLocked();
    if (state == State::closed) {
        reportError(dbNotOpened, "Database not opened");
        return;
    }
    if (state == State::broken) throwError(dbFileError, brokenReason);
    if (state == State::unchanged) {
        // The transaction ends here even with nothing to write (a collection
        // that found nothing changes nothing): the next one may collect.
        endTransactionGc();
        return;
    }
    dbAssert(header->dirty == 1, "database");
    // Until the commit is complete the in-memory state may disagree with the
    // file; a failure anywhere below leaves it to rollback or close to
    // rebuild the state from what the file says. (Set on the way out only:
    // the allocations of the steps below are changes themselves and must not
    // be refused.)
    RecoveryGuard incomplete(*this, "Database must be rolled back after a failed commit");

    int c = curr;
    dbRoot& r = header->root[c];
    dbRoot& w = header->root[1 - c];
    uint32_t a = currIndexUsed, b = committedIndexUsed;
    uint32_t d = r.indexSize, e = w.indexSize;

    if (e > d) {
        w.shadowIndex = allocate(size_t(e) * 4);
        w.shadowIndexSize = e;
        cloneBitmap(r.index, size_t(d) * 4);
        free(r.index, size_t(d) * 4);
    }

    // Release the extents that the transaction replaced.
    uint32_t lastPage = b / dbHandlesPerPage;
    for (uint32_t p = 0; p <= lastPage; p++) {
        if (!dirtyPages.contains(p)) continue;
        uint32_t nEntries = p < lastPage ? dbHandlesPerPage : b % dbHandlesPerPage;
        dbIndexReader committedIndex(pool, r.index), workingIndex(pool, w.index);
        for (uint32_t k = 0; k < nEntries; k++) {
            oid_t oid = p * dbHandlesPerPage + k;
            dbIndexEntry committed = committedIndex.entry(oid);
            // Unstored and free entries have no extent.
            if (committed.isUnstored() || committed.isFree() || workingIndex.entry(oid) == committed) continue;
            offs_t pos = committed.pos();
            if (committed.isPage()) {
                free(pos, dbPageSize);
            } else {
                byte* page = pool.find(pos & ~offs_t(dbPageSize - 1), 0);
                uint32_t size;
                memcpy(&size, page + (pos & (dbPageSize - 1)) + 4, 4);
                pool.unfix(page);
                free(pos, size);
            }
        }
    }

    // Clear the modified flags: in the listed pages, and in the new entries.
    auto clearFlags = [&](uint32_t p) {
        offs_t pagePos = w.index + p * offs_t(dbPageSize);
        byte* page = pool.find(pagePos, dbPageHeader::psDirty);
        uint32_t* entries = reinterpret_cast<uint32_t*>(page);
        for (size_t k = 0; k < dbHandlesPerPage; k++) entries[k] &= ~dbModifiedFlag;
        pool.unfix(page);
    };
    uint32_t indexPages = w.indexSize / dbHandlesPerPage;
    for (uint32_t p = 0; p <= lastPage && p < indexPages; p++) {
        if (dirtyPages.contains(p)) clearFlags(p);
    }
    if (a > b) {
        for (uint32_t p = b / dbHandlesPerPage; p <= (a - 1) / dbHandlesPerPage; p++) {
            if (p <= lastPage && dirtyPages.contains(p)) continue;
            clearFlags(p);
        }
    }

    writeHeader(dbFileError, "Failed to write header");
    pool.flush();
    int c2 = 1 - c;
    header->curr = c2;
    if (file->write(0, header, dbPageSize) != 0 || file->flush() != 0) {
        throwError(dbFileError, "Failed to flush changes to the disk");
    }
    // Durable. Prepare the old committed root as the next working root.
    dbRoot& r2 = header->root[c2];
    dbRoot& w2 = header->root[1 - c2];
    w2.takeStateOf(r2);  // r2.indexUsed is a: it was the working root
    if (e != d) {
        w2.index = r2.shadowIndex;
        w2.indexSize = r2.shadowIndexSize;
        w2.shadowIndex = r2.index;
        w2.shadowIndexSize = r2.indexSize;
        pool.copy(w2.index, r2.index, size_t(a) * 4);
        dirtyPages.clear(a);
    } else {
        for (uint32_t p = 0; p < lastPage; p++) {
            if (dirtyPages.take(p)) {
                pool.copy(w2.index + p * offs_t(dbPageSize), r2.index + p * offs_t(dbPageSize), dbPageSize);
            }
        }
        uint32_t j = lastPage;
        if (a > dbHandlesPerPage * j && (dirtyPages.contains(j) || a != b)) {
            pool.copy(w2.index + j * offs_t(dbPageSize), r2.index + j * offs_t(dbPageSize),
                      size_t(a - dbHandlesPerPage * j) * 4);
        }
        dirtyPages.clearFrom(j, a);
    }
    committedIndexUsed = a;
    curr = c2;
    state = State::unchanged;
    gcState = GcState::none;  // a request of commit's own allocations is met by the next allocation
    incomplete.dismiss();
}

void dbDatabase::rollback() {
    assertLocked();
    if (state == State::closed) {
        reportError(dbNotOpened, "Database not opened");
        return;
    }
    if (state == State::broken) {
        restoreFromFile();
        return;
    }
    if (state == State::unchanged) {
        endTransactionGc();  // the transaction ends here too
        return;
    }
    RecoveryGuard incomplete(*this, "Database must be rolled back after a failed rollback");
    dropTransactionPages();
    int c = curr;
    dbRoot& r = header->root[c];
    dbRoot& w = header->root[1 - c];
    uint32_t pages = (committedIndexUsed + dbHandlesPerPage - 1) / dbHandlesPerPage;
    if (w.index == r.shadowIndex) {
        for (uint32_t p = 0; p < pages; p++) {
            if (dirtyPages.contains(p)) {
                pool.copy(r.shadowIndex + p * offs_t(dbPageSize), r.index + p * offs_t(dbPageSize), dbPageSize);
            }
        }
    } else {
        pool.copy(r.shadowIndex, r.index, size_t(pages) * dbPageSize);
    }
    dirtyPages.clear(std::max(currIndexUsed, committedIndexUsed));
    w.index = r.shadowIndex;
    w.indexSize = r.shadowIndexSize;
    w.takeStateOf(r);
    objAllocCursor = pageAllocCursor = Cursor{dbBitmapId, 0};
    state = State::unchanged;
    currIndexUsed = committedIndexUsed;
    classes.discardNewerThan(committedRoot().classDescList);
    incomplete.dismiss();
    // What a collection of this transaction freed is back: the next
    // collection must be free to run.
    endTransactionGc();
}

// The pages a transaction wrote lie in space the committed state holds free:
// rollback drops them unwritten, so it needs no room on a full disk. Only
// the pages of the working index copy that hold committed entries must
// still reach the file, and rollback restores them.
void dbDatabase::dropTransactionPages() {
    const dbRoot& r = committedRoot();
    uint64_t used = (uint64_t(r.indexUsed) * 4 + dbPageSize - 1) / dbPageSize * dbPageSize;
    pool.dropChanges(r.shadowIndex, r.shadowIndex + used);
}

// After a failed commit or rollback: take the committed state from page 0 as
// the file holds it, as open does after a crash.
void dbDatabase::restoreFromFile() {
    dbHeader* onDisk = reinterpret_cast<dbHeader*>(aligned_alloc(dbPageSize, dbPageSize));
    if (!onDisk) throw std::bad_alloc();
    int rc = file->read(0, onDisk, dbPageSize);
    bool valid = rc == 0 && onDisk->isValid();
    if (valid) memcpy(header, onDisk, dbPageSize);
    ::free(onDisk);
    if (!valid) throwError(dbFileError, "Failed to read file header");
    curr = header->curr;
    dropTransactionPages();
    recoverWorkingRoot();
    dirtyPages.clearAll();
    for (oid_t i = 0; i < dbFirstUserId; i++) bitmapPageAvailableSpace[i] = INT_MAX;
    objAllocCursor = pageAllocCursor = Cursor{dbBitmapId, 0};
    currIndexUsed = committedIndexUsed = workingRoot().indexUsed;
    classes.discardNewerThan(committedRoot().classDescList);
    state = State::unchanged;
    brokenReason = nullptr;
    gcState = GcState::none;
}
