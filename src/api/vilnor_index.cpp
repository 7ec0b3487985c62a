// The exported index functions.
#include <cstdlib>

#include "btree/btree.h"
#include "btree/iterator.h"
#include "btree/selection.h"
#include "api/exports.h"
#include "vilnor.h"

namespace {

dbDatabase* database(vilnor_db_t handle) { return dbLiveDatabase(handle); }

bool checkOpen(dbDatabase* db) {
    if (db->isOpen()) return true;
    db->reportError(dbNotOpened, "Database not opened");
    return false;
}

// Reads a bound; a NaN real bound is refused with class 4.
bool makeBound(dbDatabase* db, int keyType, const void* data, int size, int inclusive, dbKeyBound& bound) {
    bound.data = data;
    bound.size = size > 0 ? uint32_t(size) : 0;
    bound.inclusive = inclusive != 0;
    if (data && dbIsNaNKey(keyType, data)) {
        db->reportError(dbArgumentError, "NaN can not be used as a key");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

vilnor_oid_t vilnor_create_index(vilnor_db_t handle, int key_type, int unique) {
    dbDatabase* db = database(handle);
    if (!db) return 0;
    return dbContain(db, vilnor_oid_t(0), [&]() -> vilnor_oid_t {
        dbCriticalSection cs(db->mutex);
        if (!checkOpen(db)) return 0;
        if (!dbIsKeyType(key_type)) {
            db->reportError(dbArgumentError, "Invalid index key type");
            return 0;
        }
        oid_t oid = dbBtree::create(db, key_type, unique != 0);
        dbRunRequestedGc(*db);
        return oid;
    });
}

int vilnor_insert_in_index(vilnor_db_t handle, vilnor_oid_t index, const void* key, int key_type, int key_size,
                           vilnor_oid_t obj, int replace) {
    dbDatabase* db = database(handle);
    if (!db) return 0;
    return dbContain(db, 0, [&]() -> int {
        dbCriticalSection cs(db->mutex);
        if (!checkOpen(db)) return 0;
        dbIndexRecord rec;
        if (!dbBtree::readIndex(db, index, rec)) return 0;
        dbKeyItem item;
        if (!dbBtree::makeKey(db, rec, key, key_type, key_size, obj, item)) return 0;
        bool inserted = dbBtree::insert(db, index, item, replace != 0);
        dbRunRequestedGc(*db);
        return inserted ? 1 : 0;
    });
}

int vilnor_remove_from_index(vilnor_db_t handle, vilnor_oid_t index, const void* key, int key_type, int key_size,
                             vilnor_oid_t obj) {
    dbDatabase* db = database(handle);
    if (!db) return 0;
    return dbContain(db, 0, [&]() -> int {
        dbCriticalSection cs(db->mutex);
        if (!checkOpen(db)) return 0;
        dbIndexRecord rec;
        if (!dbBtree::readIndex(db, index, rec)) return 0;
        if (obj == 0 && !rec.unique) {
            db->reportError(dbArgumentError,
                            "Associated object should be specified to perform remove from non-unique index");
            return 0;
        }
        dbKeyItem item;
        if (!dbBtree::makeKey(db, rec, key, key_type, key_size, obj, item)) return 0;
        bool removed = dbBtree::remove(db, index, item);
        dbRunRequestedGc(*db);
        return removed ? 1 : 0;
    });
}

int vilnor_index_search(vilnor_db_t handle, vilnor_oid_t index, int key_type, const void* low, int low_size,
                        int low_inclusive, const void* high, int high_size, int high_inclusive,
                        vilnor_oid_t** selection) {
    dbDatabase* db = database(handle);
    if (!db) return 0;
    return dbContain(db, 0, [&]() -> int {
        dbCriticalSection cs(db->mutex);
        auto nothing = [&] {
            if (selection) *selection = nullptr;
            return 0;
        };
        if (!checkOpen(db)) return nothing();
        dbIndexRecord rec;
        if (!dbBtree::readIndex(db, index, rec)) return nothing();
        if (key_type != rec.keyType) {
            if (low || high) {
                db->reportError(dbArgumentError, "Type of the key doesn't match index type");
                return nothing();
            }
            key_type = rec.keyType;
        }
        dbKeyBound lo, hi;
        if (!makeBound(db, key_type, low, low_size, low_inclusive, lo) ||
            !makeBound(db, key_type, high, high_size, high_inclusive, hi))
            return nothing();
        dbSelection sel;
        uint32_t n = dbBtree::search(db, rec, lo, hi, sel);
        if (selection) *selection = n != 0 ? sel.release() : nullptr;
        return int(n);
    });
}

void vilnor_free_selection(vilnor_db_t, vilnor_oid_t* selection) { std::free(selection); }

void vilnor_drop_index(vilnor_db_t handle, vilnor_oid_t index) {
    dbDatabase* db = database(handle);
    if (!db) return;
    dbContainVoid(db, [&] {
        dbCriticalSection cs(db->mutex);
        dbIndexRecord rec;
        if (checkOpen(db) && dbBtree::readIndex(db, index, rec)) {
            dbBtree::drop(db, index);
            dbRunRequestedGc(*db);
        }
    });
}

void vilnor_clear_index(vilnor_db_t handle, vilnor_oid_t index) {
    dbDatabase* db = database(handle);
    if (!db) return;
    dbContainVoid(db, [&] {
        dbCriticalSection cs(db->mutex);
        dbIndexRecord rec;
        if (checkOpen(db) && dbBtree::readIndex(db, index, rec)) {
            dbBtree::clear(db, index);
            dbRunRequestedGc(*db);
        }
    });
}

// The iterator calls take the database lock like every other call that
// reads the tree: the page pool is shared by all indices of the database,
// so a walk of one index must not overlap a change of another.
vilnor_iterator_t vilnor_create_index_iterator(vilnor_db_t handle, vilnor_oid_t index, int key_type, const void* low,
                                               int low_size, int low_inclusive, const void* high, int high_size,
                                               int high_inclusive, int ascending) {
    dbDatabase* db = database(handle);
    if (!db) return nullptr;
    return dbContain(db, vilnor_iterator_t(nullptr), [&]() -> vilnor_iterator_t {
        dbCriticalSection cs(db->mutex);
        if (!checkOpen(db)) return nullptr;
        dbIndexRecord rec;
        if (!dbBtree::readIndex(db, index, rec)) return nullptr;
        dbKeyBound lo{low, low_size > 0 ? uint32_t(low_size) : 0, low_inclusive != 0};
        dbKeyBound hi{high, high_size > 0 ? uint32_t(high_size) : 0, high_inclusive != 0};
        return dbIndexIterator::create(db, rec, key_type, lo, hi, ascending != 0).release();
    });
}

vilnor_oid_t vilnor_index_iterator_next(vilnor_iterator_t iterator) {
    auto* it = static_cast<dbIndexIterator*>(iterator);
    if (!it || it->exhausted()) return 0;
    dbDatabase* db = database(it->database());
    if (!db) return 0;
    return dbContain(db, vilnor_oid_t(0), [&]() -> vilnor_oid_t {
        dbCriticalSection cs(db->mutex);
        if (!checkOpen(db)) return 0;
        return it->next();
    });
}

// The iterator is the host's memory and is freed also when its database is
// gone; the lock is taken only while the database lives.
void vilnor_free_index_iterator(vilnor_iterator_t iterator) {
    auto* it = static_cast<dbIndexIterator*>(iterator);
    if (!it) return;
    dbDatabase* db = it->database();
    if (!dbRegistry::contains(db)) {
        delete it;
        return;
    }
    dbCriticalSection cs(db->mutex);
    delete it;
}

}  // extern "C"
