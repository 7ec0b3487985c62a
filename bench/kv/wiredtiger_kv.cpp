// The items on WiredTiger: tables of raw keys (the id in big-endian order)
// and values, the log enabled with an fsync at every commit, a 64 MiB
// cache; the populated data checkpointed into the tables. A session is one
// WiredTiger session with its cursors; reads run in a snapshot transaction
// that refresh ends.
#include <cstring>
#include <sys/stat.h>
#include <wiredtiger.h>

#include "kv.h"
#include "workload.h"

namespace kv {
namespace {

// Keeps items, the integer index and blobs in three WiredTiger tables behind one connection. The
// engine opens the connection, creates the tables and loads them; each session has a WiredTiger
// session of its own with a cursor on each table. Reads share a snapshot transaction that get
// starts when none is open and that refresh, begin or storeBlob ends; after begin they run in the
// write transaction. Sessions must be destroyed before the engine closes the connection.
void ok(int rc, const char* what) {
    if (rc != 0) benchThrow(std::string("wiredtiger ") + what + ": " + wiredtiger_strerror(rc));
}

// The lowest int32 becomes 0 and the highest 0xFFFFFFFF, so the big-endian bytes sort as the
// signed keys do.
inline uint32_t orderedKey(int32_t k) { return uint32_t(k) ^ 0x80000000u; }

// item points into the object's own b, so an Item must outlive the cursor call that uses it, and a
// copy would still point at the first one.
class Item {
public:
    explicit Item(uint32_t v) {
        bigEndian(v, b);
        item.data = b;
        item.size = 4;
    }
    WT_ITEM* get() { return &item; }

private:
    char b[4];
    WT_ITEM item{};
};

class WtSession : public Session {
public:
    explicit WtSession(WT_CONNECTION* conn) {
        ok(conn->open_session(conn, nullptr, nullptr, &s), "open_session");
        ok(s->open_cursor(s, "table:item", nullptr, nullptr, &items), "cursor item");
        ok(s->open_cursor(s, "table:ikey", nullptr, nullptr, &keys), "cursor ikey");
        ok(s->open_cursor(s, "table:blob", nullptr, nullptr, &blobs), "cursor blob");
    }
    // Closing the session also closes its cursors and rolls back an open transaction.
    ~WtSession() override { s->close(s, nullptr); }
    void refresh() override {
        if (inRead) ok(s->commit_transaction(s, nullptr), "end read");
        inRead = false;
    }
    int32_t load(uint32_t i) override {
        WT_ITEM v = get(items, i);
        return unpack(i, v.data, v.size);
    }
    void find(uint32_t i) override {
        WT_ITEM v = get(keys, orderedKey(benchdata::intKey(i)));
        uint32_t id;
        if (v.size != 4) benchThrow("wiredtiger: bad index entry");
        memcpy(&id, v.data, 4);
        if (id != i) benchThrow("wiredtiger: index lookup of item " + std::to_string(i) + " missed");
    }
    void begin() override {
        // A WiredTiger session runs one transaction at a time, so the read one has to end first.
        refresh();
        ok(s->begin_transaction(s, nullptr), "begin");
        inWrite = true;
    }
    void store(uint32_t i, uint32_t version) override {
        char buf[sizeof(Packed) + 64];
        Item k(i);
        WT_ITEM v{};
        v.data = buf;
        v.size = pack(i, version, buf);
        items->set_key(items, k.get());
        items->set_value(items, &v);
        // Cursors overwrite by default, so insert also replaces an item that exists.
        ok(items->insert(items), "insert");
    }
    void commit() override {
        // Cleared first, because a commit that fails rolls the transaction back: either way none
        // is left open.
        inWrite = false;
        ok(s->commit_transaction(s, nullptr), "commit");
    }
    void storeBlob(uint32_t key, const std::string& value) override {
        // Runs in a transaction of its own, so it must not be called between begin and commit.
        begin();
        Item k(key);
        WT_ITEM v{};
        v.data = value.data();
        v.size = value.size();
        blobs->set_key(blobs, k.get());
        blobs->set_value(blobs, &v);
        ok(blobs->insert(blobs), "insert blob");
        commit();
    }
    void loadBlob(uint32_t key, std::string& out) override {
        WT_ITEM v = get(blobs, key);
        out.assign(static_cast<const char*>(v.data), v.size);
        // Lets go of the cursor's position, and only after the copy, as the value is not valid
        // past the reset.
        blobs->reset(blobs);
    }

private:
    // The value under key; valid until the cursor moves or is reset.
    WT_ITEM get(WT_CURSOR* c, uint32_t key) {
        if (!inRead && !inWrite) {
            ok(s->begin_transaction(s, "isolation=snapshot"), "begin read");
            inRead = true;
        }
        Item k(key);
        c->set_key(c, k.get());
        // search matches exactly; a missing key returns WT_NOTFOUND, which ok turns into an
        // exception.
        ok(c->search(c), "search");
        WT_ITEM v{};
        ok(c->get_value(c, &v), "get_value");
        return v;
    }

    WT_SESSION* s = nullptr;
    WT_CURSOR *items = nullptr, *keys = nullptr, *blobs = nullptr;
    bool inRead = false, inWrite = false;
};

class WtEngine : public Engine {
public:
    ~WtEngine() override { close(); }
    const char* name() const override { return "wiredtiger"; }
    void open(const std::string& dir) override {
        std::string home = dir + "/items.wt";
        // The result is not tested: the directory may exist already, and if it could not be made
        // the open below fails.
        mkdir(home.c_str(), 0755);
        ok(wiredtiger_open(home.c_str(), nullptr,
                           "create,cache_size=64MB,session_max=512,log=(enabled=true),"
                           "transaction_sync=(enabled=true,method=fsync)",
                           &conn),
           "open");
        WT_SESSION* s;
        ok(conn->open_session(conn, nullptr, nullptr, &s), "open_session");
        // A table that exists with this format is left as it is. The u formats are raw bytes,
        // compared byte by byte, hence the big-endian keys.
        for (const char* t : {"table:item", "table:ikey", "table:blob"})
            ok(s->create(s, t, "key_format=u,value_format=u"), "create");
        s->close(s, nullptr);
    }
    void close() override {
        if (conn) conn->close(conn, nullptr);
        conn = nullptr;
    }
    void populate(uint32_t n, bool index) override {
        WT_SESSION* s;
        ok(conn->open_session(conn, nullptr, nullptr, &s), "open_session");
        WT_CURSOR *items, *keys;
        ok(s->open_cursor(s, "table:item", nullptr, nullptr, &items), "cursor item");
        ok(s->open_cursor(s, "table:ikey", nullptr, nullptr, &keys), "cursor ikey");
        char buf[sizeof(Packed) + 64];
        // In transactions of 10000 items: one would outgrow the cache.
        for (uint32_t i = 0; i < n; i++) {
            // With 25000 items, commits fall at 10000 and 20000, and the last 5000 wait for the
            // one after the loop. As the test stands at the top, every insert finds a transaction
            // open.
            if (i % 10000 == 0) {
                if (i) ok(s->commit_transaction(s, nullptr), "commit");
                ok(s->begin_transaction(s, nullptr), "begin");
            }
            Item k(i);
            WT_ITEM v{};
            v.data = buf;
            v.size = pack(i, 0, buf);
            items->set_key(items, k.get());
            items->set_value(items, &v);
            ok(items->insert(items), "insert");
            if (!index) continue;
            Item ik(orderedKey(benchdata::intKey(i)));
            WT_ITEM iv{};
            // The value is the id in the machine's own byte order, as find copies it back.
            iv.data = &i;
            iv.size = 4;
            keys->set_key(keys, ik.get());
            keys->set_value(keys, &iv);
            ok(keys->insert(keys), "insert key");
        }
        // With n of 0 no transaction was begun, so there is none to commit.
        if (n) ok(s->commit_transaction(s, nullptr), "commit");
        items->close(items);
        keys->close(keys);
        // Has to follow the last commit, as a checkpoint cannot run inside a transaction.
        ok(s->checkpoint(s, nullptr), "checkpoint");
        s->close(s, nullptr);
    }
    std::unique_ptr<Session> session() override { return std::make_unique<WtSession>(conn); }
    std::string settings() const override {
        return std::string(wiredtiger_version(nullptr, nullptr, nullptr)) +
               ": log enabled, transaction_sync=fsync, 64 MiB cache, a session with its cursors per thread";
    }

private:
    WT_CONNECTION* conn = nullptr;
};

}  // namespace

Engine* makeWiredtiger() { return new WtEngine; }

}  // namespace kv
