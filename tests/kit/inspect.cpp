/*
 * Gives tests a direct view of index contents, record bytes, the allocation bitmap and the free
 * chain. Records and entries are reached by oid in the working state, while committedExtent and
 * patchCommitted go to file positions through the page pool. Only referenceKeys enters a critical
 * section itself.
 */
#include "kit/inspect.h"

#include <algorithm>
#include <cstring>

#include "btree/btree.h"
#include "check/btreecheck.h"
#include "kit/values.h"
#include "objects/record.h"

namespace vt {

std::vector<oid_t> searchIndex(dbDatabase& db, oid_t index, const int32_t* lo, bool loIn, const int32_t* hi,
                               bool hiIn) {
    vilnor_oid_t* sel = nullptr;
    int n = vilnor_index_search(&db, index, vilnor_int_type, lo, 4, loIn, hi, 4, hiIn, &sel);
    // A negative count becomes an empty result instead of an invalid range.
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
        // Copying the record lets it be parsed after the view has ended.
        record.assign(rec, rec + size);
    }
    return referencesOf(record);
}

Extent committedExtent(dbDatabase* db, oid_t oid) {
    offs_t entry = db->getCommittedPos(oid);
    offs_t pos = entry & ~dbFlagsMask;
    // The position splits into page start and offset: with pages of 4096 bytes, 5000 is offset 904
    // in the page at 4096.
    byte* page = db->pagePool().find(pos & ~offs_t(dbPageSize - 1), 0);
    uint32_t size;
    memcpy(&size, page + (pos & (dbPageSize - 1)) + 4, 4);
    db->pagePool().unfix(page);
    return {pos, size};
}

namespace {
bool quantumSet(dbDatabase* db, uint64_t q) {
    // Each bit stands for one 32-byte quantum. With pages of 4096 bytes a bitmap page covers 32768
    // quanta, so quantum 40000 is in the second page, byte 904, bit 0.
    oid_t bitmapPage = oid_t(dbBitmapId + q / (dbPageSize * 8));
    if (bitmapPage >= db->workingRoot().bitmapEnd) return false;
    byte* page = db->pagePool().find(db->getPos(bitmapPage) & ~offs_t(dbPageSize - 1), 0);
    bool set = (page[(q / 8) % dbPageSize] >> (q % 8)) & 1;
    db->pagePool().unfix(page);
    return set;
}
}  // namespace

bool allocated(dbDatabase* db, Extent e) {
    // The end is rounded up so that a partly used quantum counts: position 64 and size 40 cover
    // quanta 2 and 3.
    for (uint64_t q = e.pos / 32; q < (uint64_t(e.pos) + e.size + 31) / 32; q++) {
        if (!quantumSet(db, q)) return false;
    }
    return true;
}

std::vector<oid_t> freeChain(dbDatabase* db) {
    std::vector<oid_t> chain;
    // The length limit makes a looping chain end; the result is then longer than the index.
    for (oid_t o = db->workingRoot().freeList; o != 0 && chain.size() <= db->workingIndexUsed();) {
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
    dbCriticalSection cs(*db);
    dbBtreeCheckReport report;
    // Has to be set before the check, which gathers the keys as it walks the tree.
    report.collectItems = true;
    dbCheckIndex(db, index, dbTreeState::working, report);
    return report.keys;
}

bool isLive(dbDatabase* db, oid_t oid) {
    // The range is tested first, so no entry outside the index is read. An entry of 0 counts as
    // live.
    return oid >= dbFirstUserId && oid < db->workingIndexUsed() && !(db->getPos(oid) & dbFreeHandleFlag);
}

void patchCommitted(dbDatabase* db, oid_t oid, const std::function<void(byte*, uint32_t)>& patch) {
    Extent e = committedExtent(db, oid);
    // The dirty flag marks the page as changed. Only the page with the record's start is fixed, so
    // patch must stay within it even if the size reaches further.
    byte* page = db->pagePool().find(e.pos & ~offs_t(dbPageSize - 1), dbPageHeader::psDirty);
    patch(page + (e.pos & (dbPageSize - 1)), e.size);
    db->pagePool().unfix(page);
}

}  // namespace vt
