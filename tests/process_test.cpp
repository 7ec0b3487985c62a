// A database belongs to the process that opened it: what a forked child may
// and may not do with the copy it inherits, with real forks. The child's
// calls are refused, its close frees its copy and nothing else, and the
// parent's file, lock and pending transaction go on as if the child never
// was.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kit/errors.h"
#include "kit/intobject.h"
#include "kit/scratch.h"
#include "vilnor.h"

namespace {

// Runs body in a forked child and returns what it found wrong (body appends
// to its argument), or how the child ended when it did not end normally.
// The child is killed when it hangs, as it would on a lock a thread of the
// parent held at the fork.
std::string inChild(const std::function<void(std::string&)>& body) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(out[0]);
        alarm(30);
        std::string wrong;
        body(wrong);
        if (!wrong.empty() && write(out[1], wrong.data(), wrong.size()) < 0) _exit(3);
        _exit(0);
    }
    close(out[1]);
    std::string wrong;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) wrong.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) wrong += "child ended by signal " + std::to_string(WTERMSIG(status));
    return wrong;
}

// The one report a refused call makes in a child.
std::string refusedOnce(const char* call) {
    auto reports = vt::takeErrors();
    if (reports.size() == 1 && reports[0] == vt::ReportedError{1, "Database belongs to another process"}) return "";
    std::string got;
    for (const auto& r : reports) got += " [" + std::to_string(r.errorClass) + " " + r.message + "]";
    return std::string(call) + ": reported" + (got.empty() ? " nothing" : got) + "\n";
}

bool vilnorCheckIsClean(const std::string& path) {
    std::string command = std::string(VILNOR_BUILD_DIR) + "/tools/vilnor check " + path + " > /dev/null";
    return std::system(command.c_str()) == 0;
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { vt::clearErrors(); }
    vilnor_db_t open() {
        vilnor_db_t db = vilnor_open(path.c_str(), 0, vt::recordError);
        EXPECT_NE(db, nullptr);
        return db;
    }
    scratch::Dir dir;
    std::string path = dir.file("fork.vdb");
};

// Every call a child makes on the parent's database and on its handles is
// refused with class 1 and returns its failure value; the release calls
// free the child's memory without a report. The parent's pending
// transaction and its handles are untouched: the file is byte for byte as
// the fork left it, and the parent commits, closes and checks clean.
TEST_F(ProcessTest, AForkedChildIsRefusedEveryCallAndWritesNothing) {
    vilnor_db_t db = open();
    vilnor_oid_t committed = vilnor_allocate_object(db);
    vt::storeT(db, committed, 1);
    vilnor_set_root_object(db, committed);
    vilnor_oid_t index = vilnor_create_index(db, vilnor_int_type, 1);
    int key = 7;
    ASSERT_EQ(vilnor_insert_in_index(db, index, &key, vilnor_int_type, 4, committed, 0), 1);
    vilnor_commit(db);
    // Pending at the fork: a new object, a store, a load and a walk begun.
    vilnor_oid_t pending = vilnor_allocate_object(db);
    vt::storeT(db, pending, 2);
    vilnor_store_t store = vilnor_begin_store_object(db, committed, "T");
    vilnor_load_t load = vilnor_begin_load_object(db, committed);
    vilnor_iterator_t walk = vilnor_create_index_iterator(db, index, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, 1);
    ASSERT_TRUE(store && load && walk);
    ASSERT_TRUE(vt::takeErrors().empty());
    const auto before = scratch::readFile(path);

    std::string wrong = inChild([&](std::string& wrong) {
        vilnor_oid_t* selection = nullptr;
        int one = 1;
        struct Call {
            const char* name;
            std::function<bool()> failed;  // true when the call returned its failure value
        } calls[] = {
            {"commit", [&] { return vilnor_commit(db), true; }},
            {"rollback", [&] { return vilnor_rollback(db), true; }},
            {"get root", [&] { return vilnor_get_root_object(db) == 0; }},
            {"set root", [&] { return vilnor_set_root_object(db, pending), true; }},
            {"allocate", [&] { return vilnor_allocate_object(db) == 0; }},
            {"deallocate", [&] { return vilnor_deallocate_object(db, committed), true; }},
            {"begin store", [&] { return vilnor_begin_store_object(db, committed, "T") == nullptr; }},
            {"end store",
             [&] {
                 vilnor_store_object_field(store, "v", vilnor_int_type, &one, 0);
                 return vilnor_end_store_object(store), true;
             }},
            {"begin load", [&] { return vilnor_begin_load_object(db, committed) == nullptr; }},
            {"class name", [&] { return vilnor_get_class_name(load) == nullptr; }},
            {"next element", [&] { return vilnor_next_element(load) == 0; }},
            {"get value",
             [&] {
                 int type = -1, length = -1;
                 void* value = &one;
                 vilnor_get_value(load, &type, &value, &length);
                 return type == 0 && value == nullptr && length == 0;
             }},
            {"next field", [&] { return vilnor_next_field(load) == nullptr; }},  // and released
            {"create index", [&] { return vilnor_create_index(db, vilnor_int_type, 0) == 0; }},
            {"insert", [&] { return vilnor_insert_in_index(db, index, &one, vilnor_int_type, 4, committed, 0) == 0; }},
            {"remove", [&] { return vilnor_remove_from_index(db, index, &key, vilnor_int_type, 4, committed) == 0; }},
            {"search",
             [&] {
                 return vilnor_index_search(db, index, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, &selection) == 0;
             }},
            {"drop index", [&] { return vilnor_drop_index(db, index), true; }},
            {"clear index", [&] { return vilnor_clear_index(db, index), true; }},
            {"index info", [&] { return vilnor_get_index_info(db, index, nullptr, nullptr) == 0; }},
            {"create iterator",
             [&] {
                 return vilnor_create_index_iterator(db, index, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, 1) ==
                        nullptr;
             }},
            {"iterator next", [&] { return vilnor_index_iterator_next(walk) == 0; }},
            {"iterator key", [&] { return vilnor_index_iterator_key(walk, nullptr, nullptr, nullptr) == 0; }},
            {"gc threshold", [&] { return vilnor_set_gc_threshold(db, 1), true; }},
            {"gc", [&] { return vilnor_gc(db), true; }},
            {"commit flushes", [&] { return vilnor_set_commit_flushes(db, 2), true; }},
        };
        for (const Call& c : calls) {
            if (!c.failed()) wrong += std::string(c.name) + ": did not fail\n";
            wrong += refusedOnce(c.name);
        }
        const char *message = nullptr, *detail = nullptr;
        if (vilnor_last_error(db, &message, &detail) != 1 ||
            std::string(message) != "Database belongs to another process")
            wrong += "last error: not the refusal\n";
        vilnor_free_index_iterator(walk);
        vilnor_close(db);
        if (!vt::takeErrors().empty()) wrong += "a release call reported\n";
        if (scratch::readFile(path) != before) wrong += "the child changed the file\n";
    });
    EXPECT_EQ(wrong, "");
    EXPECT_TRUE(scratch::readFile(path) == before) << "the file is as the fork left it";

    // The parent's handles and transaction go on.
    EXPECT_STREQ(vilnor_get_class_name(load), "T");
    while (vilnor_next_field(load)) {}
    EXPECT_EQ(vilnor_index_iterator_next(walk), committed);
    vilnor_free_index_iterator(walk);
    int three = 3;
    vilnor_store_object_field(store, "v", vilnor_int_type, &three, 0);
    vilnor_end_store_object(store);
    vilnor_commit(db);
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
    EXPECT_TRUE(vilnorCheckIsClean(path));
    db = open();
    EXPECT_EQ(vt::loadT(db, committed), 3);
    EXPECT_EQ(vt::loadT(db, pending), 2);
    vilnor_close(db);
}

// The data loss that closing an inherited handle caused: a writer forks
// with a transaction pending and commits on; the child closes its copy when
// the writer has committed more, and the writer then ends without a close,
// as in a crash. The writer's last commit must be what the file holds:
// nothing of the child's fork-time state may come back. The writer's lock
// holds all along: the child's close did not drop it.
TEST_F(ProcessTest, AChildClosingItsCopyLosesNoneOfTheParentsCommits) {
    std::string wrong = inChild([&](std::string& wrong) {
        vilnor_db_t db = vilnor_open(path.c_str(), 0, vt::recordError);
        if (!db) return void(wrong += "writer: open failed\n");
        vilnor_oid_t first = vilnor_allocate_object(db);
        vt::storeT(db, first, 1);
        vilnor_set_root_object(db, first);
        vilnor_commit(db);
        vt::storeT(db, first, 2);  // pending at the fork
        int go[2];
        if (pipe(go) != 0) return void(wrong += "no pipe\n");
        pid_t child = fork();
        if (child == 0) {
            char c;
            close(go[1]);
            if (read(go[0], &c, 1) != 1) _exit(2);
            vilnor_close(db);
            _exit(0);
        }
        close(go[0]);
        for (int v = 3; v < 40; v++) {
            vt::storeT(db, first, v);
            vilnor_commit(db);
        }
        if (write(go[1], "x", 1) != 1) wrong += "no go\n";
        int status = 0;
        waitpid(child, &status, 0);
        wrong += inChild([&](std::string& wrong) {
            if (vilnor_open(path.c_str(), 0, vt::recordError)) wrong += "the lock was dropped\n";
            const char* detail = nullptr;
            if (vilnor_last_error(nullptr, nullptr, &detail) != 2 || !detail ||
                std::string(detail) != path + ": locked by another process") {
                wrong += "a second writer was not told of the lock\n";
            }
        });
        vt::storeT(db, first, 40);  // left pending by the crash
    });
    EXPECT_EQ(wrong, "");
    EXPECT_TRUE(vilnorCheckIsClean(path));
    vilnor_db_t db = open();
    EXPECT_EQ(vt::loadT(db, vilnor_get_root_object(db)), 39);
    vilnor_close(db);
}

// A child's own databases are its own; its child, in turn, inherits both
// its databases and those the child inherited.
TEST_F(ProcessTest, EveryGenerationOwnsWhatItOpened) {
    vilnor_db_t first = open();
    std::string wrong = inChild([&](std::string& wrong) {
        vilnor_db_t own = vilnor_open(dir.file("own.vdb").c_str(), 0, vt::recordError);
        vilnor_oid_t oid = vilnor_allocate_object(own);
        if (oid == 0) wrong += "the child's own database refused\n";
        if (vilnor_allocate_object(first) != 0) wrong += "the parent's database was not refused\n";
        wrong += refusedOnce("the parent's database in the child");
        wrong += inChild([&](std::string& wrong) {
            for (vilnor_db_t db : {first, own}) {
                if (vilnor_allocate_object(db) != 0) wrong += "allocate was not refused\n";
                wrong += refusedOnce("allocate in the grandchild");
                vilnor_close(db);
            }
        });
        vt::storeT(own, oid, 5);
        vilnor_close(own);
        vilnor_close(first);
        own = vilnor_open(dir.file("own.vdb").c_str(), 0, vt::recordError);
        if (vt::loadT(own, oid) != 5) wrong += "the child's commit was lost\n";
        vilnor_close(own);
    });
    EXPECT_EQ(wrong, "");
    vilnor_close(first);
}

// A fork while another thread of the parent holds the database lock (here:
// inside the error handler, which runs under it). The child has no such
// thread: its calls and its close must not wait for the lock.
std::mutex handlerGate;
std::condition_variable handlerCv;
bool handlerEntered = false, handlerMayLeave = false;
pid_t blockingProcess = 0;  // the child's reports pass
void blockingHandler(int, const char*) {
    if (getpid() != blockingProcess) return;
    std::unique_lock<std::mutex> hold(handlerGate);
    handlerEntered = true;
    handlerCv.notify_all();
    handlerCv.wait(hold, [] { return handlerMayLeave; });
}

TEST_F(ProcessTest, AChildDoesNotWaitForALockHeldByAThreadOfTheParent) {
    blockingProcess = getpid();
    vilnor_db_t db = vilnor_open(path.c_str(), 0, blockingHandler);
    ASSERT_NE(db, nullptr);
    vilnor_oid_t oid = vilnor_allocate_object(db);
    vt::storeT(db, oid, 1);
    vilnor_commit(db);
    std::thread holder([&] { vilnor_deallocate_object(db, 1); });  // refused: the handler runs under the lock
    {
        std::unique_lock<std::mutex> hold(handlerGate);
        handlerCv.wait(hold, [] { return handlerEntered; });
    }
    std::string wrong = inChild([&](std::string& wrong) {
        if (vilnor_allocate_object(db) != 0) wrong += "allocate was not refused\n";
        vilnor_close(db);
    });
    {
        std::lock_guard<std::mutex> hold(handlerGate);
        handlerMayLeave = true;
    }
    handlerCv.notify_all();
    holder.join();
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(vt::loadT(db, oid), 1);
    vilnor_close(db);
}

}  // namespace
