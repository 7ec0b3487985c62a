/*
 * Defines what an item looks like on the key-value engines and picks an engine by name. pack
 * writes the fixed header and then the string bytes; unpack reverses it, has checkItem compare the
 * fields with those computed from the id, and returns the int. Names listed by known must be
 * accepted by make under the same build flags.
 */
#include "kv.h"

#include <cstring>

#include "workload.h"

namespace kv {

// The sum is unsigned so that a large version wraps around instead of overflowing a signed int.
int32_t itemInt(uint32_t i, uint32_t version) { return int32_t(uint32_t(benchdata::intField(i)) + version); }

void checkItem(uint32_t i, double real, uint32_t stringLength, char firstChar) {
    char s[64];
    benchdata::fillString(i, s);
    if (real != benchdata::realField(i) || stringLength != benchdata::stringLength(i) || firstChar != s[0]) {
        benchThrow("item " + std::to_string(i) + " read back with the fields of another item");
    }
}

size_t pack(uint32_t i, uint32_t version, char* buf) {
    Packed h{itemInt(i, version), benchdata::realField(i), benchdata::hasRef(i) ? i : 0};
    memcpy(buf, &h, sizeof h);
    benchdata::fillString(i, buf + sizeof h);
    return sizeof h + benchdata::stringLength(i);
}

int32_t unpack(uint32_t i, const void* data, size_t size) {
    if (size < sizeof(Packed)) benchThrow("item " + std::to_string(i) + " too short");
    Packed h;
    memcpy(&h, data, sizeof h);
    const char* s = static_cast<const char*>(data) + sizeof h;
    uint32_t len = uint32_t(size - sizeof h);
    // An item without string bytes passes 0, so nothing is read past the data.
    checkItem(i, h.rv, len, len ? s[0] : 0);
    return h.iv;
}

std::vector<std::string> known() {
    std::vector<std::string> k{"vilnor", "sqlite", "lmdb"};
#ifdef VILNOR_BENCH_ROCKSDB
    k.push_back("rocksdb");
#endif
#ifdef VILNOR_BENCH_WIREDTIGER
    k.push_back("wiredtiger");
#endif
    return k;
}

// The caller owns the result.
Engine* make(const std::string& name, unsigned poolMiB) {
    if (name == "vilnor") return makeVilnor(poolMiB);
    if (name == "sqlite") return makeSqlite();
    if (name == "lmdb") return makeLmdb();
#ifdef VILNOR_BENCH_ROCKSDB
    if (name == "rocksdb") return makeRocksdb();
#endif
#ifdef VILNOR_BENCH_WIREDTIGER
    if (name == "wiredtiger") return makeWiredtiger();
#endif
    benchThrow("engine " + name + " is not in this build");
}

}  // namespace kv
