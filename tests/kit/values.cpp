/*
 * Turns value trees into records and back, once directly in bytes and once through the exports, so
 * that a test can compare the two. A record is flat: each array or map is followed by its items,
 * and only its length tells where it ends. flatten produces that order for both buildRecord and
 * store; fieldsOf and get rebuild the tree from the lengths.
 */
#include "kit/values.h"

#include <cstring>

#include "objects/record.h"

namespace vt {

Value Value::ref(oid_t oid) {
    Value v;
    v.type = vilnor_object_type;
    v.target = oid;
    return v;
}

// The type stays at its default, which is int.
Value Value::integer(int32_t x) {
    Value v;
    v.i = x;
    return v;
}

Value Value::string(std::string x) {
    Value v;
    v.type = vilnor_string_type;
    v.s = std::move(x);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.type = vilnor_array_type;
    v.items = std::move(items);
    return v;
}

Value Value::map(std::vector<Value> kv) {
    Value v;
    v.type = vilnor_map_type;
    v.items = std::move(kv);
    return v;
}

namespace {

// Hands each value of the tree, in record order, to put(type, data,
// length) as the store calls take them. Iterative: nesting in the tests
// goes deeper than a stack should.
template <class Put>
void flatten(const Value& top, Put&& put) {
    // The pointers lead into the caller's tree, which must not change during the walk.
    std::vector<const Value*> todo{&top};
    while (!todo.empty()) {
        const Value* v = todo.back();
        todo.pop_back();
        switch (v->type) {
            case vilnor_object_type:
                put(v->type, &v->target, 0);
                break;
            case vilnor_int_type:
                put(v->type, &v->i, 0);
                break;
            case vilnor_string_type:
                put(v->type, v->s.data(), int(v->s.size()));
                break;
            default:
                // A map's length counts pairs: four items, two keys and two values, give length 2.
                put(v->type, nullptr, int(v->type == vilnor_map_type ? v->items.size() / 2 : v->items.size()));
        }
        // Pushed in reverse so that the first item is popped next, and its whole subtree comes
        // before the second item. Scalars have no items and push nothing.
        for (auto it = v->items.rbegin(); it != v->items.rend(); ++it) todo.push_back(&*it);
    }
}

// Reads the current value and, for an array or map, moves the load handle on through its items,
// calling itself for nested ones.
Value get(vilnor_load_t l) {
    int type = 0, len = 0;
    void* p = nullptr;
    vilnor_get_value(l, &type, &p, &len);
    Value v;
    v.type = type;
    if (type == vilnor_object_type) memcpy(&v.target, p, 4);
    if (type == vilnor_int_type) memcpy(&v.i, p, 4);
    if (type == vilnor_string_type) v.s.assign(static_cast<const char*>(p), size_t(len));
    if (type == vilnor_array_type || type == vilnor_map_type) {
        int n = type == vilnor_map_type ? 2 * len : len;
        // The count is tested before the handle moves; the other way round, the step after the
        // last item could consume one that belongs to the enclosing array or map.
        for (int k = 0; k < n && vilnor_next_element(l); k++) v.items.push_back(get(l));
    }
    return v;
}

}  // namespace

std::vector<byte> buildRecord(oid_t classOid, const std::vector<Value>& fields) {
    dbStoreHandle h;
    // Leaves room for the header, which is filled in below once the size is known; that size
    // includes these 8 bytes.
    h.record.append(8);
    for (const Value& f : fields) {
        flatten(f, [&](int type, const void* data, int length) { h.appendValue(type, data, length); });
    }
    std::vector<byte> record(h.record.begin(), h.record.begin() + h.record.size());
    uint32_t words[2] = {classOid, uint32_t(record.size())};
    memcpy(record.data(), words, 8);
    return record;
}

std::vector<Value> fieldsOf(const std::vector<byte>& record) {
    std::vector<Value> fields;
    // The arrays and maps still open, with the number of values each takes yet.
    std::vector<std::pair<Value*, uint64_t>> open;
    const byte* end = record.data() + record.size();
    for (const byte* p = record.data() + 8; p && p < end;) {
        dbValue d;
        p = dbDecodeValue(p, end, d);
        // A value that cannot be decoded ends the loop, and the fields read so far are returned.
        if (!p) break;
        Value v;
        v.type = d.type;
        if (d.type == dbObjectType) memcpy(&v.target, d.payload, 4);
        if (d.type == dbIntType) memcpy(&v.i, d.payload, 4);
        if (d.type == dbStringType) v.s.assign(reinterpret_cast<const char*>(d.payload), d.length);
        std::vector<Value>& into = open.empty() ? fields : open.back().first->items;
        into.push_back(std::move(v));
        // The value counts against its parent before it is opened itself, while the parent is
        // still last in the list. For an array holding only the array [5], the outer count falls
        // to 0 here, the inner one is opened with 1, and after the 5 both are closed.
        if (!open.empty()) open.back().second--;
        // Computed in 64 bits, as twice a large map length would not fit in 32.
        uint64_t children = d.type == dbArrayType ? d.length : d.type == dbMapType ? 2 * uint64_t(d.length) : 0;
        // The pointer stays valid because nothing is added to the same vector until this value is
        // closed. An empty array or map is never opened, since no item would come to close it.
        if (children) open.push_back({&into.back(), children});
        while (!open.empty() && open.back().second == 0) open.pop_back();
    }
    return fields;
}

// Needs no track of nesting: items lie in the record like any other value, so one pass also meets
// the references inside arrays and maps.
std::vector<oid_t> referencesOf(const std::vector<byte>& record) {
    std::vector<oid_t> out;
    const byte* end = record.data() + record.size();
    for (const byte* p = record.data() + 8; p && p < end;) {
        dbValue v;
        p = dbDecodeValue(p, end, v);
        if (p && v.type == dbObjectType) {
            oid_t r;
            memcpy(&r, v.payload, 4);
            out.push_back(r);
        }
    }
    return out;
}

// Class T with field v gives the four bytes T, NUL, v, NUL.
std::string nameList(const std::string& className, const std::vector<std::string>& fields) {
    std::string s = className;
    s.push_back('\0');
    for (const std::string& f : fields) {
        s += f;
        s.push_back('\0');
    }
    return s;
}

void store(vilnor_db_t h, oid_t oid, const std::string& cls, const std::vector<Value>& fields,
           const std::vector<std::string>& names) {
    vilnor_store_t st = vilnor_begin_store_object(h, oid, cls.c_str());
    for (size_t k = 0; k < fields.size(); k++) {
        std::string name = k < names.size() ? names[k] : "f" + std::to_string(k);
        // Only the top value of a field carries the name; everything below it, map keys and values
        // included, follows as array elements.
        bool first = true;
        flatten(fields[k], [&](int type, const void* data, int length) {
            if (first) vilnor_store_object_field(st, name.c_str(), type, data, length);
            else vilnor_store_array_element(st, type, data, length);
            first = false;
        });
    }
    vilnor_end_store_object(st);
}

std::vector<Value> load(vilnor_db_t h, oid_t oid) {
    std::vector<Value> fields;
    vilnor_load_t l = vilnor_begin_load_object(h, oid);
    // A marker value rather than an empty list, so that a failed load differs from an object
    // without fields.
    if (!l) return {Value::string("<not loadable>")};
    while (vilnor_next_field(l)) fields.push_back(get(l));
    return fields;
}

}  // namespace vt
