// The rapi_* exports: each checks its handle, adapts the script's calling
// form (one function per value kind, values passed directly, NUL-terminated
// strings) and forwards to one engine call.
#include "vilnorapi.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "handleregistry.h"
#include "stringbuffer.h"
#include "vilnor.h"

namespace {

using rapi::HandleKind;
using rapi::HandleRecord;

rapi::HandleRegistry registry;
rapi::StringBuffer stringBuffer;
// Handle numbers: the n-th handle gets n times an odd constant, cut to the
// positive range. Multiplying by an odd number is one-to-one modulo a power
// of two, so no number comes twice in the life of the process; and spread
// over the range, a small integer a script passes by mistake (an oid, a
// count) is almost never a live handle.
std::uintptr_t handlesMade = 0;
std::intptr_t nextHandleNumber() {
    constexpr auto spread = static_cast<std::uintptr_t>(0x9E3779B97F4A7C15ull);
    return static_cast<std::intptr_t>((++handlesMade * spread) & (UINTPTR_MAX >> 1));
}
const char emptyString[] = "";

// Engine failures reach a script only as the failure results of its calls.
void dropReport(int, const char*) {}

vilnor_oid_t toOid(int oid) { return static_cast<vilnor_oid_t>(oid); }
int fromOid(vilnor_oid_t oid) { return static_cast<int>(oid); }

// The engine's handle behind a live handle number of that kind, or null.
void* live(std::intptr_t handle, HandleKind kind) {
    const HandleRecord* record = registry.find(handle, kind);
    return record ? record->engine : nullptr;
}
vilnor_db_t liveDatabase(std::intptr_t db) { return live(db, HandleKind::database); }
vilnor_store_t liveStore(std::intptr_t store) { return live(store, HandleKind::store); }
vilnor_iterator_t liveIterator(std::intptr_t iterator) { return live(iterator, HandleKind::iterator); }

// A script's string as the engine's (pointer, length); a null string counts
// as empty and a string too long for the engine's length is cut.
struct Bytes {
    const char* data;
    int length;
};
Bytes bytesOf(const char* text) {
    if (!text) return {emptyString, 0};
    const std::size_t length = std::strlen(text);
    return {text, length > INT_MAX ? INT_MAX : static_cast<int>(length)};
}

// One value as the engine's (type code, pointer, length) triple. Scalars
// are held in the payload, which the pointer addresses (every member of the
// union starts at its first byte); strings point at the script's bytes.
struct Value {
    int type = vilnor_int_type;
    int length = 0;
    const char* text = nullptr;
    union {
        vilnor_oid_t oid;
        int integer;
        double real;
        unsigned char byte;
    } payload{};

    const void* pointer() const {
        if (type == vilnor_string_type) return text;
        if (type == vilnor_array_type || type == vilnor_map_type) return nullptr;
        return &payload;
    }
};

Value refValue(int oid) {
    Value v;
    v.type = vilnor_object_type;
    v.payload.oid = toOid(oid);
    return v;
}
Value intValue(int value) {
    Value v;
    v.type = vilnor_int_type;
    v.payload.integer = value;
    return v;
}
Value realValue(double value) {
    Value v;
    v.type = vilnor_real_type;
    v.payload.real = value;
    return v;
}
Value strValue(const char* text) {
    Value v;
    const Bytes bytes = bytesOf(text);
    v.type = vilnor_string_type;
    v.text = bytes.data;
    v.length = bytes.length;
    return v;
}
// A logic value: only the argument's low byte is stored, so 256 is false.
Value boolValue(int value) {
    Value v;
    v.type = vilnor_bool_type;
    v.payload.byte = static_cast<unsigned char>(value & 0xFF);
    return v;
}
Value countValue(int type, int count) {
    Value v;
    v.type = type;
    v.length = count;
    return v;
}

void storeField(std::intptr_t store, const char* name, const Value& v) {
    if (vilnor_store_t s = liveStore(store))
        vilnor_store_object_field(s, name ? name : emptyString, v.type, v.pointer(), v.length);
}
void storeElem(std::intptr_t store, const Value& v) {
    if (vilnor_store_t s = liveStore(store)) vilnor_store_array_element(s, v.type, v.pointer(), v.length);
}

// The current value of a load handle, when the handle is live and a value
// has been read since it was made.
struct Current {
    int type = -1;
    const void* pointer = nullptr;
    int length = 0;
};
bool currentValue(std::intptr_t load, Current* current) {
    const HandleRecord* record = registry.find(load, HandleKind::load);
    if (!record || !record->hasValue) return false;
    void* pointer = nullptr;
    vilnor_get_value(record->engine, &current->type, &pointer, &current->length);
    current->pointer = pointer;
    return true;
}
template <class T>
T payloadOf(const Current& current) {
    T value{};
    if (current.pointer) std::memcpy(&value, current.pointer, sizeof value);
    return value;
}

// Releases what the binding holds for a handle whose database is closing.
// A load handle is walked to its end, which is the engine's only way to
// release it; a store handle cannot be released without storing it, so it
// is only forgotten.
void releaseChild(const HandleRecord& record) {
    switch (record.kind) {
        case HandleKind::iterator:
            vilnor_free_index_iterator(record.engine);
            std::free(record.extra);
            break;
        case HandleKind::load:
            while (vilnor_next_field(record.engine) != nullptr) {}
            break;
        case HandleKind::store:
        case HandleKind::database:
            break;
    }
}

// Hands out the next number for an engine handle; reserve() must have
// succeeded just before.
std::intptr_t registerHandle(void* engine, HandleKind kind, std::intptr_t owner, void* extra = nullptr) {
    if (!engine) return 0;
    HandleRecord record;
    record.handle = nextHandleNumber();
    record.engine = engine;
    record.owner = owner;
    record.extra = extra;
    record.kind = kind;
    registry.add(record);
    return record.handle;
}

vilnor_oid_t createIndex(std::intptr_t db, int keyType, int unique) {
    vilnor_db_t d = liveDatabase(db);
    return d ? vilnor_create_index(d, keyType, unique) : 0;
}

int insertKey(std::intptr_t db, int index, const void* key, int keyType, int keySize, int oid, int replace) {
    vilnor_db_t d = liveDatabase(db);
    return d ? vilnor_insert_in_index(d, toOid(index), key, keyType, keySize, toOid(oid), replace) : 0;
}

int removeKey(std::intptr_t db, int index, const void* key, int keyType, int keySize, int oid) {
    vilnor_db_t d = liveDatabase(db);
    return d ? vilnor_remove_from_index(d, toOid(index), key, keyType, keySize, toOid(oid)) : 0;
}

// Both bounds are inclusive; a bound is passed only when it is given. For
// string bounds the pointers point into `copies`, which the iterator keeps.
std::intptr_t createIterator(std::intptr_t db, int index, int keyType, const void* low, int lowSize, const void* high,
                             int highSize, int descending, void* copies) {
    vilnor_db_t d = liveDatabase(db);
    if (!d || !registry.reserve()) {
        std::free(copies);
        return 0;
    }
    vilnor_iterator_t it = vilnor_create_index_iterator(d, toOid(index), keyType, low, lowSize, 1, high, highSize, 1,
                                                        descending == 0 ? 1 : 0);
    if (!it) {
        std::free(copies);
        return 0;
    }
    return registerHandle(it, HandleKind::iterator, db, copies);
}

}  // namespace

extern "C" {

// ---- Database and objects ---------------------------------------------------

intptr_t rapi_open(const char* path, int pool_size) noexcept {
    if (!path || pool_size < 0 || !registry.reserve()) return 0;
    vilnor_db_t db = vilnor_open(path, static_cast<unsigned>(pool_size), dropReport);
    return registerHandle(db, HandleKind::database, 0);
}

void rapi_close(intptr_t db) noexcept {
    HandleRecord record;
    if (!registry.remove(db, HandleKind::database, &record)) return;
    registry.removeOwnedBy(db, releaseChild);
    stringBuffer.release();
    vilnor_close(record.engine);
}

void rapi_commit(intptr_t db) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_commit(d);
}

void rapi_rollback(intptr_t db) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_rollback(d);
}

int rapi_get_root(intptr_t db) noexcept {
    vilnor_db_t d = liveDatabase(db);
    return d ? fromOid(vilnor_get_root_object(d)) : 0;
}

void rapi_set_root(intptr_t db, int oid) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_set_root_object(d, toOid(oid));
}

int rapi_allocate(intptr_t db) noexcept {
    vilnor_db_t d = liveDatabase(db);
    return d ? fromOid(vilnor_allocate_object(d)) : 0;
}

void rapi_deallocate(intptr_t db, int oid) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_deallocate_object(d, toOid(oid));
}

void rapi_gc(intptr_t db) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_gc(d);
}

void rapi_set_gc_threshold(intptr_t db, int threshold) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_set_gc_threshold(d, threshold);
}

const char* rapi_version() noexcept { return vilnor_version(nullptr, nullptr, nullptr); }

// ---- Storing objects --------------------------------------------------------

intptr_t rapi_begin_store(intptr_t db, int oid, const char* class_name) noexcept {
    vilnor_db_t d = liveDatabase(db);
    if (!d || !class_name || !registry.reserve()) return 0;
    return registerHandle(vilnor_begin_store_object(d, toOid(oid), class_name), HandleKind::store, db);
}

void rapi_end_store(intptr_t store) noexcept {
    HandleRecord record;
    if (registry.remove(store, HandleKind::store, &record)) vilnor_end_store_object(record.engine);
}

void rapi_store_ref_field(intptr_t store, const char* name, int oid) noexcept {
    storeField(store, name, refValue(oid));
}
void rapi_store_int_field(intptr_t store, const char* name, int value) noexcept {
    storeField(store, name, intValue(value));
}
void rapi_store_real_field(intptr_t store, const char* name, double value) noexcept {
    storeField(store, name, realValue(value));
}
void rapi_store_str_field(intptr_t store, const char* name, const char* value) noexcept {
    storeField(store, name, strValue(value));
}
void rapi_store_bool_field(intptr_t store, const char* name, int value) noexcept {
    storeField(store, name, boolValue(value));
}
void rapi_store_array_field(intptr_t store, const char* name, int count) noexcept {
    storeField(store, name, countValue(vilnor_array_type, count));
}
void rapi_store_map_field(intptr_t store, const char* name, int count) noexcept {
    storeField(store, name, countValue(vilnor_map_type, count));
}

void rapi_store_ref_elem(intptr_t store, int oid) noexcept { storeElem(store, refValue(oid)); }
void rapi_store_int_elem(intptr_t store, int value) noexcept { storeElem(store, intValue(value)); }
void rapi_store_real_elem(intptr_t store, double value) noexcept { storeElem(store, realValue(value)); }
void rapi_store_str_elem(intptr_t store, const char* value) noexcept { storeElem(store, strValue(value)); }
void rapi_store_bool_elem(intptr_t store, int value) noexcept { storeElem(store, boolValue(value)); }
void rapi_store_array_elem(intptr_t store, int count) noexcept {
    storeElem(store, countValue(vilnor_array_type, count));
}
void rapi_store_map_elem(intptr_t store, int count) noexcept { storeElem(store, countValue(vilnor_map_type, count)); }

// ---- Loading objects --------------------------------------------------------

intptr_t rapi_begin_load(intptr_t db, int oid) noexcept {
    vilnor_db_t d = liveDatabase(db);
    if (!d || !registry.reserve()) return 0;
    return registerHandle(vilnor_begin_load_object(d, toOid(oid)), HandleKind::load, db);
}

const char* rapi_get_class_name(intptr_t load) noexcept {
    vilnor_load_t l = live(load, HandleKind::load);
    return l ? vilnor_get_class_name(l) : nullptr;
}

const char* rapi_next_field(intptr_t load) noexcept {
    HandleRecord* record = registry.find(load, HandleKind::load);
    if (!record) return nullptr;
    const char* name = vilnor_next_field(record->engine);
    if (name) record->hasValue = true;
    else registry.remove(load, HandleKind::load);  // the engine released the handle
    return name;
}

char rapi_next_elem(intptr_t load) noexcept {
    HandleRecord* record = registry.find(load, HandleKind::load);
    if (!record) return 0;
    const char more = vilnor_next_element(record->engine);
    if (more) record->hasValue = true;
    return more;
}

int rapi_get_type(intptr_t load) noexcept {
    Current current;
    return currentValue(load, &current) ? current.type : -1;
}

int rapi_get_ref(intptr_t load) noexcept {
    Current current;
    if (!currentValue(load, &current) || current.type != vilnor_object_type) return 0;
    return fromOid(payloadOf<vilnor_oid_t>(current));
}

int rapi_get_int(intptr_t load) noexcept {
    Current current;
    if (!currentValue(load, &current) || current.type != vilnor_int_type) return 0;
    return payloadOf<int>(current);
}

double rapi_get_real(intptr_t load) noexcept {
    Current current;
    if (!currentValue(load, &current) || current.type != vilnor_real_type) return 0.0;
    return payloadOf<double>(current);
}

int rapi_get_bool(intptr_t load) noexcept {
    Current current;
    if (!currentValue(load, &current) || current.type != vilnor_bool_type) return 0;
    return static_cast<int>(payloadOf<signed char>(current));
}

const char* rapi_get_str(intptr_t load) noexcept {
    Current current;
    if (!currentValue(load, &current)) return nullptr;
    if (current.type != vilnor_string_type) return emptyString;
    const std::size_t length = current.length > 0 ? static_cast<std::size_t>(current.length) : 0;
    return stringBuffer.assign(static_cast<const char*>(current.pointer), length);
}

int rapi_get_length(intptr_t load) noexcept {
    Current current;
    if (!currentValue(load, &current)) return 0;
    return current.type == vilnor_array_type || current.type == vilnor_map_type ? current.length : 0;
}

// ---- Indices ----------------------------------------------------------------

int rapi_create_str_index(intptr_t db, int unique) noexcept {
    return fromOid(createIndex(db, vilnor_string_type, unique));
}
int rapi_create_int_index(intptr_t db, int unique) noexcept {
    return fromOid(createIndex(db, vilnor_int_type, unique));
}
int rapi_create_real_index(intptr_t db, int unique) noexcept {
    return fromOid(createIndex(db, vilnor_real_type, unique));
}

int rapi_insert_in_str_index(intptr_t db, int index, const char* key, int oid, int replace) noexcept {
    if (!key || oid == 0) return 0;
    const Bytes bytes = bytesOf(key);
    return insertKey(db, index, bytes.data, vilnor_string_type, bytes.length, oid, replace);
}
int rapi_insert_in_int_index(intptr_t db, int index, int key, int oid, int replace) noexcept {
    if (oid == 0) return 0;
    return insertKey(db, index, &key, vilnor_int_type, 0, oid, replace);
}
int rapi_insert_in_real_index(intptr_t db, int index, double key, int oid, int replace) noexcept {
    return insertKey(db, index, &key, vilnor_real_type, 0, oid, replace);
}

int rapi_remove_from_str_index(intptr_t db, int index, const char* key, int oid) noexcept {
    if (!key) return 0;
    const Bytes bytes = bytesOf(key);
    return removeKey(db, index, bytes.data, vilnor_string_type, bytes.length, oid);
}
int rapi_remove_from_int_index(intptr_t db, int index, int key, int oid) noexcept {
    return removeKey(db, index, &key, vilnor_int_type, 0, oid);
}
int rapi_remove_from_real_index(intptr_t db, int index, double key, int oid) noexcept {
    return removeKey(db, index, &key, vilnor_real_type, 0, oid);
}

void rapi_drop_index(intptr_t db, int index) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_drop_index(d, toOid(index));
}

void rapi_clear_index(intptr_t db, int index) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_clear_index(d, toOid(index));
}

// The engine keeps the addresses of string bounds for the iterator's life,
// so the bounds are copied into one block that lives until the iterator is
// freed; the script may change or drop its strings at once.
intptr_t rapi_create_str_iterator(intptr_t db, int index, const char* low, int low_given, const char* high,
                                  int high_given, int descending) noexcept {
    const bool hasLow = low_given != 0 && low != nullptr;
    const bool hasHigh = high_given != 0 && high != nullptr;
    const Bytes lowBytes = hasLow ? bytesOf(low) : Bytes{nullptr, 0};
    const Bytes highBytes = hasHigh ? bytesOf(high) : Bytes{nullptr, 0};
    char* copies = nullptr;
    if (hasLow || hasHigh) {
        const std::size_t lowSize = static_cast<std::size_t>(lowBytes.length);
        const std::size_t highSize = static_cast<std::size_t>(highBytes.length);
        copies = static_cast<char*>(std::malloc(lowSize + highSize + 2));
        if (!copies) return 0;
        if (lowSize) std::memcpy(copies, lowBytes.data, lowSize);
        copies[lowSize] = '\0';
        if (highSize) std::memcpy(copies + lowSize + 1, highBytes.data, highSize);
        copies[lowSize + 1 + highSize] = '\0';
    }
    const char* lowCopy = hasLow ? copies : nullptr;
    const char* highCopy = hasHigh ? copies + lowBytes.length + 1 : nullptr;
    return createIterator(db, index, vilnor_string_type, lowCopy, lowBytes.length, highCopy, highBytes.length,
                          descending, copies);
}

intptr_t rapi_create_int_iterator(intptr_t db, int index, int low, int low_given, int high, int high_given,
                                  int descending) noexcept {
    return createIterator(db, index, vilnor_int_type, low_given ? &low : nullptr, 0, high_given ? &high : nullptr, 0,
                          descending, nullptr);
}

intptr_t rapi_create_real_iterator(intptr_t db, int index, double low, int low_given, double high, int high_given,
                                   int descending) noexcept {
    return createIterator(db, index, vilnor_real_type, low_given ? &low : nullptr, 0, high_given ? &high : nullptr, 0,
                          descending, nullptr);
}

int rapi_iterator_next(intptr_t iterator) noexcept {
    vilnor_iterator_t it = liveIterator(iterator);
    return it ? fromOid(vilnor_index_iterator_next(it)) : 0;
}

void rapi_free_iterator(intptr_t iterator) noexcept {
    HandleRecord record;
    if (!registry.remove(iterator, HandleKind::iterator, &record)) return;
    vilnor_free_index_iterator(record.engine);
    std::free(record.extra);
}

}  // extern "C"
