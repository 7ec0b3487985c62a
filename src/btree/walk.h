// dbTreeWalk: the one walk of a tree as pages, for the readers that see an
// index as pages rather than as keys: the collector's marking and the tree
// checker.
//
// The walk goes depth first from a root at a given height (1 = leaf),
// children in key order. The visitor chooses which versions of each page
// are read (the collector reads the committed and the working one, the
// checker the one of the state it checks) and judges every page read. A
// page goes to the visitor with its item count and whether that count fits
// a leaf or an internal page of the key type; the walk descends only into
// pages whose count fits. No page stays fixed while the walk descends, so a
// walk takes one frame of the pool however high the tree.
//
// The walk trusts nothing it reads except through the visitor: it does not
// itself refuse a page met before, so a visitor that may meet a damaged
// tree (pages that refer back to their ancestors) must refuse revisits (the
// collector by its black bits, the checker by its set of pages seen).
//
// A Visitor provides
//   dbWalkStep version(oid_t page, int height, int k, offs_t& pos)
//       go with the page position of version k (0, then 1) of the page,
//       skip when there is no such version, stop to end the walk. Version 1
//       is asked for after version 0 was walked with everything below it.
//   dbWalkStep visit(oid_t page, const byte* p, int n, bool fits, int height)
//       the page read; go descends into its children (when n fits), skip
//       does not, stop ends the walk. A leaf's items are the visitor's to
//       take here.
//   bool child(const byte* p, int n, int i, int height)
//       before child i of the internal page p is walked, p fixed; false
//       ends the walk.
// The caller holds the database lock; page reads raise their own errors.
#pragma once

#include "btree/page.h"
#include "store/database.h"

enum class dbWalkStep { go, skip, stop };

template <class Visitor>
class dbTreeWalk {
public:
    dbTreeWalk(dbDatabase& db, int keyType, Visitor& visitor) : db(db), keyType(keyType), visitor(visitor) {}

    // Walks the tree under root; false when the visitor stopped the walk.
    // A height outside 1 .. dbMaxTreeHeight or a code that is no key type
    // walks nothing.
    bool walk(oid_t root, int height) {
        if (height < 1 || uint32_t(height) > dbMaxTreeHeight || !dbIsKeyType(keyType)) return true;
        return page(root, height);
    }

private:
    bool page(oid_t oid, int height) {
        for (int k = 0; k < 2; k++) {
            offs_t pos = 0;
            dbWalkStep version = visitor.version(oid, height, k, pos);
            if (version == dbWalkStep::stop) return false;
            if (version == dbWalkStep::skip) continue;
            const bool internal = height > 1;
            int n;
            {
                dbPageGuard guard = db.readPage(pos);
                n = dbPageItems(guard.get());
                const bool fits = dbTreeLayout::countFits(keyType, n, internal);
                dbWalkStep step = visitor.visit(oid, guard.get(), n, fits, height);
                if (step == dbWalkStep::stop) return false;
                if (step == dbWalkStep::skip || !internal || !fits) continue;
            }
            for (int i = 0; i <= n; i++) {
                oid_t child;
                {
                    dbPageGuard guard = db.readPage(pos);
                    if (!visitor.child(guard.get(), n, i, height)) return false;
                    child = dbTreeLayout::oidAt(keyType, guard.get(), i);
                }
                if (!page(child, height - 1)) return false;
            }
        }
        return true;
    }

    dbDatabase& db;
    int keyType;
    Visitor& visitor;
};
