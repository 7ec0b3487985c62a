// The object index: oid order and reuse, index growth with commit and with
// rollback, when deallocated space becomes free, and deallocations the
// engine must refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "kit/compare.h"
#include "kit/errors.h"
#include "kit/inspect.h"
#include "kit/workload.h"
#include "vilnor.h"

namespace {

using namespace vt;

// The image is shared with the lambda, and each call of it puts a new dbMemoryFile on the same
// bytes, so a workload that opens again finds what it wrote. The check is an EXPECT because ASSERT
// cannot return from a function that has a result.
std::unique_ptr<Workload> newWorkload(std::shared_ptr<dbMemoryImage> image, uint32_t seed = 3) {
    auto w = std::make_unique<Workload>(seed, [image] { return std::make_unique<dbMemoryFile>(image); });
    EXPECT_TRUE(w->open()) << w->failure;
    return w;
}

TEST(ObjectIndex, OidsInOrderAndReusedAsAStack) {
    auto image = std::make_shared<dbMemoryImage>();
    auto db = openDb(image);
    vilnor_db_t h = db.get();
    EXPECT_EQ(vilnor_get_root_object(h), 0u);
    EXPECT_EQ(vilnor_allocate_object(h), 4099u);
    EXPECT_EQ(vilnor_allocate_object(h), 4100u);
    EXPECT_EQ(vilnor_allocate_object(h), 4101u);
    // The free list is a stack: 4099 goes in first and 4101 on top, so 4101 comes out first, then
    // 4099. With the list empty the next oid is a new one again, 4102.
    vilnor_deallocate_object(h, 4099);
    vilnor_deallocate_object(h, 4101);
    EXPECT_EQ(vilnor_allocate_object(h), 4101u);
    EXPECT_EQ(vilnor_allocate_object(h), 4099u);
    EXPECT_EQ(vilnor_allocate_object(h), 4102u);
    EXPECT_TRUE(reportedErrors().empty());
}

TEST(ObjectIndex, GrowthCommitsBothCopiesAtTheNewCapacity) {
    auto image = std::make_shared<dbMemoryImage>();
    auto db = openDb(image);
    offs_t oldIndex = db->workingRoot().index;
    while (db->workingIndexUsed() < 10239) db->allocateId();
    EXPECT_EQ(db->allocateId(), 10239u);
    EXPECT_EQ(db->workingRoot().indexSize, 10240u) << "oid 10239 still fits";
    // Oids count from 0, so a capacity of 10240 holds 10239 as its last. This one needs entry
    // 10240 and makes the index double to 20480 in a new place.
    EXPECT_EQ(db->allocateId(), 10240u);
    EXPECT_EQ(db->workingRoot().indexSize, 20480u);
    EXPECT_NE(db->workingRoot().index, oldIndex);
    db->commit();
    // One commit must bring both roots to the new capacity, for the index and for its shadow; a
    // root left at 10240 would describe a copy too small for oid 10240.
    for (const dbRoot& r : db->getHeader().root) {
        EXPECT_EQ(r.indexSize, 20480u);
        EXPECT_EQ(r.shadowIndexSize, 20480u);
    }
    // The old copies are free again: the verifier finds no leaked quanta.
    EXPECT_EQ(verifyDb(*db), "");
    db->close();
    EXPECT_EQ(verifyImage(image, true), "");
}

TEST(ObjectIndex, RollbackOfGrowthRestoresTheCommittedIndex) {
    auto image = std::make_shared<dbMemoryImage>();
    auto w = newWorkload(image);
    for (int i = 0; i < 30; i++) ASSERT_TRUE(w->storeNew() && w->allocatePage()) << w->failure;
    ASSERT_TRUE(w->deallocate() && w->deallocate() && w->commit()) << w->failure;
    const dbRoot committed = w->db->committedRoot();
    while (w->current.indexUsed <= 10240) ASSERT_TRUE(w->allocateBurst()) << w->failure;
    for (int i = 0; i < 20; i++) ASSERT_TRUE(w->storeNew() && w->update() && w->updatePage()) << w->failure;
    // Without this check the bursts could end before the index has grown, and the rollback would
    // prove nothing about growth.
    ASSERT_EQ(w->db->workingRoot().indexSize, 20480u);
    ASSERT_TRUE(w->rollback()) << w->failure;
    // After a rollback the working root stands on the committed root's shadow copy, with the
    // capacity from before the growth, 10240 instead of 20480.
    EXPECT_EQ(w->db->workingRoot().index, committed.shadowIndex);
    EXPECT_EQ(w->db->workingRoot().indexSize, 10240u);
    EXPECT_EQ(compareWithModel(*w->db, w->committed), "");
    EXPECT_EQ(verifyDb(*w->db), "");
    // The restored index carries on.
    for (int i = 0; i < 20; i++) ASSERT_TRUE(w->storeNew() && w->updatePage()) << w->failure;
    ASSERT_TRUE(w->commit() && w->reopen()) << w->failure;
    EXPECT_EQ(compareWithModel(*w->db, w->committed), "");
    EXPECT_EQ(verifyDb(*w->db), "");
}

TEST(ObjectIndex, DeallocatedSpaceIsFreeAtOnceOrAtCommit) {
    auto image = std::make_shared<dbMemoryImage>();
    auto db = openDb(image);
    vilnor_db_t h = db.get();
    std::string names = nameList("Note", {"text"});
    oid_t cls = db->createClass(names.data(), names.size())->oid;
    auto store = [&](char c) {
        return db->storeNewObject(buildRecord(cls, {Value::string(std::string(300, c))}).data());
    };
    // An index entry carries flag bits beside the file offset; they are masked off so that two
    // positions compare as plain offsets.
    auto pos = [&](oid_t oid) { return db->getPos(oid) & ~dbFlagsMask; };

    // Placed in this transaction: free at once.
    oid_t fresh = store('f');
    offs_t freshPos = pos(fresh);
    vilnor_deallocate_object(h, fresh);
    EXPECT_FALSE(allocated(db.get(), {freshPos, 1}));

    // Committed: stays allocated until commit, comes back with rollback.
    oid_t old = store('o');
    db->commit();
    offs_t oldPos = pos(old);
    vilnor_deallocate_object(h, old);
    EXPECT_TRUE(allocated(db.get(), {oldPos, 1}));
    // The freed oid can be handed out before the commit, but the old bytes can not: the rollback
    // below needs them, so the new record must land elsewhere.
    oid_t reused = store('n');
    EXPECT_EQ(reused, old) << "the oid is reused at once";
    EXPECT_NE(pos(reused), oldPos) << "the committed record's space was reused";
    db->rollback();
    ASSERT_TRUE(db->isLiveRecord(old));
    EXPECT_EQ(pos(old), oldPos);
    dbReadView view;
    // Each text is one letter repeated, and byte 20 lies within it, so this tells the old record
    // ('o') from the one stored under the same oid before the rollback ('n').
    EXPECT_EQ(db->getObject(view, old)[20], 'o');
    view.reset();

    vilnor_deallocate_object(h, old);
    db->commit();
    EXPECT_FALSE(allocated(db.get(), {oldPos, 1}));
    EXPECT_EQ(verifyDb(*db), "");
    EXPECT_TRUE(reportedErrors().empty());
}

TEST(ObjectIndex, DeallocationsThatAreRefused) {
    auto image = std::make_shared<dbMemoryImage>();
    auto w = newWorkload(image);
    ASSERT_TRUE(w->storeNew() && w->storeNew() && w->allocatePage() && w->allocate() && w->commit()) << w->failure;
    oid_t record = 0, page = 0, descriptor = w->current.classDescList;
    for (auto& [oid, o] : w->current.objects) {
        uint32_t kind = 0;
        if (o.kind == ModelObject::record) memcpy(&kind, o.bytes.data(), 4);
        if (o.kind == ModelObject::page) page = oid;
        // Only a record whose class has a user oid qualifies, and the first one found is kept.
        if (kind >= dbFirstUserId && !record) record = oid;
    }
    ASSERT_NE(record, 0u);
    vilnor_deallocate_object(w->db.get(), record);
    // The call above goes straight to the engine, so the model is told of the release by hand;
    // otherwise the comparisons below would fail.
    w->current.release(record);
    ASSERT_TRUE(reportedErrors().empty());
    struct Case {
        const char* what;
        oid_t oid;
    };
    const Case cases[] = {
        {"free oid", record},
        {"oid 0", 0},
        {"reserved oid 1", 1},
        {"reserved oid 2", 2},
        {"bitmap page", dbBitmapId},
        {"missing bitmap page", dbFirstUserId - 1},
        {"page object", page},
        {"class descriptor", descriptor},
        {"indexUsed", w->current.indexUsed},
        {"far beyond", 0xFFFFFFF0u},
    };
    // Each refusal must give exactly one report and change nothing. The comparison runs after each
    // case, so a damaged state is pinned to the oid that caused it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearErrors();
        vilnor_deallocate_object(w->db.get(), c.oid);
        ASSERT_EQ(reportedErrors().size(), 1u);
        EXPECT_EQ(reportedErrors()[0].errorClass, dbArgumentError);
        EXPECT_EQ(compareWithModel(*w->db, w->current), "");
    }
    clearErrors();
    ASSERT_TRUE(w->commit()) << w->failure;
    EXPECT_EQ(verifyDb(*w->db), "");
    // The freed oid is handed out once, then new ones follow.
    EXPECT_EQ(vilnor_allocate_object(w->db.get()), record);
    // The model has not seen these two allocations, so its indexUsed still names the first oid
    // never handed out. Had the second deallocation of record put it on the free list twice,
    // record would come back here.
    EXPECT_EQ(vilnor_allocate_object(w->db.get()), w->current.indexUsed);
}

// An index is the engine's own record with a tree of pages: deallocating its
// oid is refused, and the index stays whole and sound.
TEST(ObjectIndex, DeallocatingAnIndexIsRefused) {
    auto image = std::make_shared<dbMemoryImage>();
    auto w = newWorkload(image);
    ASSERT_TRUE(w->createIndex() && w->indexInsert(true) && w->indexInsert(true)) << w->failure;
    ASSERT_EQ(w->current.indices.size(), 1u);
    auto& [index, model] = *w->current.indices.begin();
    ASSERT_GT(model.pages.size(), 1u) << "a tree of several pages";
    // The first round meets the index before any commit, the second after one, so both states of
    // its record and pages are tried.
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed index" : "index of the running transaction");
        if (committed) {
            ASSERT_TRUE(w->commit()) << w->failure;
        }
        clearErrors();
        vilnor_deallocate_object(w->db.get(), index);
        ASSERT_EQ(reportedErrors().size(), 1u);
        EXPECT_EQ(reportedErrors()[0].errorClass, dbArgumentError);
        EXPECT_EQ(reportedErrors()[0].message, "Index can not be deallocated, drop it instead");
        EXPECT_EQ(compareWithModel(*w->db, w->current), "");
        clearErrors();
        ASSERT_TRUE(w->indexQuery()) << w->failure;
    }
    ASSERT_TRUE(w->commit()) << w->failure;
    EXPECT_EQ(verifyDb(*w->db), "");
    ASSERT_TRUE(w->reopen()) << w->failure;
    EXPECT_EQ(compareWithModel(*w->db, w->current), "");
    EXPECT_EQ(verifyDb(*w->db), "");
}

}  // namespace
