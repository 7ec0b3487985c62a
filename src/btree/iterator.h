// dbIndexIterator: walks the items of an index between two optional bounds,
// ascending or descending, one oid per call.
//
// It keeps its place as the path of page oids and positions from the root
// to the current leaf and holds no page fixed between calls. It reads the
// items of the current leaf from a copy taken when it enters the leaf, so a
// step costs no pool lookup while nothing changes. Once the pool's change
// count says that a page may have changed since, the next step finds its
// place again from the index record, just past the item it returned last
// (by key, and among equal keys by oid), and never follows a page reference
// of the old path that the change may have freed; see findPlace in
// iterator.cpp. String bounds are the host's bytes, which must stay valid
// until the iterator is freed. Its operations are called with the database
// lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "btree/btree.h"
#include "btree/page.h"

// Items behind its place an iterator keeps from the leaves it left (tail).
constexpr int dbIteratorTailSize = 32;

class dbIndexIterator {
public:
    // An iterator over the index rec describes (index its oid), in out;
    // refused for a key type that differs from the index's while a bound is
    // given, or a NaN real bound.
    static dbRefusal create(dbDatabase* db, oid_t index, const dbIndexRecord& rec, int keyType, const dbKeyBound& low,
                            const dbKeyBound& high, bool ascending, std::unique_ptr<dbIndexIterator>& out);

    // The next oid, 0 when the range is exhausted; the end is final once
    // returned. An index that is no longer an index of the iterator's key
    // type (dropped) is reported as class 4 and ends the walk.
    oid_t next();
    // next() under the shared hold, for a step inside the copy of the leaf
    // while the pool's change count has not moved: true with the oid, or
    // false when the step must take next() under the exclusive hold.
    bool stepInLeaf(oid_t& oid);

    // The key of the item next() returned last, copied out of its page so
    // that it stays readable while no page is fixed; null before the first
    // item and after the end. Valid until the next call of next().
    const byte* lastKey(uint32_t& size) const {
        size = keySize[keyCur];
        return hasLastKey ? keyBytes[keyCur] : nullptr;
    }
    void forgetLastKey() { hasLastKey = false; }
    int indexKeyType() const { return keyType; }

    dbDatabase* database() const { return db; }
    bool exhausted() const { return finished; }
    int levels() const { return height; }

private:
    template <class K>
    friend struct dbIteratorWalk;

    dbIndexIterator() = default;

    dbDatabase* db = nullptr;
    oid_t index = 0;
    bool unique = false;
    int height = 0;
    int keyType = 0;
    // Valid stack entries; 0 = no more items, but until next() has returned
    // the end, the stacks still lead to the copied leaf and its position
    // lies just past the last item, so that a change can bring more.
    int depth = 0;
    bool finished = false;  // next() returned the end, or the index was empty
    int end = 0;            // nItems of the current leaf (ascending walks)
    byte lowValue[8] = {};
    byte highValue[8] = {};
    const byte* lowPtr = nullptr;
    const byte* highPtr = nullptr;
    uint32_t lowSize = 0;
    uint32_t highSize = 0;
    bool lowInclusive = true;
    bool highInclusive = true;
    bool ascending = true;
    // Pages entered since the walk last found its place: a sound tree
    // enters each of its pages once, fewer than there are oids.
    uint32_t pagesLeft = 0;
    oid_t pageStack[dbMaxTreeHeight];
    int posStack[dbMaxTreeHeight];
    bool hasLastKey = false;
    // The item returned last, where the walk goes on from after a change:
    // its key (keyBytes[keyCur]) and oid. A step writes the key of its item
    // into the other buffer and switches only once it succeeds.
    bool returned = false;
    oid_t lastOid = 0;
    int keyCur = 0;
    uint32_t keySize[2] = {};
    byte keyBytes[2][dbMaxKeyLength];
    // The last items behind the walk in the leaves it left, of one key,
    // nearest first: they mark its place when a change removed those of the
    // leaf it stands in.
    int nTail = 0;
    oid_t tail[dbIteratorTailSize];
    // What lies behind the current leaf is known as of the last step: the
    // tail and what tailBounded says, or with no tail, that no item behind
    // it has the key of an item the walk returns from this leaf (a descent
    // by key put it there).
    bool behindKnown = false;
    bool tailBounded = false;  // an item of another key lies behind the tail
    uint32_t tailKeySize = 0;
    byte tailKey[dbMaxKeyLength];
    // A step failed part way: the path and the copy may not match, and the
    // next call finds its place from the last item alone.
    bool lost = false;
    // The current leaf as it was checked, and the pool's change count, the
    // transaction state and the number of commits then.
    uint64_t leafChanges = 0;
    dbDatabase::State seenState = dbDatabase::State::closed;
    uint64_t seenCommits = 0;
    alignas(8) byte leaf[dbPageSize];
};
