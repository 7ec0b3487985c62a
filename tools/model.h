// Stored objects decoded into plain values, for the vilnor command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/database.h"

// Values nest as deeply as the engine stores them (tens of thousands of
// levels fit in one record), so a value is never copied, and it is taken
// apart without recursion when it goes.
struct Value {
    int type = 0;
    int64_t integer = 0;  // ref oid, bool byte, int, long
    double real = 0;
    std::string bytes;            // string payload
    std::vector<Value> children;  // array elements; map keys and values alternating

    Value() = default;
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();
};

struct Field {
    std::string name;
    Value value;
};

struct Object {
    oid_t oid = 0;
    uint32_t kind = 0;  // classOid word: 1 descriptor, 2 index record, else descriptor oid
    std::string className;
    std::vector<Field> fields;
    uint32_t size = 0;
    std::string problem;  // non-empty when the record does not decode
};

struct IndexInfo {
    oid_t oid = 0;
    oid_t root = 0;
    uint32_t height = 0;
    int keyType = 0;
    bool unique = false;
};

// Opens a database for reading only; a file that was not closed cleanly is
// inspected at its committed state. Null after printing the reason.
std::unique_ptr<dbDatabase> openForReading(const char* path);
std::unique_ptr<dbDatabase> openForWriting(const char* path);
// How long the opens above wait for a lock another process holds.
void setLockWait(unsigned milliseconds);
// The message of the engine's last report to the command, or null.
const char* lastReportedError();

// The files a database is kept in: the file itself, or the segments its
// configuration (@CONFIG) lists, each with the byte where its data begins.
// Empty when the configuration cannot be read.
struct DatabaseFile {
    std::string name;
    uint64_t offset = 0;
};
std::vector<DatabaseFile> databaseFiles(const char* path);
// True when any of those files holds bytes of a database (is not empty).
bool holdsData(const char* path);
// Why there is no database at path (the file, or a configuration or its
// first segment, does not exist), as the system says it; empty when there is.
std::string missingDatabase(const char* path);
// The file or the segments of a database as one image, read-only, without
// opening the database; null when they cannot be opened.
std::unique_ptr<dbFile> openImage(const char* path);

// What an oid is in the working index of an open database.
enum class EntryKind { unused, free, empty, page, record };
EntryKind entryKind(dbDatabase& db, oid_t oid, offs_t& entry);

// Decodes the record of oid (an application object, a descriptor or an
// index record). False when the oid holds no record.
bool loadObject(dbDatabase& db, oid_t oid, Object& out);
bool loadIndexInfo(dbDatabase& db, oid_t oid, IndexInfo& out);

// Every reference held by a value, at any depth.
void collectRefs(const Value& v, std::vector<oid_t>& out);

const char* typeName(int type);
