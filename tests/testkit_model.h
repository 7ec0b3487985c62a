// An in-memory model of a database's object state, and a driver that applies
// random operations to a database and the model alike, so tests can compare
// the two after every step (and after crashes or failed calls).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"
#include "verify.h"

namespace vt {

struct ModelObject {
    enum Kind { empty, record, page };
    Kind kind = empty;
    std::vector<byte> bytes;
    bool operator==(const ModelObject&) const = default;
};

struct Model {
    uint32_t indexUsed = dbFirstUserId;
    std::vector<oid_t> freeStack;  // back() is the head of the free chain
    std::map<oid_t, ModelObject> objects;
    oid_t rootObject = 0;
    oid_t classDescList = 0;
    std::map<std::string, oid_t> classes;  // name list -> descriptor oid

    oid_t allocate();  // as the engine hands out oids
    void release(oid_t oid);
    bool operator==(const Model&) const = default;
};

// "" when the working state of db equals the model, else the first difference.
std::string compareWithModel(dbDatabase& db, const Model& model);

// Formatted verifier problems of db's committed state ("" when none).
std::string verifyDb(dbDatabase& db, bool betweenTransactions = true);
// The same for a file image no database has open.
std::string verifyImage(const std::shared_ptr<MemoryImage>& image, bool betweenTransactions);

// Random operations on one database and its model. Every operation returns
// false when the engine raised or reported an error it was not asked for;
// the model then holds what the operation would have produced.
class Workload {
public:
    using FileFactory = std::function<std::unique_ptr<dbFile>()>;

    Workload(uint32_t seed, FileFactory newFile, DbOptions options = {});
    ~Workload();

    bool open();
    bool allocate();
    bool allocateBurst();
    bool storeNew();
    bool storeThroughExports();
    bool update();
    bool allocatePage();
    bool updatePage();
    bool freePage();
    bool deallocate();  // also tries oids it must refuse
    bool setRoot();
    bool commit();
    bool rollback();
    bool close();   // commits pending changes
    bool reopen();  // close and open again
    // One operation chosen at random; commitOrClose tells whether it was a
    // commit or a close, i.e. whether the next durable state was in progress.
    bool randomStep(bool* commitOrClose = nullptr);

    // Drops the database without closing it, as a crashed process would.
    void abandon() { db.reset(); }

    std::unique_ptr<dbDatabase> db;
    Model current;    // what the running transaction should see
    Model committed;  // the last commit
    std::string failure;  // what went wrong in the last failed operation
    std::map<std::string, unsigned> counts;  // operations done, by name
    unsigned largeRecordPercent = 5;  // share of records that cross pages

private:
    struct ClassInfo {
        std::string name;
        std::vector<std::string> fields;
        std::vector<bool> isString;
    };
    bool run(const char* name, const std::function<bool()>& body);
    oid_t ensureClass(const ClassInfo& c);
    std::vector<FieldValue> randomValues(const ClassInfo& c);
    const ClassInfo& classOfRecord(const std::vector<byte>& record) const;
    std::vector<oid_t> liveOids(std::function<bool(oid_t, const ModelObject&)> pred) const;
    uint32_t below(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    std::mt19937 rng;
    FileFactory newFile;
    DbOptions options;
    std::vector<ClassInfo> classInfos;
};

}  // namespace vt
