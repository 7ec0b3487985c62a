/*
 * Drives a database through random or named operations, makes the same change in a model and fails
 * a step when the two disagree. Steps go through run, which turns exceptions, failed checks and
 * reported errors into one failure text. The model current follows the running transaction and
 * committed the last commit; commit copies one way, rollback the other. Oids are predicted, so the
 * model has to allocate and release in the engine's order, which is read back from the free chain
 * where the engine chooses it. A database must be opened before other steps run.
 */
#include "kit/workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree/btree.h"
#include "check/btreecheck.h"
#include "kit/errors.h"
#include "kit/inspect.h"
#include "objects/record.h"
#include "vilnor.h"

namespace vt {

Workload::Workload(uint32_t seed, FileFactory factory, DbOptions opts)
    : rng(seed), newFile(std::move(factory)), options(opts) {
    // Each row gives the name, the fields, which fields are strings and which are references; an
    // empty last list means no references. The class with references must stay last, because
    // randomClass leaves out the last row unless the workload is mixed.
    classInfos = {
        {"Point", {"x", "y"}, {false, false}, {}},
        {"Note", {"title", "n"}, {true, false}, {}},
        {"Blob", {"data"}, {true}, {}},
        {"Link", {"next", "other", "n"}, {false, false, false}, {true, true, false}},  // mixed only
    };
}

Workload::~Workload() = default;

// Runs the body of one step and gives false for each way it can go wrong, with the reason in
// failure. Errors are cleared at the start only, so a body that provokes one on purpose must clear
// it again before it returns. Only steps that succeed are counted.
bool Workload::run(const char* name, const std::function<bool()>& body) {
    clearErrors();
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
    // Bodies may return false at a reported error without giving a text; it is filled in here. A
    // text the body has set already is kept.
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

// Leaves current as it is, so after a reopen the model still says what the file must hold. The
// flags of the transaction start afresh even when opening fails, which is why transactionEnded
// copes with a null db.
bool Workload::open() {
    return run("open", [&] {
        db = openDb(newFile(), options);
        if (!db) failure = "open failed";
        transactionEnded();
        return db != nullptr;
    });
}

// The oids come out ascending, as the map holds them, so an index drawn into the result picks the
// same object when a seed is repeated.
std::vector<oid_t> Workload::liveOids(std::function<bool(oid_t, const ModelObject&)> pred) const {
    std::vector<oid_t> out;
    for (auto& [oid, o] : current.objects)
        if (pred(oid, o)) out.push_back(oid);
    return out;
}

// Gives the descriptor's oid, creating the descriptor in database and model when the name list is
// new. A new descriptor takes an oid of its own, so this has to happen before the object that uses
// it is allocated. A wrong oid is told through failure, not the return value, and callers must
// look there.
oid_t Workload::ensureClass(const ClassInfo& c) {
    std::string names = nameList(c.name, c.fields);
    auto it = current.classes.find(names);
    if (it != current.classes.end()) return it->second;
    dbClassDescriptor* desc = db->createClass(names.data(), names.size());
    oid_t oid = current.addClass(names);
    if (desc->oid != oid) failure = "descriptor got oid " + std::to_string(desc->oid);
    return oid;
}

std::vector<Value> Workload::randomValues(const ClassInfo& c) {
    std::vector<Value> values;
    for (size_t i = 0; i < c.fields.size(); i++) {
        // References are tested first, so a field marked as one never gets a number or a string.
        if (!c.isRef.empty() && c.isRef[i]) {
            values.push_back(Value::ref(randomTarget()));
            continue;
        }
        if (!c.isString[i]) {
            values.push_back(Value::integer(int32_t(rng())));
            continue;
        }
        // Out of 100 strings about largeRecordPercent get 4000 to 12999 bytes, the others 0 to
        // 119, so that small and large records mix.
        size_t length = below(100) < largeRecordPercent ? 4000 + below(9000) : below(120);
        std::string s(length, ' ');
        for (char& ch : s) ch = char('a' + below(26));
        values.push_back(Value::string(s));
    }
    return values;
}

// Goes back from a record to its class: the first four bytes are the descriptor's oid, the model's
// class table gives the name list for it, and the list is compared with those of the known
// classes. When nothing matches, the first class is returned.
const Workload::ClassInfo& Workload::classOfRecord(const std::vector<byte>& record) const {
    oid_t descOid;
    memcpy(&descOid, record.data(), 4);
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

// Takes 100 to 499 oids in one step, through the database object rather than the export. Each is
// compared at once, so the step ends at the first one out of order.
bool Workload::allocateBurst() {
    return run("allocateBurst", [&] {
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
    // Null is a case of its own, one time in eight, as collections and index checks must cope with
    // it too.
    if (below(8) == 0) return 0;
    // Names an oid not handed out yet: with indexUsed at 500 the result is 500 to 519. The test
    // for an empty model also keeps the draw below from having nothing to choose from.
    if (below(12) == 0 || current.objects.empty()) return current.indexUsed + below(20);
    auto it = current.objects.begin();
    std::advance(it, below(uint32_t(current.objects.size())));
    return it->first;
}

bool Workload::storeNew() {
    return run("storeNew", [&] {
        const ClassInfo& c = randomClass();
        oid_t descOid = ensureClass(c);
        // A descriptor under the wrong oid has already put model and database out of step, so
        // nothing is stored on top of it.
        if (!failure.empty()) return false;
        std::vector<byte> record = buildRecord(descOid, randomValues(c));
        oid_t oid = db->storeNewObject(record.data());
        oid_t expected = current.allocate();
        current.objects[expected] = {ModelObject::record, record};
        // Records written in the transaction are remembered because a collection starts marking
        // from them and does not release them.
        written.insert(expected);
        if (oid != expected) failure = "stored under " + std::to_string(oid) + ", expected " + std::to_string(expected);
        return oid == expected;
    });
}

// Stores over an oid that exists already, either one allocated but still empty or an application
// record, whose class and size may change with it. Without such an oid it allocates one instead,
// which gives a later call something to fill.
bool Workload::storeThroughExports() {
    std::vector<oid_t> targets =
        liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::empty || isAppRecord(o); });
    if (targets.empty()) return allocate();
    return run("storeThroughExports", [&] {
        oid_t oid = targets[below(uint32_t(targets.size()))];
        const ClassInfo& c = randomClass();
        std::vector<Value> values = randomValues(c);
        store(db.get(), oid, c.name, values, c.fields);
        // The export creates the descriptor first when the class is new.
        std::string names = nameList(c.name, c.fields);
        if (!current.classes.count(names)) current.addClass(names);
        // The class is in the table by now, so this lookup finds the descriptor's oid and does not
        // insert a zero.
        current.objects[oid] = {ModelObject::record, buildRecord(current.classes[names], values)};
        written.insert(oid);
        return true;
    });
}

// Rewrites a record in place. The new content must have exactly the old size, since it is copied
// into the memory updateObject gives for the existing record, so only numbers, references and the
// letters of strings change.
bool Workload::update() {
    std::vector<oid_t> targets = liveOids([](oid_t, const ModelObject& o) { return isAppRecord(o); });
    if (targets.empty()) return storeNew();
    return run("update", [&] {
        oid_t oid = targets[below(uint32_t(targets.size()))];
        ModelObject& o = current.objects[oid];
        const ClassInfo& c = classOfRecord(o.bytes);
        // Same shape and size: new numbers, new string bytes of the same lengths.
        std::vector<Value> values = randomValues(c);
        // The first 8 bytes are the descriptor's oid and the record size; the values follow.
        const byte* p = o.bytes.data() + 8;
        for (size_t i = 0; i < values.size(); i++) {
            dbValue v;
            // The old record is decoded in step with the new values, so each string can take over
            // its old length: where the old title had 5 bytes, a new one drawn with 80 is cut to
            // 5. Capital letters tell updated strings from those first stored, which are in small
            // letters.
            p = dbDecodeValue(p, o.bytes.data() + o.bytes.size(), v);
            if (values[i].type == vilnor_string_type) {
                values[i].s.resize(v.length);
                for (char& ch : values[i].s) ch = char('A' + below(26));
            }
        }
        oid_t descOid;
        memcpy(&descOid, o.bytes.data(), 4);
        std::vector<byte> record = buildRecord(descOid, values);
        dbWriteView view;
        byte* dst = db->updateObject(view, oid);
        memcpy(dst, record.data(), record.size());
        view.reset();
        o.bytes = record;
        written.insert(oid);
        return true;
    });
}

// Fills the whole page with random bytes, since the model keeps the content of the full page. The
// page is fetched for writing and must be given back with unfixPage after the copy.
bool Workload::allocatePage() {
    return run("allocatePage", [&] {
        oid_t oid = db->allocatePage();
        oid_t expected = current.allocate();
        std::vector<byte> bytes(dbPageSize);
        for (byte& b : bytes) b = byte(rng());
        byte* page = db->getPageForWrite(oid);
        memcpy(page, bytes.data(), dbPageSize);
        db->unfixPage(page);
        // Pages are not entered in written: collect passes over page objects, and the model
        // follows no references out of them.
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
        // Draws a range of at least one byte that ends within the page. When from is the last
        // byte, the second draw can only give 0 and to becomes the page size.
        uint32_t from = below(dbPageSize), to = from + below(uint32_t(dbPageSize) - from) + 1;
        // The model is changed first, and the same bytes are then copied from it to the database
        // page.
        for (uint32_t i = from; i < to; i++) o.bytes[i] = byte(rng());
        dbWriteView view;
        byte* page = db->updatePage(view, oid);
        memcpy(page + from, o.bytes.data() + from, to - from);
        view.reset();
        return true;
    });
}

// Page objects go back through freePage of the database, because the export for deallocation is
// expected to refuse them.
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

// Frees a random empty object or application record. One time in four, or when there is none, it
// tries an oid that must be refused instead.
bool Workload::deallocate() {
    std::vector<oid_t> live =
        liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::empty || isAppRecord(o); });
    if (below(4) == 0 || live.empty()) {
        // An oid the export must refuse without changing anything.
        return run("deallocateRefused", [&] {
            // Covers null and reserved oids, oids not handed out yet and, if there is one, an oid
            // on the free chain. The loop below adds live objects of the wrong kind. Index records
            // are in neither list, so they are not tried here.
            std::vector<oid_t> bad = {0, 1, 2, dbBitmapId, dbFirstUserId - 1, current.indexUsed, current.indexUsed + 7};
            if (!current.freeStack.empty()) bad.push_back(current.freeStack[below(uint32_t(current.freeStack.size()))]);
            for (oid_t oid : liveOids([](oid_t, const ModelObject& o) {
                     return !isAppRecord(o) && o.kind != ModelObject::empty && o.kind != ModelObject::index;
                 }))
                bad.push_back(oid);  // page objects (tree pages too) and descriptors
            oid_t oid = bad[below(uint32_t(bad.size()))];
            vilnor_deallocate_object(db.get(), oid);
            // Exactly one error of this class counts as a refusal; a second error or another class
            // fails the step.
            bool refused = reportedErrors().size() == 1 && reportedErrors()[0].errorClass == dbArgumentError;
            if (!refused) failure = "deallocation of " + std::to_string(oid) + " was not refused with class 4";
            // Without this, run would take the expected error for a failure.
            clearErrors();
            return refused;
        });
    }
    return run("deallocate", [&] {
        oid_t oid = live[below(uint32_t(live.size()))];
        vilnor_deallocate_object(db.get(), oid);
        current.release(oid);
        // Half the time the root goes on naming the freed oid, so later steps and collections also
        // meet a root whose object is gone.
        if (current.rootObject == oid && below(2)) {
            vilnor_set_root_object(db.get(), 0);
            current.rootObject = 0;
        }
        return true;
    });
}

// Keeps every keep-th application record, counted in oid order, and the root object besides. With
// keep 3 the records counted 0, 3 and 6 stay and 1, 2, 4 and 5 go; with 1 nothing is freed. The
// value must not be 0, as it is a divisor.
bool Workload::deallocateAllBut(unsigned keep) {
    return run("deallocateAllBut", [&] {
        unsigned n = 0;
        std::vector<oid_t> victims;
        for (const auto& [oid, object] : current.objects) {
            // The root is ruled out before n is raised, so it does not shift the count. Victims
            // are only gathered here, because releasing them changes the model this loop walks
            // through.
            if (isAppRecord(object) && oid != current.rootObject && n++ % keep) victims.push_back(oid);
        }
        for (oid_t oid : victims) {
            vilnor_deallocate_object(db.get(), oid);
            if (!reportedErrors().empty()) return false;
            current.release(oid);
        }
        return true;
    });
}

bool Workload::setRoot() {
    return run("setRoot", [&] {
        oid_t oid = 0;
        // Null is chosen one time in five, otherwise any object of the model, whatever its kind.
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
        // The counters run on over several commits, so their values before the call are needed to
        // add just this commit's share.
        uint64_t once = db->commitsFlushedOnce(), twice = db->commitsFlushedTwice();
        vilnor_commit(db.get());
        if (!reportedErrors().empty()) return false;
        // How the commits flushed, so tests can tell that they reach both ways.
        counts["commitFlushedOnce"] += unsigned(db->commitsFlushedOnce() - once);
        counts["commitFlushedTwice"] += unsigned(db->commitsFlushedTwice() - twice);
        // Reached only without reported errors: after a failed commit, committed still holds the
        // state before it.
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
        // The copy brings back the free chain and indexUsed too, so the next allocation is again
        // predicted from the committed state.
        current = committed;
        written.clear();
        indexTouched = false;
        gcDone = false;
        return true;
    });
}

// Closing counts as a commit in the model: changes of the running transaction must be there after
// the next open. The database is gone afterwards, and the flags of the transaction stay until open
// resets them.
bool Workload::close() {
    return run("close", [&] {
        db->close();
        committed = current;
        db.reset();
        return true;
    });
}

bool Workload::reopen() { return close() && open(); }

// Draws one operation by weight and runs it. Many steps fall back to another when they find
// nothing to work on, so what runs may differ from what was drawn.
bool Workload::randomStep(bool* commitOrClose) {
    // Pairs of operation number, as in the switch below, and weight.
    static const std::pair<int, int> plain[] = {{0, 8}, {1, 1},  {2, 20}, {3, 12},  {4, 12}, {5, 6}, {6, 6},
                                                {7, 3}, {8, 10}, {9, 4},  {10, 10}, {11, 4}, {12, 2}};
    // Mixed: no page objects of the host (in a file with indices every page
    // object belongs to a tree), references, index changes and collections.
    static const std::pair<int, int> withIndices[] = {{0, 4},  {1, 1},   {2, 16}, {3, 10}, {4, 8},  {8, 8},
                                                      {9, 4},  {10, 10}, {11, 4}, {12, 2}, {13, 2}, {14, 10},
                                                      {15, 6}, {16, 3},  {17, 1}, {18, 1}, {19, 4}};
    const std::pair<int, int>* weights = mixed ? withIndices : plain;
    size_t n = mixed ? std::size(withIndices) : std::size(plain);
    int total = 0;
    for (size_t i = 0; i < n; i++) total += weights[i].second;
    // Takes the weights off r until it falls inside one. In the plain table a draw of 9 passes the
    // weights 8 and 1, leaves 0 and selects operation 2, storeNew.
    int r = int(below(uint32_t(total))), op = 0;
    for (size_t i = 0; i < n; i++) {
        if (r < weights[i].second) {
            op = weights[i].first;
            break;
        }
        r -= weights[i].second;
    }
    // Set before the step runs, so the caller learns of an attempted commit or close even when it
    // fails. A collection may still change it to true, since it can commit first.
    if (commitOrClose) *commitOrClose = op == 10 || op == 12;
    switch (op) {
        case 0:
            return allocate();
        case 1:
            return allocateBurst();
        case 2:
            return storeNew();
        case 3:
            return storeThroughExports();
        case 4:
            return update();
        case 5:
            return allocatePage();
        case 6:
            return updatePage();
        case 7:
            return freePage();
        case 8:
            return deallocate();
        case 9:
            return setRoot();
        case 10:
            return commit();
        case 11:
            return rollback();
        case 12:
            return reopen();
        case 13:
            return createIndex();
        case 14:
            return indexInsert(below(5) == 0);
        case 15:
            return indexRemove(below(4) == 0);
        case 16:
            return indexQuery();
        case 17:
            return dropIndex();
        case 18:
            return clearIndex();
        default:
            return collect(commitOrClose);
    }
}

// Unlike commit and rollback, which just clear it, this asks the database whether a collection has
// been done.
void Workload::transactionEnded() {
    written.clear();
    indexTouched = false;
    gcDone = db && db->isGcDone();
}

// ---- indices and collection ------------------------------------------------------------

namespace {

// With this many indices createIndex inserts into one of them instead.
constexpr unsigned maxIndices = 3;
// Keys run from 0 to 1999. The range is small so that equal keys are common: a bulk insert alone
// adds up to 1199 items.
constexpr uint32_t keyDomain = 2000;

}  // namespace

// Sets oid only when an index exists. The pointer leads into the model's map, so it stays valid
// while other entries change but not once its own entry is erased.
ModelIndex* Workload::randomIndex(oid_t& oid) {
    if (current.indices.empty()) return nullptr;
    auto it = current.indices.begin();
    std::advance(it, below(uint32_t(current.indices.size())));
    oid = it->first;
    return &it->second;
}

// The model knows which oids a call released but not in which order. This reads the order from the
// start of the database's free chain and repeats it in the model. It must run before anything else
// is allocated or freed, or the chain no longer starts with these oids.
bool Workload::adoptReleases(const std::set<oid_t>& released) {
    std::vector<oid_t> head;
    for (oid_t oid = db->workingRoot().freeList; oid != 0 && head.size() < released.size();) {
        // Stops at a link that leads outside the index; the set comparison below then fails.
        if (oid >= db->workingIndexUsed()) break;
        head.push_back(oid);
        // The position of a free entry holds the next oid of the chain above its lowest three
        // bits.
        oid = db->getPos(oid) >> 3;
    }
    if (std::set<oid_t>(head.begin(), head.end()) != released) {
        failure = "the free chain does not start with the " + std::to_string(released.size()) + " oids released";
        return false;
    }
    // The head was freed last, so the model releases from the far end: a chain starting 7, 5, 9 is
    // repeated as 9, 5, 7, which leaves 7 on top of the free stack.
    for (auto it = head.rbegin(); it != head.rend(); ++it) current.release(*it);
    return true;
}

// Checks the tree of an index and brings the model's set of tree pages up to date after a batch of
// changes. How many pages a tree takes is read from the database, but their oids must be the ones
// the model would hand out next.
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
    // If a batch did both, the two sets would not show in which order oids were taken and given
    // back, so the free chain could not be predicted. Batches therefore only insert or only
    // remove.
    if (!added.empty() && !gone.empty()) {
        failure = "tree pages were taken and released in one batch";
        return false;
    }
    std::set<oid_t> expected;
    for (size_t i = 0; i < added.size(); i++) {
        oid_t oid = current.allocate();
        current.objects[oid] = {ModelObject::treePage, {}};
        expected.insert(oid);
    }
    // Compared as sets, because the check does not tell in which order the new pages were
    // allocated.
    if (expected != added) {
        failure = "new tree pages got other oids than the next free ones";
        return false;
    }
    mi.pages = now;
    // Nothing is released when pages were added; the empty set then matches at once.
    return adoptReleases(gone);
}

bool Workload::createIndex() {
    if (current.indices.size() >= maxIndices) return indexInsert();
    return run("createIndex", [&] {
        bool unique = below(3) == 0;
        oid_t oid = vilnor_create_index(db.get(), vilnor_int_type, unique);
        oid_t expected = current.allocate();
        current.objects[expected] = {ModelObject::index, {}};
        // The model starts an index without tree pages; those it takes later are entered by
        // syncTreePages after an insert.
        current.indices[expected].unique = unique;
        indexTouched = true;
        if (oid != expected)
            failure = "index got oid " + std::to_string(oid) + ", expected " + std::to_string(expected);
        return oid == expected;
    });
}

// Inserts a batch of 1 to 40 items, or 400 to 1199 in bulk, which is meant to make the tree grow.
// Every result is compared with the model's, where 0 means refused as a duplicate. The pages are
// matched once at the end, for the whole batch.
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
            // An index may hold oids that name no object, so one item in ten gets one from above
            // indexUsed.
            oid_t obj = members.empty() || below(10) == 0 ? current.indexUsed + 1 + below(50)
                                                          : members[below(uint32_t(members.size()))];
            bool replace = below(6) == 0;
            int expected = mi->insert(key, obj, replace);
            int got = vilnor_insert_in_index(db.get(), index, &key, vilnor_int_type, 4, obj, replace);
            if (got != expected) {
                failure = "insert of key " + std::to_string(key) + " returned " + std::to_string(got);
                return false;
            }
        }
        return syncTreePages(index);
    });
}

// Removes 1 to 30 items, or in bulk up to as many as the index holds, which can empty it. Removals
// that must find nothing are mixed in, and their result has to be 0.
bool Workload::indexRemove(bool bulk) {
    oid_t index;
    ModelIndex* mi = randomIndex(index);
    if (!mi || mi->items.empty()) return indexInsert(bulk);
    return run(bulk ? "indexRemoveBulk" : "indexRemove", [&] {
        indexTouched = true;
        unsigned n = bulk ? 1 + below(uint32_t(mi->items.size())) : 1 + below(30);
        for (unsigned i = 0; i < n && !mi->items.empty(); i++) {
            int32_t key;
            oid_t obj;
            if (below(8) != 0) {
                const auto& victim = mi->items[below(uint32_t(mi->items.size()))];
                // Key and object are copied because the removal below erases from the vector
                // victim refers to.
                key = victim.first;
                // Object 0 stands for whichever object the key has and is passed for unique
                // indices only, where a key has at most one item.
                obj = mi->unique && below(2) ? 0 : victim.second;
                if (below(10) == 0) obj = current.indexUsed + 60;  // an oid the key does not have
            } else {
                key = int32_t(below(keyDomain));
                obj = mi->unique ? 0 : current.indexUsed + 60;
            }
            int expected = mi->remove(key, obj);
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
        // Bounds in the wrong order are put right only one time in three. Otherwise they stay, and
        // with both in use the range must come out empty.
        if (below(3) == 0 && hi < lo) std::swap(lo, hi);
        const int32_t* l = below(5) == 0 ? nullptr : &lo;
        const int32_t* u = below(5) == 0 ? nullptr : &hi;
        bool lIn = below(2), uIn = below(2);
        std::vector<oid_t> want = mi->range(l, lIn, u, uIn), got;
        // Half of the queries use the search and half an iterator, and both must give what the
        // model gives, in the same order.
        if (below(2)) {
            got = searchIndex(*db, index, l, lIn, u, uIn);
        } else {
            bool ascending = below(2);
            vilnor_iterator_t it =
                vilnor_create_index_iterator(db.get(), index, vilnor_int_type, l, 4, lIn, u, 4, uIn, ascending);
            if (it) {
                // The iterator ends with 0, which no item may hold as its object. If none could be
                // created, got stays empty and passes only when the model's range is empty too.
                for (oid_t o; (o = vilnor_index_iterator_next(it)) != 0;) got.push_back(o);
                vilnor_free_index_iterator(it);
            }
            // Descending order is the exact reverse, also among equal keys, where the oldest item
            // then comes first.
            if (!ascending) std::reverse(want.begin(), want.end());
        }
        if (got != want)
            failure = "range gave " + std::to_string(got.size()) + " oids, model " + std::to_string(want.size());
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
        // The pages are copied before the entry is erased, since mi leads nowhere after that. The
        // index's own oid is freed along with them.
        std::set<oid_t> released = mi->pages;
        released.insert(index);
        current.indices.erase(index);
        return adoptReleases(released);
    });
}

// Empties an index but keeps it: its tree pages are released, while its own oid and its unique
// setting stay.
bool Workload::clearIndex() {
    oid_t index;
    ModelIndex* mi = randomIndex(index);
    if (!mi) return createIndex();
    return run("clearIndex", [&] {
        indexTouched = true;
        vilnor_clear_index(db.get(), index);
        if (!reportedErrors().empty()) return false;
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
    // Adds what one version of an object refers to. An oid this version of the model does not hold
    // adds nothing, so dangling references end here.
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
    // Only what written records refer to is added, not their own oids; collect spares those by
    // looking in written itself.
    for (oid_t oid : written) scan(current, oid);
    // Both roots count, because a rollback would bring the committed one back.
    todo.push_back(committed.rootObject);
    todo.push_back(current.rootObject);
    while (!todo.empty()) {
        oid_t oid = todo.back();
        todo.pop_back();
        // Skips null and reserved oids, and goes through each oid once, so cycles of references
        // come to an end.
        if (oid < dbFirstUserId || !marked.insert(oid).second) continue;
        scan(committed, oid);
        scan(current, oid);
    }
    return marked;
}

// Works out what a collection must release, runs it and compares the result with the free chain.
// The caller's flag is set only when a commit comes first, and even if that commit fails.
bool Workload::collect(bool* committedFirst) {
    // Uncommitted index changes are committed first, so the prediction never has to deal with
    // them. The commit also clears gcDone, so the collection that follows is a real one.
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
        std::set<oid_t> marked = collectionMarks(), released;
        std::vector<oid_t> droppedIndices;
        for (auto& [oid, o] : committed.objects) {
            if (marked.count(oid) || written.count(oid)) continue;
            // Descriptors and pages are no candidates of their own; the pages of a tree go only
            // together with its index.
            if (!isAppRecord(o) && o.kind != ModelObject::index) continue;
            auto w = current.objects.find(oid);
            // The working version must equal the committed one in kind and bytes. An oid freed, or
            // freed and filled anew, since the last commit is therefore left alone.
            if (w == current.objects.end() || !(w->second == o)) continue;  // changed in the transaction
            released.insert(oid);
            if (o.kind == ModelObject::index) droppedIndices.push_back(oid);
        }
        vilnor_gc(db.get());
        if (!reportedErrors().empty()) return false;
        gcDone = true;
        for (oid_t index : droppedIndices) {
            // Tree pages have to join the set before the comparison, as they come back on the same
            // free chain as the objects.
            released.insert(current.indices[index].pages.begin(), current.indices[index].pages.end());
            current.indices.erase(index);
        }
        // Lets a test see whether its collections released anything at all.
        counts["gcReleased"] += unsigned(released.size());
        return adoptReleases(released);
    });
}

// Finds a step by name for tests that write down their sequence. The name random gives one drawn
// by weight, and durable is handed on unchanged. An unknown name fails the running test and gives
// a step that fails whenever it is run.
Step step(const char* name, bool durable) {
    using Op = bool (*)(Workload&);
    // The lambdas capture nothing, so they convert to plain function pointers, and they fill in
    // the default arguments, which a pointer to the method could not carry.
    static const std::map<std::string, Op> operations = {
        {"open", [](Workload& w) { return w.open(); }},
        {"allocate", [](Workload& w) { return w.allocate(); }},
        {"allocateBurst", [](Workload& w) { return w.allocateBurst(); }},
        {"storeNew", [](Workload& w) { return w.storeNew(); }},
        {"storeThroughExports", [](Workload& w) { return w.storeThroughExports(); }},
        {"update", [](Workload& w) { return w.update(); }},
        {"allocatePage", [](Workload& w) { return w.allocatePage(); }},
        {"updatePage", [](Workload& w) { return w.updatePage(); }},
        {"freePage", [](Workload& w) { return w.freePage(); }},
        {"deallocate", [](Workload& w) { return w.deallocate(); }},
        {"setRoot", [](Workload& w) { return w.setRoot(); }},
        {"commit", [](Workload& w) { return w.commit(); }},
        {"rollback", [](Workload& w) { return w.rollback(); }},
        {"close", [](Workload& w) { return w.close(); }},
        {"reopen", [](Workload& w) { return w.reopen(); }},
        {"createIndex", [](Workload& w) { return w.createIndex(); }},
        {"indexInsert", [](Workload& w) { return w.indexInsert(); }},
        {"indexInsertBulk", [](Workload& w) { return w.indexInsert(true); }},
        {"indexRemove", [](Workload& w) { return w.indexRemove(); }},
        {"indexRemoveBulk", [](Workload& w) { return w.indexRemove(true); }},
        {"indexQuery", [](Workload& w) { return w.indexQuery(); }},
        {"dropIndex", [](Workload& w) { return w.dropIndex(); }},
        {"clearIndex", [](Workload& w) { return w.clearIndex(); }},
        {"gc", [](Workload& w) { return w.collect(); }},
        {"random", [](Workload& w) { return w.randomStep(); }},
    };
    auto it = operations.find(name);
    if (it == operations.end()) {
        ADD_FAILURE() << "no workload step is named " << name;
        return {name, [](Workload&) { return false; }, durable};
    }
    return {name, it->second, durable};
}

}  // namespace vt
