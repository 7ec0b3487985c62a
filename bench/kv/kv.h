// Items of the main benchmark (an int, a real, a 16-64 byte string and a
// reference; workload.h) on this engine and on key-value peers, for the
// programs that measure readers in parallel and durable commits. Every
// engine offers the same few calls; a session is what one thread (or one
// process) reads and writes through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace kv {

// Item i at version v: the int field is intField(i) + v; the other fields
// are those of the main benchmark. A load checks that the fields belong to
// item i and returns the int field.
int32_t itemInt(uint32_t i, uint32_t version);
// Checks a loaded item's fields other than the int (which changes).
void checkItem(uint32_t i, double real, uint32_t stringLength, char firstChar);

class Session {
public:
    virtual ~Session() = default;
    // Moves this reader to the latest commit (a new read transaction).
    virtual void refresh() = 0;
    // Item i by its id, every field decoded and checked; returns its int.
    virtual int32_t load(uint32_t i) = 0;
    // The item the int index holds under intKey(i) (its id), checked to
    // be i.
    virtual void find(uint32_t i) = 0;

    // Writing (one writer at a time): a transaction of stores of items (new
    // or replaced), made durable by commit.
    virtual void begin() = 0;
    virtual void store(uint32_t i, uint32_t version) = 0;
    virtual void commit() = 0;
    // Large values under their own keys, each stored in a durable
    // transaction of its own; a load copies the value into out, as a host
    // takes it into a value of its own.
    virtual void storeBlob(uint32_t key, const std::string& value) = 0;
    virtual void loadBlob(uint32_t key, std::string& out) = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    // Opens the database in dir (creating it), in this process.
    virtual void open(const std::string& dir) = 0;
    // The open of a reader process beside another process that has the
    // database open for writing.
    virtual void openReader(const std::string& dir) { open(dir); }
    virtual void close() = 0;
    // Items 0..n-1, with the int index when index is set, committed; the
    // database then holds them where a reopened one would find them.
    virtual void populate(uint32_t n, bool index) = 0;
    // A session of its own for one thread (or one process after a fork,
    // once the engine was opened there). Fails with benchError when the
    // engine cannot give one here (this engine beside another process's
    // writer, for one).
    virtual std::unique_ptr<Session> session() = 0;
    // How the engine makes a commit durable (the report's settings line).
    virtual std::string settings() const = 0;
};

// The engines this build has: vilnor, sqlite, lmdb, and rocksdb and
// wiredtiger when their libraries were found.
std::vector<std::string> known();
Engine* make(const std::string& name, unsigned poolMiB);

Engine* makeVilnor(unsigned poolMiB);
Engine* makeSqlite();
Engine* makeLmdb();
Engine* makeRocksdb();
Engine* makeWiredtiger();

// The packed form the key-value peers store: int, real, reference (0 for
// none, else id + 1), then the string bytes.
struct Packed {
    int32_t iv;
    double rv;
    uint32_t ref;
} __attribute__((packed));
// Fills buf (at least sizeof(Packed) + 64 bytes); returns the length.
size_t pack(uint32_t i, uint32_t version, char* buf);
// Checks a packed item and returns its int.
int32_t unpack(uint32_t i, const void* data, size_t size);
// Keys that sort as the ids do under a byte-wise comparison.
inline void bigEndian(uint32_t v, char* out) {
    out[0] = char(v >> 24);
    out[1] = char(v >> 16);
    out[2] = char(v >> 8);
    out[3] = char(v);
}

}  // namespace kv
