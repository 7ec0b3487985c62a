// Space allocation: placement of the first extents, the two cursors, reuse
// after free, requests across bitmap pages, growth, and the end of the space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "kit/compare.h"
#include "kit/errors.h"
#include "kit/workload.h"
#include "vilnor.h"

namespace {

using namespace vt;

constexpr offs_t MiB = 1 << 20;
constexpr uint64_t reserveStart = dbMaxSpace - dbDatabase::reservedSpace;

struct Db {
    std::shared_ptr<dbMemoryImage> image = std::make_shared<dbMemoryImage>();
    std::unique_ptr<dbDatabase> db = openDb(image);
    oid_t blob = 0;

    oid_t blobClass() {
        if (!blob) {
            std::string names = nameList("Blob", {"data"});
            blob = db->createClass(names.data(), names.size())->oid;
        }
        return blob;
    }
    // A record of exactly `size` bytes (at least 13).
    oid_t store(size_t size) {
        std::vector<byte> record = buildRecord(blobClass(), {Value::string(std::string(size - 13, 'b'))});
        EXPECT_EQ(record.size(), size);
        return db->storeNewObject(record.data());
    }
    offs_t pos(oid_t oid) { return db->getPos(oid) & ~dbFlagsMask; }
    // A record of `size` bytes holding one string of zeros, of which only
    // the first bytes are written: the image stays sparse.
    oid_t sparse(size_t size) {
        byte head[13] = {};
        uint32_t words[2] = {blobClass(), uint32_t(size)};
        memcpy(head, words, 8);
        head[8] = dbStringType;
        uint32_t length = uint32_t(size - sizeof head);
        memcpy(head + 9, &length, 4);
        oid_t oid = db->allocateId();
        offs_t at = db->allocate(size);
        db->setPos(oid, at | dbModifiedFlag);
        db->pagePool().write(at, head, sizeof head);
        return oid;
    }
    void reopen() {
        db->close();
        db = openDb(image);
        ASSERT_TRUE(db);
        blob = 0;
    }
};

// Errors reported since the list was last cleared, as one line.
std::string reported() {
    std::string s;
    for (const ReportedError& e : reportedErrors()) s += std::to_string(e.errorClass) + ": " + e.message + "; ";
    clearErrors();
    return s;
}

TEST(Allocator, FirstExtentsOfANewDatabase) {
    Db d;
    ASSERT_TRUE(d.db);
    // The first record goes to the first free quantum after the bitmap page;
    // claiming it copies bitmap page 3, whose copy goes to the page after
    // the record's, the open page.
    d.blobClass();
    EXPECT_EQ(d.db->getPos(d.blob), 90112u | dbModifiedFlag);
    EXPECT_EQ(d.db->getPos(dbBitmapId), 94208u | dbPageObjectFlag | dbModifiedFlag);
    EXPECT_EQ(d.db->pageCursor().page, dbBitmapId);
    EXPECT_EQ(d.db->pageCursor().offset, 384u);
    EXPECT_EQ(d.db->objectCursor().page, dbBitmapId);
    EXPECT_EQ(d.db->objectCursor().offset, 352u);
    // A page request lands on a page boundary, an object request of 4000
    // bytes right after the last object.
    offs_t page = d.db->allocate(4096);
    offs_t object = d.db->allocate(4000);
    EXPECT_EQ(page % dbPageSize, 0u);
    EXPECT_EQ(page, 98304u);
    EXPECT_EQ(object, 90112u + 32);
    EXPECT_NE(object % dbPageSize, 0u);
    d.db->free(page, 4096);
    d.db->free(object, 4000);
    d.db->commit();
    EXPECT_EQ(verifyDb(*d.db), "");
}

// A bitmap page the transaction has copied can leave the pool (written back,
// then clean) between two claims on it: the bits of the second claim must
// still reach the file.
TEST(Allocator, ClaimsOnAnEvictedBitmapCopyReachTheFile) {
    Db d;
    d.db = openDb(d.image, DbOptions{.poolPages = 16});
    ASSERT_TRUE(d.db);
    auto evictAll = [&] {
        dbPagePool& pool = d.db->pagePool();
        for (offs_t p = 0; p < 64; p++) pool.unfix(pool.find((4096 + p) * dbPageSize));
    };
    d.store(64);
    evictAll();
    oid_t second = d.store(64);
    offs_t at = d.pos(second);
    EXPECT_TRUE(dbIndexEntry{d.db->getPos(dbBitmapId)}.isModified());
    evictAll();
    d.db->commit();
    d.reopen();
    dbPagePool& pool = d.db->pagePool();
    offs_t entry = d.db->getPos(oid_t(dbBitmapId + at / dbBytesPerBitmapPage));
    byte* page = pool.find(entry & ~offs_t(dbPageSize - 1));
    for (offs_t q = at; q < at + 64; q += dbAllocationQuantum) {
        EXPECT_TRUE(page[(q / 256) % dbPageSize] & (1 << ((q / 32) % 8))) << "quantum at " << q;
    }
    pool.unfix(page);
    EXPECT_EQ(reported(), "");
}

TEST(Allocator, FreeMovesTheCursorBackOnlyOnItsPage) {
    Db d;
    d.blobClass();
    offs_t a = d.db->allocate(100), b = d.db->allocate(100), c = d.db->allocate(100);
    ASSERT_EQ(b, a + 128);
    ASSERT_EQ(c, b + 128);
    auto byteOf = [](offs_t pos) { return (pos / 256) % 4096; };
    ASSERT_GT(d.db->objectCursor().offset, byteOf(b));
    // Freeing behind the cursor moves it back; freeing beyond it does not;
    // the next requests of that size take the freed space again.
    d.db->free(b, 100);
    EXPECT_EQ(d.db->objectCursor().offset, byteOf(b));
    d.db->free(c, 100);
    EXPECT_EQ(d.db->objectCursor().offset, byteOf(b));
    EXPECT_EQ(d.db->allocate(100), b);
    EXPECT_EQ(d.db->allocate(100), c);
    // A freed page goes back to the page cursor and is reused.
    offs_t p1 = d.db->allocate(4096), p2 = d.db->allocate(4096);
    d.db->free(p1, 4096);
    EXPECT_EQ(d.db->pageCursor().offset, (p1 / 256) % 4096);
    EXPECT_EQ(d.db->allocate(4096), p1);
    d.db->free(p1, 4096);
    d.db->free(p2, 4096);
    d.db->free(a, 100);
    d.db->free(b, 100);
    d.db->free(c, 100);
    d.db->commit();
    EXPECT_EQ(verifyDb(*d.db), "");
}

// Copy on write leaves holes in crowded pages; the small records of a
// transaction go together into one roomy page instead of one a hole, and a
// page object copied on write goes right after them.
TEST(Allocator, SmallRecordsFillARoomyPageAndPageObjectsFollow) {
    Db d;
    d.blobClass();
    std::vector<offs_t> packed, placed;
    for (int i = 0; i < 256; i++) packed.push_back(d.db->allocate(100));
    std::set<offs_t> holes;
    for (size_t i = 0; i < packed.size(); i++) {
        if (i % 8 == 0) {
            d.db->free(packed[i], 100);
            holes.insert(packed[i]);
        } else {
            placed.push_back(packed[i]);
        }
    }
    std::set<offs_t> pages;
    for (int i = 0; i < 40; i++) {
        offs_t pos = d.db->allocate(100);
        EXPECT_EQ(holes.count(pos), 0u) << "a hole of a crowded page at " << pos;
        pages.insert(dbPageStart(pos));
        placed.push_back(pos);
    }
    EXPECT_LE(pages.size(), 2u) << "40 records of 128 bytes scattered";
    // A page object copied on write lands on the first free page after the
    // open one.
    placed.push_back(d.db->allocate(100));
    const offs_t open = dbPageStart(placed.back());
    oid_t tree = d.db->allocatePage();
    d.db->commit();
    const offs_t committed = d.pos(tree);
    dbWriteView view;
    d.db->updatePage(view, tree);
    view.reset();
    EXPECT_EQ(d.pos(tree), committed == open + dbPageSize ? open + 2 * dbPageSize : open + dbPageSize);
    for (offs_t pos : placed) d.db->free(pos, 100);
    d.db->commit();
    EXPECT_EQ(verifyDb(*d.db), "");
}

TEST(Allocator, LargeRequestsExtendTheBitmapAndSpanItsPages) {
    Db d;
    d.blobClass();  // 90112, bitmap copy at 94208
    oid_t bitmapEnd = d.db->workingRoot().bitmapEnd;
    // No run of 3 MiB: the bitmap grows, and the record begins in the free
    // quanta at the end of the last bitmap page.
    oid_t big = d.store(3 * MiB + 100);
    EXPECT_EQ(d.pos(big), 98304u);
    EXPECT_GT(d.db->workingRoot().bitmapEnd, bitmapEnd);
    d.db->commit();
    EXPECT_EQ(verifyDb(*d.db), "");
    // Deallocated and committed, its space is a run across bitmap pages
    // that a request of 2 MiB takes without growing the bitmap.
    oid_t grown = d.db->workingRoot().bitmapEnd;
    vilnor_deallocate_object(d.db.get(), big);
    d.db->commit();
    EXPECT_EQ(verifyDb(*d.db), "");
    oid_t second = d.store(2 * MiB + 100);
    EXPECT_LT(d.pos(second), MiB) << "the run starts in the first bitmap page";
    EXPECT_EQ(d.db->workingRoot().bitmapEnd, grown);
    d.db->commit();
    EXPECT_EQ(verifyDb(*d.db), "");
}

TEST(Allocator, OutOfMemoryAtTheEndOfTheSpace) {
    Db d;
    oid_t keep = d.store(200);
    d.db->commit();
    // Claim the space in huge extents that are never written (the image is
    // sparse): only the bitmap pages take memory.
    std::vector<offs_t> extents;
    const size_t chunk = 256 * MiB;
    bool refused = false;
    for (int i = 0; i < 20 && !refused; i++) {
        clearErrors();
        try {
            extents.push_back(d.db->allocate(chunk));
        } catch (const dbException& e) {
            refused = true;
            EXPECT_EQ(e.errorClass, dbOutOfSpace);
            EXPECT_STREQ(e.message, "Out of memory");
            ASSERT_EQ(reportedErrors().size(), 1u);
            EXPECT_EQ(reportedErrors()[0].errorClass, dbOutOfSpace);
            EXPECT_EQ(reportedErrors()[0].message, "Out of memory");
        }
    }
    ASSERT_TRUE(refused);
    // Then in smaller pieces up to the very end.
    size_t claimed = extents.size() * chunk;
    std::vector<std::pair<offs_t, size_t>> pieces;
    for (size_t piece : {16 * size_t(MiB), 2 * size_t(MiB), 256 * size_t(1024)}) {
        for (refused = false; !refused;) {
            try {
                pieces.push_back({d.db->allocate(piece), piece});
                claimed += piece;
            } catch (const dbException& e) {
                refused = true;
                EXPECT_EQ(e.errorClass, dbOutOfSpace);
            }
        }
    }
    EXPECT_GE(claimed, uint64_t(4000) * MiB);
    EXPECT_GE(d.db->workingRoot().bitmapEnd, dbBitmapId + reserveStart / MiB)
        << "the bitmap covers all of the space but the reserve";
    // The database stays usable: what still fits is placed, and the
    // transaction commits.
    oid_t small = d.store(500);
    EXPECT_NE(small, 0u);
    for (offs_t pos : extents) d.db->free(pos, chunk);
    for (auto [pos, size] : pieces) d.db->free(pos, size);
    d.db->commit();
    EXPECT_EQ(verifyDb(*d.db), "");
    d.db->close();
    auto db = openDb(d.image);
    ASSERT_TRUE(db);
    EXPECT_EQ(verifyDb(*db), "");
    EXPECT_TRUE(db->isLiveRecord(keep));
    EXPECT_TRUE(db->isLiveRecord(small));
    EXPECT_LT(d.image->storedPages(), 8000u) << "the test wrote more than the bitmap";
}

// A database filled until allocation fails still shrinks: deallocating or
// collecting a big object or an index copies the bitmap pages that describe
// it, and those copies, and the commit that releases the space, fit in the
// reserve at the end of the space that ordinary allocation leaves alone.
// Each time the database was reopened (so few bitmap pages are private to
// the transaction) and filled again, since the commit before released the
// old copies of the bitmap pages it changed.
TEST(Allocator, AFullDatabaseShrinksByDeallocationAndCollection) {
    clearErrors();
    Db d;
    oid_t kept = d.sparse(64 * MiB), dropped = d.sparse(64 * MiB), garbage = d.sparse(64 * MiB);
    std::string names = nameList("Root", {"kept"});
    oid_t rootClass = d.db->createClass(names.data(), names.size())->oid;
    std::vector<byte> record = buildRecord(rootClass, {Value::ref(kept)});
    oid_t root = d.db->storeNewObject(record.data());
    d.db->setRootObject(root);
    // An index nothing reaches, with a tree of a few pages.
    oid_t index = vilnor_create_index(d.db.get(), vilnor_int_type, 0);
    for (int32_t key = 0; key < 2000; key++) {
        ASSERT_TRUE(vilnor_insert_in_index(d.db.get(), index, &key, vilnor_int_type, 0, root, 0));
    }
    d.db->commit();
    ASSERT_EQ(reported(), "");

    // Fills the space with extents nobody owns (never written, so the image
    // stays sparse), from big ones down to single quanta.
    std::vector<std::pair<offs_t, size_t>> filler;
    auto fillUp = [&] {
        for (size_t piece :
             {256 * size_t(MiB), 16 * size_t(MiB), size_t(MiB), size_t(64 * 1024), dbPageSize, dbAllocationQuantum}) {
            for (bool full = false; !full;) {
                try {
                    filler.push_back({d.db->allocate(piece), piece});
                } catch (const dbException& e) {
                    ASSERT_EQ(e.errorClass, dbOutOfSpace) << e.message;
                    full = true;
                }
            }
        }
        clearErrors();
        uint64_t end = 0;
        for (auto [pos, size] : filler) end = std::max(end, uint64_t(pos) + size);
        EXPECT_LE(end, reserveStart) << "an ordinary extent in the reserve";
        EXPECT_GE(end, reserveStart - MiB);
    };
    // Fills, commits and reopens; the commit released the old copies of the
    // bitmap pages it changed, and the transaction takes those too.
    auto fill = [&] {
        fillUp();
        d.db->commit();
        ASSERT_EQ(reported(), "");
        d.reopen();
        fillUp();
    };
    fill();

    vilnor_deallocate_object(d.db.get(), dropped);
    EXPECT_EQ(reported(), "");
    vilnor_commit(d.db.get());
    EXPECT_EQ(reported(), "");
    d.reopen();
    oid_t again = d.sparse(32 * MiB);
    d.db->commit();
    EXPECT_EQ(reported(), "");
    EXPECT_TRUE(d.db->isLiveRecord(again));

    // The collection frees the object nothing reaches.
    fill();
    vilnor_gc(d.db.get());
    EXPECT_EQ(reported(), "");
    EXPECT_FALSE(d.db->isLiveRecord(garbage));
    EXPECT_FALSE(d.db->isLiveRecord(index));
    vilnor_commit(d.db.get());
    EXPECT_EQ(reported(), "");
    d.reopen();
    oid_t more = d.sparse(48 * MiB);
    d.db->commit();
    EXPECT_EQ(reported(), "");
    EXPECT_TRUE(d.db->isLiveRecord(more));
    EXPECT_TRUE(d.db->isLiveRecord(kept));
    EXPECT_TRUE(d.db->isLiveRecord(root));

    // Compaction of the full database, the filler of its transaction
    // pending: its commits find room in the reserve, and everything stays
    // where the host finds it.
    fill();
    EXPECT_GT(vilnor_compact(d.db.get(), nullptr, nullptr), 0);
    EXPECT_EQ(reported(), "");
    EXPECT_TRUE(d.db->isLiveRecord(again));
    EXPECT_TRUE(d.db->isLiveRecord(more));

    // Without the filler everything is accounted for.
    d.reopen();
    for (auto [pos, size] : filler) d.db->free(pos, size);
    d.db->commit();
    EXPECT_EQ(reported(), "");
    EXPECT_EQ(verifyDb(*d.db), "");
    EXPECT_LT(d.image->storedPages(), 20000u) << "the test wrote more than the bitmap";
}

// The worst case for the reserve: a full database of garbage spread over
// the whole space. Its collection copies every bitmap page, and the copies
// of the last collection still live in the reserve.
TEST(Allocator, AFullDatabaseOfGarbageIsCollectedWhole) {
    clearErrors();
    Db d;
    std::vector<oid_t> objects;
    auto fill = [&] {
        for (size_t size : {size_t(MiB) - 100, size_t(64 * 1024), dbPageSize, size_t(32)}) {
            for (bool full = false; !full;) {
                try {
                    objects.push_back(d.sparse(size));
                } catch (const dbException& e) {
                    ASSERT_EQ(e.errorClass, dbOutOfSpace) << e.message;
                    full = true;
                }
            }
        }
        clearErrors();
        d.db->commit();
        ASSERT_EQ(reported(), "");
        d.reopen();
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        fill();
        ASSERT_GT(objects.size(), 4000u);
        vilnor_gc(d.db.get());
        EXPECT_EQ(reported(), "");
        vilnor_commit(d.db.get());
        EXPECT_EQ(reported(), "");
        for (oid_t oid : objects) ASSERT_FALSE(d.db->isLiveRecord(oid));
        objects.clear();
        d.reopen();
        EXPECT_EQ(verifyDb(*d.db), "");
    }
    // The space is free again (but for the bitmap pages, which now lie
    // anywhere in it).
    for (int i = 0; i < 3000; i++) objects.push_back(d.sparse(MiB - 100));
    d.db->commit();
    EXPECT_EQ(reported(), "");
    EXPECT_EQ(verifyDb(*d.db), "");
}

// The stored items of the end-of-space test: objects of one string field,
// each also in an index under its number.
struct Items {
    dbDatabase* db = nullptr;
    oid_t index = 0;
    std::map<int32_t, std::pair<oid_t, std::string>> committed, pending;

    static std::string text(int32_t n) {
        return std::string(size_t(40 + n % 500), char('a' + n % 26)) + std::to_string(n);
    }
    // Stores item n; false when the engine refused it (the database is full).
    bool add(int32_t n) {
        clearErrors();
        oid_t oid = vilnor_allocate_object(db);
        if (oid == 0) return false;
        std::string t = text(n);
        vilnor_store_t store = vilnor_begin_store_object(db, oid, "Item");
        vilnor_store_object_field(store, "text", vilnor_string_type, t.data(), int(t.size()));
        vilnor_end_store_object(store);
        if (!reportedErrors().empty()) return false;
        if (!vilnor_insert_in_index(db, index, &n, vilnor_int_type, 4, oid, 0)) return false;
        pending[n] = {oid, t};
        return true;
    }
    void commit() {
        vilnor_commit(db);
        committed.insert(pending.begin(), pending.end());
        pending.clear();
    }
    void rollback() {
        vilnor_rollback(db);
        pending.clear();
    }
    // "" when every committed item loads with its text and the index holds
    // exactly the committed items.
    std::string check() const {
        for (const auto& [n, item] : committed) {
            vilnor_load_t load = vilnor_begin_load_object(db, item.first);
            if (!load) return "item " + std::to_string(n) + " does not load";
            std::string field = vilnor_next_field(load) ? "text" : "";
            int type = -1, length = 0;
            void* value = nullptr;
            if (!field.empty()) vilnor_get_value(load, &type, &value, &length);
            std::string got = type == vilnor_string_type ? std::string(static_cast<char*>(value), size_t(length)) : "";
            while (vilnor_next_field(load)) {}
            if (got != item.second) return "item " + std::to_string(n) + " has other content";
        }
        vilnor_oid_t* selection = nullptr;
        int found = vilnor_index_search(db, index, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, &selection);
        std::vector<oid_t> oids(selection, selection + std::max(found, 0));
        vilnor_free_selection(db, selection);
        std::vector<oid_t> expected;
        for (const auto& [n, item] : committed) expected.push_back(item.first);
        if (oids != expected) {
            return "index holds " + std::to_string(found) + " items, " + std::to_string(expected.size()) + " committed";
        }
        return "";
    }
};

TEST(Allocator, CommittedDataSurvivesTheLastPageOfTheSpace) {
    // A small pool, so that committed pages leave it long before the end.
    auto image = std::make_shared<dbMemoryImage>();
    DbOptions options;
    options.poolPages = 64;
    auto db = openDb(image, options);
    ASSERT_TRUE(db);
    Items items;
    items.db = db.get();
    items.index = vilnor_create_index(db.get(), vilnor_int_type, 1);
    vilnor_set_root_object(db.get(), items.index);
    int32_t next = 0;
    for (; next < 400; next++) ASSERT_TRUE(items.add(next));
    items.commit();

    // Claim nearly all the space in extents that are never written (the
    // image is sparse), then store items until the last page is taken.
    std::vector<std::pair<offs_t, size_t>> fillers;
    for (size_t piece : {256 * size_t(MiB), 16 * size_t(MiB), size_t(MiB), size_t(64 * 1024), dbPageSize}) {
        for (;;) {
            try {
                fillers.push_back({db->allocate(piece), piece});
            } catch (const dbException& e) {
                ASSERT_EQ(e.errorClass, dbOutOfSpace);
                break;
            }
        }
    }
    // Items fill the gaps the page-sized extents left; when a page is
    // needed (an index page split), a filler page is given back.
    auto highestItem = [&] {
        offs_t highest = 0;
        for (const auto& [n, item] : items.pending) highest = std::max(highest, db->getPos(item.first) & ~dbFlagsMask);
        return highest;
    };
    // The last page ordinary allocation may take: the reserve above it
    // holds only copies of bitmap pages (the pool's own test writes the
    // very last page of the space).
    const offs_t lastPage = offs_t(reserveStart - dbPageSize);
    while (highestItem() < lastPage && fillers.back().second == dbPageSize) {
        if (items.add(next)) {
            next++;
            continue;
        }
        ASSERT_TRUE(wasReported(dbOutOfSpace));
        db->free(fillers.back().first, dbPageSize);
        fillers.pop_back();
    }
    ASSERT_GE(highestItem(), lastPage) << "no item in the last page";
    for (auto [pos, size] : fillers) db->free(pos, size);
    clearErrors();
    items.commit();
    EXPECT_TRUE(reportedErrors().empty());
    EXPECT_EQ(items.check(), "");

    // A change thrown away, then one kept; then the file closed and opened.
    for (int k = 0; k < 50; k++) ASSERT_TRUE(items.add(next++));
    items.rollback();
    EXPECT_TRUE(reportedErrors().empty()) << reportedErrors()[0].message;
    EXPECT_EQ(items.check(), "");
    for (int k = 0; k < 300; k++) ASSERT_TRUE(items.add(next++));
    items.commit();
    EXPECT_TRUE(reportedErrors().empty());
    EXPECT_EQ(verifyDb(*db), "");
    db->close();

    db = openDb(image, options);
    ASSERT_TRUE(db);
    items.db = db.get();
    EXPECT_EQ(vilnor_get_root_object(db.get()), items.index);
    EXPECT_EQ(items.check(), "");
    EXPECT_EQ(verifyDb(*db), "");
    EXPECT_TRUE(reportedErrors().empty());
}

}  // namespace
