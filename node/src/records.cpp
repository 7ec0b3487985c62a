// Records: the stream of a record (addon.h) walked into the engine's store
// calls, and the engine's load calls walked into the stream. A load is this
// one place, so that it can take a faster way out of the engine.
#include <climits>
#include <new>

#include "addon.h"

namespace vnode {

namespace {

// Reads a stream the caller gave, refusing anything that runs past its end.
class Cursor {
public:
    Cursor(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    bool more() const { return ok_ && p_ < end_; }
    bool ok() const { return ok_; }
    template <class T>
    T read() {
        T v{};
        if (need(sizeof v)) {
            std::memcpy(&v, p_, sizeof v);
            p_ += sizeof v;
        }
        return v;
    }
    const uint8_t* take(size_t n) {
        if (!need(n)) return nullptr;
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    // A name: u32 length, bytes and a NUL, with no NUL inside.
    const char* name() {
        uint32_t n = read<uint32_t>();
        const uint8_t* at = take(size_t(n) + 1);
        if (!at || at[n] != 0 || std::memchr(at, 0, n)) {
            ok_ = false;
            return nullptr;
        }
        return reinterpret_cast<const char*>(at);
    }

private:
    bool need(size_t n) {
        if (ok_ && size_t(end_ - p_) >= n) return true;
        ok_ = false;
        return false;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Writes a load into the caller's buffer, or into the database's spill
// vector once it does not fit there.
class Sink {
public:
    Sink(uint8_t* base, size_t capacity, std::vector<uint8_t>& spill) : base_(base), cap_(capacity), spill_(spill) {}
    uint8_t* reserve(size_t n) {
        if (!spilled_ && pos_ + n <= cap_) {
            uint8_t* at = base_ + pos_;
            pos_ += n;
            return at;
        }
        if (!spilled_) {
            spill_.assign(base_, base_ + pos_);
            spilled_ = true;
        }
        size_t at = spill_.size();
        spill_.resize(at + n);
        return spill_.data() + at;
    }
    template <class T>
    void put(T v) {
        std::memcpy(reserve(sizeof v), &v, sizeof v);
    }
    void put(const void* p, size_t n) {
        if (n) std::memcpy(reserve(n), p, n);
    }
    bool spilled() const { return spilled_; }
    size_t size() const { return spilled_ ? spill_.size() : pos_; }

private:
    uint8_t* base_;
    size_t cap_;
    size_t pos_ = 0;
    std::vector<uint8_t>& spill_;
    bool spilled_ = false;
};

// Stores a record stream (class name, then fields) under the oid; false
// with an exception thrown. A stream that is not whole stores nothing.
bool storeStream(napi_env env, Db* db, vilnor_oid_t oid, const uint8_t* data, size_t size) {
    Cursor c(data, size);
    const char* className = c.name();
    if (!className) return throwType(env, "damaged record stream"), false;
    clearReport();
    vilnor_store_t store = vilnor_begin_store_object(db->handle, oid, className);
    if (!store) return throwFailure(env, vilnor_error_space, "Cannot store the object"), false;
    const char* field = nullptr;
    bool fields = false;
    while (c.more()) {
        uint8_t tag = c.read<uint8_t>();
        if (tag == tagField) {
            if (field) break;
            field = c.name();
            fields = true;
            if (!field) break;
            continue;
        }
        if (!field && !fields) break;
        vbind_value v{};
        uint32_t length = 0;
        switch (tag) {
            case vilnor_object_type:
                v = vbind_ref(c.read<uint32_t>());
                break;
            case vilnor_bool_type:
                v = vbind_bool(c.read<uint8_t>());
                break;
            case vilnor_int_type:
                v = vbind_int32(c.read<int32_t>());
                break;
            case vilnor_long_type:
                v = vbind_long(c.read<int64_t>());
                break;
            case vilnor_real_type:
                v = vbind_real(c.read<double>());
                break;
            case vilnor_string_type:
                length = c.read<uint32_t>();
                v = vbind_string(c.take(length), int(length));
                break;
            case vilnor_array_type:
            case vilnor_map_type:
                length = c.read<uint32_t>();
                v = vbind_container(tag, int(length));
                break;
            default:
                length = UINT32_MAX;
                break;
        }
        if (!c.ok() || length > INT_MAX) break;
        if (field) {
            vbind_store_field(store, field, &v);
            field = nullptr;
        } else {
            vbind_store_element(store, &v);
        }
    }
    if (c.more() || !c.ok() || field) {
        vbind_spoil_store(store);  // the end stores nothing
        vilnor_end_store_object(store);
        clearReport();
        throwType(env, "damaged record stream");
        return false;
    }
    clearReport();
    vilnor_end_store_object(store);
    return !throwReport(env);
}

// Puts the values of a load into the stream.
class Loader {
public:
    Loader(Db* db, Sink& out) : db_(db), out_(out) {}

    // Undoes the names sent by a load that failed: the caller never saw them.
    void forgetNew() {
        for (const char* n : fresh_) db_->names.erase(n);
        db_->nextName -= uint32_t(fresh_.size());
        fresh_.clear();
    }

    void name(const char* n) {
        auto [it, inserted] = db_->names.try_emplace(n, db_->nextName);
        if (!inserted) {
            out_.put<uint32_t>(it->second);
            return;
        }
        fresh_.push_back(n);
        db_->nextName++;
        size_t length = std::strlen(n);
        out_.put<uint32_t>(it->second | newNameBit);
        out_.put<uint32_t>(uint32_t(length));
        out_.put(n, length);
    }

    // Puts one value; gives the number of values that follow as its parts.
    uint64_t value(int type, const void* p, int length) {
        switch (type) {
            case vilnor_object_type:
            case vilnor_int_type:
                out_.put<uint8_t>(uint8_t(type));
                out_.put(p, 4);
                return 0;
            case vilnor_bool_type:
                out_.put<uint8_t>(uint8_t(type));
                out_.put(p, 1);
                return 0;
            case vilnor_long_type:
            case vilnor_real_type:
                out_.put<uint8_t>(uint8_t(type));
                out_.put(p, 8);
                return 0;
            case vilnor_string_type: {
                auto n = uint32_t(length);
                auto* s = static_cast<const uint8_t*>(p);
                out_.put<uint8_t>(isText(s, n) ? uint8_t(vilnor_string_type) : tagNotUtf8);
                out_.put<uint32_t>(n);
                out_.put(s, n);
                return 0;
            }
            case vilnor_array_type:
            case vilnor_map_type:
                out_.put<uint8_t>(uint8_t(type));
                out_.put<uint32_t>(uint32_t(length));
                return type == vilnor_map_type ? 2 * uint64_t(uint32_t(length)) : uint32_t(length);
            default:
                damaged_ = true;
                return 0;
        }
    }

    // Puts the values of a one-call load; false when they do not make a
    // whole record (a field's parts cut short, a name among them, an
    // unknown type).
    bool put(const vilnor_values_t& loaded) {
        if (loaded.class_name) name(loaded.class_name);
        else damaged_ = true;
        uint64_t pending = 0;
        for (int at = 0; at < loaded.count && !damaged_; at++) {
            const vilnor_value_t& e = loaded.values[at];
            if (pending == 0) {
                if (!e.name) {
                    damaged_ = true;
                    break;
                }
                out_.put<uint8_t>(tagField);
                name(e.name);
            } else if (e.name) {
                break;  // a field where a part was due: pending stays
            } else {
                pending--;
            }
            pending += value(e.type, e.value, e.length);
        }
        return !damaged_ && pending == 0;
    }

private:
    Db* db_;
    Sink& out_;
    std::vector<const char*> fresh_;
    bool damaged_ = false;
};

// store(h, oid, stream, length)
napi_value store(napi_env env, napi_callback_info info) {
    Args<4> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid, length;
    uint8_t* data;
    size_t size;
    if (!db || !getU32(env, a[1], oid) || !getBytes(env, a[2], data, size) || !getU32(env, a[3], length))
        return nullptr;
    if (length > size) return throwRange(env, "length past the end of the buffer");
    try {
        storeStream(env, db, oid, data, length);
    } catch (const std::bad_alloc&) {
        throwRange(env, "out of memory");
    }
    return nullptr;
}

// create(h, stream, length, wrapper): allocates an oid, stores the record
// under it and makes the wrapper the oid's. Gives the oid, or [oid, the
// wrapper that had the oid before] when one is still alive.
napi_value create(napi_env env, napi_callback_info info) {
    Args<4> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint8_t* data;
    size_t size;
    uint32_t length;
    if (!db || !getBytes(env, a[1], data, size) || !getU32(env, a[2], length)) return nullptr;
    if (length > size) return throwRange(env, "length past the end of the buffer");
    clearReport();
    vilnor_oid_t oid = vilnor_allocate_object(db->handle);
    if (oid == 0) return throwFailure(env, vilnor_error_space, "Cannot allocate an object");
    db->setPlain(oid, true);
    bool stored = false;
    try {
        stored = storeStream(env, db, oid, data, length);
    } catch (const std::bad_alloc&) {
        throwRange(env, "out of memory");
    }
    napi_value previous = nullptr;
    if (!stored || !db->remember(env, oid, a[3], previous)) {
        vilnor_deallocate_object(db->handle, oid);
        clearReport();
        return nullptr;
    }
    if (!previous) return number(env, oid);
    napi_value pair;
    napi_create_array_with_length(env, 2, &pair);
    napi_set_element(env, pair, 0, number(env, oid));
    napi_set_element(env, pair, 1, previous);
    return pair;
}

// All the values of the oid in one engine call, into the buffers the
// database keeps, grown and called again when the engine asks for more
// room: 1, or -1 after a report.
int loadValues(Db* db, uint32_t oid, vilnor_values_t& loaded) {
    int result;
    do {
        loaded = vilnor_values_t{};
        loaded.values = db->loadValues.data();
        loaded.capacity = int(db->loadValues.size());
        loaded.bytes = db->loadBytes.data();
        loaded.bytes_capacity = db->loadBytes.size();
        result = vilnor_load_values(db->handle, oid, &loaded);
        if (result == 0) {
            if (size_t(loaded.count) > db->loadValues.size()) db->loadValues.resize(size_t(loaded.count));
            if (loaded.bytes_used > db->loadBytes.size()) db->loadBytes.resize(loaded.bytes_used);
        }
    } while (result == 0);
    return result;
}

// Gives back the room a very large record took, keeping moderate buffers
// for the next loads.
void trimLoadBuffers(Db* db) {
    constexpr size_t keep = size_t(1) << 24;
    if (db->loadBytes.size() > keep) db->loadBytes = std::vector<uint8_t>(Db::loadBytesAtFirst);
    if (db->loadValues.size() * sizeof(vilnor_value_t) > keep)
        db->loadValues = std::vector<vilnor_value_t>(Db::loadValuesAtFirst);
}

// The record of the oid as a stream: the number of bytes put in the
// buffer, or a new Buffer when it did not fit.
napi_value loadRecord(napi_env env, Db* db, uint32_t oid, uint8_t* base, size_t capacity) {
    clearReport();
    vilnor_values_t loaded;
    int result;
    try {
        result = loadValues(db, oid, loaded);
    } catch (const std::bad_alloc&) {
        db->loadValues = std::vector<vilnor_value_t>();
        db->loadBytes = std::vector<uint8_t>();
        return throwRange(env, "out of memory");
    }
    if (result < 0) return throwFailure(env, vilnor_error_argument, "Object identifier does not name a stored object");
    db->setPlain(oid, true);
    Sink out(base, capacity, db->spill);
    Loader loader(db, out);
    bool whole = false;
    try {
        whole = loader.put(loaded);
    } catch (const std::bad_alloc&) {
        loader.forgetNew();
        db->spill = std::vector<uint8_t>();
        trimLoadBuffers(db);
        return throwRange(env, "out of memory");
    }
    trimLoadBuffers(db);
    if (!whole) {
        loader.forgetNew();
        return throwFailure(env, vilnor_error_io, "Object record is damaged");
    }
    if (!out.spilled()) return number(env, double(out.size()));
    napi_value copy;
    void* ignored;
    napi_status status = napi_create_buffer_copy(env, db->spill.size(), db->spill.data(), &ignored, &copy);
    // Keep a moderate spill buffer for the next large record, not a huge one.
    if (db->spill.capacity() > (size_t(1) << 24)) db->spill = std::vector<uint8_t>();
    else db->spill.clear();
    if (status != napi_ok) {
        loader.forgetNew();
        return throwRange(env, "out of memory");
    }
    return copy;
}

// load(h, oid, buffer): the record of the oid (loadRecord).
napi_value load(napi_env env, napi_callback_info info) {
    Args<3> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    uint8_t* base;
    size_t capacity;
    if (!db || !getU32(env, a[1], oid) || !getBytes(env, a[2], base, capacity)) return nullptr;
    return loadRecord(env, db, oid, base, capacity);
}

// fetch(h, oid, buffer, wrapper): the wrapper alive for the oid; or else
// its record (loadRecord), the wrapper given becoming the oid's: a load
// that needs no second call for what it holds.
napi_value fetch(napi_env env, napi_callback_info info) {
    Args<4> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    uint8_t* base;
    size_t capacity;
    if (!db || !getU32(env, a[1], oid) || !getBytes(env, a[2], base, capacity)) return nullptr;
    if (napi_value w = db->wrapper(env, oid)) return w;
    napi_value record = loadRecord(env, db, oid, base, capacity);
    napi_value previous;
    if (!record || !db->remember(env, oid, a[3], previous)) return nullptr;
    return record;
}

// exists(h, oid): whether the oid names a stored object, for a wrapper
// from before a collection. Its fields are not read.
napi_value exists(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t oid;
    if (!db || !getU32(env, a[1], oid)) return nullptr;
    clearReport();
    vilnor_load_t load = vilnor_begin_load_object(db->handle, oid);
    if (!load) {
        // Class 4: nothing under the oid; anything else is the file's.
        if (lastReport.errorClass != vilnor_error_argument && throwReport(env)) return nullptr;
        clearReport();
        return boolean(env, false);
    }
    vilnor_end_load(load);  // only whether it loads was asked
    if (throwReport(env)) return nullptr;
    return boolean(env, true);
}

}  // namespace

napi_value defineRecords(napi_env env, napi_value exports) {
    setFunction(env, exports, "store", store);
    setFunction(env, exports, "create", create);
    setFunction(env, exports, "load", load);
    setFunction(env, exports, "fetch", fetch);
    setFunction(env, exports, "exists", exists);
    return exports;
}

}  // namespace vnode
