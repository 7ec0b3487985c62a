// dbObjectIndex: the object index of a database in its two copies, the
// working one of the running transaction and the committed one.
//
// It owns the set of working index pages the transaction changed and the
// ways to read and write entries of either copy; the copies themselves are
// pages of the pool at the positions the roots give, and the counts of
// oids handed out are the roots' indexUsed (dbRootPage). The storage
// manager holds one and is its only caller, with the space allocator,
// which moves bitmap pages and copies records through it.
//
// What it keeps true:
//  1. The committed copy is only read: every change goes to the working
//     copy (setEntry), which is the working root's own.
//  2. A change to an entry below the committed count (an oid that existed
//     at the last commit) lists its page among the changed ones, so that
//     commit examines it and carries it over to the other copy, and
//     rollback copies it back; the pages of oids handed out since are
//     examined by their count.
//  3. Outside a transaction, the used parts of the two copies are equal
//     (commit's last step and rollback make them so; recovery rebuilds the
//     working copy from the committed one).
// Entries are written only while page 0 says dirty on the disk (debug
// checks assert it), so no page of the working copy reaches the file
// before that.
#pragma once

#include <cstring>

#include "base/error.h"
#include "pool/pagepool.h"
#include "store/dirtyset.h"
#include "store/indexreader.h"
#include "store/rootpage.h"

class dbObjectIndex {
public:
    // Raises std::bad_alloc.
    dbObjectIndex(dbPagePool& pool, dbRootPage& roots, const dbErrorReporter& errors)
        : pool(pool), roots(roots), errors(errors) {}
    dbObjectIndex(const dbObjectIndex&) = delete;
    dbObjectIndex& operator=(const dbObjectIndex&) = delete;

    // Oids below these were handed out at the last commit, and are now.
    uint32_t committedUsed() const { return roots.committed().indexUsed; }
    uint32_t workingUsed() const { return roots.working().indexUsed; }

    // Inline: the index is read and written on every access.
    offs_t entry(oid_t oid) { return read(pool, roots.working(), oid); }
    offs_t committedEntry(oid_t oid) { return read(pool, roots.committed(), oid); }
    // The entry of oid in the copy of root r, through pool: for the storage
    // manager's own reads, which hold both at hand (one indirection less on
    // the path of every access).
    static offs_t read(dbPagePool& pool, const dbRoot& r, oid_t oid) {
        dbAssert(oid < r.indexSize, "database");
        offs_t pos = r.index + 4 * oid;
        byte* page = pool.find(dbPageStart(pos), 0);
        offs_t entry;
        memcpy(&entry, page + dbPageOffset(pos), sizeof entry);
        pool.unfix(page);
        return entry;
    }
    void setEntry(oid_t oid, offs_t entry) {
        const dbRoot& w = roots.working();
        dbAssert(oid < w.indexSize, "database");
        dbDebugAssert(roots.header().dirty == 1, "database");
        if (oid < committedUsed()) changed.addOid(oid);
        offs_t pos = w.index + 4 * oid;
        byte* page = pool.find(dbPageStart(pos), dbPageHeader::psDirty);
        memcpy(page + dbPageOffset(pos), &entry, sizeof entry);
        pool.unfix(page);
    }
    // Lists oid's page as changed without writing an entry (an entry about
    // to be written whose page must be examined even when the oid is new).
    void markChanged(oid_t oid) { changed.addOid(oid); }
    // True when the working entry of oid may differ from its committed one:
    // oid was handed out since the last commit, or its page changed.
    bool mayDiffer(oid_t oid) const { return oid >= committedUsed() || changed.contains(dbDirtyPageSet::pageOf(oid)); }
    const dbDirtyPageSet& changedPages() const { return changed; }

    // Readers of a whole copy in ascending oid order.
    dbIndexReader workingReader() { return dbIndexReader(pool, roots.working().index); }
    dbIndexReader committedReader() { return dbIndexReader(pool, roots.committed().index); }

    // ---- handing out oids ----------------------------------------------------
    // The head of the working free chain, taken off it; 0 when the chain is
    // empty. Raises class 3 for a chain that leads to no free entry.
    oid_t takeFree() { return roots.working().freeList == 0 ? 0 : takeFreeHead(); }
    // Puts oid at the head of the working free chain.
    void pushFree(oid_t oid);
    // True when the working copy has no room for another new oid.
    bool full() const { return uint64_t(roots.working().indexSize) < uint64_t(workingUsed()) + 1; }
    // The capacity the working copy grows to when full.
    uint64_t grownCapacity() const;
    // Copies the working copy's used entries to newIndex, which holds
    // capacity entries, and makes it the working copy.
    void moveWorkingCopy(offs_t newIndex, uint32_t capacity);
    // The next never-used oid, now handed out.
    oid_t takeNew() { return roots.working().indexUsed++; }

    // ---- the two copies --------------------------------------------------------
    // These three set the working root's index fields and entries only; the
    // rest of the working root is the caller's.
    //
    // Makes the working copy the committed one's other copy again and copies
    // the committed entries over (open of a file not closed cleanly, and
    // recovery after a failure).
    void rebuildWorkingCopy();
    // Rollback: the changed pages of the working copy get the committed
    // entries back (all of it when the working copy moved), and the working
    // copy is the committed one's other copy again.
    void restoreCommittedCopy();
    // Commit's last step, once the old working root is the committed one
    // and the working root holds its state: the old committed copy becomes
    // the working copy, brought up to date by copying the changed pages
    // over (all of it when moved: the copies changed places), and the set is
    // emptied. usedBefore is the committed count before the commit.
    void carryChangesOver(uint32_t usedBefore, bool moved);
    // Empties the set of changed pages.
    void forgetChanges() { changed.clearAll(); }

private:
    oid_t takeFreeHead();

    dbPagePool& pool;
    dbRootPage& roots;
    const dbErrorReporter& errors;
    dbDirtyPageSet changed;
};
