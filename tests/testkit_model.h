// An in-memory model of a database's object state, and a driver that applies
// random operations to a database and the model alike, so tests can compare
// the two after every step (and after crashes or failed calls).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testkit.h"
#include "check/verify.h"

namespace vt {

struct ModelObject {
    // index: an index record (its content is in Model::indices); treePage: a
    // page of an index tree, compared by the tree check, not byte by byte.
    enum Kind { empty, record, page, index, treePage };
    Kind kind = empty;
    std::vector<byte> bytes;
    bool operator==(const ModelObject&) const = default;
};

// An index of int keys: its items in key order, newest first among equal
// keys, and the oids of its tree pages (which pages a tree takes is the
// engine's choice; which oids they get is checked against the free chain).
struct ModelIndex {
    bool unique = false;
    std::vector<std::pair<int32_t, oid_t>> items;
    std::set<oid_t> pages;
    bool operator==(const ModelIndex&) const = default;
};

struct Model {
    uint32_t indexUsed = dbFirstUserId;
    std::vector<oid_t> freeStack;  // back() is the head of the free chain
    std::map<oid_t, ModelObject> objects;
    oid_t rootObject = 0;
    oid_t classDescList = 0;
    std::map<std::string, oid_t> classes;  // name list -> descriptor oid
    std::map<oid_t, ModelIndex> indices;

    oid_t allocate();  // as the engine hands out oids
    void release(oid_t oid);
    bool operator==(const Model&) const = default;
};

// "" when the working state of db equals the model, else the first difference.
std::string compareWithModel(dbDatabase& db, const Model& model);

// Formatted verifier problems of db's committed state ("" when none), index
// trees checked too.
std::string verifyDb(dbDatabase& db, bool betweenTransactions = true);
// The same for a file image no database has open.
std::string verifyImage(const std::shared_ptr<dbMemoryImage>& image, bool betweenTransactions);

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
    // Indices of int keys and collection (used by randomStep when `mixed`).
    bool createIndex();
    bool indexInsert(bool bulk = false);  // bulk: enough items to split pages
    bool indexRemove(bool bulk = false);
    bool indexQuery();
    bool dropIndex();
    bool clearIndex();
    // Collects garbage; when an index changed in the running transaction it
    // commits first (committedFirst tells), so the tree marked is the
    // committed one.
    bool collect(bool* committedFirst = nullptr);
    // One operation chosen at random; commitOrClose tells whether it was a
    // commit or a close, i.e. whether the next durable state was in progress.
    bool randomStep(bool* commitOrClose = nullptr);
    // After the test rolled back or reopened on its own: the transaction
    // bookkeeping starts over.
    void transactionEnded();

    // Drops the database without closing it, as a crashed process would.
    void abandon() { db.reset(); }

    std::unique_ptr<dbDatabase> db;
    Model current;    // what the running transaction should see
    Model committed;  // the last commit
    std::string failure;  // what went wrong in the last failed operation
    std::map<std::string, unsigned> counts;  // operations done, by name
    unsigned largeRecordPercent = 5;  // share of records that cross pages
    // Adds records with references, indices and collection to randomStep.
    bool mixed = false;

private:
    struct ClassInfo {
        std::string name;
        std::vector<std::string> fields;
        std::vector<bool> isString;
        std::vector<bool> isRef;  // empty: no references
    };
    bool run(const char* name, const std::function<bool()>& body);
    const ClassInfo& randomClass();
    oid_t randomTarget();
    ModelIndex* randomIndex(oid_t& oid);
    // Takes the tree pages the engine now uses for an index; new ones must
    // have the oids the model hands out next.
    bool syncTreePages(oid_t index);
    // Releases oids the engine freed in an order of its own: the head of its
    // free chain must hold exactly them.
    bool adoptReleases(const std::set<oid_t>& released);
    // What a collection keeps: oids whose committed version is reached.
    std::set<oid_t> collectionMarks() const;
    oid_t ensureClass(const ClassInfo& c);
    std::vector<FieldValue> randomValues(const ClassInfo& c);
    const ClassInfo& classOfRecord(const std::vector<byte>& record) const;
    std::vector<oid_t> liveOids(std::function<bool(oid_t, const ModelObject&)> pred) const;
    uint32_t below(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    std::mt19937 rng;
    FileFactory newFile;
    DbOptions options;
    std::vector<ClassInfo> classInfos;
    std::set<oid_t> written;     // records stored in the running transaction
    bool indexTouched = false;   // an index changed in the running transaction
    bool gcDone = false;         // collected since the last commit of changes
};

}  // namespace vt
