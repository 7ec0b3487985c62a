// Commit and rollback: what they write, what they restore, and the cases
// where a change must count although it allocates nothing, a committed
// entry 0 is replaced, or a commit fails half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kit/compare.h"
#include "kit/errors.h"
#include "kit/faults.h"
#include "kit/workload.h"
#include "vilnor.h"

namespace {

using namespace vt;

struct Counted {
    std::shared_ptr<dbMemoryImage> image = std::make_shared<dbMemoryImage>();
    std::shared_ptr<FaultControl> control = std::make_shared<FaultControl>();
    std::unique_ptr<Workload> w =
        std::make_unique<Workload>(7, [this] { return std::make_unique<FaultyFile>(image, control); });
};

TEST(Transaction, NothingToCommitOrRollBackWritesNothing) {
    Counted c;
    ASSERT_TRUE(c.w->open() && c.w->storeNew() && c.w->commit()) << c.w->failure;
    uint64_t writes = c.control->writes, flushes = c.control->flushes;
    ASSERT_TRUE(c.w->commit() && c.w->rollback()) << c.w->failure;
    EXPECT_EQ(c.control->writes, writes);
    EXPECT_EQ(c.control->flushes, flushes);
    // A clean reopen writes nothing either until the first change.
    ASSERT_TRUE(c.w->reopen()) << c.w->failure;
    writes = c.control->writes;
    ASSERT_TRUE(c.w->commit() && c.w->rollback()) << c.w->failure;
    EXPECT_EQ(c.control->writes, writes);
}

TEST(Transaction, RollbackBringsBackTheCommittedRecord) {
    auto image = std::make_shared<dbMemoryImage>();
    Workload w(9, [image] { return std::make_unique<dbMemoryFile>(image); });
    ASSERT_TRUE(w.open() && w.storeNew() && w.storeNew() && w.allocatePage() && w.commit()) << w.failure;
    std::map<oid_t, offs_t> entries;
    for (auto& [oid, o] : w.committed.objects) entries[oid] = w.db->getPos(oid);
    ASSERT_TRUE(w.update() && w.update() && w.updatePage() && w.setRoot()) << w.failure;
    ASSERT_TRUE(w.rollback()) << w.failure;
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
    for (auto& [oid, entry] : entries) EXPECT_EQ(w.db->getPos(oid), entry) << "oid " << oid;
    EXPECT_EQ(verifyDb(*w.db), "");
}

// A transaction whose only change allocates nothing must still reach the
// disk: on a clean file its commit and close, and after a commit a crash
// (the database dropped without close) must both keep it.
TEST(Transaction, AChangeWithoutAllocationIsDurable) {
    enum Change { setRoot, freeUnstoredOid };
    enum Ending { closeCleanly, dropWithoutClose };
    for (Change change : {setRoot, freeUnstoredOid}) {
        for (Ending ending : {closeCleanly, dropWithoutClose}) {
            SCOPED_TRACE(std::string(change == setRoot ? "set root" : "free unstored oid") +
                         (ending == closeCleanly ? ", close" : ", drop"));
            auto image = std::make_shared<dbMemoryImage>();
            Workload w(1, [image] { return std::make_unique<dbMemoryFile>(image); });
            ASSERT_TRUE(w.open() && w.storeNew() && w.allocate() && w.commit() && w.reopen()) << w.failure;
            int32_t dirty;
            image->read(4, &dirty, 4);
            ASSERT_EQ(dirty, 0) << "the header is clean before the change";
            oid_t object = w.current.classDescList + 1, unstored = w.current.indexUsed - 1;
            ASSERT_EQ(w.current.objects[object].kind, ModelObject::record);
            ASSERT_EQ(w.current.objects[unstored].kind, ModelObject::empty);
            if (change == setRoot) {
                vilnor_set_root_object(w.db.get(), object);
                w.current.rootObject = object;
            } else {
                vilnor_deallocate_object(w.db.get(), unstored);
                w.current.release(unstored);
            }
            ASSERT_TRUE(reportedErrors().empty());
            ASSERT_TRUE(w.commit()) << w.failure;
            if (ending == closeCleanly) {
                ASSERT_TRUE(w.close()) << w.failure;
            } else {
                w.abandon();
            }
            ASSERT_TRUE(w.open()) << w.failure;
            EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
            EXPECT_EQ(vilnor_get_root_object(w.db.get()), w.committed.rootObject);
            EXPECT_EQ(verifyDb(*w.db), "");
        }
    }
}

// An oid handed out and committed with entry 0, then stored or freed: the
// committed entry 0 names no extent, so commit releases nothing for it.
TEST(Transaction, ReplacingACommittedEmptyEntryReleasesNothing) {
    auto image = std::make_shared<dbMemoryImage>();
    Workload w(2, [image] { return std::make_unique<dbMemoryFile>(image); });
    ASSERT_TRUE(w.open() && w.storeNew() && w.allocate() && w.allocate() && w.commit()) << w.failure;
    oid_t toStore = w.current.indexUsed - 2, toFree = w.current.indexUsed - 1;
    vilnor_store_t h = vilnor_begin_store_object(w.db.get(), toStore, "Empty");
    vilnor_end_store_object(h);
    vilnor_deallocate_object(w.db.get(), toFree);
    EXPECT_TRUE(reportedErrors().empty());
    vilnor_commit(w.db.get());
    EXPECT_TRUE(reportedErrors().empty());
    EXPECT_EQ(verifyDb(*w.db), "") << "page 0 must stay allocated";
    EXPECT_TRUE(w.db->isLiveRecord(toStore));
}

// A commit that fails on any of its file calls leaves nothing a later call
// could turn into a corrupt file: changes are refused until rollback or
// close, and both bring back the state the file holds.
TEST(Transaction, AFailedCommitRefusesChangesUntilRollbackOrClose) {
    auto prepare = [](Counted& c) {
        return c.w->open() && c.w->storeNew() && c.w->allocatePage() && c.w->commit() && c.w->update() &&
               c.w->updatePage() && c.w->storeNew();
    };
    // The writes and flushes of the commit, from a run without faults.
    std::vector<FileOp> calls;
    {
        Counted c;
        ASSERT_TRUE(prepare(c)) << c.w->failure;
        c.control->tracing = true;
        ASSERT_TRUE(c.w->commit()) << c.w->failure;
        for (const TraceEntry& t : c.control->trace)
            if (t.op != FileOp::read) calls.push_back(t.op);
        ASSERT_GE(calls.size(), 5u) << "two header writes, the pages, two flushes";
    }
    for (size_t i = 0; i < calls.size(); i++) {
        FileOp op = calls[i];
        uint64_t nth = uint64_t(std::count(calls.begin(), calls.begin() + ptrdiff_t(i) + 1, op));
        for (bool useClose : {false, true}) {
            SCOPED_TRACE("call " + std::to_string(i) + " of the commit" +
                         (useClose ? ", then close" : ", then rollback"));
            Counted c;
            ASSERT_TRUE(prepare(c)) << c.w->failure;
            c.control->failNth(op, nth);
            vilnor_db_t h = c.w->db.get();
            clearErrors();
            vilnor_commit(h);
            ASSERT_EQ(c.control->failures, 1u);
            ASSERT_TRUE(wasReported(dbFileError)) << "the commit failed without a report";
            ASSERT_TRUE(c.w->db->needsRecovery());
            // Nothing changes now: allocation, root, deallocation, commit.
            clearErrors();
            EXPECT_EQ(vilnor_allocate_object(h), 0u);
            vilnor_set_root_object(h, dbFirstUserId);
            vilnor_deallocate_object(h, c.w->current.indexUsed - 1);
            vilnor_commit(h);
            EXPECT_EQ(reportedErrors().size(), 4u);
            for (const ReportedError& e : reportedErrors()) EXPECT_EQ(e.errorClass, dbFileError) << e.message;
            if (useClose) {
                clearErrors();
                vilnor_close(c.w->db.release());
                EXPECT_TRUE(reportedErrors().empty()) << reportedErrors()[0].message;
                ASSERT_TRUE(c.w->open()) << c.w->failure;
            } else {
                clearErrors();
                vilnor_rollback(h);
                EXPECT_TRUE(reportedErrors().empty()) << reportedErrors()[0].message;
                EXPECT_FALSE(c.w->db->needsRecovery());
            }
            // The state is the last commit, or the failed one when its root
            // switch reached the file before the failure.
            std::string asOld = compareWithModel(*c.w->db, c.w->committed);
            if (!asOld.empty()) {
                ASSERT_EQ(compareWithModel(*c.w->db, c.w->current), "") << asOld;
                EXPECT_GE(i + 2, calls.size()) << "only the last calls come after the switch";
                c.w->committed = c.w->current;
            }
            c.w->current = c.w->committed;
            EXPECT_EQ(verifyDb(*c.w->db), "");
            ASSERT_TRUE(c.w->storeNew() && c.w->updatePage() && c.w->commit() && c.w->reopen()) << c.w->failure;
            EXPECT_EQ(compareWithModel(*c.w->db, c.w->committed), "");
            EXPECT_EQ(verifyDb(*c.w->db), "");
        }
    }
}

}  // namespace
