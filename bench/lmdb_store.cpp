// The workloads on LMDB: default (synchronous) commits, one file, packed
// records under integer keys, reads inside one read transaction.
#include <climits>
#include <cstring>
#include <lmdb.h>
#include <unistd.h>

#include "workload.h"

namespace {

// Runs the benchmark workloads on one LMDB environment with three databases: packed records under
// their item number, and an integer and a string index whose values are item numbers. The open
// method makes the environment and the handles that the workloads use, so it has to come first.
// Each workload runs in its own Txn: writers commit explicitly, and readers let the destructor end
// the transaction. Calls wrapped in ok end in benchFail on an error, while the key lookups count a
// failed get as a miss.
void ok(int rc, const char* what) {
    if (rc != MDB_SUCCESS) benchFail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

// Packed item: int32, double, uint32 reference (0 = none, else id + 1),
// then the string bytes; the value length gives the string length.
struct PackedHead {
    // Packed, the fields take 4 + 8 + 4 = 16 bytes; aligning the double to 8 bytes would make that
    // 24 and store padding in each record.
    int32_t iv;
    double rv;
    uint32_t ref;
} __attribute__((packed));

// Int keys as unsigned so that MDB_INTEGERKEY order is the signed order.
inline uint32_t orderedKey(int32_t k) { return uint32_t(k) ^ 0x80000000u; }

// Owns one transaction; leaving the scope without commit aborts it, which is also how the read
// transactions end.
class Txn {
public:
    Txn(MDB_env* env, unsigned flags) { ok(mdb_txn_begin(env, nullptr, flags, &txn), "txn_begin"); }
    ~Txn() {
        if (txn) mdb_txn_abort(txn);
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;
    MDB_txn* get() const { return txn; }
    void commit() {
        ok(mdb_txn_commit(txn), "commit");
        // The commit frees the handle, so the pointer is cleared to keep the destructor from
        // aborting it again.
        txn = nullptr;
    }

private:
    MDB_txn* txn = nullptr;
};

class LmdbStore : public dbBenchStore {
public:
    const char* name() const override { return "lmdb"; }

    void open(const std::string& dir, const char* file, bool fresh) override {
        std::string path = dir + "/" + file + ".lmdb";
        if (fresh) {
            unlink(path.c_str());
            // With MDB_NOSUBDIR the path is the data file itself, and LMDB puts its lock file
            // beside it under this suffix.
            unlink((path + "-lock").c_str());
        }
        ok(mdb_env_create(&env), "env_create");
        // The map size, 32 GiB here, is the upper limit of the database's size. The shift needs
        // size_t because the result does not fit an int.
        ok(mdb_env_set_mapsize(env, size_t(32) << 30), "set_mapsize");
        // Named databases need this limit, and it must be set before the environment is opened.
        ok(mdb_env_set_maxdbs(env, 4), "set_maxdbs");
        ok(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), "env_open");
        Txn t(env, 0);
        ok(mdb_dbi_open(t.get(), "item", MDB_CREATE | MDB_INTEGERKEY, &items), "dbi item");
        ok(mdb_dbi_open(t.get(), "ikey", MDB_CREATE | MDB_INTEGERKEY, &ikeys), "dbi ikey");
        ok(mdb_dbi_open(t.get(), "skey", MDB_CREATE, &skeys), "dbi skey");
        // Later transactions can use the three handles only once the transaction that opened them
        // has committed.
        t.commit();
    }
    void close() override {
        if (env) mdb_env_close(env);
        env = nullptr;
    }

    void storeItems(uint32_t n) override {
        Txn t(env, 0);
        for (uint32_t i = 0; i < n; i++) putItem(t.get(), i);
        t.commit();
    }

    uint64_t loadItems(const std::vector<uint32_t>& order) override {
        Txn t(env, MDB_RDONLY);
        uint64_t sum = 0;
        for (uint32_t i : order) {
            MDB_val k{sizeof i, &i}, v;
            ok(mdb_get(t.get(), items, &k, &v), "get");
            PackedHead h;
            // The value points into the memory map, with no promise of alignment for the double,
            // and is valid only while the transaction lasts.
            memcpy(&h, v.mv_data, sizeof h);
            uint32_t len = uint32_t(v.mv_size - sizeof h);
            const char* s = static_cast<const char*>(v.mv_data) + sizeof h;
            // An empty string passes 0 as its first character, so nothing is read past the end of
            // the value.
            sum += benchdata::loadSum(h.iv, h.rv, len, len ? s[0] : 0, h.ref != 0);
        }
        return sum;
    }

    void insertIntKeys(uint32_t n) override {
        Txn t(env, 0);
        for (uint32_t i = 0; i < n; i++) {
            // Flipping the top bit keeps signed order: -1 becomes 0x7FFFFFFF, 0 becomes 0x80000000
            // and 1 becomes 0x80000001.
            uint32_t key = orderedKey(benchdata::intKey(i));
            MDB_val k{sizeof key, &key}, v{sizeof i, &i};
            // A duplicate key returns an error instead of replacing the entry, so it ends in
            // benchFail.
            ok(mdb_put(t.get(), ikeys, &k, &v, MDB_NOOVERWRITE), "put ikey");
        }
        t.commit();
    }
    uint64_t lookupIntKeys(const std::vector<uint32_t>& order) override {
        Txn t(env, MDB_RDONLY);
        uint64_t hits = 0;
        for (uint32_t i : order) {
            uint32_t key = orderedKey(benchdata::intKey(i));
            MDB_val k{sizeof key, &key}, v;
            if (mdb_get(t.get(), ikeys, &k, &v) == MDB_SUCCESS) {
                uint32_t obj;
                memcpy(&obj, v.mv_data, 4);
                hits += obj == i;
            }
        }
        return hits;
    }
    uint64_t scanIntKeys() override {
        Txn t(env, MDB_RDONLY);
        MDB_cursor* c;
        ok(mdb_cursor_open(t.get(), ikeys, &c), "cursor");
        MDB_val k, v;
        uint64_t count = 0;
        // Being 64 bits wide, the start value lies below even the smallest int32 key, so the first
        // comparison passes.
        int64_t last = INT64_MIN;
        for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
             rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            uint32_t key;
            memcpy(&key, k.mv_data, 4);
            // The same flip undoes orderedKey.
            int64_t signedKey = int32_t(key ^ 0x80000000u);
            if (signedKey <= last) benchFail("lmdb: scan out of order");
            last = signedKey;
            count++;
        }
        // Ending a read-only transaction does not free its cursors, so this one is closed
        // explicitly.
        mdb_cursor_close(c);
        return count;
    }

    void insertStringKeys(uint32_t n) override {
        Txn t(env, 0);
        char key[benchdata::stringKeyLength];
        for (uint32_t i = 0; i < n; i++) {
            benchdata::stringKey(i, key);
            MDB_val k{sizeof key, key}, v{sizeof i, &i};
            ok(mdb_put(t.get(), skeys, &k, &v, MDB_NOOVERWRITE), "put skey");
        }
        t.commit();
    }
    uint64_t lookupStringKeys(const std::vector<uint32_t>& order) override {
        Txn t(env, MDB_RDONLY);
        uint64_t hits = 0;
        char key[benchdata::stringKeyLength];
        for (uint32_t i : order) {
            benchdata::stringKey(i, key);
            MDB_val k{sizeof key, key}, v;
            if (mdb_get(t.get(), skeys, &k, &v) == MDB_SUCCESS) {
                uint32_t obj;
                memcpy(&obj, v.mv_data, 4);
                hits += obj == i;
            }
        }
        return hits;
    }

    void smallTransactions(uint32_t count) override {
        for (uint32_t i = 0; i < count; i++) {
            // A transaction for each record makes every put pay for its own commit, unlike
            // storeItems.
            Txn t(env, 0);
            putItem(t.get(), i);
            t.commit();
        }
    }

private:
    void putItem(MDB_txn* txn, uint32_t i) {
        // The 64 bytes after the head bound the string: stringLength must not exceed them.
        unsigned char buf[sizeof(PackedHead) + 64];
        PackedHead h{benchdata::intField(i), benchdata::realField(i), benchdata::hasRef(i) ? i : 0};
        memcpy(buf, &h, sizeof h);
        benchdata::fillString(i, reinterpret_cast<char*>(buf) + sizeof h);
        MDB_val k{sizeof i, &i}, v{sizeof h + benchdata::stringLength(i), buf};
        // Without MDB_NOOVERWRITE an existing record is replaced, so smallTransactions can run
        // over items already stored.
        ok(mdb_put(txn, items, &k, &v, 0), "put item");
    }

    MDB_env* env = nullptr;
    MDB_dbi items = 0, ikeys = 0, skeys = 0;
};

}  // namespace

dbBenchStore* makeLmdbStore() { return new LmdbStore; }
