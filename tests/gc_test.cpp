// Garbage collection: what survives, what is freed and in which order, the
// working state of the running transaction, the automatic triggers, rollback,
// and damaged data met while marking.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "kit/compare.h"
#include "kit/errors.h"
#include "kit/inspect.h"
#include "kit/model.h"
#include "kit/values.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

using V = vt::Value;

class GcTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override {
        if (h) vilnor_close(h);
        std::filesystem::remove_all(dir);
    }
    void open() {
        if (dir.empty()) {
            char tmpl[] = "/tmp/vilnor-gc-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir = tmpl;
        }
        vt::clearErrors();
        h = vilnor_open((dir + "/db").c_str(), 4 * 1024 * 1024, vt::recordError);
        ASSERT_NE(h, nullptr);
        db = static_cast<dbDatabase*>(h);
    }
    // The verifier, after every collection and commit.
    void verify() {
        std::string problem = vt::verifyWorking(*db);
        ASSERT_EQ(problem, "");
    }
    void commit() {
        vilnor_commit(h);
        verify();
    }
    void gc() {
        vilnor_gc(h);
        verify();
    }
    oid_t object(const std::vector<V>& fields = {}, const char* cls = "Node") {
        oid_t oid = vilnor_allocate_object(h);
        vt::store(h, oid, cls, fields);
        return oid;
    }

    std::string dir;
    vilnor_db_t h = nullptr;
    dbDatabase* db = nullptr;
};

// ---------------------------------------------------------------------------
// Randomized object graphs against a model.

// The records and indices of the model, the records first, each in oid order.
std::vector<oid_t> all(const vt::Model& m) {
    std::vector<oid_t> v;
    for (auto& [o, x] : m.objects)
        if (x.kind == vt::ModelObject::record) v.push_back(o);
    for (auto& [o, x] : m.indices) v.push_back(o);
    return v;
}

bool isRecord(const vt::Model& m, oid_t o) {
    auto it = m.objects.find(o);
    return it != m.objects.end() && it->second.kind == vt::ModelObject::record;
}

V randomValue(std::mt19937& rng, const std::vector<oid_t>& pool, int depth) {
    auto ref = [&] { return V::ref(pool.empty() || rng() % 8 == 0 ? 0 : pool[rng() % pool.size()]); };
    int kind = int(rng() % (depth > 0 ? 6 : 4));
    switch (kind) {
        case 0:
        case 1:
            return ref();
        case 2:
            return V::integer(int(rng()));
        case 3:
            return V::string(std::string(rng() % 40, 'x'));
        case 4: {
            std::vector<V> items;
            int n = int(rng() % 5);
            for (int i = 0; i < n; i++) items.push_back(randomValue(rng, pool, depth - 1));
            return V::array(items);
        }
        default: {
            std::vector<V> kv;
            int n = int(rng() % 4);
            for (int i = 0; i < n; i++) {
                kv.push_back(rng() % 2 ? ref() : V::integer(i));  // references as keys too
                kv.push_back(randomValue(rng, pool, depth - 1));
            }
            return V::map(kv);
        }
    }
}

std::vector<V> randomFields(std::mt19937& rng, const std::vector<oid_t>& pool) {
    std::vector<V> fields;
    int n = int(rng() % 4);
    for (int i = 0; i < n; i++) fields.push_back(randomValue(rng, pool, 3));
    return fields;
}

TEST_F(GcTest, RandomGraphsSurviveAndFreeAsTheModelSays) {
    size_t totalGarbage = 0, keptOnlyByAnIndex = 0, droppedIndices = 0;
    for (unsigned seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        vt::Model m;
        // The model's record of an object: what it refers to is what counts
        // here, its class is the engine's business.
        auto record = [](const std::vector<V>& fields) {
            return vt::ModelObject{vt::ModelObject::record, vt::buildRecord(0, fields)};
        };
        auto insertSome = [&](const std::vector<oid_t>& objects) {
            for (auto& [idx, index] : m.indices) {
                for (int k = 0; k < 40; k++) {
                    oid_t o = objects[rng() % objects.size()];
                    int key = int(rng() % 1000);
                    int expected = index.insert(key, o, false);
                    ASSERT_EQ(vilnor_insert_in_index(h, idx, &key, vilnor_int_type, 4, o, 0), expected);
                }
            }
        };
        // Oids are handed out before the records that refer to them exist,
        // so references may point forwards and backwards, and cycles form;
        // records refer to indices as well.
        std::vector<oid_t> oids;
        for (int i = 0; i < 300; i++) oids.push_back(vilnor_allocate_object(h));
        for (int i = 0; i < 6; i++) {
            oid_t idx = vilnor_create_index(h, vilnor_int_type, 0);
            m.objects[idx] = {vt::ModelObject::index, {}};
            m.indices[idx] = {};
        }
        std::vector<oid_t> targets = oids;
        for (auto& [idx, index] : m.indices) targets.push_back(idx);
        for (oid_t o : oids) {
            std::vector<V> fields = randomFields(rng, targets);
            m.objects[o] = record(fields);
            vt::store(h, o, "Node", fields);
        }
        // Objects no record refers to: only an index can keep them.
        std::vector<oid_t> indexed = oids;
        for (int i = 0; i < 60; i++) {
            oid_t o = vilnor_allocate_object(h);
            m.objects[o] = record({V::integer(i)});
            vt::store(h, o, "Node", {V::integer(i)});
            indexed.push_back(o);
        }
        insertSome(indexed);
        // The root holds a few references into the graph, indices among them.
        auto rootFields = [&](const std::vector<oid_t>& pool) {
            std::vector<V> refs;
            for (int k = int(rng() % 6) + 2; k > 0; k--) refs.push_back(V::ref(pool[rng() % pool.size()]));
            return std::vector<V>{V::array(refs)};
        };
        m.rootObject = vilnor_allocate_object(h);
        std::vector<V> rootRefs = rootFields(targets);
        m.objects[m.rootObject] = record(rootRefs);
        vt::store(h, m.rootObject, "Root", rootRefs);
        vilnor_set_root_object(h, m.rootObject);
        commit();

        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::set<oid_t> live = m.reachable();
            std::set<oid_t> liveWithoutIndices = m.reachable(false);
            std::vector<oid_t> garbage;  // ascending: objects and indices alike
            for (oid_t o : all(m)) {
                if (!live.count(o)) garbage.push_back(o);
                if (live.count(o) && !liveWithoutIndices.count(o)) keptOnlyByAnIndex++;
                if (!live.count(o) && m.indices.count(o)) droppedIndices++;
            }
            std::sort(garbage.begin(), garbage.end());
            std::map<oid_t, vt::Extent> extents;
            for (oid_t o : garbage) {
                if (isRecord(m, o)) extents[o] = vt::committedExtent(db, o);
            }
            oid_t oldHead = db->workingRoot().freeList;
            totalGarbage += garbage.size();

            gc();
            // Freed in ascending order, each pushed on the head of the chain
            // (a dropped index frees its pages, too; they are left out here).
            std::vector<oid_t> chain = vt::freeChain(db), modelChain;
            auto old = std::find(chain.begin(), chain.end(), oldHead);
            for (auto it = chain.begin(); it != old; ++it) {
                if (m.objects.count(*it)) modelChain.push_back(*it);
            }
            EXPECT_EQ(modelChain, std::vector<oid_t>(garbage.rbegin(), garbage.rend()));
            EXPECT_TRUE(oldHead == 0 || old != chain.end());
            for (oid_t o : live) {
                if (isRecord(m, o)) {
                    EXPECT_EQ(vt::references(db, o), vt::referencesOf(m.objects[o].bytes)) << o;
                }
            }
            // The space of freed objects stays allocated until the commit.
            for (auto& [o, e] : extents) EXPECT_TRUE(vt::allocated(db, e)) << o;
            commit();
            for (auto& [o, e] : extents) EXPECT_FALSE(vt::allocated(db, e)) << o;
            for (oid_t o : garbage) m.objects.erase(o), m.indices.erase(o);
            for (auto& [idx, index] : m.indices) {
                EXPECT_EQ(vt::indexMembers(h, idx), index.objects()) << idx;
            }

            // Rewire part of the graph, add objects (they reuse the freed
            // oids, the last freed first) and index some of them.
            std::vector<oid_t> added;
            for (int i = 0; i < 20; i++) {
                oid_t o = vilnor_allocate_object(h);
                if (i == 0 && !chain.empty()) {
                    EXPECT_EQ(o, chain.front());
                }
                added.push_back(o);
                m.objects[o] = record({});
            }
            std::vector<oid_t> pool = all(m);
            for (int i = 0; i < 60; i++) {
                oid_t o = pool[rng() % pool.size()];
                if (isRecord(m, o) && o != m.rootObject) m.objects[o] = record(randomFields(rng, pool));
            }
            m.objects[m.rootObject] = record(rootFields(pool));
            for (auto& [o, x] : m.objects) {
                if (x.kind == vt::ModelObject::record) {
                    vt::store(h, o, o == m.rootObject ? "Root" : "Node", vt::fieldsOf(x.bytes));
                }
            }
            insertSome(added);
            commit();
        }
        // Start the next seed from an empty graph.
        vilnor_set_root_object(h, 0);
        commit();
        gc();
        commit();
        for (oid_t o : all(m)) EXPECT_FALSE(vt::isLive(db, o)) << o;
        EXPECT_TRUE(vt::reportedErrors().empty());
    }
    // The seeds cover the cases that matter.
    EXPECT_GT(totalGarbage, 100u);
    EXPECT_GT(keptOnlyByAnIndex, 0u);
    EXPECT_GT(droppedIndices, 0u);
}

// ---------------------------------------------------------------------------
// The working state of the running transaction.

TEST_F(GcTest, NothingTheRunningTransactionReachesOrWroteIsFreed) {
    oid_t u = object({V::integer(1)});     // relinked by the rewritten old root
    oid_t v = object({V::integer(2)});     // reached from the new root's committed record
    oid_t newRoot = object({V::ref(v)});   // unreachable at the commit, root afterwards
    oid_t w = object({V::integer(3)});     // reached from a new unreachable object
    oid_t x = object({V::integer(4)});     // rewritten in the transaction
    oid_t y = object({V::integer(5)});     // deallocated in the transaction
    oid_t z = object({V::integer(6)});     // garbage
    oid_t deep = object({V::integer(7)});  // reached through u's committed record only
    vt::store(h, u, "Node", {V::ref(deep)});
    oid_t r = object({});
    vilnor_set_root_object(h, r);
    commit();

    vt::store(h, r, "Node", {V::array({V::map({V::ref(u), V::integer(0)})})});  // u as a map key
    vilnor_set_root_object(h, newRoot);
    oid_t loose = object({V::ref(w)});
    vt::store(h, x, "Node", {V::integer(40)});
    vilnor_deallocate_object(h, y);
    gc();

    for (oid_t o : {u, v, w, x, deep, r, newRoot, loose}) EXPECT_TRUE(vt::isLive(db, o)) << o;
    EXPECT_FALSE(vt::isLive(db, z));
    EXPECT_FALSE(vt::isLive(db, y));
    EXPECT_EQ(vt::reportedErrors(), std::vector<vt::ReportedError>{});
    commit();

    // Next transaction: the committed state now shows what is garbage.
    gc();
    for (oid_t o : {v, newRoot}) EXPECT_TRUE(vt::isLive(db, o)) << o;
    for (oid_t o : {u, w, x, deep, r, loose}) EXPECT_FALSE(vt::isLive(db, o)) << o;
    commit();
}

// The record is the only change of the transaction: the index page that
// holds its new entry lists no changed committed entry, yet the record is
// written in the transaction and keeps what it refers to.
TEST_F(GcTest, ARecordUnderANewOidBesideCleanEntriesKeepsItsReferences) {
    oid_t target = object({V::integer(1)});
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 0);
    commit();  // no root: nothing committed is reachable
    oid_t fresh = object({V::ref(target), V::ref(idx)});
    ASSERT_GT(fresh, idx);
    ASSERT_EQ(fresh / dbHandlesPerPage, target / dbHandlesPerPage);
    gc();
    EXPECT_TRUE(vt::isLive(db, target));
    EXPECT_TRUE(vt::isLive(db, idx));
    commit();
    EXPECT_EQ(vt::load(h, target), std::vector<V>{V::integer(1)});
}

TEST_F(GcTest, ObjectsIndexedInTheRunningTransactionStay) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 0);
    oid_t member = object({V::integer(1)});
    int key = 1;
    vilnor_insert_in_index(h, idx, &key, vilnor_int_type, 4, member, 0);
    oid_t r = object({V::ref(idx)});
    vilnor_set_root_object(h, r);
    oid_t q = object({V::integer(2)});   // unreachable at the commit
    oid_t q2 = object({V::integer(3)});  // unreachable at the commit
    commit();

    // The leaf changes; the index record does not.
    key = 2;
    ASSERT_EQ(vilnor_insert_in_index(h, idx, &key, vilnor_int_type, 4, q, 0), 1);
    oid_t fresh = vilnor_create_index(h, vilnor_int_type, 0);  // referenced from nowhere
    ASSERT_EQ(vilnor_insert_in_index(h, fresh, &key, vilnor_int_type, 4, q2, 0), 1);
    gc();
    for (oid_t o : {member, q, q2, fresh}) EXPECT_TRUE(vt::isLive(db, o)) << o;
    commit();
}

// The key of a reference-keyed index names an object: the collector keeps
// it, and what it reaches, as long as the index is reachable. Otherwise the
// key would keep an oid that is freed and handed out for another object.
TEST_F(GcTest, ObjectsNamedByReferenceKeysStay) {
    oid_t idx = vilnor_create_index(h, vilnor_object_type, 0);
    oid_t deep = object({V::integer(-1)});  // reached through the key objects only
    std::vector<oid_t> keys, items;
    for (int i = 0; i < 700; i++) {  // more than one leaf
        keys.push_back(object({V::integer(i), V::ref(deep)}));
        items.push_back(object({V::integer(1000 + i)}));
        ASSERT_EQ(vilnor_insert_in_index(h, idx, &keys.back(), vilnor_object_type, 4, items.back(), 0), 1);
    }
    oid_t r = object({V::ref(idx)});
    vilnor_set_root_object(h, r);
    oid_t garbage = object({V::integer(7)});
    commit();
    gc();
    EXPECT_FALSE(vt::isLive(db, garbage)) << "the collection ran";
    commit();
    for (int i = 0; i < 700; i++) {
        ASSERT_TRUE(vt::isLive(db, keys[i])) << keys[i];
        EXPECT_EQ(vt::load(h, keys[i]), (std::vector<V>{V::integer(i), V::ref(deep)}));
    }
    EXPECT_TRUE(vt::isLive(db, deep));
    EXPECT_EQ(vt::referenceKeys(db, idx).size(), keys.size());

    // A key inserted in the running transaction: its object was unreachable
    // at the last commit.
    oid_t loose = object({V::integer(8)});
    commit();
    ASSERT_EQ(vilnor_insert_in_index(h, idx, &loose, vilnor_object_type, 4, items[0], 0), 1);
    gc();
    EXPECT_TRUE(vt::isLive(db, loose));
    commit();
    gc();
    EXPECT_TRUE(vt::isLive(db, loose));
    commit();

    // An index that nothing reaches takes its keys along.
    oid_t r2 = object({});
    vilnor_set_root_object(h, r2);
    commit();
    gc();
    commit();
    EXPECT_FALSE(vt::isLive(db, idx));
    for (oid_t o : {keys[0], keys[699], loose, deep, items[0]}) EXPECT_FALSE(vt::isLive(db, o)) << o;
    EXPECT_TRUE(vt::reportedErrors().empty());
}

TEST_F(GcTest, DamagedTreesAreSkippedNotFollowed) {
    oid_t badCount = vilnor_create_index(h, vilnor_int_type, 0);
    oid_t badHeight = vilnor_create_index(h, vilnor_int_type, 0);
    oid_t a = object({V::integer(1)}), b = object({V::integer(2)});
    int key = 1;
    vilnor_insert_in_index(h, badCount, &key, vilnor_int_type, 4, a, 0);
    vilnor_insert_in_index(h, badHeight, &key, vilnor_int_type, 4, b, 0);
    oid_t r = object({V::ref(badCount), V::ref(badHeight)});
    vilnor_set_root_object(h, r);
    commit();
    // The leaf claims more items than a page holds; the other record claims
    // a height no tree of 32-bit oids reaches.
    vt::patchCommitted(db, badHeight, [](byte* rec, uint32_t) {
        uint32_t height = 100000;
        memcpy(rec + 12, &height, 4);
    });
    dbIndexRecord rec;
    ASSERT_EQ(dbBtree::readIndex(db, badCount, rec).message, nullptr);
    offs_t leaf = db->getCommittedPos(rec.root) & ~offs_t(dbPageSize - 1);
    byte* page = db->pagePool().find(leaf, dbPageHeader::psDirty);
    int32_t n = 100000;
    memcpy(page, &n, 4);
    db->pagePool().unfix(page);

    vilnor_gc(h);
    EXPECT_TRUE(vt::reportedErrors().empty());
    EXPECT_TRUE(vt::isLive(db, badCount));
    EXPECT_TRUE(vt::isLive(db, badHeight));
    // What the damaged pages list cannot be read, so nothing keeps it.
    EXPECT_FALSE(vt::isLive(db, a));
    EXPECT_FALSE(vt::isLive(db, b));
}

TEST_F(GcTest, WithoutRootEverythingCommittedGoesButDescriptorsStay) {
    oid_t a = object({V::integer(1)}, "A");
    oid_t b = object({V::ref(a)}, "B");
    commit();
    std::vector<oid_t> descriptors;
    for (dbClassDescriptor* d = db->getClassList(); d; d = d->next) descriptors.push_back(d->oid);
    ASSERT_EQ(descriptors.size(), 2u);
    gc();
    EXPECT_FALSE(vt::isLive(db, a));
    EXPECT_FALSE(vt::isLive(db, b));
    for (oid_t d : descriptors) EXPECT_TRUE(vt::isLive(db, d));
    commit();
}

TEST_F(GcTest, TwoCallsInOneTransactionCollectOnce) {
    oid_t r = object({});
    vilnor_set_root_object(h, r);
    std::vector<oid_t> garbage;
    for (int i = 0; i < 5; i++) garbage.push_back(object({V::integer(i)}));
    commit();
    gc();
    std::vector<oid_t> chain = vt::freeChain(db);
    EXPECT_EQ(chain.size(), garbage.size());
    // Reuse a freed oid: a second sweep would see it unreachable at the
    // last commit and free it again under the new object.
    oid_t again = object({V::integer(9)});
    EXPECT_EQ(again, garbage.back());
    gc();
    EXPECT_TRUE(vt::isLive(db, again));
    EXPECT_EQ(vt::freeChain(db), std::vector<oid_t>(chain.begin() + 1, chain.end()));
    commit();
    EXPECT_FALSE(db->isGcDone());
}

TEST_F(GcTest, RollbackAfterCollectionRestoresEverything) {
    oid_t r = object({});
    vilnor_set_root_object(h, r);
    std::vector<oid_t> garbage;
    for (int i = 0; i < 50; i++) garbage.push_back(object({V::integer(i), V::string("value " + std::to_string(i))}));
    commit();
    oid_t head = db->workingRoot().freeList;
    gc();
    for (oid_t o : garbage) ASSERT_FALSE(vt::isLive(db, o));
    vilnor_rollback(h);
    verify();
    EXPECT_EQ(db->workingRoot().freeList, head);
    for (size_t i = 0; i < garbage.size(); i++) {
        EXPECT_EQ(vt::load(h, garbage[i]),
                  (std::vector<V>{V::integer(int(i)), V::string("value " + std::to_string(i))}));
    }
    // The rollback threw the collection's work away: the next one runs.
    gc();
    for (oid_t o : garbage) EXPECT_FALSE(vt::isLive(db, o));
    commit();
    EXPECT_EQ(vt::freeChain(db).size(), garbage.size());
}

// One collection per transaction, and every transaction ends with commit or
// rollback, whether or not there was anything to write or undo.
TEST_F(GcTest, CommitAndRollbackLetTheNextCollectionRun) {
    oid_t r = object({});
    vilnor_set_root_object(h, r);
    commit();
    // Nothing to collect: the collection changes nothing.
    gc();
    ASSERT_TRUE(db->isGcDone());
    ASSERT_FALSE(db->isModified());
    commit();
    EXPECT_FALSE(db->isGcDone());
    gc();
    vilnor_rollback(h);
    EXPECT_FALSE(db->isGcDone());

    // Automatic collection, after a collection that was rolled back.
    std::vector<oid_t> garbage;
    for (int i = 0; i < 20; i++) garbage.push_back(object({V::integer(i)}));
    commit();
    gc();
    vilnor_rollback(h);
    for (oid_t o : garbage) ASSERT_TRUE(vt::isLive(db, o));
    vilnor_set_gc_threshold(h, 1);
    object({V::integer(100)});  // its allocation asks for a collection
    for (oid_t o : garbage) EXPECT_FALSE(vt::isLive(db, o)) << o;
    vilnor_set_gc_threshold(h, 0);
    commit();
}

// ---------------------------------------------------------------------------
// Depth: no recursion over the object graph or the nesting of a record.

TEST_F(GcTest, LongBackwardListAndDeepNestingCollectWithoutRecursion) {
    // Each node refers to the one stored before it, so every reference
    // points to a lower position than the record holding it.
    const int n = 200000;
    oid_t prev = 0;
    for (int i = 0; i < n; i++) prev = object({V::ref(prev)});
    oid_t listHead = prev;
    oid_t tail = object({V::integer(1)});  // reached only through the nesting below
    // 100000 arrays of one element each, nested, around one reference.
    oid_t nested = vilnor_allocate_object(h);
    vilnor_store_t st = vilnor_begin_store_object(h, nested, "Nest");
    vilnor_store_object_field(st, "a", vilnor_array_type, nullptr, 1);
    for (int i = 1; i < 100000; i++) vilnor_store_array_element(st, vilnor_array_type, nullptr, 1);
    vilnor_store_array_element(st, vilnor_object_type, &tail, 0);
    vilnor_end_store_object(st);
    oid_t garbage = object({V::ref(listHead)});
    oid_t r = object({V::ref(listHead), V::ref(nested)});
    vilnor_set_root_object(h, r);
    commit();
    vilnor_gc(h);
    EXPECT_TRUE(vt::isLive(db, tail));
    EXPECT_TRUE(vt::isLive(db, listHead));
    EXPECT_TRUE(vt::isLive(db, listHead - n + 1));
    EXPECT_FALSE(vt::isLive(db, garbage));
    EXPECT_EQ(vt::freeChain(db), std::vector<oid_t>{garbage});
    verify();
}

// ---------------------------------------------------------------------------
// Automatic collection.

struct ThresholdCase {
    const char* label;
    int threshold;           // above the delta measured before the stores
    std::vector<int> sizes;  // record sizes stored one after another
    int collectingStore;     // index of the store that collects, -1 = none
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.label; }

class GcThresholdTest : public GcTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(GcThresholdTest, CollectsOnlyWhenTheDeltaExceedsTheThreshold) {
    const ThresholdCase& c = GetParam();
    oid_t r = object({});
    vilnor_set_root_object(h, r);
    oid_t garbage = object({V::integer(1)});
    commit();
    // Warm up: the first store of the transaction copies a bitmap page and
    // the records below reuse the descriptor of this class.
    object({V::string("warm")}, "Padded");
    int base = db->getAllocatedDelta();
    vilnor_set_gc_threshold(h, c.threshold == 0 ? 0 : base + c.threshold);
    for (size_t i = 0; i < c.sizes.size(); i++) {
        ASSERT_FALSE(db->isGcDone()) << i;
        // 8 header bytes, a long string tag of 5 bytes, then the text.
        object({V::string(std::string(size_t(c.sizes[i] - 13), 'p'))}, "Padded");
        EXPECT_EQ(db->isGcDone(), int(i) >= c.collectingStore && c.collectingStore >= 0) << i;
    }
    EXPECT_EQ(vt::isLive(db, garbage), c.collectingStore < 0);
    verify();
}

INSTANTIATE_TEST_SUITE_P(Cases, GcThresholdTest,
                         ::testing::Values(ThresholdCase{"exactly_at_threshold", 1024, {256, 256, 256, 256}, -1},
                                           ThresholdCase{"one_quantum_above", 1024, {256, 256, 256, 256, 32}, 4},
                                           ThresholdCase{"rounded_up_to_a_quantum", 1024, {256, 256, 256, 255, 14}, 4},
                                           ThresholdCase{"off", 0, {4000, 4000, 4000}, -1}),
                         [](const auto& info) { return std::string(info.param.label); });

// A search that runs from the cursor past the first bitmap page to the end
// of the bitmap asks for a collection and starts over from the first page.
TEST_F(GcTest, SearchReachingTheEndCollectsAndStartsOver) {
    for (int threshold : {0, 1 << 30}) {
        SCOPED_TRACE(threshold);
        std::vector<oid_t> big;
        for (int i = 0; i < 40; i++) big.push_back(object({V::string(std::string(32 * 1024, 'b'))}));
        oid_t r = object({V::ref(big.back())});
        vilnor_set_root_object(h, r);
        oid_t garbage = object({V::integer(1)});
        commit();
        for (int i = 0; i < 30; i++) vilnor_deallocate_object(h, big[size_t(i)]);
        commit();
        ASSERT_GT(db->objectCursor().page, dbBitmapId);
        vilnor_set_gc_threshold(h, threshold);
        // Larger than the free tail of the last bitmap page, smaller than
        // the space freed in the first one.
        oid_t wide = object({V::string(std::string(900 * 1024, 'w'))});
        EXPECT_LT(db->getPos(wide) & ~dbFlagsMask, 1024u * 1024u);
        EXPECT_EQ(db->isGcDone(), threshold != 0);
        EXPECT_EQ(vt::isLive(db, garbage), threshold == 0);
        verify();
        vilnor_close(h);  // the next case starts from a new file
        std::filesystem::remove(dir + "/db");
        open();
    }
}

// An allocation inside a store of a committed object that nothing reaches
// finds a collection due. Collecting there would free the object under the
// store and leave its oid both live and on the free chain.
TEST_F(GcTest, AutomaticCollectionWaitsForTheStoreThatTriggeredIt) {
    oid_t r = object({});
    vilnor_set_root_object(h, r);
    oid_t lost = object({V::integer(1)});
    oid_t garbage = object({V::integer(2)});
    commit();
    vilnor_set_gc_threshold(h, db->getAllocatedDelta() + 1);
    vt::store(h, lost, "Node", {V::integer(3)});
    EXPECT_TRUE(db->isGcDone());
    EXPECT_TRUE(vt::isLive(db, lost));
    EXPECT_FALSE(vt::isLive(db, garbage));
    verify();
    EXPECT_NE(vilnor_allocate_object(h), lost);
    EXPECT_EQ(vt::load(h, lost), std::vector<V>{V::integer(3)});
    commit();
}

// ---------------------------------------------------------------------------
// Damaged data is skipped while marking.

TEST_F(GcTest, DamagedRecordsAreSkippedNotFollowed) {
    oid_t kept = object({V::integer(1)});
    oid_t beforeDamage = object({V::integer(2)});
    oid_t bigSize = object({V::integer(3)});  // reachable
    oid_t bigUnreachable = object({V::integer(5)});
    oid_t victim = object({V::integer(4)});
    // References to oids never handed out, to reserved and bitmap oids,
    // and a string whose length runs past the record hiding a reference.
    oid_t r = object({V::ref(kept), V::ref(4000000000u), V::ref(1), V::ref(5), V::ref(beforeDamage), V::ref(bigSize),
                      V::string("abcd"), V::ref(victim)});
    vilnor_set_root_object(h, r);
    vilnor_commit(h);  // (the verifier would rightly reject these references)
    // Patch the committed bytes: the string's short length 4 becomes 31, so
    // the scan stops at the end of the record and never sees victim; the
    // record of bigSize claims to be larger than the file.
    vt::patchCommitted(db, r, [](byte* rec, uint32_t size) {
        for (uint32_t i = 8; i + 5 <= size; i++) {
            if (rec[i] == ((4 << 3) | 5) && memcmp(rec + i + 1, "abcd", 4) == 0) rec[i] = (31 << 3) | 5;
        }
    });
    for (oid_t o : {bigSize, bigUnreachable}) {
        vt::patchCommitted(db, o, [](byte* rec, uint32_t) {
            uint32_t huge = 0x7ffffff0;
            memcpy(rec + 4, &huge, 4);
        });
    }
    vilnor_gc(h);
    EXPECT_TRUE(vt::reportedErrors().empty());
    EXPECT_TRUE(vt::isLive(db, kept));
    EXPECT_TRUE(vt::isLive(db, beforeDamage));
    EXPECT_FALSE(vt::isLive(db, victim));
    // Reachable or not, a record with an impossible size is left alone.
    EXPECT_TRUE(vt::isLive(db, bigSize));
    EXPECT_TRUE(vt::isLive(db, bigUnreachable));
}

}  // namespace
