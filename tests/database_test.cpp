// The storage manager's state and its contracts: the one explicit state a
// database is in through open, changes, commit, rollback, a failed commit
// and close; and, in builds with debug checks, the asserts that refuse a
// change before page 0 says dirty and a call while another thread is inside.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/faults.h"
#include "store/database.h"

namespace {

using State = dbDatabase::State;

void quiet(int, const char*) {}

struct Db {
    std::shared_ptr<vt::FaultControl> faults = std::make_shared<vt::FaultControl>();
    dbDatabase db{1, quiet, 64};

    Db() { EXPECT_TRUE(db.open(std::make_unique<vt::FaultyFile>(std::make_shared<dbMemoryImage>(), faults))); }
    ~Db() {
        if (db.isOpen()) db.close();
    }
    oid_t storeOne() {
        const uint32_t record[4] = {dbFirstUserId, 16, 7, 8};
        return db.storeNewObject(record);
    }
};

TEST(Database, StateFollowsTheTransaction) {
    Db d;
    EXPECT_EQ(d.db.getState(), State::unchanged);
    oid_t oid = d.storeOne();
    EXPECT_EQ(d.db.getState(), State::changed);
    EXPECT_TRUE(d.db.isModified());
    d.db.commit();
    EXPECT_EQ(d.db.getState(), State::unchanged);
    d.db.freeObject(oid);
    EXPECT_EQ(d.db.getState(), State::changed);
    d.db.rollback();
    EXPECT_EQ(d.db.getState(), State::unchanged);
    EXPECT_TRUE(d.db.isLiveRecord(oid));
    d.db.close();
    EXPECT_EQ(d.db.getState(), State::closed);
    EXPECT_FALSE(d.db.isOpen());
}

// A commit cut short by the disk leaves the database broken: changes and
// commits are refused until rollback rebuilds the state from the file.
TEST(Database, AFailedCommitBreaksUntilRollback) {
    Db d;
    d.storeOne();
    d.db.commit();
    oid_t second = d.storeOne();
    d.faults->failNth(vt::FileOp::flush, 1, true);
    EXPECT_THROW(d.db.commit(), dbException);
    EXPECT_EQ(d.db.getState(), State::broken);
    EXPECT_TRUE(d.db.needsRecovery());
    EXPECT_TRUE(d.db.isModified());
    EXPECT_THROW(d.storeOne(), dbException);
    EXPECT_THROW(d.db.commit(), dbException);
    d.faults->disarm();
    d.db.rollback();
    EXPECT_EQ(d.db.getState(), State::unchanged);
    EXPECT_FALSE(d.db.needsRecovery());
    EXPECT_FALSE(d.db.isLiveRecord(second));
    d.storeOne();
    d.db.commit();
    EXPECT_EQ(d.db.getState(), State::unchanged);
}

// Page 0 must say dirty on disk before any page of the working state can
// change: every writer of the working state asserts that the first-change
// step came first.
TEST(Database, AChangeBeforeTheFirstChangeStepIsRefused) {
    if (!dbDebugChecks) GTEST_SKIP() << "debug checks are compiled out of this build";
    Db d;
    oid_t oid = d.storeOne();
    oid_t page = d.db.allocatePage();
    d.db.commit();
    ASSERT_EQ(d.db.getHeader().dirty, 1);
    // A writer that skipped the step: page 0 still says dirty from the
    // commit, but the transaction would not know it changed, and the next
    // commit would leave the change out. (updateObject and updatePage take
    // the step themselves when they copy a committed version.)
    EXPECT_THROW(d.db.setPos(oid, 0), dbCheckFailure);
    EXPECT_THROW(d.db.getPageForWrite(page), dbCheckFailure);
    EXPECT_EQ(d.db.getState(), State::unchanged);
    // Through the step, the same changes are accepted.
    d.db.beginChange();
    EXPECT_EQ(d.db.getState(), State::changed);
    d.db.setPos(oid, d.db.getPos(oid));
    d.db.unfixPage(d.db.getPageForWrite(page));
    d.db.commit();
}

// While one thread is inside a database (holding its lock), another that
// reaches its storage manager without the lock is refused, not let in.
TEST(Database, ACallWhileAnotherThreadHoldsTheLockIsRefused) {
    if (!dbDebugChecks) GTEST_SKIP() << "debug checks are compiled out of this build";
    Db d;
    oid_t oid = d.storeOne();
    d.db.commit();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread holder([&] {
        dbCriticalSection cs(d.db);
        std::unique_lock<std::mutex> lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return held; });
    }
    EXPECT_THROW(d.db.getPos(oid), dbCheckFailure);
    EXPECT_THROW(d.db.commit(), dbCheckFailure);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    // With the lock free again, and with it held by the caller, calls pass.
    EXPECT_NE(d.db.getPos(oid), 0u);
    dbCriticalSection cs(d.db);
    EXPECT_NE(d.db.getPos(oid), 0u);
}

}  // namespace
