// Commit and rollback by the switch of page 0 between the two roots, and
// the recovery after a failure (restoreFromFile).
//
// ---- the commit trailer: why one flush is enough ----------------------------
//
// With one flush, a crash may leave the new page 0 on the disk without some
// of the pages the new root needs: the disk writes back in any order. The
// trailer (dbCommitTrailer, header.h) lets open tell.
//
// What is listed. Every byte the new root depends on that the old root did
// not have durable: the file held everything else at the last flush and
// nothing has written it since (copy on write, and the working index copy
// is written only by the transaction). Those bytes are
//  - the records and page objects the transaction placed: exactly the
//    entries with the modified flag, which step 2 visits anyway (the
//    records include the class descriptors, the page objects the copied
//    bitmap pages and the B-tree pages). A record is listed as its extent
//    (its whole quanta), not its page: the next transaction may place other
//    records in the same page, and its write of that page leaves the listed
//    bytes as they are, also when torn;
//  - the pages of the working index copy the pool holds dirty, up to
//    indexUsed: those the transaction changed, and those the last commit's
//    step 4 brought up to date.
// A commit flushes twice instead when the list cannot be complete or
// cheap: more than 49 extents after merging neighbours, more than 1 MiB
// listed, an index that grows or moves (the new copy is written elsewhere and the
// list would be its whole size), or a dirty page written back to make room
// in the pool since the last flush (an index page that is no longer dirty
// would be missing from the list; the hashing itself reads pages and may
// cause one).
//
// Why the hash proves the pages reached the disk. The hash is taken from
// the pool's pages as they are written; open reads the listed extents from
// the file (whole pages, as the pool will, a page beyond the end of the
// file reading as zeros) and compares. Bytes that did not reach the disk
// hold what was there before, which is not what the commit wrote (the
// commit changed them, or there would be nothing to list) unless the
// hashes collide, one chance in 2^64 for a given crash.
//
// When page 0 arrived and a listed extent did not, the commit did not
// happen: open takes the other root (dbDecideCommittedRoot). Shadow paging
// kept it intact: the transaction wrote only space that root holds free and
// its own index copy, and it released the replaced extents only in the
// bitmap of the new root. Open then writes page 0 naming the root it took,
// without the trailer, and flushes, before anything else is written:
// recovery rebuilds the working index copy, which is the listed one, and a
// later crash must not judge the old trailer against a half-rebuilt copy.
// When every extent is there, open takes the new root and clears the
// trailer the same way.
//
// The previous commit's extents are never written by this transaction. Its
// records and page objects are committed data, which copy on write never
// touches; space it frees stays allocated until commit releases it in the
// new root's bitmap. Its listed index pages are now the committed index
// copy; step 4 of that commit copied from them into the other copy, which
// is this transaction's working copy, and nothing writes the committed
// copy. So a crash during this transaction, or during its commit before
// page 0 is written, finds the previous trailer true, and the previous root
// is taken; and a crash after this commit's page 0 arrived without its
// pages falls back to that root intact. Step 4 writes the old root's index
// copy in place after the switch: that root is not needed any more once the
// flush has returned, and if the flush did not return the commit failed.
//
// Rollback, a failed commit and recovery. Rollback writes nothing: a
// trailer on the disk stays true, since the dropped pages and the working
// copy rebuilt from the committed one are not what it lists. A commit that
// fails after its page 0 was written and before its flush returned did not
// happen, whatever the disk holds: a failed flush may drop pages that reads
// still show. Rollback and close write page 0 naming the previous root
// (without trailer) and flush before anything else. A commit that fails
// earlier leaves page 0 on the disk as the last commit wrote it; rollback
// reads it and checks its trailer as open does, rewriting page 0 only when
// the trailer's extents are not there. Every write of page 0 other than the
// one commit writes carries no trailer, so a clean close leaves the bytes
// behind the header zero and a cleanly closed file is the same in both
// modes.
//
// What stays: a program that does not know the trailer and rewrites page 0
// with exactly the header bytes it found (the same roots) leaves a trailer
// that looks true; if it also reused the listed space, an open here would
// take the older root. Files shared with such programs use commit mode 2.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    const uint64_t to = from + uint64_t((workingIndexUsed() + dbHandlesPerPage - 1) / dbHandlesPerPage) * dbPageSize;
    pool.forEachDirtyPage([&](offs_t pos) {
        if (pos >= from && pos < to) list.add(pos, dbPageSize);
    });
    if (!list.seal(trailer)) return false;
    dbPagePool* pages = &pool;  // for the lambda, which the lock analysis does not follow
    dbPageGuard held(*pages, nullptr);
    bool hashed = dbHashExtents(
        trailer.extents, trailer.count,
        [&](offs_t pos, size_t) -> const byte* {
            held.release();  // before the find, which may need its frame
            held.reset(pages->find(dbPageStart(pos), 0));
            return held.get() + dbPageOffset(pos);
        },
        trailer.contentHash);
    // Reading a page that was not cached may have written another back.
    return hashed && !pool.wroteBackSinceFlush();
}

// Commit, as its steps (the invariants they keep are in database.h):
//
//   0. the other index copy grows with the working one, if that grew;
//   1. the extents the transaction replaced are released;
//   2. the modified flags are cleared, listing on the way what a trailer
//      needs (the records and page objects the transaction placed);
//   3. the pages and page 0, switched, are written and flushed: with one
//      flush and the trailer when the list is complete and small, or with
//      two flushes, the pages before page 0; from the last flush on the
//      transaction is durable;
//   4. the old committed root is prepared as the next working root.
//
// A failure in any step breaks the state: changes and commits are refused
// until rollback or close rebuild it from page 0 as the file has it
// (restoreFromFile), which tells whether the switch reached the disk.
void dbDatabase::commit() {
    assertLocked();
    if (state.get() == State::closed) throwError(dbNotOpened, "Database not opened");
    if (state.get() == State::broken) throwError(dbFileError, state.brokenReason());
    if (state.get() == State::unchanged) {
        // The transaction ends here even with nothing to write (a collection
        // that found nothing changes nothing): the next one may collect.
        gc.endTransaction();
        return;
    }
    dbAssert(roots.header().dirty == 1, "database");
    // Until the commit is complete the in-memory state may disagree with the
    // file; a failure anywhere below leaves it to rollback or close to
    // rebuild the state from what the file says. (Set on the way out only:
    // the allocations of the steps below are changes themselves and must not
    // be refused.)
    RecoveryGuard incomplete(*this, "Database must be rolled back after a failed commit");

    const uint32_t usedBefore = committedIndexUsed();
    const bool indexGrew = workingRoot().indexSize != committedRoot().indexSize;
    // The working copy moves when it grows, and when compaction moves it.
    const bool indexMoved = indexGrew || workingRoot().index != committedRoot().shadowIndex;
    if (indexGrew) growShadowIndex();
    releaseReplacedExtents();
    // A moved index would list its whole new copy: such a commit flushes
    // twice.
    const bool listing = roots.commitFlushes() == 1 && !indexMoved;
    dbCommitList list;
    clearModifiedFlags(listing ? &list : nullptr);
    dbCommitTrailer trailer;
    if (listing && !list.overflowed() && !pool.wroteBackSinceFlush() && listIndexPages(list, trailer)) {
        switchWithOneFlush(trailer);
    } else {
        switchWithTwoFlushes();
    }
    // Readers beside the writer may still read the old root, whose index
    // copy the next step writes and whose space the next transaction may
    // take: they move on first (or are evicted).
    waitForOlderReaders();
    prepareNextWorkingRoot(usedBefore, indexMoved);
    state.set(State::unchanged);
    gc.committed();
    incomplete.dismiss();
}

// Step 0: the working copy of the index moved to a larger place in this
// transaction; the other copy, the next transaction's, must be as large. The
// committed copy's space is released in the new root.
void dbDatabase::growShadowIndex() {
    const dbRoot& r = committedRoot();
    dbRoot& w = working();
    const uint32_t capacity = w.indexSize, committedCapacity = r.indexSize;
    w.shadowIndex = space.allocate(size_t(capacity) * 4);
    w.shadowIndexSize = capacity;
    space.cloneBitmap(r.index, size_t(committedCapacity) * 4);
    space.free(r.index, size_t(committedCapacity) * 4);
}

// Step 1: what the transaction replaced is released in the working bitmap:
// the extents of the committed entries of the changed index pages that
// differ from the working ones. Unstored and free entries have no extent.
void dbDatabase::releaseReplacedExtents() {
    const uint32_t used = committedIndexUsed();
    const uint32_t lastPage = used / dbHandlesPerPage;
    const dbDirtyPageSet& changed = index.changedPages();
    for (uint32_t p = 0; p <= lastPage; p++) {
        if (!changed.contains(p)) continue;
        uint32_t nEntries = p < lastPage ? dbHandlesPerPage : used % dbHandlesPerPage;
        dbIndexReader committedIndex = index.committedReader(), workingIndex = index.workingReader();
        for (uint32_t k = 0; k < nEntries; k++) {
            oid_t oid = p * dbHandlesPerPage + k;
            dbIndexEntry committed = committedIndex.entry(oid);
            if (committed.isUnstored() || committed.isFree() || workingIndex.entry(oid) == committed) continue;
            offs_t pos = committed.pos();
            uint32_t size = dbPageSize;
            if (!committed.isPage()) {
                // A record's size word lies in its first page: records start
                // on a quantum.
                dbPageGuard page(pool, pool.find(dbPageStart(pos), 0));
                memcpy(&size, page.get() + dbPageOffset(pos) + 4, sizeof size);
            }
            space.free(pos, size);
        }
    }
}

// Step 2: the modified flags are cleared in the changed index pages and in
// the pages of the oids handed out since the last commit. With a list, a
// commit that may flush once lists what the transaction placed on the way:
// the entries with the flag are exactly the records and page objects of the
// new root that the file may not hold yet.
void dbDatabase::clearModifiedFlags(dbCommitList* list) {
    const dbRoot& w = workingRoot();
    const uint32_t used = workingIndexUsed(), usedBefore = committedIndexUsed();
    auto listEntry = [&](oid_t oid, dbIndexEntry entry) {
        if (!entry.isModified() || oid >= used || list->overflowed()) return;
        if (entry.isPage()) {
            list->add(entry.pos(), dbPageSize);
        } else if (entry.isRecord()) {
            // The record's whole quanta: no other extent is placed there while
            // the record lives, and the list merges better.
            uint64_t size = (uint64_t(readObjectHeader(entry.pos()).size) + dbAllocationQuantum - 1) &
                            ~uint64_t(dbAllocationQuantum - 1);
            if (size == 0 || entry.pos() + size > w.size) return list->overflow();  // damage: flush twice
            list->add(entry.pos(), size);
        }
    };
    dbPagePool* pages = &pool;  // for the lambda, which the lock analysis does not follow
    auto clearFlags = [&](uint32_t p) {
        dbPageGuard page(*pages, pages->find(w.index + p * offs_t(dbPageSize), dbPageHeader::psDirty));
        uint32_t* entries = reinterpret_cast<uint32_t*>(page.get());
        for (size_t k = 0; k < dbHandlesPerPage; k++) {
            if (list) listEntry(oid_t(p * dbHandlesPerPage + k), dbIndexEntry{entries[k]});
            entries[k] &= ~dbModifiedFlag;
        }
    };
    const dbDirtyPageSet& changed = index.changedPages();
    const uint32_t lastPage = usedBefore / dbHandlesPerPage;
    const uint32_t indexPages = w.indexSize / dbHandlesPerPage;
    for (uint32_t p = 0; p <= lastPage && p < indexPages; p++) {
        if (changed.contains(p)) clearFlags(p);
    }
    if (used > usedBefore) {
        for (uint32_t p = usedBefore / dbHandlesPerPage; p <= (used - 1) / dbHandlesPerPage; p++) {
            if (p <= lastPage && changed.contains(p)) continue;
            clearFlags(p);
        }
    }
}

// Step 3 with one flush: the pages, then page 0 switched and with the
// trailer, then one flush. From the flush on the transaction is durable; a
// crash before it leaves page 0 old, or new with the trailer telling whether
// the pages are all there.
void dbDatabase::switchWithOneFlush(const dbCommitTrailer& trailer) {
    pool.writeDirty();
    roots.beginSwitch();
    if (int rc = roots.writeSwitched(*file, &trailer)) {
        throwErrorCode(dbFileError, "Failed to flush changes to the disk", rc);
    }
    pool.syncFile("Failed to flush changes to the disk");
    roots.endSwitch();
    roots.countFlushedOnce();
}

// Step 3 with two flushes. Page 0 says dirty since the first change: the
// pages need no header write before them. Once they are flushed, the switch.
void dbDatabase::switchWithTwoFlushes() {
    pool.flush();
    roots.beginSwitch();
    if (int rc = roots.writeSwitched(*file, nullptr)) {
        throwErrorCode(dbFileError, "Failed to flush changes to the disk", rc);
    }
    pool.syncFile("Failed to flush changes to the disk");
    roots.endSwitch();
    roots.countFlushedTwice();
}

// Step 4: durable. The old committed root, now the working one, takes the
// new root's state, and its index copy is brought up to date.
void dbDatabase::prepareNextWorkingRoot(uint32_t usedBefore, bool indexMoved) {
    working().takeStateOf(committedRoot());
    index.carryChangesOver(usedBefore, indexMoved);
}

void dbDatabase::rollback() {
    assertLocked();
    if (state.get() == State::closed) throwError(dbNotOpened, "Database not opened");
    if (state.get() == State::broken) {
        restoreFromFile();
        return;
    }
    if (state.get() == State::unchanged) {
        gc.endTransaction();  // the transaction ends here too
        return;
    }
    RecoveryGuard incomplete(*this, "Database must be rolled back after a failed rollback");
    dropTransactionPages();
    index.restoreCommittedCopy();
    roots.working().takeStateOf(roots.committed());
    space.rewindCursors();
    state.set(State::unchanged);
    classes.discardNewerThan(committedRoot().classDescList);
    incomplete.dismiss();
    // What a collection of this transaction freed is back: the next
    // collection must be free to run.
    gc.endTransaction();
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
    const char* writeFailure = "Failed to write header to the file";
    if (roots.switchPending()) {
        // A commit failed between its write of page 0, switched, and the end
        // of its flush: the file may name either root, and the new one's
        // pages may not have reached the disk even where reads show them (a
        // failed flush may drop them). The commit did not happen: the root
        // committed before it, which nothing has written since, is named on
        // the disk before anything else is written.
        roots.undoSwitch();
        if (roots.write(*file) != 0) throwError(dbFileError, writeFailure);
        pool.syncFile(writeFailure);
        roots.endSwitch();
        // Readers may have read the switched page 0: they read the old root
        // again before its working copy is rebuilt.
        waitForOlderReaders();
        restoreWorkingState();
        return;
    }
    struct Free {
        void operator()(void* p) const { ::free(p); }
    };
    std::unique_ptr<dbHeader, Free> onDisk(static_cast<dbHeader*>(aligned_alloc(dbPageSize, dbPageSize)));
    if (!onDisk) throw std::bad_alloc();
    if (file->read(0, onDisk.get(), dbPageSize) != 0 || !onDisk->isValid()) {
        throwError(dbFileError, "Failed to read file header");
    }
    // As open does: page 0 may carry the trailer of the last commit. When
    // the file holds what it lists, the root it names stands, and nothing
    // written from here on reaches those extents (they are that root's).
    // When it does not, the other root is taken and named on the disk before
    // anything else is written: the working index copy rebuilt from here on
    // is part of what the trailer lists.
    dbCommitVerdict verdict = dbDecideCommittedRoot(*onDisk, *file);
    if (verdict == dbCommitVerdict::unreadable || !onDisk->isValid()) {
        throwError(dbFileError, "Failed to read file header");
    }
    if (verdict == dbCommitVerdict::lost) {
        dbCommitTrailer::clear(onDisk.get());
        if (file->write(0, onDisk.get(), dbPageSize) != 0) throwError(dbFileError, writeFailure);
        pool.syncFile(writeFailure);
    }
    memcpy(&roots.header(), onDisk.get(), dbPageSize);
    dbCommitTrailer::clear(&roots.header());
    roots.takeSlotFromHeader();
    restoreWorkingState();
}

// The rest of restoreFromFile, once page 0 names the committed root.
void dbDatabase::restoreWorkingState() {
    dropTransactionPages();
    recoverWorkingRoot();
    index.forgetChanges();
    space.reset();
    classes.discardNewerThan(committedRoot().classDescList);
    state.set(State::unchanged);
    gc.forgetRequests();
}
