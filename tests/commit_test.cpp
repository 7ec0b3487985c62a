// Commits that flush once and twice on real files: the commit trailer in
// page 0 that a process killed after a commit leaves behind, what open makes
// of it (the root it names when the file holds the listed extents, the other
// one when it does not, page 0 alone when the trailer is not intact), that
// open and close clear it, and the choice of mode.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "base/hash.h"
#include "kit/compare.h"
#include "kit/errors.h"
#include "kit/intobject.h"
#include "kit/scratch.h"
#include "store/database.h"
#include "store/header.h"
#include "vilnor.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// True when page 0 holds nothing from byte `from` to byte `to`.
bool zeroFrom(const Bytes& file, size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
        if (file[i] != 0) return false;
    return true;
}

using vt::loadT;
using vt::storeT;

// Runs body in a child process that is then killed: nothing it opened is
// closed, as after a crash of the program (the system keeps what it wrote).
void inKilledProcess(const std::function<void()>& body) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not get to the end";
}

// Two commits of the root object "T" (v = 1, then v = 2) in a process that
// is killed after them.
void twoCommitsThenKilled(const std::string& path, int flushes) {
    inKilledProcess([&] {
        vilnor_db_t db = vilnor_open(path.c_str(), 0, vt::recordError);
        if (!db) _exit(2);
        vilnor_set_commit_flushes(db, flushes);
        vilnor_oid_t a = vilnor_allocate_object(db);
        storeT(db, a, 1);
        vilnor_set_root_object(db, a);
        vilnor_commit(db);
        storeT(db, a, 2);
        vilnor_commit(db);
        if (!vt::reportedErrors().empty()) _exit(3);
    });
}

// The XXH64 reference values: the trailer's hashes are part of the file.
TEST(CommitTrailer, TheHashIsXxh64) {
    struct Case {
        const char* text;
        uint64_t seed, hash;
    } cases[] = {
        {"", 0, 0xEF46DB3751D8E999ull},
        {"abc", 0, 0x44BC2CF5AD770999ull},
        {"xxhash", 20141025, 0xB559B98D844E0635ull},
        {"Nobody inspects the spammish repetition", 0, 0xFBCEA83C8A378BF1ull},
    };
    for (const Case& c : cases) EXPECT_EQ(dbHash64(c.text, strlen(c.text), c.seed), c.hash) << '"' << c.text << '"';
}

TEST(CommitTrailer, OpenAfterACrashChecksTheListedExtentsAndClearsTheTrailer) {
    scratch::Dir dir;
    std::string crashed = dir.file("crashed.vdb");
    twoCommitsThenKilled(crashed, 1);
    const Bytes left = scratch::readFile(crashed);
    ASSERT_GE(left.size(), dbPageSize);
    ASSERT_EQ(get32(left, 4), 1u) << "page 0 does not say dirty";
    dbCommitTrailer t;
    ASSERT_TRUE(dbCommitTrailer::read(left.data(), t)) << "no trailer behind the last commit";
    ASSERT_GT(t.count, 0u);
    const uint32_t curr = get32(left, 0);

    // A listed byte that differs from what the commit wrote lies in space
    // the old root holds free: open takes the old root, intact.
    const dbCommitExtent& last = t.extents[t.count - 1];
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        int expected;  // v of the root object after open
        bool intact;   // the trailer is one open takes
    } cases[] = {
        {"as the crash left it", [](Bytes&) {}, 2, true},
        {"the last listed byte lost", [&](Bytes& f) { f[last.pos + last.size - 1] ^= 0x5A; }, 1, true},
        {"the first listed byte lost", [&](Bytes& f) { f[t.extents[0].pos] ^= 0x01; }, 1, true},
        // Not the trailer of this header (a writer that does not know it
        // changed the header): page 0 alone names the root.
        {"the trailer's own hash wrong", [](Bytes& f) { f[dbCommitTrailer::selfHashAt] ^= 1; }, 2, false},
        {"the magic word gone", [](Bytes& f) { f[dbCommitTrailer::magicAt] ^= 1; }, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir.file("case.vdb");
        Bytes image = left;
        c.change(image);
        scratch::writeFile(p, image);
        vt::clearErrors();
        vilnor_db_t db = vilnor_open(p.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        vilnor_oid_t root = vilnor_get_root_object(db);
        EXPECT_NE(root, 0u);
        EXPECT_EQ(loadT(db, root), c.expected);
        // The trailer is gone from the file before anything else is
        // written, and page 0 names the root open took.
        Bytes open = scratch::readFile(p);
        if (c.intact) {
            EXPECT_TRUE(zeroFrom(open, dbCommitTrailer::magicAt, dbCommitTrailer::sectorSize));
        }
        EXPECT_EQ(get32(open, 0), c.expected == 2 ? curr : 1 - curr);
        // The recovered database goes on working and closes to a file
        // without a trailer.
        storeT(db, root, 3);
        vilnor_close(db);
        EXPECT_TRUE(vt::takeErrors().empty());
        Bytes closed = scratch::readFile(p);
        EXPECT_EQ(get32(closed, 4), 0u);
        EXPECT_TRUE(zeroFrom(closed, sizeof(dbHeader), dbPageSize));
        auto img = std::make_shared<dbMemoryImage>();
        img->write(0, closed.data(), closed.size());
        EXPECT_EQ(vt::verifyImage(img, true), "");
        db = vilnor_open(p.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(loadT(db, vilnor_get_root_object(db)), 3);
        vilnor_close(db);
    }
}

// A commit that flushes twice leaves no trailer; either way a file closed
// cleanly holds the same bytes, with nothing behind the header in page 0.
TEST(CommitTrailer, BothModesCloseToTheSameFile) {
    scratch::Dir dir;
    Bytes files[2];
    for (int flushes : {1, 2}) {
        SCOPED_TRACE(flushes == 1 ? "one flush" : "two flushes");
        std::string crashed = dir.file("crashed" + std::to_string(flushes) + ".vdb");
        twoCommitsThenKilled(crashed, flushes);
        Bytes left = scratch::readFile(crashed);
        ASSERT_GE(left.size(), dbPageSize);
        EXPECT_EQ(zeroFrom(left, sizeof(dbHeader), dbPageSize), flushes == 2);

        std::string p = dir.file("clean" + std::to_string(flushes) + ".vdb");
        vilnor_db_t db = vilnor_open(p.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        vilnor_set_commit_flushes(db, flushes);
        vilnor_oid_t prev = 0;
        for (int i = 0; i < 50; i++) {
            vilnor_oid_t o = vilnor_allocate_object(db);
            storeT(db, o, i);
            if (prev != 0 && i % 3 == 0) storeT(db, prev, -i);
            vilnor_set_root_object(db, o);
            vilnor_commit(db);
            prev = o;
        }
        vilnor_close(db);
        EXPECT_TRUE(vt::takeErrors().empty());
        files[flushes - 1] = scratch::readFile(p);
        EXPECT_TRUE(zeroFrom(files[flushes - 1], sizeof(dbHeader), dbPageSize));
    }
    EXPECT_TRUE(files[0] == files[1]);
}

TEST(CommitTrailer, TheModeIsOneOrTwo) {
    scratch::Dir dir;
    vt::clearErrors();
    vilnor_db_t db = vilnor_open(dir.file("modes.vdb").c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    auto* d = static_cast<dbDatabase*>(db);
    EXPECT_EQ(d->getCommitFlushes(), 1);
    struct Case {
        int value, after;
        bool refused;
    } cases[] = {{2, 2, false}, {0, 2, true}, {3, 2, true}, {-1, 2, true}, {INT_MAX, 2, true}, {1, 1, false}};
    for (const Case& c : cases) {
        vilnor_set_commit_flushes(db, c.value);
        std::vector<vt::ReportedError> errors = vt::takeErrors();
        if (c.refused) {
            ASSERT_EQ(errors.size(), 1u) << c.value;
            EXPECT_EQ(errors[0].errorClass, 4) << c.value;
        } else {
            EXPECT_TRUE(errors.empty()) << c.value;
        }
        EXPECT_EQ(d->getCommitFlushes(), c.after) << c.value;
    }
    vilnor_close(db);
}

}  // namespace
