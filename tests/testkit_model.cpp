#include "testkit_model.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "record.h"
#include "vilnor.h"

namespace vt {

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

void Model::release(oid_t oid) {
    objects.erase(oid);
    freeStack.push_back(oid);
}

namespace {

std::string describe(oid_t oid, const std::string& what) { return "oid " + std::to_string(oid) + ": " + what; }

}  // namespace

std::string compareWithModel(dbDatabase& db, const Model& m) {
    dbCriticalSection cs(db.mutex);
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
        if (chain.size() > m.indexUsed || oid >= m.indexUsed) return "free chain runs wild at " + std::to_string(oid);
        chain.push_back(oid);
        offs_t e = db.getPos(oid);
        if (!(e & dbFreeHandleFlag)) return describe(oid, "on the free chain but live");
        oid = e >> 3;
    }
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
                if ((e & (dbPageObjectFlag | dbFreeHandleFlag)) != dbPageObjectFlag) {
                    return describe(oid, "not a page object");
                }
                byte* page = db.getPage(oid);
                bool same = memcmp(page, o.bytes.data(), dbPageSize) == 0;
                db.unfixPage(page);
                if (!same) return describe(oid, "page content differs");
                break;
            }
            case ModelObject::record: {
                if (e == 0 || (e & (dbPageObjectFlag | dbFreeHandleFlag))) {
                    return describe(oid, "entry " + std::to_string(e) + " holds no record");
                }
                dbReadView view;
                const byte* r = db.getObject(view, oid);
                uint32_t size;
                memcpy(&size, r + 4, 4);
                if (size != o.bytes.size() || memcmp(r, o.bytes.data(), size) != 0) {
                    return describe(oid, "record differs (size " + std::to_string(size) + ", model " +
                                             std::to_string(o.bytes.size()) + ")");
                }
                break;
            }
        }
    }
    return "";
}

std::string verifyDb(dbDatabase& db, bool betweenTransactions) {
    dbCriticalSection cs(db.mutex);
    dbVerifier v(db);
    v.setBetweenTransactions(betweenTransactions);
    return dbFormatProblems(v.run());
}

std::string verifyImage(const std::shared_ptr<MemoryImage>& image, bool betweenTransactions) {
    MemoryFile f(image);
    dbVerifier v(f);
    v.setBetweenTransactions(betweenTransactions);
    return dbFormatProblems(v.run());
}

// ---- Workload -----------------------------------------------------------------------

Workload::Workload(uint32_t seed, FileFactory factory, DbOptions opts)
    : rng(seed), newFile(std::move(factory)), options(opts) {
    classInfos = {
        {"Point", {"x", "y"}, {false, false}},
        {"Note", {"title", "n"}, {true, false}},
        {"Blob", {"data"}, {true}},
    };
}

Workload::~Workload() = default;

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
        db = openDb(newFile(), options);
        if (!db) failure = "open failed";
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
    return o.kind == ModelObject::record && o.bytes[0] == dbClassDescriptorMarker && o.bytes[1] == 0 &&
           o.bytes[2] == 0 && o.bytes[3] == 0;
}
bool isAppRecord(const ModelObject& o) { return o.kind == ModelObject::record && !isDescriptor(o); }

}  // namespace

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
        if (!c.isString[i]) {
            values.push_back({false, int32_t(rng()), {}});
            continue;
        }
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

bool Workload::storeNew() {
    return run("storeNew", [&] {
        const ClassInfo& c = classInfos[below(uint32_t(classInfos.size()))];
        oid_t descOid = ensureClass(c);
        if (!failure.empty()) return false;
        std::vector<byte> record = buildRecord(descOid, randomValues(c));
        oid_t oid = db->storeNewObject(record.data());
        oid_t expected = current.allocate();
        current.objects[expected] = {ModelObject::record, record};
        if (oid != expected) failure = "stored under " + std::to_string(oid) + ", expected " + std::to_string(expected);
        return oid == expected;
    });
}

bool Workload::storeThroughExports() {
    std::vector<oid_t> targets =
        liveOids([](oid_t, const ModelObject& o) { return o.kind == ModelObject::empty || isAppRecord(o); });
    if (targets.empty()) return allocate();
    return run("storeThroughExports", [&] {
        oid_t oid = targets[below(uint32_t(targets.size()))];
        const ClassInfo& c = classInfos[below(uint32_t(classInfos.size()))];
        std::vector<FieldValue> values = randomValues(c);
        vilnor_store_t h = vilnor_begin_store_object(db.get(), oid, c.name.c_str());
        for (size_t i = 0; i < values.size(); i++) {
            const FieldValue& v = values[i];
            if (v.isString) {
                vilnor_store_object_field(h, c.fields[i].c_str(), vilnor_string_type, v.text.data(), int(v.text.size()));
            } else {
                vilnor_store_object_field(h, c.fields[i].c_str(), vilnor_int_type, &v.number, 0);
            }
        }
        // The export creates the descriptor first when the class is new.
        std::string names = nameList(c.name, c.fields);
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
        memcpy(dst, record.data(), record.size());
        view.reset();
        o.bytes = record;
        return true;
    });
}

bool Workload::allocatePage() {
    return run("allocatePage", [&] {
        oid_t oid = db->allocatePage();
        oid_t expected = current.allocate();
        std::vector<byte> bytes(dbPageSize);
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
    if (below(4) == 0 || live.empty()) {
        // An oid the export must refuse without changing anything.
        return run("deallocateRefused", [&] {
            std::vector<oid_t> bad = {0, 1, 2, dbBitmapId, dbFirstUserId - 1, current.indexUsed, current.indexUsed + 7};
            if (!current.freeStack.empty()) bad.push_back(current.freeStack[below(uint32_t(current.freeStack.size()))]);
            for (oid_t oid : liveOids([](oid_t, const ModelObject& o) { return !isAppRecord(o) && o.kind != ModelObject::empty; }))
                bad.push_back(oid);  // page objects and descriptors
            oid_t oid = bad[below(uint32_t(bad.size()))];
            vilnor_deallocate_object(db.get(), oid);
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
        if (!reportedErrors().empty()) return false;
        committed = current;
        return true;
    });
}

bool Workload::rollback() {
    return run("rollback", [&] {
        vilnor_rollback(db.get());
        if (!reportedErrors().empty()) return false;
        current = committed;
        return true;
    });
}

bool Workload::close() {
    return run("close", [&] {
        db->close();
        committed = current;
        db.reset();
        return true;
    });
}

bool Workload::reopen() { return close() && open(); }

bool Workload::randomStep(bool* commitOrClose) {
    static const std::pair<int, int> weights[] = {{0, 8},  {1, 1},  {2, 20}, {3, 12}, {4, 12}, {5, 6},  {6, 6},
                                                  {7, 3},  {8, 10}, {9, 4},  {10, 10}, {11, 4}, {12, 2}};
    int total = 0;
    for (auto& w : weights) total += w.second;
    int r = int(below(uint32_t(total))), op = 0;
    for (auto& w : weights) {
        if (r < w.second) {
            op = w.first;
            break;
        }
        r -= w.second;
    }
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
        default: return reopen();
    }
}

}  // namespace vt
