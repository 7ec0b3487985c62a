// Creating, reopening and recovering database files: the new-file layout
// byte for byte, the header check, every open failure with its report, and
// the pool sizes open accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kit/errors.h"
#include "kit/faults.h"
#include "kit/intobject.h"
#include "kit/scratch.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies in the host's byte order, with no need for alignment; at + 4 must not exceed b's size,
// which is not checked.
void put32(Bytes& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// The file a new database with index capacity e must consist of.
Bytes expectedNewFile(uint32_t e, uint32_t dirty) {
    // The bitmap starts at f, after the header page and two index copies of 4 bytes an entry: for
    // e = 10240 that is 4096 + 81920 = 86016.
    uint32_t f = 4096 + 8 * e;
    // One bitmap page of 4096 bytes covers 1048576 bytes of file, 32 to the bit. As the pages must
    // cover themselves too, each leaves 1044480 for what comes before them, and the division
    // rounds up: 86016 needs one page, 1052672 (e = 131072) needs two.
    uint32_t k = (f + 1044479) / 1044480;
    uint32_t size = f + 4096 * k;
    Bytes img(size, 0);
    put32(img, 0, 0);      // curr
    put32(img, 4, dirty);  // dirty
    put32(img, 8, 1);      // initialized
    const uint32_t index[2] = {4096, 4096 + 4 * e};
    for (int r = 0; r < 2; r++) {
        // Root 0 starts at byte 12 and root 1 at byte 52. The two name the same pair of index
        // copies crosswise, so what is the index for one is the shadow for the other.
        size_t at = 12 + 40 * size_t(r);
        uint32_t fields[10] = {size, index[r], index[1 - r], e, e, 4099, 0, k + 3, 0, 0};
        memcpy(img.data() + at, fields, sizeof fields);
        put32(img, index[r], 4);
        // Bitmap pages take the oids from 3 up, and each entry is the page's offset with the low
        // bit set: for e = 10240, entry 3 is 86016 | 1.
        for (uint32_t j = 0; j < k; j++) put32(img, index[r] + 4 * (3 + j), (f + 4096 * j) | 1);
        // The other oids below 4099 get the same entry as oid 0. Entries 1 and 2, and those from
        // 4099 up, keep the zeros the image was filled with.
        for (uint32_t oid = 3 + k; oid < 4099; oid++) put32(img, index[r] + 4 * oid, 4);
    }
    // One bitmap byte covers 256 bytes of file, so size / 256 full bytes mark the header, both
    // indices and the bitmap itself as used: 90112 / 256 = 352.
    memset(img.data() + f, 0xFF, size / 256);
    return img;
}

// Where two images first differ, for readable failures.
std::string firstDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size())
        return std::string("sizes ") + std::to_string(a.size()) + std::string(" and ") + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return std::string("byte ") + std::to_string(i) + std::string(": ") + std::to_string(a[i]) +
                   std::string(" vs ") + std::to_string(b[i]);
    return "none";
}

class OpenTest : public ::testing::Test {
protected:
    // Each test gets a fixture and directory of its own, but the recorded errors are shared
    // between tests, so they are emptied before each one.
    void SetUp() override { vt::clearErrors(); }
    // A database created and closed cleanly, returned as its bytes.
    Bytes cleanDatabase(const std::string& name) {
        std::string p = dir.file(name);
        vilnor_db_t db = vilnor_open(p.c_str(), 0, vt::recordError);
        EXPECT_NE(db, nullptr);
        vilnor_close(db);
        return scratch::readFile(p);
    }
    scratch::Dir dir;
};

TEST_F(OpenTest, NewFileLayoutIsExact) {
    // The capacity is the requested size rounded up to a multiple of 1024 and at least 5120: 100
    // gives 5120, 5121 gives 6144 and 130049 gives 131072.
    struct Case {
        unsigned initIndexSize;
        uint32_t capacity;
    } cases[] = {
        {10240, 10240},   {100, 5120}, {5121, 6144}, {130048, 130048},  // one bitmap page exactly: it marks itself full
        {130049, 131072},                                               // two bitmap pages
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initIndexSize);
        std::string p = dir.file(std::string("new") + std::to_string(c.initIndexSize));
        {
            // The engine class is used directly, because vilnor_open takes no index size.
            dbDatabase db(1, vt::recordError, 64, dbDatabase::defaultExtensionQuantum, c.initIndexSize);
            ASSERT_TRUE(db.open(p.c_str()));
            // Read while the database is still open: the new file must already be complete on
            // disk, with only the dirty mark telling it from a closed one.
            Bytes open = scratch::readFile(p);
            EXPECT_TRUE(open == expectedNewFile(c.capacity, 1))
                << firstDifference(open, expectedNewFile(c.capacity, 1));
            db.close();
        }
        Bytes closed = scratch::readFile(p);
        EXPECT_TRUE(closed == expectedNewFile(c.capacity, 0))
            << firstDifference(closed, expectedNewFile(c.capacity, 0));
    }
    EXPECT_TRUE(vt::takeErrors().empty());
}

TEST_F(OpenTest, DefaultFileFigures) {
    // These figures are written out rather than taken from expectedNewFile, so a mistake in its
    // formulas would show here.
    Bytes b = cleanDatabase("d.vdb");
    ASSERT_EQ(b.size(), 90112u);
    EXPECT_EQ(get32(b, 12), 90112u);                // root[0].size
    EXPECT_EQ(get32(b, 16), 4096u);                 // root[0].index
    EXPECT_EQ(get32(b, 52 + 4), 45056u);            // root[1].index
    EXPECT_EQ(get32(b, 12 + 28), 4u);               // bitmapEnd
    EXPECT_EQ(get32(b, 4096 + 4 * 3), 86016u | 1);  // the bitmap page entry
    // The file has 90112 / 256 = 352 bitmap bytes in use, so byte 351 is the last full one and
    // byte 352 the first empty one.
    EXPECT_EQ(b[86016 + 351], 0xFF);
    EXPECT_EQ(b[86016 + 352], 0x00);
}

TEST_F(OpenTest, ReopeningACleanFileWritesNothing) {
    std::string p = dir.file("clean.vdb");
    Bytes before = cleanDatabase("clean.vdb");
    vilnor_db_t db = vilnor_open(p.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vilnor_get_root_object(db), 0u);
    vilnor_close(db);
    EXPECT_TRUE(scratch::readFile(p) == before);

    // Not even identical bytes are written.
    auto calls = std::make_shared<vt::FaultControl>();
    calls->tracing = true;
    {
        dbDatabase d(1, vt::recordError, 64);
        ASSERT_TRUE(d.open(std::make_unique<vt::FaultyFile>(std::make_shared<dbMemoryImage>(before), calls)));
        d.close();
    }
    std::vector<offs_t> writes = calls->passed(vt::FileOp::write);
    // The message is only built when the check fails, so writes[0] is not read from an empty list.
    EXPECT_TRUE(writes.empty()) << writes.size() << " writes, the first at " << writes[0];
    EXPECT_TRUE(vt::takeErrors().empty());
}

using vt::loadT;
using vt::storeT;

TEST_F(OpenTest, ADirtyFileReopensAtItsLastCommit) {
    std::string p = dir.file("live.vdb"), crashed = dir.file("crashed.vdb");
    vilnor_db_t db = vilnor_open(p.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    vilnor_oid_t a = vilnor_allocate_object(db);
    storeT(db, a, 1);
    vilnor_set_root_object(db, a);
    vilnor_commit(db);

    // An unfinished transaction whose pages have all reached the file.
    storeT(db, a, 2);
    vilnor_oid_t b = vilnor_allocate_object(db);
    storeT(db, b, 3);
    vilnor_set_root_object(db, b);
    {
        auto* d = static_cast<dbDatabase*>(db);
        dbCriticalSection cs(*d);
        // Writes the changed pages out without a commit, so the file holds new data that its
        // committed root does not know. The lock is held because the pool is shared.
        d->pagePool().flush();
    }
    // The copy has to be made before the close, which would commit the open transaction and mark
    // the file clean.
    scratch::writeFile(crashed, scratch::readFile(p));
    vilnor_close(db);
    ASSERT_EQ(get32(scratch::readFile(crashed), 4), 1u) << "the copy is not dirty";

    db = vilnor_open(crashed.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    {
        auto* d = static_cast<dbDatabase*>(db);
        // Recovery rebuilds the working root from the committed one: the counters and lists are
        // taken over, while index and shadow index change places, so that work goes on in the copy
        // the committed root does not use as its index.
        const dbRoot &r = d->committedRoot(), &w = d->workingRoot();
        EXPECT_EQ(w.size, r.size);
        EXPECT_EQ(w.indexUsed, r.indexUsed);
        EXPECT_EQ(w.freeList, r.freeList);
        EXPECT_EQ(w.bitmapEnd, r.bitmapEnd);
        EXPECT_EQ(w.classDescList, r.classDescList);
        EXPECT_EQ(w.index, r.shadowIndex);
        EXPECT_EQ(w.shadowIndex, r.index);
        EXPECT_EQ(w.indexSize, r.shadowIndexSize);
    }
    EXPECT_EQ(vilnor_get_root_object(db), a);
    EXPECT_EQ(loadT(db, a), 1);
    // Taken before the next load, which is meant to leave one report of its own.
    EXPECT_TRUE(vt::takeErrors().empty());
    EXPECT_EQ(loadT(db, b), -1) << "an object of the lost transaction is still there";
    EXPECT_EQ(vt::takeErrors().size(), 1u);

    // The recovered database goes on working.
    vilnor_oid_t c = vilnor_allocate_object(db);
    storeT(db, c, 4);
    storeT(db, a, 5);
    vilnor_set_root_object(db, c);
    // No commit is called here: the close itself makes the pending stores last, as the next open
    // shows.
    vilnor_close(db);
    db = vilnor_open(crashed.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vilnor_get_root_object(db), c);
    EXPECT_EQ(loadT(db, c), 4);
    EXPECT_EQ(loadT(db, a), 5);
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}

TEST_F(OpenTest, HeaderCheck) {
    Bytes page = cleanDatabase("h.vdb");
    page.resize(4096);
    // Each case changes a fresh copy of page 0 of a good file and says if isValid accepts it.
    // Limits are probed from both sides: indexUsed 4098 is refused and 4099 accepted, a size of 4
    // * 20480 = 81920 is refused and 81921 accepted.
    struct Case {
        const char* what;
        std::function<void(dbHeader&)> change;
        bool valid;
    } cases[] = {
        {"as created", [](dbHeader&) {}, true},
        {"curr 2", [](dbHeader& h) { h.curr = 2; }, false},
        {"curr -1", [](dbHeader& h) { h.curr = -1; }, false},
        {"initialized 0", [](dbHeader& h) { h.initialized = 0; }, false},
        {"initialized 2", [](dbHeader& h) { h.initialized = 2; }, false},
        {"dirty 1", [](dbHeader& h) { h.dirty = 1; }, true},
        {"dirty 2", [](dbHeader& h) { h.dirty = 2; }, false},
        {"indexUsed 4098", [](dbHeader& h) { h.root[0].indexUsed = 4098; }, false},
        {"indexUsed 4099", [](dbHeader& h) { h.root[0].indexUsed = 4099; }, true},
        {"indexUsed = indexSize", [](dbHeader& h) { h.root[0].indexUsed = h.root[0].indexSize; }, true},
        {"indexUsed > indexSize", [](dbHeader& h) { h.root[0].indexUsed = h.root[0].indexSize + 1; }, false},
        {"size = index", [](dbHeader& h) { h.root[0].index = h.root[0].size; }, false},
        {"size = shadowIndex", [](dbHeader& h) { h.root[0].shadowIndex = h.root[0].size; }, false},
        {"size = 4 x both index sizes", [](dbHeader& h) { h.root[0].size = 4 * 20480; }, false},
        {"size just above", [](dbHeader& h) { h.root[0].size = 4 * 20480 + 1; }, true},
        {"index sizes whose 4-fold sum wraps at 32 bits",
         [](dbHeader& h) {
             // Both index sizes are 2^30, so 4 times their sum is 2^33, which is 0 in 32 bits and
             // would pass as smaller than size. The refusal shows that the sum is not cut to 32
             // bits.
             h.root[0].size = 0xFFFFF000;
             h.root[0].indexSize = h.root[0].shadowIndexSize = 0x40000000;
         },
         false},
        {"bitmapEnd 3", [](dbHeader& h) { h.root[0].bitmapEnd = 3; }, false},
        {"bitmapEnd 4", [](dbHeader& h) { h.root[0].bitmapEnd = 4; }, true},
        {"working root is not checked", [](dbHeader& h) { memset(&h.root[1], 0xFF, sizeof(dbRoot)); }, true},
        {"curr 1 checks root 1",
         [](dbHeader& h) {
             // Only the root that curr names is checked. Root 1 is spoilt here and the header is
             // refused; in the next case root 0 is spoilt under the same curr and the header
             // passes.
             h.curr = 1;
             h.root[1].indexUsed = 4098;
         },
         false},
        {"curr 1 ignores root 0",
         [](dbHeader& h) {
             h.curr = 1;
             h.root[0].bitmapEnd = 0;
         },
         true},
    };
    for (const Case& c : cases) {
        dbHeader h;
        memcpy(&h, page.data(), sizeof h);
        c.change(h);
        EXPECT_EQ(h.isValid(), c.valid) << c.what;
    }
}

// What open does with a file whose page 0 was changed: it opens (true) or is
// refused with a class 2 message and leaves the file as it was.
TEST_F(OpenTest, OpenOfExistingFiles) {
    const Bytes clean = cleanDatabase("base.vdb");
    auto withHeader = [&](std::function<void(dbHeader&)> change) {
        Bytes b = clean;
        dbHeader h;
        memcpy(&h, b.data(), sizeof h);
        change(h);
        memcpy(b.data(), &h, sizeof h);
        return b;
    };
    const std::string text = "This is a letter, not a database.\n";
    // The first four bytes of the text are read as curr, which then names no root, so both letters
    // fail on the root index, be they shorter than a page or longer than three.
    Bytes letter(text.begin(), text.end()), longLetter;
    while (longLetter.size() < 3 * 4096) longLetter.insert(longLetter.end(), text.begin(), text.end());
    Bytes binary(5000, 0);  // starts like a header (curr 0) but is none
    // Bytes 0 to 7 stay 0, which reads as curr 0 and not dirty, so the root index check passes.
    // Byte 8, where initialized starts, gets 8 * 7 = 56, and the header is refused.
    for (size_t i = 8; i < binary.size(); i++) binary[i] = uint8_t(i * 7);

    // The 92 bytes of one case are just the header, 12 + 2 * 40: it passes the check and the open
    // fails later, on the index. A file that is empty, all zeros or marked as not initialized is
    // set up as a new one.
    struct Case {
        const char* what;
        Bytes content;
        const char* refusal;  // null: opens
    } cases[] = {
        {"curr 5", withHeader([](dbHeader& h) { h.curr = 5; }), "Database file was corrupted: invalid root index"},
        {"curr 2", withHeader([](dbHeader& h) { h.curr = 2; }), "Database file was corrupted: invalid root index"},
        {"indexUsed 4098", withHeader([](dbHeader& h) { h.root[0].indexUsed = 4098; }),
         "Header of database file is corrupted"},
        {"dirty 2", withHeader([](dbHeader& h) { h.dirty = 2; }), "Header of database file is corrupted"},
        {"index sizes differ", withHeader([](dbHeader& h) { h.root[0].shadowIndexSize = 11264; }),
         "Header of database file is corrupted"},
        {"a short text file", letter, "Database file was corrupted: invalid root index"},
        {"a long text file", longLetter, "Database file was corrupted: invalid root index"},
        {"other binary data", binary, "Header of database file is corrupted"},
        {"valid header, file shorter than a page", Bytes(clean.begin(), clean.begin() + 92),
         "Failed to read object index"},
        {"clean", clean, nullptr},
        {"dirty with a garbage working root", withHeader([](dbHeader& h) {
             // With the dirty mark set the working root is rebuilt from the committed one, so
             // garbage in it does no harm.
             h.dirty = 1;
             memset(&h.root[1], 0xEE, sizeof(dbRoot));
         }),
         nullptr},
        {"interrupted creation", withHeader([](dbHeader& h) { h.initialized = 0; }), nullptr},
        {"empty", Bytes{}, nullptr},
        {"shorter than a page, zeros", Bytes(100, 0), nullptr},
        {"a page of zeros", Bytes(4096, 0), nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Without a handler the message must come out on standard error instead, so each content
        // is tried both ways, on a new file each time.
        for (bool toStderr : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (toStderr ? ", no handler" : ", handler"));
            std::string p = dir.file(std::string("case") + std::to_string(n++));
            scratch::writeFile(p, c.content);
            if (toStderr) testing::internal::CaptureStderr();
            vilnor_db_t db = vilnor_open(p.c_str(), 0, toStderr ? nullptr : vt::recordError);
            std::string err = toStderr ? testing::internal::GetCapturedStderr() : "";
            auto reports = vt::takeErrors();
            if (c.refusal) {
                EXPECT_EQ(db, nullptr);
                if (toStderr) {
                    EXPECT_EQ(err, std::string("Error 2: ") + c.refusal + "\n");
                } else {
                    ASSERT_EQ(reports.size(), 1u);
                    EXPECT_EQ(reports[0], (vt::ReportedError{2, c.refusal}));
                }
                EXPECT_TRUE(scratch::readFile(p) == c.content) << "a refused file was changed";
                continue;
            }
            ASSERT_NE(db, nullptr);
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(err, "");
            // An open that succeeds must leave a usable database, so an object is stored, and
            // found again after a close and a second open.
            vilnor_oid_t o = vilnor_allocate_object(db);
            storeT(db, o, 7);
            vilnor_close(db);
            db = vilnor_open(p.c_str(), 0, vt::recordError);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(loadT(db, o), 7);
            vilnor_close(db);
            EXPECT_TRUE(vt::takeErrors().empty());
        }
    }
}

// Every class 2 failure of open, through the handler and as the standard
// error line.
TEST_F(OpenTest, OpenFailuresAreReported) {
    const Bytes clean = cleanDatabase("base.vdb");
    Bytes dirty = clean;
    put32(dirty, 4, 1);
    int n = 0;
    // Each call makes a new path, so an attempt does not meet a file left by an earlier one; with
    // null content the file does not exist at all.
    auto fresh = [&](const Bytes* content) {
        std::string p = dir.file(std::string("f") + std::to_string(n++));
        if (content) scratch::writeFile(p, *content);
        return p;
    };
    // Opens through a dbDatabase on an in-memory file that fails as told.
    auto onFailingFile = [](vt::FileOp op, int nth, std::optional<offs_t> pos, Bytes content = {}) {
        return [=](dbErrorHandler h) {
            // The fault control is made within the attempt, so its count starts anew when the same
            // case runs a second time without a handler.
            auto faults = std::make_shared<vt::FaultControl>();
            faults->failNth(op, nth, false, pos);
            dbDatabase db(1, h, 64);
            bool ok = db.open(std::make_unique<vt::FaultyFile>(std::make_shared<dbMemoryImage>(content), faults));
            if (ok) db.close();
            return ok;
        };
    };
    auto onPath = [&](const Bytes* content, int access, unsigned poolBytes = 0) {
        return [=, &fresh](dbErrorHandler h) {
            std::string p = fresh(content);
            if (poolBytes == 0) {
                dbDatabase db(access, h, 64);
                return db.open(p.c_str());
            }
            vilnor_db_t db = vilnor_open(p.c_str(), poolBytes, h);
            vilnor_close(db);
            return db != nullptr;
        };
    };
    const Bytes empty;
    // Held open until the end of the test, so that a second open of the same file is refused as in
    // use.
    vilnor_db_t holder = vilnor_open(dir.file("held.vdb").c_str(), 0, vt::recordError);
    ASSERT_NE(holder, nullptr);
    const std::string held = dir.file("held.vdb");

    // The offsets choose the write that fails: 86016 is the bitmap page, 45056 the second index
    // copy, 0 the header page. The header is written twice during creation, so failing the first
    // write at 0 and failing the second give different messages.
    struct Case {
        const char* what;
        std::function<bool(dbErrorHandler)> attempt;
        const char* message;
    } cases[] = {
        {"directory missing",
         [&](dbErrorHandler h) { return vilnor_open(dir.file("no/such/dir.vdb").c_str(), 0, h) != nullptr; },
         "Failed to create database file"},
        {"missing file, read only", onPath(nullptr, 0), "Failed to create database file"},
        {"file in use by another open", [&](dbErrorHandler h) { return vilnor_open(held.c_str(), 0, h) != nullptr; },
         "Failed to create database file"},
        {"read of page 0 fails", onFailingFile(vt::FileOp::read, 1, 0), "Failed to read file header"},
        {"dirty file, read only", onPath(&dirty, 0), "Can not open dirty file in read only mode"},
        {"empty file, read only", onPath(&empty, 0), "Can not open uninitialized file in read only mode"},
        {"bitmap write fails", onFailingFile(vt::FileOp::write, 1, 86016), "Failed to write to the file"},
        {"index image write fails", onFailingFile(vt::FileOp::write, 1, 45056), "Failed to write index to the file"},
        {"first header write fails", onFailingFile(vt::FileOp::write, 1, 0), "Failed to write to the file"},
        {"final header write fails", onFailingFile(vt::FileOp::write, 2, 0), "Failed to complete file initialization"},
        {"final flush fails", onFailingFile(vt::FileOp::flush, 2, std::nullopt),
         "Failed to complete file initialization"},
        {"pool of no pages, new file", onPath(nullptr, 1, 4095), "Failed to allocate page pool"},
        {"pool of no pages, existing file", onPath(&clean, 1, 1), "Failed to allocate page pool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vt::clearErrors();
        EXPECT_FALSE(c.attempt(vt::recordError));
        auto reports = vt::takeErrors();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], (vt::ReportedError{2, c.message}));

        // The same case again without a handler: class and message form one line on standard
        // error, and nothing else may be written there.
        testing::internal::CaptureStderr();
        bool ok = c.attempt(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Error 2: ") + c.message + "\n");
        EXPECT_FALSE(ok);
    }
    vilnor_close(holder);
}

// A failed open keeps the message hosts compare, and says why in the
// detail of vilnor_last_error(NULL, ...): the file and the system's reason,
// also to the handler while it is being called.
const char* askedInHandler = nullptr;
// This handler type carries no context, so the answer goes out through a global. It keeps the
// pointer itself, not a copy of the text.
void askingHandler(int, const char*) {
    const char* detail = nullptr;
    vilnor_last_error(nullptr, nullptr, &detail);
    askedInHandler = detail;
}

TEST_F(OpenTest, AFailedOpenTellsWhy) {
    const std::string held = dir.file("held.vdb");
    vilnor_db_t holder = vilnor_open(held.c_str(), 0, vt::recordError);
    ASSERT_NE(holder, nullptr);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto readOnly = [](const std::string& p) {
        vilnor_open_options_t o = {
            sizeof o, 0, vilnor_open_readonly, 0, [](void*, int c, const char* m) { askingHandler(c, m); }, nullptr};
        return vilnor_open_ex(p.c_str(), &o);
    };
    auto readWrite = [](const std::string& p) { return vilnor_open(p.c_str(), 0, askingHandler); };
    struct Case {
        const char* what;
        std::string path;
        std::function<vilnor_db_t(const std::string&)> open;
        const char* reason;
    } cases[] = {
        {"locked by another open", held, readWrite, "locked by another process"},
        {"locked, read only", held, readOnly, "locked by another process"},
        {"a directory", dir.file(""), readWrite, "is a directory"},
        {"a directory, read only", dir.file(""), readOnly, "is a directory"},
        {"folder missing", dir.file("no/such.vdb"), readWrite, "no such folder"},
        {"folder missing, read only", dir.file("no/such.vdb"), readOnly, "no such folder"},
        {"file missing, read only", dir.file("none.vdb"), readOnly, "no such file"},
        {"a part of the path is a file", held + "/x.vdb", readWrite, "a part of the path is not a folder"},
        {"/dev/null", "/dev/null", readWrite, "is not a regular file"},
        {"/dev/zero", "/dev/zero", readWrite, "is not a regular file"},
        {"/dev/zero, read only", "/dev/zero", readOnly, "is not a regular file"},
        {"a pipe, read only", fifo, readOnly, "is not a regular file"},
        {"a pipe", fifo, readWrite, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so a handler that is not called, or gets no detail, shows as null
        // and not as the answer of the case before.
        askedInHandler = nullptr;
        EXPECT_EQ(c.open(c.path), nullptr);
        const char *message = nullptr, *detail = nullptr;
        // Class and message are the same for each of these causes; only the detail, path and
        // reason, tells them apart.
        EXPECT_EQ(vilnor_last_error(nullptr, &message, &detail), 2);
        EXPECT_STREQ(message, "Failed to create database file");
        EXPECT_STREQ(detail, (c.path + ": " + c.reason).c_str());
        EXPECT_STREQ(askedInHandler, detail) << "the handler may ask";
    }
    // An empty path, and the detail that stays through successful opens.
    EXPECT_EQ(vilnor_open("", 0, askingHandler), nullptr);
    EXPECT_STREQ(askedInHandler, "the path is empty");
    vilnor_close(vilnor_open(dir.file("fine.vdb").c_str(), 0, nullptr));
    const char* detail = nullptr;
    EXPECT_EQ(vilnor_last_error(nullptr, nullptr, &detail), 2);
    EXPECT_STREQ(detail, "the path is empty");
    // Nothing was made: no file on a missing path, /dev/null still a device.
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.vdb")));
    vilnor_close(holder);
    // Other threads have failures of their own.
    std::thread([] { EXPECT_EQ(vilnor_last_error(nullptr, nullptr, nullptr), 0); }).join();
    vt::clearErrors();
}

// The causes a test can make only with the privileges of its own:
// permission (a user who may not read the folder) and a read-only file
// system (a private mount). Each in a child process, skipped where the
// system does not allow it.
TEST_F(OpenTest, AFailedOpenTellsPermissionAndReadOnlyFileSystem) {
    const std::string secret = dir.file("secret.vdb");
    vilnor_close(vilnor_open(secret.c_str(), 0, nullptr));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    auto inChild = [](const std::function<std::string()>& body) {
        int out[2];
        if (pipe(out) != 0) return std::string("no pipe");
        // The body runs in a forked child, so a dropped user id or a private mount ends with it.
        // Its string comes back through the pipe.
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            std::string said = body();
            if (write(out[1], said.data(), said.size()) < 0) _exit(1);
            // _exit leaves at once, without running the destructors and exit handlers the child
            // inherited from the test program.
            _exit(0);
        }
        // The parent must close its own write end, or the read loop below would wait for an end of
        // file that does not come.
        close(out[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
        close(out[0]);
        waitpid(pid, nullptr, 0);
        return said;
    };
    auto detailOf = [](vilnor_db_t db) {
        const char* detail = nullptr;
        if (db) return std::string("opened");
        vilnor_last_error(nullptr, nullptr, &detail);
        return std::string(detail ? detail : "no detail");
    };
    std::string denied = inChild([&] {
        // As root the file's mode is no bar: become nobody first.
        if (geteuid() == 0 && setuid(65534) != 0) return std::string("skip");
        if (geteuid() == 0) return std::string("skip");
        return detailOf(vilnor_open(secret.c_str(), 0, [](int, const char*) {}));
    });
    if (denied != "skip") {
        EXPECT_EQ(denied, secret + ": permission denied");
    }
    const std::string mount = dir.file("ro");
    std::filesystem::create_directory(mount);
    std::string readOnly = inChild([&] {
        // A mount namespace needs privileges. If it is refused, a user namespace made along with
        // it can grant them to an ordinary user; if that fails too, this part is skipped.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("skip");
        // The existing mounts are made private first, down the whole tree, so that the new one
        // does not spread to the namespace of the parent.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("vilnor", mount.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
            return std::string("skip");
        }
        return detailOf(vilnor_open((mount + "/new.vdb").c_str(), 0, [](int, const char*) {}));
    });
    if (readOnly != "skip") {
        EXPECT_EQ(readOnly, mount + "/new.vdb: read-only file system");
    }
    // Decided only at the end, so the part that could run is checked even when the other was
    // skipped.
    if (denied == "skip" || readOnly == "skip") GTEST_SKIP() << "permission: " << denied << "; read-only: " << readOnly;
}

// The last error of an open database: none after the open, then the class,
// the message and, for a failed transfer, the system's reason.
TEST_F(OpenTest, TheLastErrorOfADatabase) {
    auto faults = std::make_shared<vt::FaultControl>();
    // Built by hand so that it can stand on a file that fails on request; after the open it is
    // used through the C handle alone.
    auto* engine = new dbDatabase(1, vt::recordError, 64);
    ASSERT_TRUE(engine->open(std::make_unique<vt::FaultyFile>(std::make_shared<dbMemoryImage>(), faults)));
    vilnor_db_t db = engine;
    // Set to "x" so that a call that leaves them alone can be told from one that sets them to
    // null.
    const char *message = "x", *detail = "x";
    EXPECT_EQ(vilnor_last_error(db, &message, &detail), 0);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(detail, nullptr);

    vilnor_deallocate_object(db, 1);
    EXPECT_EQ(vilnor_last_error(db, &message, &detail), 4);
    EXPECT_STREQ(message, "Object identifier does not name a live object");
    EXPECT_EQ(detail, nullptr);
    EXPECT_EQ(vilnor_last_error(db, nullptr, nullptr), 4) << "a call that works leaves it";

    vilnor_oid_t oid = vilnor_allocate_object(db);
    vt::storeT(db, oid, 1);
    // Set after the open, so that it strikes the flush of the commit and not one of the open.
    faults->failNth(vt::FileOp::flush, 1);
    vilnor_commit(db);
    EXPECT_EQ(vilnor_last_error(db, &message, &detail), 3);
    EXPECT_STREQ(message, "Failed to flush changes to the disk");
    EXPECT_STREQ(detail, "Input/output error");
    vilnor_rollback(db);
    vilnor_close(db);
    // The report stored last was of class 3, so the 4 is about the closed handle itself.
    EXPECT_EQ(vilnor_last_error(db, nullptr, nullptr), 4) << "a closed handle";
    vt::clearErrors();
}

// The handler runs with the database lock held, and may still ask for the
// report it is given: of the database it was given with, and of the open
// that failed before any database existed.
struct AskingHandler {
    vilnor_db_t db = nullptr;  // asked about; null for a failed open
    int calls = 0;
    // -1 stands for no answer yet, or for one that did not match the report given to the handler.
    int told = -1;
    std::string message, detail;

    // Static, so that it can serve as a plain callback; the object comes back through context. The
    // texts are copied into strings, so they can be checked after the call has returned.
    static void hear(void* context, int errorClass, const char* message) {
        auto* self = static_cast<AskingHandler*>(context);
        self->calls++;
        const char *said = nullptr, *detail = nullptr;
        self->told = vilnor_last_error(self->db, &said, &detail);
        if (self->told != errorClass || !said || std::string(said) != message) self->told = -1;
        self->message = message;
        self->detail = detail ? detail : "";
    }
};

TEST_F(OpenTest, TheHandlerMayAskForTheReportItIsGiven) {
    std::string p = dir.file("asked.vdb"), folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    AskingHandler handler;
    vilnor_open_options_t options = {sizeof options, 0, 0, 0, AskingHandler::hear, &handler};
    vilnor_db_t db = vilnor_open_ex(p.c_str(), &options);
    ASSERT_NE(db, nullptr);
    // The handle is not known until the open returns, and the handler asks about db, so it is
    // filled in here, before the cases run.
    handler.db = db;
    struct Case {
        const char* what;
        std::function<void()> call;
        int errorClass;
        const char* message;
        std::string detail;
    } cases[] = {
        {"a refused argument", [&] { vilnor_set_commit_flushes(db, 3); }, 4, "Commit flushes must be 1 or 2", ""},
        {"a refused oid", [&] { vilnor_deallocate_object(db, 1); }, 4, "Object identifier does not name a live object",
         ""},
        {"a failed open",
         [&] {
             // A failed open has no database, so its report is found under a null handle.
             // handler.db is not put back afterwards, so this case has to stay last.
             handler.db = nullptr;
             EXPECT_EQ(vilnor_open_ex(folder.c_str(), &options), nullptr);
         },
         2, "Failed to create database file", folder + ": is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handler.calls = 0;
        c.call();
        EXPECT_EQ(handler.calls, 1);
        EXPECT_EQ(handler.told, c.errorClass) << "vilnor_last_error from the handler told another report";
        EXPECT_EQ(handler.message, c.message);
        EXPECT_EQ(handler.detail, c.detail);
    }
    vilnor_close(db);
}

// A pool too small for one page is refused before any file is made, for a
// plain file and for segment files alike.
TEST_F(OpenTest, ATooSmallPoolIsRefusedBeforeAnyFileIsMade) {
    std::string p = dir.file("p.vdb"), segment = dir.file("p.seg"), config = dir.file("p.cfg");
    // The file named after "@" holds the segment's path, so the second open below would make p.seg
    // if it got that far.
    scratch::writeFile(config, Bytes(segment.begin(), segment.end()));
    // A page is 4096 bytes, so 4095 is the largest size that holds none.
    for (unsigned bytes : {1u, 100u, 4095u}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(vilnor_open(p.c_str(), bytes, vt::recordError), nullptr);
        EXPECT_EQ(vilnor_open(("@" + config).c_str(), bytes, vt::recordError), nullptr);
        auto reports = vt::takeErrors();
        ASSERT_EQ(reports.size(), 2u);
        for (const auto& r : reports) EXPECT_EQ(r, (vt::ReportedError{2, "Failed to allocate page pool"}));
        EXPECT_FALSE(std::filesystem::exists(p)) << "a refused open left a file behind";
        EXPECT_FALSE(std::filesystem::exists(segment)) << "a refused open left a segment file behind";
    }
    // Nothing stands in the way afterwards.
    vilnor_db_t db = vilnor_open(p.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    vilnor_close(db);
    EXPECT_TRUE(scratch::readFile(p) == expectedNewFile(10240, 0));
    EXPECT_TRUE(vt::takeErrors().empty());
}

TEST_F(OpenTest, PoolSizes) {
    // Bytes are divided by the page size and raised to at least minPoolSize: 1048576 / 4096 = 256,
    // while 4096 gives 1 page and 8192 + 100 gives 2, both lifted to the minimum. 0 picks the
    // default of 2048 pages.
    struct Case {
        unsigned bytes;
        unsigned pages;
    } cases[] = {{0, 2048}, {1048576, 256}, {4096, dbPagePool::minPoolSize}, {8192 + 100, dbPagePool::minPoolSize}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string p = dir.file(std::string("pool") + std::to_string(c.bytes));
        vilnor_db_t db = vilnor_open(p.c_str(), c.bytes, vt::recordError);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(static_cast<dbDatabase*>(db)->pagePool().size(), c.pages);
        vilnor_close(db);
    }
    EXPECT_TRUE(vt::takeErrors().empty());
}

// The smallest pool carries a workload that touches far more pages than it
// has frames; open load handles hold no frame (each walks its own copy of
// the record), so far more of them than the pool has frames stay open at
// once, each reading its own object.
TEST_F(OpenTest, TheSmallestPoolWorksWithMoreOpenLoadsThanFrames) {
    std::string p = dir.file("small.vdb");
    vilnor_db_t db = vilnor_open(p.c_str(), 4096, vt::recordError);
    ASSERT_NE(db, nullptr);
    std::vector<vilnor_oid_t> oids;
    // 300 records of 1500 bytes are about 450000 bytes, or 110 pages, against 64 frames, so pages
    // have to be replaced while the loop runs.
    std::string filler(1500, 'x');
    for (int i = 0; i < 300; i++) {
        vilnor_oid_t o = vilnor_allocate_object(db);
        vilnor_store_t s = vilnor_begin_store_object(db, o, "Big");
        vilnor_store_object_field(s, "i", vilnor_int_type, &i, 0);
        vilnor_store_object_field(s, "pad", vilnor_string_type, filler.data(), int(filler.size()));
        vilnor_end_store_object(s);
        oids.push_back(o);
    }
    vilnor_commit(db);
    ASSERT_TRUE(vt::takeErrors().empty());

    std::vector<vilnor_load_t> open;
    for (vilnor_oid_t o : oids) {
        vilnor_load_t l = vilnor_begin_load_object(db, o);
        ASSERT_NE(l, nullptr) << "300 records of 1.5 KB, 64 frames";
        open.push_back(l);
    }
    EXPECT_EQ(static_cast<dbDatabase*>(db)->pagePool().fixedPageCount(), 0u);
    for (size_t i = 0; i < open.size(); i++) {
        ASSERT_STREQ(vilnor_next_field(open[i]), "i");
        int type, length;
        void* value;
        vilnor_get_value(open[i], &type, &value, &length);
        // For an integer field the value comes back in length, not through value. Each load must
        // give the number of its own object.
        EXPECT_EQ(length, int(i));
        // The load is read on until null, since no other call here ends it.
        while (vilnor_next_field(open[i])) {}
    }
    EXPECT_TRUE(vt::takeErrors().empty());

    for (size_t i = 0; i < oids.size(); i++) {
        vilnor_load_t h = vilnor_begin_load_object(db, oids[i]);
        ASSERT_NE(h, nullptr);
        ASSERT_STREQ(vilnor_next_field(h), "i");
        int type, length;
        void* value;
        vilnor_get_value(h, &type, &value, &length);
        EXPECT_EQ(length, int(i));
        while (vilnor_next_field(h)) {}
    }
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}

}  // namespace
