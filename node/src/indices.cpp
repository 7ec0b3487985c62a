// Indices: keys converted from JavaScript values, the index calls, and
// iterators that hand out their items in batches.
#include <cmath>
#include <new>

#include "addon.h"

namespace vnode {

// On success out.data points into out itself (slot for fixed-size keys, text for strings) or, for
// a byte array without copy, straight into JavaScript's memory. So a Key must stay where it is,
// neither moved nor copied, while its data pointer is in use.
bool convertKey(napi_env env, int keyType, napi_value value, Key& out) {
    napi_valuetype t;
    napi_typeof(env, value, &t);
    auto wrong = [&](const char* message) {
        throwType(env, message);
        return false;
    };
    switch (keyType) {
        case vilnor_object_type:
            if (!getU32(env, value, out.slot.oid)) return false;
            out.data = &out.slot.oid;
            out.size = 4;
            return true;
        case vilnor_bool_type: {
            bool b;
            if (t != napi_boolean) return wrong("this index takes boolean keys");
            napi_get_value_bool(env, value, &b);
            out.slot.b = b ? 1 : 0;
            out.data = &out.slot.b;
            out.size = 1;
            return true;
        }
        case vilnor_int_type: {
            double d;
            if (t != napi_number) return wrong("this index takes integer keys (numbers)");
            napi_get_value_double(env, value, &d);
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused too. 2.5 is refused because its floor is 2; 2147483648 is one past the
            // largest key. Only after this check is the cast to int32_t well defined.
            if (!(d >= INT32_MIN && d <= INT32_MAX) || d != std::floor(d)) {
                throwRange(env, "the key is not an integer of 32 bits (an index of 'long' takes 64)");
                return false;
            }
            out.slot.i = int32_t(d);
            out.data = &out.slot.i;
            out.size = 4;
            return true;
        }
        case vilnor_long_type: {
            if (t == napi_bigint) {
                bool lossless = false;
                // A BigInt outside the signed range is cut to its low 64 bits with lossless false:
                // 2n ** 63n would otherwise become the smallest negative key.
                napi_get_value_bigint_int64(env, value, &out.slot.l, &lossless);
                if (!lossless) {
                    throwRange(env, "the key does not fit in 64 bits");
                    return false;
                }
            } else if (t == napi_number) {
                double d;
                napi_get_value_double(env, value, &d);
                // The upper bound is exclusive because INT64_MAX has no exact double: the nearest
                // one is 2 to the 63rd itself, which would overflow the cast. The lower bound,
                // minus 2 to the 63rd, is exact and allowed.
                if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::floor(d)) {
                    throwRange(env, "the key is not an integer of 64 bits");
                    return false;
                }
                out.slot.l = int64_t(d);
            } else {
                return wrong("this index takes integer keys (numbers or BigInts)");
            }
            out.data = &out.slot.l;
            out.size = 8;
            return true;
        }
        case vilnor_real_type:
            if (t != napi_number) return wrong("this index takes number keys");
            napi_get_value_double(env, value, &out.slot.d);
            out.data = &out.slot.d;
            out.size = 8;
            return true;
        default:
            break;
    }
    // Key types without a case above arrive here and take a string or an array of bytes.
    if (t == napi_string) {
        size_t length = 0;
        napi_get_value_string_utf8(env, value, nullptr, 0, &length);
        out.text.resize(length);
        // The first call only measured the UTF-8 length. This one writes length bytes and a NUL,
        // which lands on the terminator std::string keeps after its last character, so text needs
        // no extra room.
        napi_get_value_string_utf8(env, value, out.text.data(), length + 1, &length);
        out.data = out.text.data();
        out.size = int(length);
        return true;
    }
    bool typed = false;
    napi_is_typedarray(env, value, &typed);
    if (!typed) return wrong("this index takes string keys (strings or Buffers)");
    napi_typedarray_type kind;
    size_t count, offset;
    void* p;
    napi_value ab;
    napi_get_typedarray_info(env, value, &kind, &count, &p, &ab, &offset);
    // These three kinds have elements of one byte, so count, which is in elements, is also the
    // size in bytes. A wider array would give too small a size.
    if (kind != napi_uint8_array && kind != napi_int8_array && kind != napi_uint8_clamped_array)
        return wrong("a byte string key is a Buffer or Uint8Array");
    if (count > INT32_MAX) {
        throwRange(env, "the key is too long");
        return false;
    }
    // With copy set, an empty array still yields a non-null pointer, that of text, so an empty
    // bound stays distinct from an open one, whose data is null.
    if (out.copy) {
        out.text.assign(static_cast<const char*>(p), count);
        out.data = out.text.data();
    } else {
        out.data = p;
    }
    out.size = int(count);
    return true;
}

namespace {

// What the index calls share, filled by indexArgs. The key type comes from the caller; it picks
// the conversion in convertKey.
struct IndexCall {
    Db* db = nullptr;
    uint32_t index = 0;
    int keyType = 0;
};

// The database, index oid and key type of an index call's first arguments.
template <size_t N>
bool indexArgs(napi_env env, const Args<N>& a, IndexCall& call) {
    call.db = openDb(env, a[0]);
    uint32_t keyType;
    // The chain stops at the first failure, so a null db is never used. N must be at least 3,
    // since the first three arguments are read here.
    if (!call.db || !getU32(env, a[1], call.index) || !getU32(env, a[2], keyType)) return false;
    call.keyType = int(keyType);
    return true;
}

// createIndex(h, keyType, unique)
napi_value createIndex(napi_env env, napi_callback_info info) {
    Args<3> a;
    if (!a.get(env, info)) return nullptr;
    Db* db = openDb(env, a[0]);
    uint32_t keyType;
    bool unique = true;
    if (!db || !getU32(env, a[1], keyType)) return nullptr;
    // The status is ignored on purpose of the default: a value that is not a boolean leaves unique
    // true.
    napi_get_value_bool(env, a[2], &unique);
    clearReport();
    vilnor_oid_t oid = vilnor_create_index(db->handle, int(keyType), unique ? 1 : 0);
    if (oid == 0) return throwFailure(env, vilnor_error_space, "Cannot create an index");
    // A record that had this oid before may have set its bit; left set, it would mark the new
    // index as something other than an index.
    db->setPlain(oid, false);
    return number(env, oid);
}

// insert(h, index, keyType, key, oid, replace): whether it was inserted.
napi_value insert(napi_env env, napi_callback_info info) {
    Args<6> a;
    IndexCall c;
    Key key;
    uint32_t oid;
    bool replace = false;
    // The order matters: the key type must be read by indexArgs before convertKey can use it, and
    // the first failure ends the chain with later arguments untouched.
    if (!a.get(env, info) || !indexArgs(env, a, c) || !convertKey(env, c.keyType, a[3], key) || !getU32(env, a[4], oid))
        return nullptr;
    napi_get_value_bool(env, a[5], &replace);
    clearReport();
    int done = vilnor_insert_in_index(c.db->handle, c.index, key.data, c.keyType, key.size, oid, replace ? 1 : 0);
    // The result alone can't tell "not inserted" from a failed call, so the report is looked at
    // before it is turned into a boolean.
    if (throwReport(env)) return nullptr;
    return boolean(env, done != 0);
}

// remove(h, index, keyType, key, oid): whether an item was removed.
napi_value remove(napi_env env, napi_callback_info info) {
    Args<5> a;
    IndexCall c;
    Key key;
    uint32_t oid;
    if (!a.get(env, info) || !indexArgs(env, a, c) || !convertKey(env, c.keyType, a[3], key) || !getU32(env, a[4], oid))
        return nullptr;
    clearReport();
    int done = vilnor_remove_from_index(c.db->handle, c.index, key.data, c.keyType, key.size, oid);
    if (throwReport(env)) return nullptr;
    return boolean(env, done != 0);
}

// find(h, index, keyType, key): the oid of the first item of the key (the
// newest of equal keys), or 0.
napi_value find(napi_env env, napi_callback_info info) {
    Args<4> a;
    IndexCall c;
    Key key;
    if (!a.get(env, info) || !indexArgs(env, a, c) || !convertKey(env, c.keyType, a[3], key)) return nullptr;
    clearReport();
    vilnor_oid_t first = 0;
    int n = vilnor_index_find(c.db->handle, c.index, c.keyType, key.data, key.size, &first, 1);
    // first counts only when the engine found something; zero or a negative n both give 0, and the
    // report then decides between "no such key" and an exception.
    vilnor_oid_t oid = n > 0 ? first : 0;
    if (throwReport(env)) return nullptr;
    return number(env, oid);
}

// count(h, index, keyType): the number of items.
napi_value count(napi_env env, napi_callback_info info) {
    Args<3> a;
    IndexCall c;
    if (!a.get(env, info) || !indexArgs(env, a, c)) return nullptr;
    clearReport();
    // Both bounds are open, so this steps through the whole index: the cost grows with the number
    // of items.
    vilnor_iterator_t it =
        vilnor_create_index_iterator(c.db->handle, c.index, c.keyType, nullptr, 0, 1, nullptr, 0, 1, 1);
    if (!it) return throwFailure(env, vilnor_error_argument, "Cannot iterate over the index");
    double n = 0;
    while (vilnor_index_iterator_next(it) != 0) n++;
    // Freed before the report is looked at, so the iterator goes on both paths. A report raised
    // during the walk throws instead of giving a partial count.
    vilnor_free_index_iterator(it);
    if (throwReport(env)) return nullptr;
    return number(env, n);
}

// clear(h, index, keyType): keyType is there because indexArgs asks for it; the engine call takes
// only the index. JavaScript gets undefined, or the exception.
napi_value clear(napi_env env, napi_callback_info info) {
    Args<3> a;
    IndexCall c;
    if (!a.get(env, info) || !indexArgs(env, a, c)) return nullptr;
    clearReport();
    vilnor_clear_index(c.db->handle, c.index);
    throwReport(env);
    return nullptr;
}

// drop(h, index, keyType): takes its arguments as clear does. The oid's plain bit is not touched.
napi_value drop(napi_env env, napi_callback_info info) {
    Args<3> a;
    IndexCall c;
    if (!a.get(env, info) || !indexArgs(env, a, c)) return nullptr;
    clearReport();
    vilnor_drop_index(c.db->handle, c.index);
    throwReport(env);
    return nullptr;
}

// Walks a program leaves unfinished are freed beyond this many.
constexpr size_t maxIterators = 1000;

// iterate(h, index, keyType, low, lowInclusive, high, highInclusive,
// ascending): the number of a new walk; a bound of undefined is open.
napi_value iterate(napi_env env, napi_callback_info info) {
    Args<8> a;
    IndexCall c;
    if (!a.get(env, info) || !indexArgs(env, a, c)) return nullptr;
    napi_valuetype lowType, highType;
    // Only undefined leaves a bound open; null goes to convertKey like other values.
    napi_typeof(env, a[3], &lowType);
    napi_typeof(env, a[5], &highType);
    Key low, high;
    // The walk outlives this call, while the program may change or let go of its Buffer, so byte
    // bounds are copied.
    low.copy = high.copy = true;
    if ((lowType != napi_undefined && !convertKey(env, c.keyType, a[3], low)) ||
        (highType != napi_undefined && !convertKey(env, c.keyType, a[5], high)))
        return nullptr;
    bool lowInclusive = true, highInclusive = true, ascending = true;
    napi_get_value_bool(env, a[4], &lowInclusive);
    napi_get_value_bool(env, a[6], &highInclusive);
    napi_get_value_bool(env, a[7], &ascending);
    try {
        auto iter = std::make_unique<Iter>();
        // The iterator keeps pointers to its bounds: they live in the Iter.
        auto bound = [](Key& k, std::string& keep) -> const void* {
            if (!k.data) return nullptr;
            // Moving a short string can copy its characters into keep's own storage, so the
            // pointer is taken from keep afterwards, never from k. Fixed-size keys lie in the
            // Key's slot, which ends with this call, and are copied: an int bound becomes a string
            // of 4 bytes.
            if (k.data == k.text.data()) keep = std::move(k.text);
            else keep.assign(static_cast<const char*>(k.data), size_t(k.size));
            return keep.data();
        };
        // The Iter is on the heap and only its unique_ptr moves into the map later, so these
        // pointers stay good. The sizes are still read from low and high, whose size field the
        // move leaves alone.
        const void* lo = bound(low, iter->low);
        const void* hi = bound(high, iter->high);
        clearReport();
        iter->it = vilnor_create_index_iterator(c.db->handle, c.index, c.keyType, lo, low.size, lowInclusive ? 1 : 0,
                                                hi, high.size, highInclusive ? 1 : 0, ascending ? 1 : 0);
        if (!iter->it) return throwFailure(env, vilnor_error_argument, "Cannot iterate over the index");
        iter->keyType = c.keyType;
        // The map is ordered by number and numbers only grow, so begin() is the oldest walk. With
        // 1000 walks one is erased, and the new one makes 1000 again.
        auto& walks = c.db->iterators;
        while (walks.size() >= maxIterators) walks.erase(walks.begin());
        uint64_t id = c.db->nextIterator++;
        walks.emplace(id, std::move(iter));
        return number(env, double(id));
    } catch (const std::bad_alloc&) {
        // A C++ exception must not pass through Node's C interface. The unique_ptr frees the
        // half-made walk on the way out.
        return throwRange(env, "out of memory");
    }
}

// Reads the arguments of a walk call. It checks the count itself because Args::get would insist on
// all three, while a null buffer asks for two.
bool walkArgs(napi_env env, napi_callback_info info, Db*& db, double& id, napi_value* buffer) {
    Args<3> a;
    size_t n = 3;
    if (napi_get_cb_info(env, info, &n, a.v, nullptr, nullptr) != napi_ok || n < (buffer ? 3u : 2u)) {
        throwType(env, "too few arguments");
        return false;
    }
    db = openDb(env, a[0]);
    if (!db || napi_get_value_double(env, a[1], &id) != napi_ok) return false;
    if (buffer) *buffer = a[2];
    return true;
}

// next(h, walk, buffer): the next items as (u32 oid, key) into the buffer;
// the number of bytes, 0 at the end (the walk is then forgotten), -1 when
// the walk was freed before it ended.
napi_value next(napi_env env, napi_callback_info info) {
    Db* db;
    double id;
    napi_value bufferArg;
    uint8_t* base;
    size_t capacity;
    if (!walkArgs(env, info, db, id, &bufferArg) || !getBytes(env, bufferArg, base, capacity)) return nullptr;
    auto found = db->iterators.find(uint64_t(id));
    if (found == db->iterators.end()) return number(env, -1);
    Iter* iter = found->second.get();
    // An ended walk stays in the map with a null iterator, so the call that delivered its last
    // items can return their size and the following one the 0.
    if (!iter->it) {
        db->iterators.erase(found);
        return number(env, 0);
    }
    // Room for the largest item: an oid, a tag, a length and a key.
    constexpr size_t largest = 4 + 1 + 4 + 2048;
    size_t pos = 0;
    clearReport();
    // Room is checked before the iterator moves, since an item once stepped over could not be
    // given again. With 4096 bytes and int keys (9 bytes an item), items start up to offset 2034,
    // so 227 of them, 2043 bytes, go in one batch.
    while (pos + largest <= capacity) {
        vilnor_oid_t oid = vilnor_index_iterator_next(iter->it);
        if (oid == 0) {
            // Ended: the next call says so and forgets the walk.
            vilnor_free_index_iterator(iter->it);
            // Null marks the end for the next call and keeps the destructor of Iter from freeing
            // the iterator twice.
            iter->it = nullptr;
            break;
        }
        int type, length;
        void* key;
        if (!vilnor_index_iterator_key(iter->it, &type, &key, &length)) {
            // Erasing destroys the Iter and its engine iterator, so neither found nor iter may be
            // used after this line.
            db->iterators.erase(found);
            return throwFailure(env, vilnor_error_io, "Index iterator lost its key");
        }
        // Items are packed without padding, so the offset is often unaligned (9 after one int
        // key); memcpy copes with that where a cast would not.
        std::memcpy(base + pos, &oid, 4);
        pos += 4;
        auto n = uint32_t(length);
        auto* bytes = static_cast<const uint8_t*>(key);
        // Only string keys carry a length; the tag alone fixes the size of the others. The key
        // "abc" takes 4 + 1 + 4 + 3 = 12 bytes.
        if (iter->keyType == vilnor_string_type) {
            base[pos++] = isText(bytes, n) ? uint8_t(vilnor_string_type) : tagNotUtf8;
            std::memcpy(base + pos, &n, 4);
            pos += 4;
        } else {
            base[pos++] = uint8_t(iter->keyType);
        }
        std::memcpy(base + pos, bytes, n);
        pos += n;
    }
    // The loop leaves on oid 0 without asking why; a report from the engine turns the whole batch
    // into an exception.
    if (throwReport(env)) return nullptr;
    return number(env, double(pos));
}

// freeIterator(h, walk): a walk ended early. Closed databases freed theirs.
napi_value freeIterator(napi_env env, napi_callback_info info) {
    Args<2> a;
    if (!a.get(env, info)) return nullptr;
    // anyDb and not openDb, so that ending a loop after the database was closed does not throw.
    Db* db = anyDb(env, a[0]);
    double id;
    // Erasing a number that is gone does nothing, so a walk already ended or pushed out by newer
    // ones may be freed again.
    if (db && db->handle && napi_get_value_double(env, a[1], &id) == napi_ok) db->iterators.erase(uint64_t(id));
    return nullptr;
}

}  // namespace

napi_value defineIndices(napi_env env, napi_value exports) {
    setFunction(env, exports, "createIndex", createIndex);
    setFunction(env, exports, "insert", insert);
    setFunction(env, exports, "remove", remove);
    setFunction(env, exports, "find", find);
    setFunction(env, exports, "count", count);
    setFunction(env, exports, "clear", clear);
    setFunction(env, exports, "drop", drop);
    setFunction(env, exports, "iterate", iterate);
    setFunction(env, exports, "next", next);
    setFunction(env, exports, "freeIterator", freeIterator);
    return exports;
}

}  // namespace vnode
