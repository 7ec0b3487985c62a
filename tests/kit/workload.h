// A driver of random operations on one database and its model alike, so
// that tests can compare the two after every step.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kit/db.h"
#include "kit/model.h"
#include "kit/values.h"

namespace vt {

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
    // Deallocates every record of the application but one in keep (and the
    // root object), oldest first: what stays lies spread over the file.
    bool deallocateAllBut(unsigned keep);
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
    Model current;                           // what the running transaction should see
    Model committed;                         // the last commit
    std::string failure;                     // what went wrong in the last failed operation
    std::map<std::string, unsigned> counts;  // operations done, by name
    unsigned largeRecordPercent = 5;         // share of records that cross pages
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
    std::vector<Value> randomValues(const ClassInfo& c);
    const ClassInfo& classOfRecord(const std::vector<byte>& record) const;
    std::vector<oid_t> liveOids(std::function<bool(oid_t, const ModelObject&)> pred) const;
    uint32_t below(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    std::mt19937 rng;
    FileFactory newFile;
    DbOptions options;
    std::vector<ClassInfo> classInfos;
    std::set<oid_t> written;    // records stored in the running transaction
    bool indexTouched = false;  // an index changed in the running transaction
    bool gcDone = false;        // collected since the last commit of changes
};

// One step of a scripted workload, by name for the traces.
struct Step {
    const char* name;
    std::function<bool(Workload&)> run;
    bool durable;  // a commit or close: the next durable state is in progress
};
// The step that runs the workload operation of that name: each of
// Workload's operations, "indexInsertBulk" and "indexRemoveBulk" for their
// bulk forms, "gc" for collect and "random" for randomStep.
Step step(const char* name, bool durable = false);

}  // namespace vt
