// The items on this engine through its public C interface: one database
// handle that every thread's session shares (the engine serialises the
// calls); oids of the items kept by the host, as a host keeps its
// references.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kv.h"
#include "vilnor.h"
#include "workload.h"

namespace kv {
namespace {

// Runs the item, index and blob operations through the vilnor C interface. Sessions hold only a
// reference to the engine and work on its one handle and its lists of oids, which map item and
// blob numbers to objects, so the engine must outlive them. Library errors arrive through a
// callback that counts them; check turns a count above zero into an exception after an open, a
// populate, a commit or a blob call.
std::atomic<int> errors{0};
// Guards lastError, which a failed open reads; errors is atomic and needs no lock.
std::mutex lastMutex;
std::string lastError;
void onError(int errorClass, const char* message) {
    // The old count is compared, so errors numbered 0 to 4 are printed and later ones only
    // counted.
    if (errors++ < 5) fprintf(stderr, "vilnor error %d: %s\n", errorClass, message);
    std::lock_guard<std::mutex> g(lastMutex);
    lastError = message;
}
void onErrorEx(void*, int errorClass, const char* message) { onError(errorClass, message); }
// The count is shared by all sessions and is not set back, so an error raised in one thread's call
// makes later checks throw in the others too.
void check(const char* what) {
    if (errors) benchThrow(std::string("vilnor reported errors during ") + what);
}

// Declared ahead because the session holds a reference to it; session methods that use the
// engine's members are defined after both classes.
class VilnorEngine;

class VilnorSession : public Session {
public:
    explicit VilnorSession(VilnorEngine& e) : engine(e) {}
    void refresh() override;
    int32_t load(uint32_t i) override;
    void find(uint32_t i) override;
    void begin() override {}
    void store(uint32_t i, uint32_t version) override;
    void commit() override;
    void storeBlob(uint32_t key, const std::string& value) override;
    void loadBlob(uint32_t key, std::string& out) override;

private:
    VilnorEngine& engine;
};

class VilnorEngine : public Engine {
public:
    // Kept in bytes: 64 MiB becomes 67108864, and settings shifts it back. poolMiB must stay below
    // 4096 to fit 32 bits.
    explicit VilnorEngine(unsigned poolMiB) : poolBytes(poolMiB << 20) {}
    ~VilnorEngine() override { close(); }
    const char* name() const override { return "vilnor"; }
    // The writer shares: readers of other processes may read beside it.
    void open(const std::string& dir) override { openWith(dir, vilnor_open_shared); }
    // A reader process beside another process that has the database open
    // for writing: a shared read-only open, which reads the last commit and
    // moves to the latest at each refresh of its session.
    void openReader(const std::string& dir) override { openWith(dir, vilnor_open_readonly | vilnor_open_shared); }
    void openWith(const std::string& dir, int flags) {
        std::string path = dir + "/items.vdb";
        vilnor_open_options_t o = {};
        o.size = sizeof o;
        o.pool_size = poolBytes;
        o.flags = flags;
        o.handler = onErrorEx;
        db = vilnor_open_ex(path.c_str(), &o);
        if (!db) {
            // The null handle carries no reason, so the text is the one the handler stored last.
            std::lock_guard<std::mutex> g(lastMutex);
            benchThrow("vilnor: cannot open " + path + ": " + lastError);
        }
        check("open");
    }
    void close() override {
        if (db) vilnor_close(db);
        db = nullptr;
    }
    void populate(uint32_t n, bool withIndex) override {
        oids.resize(n);
        // Each item has its oid before the first store, so storeItem takes its overwriting path
        // here and does not append.
        for (uint32_t i = 0; i < n; i++) oids[i] = vilnor_allocate_object(db);
        for (uint32_t i = 0; i < n; i++) storeItem(i, 0);
        // With n of 0 there is no oids[0] to name as the root.
        vilnor_set_root_object(db, n ? oids[0] : 0);
        if (withIndex) {
            index = vilnor_create_index(db, vilnor_int_type, 1);
            for (uint32_t i = 0; i < n; i++) {
                int32_t k = benchdata::intKey(i);
                if (!vilnor_insert_in_index(db, index, &k, vilnor_int_type, 4, oids[i], 0))
                    benchThrow("vilnor: index insert");
            }
        }
        // One commit covers the items, the root and the index. The check after it also reports
        // errors from the calls above whose results are not tested.
        vilnor_commit(db);
        check("populate");
    }
    std::unique_ptr<Session> session() override {
        if (!db) benchThrow("vilnor: not open");
        return std::make_unique<VilnorSession>(*this);
    }
    std::string settings() const override {
        return "vilnor: " + std::to_string(poolBytes >> 20) +
               " MiB page pool, default commits (one flush), one handle shared by all threads; "
               "opened shared, reader processes read-only and shared, refreshed every 100 reads";
    }

    // A number below the size stores again under the old oid; one equal to it appends a new
    // object. With 1000 items, 1000 is accepted and 1001 throws, so oids has no gaps.
    void storeItem(uint32_t i, uint32_t version) {
        if (i >= oids.size()) {
            if (i != oids.size()) benchThrow("vilnor: items are added in order");
            oids.push_back(vilnor_allocate_object(db));
        }
        char s[64];
        benchdata::fillString(i, s);
        int32_t iv = itemInt(i, version);
        double rv = benchdata::realField(i);
        // The reference goes to the item before, whose oid is there already, as i is inside oids
        // by now. hasRef must be false for item 0.
        vilnor_oid_t ref = benchdata::hasRef(i) ? oids[i - 1] : 0;
        vilnor_store_t st = vilnor_begin_store_object(db, oids[i], "Item");
        vilnor_store_object_field(st, "i", vilnor_int_type, &iv, 0);
        vilnor_store_object_field(st, "r", vilnor_real_type, &rv, 0);
        vilnor_store_object_field(st, "s", vilnor_string_type, s, int(benchdata::stringLength(i)));
        vilnor_store_object_field(st, "next", vilnor_object_type, &ref, 0);
        vilnor_end_store_object(st);
    }

    vilnor_db_t db = nullptr;
    unsigned poolBytes;
    vilnor_oid_t index = 0;
    // Written by populate and by the one writer's new items only, never
    // while other threads read.
    std::vector<vilnor_oid_t> oids, blobs;
};

void VilnorSession::refresh() { vilnor_refresh(engine.db); }

// Walks the fields until the library returns null and tells them apart by their first letter: i, r
// and s are taken, next is passed over. The oid list is indexed without a range check, so i must
// be an item it holds.
int32_t VilnorSession::load(uint32_t i) {
    vilnor_load_t l = vilnor_begin_load_object(engine.db, engine.oids[i]);
    if (!l) benchThrow("vilnor: load failed");
    int32_t iv = 0;
    double rv = 0;
    uint32_t len = 0;
    char first = 0;
    while (const char* field = vilnor_next_field(l)) {
        int type, length;
        void* value;
        vilnor_get_value(l, &type, &value, &length);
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
        }
    }
    checkItem(i, rv, len, first);
    return iv;
}

void VilnorSession::find(uint32_t i) {
    int32_t k = benchdata::intKey(i);
    vilnor_oid_t* sel = nullptr;
    int n = vilnor_index_search(engine.db, engine.index, vilnor_int_type, &k, 4, 1, &k, 4, 1, &sel);
    // Exactly one hit is expected. n is tested first, so sel[0] is not read for an empty result,
    // and the comparison comes before sel is freed.
    bool hit = n == 1 && sel[0] == engine.oids[i];
    vilnor_free_selection(engine.db, sel);
    if (!hit) benchThrow("vilnor: index lookup of item " + std::to_string(i) + " missed");
}

void VilnorSession::store(uint32_t i, uint32_t version) { engine.storeItem(i, version); }

void VilnorSession::commit() {
    vilnor_commit(engine.db);
    check("commit");
}

// A slot holds 0 until its blob is first stored. Key 3 on an empty list grows it to four slots and
// gives only slot 3 an object; storing key 3 again keeps that oid. Unlike store, this commits by
// itself.
void VilnorSession::storeBlob(uint32_t key, const std::string& value) {
    if (key >= engine.blobs.size()) engine.blobs.resize(key + 1, 0);
    if (!engine.blobs[key]) engine.blobs[key] = vilnor_allocate_object(engine.db);
    vilnor_store_t st = vilnor_begin_store_object(engine.db, engine.blobs[key], "Blob");
    vilnor_store_object_field(st, "v", vilnor_string_type, value.data(), int(value.size()));
    vilnor_end_store_object(st);
    vilnor_commit(engine.db);
    check("blob store");
}

void VilnorSession::loadBlob(uint32_t key, std::string& out) {
    // at throws for a key past the end of the list.
    vilnor_load_t l = vilnor_begin_load_object(engine.db, engine.blobs.at(key));
    if (!l) benchThrow("vilnor: blob load failed");
    while (vilnor_next_field(l)) {
        int type, length;
        void* value;
        vilnor_get_value(l, &type, &value, &length);
        // storeBlob writes v as the object's one field, so the type is enough to find it.
        if (type == vilnor_string_type) out.assign(static_cast<const char*>(value), size_t(length));
    }
    check("blob load");
}

}  // namespace

Engine* makeVilnor(unsigned poolMiB) { return new VilnorEngine(poolMiB); }

}  // namespace kv
