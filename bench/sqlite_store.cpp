// The workloads on SQLite: WAL journal, synchronous=FULL, a 64 MiB cache,
// prepared statements, reads inside one read transaction.
#include <cstring>
#include <sqlite3.h>
#include <unistd.h>

#include "workload.h"

namespace {

// Owns one prepared statement. It must be destroyed before the connection is closed, which holds
// here because the workload methods keep their statements as locals.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        // When preparing fails SQLite leaves st null, so throwing from the constructor leaks
        // nothing even though the destructor does not run.
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            benchFail(std::string("sqlite: ") + sqlite3_errmsg(db) + " in " + sql);
        }
    }
    ~Statement() { sqlite3_finalize(st); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return st; }
    // Steps once; true when a row is there.
    bool step() {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) benchFail(std::string("sqlite step: ") + sqlite3_errmsg(sqlite3_db_handle(st)));
        return false;
    }
    // Needed before the next bind, which SQLite refuses on a statement that is still active. Bound
    // values survive a reset, so each parameter is bound again for each row. The result can be
    // ignored because step has already raised the error.
    void reset() { sqlite3_reset(st); }

private:
    sqlite3_stmt* st = nullptr;
};

class SqliteStore : public dbBenchStore {
public:
    const char* name() const override { return "sqlite"; }

    void open(const std::string& dir, const char* file, bool fresh) override {
        std::string path = dir + "/" + file + ".sqlite";
        if (fresh) {
            // The side files go too: a leftover WAL must not be paired with a new database of the
            // same name.
            unlink(path.c_str());
            unlink((path + "-wal").c_str());
            unlink((path + "-shm").c_str());
        }
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) benchFail("sqlite: cannot open " + path);
        exec("PRAGMA journal_mode=WAL");
        // This setting and the cache size belong to the connection, so they are repeated at each
        // open, also when the file already exists.
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA cache_size=-65536");  // KiB: 64 MiB
        exec("CREATE TABLE IF NOT EXISTS item(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s BLOB, next INTEGER)");
    }
    void close() override {
        // Closing the last connection normally copies the WAL into the database file. runWorkloads
        // calls this outside its timers, so that work is not part of a step.
        if (db) sqlite3_close(db);
        db = nullptr;
    }

    // One transaction around the loop means one durable commit instead of n.
    void storeItems(uint32_t n) override {
        exec("BEGIN");
        Statement ins(db, "INSERT INTO item VALUES(?,?,?,?,?)");
        char s[64];
        for (uint32_t i = 0; i < n; i++) insertItem(ins, i, s);
        exec("COMMIT");
    }

    uint64_t loadItems(const std::vector<uint32_t>& order) override {
        exec("BEGIN");
        Statement sel(db, "SELECT i, r, s, next FROM item WHERE id=?");
        uint64_t sum = 0;
        for (uint32_t i : order) {
            sqlite3_bind_int64(sel.get(), 1, i);
            if (!sel.step()) benchFail("sqlite: item missing");
            int32_t iv = sqlite3_column_int(sel.get(), 0);
            double rv = sqlite3_column_double(sel.get(), 1);
            // SQLite returns a null pointer for an empty blob, hence the test of len before s[0].
            // The pointer is valid only until the statement is stepped or reset, so the sum is
            // taken before reset.
            const char* s = static_cast<const char*>(sqlite3_column_blob(sel.get(), 2));
            uint32_t len = uint32_t(sqlite3_column_bytes(sel.get(), 2));
            bool ref = sqlite3_column_type(sel.get(), 3) != SQLITE_NULL;
            sum += benchdata::loadSum(iv, rv, len, len ? s[0] : 0, ref);
            sel.reset();
        }
        exec("COMMIT");
        return sum;
    }

    void insertIntKeys(uint32_t n) override {
        // Runs before BEGIN and so commits by itself, within the timed step. INTEGER PRIMARY KEY
        // makes k the rowid, so the table's own tree serves as the index. There is no IF NOT
        // EXISTS: a second call on the same file fails.
        exec("CREATE TABLE ikey(k INTEGER PRIMARY KEY, obj INTEGER)");
        exec("BEGIN");
        Statement ins(db, "INSERT INTO ikey VALUES(?,?)");
        for (uint32_t i = 0; i < n; i++) {
            sqlite3_bind_int64(ins.get(), 1, benchdata::intKey(i));
            sqlite3_bind_int64(ins.get(), 2, i);
            ins.step();
            ins.reset();
        }
        exec("COMMIT");
    }
    uint64_t lookupIntKeys(const std::vector<uint32_t>& order) override {
        exec("BEGIN");
        Statement sel(db, "SELECT obj FROM ikey WHERE k=?");
        uint64_t hits = 0;
        for (uint32_t i : order) {
            sqlite3_bind_int64(sel.get(), 1, benchdata::intKey(i));
            // A hit needs both the row and the right value, so a wrong obj lowers the count and
            // the caller's comparison with n fails.
            if (sel.step() && sqlite3_column_int64(sel.get(), 0) == i) hits++;
            sel.reset();
        }
        exec("COMMIT");
        return hits;
    }
    uint64_t scanIntKeys() override {
        exec("BEGIN");
        Statement sel(db, "SELECT k, obj FROM ikey ORDER BY k");
        uint64_t count = 0;
        int64_t last = INT64_MIN;
        while (sel.step()) {
            int64_t k = sqlite3_column_int64(sel.get(), 0);
            // The comparison is strict, so a repeated key fails as well as a descending one.
            if (k <= last) benchFail("sqlite: scan out of order");
            last = k;
            count++;
        }
        exec("COMMIT");
        return count;
    }

    void insertStringKeys(uint32_t n) override {
        // WITHOUT ROWID keeps the rows in the primary key's own tree, so an insert updates one
        // tree, not a table and a separate index.
        exec("CREATE TABLE skey(k BLOB PRIMARY KEY, obj INTEGER) WITHOUT ROWID");
        exec("BEGIN");
        Statement ins(db, "INSERT INTO skey VALUES(?,?)");
        char k[benchdata::stringKeyLength];
        for (uint32_t i = 0; i < n; i++) {
            benchdata::stringKey(i, k);
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so k must not change
            // until the step is done; the next key is written only after reset.
            sqlite3_bind_blob(ins.get(), 1, k, int(sizeof k), SQLITE_STATIC);
            sqlite3_bind_int64(ins.get(), 2, i);
            ins.step();
            ins.reset();
        }
        exec("COMMIT");
    }
    uint64_t lookupStringKeys(const std::vector<uint32_t>& order) override {
        exec("BEGIN");
        Statement sel(db, "SELECT obj FROM skey WHERE k=?");
        uint64_t hits = 0;
        char k[benchdata::stringKeyLength];
        for (uint32_t i : order) {
            benchdata::stringKey(i, k);
            sqlite3_bind_blob(sel.get(), 1, k, int(sizeof k), SQLITE_STATIC);
            if (sel.step() && sqlite3_column_int64(sel.get(), 0) == i) hits++;
            sel.reset();
        }
        exec("COMMIT");
        return hits;
    }

    // Without BEGIN each insert commits when its step finishes. Ids start at 0, so the file must
    // hold no items yet or the primary key clashes.
    void smallTransactions(uint32_t count) override {
        Statement ins(db, "INSERT INTO item VALUES(?,?,?,?,?)");
        char s[64];
        for (uint32_t i = 0; i < count; i++) insertItem(ins, i, s);  // each its own transaction
    }

private:
    void insertItem(Statement& ins, uint32_t i, char* s) {
        benchdata::fillString(i, s);
        sqlite3_stmt* st = ins.get();
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_int(st, 2, benchdata::intField(i));
        sqlite3_bind_double(st, 3, benchdata::realField(i));
        sqlite3_bind_blob(st, 4, s, int(benchdata::stringLength(i)), SQLITE_STATIC);
        // Item 5 with a reference gets next = 4, and one without gets NULL, which loadItems reads
        // back as ref = false. hasRef(0) must be false, as i - 1 would wrap around.
        if (benchdata::hasRef(i)) sqlite3_bind_int64(st, 5, i - 1);
        else sqlite3_bind_null(st, 5);
        ins.step();
        ins.reset();
    }
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            // The message is copied before err is freed, because benchFail throws and nothing
            // after it runs.
            std::string msg = std::string("sqlite: ") + (err ? err : "?") + " in " + sql;
            sqlite3_free(err);
            benchFail(msg);
        }
    }

    sqlite3* db = nullptr;
};

}  // namespace

// The caller takes ownership of the new store.
dbBenchStore* makeSqliteStore() { return new SqliteStore; }
