// Construction, error routines, open and close of dbDatabase.
#include "store/database.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/registry.h"
#include "os/osfile.h"
#include "os/segmentfile.h"

namespace {

// Page-aligned memory (the bitmap image of a new file is written to the
// file directly and may be written unbuffered).
byte* allocatePageBuffer(size_t size) {
    void* p = aligned_alloc(dbPageSize, size);
    if (!p) throw std::bad_alloc();
    memset(p, 0, size);
    return static_cast<byte*>(p);
}

bool allZero(const void* p, size_t n) {
    const byte* b = static_cast<const byte*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

}  // namespace

dbDatabase::dbDatabase(int access, dbErrorHandler handler, unsigned poolPages, unsigned extQuantum, unsigned initIdx)
    : space(pool, roots, index, gc, state, errors, extQuantum),
      errors(handler),
      accessType(access),
      initIndexSize(initIdx),
      ownerGeneration((dbProcess::watchForks(), dbProcess::generation())) {
    errors.keepLastIn(&lastError);
    // A pool too small for the deepest operation is raised to a safe size;
    // a pool of no pages at all is refused by open.
    if (poolPages != 0 && poolPages < dbPagePool::minPoolSize) poolPages = dbPagePool::minPoolSize;
    pool.configure(errors, poolPages);
    dbRegistry::add(this);
}

dbDatabase::~dbDatabase() {
    dbRegistry::remove(this);
    classes.clear();
    pool.close();
    file.reset();
}

void dbDatabase::writeHeader(const char* message) {
    if (roots.write(*file) != 0) throwError(dbFileError, message);
}

bool dbDatabase::failOpen(const char* message) {
    pool.close();
    file.reset();
    roots.shareWith(nullptr);
    readers.reset();
    besideWriter = false;
    reportError(dbOpenError, message);
    return false;
}

bool dbDatabase::open(const char* path, int attributes) {
    dbCriticalSection cs(*this);
    lastError.clear();  // a host asks for the reports since the open
    // Refused before any file is opened, so that no empty file is left.
    if (pool.size() == 0) {
        reportError(dbOpenError, "Failed to allocate page pool");
        return false;
    }
    if (accessType == 0) attributes |= dbFile::readOnly;
    dbLockWait wait(lockWaitMs);
    std::unique_ptr<dbFile> f;
    if (path[0] == '@' && (attributes & shareWithReaders)) {
        reportError(dbOpenError, "Invalid open options", "readers beside a writer need a database of one file");
        return false;
    }
    if (path[0] == '@') {
        const char* failure;
        std::string detail;
        f = dbOpenSegmentConfiguration(path + 1, attributes, wait, failure, detail);
        if (failure) {
            // Before the file that may hold the text goes.
            reportError(dbOpenError, failure, detail.empty() ? nullptr : detail.c_str());
            return false;
        }
    } else if (attributes & shareWithReaders) {
        f = openShared(path, attributes, wait);
        if (!f) return false;
    } else {
        auto plain = std::make_unique<dbOsFile>();
        for (;;) {
            if (int rc = plain->open(path, attributes, wait); rc != 0) {
                reportError(dbOpenError, "Failed to create database file",
                            dbOsFile::describeOpenFailure(path, rc, attributes).c_str());
                return false;
            }
            // A writer that does not share writes what readers beside an
            // earlier writer may still read: it waits for them as for a lock.
            if ((attributes & dbFile::readOnly) || !dbReaderTable::hasLiveReaders(path)) break;
            plain->close();
            if (!wait.waiting() || std::chrono::steady_clock::now() >= wait.until()) {
                int rc = wait.waiting() ? ETIMEDOUT : EBUSY;
                reportError(dbOpenError, "Failed to create database file",
                            dbOsFile::describeOpenFailure(path, rc, attributes).c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        f = std::move(plain);
    }
    return openFile(std::move(f), attributes);
}

std::unique_ptr<dbFile> dbDatabase::openShared(const char* path, int& attributes, const dbLockWait& wait) {
    auto table = std::make_unique<dbReaderTable>();
    const bool reader = (attributes & dbFile::readOnly) != 0;
    std::string side = dbReaderTable::pathFor(path);
    int rc = reader ? table->openAsReader(path) : table->openAsWriter(path, wait);
    if (rc != 0) {
        if (reader && rc != EAGAIN) {
            // No table can be had here (a folder the reader may not write):
            // the reader locks the file as any read-only open does, and no
            // writer comes in beside it.
            attributes &= ~shareWithReaders;
            auto plain = std::make_unique<dbOsFile>();
            if (int err = plain->open(path, attributes, wait); err != 0) {
                reportError(dbOpenError, "Failed to create database file",
                            dbOsFile::describeOpenFailure(path, err, attributes).c_str());
                return nullptr;
            }
            return plain;
        }
        std::string detail = rc == EAGAIN ? side + ": every reader's place is taken"
                                          : dbOsFile::describeOpenFailure(side.c_str(), rc, 0);
        reportError(dbOpenError, "Failed to create database file", detail.c_str());
        return nullptr;
    }
    auto plain = std::make_unique<dbOsFile>();
    for (;;) {
        rc = plain->open(path, reader ? attributes | dbFile::besideWriter : attributes, wait);
        if (rc != 0 || !reader) break;
        // A reader comes in beside no writer, or beside one that shares; one
        // that does not share holds the file's lock and no byte of the table.
        rc = dbReaderTable::writerHolds(path);
        if (rc != EBUSY || table->writerShares()) {
            rc = 0;
            break;
        }
        plain->close();
        if (!wait.waiting() || std::chrono::steady_clock::now() >= wait.until()) {
            rc = wait.waiting() ? ETIMEDOUT : EBUSY;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (rc != 0) {
        reportError(dbOpenError, "Failed to create database file",
                    dbOsFile::describeOpenFailure(path, rc, attributes).c_str());
        return nullptr;
    }
    readers = std::move(table);
    besideWriter = reader;
    if (!reader) roots.shareWith(readers.get());
    return plain;
}

int dbDatabase::readHeaderPage() {
    if (!besideWriter) return roots.read(*file);
    dbRootPage* page = &roots;  // for the lambda, which the lock analysis does not follow
    dbFile* f = file.get();
    return readers->readHeader([&] { return page->read(*f); });
}

void dbDatabase::waitForOlderReaders() {
    if (readers && !besideWriter) readers->waitForReaders(roots.lastWrittenVersion(), readerWaitMs);
}

int dbDatabase::refresh() {
    assertLocked();
    if (!besideWriter) return 0;
    if (!readerIdle && readers->currentVersion() == readers->version()) return 0;
    readerIdle = false;
    struct Free {
        void operator()(void* p) const { ::free(p); }
    };
    std::unique_ptr<dbHeader, Free> page(static_cast<dbHeader*>(aligned_alloc(dbPageSize, dbPageSize)));
    if (!page) throw std::bad_alloc();
    dbFile* f = file.get();  // for the lambda, which the lock analysis does not follow
    const uint64_t switchesBefore = readers->switchesSeen();
    int rc = readers->readHeader([&] { return f->read(0, page.get(), dbPageSize); });
    if (rc != 0 || !page->isValid() || !dbHeader::isSound(page->root[page->curr])) {
        throwError(dbFileError, "Failed to read file header");
    }
    // Page 0 was written without naming another root (the mark of the
    // writer's first change, a clean close): the reader stays where it is,
    // now known to read the latest.
    if (readers->switchesSeen() == switchesBefore) return 0;
    // From here the writer keeps what this commit needs; the call is one of
    // the reader's, which an eviction waits for.
    dbReaderCall call(*this);
    const oid_t classesBefore = committedRoot().classDescList;
    memcpy(&roots.header(), page.get(), dbPageSize);
    dbCommitTrailer::clear(&roots.header());
    roots.takeSlotFromHeader();
    inspectCommittedRoot();
    pool.forgetCached();
    pool.setFileSize(committedRoot().size);
    if (committedRoot().classDescList != classesBefore) {
        classes.clear();
        loadClasses();
    }
    return 1;
}

bool dbDatabase::open(std::unique_ptr<dbFile> f, int attributes) {
    dbCriticalSection cs(*this);
    lastError.clear();
    if (accessType == 0) attributes |= dbFile::readOnly;
    return openFile(std::move(f), attributes);
}

bool dbDatabase::openFile(std::unique_ptr<dbFile> f, int attributes) {
    uint32_t e = std::max<uint32_t>(initIndexSize, dbFirstUserId);
    e = (e + dbHandlesPerPage - 1) / dbHandlesPerPage * dbHandlesPerPage;

    state.set(State::closed);
    index.forgetChanges();
    space.reset();
    classes.clear();
    gc.reset();
    readOnly = (attributes & dbFile::readOnly) != 0;
    file = std::move(f);

    dbHeader* header = &roots.header();
    roots.clear();
    int rc = readHeaderPage();
    if (rc != 0 && rc != -1) return failOpen("Failed to read file header");
    bool shortRead = rc == -1;
    if (uint32_t(header->curr) > 1) return failOpen("Database file was corrupted: invalid root index");

    if (header->isValid()) {
        // A file not closed cleanly may have crashed inside a commit that
        // flushed once: the trailer tells which root is the committed one.
        bool refused = readOnly && !(attributes & inspectCommitted);
        bool trailer = false;
        if (!refused) {
            dbCommitVerdict verdict = dbDecideCommittedRoot(*header, *file, (attributes & trustCommitTrailer) != 0);
            if (verdict == dbCommitVerdict::unreadable) return failOpen("Failed to read the pages of the last commit");
            if (!header->isValid()) return failOpen("Header of database file is corrupted");
            trailer = verdict != dbCommitVerdict::none;
        }
        dbCommitTrailer::clear(header);
        roots.takeSlotFromHeader();
        const dbRoot& r = roots.committed();
        if (r.indexSize != r.shadowIndexSize) return failOpen("Header of database file is corrupted");
        if (shortRead) return failOpen("Failed to read object index");
        // Fields that would lead reads out of bounds are damage; the working
        // root matters only when it is used as it stands (a clean file).
        if (!dbHeader::isSound(r) || (!header->dirty && !dbHeader::isSound(roots.working()))) {
            return failOpen("Header of database file is corrupted");
        }
        if (!pool.open(file.get(), r.size)) return failOpen("Failed to allocate page pool");
        if (const char* lost = checkKeptData()) {
            std::string message = lost;  // owned by the file, which failOpen releases
            return failOpen(message.c_str());
        }
        if (besideWriter) {
            // The writer may be inside a transaction: only the committed
            // root and its index copy are read.
            inspectCommittedRoot();
        } else if (header->dirty) {
            if (attributes & dbFile::readOnly) {
                if (!(attributes & inspectCommitted)) return failOpen("Can not open dirty file in read only mode");
                inspectCommittedRoot();
            } else {
                // The decision is made durable before anything else is
                // written: the working copy of the index that recovery
                // rebuilds may be what the trailer listed.
                if ((trailer || readers) && roots.writeAndFlush(*file) != 0) {
                    return failOpen("Failed to write to the file");
                }
                // A writer that died may have left readers on a commit older
                // than the one page 0 names, whose index copy recovery writes.
                waitForOlderReaders();
                recoverWorkingRoot();
            }
        }
        loadClasses();
        state.set(State::unchanged);
        return true;
    }
    if (attributes & dbFile::readOnly) return failOpen("Can not open uninitialized file in read only mode");
    // Only an empty page 0 or one left by an interrupted creation is
    // overwritten; anything else may be somebody's data and stays untouched.
    bool interruptedCreation = header->initialized == 0 && header->curr == 0 && header->root[0].index == dbPageSize &&
                               header->root[0].indexUsed == dbFirstUserId;
    if (!interruptedCreation && !allZero(header, dbPageSize)) {
        return failOpen("Header of database file is corrupted");
    }
    // A pool that cannot open would only be found out after the index and
    // bitmap were written: refuse before touching the file.
    if (pool.size() == 0) return failOpen("Failed to allocate page pool");
    return initializeFile(e);
}

namespace {

// The data the committed state keeps, as the committed bitmap tells: every
// allocated quantum except the ends of the index copies past their used
// entries, which are allocated but never written, and, in a file not closed
// cleanly, the whole working copy, which open rebuilds.
class dbKeptSpace final : public dbSpaceMap {
public:
    dbKeptSpace(dbDatabase& db, const dbRoot& r, bool clean) : db(db), end(r.size), bitmapEnd(r.bitmapEnd) {
        auto usedEnd = [&](offs_t index, uint32_t entries) {
            return (uint64_t(index) + 4 * uint64_t(entries) + dbPageSize - 1) & ~uint64_t(dbPageSize - 1);
        };
        unwritten[0] = {usedEnd(r.index, r.indexUsed), uint64_t(r.index) + 4 * uint64_t(r.indexSize)};
        unwritten[1] = {clean ? usedEnd(r.shadowIndex, r.indexUsed) : r.shadowIndex,
                        uint64_t(r.shadowIndex) + 4 * uint64_t(r.shadowIndexSize)};
    }

    uint64_t spaceEnd() override { return end; }

    uint64_t lastKeptEnd(uint64_t from, uint64_t to) override {
        to = std::min(to, end);
        if (from >= to) return 0;
        // Quanta from the one holding byte to - 1 down to the one holding from.
        int64_t q = int64_t((to - 1) / dbAllocationQuantum);
        const int64_t first = int64_t(from / dbAllocationQuantum);
        while (q >= first) {
            uint64_t pos = uint64_t(q) * dbAllocationQuantum;
            if (const Range* r = unwrittenAt(pos)) {
                q = int64_t(r->from / dbAllocationQuantum) - 1;
                continue;
            }
            oid_t page = oid_t(dbBitmapId + uint64_t(q) / dbQuantaPerBitmapPage);
            if (page >= bitmapEnd) {
                q = int64_t(uint64_t(page - dbBitmapId) * dbQuantaPerBitmapPage) - 1;
                continue;
            }
            // Walk this bitmap page backwards as far as nothing intervenes.
            int64_t pageFirst = std::max<int64_t>(first, int64_t(uint64_t(page - dbBitmapId) * dbQuantaPerBitmapPage));
            dbPageGuard bitmap = db.readPage(db.getCommittedEntry(page).page());
            for (; q >= pageFirst; q--) {
                uint64_t bit = uint64_t(q) % dbQuantaPerBitmapPage;
                byte b = bitmap.get()[bit / 8];
                if (b == 0 && bit % 8 == 7) {  // a whole free byte
                    q -= 7;
                    continue;
                }
                if (!((b >> (bit % 8)) & 1)) continue;
                pos = uint64_t(q) * dbAllocationQuantum;
                if (unwrittenAt(pos)) break;
                return std::min(to, (pos & ~uint64_t(dbPageSize - 1)) + dbPageSize);
            }
        }
        return 0;
    }

private:
    struct Range {
        uint64_t from, to;
    };
    const Range* unwrittenAt(uint64_t pos) const {
        for (const Range& r : unwritten)
            if (pos >= r.from && pos < r.to) return &r;
        return nullptr;
    }

    dbDatabase& db;
    uint64_t end;
    oid_t bitmapEnd;
    Range unwritten[2];
};

// Pages kept one by one: the structures dbKeptSpace reads, which must be
// known to be there before they are trusted (a short segment reads as
// zeros). The list is made on first use, so a file without parts, which
// asks nothing, costs nothing.
template <class List>
class dbListedPages final : public dbSpaceMap {
public:
    dbListedPages(uint64_t end, List list) : end(end), list(std::move(list)) {}

    uint64_t spaceEnd() override { return end; }

    uint64_t lastKeptEnd(uint64_t from, uint64_t to) override {
        if (!listed) {
            list(pages);
            std::sort(pages.begin(), pages.end());
            listed = true;
        }
        auto above = std::lower_bound(pages.begin(), pages.end(), to);
        if (above == pages.begin() || *(above - 1) + dbPageSize <= from) return 0;
        return std::min(to, *(above - 1) + dbPageSize);
    }

private:
    uint64_t end;
    List list;
    std::vector<uint64_t> pages;
    bool listed = false;
};

}  // namespace

// Open's check that no part of the file lost what the committed state
// keeps (a segment deleted or cut short); null when all is there. The
// committed index entries of the bitmap pages and the bitmap pages come
// first: the rest is found through them.
const char* dbDatabase::checkKeptData() {
    const dbRoot& r = roots.committed();
    const oid_t bitmapEnd = std::min<oid_t>(r.bitmapEnd, dbFirstUserId);
    dbListedPages entries(r.size, [&](std::vector<uint64_t>& pages) {
        for (uint64_t p = r.index; p < uint64_t(r.index) + 4 * uint64_t(bitmapEnd); p += dbPageSize) pages.push_back(p);
    });
    if (const char* lost = file->checkKept(entries)) return lost;
    dbListedPages bitmap(r.size, [&](std::vector<uint64_t>& pages) {
        for (oid_t p = dbBitmapId; p < bitmapEnd; p++) pages.push_back(getCommittedPos(p) & ~offs_t(dbPageSize - 1));
    });
    if (const char* lost = file->checkKept(bitmap)) return lost;
    dbKeptSpace kept(*this, r, roots.header().dirty == 0);
    return file->checkKept(kept);
}

// Rebuilds the working root and index from the committed ones, as after a
// crash: whatever the interrupted transaction wrote becomes unreachable.
void dbDatabase::recoverWorkingRoot() {
    roots.working().takeStateOf(roots.committed());
    index.rebuildWorkingCopy();
}

// For read-only inspection of a file that was not closed cleanly: the working
// root is made to read the committed root and index, in memory only.
void dbDatabase::inspectCommittedRoot() { roots.working() = roots.committed(); }

bool dbDatabase::initializeFile(uint32_t e) {
    dbHeader* header = &roots.header();
    header->curr = 0;
    roots.takeSlotFromHeader();
    header->dirty = 0;
    header->initialized = 0;
    for (dbRoot& r : header->root) {
        r.indexSize = r.shadowIndexSize = e;
        r.indexUsed = dbFirstUserId;
        r.freeList = 0;
        r.rootObject = 0;
        r.classDescList = 0;
    }
    header->root[0].index = dbPageSize;
    header->root[1].index = offs_t(dbPageSize + 4 * size_t(e));
    header->root[0].shadowIndex = header->root[1].index;
    header->root[1].shadowIndex = header->root[0].index;

    uint64_t f = dbPageSize + 8 * uint64_t(e);
    uint64_t k = (f + dbNetCoverOfNewBitmapPage - 1) / dbNetCoverOfNewBitmapPage;
    uint64_t end = f + dbPageSize * k;
    if (end >= dbMaxSpace || k > dbBitmapPages) return failOpen("Failed to write to the file");
    {
        byte* bitmap = allocatePageBuffer(size_t(k) * dbPageSize);
        memset(bitmap, 0xFF, size_t(end / dbAllocationQuantum / 8));  // all of it is in use
        int rc = file->write(offs_t(f), bitmap, size_t(k) * dbPageSize);
        ::free(bitmap);
        if (rc != 0) return failOpen("Failed to write to the file");
    }
    {
        // The entries below the first user oid, in whole index pages.
        constexpr size_t imageEntries = (dbFirstUserId + dbHandlesPerPage - 1) / dbHandlesPerPage * dbHandlesPerPage;
        uint32_t image[imageEntries] = {};
        image[0] = dbFreeHandleFlag;
        for (uint64_t j = 0; j < k; j++)
            image[dbBitmapId + j] = dbIndexEntry::placedPage(offs_t(f + dbPageSize * j)).word;
        for (size_t j = dbBitmapId + size_t(k); j < dbFirstUserId; j++) image[j] = dbFreeHandleFlag;
        if (file->write(header->root[1].index, image, sizeof image) != 0) {
            return failOpen("Failed to write index to the file");
        }
    }
    for (dbRoot& r : header->root) {
        r.bitmapEnd = oid_t(k + 3);
        r.size = offs_t(end);
    }
    if (!pool.open(file.get(), offs_t(end))) return failOpen("Failed to allocate page pool");

    // The bitmap page entries were written as placed in a transaction; the
    // committed index holds no modified flags.
    offs_t idx = header->root[1].index;
    for (oid_t i = 0; i < header->root[1].bitmapEnd; i++) {
        offs_t pos = idx + 4 * i;
        byte* page = pool.find(pos & ~offs_t(dbPageSize - 1), dbPageHeader::psDirty);
        uint32_t* entry = reinterpret_cast<uint32_t*>(page + (pos & (dbPageSize - 1)));
        *entry &= ~dbModifiedFlag;
        pool.unfix(page);
    }
    pool.copy(header->root[0].index, idx, size_t(dbFirstUserId) * 4);

    header->dirty = 1;
    if (roots.write(*file) != 0) return failOpen("Failed to write to the file");
    pool.flush();
    header->initialized = 1;
    if (roots.writeAndFlush(*file) != 0) return failOpen("Failed to complete file initialization");
    loadClasses();
    state.set(State::unchanged);
    return true;
}

void dbDatabase::close() {
    dbCriticalSection cs(*this);
    if (state.get() == State::closed) throwError(dbNotOpened, "Database not opened");
    if (state.get() == State::broken) {
        restoreFromFile();
    } else if (state.get() == State::changed) {
        commit();
    }
    classes.clear();
    state.set(State::closed);
    dbHeader& header = roots.header();
    if (header.dirty && !readOnly) {
        writeHeader("Failed to write header to the disk");
        pool.flush();
        header.dirty = 0;
        writeHeader("Failed to write header to the disk");
    }
    pool.close();
    file->close();
    file.reset();
    roots.shareWith(nullptr);
    readers.reset();
    besideWriter = false;
    readerIdle = false;
}

void dbDatabase::beginChange() {
    assertLocked();
    dbDebugAssert(state.get() != State::closed, "database");
    // A change asked of a read-only database is the caller's mistake, not a
    // failure of the file.
    if (readOnly) throwError(dbArgumentError, "Database is opened read-only");
    if (state.get() == State::broken) throwError(dbFileError, state.brokenReason());
    dbHeader& header = roots.header();
    if (header.dirty == 0) {
        // Page 0 must say dirty on disk before any page of the working state
        // can reach the file; until it does, nothing may change.
        header.dirty = 1;
        if (roots.write(*file) != 0) {
            header.dirty = 0;
            throwError(dbFileError, "Failed to write header to the file");
        }
        try {
            pool.flush();
        } catch (...) {
            // The mark may be lost with the failed flush: the next change
            // writes it again.
            header.dirty = 0;
            throw;
        }
    }
    state.set(State::changed);
}

void dbDatabase::setRootObject(oid_t oid) {
    assertLocked();
    beginChange();
    working().rootObject = oid;
}
