// The items on LMDB: packed under integer keys, the int index a database
// of its own; default (synchronous) commits. A session is one thread's
// read transaction (renewed to see later commits) and, for the writer, its
// write transaction.
#include <cstring>
#include <lmdb.h>

#include "kv.h"
#include "workload.h"

namespace kv {
namespace {

// Turns every LMDB result but success into an exception, a missing key (MDB_NOTFOUND) included, so
// a lookup that finds nothing ends the run.
void ok(int rc, const char* what) {
    if (rc != MDB_SUCCESS) benchThrow(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}
// Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7fffffff and 0
// becomes 0x80000000, so negative keys sort first.
inline uint32_t orderedKey(int32_t k) { return uint32_t(k) ^ 0x80000000u; }

class LmdbEngine;

// Holds at most one write transaction and one reusable read transaction. The environment belongs
// to the engine, so a session must be gone before the engine closes.
class LmdbSession : public Session {
public:
    LmdbSession(MDB_env* e, MDB_dbi items, MDB_dbi keys, MDB_dbi blobs)
        : env(e), items(items), keys(keys), blobs(blobs) {}
    ~LmdbSession() override {
        if (wtxn) mdb_txn_abort(wtxn);
        if (rtxn) mdb_txn_abort(rtxn);
    }
    void refresh() override {
        // A reset gives up the snapshot but keeps the handle for mdb_txn_renew. While a snapshot
        // is held, LMDB cannot reuse the pages it still refers to.
        if (rtxn && live) mdb_txn_reset(rtxn);
        live = false;
    }
    int32_t load(uint32_t i) override {
        // MDB_INTEGERKEY databases need keys in native byte order and of one size, hence the plain
        // 4 bytes of the id.
        MDB_val k{4, &i}, v;
        ok(mdb_get(reading(), items, &k, &v), "get");
        return unpack(i, v.mv_data, v.mv_size);
    }
    void find(uint32_t i) override {
        uint32_t key = orderedKey(benchdata::intKey(i));
        MDB_val k{4, &key}, v;
        ok(mdb_get(reading(), keys, &k, &v), "index get");
        uint32_t id;
        memcpy(&id, v.mv_data, 4);
        if (id != i) benchThrow("lmdb: index lookup of item " + std::to_string(i) + " gave " + std::to_string(id));
    }
    void begin() override {
        // One transaction a thread: the read one ends first.
        refresh();
        ok(mdb_txn_begin(env, nullptr, 0, &wtxn), "txn_begin");
    }
    void store(uint32_t i, uint32_t version) override {
        char buf[sizeof(Packed) + 64];
        MDB_val k{4, &i}, v{pack(i, version, buf), buf};
        ok(mdb_put(wtxn, items, &k, &v, 0), "put");
    }
    void commit() override {
        int rc = mdb_txn_commit(wtxn);
        // LMDB frees the transaction even when the commit fails, so the pointer is cleared before
        // the check; otherwise the destructor would abort it a second time.
        wtxn = nullptr;
        ok(rc, "commit");
    }
    void storeBlob(uint32_t key, const std::string& value) override {
        // A transaction of its own, so none may be open in this session. If the put throws, wtxn
        // stays set and the destructor aborts it.
        begin();
        MDB_val k{4, &key}, v{value.size(), const_cast<char*>(value.data())};
        ok(mdb_put(wtxn, blobs, &k, &v, 0), "put blob");
        commit();
    }
    void loadBlob(uint32_t key, std::string& out) override {
        MDB_val k{4, &key}, v;
        ok(mdb_get(reading(), blobs, &k, &v), "get blob");
        // v points into the memory map and holds good only as long as the transaction, so the
        // bytes are copied out.
        out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    }

private:
    // An open write transaction comes first, which lets a load see stores not yet committed.
    // Otherwise the read transaction is begun at the first read, in the thread that reads, and
    // renewed after a refresh.
    MDB_txn* reading() {
        if (wtxn) return wtxn;
        if (!rtxn) ok(mdb_txn_begin(env, nullptr, MDB_RDONLY, &rtxn), "read txn");
        else if (!live) ok(mdb_txn_renew(rtxn), "txn_renew");
        live = true;
        return rtxn;
    }
    MDB_env* env;
    MDB_dbi items, keys, blobs;
    MDB_txn* rtxn = nullptr;
    MDB_txn* wtxn = nullptr;
    bool live = false;
};

class LmdbEngine : public Engine {
public:
    ~LmdbEngine() override { close(); }
    const char* name() const override { return "lmdb"; }
    void open(const std::string& dir) override {
        std::string path = dir + "/items.lmdb";
        ok(mdb_env_create(&env), "env_create");
        // The map size is the upper limit of the database, 32 GiB here. The cast keeps the shift
        // from overflowing an int.
        ok(mdb_env_set_mapsize(env, size_t(32) << 30), "set_mapsize");
        // Named databases need this limit set before mdb_env_open; three are opened below.
        ok(mdb_env_set_maxdbs(env, 4), "set_maxdbs");
        ok(mdb_env_set_maxreaders(env, 256), "set_maxreaders");
        ok(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), "env_open");
        MDB_txn* t;
        ok(mdb_txn_begin(env, nullptr, 0, &t), "txn_begin");
        ok(mdb_dbi_open(t, "item", MDB_CREATE | MDB_INTEGERKEY, &items), "dbi item");
        ok(mdb_dbi_open(t, "ikey", MDB_CREATE | MDB_INTEGERKEY, &keys), "dbi ikey");
        ok(mdb_dbi_open(t, "blob", MDB_CREATE | MDB_INTEGERKEY, &blobs), "dbi blob");
        // The handles can be used by other transactions only once this one has committed.
        ok(mdb_txn_commit(t), "commit");
    }
    void close() override {
        if (env) mdb_env_close(env);
        env = nullptr;
    }
    // All items go into one transaction, so loading costs a single durable commit.
    void populate(uint32_t n, bool index) override {
        MDB_txn* t;
        ok(mdb_txn_begin(env, nullptr, 0, &t), "txn_begin");
        char buf[sizeof(Packed) + 64];
        for (uint32_t i = 0; i < n; i++) {
            MDB_val k{4, &i}, v{pack(i, 0, buf), buf};
            ok(mdb_put(t, items, &k, &v, 0), "put");
            if (!index) continue;
            uint32_t key = orderedKey(benchdata::intKey(i));
            MDB_val ik{4, &key}, iv{4, &i};
            ok(mdb_put(t, keys, &ik, &iv, 0), "index put");
        }
        ok(mdb_txn_commit(t), "commit");
    }
    std::unique_ptr<Session> session() override { return std::make_unique<LmdbSession>(env, items, keys, blobs); }
    std::string settings() const override {
        char b[160];
        snprintf(b, sizeof b, "lmdb %d.%d.%d: default flags (synchronous commits), a read transaction a session",
                 MDB_VERSION_MAJOR, MDB_VERSION_MINOR, MDB_VERSION_PATCH);
        return b;
    }

private:
    MDB_env* env = nullptr;
    MDB_dbi items = 0, keys = 0, blobs = 0;
};

}  // namespace

Engine* makeLmdb() { return new LmdbEngine; }

}  // namespace kv
