// A prepared SQLite statement and a plain execution, for the benchmark
// programs on SQLite; failures raise benchError with SQLite's message.
#pragma once

#include <cstdint>
#include <sqlite3.h>
#include <string>

#include "harness.h"

namespace benchsql {

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
            benchThrow(std::string("sqlite: ") + sqlite3_errmsg(db) + " in " + sql);
    }
    ~Statement() { sqlite3_finalize(st); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return st; }
    Statement& bind(int i, int64_t v) {
        sqlite3_bind_int64(st, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& s) {
        sqlite3_bind_text(st, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Steps once: true with a row; at the end the statement is reset.
    bool step() {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) return true;
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) benchThrow(std::string("sqlite step: ") + sqlite3_errmsg(sqlite3_db_handle(st)));
        return false;
    }
    // Runs a statement that returns no rows.
    void run() {
        if (step()) benchThrow("sqlite: unexpected row");
    }
    void reset() { sqlite3_reset(st); }
    int64_t integer(int col) const { return sqlite3_column_int64(st, col); }
    std::string text(int col) const {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        return std::string(p ? p : "", size_t(sqlite3_column_bytes(st, col)));
    }

private:
    sqlite3_stmt* st = nullptr;
};

inline void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string m = std::string("sqlite: ") + (err ? err : "?") + " in " + sql;
        sqlite3_free(err);
        benchThrow(m);
    }
}

}  // namespace benchsql
