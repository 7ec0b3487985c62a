// dbDatabase: the storage manager behind a database handle.
//
// It owns the file, the page pool, the in-memory copy of page 0, the class
// table and the allocation state. All stored data is reached by
// oid through the working object index, and every change is copy on write:
// a transaction writes new space only, and commit switches page 0 from the
// committed root to the working root with one page write.
//
// Every operation below is called with the lock held (dbCriticalSection; the
// exports take it), unless its comment says otherwise; builds with debug
// checks assert that no other thread holds it meanwhile. Errors are reported
// with reportError (the caller goes on and returns a failure value) or
// raised with throwError (a dbException unwinds to the export).
//
// The state of a database, one of State:
//
//   closed --open--> unchanged --first change--> changed
//                        ^                          |
//                        +---- commit, rollback ----+
//   a step cut short (commit, rollback, collection, allocation) --> broken
//   broken --rollback, close (rebuilt from the file)--> unchanged, closed
//
// "changed" means that page 0 says dirty on disk: no page of the working
// state is written before it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/process.h"
#include "base/types.h"
#include "pool/pagepool.h"
#include "store/classtable.h"
#include "store/dirtyset.h"
#include "store/header.h"
#include "store/lock.h"

class dbCommitList;
class dbFile;

class dbDatabase {
public:
    static constexpr unsigned defaultPoolBytes = 8 * 1024 * 1024;
    static constexpr unsigned defaultExtensionQuantum = 512 * 1024;
    static constexpr unsigned defaultInitIndexSize = 10240;
    // The end of the space that only copies of bitmap pages may take, so
    // that deallocation, collection and their commit always find room.
    static constexpr uint64_t reservedSpace = 33 << 20;
    // Open attribute (beside those of dbFile): with read-only access, a file
    // that was not closed cleanly is inspected at its committed state
    // instead of being refused; nothing is recovered or written.
    static constexpr int inspectCommitted = 0x100;
    // Open attribute for the crash tests' check of themselves: recovery takes
    // the root page 0 names without checking the commit trailer, as a reader
    // of the format that does not know the trailer would.
    static constexpr int trustCommitTrailer = 0x200;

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
    enum class State { closed, unchanged, changed, broken };
    State getState() const { return state; }
    bool isOpen() const { return state != State::closed; }
    bool isReadOnly() const { return readOnly; }

    // ---- errors -----------------------------------------------------------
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
    // Flushes per commit: 1 (the default), the pages and page 0 with its
    // trailer are flushed together; 2, the pages are flushed before page 0
    // is written, with no trailer, so that a reader that does not check the
    // trailer recovers a crash correctly. Commits the trailer cannot
    // describe flush twice in either mode.
    void setCommitFlushes(int n) {
        assertLocked();
        dbAssert(n == 1 || n == 2, "database");
        commitFlushes = n;
    }
    int getCommitFlushes() const { return commitFlushes; }
    // Commits that wrote something, by the flushes they took (statistics).
    uint64_t commitsFlushedOnce() const { return flushedOnce; }
    uint64_t commitsFlushedTwice() const { return flushedTwice; }
    // The first-change step: marks the transaction modified and, if page 0
    // is clean on disk, writes it dirty and flushes the pool. Refuses the
    // change after a failed commit until rollback or close.
    void beginChange();

    // ---- object index (working state) -----------------------------------
    // Inline: the object index is read and written on every access.
    offs_t getPos(oid_t oid) {
        assertLocked();
        return readEntry(workingRoot(), oid);
    }
    void setPos(oid_t oid, offs_t entry) {
        assertChanging();
        const dbRoot& w = workingRoot();
        dbAssert(oid < w.indexSize, "database");
        // Every change to a page that existed at the last commit is listed, so
        // commit examines it and carries it over to the other index copy.
        if (oid < committedIndexUsed) dirtyPages.addOid(oid);
        offs_t pos = w.index + 4 * oid;
        byte* page = pool.find(dbPageStart(pos), dbPageHeader::psDirty);
        memcpy(page + dbPageOffset(pos), &entry, sizeof entry);
        pool.unfix(page);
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
    // Copy on write is the storage manager's alone: these two change what
    // an oid names without the caller knowing where its versions lie. The
    // oid is handed out and names no page object and no free entry (the
    // caller checks).
    //
    // Stores a complete record as the new version of oid: in place when the
    // transaction placed the old version and it keeps its number of quanta,
    // otherwise in new space, the committed version staying for a rollback.
    // entry is oid's working entry and oldSize the size of its stored record
    // (ignored when entry is unstored), as the caller read them for its
    // checks: a store is the hot path, and neither is read twice.
    void storeObject(oid_t oid, dbIndexEntry entry, uint32_t oldSize, const void* record);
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
    void unfixPage(const void* page) { pool.unfix(page); }
    // getPage and getPageForWrite with the page held until the guard goes.
    dbPageGuard fixPage(oid_t oid) { return dbPageGuard(pool, getPage(oid)); }
    dbPageGuard fixPageForWrite(oid_t oid) { return dbPageGuard(pool, getPageForWrite(oid)); }

    // Classifies an oid by its working entry, for argument checks at the
    // exports: true when the oid is a live application record/index record
    // etc. as described by the kind asked for.
    bool isLiveRecord(oid_t oid);  // handed out, stored, not a page object

    // ---- committed state (read only) ------------------------------------
    offs_t getCommittedPos(oid_t oid);
    dbIndexEntry getCommittedEntry(oid_t oid) { return {getCommittedPos(oid)}; }
    const dbRoot& committedRoot() const { return header->root[curr]; }
    const dbRoot& workingRoot() const { return header->root[1 - curr]; }
    dbRoot& working() { return header->root[1 - curr]; }
    const dbHeader& getHeader() const { return *header; }
    uint32_t getCommittedIndexUsed() const { return committedIndexUsed; }
    uint32_t getCurrIndexUsed() const { return currIndexUsed; }

    // ---- space allocation -------------------------------------------------
    offs_t allocate(size_t size, oid_t oid = 0);
    void free(offs_t pos, size_t size);
    void cloneBitmap(offs_t pos, size_t size);
    void extend(uint64_t end);

    // ---- class descriptors -------------------------------------------------
    dbClassDescriptor* findClassByName(const void* nameList, size_t length) const {
        return classes.findByName(nameList, length);
    }
    dbClassDescriptor* findClassByOid(oid_t oid) const { return classes.findByOid(oid); }
    // Stores a descriptor for the name list under a new oid and chains it.
    dbClassDescriptor* createClass(const void* nameList, size_t length);
    dbClassDescriptor* getClassList() const { return classes.list(); }

    // ---- root object ------------------------------------------------------
    oid_t getRootObject() const { return workingRoot().rootObject; }
    void setRootObject(oid_t oid);

    // ---- garbage collection bookkeeping ---------------------------------------
    // The collector (gc/) runs a collection; the storage manager counts what
    // was allocated since the last one and keeps the collection state of the
    // transaction: none; requested (an allocation found a collection due,
    // which the export runs once its operation is complete); swept (a
    // collection has swept, and no other runs before commit or rollback make
    // the state none again).
    enum class GcState { none, requested, swept };
    // Takes the request of an allocation: true when a collection is due.
    bool takeGcRequest() {
        if (gcState != GcState::requested) return false;
        gcState = GcState::none;
        return gcThreshold != 0;
    }
    void setGcThreshold(int threshold) { gcThreshold = threshold; }
    bool isGcDone() const { return gcState == GcState::swept; }
    int getAllocatedDelta() const { return allocatedDelta; }
    // The collector's steps: the sweep begins, the collection is complete
    // (counting restarts).
    void beginGcSweep() { gcState = GcState::swept; }
    void endGc() { allocatedDelta = 0; }
    // True when the working entry of oid may differ from its committed one:
    // oid was handed out since the last commit, or its index page changed.
    bool workingEntryMayDiffer(oid_t oid) const {
        return oid >= committedIndexUsed || dirtyPages.contains(dbDirtyPageSet::pageOf(oid));
    }

    // True when the working state may differ from the committed one.
    bool isModified() const { return state == State::changed || state == State::broken; }
    // True after a failure that left the working state inconsistent (a
    // commit, a collection or an allocation cut short): changes and commits
    // are refused until rollback or close rebuild it from the file.
    bool needsRecovery() const { return state == State::broken; }

    // The pool, for the layers above that read pages by position (the
    // collector, the tree walks, the verifier).
    dbPagePool& pagePool() {
        assertLocked();
        return pool;
    }

    // Allocation cursors, exposed for tests.
    struct Cursor {
        oid_t page;
        uint32_t offset;
    };
    Cursor objectCursor() const { return objAllocCursor; }
    Cursor pageCursor() const { return pageAllocCursor; }
    int availableSpaceHint(oid_t bitmapPage) const { return bitmapPageAvailableSpace[bitmapPage]; }

    // Armed over the part of a step whose intermediate states are not
    // consistent ones: an error that unwinds it there leaves changes and
    // commits refused (with the given message) until rollback or close
    // restore the state from the file.
    class RecoveryGuard {
    public:
        explicit RecoveryGuard(dbDatabase& db, const char* reason = nullptr) : db(db), reason(reason) {}
        ~RecoveryGuard() {
            if (reason) db.breakState(reason);
        }
        RecoveryGuard(const RecoveryGuard&) = delete;
        RecoveryGuard& operator=(const RecoveryGuard&) = delete;
        void arm(const char* why) { reason = why; }
        void dismiss() { reason = nullptr; }

    private:
        dbDatabase& db;
        const char* reason;
    };

private:
    friend class dbCriticalSection;

    // The contracts of the operations (debug checks): no other thread is
    // inside the database (the exports hold the lock; a single-threaded
    // caller such as a test or the vilnor command may work without it); a
    // change is under way, so page 0 says dirty on disk.
    void assertLocked() const { dbDebugAssert(!mutex.heldByOtherThread(), "database"); }
    // The entry of oid in the index copy of root r.
    offs_t readEntry(const dbRoot& r, oid_t oid) {
        dbAssert(oid < r.indexSize, "database");
        offs_t pos = r.index + 4 * oid;
        byte* page = pool.find(dbPageStart(pos), 0);
        offs_t entry;
        memcpy(&entry, page + dbPageOffset(pos), sizeof entry);
        pool.unfix(page);
        return entry;
    }
    void assertChanging() const {
        assertLocked();
        dbDebugAssert(state == State::changed && header->dirty == 1, "database");
    }
    // A transaction that ends without commit's work: a collection may run
    // again in the next one, a pending request stays.
    void endTransactionGc() {
        if (gcState == GcState::swept) gcState = GcState::none;
    }
    void breakState(const char* reason) {
        state = State::broken;
        brokenReason = reason;
    }

    dbMutex mutex;
    dbPagePool pool;

    bool openFile(std::unique_ptr<dbFile> file, int attributes);
    bool initializeFile(uint32_t indexCapacity);
    bool failOpen(const char* message);
    void writeHeader(int errorClass, const char* message);
    const char* checkKeptData();
    void recoverWorkingRoot();
    void inspectCommittedRoot();
    void restoreFromFile();
    void restoreWorkingState();
    void dropTransactionPages();
    bool listIndexPages(dbCommitList& list, dbCommitTrailer& trailer);

    void loadClasses();
    byte* fetchWhole(dbReadView& view, offs_t pos);
    // Gives back the space of an object (size bytes) that its entry names:
    // at once when the transaction placed it, at commit when it is committed.
    void releaseSpace(dbIndexEntry entry, size_t size);

    // Both end the extent they place at or before spaceEnd; extendBitmap
    // returns 0 when the extension does not fit. claim gets the bitmap page
    // the search holds fixed, and releases it or writes it.
    bool searchBitmap(size_t size, size_t n, bool pageMode, oid_t startPage, uint32_t startOffset, oid_t endPage,
                      uint32_t& runCounter, offs_t& result, oid_t oid, uint64_t spaceEnd);
    offs_t claim(offs_t pos, size_t size, size_t n, bool pageMode, oid_t bitmapPage, uint32_t byteOffset,
                 uint32_t runBefore, int runStartBit, oid_t oid, offs_t bitmapEntry, dbPageGuard& searched);
    offs_t extendBitmap(size_t size, size_t n, bool pageMode, uint32_t tailRun, oid_t oid, uint64_t spaceEnd);
    void setBitsBackward(oid_t page, uint32_t fromByte, uint64_t nQuanta);
    void moveObject(oid_t oid, offs_t newPos, size_t size);

    int accessType;
    unsigned extensionQuantum;
    unsigned initIndexSize;
    dbHeader* header = nullptr;
    dbDirtyPageSet dirtyPages;
    int curr = 0;
    Cursor objAllocCursor{dbBitmapId, 0};
    Cursor pageAllocCursor{dbBitmapId, 0};
    struct Reservation {
        offs_t pos;
        uint64_t size;
        Reservation* next;
    };
    // Keeps an extent on the reservation chain for the guard's lifetime, also
    // when an error unwinds the allocation.
    class ReservationGuard {
    public:
        ReservationGuard(Reservation*& chain, offs_t pos, uint64_t size) : chain(chain), entry{pos, size, chain} {
            chain = &entry;
        }
        ~ReservationGuard() { chain = entry.next; }
        ReservationGuard(const ReservationGuard&) = delete;
        ReservationGuard& operator=(const ReservationGuard&) = delete;

    private:
        Reservation*& chain;
        Reservation entry;
    };
    Reservation* reservedChain = nullptr;
    uint32_t committedIndexUsed = 0;
    uint32_t currIndexUsed = 0;
    std::unique_ptr<dbFile> file;
    int* bitmapPageAvailableSpace = nullptr;
    State state = State::closed;
    const char* brokenReason = nullptr;  // the refusal's message while broken
    bool readOnly = false;
    dbClassTable classes;
    int gcThreshold = 0;
    int allocatedDelta = 0;
    GcState gcState = GcState::none;
    int commitFlushes = 1;
    uint64_t flushedOnce = 0, flushedTwice = 0;
    // A commit has written page 0 switched and not yet completed its flush.
    bool switchPending = false;
    unsigned lockWaitMs = 0;
    uint32_t ownerGeneration;
    dbLastError lastError;
    dbErrorReporter errors;
};

// Holds the lock of a database for its scope.
class dbCriticalSection {
public:
    explicit dbCriticalSection(dbDatabase& db) : guard(db.mutex) {}
    dbCriticalSection(const dbCriticalSection&) = delete;
    dbCriticalSection& operator=(const dbCriticalSection&) = delete;

private:
    std::lock_guard<dbMutex> guard;
};
