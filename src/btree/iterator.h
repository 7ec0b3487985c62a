// dbIndexIterator: walks the items of an index between two optional bounds,
// ascending or descending, one oid per call.
//
// It keeps its place as the path of page oids and positions from the root
// to the current leaf (stacks sized to the tree height at creation) and holds
// no page fixed between calls. It reads the items of the current leaf from a
// copy taken when it enters the leaf, so a step costs no pool lookup; the copy
// is taken again when the pool's change count says that a page may have
// changed since. String bounds are the host's bytes, which must
// stay valid until the iterator is freed. The iterator is valid until the
// index changes or the transaction ends. Its operations are called with the
// database lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "btree/btree.h"

class dbIndexIterator {
public:
    // An iterator over the index rec describes, in out; refused for a key
    // type that differs from the index's while a bound is given, or a NaN
    // real bound.
    static dbRefusal create(dbDatabase* db, const dbIndexRecord& rec, int keyType, const dbKeyBound& low,
                            const dbKeyBound& high, bool ascending, std::unique_ptr<dbIndexIterator>& out);

    // The next oid, 0 when the range is exhausted.
    oid_t next();

    // The key of the item next() returned last, copied out of its page so
    // that it stays readable while no page is fixed; null before the first
    // item and after the end. Valid until the next call of next().
    const byte* lastKey(uint32_t& size) const {
        size = lastKeySize;
        return hasLastKey ? lastKeyBytes : nullptr;
    }
    void forgetLastKey() { hasLastKey = false; }
    int indexKeyType() const { return keyType; }

    dbDatabase* database() const { return db; }
    bool exhausted() const { return depth == 0; }
    int levels() const { return height; }

private:
    template <class K>
    friend struct dbIteratorWalk;

    dbIndexIterator() = default;

    dbDatabase* db = nullptr;
    int height = 0;
    int keyType = 0;
    int depth = 0;  // valid stack entries; 0 = no more items
    int end = 0;    // nItems of the current leaf (ascending walks)
    byte lowValue[8] = {};
    byte highValue[8] = {};
    const byte* lowPtr = nullptr;
    const byte* highPtr = nullptr;
    uint32_t lowSize = 0;
    uint32_t highSize = 0;
    bool lowInclusive = true;
    bool highInclusive = true;
    bool ascending = true;
    // Pages entered over the iterator's life: a sound tree enters each of
    // its pages once, fewer than there are oids.
    uint32_t pagesLeft = 0;
    std::unique_ptr<oid_t[]> pageStack;
    std::unique_ptr<int[]> posStack;
    bool hasLastKey = false;
    uint32_t lastKeySize = 0;
    byte lastKeyBytes[dbMaxKeyLength];
    // The current leaf as it was checked, and the pool's change count then.
    bool haveLeaf = false;
    uint64_t leafChanges = 0;
    alignas(8) byte leaf[dbPageSize];
};
