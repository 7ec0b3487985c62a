// The page pool on a few frames over an in-memory file: replacement order,
// dirty listing, flush order, zero fill, views, copy, and the state the pool
// is left in after its errors.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "kit/db.h"
#include "kit/errors.h"
#include "kit/faults.h"
#include "kit/scratch.h"
#include "os/osfile.h"
#include "pool/pagepool.h"
#include "store/database.h"

namespace {

constexpr offs_t P = dbPageSize;

// A file whose every byte tells its position: byte at p is (p / 4096 + p) mod 251 + 1.
std::vector<byte> patterned(size_t pages) {
    std::vector<byte> v(pages * P);
    for (size_t p = 0; p < v.size(); p++) v[p] = byte((p / P + p) % 251 + 1);
    return v;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        vt::clearErrors();
        faults->tracing = true;
    }
    void open(unsigned frames, offs_t fileSize) {
        pool.configure(errors, frames);
        ASSERT_TRUE(pool.open(&file, fileSize));
    }
    // Fixes and releases a page at once.
    void touch(offs_t pos, int state = 0) { pool.unfix(pool.find(pos, state)); }
    // Expects the next call to raise class 3 with this message.
    template <class F>
    void expectFileError(F&& call, const char* message) {
        vt::clearErrors();
        try {
            call();
            ADD_FAILURE() << "no error raised, expected " << message;
        } catch (const dbException& e) {
            EXPECT_EQ(e.errorClass, dbFileError);
            EXPECT_STREQ(e.message, message);
        }
        auto errs = vt::takeErrors();
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0].errorClass, dbFileError);
        EXPECT_EQ(errs[0].message, message);
    }

    // The calls of the pool that reached the file, and what the file holds.
    std::vector<offs_t> reads() const { return faults->passed(vt::FileOp::read); }
    std::vector<offs_t> writes() const { return faults->passed(vt::FileOp::write); }
    size_t flushes() const { return faults->passed(vt::FileOp::flush).size(); }
    std::vector<byte> stored(offs_t pos, size_t n) const {
        std::vector<byte> bytes(n);
        image->read(pos, bytes.data(), n);
        return bytes;
    }
    byte at(offs_t pos) const { return stored(pos, 1)[0]; }

    dbErrorReporter errors{vt::recordError};
    std::shared_ptr<dbMemoryImage> image = std::make_shared<dbMemoryImage>(patterned(16));
    std::shared_ptr<vt::FaultControl> faults = std::make_shared<vt::FaultControl>();
    vt::FaultyFile file{image, faults};
    dbPagePool pool;
};

TEST_F(PoolTest, ZeroOpenRefused) {
    pool.configure(errors, 0);
    EXPECT_FALSE(pool.open(&file, 0));
}

TEST_F(PoolTest, PagesAtOrBeyondFileSizeAreZerosWithoutARead) {
    open(4, 4 * P);
    byte* page = pool.find(2 * P);
    EXPECT_EQ(memcmp(page, stored(2 * P, P).data(), P), 0);
    pool.unfix(page);
    EXPECT_EQ(reads().size(), 1u);

    for (offs_t pos : {4 * P, 9 * P}) {
        page = pool.find(pos);
        EXPECT_TRUE(std::all_of(page, page + P, [](byte b) { return b == 0; })) << pos;
        pool.unfix(page);
    }
    EXPECT_EQ(reads().size(), 1u);
}

TEST_F(PoolTest, AShortReadGivesAZeroPage) {
    image->truncate(3 * P + 100);  // the last page has only 100 bytes
    open(4, 8 * P);
    byte* page = pool.find(3 * P);
    EXPECT_TRUE(std::all_of(page, page + P, [](byte b) { return b == 0; }));
    pool.unfix(page);
    EXPECT_EQ(reads().size(), 1u);
}

// A page the file did not hold reads as zeros and says so until it is
// written to; pages the file holds, or that were written, do not.
TEST_F(PoolTest, APageTheFileLacksIsKnownAsSuchUntilWritten) {
    image->truncate(3 * P + 100);
    open(8, 8 * P);
    for (offs_t pos : {3 * P, 5 * P, 9 * P}) {  // short read, none, past fileSize
        const byte* page = pool.find(pos);
        EXPECT_FALSE(pool.heldByFile(page)) << pos;
        pool.unfix(page);
    }
    byte* held = pool.find(2 * P);
    EXPECT_TRUE(pool.heldByFile(held));
    pool.unfix(held);
    byte* written = pool.find(3 * P, dbPageHeader::psDirty);
    EXPECT_TRUE(pool.heldByFile(written)) << "once written, the page is the pool's";
    pool.unfix(written);
    byte* fresh = pool.find(6 * P, dbPageHeader::psDirty);
    EXPECT_TRUE(pool.heldByFile(fresh)) << "a page fixed for writing at once";
    pool.unfix(fresh);
    byte* marked = pool.find(5 * P);
    pool.markDirty(marked);
    EXPECT_TRUE(pool.heldByFile(marked));
    pool.unfix(marked);
}

TEST_F(PoolTest, AFixedPageStaysOutOfTheLruListUntilItsLastUnfix) {
    open(4, 16 * P);
    touch(1 * P);
    byte* a = pool.find(0);
    byte* again = pool.find(0);
    EXPECT_EQ(a, again);
    pool.unfix(a);
    EXPECT_EQ(pool.lruNewest(), 1 * P);
    EXPECT_EQ(pool.fixedPageCount(), 1u);
    pool.unfix(again);
    EXPECT_EQ(pool.lruNewest(), 0u);
    EXPECT_EQ(pool.lruOldest(), 1 * P);
    EXPECT_EQ(pool.fixedPageCount(), 0u);
}

TEST_F(PoolTest, ReplacesTheLeastRecentlyReleasedPage) {
    open(4, 16 * P);
    byte* pages[4];
    for (offs_t i = 0; i < 4; i++) pages[i] = pool.find(i * P);
    for (int i : {2, 0, 3, 1}) pool.unfix(pages[i]);
    // A hit on an unfixed page takes it out of the list; releasing it again
    // makes it the most recent one.
    touch(2 * P);

    std::vector<offs_t> evicted;
    for (offs_t next = 10; next < 14; next++) {
        std::vector<offs_t> before;
        for (offs_t i = 0; i < 4; i++)
            if (pool.isCached(i * P)) before.push_back(i);
        touch(next * P);
        for (offs_t i : before)
            if (!pool.isCached(i * P)) evicted.push_back(i);
    }
    EXPECT_EQ(evicted, (std::vector<offs_t>{0, 3, 1, 2}));
    EXPECT_EQ(reads().size(), 8u) << "every page was read exactly once";
}

TEST_F(PoolTest, ADirtyVictimIsWrittenFirstAndGrowsTheFileSize) {
    open(2, 4 * P);
    byte* page = pool.find(7 * P, dbPageHeader::psDirty);  // beyond the end: no read
    memset(page, 0x5A, P);
    pool.unfix(page);
    touch(0);
    EXPECT_TRUE(writes().empty());
    touch(1 * P);  // evicts page 7
    ASSERT_EQ(writes(), (std::vector<offs_t>{7 * P}));
    EXPECT_EQ(at(7 * P), 0x5A);
    EXPECT_EQ(at(8 * P - 1), 0x5A);
    EXPECT_EQ(pool.getFileSize(), 8 * P);
    EXPECT_EQ(pool.dirtyPageCount(), 0u);
    // Page 7 now lies below the file size, so it is read back.
    page = pool.find(7 * P);
    EXPECT_EQ(page[123], 0x5A);
    pool.unfix(page);
}

// A dirty victim leaves together with the dirty pages released after it at
// the following positions; the rest of that run stays cached and clean, and
// a page of it changed again is written again.
TEST_F(PoolTest, AnEvictedRunOfDirtyPagesIsWrittenTogether) {
    open(4, 16 * P);
    for (offs_t pos : {4 * P, 5 * P, 6 * P, 8 * P}) {
        byte* page = pool.find(pos, dbPageHeader::psDirty);
        page[0] = byte(0x40 + pos / P);
        pool.unfix(page);
    }
    touch(12 * P);  // evicts page 4; page 8 does not follow page 6
    EXPECT_EQ(writes(), (std::vector<offs_t>{4 * P, 5 * P, 6 * P}));
    EXPECT_TRUE(pool.wroteBackSinceFlush());
    EXPECT_EQ(pool.dirtyPageCount(), 1u);
    EXPECT_FALSE(pool.isCached(4 * P));
    EXPECT_TRUE(pool.isCached(5 * P));
    EXPECT_TRUE(pool.isCached(6 * P));
    for (offs_t pos : {4 * P, 5 * P, 6 * P}) EXPECT_EQ(at(pos), byte(0x40 + pos / P));
    touch(13 * P);  // page 5 leaves clean
    EXPECT_EQ(writes().size(), 3u);
    byte* page = pool.find(6 * P, dbPageHeader::psDirty);
    page[1] = 0x66;
    pool.unfix(page);
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{4 * P, 5 * P, 6 * P, 6 * P, 8 * P}));
    EXPECT_EQ(at(6 * P + 1), 0x66);
    EXPECT_EQ(pool.dirtyPageCount(), 0u);
}

TEST_F(PoolTest, AnEvictedRunEndsAtACleanPageAndKeepsWhatAFailedWriteLeft) {
    open(4, 16 * P);
    touch(4 * P, dbPageHeader::psDirty);
    touch(5 * P);
    touch(6 * P, dbPageHeader::psDirty);
    touch(7 * P, dbPageHeader::psDirty);
    touch(12 * P);  // evicts page 4 alone: page 5 is clean
    EXPECT_EQ(writes(), (std::vector<offs_t>{4 * P}));
    touch(13 * P);  // evicts page 5 without a write
    EXPECT_EQ(writes().size(), 1u);

    // The run of pages 6 and 7 fails on page 7: page 6 is written and clean,
    // page 7 stays dirty and listed, both stay cached.
    faults->failNth(vt::FileOp::write, 2);
    expectFileError([&] { pool.find(14 * P); }, "Failed to write page");
    EXPECT_EQ(writes(), (std::vector<offs_t>{4 * P, 6 * P}));
    EXPECT_EQ(pool.dirtyPageCount(), 1u);
    EXPECT_EQ(pool.fixedPageCount(), 0u);
    EXPECT_TRUE(pool.isCached(6 * P));
    EXPECT_TRUE(pool.isCached(7 * P));
    touch(14 * P);  // page 6 now leaves without a write
    EXPECT_EQ(writes().size(), 2u);
    EXPECT_FALSE(pool.isCached(6 * P));
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{4 * P, 6 * P, 7 * P}));
    EXPECT_EQ(pool.dirtyPageCount(), 0u);
}

TEST_F(PoolTest, ADirtyPageIsListedOnceAndWrittenOncePerFlush) {
    open(4, 16 * P);
    touch(3 * P);
    EXPECT_EQ(pool.dirtyPageCount(), 0u);
    touch(3 * P, dbPageHeader::psDirty);
    touch(3 * P, dbPageHeader::psDirty);
    touch(3 * P, 0);
    byte* a = pool.find(3 * P, dbPageHeader::psDirty);
    byte* b = pool.find(3 * P, dbPageHeader::psDirty);
    pool.unfix(a);
    pool.unfix(b);
    EXPECT_EQ(pool.dirtyPageCount(), 1u);
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{3 * P}));
    EXPECT_EQ(pool.dirtyPageCount(), 0u);
    pool.flush();
    EXPECT_EQ(writes().size(), 1u) << "a flushed page is clean";
}

TEST_F(PoolTest, FlushWritesInAscendingPositionAndFlushesTheFile) {
    open(8, 16 * P);
    pool.flush();
    EXPECT_EQ(flushes(), 1u) << "flush with nothing dirty still flushes the file";
    for (offs_t pos : {9 * P, 1 * P, 12 * P, 5 * P}) {
        byte* page = pool.find(pos, dbPageHeader::psDirty);
        page[0] = byte(pos / P);
        pool.unfix(page);
    }
    touch(14 * P);
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{1 * P, 5 * P, 9 * P, 12 * P}));
    EXPECT_EQ(flushes(), 2u);
    for (offs_t pos : {1 * P, 5 * P, 9 * P, 12 * P}) EXPECT_EQ(at(pos), byte(pos / P));
    // The flushed pages are now the most recently released ones, the highest first.
    EXPECT_EQ(pool.lruNewest(), 12 * P);
    EXPECT_EQ(pool.lruOldest(), 14 * P);
}

TEST_F(PoolTest, WriteAndCopyAcrossPageBoundaries) {
    open(2, 16 * P);  // two frames: copy may hold no more than two pages
    std::vector<byte> src(P + 300);
    std::iota(src.begin(), src.end(), byte(7));
    pool.write(2 * P - 100, src.data(), src.size());
    EXPECT_EQ(pool.fixedPageCount(), 0u);

    const offs_t from = 2 * P - 100, to = 6 * P - 12;  // different offsets in their pages
    const size_t n = P + 30;                           // rounded up to P + 32
    pool.copy(to, from, n);
    pool.copy(8 * P, from, 0);
    EXPECT_EQ(pool.fixedPageCount(), 0u);
    pool.flush();
    EXPECT_EQ(memcmp(stored(to, P + 32).data(), src.data(), P + 32), 0);
    std::vector<byte> original = patterned(16);
    EXPECT_EQ(at(to + P + 32), original[to + P + 32]) << "copied past the rounded size";
    EXPECT_EQ(at(to - 1), original[to - 1]);
    EXPECT_EQ(memcmp(stored(8 * P, P).data(), original.data() + 8 * P, P), 0) << "a size of 0 copied something";
}

TEST_F(PoolTest, ReadViews) {
    open(4, 16 * P);
    // A record of 40 bytes inside page 1, and one of 5000 bytes from page 2 on.
    uint32_t small[2] = {99, 40}, large[2] = {99, 5000};
    pool.write(P + 64, small, 8);
    pool.write(3 * P - 16, large, 8);
    {
        dbReadView v;
        const byte* body = v.fetch(&pool, P + 64);
        EXPECT_TRUE(v.holdsPage());
        EXPECT_EQ(pool.fixedPageCount(), 1u);
        EXPECT_EQ(memcmp(body, small, 8), 0);
        v.reset();
        EXPECT_EQ(pool.fixedPageCount(), 0u);
    }
    {
        dbReadView v;
        const byte* body = v.fetch(&pool, 3 * P - 16);
        EXPECT_FALSE(v.holdsPage());
        EXPECT_EQ(pool.fixedPageCount(), 0u);
        EXPECT_EQ(memcmp(body, large, 8), 0);
        std::vector<byte> original = patterned(16);
        EXPECT_EQ(memcmp(body + 8, original.data() + 3 * P - 8, 5000 - 8), 0);
    }
}

TEST_F(PoolTest, AWriteViewThatCrossesPagesChangesThePoolOnlyAtReset) {
    open(4, 16 * P);
    const offs_t pos = 4 * P - 50;
    const size_t size = P + 100;  // three pages: 3, 4 and 5
    std::vector<byte> original = patterned(16);
    {
        dbWriteView v;
        byte* body = v.fetch(&pool, pos, size);
        EXPECT_EQ(memcmp(body, original.data() + pos, size), 0);
        EXPECT_EQ(pool.fixedPageCount(), 0u);
        memset(body, 0xEE, size);
        for (offs_t page : {3 * P, 4 * P, 5 * P}) {
            byte* p = pool.find(page);
            EXPECT_EQ(memcmp(p, original.data() + page, P), 0) << page;
            pool.unfix(p);
        }
        v.reset();
        EXPECT_EQ(pool.dirtyPageCount(), 3u);
    }
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{3 * P, 4 * P, 5 * P}));
    std::vector<byte> written = stored(pos, size);
    EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](byte b) { return b == 0xEE; }));
    EXPECT_EQ(at(pos - 1), original[pos - 1]);
    EXPECT_EQ(at(pos + size), original[pos + size]);

    // Inside one page the view is the page itself, fixed and dirty.
    dbWriteView inPage;
    byte* body = inPage.fetch(&pool, 7 * P + 8, 100);
    EXPECT_EQ(pool.fixedPageCount(), 1u);
    EXPECT_EQ(pool.dirtyPageCount(), 1u);
    body[0] = 1;
    inPage.reset();
    EXPECT_EQ(pool.fixedPageCount(), 0u);
}

TEST_F(PoolTest, EveryFrameFixedIsAnErrorNotACrash) {
    open(3, 16 * P);
    byte* held[3];
    for (offs_t i = 0; i < 3; i++) held[i] = pool.find(i * P);
    expectFileError([&] { pool.find(5 * P); }, "Page pool is exhausted: every page is fixed");
    EXPECT_FALSE(pool.isCached(5 * P));
    pool.unfix(held[1]);
    byte* page = pool.find(5 * P);
    EXPECT_EQ(page[0], patterned(16)[5 * P]);
    pool.unfix(page);
    pool.unfix(held[0]);
    pool.unfix(held[2]);
    EXPECT_EQ(pool.fixedPageCount(), 0u);
}

TEST_F(PoolTest, AFailedReadLeavesNoFrameBehind) {
    open(3, 16 * P);
    faults->failNth(vt::FileOp::read, 1, true);
    // More failures than frames: a frame lost per failure would exhaust the pool.
    for (int i = 0; i < 5; i++) expectFileError([&] { pool.find(offs_t(i) * P); }, "Failed to read page");
    EXPECT_EQ(pool.fixedPageCount(), 0u);
    EXPECT_FALSE(pool.isCached(0));
    faults->disarm();
    byte* held[3];
    for (offs_t i = 0; i < 3; i++) held[i] = pool.find(i * P);
    EXPECT_EQ(memcmp(held[2], patterned(16).data() + 2 * P, P), 0);
    for (byte* p : held) pool.unfix(p);
}

TEST_F(PoolTest, AFailedWriteLeavesThePoolUsable) {
    open(2, 16 * P);
    for (offs_t pos : {1 * P, 2 * P}) {
        byte* p = pool.find(pos, dbPageHeader::psDirty);
        p[0] = 0x11;
        pool.unfix(p);
    }
    // Eviction of a dirty page fails: the victim stays dirty, listed, cached.
    faults->failNth(vt::FileOp::write, 1, true);
    for (int i = 0; i < 4; i++) expectFileError([&] { pool.find(9 * P); }, "Failed to write page");
    EXPECT_EQ(pool.dirtyPageCount(), 2u);
    EXPECT_EQ(pool.fixedPageCount(), 0u);
    EXPECT_TRUE(pool.isCached(1 * P));
    EXPECT_TRUE(pool.isCached(2 * P));

    // Flush fails on its second page: the first stays written, the second dirty.
    faults->failNth(vt::FileOp::write, 2);
    expectFileError([&] { pool.flush(); }, "Failed to write page");
    EXPECT_EQ(writes(), (std::vector<offs_t>{1 * P}));
    EXPECT_EQ(pool.dirtyPageCount(), 1u);
    EXPECT_EQ(pool.fixedPageCount(), 0u);
    faults->failNth(vt::FileOp::flush, 1);
    expectFileError([&] { pool.flush(); }, "Failed to flush pages pool");
    EXPECT_EQ(writes(), (std::vector<offs_t>{1 * P, 2 * P}));
    EXPECT_EQ(pool.dirtyPageCount(), 0u);

    // Usable afterwards: a new dirty page is listed once and written once.
    byte* p = pool.find(9 * P, dbPageHeader::psDirty);
    p[0] = 0x22;
    pool.unfix(p);
    EXPECT_EQ(pool.dirtyPageCount(), 1u);
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{1 * P, 2 * P, 9 * P}));
    EXPECT_EQ(at(9 * P), 0x22);
}

// Rollback drops the changes outside the working index copy: those pages are
// written neither by a flush nor when their frames are reused, also one
// still fixed; the pages in the kept range are written as before, and the
// pool keeps working (a page made dirty again is written again).
TEST_F(PoolTest, DroppedChangesAreNeverWritten) {
    open(4, 16 * P);
    for (offs_t pos : {2 * P, 5 * P, 6 * P, 9 * P}) touch(pos, dbPageHeader::psDirty);
    byte* held = pool.find(9 * P, 0);
    pool.dropChanges(5 * P, 7 * P);
    EXPECT_EQ(pool.dirtyPageCount(), 2u);
    for (offs_t pos : {10 * P, 11 * P, 12 * P}) touch(pos);  // reuses the frames of pages 2, 5 and 6
    EXPECT_EQ(writes(), (std::vector<offs_t>{5 * P, 6 * P}));
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{5 * P, 6 * P}));
    pool.unfix(held);
    touch(9 * P, dbPageHeader::psDirty);
    EXPECT_EQ(pool.dirtyPageCount(), 1u);
    pool.flush();
    EXPECT_EQ(writes(), (std::vector<offs_t>{5 * P, 6 * P, 9 * P}));
    EXPECT_EQ(pool.dirtyPageCount(), 0u);
}

// The checked mark of a page lasts while its bytes stay as they are: a fix
// for reading keeps it; a fix for writing (which tells whether the page had
// it) and a new read from the file drop it. The change count grows with every fix for writing and with dropped
// changes, never with reads.
TEST_F(PoolTest, ACheckedMarkLastsWhileThePageStaysAsItIs) {
    open(4, 16 * P);
    byte* page = pool.find(2 * P);
    EXPECT_FALSE(pool.isChecked(page));
    pool.setChecked(page);
    pool.unfix(page);
    const uint64_t before = pool.changeCount();
    page = pool.find(2 * P);
    EXPECT_TRUE(pool.isChecked(page));
    pool.unfix(page);
    touch(3 * P);
    EXPECT_EQ(pool.changeCount(), before);

    page = pool.find(2 * P, dbPageHeader::psDirty);
    EXPECT_FALSE(pool.isChecked(page));
    EXPECT_TRUE(pool.wasCheckedAtFix(page));
    EXPECT_GT(pool.changeCount(), before);
    pool.unfix(page);
    page = pool.find(2 * P, dbPageHeader::psDirty);  // the last writer may have changed it
    EXPECT_FALSE(pool.wasCheckedAtFix(page));
    pool.setChecked(page);  // the writer found its change sound
    pool.unfix(page);
    pool.flush();
    for (offs_t pos : {4 * P, 5 * P, 6 * P, 7 * P}) touch(pos);  // every frame reused
    ASSERT_FALSE(pool.isCached(2 * P));
    page = pool.find(2 * P);
    EXPECT_FALSE(pool.isChecked(page));
    pool.unfix(page);

    const uint64_t beforeDrop = pool.changeCount();
    pool.dropChanges(0, 0);
    EXPECT_GT(pool.changeCount(), beforeDrop);
}

TEST_F(PoolTest, TheLastPageOfTheSpaceKeepsThePagesBelowItReadable) {
    // Written back, the page that ends at 4 GiB must not make every page
    // below it look as if it lay past the end of the file: on a flush and on
    // an eviction alike.
    auto image = std::make_shared<dbMemoryImage>();
    const std::vector<byte> content = patterned(4);
    image->write(0, content.data(), content.size());
    dbMemoryFile sparse(image);
    pool.configure(errors, 2);
    ASSERT_TRUE(pool.open(&sparse, 4 * P));
    const offs_t last = offs_t(dbMaxSpace - P);
    for (bool byEviction : {false, true}) {
        SCOPED_TRACE(byEviction ? "eviction" : "flush");
        byte* page = pool.find(last, dbPageHeader::psDirty);
        memset(page, byEviction ? 0x77 : 0x66, P);
        pool.unfix(page);
        if (byEviction) {
            touch(1 * P);
            touch(3 * P);  // two frames: the last page is written and evicted
            EXPECT_FALSE(pool.isCached(last));
        } else {
            pool.flush();
        }
        EXPECT_EQ(pool.getFileSize(), dbMaxSpace);
        byte check = 0;
        image->read(last + 100, &check, 1);
        EXPECT_EQ(check, byEviction ? 0x77 : 0x66);
        for (offs_t pos : {0 * P, 2 * P}) {
            page = pool.find(pos);
            EXPECT_EQ(memcmp(page, content.data() + pos, P), 0) << "page at " << pos;
            pool.unfix(page);
        }
    }
    pool.close();
}

// A file that lends its pages: a read the pool cannot serve from a frame
// takes the file's page in place; a page the pool holds, with changes not
// yet written, and a page past the pool's end of file never are.
TEST(PoolLending, OnlyPagesThePoolLacksAreLentAndOnlyBelowItsFileSize) {
    scratch::Dir dir;
    std::string path = dir.file("lend.bin");
    std::vector<byte> content = patterned(8);
    scratch::writeFile(path, content);
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    dbErrorReporter errors{vt::recordError};
    dbPagePool pool;
    pool.configure(errors, dbPagePool::minPoolSize);
    ASSERT_TRUE(pool.open(&f, 6 * P));  // pages 6 and 7 lie past the pool's end

    bool fixed = true;
    const byte* lent = pool.findForRead(2 * P, fixed);
    EXPECT_FALSE(fixed);
    EXPECT_FALSE(pool.isCached(2 * P)) << "a lent page takes no frame";
    EXPECT_EQ(memcmp(lent, content.data() + 2 * P, P), 0);

    byte* changed = pool.find(3 * P, dbPageHeader::psDirty);
    changed[5] = byte(changed[5] + 1);
    pool.unfix(changed);
    const byte* held = pool.findForRead(3 * P, fixed);
    EXPECT_TRUE(fixed);
    EXPECT_EQ(held, changed) << "the pool's page, with its unwritten change";
    pool.unfix(held);

    const byte* past = pool.findForRead(6 * P, fixed);
    EXPECT_TRUE(fixed);
    EXPECT_TRUE(std::all_of(past, past + P, [](byte b) { return b == 0; }));
    pool.unfix(past);

    // Written back, the change shows in a page lent afterwards.
    pool.flush();
    lent = pool.findForRead(4 * P, fixed);
    EXPECT_FALSE(fixed);
    for (offs_t pos = 4 * P; pos < 6 * P; pos += P) pool.unfix(pool.find(pos, 0));
    EXPECT_EQ(pool.fixedPageCount(), 0u);
    pool.close();
}

TEST(PoolLending, AReadViewOfALentPageNeedsNoRelease) {
    scratch::Dir dir;
    std::string path = dir.file("view.bin");
    scratch::writeFile(path, patterned(4));
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    dbErrorReporter errors{vt::recordError};
    dbPagePool pool;
    pool.configure(errors, dbPagePool::minPoolSize);
    ASSERT_TRUE(pool.open(&f, 4 * P));
    bool fixed = true;
    const byte* page = pool.findForRead(P, fixed);
    ASSERT_FALSE(fixed);
    dbReadView v;
    EXPECT_EQ(v.lend(page + 100), page + 100);
    EXPECT_FALSE(v.holdsPage());
    v.reset();
    EXPECT_EQ(v.body(), nullptr);
    // The view is reusable for a fixed page afterwards.
    const byte* body = v.fetch(&pool, P + 8, 16);
    EXPECT_TRUE(v.holdsPage());
    EXPECT_EQ(pool.fixedPageCount(), 1u);
    EXPECT_EQ(body, pool.findForRead(P, fixed) + 8) << "now the pool holds the page";
    pool.unfix(body - 8);
    v.reset();
    EXPECT_EQ(pool.fixedPageCount(), 0u);
}

}  // namespace
