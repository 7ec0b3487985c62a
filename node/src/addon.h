// The native half of the Node.js package: a thin layer over the engine's C
// interface. JavaScript (index.js) turns values into a flat byte stream and
// back; this layer walks that stream into the engine's store calls, walks
// the engine's load calls into the same stream, converts index keys and
// keeps the weak table that gives one wrapper per oid.
//
// The stream, little-endian, one item after the other:
//   tag 0 reference u32 oid      tag 1 bool u8          tag 2 int i32
//   tag 3 long i64               tag 4 real f64
//   tag 5 string u32 length, bytes (valid UTF-8 when loaded)
//   tag 6 array u32 count        tag 7 map u32 count (then key, value pairs)
//   tag 8 string that is not valid UTF-8 (loads only), as tag 5
//   tag 16 field: a name, then the field's value
// A stored record begins with its class name (u32 length, bytes, NUL); a
// field's name is the same (stores) or a name reference (loads): u32 id,
// with the top bit set the first time the id is sent, followed by u32
// length and the bytes.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vilnor.h"
#include "vilnorbind.h"

namespace vnode {

constexpr uint8_t tagNotUtf8 = 8;
constexpr uint8_t tagField = 16;
constexpr uint32_t newNameBit = 0x80000000u;

// ---- errors ------------------------------------------------------------------

// The engine reports through a handler without a context, on the thread of
// the failing call; the first report of a call waits here until it returns.
struct EngineReport {
    int errorClass = 0;
    const char* message = nullptr;
};
extern thread_local EngineReport lastReport;
void onEngineError(int errorClass, const char* message);
void onEngineErrorWithContext(void* context, int errorClass, const char* message);
inline void clearReport() { lastReport.errorClass = 0; }

// Throws the VilnorError of the class (made by index.js), with the
// engine's detail when it has one; returns null.
napi_value throwError(napi_env env, int errorClass, const char* message, const char* detail = nullptr);
// Throws the report of the last engine call, if there was one.
bool throwReport(napi_env env);
// A failed engine call: its report, or this error when it reported nothing.
napi_value throwFailure(napi_env env, int errorClass, const char* message);
napi_value throwType(napi_env env, const char* message);
napi_value throwRange(napi_env env, const char* message);

// ---- a database -------------------------------------------------------------

// An engine iterator with the bounds it reads (string bounds must stay
// where they are while it lives).
struct Iter {
    vilnor_iterator_t it = nullptr;
    int keyType = 0;
    std::string low, high;
    Iter() = default;
    Iter(const Iter&) = delete;
    Iter& operator=(const Iter&) = delete;
    ~Iter() {
        if (it) vilnor_free_index_iterator(it);
    }
};

struct Db {
    vilnor_db_t handle = nullptr;  // null once closed
    napi_env env = nullptr;
    // oid -> the JavaScript wrapper of it, held weakly.
    std::unordered_map<vilnor_oid_t, napi_ref> live;
    size_t sweepAt = 4096;
    // Oids known to name something other than an index (one bit each).
    std::vector<uint64_t> plainOids;
    // Class and field names the engine handed out -> the id sent for them.
    std::unordered_map<const char*, uint32_t> names;
    uint32_t nextName = 0;
    std::vector<uint8_t> spill;  // a load too large for the caller's buffer
    // The buffers of the one-call loads, grown when a record needs more.
    static constexpr size_t loadValuesAtFirst = 64, loadBytesAtFirst = 4096;
    std::vector<vilnor_value_t> loadValues = std::vector<vilnor_value_t>(loadValuesAtFirst);
    std::vector<uint8_t> loadBytes = std::vector<uint8_t>(loadBytesAtFirst);
    // The walks in progress, by a number never handed out twice; the
    // oldest are freed when there are too many (a walk the program left
    // unfinished), and a walk that comes back to a freed one takes up again
    // where it was.
    std::map<uint64_t, std::unique_ptr<Iter>> iterators;
    uint64_t nextIterator = 1;

    bool isPlain(vilnor_oid_t oid) const {
        size_t w = oid >> 6;
        return w < plainOids.size() && (plainOids[w] >> (oid & 63) & 1) != 0;
    }
    void setPlain(vilnor_oid_t oid, bool plain);
    void forgetNames() {
        names.clear();
        nextName = 0;
    }
    // The wrapper alive for the oid, or null.
    napi_value wrapper(napi_env env, vilnor_oid_t oid);
    // Makes the wrapper the one of the oid; previous is the one it
    // replaces, if that was still alive. False with an exception thrown.
    bool remember(napi_env env, vilnor_oid_t oid, napi_value wrapper, napi_value& previous);
    // Frees the walks and forgets names: before the handle goes.
    void release();
};

// ---- arguments ---------------------------------------------------------------

// The callback's arguments; false (a TypeError thrown) when fewer came.
template <size_t N>
struct Args {
    napi_value v[N];
    bool get(napi_env env, napi_callback_info info) {
        size_t n = N;
        if (napi_get_cb_info(env, info, &n, v, nullptr, nullptr) != napi_ok) return false;
        if (n < N) {
            throwType(env, "too few arguments");
            return false;
        }
        return true;
    }
    napi_value operator[](size_t i) const { return v[i]; }
};

// The open database of a handle argument; null with NotOpenError thrown.
Db* openDb(napi_env env, napi_value handle);
// Any database of a handle argument, open or not.
Db* anyDb(napi_env env, napi_value handle);
bool getU32(napi_env env, napi_value v, uint32_t& out);
bool getBytes(napi_env env, napi_value v, uint8_t*& data, size_t& size);
napi_value number(napi_env env, double v);
napi_value undefinedValue(napi_env env);
napi_value boolean(napi_env env, bool v);

// Whether a stored string goes to JavaScript as text (the shared helper's
// strict check); bytes that are not UTF-8 go as a Buffer.
inline bool isText(const void* bytes, size_t n) { return vbind_utf8_kind(bytes, n) != vbind_not_utf8; }

// ---- keys ------------------------------------------------------------------------

// A key converted for an index of its key type.
struct Key {
    const void* data = nullptr;
    int size = 0;
    union {
        vilnor_oid_t oid;
        int8_t b;
        int32_t i;
        int64_t l;
        double d;
    } slot{};
    std::string text;   // copied string keys
    bool copy = false;  // copy string bytes into text (iterator bounds)
};
// Converts a JavaScript key; false with TypeError or RangeError thrown.
bool convertKey(napi_env env, int keyType, napi_value value, Key& out);

// ---- the exports of the module ----------------------------------------------------

napi_value defineDatabase(napi_env env, napi_value exports);
napi_value defineRecords(napi_env env, napi_value exports);
napi_value defineIndices(napi_env env, napi_value exports);
void setFunction(napi_env env, napi_value exports, const char* name, napi_callback cb);

}  // namespace vnode
