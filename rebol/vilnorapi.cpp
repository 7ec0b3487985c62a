// The rapi_* exports: each checks its handle, adapts the script's calling
// form (one function per value kind, values passed directly, NUL-terminated
// strings) and forwards to one engine call.
#include "vilnorapi.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stringbuffer.h"
#include "vilnor.h"
#include "vilnorbind.h"

namespace {

// The handles this library handed to scripts and that are still live, by
// the numbers the scripts hold (pointer-sized integers). An empty table is
// all zeros but its range, so it needs no code to start.
vbind_table handles = {nullptr, 0, 0, INTPTR_MAX, nullptr};
// Every lookup, registration and removal in this library goes through this one table, whatever the
// database, so a handle number means the same thing to all the rapi_* functions.
vbind_table* const table = &handles;
struct FreeHandlesAtExit {
    ~FreeHandlesAtExit() { vbind_table_free(table); }
} freeHandlesAtExit;
// One buffer serves every load handle: text returned by rapi_get_str has to be used or copied
// before the next rapi_get_str call, even one on another object.
rapi::StringBuffer stringBuffer;
// Stands in wherever a null pointer must not be passed on. It has static storage, so its address
// can also be returned to a script and stays valid.
const char emptyString[] = "";
// A load handle's flag: a value has been read and may be asked for.
constexpr unsigned hasValue = 1;

// Engine failures reach a script as the failure results of its calls;
// rapi_last_error and its two companions tell what the engine reported.
void dropReport(int, const char*) {}
// The handler for vilnor_open_ex takes a leading pointer that the one for vilnor_open does not,
// hence two functions that do nothing.
void dropReportFor(void*, int, const char*) {}

// Oids leave through fromOid and come back through toOid, so the two casts must stay inverse: what
// rapi_allocate returns has to name the same object when passed to rapi_begin_store.
vilnor_oid_t toOid(int oid) { return static_cast<vilnor_oid_t>(oid); }
int fromOid(vilnor_oid_t oid) { return static_cast<int>(oid); }

// The engine's handle behind a live handle number of that kind, or null.
void* live(std::intptr_t handle, vbind_kind kind) {
    // The kind is part of the lookup, so a live store number passed where a load is expected is
    // refused like a dead one.
    const vbind_handle* h = vbind_table_find(table, handle, kind);
    return h ? h->engine : nullptr;
}
// The engine's handle types accept a void* without a cast, so the compiler would not notice a
// store used as a database. The kind named in each of these helpers is what keeps them apart.
vilnor_db_t liveDatabase(std::intptr_t db) { return live(db, vbind_database); }
vilnor_store_t liveStore(std::intptr_t store) { return live(store, vbind_store); }
vilnor_iterator_t liveIterator(std::intptr_t iterator) { return live(iterator, vbind_iterator); }

// A script's string as the engine's (pointer, length); a null string counts
// as empty and a string too long for the engine's length is cut.
vbind_value stringValue(const char* text) {
    if (!text) return vbind_string(emptyString, 0);
    const std::size_t length = std::strlen(text);
    // The clamp comes before the cast: a length above INT_MAX, such as 3000000000, does not fit an
    // int and could come out negative.
    return vbind_string(text, length > INT_MAX ? INT_MAX : static_cast<int>(length));
}
// A logic value: only the argument's low byte is stored, so 256 is false.
vbind_value logicValue(int value) { return vbind_bool(static_cast<unsigned char>(value & 0xFF)); }

// A dead handle makes this a silent no-op, and since the rapi_store_* functions return nothing,
// the script gets no sign of it from the call. A null name is replaced rather than refused.
void storeField(std::intptr_t store, const char* name, const vbind_value& v) {
    if (vilnor_store_t s = liveStore(store)) vbind_store_field(s, name ? name : emptyString, &v);
}
void storeElem(std::intptr_t store, const vbind_value& v) {
    if (vilnor_store_t s = liveStore(store)) vbind_store_element(s, &v);
}

// The current value of a load handle, when the handle is live and a value
// has been read since it was made.
struct Current {
    // Doubles as the "no value" answer of rapi_get_type.
    int type = -1;
    const void* pointer = nullptr;
    int length = 0;
};
// The flag is tested before the engine is asked, so vilnor_get_value is not called on a load whose
// first field has not been read. On false, *current keeps its defaults; the getters then return
// their own failure results.
bool currentValue(std::intptr_t load, Current* current) {
    const vbind_handle* h = vbind_table_find(table, load, vbind_load);
    if (!h || !(h->flags & hasValue)) return false;
    void* pointer = nullptr;
    vilnor_get_value(h->engine, &current->type, &pointer, &current->length);
    current->pointer = pointer;
    return true;
}
// Copies the value out byte by byte, as the engine's pointer is untyped and need not be aligned
// for T. Callers must have matched the type first: T fixes how many bytes are read, so asking for
// a double where an int is stored would read too far.
template <class T>
T payloadOf(const Current& current) {
    // Value-initialised, so a null pointer yields 0 or 0.0.
    T value{};
    if (current.pointer) std::memcpy(&value, current.pointer, sizeof value);
    return value;
}

// Registers what the engine made (null: nothing, 0); room was reserved.
std::intptr_t registerHandle(void* engine, vbind_kind kind, std::intptr_t owner) {
    // Callers run vbind_table_reserve before the engine call. In the other order, a table that
    // could not grow would leave an open engine handle with no number for the script to close it
    // by. The owner is the database's number for stores and loads, and 0 for a database itself.
    return static_cast<std::intptr_t>(vbind_table_add(table, kind, engine, owner, nullptr));
}

// What vilnor_last_error says of a database (0: of the last failed open on
// this thread), with empty strings for none; a handle that is no live
// database is class 4, as the engine calls it.
struct LastError {
    int errorClass = 0;
    const char* message = emptyString;
    const char* detail = emptyString;
};
LastError lastError(std::intptr_t db) {
    LastError e;
    vilnor_db_t d = nullptr;
    // With db 0 the lookup is skipped and d stays null, which asks the engine about the failed
    // open. Any other number that is not live is answered here without calling the engine.
    if (db != 0 && !(d = liveDatabase(db))) {
        e.errorClass = vilnor_error_argument;
        e.message = "Invalid database handle";
        return e;
    }
    const char *message = nullptr, *detail = nullptr;
    e.errorClass = vilnor_last_error(d, &message, &detail);
    // The defaults are overwritten only by non-null pointers, so scripts get a string in every
    // case.
    if (message) e.message = message;
    if (detail) e.detail = detail;
    return e;
}

vilnor_oid_t createIndex(std::intptr_t db, int keyType, int unique) {
    vilnor_db_t d = liveDatabase(db);
    return d ? vilnor_create_index(d, keyType, unique) : 0;
}

// The key is split into the pointer, type and length the engine expects. It is usually a temporary
// made in the caller's argument list, which lives until this call returns. A dead database gives
// 0, the same as an engine result of 0.
int insertKey(std::intptr_t db, int index, const vbind_value& key, int oid, int replace) {
    vilnor_db_t d = liveDatabase(db);
    return d ? vilnor_insert_in_index(d, toOid(index), vbind_pointer(&key), key.type, key.length, toOid(oid), replace)
             : 0;
}

int removeKey(std::intptr_t db, int index, const vbind_value& key, int oid) {
    vilnor_db_t d = liveDatabase(db);
    return d ? vilnor_remove_from_index(d, toOid(index), vbind_pointer(&key), key.type, key.length, toOid(oid)) : 0;
}

// Both bounds are inclusive; a bound is passed only when it is given. The
// table keeps copies of string bounds for the iterator's life.
std::intptr_t createIterator(std::intptr_t db, int index, int keyType, const vbind_value* low, const vbind_value* high,
                             int descending) {
    // The database goes in as its number, not as an engine handle, and the result is already a
    // handle number, so neither liveDatabase nor registerHandle is used here. The two 1s mark the
    // bounds as inclusive. The last argument is the reverse of descending: 0 becomes 1, and any
    // other value becomes 0.
    return static_cast<std::intptr_t>(
        vbind_create_iterator(table, db, toOid(index), keyType, low, 1, high, 1, descending == 0 ? 1 : 0));
}

}  // namespace

extern "C" {

// ---- Database and objects ---------------------------------------------------

intptr_t rapi_open(const char* path, int pool_size) noexcept {
    // The sign is tested before the cast to unsigned, where -1 would turn into 4294967295.
    if (!path || pool_size < 0 || !vbind_table_reserve(table)) return 0;
    vilnor_db_t db = vilnor_open(path, static_cast<unsigned>(pool_size), dropReport);
    // A failed open gives a null db and so returns 0; rapi_last_error(0) then tells why.
    return registerHandle(db, vbind_database, 0);
}

namespace {

intptr_t openWithFlags(const char* path, int pool_size, int flags, double timeout) noexcept {
    // The wait in seconds, as a decimal; the engine waits in milliseconds,
    // rounded up so that any wait asked for waits.
    if (!path || pool_size < 0 || !(timeout >= 0.0 && timeout <= 4294967.295) || !vbind_table_reserve(table)) return 0;
    vilnor_open_options_t options{};
    options.size = sizeof options;
    options.pool_size = static_cast<unsigned>(pool_size);
    options.flags = flags;
    // 0.0001 s is 0.1 ms and rounds up to 1, while 0 stays 0. The tiny subtraction keeps a product
    // that lands just above a whole number through floating-point error from gaining an extra
    // millisecond.
    options.lock_wait_ms = static_cast<unsigned>(std::ceil(timeout * 1000.0 - 1e-9));
    options.handler = dropReportFor;
    return registerHandle(vilnor_open_ex(path, &options), vbind_database, 0);
}

}  // namespace

intptr_t rapi_open_ex(const char* path, int pool_size, int readonly, double timeout) noexcept {
    return openWithFlags(path, pool_size, readonly != 0 ? vilnor_open_readonly : 0, timeout);
}

intptr_t rapi_open_shared(const char* path, int pool_size, int readonly, double timeout) noexcept {
    return openWithFlags(path, pool_size, (readonly != 0 ? vilnor_open_readonly : 0) | vilnor_open_shared, timeout);
}

int rapi_refresh(intptr_t db) noexcept {
    vilnor_db_t d = liveDatabase(db);
    return d ? vilnor_refresh(d) : 0;
}

void rapi_close(intptr_t db) noexcept {
    // This call both finds the database and retires its number, so no vbind_table_remove follows.
    // A second close of the same number gets null and does nothing.
    vilnor_db_t d = vbind_take_database(table, db);
    if (!d) return;
    // The buffer is shared, so closing any live database ends the life of the last rapi_get_str
    // text, even if it came from another database.
    stringBuffer.release();
    vilnor_close(d);
}

// Returns nothing, so a script that must know whether the commit failed has to ask
// rapi_last_error.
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

double rapi_compact(intptr_t db) noexcept {
    vilnor_db_t d = liveDatabase(db);
    // A double holds whole byte counts exactly up to 2 to the power 53, far beyond what an int
    // result could carry.
    return d ? double(vilnor_compact(d, nullptr, nullptr)) : 0.0;
}

void rapi_set_commit_flushes(intptr_t db, int flushes) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_set_commit_flushes(d, flushes);
}

const char* rapi_version() noexcept { return vilnor_version(nullptr, nullptr, nullptr); }

// Each of these three asks the engine afresh. They describe the same error only if no other call
// on that database comes between them.
int rapi_last_error(intptr_t db) noexcept { return lastError(db).errorClass; }
const char* rapi_last_message(intptr_t db) noexcept { return lastError(db).message; }
const char* rapi_last_detail(intptr_t db) noexcept { return lastError(db).detail; }

// ---- Storing objects --------------------------------------------------------

intptr_t rapi_begin_store(intptr_t db, int oid, const char* class_name) noexcept {
    vilnor_db_t d = liveDatabase(db);
    // A null class name is refused here, unlike a null field name, which storeField replaces.
    if (!d || !class_name || !vbind_table_reserve(table)) return 0;
    return registerHandle(vilnor_begin_store_object(d, toOid(oid), class_name), vbind_store, db);
}

void rapi_end_store(intptr_t store) noexcept {
    vilnor_store_t s = liveStore(store);
    if (!s) return;
    // The number is retired before the engine finishes the object, so it is dead afterwards
    // whatever the engine reports. The engine handle was already fetched into s and is still
    // usable.
    vbind_table_remove(table, store, vbind_store);
    vilnor_end_store_object(s);
}

void rapi_store_ref_field(intptr_t store, const char* name, int oid) noexcept {
    storeField(store, name, vbind_ref(toOid(oid)));
}
void rapi_store_int_field(intptr_t store, const char* name, int value) noexcept {
    storeField(store, name, vbind_int32(value));
}
void rapi_store_real_field(intptr_t store, const char* name, double value) noexcept {
    storeField(store, name, vbind_real(value));
}
void rapi_store_str_field(intptr_t store, const char* name, const char* value) noexcept {
    storeField(store, name, stringValue(value));
}
void rapi_store_bool_field(intptr_t store, const char* name, int value) noexcept {
    storeField(store, name, logicValue(value));
}
void rapi_store_array_field(intptr_t store, const char* name, int count) noexcept {
    storeField(store, name, vbind_container(vilnor_array_type, count));
}
// Passes only the count; the contents follow as element calls, so a map of 3 entries needs 6 of
// them.
void rapi_store_map_field(intptr_t store, const char* name, int count) noexcept {
    storeField(store, name, vbind_container(vilnor_map_type, count));
}

void rapi_store_ref_elem(intptr_t store, int oid) noexcept { storeElem(store, vbind_ref(toOid(oid))); }
void rapi_store_int_elem(intptr_t store, int value) noexcept { storeElem(store, vbind_int32(value)); }
void rapi_store_real_elem(intptr_t store, double value) noexcept { storeElem(store, vbind_real(value)); }
void rapi_store_str_elem(intptr_t store, const char* value) noexcept { storeElem(store, stringValue(value)); }
void rapi_store_bool_elem(intptr_t store, int value) noexcept { storeElem(store, logicValue(value)); }
void rapi_store_array_elem(intptr_t store, int count) noexcept {
    storeElem(store, vbind_container(vilnor_array_type, count));
}
void rapi_store_map_elem(intptr_t store, int count) noexcept {
    storeElem(store, vbind_container(vilnor_map_type, count));
}

// ---- Loading objects --------------------------------------------------------

intptr_t rapi_begin_load(intptr_t db, int oid) noexcept {
    vilnor_db_t d = liveDatabase(db);
    if (!d || !vbind_table_reserve(table)) return 0;
    // The new handle has no current value, so the getters give their failure results until
    // rapi_next_field has returned a name.
    return registerHandle(vilnor_begin_load_object(d, toOid(oid)), vbind_load, db);
}

const char* rapi_get_class_name(intptr_t load) noexcept {
    // Uses live rather than currentValue, so the class name can be read before the first field.
    vilnor_load_t l = live(load, vbind_load);
    return l ? vilnor_get_class_name(l) : nullptr;
}

const char* rapi_next_field(intptr_t load) noexcept {
    // The table entry itself is needed here, not just the engine handle, because its flags are
    // updated below.
    vbind_handle* h = vbind_table_find(table, load, vbind_load);
    if (!h) return nullptr;
    const char* name = vilnor_next_field(h->engine);
    if (name) h->flags |= hasValue;
    else vbind_table_remove(table, load, vbind_load);  // the engine released the handle
    return name;
}

char rapi_next_elem(intptr_t load) noexcept {
    vbind_handle* h = vbind_table_find(table, load, vbind_load);
    if (!h) return 0;
    // A 0 here only ends the elements: the load stays live and its flag stays set, whereas the end
    // of the fields in rapi_next_field retires the handle.
    const char more = vilnor_next_element(h->engine);
    if (more && !(h->flags & hasValue)) h->flags |= hasValue;
    return more;
}

int rapi_get_type(intptr_t load) noexcept {
    Current current;
    return currentValue(load, &current) ? current.type : -1;
}

int rapi_get_ref(intptr_t load) noexcept {
    Current current;
    // A value of another type gives 0 rather than a conversion. As with the other numeric getters,
    // a script that must tell a real 0 from a mismatch checks rapi_get_type first.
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
    // The byte is read as signed, so 0xFF comes back as -1. Test the result for non-zero, not for
    // 1.
    return static_cast<int>(payloadOf<signed char>(current));
}

// Three outcomes: null when there is no current value, emptyString when the value is not a string,
// otherwise a copy in the shared buffer. The copy is needed because the engine gives a pointer and
// a length, while scripts expect a NUL-terminated string.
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
    // A string's length is not reported here; it gives 0 like any other value that is not a
    // container.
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
    // Tested here because stringValue would turn a null key into an empty one and the insertion
    // would go ahead.
    if (!key || oid == 0) return 0;
    return insertKey(db, index, stringValue(key), oid, replace);
}
int rapi_insert_in_int_index(intptr_t db, int index, int key, int oid, int replace) noexcept {
    if (oid == 0) return 0;
    return insertKey(db, index, vbind_int32(key), oid, replace);
}
int rapi_insert_in_real_index(intptr_t db, int index, double key, int oid, int replace) noexcept {
    return insertKey(db, index, vbind_real(key), oid, replace);
}

int rapi_remove_from_str_index(intptr_t db, int index, const char* key, int oid) noexcept {
    if (!key) return 0;
    return removeKey(db, index, stringValue(key), oid);
}
int rapi_remove_from_int_index(intptr_t db, int index, int key, int oid) noexcept {
    return removeKey(db, index, vbind_int32(key), oid);
}
int rapi_remove_from_real_index(intptr_t db, int index, double key, int oid) noexcept {
    return removeKey(db, index, vbind_real(key), oid);
}

void rapi_drop_index(intptr_t db, int index) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_drop_index(d, toOid(index));
}

void rapi_clear_index(intptr_t db, int index) noexcept {
    if (vilnor_db_t d = liveDatabase(db)) vilnor_clear_index(d, toOid(index));
}

intptr_t rapi_create_str_iterator(intptr_t db, int index, const char* low, int low_given, const char* high,
                                  int high_given, int descending) noexcept {
    // Both keys are built even when a bound is not given; stringValue accepts null, so this needs
    // no test.
    const vbind_value lowKey = stringValue(low), highKey = stringValue(high);
    // A null string counts as no bound even when its flag is set. With low "b" and a null high,
    // both flagged, the range runs from "b" to the end of the index.
    return createIterator(db, index, vilnor_string_type, low_given && low ? &lowKey : nullptr,
                          high_given && high ? &highKey : nullptr, descending);
}

intptr_t rapi_create_int_iterator(intptr_t db, int index, int low, int low_given, int high, int high_given,
                                  int descending) noexcept {
    // For numbers only the flags can say that a bound is absent, since 0 is a valid key: low 0
    // with low_given 0 leaves the range open, and with low_given 1 it starts at 0.
    const vbind_value lowKey = vbind_int32(low), highKey = vbind_int32(high);
    return createIterator(db, index, vilnor_int_type, low_given ? &lowKey : nullptr, high_given ? &highKey : nullptr,
                          descending);
}

intptr_t rapi_create_real_iterator(intptr_t db, int index, double low, int low_given, double high, int high_given,
                                   int descending) noexcept {
    const vbind_value lowKey = vbind_real(low), highKey = vbind_real(high);
    return createIterator(db, index, vilnor_real_type, low_given ? &lowKey : nullptr, high_given ? &highKey : nullptr,
                          descending);
}

int rapi_iterator_next(intptr_t iterator) noexcept {
    vilnor_iterator_t it = liveIterator(iterator);
    // A result of 0 ends a script's loop, whether the entries ran out or the handle is dead. The
    // iterator is not taken out of the table here, so rapi_free_iterator is still to be called.
    return it ? fromOid(vilnor_index_iterator_next(it)) : 0;
}

void rapi_free_iterator(intptr_t iterator) noexcept { vbind_free_iterator(table, iterator); }

}  // extern "C"
