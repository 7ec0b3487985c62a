// dbBtree: B-tree indices mapping keys of one type to object oids.
//
// An index is a 28-byte index record (its oid is the index handle) and a tree
// of page objects (layouts in page.h). All changes are copy on write
// through the object index, so they belong to the open transaction. Every
// operation here is called with the database lock held.
#pragma once

#include <cstdint>

#include "btree/key.h"
#include "store/database.h"

class dbSelection;

// A bound of a range: null data = open end.
struct dbKeyBound {
    const void* data = nullptr;
    uint32_t size = 0;  // string bounds only
    bool inclusive = true;
};

class dbBtree {
public:
    static oid_t create(dbDatabase* db, int keyType, bool unique);

    // Reads the index record of index; refused when index names no live
    // index record of a key type 0..5.
    static dbRefusal readIndex(dbDatabase* db, oid_t index, dbIndexRecord& rec);

    // Builds a key item from host arguments; refused on a type mismatch, an
    // oversized string or a NaN real.
    static dbRefusal makeKey(const dbIndexRecord& rec, const void* key, int keyType, int keySize, oid_t obj,
                             dbKeyItem& item);

    // Insert: true when inserted or replaced, false for a refused duplicate.
    static bool insert(dbDatabase* db, oid_t index, const dbKeyItem& key, bool replace);
    // Remove: true when an item was removed.
    static bool remove(dbDatabase* db, oid_t index, const dbKeyItem& key);

    // Appends the oids of the items within the bounds to sel; returns their number.
    static uint32_t search(dbDatabase* db, const dbIndexRecord& rec, const dbKeyBound& low, const dbKeyBound& high,
                           dbSelection& sel);
    // search for a reader beside other readers (under the shared hold):
    // true when the index and every page the search took are committed
    // and unchanged, read where the mapped file holds them, the key type
    // matches and the keys are scalars; false, reporting nothing, when the
    // search must take the exclusive way (with a fresh selection).
    static bool searchCommitted(dbDatabase* db, oid_t index, int keyType, const dbKeyBound& low, const dbKeyBound& high,
                                dbSelection& sel);

    static void clear(dbDatabase* db, oid_t index);
    // Clears, then frees the record and its oid. Usable by the collector.
    static void drop(dbDatabase* db, oid_t index);
    static void freePages(dbDatabase* db, oid_t page, int keyType, int height);

    // A new page with one key: a leaf when oldRoot is 0, else a root over
    // the page in key.oid (left) and oldRoot (right).
    static oid_t newRootPage(dbDatabase* db, oid_t oldRoot, int keyType, const dbKeyItem& key);

private:
    static void setRoot(dbDatabase* db, oid_t index, oid_t root, uint32_t height);
};
