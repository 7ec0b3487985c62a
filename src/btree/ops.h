// The recursive insert and remove routines of the tree, one variant for
// scalar keys (templated on the key's C++ type) and one for strings. Used by
// dbBtree only.
#pragma once

#include "btree/page.h"

// State of one insertion.
struct dbInsertOp {
    dbDatabase* db;
    bool unique;
    bool replace;
    // A search for an item with the key found none: insert without looking.
    bool lookupDone = false;
    // A leaf split without taking the new item: insert it again from the root.
    bool retry = false;
    // The pages one descent may visit.
    dbPageBudget budget{db, 0};
};

template <class T>
class dbScalarTree {
public:
    using Page = dbScalarPage<T>;

    // boundIsKey: the upper bound of this page on the path equals the key.
    static int insert(dbInsertOp& op, oid_t page, dbKeyItem& item, int height, bool boundIsKey);
    static int remove(dbDatabase* db, dbPageBudget& budget, oid_t page, T key, oid_t obj, int height);
    // Finds the newest item with the key: its leaf and position.
    static bool findFirst(dbDatabase* db, dbPageBudget& budget, oid_t page, T key, int height, oid_t& leaf, int& pos);

private:
    static int handleUnderflow(dbDatabase* db, byte* parent, int r, int height);
};

class dbStringTree {
public:
    static int insert(dbInsertOp& op, oid_t page, dbKeyItem& item, int height, bool boundIsKey);
    // out receives the separator when the result is overflow.
    static int remove(dbDatabase* db, dbPageBudget& budget, oid_t page, const dbKeyItem& key, dbKeyItem& out,
                      int height);
    static bool findFirst(dbDatabase* db, dbPageBudget& budget, oid_t page, const dbKeyItem& key, int height,
                          oid_t& leaf, int& pos);

    // Inserts item at r of page p (fixed for writing), splitting the page when
    // it does not fit. On overflow item becomes the separator. On a leaf that
    // cannot be split in two around the new item, the existing items are
    // split alone and retry is set: the item is not inserted.
    static int insertEntry(dbDatabase* db, byte* p, int r, dbKeyItem& item, bool internal, bool& retry);

private:
    static int handleUnderflow(dbDatabase* db, byte* parent, int r, int height, dbKeyItem& out);
    static int split(dbDatabase* db, byte* p, int r, dbKeyItem& item, bool internal, bool& retry);
};

extern template class dbScalarTree<uint32_t>;
extern template class dbScalarTree<int8_t>;
extern template class dbScalarTree<int32_t>;
extern template class dbScalarTree<int64_t>;
extern template class dbScalarTree<double>;

// Calls f with a value of the scalar C++ type of the key type (0..4).
template <class F>
decltype(auto) dbWithScalarType(int keyType, F&& f) {
    switch (keyType) {
        case dbObjectType:
            return f(uint32_t());
        case dbBoolType:
            return f(int8_t());
        case dbIntType:
            return f(int32_t());
        case dbLongType:
            return f(int64_t());
        default:
            return f(double());
    }
}
