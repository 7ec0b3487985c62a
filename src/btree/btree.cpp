// Index lifecycle and the front of insert and remove: root creation,
// growth and shrinking.
#include "btree/btree.h"

#include "btree/ops.h"

// Keeps an index's record and its tree in step. The root oid and the height live in the record and
// are zero together for an empty index, as create leaves it. insert and remove copy the record,
// run the string or scalar tree code from its root, and turn the result code into a new root, a
// new height or the caller's bool. They check neither record nor key themselves, so readIndex and
// makeKey must have accepted both first.
oid_t dbBtree::create(dbDatabase* db, int keyType, bool unique) {
    dbIndexRecord rec{dbIndexRecordMarker, sizeof(dbIndexRecord), 0, 0, keyType, 0, unique ? 1u : 0u};
    return db->storeNewObject(&rec);
}

// An empty refusal means rec may be used. A record with root 0 but height 2 is refused just like
// one of another kind or key type.
dbRefusal dbBtree::readIndex(dbDatabase* db, oid_t index, dbIndexRecord& rec) {
    // Every index operation starts here.
    if (db->readRecordOfKind(index, dbIndexRecordMarker, &rec, sizeof rec) && dbIsKeyType(rec.keyType) &&
        (rec.root == 0) == (rec.height == 0)) {
        // Marker, key type and root already fit an index, so a height over the limit is reported
        // as file damage, not as a wrong handle.
        if (rec.height > dbMaxTreeHeight) db->throwError(dbFileError, "Index record is damaged");
        return {};
    }
    return {"Object is not an index"};
}

dbRefusal dbBtree::makeKey(const dbIndexRecord& rec, const void* key, int keyType, int keySize, oid_t obj,
                           dbKeyItem& item) {
    // With rec from readIndex, this match also keeps keyType a valid position in dbScalarKeyWidth
    // below.
    if (keyType != rec.keyType) return {"Type of the key doesn't match index type"};
    item.oid = obj;
    if (keyType == dbStringType) {
        if (keySize < 0 || uint32_t(keySize) > dbMaxKeyLength) return {"Size of string key is too large"};
        if (keySize > 0 && key == nullptr) return {"Key is not specified"};
        item.size = uint32_t(keySize);
        // An empty string may come with a null key, so nothing is copied for it.
        if (keySize > 0) std::memcpy(item.key, key, item.size);
        return {};
    }
    if (key == nullptr) return {"Key is not specified"};
    item.size = dbScalarKeyWidth[keyType];
    std::memcpy(item.key, key, item.size);
    // NaN compares false with every number, itself included, so it would have no place in the key
    // order.
    if (dbIsNaNKey(keyType, item.key)) return {"NaN can not be used as a key"};
    return {};
}

oid_t dbBtree::newRootPage(dbDatabase* db, oid_t oldRoot, int keyType, const dbKeyItem& key) {
    oid_t pageOid = db->allocatePage();
    dbPageGuard pg = db->fixPageForWrite(pageOid);
    byte* p = pg.get();
    std::memset(p, 0, dbPageSize);
    dbPageItems(p) = 1;
    if (keyType == dbStringType) {
        dbStringPage::size(p) = int32_t(key.size);
        // Key bytes sit at the end of the page area: a 5-byte key gets offs dbPageAreaSize - 5.
        uint16_t offs = uint16_t(dbPageAreaSize - key.size);
        dbStringPage::entries(p)[0] = dbStrEntry{key.oid, uint16_t(key.size), offs};
        std::memcpy(p + 8 + offs, key.key, key.size);
        // One key separates two children, so the slot past the last key holds the right one; in a
        // leaf it holds 0.
        dbStringPage::entries(p)[1].oid = oldRoot;
    } else {
        std::memcpy(p + 8, key.key, dbScalarKeyWidth[keyType]);
        dbTreeLayout::setOid(keyType, p, 0, key.oid);
        dbTreeLayout::setOid(keyType, p, 1, oldRoot);
    }
    return pageOid;
}

// A caller's copy of the record does not follow this change; insert updates its own first, because
// it may descend again.
void dbBtree::setRoot(dbDatabase* db, oid_t index, oid_t root, uint32_t height) {
    dbWriteView view;
    auto* rec = reinterpret_cast<dbIndexRecord*>(db->updateObject(view, index));
    rec->root = root;
    rec->height = height;
}

namespace {

int insertInto(dbInsertOp& op, int keyType, oid_t root, dbKeyItem& item, int height) {
    if (keyType == dbStringType) return dbStringTree::insert(op, root, item, height, false);
    return dbWithScalarType(keyType,
                            [&](auto v) { return dbScalarTree<decltype(v)>::insert(op, root, item, height, false); });
}

// The budget is separate from op.budget, so the lookup spends nothing of the descent's. The caller
// uses leaf and pos only on true.
bool findNewest(dbDatabase* db, int keyType, oid_t root, const dbKeyItem& key, int height, oid_t& leaf, int& pos) {
    dbPageBudget budget(db, db->workingIndexUsed());
    if (keyType == dbStringType) return dbStringTree::findFirst(db, budget, root, key, height, leaf, pos);
    return dbWithScalarType(keyType, [&](auto v) {
        using T = decltype(v);
        return dbScalarTree<T>::findFirst(db, budget, root, dbScalarPage<T>::keyOf(key), height, leaf, pos);
    });
}

}  // namespace

bool dbBtree::insert(dbDatabase* db, oid_t index, const dbKeyItem& key, bool replace) {
    dbIndexRecord rec;
    {
        dbReadView view;
        std::memcpy(&rec, db->getObject(view, index), sizeof rec);
    }
    if (rec.root == 0) {
        oid_t root = newRootPage(db, 0, rec.keyType, key);
        setRoot(db, index, root, 1);
        return true;
    }
    dbInsertOp op{db, rec.unique != 0, replace};
    dbKeyItem item;
    // A sound tree takes the item by the second descent after a lookup or a
    // retry; more descents mean damage.
    for (int descents = 0;; descents++) {
        // Descents 0 to 16 may run, 17 in all; one more counts as damage.
        if (descents > 16) dbTreeDamaged(db);
        // A descent can change item, which on overflow carries the key for the new root, so each
        // one starts from the caller's key again.
        item.assign(key);
        op.budget = dbPageBudget(db, db->workingIndexUsed());
        int res = dbReportTextDamage(db, [&] { return insertInto(op, rec.keyType, rec.root, item, int(rec.height)); });
        if (res == dbLookupNeeded) {
            // The equal keys continue past the leaf the descent chose.
            oid_t leaf;
            int pos;
            bool found = dbReportTextDamage(
                db, [&] { return findNewest(db, rec.keyType, rec.root, key, int(rec.height), leaf, pos); });
            if (found) {
                if (!replace) return false;
                dbWriteView view;
                dbTreeLayout::setOid(rec.keyType, db->updatePage(view, leaf), pos, key.oid);
                return true;
            }
            // No equal key was found, so the next descent need not ask for the lookup again.
            op.lookupDone = true;
            continue;
        }
        if (res == dbTreeOverflow) {
            // item now holds the separating key and the oid of the left page; the old root becomes
            // the right child. A tree of height 2 gets height 3.
            oid_t root = newRootPage(db, rec.root, rec.keyType, item);
            rec.root = root;
            rec.height += 1;
            setRoot(db, index, rec.root, rec.height);
        }
        // Tested after the overflow is handled, so that a further descent starts from the new root
        // and its height.
        if (op.retry) {
            op.retry = false;
            continue;
        }
        dbAssert(res != dbTreeNotFound, "btree");
        return res != dbTreeDuplicate;
    }
}

bool dbBtree::remove(dbDatabase* db, oid_t index, const dbKeyItem& key) {
    dbIndexRecord rec;
    {
        dbReadView view;
        std::memcpy(&rec, db->getObject(view, index), sizeof rec);
    }
    if (rec.root == 0) return false;
    dbKeyItem out;
    int res;
    dbPageBudget budget(db, db->workingIndexUsed());
    if (rec.keyType == dbStringType) {
        res = dbReportTextDamage(db,
                                 [&] { return dbStringTree::remove(db, budget, rec.root, key, out, int(rec.height)); });
    } else {
        res = dbWithScalarType(rec.keyType, [&](auto v) {
            using T = decltype(v);
            return dbScalarTree<T>::remove(db, budget, rec.root, dbScalarPage<T>::keyOf(key), key.oid, int(rec.height));
        });
    }
    if (res == dbTreeUnderflow) {
        dbPageGuard pg = db->fixPage(rec.root);
        const byte* p = pg.get();
        // An underfull root may stay while it has a key, for it has no sibling to borrow from or
        // merge with.
        if (dbPageItems(p) == 0) {
            // The root has no keys left: its only child (if any) takes its place.
            oid_t child = 0;
            // Zero keys still leave one child, at position 0. For a leaf root child stays 0 and
            // the height becomes 1 - 1 = 0, the empty index.
            if (rec.height > 1) child = dbTreeLayout::oidAt(rec.keyType, p, 0);
            pg.release();
            // The record names the child before the old root is freed, so it is not left pointing
            // at a freed page.
            setRoot(db, index, child, rec.height - 1);
            db->freePage(rec.root);
        }
    } else if (res == dbEmptySubtree) {
        setRoot(db, index, 0, 0);
    } else if (res == dbTreeOverflow) {
        // A removal can make the tree taller too: the string code hands back in out the key and
        // left page for the new root.
        oid_t root = newRootPage(db, rec.root, rec.keyType, out);
        setRoot(db, index, root, rec.height + 1);
    }
    return res != dbTreeNotFound;
}

namespace {

void freeSubtree(dbDatabase* db, dbPageBudget& budget, oid_t pageOid, int keyType, int height) {
    budget.visit(pageOid, height);
    // Leaves are freed unread: their oids name the indexed objects, which are not the tree's to
    // free.
    if (height > 1) {
        dbPageGuard pg = db->fixPage(pageOid);
        const byte* p = pg.get();
        int n =
            keyType == dbStringType ? dbStringPage::checkedCount(db, p, true) : dbWithScalarType(keyType, [&](auto v) {
                return dbScalarPage<decltype(v)>::checkedCount(db, p, true);
            });
        // n keys have n + 1 children: with n = 3 the loop frees children 3, 2, 1 and 0, all before
        // the page that names them.
        for (int i = n; i >= 0; i--) freeSubtree(db, budget, dbTreeLayout::oidAt(keyType, p, i), keyType, height - 1);
    }
    db->freePage(pageOid);
}

}  // namespace

void dbBtree::freePages(dbDatabase* db, oid_t pageOid, int keyType, int height) {
    // clear and drop pass values from the record without readIndex, so they are checked here
    // before they steer the recursion.
    if (!dbIsKeyType(keyType) || height < 1 || uint32_t(height) > dbMaxTreeHeight) dbTreeDamaged(db);
    dbPageBudget budget(db, db->workingIndexUsed());
    freeSubtree(db, budget, pageOid, keyType, height);
}

void dbBtree::clear(dbDatabase* db, oid_t index) {
    dbWriteView view;
    auto* rec = reinterpret_cast<dbIndexRecord*>(db->updateObject(view, index));
    if (rec->root != 0) {
        freePages(db, rec->root, rec->keyType, int(rec->height));
        // The record and its oid stay, so the next insert finds root 0 and starts a new leaf.
        rec->root = 0;
        rec->height = 0;
    }
}

void dbBtree::drop(dbDatabase* db, oid_t index) {
    // The record goes with its tree, so it is read, not copied: dropping
    // needs no new space beyond the bitmap pages, as deallocation.
    dbIndexRecord rec;
    {
        dbReadView view;
        const byte* record = db->getObject(view, index);
        // The header is copied alone first because it holds the size; with a shorter record the
        // full copy would read past its end.
        std::memcpy(&rec, record, sizeof(dbObjectHeader));
        if (rec.size != sizeof rec) db->throwError(dbFileError, "Index record is damaged");
        std::memcpy(&rec, record, sizeof rec);
    }
    // Works from the copy, so the read view has ended before the first page is freed.
    if (rec.root != 0) freePages(db, rec.root, rec.keyType, int(rec.height));
    db->freeObject(index);
}
