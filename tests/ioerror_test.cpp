// Failing file calls: the k-th read, write or flush of a workload fails, for
// every k (once, or that call and every later one). The engine reports class
// 3 (class 2 while opening), never crashes, never lets a failed commit pass
// for a successful one, and the file holds the last durable commit.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "testkit_model.h"
#include "vilnor.h"

namespace {

using namespace vt;

struct Step {
    const char* name;
    std::function<bool(Workload&)> run;
    bool durable;  // commit or close
};

std::vector<Step> workload() {
    return {
        {"open", [](Workload& w) { return w.open(); }, false},
        {"storeNew", [](Workload& w) { return w.storeNew(); }, false},
        {"allocatePage", [](Workload& w) { return w.allocatePage(); }, false},
        {"storeThroughExports", [](Workload& w) { return w.storeThroughExports(); }, false},
        {"commit", [](Workload& w) { return w.commit(); }, true},
        {"update", [](Workload& w) { return w.update(); }, false},
        {"updatePage", [](Workload& w) { return w.updatePage(); }, false},
        {"deallocate", [](Workload& w) { return w.deallocate(); }, false},
        {"setRoot", [](Workload& w) { return w.setRoot(); }, false},
        {"commit", [](Workload& w) { return w.commit(); }, true},
        {"storeNew", [](Workload& w) { return w.storeNew(); }, false},
        {"rollback", [](Workload& w) { return w.rollback(); }, false},
        {"close", [](Workload& w) { return w.close(); }, true},
        {"open", [](Workload& w) { return w.open(); }, false},
        {"update", [](Workload& w) { return w.update(); }, false},
        {"freePage", [](Workload& w) { return w.freePage(); }, false},
        {"commit", [](Workload& w) { return w.commit(); }, true},
        {"storeNew", [](Workload& w) { return w.storeNew(); }, false},
        {"close", [](Workload& w) { return w.close(); }, true},
    };
}

constexpr uint32_t seed = 5;

struct Sweep {
    unsigned runs = 0, failedCommits = 0, newStateAfterFailure = 0;
};

DbOptions options() {
    DbOptions o;
    o.poolPages = dbPagePool::minPoolSize;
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
void runWithFault(FileOp op, uint64_t k, bool sticky, Sweep& sweep) {
    SCOPED_TRACE(std::string(op == FileOp::read ? "read " : op == FileOp::write ? "write " : "flush ") +
                 std::to_string(k) + (sticky ? " and after" : ""));
    auto image = std::make_shared<MemoryImage>();
    auto control = std::make_shared<FaultControl>();
    control->failNth(op, k, sticky);
    control->tracing = true;
    Workload w(seed, [image, control] { return std::make_unique<FaultyFile>(image, control); }, options());
    sweep.runs++;
    bool hit = false;
    for (const Step& step : workload()) {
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
            reportedErrors().clear();
            EXPECT_EQ(vilnor_allocate_object(w.db.get()), 0u);
            EXPECT_TRUE(wasReported(dbFileError));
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
        ASSERT_EQ(verifyDb(*w.db, true), "");
    }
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

TEST(IoErrors, EveryFailingCallOfAWorkload) {
    // Count the calls of a run without faults.
    auto image = std::make_shared<MemoryImage>();
    auto control = std::make_shared<FaultControl>();
    {
        Workload w(seed, [image, control] { return std::make_unique<FaultyFile>(image, control); }, options());
        for (const Step& step : workload()) ASSERT_TRUE(step.run(w)) << step.name << ": " << w.failure;
    }
    ASSERT_GT(control->reads, 0u);
    ASSERT_GT(control->writes, 10u);
    ASSERT_GT(control->flushes, 5u);
    Sweep sweep;
    for (FileOp op : {FileOp::read, FileOp::write, FileOp::flush}) {
        for (uint64_t k = 1; k <= control->count(op); k++) {
            for (bool sticky : {false, true}) {
                runWithFault(op, k, sticky, sweep);
                if (HasFatalFailure()) return;
            }
        }
    }
    printf("%llu reads, %llu writes, %llu flushes; %u runs, %u failed commits, %u left the new state\n",
           (unsigned long long)control->reads, (unsigned long long)control->writes,
           (unsigned long long)control->flushes, sweep.runs, sweep.failedCommits, sweep.newStateAfterFailure);
}

}  // namespace
