// Failing file calls: the k-th read, write or flush of a workload fails, for
// every k (once, or that call and every later one). The engine reports class
// 3 (class 2 while opening), never crashes, never lets a failed commit pass
// for a successful one, and the file holds the last durable commit. Two
// workloads: objects and page objects; and records with references, index
// changes that split and merge tree pages, collections and commits. Then
// flushes that fail and lose what they should have made durable.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "kit/crash.h"
#include "kit/errors.h"
#include "kit/faults.h"
#include "kit/intobject.h"
#include "vilnor.h"

namespace {

using namespace vt;

std::vector<Step> objectWorkload() {
    return {
        step("open"),         step("storeNew"),     step("allocatePage"), step("storeThroughExports"),
        step("commit", true), step("update"),       step("updatePage"),   step("deallocate"),
        step("setRoot"),      step("commit", true), step("storeNew"),     step("rollback"),
        step("close", true),  step("open"),         step("update"),       step("freePage"),
        step("commit", true), step("storeNew"),     step("close", true),
    };
}

bool storeMany(Workload& w) {
    for (int i = 0; i < 40; i++)
        if (!w.storeNew()) return false;
    return true;
}

// Reads every object and index back (after a reopen, through the pool).
bool readAll(Workload& w) {
    clearErrors();
    try {
        w.failure = compareWithModel(*w.db, w.current);
    } catch (const dbException& e) {
        w.failure = e.message;
    }
    return w.failure.empty() && reportedErrors().empty();
}

// Every collection runs in a transaction without index changes, so none of
// them commits on its own. Large records push pages out of the pool, so
// pages are read back and written before commit too.
std::vector<Step> mixedWorkload() {
    return {
        step("open"),
        step("createIndex"),
        step("storeNew"),
        step("storeNew"),
        step("storeThroughExports"),
        step("indexInsertBulk"),
        step("setRoot"),
        step("commit", true),
        step("createIndex"),
        step("indexInsertBulk"),
        step("storeNew"),
        step("indexInsertBulk"),
        step("commit", true),
        step("update"),
        step("indexRemoveBulk"),
        step("indexRemoveBulk"),
        step("storeNew"),
        step("deallocate"),
        {"storeMany", storeMany, false},
        step("commit", true),
        step("gc"),
        step("commit", true),
        step("storeNew"),
        step("update"),
        {"storeMany", storeMany, false},
        step("gc"),
        step("createIndex"),
        step("indexInsert"),
        step("commit", true),
        step("dropIndex"),
        step("close", true),
        step("open"),
        {"readAll", readAll, false},
        step("setRoot"),
        step("update"),
        {"storeMany", storeMany, false},
        step("commit", true),
        step("gc"),
        step("indexQuery"),
        step("clearIndex"),
        step("rollback"),
        step("indexInsert"),
        step("close", true),
    };
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    bool mixed;
    uint32_t seed;
    unsigned largeRecordPercent;
    int commitFlushes = 1;
};

struct Sweep {
    unsigned runs = 0, failedCommits = 0, newStateAfterFailure = 0;
    uint64_t failuresInjected = 0;
};

DbOptions options(int commitFlushes = 1) {
    DbOptions o;
    o.poolPages = dbPagePool::minPoolSize;
    o.commitFlushes = commitFlushes;
    return o;
}

// The root switch of a commit reached the file during the calls from
// `from` on: a page 0 write that succeeded and changed the root selector.
bool switchReachedFile(const FaultControl& c, size_t from, uint32_t currBefore) {
    for (size_t i = from; i < c.trace.size(); i++) {
        const TraceEntry& t = c.trace[i];
        if (t.op == FileOp::write && t.pos == 0 && !t.failed && t.firstWord != currBefore) return true;
    }
    return false;
}

// Runs the workload with the given fault; after the failing step brings the
// database back (rollback, or reopen when it is no longer open) and checks
// the state, then finishes the workload and checks the file.
void runWithFault(const Scenario& scenario, FileOp op, uint64_t k, bool sticky, Sweep& sweep) {
    SCOPED_TRACE(std::string(op == FileOp::read    ? "read "
                             : op == FileOp::write ? "write "
                                                   : "flush ") +
                 std::to_string(k) + (sticky ? " and after" : ""));
    auto image = std::make_shared<dbMemoryImage>();
    auto control = std::make_shared<FaultControl>();
    control->failNth(op, k, sticky);
    control->tracing = true;
    Workload w(
        scenario.seed, [image, control] { return std::make_unique<FaultyFile>(image, control); },
        options(scenario.commitFlushes));
    w.mixed = scenario.mixed;
    w.largeRecordPercent = scenario.largeRecordPercent;
    sweep.runs++;
    bool hit = false;
    for (const Step& step : scenario.steps) {
        if (hit && !w.db) {
            ASSERT_TRUE(w.open()) << w.failure;
        }
        if (hit && std::string(step.name) == "open" && w.db) continue;  // still open after a failed close
        Model before = w.committed;
        uint64_t failuresBefore = control->failures;
        size_t traceFrom = control->trace.size();
        uint32_t currBefore = 0;
        image->read(0, &currBefore, 4);
        bool ok = step.run(w);
        if (control->failures == failuresBefore || hit) {
            ASSERT_TRUE(ok) << "step " << step.name << ": " << w.failure;
            continue;
        }
        hit = true;
        SCOPED_TRACE(std::string("failing step ") + step.name);
        ASSERT_FALSE(ok) << "a failed call went unreported";
        bool opening = std::string(step.name) == "open";
        for (const ReportedError& e : reportedErrors()) {
            EXPECT_TRUE(e.errorClass == dbFileError || (opening && e.errorClass == dbOpenError))
                << "class " << e.errorClass << ": " << e.message;
        }
        if (step.durable && w.db && w.db->isOpen()) {
            // A failed commit is no success: nothing changes until rollback.
            sweep.failedCommits++;
            EXPECT_TRUE(w.db->needsRecovery());
            clearErrors();
            EXPECT_EQ(vilnor_allocate_object(w.db.get()), 0u);
            EXPECT_TRUE(wasReported(dbFileError));
            // Nor may a later commit pass on top of what the failed one
            // may have lost.
            clearErrors();
            vilnor_commit(w.db.get());
            EXPECT_TRUE(wasReported(dbFileError));
            EXPECT_TRUE(w.db->needsRecovery());
        }
        if (sticky) {
            // The disk stays broken: drop the database as a dead process
            // would (closing would commit what the failed step left behind),
            // then reopen once the disk works again.
            w.abandon();
            control->disarm();
        }
        if (w.db && w.db->isOpen()) {
            for (int attempt = 0; attempt < 3 && (attempt == 0 || w.db->needsRecovery()); attempt++) {
                vilnor_rollback(w.db.get());
            }
            ASSERT_FALSE(w.db->needsRecovery());
        } else {
            w.abandon();
            ASSERT_TRUE(w.open()) << w.failure;
        }
        std::string asBefore = compareWithModel(*w.db, before);
        if (asBefore.empty()) {
            w.committed = w.current = before;
        } else {
            ASSERT_TRUE(step.durable) << asBefore;
            ASSERT_EQ(compareWithModel(*w.db, w.current), "") << "neither the old nor the new state: " << asBefore;
            // Only a failure after the root switch reached the file may
            // leave the new state.
            ASSERT_TRUE(switchReachedFile(*control, traceFrom, currBefore));
            sweep.newStateAfterFailure++;
            w.committed = w.current;
        }
        w.transactionEnded();
        ASSERT_EQ(verifyDb(*w.db, true), "");
    }
    sweep.failuresInjected += control->failures;
    if (w.db) {
        ASSERT_TRUE(w.close()) << w.failure;
    }
    ASSERT_TRUE(hit || control->count(op) < k) << "the fault was never reached";
    // The file as left reopens to the last commit.
    auto db = openDb(image);
    ASSERT_TRUE(db);
    EXPECT_EQ(compareWithModel(*db, w.committed), "");
    EXPECT_EQ(verifyDb(*db, true), "");
}

void sweepEveryCall(const Scenario& scenario) {
    // Count the calls of a run without faults.
    auto image = std::make_shared<dbMemoryImage>();
    auto control = std::make_shared<FaultControl>();
    {
        Workload w(
            scenario.seed, [image, control] { return std::make_unique<FaultyFile>(image, control); },
            options(scenario.commitFlushes));
        w.mixed = scenario.mixed;
        w.largeRecordPercent = scenario.largeRecordPercent;
        for (const Step& step : scenario.steps) ASSERT_TRUE(step.run(w)) << step.name << ": " << w.failure;
    }
    ASSERT_GT(control->reads, 0u);
    ASSERT_GT(control->writes, 10u);
    ASSERT_GT(control->flushes, 5u);
    Sweep sweep;
    for (FileOp op : {FileOp::read, FileOp::write, FileOp::flush}) {
        for (uint64_t k = 1; k <= control->count(op); k++) {
            for (bool sticky : {false, true}) {
                runWithFault(scenario, op, k, sticky, sweep);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    printf(
        "%s, %s: %llu reads, %llu writes, %llu flushes; %u runs, %llu failures injected, %u failed commits, %u "
        "left the new state\n",
        scenario.name, scenario.commitFlushes == 1 ? "one flush" : "two flushes", (unsigned long long)control->reads,
        (unsigned long long)control->writes, (unsigned long long)control->flushes, sweep.runs,
        (unsigned long long)sweep.failuresInjected, sweep.failedCommits, sweep.newStateAfterFailure);
}

// The parameter: flushes per commit.
class IoErrorsInEitherMode : public ::testing::TestWithParam<int> {};

TEST_P(IoErrorsInEitherMode, EveryFailingCallOfAWorkload) {
    sweepEveryCall({"objects", objectWorkload(), false, 5, 5, GetParam()});
}

TEST_P(IoErrorsInEitherMode, EveryFailingCallOfAMixedWorkload) {
    sweepEveryCall({"mixed", mixedWorkload(), true, 7, 60, GetParam()});
}

// ---- flushes that lose the data -------------------------------------------------

// The images a power loss would leave now: the durable writes alone, and
// with every pending write; both must open to the last commit.
void checkPowerLossNow(const CrashDisk& disk, const Workload& w, const std::string& where, Figures& figures) {
    std::vector<size_t> all(disk.pendingWrites().size());
    for (size_t i = 0; i < all.size(); i++) all[i] = i;
    checkSurvivor(disk.survivor({}), {&w.committed}, where + ", durable writes only", figures);
    checkSurvivor(disk.survivor(all), {&w.committed}, where + ", with the pending writes", figures);
}

// Flush number k fails and drops the writes it should have made durable, as
// a failed fsync may. The step reports class 3; a failed commit refuses
// changes and further commits until rollback; rollback or reopen brings back
// the last durable commit (the one in progress never is: its root switch
// was not flushed), and from then on a power loss at any step leaves an
// image that opens to the last commit.
void runWithLostFlush(const Scenario& scenario, uint64_t k, Figures& figures, unsigned& failedCommits) {
    SCOPED_TRACE("lost flush " + std::to_string(k));
    auto faults = std::make_shared<FaultControl>();
    faults->failNth(FileOp::flush, k);
    auto disk = std::make_shared<CrashDisk>(CrashDisk::never, faults);
    Workload w(
        scenario.seed, [disk] { return std::make_unique<CrashFile>(disk); }, options(scenario.commitFlushes));
    w.mixed = scenario.mixed;
    w.largeRecordPercent = scenario.largeRecordPercent;
    bool hit = false;
    for (const Step& step : scenario.steps) {
        if (hit && !w.db) {
            ASSERT_TRUE(w.open()) << w.failure;
        }
        if (hit && std::string(step.name) == "open" && w.db) continue;
        Model before = w.committed;
        bool failsHere = !hit && disk->flushes() < k;
        bool ok = step.run(w);
        failsHere = failsHere && disk->flushes() >= k;
        if (!failsHere) {
            ASSERT_TRUE(ok) << "step " << step.name << ": " << w.failure;
        } else {
            hit = true;
            figures.crashPoints++;
            SCOPED_TRACE(std::string("failing step ") + step.name);
            ASSERT_FALSE(ok) << "a lost flush went unreported";
            bool opening = std::string(step.name) == "open";
            for (const ReportedError& e : reportedErrors()) {
                EXPECT_TRUE(e.errorClass == dbFileError || (opening && e.errorClass == dbOpenError))
                    << "class " << e.errorClass << ": " << e.message;
            }
            if (w.db && w.db->isOpen() && step.durable) {
                failedCommits++;
                ASSERT_TRUE(w.db->needsRecovery());
                clearErrors();
                EXPECT_EQ(vilnor_allocate_object(w.db.get()), 0u);
                vilnor_commit(w.db.get());
                EXPECT_EQ(reportedErrors().size(), 2u);
                EXPECT_TRUE(w.db->needsRecovery());
            }
            if (w.db && w.db->isOpen()) {
                vilnor_rollback(w.db.get());
                ASSERT_FALSE(w.db->needsRecovery());
            } else {
                w.abandon();
                ASSERT_TRUE(w.open()) << w.failure;
            }
            // Only a close whose commit was flushed before the lost clean
            // mark may have made its state durable.
            std::string asBefore = compareWithModel(*w.db, before);
            if (asBefore.empty()) {
                w.committed = w.current = before;
            } else {
                ASSERT_EQ(std::string(step.name), "close") << asBefore;
                ASSERT_EQ(compareWithModel(*w.db, w.current), "") << asBefore;
                w.committed = w.current;
            }
            w.transactionEnded();
            ASSERT_EQ(verifyDb(*w.db, true), "");
        }
        if (hit) checkPowerLossNow(*disk, w, std::string("after ") + step.name, figures);
    }
    ASSERT_TRUE(hit) << "the flush was never reached";
    if (w.db) {
        ASSERT_TRUE(w.close()) << w.failure;
    }
    checkPowerLossNow(*disk, w, "after the last close", figures);
}

TEST_P(IoErrorsInEitherMode, LostFlushesAreNeverTakenForDurable) {
    Scenario scenario{"mixed", mixedWorkload(), true, 7, 60, GetParam()};
    uint64_t flushes = 0;
    // The flushes that follow a root switch: those of the page 0 writes
    // that change the root selector.
    std::vector<uint64_t> afterSwitch;
    {
        auto disk = std::make_shared<CrashDisk>();
        auto control = std::make_shared<FaultControl>();
        control->tracing = true;
        Workload w(
            scenario.seed,
            [disk, control] { return std::make_unique<FaultyFile>(std::make_unique<CrashFile>(disk), control); },
            options(scenario.commitFlushes));
        w.mixed = scenario.mixed;
        w.largeRecordPercent = scenario.largeRecordPercent;
        for (const Step& step : scenario.steps) ASSERT_TRUE(step.run(w)) << step.name << ": " << w.failure;
        flushes = disk->flushes();
        uint32_t selector = 0;
        bool switched = false;
        uint64_t n = 0;
        for (const TraceEntry& t : control->trace) {
            if (t.op == FileOp::write && t.pos == 0) {
                switched = switched || t.firstWord != selector;
                selector = t.firstWord;
            } else if (t.op == FileOp::flush) {
                n++;
                if (switched) afterSwitch.push_back(n);
                switched = false;
            }
        }
    }
    ASSERT_GT(flushes, 10u);
    ASSERT_GT(afterSwitch.size(), 2u);
    Figures figures;
    unsigned failedCommits = 0;
    for (uint64_t k = 1; k <= flushes; k++) {
        runWithLostFlush(scenario, k, figures, failedCommits);
        if (HasFatalFailure()) return;
    }
    printf(
        "lost flushes, %s: %llu runs (%zu of them after a root switch), %u failed commits, %llu images after a "
        "lost flush, %llu violations\n",
        GetParam() == 1 ? "one flush" : "two flushes", (unsigned long long)figures.crashPoints, afterSwitch.size(),
        failedCommits, (unsigned long long)figures.images, (unsigned long long)figures.violations);
    for (const std::string& v : figures.firstViolations) printf("  %s\n", v.c_str());
    EXPECT_EQ(figures.violations, 0u);
}

INSTANTIATE_TEST_SUITE_P(CommitFlushes, IoErrorsInEitherMode, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "One" : "Two"; });

// The first change after a clean open marks page 0 dirty and flushes; when
// that flush loses the mark, the change is refused, and the next change must
// write the mark again: pages of the working state may reach the disk at
// any time after it, and a file that says clean is taken as it stands.
TEST(IoErrors, AChangeRefusedForALostDirtyMarkLeavesTheMarkToTheNextChange) {
    auto disk = std::make_shared<CrashDisk>();
    Workload w(
        3, [&disk] { return std::make_unique<CrashFile>(disk); }, options());
    ASSERT_TRUE(w.open()) << w.failure;
    for (int i = 0; i < 5; i++) ASSERT_TRUE(w.storeNew()) << w.failure;
    ASSERT_TRUE(w.close()) << w.failure;
    // The clean mark of the close reached the disk.
    std::vector<size_t> all(disk->pendingWrites().size());
    for (size_t i = 0; i < all.size(); i++) all[i] = i;
    auto faults = std::make_shared<FaultControl>();
    disk = std::make_shared<CrashDisk>(CrashDisk::never, faults, disk->survivor(all));
    ASSERT_TRUE(w.open()) << w.failure;
    faults->failNth(FileOp::flush, 1);
    EXPECT_FALSE(w.update());
    EXPECT_TRUE(wasReported(dbFileError));
    ASSERT_TRUE(w.update()) << w.failure;
    ASSERT_TRUE(w.storeNew()) << w.failure;
    {
        // As if the pool had to write out every page, and the disk kept them.
        dbCriticalSection cs(*w.db);
        w.db->pagePool().flush();
    }
    Figures figures;
    checkPowerLossNow(*disk, w, "power loss in the transaction", figures);
    for (const std::string& v : figures.firstViolations) ADD_FAILURE() << v;
    w.abandon();
}

// After a commit that failed, every change and commit through the exports is
// refused with the same report until rollback; reads go on; a close then
// commits nothing, and the file holds the commit before.
TEST(IoErrors, AfterAFailedCommitEveryChangeIsRefusedUntilRollback) {
    auto image = std::make_shared<dbMemoryImage>();
    auto faults = std::make_shared<FaultControl>();
    auto* engine = new dbDatabase(1, recordError, 64);
    ASSERT_TRUE(engine->open(std::make_unique<FaultyFile>(image, faults)));
    vilnor_db_t db = engine;
    vilnor_oid_t kept = vilnor_allocate_object(db), other = vilnor_allocate_object(db);
    storeT(db, kept, 1);
    storeT(db, other, 2);
    vilnor_oid_t index = vilnor_create_index(db, vilnor_int_type, 1);
    int key = 5;
    ASSERT_EQ(vilnor_insert_in_index(db, index, &key, vilnor_int_type, 4, kept, 0), 1);
    vilnor_set_root_object(db, kept);
    vilnor_commit(db);
    storeT(db, kept, 3);
    ASSERT_TRUE(takeErrors().empty());
    faults->failNth(FileOp::flush, 1);
    vilnor_commit(db);
    ASSERT_TRUE(wasReported(dbFileError));
    faults->disarm();

    const ReportedError refusal{3, "Database must be rolled back after a failed commit"};
    struct Case {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"allocate", [&] { EXPECT_EQ(vilnor_allocate_object(db), 0u); }},
        {"store", [&] { storeT(db, other, 4); }},
        {"store again what the failed commit held", [&] { storeT(db, kept, 5); }},
        {"deallocate", [&] { vilnor_deallocate_object(db, other); }},
        {"set root", [&] { vilnor_set_root_object(db, other); }},
        {"create index", [&] { EXPECT_EQ(vilnor_create_index(db, vilnor_int_type, 0), 0u); }},
        {"insert", [&] { EXPECT_EQ(vilnor_insert_in_index(db, index, &key, vilnor_int_type, 4, other, 1), 0); }},
        {"remove", [&] { EXPECT_EQ(vilnor_remove_from_index(db, index, &key, vilnor_int_type, 4, kept), 0); }},
        {"clear index", [&] { vilnor_clear_index(db, index); }},
        {"drop index", [&] { vilnor_drop_index(db, index); }},
        {"collect", [&] { vilnor_gc(db); }},
        {"commit", [&] { vilnor_commit(db); }},
    };
    clearErrors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        EXPECT_EQ(takeErrors(), std::vector<ReportedError>{refusal});
    }
    // Reads are not refused.
    EXPECT_EQ(loadT(db, other), 2);
    vilnor_oid_t* found = nullptr;
    EXPECT_EQ(vilnor_index_search(db, index, vilnor_int_type, &key, 4, 1, &key, 4, 1, &found), 1);
    vilnor_free_selection(db, found);
    EXPECT_TRUE(takeErrors().empty());

    vilnor_close(db);
    EXPECT_TRUE(takeErrors().empty()) << "the close of a transaction to roll back reported";
    engine = new dbDatabase(1, recordError, 64);
    ASSERT_TRUE(engine->open(std::make_unique<FaultyFile>(image, faults)));
    db = engine;
    EXPECT_EQ(vilnor_get_root_object(db), kept);
    EXPECT_EQ(loadT(db, kept), 1) << "the close committed the failed transaction";
    EXPECT_EQ(loadT(db, other), 2);
    vilnor_rollback(db);
    storeT(db, kept, 6);
    vilnor_commit(db);
    EXPECT_EQ(loadT(db, kept), 6);
    EXPECT_TRUE(takeErrors().empty());
    vilnor_close(db);
}

// ---- operations cut short ---------------------------------------------------------

// Deallocates committed records through the export, the newest first (so
// that the first bitmap page copied is not the one that describes its
// copy), releasing them in the model as it goes; stops at the first error.
bool deallocateSome(Workload& w) {
    clearErrors();
    int n = 0;
    for (auto it = w.committed.objects.rbegin(); it != w.committed.objects.rend(); ++it) {
        uint32_t kind = 0;
        if (it->second.kind == ModelObject::record) memcpy(&kind, it->second.bytes.data(), 4);
        if (kind < dbFirstUserId || n++ % 8) continue;
        vilnor_deallocate_object(w.db.get(), it->first);
        if (!reportedErrors().empty()) return false;
        w.current.release(it->first);
    }
    return true;
}

struct CutShort {
    const char* name;
    std::function<bool(Workload&)> prepare;
    std::function<bool(Workload&)> run;
};

// Indices, references and large records, and a transaction that stored
// more: the pool writes pages back while the collection reads.
bool prepareCollection(Workload& w) {
    w.mixed = true;
    w.largeRecordPercent = 60;
    return w.open() && w.createIndex() && w.indexInsert(true) && storeMany(w) && storeMany(w) && w.createIndex() &&
           w.indexInsert(true) && storeMany(w) && storeMany(w) && w.setRoot() && w.commit() && w.update() &&
           w.commit() && storeMany(w);
}

// Records over several bitmap pages, reopened, so that none is private to
// the transaction and the pool reads what deallocation needs. A second
// commit leaves the bitmap copies it replaced as free pages below the
// records: the deallocation's first bitmap copy lands there, on a bitmap
// page it must copy as well, where a failing read leaves a half-done claim.
bool prepareDeallocation(Workload& w) {
    w.largeRecordPercent = 90;
    if (!w.open()) return false;
    for (int i = 0; i < 5; i++)
        if (!storeMany(w)) return false;
    return w.commit() && storeMany(w) && w.commit() && w.reopen();
}

void PrintTo(const CutShort& c, std::ostream* os) { *os << c.name; }

// A collection or a deallocation that fails part way may have moved a
// bitmap page without marking its new place yet, freed some objects and not
// others, or dropped half an index. Such a state may not be committed: a
// commit after the failure either makes exactly what the operation finished
// durable (for a collection: nothing), or it is refused, as every change
// is, until rollback brings back the last commit. Every read and write of
// the operation fails in turn, once or from then on.
class OperationCutShort : public ::testing::TestWithParam<CutShort> {};

TEST_P(OperationCutShort, IsNeverCommittedHalfDone) {
    const CutShort& operation = GetParam();
    uint64_t reads = 0, writes = 0;
    {
        auto image = std::make_shared<dbMemoryImage>();
        auto control = std::make_shared<FaultControl>();
        Workload w(
            5, [image, control] { return std::make_unique<FaultyFile>(image, control); }, options());
        ASSERT_TRUE(operation.prepare(w)) << w.failure;
        uint64_t r0 = control->reads, w0 = control->writes;
        size_t live = w.current.objects.size();
        ASSERT_TRUE(operation.run(w)) << w.failure;
        ASSERT_GT(live - w.current.objects.size(), 10u) << "the operation has little to free";
        reads = control->reads - r0;
        writes = control->writes - w0;
    }
    ASSERT_GT(reads, 0u);
    ASSERT_GT(writes, 0u);
    ASSERT_GT(reads + writes, 20u);
    unsigned refused = 0, runs = 0;
    for (FileOp op : {FileOp::read, FileOp::write}) {
        for (uint64_t k = 1; k <= (op == FileOp::read ? reads : writes); k++) {
            for (bool sticky : {false, true}) {
                SCOPED_TRACE(std::string(op == FileOp::read ? "read " : "write ") + std::to_string(k) +
                             (sticky ? " and after" : ""));
                auto image = std::make_shared<dbMemoryImage>();
                auto control = std::make_shared<FaultControl>();
                Workload w(
                    5, [image, control] { return std::make_unique<FaultyFile>(image, control); }, options());
                ASSERT_TRUE(operation.prepare(w)) << w.failure;
                vilnor_db_t h = w.db.get();
                control->failNth(op, k, sticky);
                runs++;
                ASSERT_FALSE(operation.run(w)) << "a failed call went unreported";
                EXPECT_TRUE(wasReported(dbFileError));
                control->disarm();
                if (w.commit()) {
                    ASSERT_EQ(compareWithModel(*w.db, w.committed), "") << "committed half done";
                    ASSERT_EQ(verifyDb(*w.db), "");
                } else {
                    refused++;
                    EXPECT_TRUE(w.db->needsRecovery());
                    EXPECT_TRUE(wasReported(dbFileError));
                    clearErrors();
                    EXPECT_EQ(vilnor_allocate_object(h), 0u);
                    EXPECT_TRUE(wasReported(dbFileError));
                    ASSERT_TRUE(w.rollback()) << w.failure;
                    ASSERT_EQ(compareWithModel(*w.db, w.committed), "");
                    ASSERT_EQ(verifyDb(*w.db), "");
                }
                ASSERT_TRUE(operation.run(w) && w.commit() && w.reopen()) << w.failure;
                ASSERT_EQ(compareWithModel(*w.db, w.committed), "");
                ASSERT_EQ(verifyDb(*w.db), "");
                ASSERT_TRUE(w.close()) << w.failure;
            }
        }
    }
    printf("%s: %u runs, %u commits refused\n", operation.name, runs, refused);
    EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(IoErrors, OperationCutShort,
                         ::testing::Values(CutShort{"collection", prepareCollection,
                                                    [](Workload& w) { return w.collect(); }},
                                           CutShort{"deallocation", prepareDeallocation, deallocateSome}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a full disk ---------------------------------------------------------------------

// The disk fills up in the middle of a transaction: a page the pool writes
// back early, or the flush of the commit, fails with ENOSPC. Rollback drops
// the transaction's pages without writing them, so with the disk still full
// the committed objects load, close marks the file clean, and it reopens to
// the last commit.
struct DiskFullCase {
    unsigned poolPages;
    int stores;  // in the transaction that meets the full disk
    bool failsInCommit;
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.poolPages << " pages, " << c.stores << " stores"; }

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, RollbackLoadsAndCloseNeedNoNewSpace) {
    const DiskFullCase& c = GetParam();
    auto image = std::make_shared<dbMemoryImage>();
    DbOptions o;
    o.poolPages = c.poolPages;
    Workload w(
        17, [image] { return std::make_unique<dbMemoryFile>(image); }, o);
    w.largeRecordPercent = 20;
    ASSERT_TRUE(w.open()) << w.failure;
    for (int i = 0; i < 80; i++) ASSERT_TRUE(w.storeNew()) << w.failure;
    ASSERT_TRUE(w.commit()) << w.failure;
    image->setCapacity(image->storedPages());

    bool failed = false;
    for (int i = 0; i < c.stores && !failed; i++) failed = !(w.storeNew() && w.update());
    ASSERT_EQ(failed, !c.failsInCommit) << w.failure;
    if (c.failsInCommit) {
        ASSERT_FALSE(w.commit()) << "the transaction fit on the full disk";
    }
    EXPECT_TRUE(wasReported(dbFileError));

    ASSERT_TRUE(w.rollback()) << w.failure;
    EXPECT_FALSE(w.db->needsRecovery());
    EXPECT_EQ(compareWithModel(*w.db, w.committed), "");
    for (const auto& [oid, object] : w.committed.objects) {
        uint32_t kind;
        memcpy(&kind, object.bytes.data(), 4);
        if (object.kind != ModelObject::record || kind < dbFirstUserId) continue;
        vilnor_load_t l = vilnor_begin_load_object(w.db.get(), oid);
        ASSERT_NE(l, nullptr) << oid << ": " << (reportedErrors().empty() ? "" : reportedErrors()[0].message);
        while (vilnor_next_field(l)) {}
    }
    EXPECT_TRUE(reportedErrors().empty()) << reportedErrors()[0].message;
    ASSERT_TRUE(w.close()) << w.failure;
    dbHeader header;
    image->read(0, &header, sizeof header);
    EXPECT_EQ(header.dirty, 0) << "close left the file dirty";

    auto db = openDb(image, o);
    ASSERT_TRUE(db);
    EXPECT_EQ(compareWithModel(*db, w.committed), "");
    EXPECT_EQ(verifyDb(*db), "");
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, DiskFull,
                         ::testing::Values(DiskFullCase{64, 8, true}, DiskFullCase{64, 400, false},
                                           DiskFullCase{2048, 400, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.poolPages) + "Pages" +
                                    (info.param.failsInCommit ? "FailingCommit" : "FailingStore");
                         });

}  // namespace
