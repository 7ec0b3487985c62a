// Insert and remove on pages of scalar keys (oid, bool, int, long, real).
#include "btree/ops.h"

// Looks up, inserts and removes items on B-tree pages of fixed-size keys, recursing from the given
// page down to the leaves at height 1. An internal page with n keys has n + 1 children, and key j
// is the upper bound of child j, so equal keys can run on into later children. Structural changes
// travel back up as result codes: after dbTreeOverflow the parent inserts the separator that the
// split left in item, and after dbTreeUnderflow it calls handleUnderflow for the child.
template <class T>
bool dbScalarTree<T>::findFirst(dbDatabase* db, dbPageBudget& budget, oid_t pageOid, T key, int height, oid_t& leaf,
                                int& pos) {
    budget.visit(pageOid, height);
    dbPageGuard pg = db->fixPage(pageOid);
    const byte* p = pg.get();
    int n = Page::checkedCount(db, p, height > 1);
    int r = Page::lowerBound(p, n, key);
    if (height == 1) {
        if (r < n && Page::keys(p)[r] == key) {
            leaf = pageOid;
            pos = r;
            return true;
        }
        return false;
    }
    // Equal keys continue into the next child only while the bound equals the key.
    for (int j = r;; j++) {
        if (findFirst(db, budget, Page::oidAt(p, j), key, height - 1, leaf, pos)) return true;
        if (j == n || !(Page::keys(p)[j] == key)) return false;
    }
}

// Descends first, then adds one item to this page on the way back: the new item on a leaf, or the
// separator of a child that split. boundIsKey tells that the key bounding this page from above
// equals the inserted key.
template <class T>
int dbScalarTree<T>::insert(dbInsertOp& op, oid_t pageOid, dbKeyItem& item, int height, bool boundIsKey) {
    dbDatabase* db = op.db;
    T key = Page::keyOf(item);
    int n, r;
    {
        op.budget.visit(pageOid, height);
        dbPageGuard pg = db->fixPage(pageOid);
        const byte* p = pg.get();
        n = Page::checkedCount(db, p, height > 1);
        r = Page::lowerBound(p, n, key);
        if (height > 1) {
            oid_t child = Page::oidAt(p, r);
            bool eq = r < n ? Page::keys(p)[r] == key : boundIsKey;
            // The page is not held during the descent. r and n are used again afterwards, which
            // works because the recursion changes only pages below this one.
            pg.release();
            int res = insert(op, child, item, height - 1, eq);
            if (res != dbTreeOverflow) return res;
            key = Page::keyOf(item);  // the separator of the split child
            n += 1;                   // now counts the children, the separator goes in front of child r
        } else if (r < n && Page::keys(p)[r] == key) {
            if (op.replace) {
                pg.release();
                dbWriteView view;
                Page::oidAt(db->updatePage(view, pageOid), r) = item.oid;
                return dbTreeDone;
            }
            if (op.unique) return dbTreeDuplicate;
        } else if (r == n && boundIsKey && (op.unique || op.replace) && !op.lookupDone) {
            // Every key here is smaller but the bound above equals the key, so an equal item may
            // start the next leaf, which this descent does not read. A unique or replacing insert
            // goes on only with lookupDone set.
            return dbLookupNeeded;
        }
    }
    dbWriteView view;
    byte* p = db->updatePage(view, pageOid);
    const int max = Page::capacity;
    // For an internal page n now counts children, so the page splits at max children, when it has
    // max - 1 keys.
    if (n < max) {
        Page::moveItems(p, r + 1, p, r, n - r);
        Page::keys(p)[r] = key;
        Page::oidAt(p, r) = item.oid;
        Page::count(p) += 1;
        return dbTreeDone;
    }
    dbAssert(n == max, "btree");
    // Split: the new page takes the lower m of the max + 1 items.
    const int m = max / 2;
    oid_t newOid = db->allocatePage();
    dbPageGuard np = db->fixPageForWrite(newOid);
    byte* q = np.get();
    std::memset(q, 0, dbPageSize);
    // With max = 4 and m = 2, r = 1 puts old item 0 and the new item on the new page and keeps old
    // items 1 to 3. With r = 3 the new page gets old items 0 and 1, and old item 2, the new item
    // and old item 3 stay.
    if (r < m) {
        Page::moveItems(q, 0, p, 0, r);
        Page::keys(q)[r] = key;
        Page::oidAt(q, r) = item.oid;
        Page::moveItems(q, r + 1, p, r, m - 1 - r);
        Page::moveItems(p, 0, p, m - 1, max - m + 1);
    } else {
        Page::moveItems(q, 0, p, 0, m);
        Page::moveItems(p, 0, p, m, r - m);
        Page::keys(p)[r - m] = key;
        Page::oidAt(p, r - m) = item.oid;
        Page::moveItems(p, r - m + 1, p, r, max - r);
    }
    if (height > 1) {
        // The items are children here: m of them need only m - 1 keys, and the key left over in
        // slot m - 1 moves up to the parent.
        Page::count(q) = m - 1;
        Page::count(p) = max - m;
    } else {
        Page::count(q) = m;
        Page::count(p) = max - m + 1;
    }
    // The separator is the new page's last key (its spare slot on an internal page).
    Page::setKey(item, Page::keys(q)[m - 1]);
    item.oid = newOid;
    return dbTreeOverflow;
}

template <class T>
int dbScalarTree<T>::remove(dbDatabase* db, dbPageBudget& budget, oid_t pageOid, T key, oid_t obj, int height) {
    budget.visit(pageOid, height);
    dbPageGuard pg = db->fixPage(pageOid);
    const byte* p = pg.get();
    int n = Page::checkedCount(db, p, height > 1);
    int r = Page::lowerBound(p, n, key);
    if (height == 1) {
        for (int j = r; j < n && Page::keys(p)[j] == key; j++) {
            // An obj of 0 matches any oid, so the first item with the key goes.
            if (obj != 0 && Page::oidAt(p, j) != obj) continue;
            pg.release();
            dbWriteView view;
            byte* w = db->updatePage(view, pageOid);
            Page::moveItems(w, j, w, j + 1, n - j - 1);
            Page::count(w) = n - 1;
            return (n - 1) * Page::itemSize < dbUnderflowLimit ? dbTreeUnderflow : dbTreeDone;
        }
        return dbTreeNotFound;
    }
    for (int j = r;; j++) {
        int res = remove(db, budget, Page::oidAt(p, j), key, obj, height - 1);
        if (res == dbTreeDone) return res;
        if (res == dbTreeUnderflow) {
            pg.release();
            dbWriteView view;
            return handleUnderflow(db, db->updatePage(view, pageOid), j, height - 1);
        }
        // The last child has no key of its own, so j == n must be tested before key j is read.
        if (j == n || !(Page::keys(p)[j] == key)) return dbTreeNotFound;
    }
}

// Repairs child r of the parent page p; height is that of the child. The neighbour b is the right
// one, or the left one when the child a is last. If both fit on one page, b is merged into a and
// freed, otherwise items move from b to even them out.
template <class T>
int dbScalarTree<T>::handleUnderflow(dbDatabase* db, byte* p, int r, int height) {
    const int s = Page::itemSize;
    const int internal = height > 1 ? 1 : 0;
    const int pn = Page::checkedCount(db, p, true);
    const oid_t aOid = Page::oidAt(p, r);
    // An internal page without keys, or a neighbour that is the page itself, is damage.
    if (pn == 0 || r > pn || Page::oidAt(p, r < pn ? r + 1 : r - 1) == aOid) dbTreeDamaged(db);
    dbCheckTreePageOid(db, Page::oidAt(p, r < pn ? r + 1 : r - 1));
    dbWriteView av;
    byte* a = db->updatePage(av, aOid);
    const int an = Page::checkedCount(db, a, internal);
    const int an1 = an + internal;
    if (r < pn) {
        // Right neighbour.
        const oid_t bOid = Page::oidAt(p, r + 1);
        dbPageGuard bref = db->fixPage(bOid);
        const int bn = Page::checkedCount(db, bref.get(), internal);
        const int bn1 = bn + internal;
        // The separator comes down to bound a's last child, which stops being the last once
        // children of b follow it.
        if (internal) Page::keys(a)[an] = Page::keys(p)[r];
        if ((an1 + bn1) * s > dbPageAreaSize) {
            // With an1 = 3 and bn1 = 8, i is 8 - 11 / 2 = 3, leaving 6 and 5 items.
            int i = bn1 - (an1 + bn1) / 2;
            if (i <= 0) return dbTreeDone;
            bref.release();
            dbWriteView bv;
            byte* b = db->updatePage(bv, bOid);
            Page::moveItems(a, an1, b, 0, i);
            Page::moveItems(b, 0, b, i, bn1 - i);
            // This slot is the last key of a leaf, but on an internal page it lies just past the
            // count and its key only moves up.
            Page::keys(p)[r] = Page::keys(a)[an1 + i - 1];
            Page::count(b) = bn - i;
            Page::count(a) = an + i;
            return dbTreeDone;
        }
        Page::moveItems(a, an1, bref.get(), 0, bn1);
        Page::count(a) = an + bn1;
        bref.release();
        db->freePage(bOid);
        // The parent loses key r and child r + 1; a keeps the bound b had.
        std::memmove(Page::keys(p) + r, Page::keys(p) + r + 1, size_t(pn - r) * sizeof(T));
        Page::moveOids(p, r + 1, p, r + 2, pn - r - 1);
    } else {
        // Left neighbour: a is the last child.
        const oid_t bOid = Page::oidAt(p, r - 1);
        dbPageGuard bref = db->fixPage(bOid);
        const int bn = Page::checkedCount(db, bref.get(), internal);
        const int bn1 = bn + internal;
        if ((an1 + bn1) * s > dbPageAreaSize) {
            int i = bn1 - (an1 + bn1) / 2;
            if (i <= 0) return dbTreeDone;
            bref.release();
            dbWriteView bv;
            byte* b = db->updatePage(bv, bOid);
            Page::moveItems(a, i, a, 0, an1);
            Page::moveItems(a, 0, b, bn1 - i, i);
            // The old separator must be copied down before the next line overwrites it in the
            // parent.
            if (internal) Page::keys(a)[i - 1] = Page::keys(p)[r - 1];
            Page::keys(p)[r - 1] = Page::keys(b)[bn1 - i - 1];
            Page::count(b) = bn - i;
            Page::count(a) = an + i;
            return dbTreeDone;
        }
        Page::moveItems(a, bn1, a, 0, an1);
        Page::moveItems(a, 0, bref.get(), 0, bn1);
        if (internal) Page::keys(a)[bn] = Page::keys(p)[r - 1];
        Page::count(a) = an + bn1;
        bref.release();
        db->freePage(bOid);
        // a moves into b's slot, and the lower count then drops key r - 1 and the old last child.
        Page::oidAt(p, r - 1) = aOid;
    }
    Page::count(p) = pn - 1;
    // With pn - 1 keys the parent still has pn children, and the children are what is measured.
    return pn * s < dbUnderflowLimit ? dbTreeUnderflow : dbTreeDone;
}

// The member templates are defined in this source file, so a further key type needs its own
// instantiation here to link.
template class dbScalarTree<uint32_t>;
template class dbScalarTree<int8_t>;
template class dbScalarTree<int32_t>;
template class dbScalarTree<int64_t>;
template class dbScalarTree<double>;
