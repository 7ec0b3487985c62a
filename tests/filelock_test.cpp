// The lock between processes, with real processes: read-only opens share a
// database, a writer excludes everyone, an open waits for a lock within its
// wait and is refused with the reason past it; and what a read-only
// database refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kit/errors.h"
#include "kit/intobject.h"
#include "kit/scratch.h"
#include "vilnor.h"

namespace {

// A forked process the test talks to one byte at a time. The body's result
// is the process's exit code; it is killed when it hangs.
class Process {
public:
    explicit Process(const std::function<int(Process&)>& body) {
        if (pipe(down) != 0 || pipe(up) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            alarm(60);
            _exit(body(*this));
        }
        close(down[0]);
        close(up[1]);
    }
    ~Process() { wait(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // From the test to the process, and back.
    void say(char c) { (void)!write(down[1], &c, 1); }
    char hear() {
        char c = 0;
        return read(up[0], &c, 1) == 1 ? c : '?';
    }
    // In the process.
    void tell(char c) { (void)!write(up[1], &c, 1); }
    char listen() {
        char c = 0;
        return read(down[0], &c, 1) == 1 ? c : '?';
    }
    // The exit code, or 100 + the signal that ended it.
    int wait() {
        if (pid <= 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
        close(down[1]);
        close(up[0]);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        return code;
    }

private:
    int down[2] = {-1, -1}, up[2] = {-1, -1};
    pid_t pid = -1;
    int code = -1;
};

// Opens with the options; a refusal is read back with lastOpenFailure.
vilnor_db_t openWith(const std::string& path, int flags, unsigned waitMs) {
    vilnor_open_options_t o = {sizeof o, 0, flags, waitMs, [](void*, int, const char*) {}, nullptr};
    return vilnor_open_ex(path.c_str(), &o);
}

// What the last failed open on this thread said, as "class: detail".
std::string lastOpenFailure() {
    const char *message = nullptr, *detail = nullptr;
    int c = vilnor_last_error(nullptr, &message, &detail);
    return std::to_string(c) + ": " + (detail ? detail : "(none)");
}

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        vt::clearErrors();
        vilnor_db_t db = vilnor_open(path.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        oid = vilnor_allocate_object(db);
        vt::storeT(db, oid, 42);
        vilnor_set_root_object(db, oid);
        vilnor_close(db);
    }
    // A process that opens the database as told, says 'o' (opened) or 'f',
    // and holds it until it hears from the test.
    std::function<int(Process&)> holder(int flags) {
        return [this, flags](Process& p) {
            vilnor_db_t db = openWith(path, flags, 0);
            p.tell(db ? 'o' : 'f');
            p.listen();
            if (db && vt::loadT(db, vilnor_get_root_object(db)) != 42) return 1;
            vilnor_close(db);
            return 0;
        };
    }
    scratch::Dir dir;
    std::string path = dir.file("shared.vdb");
    vilnor_oid_t oid = 0;
};

TEST_F(FileLockTest, ReadOnlyProcessesShareADatabaseThatNoWriterHas) {
    const auto before = scratch::readFile(path);
    std::vector<std::unique_ptr<Process>> readers;
    for (int i = 0; i < 4; i++) readers.push_back(std::make_unique<Process>(holder(vilnor_open_readonly)));
    for (auto& r : readers) EXPECT_EQ(r->hear(), 'o') << "every reader holds it at once";
    // Another reader in this process too; a writer is refused.
    vilnor_db_t reader = openWith(path, vilnor_open_readonly, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(vt::loadT(reader, oid), 42);
    EXPECT_EQ(openWith(path, 0, 0), nullptr);
    EXPECT_EQ(lastOpenFailure(), "2: " + path + ": locked by another process");
    vilnor_close(reader);
    for (auto& r : readers) r->say('x');
    for (auto& r : readers) EXPECT_EQ(r->wait(), 0);
    EXPECT_TRUE(scratch::readFile(path) == before) << "readers write nothing";
}

TEST_F(FileLockTest, AWriterExcludesEveryOtherOpen) {
    Process writer(holder(0));
    ASSERT_EQ(writer.hear(), 'o');
    for (int flags : {0, int(vilnor_open_readonly)}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(openWith(path, flags, 0), nullptr);
        EXPECT_EQ(lastOpenFailure(), "2: " + path + ": locked by another process");
        EXPECT_EQ(vilnor_open(path.c_str(), 0, vt::recordError), nullptr);
        EXPECT_EQ(vt::takeErrors(), (std::vector<vt::ReportedError>{{2, "Failed to create database file"}}));
    }
    writer.say('x');
    EXPECT_EQ(writer.wait(), 0);
}

// An open that waits gets the lock once its holder closes within the wait;
// past the wait it is refused with the reason. The test asserts only which
// of the two happened, never how long anything took.
TEST_F(FileLockTest, AnOpenWaitsForTheLockWithinItsWait) {
    struct Case {
        const char* what;
        int holderFlags, flags;
    } cases[] = {
        {"writer waits for a writer", 0, 0},
        {"writer waits for readers", vilnor_open_readonly, 0},
        {"reader waits for a writer", 0, vilnor_open_readonly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Process held(holder(c.holderFlags));
            ASSERT_EQ(held.hear(), 'o');
            EXPECT_EQ(openWith(path, c.flags, 50), nullptr);
            EXPECT_EQ(lastOpenFailure(), "2: " + path + ": timed out waiting for the lock held by another process");
            held.say('x');  // closes while the next open waits, or before it
            vilnor_db_t db = openWith(path, c.flags, 60000);
            ASSERT_NE(db, nullptr) << lastOpenFailure();
            EXPECT_EQ(vt::loadT(db, oid), 42);
            vilnor_close(db);
            EXPECT_EQ(held.wait(), 0);
        }
    }
    EXPECT_TRUE(vt::takeErrors().empty());
}

// A wait that outlasts a holder that keeps the database for a while: the
// holder is told to close only once the waiting open has begun, so the open
// has to wait.
TEST_F(FileLockTest, AWaitingWriterGetsTheLockWhenTheHolderCloses) {
    Process held([this](Process& p) {
        vilnor_db_t db = openWith(path, 0, 0);
        p.tell(db ? 'o' : 'f');
        p.listen();
        usleep(200 * 1000);  // the test's open is waiting by now, or soon
        vilnor_oid_t more = vilnor_allocate_object(db);
        vt::storeT(db, more, 7);
        vilnor_set_root_object(db, more);
        vilnor_close(db);
        return 0;
    });
    ASSERT_EQ(held.hear(), 'o');
    held.say('x');
    vilnor_db_t db = openWith(path, 0, 60000);
    ASSERT_NE(db, nullptr) << lastOpenFailure();
    EXPECT_EQ(vt::loadT(db, vilnor_get_root_object(db)), 7) << "opened after the holder's close";
    vilnor_close(db);
    EXPECT_EQ(held.wait(), 0);
}

// Every call that would change a read-only database is refused with class 4
// and its failure value; reads work; nothing reaches the file.
TEST_F(FileLockTest, AReadOnlyDatabaseRefusesEveryChange) {
    vilnor_db_t w = vilnor_open(path.c_str(), 0, vt::recordError);
    vilnor_oid_t index = vilnor_create_index(w, vilnor_int_type, 1);
    int key = 5;
    vilnor_insert_in_index(w, index, &key, vilnor_int_type, 4, oid, 0);
    vilnor_close(w);
    const auto before = scratch::readFile(path);

    vilnor_open_options_t o = {sizeof o,
                               0,
                               vilnor_open_readonly,
                               0,
                               [](void* context, int c, const char* m) {
                                   *static_cast<int*>(context) += 1;
                                   vt::recordError(c, m);
                               },
                               nullptr};
    int reports = 0;
    o.context = &reports;
    vilnor_db_t db = vilnor_open_ex(path.c_str(), &o);
    ASSERT_NE(db, nullptr);
    struct Call {
        const char* name;
        std::function<bool()> failed;
    } calls[] = {
        {"allocate", [&] { return vilnor_allocate_object(db) == 0; }},
        {"deallocate", [&] { return vilnor_deallocate_object(db, oid), true; }},
        {"set root", [&] { return vilnor_set_root_object(db, 0), vilnor_get_root_object(db) == oid; }},
        {"store", [&] { return vt::storeT(db, oid, 1), vt::loadT(db, oid) == 42; }},
        {"create index", [&] { return vilnor_create_index(db, vilnor_int_type, 0) == 0; }},
        {"insert", [&] { return vilnor_insert_in_index(db, index, &key, vilnor_int_type, 4, oid, 1) == 0; }},
        {"remove", [&] { return vilnor_remove_from_index(db, index, &key, vilnor_int_type, 4, oid) == 0; }},
        {"clear index", [&] { return vilnor_clear_index(db, index), true; }},
        {"drop index", [&] { return vilnor_drop_index(db, index), true; }},
        {"gc", [&] { return vilnor_gc(db), true; }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(vt::takeErrors(), (std::vector<vt::ReportedError>{{4, "Database is opened read-only"}}));
    }
    EXPECT_EQ(reports, int(std::size(calls))) << "through the handler with its context";
    // What reads and ends nothing is no change: it works, or does nothing.
    vilnor_oid_t* selection = nullptr;
    EXPECT_EQ(vilnor_index_search(db, index, vilnor_int_type, &key, 4, 1, &key, 4, 1, &selection), 1);
    EXPECT_EQ(selection[0], oid);
    vilnor_free_selection(db, selection);
    vilnor_commit(db);
    vilnor_rollback(db);
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
    EXPECT_TRUE(scratch::readFile(path) == before);
}

// A read-only open of a file that was not closed cleanly reads the state
// of the last commit and writes nothing, not even the recovery; the next
// writer recovers it as ever.
TEST_F(FileLockTest, AReadOnlyOpenOfAnUncleanFileReadsTheLastCommit) {
    Process crashed([this](Process&) -> int {
        vilnor_db_t db = vilnor_open(path.c_str(), 0, nullptr);
        vt::storeT(db, oid, 43);
        vilnor_commit(db);
        vt::storeT(db, oid, 44);  // pending when the process ends
        vilnor_oid_t lost = vilnor_allocate_object(db);
        vt::storeT(db, lost, 1);
        vilnor_set_root_object(db, lost);
        vilnor_commit(db);  // and one more commit...
        vt::storeT(db, oid, 45);
        _exit(0);  // ...then no close
    });
    ASSERT_EQ(crashed.wait(), 0);
    const auto before = scratch::readFile(path);
    uint32_t dirty;
    memcpy(&dirty, before.data() + 4, 4);
    ASSERT_EQ(dirty, 1u);
    vilnor_db_t db = openWith(path, vilnor_open_readonly, 0);
    ASSERT_NE(db, nullptr) << lastOpenFailure();
    EXPECT_EQ(vt::loadT(db, oid), 44);
    vilnor_close(db);
    EXPECT_TRUE(scratch::readFile(path) == before);
    db = vilnor_open(path.c_str(), 0, vt::recordError);
    EXPECT_EQ(vt::loadT(db, oid), 44);
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}

TEST_F(FileLockTest, OpenOptionsAreChecked) {
    struct Options {
        vilnor_open_options_t o;
        unsigned char later[8];
    };
    auto with = [](unsigned size, int flags, unsigned char later) {
        Options x = {};
        x.o = {size, 0, flags, 0, nullptr, nullptr};
        x.later[3] = later;
        return x;
    };
    struct Case {
        const char* what;
        Options options;
        bool opens;
    } cases[] = {
        {"the size of this version", with(sizeof(vilnor_open_options_t), 0, 0), true},
        {"a later version asking nothing more", with(sizeof(Options), vilnor_open_readonly, 0), true},
        {"a later version asking more", with(sizeof(Options), 0, 1), false},
        {"too small", with(sizeof(vilnor_open_options_t) - 1, 0, 0), false},
        {"no size", with(0, 0, 0), false},
        {"an unknown flag", with(sizeof(vilnor_open_options_t), 4, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        vilnor_db_t db = vilnor_open_ex(path.c_str(), &c.options.o);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(db != nullptr, c.opens);
        if (!c.opens) {
            const char* message = nullptr;
            EXPECT_EQ(vilnor_last_error(nullptr, &message, nullptr), 2);
            EXPECT_STREQ(message, "Invalid open options");
            EXPECT_EQ(said, "Error 2: Invalid open options\n");
        }
        vilnor_close(db);
    }
    vilnor_db_t db = vilnor_open_ex(path.c_str(), nullptr);  // the defaults of vilnor_open
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vt::loadT(db, oid), 42);
    vilnor_close(db);
}

}  // namespace
