/*
 * Runs random operations on a database and on a plain model of it side by side, and compares the
 * two. Each changing operation of Workload alters `current` as the database is expected to change,
 * down to the oids handed out; commit copies `current` to `committed` and rollback copies it back.
 * Operations run inside run(), which turns exceptions and reported errors into `failure`.
 * compareWithModel checks the working state against a model, while verifyDb and verifyImage run
 * the structural verifier. The rng is seeded once, so an added or moved draw changes the rest of
 * the run for that seed.
 */
#include "testkit_model.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "btree/btree.h"
#include "check/btreecheck.h"
#include "objects/record.h"
#include "vilnor.h"

namespace vt {

// Hands out the oid released last, or the next unused one when none is free; the database has to
// follow the same order. With indexUsed at 40 and oids 35 and then 37 released, three calls give
// 37, 35 and 40 and leave indexUsed at 41. Callers that know what the object holds overwrite the
// default entry.
oid_t Model::allocate() {
    oid_t oid;
    if (!freeStack.empty()) {
        oid = freeStack.back();
        freeStack.pop_back();
    } else {
        oid = indexUsed++;
    }
    objects[oid] = ModelObject{};
    return oid;
}

// The order of releases matters, because the oid released last is the first to be reused. The
// entry in indices is not touched: whoever releases an index erases it there too.
void Model::release(oid_t oid) {
    objects.erase(oid);
    freeStack.push_back(oid);
}

namespace {

std::string describe(oid_t oid, const std::string& what) { return "oid " + std::to_string(oid) + ": " + what; }

std::vector<oid_t> searchIndex(dbDatabase& db, oid_t index, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn) {
    vilnor_oid_t* sel = nullptr;
    // A null bound leaves that side of the range open. The selection is copied before it is freed,
    // and a negative count gives an empty result.
    int n = vilnor_index_search(&db, index, vilnor_int_type, lo, 4, loIn, hi, 4, hiIn, &sel);
    std::vector<oid_t> out(sel, sel + std::max(n, 0));
    if (sel) vilnor_free_selection(&db, sel);
    return out;
}

std::vector<oid_t> expectedRange(const ModelIndex& mi, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn) {
    std::vector<oid_t> out;
    // Items are kept in key order, so the result comes out in the order the index should deliver.
    // For keys 10, 10, 15 and 20, a range above 10 exclusive up to 20 inclusive gives the oids of
    // 15 and 20. Bounds that cross give nothing.
    for (auto& [k, o] : mi.items) {
        if (lo && (k < *lo || (!loIn && k == *lo))) continue;
        if (hi && (k > *hi || (!hiIn && k == *hi))) continue;
        out.push_back(o);
    }
    return out;
}

// The working tree is sound, takes the model's pages and holds its items.
std::string compareIndex(dbDatabase& db, oid_t oid, const ModelIndex& mi) {
    dbBtreeCheckReport report;
    if (!dbCheckIndex(&db, oid, dbTreeState::working, report)) return describe(oid, "tree: " + report.problem);
    // Compared as sets, since the model knows which pages the tree owns but not where each one
    // stands in it.
    if (std::set<oid_t>(report.pages.begin(), report.pages.end()) != mi.pages) {
        return describe(oid, "tree of " + std::to_string(report.pages.size()) + " pages, model has " +
                                 std::to_string(mi.pages.size()));
    }
    dbIndexRecord rec;
    {
        // The record is copied out so that the view has ended before the searches below begin.
        dbReadView view;
        memcpy(&rec, db.getObject(view, oid), sizeof rec);
    }
    if (rec.keyType != vilnor_int_type || (rec.unique != 0) != mi.unique) return describe(oid, "index kind differs");
    if (searchIndex(db, oid, nullptr, true, nullptr, true) != expectedRange(mi, nullptr, true, nullptr, true)) {
        return describe(oid, "items differ (" + std::to_string(report.items) + ", model " +
                                 std::to_string(mi.items.size()) + ")");
    }
    // The order alone does not show the keys: look a few of them up.
    size_t step = std::max<size_t>(1, mi.items.size() / 8);
    // With 100 items the step is 12, so the items at 0, 12 and so on up to 96 are tried, nine in
    // all. Below 16 items the step is 1 and each item is looked up.
    for (size_t i = 0; i < mi.items.size(); i += step) {
        int32_t k = mi.items[i].first;
        if (searchIndex(db, oid, &k, true, &k, true) != expectedRange(mi, &k, true, &k, true)) {
            return describe(oid, "items of key " + std::to_string(k) + " differ");
        }
    }
    return "";
}

// References among the values of a record.
std::vector<oid_t> referencesOf(const std::vector<byte>& record) {
    std::vector<oid_t> out;
    const byte* end = record.data() + record.size();
    // Starts past the class oid and the size. A value that does not decode makes p null and ends
    // the scan, keeping the references found so far.
    for (const byte* p = record.data() + 8; p && p < end;) {
        dbValue v;
        p = dbDecodeValue(p, end, v);
        if (p && v.type == dbObjectType) {
            oid_t r;
            memcpy(&r, v.payload, 4);
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace

// Returns an empty string when the working state equals the model, otherwise a line about the
// first difference. The checks build on each other: once indexUsed agrees, it bounds both the walk
// of the free chain and the loop over the oids, and the index trees come last, after their records
// have been found in place. The critical section is held throughout, so the state can't change
// between the checks.
std::string compareWithModel(dbDatabase& db, const Model& m) {
    dbCriticalSection cs(db);
    const dbRoot& w = db.workingRoot();
    if (w.indexUsed != m.indexUsed || db.getCurrIndexUsed() != m.indexUsed) {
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
        // A chain without a cycle can't hold more than indexUsed oids, so the size limit ends the
        // walk on a looping one. The second test stops before an oid out of range is looked up.
        if (chain.size() > m.indexUsed || oid >= m.indexUsed) return "free chain runs wild at " + std::to_string(oid);
        chain.push_back(oid);
        offs_t e = db.getPos(oid);
        if (!(e & dbFreeHandleFlag)) return describe(oid, "on the free chain but live");
        // A free entry holds the next free oid above its three flag bits: 328 plus flags leads to
        // oid 41, and a next oid of 0 ends the chain.
        oid = e >> 3;
    }
    // The top of the stack is at its back, while the chain starts with the oid to be reused next,
    // hence the reversal. After 35 and then 37 are released, the stack is 35, 37 and the chain 37,
    // 35.
    std::vector<oid_t> expected(m.freeStack.rbegin(), m.freeStack.rend());
    if (chain != expected) {
        return "free chain of " + std::to_string(chain.size()) + " oids differs from the model's " +
               std::to_string(expected.size());
    }
    for (oid_t oid = dbFirstUserId; oid < m.indexUsed; oid++) {
        offs_t e = db.getPos(oid);
        auto it = m.objects.find(oid);
        if (it == m.objects.end()) {
            if (!(e & dbFreeHandleFlag)) return describe(oid, "live, model has it free");
            continue;
        }
        const ModelObject& o = it->second;
        switch (o.kind) {
            case ModelObject::empty:
                if (e != 0) return describe(oid, "entry " + std::to_string(e) + ", model has it empty");
                break;
            case ModelObject::page: {
                // One comparison tests two things: the page flag has to be set and the free flag
                // clear.
                if ((e & (dbPageObjectFlag | dbFreeHandleFlag)) != dbPageObjectFlag) {
                    return describe(oid, "not a page object");
                }
                byte* page = db.getPage(oid);
                // The result is kept until the page is unfixed, so that returning on a difference
                // does not leave the page fixed.
                bool same = memcmp(page, o.bytes.data(), dbPageSize) == 0;
                db.unfixPage(page);
                if (!same) return describe(oid, "page content differs");
                break;
            }
            case ModelObject::index:
                // Only the kind of the record is checked here. Its key type, items and pages are
                // compared by compareIndex once all oids have passed.
                if (e == 0 || (e & (dbPageObjectFlag | dbFreeHandleFlag)) ||
                    db.getObjectHeader(oid).classOid != dbIndexRecordMarker) {
                    return describe(oid, "entry " + std::to_string(e) + " holds no index record");
                }
                break;
            // The model keeps no bytes for tree pages; their content is judged through the tree
            // check in compareIndex.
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
                // The sizes are compared first, so memcmp never reads past the model's bytes.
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
    // With an index checker installed the verifier calls every page object
    // outside an index leaked; host page objects of the internal API are
    // kept by workloads without indices only.
    bool indexed = false;
    // Looks through the committed entries for a single index record, and stops at the first one
    // found.
    for (oid_t oid = dbFirstUserId; oid < db.getCommittedIndexUsed() && !indexed; oid++) {
        offs_t e = db.getCommittedPos(oid);
        if (e == 0 || (e & (dbPageObjectFlag | dbFreeHandleFlag))) continue;
        // The entry without its flags is a byte position, split here into the start of the page
        // and the offset within it. With pages of 4096 bytes, position 10000 lies in the page at
        // 8192, at offset 1808. The masks need a page size that is a power of two.
        byte* page = db.pagePool().find((e & ~dbFlagsMask) & ~offs_t(dbPageSize - 1), 0);
        uint32_t kind;
        memcpy(&kind, page + ((e & ~dbFlagsMask) & (dbPageSize - 1)), 4);
        db.pagePool().unfix(page);
        indexed = kind == dbIndexRecordMarker;
    }
    // The checker asks for the committed tree, to match the committed entries the scan above went
    // by.
    if (indexed) v.setIndexChecker([&db](dbVerifier&, oid_t index, std::vector<dbVerifyProblem>& problems,
                            std::vector<oid_t>& pages) {
        dbBtreeCheckReport report;
        if (!dbCheckIndex(&db, index, dbTreeState::committed, report)) {
            problems.push_back({index, db.getCommittedPos(index) & ~dbFlagsMask, report.problem});
        }
        // Pages are handed over even when the tree check failed, so that those it reached are not
        // called leaked on top of the real problem.
        pages.insert(pages.end(), report.pages.begin(), report.pages.end());
    });
    return dbFormatProblems(v.run());
}

// Checks the bare image through a file of its own, without an open database. No index checker is
// installed here, unlike in verifyDb.
std::string verifyImage(const std::shared_ptr<MemoryImage>& image, bool betweenTransactions) {
    MemoryFile f(image);
    dbVerifier v(f);
    v.setBetweenTransactions(betweenTransactions);
    return dbFormatProblems(v.run());
}

// ---- Workload -----------------------------------------------------------------------

Workload::Workload(uint32_t seed, FileFactory factory, DbOptions opts)
    : rng(seed), newFile(std::move(factory)), options(opts) {
    // The columns are the class name, the field names, which fields are strings and which are
    // references; an empty last column means no references. Link has to stay last, because
    // randomClass leaves out the last entry unless the workload is mixed.
    classInfos = {
        {"Point", {"x", "y"}, {false, false}, {}},
        {"Note", {"title", "n"}, {true, false}, {}},
        {"Blob", {"data"}, {true}, {}},
        {"Link", {"next", "other", "n"}, {false, false, false}, {true, true, false}},  // mixed only
    };
}

Workload::~Workload() = default;

// Clears the error list and `failure`, runs the body and counts the operation under its name if it
// succeeded. An error reported while `failure` is still empty fails the operation even when the
// body returned true, so a body that provokes an error on purpose has to empty the list before it
// returns. Bodies must not call another operation that goes through run(), since that would wipe
// the state of the outer one; fallbacks such as update() turning into storeNew() are therefore
// taken before run() starts.
bool Workload::run(const char* name, const std::function<bool()>& body) {
    reportedErrors().clear();
    failure.clear();
    bool ok;
    try {
        ok = body();
    } catch (const dbException& e) {
        failure = std::string("raised: ") + e.message;
        ok = false;
    } catch (const dbCheckFailure& f) {
        failure = std::string("check failed: ") + f.condition;
        ok = false;
    }
    if (!reportedErrors().empty() && failure.empty()) {
        failure = "reported class " + std::to_string(reportedErrors().front().errorClass) + ": " +
                  reportedErrors().front().message;
        ok = false;
    }
    // VT_TRACE=1 in the environment lists every operation, for debugging.
    if (getenv("VT_TRACE")) fprintf(stderr, "%s %d recov=%d\n", name, ok, db ? db->needsRecovery() : -1);
    if (ok) counts[name]++;
    else failure = std::string(name) + ": " + failure;
    return ok;
}

bool Workload::open() {
    return run("open", [&] {
        // The factory is asked for a new file at each open. A reopened database finds its data
        // only if those files share their storage, such as one memory image.
        db = openDb(newFile(), options);
        if (!db) failure = "open failed";
        transactionEnded();
        return db != nullptr;
    });
}

std::vector<oid_t> Workload::liveOids(std::function<bool(oid_t, const ModelObject&)> pred) const {
    std::vector<oid_t> out;
    for (auto& [oid, o] : current.objects)
        if (pred(oid, o)) out.push_back(oid);
    return out;
}

namespace {

bool isDescriptor(const ModelObject& o) {
    // The first word of a record is either the descriptor marker or the oid of its class. Testing
    // it byte by byte matches the word as ensureClass stores it on a little-endian machine.
    return o.kind == ModelObject::record && o.bytes[0] == dbClassDescriptorMarker && o.bytes[1] == 0 &&
           o.bytes[2] == 0 && o.bytes[3] == 0;
}
bool isAppRecord(const ModelObject& o) { return o.kind == ModelObject::record && !isDescriptor(o); }

}  // namespace

// Returns the oid of the class's descriptor, creating it in the database and in the model when the
// name list is new. The descriptor record is the marker, its size, the previous head of the class
// list and the names, and it becomes the new head. For Point with x and y the names take 6 + 2 + 2
// bytes, so the record has 22. A different oid from the database is left in `failure`, which the
// caller has to look at.
oid_t Workload::ensureClass(const ClassInfo& c) {
    std::string names = nameList(c.name, c.fields);
    auto it = current.classes.find(names);
    if (it != current.classes.end()) return it->second;
    dbClassDescriptor* desc = db->createClass(names.data(), names.size());
    oid_t oid = current.allocate();
    std::vector<byte> bytes(12 + names.size());
    uint32_t words[3] = {dbClassDescriptorMarker, uint32_t(bytes.size()), current.classDescList};
    memcpy(bytes.data(), words, 12);
    memcpy(bytes.data() + 12, names.data(), names.size());
    current.objects[oid] = {ModelObject::record, bytes};
    current.classDescList = oid;
    current.classes[names] = oid;
    if (desc->oid != oid) failure = "descriptor got oid " + std::to_string(desc->oid);
    return oid;
}

std::vector<FieldValue> Workload::randomValues(const ClassInfo& c) {
    std::vector<FieldValue> values;
    for (size_t i = 0; i < c.fields.size(); i++) {
        if (!c.isRef.empty() && c.isRef[i]) {
            values.push_back({false, int32_t(randomTarget()), {}, true});
            continue;
        }
        if (!c.isString[i]) {
            values.push_back({false, int32_t(rng()), {}});
            continue;
        }
        // In largeRecordPercent of the cases a string has 4000 to 12999 characters, otherwise 0 to
        // 119, so empty strings occur too.
        size_t length = below(100) < largeRecordPercent ? 4000 + below(9000) : below(120);
        std::string s(length, ' ');
        for (char& ch : s) ch = char('a' + below(26));
        values.push_back({true, 0, s});
    }
    return values;
}

const Workload::ClassInfo& Workload::classOfRecord(const std::vector<byte>& record) const {
    oid_t descOid;
    memcpy(&descOid, record.data(), 4);
    // Goes back from the descriptor's oid to the name list and from there to the class with the
    // same names. The first class is the answer when nothing matches.
    for (auto& [names, oid] : current.classes) {
        if (oid != descOid) continue;
        for (const ClassInfo& c : classInfos)
            if (nameList(c.name, c.fields) == names) return c;
    }
    return classInfos[0];
}

bool Workload::allocate() {
    return run("allocate", [&] {
        oid_t oid = vilnor_allocate_object(db.get());
        oid_t expected = current.allocate();
        if (oid != expected) failure = "allocated " + std::to_string(oid) + ", expected " + std::to_string(expected);
        return oid == expected;
    });
}

bool Workload::allocateBurst() {
    return run("allocateBurst", [&] {
        // Takes 100 to 499 oids in one go, which can use up the free chain and go on into unused
        // oids. Each oid is checked at once, so an error in the order shows at the first one that
        // differs.
        unsigned n = 100 + below(400);
        for (unsigned i = 0; i < n; i++) {
            oid_t oid = db->allocateId();
            if (oid != current.allocate()) {
                failure = "burst allocation out of order";
                return false;
            }
        }
        return true;
    });
}

const Workload::ClassInfo& Workload::randomClass() {
    return classInfos[below(uint32_t(mixed ? classInfos.size() : classInfos.size() - 1))];
}

// Any oid now and then null, or past those handed out.
oid_t Workload::randomTarget() {
    if (below(8) == 0) return 0;
    // These oids run from indexUsed to indexUsed + 19. They are not handed out yet but may be
    // later, so a reference can start out pointing at nothing and come to name a live object.
    if (below(12) == 0 || current.objects.empty()) return current.indexUsed + below(20);
    auto it = current.objects.begin();
    std::advance(it, below(uint32_t(current.objects.size())));
    return it->first;
}

bool Workload::storeNew() {
    return run("storeNew", [&] {
        const ClassInfo& c = randomClass();
        // Has to come before the record is stored: a new class takes an oid for its descriptor
        // first, and the record gets the one after it. The record also needs that oid in its first
        // word.
        oid_t descOid = ensureClass(c);
        if (!failure.empty()) return false;
        std::vector<byte> record = buildRecord(descOid, randomValues(c));
        oid_t oid = db->storeNewObject(record.data());
        oid_t expected = current.allocate();
        current.objects[expected] = {ModelObject::record, record};
        // collectionMarks starts from the oids in `written`, and collect never expects one of them
        // to be released.
        written.insert(expected);
        if (oid != expected) failure = "stored under " + std::to_string(oid) + ", expected " + std::to_string(expected);
        return oid == expected;
    });
}

bool Workload::storeThroughExports() {
    std::vector<oid_t> targets =
        liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::empty || isAppRecord(o); });
    if (targets.empty()) return allocate();
    return run("storeThroughExports", [&] {
        // The target keeps its oid while its content is replaced, perhaps by a record of another
        // class and size. An oid that was only allocated gets its first record this way.
        oid_t oid = targets[below(uint32_t(targets.size()))];
        const ClassInfo& c = randomClass();
        std::vector<FieldValue> values = randomValues(c);
        vilnor_store_t h = vilnor_begin_store_object(db.get(), oid, c.name.c_str());
        for (size_t i = 0; i < values.size(); i++) {
            const FieldValue& v = values[i];
            if (v.isString) {
                vilnor_store_object_field(h, c.fields[i].c_str(), vilnor_string_type, v.text.data(), int(v.text.size()));
            } else if (v.isRef) {
                vilnor_store_object_field(h, c.fields[i].c_str(), vilnor_object_type, &v.number, 0);
            } else {
                vilnor_store_object_field(h, c.fields[i].c_str(), vilnor_int_type, &v.number, 0);
            }
        }
        // The export creates the descriptor first when the class is new.
        std::string names = nameList(c.name, c.fields);
        // The export does not return the descriptor's oid, so the model predicts it. A wrong
        // prediction shows up when the step is compared with the model.
        if (!current.classes.count(names)) {
            oid_t descOid = current.allocate();
            std::vector<byte> bytes(12 + names.size());
            uint32_t words[3] = {dbClassDescriptorMarker, uint32_t(bytes.size()), current.classDescList};
            memcpy(bytes.data(), words, 12);
            memcpy(bytes.data() + 12, names.data(), names.size());
            current.objects[descOid] = {ModelObject::record, bytes};
            current.classDescList = descOid;
            current.classes[names] = descOid;
        }
        current.objects[oid] = {ModelObject::record, buildRecord(current.classes[names], values)};
        written.insert(oid);
        vilnor_end_store_object(h);
        return true;
    });
}

bool Workload::update() {
    std::vector<oid_t> targets = liveOids([](oid_t, const ModelObject& o) { return isAppRecord(o); });
    if (targets.empty()) return storeNew();
    return run("update", [&] {
        oid_t oid = targets[below(uint32_t(targets.size()))];
        ModelObject& o = current.objects[oid];
        const ClassInfo& c = classOfRecord(o.bytes);
        // Same shape and size: new numbers, new string bytes of the same lengths.
        std::vector<FieldValue> values = randomValues(c);
        // The old record is decoded in step with the new values, to give each new string the
        // length of the old one. The texts from randomValues are discarded; only their draws
        // remain part of the sequence.
        const byte* p = o.bytes.data() + 8;
        for (size_t i = 0; i < values.size(); i++) {
            dbValue v;
            p = dbDecodeValue(p, o.bytes.data() + o.bytes.size(), v);
            if (values[i].isString) {
                values[i].text.resize(v.length);
                for (char& ch : values[i].text) ch = char('A' + below(26));
            }
        }
        oid_t descOid;
        memcpy(&descOid, o.bytes.data(), 4);
        std::vector<byte> record = buildRecord(descOid, values);
        dbWriteView view;
        byte* dst = db->updateObject(view, oid);
        // The new record is written over the existing one, so it has to have exactly its size; the
        // lengths taken above see to that.
        memcpy(dst, record.data(), record.size());
        view.reset();
        o.bytes = record;
        written.insert(oid);
        return true;
    });
}

bool Workload::allocatePage() {
    return run("allocatePage", [&] {
        oid_t oid = db->allocatePage();
        oid_t expected = current.allocate();
        std::vector<byte> bytes(dbPageSize);
        // The whole page is filled, so that nothing left in it from an earlier use can enter the
        // comparison.
        for (byte& b : bytes) b = byte(rng());
        byte* page = db->getPageForWrite(oid);
        memcpy(page, bytes.data(), dbPageSize);
        db->unfixPage(page);
        current.objects[expected] = {ModelObject::page, bytes};
        if (oid != expected) failure = "page got oid " + std::to_string(oid);
        return oid == expected;
    });
}

bool Workload::updatePage() {
    std::vector<oid_t> targets = liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::page; });
    if (targets.empty()) return allocatePage();
    return run("updatePage", [&] {
        oid_t oid = targets[below(uint32_t(targets.size()))];
        ModelObject& o = current.objects[oid];
        // The range has at least one byte and never passes the end of the page. With pages of 4096
        // bytes, from = 4095 leaves only to = 4096, a single byte.
        uint32_t from = below(dbPageSize), to = from + below(uint32_t(dbPageSize) - from) + 1;
        for (uint32_t i = from; i < to; i++) o.bytes[i] = byte(rng());
        dbWriteView view;
        byte* page = db->updatePage(view, oid);
        memcpy(page + from, o.bytes.data() + from, to - from);
        view.reset();
        return true;
    });
}

bool Workload::freePage() {
    std::vector<oid_t> targets = liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::page; });
    if (targets.empty()) return allocatePage();
    return run("freePage", [&] {
        oid_t oid = targets[below(uint32_t(targets.size()))];
        db->freePage(oid);
        current.release(oid);
        return true;
    });
}

bool Workload::deallocate() {
    std::vector<oid_t> live =
        liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::empty || isAppRecord(o); });
    // Index oids are in neither list, so this operation never touches one; dropIndex is the way an
    // index goes.
    if (below(4) == 0 || live.empty()) {
        // An oid the export must refuse without changing anything.
        return run("deallocateRefused", [&] {
            // Null, reserved ids and oids not handed out yet, joined below by one already free and
            // by objects of the wrong kind.
            std::vector<oid_t> bad = {0, 1, 2, dbBitmapId, dbFirstUserId - 1, current.indexUsed, current.indexUsed + 7};
            if (!current.freeStack.empty()) bad.push_back(current.freeStack[below(uint32_t(current.freeStack.size()))]);
            for (oid_t oid : liveOids([](oid_t, const ModelObject& o) {
                     return !isAppRecord(o) && o.kind != ModelObject::empty && o.kind != ModelObject::index;
                 }))
                bad.push_back(oid);  // page objects (tree pages too) and descriptors
            oid_t oid = bad[below(uint32_t(bad.size()))];
            vilnor_deallocate_object(db.get(), oid);
            // Exactly one argument error counts as success, and the list is then emptied so that
            // run() doesn't take it for a failure. The model stays as it was, so a refusal that
            // changed something shows in the next comparison.
            bool refused = reportedErrors().size() == 1 && reportedErrors()[0].errorClass == dbArgumentError;
            if (!refused) failure = "deallocation of " + std::to_string(oid) + " was not refused with class 4";
            reportedErrors().clear();
            return refused;
        });
    }
    return run("deallocate", [&] {
        oid_t oid = live[below(uint32_t(live.size()))];
        vilnor_deallocate_object(db.get(), oid);
        current.release(oid);
        // In the other half of the cases the root goes on naming a free oid, in the database and
        // the model alike. The scan in collectionMarks finds no object for it and passes over it.
        if (current.rootObject == oid && below(2)) {
            vilnor_set_root_object(db.get(), 0);
            current.rootObject = 0;
        }
        return true;
    });
}

bool Workload::setRoot() {
    return run("setRoot", [&] {
        oid_t oid = 0;
        // The root can be any live oid, pages and descriptors included; one time in five it is set
        // to null.
        if (!current.objects.empty() && below(5)) {
            auto it = current.objects.begin();
            std::advance(it, below(uint32_t(current.objects.size())));
            oid = it->first;
        }
        vilnor_set_root_object(db.get(), oid);
        current.rootObject = oid;
        return vilnor_get_root_object(db.get()) == oid;
    });
}

bool Workload::commit() {
    return run("commit", [&] {
        vilnor_commit(db.get());
        // The model's committed state moves on only when nothing was reported or raised, so after
        // a failed commit it still holds the state before it. The three fields below describe the
        // running transaction and start afresh with the next one.
        if (!reportedErrors().empty()) return false;
        committed = current;
        written.clear();
        indexTouched = false;
        gcDone = false;
        return true;
    });
}

bool Workload::rollback() {
    return run("rollback", [&] {
        vilnor_rollback(db.get());
        if (!reportedErrors().empty()) return false;
        // The free stack and indexUsed go back with the objects, so oids handed out since the last
        // commit are expected again in the same order.
        current = committed;
        written.clear();
        indexTouched = false;
        gcDone = false;
        return true;
    });
}

bool Workload::close() {
    return run("close", [&] {
        db->close();
        // Closing makes pending changes permanent, so it counts as a commit for the model. If
        // close() raises, this line is skipped and `committed` keeps the earlier state.
        committed = current;
        db.reset();
        return true;
    });
}

bool Workload::reopen() { return close() && open(); }

bool Workload::randomStep(bool* commitOrClose) {
    static const std::pair<int, int> plain[] = {{0, 8},  {1, 1},  {2, 20}, {3, 12}, {4, 12}, {5, 6},  {6, 6},
                                                {7, 3},  {8, 10}, {9, 4},  {10, 10}, {11, 4}, {12, 2}};
    // Mixed: no page objects of the host (in a file with indices every page
    // object belongs to a tree), references, index changes and collections.
    static const std::pair<int, int> withIndices[] = {
        {0, 4},  {1, 1},  {2, 16}, {3, 10}, {4, 8},  {8, 8},  {9, 4},
        {10, 10}, {11, 4}, {12, 2}, {13, 2}, {14, 10}, {15, 6}, {16, 3}, {17, 1}, {18, 1}, {19, 4}};
    const std::pair<int, int>* weights = mixed ? withIndices : plain;
    size_t n = mixed ? std::size(withIndices) : std::size(plain);
    int total = 0;
    for (size_t i = 0; i < n; i++) total += weights[i].second;
    // The pairs are operation and weight. The plain weights add up to 98, so r is 0 to 97; r = 25
    // passes the weights 8 and 1, and the 16 left are below the 20 of operation 2, which is
    // chosen.
    int r = int(below(uint32_t(total))), op = 0;
    for (size_t i = 0; i < n; i++) {
        if (r < weights[i].second) {
            op = weights[i].first;
            break;
        }
        r -= weights[i].second;
    }
    // Set from the operation drawn, before it runs. collect() can still set it to true when it has
    // to commit first.
    if (commitOrClose) *commitOrClose = op == 10 || op == 12;
    switch (op) {
        case 0: return allocate();
        case 1: return allocateBurst();
        case 2: return storeNew();
        case 3: return storeThroughExports();
        case 4: return update();
        case 5: return allocatePage();
        case 6: return updatePage();
        case 7: return freePage();
        case 8: return deallocate();
        case 9: return setRoot();
        case 10: return commit();
        case 11: return rollback();
        case 12: return reopen();
        case 13: return createIndex();
        case 14: return indexInsert(below(5) == 0);
        case 15: return indexRemove(below(4) == 0);
        case 16: return indexQuery();
        case 17: return dropIndex();
        case 18: return clearIndex();
        default: return collect(commitOrClose);
    }
}

void Workload::transactionEnded() {
    written.clear();
    indexTouched = false;
    // A newly opened database is asked for its own flag, where commit and rollback simply clear
    // it. db is null here when the open failed.
    gcDone = db && db->isGcDone();
}

// ---- indices and collection ------------------------------------------------------------

namespace {

// At this number createIndex inserts into an existing index instead.
constexpr unsigned maxIndices = 3;
// Keys run from 0 to 1999. That is few enough for batches of up to 1199 inserts to repeat keys,
// which the replacing and the unique cases need.
constexpr uint32_t keyDomain = 2000;

using Items = std::vector<std::pair<int32_t, oid_t>>;

// Items are sorted by key alone. Those with key k lie between lowerKey and upperKey; when there
// are none the two are equal and mark the place where k belongs.
Items::iterator lowerKey(Items& items, int32_t k) {
    return std::lower_bound(items.begin(), items.end(), k, [](const auto& a, int32_t key) { return a.first < key; });
}
Items::iterator upperKey(Items& items, int32_t k) {
    return std::upper_bound(items.begin(), items.end(), k, [](int32_t key, const auto& a) { return key < a.first; });
}

}  // namespace

// Returns null and leaves oid alone when there is no index, so callers test the pointer first. It
// points into current.indices and must not be used after its entry is erased or `current` is
// replaced.
ModelIndex* Workload::randomIndex(oid_t& oid) {
    if (current.indices.empty()) return nullptr;
    auto it = current.indices.begin();
    std::advance(it, below(uint32_t(current.indices.size())));
    oid = it->first;
    return &it->second;
}

// The model knows which oids were released but not in what order, so the order is read from the
// database. The first oids of the free chain, as many as were released, have to be exactly that
// set. They are then released from the deepest up, so that the head ends on top: for a chain
// starting 31, 32, 30 the model releases 30, 32 and 31, and expects 31 to be reused first. The
// model must not have released them already.
bool Workload::adoptReleases(const std::set<oid_t>& released) {
    std::vector<oid_t> head;
    for (oid_t oid = db->workingRoot().freeList; oid != 0 && head.size() < released.size();) {
        // An oid out of range ends the walk before it is looked up; the sets then differ and the
        // mismatch is reported.
        if (oid >= db->getCurrIndexUsed()) break;
        head.push_back(oid);
        oid = db->getPos(oid) >> 3;
    }
    if (std::set<oid_t>(head.begin(), head.end()) != released) {
        failure = "the free chain does not start with the " + std::to_string(released.size()) + " oids released";
        return false;
    }
    for (auto it = head.rbegin(); it != head.rend(); ++it) current.release(*it);
    return true;
}

// The model doesn't predict how a tree splits and merges. It reads the page list from the tree
// check after each batch and verifies only that the pages came from, or went to, the right end of
// the free stack. It has to run before anything else allocates or releases oids, or the
// predictions below no longer line up.
bool Workload::syncTreePages(oid_t index) {
    ModelIndex& mi = current.indices[index];
    dbBtreeCheckReport report;
    if (!dbCheckIndex(db.get(), index, dbTreeState::working, report)) {
        failure = "tree of index " + std::to_string(index) + ": " + report.problem;
        return false;
    }
    std::set<oid_t> now(report.pages.begin(), report.pages.end()), added, gone;
    for (oid_t p : now)
        if (!mi.pages.count(p)) added.insert(p);
    for (oid_t p : mi.pages)
        if (!now.count(p)) gone.insert(p);
    // With pages both taken and released, the order of the two could not be told, and the free
    // stack could not be followed.
    if (!added.empty() && !gone.empty()) {
        failure = "tree pages were taken and released in one batch";
        return false;
    }
    std::set<oid_t> expected;
    // As many oids are drawn as there are new pages, and the two sets have to agree. Which page
    // received which oid doesn't matter.
    for (size_t i = 0; i < added.size(); i++) {
        oid_t oid = current.allocate();
        current.objects[oid] = {ModelObject::treePage, {}};
        expected.insert(oid);
    }
    if (expected != added) {
        failure = "new tree pages got other oids than the next free ones";
        return false;
    }
    mi.pages = now;
    return adoptReleases(gone);
}

bool Workload::createIndex() {
    if (current.indices.size() >= maxIndices) return indexInsert();
    return run("createIndex", [&] {
        bool unique = below(3) == 0;
        oid_t oid = vilnor_create_index(db.get(), vilnor_int_type, unique);
        oid_t expected = current.allocate();
        current.objects[expected] = {ModelObject::index, {}};
        // The entry starts without items or pages; the pages appear with the first syncTreePages.
        current.indices[expected].unique = unique;
        indexTouched = true;
        if (oid != expected) failure = "index got oid " + std::to_string(oid) + ", expected " + std::to_string(expected);
        return oid == expected;
    });
}

bool Workload::indexInsert(bool bulk) {
    oid_t index;
    ModelIndex* mi = randomIndex(index);
    if (!mi) return createIndex();
    return run(bulk ? "indexInsertBulk" : "indexInsert", [&] {
        indexTouched = true;
        std::vector<oid_t> members =
            liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::empty || isAppRecord(o); });
        unsigned n = bulk ? 400 + below(800) : 1 + below(40);
        for (unsigned i = 0; i < n; i++) {
            int32_t key = int32_t(below(keyDomain));
            // An item may name an oid that is not in use, here indexUsed + 1 to indexUsed + 50,
            // but never 0: a removal with 0 means whichever item the key has, and an iterator
            // returns 0 at its end.
            oid_t obj = members.empty() || below(10) == 0 ? current.indexUsed + 1 + below(50)
                                                         : members[below(uint32_t(members.size()))];
            bool replace = below(6) == 0;
            auto lo = lowerKey(mi->items, key), hi = upperKey(mi->items, key);
            // Replacing overwrites the first item of the key, a second item of a key in a unique
            // index is refused with 0, and otherwise the new item goes before those with the same
            // key. If key 7 holds oids 50 and 51, inserting 60 gives 60, 50, 51, while replacing
            // with 60 gives 60, 51.
            int expected = 1;
            if (replace && lo != hi) lo->second = obj;
            else if (mi->unique && lo != hi) expected = 0;
            else mi->items.insert(lo, {key, obj});
            int got = vilnor_insert_in_index(db.get(), index, &key, vilnor_int_type, 4, obj, replace);
            if (got != expected) {
                failure = "insert of key " + std::to_string(key) + " returned " + std::to_string(got);
                return false;
            }
        }
        return syncTreePages(index);
    });
}

bool Workload::indexRemove(bool bulk) {
    oid_t index;
    ModelIndex* mi = randomIndex(index);
    if (!mi || mi->items.empty()) return indexInsert(bulk);
    return run(bulk ? "indexRemoveBulk" : "indexRemove", [&] {
        indexTouched = true;
        // A bulk removal can take out up to as many items as the index holds, so the tree may
        // shrink to nothing.
        unsigned n = bulk ? 1 + below(uint32_t(mi->items.size())) : 1 + below(30);
        for (unsigned i = 0; i < n && !mi->items.empty(); i++) {
            int32_t key;
            oid_t obj;
            if (below(8) != 0) {
                const auto& victim = mi->items[below(uint32_t(mi->items.size()))];
                key = victim.first;
                // In a unique index the key alone identifies the item, so half of the removals
                // leave the oid out by passing 0.
                obj = mi->unique && below(2) ? 0 : victim.second;
                if (below(10) == 0) obj = current.indexUsed + 60;  // an oid the key does not have
            } else {
                key = int32_t(below(keyDomain));
                obj = mi->unique ? 0 : current.indexUsed + 60;
            }
            int expected = 0;
            // The first item of the key that fits is removed; with obj 0 that is simply the first.
            // The loop has to end right after erase, which makes both `it` and `hi` invalid.
            for (auto it = lowerKey(mi->items, key), hi = upperKey(mi->items, key); it != hi; ++it) {
                if (obj == 0 || it->second == obj) {
                    mi->items.erase(it);
                    expected = 1;
                    break;
                }
            }
            int got = vilnor_remove_from_index(db.get(), index, &key, vilnor_int_type, 4, obj);
            if (got != expected) {
                failure = "removal of key " + std::to_string(key) + " returned " + std::to_string(got);
                return false;
            }
        }
        return syncTreePages(index);
    });
}

bool Workload::indexQuery() {
    oid_t index;
    ModelIndex* mi = randomIndex(index);
    if (!mi) return createIndex();
    return run("indexQuery", [&] {
        int32_t lo = int32_t(below(keyDomain)), hi = int32_t(below(keyDomain));
        // Two times in three crossed bounds are left as drawn, so that empty ranges are asked for
        // as well.
        if (below(3) == 0 && hi < lo) std::swap(lo, hi);
        const int32_t* l = below(5) == 0 ? nullptr : &lo;
        const int32_t* u = below(5) == 0 ? nullptr : &hi;
        bool lIn = below(2), uIn = below(2);
        std::vector<oid_t> want = expectedRange(*mi, l, lIn, u, uIn), got;
        if (below(2)) {
            got = searchIndex(*db, index, l, lIn, u, uIn);
        } else {
            bool ascending = below(2);
            vilnor_iterator_t it =
                vilnor_create_index_iterator(db.get(), index, vilnor_int_type, l, 4, lIn, u, 4, uIn, ascending);
            if (it) {
                for (oid_t o; (o = vilnor_index_iterator_next(it)) != 0;) got.push_back(o);
                vilnor_free_index_iterator(it);
            }
            // A descending iterator has to give the exact reverse, also among items with equal
            // keys.
            if (!ascending) std::reverse(want.begin(), want.end());
        }
        if (got != want) failure = "range gave " + std::to_string(got.size()) + " oids, model " + std::to_string(want.size());
        return got == want;
    });
}

bool Workload::dropIndex() {
    oid_t index;
    ModelIndex* mi = randomIndex(index);
    if (!mi) return createIndex();
    return run("dropIndex", [&] {
        indexTouched = true;
        vilnor_drop_index(db.get(), index);
        if (!reportedErrors().empty()) return false;
        // Copied before the erase below, which destroys the entry mi points to. The index's own
        // oid is released together with its pages.
        std::set<oid_t> released = mi->pages;
        released.insert(index);
        current.indices.erase(index);
        return adoptReleases(released);
    });
}

bool Workload::clearIndex() {
    oid_t index;
    ModelIndex* mi = randomIndex(index);
    if (!mi) return createIndex();
    return run("clearIndex", [&] {
        indexTouched = true;
        vilnor_clear_index(db.get(), index);
        if (!reportedErrors().empty()) return false;
        // Only the tree goes: the index keeps its oid, so that is not among the oids released.
        std::set<oid_t> released = mi->pages;
        mi->items.clear();
        mi->pages.clear();
        return adoptReleases(released);
    });
}

// Marks as the collector does: from both roots and from every record written
// in the running transaction, through the references of the committed and
// the working version of each record and the items of each index.
std::set<oid_t> Workload::collectionMarks() const {
    std::set<oid_t> marked;
    std::vector<oid_t> todo;
    // Queues what an object refers to in one version of the data; an oid that version does not
    // hold adds nothing. An object of kind index needs its entry in the same model's indices,
    // since at() throws without it.
    auto scan = [&](const Model& m, oid_t oid) {
        auto it = m.objects.find(oid);
        if (it == m.objects.end()) return;
        if (it->second.kind == ModelObject::record) {
            // The descriptor's oid is reached too: when it was reused in the
            // transaction, its other version is scanned as well.
            oid_t descriptor;
            memcpy(&descriptor, it->second.bytes.data(), 4);
            todo.push_back(descriptor);
            for (oid_t r : referencesOf(it->second.bytes)) todo.push_back(r);
        } else if (it->second.kind == ModelObject::index) {
            for (auto& item : m.indices.at(oid).items) todo.push_back(item.second);
        }
    };
    // Written records are scanned but not marked themselves; collect() spares them through
    // `written`.
    for (oid_t oid : written) scan(current, oid);
    todo.push_back(committed.rootObject);
    todo.push_back(current.rootObject);
    while (!todo.empty()) {
        oid_t oid = todo.back();
        todo.pop_back();
        // Null and the reserved ids are skipped. An oid already marked is not scanned again, which
        // ends the loop when references form a cycle.
        if (oid < dbFirstUserId || !marked.insert(oid).second) continue;
        // The two versions may refer to different objects. If oid 50 refers to 60 in the committed
        // version and to 61 in the working one, both 60 and 61 are marked.
        scan(committed, oid);
        scan(current, oid);
    }
    return marked;
}

bool Workload::collect(bool* committedFirst) {
    // After index changes the collection starts from a fresh commit, which also clears `written`
    // and gcDone. The caller learns of it through committedFirst and can treat the step as a
    // commit. The call stands outside run() below because commit() uses run() itself.
    if (indexTouched) {
        if (committedFirst) *committedFirst = true;
        if (!commit()) return false;
    }
    return run("gc", [&] {
        if (gcDone) {
            // A second call in the transaction collects nothing.
            vilnor_gc(db.get());
            return true;
        }
        // The expected result is worked out before the collector runs, from the state it is about
        // to see.
        std::set<oid_t> marked = collectionMarks(), released;
        std::vector<oid_t> droppedIndices;
        // Only objects that were already committed can be released, so the ones created in this
        // transaction are not considered. Of those, only application records and indices count;
        // empty oids, page objects and descriptors stay.
        for (auto& [oid, o] : committed.objects) {
            if (marked.count(oid) || written.count(oid)) continue;
            if (!isAppRecord(o) && o.kind != ModelObject::index) continue;
            auto w = current.objects.find(oid);
            if (w == current.objects.end() || !(w->second == o)) continue;  // changed in the transaction
            released.insert(oid);
            if (o.kind == ModelObject::index) droppedIndices.push_back(oid);
        }
        vilnor_gc(db.get());
        if (!reportedErrors().empty()) return false;
        gcDone = true;
        // A collected index takes its tree pages with it. They have to be in the set before
        // adoptReleases, which compares it with the head of the free chain, and the entry is
        // erased here because release() leaves indices alone.
        for (oid_t index : droppedIndices) {
            released.insert(current.indices[index].pages.begin(), current.indices[index].pages.end());
            current.indices.erase(index);
        }
        // Adds up oids, tree pages included, where the other counts are numbers of operations.
        counts["gcReleased"] += unsigned(released.size());
        return adoptReleases(released);
    });
}

}  // namespace vt
