// Live backup: the copy of a database in use holds its last commit, opens as
// a database closed cleanly and checks clean, from the writer's own handle
// and from the vilnor command beside the writer; a compact copy leaves the
// free pages out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kit/errors.h"
#include "kit/intobject.h"
#include "kit/scratch.h"
#include "vilnor.h"

namespace {

void recordReport(void*, int errorClass, const char* message) { vt::recordError(errorClass, message); }

vilnor_db_t openWriter(const std::string& path) {
    vilnor_open_options_t o = {};
    o.size = sizeof o;
    o.flags = vilnor_open_shared;
    o.handler = recordReport;
    return vilnor_open_ex(path.c_str(), &o);
}

int run(const std::string& args) {
    std::string command = std::string(VILNOR_BUILD_DIR) + "/tools/vilnor " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

long long blocksOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_blocks : -1;
}

long long sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// A database with much free space (most objects freed), a last commit in
// which the root holds 1, and a transaction in progress that made it 2.
struct LiveDatabase {
    explicit LiveDatabase(const std::string& path) : db(openWriter(path)) {
        std::vector<vilnor_oid_t> oids;
        std::string big(3000, 'x');
        for (int i = 0; i < 1000; i++) {
            vilnor_oid_t oid = vilnor_allocate_object(db);
            vilnor_store_t s = vilnor_begin_store_object(db, oid, "Big");
            vilnor_store_object_field(s, "p", vilnor_string_type, big.data(), int(big.size()));
            vilnor_end_store_object(s);
            oids.push_back(oid);
        }
        vilnor_commit(db);
        for (vilnor_oid_t oid : oids) vilnor_deallocate_object(db, oid);
        root = vilnor_allocate_object(db);
        vt::storeT(db, root, 1);
        vilnor_set_root_object(db, root);
        vilnor_commit(db);
        vt::storeT(db, root, 2);
    }
    ~LiveDatabase() { vilnor_close(db); }
    vilnor_db_t db;
    vilnor_oid_t root = 0;
};

TEST(Backup, ACopyOfADatabaseInUseHoldsItsLastCommit) {
    struct Case {
        const char* what;
        bool command, compact;
    } cases[] = {
        {"the export", false, false},
        {"the export, compact", false, true},
        {"the command beside the writer", true, false},
        {"the command beside the writer, compact", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch::Dir dir;
        const std::string path = dir.file("db"), copy = dir.file("copy");
        LiveDatabase live(path);
        if (c.command) {
            ASSERT_EQ(run("backup " + path + " " + copy + (c.compact ? " --compact" : "")), 0);
        } else {
            ASSERT_EQ(vilnor_backup(live.db, copy.c_str(), c.compact ? vilnor_backup_compact : 0), 1);
        }
        EXPECT_EQ(run("check " + copy), 0);
        vilnor_db_t opened = vilnor_open(copy.c_str(), 0, vt::recordError);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(vilnor_get_root_object(opened), live.root);
        EXPECT_EQ(vt::loadT(opened, live.root), 1);
        vt::storeT(opened, live.root, 3);  // the copy is a database of its own
        vilnor_close(opened);
        EXPECT_EQ(run("check " + copy), 0);
        // The writer goes on, its transaction untouched.
        EXPECT_EQ(vt::loadT(live.db, live.root), 2);
        vilnor_commit(live.db);
        EXPECT_EQ(vt::takeErrors(), std::vector<vt::ReportedError>{});
        if (c.compact) {
            EXPECT_LT(blocksOf(copy) * 10, blocksOf(path));
            // The command also compacts its copy: a short file, not holes.
            if (c.command) {
                EXPECT_LT(sizeOf(copy) * 10, sizeOf(path));
            }
        } else {
            EXPECT_GE(blocksOf(copy) * 10, blocksOf(path) * 9);
        }
    }
}

TEST(Backup, ACopyThatCannotBeMadeIsRefusedAndLeavesNothing) {
    scratch::Dir dir;
    const std::string path = dir.file("db"), exists = dir.file("exists");
    LiveDatabase live(path);
    std::fclose(std::fopen(exists.c_str(), "w"));
    struct Case {
        const char* what;
        std::string copy;
        int flags;
        vt::ReportedError report;
    } cases[] = {
        {"a file that exists", exists, 0, {4, "Backup file exists already"}},
        {"an unknown flag", dir.file("c1"), 2, {4, "Invalid backup arguments"}},
        {"a folder that does not exist", dir.file("none/c2"), 0, {3, "Failed to write backup"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vilnor_backup(live.db, c.copy.c_str(), c.flags), 0);
        EXPECT_EQ(vt::takeErrors(), std::vector<vt::ReportedError>{c.report});
    }
    EXPECT_EQ(vilnor_backup(live.db, nullptr, 0), 0);
    EXPECT_EQ(vt::takeErrors(), (std::vector<vt::ReportedError>{{4, "Invalid backup arguments"}}));
    struct stat st;
    EXPECT_NE(stat(dir.file("c1").c_str(), &st), 0);
    EXPECT_EQ(stat(exists.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

}  // namespace
