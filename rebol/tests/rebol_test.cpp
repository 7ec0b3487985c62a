// Loads the REBOL binding with dlopen and drives it the way a script does:
// handles as plain integers, one routine per value kind, C strings.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../vilnorapi.h"
#include "vilnor.h"

namespace {

// clang-format off
#define RAPI_ROUTINES(X)                                                                                          \
    X(rapi_open) X(rapi_close) X(rapi_commit) X(rapi_rollback) X(rapi_get_root) X(rapi_set_root) X(rapi_allocate) \
    X(rapi_deallocate) X(rapi_gc) X(rapi_set_gc_threshold) X(rapi_begin_store) X(rapi_end_store)                  \
    X(rapi_store_ref_field) X(rapi_store_int_field) X(rapi_store_real_field) X(rapi_store_str_field)              \
    X(rapi_store_bool_field) X(rapi_store_array_field) X(rapi_store_map_field) X(rapi_store_ref_elem)             \
    X(rapi_store_int_elem) X(rapi_store_real_elem) X(rapi_store_str_elem) X(rapi_store_bool_elem)                 \
    X(rapi_store_array_elem) X(rapi_store_map_elem) X(rapi_begin_load) X(rapi_get_class_name) X(rapi_next_field)  \
    X(rapi_next_elem) X(rapi_get_type) X(rapi_get_ref) X(rapi_get_int) X(rapi_get_real) X(rapi_get_bool)          \
    X(rapi_get_str) X(rapi_get_length) X(rapi_create_str_index) X(rapi_create_int_index)                          \
    X(rapi_create_real_index) X(rapi_insert_in_str_index) X(rapi_insert_in_int_index)                             \
    X(rapi_insert_in_real_index) X(rapi_remove_from_str_index) X(rapi_remove_from_int_index)                      \
    X(rapi_remove_from_real_index) X(rapi_drop_index) X(rapi_clear_index) X(rapi_create_str_iterator)             \
    X(rapi_create_int_iterator) X(rapi_create_real_iterator) X(rapi_iterator_next) X(rapi_free_iterator)          \
    X(rapi_version) X(rapi_open_ex) X(rapi_set_commit_flushes) X(rapi_last_error) X(rapi_last_message)             \
    X(rapi_last_detail) X(rapi_open_shared) X(rapi_refresh) X(rapi_compact)

// The engine routines that store, in a file the binding then opens, values
// the binding cannot store (longs, strings with a NUL inside).
#define ENGINE_ROUTINES(X)                                                                               \
    X(vilnor_open) X(vilnor_close) X(vilnor_allocate_object) X(vilnor_begin_store_object)                \
    X(vilnor_store_object_field) X(vilnor_store_array_element) X(vilnor_end_store_object)
// clang-format on

// The binding's routines, resolved by name like an interpreter does, plus
// those engine routines.
struct Library {
// Each member has the routine's own type and name, taken from the declarations in the two headers,
// so a test writes r.rapi_open(...) as if it called the function directly and a changed signature
// shows up at compile time. The null start value lets the constructor return early without leaving
// wild pointers.
#define RAPI_MEMBER(name) decltype(&::name) name = nullptr;
    RAPI_ROUTINES(RAPI_MEMBER)
    ENGINE_ROUTINES(RAPI_MEMBER)
#undef RAPI_MEMBER
    void* handle = nullptr;
    // One count for each list, raised by 1 for a name that dlsym finds. SetUp compares them with
    // 62 and 7, so a routine added to or taken from a list needs its number there changed too.
    int resolved = 0;
    int resolvedEngine = 0;

    // A failed load is not reported here: the pointers stay null and both counts stay 0, and SetUp
    // turns that into a test failure before any routine is called.
    Library() {
        // RTLD_NOW makes an undefined function in the binding fail here rather than at its first
        // call. RTLD_LOCAL keeps its symbols out of the global scope, so the tests reach the
        // routines through the pointers looked up below.
        handle = dlopen(VILNOR_RAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
// The stringized name is what dlsym searches for, so a routine must be exported unmangled. The
// comparison binds tighter than the +=, so the count grows by 1 or 0.
#define RAPI_RESOLVE(name)                                            \
    name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    resolved += name != nullptr;
        RAPI_ROUTINES(RAPI_RESOLVE)
#undef RAPI_RESOLVE
        // dlsym on the binding also searches the engine it depends on.
#define ENGINE_RESOLVE(name)                                          \
    name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    resolvedEngine += name != nullptr;
        ENGINE_ROUTINES(ENGINE_RESOLVE)
#undef ENGINE_RESOLVE
    }
};

// The library is loaded at the first call and then shared by all tests of the process. It is not
// unloaded, and a forked child finds it already loaded at the same addresses.
const Library& lib() {
    static const Library library;
    return library;
}

// The type codes that rapi_get_type returns, and that the engine's store calls take as their type
// argument. kLong has no store routine in the binding, so a test that needs one goes through the
// engine.
constexpr int kObject = 0, kBool = 1, kInt = 2, kLong = 3, kReal = 4, kString = 5, kArray = 6, kMap = 7;

// Writes everything the process sends to descriptors 1 and 2 meanwhile.
class StdioCapture {
public:
    // Descriptors are redirected rather than stdio streams, so output written by the engine or the
    // binding with plain write calls is caught as well.
    StdioCapture() {
        // Text still buffered from before the capture would otherwise be flushed into the
        // temporary file and be taken for output of the code under test.
        std::fflush(nullptr);
        file_ = std::tmpfile();
        // The copies keep the real stdout and stderr reachable after dup2 has replaced descriptors
        // 1 and 2; finish puts them back.
        saved_[0] = dup(1);
        saved_[1] = dup(2);
        dup2(fileno(file_), 1);
        dup2(fileno(file_), 2);
    }
    // Must be called exactly once, since there is no destructor: without the call the process
    // keeps writing to the temporary file, and a second call would use closed descriptors and a
    // closed file.
    std::string finish() {
        // Flushed while the descriptors still point at the file, so that buffered output of the
        // captured code lands there and not on the terminal.
        std::fflush(nullptr);
        dup2(saved_[0], 1);
        dup2(saved_[1], 2);
        close(saved_[0]);
        close(saved_[1]);
        std::string out;
        // The duplicated descriptors share one file offset with file_, which stands behind the
        // last byte written; reading has to start from the front.
        std::rewind(file_);
        // c is an int so that the byte 0xFF stays distinct from EOF.
        for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
        std::fclose(file_);
        return out;
    }

private:
    std::FILE* file_;
    int saved_[2];
};

// Gives each test its own directory and an open, empty database, so no test sees another's
// objects. db_ is the handle that TearDown closes: a test that closes it early stores a new handle
// or 0 there afterwards.
class RebolBinding : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use the routine
    // pointers and db_ without checking them again.
    void SetUp() override {
        ASSERT_NE(lib().handle, nullptr) << dlerror();
        ASSERT_EQ(lib().resolved, 62);
        ASSERT_EQ(lib().resolvedEngine, 7);
        // mkdtemp writes the generated name over the six X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/rapi-cc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/test.dbs";
        db_ = lib().rapi_open(path_.c_str(), 0);
        ASSERT_NE(db_, 0);
    }
    // The database is closed before its directory goes. Closing 0 or a handle already released
    // does nothing, which matters for tests that stop early at a failed ASSERT.
    void TearDown() override {
        lib().rapi_close(db_);
        std::filesystem::remove_all(dir_);
    }
    // Values read after this come from the file and not from the state of the earlier handle. It
    // also opens with a pool size of 1048576 where SetUp passes 0, so both arguments get
    // exercised.
    void reopen() {
        lib().rapi_close(db_);
        db_ = lib().rapi_open(path_.c_str(), 1 << 20);
        ASSERT_NE(db_, 0);
    }

    // The current value and everything nested in it, as text.
    std::string dumpValue(intptr_t load) {
        const Library& r = lib();
        // The type picks the getter, because a getter of another type would give 0 or an empty
        // string instead of an error. The prefix in the text keeps int:1 and bool:1 apart.
        switch (r.rapi_get_type(load)) {
            case kObject:
                return "ref:" + std::to_string(r.rapi_get_ref(load));
            case kBool:
                return "bool:" + std::to_string(r.rapi_get_bool(load));
            case kInt:
                return "int:" + std::to_string(r.rapi_get_int(load));
            case kReal:
                return "real:" + std::to_string(r.rapi_get_real(load));
            case kString:
                // Copied into a std::string at once: the next rapi_get_str writes into the same
                // process-wide buffer.
                return "str:" + std::string(r.rapi_get_str(load));
            case kArray:
            case kMap: {
                const bool map = r.rapi_get_type(load) == kMap;
                // The length of a map counts pairs, and a pair arrives as two elements, key then
                // value: {str:k int:9} has length 1 and gives 2 values. Both type and length are
                // read before the loop, since rapi_next_elem moves the current value on.
                const int values = r.rapi_get_length(load) * (map ? 2 : 1);
                std::string out = map ? "{" : "[";
                for (int i = 0; i < values; ++i) {
                    // Each step makes the next element the current value. If that is a container,
                    // the recursive call consumes all its elements, so this loop goes on with the
                    // sibling behind it. An early end shows up as <missing> in the text.
                    if (!r.rapi_next_elem(load)) return out + "<missing>";
                    out += (i ? " " : "") + dumpValue(load);
                }
                return out + (map ? "}" : "]");
            }
            // Reached for a long, which gives type:3, and for -1, the answer when there is no
            // current value.
            default:
                return "type:" + std::to_string(r.rapi_get_type(load));
        }
    }
    // A whole object as "Class(name=value,...)".
    std::string dumpObject(int oid) { return dumpObjectOf(db_, oid); }
    // Takes the database as an argument so that a test can look at the same object through two
    // handles. An oid with nothing stored under it gives <no object>.
    std::string dumpObjectOf(intptr_t db, int oid) {
        const intptr_t load = lib().rapi_begin_load(db, oid);
        if (load == 0) return "<no object>";
        std::string out = std::string(lib().rapi_get_class_name(load)) + "(";
        // Reads to the null that ends the object, because that last call is also what releases the
        // load handle; there is no separate call to end a load.
        for (const char* name; (name = lib().rapi_next_field(load)) != nullptr;)
            out += std::string(out.back() == '(' ? "" : ",") + name + "=" + dumpValue(load);
        return out + ")";
    }
    // The raw file, compared before and after a step to show that the step wrote nothing.
    std::string fileBytes() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // An object of class V holding v, stored and committed.
    int committedV(int v) {
        // The object also becomes the root, so it stays reachable and can be found again through
        // rapi_get_root after a reopen.
        const Library& r = lib();
        const int oid = r.rapi_allocate(db_);
        const intptr_t st = r.rapi_begin_store(db_, oid, "V");
        r.rapi_store_int_field(st, "v", v);
        r.rapi_end_store(st);
        r.rapi_set_root(db_, oid);
        r.rapi_commit(db_);
        return oid;
    }
    // An oid of 0 marks the end, which is unambiguous because 0 names no object. The iterator is
    // left alive; freeing it is up to the caller.
    std::vector<int> walk(intptr_t it) {
        std::vector<int> oids;
        for (int oid; (oid = lib().rapi_iterator_next(it)) != 0;) oids.push_back(oid);
        return oids;
    }

    std::string dir_, path_;
    // 0 is the value a failed open returns, so it stands for no database.
    intptr_t db_ = 0;
};

// Writes one object with every kind of value a script can store, reopens the file and compares the
// whole content as one text, so a lost, added or reordered value anywhere shows up.
TEST_F(RebolBinding, NestedValuesOfEveryKindSurviveCommitAndReopen) {
    const Library& r = lib();
    const int leaf = r.rapi_allocate(db_), node = r.rapi_allocate(db_);
    ASSERT_NE(leaf, 0);
    intptr_t st = r.rapi_begin_store(db_, leaf, "Leaf");
    r.rapi_store_str_field(st, "name", "leaf");
    r.rapi_end_store(st);

    st = r.rapi_begin_store(db_, node, "Node");
    r.rapi_store_ref_field(st, "next", leaf);
    r.rapi_store_ref_field(st, "none", 0);
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int constant. Together with the field last this covers both ends of the range.
    r.rapi_store_int_field(st, "min", -2147483647 - 1);
    // -0.125 is exact in binary, so the six decimals printed by std::to_string compare reliably.
    r.rapi_store_real_field(st, "ratio", -0.125);
    r.rapi_store_str_field(st, "long", std::string(40, 'x').c_str());
    r.rapi_store_bool_field(st, "on", 1);
    r.rapi_store_bool_field(st, "wrapped", 256);  // only the low byte is a logic value
    r.rapi_store_bool_field(st, "minus", -1);     // the byte 0xFF, read back sign-extended
    r.rapi_store_bool_field(st, "two", 2);
    r.rapi_store_str_field(st, "cut", "ab\0cd");  // a C string ends at its NUL
    // The count is a promise that the next 7 direct elements keep: ref, int, real, str, bool, the
    // nested array and the nested map. What is inside a nested container counts toward that
    // container alone.
    r.rapi_store_array_field(st, "list", 7);
    r.rapi_store_ref_elem(st, leaf);
    r.rapi_store_int_elem(st, 7);
    r.rapi_store_real_elem(st, 2.5);
    r.rapi_store_str_elem(st, "");
    r.rapi_store_bool_elem(st, 0);
    r.rapi_store_array_elem(st, 2);
    r.rapi_store_int_elem(st, 1);
    // An empty array is complete at once, which also completes the array of 2 around it, so the
    // map that follows is the seventh element of list.
    r.rapi_store_array_elem(st, 0);
    r.rapi_store_map_elem(st, 1);
    r.rapi_store_str_elem(st, "k");
    r.rapi_store_int_elem(st, 9);
    // Two pairs: 1 with "one", and "deep" with a map whose single pair has the key 1.5 and the
    // value [true]. The last bool fills all three open containers together, so the next call can
    // be a field again.
    r.rapi_store_map_field(st, "table", 2);
    r.rapi_store_int_elem(st, 1);
    r.rapi_store_str_elem(st, "one");
    r.rapi_store_str_elem(st, "deep");
    r.rapi_store_map_elem(st, 1);
    r.rapi_store_real_elem(st, 1.5);
    r.rapi_store_array_elem(st, 1);
    r.rapi_store_bool_elem(st, 1);
    r.rapi_store_int_field(st, "last", 2147483647);
    r.rapi_end_store(st);
    r.rapi_set_root(db_, node);
    r.rapi_commit(db_);
    reopen();

    EXPECT_EQ(r.rapi_get_root(db_), node);
    EXPECT_EQ(dumpObject(leaf), "Leaf(name=str:leaf)");
    EXPECT_EQ(dumpObject(node), "Node(next=ref:" + std::to_string(leaf) +
                                    ",none=ref:0,min=int:-2147483648,ratio=real:-0.125000,long=str:" +
                                    std::string(40, 'x') + ",on=bool:1,wrapped=bool:0,minus=bool:-1,two=bool:2" +
                                    ",cut=str:ab,list=[ref:" + std::to_string(leaf) +
                                    " int:7 real:2.500000 str: bool:0 [int:1 []] {str:k int:9}]"
                                    ",table={int:1 str:one str:deep {real:1.500000 [bool:1]}},last=int:2147483647)");
}

// Shows that commit, rollback and deallocate act on the open database: the second version of the
// object is stored but not committed, so the rollback has to bring v back from 2 to 1.
TEST_F(RebolBinding, TransactionsAndDeallocationAreForwarded) {
    const Library& r = lib();
    const int oid = r.rapi_allocate(db_);
    intptr_t st = r.rapi_begin_store(db_, oid, "V");
    r.rapi_store_int_field(st, "v", 1);
    r.rapi_end_store(st);
    r.rapi_set_root(db_, oid);
    r.rapi_commit(db_);

    st = r.rapi_begin_store(db_, oid, "V");
    r.rapi_store_int_field(st, "v", 2);
    r.rapi_end_store(st);
    r.rapi_rollback(db_);
    EXPECT_EQ(dumpObject(oid), "V(v=int:1)");

    // A released oid is the next one handed out.
    const int spare = r.rapi_allocate(db_);
    // The oid was allocated but nothing was stored under it; releasing it is enough to make it
    // available again.
    r.rapi_deallocate(db_, spare);
    EXPECT_EQ(r.rapi_allocate(db_), spare);
}

// The two objects differ in one thing: kept is the root, while lost is referenced by nothing.
TEST_F(RebolBinding, CollectionIsForwarded) {
    const Library& r = lib();
    const int kept = r.rapi_allocate(db_), lost = r.rapi_allocate(db_);
    for (int oid : {kept, lost}) {
        const intptr_t st = r.rapi_begin_store(db_, oid, "V");
        r.rapi_store_int_field(st, "v", 1);
        r.rapi_end_store(st);
    }
    r.rapi_set_root(db_, kept);
    // Both objects are committed first, so the collection works on stored objects and not on
    // pending ones.
    r.rapi_commit(db_);
    // The unreachable object is collected and its oid is the next one handed out.
    r.rapi_gc(db_);
    EXPECT_EQ(r.rapi_allocate(db_), lost);
    EXPECT_EQ(dumpObject(kept), "V(v=int:1)");
}

// Builds a file of about 600,000 bytes, drops nine tenths of it and checks that compaction gives
// the space back without changing an oid.
TEST_F(RebolBinding, CompactionCommitsShrinksTheFileAndKeepsEveryObject) {
    const Library& r = lib();
    const std::string pad(2000, 'x');
    std::vector<int> kept;
    const int root = r.rapi_allocate(db_);
    for (int i = 0; i < 300; ++i) {
        const int oid = r.rapi_allocate(db_);
        const intptr_t st = r.rapi_begin_store(db_, oid, "Item");
        r.rapi_store_int_field(st, "i", i);
        r.rapi_store_str_field(st, "pad", pad.c_str());
        r.rapi_end_store(st);
        // Keeps i = 0, 30, ..., 270, which is 10 of the 300 items. The kept ones lie spread over
        // the file, so shrinking it requires moving objects and not just cutting off the end.
        if (i % 30 == 0) kept.push_back(oid);
    }
    // The root's array is what keeps the chosen items reachable. The note tells the two versions
    // of the root apart: 0 is committed before the compaction, 1 is pending when it starts.
    const auto storeRoot = [&](int note) {
        const intptr_t st = r.rapi_begin_store(db_, root, "Root");
        r.rapi_store_int_field(st, "note", note);
        r.rapi_store_array_field(st, "kept", int(kept.size()));
        for (const int oid : kept) r.rapi_store_ref_elem(st, oid);
        r.rapi_end_store(st);
    };
    storeRoot(0);
    r.rapi_set_root(db_, root);
    r.rapi_commit(db_);
    // Frees the 290 items the root does not refer to. The file size taken below still includes
    // their space.
    r.rapi_gc(db_);
    r.rapi_commit(db_);
    storeRoot(1);  // pending: the compaction commits it
    const auto before = std::filesystem::file_size(path_);
    const double end = r.rapi_compact(db_);
    EXPECT_EQ(r.rapi_last_error(db_), 0);
    // The return value is the new file size in bytes, given as a double.
    EXPECT_EQ(end, double(std::filesystem::file_size(path_)));
    // A tenth of the items remains, so less than a third of the old size leaves ample room for the
    // engine's own data.
    EXPECT_LT(end * 3, double(before));
    // Had the compaction left note = 1 pending, this rollback would undo it and the check after
    // the open would find 0.
    r.rapi_rollback(db_);
    r.rapi_close(db_);

    // The third argument opens read-only and the fourth is the time to wait for the lock, so the
    // compaction below must be refused.
    db_ = r.rapi_open_ex(path_.c_str(), 0, 1, 0.0);
    ASSERT_NE(db_, 0);
    // The 17 characters reach just past the note, up to the k of kept; the list of oids behind
    // them is not needed here.
    EXPECT_EQ(dumpObject(root).substr(0, 17), "Root(note=int:1,k");
    // The items were kept in steps of 30, so kept[n] holds i = n * 30, for example 270 for n = 9.
    for (size_t n = 0; n < kept.size(); ++n)
        EXPECT_EQ(dumpObject(kept[n]), "Item(i=int:" + std::to_string(n * 30) + ",pad=str:" + pad + ")");
    EXPECT_EQ(r.rapi_compact(db_), 0.0);
    EXPECT_EQ(r.rapi_last_error(db_), vilnor_error_argument);
    EXPECT_STREQ(r.rapi_last_message(db_), "Database is opened read-only");
    EXPECT_EQ(r.rapi_compact(db_ + 1), 0.0);  // no live handle
}

// Every getter on every kind of value: only the getter of the value's own
// type sees it; the others give 0, 0.0 or an empty string.
TEST_F(RebolBinding, GettersOnlyReadValuesOfTheirOwnType) {
    const Library& r = lib();
    // The object holds values a script cannot store (a long, a string with
    // a NUL inside), so the engine's own calls store it, before the binding
    // opens the file: the binding's handles are no engine pointers.
    r.rapi_close(db_);
    void* engine = r.vilnor_open(path_.c_str(), 0, nullptr);
    ASSERT_NE(engine, nullptr);
    const vilnor_oid_t oid = r.vilnor_allocate_object(engine);
    const vilnor_oid_t ref = 4242;
    const unsigned char logic = 0xFF;
    // The first is the int field, 1 and 2 are the array's elements, 3 and 4 the key and value of
    // the map. All differ, so a value read from the wrong place is noticed.
    const int integers[] = {77, 1, 2, 3, 4};
    const double real = 0.5;
    // 1099511627776, beyond the range of an int.
    const long long big = 1LL << 40;
    // No terminating NUL: the length 4 passed with it below is what bounds the string.
    const char withNul[] = {'a', 'b', '\0', 'c'};
    void* st = r.vilnor_begin_store_object(engine, oid, "All");
    // Scalars are passed by address with a last argument of 0. For a string that argument is the
    // byte count, for an array the number of elements and for a map the number of pairs.
    r.vilnor_store_object_field(st, "ref", kObject, &ref, 0);
    r.vilnor_store_object_field(st, "bool", kBool, &logic, 0);
    r.vilnor_store_object_field(st, "int", kInt, &integers[0], 0);
    r.vilnor_store_object_field(st, "real", kReal, &real, 0);
    r.vilnor_store_object_field(st, "str", kString, "text", 4);
    r.vilnor_store_object_field(st, "array", kArray, nullptr, 2);
    r.vilnor_store_array_element(st, kInt, &integers[1], 0);
    r.vilnor_store_array_element(st, kInt, &integers[2], 0);
    r.vilnor_store_object_field(st, "map", kMap, nullptr, 1);
    r.vilnor_store_array_element(st, kInt, &integers[3], 0);
    r.vilnor_store_array_element(st, kInt, &integers[4], 0);
    r.vilnor_store_object_field(st, "long", kLong, &big, 0);
    r.vilnor_store_object_field(st, "nul", kString, withNul, 4);
    r.vilnor_end_store_object(st);
    // Closed before the binding opens the same file, because a second writer would be refused the
    // lock.
    r.vilnor_close(engine);
    db_ = r.rapi_open(path_.c_str(), 0);
    ASSERT_NE(db_, 0);

    // One row holds what every getter should return for one field, so each row has a real answer
    // in at most one of the value columns and the failure result in the others.
    struct Expected {
        const char* name;
        int type, ref, integer;
        double real;
        int logic;
        const char* str;
        int length;
    };
    // The rows stand in the order in which the fields were stored, since the loop walks both in
    // step. The row for nul expects a length of 0: rapi_get_length answers for arrays and maps,
    // not for strings.
    const Expected table[] = {
        {"ref", kObject, 4242, 0, 0.0, 0, "", 0},  {"bool", kBool, 0, 0, 0.0, -1, "", 0},
        {"int", kInt, 0, 77, 0.0, 0, "", 0},       {"real", kReal, 0, 0, 0.5, 0, "", 0},
        {"str", kString, 0, 0, 0.0, 0, "text", 0}, {"array", kArray, 0, 0, 0.0, 0, "", 2},
        {"map", kMap, 0, 0, 0.0, 0, "", 1},        {"long", kLong, 0, 0, 0.0, 0, "", 0},
        {"nul", kString, 0, 0, 0.0, 0, "ab", 0},
    };

    const intptr_t load = r.rapi_begin_load(db_, static_cast<int>(oid));
    ASSERT_NE(load, 0);
    // Before the first field there is no value to read.
    EXPECT_EQ(r.rapi_get_type(load), -1);
    EXPECT_EQ(r.rapi_get_int(load), 0);
    // Null here means that there is no current value; on a value of another type the result is an
    // empty string instead, as the table checks.
    EXPECT_EQ(r.rapi_get_str(load), nullptr);
    for (const Expected& e : table) {
        SCOPED_TRACE(e.name);
        const char* name = r.rapi_next_field(load);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, e.name);
        EXPECT_EQ(r.rapi_get_type(load), e.type);
        EXPECT_EQ(r.rapi_get_ref(load), e.ref);
        EXPECT_EQ(r.rapi_get_int(load), e.integer);
        EXPECT_EQ(r.rapi_get_real(load), e.real);
        EXPECT_EQ(r.rapi_get_bool(load), e.logic);
        const char* str = r.rapi_get_str(load);
        ASSERT_NE(str, nullptr);
        EXPECT_STREQ(str, e.str);
        EXPECT_EQ(r.rapi_get_length(load), e.length);
        // The elements are read after the getters, because moving to an element replaces the field
        // as the current value. The array gives 1 and 2; the map, with length 1, gives 3 and 4.
        for (int i = 0; i < e.length * (e.type == kMap ? 2 : 1); ++i) {
            ASSERT_EQ(r.rapi_next_elem(load), 1);
            EXPECT_EQ(r.rapi_get_int(load), e.type == kMap ? 3 + i : 1 + i);
        }
    }
    // The last field is a string, so there is no element to move to.
    EXPECT_EQ(r.rapi_next_elem(load), 0);
    EXPECT_EQ(r.rapi_next_field(load), nullptr);
}

// The string buffer is reused while strings fit and replaced when one does
// not: 10 then 5 bytes share one buffer, 11 bytes need a larger one.
TEST_F(RebolBinding, StringBufferGrowsOnlyWhenAStringDoesNotFit) {
    // Traced through StringBuffer::assign from an empty buffer: 10 characters allocate 11 bytes, 5
    // fit, 11 are not smaller than the capacity 11 and so allocate 12, and the next 11 fit again.
    const Library& r = lib();
    const int oid = r.rapi_allocate(db_);
    const std::string texts[] = {std::string(10, 'a'), std::string(5, 'b'), std::string(11, 'c'), std::string(11, 'd')};
    const intptr_t st = r.rapi_begin_store(db_, oid, "S");
    // The first letter of a text serves as its field name, which gives the fields a, b, c and d.
    for (const std::string& t : texts) r.rapi_store_str_field(st, t.substr(0, 1).c_str(), t.c_str());
    r.rapi_end_store(st);

    const intptr_t load = r.rapi_begin_load(db_, oid);
    std::vector<const char*> buffers;
    for (const std::string& t : texts) {
        ASSERT_NE(r.rapi_next_field(load), nullptr);
        const char* s = r.rapi_get_str(load);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), t);
        // Kept for comparing addresses alone. The characters behind an earlier pointer are
        // overwritten, or their memory freed, by a later read.
        buffers.push_back(s);
    }
    EXPECT_EQ(r.rapi_next_field(load), nullptr);
    EXPECT_EQ(buffers[0], buffers[1]);
    // The addresses are sure to differ, because the larger block is allocated while the old one is
    // still held.
    EXPECT_NE(buffers[1], buffers[2]);
    EXPECT_EQ(buffers[2], buffers[3]);
}

// Builds three indices over the same six objects, one for each key type, and then checks range
// scans, removal, clearing and dropping against positions in oids.
TEST_F(RebolBinding, IndicesAndIteratorsWithInclusiveBounds) {
    const Library& r = lib();
    std::vector<int> oids;
    for (int i = 0; i < 6; ++i) {
        oids.push_back(r.rapi_allocate(db_));
        const intptr_t st = r.rapi_begin_store(db_, oids.back(), "Item");
        r.rapi_end_store(st);
    }
    const int names = r.rapi_create_str_index(db_, 0);
    // The last argument makes this index unique, which the replacing insert below depends on; the
    // other two allow duplicates.
    const int numbers = r.rapi_create_int_index(db_, 1);
    const int reals = r.rapi_create_real_index(db_, 0);
    ASSERT_TRUE(names && numbers && reals);
    for (int i = 0; i < 6; ++i) {
        // Object i gets the keys "key" + i, 10 * i - 20 and 1.0 + 0.5 * i, so the keys run from
        // key0 to key5, from -20 to 30 and from 1.0 to 3.5. Key order equals the order in oids,
        // also across the negative integers.
        EXPECT_EQ(r.rapi_insert_in_str_index(db_, names, ("key" + std::to_string(i)).c_str(), oids[i], 0), 1);
        EXPECT_EQ(r.rapi_insert_in_int_index(db_, numbers, 10 * i - 20, oids[i], 0), 1);
        EXPECT_EQ(r.rapi_insert_in_real_index(db_, reals, 1.0 + 0.5 * i, oids[i], 0), 1);
    }
    // An oid of 0 is refused by the string and integer inserts.
    EXPECT_EQ(r.rapi_insert_in_str_index(db_, names, "key9", 0, 0), 0);
    // The key 99 is scanned for further down, to show that the refused insert left no entry.
    EXPECT_EQ(r.rapi_insert_in_int_index(db_, numbers, 99, 0, 0), 0);
    // Replacing in a unique index.
    EXPECT_EQ(r.rapi_insert_in_int_index(db_, numbers, 30, oids[0], 0), 0);
    // Key 30 belonged to oids[5]. With the last argument 1 it now leads to oids[0], which
    // therefore appears twice in numbers, under -20 and 30.
    EXPECT_EQ(r.rapi_insert_in_int_index(db_, numbers, 30, oids[0], 1), 1);
    r.rapi_commit(db_);

    const std::vector<int> all = oids;
    const std::vector<int> reversed(oids.rbegin(), oids.rend());
    // The end is exclusive: slice(1, 4) is the objects 1, 2 and 3.
    const auto slice = [&](int from, int to) { return std::vector<int>(oids.begin() + from, oids.begin() + to); };
    // Also checks that an iterator over an empty range is still a real handle, not 0.
    const auto take = [&](intptr_t it) {
        EXPECT_NE(it, 0);
        std::vector<int> got = walk(it);
        r.rapi_free_iterator(it);
        return got;
    };
    // The arguments after the index are the lower bound and its flag, the upper bound and its
    // flag, and the direction, where 1 means descending.
    EXPECT_EQ(take(r.rapi_create_str_iterator(db_, names, nullptr, 0, nullptr, 0, 0)), all);
    EXPECT_EQ(take(r.rapi_create_str_iterator(db_, names, nullptr, 0, nullptr, 0, 1)), reversed);
    EXPECT_EQ(take(r.rapi_create_str_iterator(db_, names, "key1", 1, "key3", 1, 0)), slice(1, 4));
    // A flag of 0 switches its bound off whatever the value: "zzz" as a lower bound would leave
    // nothing, yet key1 and key0 are found.
    EXPECT_EQ(take(r.rapi_create_str_iterator(db_, names, "zzz", 0, "key1", 1, 1)),
              (std::vector<int>{oids[1], oids[0]}));
    EXPECT_EQ(take(r.rapi_create_int_iterator(db_, numbers, -10, 1, 10, 1, 0)), slice(1, 4));
    // The upper bound 0 is switched off as well, so the scan covers 20 and 30. Descending, it
    // gives oids[0], which took over key 30, before oids[4].
    EXPECT_EQ(take(r.rapi_create_int_iterator(db_, numbers, 20, 1, 0, 0, 1)), (std::vector<int>{oids[0], oids[4]}));
    EXPECT_EQ(take(r.rapi_create_real_iterator(db_, reals, 1.5, 1, 2.5, 1, 0)), slice(1, 4));
    EXPECT_EQ(take(r.rapi_create_real_iterator(db_, reals, 1.5, 1, 2.5, 1, 1)),
              (std::vector<int>{oids[3], oids[2], oids[1]}));
    // The range falls between the neighbouring keys 2.5 and 3.0.
    EXPECT_EQ(take(r.rapi_create_real_iterator(db_, reals, 2.6, 1, 2.9, 1, 0)), std::vector<int>{});
    EXPECT_EQ(take(r.rapi_create_int_iterator(db_, numbers, 99, 1, 99, 1, 0)), std::vector<int>{});  // refused above

    // The script's bound strings may change or vanish once the iterator exists.
    auto low = std::make_unique<std::string>("key2");
    auto high = std::make_unique<std::string>("key4");
    // Descending, so the walk starts at the upper bound and tests the lower one last. An iterator
    // that kept the pointers would read key9 and key0, or freed memory, when it is walked.
    const intptr_t it = r.rapi_create_str_iterator(db_, names, low->c_str(), 1, high->c_str(), 1, 1);
    (*low)[3] = '9';
    (*high)[3] = '0';
    low.reset();
    high.reset();
    EXPECT_EQ(take(it), (std::vector<int>{oids[4], oids[3], oids[2]}));

    EXPECT_EQ(r.rapi_remove_from_str_index(db_, names, "key0", oids[0]), 1);
    // The entry is gone, so removing it a second time reports 0.
    EXPECT_EQ(r.rapi_remove_from_str_index(db_, names, "key0", oids[0]), 0);
    // Key 0 belongs to i = 2, since 10 * 2 - 20 = 0.
    EXPECT_EQ(r.rapi_remove_from_int_index(db_, numbers, 0, oids[2]), 1);
    EXPECT_EQ(r.rapi_remove_from_real_index(db_, reals, 1.0, oids[0]), 1);
    EXPECT_EQ(take(r.rapi_create_str_iterator(db_, names, nullptr, 0, nullptr, 0, 0)), slice(1, 6));
    // The keys left are -20, -10, 10, 20 and 30; oids[0] closes the list because of the replaced
    // entry at 30.
    EXPECT_EQ(take(r.rapi_create_int_iterator(db_, numbers, 0, 0, 0, 0, 0)),
              (std::vector<int>{oids[0], oids[1], oids[3], oids[4], oids[0]}));
    r.rapi_clear_index(db_, reals);
    EXPECT_EQ(take(r.rapi_create_real_iterator(db_, reals, 0, 0, 0, 0, 0)), std::vector<int>{});
    EXPECT_EQ(r.rapi_insert_in_real_index(db_, reals, 3.0, oids[0], 0), 1);  // a cleared index takes keys again
    EXPECT_EQ(take(r.rapi_create_real_iterator(db_, reals, 0, 0, 0, 0, 0)), std::vector<int>{oids[0]});
    // Dropping one index must leave the others usable, which the scan of names confirms.
    r.rapi_drop_index(db_, numbers);
    EXPECT_EQ(take(r.rapi_create_str_iterator(db_, names, nullptr, 0, nullptr, 0, 0)), slice(1, 6));
}

// Scripts hold handles as integers: any integer the binding did not hand
// out, or handed out and saw released, is refused with the failure result.
TEST_F(RebolBinding, HandlesNotLiveAreRefused) {
    const Library& r = lib();
    const int oid = r.rapi_allocate(db_);
    intptr_t st = r.rapi_begin_store(db_, oid, "H");
    r.rapi_store_int_field(st, "v", 5);
    r.rapi_end_store(st);
    const int index = r.rapi_create_str_index(db_, 0);
    ASSERT_EQ(r.rapi_insert_in_str_index(db_, index, "k", oid, 0), 1);

    int local = 0;
    // Small numbers, a valid address that is no handle, and a number close to a live handle. A
    // binding that merely cast the integer to a pointer would read or write through them.
    const intptr_t madeUp[] = {1, -1, 12345, reinterpret_cast<intptr_t>(&local), db_ + 8};
    for (const intptr_t bogus : madeUp) {
        SCOPED_TRACE(bogus);
        EXPECT_EQ(r.rapi_begin_load(bogus, oid), 0);
        EXPECT_EQ(r.rapi_begin_store(bogus, oid, "X"), 0);
        EXPECT_EQ(r.rapi_allocate(bogus), 0);
        EXPECT_EQ(r.rapi_create_str_index(bogus, 0), 0);
        EXPECT_EQ(r.rapi_insert_in_str_index(bogus, index, "q", oid, 0), 0);
        EXPECT_EQ(r.rapi_create_str_iterator(bogus, index, nullptr, 0, nullptr, 0, 0), 0);
        // The routines from here to rapi_close return nothing, so their refusal shows in what
        // stays unchanged: the root is still 0 and db_ still works after the loop.
        r.rapi_store_str_field(bogus, "v", "x");
        r.rapi_end_store(bogus);
        r.rapi_set_root(bogus, oid);
        r.rapi_commit(bogus);
        r.rapi_close(bogus);
        EXPECT_EQ(r.rapi_get_class_name(bogus), nullptr);
        EXPECT_EQ(r.rapi_next_field(bogus), nullptr);
        EXPECT_EQ(r.rapi_next_elem(bogus), 0);
        EXPECT_EQ(r.rapi_get_type(bogus), -1);
        EXPECT_EQ(r.rapi_get_real(bogus), 0.0);
        EXPECT_EQ(r.rapi_get_str(bogus), nullptr);
        EXPECT_EQ(r.rapi_iterator_next(bogus), 0);
        r.rapi_free_iterator(bogus);
    }
    EXPECT_EQ(r.rapi_get_root(db_), 0);

    // Released handles, and handles of another kind.
    const intptr_t load = r.rapi_begin_load(db_, oid);
    // The object has one field, so the second call reaches the end and releases the handle. The
    // third asks a handle that is no longer live and gets the same null.
    ASSERT_NE(r.rapi_next_field(load), nullptr);
    ASSERT_EQ(r.rapi_next_field(load), nullptr);
    EXPECT_EQ(r.rapi_next_field(load), nullptr);
    EXPECT_EQ(r.rapi_get_int(load), 0);
    st = r.rapi_begin_store(db_, oid, "H");
    r.rapi_store_int_field(st, "v", 6);
    r.rapi_end_store(st);
    // The record was finished with v = 6, so neither this field nor the second end may have an
    // effect; the last line of the test finds 6.
    r.rapi_store_int_field(st, "v", 7);
    r.rapi_end_store(st);
    intptr_t it = r.rapi_create_str_iterator(db_, index, "a", 1, "z", 1, 0);
    r.rapi_free_iterator(it);
    EXPECT_EQ(r.rapi_iterator_next(it), 0);
    r.rapi_free_iterator(it);
    // The number was a real handle once, but an iterator and not a database. The next two checks
    // go the other way and use a live database handle as a load and as an iterator.
    EXPECT_EQ(r.rapi_begin_load(it, oid), 0);
    EXPECT_EQ(r.rapi_next_field(db_), nullptr);
    EXPECT_EQ(r.rapi_iterator_next(db_), 0);

    // Closing a database ends its iterators and unfinished loads with it.
    it = r.rapi_create_str_iterator(db_, index, "a", 1, "z", 1, 0);
    const intptr_t open = r.rapi_begin_load(db_, oid);
    ASSERT_NE(r.rapi_next_field(open), nullptr);
    // The old number is kept so that it can be tried after the close, while db_ becomes 0 for
    // TearDown.
    const intptr_t closed = db_;
    r.rapi_close(db_);
    db_ = 0;
    EXPECT_EQ(r.rapi_iterator_next(it), 0);
    EXPECT_EQ(r.rapi_next_field(open), nullptr);
    EXPECT_EQ(r.rapi_get_int(open), 0);
    EXPECT_EQ(r.rapi_allocate(closed), 0);
    r.rapi_close(closed);

    db_ = r.rapi_open(path_.c_str(), 0);
    ASSERT_NE(db_, 0);
    // The test made no commit on db_, so this also shows that rapi_close keeps changes that were
    // stored and still pending.
    EXPECT_EQ(dumpObject(oid), "H(v=int:6)");
}

// The engine hands a released handle's memory to the next handle of its
// kind at once; the released number must not come back to life with it.
TEST_F(RebolBinding, ReleasedHandlesStayRefusedWhenTheEngineReusesTheirMemory) {
    // For each kind of handle the test makes one, releases it and makes another, then uses the old
    // number while the new handle is live. That is the moment when a reused address would let the
    // old number reach the new handle.
    const Library& r = lib();
    const int first = r.rapi_allocate(db_), second = r.rapi_allocate(db_);
    intptr_t st = r.rapi_begin_store(db_, first, "H");
    r.rapi_store_int_field(st, "v", 1);
    r.rapi_end_store(st);
    const int index = r.rapi_create_int_index(db_, 0);
    ASSERT_EQ(r.rapi_insert_in_int_index(db_, index, 1, first, 0), 1);
    r.rapi_commit(db_);

    // A field written through a released store handle lands nowhere, not
    // in the object stored next.
    const intptr_t old = r.rapi_begin_store(db_, first, "H");
    r.rapi_store_int_field(old, "v", 2);
    r.rapi_end_store(old);
    const intptr_t next = r.rapi_begin_store(db_, second, "H");
    EXPECT_NE(next, old);
    r.rapi_store_int_field(old, "v", 99);
    r.rapi_store_int_field(next, "v", 3);
    // Ending the old handle again must not finish the record that next is still writing, or the
    // end that follows would have nothing to store.
    r.rapi_end_store(old);
    r.rapi_end_store(next);
    EXPECT_EQ(dumpObject(second), "H(v=int:3)");
    EXPECT_EQ(dumpObject(first), "H(v=int:2)");

    // The same for the other kinds: made, released, made again.
    const std::string other = dir_ + "/other.dbs";
    const intptr_t load = r.rapi_begin_load(db_, first);
    // Reading to the end is what releases the load handle.
    while (r.rapi_next_field(load) != nullptr) {}
    const intptr_t loadAgain = r.rapi_begin_load(db_, first);
    EXPECT_NE(loadAgain, load);
    EXPECT_EQ(r.rapi_get_class_name(load), nullptr);
    EXPECT_STREQ(r.rapi_get_class_name(loadAgain), "H");
    while (r.rapi_next_field(loadAgain) != nullptr) {}

    const intptr_t it = r.rapi_create_int_iterator(db_, index, 0, 0, 0, 0, 0);
    r.rapi_free_iterator(it);
    const intptr_t itAgain = r.rapi_create_int_iterator(db_, index, 0, 0, 0, 0, 0);
    EXPECT_NE(itAgain, it);
    EXPECT_EQ(r.rapi_iterator_next(it), 0);
    // The old number was tried just before; had it reached the new iterator, the single entry
    // would be used up and this would give 0.
    EXPECT_EQ(r.rapi_iterator_next(itAgain), first);
    r.rapi_free_iterator(itAgain);

    // A second file, because db_ still holds the lock on the first.
    const intptr_t db = r.rapi_open(other.c_str(), 0);
    r.rapi_close(db);
    const intptr_t dbAgain = r.rapi_open(other.c_str(), 0);
    EXPECT_NE(dbAgain, db);
    EXPECT_EQ(r.rapi_allocate(db), 0);
    EXPECT_NE(r.rapi_allocate(dbAgain), 0);
    r.rapi_close(dbAgain);
}

TEST_F(RebolBinding, OpenFailureReturnsZeroAndPrintsNothing) {
    const Library& r = lib();
    StdioCapture capture;
    const intptr_t db = r.rapi_open((dir_ + "/missing/x.dbs").c_str(), 0);
    const intptr_t negative = r.rapi_open((dir_ + "/other.dbs").c_str(), -1);
    // Finished before the checks, so that a failure message of the test itself goes to the real
    // output and is not captured.
    const std::string printed = capture.finish();
    EXPECT_EQ(db, 0);
    EXPECT_EQ(negative, 0);
    EXPECT_EQ(printed, "");
}

// A record whose arrays or maps get fewer values than their counts (or a
// value outside any of them) is refused at its end: nothing is stored, the
// object keeps what it held, and rapi_last_error says why.
TEST_F(RebolBinding, MiscountedRecordsAreRefusedAndStoreNothing) {
    const Library& r = lib();
    // Holds a known value, so that a refused store over an existing object can be told from one
    // that replaced it.
    const int kept = committedV(1);
    const char* lacks = "Array or map in stored object lacks elements";
    // fill writes the body of a record that the loop has begun and will end. The faults lie in the
    // counts alone, so they can be seen at the end of the record at the latest.
    const struct {
        const char* what;
        std::function<void(intptr_t)> fill;
        const char* message;
    } cases[] = {
        {"array short of elements",
         [&](intptr_t st) {
             r.rapi_store_array_field(st, "scores", 3);
             r.rapi_store_int_elem(st, 7);
         },
         lacks},
        {"map short of a value",
         [&](intptr_t st) {
             // Two pairs need four values, and three are given: blue has no value.
             r.rapi_store_map_field(st, "tags", 2);
             r.rapi_store_str_elem(st, "red");
             r.rapi_store_int_elem(st, 1);
             r.rapi_store_str_elem(st, "blue");
         },
         lacks},
        {"nested array short, then a field",
         [&](intptr_t st) {
             // The outer count is met, since the nested array is its one element; the nested array
             // itself got 1 of 2. The field after it must not hide that.
             r.rapi_store_array_field(st, "rows", 1);
             r.rapi_store_array_elem(st, 2);
             r.rapi_store_int_elem(st, 1);
             r.rapi_store_int_field(st, "after", 2);
         },
         lacks},
        {"element outside any container",
         [&](intptr_t st) {
             r.rapi_store_int_field(st, "v", 2);
             r.rapi_store_int_elem(st, 3);
         },
         "Element in stored object outside any array or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fresh = r.rapi_allocate(db_);
        // Each fault is tried on an object that already has content and on an oid that was
        // allocated but holds nothing.
        for (const int oid : {kept, fresh}) {
            const intptr_t st = r.rapi_begin_store(db_, oid, "Miscounted");
            ASSERT_NE(st, 0);
            c.fill(st);
            r.rapi_end_store(st);
            EXPECT_EQ(r.rapi_last_error(db_), vilnor_error_argument);
            EXPECT_STREQ(r.rapi_last_message(db_), c.message);
            EXPECT_STREQ(r.rapi_last_detail(db_), "");
        }
        EXPECT_EQ(dumpObject(kept), "V(v=int:1)");
        EXPECT_EQ(dumpObject(fresh), "<no object>");
    }
    // Committing and reopening shows that nothing of the refused records was left pending and
    // reached the file.
    r.rapi_commit(db_);
    reopen();
    EXPECT_EQ(dumpObject(kept), "V(v=int:1)");
}

TEST_F(RebolBinding, LastErrorTellsWhatTheEngineReported) {
    const Library& r = lib();
    // Before any error the class is 0 and both texts are empty strings, not null.
    EXPECT_EQ(r.rapi_last_error(db_), 0);
    EXPECT_STREQ(r.rapi_last_message(db_), "");
    EXPECT_STREQ(r.rapi_last_detail(db_), "");
    EXPECT_EQ(r.rapi_begin_load(db_, 12345), 0);
    EXPECT_EQ(r.rapi_last_error(db_), vilnor_error_argument);
    EXPECT_STREQ(r.rapi_last_message(db_), "Object identifier does not name a stored object");

    // A failed open, asked with the handle 0.
    const std::string missing = dir_ + "/missing/x.dbs";
    // A failed open returns no handle to ask about, so its error is kept under the handle 0.
    EXPECT_EQ(r.rapi_open(missing.c_str(), 0), 0);
    EXPECT_EQ(r.rapi_last_error(0), vilnor_error_open);
    EXPECT_STREQ(r.rapi_last_message(0), "Failed to create database file");
    EXPECT_EQ(std::string(r.rapi_last_detail(0)), missing + ": no such folder");
    // The lock refuses a second open even within one process, and the text is the same as for
    // another process.
    EXPECT_EQ(r.rapi_open(path_.c_str(), 0), 0);  // this process holds it
    EXPECT_EQ(std::string(r.rapi_last_detail(0)), path_ + ": locked by another process");

    // Handles that are no live database are refused as the engine does.
    for (const intptr_t bogus : {intptr_t(12345), intptr_t(-1)}) {
        // An unknown handle has no error of its own; the answer is about the handle itself.
        EXPECT_EQ(r.rapi_last_error(bogus), vilnor_error_argument);
        EXPECT_STREQ(r.rapi_last_message(bogus), "Invalid database handle");
        EXPECT_STREQ(r.rapi_last_detail(bogus), "");
    }
}

TEST_F(RebolBinding, SharedReadersReadBesideAWriterAndRefresh) {
    const Library& r = lib();
    const int root = committedV(1);
    r.rapi_close(db_);
    // Takes the same arguments as rapi_open_ex: pool size, read-only and the time to wait. This
    // handle is the writer and the next one the reader.
    db_ = r.rapi_open_shared(path_.c_str(), 0, 0, 0.0);
    ASSERT_NE(db_, 0);
    const intptr_t reader = r.rapi_open_shared(path_.c_str(), 0, 1, 0.0);
    ASSERT_NE(reader, 0);
    EXPECT_EQ(r.rapi_open_ex(path_.c_str(), 0, 1, 0.0), 0);  // not shared: the writer holds the file
    const intptr_t st = r.rapi_begin_store(db_, root, "V");
    r.rapi_store_int_field(st, "v", 2);
    r.rapi_end_store(st);
    // The writer's change is not committed yet, so the reader still sees the version from its own
    // open.
    EXPECT_EQ(dumpObjectOf(reader, root), "V(v=int:1)");
    // 0 says that there was nothing newer to move to; after the commit the same call gives 1 and
    // the reader sees the new value.
    EXPECT_EQ(r.rapi_refresh(reader), 0);
    r.rapi_commit(db_);  // the idle reader is left behind, and evicted
    EXPECT_EQ(r.rapi_refresh(reader), 1);
    EXPECT_EQ(dumpObjectOf(reader, root), "V(v=int:2)");
    EXPECT_EQ(r.rapi_refresh(db_), 0);
    r.rapi_close(reader);
}

TEST_F(RebolBinding, ReadOnlyOpensShareTheDatabaseAndRefuseChanges) {
    const Library& r = lib();
    const int root = committedV(1);
    r.rapi_close(db_);
    const std::string before = fileBytes();
    db_ = r.rapi_open_ex(path_.c_str(), 0, 1, 0.0);
    const intptr_t second = r.rapi_open_ex(path_.c_str(), 0, 1, 0.0);
    ASSERT_NE(db_, 0);
    ASSERT_NE(second, 0);
    // Read-only opens get along with each other, but a writer needs the file for itself.
    EXPECT_EQ(r.rapi_open(path_.c_str(), 0), 0);
    EXPECT_EQ(std::string(r.rapi_last_detail(0)), path_ + ": locked by another process");

    const char* readOnly = "Database is opened read-only";
    // Each entry tries one change and tells whether the result was the refusing one. Calls without
    // a result return true through the comma operator, so for them the error class and text
    // checked in the loop decide.
    const std::pair<const char*, std::function<bool()>> changes[] = {
        {"allocate", [&] { return r.rapi_allocate(db_) == 0; }},
        {"store",
         [&] {
             const intptr_t st = r.rapi_begin_store(db_, root, "V");
             r.rapi_store_int_field(st, "v", 2);
             r.rapi_end_store(st);
             return true;
         }},
        {"set root", [&] { return r.rapi_set_root(db_, 0), true; }},
        {"deallocate", [&] { return r.rapi_deallocate(db_, root), true; }},
        {"create index", [&] { return r.rapi_create_int_index(db_, 1) == 0; }},
        {"gc", [&] { return r.rapi_gc(db_), true; }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(change());
        EXPECT_EQ(r.rapi_last_error(db_), vilnor_error_argument);
        EXPECT_STREQ(r.rapi_last_message(db_), readOnly);
    }
    // Neither call may write anything on a read-only handle; the byte comparison after both closes
    // covers them too.
    r.rapi_commit(db_);
    r.rapi_rollback(db_);
    EXPECT_EQ(r.rapi_get_root(second), root);
    EXPECT_EQ(dumpObject(root), "V(v=int:1)");
    r.rapi_close(second);
    r.rapi_close(db_);
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print two whole database files.
    EXPECT_TRUE(fileBytes() == before);
    // Out-of-range waits and pool sizes are refused before the engine.
    for (const double wrong : {-1.0, 1e10, std::nan("")}) EXPECT_EQ(r.rapi_open_ex(path_.c_str(), 0, 0, wrong), 0);
    EXPECT_EQ(r.rapi_open_ex(path_.c_str(), -1, 0, 0.0), 0);
    // After all the refusals a normal writer still gets the file, so none of them left a lock
    // behind.
    db_ = r.rapi_open_ex(path_.c_str(), 1 << 20, 0, 0.0);
    ASSERT_NE(db_, 0);
}

// Runs body in a child of fork; returns its exit code (body's result).
int inChild(const std::function<int()>& body) {
    const pid_t child = fork();
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise run or be printed twice. It passes on 8 bits, so body has to return 0 to
    // 255.
    if (child == 0) _exit(body());
    int status = 0;
    // A failed fork, a failed wait and a child ended by a signal all give -1, which no exit code
    // can equal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Another process holds the database as a writer: an open waits for it as
// long as its timeout says, then fails with the reason; one that waits long
// enough opens once the holder closes.
TEST_F(RebolBinding, AWriterWaitsForTheLockAsLongAsItsTimeoutSays) {
    const Library& r = lib();
    committedV(5);
    // The parent lets go of the file before the fork, so that the child can take the lock with an
    // open of its own.
    r.rapi_close(db_);
    db_ = 0;
    // The holder reports through opened that it has the database, and waits on release until the
    // parent lets it close. The order of events thus rests on the pipes and not on timing.
    int opened[2], release[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_NE(holder, -1);
    if (holder == 0) {
        const intptr_t db = lib().rapi_open(path_.c_str(), 0);
        char c = db != 0 ? 'o' : 'x';
        // The read blocks, with the database still open, until the parent has made its two failing
        // attempts.
        if (write(opened[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(2);
        usleep(100 * 1000);  // the waiting open is under way meanwhile
        lib().rapi_close(db);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    // A wait of 0.0 fails at once and names the lock; the wait of 0.2 seconds below runs out,
    // which the detail text tells apart.
    EXPECT_EQ(r.rapi_open_ex(path_.c_str(), 0, 0, 0.0), 0);
    EXPECT_EQ(std::string(r.rapi_last_detail(0)), path_ + ": locked by another process");
    EXPECT_EQ(r.rapi_open_ex(path_.c_str(), 0, 1, 0.2), 0);
    EXPECT_EQ(r.rapi_last_error(0), vilnor_error_open);
    EXPECT_EQ(std::string(r.rapi_last_detail(0)), path_ + ": timed out waiting for the lock held by another process");
    // Sends one byte, which is all the holder reads.
    ASSERT_EQ(write(release[1], "go", 1), 1);
    // The holder closes about 0.1 seconds later, so 60 seconds is a generous limit for slow
    // machines and not the expected wait.
    db_ = r.rapi_open_ex(path_.c_str(), 0, 0, 60.0);
    EXPECT_NE(db_, 0);
    int status = 0;
    // Collects the child and checks through its exit code that it went the whole way to its close.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {opened[0], opened[1], release[0], release[1]}) close(fd);
    EXPECT_EQ(dumpObject(r.rapi_get_root(db_)), "V(v=int:5)");
}

// A forked child is refused every call on the parent's database and its
// handles (failure results, class 1 in rapi_last_error); its rapi_close
// frees its copy and writes nothing. The parent goes on where it was.
TEST_F(RebolBinding, AForkedChildIsRefusedAndItsCloseWritesNothing) {
    // Prepares one of everything a child could inherit: a pending change, a load in the middle, an
    // iterator and a record not yet ended. The parent finishes all of them after the child is
    // gone.
    const Library& r = lib();
    const int root = committedV(1);
    const int index = r.rapi_create_int_index(db_, 1);
    ASSERT_EQ(r.rapi_insert_in_int_index(db_, index, 1, root, 0), 1);
    r.rapi_commit(db_);
    intptr_t st = r.rapi_begin_store(db_, root, "V");  // pending at the fork
    r.rapi_store_int_field(st, "v", 2);
    r.rapi_end_store(st);
    const intptr_t load = r.rapi_begin_load(db_, root);
    ASSERT_NE(r.rapi_next_field(load), nullptr);
    const intptr_t it = r.rapi_create_int_iterator(db_, index, 0, 0, 0, 0, 0);
    st = r.rapi_begin_store(db_, r.rapi_allocate(db_), "Half");
    // Taken with the pending change in memory, so a child that committed or flushed it would alter
    // the file.
    const std::string before = fileBytes();

    // The exit code is the number of checks that failed, so 0 means that every call was refused as
    // expected.
    const int child = inChild([&] {
        const Library& c = lib();
        StdioCapture quiet;
        int wrong = 0;
        // Takes whether the call itself gave its failure result, then checks the error class and
        // text it left. Calls without a result pass true and are judged by the error alone.
        auto refused = [&](bool failed) {
            wrong += !failed || c.rapi_last_error(db_) != vilnor_error_not_opened ||
                     std::strcmp(c.rapi_last_message(db_), "Database belongs to another process") != 0;
        };
        refused(c.rapi_get_root(db_) == 0);
        refused(c.rapi_allocate(db_) == 0);
        refused(c.rapi_begin_load(db_, root) == 0);
        refused(c.rapi_next_field(load) == nullptr);
        refused(c.rapi_iterator_next(it) == 0);
        refused(c.rapi_insert_in_int_index(db_, index, 2, root, 0) == 0);
        c.rapi_store_int_field(st, "n", 1);
        c.rapi_end_store(st);
        refused(true);
        c.rapi_commit(db_);
        refused(true);
        c.rapi_set_commit_flushes(db_, 2);
        refused(true);
        c.rapi_close(db_);
        // The class changes from not opened to argument: before the close the handle was known but
        // belonged to the parent, now it is no live handle in the child.
        wrong += c.rapi_last_error(db_) != vilnor_error_argument;  // the handle is gone
        wrong += !quiet.finish().empty();
        return wrong;
    });
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(fileBytes() == before) << "the child wrote the parent's file";

    // The child tried the same load and iterator, but on its own copy of the memory, so the
    // parent's are still where they stood.
    while (r.rapi_next_field(load) != nullptr) {}
    EXPECT_EQ(r.rapi_iterator_next(it), root);
    r.rapi_free_iterator(it);
    // Ends the record begun before the fork. It has no fields: the one the child tried to add was
    // refused, and in another process besides.
    r.rapi_end_store(st);
    r.rapi_commit(db_);
    r.rapi_close(db_);
    // Run after the close, when the file is complete and unlocked, to have the command-line tool
    // check the whole database and not just the one object read below.
    const std::string check = std::string(VILNOR_TOOL) + " check '" + path_ + "' >/dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0);
    db_ = r.rapi_open(path_.c_str(), 0);
    ASSERT_NE(db_, 0);
    // The change that was pending at the fork was committed by the parent.
    EXPECT_EQ(dumpObject(root), "V(v=int:2)");
}

}  // namespace
