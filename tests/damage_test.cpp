// Damaged files: small databases built through the engine, damaged at chosen
// bytes of the image, and opened again. Every call on the damage must fail
// with a class 3 report, in bounded time, without reading or writing out of
// bounds (the sanitizer build checks the last part).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/page.h"
#include "check/btreecheck.h"
#include "kit/errors.h"
#include "kit/memoryfile.h"
#include "os/file.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

// The classes of the reports since the list was cleared.
std::vector<int> reportedClasses() {
    std::vector<int> classes;
    for (const vt::ReportedError& e : vt::reportedErrors()) classes.push_back(e.errorClass);
    return classes;
}

// An index of each layout, two levels high, committed in one image.
struct Image {
    dbMemoryImage content;
    oid_t ints = 0, strings = 0, object = 0;
};

const Image& builtImage() {
    static const Image image = [] {
        Image im;
        auto file = std::make_shared<dbMemoryImage>();
        auto db = std::make_unique<dbDatabase>(1, vt::recordError, 256);
        EXPECT_TRUE(db->open(std::make_unique<dbMemoryFile>(file)));
        vilnor_db_t h = db.get();
        im.object = vilnor_allocate_object(h);
        vilnor_store_t s = vilnor_begin_store_object(h, im.object, "Item");
        int one = 1;
        vilnor_store_object_field(s, "n", vilnor_int_type, &one, 0);
        vilnor_end_store_object(s);
        im.ints = vilnor_create_index(h, vilnor_int_type, 0);
        im.strings = vilnor_create_index(h, vilnor_string_type, 0);
        for (int i = 0; i < 2000; i++) {
            vilnor_insert_in_index(h, im.ints, &i, vilnor_int_type, 4, im.object, 0);
            std::string key = "key" + std::to_string(100000 + i);
            vilnor_insert_in_index(h, im.strings, key.data(), vilnor_string_type, int(key.size()), im.object, 0);
        }
        vilnor_set_root_object(h, im.object);
        vilnor_commit(h);
        db->close();
        im.content = *file;
        return im;
    }();
    return image;
}

class DamagedImage : public ::testing::Test {
public:
    void SetUp() override {
        image = builtImage();
        vt::clearErrors();
    }
    void TearDown() override {
        if (db) db->close();
    }

    // Opens the (damaged) image; the index exports then work on h.
    void open() {
        db = std::make_unique<dbDatabase>(1, vt::recordError, dbPagePool::minPoolSize);
        file = std::make_shared<dbMemoryImage>(image.content);
        ASSERT_TRUE(db->open(std::make_unique<dbMemoryFile>(file)));
        h = db.get();
    }
    // Looks at the sound image: the record of an index and the file position
    // of a page object.
    static dbIndexRecord record(oid_t index) {
        dbDatabase d(1, vt::recordError, dbPagePool::minPoolSize);
        EXPECT_TRUE(d.open(std::make_unique<dbMemoryFile>(std::make_shared<dbMemoryImage>(builtImage().content)),
                           dbFile::readOnly));
        dbIndexRecord rec{};
        EXPECT_EQ(dbBtree::readIndex(&d, index, rec).message, nullptr);
        d.close();
        return rec;
    }
    static offs_t position(oid_t oid) {
        dbDatabase d(1, vt::recordError, dbPagePool::minPoolSize);
        EXPECT_TRUE(d.open(std::make_unique<dbMemoryFile>(std::make_shared<dbMemoryImage>(builtImage().content)),
                           dbFile::readOnly));
        offs_t pos = d.getCommittedPos(oid) & ~dbFlagsMask;
        d.close();
        return pos;
    }
    static oid_t childOf(oid_t page, int keyType, int i) {
        offs_t p = position(page) & ~offs_t(dbPageSize - 1);
        oid_t child;
        builtImage().content.read(keyType == dbStringType ? p + 8 + 8 * i : p + 4092 - 4 * i, &child, 4);
        return child;
    }
    template <class T>
    void put(offs_t pos, T value) {
        image.content.write(pos, &value, sizeof value);
    }

    // Runs every kind of call on an index: those named in mustFail fail with
    // class 3 reports; none reports anything else.
    void expectCallsFail(oid_t index, int keyType, const std::vector<std::string>& mustFail) {
        int ikey = 7;
        std::string skey = "key100007";
        const void* key = keyType == dbStringType ? static_cast<const void*>(skey.data()) : &ikey;
        int size = keyType == dbStringType ? int(skey.size()) : 4;
        auto iterate = [&](const void* low, int ascending) {
            vilnor_iterator_t it =
                vilnor_create_index_iterator(h, index, keyType, low, size, 1, nullptr, 0, 0, ascending);
            int n = 0;
            while (it && vilnor_index_iterator_next(it)) n++;
            vilnor_free_index_iterator(it);
            return !it || n < (low ? 1 : 2000);
        };
        struct Call {
            std::string name;
            std::function<bool()> failed;
        };
        const Call calls[] = {
            {"search",
             [&] {
                 vilnor_oid_t* sel = nullptr;
                 int n = vilnor_index_search(h, index, keyType, nullptr, 0, 0, nullptr, 0, 0, &sel);
                 vilnor_free_selection(h, sel);
                 return n == 0;
             }},
            {"exact search",
             [&] {
                 vilnor_oid_t* sel = nullptr;
                 int n = vilnor_index_search(h, index, keyType, key, size, 1, key, size, 1, &sel);
                 vilnor_free_selection(h, sel);
                 return n == 0;
             }},
            {"ascending", [&] { return iterate(nullptr, 1); }},
            {"descending", [&] { return iterate(nullptr, 0); }},
            {"from a bound", [&] { return iterate(key, 1); }},
            {"insert", [&] { return vilnor_insert_in_index(h, index, key, keyType, size, image.object, 0) == 0; }},
            {"remove", [&] { return vilnor_remove_from_index(h, index, key, keyType, size, image.object) == 0; }},
            {"clear",
             [&] {
                 vilnor_clear_index(h, index);
                 return !vt::reportedErrors().empty();
             }},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            vt::clearErrors();
            bool failed = call.failed();
            EXPECT_EQ(reportedClasses(), std::vector<int>(reportedClasses().size(), dbFileError));
            if (std::find(mustFail.begin(), mustFail.end(), call.name) != mustFail.end()) {
                EXPECT_TRUE(failed);
                EXPECT_FALSE(vt::reportedErrors().empty());
            }
            vilnor_rollback(h);
        }
    }
    const std::vector<std::string> everyCall = {"search",       "exact search", "ascending", "descending",
                                                "from a bound", "insert",       "remove",    "clear"};
    const std::vector<std::string> everyCallButClear = {"search",       "exact search", "ascending", "descending",
                                                        "from a bound", "insert",       "remove"};
    const std::vector<std::string> comparingCalls = {"exact search", "from a bound", "insert", "remove"};
    void damageEveryEntry(offs_t page, int keyType, size_t field, uint32_t value, int width) {
        int32_t n;
        image.content.read(page, &n, 4);
        for (int i = 0; i < n; i++) {
            offs_t at = page + offs_t(keyType == dbStringType ? 8 + 8 * i + field : 4092 - 4 * i);
            if (width == 2) put<uint16_t>(at, uint16_t(value));
            else put<uint32_t>(at, value);
        }
    }
    // Points every child of an internal page (the last one too) at child.
    void replaceChildren(offs_t page, int keyType, oid_t child) {
        int32_t n;
        image.content.read(page, &n, 4);
        for (int i = 0; i <= n; i++) put<oid_t>(page + (keyType == dbStringType ? 8 + 8 * i : 4092 - 4 * i), child);
    }

    Image image;
    std::shared_ptr<dbMemoryImage> file;  // what the open database reads
    std::unique_ptr<dbDatabase> db;
    vilnor_db_t h = nullptr;
};

TEST_F(DamagedImage, SoundImageServesEveryCall) {
    open();
    for (oid_t index : {image.ints, image.strings}) {
        vilnor_oid_t* sel = nullptr;
        int keyType = index == image.ints ? vilnor_int_type : vilnor_string_type;
        EXPECT_EQ(vilnor_index_search(h, index, keyType, nullptr, 0, 0, nullptr, 0, 0, &sel), 2000);
        vilnor_free_selection(h, sel);
        dbBtreeCheckReport report;
        EXPECT_TRUE(dbCheckIndex(db.get(), index, dbTreeState::working, report)) << report.problem;
    }
    EXPECT_TRUE(vt::reportedErrors().empty());
}

// The item count of a page, the first value every walk takes from it.
TEST_F(DamagedImage, ItemCountBeyondThePageIsRefused) {
    for (oid_t index : {builtImage().ints, builtImage().strings}) {
        int keyType = index == builtImage().ints ? dbIntType : dbStringType;
        oid_t root = record(index).root;
        // 511 fills a scalar leaf but not an internal page.
        const struct {
            bool leaf;
            int32_t count;
        } cases[] = {{false, -1}, {false, 511}, {false, 100000}, {true, -1}, {true, 100000}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(index) + " count " + std::to_string(c.count) + (c.leaf ? " leaf" : " root"));
            image = builtImage();
            put<int32_t>(position(c.leaf ? childOf(root, keyType, 0) : root), c.count);
            open();
            // Clear frees leaves without reading them.
            expectCallsFail(index, keyType, c.leaf ? everyCallButClear : everyCall);
            db->close();
            db.reset();
        }
    }
}

// String pages: the text block and each text must lie inside the item area.
TEST_F(DamagedImage, StringTextsOutsideTheAreaAreRefused) {
    oid_t root = record(builtImage().strings).root;
    offs_t leaf = position(childOf(root, dbStringType, 0));
    offs_t rootPos = position(root);
    const struct {
        const char* what;
        std::function<void(DamagedImage&)> damage;
        bool everyCall;  // false: the calls that compare keys
    } cases[] = {
        {"negative block size", [&](DamagedImage& t) { t.put<int32_t>(leaf + 4, -16); }, true},
        {"block larger than the area", [&](DamagedImage& t) { t.put<int32_t>(leaf + 4, 5000); }, true},
        {"text offsets past the area", [&](DamagedImage& t) { t.damageEveryEntry(leaf, dbStringType, 6, 0xFFF0, 2); },
         false},
        {"text lengths past the area", [&](DamagedImage& t) { t.damageEveryEntry(leaf, dbStringType, 4, 0xFF00, 2); },
         false},
        {"separator offsets past the area",
         [&](DamagedImage& t) { t.damageEveryEntry(rootPos, dbStringType, 6, 0xFFF0, 2); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image = builtImage();
        c.damage(*this);
        open();
        expectCallsFail(image.strings, dbStringType, c.everyCall ? everyCallButClear : comparingCalls);
        db->close();
        db.reset();
    }
}

// A string page read once and found sound is not checked again while it
// stays as it is; damage that reaches it afterwards, written over it through
// the pool or found in the file when the page is read anew, is refused.
TEST_F(DamagedImage, StringTextsDamagedAfterTheirPageWasReadAreRefused) {
    oid_t root = record(builtImage().strings).root;
    const offs_t leaf = position(childOf(root, dbStringType, 0));
    int32_t n;
    builtImage().content.read(leaf, &n, 4);
    const uint16_t pastTheArea = 0xFFF0;
    const struct {
        const char* how;
        std::function<void(DamagedImage&)> damage;
    } cases[] = {
        {"written through the pool",
         [&](DamagedImage& t) {
             for (int i = 0; i < n; i++) t.db->pagePool().write(leaf + offs_t(8 + 8 * i + 6), &pastTheArea, 2);
         }},
        {"in the file, read anew",
         [&](DamagedImage& t) {
             for (int i = 0; i < n; i++) t.file->write(leaf + offs_t(8 + 8 * i + 6), &pastTheArea, 2);
             // Pages past the end of the file take every frame without a read.
             for (unsigned k = 0; k < dbPagePool::minPoolSize; k++) {
                 offs_t far = offs_t(1) << 30;
                 dbPagePool& pool = t.db->pagePool();
                 pool.unfix(pool.find(far + k * offs_t(dbPageSize)));
             }
             ASSERT_FALSE(t.db->pagePool().isCached(leaf));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        image = builtImage();
        open();
        vilnor_oid_t* sel = nullptr;
        std::string key = "key100007";
        ASSERT_EQ(vilnor_index_search(h, image.strings, dbStringType, key.data(), int(key.size()), 1, key.data(),
                                      int(key.size()), 1, &sel),
                  1);
        vilnor_free_selection(h, sel);
        ASSERT_TRUE(vt::reportedErrors().empty());
        c.damage(*this);
        expectCallsFail(image.strings, dbStringType, comparingCalls);
        db->close();
        db.reset();
    }
}

// A leaf the transaction has changed already is changed again in place.
// A text moved outside the text block in between (still inside the area, so
// reads may go on) is refused by the next change of the page.
TEST_F(DamagedImage, ALeafChangedInPlaceIsCheckedAgainBeforeTheNextChange) {
    open();
    const oid_t leafOid = childOf(record(image.strings).root, dbStringType, 0);
    const std::string first = "key100007a", second = "key100007b";
    auto insert = [&](const std::string& key) {
        return vilnor_insert_in_index(h, image.strings, key.data(), dbStringType, int(key.size()), image.object, 0);
    };
    ASSERT_EQ(insert(first), 1);
    const offs_t leaf = db->getPos(leafOid) & ~dbFlagsMask;
    const uint16_t areaStart = 0;
    db->pagePool().write(leaf + 8 + 6, &areaStart, 2);  // the first entry's text
    vt::clearErrors();
    EXPECT_EQ(insert(second), 0);
    EXPECT_EQ(vilnor_remove_from_index(h, image.strings, first.data(), dbStringType, int(first.size()), image.object),
              0);
    EXPECT_EQ(reportedClasses(), std::vector<int>(2, dbFileError));
}

// Child references: a page referring to itself, to an object that is no
// page, to the index record, to a reserved oid, to an oid never handed out.
TEST_F(DamagedImage, ChildrenThatAreNoPagesOrLoopBackAreRefused) {
    for (oid_t index : {builtImage().ints, builtImage().strings}) {
        int keyType = index == builtImage().ints ? dbIntType : dbStringType;
        oid_t root = record(index).root;
        const oid_t children[] = {root, builtImage().object, index, 2, dbBitmapId, 0xFFFFFF00u};
        for (oid_t child : children) {
            SCOPED_TRACE(std::to_string(index) + " child " + std::to_string(child));
            image = builtImage();
            replaceChildren(position(root), keyType, child);
            open();
            expectCallsFail(index, keyType, everyCall);
            db->close();
            db.reset();
        }
    }
}

// A tree whose pages all refer to one page at every level: a walk that
// followed it would visit (n + 1) to the power of the height pages.
TEST_F(DamagedImage, CyclicTreeOfGreatHeightEndsQuickly) {
    for (oid_t index : {builtImage().ints, builtImage().strings}) {
        int keyType = index == builtImage().ints ? dbIntType : dbStringType;
        SCOPED_TRACE(index);
        image = builtImage();
        oid_t root = record(index).root;
        replaceChildren(position(root), keyType, root);
        put<uint32_t>(position(index) + 12, 40);  // height
        open();
        expectCallsFail(index, keyType, everyCall);
        db->close();
        db.reset();
    }
}

TEST_F(DamagedImage, ImpossibleTreeHeightIsRefused) {
    for (uint32_t height : {65u, 100000u, 0x80000000u}) {
        image = builtImage();
        put<uint32_t>(position(image.ints) + 12, height);
        open();
        vt::clearErrors();
        vilnor_oid_t* sel = nullptr;
        EXPECT_EQ(vilnor_index_search(h, image.ints, dbIntType, nullptr, 0, 0, nullptr, 0, 0, &sel), 0);
        EXPECT_EQ(vilnor_create_index_iterator(h, image.ints, dbIntType, nullptr, 0, 0, nullptr, 0, 0, 1), nullptr);
        EXPECT_EQ(reportedClasses(), std::vector<int>(2, dbFileError));
        db->close();
        db.reset();
    }
}

// The collector's walk of a tree whose pages all refer back to the root ends
// without following the cycle, however high the index says it is.
TEST_F(DamagedImage, CommittedWalkOfACyclicTreeEnds) {
    oid_t root = record(builtImage().ints).root;
    replaceChildren(position(root), dbIntType, root);
    put<uint32_t>(position(image.ints) + 12, 40);  // the index's height
    open();
    vilnor_set_root_object(h, image.ints);  // the damaged index is live
    vilnor_gc(h);
    EXPECT_TRUE(db->isGcDone());
    EXPECT_EQ(reportedClasses(), std::vector<int>{});
    dbBtreeCheckReport report;
    EXPECT_FALSE(dbCheckTree(db.get(), root, 40, dbIntType, dbTreeState::committed, report));
}

}  // namespace

namespace {

// A record whose size word runs past the end of the space: loading, storing
// over it and deallocating it fail before any bit of the bitmap is cleared.
TEST_F(DamagedImage, RecordSizeBeyondTheSpaceIsRefused) {
    for (uint32_t size : {0x7FFFFFF0u, 0xFFFFFFF8u}) {
        image = builtImage();
        put<uint32_t>(position(image.object) + 4, size);
        open();
        const struct {
            const char* name;
            std::function<void()> call;
        } calls[] = {
            {"load", [&] { EXPECT_EQ(vilnor_begin_load_object(h, image.object), nullptr); }},
            {"store over",
             [&] {
                 vilnor_store_t s = vilnor_begin_store_object(h, image.object, "Item");
                 vilnor_end_store_object(s);
             }},
            {"deallocate", [&] { vilnor_deallocate_object(h, image.object); }},
        };
        for (const auto& c : calls) {
            SCOPED_TRACE(c.name);
            vt::clearErrors();
            c.call();
            EXPECT_EQ(reportedClasses(), std::vector<int>{dbFileError});
            vilnor_rollback(h);
        }
        db->close();
        db.reset();
    }
}

}  // namespace
