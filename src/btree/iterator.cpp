#include "btree/iterator.h"

#include <algorithm>

#include "btree/traits.h"

namespace {

// Items a leaf of any key type holds at most (one-byte keys).
constexpr int dbMaxLeafItems = dbPageAreaSize / 5;

// The oids of one key's items in the copy of the leaf a walk stood in
// before a change, split at the walk's place: those it returned and those
// it had still to return. Sorted, for lookups while the run of the key is
// walked again.
struct dbRunAnchors {
    oid_t behind[dbMaxLeafItems + dbIteratorTailSize];
    oid_t ahead[dbMaxLeafItems];
    int nBehind = 0;
    int nAhead = 0;
    // The copy held an item of another key ahead of the place (or the walk
    // had run out): no item of the key lay ahead beyond the copy. The same
    // behind the place.
    bool nothingAhead = false;
    bool nothingBehind = false;

    enum { other, wasBehind, wasAhead };
    int kind(oid_t oid) const {
        if (std::binary_search(ahead, ahead + nAhead, oid)) return wasAhead;
        if (std::binary_search(behind, behind + nBehind, oid)) return wasBehind;
        return other;
    }
};

}  // namespace

template <class K>
struct dbIteratorWalk {
    using Key = typename K::Key;
    dbIndexIterator& it;

    Key lowKey() const { return K::bound(it.lowPtr, it.lowSize); }
    Key highKey() const { return K::bound(it.highPtr, it.highSize); }
    Key lastKey() const { return K::bound(it.keyBytes[it.keyCur], it.keySize[it.keyCur]); }

    // Adds a page to the path. A damaged tree must not trap the walk: pagesLeft bounds the pushes
    // over the iterator's whole life, and a page already on the path is refused at once.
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
        if (it.ascending) {
            if (it.lowPtr) {
                const Key low = lowKey();
                seek(root, &low, it.lowInclusive);
            } else {
                seek(root, nullptr, true);
            }
        } else if (it.highPtr) {
            const Key high = highKey();
            seek(root, &high, it.highInclusive);
        } else {
            seek(root, nullptr, true);
        }
    }

    // Puts the walk on the first item at or past near in its direction (an
    // item equal to near only when inclusive), or on the first item of the
    // tree without near.
    void seek(oid_t root, const Key* near, bool inclusive) {
        it.depth = 0;
        // Behind the place every key lies beyond near (or nothing lies).
        it.nTail = 0;
        it.behindKnown = true;
        oid_t page = root;
        if (!near) {
            if (!descend(page, 0, it.ascending)) climb();
        } else {
            for (int level = 0;; level++) {
                dbPageGuard pg = it.db->fixPage(page);
                const byte* p = pg.get();
                const bool leafLevel = level == it.height - 1;
                int n = K::checkedCount(it.db, p, !leafLevel);
                // Descending, the place is before the first key past near.
                int pos = K::lowerBound(p, n, *near, it.ascending ? !inclusive : inclusive);
                if (!leafLevel) {
                    push(page, pos);
                    page = K::oidAt(p, pos);
                    continue;
                }
                const byte* leaf = takeLeaf(p);
                pg.release();
                if (it.ascending) {
                    it.end = n;
                    push(page, pos);
                    if (pos >= n) advance(leaf, n - 1);
                } else {
                    push(page, pos > 0 ? pos - 1 : 0);
                    if (pos == 0) advance(leaf, 0);
                }
                break;
            }
        }
        if (it.depth > 0) checkFarBound(it.leaf);
    }

    // Copies the leaf fixed at p, its count checked, for the steps through it.
    const byte* takeLeaf(const byte* p) {
        std::memcpy(it.leaf, p, dbPageSize);
        it.leafChanges = it.db->pageChangeCount();
        it.seenState = it.db->getState();
        it.seenCommits = commits();
        return it.leaf;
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
    // Inline: every step takes it.
    [[gnu::always_inline]] void advance(const byte* leaf, int pos) {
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
        leaveLeaf(leaf, pos);
    }

    // Leaves the top leaf past pos for the next one: out of line, so that
    // a step inside a leaf stays short.
    [[gnu::noinline]] void leaveLeaf(const byte* leaf, int pos) {
        // Its position lies just past it, should the walk end here.
        it.posStack[it.depth - 1] = it.ascending ? pos + 1 : pos - 1;
        keepTail(leaf, pos);
        it.depth -= 1;
        climb();
    }

    // Keeps the items of the leaf being left that end it with one key,
    // nearest first from pos (the last one behind the walk), followed by
    // those kept before when the whole leaf holds their key.
    void keepTail(const byte* leaf, int pos) {
        const int n = dbPageItems(leaf);
        if (pos < 0 || pos >= n) {
            it.nTail = 0;
            it.behindKnown = false;
            return;
        }
        const bool sameKey = it.nTail > 0 && K::compare(leaf, pos, K::bound(it.tailKey, it.tailKeySize)) == 0;
        if (!sameKey) it.tailKeySize = K::copyKey(leaf, pos, it.tailKey);
        const Key k = K::bound(it.tailKey, it.tailKeySize);
        const int step = it.ascending ? -1 : 1;
        oid_t kept[dbIteratorTailSize];
        int m = 0, i = pos;
        for (; i >= 0 && i < n && m < dbIteratorTailSize && K::compare(leaf, i, k) == 0; i += step)
            kept[m++] = K::oidAt(leaf, i);
        const bool wholeLeaf = i < 0 || i >= n;
        bool bounded = !wholeLeaf && m < dbIteratorTailSize;  // stopped at another key
        if (sameKey && wholeLeaf) {
            int before = std::min(it.nTail, dbIteratorTailSize - m);
            std::memmove(it.tail + m, it.tail, sizeof(oid_t) * size_t(before));
            bounded = before == it.nTail && it.behindKnown && it.tailBounded;
            it.nTail = m + before;
        } else {
            it.nTail = m;
        }
        std::memcpy(it.tail, kept, sizeof(oid_t) * size_t(m));
        it.tailBounded = bounded;
        it.behindKnown = true;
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
                // An inner page with n keys has children 0 to n. With n = 3, ascending from child
                // 3 gives q = 4, so the page is left and its parent tried; the walk ends when the
                // path is empty.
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

    [[gnu::always_inline]] void checkFarBound(const byte* leaf) {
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

    // Puts the walk at pos of the copied top leaf of n items, or past the
    // leaf when pos lies one beyond either end.
    void placeAt(int pos, int n) {
        if (it.ascending) it.end = n;
        if (pos >= 0 && pos < n) {
            it.posStack[it.depth - 1] = pos;
            checkFarBound(it.leaf);
        } else {
            advance(it.leaf, it.ascending ? n - 1 : 0);
        }
    }

    // ---- finding the place again after a change --------------------------
    //
    // The place is just past the item returned last (key k, oid X): past
    // every item of a smaller key (ascending), and among the items of key k,
    // which the tree keeps newest first, just past X. An insert puts a new
    // item before all items of its key (behind an ascending walk, ahead of a
    // descending one) and a removal keeps the order of the others, so the
    // items of the copy of the old leaf that are still there mark the place
    // too when X itself was removed. A rollback brings items back where they
    // were: when it took X, X was newer than every item it left, and the
    // place is at the newest end of the run. A unique index goes on with the
    // next key.

    // What the state at the last step tells about the change since.
    struct Since {
        bool copyCurrent;  // the copy and the path are as the last step left them
        bool walkedOut;    // the walk had run past its last item
        bool rolledBack;   // the transaction was rolled back, nothing changed after
    };

    // The tree changed since the last step, or that step failed: finds the
    // place from the index record down, trusting no page of the old path
    // before its parent (or the record) is seen to name it.
    [[gnu::noinline]] void findPlace() {
        const bool copyCurrent = !it.lost;
        const Since since{copyCurrent, copyCurrent && it.depth == 0,
                          it.seenState == dbDatabase::State::changed &&
                              it.db->getState() == dbDatabase::State::unchanged && it.seenCommits == commits()};
        it.lost = true;
        it.pagesLeft = it.db->workingIndexUsed();
        dbIndexRecord rec;
        if (dbRefusal refusal = dbBtree::readIndex(it.db, it.index, rec)) {
            it.db->reportError(dbArgumentError, refusal.message);
            it.depth = 0;  // dropped: reported
            it.lost = false;
            return;
        }
        if (rec.keyType != it.keyType) {
            it.db->reportError(dbArgumentError, "Object is not an index");
            it.depth = 0;
            it.lost = false;
            return;
        }
        if (rec.height == 0) {
            it.depth = 0;  // cleared or emptied: the walk is over
            it.lost = false;
            return;
        }
        if (!it.returned) {
            it.height = int(rec.height);
            start(rec.root);
        } else {
            it.depth = it.height;  // the old path, also when the walk ran out
            if (!(copyCurrent && rec.root == it.pageStack[0] && int(rec.height) == it.height &&
                  placeOnPath(lastKey(), since))) {
                it.height = int(rec.height);
                placeFromRoot(rec.root, lastKey(), since);
            }
        }
        it.lost = false;
    }

    uint64_t commits() const { return it.db->commitsFlushedOnce() + it.db->commitsFlushedTwice(); }

    // The cheap way back: when every page of the old path still names the
    // next one as the child at its position, the old leaf is a leaf of the
    // tree as it is now. True when the place could be told from that leaf.
    bool placeOnPath(const Key& k, const Since& since) {
        const int top = it.height - 1;
        for (int d = 0; d < top; d++) {
            dbPageGuard pg = it.db->fixPage(it.pageStack[d]);
            int n = K::checkedCount(it.db, pg.get(), true);
            int q = it.posStack[d];
            if (q < 0 || q > n || K::oidAt(pg.get(), q) != it.pageStack[d + 1]) return false;
        }
        dbPageGuard pg = it.db->fixPage(it.pageStack[top]);
        const byte* p = pg.get();
        int n = K::checkedCount(it.db, p, false);
        int pos;
        if (!placeInLeaf(p, n, k, since, pos)) return false;
        takeLeaf(p);
        pg.release();
        // The tail still holds items behind the place, but the change may
        // have put others behind the leaf.
        it.behindKnown = false;
        placeAt(pos, n);
        return true;
    }

    // The place in the current leaf p of n items, when p alone tells it;
    // the copy still holds the old leaf.
    bool placeInLeaf(const byte* p, int n, const Key& k, const Since& since, int& pos) {
        // X where the walk left it, the common case of a change elsewhere.
        const int old = it.posStack[it.depth - 1];
        const int hint = it.ascending ? old - 1 : old + 1;
        if (hint >= 0 && hint < n && K::oidAt(p, hint) == it.lastOid && K::compare(p, hint, k) == 0) {
            pos = it.ascending ? hint + 1 : hint - 1;
            return true;
        }
        const int j = K::lowerBound(p, n, k, false), e = K::lowerBound(p, n, k, true);
        if (j == e) {
            // No item of the key: the place lies between two items of the
            // leaf, or where another leaf must tell.
            if (j == 0 || j == n) return false;
            pos = it.ascending ? j : j - 1;
            return true;
        }
        if (it.unique) {
            pos = it.ascending ? e : j - 1;  // past the one item of the key
            return true;
        }
        // X elsewhere among the items of its key.
        int at = -1;
        for (int i = j; at < 0 && i < e; i++) {
            if (K::oidAt(p, i) == it.lastOid) at = i;
        }
        if (at >= 0) {
            pos = it.ascending ? at + 1 : at - 1;
            return true;
        }
        // X was removed or moved away: the item the walk was to return next
        // marks the place when it is still here with the key.
        const byte* copy = it.leaf;
        if (since.rolledBack || old < 0 || old >= dbPageItems(copy) || K::compare(copy, old, k) != 0) return false;
        const oid_t following = K::oidAt(copy, old);
        for (int i = j; i < e; i++) {
            if (K::oidAt(p, i) == following) {
                pos = i;
                return true;
            }
        }
        return false;
    }

    // Descends from the root to the run of key k and walks it to the place.
    void placeFromRoot(oid_t root, const Key& k, const Since& since) {
        if (it.unique) {
            seek(root, &k, false);
            return;
        }
        dbRunAnchors anchors;
        if (since.copyCurrent && !since.rolledBack) takeAnchors(k, anchors);
        anchors.nothingAhead |= since.walkedOut;
        seek(root, &k, true);
        // Items walked so far, and how many up to the last one that was
        // behind the place.
        int walked = 0, pastBehind = -1;
        while (it.depth > 0) {
            const byte* leaf = it.leaf;
            const int q = it.posStack[it.depth - 1];
            if (K::compare(leaf, q, k) != 0) break;  // past the run
            const oid_t oid = K::oidAt(leaf, q);
            if (oid == it.lastOid) {
                advance(leaf, q);
                return;
            }
            const int kind = anchors.kind(oid);
            if (kind == dbRunAnchors::wasAhead) return;
            advance(leaf, q);
            walked++;
            if (kind == dbRunAnchors::wasBehind) pastBehind = walked;
        }
        // Neither X nor an item that was ahead of it is left: the place is
        // just past the last item behind it that is left. With none of those
        // either, the keys the copy held around the run may tell on which
        // side of the place no item of the key lay. Else nothing tells how
        // many of the others the walk had passed: the items gone are taken
        // for the newest of the key, as a rollback's are, and the place for
        // the newest end of the run.
        if (pastBehind < 0) {
            bool pastRun;  // the place is where the walk stopped, past the run
            if (since.rolledBack) pastRun = !it.ascending;
            else if (anchors.nothingAhead && anchors.nothingBehind)
                pastRun = it.ascending;  // all new: ahead descending
            else if (anchors.nothingAhead) pastRun = true;
            else if (anchors.nothingBehind) pastRun = false;
            else pastRun = !it.ascending;
            if (pastRun) return;
        }
        it.pagesLeft = it.db->workingIndexUsed();
        seek(root, &k, true);
        for (int i = 0; i < pastBehind && it.depth > 0; i++) advance(it.leaf, it.posStack[it.depth - 1]);
    }

    // The items of key k in the copy, split at the walk's place.
    void takeAnchors(const Key& k, dbRunAnchors& a) {
        const byte* copy = it.leaf;
        const int n = dbPageItems(copy);
        const int place = it.posStack[it.depth - 1];
        const int j = K::lowerBound(copy, n, k, false), e = K::lowerBound(copy, n, k, true);
        for (int i = j; i < e; i++) {
            const bool ahead = it.ascending ? i >= place : i <= place;
            if (ahead) a.ahead[a.nAhead++] = K::oidAt(copy, i);
            else a.behind[a.nBehind++] = K::oidAt(copy, i);
        }
        a.nothingAhead = it.ascending ? e < n : j > 0;
        a.nothingBehind = it.ascending ? j > 0 : e < n;
        // Behind the copy's leaf: more items of the key behind the place,
        // and whether an item of another key lies behind those.
        const bool tailOfKey = it.nTail > 0 && K::compareKeys(K::bound(it.tailKey, it.tailKeySize), k) == 0;
        if (tailOfKey) {
            for (int i = 0; i < it.nTail; i++) a.behind[a.nBehind++] = it.tail[i];
        }
        if (it.behindKnown) a.nothingBehind |= tailOfKey ? it.tailBounded : true;
        std::sort(a.ahead, a.ahead + a.nAhead);
        std::sort(a.behind, a.behind + a.nBehind);
    }

    // next() for a step inside the copied leaf while nothing changed, for
    // a reader beside other readers: false, with nothing changed, when the
    // step needs more than the copy (a change, the end, another leaf).
    bool stepInLeaf(oid_t& oid) {
        if (it.lost || it.depth == 0 || it.leafChanges != it.db->pageChangeCountForReading()) return false;
        const byte* leaf = it.leaf;
        int pos = it.posStack[it.depth - 1];
        if (it.ascending ? pos + 1 >= it.end : pos - 1 < 0) return false;
        oid = K::oidAt(leaf, pos);
        const int slot = 1 - it.keyCur;
        it.keySize[slot] = K::copyKey(leaf, pos, it.keyBytes[slot]);
        advance(leaf, pos);
        it.keyCur = slot;
        it.lastOid = oid;
        it.returned = true;
        it.hasLastKey = true;
        return true;
    }

    oid_t next() {
        if (it.lost || it.leafChanges != it.db->pageChangeCount()) findPlace();
        if (it.depth == 0) {
            it.finished = true;
            return 0;
        }
        const byte* leaf = it.leaf;
        int pos = it.posStack[it.depth - 1];
        oid_t oid = K::oidAt(leaf, pos);
        const int slot = 1 - it.keyCur;
        it.keySize[slot] = K::copyKey(leaf, pos, it.keyBytes[slot]);
        advance(leaf, pos);
        it.keyCur = slot;
        it.lastOid = oid;
        it.returned = true;
        it.hasLastKey = true;  // only once the call succeeds
        return oid;
    }
};

dbRefusal dbIndexIterator::create(dbDatabase* db, oid_t index, const dbIndexRecord& rec, int keyType,
                                  const dbKeyBound& low, const dbKeyBound& high, bool ascending,
                                  std::unique_ptr<dbIndexIterator>& out) {
    // The bounds of an empty index are not looked at.
    if (rec.height != 0) {
        if (keyType != rec.keyType && (low.data || high.data)) return {"Type of the key doesn't match index type"};
        keyType = rec.keyType;
        if ((low.data && dbIsNaNKey(keyType, low.data)) || (high.data && dbIsNaNKey(keyType, high.data)))
            return {"NaN can not be used as a key"};
    }
    // Not value-initialized: the buffers are written before they are read.
    std::unique_ptr<dbIndexIterator> it(new dbIndexIterator);
    it->db = db;
    it->index = index;
    it->unique = rec.unique != 0;
    it->depth = 0;
    it->keyType = rec.keyType;
    if (rec.height == 0) {
        it->finished = true;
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
    dbIndexIterator& ref = *it;
    dbReportTextDamage(db, [&] {
        dbWithKeyTraits(keyType, [&](auto traits) { dbIteratorWalk<decltype(traits)>{ref}.start(rec.root); });
    });
    out = std::move(it);
    return {};
}

bool dbIndexIterator::stepInLeaf(oid_t& oid) {
    hasLastKey = false;
    if (finished) return false;
    try {
        return dbWithKeyTraits(keyType,
                               [&](auto traits) { return dbIteratorWalk<decltype(traits)>{*this}.stepInLeaf(oid); });
    } catch (...) {
        // A text found damaged: the exclusive way finds the place again and
        // reports it.
        lost = true;
        return false;
    }
}

oid_t dbIndexIterator::next() {
    hasLastKey = false;
    if (finished) return 0;
    try {
        return dbReportTextDamage(db, [&] {
            return dbWithKeyTraits(keyType,
                                   [&](auto traits) { return dbIteratorWalk<decltype(traits)>{*this}.next(); });
        });
    } catch (...) {
        // A walk cut short may leave the path and the copy apart: the next
        // call finds its place from the item returned last.
        lost = true;
        throw;
    }
}
