// What the binding (handle checks included) costs: the same operations made through the
// rapi_* routines and directly through the engine, on two databases alike. The binding's
// handles are numbers of its own, so the engine's calls get a database of their own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vilnor.h"
#include "vilnorapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body(0) to body(calls - 1) back to back and returns the mean time of one call in
// nanoseconds. The body is a template parameter rather than a std::function, so the compiler can
// inline the lambda and no indirect call is added to figures of a few nanoseconds. The cost of the
// loop itself is included on both sides of a comparison. calls must be above zero because it is
// the divisor.
template <class F>
double nanosPerCall(int calls, F&& body) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) body(i);
    // Converting to a double count of nanoseconds keeps fractions in the division: 5,000,000 ns
    // over 2,000,000 calls gives 2.5, not 2.
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    return elapsed.count() / calls;
}

// Both times must already be per operation. The overhead is their plain difference, so noise can
// make it negative when the two are close.
void report(const char* what, double viaBinding, double direct) {
    std::printf("%-34s binding %7.1f ns  engine %7.1f ns  overhead %6.1f ns (per operation)\n", what, viaBinding,
                direct, viaBinding - direct);
}

}  // namespace

int main(int argc, char** argv) {
    // The file named here, and its sibling ending in .engine, are deleted before and after the
    // run, so the argument must never name a database worth keeping.
    const std::string path = argc > 1 ? argv[1] : "/tmp/rapi_bench.dbs";
    const std::string enginePath = path + ".engine";
    // Leftovers of an earlier run are removed so that both databases start out new. The results
    // are ignored, since a missing file is the normal case.
    std::remove(path.c_str());
    std::remove(enginePath.c_str());
    const intptr_t db = rapi_open(path.c_str(), 0);
    void* engineDb = vilnor_open(enginePath.c_str(), 0, nullptr);
    // The two interfaces signal failure differently: the binding's handle is a number, with 0 for
    // none, while the engine returns a pointer.
    if (db == 0 || engineDb == nullptr) {
        std::fprintf(stderr, "cannot open %s or %s\n", path.c_str(), enginePath.c_str());
        return 1;
    }
    constexpr int elems = 2'000'000;
    constexpr int rounds = 15;  // best of, against the noise of a shared machine

    // Appending elements: a handle check per call against a bare append.
    double best[2] = {1e9, 1e9};
    // Each round fills a newly allocated object on each side. Only the appends are timed;
    // allocating, beginning and ending the store stay outside the lambdas.
    for (int round = 0; round < rounds; ++round) {
        const int oid = rapi_allocate(db);
        intptr_t st = rapi_begin_store(db, oid, "Bench");
        // The array is declared with the same count that the timed loop then appends, so the two
        // must be changed together.
        rapi_store_array_field(st, "a", elems);
        best[0] = std::min(best[0], nanosPerCall(elems, [&](int i) { rapi_store_int_elem(st, i); }));
        rapi_end_store(st);
        void* engineSt = vilnor_begin_store_object(engineDb, vilnor_allocate_object(engineDb), "Bench");
        vilnor_store_object_field(engineSt, "a", vilnor_array_type, nullptr, elems);
        // The engine takes the element by address, here that of the lambda's own parameter,
        // whereas the binding's call takes the number itself.
        best[1] = std::min(
            best[1], nanosPerCall(elems, [&](int i) { vilnor_store_array_element(engineSt, vilnor_int_type, &i, 0); }));
        vilnor_end_store_object(engineSt);
    }
    report("store int element", best[0], best[1]);

    // Reading elements back: the same object in both databases.
    const int oid = rapi_allocate(db);
    intptr_t st = rapi_begin_store(db, oid, "Bench");
    rapi_store_array_field(st, "a", elems);
    for (int i = 0; i < elems; ++i) rapi_store_int_elem(st, i);
    rapi_end_store(st);
    // This id is kept because every read round below loads the same object again.
    const vilnor_oid_t engineOid = vilnor_allocate_object(engineDb);
    void* engineSt = vilnor_begin_store_object(engineDb, engineOid, "Bench");
    vilnor_store_object_field(engineSt, "a", vilnor_array_type, nullptr, elems);
    for (int i = 0; i < elems; ++i) vilnor_store_array_element(engineSt, vilnor_int_type, &i, 0);
    vilnor_end_store_object(engineSt);
    // Without this reset the minimum could still be a time from the append test.
    best[0] = best[1] = 1e9;
    // Must be wider than 32 bits: one pass adds 0 to 1,999,999, which is 1,999,999,000,000, and 15
    // rounds on two sides make 59,999,970,000,000 when all values are read back.
    long long sum = 0;
    for (int round = 0; round < rounds; ++round) {
        const intptr_t load = rapi_begin_load(db, oid);
        // Moves to the array field, the object's only one, before its elements are stepped
        // through. A pass uses up the elements, so each round begins a new load.
        rapi_next_field(load);
        best[0] = std::min(best[0], nanosPerCall(elems, [&](int) {
                               rapi_next_elem(load);
                               sum += rapi_get_int(load);
                           }));
        // Runs the load on until no field is left, outside the timed part. No other call here
        // finishes the load.
        while (rapi_next_field(load) != nullptr) {}
        void* engineLoad = vilnor_begin_load_object(engineDb, engineOid);
        vilnor_next_field(engineLoad);
        best[1] = std::min(best[1], nanosPerCall(elems, [&](int) {
                               vilnor_next_element(engineLoad);
                               int type = 0, length = 0;
                               void* value = nullptr;
                               vilnor_get_value(engineLoad, &type, &value, &length);
                               // The value comes back as an untyped pointer, so its type is
                               // checked before it is read as an int.
                               if (type == vilnor_int_type) sum += *static_cast<int*>(value);
                           }));
        while (vilnor_next_field(engineLoad) != nullptr) {}
    }
    report("next element + get int", best[0], best[1]);

    // A whole small object: begin, four fields, end (takes the engine's lock).
    best[0] = best[1] = 1e9;
    constexpr int objects = 200'000;
    for (int round = 0; round < rounds; ++round) {
        // All 200,000 stores of a round go to this one id, so the test measures storing the same
        // object over and over, with no commit in between.
        const int target = rapi_allocate(db);
        const vilnor_oid_t engineTarget = vilnor_allocate_object(engineDb);
        best[0] = std::min(best[0], nanosPerCall(objects, [&](int i) {
                               const intptr_t s = rapi_begin_store(db, target, "Small");
                               rapi_store_int_field(s, "i", i);
                               rapi_store_real_field(s, "r", i * 0.5);
                               rapi_store_str_field(s, "s", "text");
                               rapi_store_bool_field(s, "b", i & 1);
                               rapi_end_store(s);
                           }));
        best[1] = std::min(best[1], nanosPerCall(objects, [&](int i) {
                               void* s = vilnor_begin_store_object(engineDb, engineTarget, "Small");
                               // The engine reads field values through pointers, so the computed
                               // ones need local variables that stay alive during the calls.
                               const double real = i * 0.5;
                               const unsigned char logic = static_cast<unsigned char>(i & 1);
                               vilnor_store_object_field(s, "i", vilnor_int_type, &i, 0);
                               vilnor_store_object_field(s, "r", vilnor_real_type, &real, 0);
                               // The length is passed explicitly and counts the four characters
                               // without the terminating zero.
                               vilnor_store_object_field(s, "s", vilnor_string_type, "text", 4);
                               vilnor_store_object_field(s, "b", vilnor_bool_type, &logic, 0);
                               vilnor_end_store_object(s);
                           }));
    }
    report("store object of four fields", best[0], best[1]);

    // The same objects in transactions of 100, each ended by a commit.
    best[0] = best[1] = 1e9;
    constexpr int batches = 50;
    // Three rounds instead of fifteen, each storing 50 times 100 objects and committing 50 times
    // per side.
    for (int round = 0; round < 3; ++round) {
        int targets[100];
        vilnor_oid_t engineTargets[100];
        // Ids are allocated before the clock starts, and all 50 batches of the round store to the
        // same hundred.
        for (int& t : targets) t = rapi_allocate(db);
        for (vilnor_oid_t& t : engineTargets) t = vilnor_allocate_object(engineDb);
        // One timed call is a whole batch, so the mean is divided by 100 again to get the time per
        // object: a batch of 2,000,000 ns is reported as 20,000 ns.
        best[0] = std::min(best[0], nanosPerCall(batches, [&](int b) {
                                        for (int i = 0; i < 100; ++i) {
                                            const intptr_t s = rapi_begin_store(db, targets[i], "Small");
                                            rapi_store_int_field(s, "i", b);
                                            rapi_store_real_field(s, "r", b * 0.5);
                                            rapi_store_str_field(s, "s", "text");
                                            rapi_store_bool_field(s, "b", b & 1);
                                            rapi_end_store(s);
                                        }
                                        // The commit lies inside the timed body, so each object's
                                        // figure carries a hundredth of its cost.
                                        rapi_commit(db);
                                    }) / 100);
        best[1] = std::min(best[1], nanosPerCall(batches, [&](int b) {
                                        for (int i = 0; i < 100; ++i) {
                                            void* s = vilnor_begin_store_object(engineDb, engineTargets[i], "Small");
                                            const double real = b * 0.5;
                                            const unsigned char logic = static_cast<unsigned char>(b & 1);
                                            vilnor_store_object_field(s, "i", vilnor_int_type, &b, 0);
                                            vilnor_store_object_field(s, "r", vilnor_real_type, &real, 0);
                                            vilnor_store_object_field(s, "s", vilnor_string_type, "text", 4);
                                            vilnor_store_object_field(s, "b", vilnor_bool_type, &logic, 0);
                                            vilnor_end_store_object(s);
                                        }
                                        vilnor_commit(engineDb);
                                    }) / 100);
    }
    report("same, committed every 100 objects", best[0], best[1]);

    // Both databases are closed before their files are deleted.
    rapi_close(db);
    vilnor_close(engineDb);
    std::remove(path.c_str());
    std::remove(enginePath.c_str());
    return sum == 42 ? 2 : 0;  // keeps the reads from being optimised away
}
