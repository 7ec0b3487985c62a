#include "indexwalk.h"

#include <cstring>

#include "btree/page.h"

namespace {

struct Walker {
    dbDatabase& db;
    int keyType;
    const std::function<bool(const Value&, oid_t)>& visit;
    std::string& problem;
    bool stopped = false;
    uint64_t budget;  // a tree has fewer pages than there are oids: more visits mean a cycle

    bool page(oid_t pageOid, uint32_t height) {
        if (budget-- == 0) {
            problem = "index pages refer back to each other";
            return false;
        }
        offs_t entry;
        if (entryKind(db, pageOid, entry) != EntryKind::page) {
            problem = "index page " + std::to_string(pageOid) + " is not a page object";
            return false;
        }
        const byte* p = db.getPage(pageOid);
        dbPageRef ref(&db, const_cast<byte*>(p));
        int n = dbPageItems(p);
        bool strings = keyType == dbStringType;
        int capacity = strings ? dbStringPage::maxEntries : dbScalarCapacity(keyType);
        if (n < 0 || n > capacity || (height > 1 && n + 1 > capacity)) {
            problem = "index page " + std::to_string(pageOid) + " holds an impossible item count";
            return false;
        }
        if (height > 1) {
            for (int i = 0; i <= n && !stopped; i++) {
                oid_t child = strings ? dbStringPage::entries(p)[i].oid
                                      : *reinterpret_cast<const oid_t*>(p + 4092 - 4 * i);
                if (!page(child, height - 1)) return false;
            }
            return true;
        }
        for (int i = 0; i < n && !stopped; i++) {
            oid_t oid;
            Value key;
            if (strings) {
                const dbStrEntry& e = dbStringPage::entries(p)[i];
                if (size_t(e.offset) + e.length > size_t(dbPageAreaSize)) {
                    problem = "index page " + std::to_string(pageOid) + " has a key outside its area";
                    return false;
                }
                key = keyValue(keyType, p + 8 + e.offset, e.length);
                oid = e.oid;
            } else {
                uint32_t w = dbScalarKeyWidth[keyType];
                key = keyValue(keyType, p + 8 + size_t(i) * w, w);
                oid = *reinterpret_cast<const oid_t*>(p + 4092 - 4 * i);
            }
            if (!visit(key, oid)) stopped = true;
        }
        return true;
    }
};

}  // namespace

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
        case dbBoolType: v.integer = int8_t(key[0]); break;
        case dbIntType: {
            int32_t x;
            memcpy(&x, key, 4);
            v.integer = x;
            break;
        }
        case dbLongType: memcpy(&v.integer, key, 8); break;
        case dbRealType: memcpy(&v.real, key, 8); break;
        default: v.bytes.assign(reinterpret_cast<const char*>(key), length);
    }
    return v;
}

bool walkIndex(dbDatabase& db, const IndexInfo& index, const std::function<bool(const Value&, oid_t)>& visit,
               std::string& problem) {
    if (index.root == 0) return true;
    if (!dbIsKeyType(index.keyType) || index.height == 0 || index.height > 64) {
        problem = "index record holds an impossible key type or height";
        return false;
    }
    Walker w{db, index.keyType, visit, problem, false, db.getCurrIndexUsed()};
    return w.page(index.root, index.height);
}
