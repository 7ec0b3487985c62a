// The exports that load an object, or one field of it, in one call into the
// host's buffers: one lock, one look at the object index and no handle, for
// hosts that want the values at once rather than a walk of calls.
#include <cstdlib>
#include <cstring>

#include "api/exports.h"
#include "objects/record.h"
#include "store/classtable.h"
#include "vilnor.h"

namespace {

// Puts values into the host's buffers while they have room, and counts what
// all of them need.
class dbValueFill {
public:
    explicit dbValueFill(vilnor_values_t& out) : out(out) {}

    void put(const char* name, const dbValue& v) {
        uint64_t scalar = 0;
        size_t stringBytes = 0;
        switch (v.type) {
            case dbObjectType:
            case dbIntType:
                memcpy(&scalar, v.payload, 4);
                break;
            case dbBoolType:
                memcpy(&scalar, v.payload, 1);
                break;
            case dbLongType:
            case dbRealType:
                memcpy(&scalar, v.payload, 8);
                break;
            case dbStringType:
                stringBytes = v.length;
                [[fallthrough]];
            default:
                memcpy(&scalar, &v.length, 4);
        }
        byte* text = nullptr;
        if (roomy && used <= out.bytes_capacity && stringBytes <= out.bytes_capacity - used) {
            text = static_cast<byte*>(out.bytes) + used;
            if (stringBytes) memcpy(text, v.payload, stringBytes);
        } else {
            roomy = false;
        }
        used += stringBytes;
        if (count < out.capacity) {
            vilnor_value_t& e = out.values[count];
            e.name = name;
            e.type = v.type;
            e.scalar = scalar;
            // The length vilnor_get_value gives: the count of a string,
            // array or map, else the low four bytes of the value.
            uint32_t low;
            memcpy(&low, &scalar, 4);
            e.length = int(v.type >= dbStringType ? v.length : low);
            e.value = v.type == dbStringType ? static_cast<const void*>(text) : &e.scalar;
        } else {
            roomy = false;
        }
        count++;
    }

    // 1 when everything fitted, else 0; the counts are the host's either way.
    int finish() {
        out.count = count;
        out.bytes_used = used;
        return roomy ? 1 : 0;
    }

private:
    vilnor_values_t& out;
    size_t used = 0;
    int count = 0;
    bool roomy = true;
};

// The field of a class with the given name, or -1.
long fieldNumber(const dbClassDescriptor* desc, const char* name) {
    for (uint32_t i = 0; i < desc->nFields; i++)
        if (strcmp(desc->fieldNames[i], name) == 0) return long(i);
    return -1;
}

// Walks the values of a record body [p, end) as the load calls do: a value
// at the top is a field, the values an array or map owes follow it. Puts
// every value, or those of field wanted only (wanted >= 0).
void walk(const dbClassDescriptor* desc, const byte* p, const byte* end, long wanted, dbValueFill& fill) {
    uint64_t owed = 0;
    long field = -1;
    while (p < end) {
        dbValue v;
        const byte* after = dbDecodeValue(p, end, v);
        if (!after) return;  // a value that would run past the record ends it
        bool top = owed == 0;
        if (top) {
            field++;
            if (wanted >= 0 && field > wanted) return;
        } else {
            owed--;
        }
        if (v.type == dbArrayType) owed += v.length;
        if (v.type == dbMapType) owed += 2 * uint64_t(v.length);
        if (wanted < 0 || field == wanted) {
            // More values at the top than names happen only after wrong
            // element counts were stored; they get an empty name.
            const char* name = !top ? nullptr : uint64_t(field) < desc->nFields ? desc->fieldNames[field] : "";
            fill.put(name, v);
        }
        p = after;
    }
}

// What is wrong with the arguments of a one-call load, or null.
const char* badArguments(const char* field, bool oneField, const vilnor_values_t* out) {
    if (!out || (oneField && !field) || out->capacity < 0 || (out->capacity > 0 && !out->values) ||
        (out->bytes_capacity > 0 && !out->bytes))
        return "Invalid values buffer";
    return nullptr;
}

// Fills out from a record of the class desc.
int fill(const byte* record, const dbClassDescriptor* desc, const char* field, bool oneField, vilnor_values_t& out) {
    uint32_t size;
    memcpy(&size, record + 4, sizeof size);
    out.class_name = desc->className;
    out.count = 0;
    out.bytes_used = 0;
    dbValueFill values(out);
    long wanted = -1;
    if (oneField) {
        wanted = fieldNumber(desc, field);
        if (wanted < 0) return values.finish();
    }
    walk(desc, record + 8, record + size, wanted, values);
    return values.finish();
}

// The one-call load: of all values, or of the field named field.
int loadValues(vilnor_db_t handle, vilnor_oid_t oid, const char* field, bool oneField, vilnor_values_t* out) {
    return dbSharedReadExport(
        handle, -1,
        [&](dbDatabase* db, int& result) {
            // A committed record is read where the mapped file holds it.
            if (badArguments(field, oneField, out)) return false;
            dbClassDescriptor* desc;
            byte* copy;
            const byte* record = db->lendCommittedRecord(oid, desc, copy);
            if (!record) return false;
            result = fill(record, desc, field, oneField, *out);
            std::free(copy);
            return true;
        },
        [&](dbDatabase* db) -> int {
            if (const char* wrong = badArguments(field, oneField, out)) {
                db->reportError(dbArgumentError, wrong);
                return -1;
            }
            out->class_name = nullptr;
            out->count = 0;
            out->bytes_used = 0;
            dbReadView view;
            const byte* record;
            dbClassDescriptor* desc;
            if (dbRefusal refused = db->loadHostObject(view, oid, record, desc)) {
                db->reportError(dbArgumentError, refused.message);
                return -1;
            }
            return fill(record, desc, field, oneField, *out);
        });
}

}  // namespace

extern "C" {

int vilnor_load_values(vilnor_db_t db, vilnor_oid_t oid, vilnor_values_t* out) {
    return loadValues(db, oid, nullptr, false, out);
}

int vilnor_load_field(vilnor_db_t db, vilnor_oid_t oid, const char* field, vilnor_values_t* out) {
    return loadValues(db, oid, field, true, out);
}

}  // extern "C"
