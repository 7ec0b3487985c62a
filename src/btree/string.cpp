// Insert and remove on pages of string keys: entries with packed texts,
// split and repaired by bytes.
#include <cstdlib>

#include "btree/ops.h"

using SP = dbStringPage;

bool dbStringTree::findFirst(dbDatabase* db, dbPageBudget& budget, oid_t pageOid, const dbKeyItem& key, int height,
                             oid_t& leaf, int& pos) {
    budget.visit(pageOid, height);
    dbPageGuard pg = db->fixPage(pageOid);
    const byte* p = pg.get();
    int n = SP::checkedForReading(db, p, height > 1);
    int r = SP::lowerBound(p, n, key.key, key.size);
    if (height == 1) {
        if (r < n && SP::compare(p, r, key.key, key.size) == 0) {
            leaf = pageOid;
            pos = r;
            return true;
        }
        return false;
    }
    for (int j = r;; j++) {
        if (findFirst(db, budget, SP::entries(p)[j].oid, key, height - 1, leaf, pos)) return true;
        if (j == n || SP::compare(p, j, key.key, key.size) != 0) return false;
    }
}

int dbStringTree::insert(dbInsertOp& op, oid_t pageOid, dbKeyItem& item, int height, bool boundIsKey) {
    dbDatabase* db = op.db;
    int r;
    {
        op.budget.visit(pageOid, height);
        dbPageGuard pg = db->fixPage(pageOid);
        const byte* p = pg.get();
        int n = SP::checkedForReading(db, p, height > 1);
        r = SP::lowerBound(p, n, item.key, item.size);
        if (height > 1) {
            oid_t child = SP::entries(p)[r].oid;
            bool eq = r < n ? SP::compare(p, r, item.key, item.size) == 0 : boundIsKey;
            pg.release();
            int res = insert(op, child, item, height - 1, eq);
            dbAssert(res != dbTreeNotFound, "btree");
            if (res != dbTreeOverflow) return res;
        } else if (r < n && SP::compare(p, r, item.key, item.size) == 0) {
            if (op.replace) {
                pg.release();
                dbWriteView view;
                SP::entries(db->updatePage(view, pageOid))[r].oid = item.oid;
                return dbTreeDone;
            }
            if (op.unique) return dbTreeDuplicate;
        } else if (r == n && boundIsKey && (op.unique || op.replace) && !op.lookupDone) {
            return dbLookupNeeded;
        }
    }
    dbWriteView view;
    byte* p = db->updatePage(view, pageOid);
    if (r > SP::checkedForWriting(db, p, height > 1)) dbTreeDamaged(db);
    return insertEntry(db, p, r, item, height > 1, op.retry);
}

int dbStringTree::insertEntry(dbDatabase* db, byte* p, int r, dbKeyItem& item, bool internal, bool& retry) {
    if (SP::fits(p, internal, 1, item.size)) {
        SP::insertEntry(p, r, item.oid, item.key, item.size, internal);
        SP::changed(db, p);
        return SP::fillResult(p);
    }
    int res = split(db, p, r, item, internal, retry);
    SP::changed(db, p);
    return res;
}

namespace {

// The keyed entries of a page being split, in key order, with the new entry
// (if any) at its position.
struct dbSplitSequence {
    const byte* page;
    const dbKeyItem* item;  // null: split the existing entries only
    int r;
    int n;  // entries in the sequence

    bool isNew(int j) const { return item != nullptr && j == r; }
    int oldIndex(int j) const { return item != nullptr && j > r ? j - 1 : j; }
    uint32_t length(int j) const { return isNew(j) ? item->size : SP::length(page, oldIndex(j)); }
    const byte* text(int j) const { return isNew(j) ? item->key : SP::text(page, oldIndex(j)); }
    oid_t oid(int j) const { return isNew(j) ? item->oid : SP::entries(page)[oldIndex(j)].oid; }
};

// Chooses how many entries go to the new (left) page, balancing the bytes of
// the halves; 0 when no split keeps both halves within the area with a keyed
// entry each.
int chooseSplit(const dbSplitSequence& seq, bool internal) {
    const int n = seq.n;
    int32_t prefix[SP::maxEntries + 2];
    prefix[0] = 0;
    for (int j = 0; j < n; j++) prefix[j + 1] = prefix[j] + int32_t(seq.length(j));
    const int32_t total = prefix[n];
    const int kmax = internal ? n - 2 : n - 1;
    auto left = [&](int k) { return 8 * (k + (internal ? 1 : 0)) + prefix[k]; };
    auto right = [&](int k) {
        return internal ? 8 * (n - k) + total - prefix[k] - int32_t(seq.length(k)) : 8 * (n - k) + total - prefix[k];
    };
    auto imbalance = [&](int k) {
        // The last-child entries of an internal page cancel out.
        return internal ? (8 * k + prefix[k]) - (8 * (n - k - 1) + total - prefix[k] - int32_t(seq.length(k)))
                        : (8 * k + prefix[k]) - (8 * (n - k) + total - prefix[k]);
    };
    auto valid = [&](int k) { return k >= 1 && k <= kmax && left(k) <= dbPageAreaSize && right(k) <= dbPageAreaSize; };
    if (kmax < 1) return 0;
    int k = 1;
    while (k + 1 <= kmax && imbalance(k + 1) < -imbalance(k)) k++;
    if (valid(k)) return k;
    int best = 0;
    for (int j = 1; j <= kmax; j++) {
        if (valid(j) && (best == 0 || std::abs(imbalance(j)) < std::abs(imbalance(best)))) best = j;
    }
    return best;
}

}  // namespace

int dbStringTree::split(dbDatabase* db, byte* p, int r, dbKeyItem& item, bool internal, bool& retry) {
    // The new entry's text must survive the page changes and the rewriting of item.
    dbKeyItem entry;
    entry.assign(item);
    dbSplitSequence seq{p, &entry, r, SP::count(p) + 1};
    int k = chooseSplit(seq, internal);
    if (k == 0) {
        if (internal) {
            // Two keys that cannot share a page: the right page keeps its last
            // child only. Such a page routes every search to that child.
            dbAssert(seq.n == 2, "btree");
            k = 1;
        } else {
            // No split around the new entry fits: split the existing entries
            // (each half a part of a page that fitted) and insert again.
            seq = dbSplitSequence{p, nullptr, 0, SP::count(p)};
            k = chooseSplit(seq, false);
            dbAssert(k > 0, "btree");
            retry = true;
        }
    }
    oid_t newOid = db->allocatePage();
    dbPageGuard np = db->fixPageForWrite(newOid);
    byte* q = np.get();
    std::memset(q, 0, dbPageSize);
    for (int j = 0; j < k; j++) SP::insertEntry(q, j, seq.oid(j), seq.text(j), seq.length(j), false);
    // Leaf: the separator is the new page's last key. Internal: entry k goes
    // up, its child becoming the new page's last child.
    const int sepIndex = internal ? k : k - 1;
    if (internal) SP::entries(q)[k].oid = seq.oid(k);
    dbAssert(SP::usedBytes(q, internal) <= dbPageAreaSize, "btree");
    SP::changed(db, q);
    item.assign(newOid, seq.text(sepIndex), seq.length(sepIndex));

    // The old page drops what went to the new page and up.
    const int taken = internal ? k + 1 : k;
    const bool newTaken = seq.item != nullptr && r < taken;
    SP::compact(p, taken - (newTaken ? 1 : 0), internal);
    if (seq.item != nullptr && !newTaken) {
        dbAssert(SP::fits(p, internal, 1, entry.size), "btree");
        SP::insertEntry(p, r - taken, entry.oid, entry.key, entry.size, internal);
    }
    dbAssert(SP::usedBytes(p, internal) <= dbPageAreaSize, "btree");
    dbAssert(SP::count(q) > 0 && (SP::count(p) > 0 || internal), "btree");
    return dbTreeOverflow;
}

int dbStringTree::remove(dbDatabase* db, dbPageBudget& budget, oid_t pageOid, const dbKeyItem& key, dbKeyItem& out,
                         int height) {
    budget.visit(pageOid, height);
    dbPageGuard pg = db->fixPage(pageOid);
    const byte* p = pg.get();
    int n = SP::checkedForReading(db, p, height > 1);
    int r = SP::lowerBound(p, n, key.key, key.size);
    if (height == 1) {
        for (int j = r; j < n && SP::compare(p, j, key.key, key.size) == 0; j++) {
            if (key.oid != 0 && SP::entries(p)[j].oid != key.oid) continue;
            pg.release();
            dbWriteView view;
            byte* w = db->updatePage(view, pageOid);
            if (j >= SP::checkedForWriting(db, w, false)) dbTreeDamaged(db);
            int res = SP::removeEntry(w, j, false);
            SP::changed(db, w);
            return res;
        }
        return dbTreeNotFound;
    }
    for (int j = r;; j++) {
        const oid_t child = SP::entries(p)[j].oid;
        int res = remove(db, budget, child, key, out, height - 1);
        if (res == dbTreeDone) return res;
        if (n == 0 && (res == dbTreeUnderflow || res == dbEmptySubtree)) {
            // A page routing to one child (keys too long to share it) has no
            // neighbour to repair the child with: an emptied child goes with
            // this page, an underfull one stays and the parent sees this page.
            pg.release();
            if (res == dbTreeUnderflow) {
                if (height > 2) return res;
                dbPageGuard leaf = db->fixPage(child);
                if (SP::checkedCount(db, leaf.get(), false) > 0) return res;
                leaf.release();
                db->freePage(child);
            }
            db->freePage(pageOid);
            return dbEmptySubtree;
        }
        if (res == dbTreeUnderflow || res == dbTreeOverflow || res == dbEmptySubtree) {
            pg.release();
            dbWriteView view;
            byte* w = db->updatePage(view, pageOid);
            if (j > SP::checkedForChange(db, w, true)) dbTreeDamaged(db);
            if (res == dbTreeUnderflow) return handleUnderflow(db, w, j, height - 1, out);
            if (res == dbEmptySubtree) {
                // Drop the freed child with the key bounding it; for the last
                // child the previous one takes its place.
                dbStrEntry* e = SP::entries(w);
                if (j == n) {
                    e[n].oid = e[n - 1].oid;
                    return SP::removeEntry(w, n - 1, true);
                }
                return SP::removeEntry(w, j, true);
            }
            bool retry = false;
            return insertEntry(db, w, j, out, true, retry);
        }
        if (j == n || SP::compare(p, j, key.key, key.size) != 0) return dbTreeNotFound;
    }
}

int dbStringTree::handleUnderflow(dbDatabase* db, byte* p, int r, int height, dbKeyItem& out) {
    const bool internal = height > 1;
    const int in = internal ? 1 : 0;
    dbStrEntry* pe = SP::entries(p);
    const int pn = SP::count(p);
    dbAssert(pn > 0, "btree");
    const oid_t aOid = pe[r].oid;
    const bool right = r < pn;
    const oid_t bOid = pe[right ? r + 1 : r - 1].oid;
    if (bOid == aOid) dbTreeDamaged(db);  // a neighbour that is the page itself
    dbCheckTreePageOid(db, bOid);
    dbWriteView av;
    byte* a = db->updatePage(av, aOid);
    dbStrEntry* ea = SP::entries(a);
    const int sepIndex = right ? r : r - 1;
    const byte* sep = SP::text(p, sepIndex);
    const uint32_t sepLen = SP::length(p, sepIndex);
    dbPageGuard bref = db->fixPage(bOid);
    const int an = SP::checkedForChange(db, a, internal);
    const int bn = SP::checkedForChange(db, bref.get(), internal);

    size_t combined = size_t(SP::size(a)) + SP::size(bref.get()) + 8 * size_t(an + bn) + (internal ? sepLen + 16 : 0);
    if (combined <= size_t(dbPageAreaSize)) {
        const byte* b = bref.get();
        if (right) {
            if (internal) SP::insertEntry(a, an, ea[an].oid, sep, sepLen, true);
            SP::copyEntries(a, SP::count(a), b, 0, bn, internal);
            if (internal) ea[SP::count(a)].oid = SP::entries(b)[bn].oid;
        } else {
            if (internal) SP::insertEntry(a, 0, SP::entries(b)[bn].oid, sep, sepLen, true);
            SP::copyEntries(a, 0, b, 0, bn, internal);
        }
        bref.release();
        db->freePage(bOid);
        if (right) pe[r + 1].oid = aOid;
        return SP::removeEntry(p, sepIndex, true);
    }

    // Redistribute: move i entries of b across the boundary, the i that
    // brings the used bytes of the two pages closest (ties move fewer).
    const byte* b = bref.get();
    auto lenFromBoundary = [&](int t) { return int32_t(SP::length(b, right ? t : bn - 1 - t)); };
    int32_t gainedPrefix = 0;  // texts of the first i moved entries
    auto gainA = [&](int32_t prefixI, int32_t prefixIm1) { return internal ? int32_t(sepLen) + prefixIm1 : prefixI; };
    const int32_t d0 = (8 * an + SP::size(a)) - (8 * bn + SP::size(b));
    int32_t prev = d0, cur = d0;
    int32_t prefixPrev = 0;
    int i = 0;
    while (i < bn - 1) {
        int32_t prefixNext = gainedPrefix + lenFromBoundary(i);
        int next = i + 1;
        cur = d0 + 16 * next + gainA(prefixNext, gainedPrefix) + prefixNext;
        prefixPrev = gainedPrefix;
        gainedPrefix = prefixNext;
        i = next;
        if (cur >= 0) break;
        prev = cur;
    }
    if (i > 0 && cur >= 0 && cur >= -prev) {
        i -= 1;
        gainedPrefix = prefixPrev;
    }
    // a must still fit; with fewer entries it always does, since it ends
    // below b, which only shrinks.
    while (i > 0) {
        int32_t prefixIm1 = i >= 2 ? gainedPrefix - lenFromBoundary(i - 1) : 0;
        int32_t aBytes = 8 * (an + i + in) + SP::size(a) + gainA(gainedPrefix, prefixIm1);
        if (aBytes <= dbPageAreaSize) break;
        gainedPrefix -= lenFromBoundary(i - 1);
        i -= 1;
    }
    if (i == 0) return dbTreeDone;

    bref.release();
    dbWriteView bv;
    byte* bw = db->updatePage(bv, bOid);
    dbStrEntry* eb = SP::entries(bw);
    oid_t leftOid;
    if (right) {
        if (internal) {
            SP::insertEntry(a, an, ea[an].oid, sep, sepLen, true);
            SP::copyEntries(a, an + 1, bw, 0, i - 1, true);
            ea[SP::count(a)].oid = eb[i - 1].oid;
            out.assign(0, SP::text(bw, i - 1), SP::length(bw, i - 1));
        } else {
            SP::copyEntries(a, an, bw, 0, i, false);
            out.assign(0, SP::text(a, an + i - 1), SP::length(a, an + i - 1));
        }
        SP::compact(bw, i, internal);
        leftOid = aOid;
    } else {
        if (internal) {
            SP::insertEntry(a, 0, eb[bn].oid, sep, sepLen, true);
            SP::copyEntries(a, 0, bw, bn - i + 1, i - 1, true);
            out.assign(0, SP::text(bw, bn - i), SP::length(bw, bn - i));
        } else {
            SP::copyEntries(a, 0, bw, bn - i, i, false);
            out.assign(0, SP::text(bw, bn - i - 1), SP::length(bw, bn - i - 1));
        }
        SP::compact(bw, -i, internal);
        leftOid = bOid;
    }
    dbAssert(SP::count(a) > 0 && SP::count(bw) > 0, "btree");
    dbAssert(SP::usedBytes(a, internal) <= dbPageAreaSize, "btree");
    // The parent's separator is replaced; a longer one can split the parent.
    out.oid = leftOid;
    SP::removeEntry(p, sepIndex, true);
    bool retry = false;
    return insertEntry(db, p, sepIndex, out, true, retry);
}
