// The workloads on this engine, through its public C interface only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vilnor.h"
#include "workload.h"

namespace {

// Drives the engine through the benchmark steps: storing and loading items, filling and searching
// two indices, small transactions and garbage collection. Item i is known by its object id
// oids[i], which storeItems or prepareGc fills and the load and index steps read, so one of those
// two must run first; the insert steps likewise set the index ids that the searches use. Engine
// errors arrive through a callback that raises this count, and check, at the end of a step, turns
// a nonzero count into a failure. The count is not reset, so one error also fails the later
// checks.
int errors = 0;
// Only the first five messages are printed; the count keeps rising after that.
void onError(int errorClass, const char* message) {
    if (errors++ < 5) fprintf(stderr, "vilnor error %d: %s\n", errorClass, message);
}

class VilnorStore : public dbBenchStore {
public:
    // The shift turns MiB into bytes: 64 becomes 67108864.
    explicit VilnorStore(unsigned poolMiB) : poolBytes(poolMiB << 20) {}
    const char* name() const override { return "vilnor"; }

    void open(const std::string& dir, const char* file, bool fresh) override {
        path = dir + "/" + file + ".vdb";
        // A file that does not exist yet is no error here, so the result of unlink is not looked
        // at.
        if (fresh) unlink(path.c_str());
        db = vilnor_open(path.c_str(), poolBytes, onError);
        if (!db) benchFail("vilnor: cannot open " + path);
        check("open");
    }
    void close() override {
        if (db) vilnor_close(db);
        // Cleared so that a second close does not hand the engine a closed database. The object
        // and index ids stay, ready for a reopen.
        db = nullptr;
        check("close");
    }

    // The host's list of oids is the harness's memory, not the engine's:
    // touched here, before the base figure of the peak is taken.
    void reserve(uint32_t n) override { oids.assign(n, 0); }

    void storeItems(uint32_t n) override {
        oids.resize(n);
        for (uint32_t i = 0; i < n; i++) oids[i] = vilnor_allocate_object(db);
        // hasRef is false for item 0, which keeps oids[i - 1] from reaching below the start.
        for (uint32_t i = 0; i < n; i++) storeItem(oids[i], i, benchdata::hasRef(i) ? oids[i - 1] : 0);
        vilnor_set_root_object(db, oids.empty() ? 0 : oids[0]);
        vilnor_commit(db);
        check("store");
    }

    uint64_t loadItems(const std::vector<uint32_t>& order) override {
        uint64_t sum = 0;
        for (uint32_t i : order) {
            vilnor_load_t l = vilnor_begin_load_object(db, oids[i]);
            if (!l) benchFail("vilnor: load failed");
            int32_t iv = 0;
            double rv = 0;
            uint32_t len = 0;
            char first = 0;
            bool ref = false;
            while (const char* field = vilnor_next_field(l)) {
                int type, length;
                void* value;
                vilnor_get_value(l, &type, &value, &length);
                // The first letter tells the fields apart because storeItem writes i, r, s and
                // next; a new field starting with one of these letters would be taken for the old
                // one.
                switch (field[0]) {
                    case 'i':
                        memcpy(&iv, value, 4);
                        break;
                    case 'r':
                        memcpy(&rv, value, 8);
                        break;
                    case 's':
                        len = uint32_t(length);
                        first = length > 0 ? *static_cast<const char*>(value) : 0;
                        break;
                    case 'n': {
                        uint32_t o;
                        memcpy(&o, value, 4);
                        ref = o != 0;
                        break;
                    }
                }
            }
            // Item 0 has the real value 1.0, which adds 4, and no reference, which adds 0; item 1
            // has 1.25 and a reference, which add 5 and 1.
            sum += benchdata::loadSum(iv, rv, len, first, ref);
        }
        check("load");
        return sum;
    }

    void insertIntKeys(uint32_t n) override {
        intIndex = vilnor_create_index(db, vilnor_int_type, 1);
        for (uint32_t i = 0; i < n; i++) {
            // Item 1 gives 2654435761, which as an int32_t is -1640531535. Distinct items give
            // distinct keys, so a zero result from the insert cannot be put down to a duplicate.
            int32_t k = benchdata::intKey(i);
            if (!vilnor_insert_in_index(db, intIndex, &k, vilnor_int_type, 4, oids[i], 0)) benchFail("vilnor: insert");
        }
        vilnor_commit(db);
        check("int insert");
    }
    uint64_t lookupIntKeys(const std::vector<uint32_t>& order) override {
        uint64_t hits = 0;
        for (uint32_t i : order) {
            int32_t k = benchdata::intKey(i);
            vilnor_oid_t* sel = nullptr;
            // The key is passed as both bounds, so the search covers one key. sel[0] is read only
            // when exactly one result was found.
            int found = vilnor_index_search(db, intIndex, vilnor_int_type, &k, 4, 1, &k, 4, 1, &sel);
            if (found == 1 && sel[0] == oids[i]) hits++;
            vilnor_free_selection(db, sel);
        }
        check("int lookup");
        return hits;
    }
    uint64_t scanIntKeys() override {
        // No key is given for either bound, so the scan covers the whole index; the loop takes id
        // 0 as its end.
        vilnor_iterator_t it =
            vilnor_create_index_iterator(db, intIndex, vilnor_int_type, nullptr, 0, 0, nullptr, 0, 0, 1);
        if (!it) benchFail("vilnor: iterator");
        uint64_t count = 0;
        while (vilnor_index_iterator_next(it) != 0) count++;
        vilnor_free_index_iterator(it);
        check("int scan");
        return count;
    }

    void insertStringKeys(uint32_t n) override {
        stringIndex = vilnor_create_index(db, vilnor_string_type, 1);
        char k[benchdata::stringKeyLength];
        for (uint32_t i = 0; i < n; i++) {
            benchdata::stringKey(i, k);
            // The key has no terminating zero, so its length is passed; sizeof gives 16 because k
            // is an array here, not a pointer.
            if (!vilnor_insert_in_index(db, stringIndex, k, vilnor_string_type, int(sizeof k), oids[i], 0)) {
                benchFail("vilnor: string insert");
            }
        }
        vilnor_commit(db);
        check("string insert");
    }
    uint64_t lookupStringKeys(const std::vector<uint32_t>& order) override {
        uint64_t hits = 0;
        char k[benchdata::stringKeyLength];
        for (uint32_t i : order) {
            benchdata::stringKey(i, k);
            vilnor_oid_t* sel = nullptr;
            int found = vilnor_index_search(db, stringIndex, vilnor_string_type, k, int(sizeof k), 1, k, int(sizeof k),
                                            1, &sel);
            if (found == 1 && sel[0] == oids[i]) hits++;
            vilnor_free_selection(db, sel);
        }
        check("string lookup");
        return hits;
    }

    void smallTransactions(uint32_t count) override {
        vilnor_oid_t prev = 0;
        for (uint32_t i = 0; i < count; i++) {
            vilnor_oid_t oid = vilnor_allocate_object(db);
            storeItem(oid, i, prev);
            vilnor_commit(db);
            // Each object refers to the one committed just before it, the first to none. These ids
            // are not kept in oids, so the item numbering of the other steps is untouched.
            prev = oid;
        }
        check("small transactions");
    }

    bool hasGc() const override { return true; }
    void prepareGc(uint32_t n) override {
        // Even items form a chain from the root, each referring to the next
        // even item (stored after it); odd items are garbage.
        std::vector<vilnor_oid_t>& ids = oids;
        // ids is another name for oids, so the ids from storeItems are overwritten and index
        // entries made earlier no longer match them.
        ids.resize(n);
        // All ids are allocated first because an item refers to one that is stored after it.
        for (uint32_t i = 0; i < n; i++) ids[i] = vilnor_allocate_object(db);
        for (uint32_t i = 0; i < n; i++) {
            // With n = 5 the chain is 0, 2, 4 and ends there, since 4 + 2 is not below 5; items 1
            // and 3 get 0.
            vilnor_oid_t next = i % 2 == 0 && i + 2 < n ? ids[i + 2] : 0;
            storeItem(ids[i], i, next);
        }
        vilnor_set_root_object(db, n ? ids[0] : 0);
        vilnor_commit(db);
        check("gc setup");
    }
    void collect() override {
        vilnor_gc(db);
        vilnor_commit(db);
        check("gc");
    }

private:
    // The buffer just holds the longest string, 64 bytes, without a terminator, so the string's
    // length is passed while the other fields pass 0. Names and types must match what loadItems
    // decodes; a ref of 0 means no reference.
    void storeItem(vilnor_oid_t oid, uint32_t i, vilnor_oid_t ref) {
        char s[64];
        benchdata::fillString(i, s);
        int32_t iv = benchdata::intField(i);
        double rv = benchdata::realField(i);
        vilnor_store_t st = vilnor_begin_store_object(db, oid, "Item");
        vilnor_store_object_field(st, "i", vilnor_int_type, &iv, 0);
        vilnor_store_object_field(st, "r", vilnor_real_type, &rv, 0);
        vilnor_store_object_field(st, "s", vilnor_string_type, s, int(benchdata::stringLength(i)));
        vilnor_store_object_field(st, "next", vilnor_object_type, &ref, 0);
        vilnor_end_store_object(st);
    }
    // Needed because calls such as vilnor_commit are made without looking at a result. benchFail
    // does not return, so a load or lookup with errors hands back no checksum.
    void check(const char* step) {
        if (errors) benchFail(std::string("vilnor reported errors during ") + step);
    }

    unsigned poolBytes;
    std::string path;
    vilnor_db_t db = nullptr;
    std::vector<vilnor_oid_t> oids;
    vilnor_oid_t intIndex = 0, stringIndex = 0;
};

}  // namespace

// The caller owns the store and can delete it through the base pointer, whose destructor is
// virtual.
dbBenchStore* makeVilnorStore(unsigned poolMiB) { return new VilnorStore(poolMiB); }
