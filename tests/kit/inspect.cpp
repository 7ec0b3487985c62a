#include "kit/inspect.h"

#include <algorithm>
#include <cstring>

#include "btree/btree.h"
#include "check/btreecheck.h"
#include "kit/values.h"
#include "objects/record.h"

namespace vt {

std::vector<oid_t> searchIndex(dbDatabase& db, oid_t index, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn) {
    vilnor_oid_t* sel = nullptr;
    int n = vilnor_index_search(&db, index, vilnor_int_type, lo, 4, loIn, hi, 4, hiIn, &sel);
    std::vector<oid_t> out(sel, sel + std::max(n, 0));
    if (sel) vilnor_free_selection(&db, sel);
    return out;
}

std::vector<oid_t> references(dbDatabase* db, oid_t oid) {
    std::vector<byte> record;
    {
        dbReadView view;
        const byte* rec = db->getObject(view, oid);
        uint32_t size;
        memcpy(&size, rec + 4, 4);
        record.assign(rec, rec + size);
    }
    return referencesOf(record);
}

Extent committedExtent(dbDatabase* db, oid_t oid) {
    offs_t entry = db->getCommittedPos(oid);
    offs_t pos = entry & ~dbFlagsMask;
    byte* page = db->pagePool().find(pos & ~offs_t(dbPageSize - 1), 0);
    uint32_t size;
    memcpy(&size, page + (pos & (dbPageSize - 1)) + 4, 4);
    db->pagePool().unfix(page);
    return {pos, size};
}

namespace {
bool quantumSet(dbDatabase* db, uint64_t q) {
    oid_t bitmapPage = oid_t(dbBitmapId + q / (dbPageSize * 8));
    if (bitmapPage >= db->workingRoot().bitmapEnd) return false;
    byte* page = db->pagePool().find(db->getPos(bitmapPage) & ~offs_t(dbPageSize - 1), 0);
    bool set = (page[(q / 8) % dbPageSize] >> (q % 8)) & 1;
    db->pagePool().unfix(page);
    return set;
}
}  // namespace

bool allocated(dbDatabase* db, Extent e) {
    for (uint64_t q = e.pos / 32; q < (uint64_t(e.pos) + e.size + 31) / 32; q++) {
        if (!quantumSet(db, q)) return false;
    }
    return true;
}

std::vector<oid_t> freeChain(dbDatabase* db) {
    std::vector<oid_t> chain;
    for (oid_t o = db->workingRoot().freeList; o != 0 && chain.size() <= db->getCurrIndexUsed();) {
        chain.push_back(o);
        o = db->getPos(o) >> 3;
    }
    return chain;
}

std::set<oid_t> indexMembers(vilnor_db_t h, oid_t index) {
    vilnor_oid_t* sel = nullptr;
    int n = vilnor_index_search(h, index, vilnor_int_type, nullptr, 0, 1, nullptr, 0, 1, &sel);
    std::set<oid_t> members(sel, sel + n);
    vilnor_free_selection(h, sel);
    return members;
}

std::vector<oid_t> referenceKeys(dbDatabase* db, oid_t index) {
    std::vector<oid_t> keys;
    dbIndexRecord rec;
    {
        dbReadView view;
        memcpy(&rec, db->getObject(view, index), sizeof rec);
    }
    if (rec.keyType != vilnor_object_type || rec.root == 0) return keys;
    std::vector<std::pair<oid_t, uint32_t>> todo{{rec.root, rec.height}};
    while (!todo.empty()) {
        auto [page, height] = todo.back();
        todo.pop_back();
        const byte* p = db->getPage(page);
        int32_t n;
        memcpy(&n, p, 4);
        for (int32_t i = 0; i < n + (height > 1 ? 1 : 0); i++) {
            oid_t o;
            if (height > 1) {
                memcpy(&o, p + 4092 - 4 * i, 4);
                todo.push_back({o, height - 1});
            } else {
                memcpy(&o, p + 8 + 4 * i, 4);
                keys.push_back(o);
            }
        }
        db->unfixPage(p);
    }
    return keys;
}

bool isLive(dbDatabase* db, oid_t oid) {
    return oid >= dbFirstUserId && oid < db->getCurrIndexUsed() && !(db->getPos(oid) & dbFreeHandleFlag);
}

void patchCommitted(dbDatabase* db, oid_t oid, const std::function<void(byte*, uint32_t)>& patch) {
    Extent e = committedExtent(db, oid);
    byte* page = db->pagePool().find(e.pos & ~offs_t(dbPageSize - 1), dbPageHeader::psDirty);
    patch(page + (e.pos & (dbPageSize - 1)), e.size);
    db->pagePool().unfix(page);
}

std::string verifyWorking(dbDatabase* db) {
    const dbRoot& w = db->workingRoot();
    oid_t used = db->getCurrIndexUsed();
    std::set<oid_t> onChain;
    for (oid_t o = w.freeList; o != 0;) {
        if (o < dbFirstUserId || o >= used) return "free chain leaves the index at " + std::to_string(o);
        if (!onChain.insert(o).second) return "oid twice on the free chain: " + std::to_string(o);
        offs_t e = db->getPos(o);
        if (!(e & dbFreeHandleFlag)) return "live oid on the free chain: " + std::to_string(o);
        o = e >> 3;
    }
    struct Ext {
        uint64_t pos, end;
        oid_t oid;
    };
    std::vector<Ext> extents;
    for (oid_t b = dbBitmapId; b < w.bitmapEnd; b++) {
        offs_t e = db->getPos(b);
        if (!(e & dbPageObjectFlag)) return "bitmap page entry is no page: " + std::to_string(b);
        extents.push_back({e & ~offs_t(dbPageSize - 1), (e & ~offs_t(dbPageSize - 1)) + dbPageSize, b});
    }
    for (oid_t o = dbFirstUserId; o < used; o++) {
        offs_t e = db->getPos(o);
        if (e & dbFreeHandleFlag) {
            if (!onChain.count(o)) return "free entry off the chain: " + std::to_string(o);
            continue;
        }
        if (e == 0) continue;
        offs_t pos = e & ~dbFlagsMask;
        if (e & dbPageObjectFlag) {
            extents.push_back({pos, uint64_t(pos) + dbPageSize, o});
            continue;
        }
        dbObjectHeader hdr = db->getObjectHeader(o);
        if (hdr.size < 8 || uint64_t(pos) + hdr.size > w.size) return "record past the end: " + std::to_string(o);
        extents.push_back({pos, (uint64_t(pos) + hdr.size + 31) / 32 * 32, o});
        if (hdr.classOid >= dbFirstUserId) {
            offs_t ce = hdr.classOid < used ? db->getPos(hdr.classOid) : dbFreeHandleFlag;
            if ((ce & (dbFreeHandleFlag | dbPageObjectFlag)) || ce == 0 ||
                db->getObjectHeader(hdr.classOid).classOid != dbClassDescriptorMarker) {
                return "record without a live descriptor: " + std::to_string(o);
            }
        } else if (hdr.classOid != dbClassDescriptorMarker && hdr.classOid != dbIndexRecordMarker) {
            return "record of no kind: " + std::to_string(o);
        }
    }
    // Every tree page belongs to the tree of a live index.
    std::set<oid_t> treePages;
    std::vector<oid_t> indices;
    for (oid_t o = dbFirstUserId; o < used; o++) {
        offs_t e = db->getPos(o);
        if (e == 0 || (e & (dbFreeHandleFlag | dbPageObjectFlag))) continue;
        if (db->getObjectHeader(o).classOid != dbIndexRecordMarker) continue;
        dbBtreeCheckReport report;
        if (!dbCheckIndex(db, o, dbTreeState::working, report)) {
            return "index " + std::to_string(o) + ": " + report.problem;
        }
        treePages.insert(report.pages.begin(), report.pages.end());
    }
    for (oid_t o = dbFirstUserId; o < used; o++) {
        offs_t e = db->getPos(o);
        if ((e & dbPageObjectFlag) && !(e & dbFreeHandleFlag) && !treePages.count(o)) {
            return "page object outside every live index: " + std::to_string(o);
        }
    }
    std::sort(extents.begin(), extents.end(), [](const Ext& a, const Ext& b) { return a.pos < b.pos; });
    for (size_t k = 0; k + 1 < extents.size(); k++) {
        if (extents[k].end > extents[k + 1].pos) {
            return "extents of " + std::to_string(extents[k].oid) + " and " + std::to_string(extents[k + 1].oid) +
                   " overlap";
        }
    }
    for (const Ext& x : extents) {
        if (!allocated(db, {offs_t(x.pos), uint32_t(x.end - x.pos)})) {
            return "extent of " + std::to_string(x.oid) + " not allocated";
        }
    }
    // Everything the working root reaches must be live.
    std::set<oid_t> seen;
    std::vector<oid_t> todo;
    if (w.rootObject) todo.push_back(w.rootObject);
    while (!todo.empty()) {
        oid_t o = todo.back();
        todo.pop_back();
        if (!seen.insert(o).second) continue;
        if (o < dbFirstUserId || o >= used) return "reference out of the index: " + std::to_string(o);
        offs_t e = db->getPos(o);
        if (e & (dbFreeHandleFlag | dbPageObjectFlag)) return "reachable oid is not live: " + std::to_string(o);
        if (e == 0) continue;
        uint32_t kind = db->getObjectHeader(o).classOid;
        if (kind == dbIndexRecordMarker) {
            for (oid_t member : indexMembers(db, o)) todo.push_back(member);
            for (oid_t key : referenceKeys(db, o)) {
                if (key) todo.push_back(key);
            }
            continue;
        }
        if (kind < dbFirstUserId) continue;
        for (oid_t r : references(db, o)) {
            if (r) todo.push_back(r);
        }
    }
    return "";
}

}  // namespace vt
