// The items on SQLite: a rowid table and a table for the int index, WAL
// with synchronous=FULL, a 64 MiB cache; a session is a connection of its
// own, its reads in a read transaction that refresh ends and begins anew.
#include <cstring>
#include <sqlite3.h>

#include "kv.h"
#include "sqlitekit.h"
#include "workload.h"

namespace kv {
namespace {

using benchsql::exec;
using benchsql::Statement;

// Runs the item, index and blob operations through SQL on one SQLite file. The engine's own
// connection creates and fills the tables; each session opens another connection to the same path
// and keeps its statements prepared. The first read of a session begins a transaction that later
// reads share until refresh, begin or storeBlob ends it, so they see one state. Between begin and
// commit, reads run in the write transaction and see its rows.
void configure(sqlite3* db);

sqlite3* connect(const std::string& path, bool configured) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // A failed open may still leave a handle, which holds the message and has to be closed, so
        // the text is copied out first.
        std::string m = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        benchThrow("sqlite: cannot open " + path + ": " + m);
    }
    // Waits up to ten seconds for a lock. It is set before configure, as the switch to WAL can
    // itself need one.
    sqlite3_busy_timeout(db, 10000);
    if (configured) configure(db);
    return db;
}

// synchronous and cache_size hold only for one connection, so each new one sets them again; WAL
// mode stays with the file.
void configure(sqlite3* db) {
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=FULL");
    // A negative size counts KiB: 65536 KiB is 64 MiB.
    exec(db, "PRAGMA cache_size=-65536");
}

class SqliteSession : public Session {
public:
    explicit SqliteSession(const std::string& path)
        : db(connect(path, true)),
          get(db, "SELECT i, r, s FROM item WHERE id=?"),
          lookup(db, "SELECT obj FROM ikey WHERE k=?"),
          put(db, "INSERT OR REPLACE INTO item VALUES(?,?,?,?,?)"),
          putBlob(db, "INSERT OR REPLACE INTO blob VALUES(?,?)"),
          getBlob(db, "SELECT v FROM blob WHERE k=?") {}
    ~SqliteSession() override {
        // An open transaction is dropped, not committed.
        if (inRead || inWrite) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // Closed once the statements (members, finalised after this) are.
        sqlite3_close_v2(db);
    }
    void refresh() override {
        if (inRead) exec(db, "COMMIT");
        inRead = false;
    }
    int32_t load(uint32_t i) override {
        reading();
        sqlite3_stmt* s = get.get();
        sqlite3_bind_int64(s, 1, i);
        if (!get.step()) benchThrow("sqlite: item " + std::to_string(i) + " missing");
        int32_t iv = sqlite3_column_int(s, 0);
        double rv = sqlite3_column_double(s, 1);
        const char* str = static_cast<const char*>(sqlite3_column_blob(s, 2));
        uint32_t len = uint32_t(sqlite3_column_bytes(s, 2));
        // str points into the statement's row, so it is used before the reset. An empty blob comes
        // back as a null pointer, hence the test of len.
        checkItem(i, rv, len, len ? str[0] : 0);
        get.reset();
        return iv;
    }
    void find(uint32_t i) override {
        reading();
        sqlite3_stmt* s = lookup.get();
        sqlite3_bind_int64(s, 1, benchdata::intKey(i));
        // The answer is kept and the statement reset before the throw, so a miss leaves it ready
        // for the next lookup.
        bool hit = lookup.step() && sqlite3_column_int64(s, 0) == i;
        lookup.reset();
        if (!hit) benchThrow("sqlite: index lookup of item " + std::to_string(i) + " missed");
    }
    void begin() override {
        refresh();
        // IMMEDIATE takes the write lock at once, where the busy timeout applies; a read
        // transaction that turned to writing later could fail because its snapshot is out of date.
        exec(db, "BEGIN IMMEDIATE");
        inWrite = true;
    }
    void store(uint32_t i, uint32_t version) override {
        char s[64];
        benchdata::fillString(i, s);
        sqlite3_stmt* st = put.get();
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_int(st, 2, itemInt(i, version));
        sqlite3_bind_double(st, 3, benchdata::realField(i));
        // SQLITE_STATIC keeps only the pointer, so s must live until the step is done; the next
        // store binds its own buffer before it steps.
        sqlite3_bind_blob(st, 4, s, int(benchdata::stringLength(i)), SQLITE_STATIC);
        // hasRef must be false for item 0, where i - 1 would wrap round.
        if (benchdata::hasRef(i)) sqlite3_bind_int64(st, 5, i - 1);
        else sqlite3_bind_null(st, 5);
        if (put.step()) benchThrow("sqlite: insert gave a row");
        put.reset();
    }
    void commit() override {
        exec(db, "COMMIT");
        inWrite = false;
    }
    void storeBlob(uint32_t key, const std::string& value) override {
        // Left in an open read transaction, the insert would stay uncommitted until refresh.
        // Outside a transaction it commits by itself.
        refresh();
        sqlite3_stmt* st = putBlob.get();
        sqlite3_bind_int64(st, 1, key);
        sqlite3_bind_blob(st, 2, value.data(), int(value.size()), SQLITE_STATIC);
        if (putBlob.step()) benchThrow("sqlite: insert gave a row");
        putBlob.reset();
    }
    void loadBlob(uint32_t key, std::string& out) override {
        reading();
        sqlite3_stmt* st = getBlob.get();
        sqlite3_bind_int64(st, 1, key);
        if (!getBlob.step()) benchThrow("sqlite: blob missing");
        out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), size_t(sqlite3_column_bytes(st, 0)));
        getBlob.reset();
    }

private:
    void reading() {
        if (inRead || inWrite) return;
        exec(db, "BEGIN");
        inRead = true;
    }
    sqlite3* db;
    // Declared after db, because members are initialised in this order and the statements are
    // prepared on db.
    Statement get, lookup, put, putBlob, getBlob;
    bool inRead = false, inWrite = false;
};

class SqliteEngine : public Engine {
public:
    ~SqliteEngine() override { close(); }
    const char* name() const override { return "sqlite"; }
    void open(const std::string& dir) override {
        path = dir + "/items.sqlite";
        db = connect(path, true);
        exec(db, "CREATE TABLE IF NOT EXISTS item(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s BLOB, next INTEGER)");
        exec(db, "CREATE TABLE IF NOT EXISTS ikey(k INTEGER PRIMARY KEY, obj INTEGER)");
        exec(db, "CREATE TABLE IF NOT EXISTS blob(k INTEGER PRIMARY KEY, v BLOB)");
    }
    void close() override {
        if (db) sqlite3_close(db);
        db = nullptr;
    }
    void populate(uint32_t n, bool index) override {
        // One transaction for all rows, so the inserts do not each pay for a commit and its flush.
        exec(db, "BEGIN");
        {
            Statement ins(db, "INSERT INTO item VALUES(?,?,?,?,?)");
            Statement key(db, "INSERT INTO ikey VALUES(?,?)");
            char s[64];
            for (uint32_t i = 0; i < n; i++) {
                benchdata::fillString(i, s);
                sqlite3_stmt* st = ins.get();
                sqlite3_bind_int64(st, 1, i);
                sqlite3_bind_int(st, 2, itemInt(i, 0));
                sqlite3_bind_double(st, 3, benchdata::realField(i));
                sqlite3_bind_blob(st, 4, s, int(benchdata::stringLength(i)), SQLITE_STATIC);
                if (benchdata::hasRef(i)) sqlite3_bind_int64(st, 5, i - 1);
                else sqlite3_bind_null(st, 5);
                ins.step();
                if (!index) continue;
                sqlite3_bind_int64(key.get(), 1, benchdata::intKey(i));
                sqlite3_bind_int64(key.get(), 2, i);
                key.step();
            }
        }
        // The statements are finalised by the end of their scope. The checkpoint has to come after
        // this commit, as it cannot run inside a transaction.
        exec(db, "COMMIT");
        // The rows in the database file, not only in the log.
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // open must have run, as it sets the path; the engine's own connection is not shared.
    std::unique_ptr<Session> session() override { return std::make_unique<SqliteSession>(path); }
    std::string settings() const override {
        return std::string("sqlite ") + sqlite3_libversion() +
               ": WAL, synchronous=FULL, 64 MiB cache, a connection a session, prepared statements, no memory "
               "statistics";
    }

private:
    std::string path;
    sqlite3* db = nullptr;
};

}  // namespace

// SQLite takes this setting only before it is initialised, so the static applies it once, at the
// first call and before the new engine opens a connection.
Engine* makeSqlite() {
    // Without the library's memory statistics, which take a global mutex on
    // every allocation and so serialise the threads of one process.
    static bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
    return new SqliteEngine;
}

}  // namespace kv
