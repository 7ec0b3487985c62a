// The walk of a committed tree for the garbage collector.
#include "btree/btree.h"
#include "btree/page.h"

namespace {

struct dbMarkWalk {
    dbDatabase* db;
    int keyType;
    dbOidVisitor visit;
    void* context;
    // A sound tree reaches each page once, and has fewer pages than oids: a
    // walk that would visit more pages than that follows a cycle and stops.
    uint32_t pagesLeft;
    // The path from the root; a page that is its own ancestor is skipped.
    oid_t path[dbMaxTreeHeight + 1] = {};
    int top = 0;

    void page(oid_t pageOid, int height) {
        if (pagesLeft == 0) return;
        pagesLeft--;
        if (height > top) top = height;
        for (int h = height + 1; h <= top; h++) {
            if (path[h] == pageOid) return;
        }
        path[height] = pageOid;
        if (pageOid < dbFirstUserId || pageOid >= db->getCommittedIndexUsed()) return;
        offs_t pos = db->getCommittedPos(pageOid);
        if ((pos & dbFreeHandleFlag) || !(pos & dbPageObjectFlag)) return;
        pos &= ~offs_t(dbPageSize - 1);
        if (uint64_t(pos) + dbPageSize > db->committedRoot().size) return;
        dbPageGuard guard(db->pool, db->pool.find(pos));
        const byte* p = guard.get();
        const int n = dbPageItems(p);
        const bool strings = keyType == dbStringType;
        const int leafCapacity = strings ? dbStringPage::maxEntries : dbScalarCapacity(keyType);
        if (n < 0 || n > (height == 1 ? leafCapacity : leafCapacity - 1)) return;
        auto oidAt = [&](int i) {
            return strings ? dbStringPage::entries(p)[i].oid : *reinterpret_cast<const oid_t*>(p + 4092 - 4 * i);
        };
        if (height == 1) {
            for (int i = 0; i < n; i++) visit(context, oidAt(i));
            return;
        }
        for (int i = 0; i <= n; i++) page(oidAt(i), height - 1);
    }
};

}  // namespace

void dbBtree::markTree(dbDatabase* db, oid_t pageOid, int keyType, int height, dbOidVisitor visit, void* context) {
    if (height <= 0 || uint32_t(height) > dbMaxTreeHeight || !dbIsKeyType(keyType)) return;
    dbMarkWalk walk{db, keyType, visit, context, db->getCommittedIndexUsed()};
    walk.page(pageOid, height);
}
