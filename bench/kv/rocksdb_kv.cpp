// The items on RocksDB (its C interface): keys with a kind prefix and the
// id in big-endian order, a write-ahead log written with sync on every
// commit (a write batch), a 64 MiB block cache. The populated data is
// flushed to table files, as a database that has run for a while holds
// it. Reads see the latest commit without a snapshot, and inside a
// transaction its own writes (an indexed write batch).
#include <cstdlib>
#include <cstring>
#include <rocksdb/c.h>

#include "kv.h"
#include "workload.h"

namespace kv {
namespace {

// Runs the benchmark's item, index and blob operations on one RocksDB database. The engine opens
// and fills the database and lends each session its handle and write options; the session adds
// read options and an indexed write batch. Stores between begin and commit gather in the batch and
// reach the database in one write, while load looks into the batch first. Library error strings
// become exceptions in ok. Sessions must be gone before the engine closes.
void ok(char* err, const char* what) {
    if (!err) return;
    std::string m = std::string("rocksdb ") + what + ": " + err;
    free(err);
    benchThrow(m);
}

// Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFF, 0 becomes
// 0x80000000 and 1 becomes 0x80000001.
inline uint32_t orderedKey(int32_t k) { return uint32_t(k) ^ 0x80000000u; }

// All kinds share one key space, so item 7 and blob 7 differ only in the first byte. Item 258 is
// 'i' 00 00 01 02, which sorts after 257.
struct Key {
    Key(char kind, uint32_t v) {
        b[0] = kind;
        bigEndian(v, b + 1);
    }
    char b[5];
};

class RocksSession : public Session {
public:
    // db and wo stay the engine's; ro and batch are the session's own. The 1 makes a second store
    // of a key replace the first in the batch's index.
    RocksSession(rocksdb_t* db, rocksdb_writeoptions_t* wo)
        : db(db), wo(wo), ro(rocksdb_readoptions_create()), batch(rocksdb_writebatch_wi_create(0, 1)) {}
    ~RocksSession() override {
        rocksdb_writebatch_wi_destroy(batch);
        rocksdb_readoptions_destroy(ro);
    }
    void refresh() override {}
    int32_t load(uint32_t i) override {
        Key k('i', i);
        if (!inBatch) {
            Pinned v(db, ro, k);
            return unpack(i, v.data, v.size);
        }
        // Inside a transaction: its own writes first, as the others read.
        char* err = nullptr;
        size_t size = 0;
        // This returns an allocated copy, not a pinned view, so it has to be freed on both ways
        // out, also when unpack throws.
        char* v = rocksdb_writebatch_wi_get_from_batch_and_db(batch, db, ro, k.b, sizeof k.b, &size, &err);
        ok(err, "get");
        if (!v) benchThrow("rocksdb: key missing");
        int32_t r;
        try {
            r = unpack(i, v, size);
        } catch (...) {
            rocksdb_free(v);
            throw;
        }
        rocksdb_free(v);
        return r;
    }
    // Reads the database and not the batch, which is enough because store never puts a 'k' entry
    // there.
    void find(uint32_t i) override {
        Pinned v(db, ro, Key('k', orderedKey(benchdata::intKey(i))));
        uint32_t id;
        if (v.size != 4) benchThrow("rocksdb: bad index entry");
        memcpy(&id, v.data, 4);
        if (id != i) benchThrow("rocksdb: index lookup of item " + std::to_string(i) + " missed");
    }
    void begin() override {
        // A failed commit throws before its own clear, so old writes may still be here.
        rocksdb_writebatch_wi_clear(batch);
        inBatch = true;
    }
    void store(uint32_t i, uint32_t version) override {
        char buf[sizeof(Packed) + 64];
        Key k('i', i);
        rocksdb_writebatch_wi_put(batch, k.b, sizeof k.b, buf, pack(i, version, buf));
    }
    void commit() override {
        char* err = nullptr;
        // Cleared before the write, so that load goes back to the database even if the write
        // fails.
        inBatch = false;
        rocksdb_write_writebatch_wi(db, wo, batch, &err);
        ok(err, "write");
        rocksdb_writebatch_wi_clear(batch);
    }
    void storeBlob(uint32_t key, const std::string& value) override {
        char* err = nullptr;
        Key k('b', key);
        rocksdb_put(db, wo, k.b, sizeof k.b, value.data(), value.size(), &err);
        ok(err, "put");
    }
    void loadBlob(uint32_t key, std::string& out) override {
        Pinned v(db, ro, Key('b', key));
        out.assign(v.data, v.size);
    }

private:
    // Owns one pinned slice. When the constructor throws, the destructor does not run, but then no
    // slice was obtained. A copy would destroy the same slice twice.
    struct Pinned {
        Pinned(rocksdb_t* db, rocksdb_readoptions_t* ro, const Key& k) {
            char* err = nullptr;
            slice = rocksdb_get_pinned(db, ro, k.b, sizeof k.b, &err);
            ok(err, "get");
            if (!slice) benchThrow("rocksdb: key missing");
            data = rocksdb_pinnableslice_value(slice, &size);
        }
        ~Pinned() { rocksdb_pinnableslice_destroy(slice); }
        Pinned(const Pinned&) = delete;
        Pinned& operator=(const Pinned&) = delete;
        rocksdb_pinnableslice_t* slice;
        const char* data;
        size_t size = 0;
    };
    rocksdb_t* db;
    rocksdb_writeoptions_t* wo;
    rocksdb_readoptions_t* ro;
    rocksdb_writebatch_wi_t* batch;
    bool inBatch = false;
};

class RocksEngine : public Engine {
public:
    ~RocksEngine() override { close(); }
    const char* name() const override { return "rocksdb"; }
    void open(const std::string& dir) override {
        options = rocksdb_options_create();
        rocksdb_options_set_create_if_missing(options, 1);
        table = rocksdb_block_based_options_create();
        cache = rocksdb_cache_create_lru(size_t(64) << 20);
        rocksdb_block_based_options_set_block_cache(table, cache);
        rocksdb_options_set_block_based_table_factory(options, table);
        wo = rocksdb_writeoptions_create();
        rocksdb_writeoptions_set_sync(wo, 1);
        char* err = nullptr;
        db = rocksdb_open(options, (dir + "/items.rocksdb").c_str(), &err);
        ok(err, "open");
    }
    // The database goes first, while the options and cache it was opened with still exist. The
    // null pointers make a second call, from the destructor, do nothing.
    void close() override {
        if (db) rocksdb_close(db);
        db = nullptr;
        if (wo) rocksdb_writeoptions_destroy(wo);
        wo = nullptr;
        if (options) rocksdb_options_destroy(options);
        options = nullptr;
        if (table) rocksdb_block_based_options_destroy(table);
        table = nullptr;
        if (cache) rocksdb_cache_destroy(cache);
        cache = nullptr;
    }
    void populate(uint32_t n, bool index) override {
        rocksdb_writebatch_t* b = rocksdb_writebatch_create();
        char buf[sizeof(Packed) + 64];
        for (uint32_t i = 0; i < n; i++) {
            Key k('i', i);
            rocksdb_writebatch_put(b, k.b, sizeof k.b, buf, pack(i, 0, buf));
            if (!index) continue;
            Key ik('k', orderedKey(benchdata::intKey(i)));
            // The id is stored in the machine's own byte order, as find copies it straight back;
            // only keys have to sort.
            rocksdb_writebatch_put(b, ik.b, sizeof ik.b, reinterpret_cast<const char*>(&i), 4);
        }
        char* err = nullptr;
        rocksdb_write(db, wo, b, &err);
        rocksdb_writebatch_destroy(b);
        ok(err, "write");
        rocksdb_flushoptions_t* fo = rocksdb_flushoptions_create();
        rocksdb_flushoptions_set_wait(fo, 1);
        // err is still null here, as ok would have thrown otherwise. With wait set, the call
        // returns once the flush is done.
        rocksdb_flush(db, fo, &err);
        rocksdb_flushoptions_destroy(fo);
        ok(err, "flush");
    }
    std::unique_ptr<Session> session() override { return std::make_unique<RocksSession>(db, wo); }
    std::string settings() const override {
        return "rocksdb 7.8 (C interface): write-ahead log, sync=true writes, 64 MiB block cache, the populated "
               "data flushed to table files";
    }

private:
    rocksdb_t* db = nullptr;
    rocksdb_options_t* options = nullptr;
    rocksdb_block_based_table_options_t* table = nullptr;
    rocksdb_cache_t* cache = nullptr;
    rocksdb_writeoptions_t* wo = nullptr;
};

}  // namespace

Engine* makeRocksdb() { return new RocksEngine; }

}  // namespace kv
