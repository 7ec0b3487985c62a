// The copy of the last commit of an open database, as a database that was
// closed cleanly (dbDatabase::backup).
//
// The committed state is what page 0 names: its root, its index copy, and
// the space its bitmap holds allocated, none of which the open transaction
// writes (a writer beside readers does not write it either while they read
// it). The copy takes the file's pages up to the root's size as they are,
// the committed index copy also in place of the other one, which is the
// writer's working copy, and a page 0 whose two roots describe the commit
// as a clean close leaves them. Pages that the committed bitmap holds
// wholly free are left out of a compact copy (holes, or past its end): a
// page the file does not hold reads as zeros, which free space may hold.
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "os/osfile.h"
#include "store/database.h"

namespace {

struct FreeAligned {
    void operator()(void* p) const { ::free(p); }
};

}  // namespace

// True when the committed bitmap holds no quantum of the page at pos.
bool dbDatabase::committedPageFree(offs_t pos) {
    const uint64_t quantum = pos / dbAllocationQuantum;
    const oid_t bitmapPage = oid_t(dbBitmapId + quantum / dbQuantaPerBitmapPage);
    if (bitmapPage >= committedRoot().bitmapEnd) return false;
    dbPageGuard bitmap = readPage(getCommittedEntry(bitmapPage).page());
    const byte* bits = bitmap.get() + (quantum % dbQuantaPerBitmapPage) / 8;
    for (size_t i = 0; i < dbPageSize / dbAllocationQuantum / 8; i++)
        if (bits[i]) return false;
    return true;
}

dbRefusal dbDatabase::backup(const char* path, bool compact) {
    assertLocked();
    struct stat st;
    if (::stat(path, &st) == 0) return dbRefusal{"Backup file exists already"};
    dbOsFile copy;
    if (int rc = copy.open(path, dbFile::sequential)) throwErrorCode(dbFileError, "Failed to write backup", rc);
    const dbRoot r = committedRoot();
    std::unique_ptr<byte, FreeAligned> page(static_cast<byte*>(aligned_alloc(dbPageSize, dbPageSize)));
    if (!page) throw std::bad_alloc();
    auto fail = [&](int rc) {
        copy.close();
        ::unlink(path);
        throwErrorCode(dbFileError, "Failed to write backup", rc);
    };
    // The committed index, as far as it is used, stands in for the other copy.
    const uint64_t usedIndex = (uint64_t(r.indexUsed) * 4 + dbPageSize - 1) / dbPageSize * dbPageSize;
    for (uint64_t pos = dbPageSize; pos < r.size; pos += dbPageSize) {
        uint64_t from = pos;
        if (pos >= r.shadowIndex && pos < r.shadowIndex + usedIndex) from = r.index + (pos - r.shadowIndex);
        if (compact && from == pos && committedPageFree(offs_t(pos))) continue;
        int rc = file->read(offs_t(from), page.get(), dbPageSize);
        if (rc == -1) {
            memset(page.get(), 0, dbPageSize);  // past the end of the file: zeros
        } else if (rc != 0) {
            copy.close();
            ::unlink(path);
            throwErrorCode(dbFileError, "Failed to read page", rc);
        }
        if (int w = copy.write(offs_t(pos), page.get(), dbPageSize)) fail(w);
    }
    memset(page.get(), 0, dbPageSize);
    dbHeader* h = reinterpret_cast<dbHeader*>(page.get());
    const int c = roots.committedSlot();
    h->curr = c;
    h->dirty = 0;
    h->initialized = 1;
    h->root[c] = r;
    dbRoot& w = h->root[1 - c];
    w = r;
    w.index = r.shadowIndex;
    w.indexSize = r.shadowIndexSize;
    w.shadowIndex = r.index;
    w.shadowIndexSize = r.indexSize;
    if (int rc = copy.write(0, page.get(), dbPageSize)) fail(rc);
    if (int rc = copy.flush()) fail(rc);
    copy.close();
    return {};
}
