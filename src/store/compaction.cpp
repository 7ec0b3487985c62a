// Compaction: what lies near the end of the space moves into free space
// below, and the file is cut to the new end.
//
// Every move is a copy on write like any other: the object's entry names
// its new place in the working index copy, the old place stays allocated
// until the commit releases it in the new root, and the bitmap pages that
// describe it are copied first, so that the release needs no new space (a
// full database compacts within the reserve). Both index copies move too,
// one a transaction, as growth moves them. So every step is a commit with
// the commit's crash safety, and a crash anywhere leaves the last commit.
//
// The targets follow from the room the used space needs, with a little
// slack for runs that do not fit holes (compactionTargets); an object above
// its target goes to the first fit below it, or failing that to the first
// fit below its own place, and rounds repeat while something moves. Once
// the moves are committed, the new end is the end of the last used
// quantum; a commit records it as the size of the space, and only then is
// the file cut, when mayCutFileEnd allows (a reader may still read old
// positions).
#include <algorithm>

#include "os/file.h"
#include "store/database.h"

namespace {

constexpr int maxCompactionRounds = 8;

constexpr uint64_t roundToPage(uint64_t v) { return (v + dbPageSize - 1) / dbPageSize * dbPageSize; }

// The used quanta of a bitmap page, or the end of its last used quantum
// (0 when it has none) measured from the page's first quantum.
uint64_t countUsed(const byte* bm) {
    uint64_t n = 0;
    for (size_t o = 0; o < dbPageSize; o++) n += uint64_t(__builtin_popcount(bm[o]));
    return n;
}
uint64_t lastUsedEnd(const byte* bm) {
    for (size_t o = dbPageSize; o-- > 0;) {
        if (bm[o]) return uint64_t(o) * 8 + uint64_t(32 - __builtin_clz(uint32_t(bm[o])));
    }
    return 0;
}

}  // namespace

uint64_t dbDatabase::usedQuanta() {
    const dbRoot& w = workingRoot();
    uint64_t n = 0;
    for (oid_t i = dbBitmapId; i < w.bitmapEnd; i++) {
        dbPageGuard page(pool, pool.find(getEntry(i).page(), 0));
        n += countUsed(page.get());
    }
    return n;
}

uint64_t dbDatabase::usedSpaceEnd() {
    const dbRoot& w = workingRoot();
    uint64_t end = 0;
    for (oid_t i = w.bitmapEnd; i-- > dbBitmapId;) {
        dbPageGuard page(pool, pool.find(getEntry(i).page(), 0));
        if (uint64_t last = lastUsedEnd(page.get())) {
            end = ((uint64_t(i) - dbBitmapId) * dbQuantaPerBitmapPage + last) * dbAllocationQuantum;
            break;
        }
    }
    // The index copies and the bitmap pages are marked too; a damaged bitmap
    // must not let the cut take them.
    end = std::max({end, uint64_t(w.index) + uint64_t(w.indexSize) * 4,
                    uint64_t(w.shadowIndex) + uint64_t(w.shadowIndexSize) * 4});
    for (oid_t i = dbBitmapId; i < w.bitmapEnd; i++) end = std::max(end, uint64_t(getEntry(i).page()) + dbPageSize);
    return roundToPage(end);
}

// The room all data needs is where the index copies go; the records pack
// below it less the index copies that lie above it and the page objects
// that lie above the records' room, which take whole pages the records
// leave free (holes between records seldom are). One refinement of that
// room is enough: what it misses goes to the first fit below its place.
dbDatabase::CompactionTargets dbDatabase::compactionTargets() {
    const uint64_t live = usedQuanta() * dbAllocationQuantum, slack = live / 64;
    CompactionTargets targets;
    targets.index = roundToPage(live + slack);
    uint64_t data = live;
    const dbRoot& w = workingRoot();
    for (auto [pos, capacity] : {std::pair{w.index, w.indexSize}, std::pair{w.shadowIndex, w.shadowIndexSize}}) {
        uint64_t bytes = uint64_t(capacity) * 4;
        if (uint64_t(pos) + bytes > targets.index && data >= bytes) data -= bytes;
    }
    targets.pages = roundToPage(data + slack);
    uint64_t pagesAbove = 0;
    const uint32_t used = workingIndexUsed();
    for (oid_t oid = dbBitmapId; oid < used; oid++) {
        if (oid >= w.bitmapEnd && oid < dbFirstUserId) {
            oid = dbFirstUserId - 1;
            continue;
        }
        dbIndexEntry entry = getEntry(oid);
        if (entry.isPage() && uint64_t(entry.pos()) + dbPageSize > data) pagesAbove += dbPageSize;
    }
    targets.records = roundToPage((data > pagesAbove ? data - pagesAbove : 0) + slack);
    return targets;
}

// The first fit below target, else below pos; 0 when neither has room.
offs_t dbDatabase::placeLower(size_t size, oid_t oid, uint64_t target, offs_t pos) {
    if (offs_t to = space.allocateBelow(size, oid, target)) return to;
    return space.allocateBelow(size, oid, pos);
}

// One transaction of moves: every object that ends above its target and
// was not placed in this transaction (bitmap pages first, since the moves of
// the others copy them), then the working index copy, when it ends above
// its target, into space the commits before freed. Returns whether
// anything moved.
bool dbDatabase::compactRound(const CompactionTargets& targets, const CompactionProgress& progress) {
    bool moved = false;
    const uint32_t used = workingIndexUsed();
    if (progress.report) progress.report(progress.context, 0, used);
    for (oid_t oid = dbBitmapId; oid < used; oid++) {
        if (progress.report && oid % 4096 == 0) progress.report(progress.context, oid, used);
        if (oid >= workingRoot().bitmapEnd && oid < dbFirstUserId) {
            oid = dbFirstUserId - 1;
            continue;
        }
        dbIndexEntry entry = getEntry(oid);
        if (entry.isModified() || !(entry.isPage() || entry.isRecord())) continue;
        const offs_t pos = entry.pos();
        uint64_t size = dbPageSize;
        if (entry.isRecord()) {
            size = readObjectHeader(pos).size;
            if (size < sizeof(dbObjectHeader) || uint64_t(pos) + size > workingRoot().size) {
                throwError(dbFileError, "Object record is damaged");
            }
        }
        const uint64_t target = entry.isPage() ? targets.pages : targets.records;
        if (uint64_t(pos) + size <= target) continue;
        beginChange();
        if (!placeLower(size_t(size), oid, target, pos)) continue;
        index.markChanged(oid);
        space.cloneBitmap(pos, size_t(size));
        moved = true;
    }
    const dbRoot& w = workingRoot();
    const offs_t from = w.index;
    const size_t bytes = size_t(w.indexSize) * 4;
    if (uint64_t(from) + bytes > targets.index) {
        beginChange();
        if (offs_t to = placeLower(bytes, 0, targets.index, from)) {
            index.moveWorkingCopy(to, w.indexSize);
            // The old working copy is no part of the committed state.
            space.free(from, bytes);
            moved = true;
        }
    }
    // The other copy is the working one after this commit: a round that
    // moved nothing still commits, so that the next one may move it.
    const dbRoot& r = committedRoot();
    if (uint64_t(r.index) + uint64_t(r.indexSize) * 4 > targets.index) {
        beginChange();
        moved = true;
    }
    if (progress.report) progress.report(progress.context, used, used);
    return moved;
}

uint64_t dbDatabase::compact(CompactionProgress progress) {
    assertLocked();
    if (state.get() == State::closed) throwError(dbNotOpened, "Database not opened");
    commit();
    dbDatabase::CompactionTargets targets = compactionTargets();
    // A round moves the objects and then one index copy; the next the other
    // copy, which is the working one after that commit, and what the space
    // freed by the commit before lets move lower still.
    int idle = 0;
    for (int round = 0; round < maxCompactionRounds && idle < 2; round++) {
        space.rewindCursors();
        bool moved = compactRound(targets, progress);
        commit();
        // Two rounds without a move: each index copy had its turn.
        idle = moved ? 0 : idle + 1;
    }
    const uint64_t end = usedSpaceEnd();
    if (end < workingRoot().size) {
        beginChange();
        working().size = offs_t(end);
        commit();
    }
    if (mayCutFileEnd() && pool.getFileSize() > end) {
        if (int rc = file->setSize(offs_t(end))) throwErrorCode(dbFileError, "Failed to cut the file", rc);
        pool.setFileSize(end);
    }
    return end;
}
