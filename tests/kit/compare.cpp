/*
 * Checks a test database against an in-memory model and runs the verifier, with each verdict given
 * as text that is empty on success. The model comparison goes from the outside in: root fields,
 * the chain of free oids, the entry and content of each user oid, and last the trees through
 * compareIndex. It stops at the first difference, so later stages build on what earlier ones
 * proved, such as an equal indexUsed. The verify functions instead set up a dbVerifier, choose the
 * state it looks at and format what it finds.
 */
#include "kit/compare.h"

#include <algorithm>
#include <cstring>

#include "btree/btree.h"
#include "check/btreecheck.h"
#include "check/verify.h"
#include "kit/inspect.h"
#include "objects/record.h"
#include "vilnor.h"

namespace vt {

namespace {

std::string describe(oid_t oid, const std::string& what) { return "oid " + std::to_string(oid) + ": " + what; }

// The working tree is sound, takes the model's pages and holds its items.
std::string compareIndex(dbDatabase& db, oid_t oid, const ModelIndex& mi) {
    // The structural check runs before the searches below, which have to walk this tree; its
    // report also supplies the page list and the item count for the messages.
    dbBtreeCheckReport report;
    if (!dbCheckIndex(&db, oid, dbTreeState::working, report)) return describe(oid, "tree: " + report.problem);
    // The sets are compared but only their sizes printed, so the message can show two equal
    // numbers when the pages themselves differ.
    if (std::set<oid_t>(report.pages.begin(), report.pages.end()) != mi.pages) {
        return describe(oid, "tree of " + std::to_string(report.pages.size()) + " pages, model has " +
                                 std::to_string(mi.pages.size()));
    }
    dbIndexRecord rec;
    {
        // The record is copied out, so it stays usable after the view ends with this block.
        dbReadView view;
        memcpy(&rec, db.getObject(view, oid), sizeof rec);
    }
    if (rec.keyType != vilnor_int_type || (rec.unique != 0) != mi.unique) return describe(oid, "index kind differs");
    // Null bounds leave both ends open, so this compares the whole index. The results are
    // sequences, so the order of the oids has to match too.
    if (searchIndex(db, oid, nullptr, true, nullptr, true) != mi.range(nullptr, true, nullptr, true)) {
        return describe(
            oid, "items differ (" + std::to_string(report.items) + ", model " + std::to_string(mi.items.size()) + ")");
    }
    // The order alone does not show the keys: look a few of them up.
    size_t step = std::max<size_t>(1, mi.items.size() / 8);
    // The step is an eighth of the items but at least 1, as a step of 0 would never end the loop.
    // 100 items give step 12 and nine lookups, at 0, 12 and so on up to 96; 5 items are all looked
    // up.
    for (size_t i = 0; i < mi.items.size(); i += step) {
        int32_t k = mi.items[i].first;
        // Using the key as both inclusive bounds fetches all its items, so duplicates of one key
        // are compared as well.
        if (searchIndex(db, oid, &k, true, &k, true) != mi.range(&k, true, &k, true)) {
            return describe(oid, "items of key " + std::to_string(k) + " differ");
        }
    }
    return "";
}

}  // namespace

std::string compareWithModel(dbDatabase& db, const Model& m) {
    dbCriticalSection cs(db);
    const dbRoot& w = db.workingRoot();
    // The count is held in the root and by the database, and both must match. Only the root's
    // value is printed, so equal numbers in the message mean that workingIndexUsed() is the one
    // that differs.
    if (w.indexUsed != m.indexUsed || db.workingIndexUsed() != m.indexUsed) {
        return "indexUsed " + std::to_string(w.indexUsed) + ", model " + std::to_string(m.indexUsed);
    }
    if (w.rootObject != m.rootObject) {
        return "root object " + std::to_string(w.rootObject) + ", model " + std::to_string(m.rootObject);
    }
    if (w.classDescList != m.classDescList) {
        return "class list " + std::to_string(w.classDescList) + ", model " + std::to_string(m.classDescList);
    }
    std::vector<oid_t> chain;
    for (oid_t oid = w.freeList; oid != 0;) {
        // Both limits guard the walk itself: the oid is checked before its entry is read, and the
        // length limit ends a chain that loops back on itself.
        if (chain.size() > m.indexUsed || oid >= m.indexUsed) return "free chain runs wild at " + std::to_string(oid);
        chain.push_back(oid);
        offs_t e = db.getPos(oid);
        if (!(e & dbFreeHandleFlag)) return describe(oid, "on the free chain but live");
        // A free entry holds the next free oid above its three low bits: 808 to 815 all lead to
        // oid 101. Oid 0 ends the chain.
        oid = e >> 3;
    }
    // The top of the model's stack is the head of the chain: a stack of 100, 101, 102 must appear
    // as 102, 101, 100.
    std::vector<oid_t> expected(m.freeStack.rbegin(), m.freeStack.rend());
    if (chain != expected) {
        return "free chain of " + std::to_string(chain.size()) + " oids differs from the model's " +
               std::to_string(expected.size());
    }
    for (oid_t oid = dbFirstUserId; oid < m.indexUsed; oid++) {
        offs_t e = db.getPos(oid);
        auto it = m.objects.find(oid);
        if (it == m.objects.end()) {
            // An entry of 0 lacks the free flag too, so it is reported here when the model has the
            // oid free.
            if (!(e & dbFreeHandleFlag)) return describe(oid, "live, model has it free");
            continue;
        }
        const ModelObject& o = it->second;
        switch (o.kind) {
            case ModelObject::empty:
                if (e != 0) return describe(oid, "entry " + std::to_string(e) + ", model has it empty");
                break;
            case ModelObject::page: {
                // One masked comparison tests both flags: the page flag must be set and the free
                // flag clear.
                if ((e & (dbPageObjectFlag | dbFreeHandleFlag)) != dbPageObjectFlag) {
                    return describe(oid, "not a page object");
                }
                byte* page = db.getPage(oid);
                // The result is kept in a variable so that the page is unfixed on the differing
                // path as well.
                bool same = memcmp(page, o.bytes.data(), dbPageSize) == 0;
                db.unfixPage(page);
                if (!same) return describe(oid, "page content differs");
                break;
            }
            case ModelObject::index:
                // Only the kind is settled here; compareIndex looks at the content later. The
                // entry tests come first, so the header is read only for an entry that can hold a
                // record.
                if (e == 0 || (e & (dbPageObjectFlag | dbFreeHandleFlag)) ||
                    db.getObjectHeader(oid).classOid != dbIndexRecordMarker) {
                    return describe(oid, "entry " + std::to_string(e) + " holds no index record");
                }
                break;
            // The content is not compared; that the page belongs to the right tree follows from
            // the page sets in compareIndex.
            case ModelObject::treePage:
                if ((e & (dbPageObjectFlag | dbFreeHandleFlag)) != dbPageObjectFlag) {
                    return describe(oid, "not a tree page");
                }
                break;
            case ModelObject::record: {
                if (e == 0 || (e & (dbPageObjectFlag | dbFreeHandleFlag))) {
                    return describe(oid, "entry " + std::to_string(e) + " holds no record");
                }
                dbReadView view;
                const byte* r = db.getObject(view, oid);
                uint32_t size;
                memcpy(&size, r + 4, 4);
                // The size, taken from bytes 4 to 7 of the record, is compared first, so that
                // memcmp stays within the model's bytes.
                if (size != o.bytes.size() || memcmp(r, o.bytes.data(), size) != 0) {
                    return describe(oid, "record differs (size " + std::to_string(size) + ", model " +
                                             std::to_string(o.bytes.size()) + ")");
                }
                break;
            }
        }
    }
    for (auto& [oid, mi] : m.indices) {
        std::string d = compareIndex(db, oid, mi);
        if (!d.empty()) return d;
    }
    return "";
}

std::string verifyDb(dbDatabase& db, bool betweenTransactions) {
    dbCriticalSection cs(db);
    dbVerifier v(db);
    v.setBetweenTransactions(betweenTransactions);
    // With the tree checker installed the verifier calls every page object
    // outside an index leaked; host page objects of the internal API are
    // kept by workloads without indices only.
    for (oid_t oid = dbFirstUserId; oid < db.committedIndexUsed(); oid++) {
        // One committed index record is enough to install the checker. isRecord() is asked first
        // because only a record has an object header to read.
        dbIndexEntry e{db.getCommittedPos(oid)};
        if (e.isRecord() && db.readObjectHeader(e.pos()).classOid == dbIndexRecordMarker) {
            v.useBtreeChecker();
            break;
        }
    }
    return dbFormatProblems(v.run());
}

std::string verifyImage(const std::shared_ptr<dbMemoryImage>& image, bool betweenTransactions) {
    dbMemoryFile f(image);
    dbVerifier v(f);
    v.setBetweenTransactions(betweenTransactions);
    return dbFormatProblems(v.run());
}

std::string verifyWorking(dbDatabase& db) {
    dbCriticalSection cs(db);
    dbVerifier v(db);
    v.setWorkingState(true);
    // The checker is installed unconditionally here, so a host page object outside every index
    // counts as a problem even when the database has no index.
    v.useBtreeChecker();
    return dbFormatProblems(v.run());
}

}  // namespace vt
