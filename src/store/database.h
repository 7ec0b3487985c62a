// dbDatabase: the storage manager behind a database handle.
//
// It coordinates and owns little itself: each piece of state has one owner,
// which the database holds.
//
//   dbRootPage        page 0 in memory: the header with its two roots, which
//                     one is committed, a switch written but not flushed,
//                     how commits flush and how often they did
//   dbStoreState      closed, unchanged, changed or broken, and why broken
//   dbObjectIndex     the entries of both index copies, the changed index
//                     pages, the upkeep of the working copy
//   dbSpaceAllocator  the bitmap search: cursors, hints, reservations, the
//                     reserve for bitmap copies, the extension
//   dbGcSchedule      when the collector runs: threshold, bytes counted,
//                     the transaction's collection state
//   dbClassTable      the class descriptors in memory
//   dbPagePool        the cached pages of the file, which it flushes
//   the file          dbFile (os/), owned
//
// All stored data is reached by oid through the working object index, and
// every change is copy on write: a transaction writes new space only, and
// commit switches page 0 from the committed root to the working root with
// one page write (transaction.cpp has the steps and why one flush serves).
//
// Every operation below is called with the lock held (dbCriticalSection; the
// exports take it), unless its comment says otherwise: clang checks the
// contract (base/threadsafety.h), and builds with debug checks assert that
// no other thread holds it meanwhile. Failures are raised with throwError
// (a dbException unwinds to the export); what the host may not ask is
// returned as a dbRefusal (base/error.h has the rule).
//
// What the storage manager keeps true, and where:
//  1. Page 0 says dirty on disk before any page of the working state
//     reaches the file: beginChange, before the first change of a
//     transaction; the state "changed" implies it, and the writers of the
//     working state assert it with debug checks.
//  2. A transaction writes only space the committed state holds free, apart
//     from the working index copy (dbSpaceAllocator, releaseSpace); a
//     committed entry never carries the modified flag (commit's step 2).
//  3. The committed state changes only by the write of page 0 in commit's
//     step 3, with its trailer once that write and the pages it lists are
//     flushed (transaction.cpp).
//  4. The last reservedSpace bytes of the space take only copies of bitmap
//     pages, so a full database can always deallocate, collect and commit
//     (dbSpaceAllocator).
//  5. A step cut short leaves the state broken (RecoveryGuard): changes and
//     commits are refused until rollback or close rebuild the working state
//     from page 0 as the file has it (restoreFromFile).
//  6. A collection runs only between operations, never inside one
//     (dbGcSchedule, dbRunRequestedGc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/process.h"
#include "base/types.h"
#include "os/readertable.h"
#include "pool/pagepool.h"
#include "store/allocator.h"
#include "store/classtable.h"
#include "store/gcschedule.h"
#include "store/header.h"
#include "store/lock.h"
#include "store/objectindex.h"
#include "store/rootpage.h"
#include "store/state.h"

class dbCommitList;
class dbFile;

class dbDatabase {
public:
    static constexpr unsigned defaultPoolBytes = 8 * 1024 * 1024;
    static constexpr unsigned defaultExtensionQuantum = 512 * 1024;
    static constexpr unsigned defaultInitIndexSize = 10240;
    // The end of the space that only copies of bitmap pages may take, so
    // that deallocation, collection and their commit always find room.
    static constexpr uint64_t reservedSpace = dbSpaceAllocator::reservedSpace;
    // Open attribute (beside those of dbFile): with read-only access, a file
    // that was not closed cleanly is inspected at its committed state
    // instead of being refused; nothing is recovered or written.
    static constexpr int inspectCommitted = 0x100;
    // Open attribute for the crash tests' check of themselves: recovery takes
    // the root page 0 names without checking the commit trailer, as a reader
    // of the format that does not know the trailer would.
    static constexpr int trustCommitTrailer = 0x200;
    // Open attribute for readers beside a writer, in other processes: a
    // writer opened with it lets readers opened with it (and read-only) read
    // the committed state while it writes, through the table of readers
    // beside the file (os/readertable.h). A reader reads the commit it
    // opened at until refresh moves it to the latest one.
    static constexpr int shareWithReaders = 0x400;
    // How long a writer that shares waits, once a commit is written, for a
    // reader that still reads an older commit, before it evicts it.
    static constexpr unsigned readerWaitMs = 1000;

    dbDatabase(int accessType, dbErrorHandler handler, unsigned poolPages,
               unsigned extensionQuantum = defaultExtensionQuantum, unsigned initIndexSize = defaultInitIndexSize);
    ~dbDatabase();
    dbDatabase(const dbDatabase&) = delete;
    dbDatabase& operator=(const dbDatabase&) = delete;

    // ---- open and close -------------------------------------------------
    // Opens the path ('@' = segment configuration file). False: the reason
    // was reported with class 2, with a detail that names the file and the
    // system's reason where a file could not be opened.
    bool open(const char* path, int attributes = 0);
    // How long the next open waits for a lock that another process (or
    // another open database) holds on the file; 0, the default, refuses at
    // once.
    void setLockWait(unsigned milliseconds) { lockWaitMs = milliseconds; }
    // Opens on a file object made by the caller (tests, segment files);
    // takes ownership of it whether or not the open succeeds.
    bool open(std::unique_ptr<dbFile> file, int attributes = 0);
    void close();
    using State = dbStoreState::State;
    State getState() const {
        assertLocked();
        return state.get();
    }
    bool isOpen() const {
        assertLocked();
        return state.get() != State::closed;
    }
    bool isReadOnly() const {
        assertLocked();
        return readOnly;
    }

    // ---- readers beside a writer ----------------------------------------------
    // True for a reader opened beside a writer that shares.
    bool readsBesideWriter() const {
        assertLocked();
        return besideWriter;
    }
    // Whether reads may take the shared hold: not for a reader beside a
    // writer, whose every call must be counted in the table of readers (the
    // writer waits for calls inside, and refuses them after an eviction).
    bool maySharedRead() const {
        assertReading();
        return !besideWriter;
    }
    // Moves a reader beside a writer to the latest commit: 1 when it moved,
    // 0 when it read the latest already (and for every other database).
    // Pages cached for the older commit are dropped. Raises class 3 when
    // page 0 cannot be read.
    int refresh();
    // A reader beside a writer reads nothing for now: the writer waits for
    // it no more, and its next call reads the latest commit first.
    void endRead() {
        assertLocked();
        if (!besideWriter) return;
        readers->markIdle();
        readerIdle = true;
    }
    bool readsNothingNow() const {
        assertLocked();
        return readerIdle;
    }
    // A call of a reader beside a writer begins: false, and nothing may be
    // read, when the writer evicted it (it read a commit too old too long).
    bool enterReaderCall() {
        assertLocked();
        return !besideWriter || readers->enterCall();
    }
    void leaveReaderCall() {
        assertLocked();
        if (besideWriter) readers->leaveCall();
    }

    // ---- backup ------------------------------------------------------------------
    // Writes the last commit to a new file at path as a database closed
    // cleanly; compact leaves out the pages the commit holds free. Refuses a
    // path that exists; raises class 3 when a page cannot be read or the
    // copy written (the copy is removed then).
    dbRefusal backup(const char* path, bool compact);

    // ---- errors -----------------------------------------------------------
    // A report without raising: for the exports alone (and open's class 2).
    void reportError(int errorClass, const char* message, const char* detail = nullptr) {
        errors.report(errorClass, message, detail);
    }
    [[noreturn]] void throwError(int errorClass, const char* message) { errors.raise(errorClass, message); }
    // The same with the system's reason for a failed file call (its result).
    [[noreturn]] void throwErrorCode(int errorClass, const char* message, int code) {
        errors.raiseCode(errorClass, message, code);
    }
    // The reporter of this database, for the layers below it.
    const dbErrorReporter& reporter() const { return errors; }
    // A handler with a context pointer instead of the one given at
    // construction.
    void setErrorHandler(dbContextErrorHandler handler, void* context) { errors.setHandler(handler, context); }
    // The last report since the open (the class is 0 when there was none);
    // after a failed open, the report that failed it.
    const dbLastError& lastReport() const { return lastError; }
    // Keeps the reports in record instead (null: in the database's own), as
    // the exports do while an open runs, for the thread's record of failed
    // opens, which outlives the database.
    void keepReportsIn(dbLastError* record) { errors.keepLastIn(record ? record : &lastError); }

    // ---- the process that opened it -----------------------------------------
    // The process generation (base/process.h) the database was made in. A
    // child of fork, where it differs, holds a copy that must neither write
    // nor flush the file, nor touch the lock, which may be held by a thread
    // that does not exist there; the registry no longer lists it there, so
    // the exports refuse it, and load handles compare the generation.
    uint32_t owningGeneration() const { return ownerGeneration; }

    // ---- transactions -------------------------------------------------------
    void commit();
    void rollback();

    // ---- compaction (compaction.cpp) ------------------------------------------
    // Called now and then with the oids looked at and the oids to look at in
    // the current round (a round looks at every oid once).
    struct CompactionProgress {
        void (*report)(void* context, uint64_t done, uint64_t total);  // null: none
        void* context;
    };
    // Commits the open transaction, then moves what lies above the room its
    // data needs (records, page objects, bitmap pages and both index copies)
    // into free space below, every oid unchanged, in commits of their own,
    // and cuts the file to the new end of the space when mayCutFileEnd
    // allows. Returns that end. Raises as commit does; a failure leaves the
    // state broken until rollback, as a failed commit does.
    uint64_t compact(CompactionProgress progress = {});
    // Whether the file may be cut at the end of the space now: no reader may
    // still read positions past it. Always: every commit lets readers in
    // other processes past its gate (waitForOlderReaders) only at that
    // commit or later, and the last commit's space ends below the cut.
    bool mayCutFileEnd() const { return true; }
    // Flushes per commit: 1 (the default), the pages and page 0 with its
    // trailer are flushed together; 2, the pages are flushed before page 0
    // is written, with no trailer, so that a reader that does not check the
    // trailer recovers a crash correctly. Commits the trailer cannot
    // describe flush twice in either mode.
    void setCommitFlushes(int n) {
        assertLocked();
        dbAssert(n == 1 || n == 2, "database");
        roots.setCommitFlushes(n);
    }
    int getCommitFlushes() const {
        assertLocked();
        return roots.commitFlushes();
    }
    // Commits that wrote something, by the flushes they took (statistics).
    uint64_t commitsFlushedOnce() const {
        assertLocked();
        return roots.flushedOnce();
    }
    uint64_t commitsFlushedTwice() const {
        assertLocked();
        return roots.flushedTwice();
    }
    // The first-change step: marks the transaction modified and, if page 0
    // is clean on disk, writes it dirty and flushes the pool. Refuses the
    // change after a failed commit until rollback or close.
    void beginChange();

    // ---- object index (working state) -----------------------------------
    // Inline: the object index is read and written on every access.
    offs_t getPos(oid_t oid) {
        assertLocked();
        return dbObjectIndex::read(pool, roots.working(), oid);
    }
    void setPos(oid_t oid, offs_t entry) {
        assertChanging();
        index.setEntry(oid, entry);
    }
    // The same entry as a typed one.
    dbIndexEntry getEntry(oid_t oid) { return {getPos(oid)}; }
    oid_t allocateId();
    void freeId(oid_t oid);
    // The record of oid readable in view; raises class 3 for a record that
    // is damaged or lies partly or wholly where the file holds nothing.
    byte* getObject(dbReadView& view, oid_t oid);
    dbObjectHeader getObjectHeader(oid_t oid);
    // The header of the record at pos (a position from the index, flags off).
    dbObjectHeader readObjectHeader(offs_t pos);
    // Stores a complete record (its size is the word at offset 4) under a
    // new oid; 0 when the database is not open.
    oid_t storeNewObject(const void* record);
    // Frees oid with the space of its record, if it has one.
    void freeObject(oid_t oid);
    // The same for a caller that has read oid's working entry and the size
    // of its stored record (the collector's sweep, object after object).
    void freeObject(oid_t oid, dbIndexEntry entry, uint32_t size);
    byte* updateObject(dbWriteView& view, oid_t oid);
    oid_t allocatePage();
    byte* getPage(oid_t oid);
    byte* getPageForWrite(oid_t oid);
    byte* updatePage(dbWriteView& view, oid_t oid);
    void freePage(oid_t oid);
    // The entry of a page object that a stored reference (a child in a tree
    // page, a tree root) names: a bitmap page or a handed-out oid whose entry
    // is a live page within the space. Raises class 3 for anything else.
    dbIndexEntry pageEntry(oid_t oid);
    void unfixPage(const void* page) {
        assertLocked();
        pool.unfix(page);
    }
    // getPage and getPageForWrite with the page held until the guard goes.
    dbPageGuard fixPage(oid_t oid) {
        assertLocked();
        return dbPageGuard(pool, getPage(oid));
    }
    dbPageGuard fixPageForWrite(oid_t oid) {
        assertLocked();
        return dbPageGuard(pool, getPageForWrite(oid));
    }

    // Handed out, stored, not a page object.
    bool isLiveRecord(oid_t oid);

    // ---- the host's objects ------------------------------------------------------
    // A host may store, load and free only the oids of its own objects:
    // handed out, not reserved, not free, no page object, and with a record
    // (when there is one) that is neither a class descriptor nor an index
    // record, which are the engine's. These judge the oid by its working
    // entry and return the refusal for the export to report, or do the work.
    // Copy on write is the storage manager's alone: what an oid names
    // changes without the caller knowing where its versions lie.
    //
    // Stores a complete record (the header's words are filled here: the
    // class of the name list, found or made, and the size) as the new
    // version of oid: in place when the transaction placed the old version
    // and it keeps its number of quanta, otherwise in new space, the
    // committed version staying for a rollback.
    dbRefusal storeHostObject(oid_t oid, const void* nameList, size_t nameListLength, byte* record, uint32_t size);
    // Frees oid with the space of its record. An index is refused: dropped
    // alone, its record would leave its tree pages allocated for good.
    dbRefusal freeHostObject(oid_t oid);
    // Makes oid's record readable in view, with its class: record points to
    // its header.
    dbRefusal loadHostObject(dbReadView& view, oid_t oid, const byte*& record, dbClassDescriptor*& desc);
    // loadHostObject for a reader beside other readers: the record of oid
    // as the mapped file holds it, when the working entry is the committed
    // one (the transaction did not touch the object). A record in one page
    // is read in place (copy null): it stays readable until the file is cut
    // short by another process (the bus error handler gives zeros, which
    // the record checks refuse) and is never written while committed; one
    // across pages is copied from the file into copy, the caller's to free
    // (std::free). Null for every other case, which the exclusive way
    // serves and reports: nothing is reported here, nothing raised, the
    // pool not touched.
    const byte* lendCommittedRecord(oid_t oid, dbClassDescriptor*& desc, byte*& copy);
    // The same for an engine's record of a kind and size (readRecordOfKind:
    // false when oid names none), copied to out, and for a page object (a
    // tree page).
    bool lendCommittedRecordOfKind(oid_t oid, uint32_t kind, void* out, size_t size);
    const byte* lendCommittedPage(oid_t oid);
    uint32_t committedIndexUsedForReading() const {
        assertReading();
        return roots.committed().indexUsed;
    }
    bool isOpenForReading() const {
        assertReading();
        return state.get() != State::closed;
    }

    // ---- committed state (read only) ------------------------------------
    offs_t getCommittedPos(oid_t oid) {
        assertLocked();
        return dbObjectIndex::read(pool, roots.committed(), oid);
    }
    dbIndexEntry getCommittedEntry(oid_t oid) { return {getCommittedPos(oid)}; }
    const dbRoot& committedRoot() const {
        assertLocked();
        return roots.committed();
    }
    const dbRoot& workingRoot() const {
        assertLocked();
        return roots.working();
    }
    dbRoot& working() {
        assertLocked();
        return roots.working();
    }
    const dbHeader& getHeader() const {
        assertLocked();
        return roots.header();
    }
    // Oids below these were handed out at the last commit, and are now.
    uint32_t committedIndexUsed() const {
        assertLocked();
        return roots.committed().indexUsed;
    }
    uint32_t workingIndexUsed() const {
        assertLocked();
        return roots.working().indexUsed;
    }

    // ---- space allocation (dbSpaceAllocator) ----------------------------------
    // Each is a change: the first of a transaction marks page 0 dirty.
    offs_t allocate(size_t size, oid_t oid = 0) {
        assertLocked();
        beginChange();
        return space.allocate(size, oid);
    }
    void free(offs_t pos, size_t size) {
        assertLocked();
        beginChange();
        space.free(pos, size);
    }
    void cloneBitmap(offs_t pos, size_t size) {
        assertLocked();
        beginChange();
        space.cloneBitmap(pos, size);
    }
    void extend(uint64_t end) {
        assertLocked();
        beginChange();
        space.extend(end);
    }

    // ---- class descriptors -------------------------------------------------
    dbClassDescriptor* findClassByName(const void* nameList, size_t length) const {
        assertLocked();
        return classes.findByName(nameList, length);
    }
    dbClassDescriptor* findClassByOid(oid_t oid) const {
        assertLocked();
        return classes.findByOid(oid);
    }
    // Stores a descriptor for the name list under a new oid and chains it.
    dbClassDescriptor* createClass(const void* nameList, size_t length);
    dbClassDescriptor* getClassList() const {
        assertLocked();
        return classes.list();
    }

    // ---- root object ------------------------------------------------------
    oid_t getRootObject() const { return workingRoot().rootObject; }
    void setRootObject(oid_t oid);

    // ---- garbage collection bookkeeping (dbGcSchedule) --------------------------
    // Takes the request of an allocation: true when a collection is due.
    bool takeGcRequest() {
        assertLocked();
        return gc.takeRequest();
    }
    // Set without the lock, as vilnor_set_gc_threshold is: the threshold is
    // an atomic word that the next allocation reads.
    void setGcThreshold(int threshold) dbNoThreadSafetyAnalysis { gc.setThreshold(threshold); }
    bool isGcDone() const {
        assertLocked();
        return gc.isDone();
    }
    int getAllocatedDelta() const {
        assertLocked();
        return gc.allocatedDelta();
    }
    // The collector's steps: the sweep begins, the collection is complete
    // (counting restarts).
    void beginGcSweep() {
        assertLocked();
        gc.beginSweep();
    }
    void endGc() {
        assertLocked();
        gc.endCollection();
    }
    // True when the working entry of oid may differ from its committed one:
    // oid was handed out since the last commit, or its index page changed.
    bool workingEntryMayDiffer(oid_t oid) const {
        assertLocked();
        return index.mayDiffer(oid);
    }
    // Readers of a whole index copy in ascending oid order.
    dbIndexReader workingIndexReader() {
        assertLocked();
        return index.workingReader();
    }
    dbIndexReader committedIndexReader() {
        assertLocked();
        return index.committedReader();
    }

    // True when the working state may differ from the committed one.
    bool isModified() const {
        assertLocked();
        return state.get() == State::changed || state.get() == State::broken;
    }
    // True after a failure that left the working state inconsistent (a
    // commit, a collection or an allocation cut short): changes and commits
    // are refused until rollback or close rebuild it from the file.
    bool needsRecovery() const {
        assertLocked();
        return state.get() == State::broken;
    }

    // ---- pages by position, for reading ------------------------------------------
    // The one way of the layers above to a stored page where an index entry
    // puts it (the collector, the tree walks, the verifier, the tools): the
    // page at pos, a multiple of the page size, fixed until the guard goes.
    dbPageGuard readPage(offs_t pos) {
        assertLocked();
        return dbPageGuard(pool, pool.find(pos, 0));
    }
    // Copies size bytes from pos (across pages); raises class 3 when a page
    // cannot be read.
    void read(offs_t pos, void* buf, size_t size);
    // Copies the record oid names into out when it is a stored record of
    // the kind (its first word) and of exactly size bytes; false when it is
    // not. Raises class 3 when such a record lies past the end of the space.
    // For small records read whole (index records): one index lookup and
    // one page fix when the record lies in one page.
    bool readRecordOfKind(oid_t oid, uint32_t kind, void* out, size_t size) {
        assertLocked();
        const dbRoot& w = roots.working();
        dbIndexEntry entry{oid >= dbFirstUserId && oid < w.indexUsed ? dbObjectIndex::read(pool, w, oid) : 0};
        if (!entry.isRecord()) return false;
        const offs_t pos = entry.pos();
        const size_t offset = dbPageOffset(pos);
        if (offset + size > dbPageSize) return readRecordAcrossPages(pos, kind, out, size);
        {
            dbPageGuard page(pool, pool.find(pos - offs_t(offset), 0));
            memcpy(out, page.get() + offset, size);
        }
        dbObjectHeader hdr;
        memcpy(&hdr, out, sizeof hdr);
        if (hdr.classOid != kind || hdr.size != size) return false;
        if (uint64_t(pos) + size > roots.working().size) throwError(dbFileError, "Object record is damaged");
        return true;
    }
    // What the layer above knows of a page it holds fixed (dbPagePool):
    // that it checked its bytes as they are now (the B-tree the texts of a
    // string page), kept until the page is fixed for writing or read anew.
    bool isPageChecked(const void* page) const {
        assertLocked();
        return pool.isChecked(page);
    }
    bool wasPageCheckedAtFix(const void* page) const {
        assertLocked();
        return pool.wasCheckedAtFix(page);
    }
    void setPageChecked(const void* page) {
        assertLocked();
        pool.setChecked(page);
    }
    // Grows whenever a stored page may have changed: a reader that keeps a
    // copy of a page between calls compares it to know whether the copy is
    // current.
    uint64_t pageChangeCount() const {
        assertLocked();
        return pool.changeCount();
    }
    uint64_t pageChangeCountForReading() const {
        assertReading();
        return pool.changeCount();
    }

    // The pool itself, for the tests and benchmarks of the pool's work
    // (dirty pages, fixed frames); the engine's layers use the operations
    // above.
    dbPagePool& pagePool() {
        assertLocked();
        return pool;
    }

    // Allocation cursors, exposed for tests.
    using Cursor = dbSpaceAllocator::Cursor;
    Cursor objectCursor() const {
        assertLocked();
        return space.objectSearchCursor();
    }
    Cursor pageCursor() const {
        assertLocked();
        return space.pageSearchCursor();
    }
    int availableSpaceHint(oid_t bitmapPage) const {
        assertLocked();
        return space.availableSpaceHint(bitmapPage);
    }

    // Armed over the part of a step whose intermediate states are not
    // consistent ones: an error that unwinds it there leaves changes and
    // commits refused (with the given message) until rollback or close
    // restore the state from the file.
    class RecoveryGuard : public dbStoreState::RecoveryGuard {
    public:
        explicit RecoveryGuard(dbDatabase& db, const char* reason = nullptr)
            : dbStoreState::RecoveryGuard(stateOf(db), reason) {}

    private:
        static dbStoreState& stateOf(dbDatabase& db) {
            db.assertLocked();
            return db.state;
        }
    };

private:
    friend class dbCriticalSection;
    friend class dbReaderCall;

    friend class dbSharedSection;

    // The contracts of the operations (debug checks): no other thread is
    // inside the database (the exports hold the lock; a single-threaded
    // caller such as a test or the vilnor command may work without it); a
    // change is under way, so page 0 says dirty on disk.
    void assertLocked() const dbAssertCapability(mutex) { dbDebugAssert(!mutex.heldByOtherThread(), "database"); }
    // For the readers under the shared hold (dbSharedSection): no other
    // thread holds the lock exclusively.
    void assertReading() const dbAssertSharedCapability(mutex) {
        dbDebugAssert(!mutex.heldByOtherThread(), "database");
    }
    void assertChanging() const dbAssertCapability(mutex) {
        assertLocked();
        dbDebugAssert(state.get() == State::changed && roots.header().dirty == 1, "database");
    }

    bool openFile(std::unique_ptr<dbFile> file, int attributes) dbRequires(mutex);
    bool committedPageFree(offs_t pos) dbRequires(mutex);
    // open's part for a database shared with readers (the side table, and
    // the file without its lock for a reader); null after a report.
    std::unique_ptr<dbFile> openShared(const char* path, int& attributes, const dbLockWait& wait) dbRequires(mutex);
    // Reads page 0, whole even while a writer beside writes it.
    int readHeaderPage() dbRequires(mutex);
    // A writer that shares, once page 0 names another committed root: waits
    // for the readers of older ones (os/readertable.h).
    void waitForOlderReaders() dbRequires(mutex);
    bool initializeFile(uint32_t indexCapacity) dbRequires(mutex);
    bool failOpen(const char* message) dbRequires(mutex);
    void writeHeader(const char* message) dbRequires(mutex);
    const char* checkKeptData() dbRequires(mutex);
    void recoverWorkingRoot() dbRequires(mutex);
    void inspectCommittedRoot() dbRequires(mutex);
    void restoreFromFile() dbRequires(mutex);
    void restoreWorkingState() dbRequires(mutex);
    void dropTransactionPages() dbRequires(mutex);
    // The steps of commit (transaction.cpp).
    void growShadowIndex() dbRequires(mutex);
    void releaseReplacedExtents() dbRequires(mutex);
    void clearModifiedFlags(dbCommitList* list) dbRequires(mutex);
    bool listIndexPages(dbCommitList& list, dbCommitTrailer& trailer) dbRequires(mutex);
    void switchWithOneFlush(const dbCommitTrailer& trailer) dbRequires(mutex);
    void switchWithTwoFlushes() dbRequires(mutex);
    void prepareNextWorkingRoot(uint32_t usedBefore, bool indexMoved) dbRequires(mutex);
    // The steps of compaction (compaction.cpp).
    uint64_t usedQuanta() dbRequires(mutex);
    uint64_t usedSpaceEnd() dbRequires(mutex);
    // Where compaction packs records, page objects and the index copies.
    struct CompactionTargets {
        uint64_t records, pages, index;
    };
    CompactionTargets compactionTargets() dbRequires(mutex);
    bool compactRound(const CompactionTargets& targets, const CompactionProgress& progress) dbRequires(mutex);
    offs_t placeLower(size_t size, oid_t oid, uint64_t target, offs_t pos) dbRequires(mutex);

    void loadClasses() dbRequires(mutex);
    // readRecordOfKind for a record that spans pages.
    bool readRecordAcrossPages(offs_t pos, uint32_t kind, void* out, size_t size) dbRequires(mutex);
    // The record an entry names, readable in view (getObject).
    byte* getRecord(dbReadView& view, dbIndexEntry entry) dbRequires(mutex);
    // An oid of the host's objects (see storeHostObject), with its entry.
    bool isHostObjectId(oid_t oid, dbIndexEntry& entry) dbRequires(mutex) {
        if (oid < dbFirstUserId || oid >= workingIndexUsed()) return false;
        entry = getEntry(oid);
        return entry.isRecord() || entry.isUnstored();
    }
    // For the readers beside other readers: the committed entry of oid
    // where the mapped file holds the committed index, when the working
    // entry is the same (0 otherwise), and the record it names, with a
    // sound header, as lendCommittedRecord gives it (else null).
    dbIndexEntry lendCommittedEntry(oid_t oid) dbRequiresShared(mutex);
    static constexpr uint32_t maxSharedCopy = 64 * 1024;  // bytes of a record copied beside readers
    const byte* lendCommittedBody(oid_t oid, byte*& copy) dbRequiresShared(mutex);
    // getRecord for a record that goes on past its first page.
    byte* fetchWhole(dbReadView& view, offs_t pos) dbRequires(mutex);
    // Gives back the space of an object (size bytes) that its entry names:
    // at once when the transaction placed it, at commit when it is committed.
    void releaseSpace(dbIndexEntry entry, size_t size) dbRequires(mutex);

    // Each piece of state has one owner; the database coordinates them. The
    // lock and what every access reads come first, together in few cache
    // lines; the record of the last report, which only failures write, last.
    dbMutex mutex;
    dbStoreState state dbGuardedBy(mutex);
    bool readOnly dbGuardedBy(mutex) = false;
    dbRootPage roots dbGuardedBy(mutex);
    dbPagePool pool dbGuardedBy(mutex);
    dbClassTable classes dbGuardedBy(mutex);
    dbObjectIndex index dbGuardedBy(mutex){pool, roots, errors};
    dbGcSchedule gc dbGuardedBy(mutex);
    dbSpaceAllocator space dbGuardedBy(mutex);
    dbErrorReporter errors;
    std::unique_ptr<dbFile> file dbGuardedBy(mutex);
    // The table of readers, for a database opened with shareWithReaders;
    // besideWriter for a reader in it.
    std::unique_ptr<dbReaderTable> readers dbGuardedBy(mutex);
    bool besideWriter dbGuardedBy(mutex) = false;
    bool readerIdle dbGuardedBy(mutex) = false;  // since endRead
    int accessType;
    unsigned initIndexSize;
    // The process generation the database was made in (owningGeneration).
    const uint32_t ownerGeneration;
    unsigned lockWaitMs = 0;  // of the next open
    dbLastError lastError;    // of the reports since the open
};

// A call of a reader beside a writer, for its scope (see enterReaderCall).
class dbReaderCall {
public:
    explicit dbReaderCall(dbDatabase& db) dbRequires(db.mutex) : db(db), entered(admit(db)) {}
    ~dbReaderCall() dbNoThreadSafetyAnalysis {
        if (entered) db.leaveReaderCall();
    }
    dbReaderCall(const dbReaderCall&) = delete;
    dbReaderCall& operator=(const dbReaderCall&) = delete;
    bool admitted() const { return entered; }

private:
    // A reader that ended its reading reads the latest commit again first.
    static bool admit(dbDatabase& db) dbRequires(db.mutex) {
        if (db.readerIdle) db.refresh();
        return db.enterReaderCall();
    }
    dbDatabase& db;
    bool entered;
};

// Holds the lock of a database shared for its scope (see dbMutex).
class dbScopedCapability dbSharedSection {
public:
    explicit dbSharedSection(dbDatabase& db) dbAcquireShared(db.mutex) : mutex(db.mutex), taken(mutex.lockShared()) {}
    ~dbSharedSection() dbRelease() { mutex.unlockShared(taken); }
    dbSharedSection(const dbSharedSection&) = delete;
    dbSharedSection& operator=(const dbSharedSection&) = delete;

private:
    dbMutex& mutex;
    bool taken;
};

// Holds the lock of a database for its scope.
class dbScopedCapability dbCriticalSection {
public:
    explicit dbCriticalSection(dbDatabase& db) dbAcquire(db.mutex) : mutex(db.mutex) { mutex.lock(); }
    ~dbCriticalSection() dbRelease() { mutex.unlock(); }
    dbCriticalSection(const dbCriticalSection&) = delete;
    dbCriticalSection& operator=(const dbCriticalSection&) = delete;

private:
    dbMutex& mutex;
};
