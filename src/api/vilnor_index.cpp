// The exported index functions.
#include <cstdlib>
#include <memory>

#include "api/exports.h"
#include "btree/btree.h"
#include "btree/iterator.h"
#include "btree/selection.h"
#include "vilnor.h"

namespace {

// Reports a refusal of the store or the tree: true when there was one.
bool refused(dbDatabase* db, dbRefusal refusal) {
    if (refusal) db->reportError(dbArgumentError, refusal.message);
    return bool(refusal);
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

// The search of vilnor_index_search and its kin into sel: false after a
// report.
bool searchIndex(dbDatabase* db, oid_t index, int keyType, const void* low, int lowSize, int lowInclusive,
                 const void* high, int highSize, int highInclusive, dbSelection& sel) {
    dbIndexRecord rec;
    if (refused(db, dbBtree::readIndex(db, index, rec))) return false;
    if (keyType != rec.keyType) {
        if (low || high) {
            db->reportError(dbArgumentError, "Type of the key doesn't match index type");
            return false;
        }
        keyType = rec.keyType;
    }
    dbKeyBound lo, hi;
    if (!makeBound(db, keyType, low, lowSize, lowInclusive, lo) ||
        !makeBound(db, keyType, high, highSize, highInclusive, hi))
        return false;
    dbBtree::search(db, rec, lo, hi, sel);
    return true;
}

// Whether a search may be served beside other readers: not one of a
// string index, whose pages the shared way declines.
bool sharedSearch(int keyType, const void* low, const void* high) { return keyType != dbStringType || (!low && !high); }

}  // namespace

extern "C" {

vilnor_oid_t vilnor_create_index(vilnor_db_t handle, int key_type, int unique) {
    return dbExport(handle, vilnor_oid_t(0), [&](dbDatabase* db) -> vilnor_oid_t {
        if (!dbIsKeyType(key_type)) {
            db->reportError(dbArgumentError, "Invalid index key type");
            return 0;
        }
        return dbBtree::create(db, key_type, unique != 0);
    });
}

int vilnor_insert_in_index(vilnor_db_t handle, vilnor_oid_t index, const void* key, int key_type, int key_size,
                           vilnor_oid_t obj, int replace) {
    return dbExport(handle, 0, [&](dbDatabase* db) -> int {
        dbIndexRecord rec;
        if (refused(db, dbBtree::readIndex(db, index, rec))) return 0;
        dbKeyItem item;
        if (refused(db, dbBtree::makeKey(rec, key, key_type, key_size, obj, item))) return 0;
        return dbBtree::insert(db, index, item, replace != 0) ? 1 : 0;
    });
}

int vilnor_remove_from_index(vilnor_db_t handle, vilnor_oid_t index, const void* key, int key_type, int key_size,
                             vilnor_oid_t obj) {
    return dbExport(handle, 0, [&](dbDatabase* db) -> int {
        dbIndexRecord rec;
        if (refused(db, dbBtree::readIndex(db, index, rec))) return 0;
        if (obj == 0 && !rec.unique) {
            db->reportError(dbArgumentError,
                            "Associated object should be specified to perform remove from non-unique index");
            return 0;
        }
        dbKeyItem item;
        if (refused(db, dbBtree::makeKey(rec, key, key_type, key_size, obj, item))) return 0;
        return dbBtree::remove(db, index, item) ? 1 : 0;
    });
}

int vilnor_index_search(vilnor_db_t handle, vilnor_oid_t index, int key_type, const void* low, int low_size,
                        int low_inclusive, const void* high, int high_size, int high_inclusive,
                        vilnor_oid_t** selection) {
    // The selection result is written on every return but one that an
    // exception ends.
    auto nothing = [&] {
        if (selection) *selection = nullptr;
        return 0;
    };
    auto give = [&](dbSelection& sel) {
        uint32_t n = sel.size();
        if (selection) *selection = n != 0 ? sel.release() : nullptr;
        return int(n);
    };
    dbKeyBound lo{low, low_size > 0 ? uint32_t(low_size) : 0, low_inclusive != 0};
    dbKeyBound hi{high, high_size > 0 ? uint32_t(high_size) : 0, high_inclusive != 0};
    return dbSharedReadExport(
        handle, 0,
        [&](dbDatabase* db, int& result) {
            dbSelection sel;
            try {
                if (!dbBtree::searchCommitted(db, index, key_type, lo, hi, sel)) return false;
            } catch (const std::bad_alloc&) {
                return false;  // the exclusive way reports it
            }
            result = give(sel);
            return true;
        },
        [&](dbDatabase* db) -> int {
            dbSelection sel;
            if (!searchIndex(db, index, key_type, low, low_size, low_inclusive, high, high_size, high_inclusive, sel))
                return nothing();
            return give(sel);
        },
        nothing, sharedSearch(key_type, low, high));
}

int vilnor_index_search_into(vilnor_db_t handle, vilnor_oid_t index, int key_type, const void* low, int low_size,
                             int low_inclusive, const void* high, int high_size, int high_inclusive, vilnor_oid_t* oids,
                             int capacity) {
    bool badBuffer = capacity < 0 || (capacity > 0 && !oids);
    dbKeyBound lo{low, low_size > 0 ? uint32_t(low_size) : 0, low_inclusive != 0};
    dbKeyBound hi{high, high_size > 0 ? uint32_t(high_size) : 0, high_inclusive != 0};
    return dbSharedReadExport(
        handle, -1,
        [&](dbDatabase* db, int& result) {
            if (badBuffer) return false;
            dbSelection sel(oids, uint32_t(capacity));
            if (!dbBtree::searchCommitted(db, index, key_type, lo, hi, sel)) return false;
            result = int(sel.size());
            return true;
        },
        [&](dbDatabase* db) -> int {
            if (badBuffer) {
                db->reportError(dbArgumentError, "Invalid selection buffer");
                return -1;
            }
            dbSelection sel(oids, uint32_t(capacity));
            if (!searchIndex(db, index, key_type, low, low_size, low_inclusive, high, high_size, high_inclusive, sel))
                return -1;
            return int(sel.size());
        },
        sharedSearch(key_type, low, high));
}

int vilnor_index_find(vilnor_db_t handle, vilnor_oid_t index, int key_type, const void* key, int key_size,
                      vilnor_oid_t* oids, int capacity) {
    return vilnor_index_search_into(handle, index, key_type, key, key_size, 1, key, key_size, 1, oids, capacity);
}

void vilnor_free_selection(vilnor_db_t, vilnor_oid_t* selection) { std::free(selection); }

void vilnor_drop_index(vilnor_db_t handle, vilnor_oid_t index) {
    dbExportVoid(handle, [&](dbDatabase* db) {
        dbIndexRecord rec;
        if (!refused(db, dbBtree::readIndex(db, index, rec))) dbBtree::drop(db, index);
    });
}

void vilnor_clear_index(vilnor_db_t handle, vilnor_oid_t index) {
    dbExportVoid(handle, [&](dbDatabase* db) {
        dbIndexRecord rec;
        if (!refused(db, dbBtree::readIndex(db, index, rec))) dbBtree::clear(db, index);
    });
}

// The iterator calls take the database lock like every other call that
// reads the tree: the page pool is shared by all indices of the database,
// so a walk of one index must not overlap a change of another.
vilnor_iterator_t vilnor_create_index_iterator(vilnor_db_t handle, vilnor_oid_t index, int key_type, const void* low,
                                               int low_size, int low_inclusive, const void* high, int high_size,
                                               int high_inclusive, int ascending) {
    return dbExport<dbExportKind::reads>(handle, vilnor_iterator_t(nullptr), [&](dbDatabase* db) -> vilnor_iterator_t {
        dbIndexRecord rec;
        if (refused(db, dbBtree::readIndex(db, index, rec))) return nullptr;
        dbKeyBound lo{low, low_size > 0 ? uint32_t(low_size) : 0, low_inclusive != 0};
        dbKeyBound hi{high, high_size > 0 ? uint32_t(high_size) : 0, high_inclusive != 0};
        std::unique_ptr<dbIndexIterator> it;
        if (refused(db, dbIndexIterator::create(db, index, rec, key_type, lo, hi, ascending != 0, it))) return nullptr;
        return it.release();
    });
}

vilnor_oid_t vilnor_index_iterator_next(vilnor_iterator_t iterator) {
    auto* it = static_cast<dbIndexIterator*>(iterator);
    if (!it) return 0;
    if (it->exhausted()) {
        it->forgetLastKey();  // the walk is over: no item was returned
        // Refused in a forked child all the same, like every call there.
        if (dbRegistry::inherited(it->database())) dbRefuseInherited(it->database());
        return 0;
    }
    // A step inside the iterator's copy of its leaf shares the lock with
    // other readers; any other takes it alone.
    return dbSharedReadExport(
        it->database(), vilnor_oid_t(0), [&](dbDatabase*, vilnor_oid_t& oid) { return it->stepInLeaf(oid); },
        [&](dbDatabase*) -> vilnor_oid_t { return it->next(); });
}

// The iterator is the host's memory and is freed also when its database is
// gone; the lock is taken only while the database lives.
void vilnor_free_index_iterator(vilnor_iterator_t iterator) {
    auto* it = static_cast<dbIndexIterator*>(iterator);
    if (!it) return;
    dbDatabase* db = it->database();
    // A forked child frees its copy without the lock, which a thread the
    // fork did not copy may hold: its database is not contained there.
    if (!dbRegistry::contains(db)) {
        delete it;
        return;
    }
    dbCriticalSection cs(*db);
    delete it;
}

// Reads only the iterator's own copy of the key, but under the lock (shared)
// like the other calls on a database, so that a host need not serialise it
// itself.
int vilnor_index_iterator_key(vilnor_iterator_t iterator, int* type, void** value, int* length) {
    auto* it = static_cast<dbIndexIterator*>(iterator);
    if (type) *type = it ? it->indexKeyType() : 0;
    if (value) *value = nullptr;
    if (length) *length = 0;
    if (!it) return 0;
    auto give = [&]() -> int {
        uint32_t size = 0;
        const byte* key = it->lastKey(size);
        if (!key) return 0;
        if (value) *value = const_cast<byte*>(key);
        if (length) *length = int(size);
        return 1;
    };
    return dbSharedReadExport(
        it->database(), 0,
        [&](dbDatabase*, int& result) {
            result = give();
            return true;
        },
        [&](dbDatabase*) { return give(); });
}

// A question, not an operation on an index: an oid that is not an index
// record is answered with 0 and no report.
int vilnor_get_index_info(vilnor_db_t handle, vilnor_oid_t index, int* key_type, int* unique) {
    return dbExport<dbExportKind::reads>(handle, 0, [&](dbDatabase* db) -> int {
        if (!db->isLiveRecord(index)) return 0;
        dbObjectHeader hdr = db->getObjectHeader(index);
        if (hdr.classOid != dbIndexRecordMarker || hdr.size != sizeof(dbIndexRecord)) return 0;
        dbIndexRecord rec;
        if (refused(db, dbBtree::readIndex(db, index, rec))) return 0;
        if (key_type) *key_type = rec.keyType;
        if (unique) *unique = rec.unique ? 1 : 0;
        return 1;
    });
}

}  // extern "C"
