#include "btree/iterator.h"

#include "btree/traits.h"

template <class K>
struct dbIteratorWalk {
    using Key = typename K::Key;
    dbIndexIterator& it;

    Key lowKey() const { return K::bound(it.lowPtr, it.lowSize); }
    Key highKey() const { return K::bound(it.highPtr, it.highSize); }

    void push(oid_t page, int pos) {
        dbAssert(it.depth < it.height, "btree");
        dbCheckTreePageOid(it.db, page);
        if (it.pagesLeft == 0) dbTreeDamaged(it.db);
        it.pagesLeft--;
        for (int i = 0; i < it.depth; i++) {
            if (it.pageStack[i] == page) dbTreeDamaged(it.db);  // its own ancestor
        }
        it.pageStack[it.depth] = page;
        it.posStack[it.depth] = pos;
        it.depth += 1;
    }

    void start(oid_t root) {
        oid_t page = root;
        if (it.ascending) {
            if (it.lowPtr) {
                const Key low = lowKey();
                for (int level = 0;; level++) {
                    dbPageGuard pg = it.db->fixPage(page);
                    const byte* p = pg.get();
                    int n = K::checkedCount(it.db, p, level < it.height - 1);
                    int pos = K::lowerBound(p, n, low, !it.lowInclusive);
                    push(page, pos);
                    if (level == it.height - 1) {
                        it.end = n;
                        const byte* leaf = takeLeaf(p);
                        if (pos >= n) advance(leaf, n - 1);
                        break;
                    }
                    page = K::oidAt(p, pos);
                }
            } else if (!descend(page, 0, true)) {
                climb();
            }
        } else {
            if (it.highPtr) {
                const Key high = highKey();
                for (int level = 0;; level++) {
                    dbPageGuard pg = it.db->fixPage(page);
                    const byte* p = pg.get();
                    int n = K::checkedCount(it.db, p, level < it.height - 1);
                    int pos = K::lowerBound(p, n, high, it.highInclusive);
                    if (level == it.height - 1) {
                        push(page, pos > 0 ? pos - 1 : 0);
                        const byte* leaf = takeLeaf(p);
                        if (pos == 0) advance(leaf, 0);
                        break;
                    }
                    push(page, pos);
                    page = K::oidAt(p, pos);
                }
            } else if (!descend(page, 0, false)) {
                climb();
            }
        }
        if (it.depth > 0) checkFarBound(it.leaf);
    }

    // Copies the leaf fixed at p, its count checked, for the steps through it.
    const byte* takeLeaf(const byte* p) {
        std::memcpy(it.leaf, p, dbPageSize);
        it.leafChanges = it.db->pageChangeCount();
        it.haveLeaf = true;
        return it.leaf;
    }

    // A page may have changed since the copy of the leaf was taken: takes it
    // again and keeps the place inside what the leaf holds now.
    void retakeLeaf() {
        it.haveLeaf = false;
        int n;
        {
            dbPageGuard pg = it.db->fixPage(it.pageStack[it.depth - 1]);
            n = K::checkedCount(it.db, pg.get(), false);
            takeLeaf(pg.get());
        }
        int& pos = it.posStack[it.depth - 1];
        if (it.ascending) it.end = n;
        if (pos >= n && !it.ascending && n > 0) pos = n - 1;
        if (pos < n) {
            checkFarBound(it.leaf);
            return;
        }
        it.depth -= 1;  // leave the leaf
        climb();
    }

    // Pushes the path from page (at level) down to a leaf along first or
    // last children. False when the leaf reached is empty.
    bool descend(oid_t page, int level, bool first) {
        for (;; level++) {
            dbPageGuard pg = it.db->fixPage(page);
            const byte* p = pg.get();
            int n = K::checkedCount(it.db, p, level < it.height - 1);
            if (level == it.height - 1) {
                if (first) it.end = n;
                push(page, first ? 0 : n - 1);
                takeLeaf(p);
                if (n > 0) return true;
                it.depth -= 1;
                return false;
            }
            int pos = first ? 0 : n;
            push(page, pos);
            page = K::oidAt(p, pos);
        }
    }

    // Moves past the item at position pos of the top leaf (leaf = its bytes).
    void advance(const byte* leaf, int pos) {
        if (it.ascending) {
            if (pos + 1 < it.end) {
                it.posStack[it.depth - 1] = pos + 1;
                checkFarBound(leaf);
                return;
            }
        } else if (pos - 1 >= 0) {
            it.posStack[it.depth - 1] = pos - 1;
            checkFarBound(leaf);
            return;
        }
        it.depth -= 1;  // leave the leaf
        climb();
    }

    // Climbs from the level on top to the next (previous) leaf.
    void climb() {
        while (it.depth > 0) {
            int top = it.depth - 1;
            oid_t child;
            {
                dbPageGuard pg = it.db->fixPage(it.pageStack[top]);
                const byte* p = pg.get();
                int n = K::checkedCount(it.db, p, true);
                int q = it.posStack[top] + (it.ascending ? 1 : -1);
                if (q < 0 || q > n) {
                    it.depth -= 1;
                    continue;
                }
                it.posStack[top] = q;
                child = K::oidAt(p, q);
            }
            if (descend(child, top + 1, it.ascending)) {
                checkFarBound(it.leaf);
                return;
            }
            // An empty leaf: go on climbing from its parent.
            it.depth = top + 1;
        }
    }

    void checkFarBound(const byte* leaf) {
        int pos = it.posStack[it.depth - 1];
        if (it.ascending) {
            if (!it.highPtr) return;
            int c = K::compare(leaf, pos, highKey());
            if (c > 0 || (c == 0 && !it.highInclusive)) it.depth = 0;
        } else {
            if (!it.lowPtr) return;
            int c = K::compare(leaf, pos, lowKey());
            if (c < 0 || (c == 0 && !it.lowInclusive)) it.depth = 0;
        }
    }

    oid_t next() {
        if (it.depth == 0) return 0;
        if (!it.haveLeaf || it.leafChanges != it.db->pageChangeCount()) {
            retakeLeaf();
            if (it.depth == 0) return 0;
        }
        const byte* leaf = it.leaf;
        int pos = it.posStack[it.depth - 1];
        oid_t oid = K::oidAt(leaf, pos);
        it.lastKeySize = K::copyKey(leaf, pos, it.lastKeyBytes);
        advance(leaf, pos);
        it.hasLastKey = true;  // only once the call succeeds
        return oid;
    }
};

dbRefusal dbIndexIterator::create(dbDatabase* db, const dbIndexRecord& rec, int keyType, const dbKeyBound& low,
                                  const dbKeyBound& high, bool ascending, std::unique_ptr<dbIndexIterator>& out) {
    // The bounds of an empty index are not looked at.
    if (rec.height != 0) {
        if (keyType != rec.keyType && (low.data || high.data)) return {"Type of the key doesn't match index type"};
        keyType = rec.keyType;
        if ((low.data && dbIsNaNKey(keyType, low.data)) || (high.data && dbIsNaNKey(keyType, high.data)))
            return {"NaN can not be used as a key"};
    }
    std::unique_ptr<dbIndexIterator> it(new dbIndexIterator());
    it->db = db;
    it->depth = 0;
    it->keyType = rec.keyType;
    if (rec.height == 0) {
        out = std::move(it);
        return {};
    }
    keyType = rec.keyType;
    it->height = int(rec.height);
    it->keyType = keyType;
    it->ascending = ascending;
    it->lowInclusive = low.inclusive;
    it->highInclusive = high.inclusive;
    it->lowSize = low.size;
    it->highSize = high.size;
    if (keyType == dbStringType) {
        it->lowPtr = static_cast<const byte*>(low.data);
        it->highPtr = static_cast<const byte*>(high.data);
    } else {
        uint32_t w = dbScalarKeyWidth[keyType];
        if (low.data) {
            std::memcpy(it->lowValue, low.data, w);
            it->lowPtr = it->lowValue;
        }
        if (high.data) {
            std::memcpy(it->highValue, high.data, w);
            it->highPtr = it->highValue;
        }
    }
    it->pagesLeft = db->workingIndexUsed();
    it->pageStack.reset(new oid_t[it->height]);
    it->posStack.reset(new int[it->height]);
    dbIndexIterator& ref = *it;
    dbReportTextDamage(db, [&] {
        dbWithKeyTraits(keyType, [&](auto traits) { dbIteratorWalk<decltype(traits)>{ref}.start(rec.root); });
    });
    out = std::move(it);
    return {};
}

oid_t dbIndexIterator::next() {
    hasLastKey = false;
    if (depth == 0) return 0;
    try {
        return dbReportTextDamage(db, [&] {
            return dbWithKeyTraits(keyType,
                                   [&](auto traits) { return dbIteratorWalk<decltype(traits)>{*this}.next(); });
        });
    } catch (...) {
        // A walk cut short may leave a page other than the copied leaf on
        // top of the path: the next call reads it anew.
        haveLeaf = false;
        throw;
    }
}
