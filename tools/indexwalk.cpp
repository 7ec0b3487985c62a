/*
 * Walks a B-tree index from its root and hands the leaf items to a callback as decoded keys with
 * their oids. walkIndex checks the index record, then lets dbTreeWalk drive a Walker, whose
 * version method locates and vets a page and whose visit method reads its items. A failed check
 * stores its message in the caller's problem string and stops the walk. The stopped flag separates
 * that from a stop the callback asked for, which counts as success.
 */
#include "indexwalk.h"

#include <cstring>

#include "btree/page.h"
#include "btree/walk.h"

namespace {

// The tree walk of the engine with the checks the command reports: oids
// that are no page objects, impossible item counts, keys outside their page,
// and more page visits than a tree can have (pages that refer back).
struct Walker {
    dbDatabase& db;
    int keyType;
    const std::function<bool(const Value&, oid_t)>& onItem;
    std::string& problem;
    bool stopped = false;  // by the caller's visit
    uint64_t budget;       // a tree has fewer pages than there are oids: more visits mean a cycle

    dbWalkStep version(oid_t pageOid, int, int k, offs_t& pos) {
        if (k == 1) return dbWalkStep::skip;
        // The test comes before the decrement takes effect: a budget of 3 lets three pages through
        // and fails on the fourth.
        if (budget-- == 0) return fail("index pages refer back to each other");
        offs_t entry;
        // The entry kind is checked before pageEntry is used, so an oid that names a record or a
        // free slot is reported instead of being followed as a page.
        if (entryKind(db, pageOid, entry) != EntryKind::page) {
            return fail("index page " + std::to_string(pageOid) + " is not a page object");
        }
        pos = db.pageEntry(pageOid).page();  // raises on a page beyond the space
        return dbWalkStep::go;
    }

    dbWalkStep visit(oid_t pageOid, const byte* p, int n, bool fits, int height) {
        // This must come before the loop, which trusts n to index the entries.
        if (!fits) return fail("index page " + std::to_string(pageOid) + " holds an impossible item count");
        // Pages above height 1 are passed through without reporting items; the callback sees keys
        // from height 1 alone.
        if (height > 1) return dbWalkStep::go;
        for (int i = 0; i < n; i++) {
            Value key;
            if (keyType == dbStringType) {
                const dbStrEntry& e = dbStringPage::entries(p)[i];
                // Offsets count from the end of the 8 bytes at the start of the page. The sum is
                // taken in size_t so that it cannot wrap in a narrower type, and it is checked
                // before the key bytes are read.
                if (size_t(e.offset) + e.length > size_t(dbPageAreaSize)) {
                    return fail("index page " + std::to_string(pageOid) + " has a key outside its area");
                }
                key = keyValue(keyType, p + 8 + e.offset, e.length);
            } else {
                uint32_t w = dbScalarKeyWidth[keyType];
                // Scalar keys lie side by side after the first 8 bytes: with 4-byte keys, item 3
                // starts at 8 + 3 * 4 = 20.
                key = keyValue(keyType, p + 8 + size_t(i) * w, w);
            }
            if (!onItem(key, dbTreeLayout::oidAt(keyType, p, i))) {
                stopped = true;
                return dbWalkStep::stop;
            }
        }
        return dbWalkStep::go;
    }

    bool child(const byte*, int, int, int) { return true; }

    dbWalkStep fail(std::string what) {
        problem = std::move(what);
        return dbWalkStep::stop;
    }
};

}  // namespace

// Scalar types read a fixed width and ignore length, so the caller must supply that many bytes;
// the default case copies length bytes. memcpy is used because a key inside a page need not be
// aligned for its type.
Value keyValue(int keyType, const byte* key, size_t length) {
    Value v;
    v.type = keyType;
    switch (keyType) {
        case dbObjectType: {
            uint32_t x;
            memcpy(&x, key, 4);
            v.integer = x;
            break;
        }
        case dbBoolType:
            v.integer = int8_t(key[0]);
            break;
        case dbIntType: {
            int32_t x;
            memcpy(&x, key, 4);
            v.integer = x;
            break;
        }
        case dbLongType:
            memcpy(&v.integer, key, 8);
            break;
        case dbRealType:
            memcpy(&v.real, key, 8);
            break;
        default:
            v.bytes.assign(reinterpret_cast<const char*>(key), length);
    }
    return v;
}

bool walkIndex(dbDatabase& db, const IndexInfo& index, const std::function<bool(const Value&, oid_t)>& visit,
               std::string& problem) {
    // An index without a root has no items, which is success; it is answered before the height
    // check, which would reject a height of 0.
    if (index.root == 0) return true;
    // The key type is checked here because visit uses it as an index into dbScalarKeyWidth.
    if (!dbIsKeyType(index.keyType) || index.height == 0 || index.height > dbMaxTreeHeight) {
        problem = "index record holds an impossible key type or height";
        return false;
    }
    Walker w{db, index.keyType, visit, problem, false, db.workingIndexUsed()};
    return dbTreeWalk<Walker>(db, index.keyType, w).walk(index.root, int(index.height)) || w.stopped;
}
