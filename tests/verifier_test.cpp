// The verifier finds each kind of damage planted in a committed file image,
// or in the working state of a transaction, and finds nothing in a sound one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "check/verify.h"
#include "kit/compare.h"
#include "kit/errors.h"
#include "kit/inspect.h"
#include "kit/values.h"
#include "kit/workload.h"

namespace {

using namespace vt;

// A small committed database: two classes, records of both, a page object,
// an oid handed out but never stored and a free oid.
struct Fixture {
    std::shared_ptr<dbMemoryImage> image = std::make_shared<dbMemoryImage>();
    oid_t point = 0, blob = 0, p1 = 0, p2 = 0, b1 = 0, page = 0, empty = 0, freed = 0;

    Fixture() {
        auto db = openDb(image);
        std::string pn = nameList("Point", {"x", "y"}), bn = nameList("Blob", {"data"});
        point = db->createClass(pn.data(), pn.size())->oid;
        blob = db->createClass(bn.data(), bn.size())->oid;
        p1 = db->storeNewObject(buildRecord(point, {Value::integer(1), Value::integer(2)}).data());
        p2 = db->storeNewObject(buildRecord(point, {Value::integer(3), Value::integer(4)}).data());
        b1 = db->storeNewObject(buildRecord(blob, {Value::string(std::string(50, 'z'))}).data());
        page = db->allocatePage();
        empty = db->allocateId();
        freed = db->allocateId();
        db->freeId(freed);
        db->commit();
        db->close();
    }

    uint32_t u32(uint64_t pos) const {
        uint32_t v;
        image->read(pos, &v, 4);
        return v;
    }
    void put(uint64_t pos, uint32_t v) { image->write(pos, &v, 4); }
    uint64_t rootField(int offset) const { return 12 + 40 * u32(0) + offset; }
    uint64_t entryPos(oid_t oid) const { return u32(rootField(4)) + 4 * uint64_t(oid); }
    uint32_t entry(oid_t oid) const { return u32(entryPos(oid)); }
    // Byte of the committed bitmap that holds the bit of position p.
    uint64_t bitmapByte(uint64_t p) const { return (entry(oid_t(3 + p / 1048576)) & ~7u) + (p / 256) % 4096; }
    void flipBit(uint64_t p) {
        byte b;
        image->read(bitmapByte(p), &b, 1);
        b ^= byte(1u << ((p / 32) % 8));
        image->write(bitmapByte(p), &b, 1);
    }
};

TEST(Verifier, SoundDatabaseHasNoProblems) {
    Fixture f;
    EXPECT_EQ(verifyImage(f.image, true), "");
    auto db = openDb(f.image);
    ASSERT_TRUE(db);
    EXPECT_EQ(verifyDb(*db, true), "");
}

TEST(Verifier, FindsPlantedDamage) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> damage;
        const char* expected;  // part of the message of one reported problem
    };
    const Case cases[] = {
        {"leaked quantum", [](Fixture& f) { f.flipBit(900000); }, "leaked"},
        {"record not in the bitmap", [](Fixture& f) { f.flipBit(f.entry(f.p2)); }, "not marked"},
        {"overlapping records", [](Fixture& f) { f.put(f.entryPos(f.p2), f.entry(f.p1)); }, "overlaps"},
        {"extent beyond size", [](Fixture& f) { f.put(f.rootField(0), f.entry(f.b1) + 40); }, "beyond size"},
        {"modified flag", [](Fixture& f) { f.put(f.entryPos(f.p1), f.entry(f.p1) | dbModifiedFlag); }, "modified flag"},
        {"bitmap page entry", [](Fixture& f) { f.put(f.entryPos(3), f.entry(3) | dbModifiedFlag); },
         "bitmap page entry"},
        {"free chain cycle", [](Fixture& f) { f.put(f.entryPos(f.freed), f.freed * 8 + dbFreeHandleFlag); }, "cycle"},
        {"free chain into a live oid", [](Fixture& f) { f.put(f.rootField(24), f.p1); }, "live entry"},
        {"free oid off the chain", [](Fixture& f) { f.put(f.entryPos(f.empty), dbFreeHandleFlag); },
         "not on the free chain"},
        {"descriptor chain into a record", [](Fixture& f) { f.put(f.rootField(36), f.p1); }, "no class descriptor"},
        {"descriptor off the chain", [](Fixture& f) { f.put(f.rootField(36), f.point); },
         "not on the descriptor chain"},
        {"descriptor read as zeros",  // as when the file lost its end
         [](Fixture& f) {
             f.put(f.entry(f.blob), 0);
             f.put(f.entry(f.blob) + 4, 0);
         },
         "record size 0 is too small"},
        {"record of unknown class", [](Fixture& f) { f.put(f.entry(f.p1), 5000); }, "unknown class"},
        {"too many values for the class", [](Fixture& f) { f.put(f.entry(f.p1), f.blob); }, "holds 2 values"},
        {"value past the end", [](Fixture& f) { f.put(f.entry(f.b1) + 9, 51); }, "runs past"},
        // The file was closed cleanly: the next open takes the working copy
        // as it stands.
        {"working root differs", [](Fixture& f) { f.put(12 + 40 * (1 - f.u32(0)) + 32, f.p1); },
         "working root rootObject"},
        {"working index differs", [](Fixture& f) { f.put(f.u32(f.rootField(8)) + 4 * f.p2, 0); }, "working entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.damage(f);
        std::string problems = verifyImage(f.image, false);
        EXPECT_NE(problems.find(c.expected), std::string::npos) << problems;
    }
}

TEST(Verifier, TheWorkingCopyOfADirtyFileIsNoPartOfTheCheck) {
    // Open rebuilds the working root and index of a file not closed
    // cleanly, so what they hold there is no damage.
    Fixture f;
    f.put(f.u32(f.rootField(8)) + 4 * f.p2, 0);
    f.put(12 + 40 * (1 - f.u32(0)) + 32, f.p1);
    EXPECT_NE(verifyImage(f.image, false), "");
    f.put(4, 1);  // dirty
    EXPECT_EQ(verifyImage(f.image, false), "");
    EXPECT_NE(verifyImage(f.image, true), "");
}

TEST(Verifier, HandsIndexRecordsToTheIndexChecker) {
    Fixture f;
    oid_t indexOid, reached, unreached;
    {
        auto db = openDb(f.image);
        uint32_t words[3] = {dbIndexRecordMarker, 12, 0};
        indexOid = db->storeNewObject(words);
        reached = db->allocatePage();
        unreached = db->allocatePage();
        db->commit();
        db->close();
    }
    dbMemoryFile file(f.image);
    dbVerifier v(file);
    std::vector<oid_t> checked;
    v.setIndexChecker(
        [&](dbVerifier& verifier, oid_t oid, std::vector<dbVerifyProblem>& problems, std::vector<oid_t>& visited) {
            checked.push_back(oid);
            EXPECT_EQ(verifier.committedEntry(oid) & dbPageObjectFlag, 0u);
            visited.push_back(reached);
            visited.push_back(f.page);
            problems.push_back({oid, 0, "reported by the index checker"});
        });
    std::string problems = dbFormatProblems(v.run());
    EXPECT_EQ(checked, std::vector<oid_t>{indexOid});
    EXPECT_NE(problems.find("reported by the index checker"), std::string::npos);
    EXPECT_NE(problems.find("oid " + std::to_string(unreached) + " at position"), std::string::npos) << problems;
    EXPECT_NE(problems.find("page object reached from no index"), std::string::npos);
    EXPECT_EQ(problems.find("oid " + std::to_string(reached) + " at"), std::string::npos) << problems;
}

// A transaction in the middle of its work, on a committed graph: the root
// refers to a record, an int index and an index of references; the record
// refers to another, each index holds one item. The transaction stores a
// new record the root refers to, grows the object index and frees a record
// nothing reaches (its space stays marked until commit) and an oid.
struct Transaction {
    std::shared_ptr<dbMemoryImage> image = std::make_shared<dbMemoryImage>();
    std::unique_ptr<dbDatabase> db;
    vilnor_db_t h = nullptr;
    oid_t root = 0, a = 0, b = 0, ints = 0, refs = 0, item = 0, key = 0, keyed = 0, fresh = 0;

    Transaction() {
        DbOptions options;
        options.initIndexSize = 5120;
        db = openDb(image, options);
        h = db.get();
        for (oid_t* o : {&root, &a, &b, &item, &key, &keyed}) *o = vilnor_allocate_object(h);
        ints = vilnor_create_index(h, vilnor_int_type, 0);
        refs = vilnor_create_index(h, vilnor_object_type, 0);
        oid_t garbage = vilnor_allocate_object(h);
        for (oid_t o : {b, item, key, keyed, garbage}) store(h, o, "Leaf", {Value::integer(int32_t(o))});
        store(h, a, "Node", {Value::ref(b)});
        int32_t k = 7;
        vilnor_insert_in_index(h, ints, &k, vilnor_int_type, 4, item, 0);
        vilnor_insert_in_index(h, refs, &key, vilnor_object_type, 4, keyed, 0);
        store(h, root, "Root", {Value::ref(a), Value::ref(ints), Value::ref(refs)});
        vilnor_set_root_object(h, root);
        vilnor_commit(h);

        fresh = vilnor_allocate_object(h);
        store(h, fresh, "Leaf", {Value::integer(1)});
        store(h, root, "Root", {Value::ref(a), Value::ref(ints), Value::ref(refs), Value::ref(fresh)});
        while (db->workingRoot().indexSize == options.initIndexSize) vilnor_allocate_object(h);
        vilnor_deallocate_object(h, garbage);
        vilnor_deallocate_object(h, vilnor_allocate_object(h));
    }
    // Flips the bit of position pos in the working bitmap.
    void flipWorkingBit(offs_t pos) {
        dbCriticalSection cs(*db);
        offs_t page = db->getPos(oid_t(dbBitmapId + pos / dbBytesPerBitmapPage)) & ~offs_t(dbPageSize - 1);
        byte* p = db->pagePool().find(page, dbPageHeader::psDirty);
        p[(pos / dbAllocationQuantum / 8) % dbPageSize] ^= byte(1u << ((pos / dbAllocationQuantum) % 8));
        db->pagePool().unfix(p);
    }
};

TEST(Verifier, TheWorkingStateOfASoundTransactionHasNoProblems) {
    Transaction t;
    ASSERT_TRUE(reportedErrors().empty());
    EXPECT_NE(t.db->workingRoot().indexSize, t.db->workingRoot().shadowIndexSize) << "the index grew";
    EXPECT_EQ(verifyWorking(*t.db), "");
    EXPECT_EQ(verifyDb(*t.db, false), "") << "the committed state is untouched";
    vilnor_commit(t.h);
    EXPECT_EQ(verifyWorking(*t.db), "");
    EXPECT_EQ(verifyDb(*t.db, true), "");
}

TEST(Verifier, FindsDamagePlantedInTheWorkingState) {
    struct Case {
        const char* name;
        std::function<oid_t(Transaction&)> damage;  // returns the oid the problem must name
        const char* expected;                       // part of its message
    };
    // Frees the oid of one of the objects, whatever still names it.
    auto freeing = [](oid_t Transaction::*which) {
        return [which](Transaction& t) {
            t.db->freeId(t.*which);
            return t.*which;
        };
    };
    const Case cases[] = {
        {"a reference to a freed oid", freeing(&Transaction::b), "reachable oid is not live"},
        {"an index item naming a freed oid", freeing(&Transaction::item), "reachable oid is not live"},
        {"a reference key naming a freed oid", freeing(&Transaction::key), "reachable oid is not live"},
        {"a reference past the oids handed out",
         [](Transaction& t) {
             oid_t beyond = t.db->workingIndexUsed() + 5;
             store(t.h, t.a, "Node", {Value::ref(beyond)});
             return beyond;
         },
         "leads out of the index"},
        {"a record missing from the working bitmap",
         [](Transaction& t) {
             t.flipWorkingBit(t.db->getPos(t.fresh) & ~dbFlagsMask);
             return t.fresh;
         },
         "not marked in the working bitmap"},
        {"a page object in no index",
         [](Transaction& t) {
             dbCriticalSection cs(*t.db);
             return t.db->allocatePage();
         },
         "reached from no index"},
        {"overlapping records",
         [](Transaction& t) {
             t.db->setPos(t.b, t.db->getPos(t.fresh));
             return t.fresh;
         },
         "overlaps"},
        {"a free chain that loops",
         [](Transaction& t) {
             oid_t head = t.db->workingRoot().freeList;
             t.db->setPos(head, (head << 3) | dbFreeHandleFlag);
             return head;
         },
         "cycle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transaction t;
        oid_t named = c.damage(t);
        std::string problems = verifyWorking(*t.db);
        EXPECT_NE(problems.find("oid " + std::to_string(named) + " at"), std::string::npos) << problems;
        EXPECT_NE(problems.find(c.expected), std::string::npos) << problems;
        t.db.reset();  // dropped, as the damage would make a close commit it
    }
}

}  // namespace
