// The walk of a committed tree for the garbage collector.
#include "btree.h"
#include "btreepage.h"

// Recursive: each call keeps its page fixed while the children are walked, one page per level. An
// oid, entry or count that does not fit ends just its own branch.
void dbBtree::markTree(dbDatabase* db, oid_t pageOid, int keyType, int height, dbOidVisitor visit, void* context) {
    if (height <= 0 || !dbIsKeyType(keyType)) return;
    if (pageOid < dbFirstUserId || pageOid >= db->getCommittedIndexUsed()) return;
    offs_t pos = db->getCommittedPos(pageOid);
    if ((pos & dbFreeHandleFlag) || !(pos & dbPageObjectFlag)) return;
    pos &= ~offs_t(dbPageSize - 1);
    dbPageGuard guard(db->pool, db->pool.find(pos));
    const byte* p = guard.get();
    const int n = dbPageItems(p);
    const bool strings = keyType == dbStringType;
    const int leafCapacity = strings ? dbStringPage::maxEntries : dbScalarCapacity(keyType);
    // An internal page with n keys has n + 1 children, so it may hold one key fewer than a leaf.
    if (n < 0 || n > (height == 1 ? leafCapacity : leafCapacity - 1)) return;
    // Scalar pages store their oids backwards from the page end: item 0 at byte 4092, item 1 at
    // 4088.
    auto oidAt = [&](int i) {
        return strings ? dbStringPage::entries(p)[i].oid : *reinterpret_cast<const oid_t*>(p + 4092 - 4 * i);
    };
    if (height == 1) {
        for (int i = 0; i < n; i++) visit(context, oidAt(i));
        return;
    }
    for (int i = 0; i <= n; i++) markTree(db, oidAt(i), keyType, height - 1, visit, context);
}
