// Commit and rollback by the switch of page 0 between the two roots.
#include <algorithm>
#include <climits>
#include <cstring>

#include "os/file.h"
#include "store/commitlist.h"
#include "store/database.h"
#include "store/indexreader.h"

// Completes the list of a commit that may flush once with the pages of the
// working index copy that the file does not hold yet (those the pool holds
// dirty: nothing was written back since the last flush), seals it into the
// trailer and hashes what it lists, as it will be written.
bool dbDatabase::listIndexPages(dbCommitList& list, dbCommitTrailer& trailer) {
    const dbRoot& w = workingRoot();
    const uint64_t from = w.index;
    const uint64_t to = from + uint64_t((currIndexUsed + dbHandlesPerPage - 1) / dbHandlesPerPage) * dbPageSize;
    pool.forEachDirtyPage([&](offs_t pos) {
        if (pos >= from && pos < to) list.add(pos, dbPageSize);
    });
    if (!list.seal(trailer)) return false;
    dbPageGuard held(pool, nullptr);
    bool hashed = dbHashExtents(
        trailer.extents, trailer.count,
        [&](offs_t pos, size_t) -> const byte* {
            held.release();  // before the find, which may need its frame
            held.reset(pool.find(dbPageStart(pos), 0));
            return held.get() + dbPageOffset(pos);
        },
        trailer.contentHash);
    // Reading a page that was not cached may have written another back.
    return hashed && !pool.wroteBackSinceFlush();
}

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
    // On the way, a commit that may flush once lists what the transaction
    // placed: the entries with the flag are exactly the records and page
    // objects of the new root that the file may not hold yet.
    dbCommitList list;
    const bool listing = commitFlushes == 1 && e == d;
    auto listEntry = [&](oid_t oid, dbIndexEntry entry) {
        if (!entry.isModified() || oid >= a || list.overflowed()) return;
        if (entry.isPage()) {
            list.add(entry.pos(), dbPageSize);
        } else if (entry.isRecord()) {
            // The record's whole quanta: no other extent is placed there while
            // the record lives, and the list merges better.
            uint64_t size = (uint64_t(readObjectHeader(entry.pos()).size) + dbAllocationQuantum - 1) &
                            ~uint64_t(dbAllocationQuantum - 1);
            if (size == 0 || entry.pos() + size > w.size) return list.overflow();  // damage: flush twice
            list.add(entry.pos(), size);
        }
    };
    auto clearFlags = [&](uint32_t p) {
        offs_t pagePos = w.index + p * offs_t(dbPageSize);
        dbPageGuard page(pool, pool.find(pagePos, dbPageHeader::psDirty));
        uint32_t* entries = reinterpret_cast<uint32_t*>(page.get());
        for (size_t k = 0; k < dbHandlesPerPage; k++) {
            if (listing) listEntry(oid_t(p * dbHandlesPerPage + k), dbIndexEntry{entries[k]});
            entries[k] &= ~dbModifiedFlag;
        }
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

    dbCommitTrailer trailer;
    bool oneFlush = listing && !list.overflowed() && !pool.wroteBackSinceFlush() && listIndexPages(list, trailer);
    int c2 = 1 - c;
    if (oneFlush) {
        // Pages and page 0, switched and with the trailer, in one flush: from
        // the flush on the transaction is durable; a crash before it leaves
        // page 0 old, or new with the trailer telling whether the pages are
        // all there.
        pool.writeDirty();
        header->curr = c2;
        trailer.write(header);
        switchPending = true;
        int rc = file->write(0, header, dbPageSize);
        dbCommitTrailer::clear(header);  // no other write of page 0 carries it
        if (rc == 0) rc = file->flush();
        if (rc != 0) throwErrorCode(dbFileError, "Failed to flush changes to the disk", rc);
        pool.fileFlushed();
        flushedOnce++;
    } else {
        // Page 0 says dirty since the first change: the pages need no header
        // write before them. Once they are flushed, the switch.
        pool.flush();
        header->curr = c2;
        switchPending = true;
        int rc = file->write(0, header, dbPageSize);
        if (rc == 0) rc = file->flush();
        if (rc != 0) throwErrorCode(dbFileError, "Failed to flush changes to the disk", rc);
        flushedTwice++;
    }
    switchPending = false;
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
    if (switchPending) {
        // A commit failed between its write of page 0, switched, and the end
        // of its flush: the file may name either root, and the new one's
        // pages may not have reached the disk even where reads show them (a
        // failed flush may drop them). The commit did not happen: the root
        // committed before it, which nothing has written since, is named on
        // the disk before anything else is written.
        header->curr = curr;
        if (file->write(0, header, dbPageSize) != 0 || file->flush() != 0) {
            throwError(dbFileError, "Failed to write header to the file");
        }
        switchPending = false;
        pool.fileFlushed();
        restoreWorkingState();
        return;
    }
    dbHeader* onDisk = reinterpret_cast<dbHeader*>(aligned_alloc(dbPageSize, dbPageSize));
    if (!onDisk) throw std::bad_alloc();
    int rc = file->read(0, onDisk, dbPageSize);
    bool valid = rc == 0 && onDisk->isValid();
    const char* failure = "Failed to read file header";
    if (valid && onDisk->dirty) {
        // As open does: page 0 may carry the trailer of the last commit.
        // When the file holds what it lists, the root it names stands, and
        // nothing written from here on reaches those extents (they are that
        // root's). When it does not, the other root is taken and named on
        // the disk before anything else is written: the working index copy
        // rebuilt from here on is part of what the trailer lists.
        dbCommitVerdict verdict = dbCheckCommitTrailer(onDisk, *file);
        if (verdict == dbCommitVerdict::unreadable) valid = false;
        if (verdict == dbCommitVerdict::lost) {
            onDisk->curr = 1 - onDisk->curr;
            valid = onDisk->isValid();
        }
        if (valid && verdict == dbCommitVerdict::lost) {
            dbCommitTrailer::clear(onDisk);
            if (file->write(0, onDisk, dbPageSize) != 0 || file->flush() != 0) {
                valid = false;
                failure = "Failed to write header to the file";
            }
        }
    }
    if (valid) {
        memcpy(header, onDisk, dbPageSize);
        dbCommitTrailer::clear(header);
    }
    ::free(onDisk);
    if (!valid) throwError(dbFileError, failure);
    curr = header->curr;
    restoreWorkingState();
}

// The rest of restoreFromFile, once page 0 names the committed root.
void dbDatabase::restoreWorkingState() {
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
