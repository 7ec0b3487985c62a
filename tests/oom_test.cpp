// Memory that runs out: every allocation of an open and of a store is made
// to fail in turn (this program replaces operator new), and each attempt
// must end in a report of the right class with the database intact.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "kit/scratch.h"
#include "kit/walk.h"
#include "vilnor.h"

namespace {

// From the armed allocation on, every allocation fails, as when memory is
// exhausted for good; disarming ends it.
std::atomic<long> allocationsLeft{-1};  // -1: not armed
std::atomic<long> failures{0};

void arm(long allocationsThatSucceed) {
    failures = 0;
    allocationsLeft = allocationsThatSucceed;
}
void disarm() { allocationsLeft = -1; }

bool mayAllocate() {
    long left = allocationsLeft.load();
    while (left > 0 && !allocationsLeft.compare_exchange_weak(left, left - 1)) {}
    if (left != 0) return true;
    failures++;
    return false;
}

void* allocate(size_t size, size_t alignment) {
    if (!mayAllocate()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

}  // namespace

void* operator new(size_t n) {
    if (void* p = allocate(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) {
    if (void* p = allocate(n, size_t(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The reports of one attempt, taken with the allocator disarmed.
std::vector<vt::ReportedError> reportsOf(vilnor_db_t& result, const std::function<vilnor_db_t()>& attempt,
                                         long allocationsThatSucceed) {
    vt::clearErrors();
    arm(allocationsThatSucceed);
    result = attempt();
    disarm();
    return vt::takeErrors();
}

// Every allocation of an open, of a new file and of one with stored classes:
// the open fails with a class 2 report, or succeeds once enough memory is
// left; an existing file is unharmed either way.
TEST(OutOfMemory, OpenReportsEveryFailure) {
    scratch::Dir dir;
    std::string existing = dir.file("existing.vdb");
    {
        vilnor_db_t db = vilnor_open(existing.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 5; i++) {
            vilnor_oid_t oid = vilnor_allocate_object(db);
            std::string cls = "Class" + std::to_string(i);
            vilnor_store_t s = vilnor_begin_store_object(db, oid, cls.c_str());
            vilnor_store_object_field(s, "n", vilnor_int_type, &i, 0);
            vilnor_end_store_object(s);
            if (i == 0) vilnor_set_root_object(db, oid);
        }
        vilnor_close(db);
        ASSERT_TRUE(vt::takeErrors().empty());
    }
    std::string fresh = dir.file("fresh.vdb");
    for (const std::string& path : {fresh, existing}) {
        SCOPED_TRACE(path);
        long k = 0;
        for (;; k++) {
            SCOPED_TRACE(k);
            vilnor_db_t db = nullptr;
            auto reports = reportsOf(
                db, [&] { return vilnor_open(path.c_str(), 0, vt::recordError); }, k);
            if (db) {
                EXPECT_TRUE(reports.empty());
                EXPECT_EQ(failures.load(), 0);
                vilnor_close(db);
                break;
            }
            ASSERT_GT(failures.load(), 0) << "failed without running out";
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].errorClass, 2) << reports[0].message;
            if (path == fresh) std::filesystem::remove(fresh);
        }
        EXPECT_GT(k, 2) << "the open allocates; the sweep must have met its allocations";
    }
    vilnor_db_t db = vilnor_open(existing.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(walk::object(db, vilnor_get_root_object(db)), "Class0{n=i0}");
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}

// Every allocation of a store of a large object under a new class: the
// store fails with class 5 "Out of memory" (never as an invalid value) and
// the committed record stays, or it succeeds once enough memory is left.
TEST(OutOfMemory, StoreReportsClassFive) {
    scratch::Dir dir;
    vilnor_db_t db = vilnor_open(dir.file("s.vdb").c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    vilnor_oid_t oid = vilnor_allocate_object(db);
    int one = 1;
    vilnor_store_t s = vilnor_begin_store_object(db, oid, "Small");
    vilnor_store_object_field(s, "n", vilnor_int_type, &one, 0);
    vilnor_end_store_object(s);
    vilnor_commit(db);
    ASSERT_TRUE(vt::takeErrors().empty());

    const std::string text(20000, 'x');
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) names.push_back("a field with a long name " + std::to_string(i));
    long k = 0;
    for (;; k++) {
        SCOPED_TRACE(k);
        vilnor_db_t ignored = nullptr;
        auto reports = reportsOf(
            ignored,
            [&] {
                vilnor_store_t t = vilnor_begin_store_object(db, oid, "Large");
                for (const std::string& name : names)
                    vilnor_store_object_field(t, name.c_str(), vilnor_int_type, &one, 0);
                vilnor_store_object_field(t, "text", vilnor_string_type, text.data(), int(text.size()));
                vilnor_end_store_object(t);
                return nullptr;
            },
            k);
        if (failures.load() == 0) {
            EXPECT_TRUE(reports.empty());
            break;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], (vt::ReportedError{5, "Out of memory"}));
        EXPECT_EQ(walk::object(db, oid), "Small{n=i1}");
        vilnor_rollback(db);
        ASSERT_TRUE(vt::takeErrors().empty());
    }
    EXPECT_GT(k, 2);
    vilnor_load_t l = vilnor_begin_load_object(db, oid);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(vilnor_get_class_name(l), "Large");
    while (vilnor_next_field(l)) {}
    vilnor_close(db);
    EXPECT_TRUE(vt::takeErrors().empty());
}

}  // namespace
