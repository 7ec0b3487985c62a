/*
 * Encodes the values that are not written inline into a record under construction, walks a
 * finished record one value at a time, and recycles handles. Each step of the walk leaves its
 * result in the load handle and moves the position past what it decoded. Each thread keeps at most
 * one spare handle of each kind, which release fills and make empties.
 */
#include "objects/record.h"

#include <cstring>
#include <memory>

void dbStoreHandle::appendOther(int type, const void* value, int length) {
    if (type < dbObjectType || type > dbMapType) {
        failed = true;
        return;
    }
    switch (type) {
        case dbBoolType: {
            byte* p = record.append(2);
            p[0] = dbBoolType;
            p[1] = *static_cast<const byte*>(value);
            break;
        }
        default: {
            // A length of 0 needs the long form, because a tag with empty high bits announces a
            // length word. A 3-byte string takes 1 + 3 bytes, a 40-byte one 5 + 40. Arrays and
            // maps write just their count here.
            uint32_t n = uint32_t(length);
            size_t payload = type == dbStringType ? n : 0;
            if (n >= 1 && n <= 31) {
                byte* p = record.append(1 + payload);
                p[0] = byte((n << 3) | uint32_t(type));
                if (payload) memcpy(p + 1, value, payload);
            } else {
                byte* p = record.append(5 + payload);
                p[0] = byte(type);
                memcpy(p + 1, &n, 4);
                if (payload) memcpy(p + 5, value, payload);
            }
        }
    }
}

bool dbLoadHandle::next() {
    if (position == nullptr || position >= end) return false;
    dbValue v;
    const byte* after = dbDecodeValue(position, end, v);
    if (!after) {
        // A value that would run past the record ends the walk.
        position = end;
        return false;
    }
    type = v.type;
    valuePointer = slot;
    switch (v.type) {
        case dbObjectType:
        case dbIntType:
            // The payload follows a one-byte tag and may be unaligned, hence the copy into slot.
            memcpy(slot, v.payload, 4);
            length = 0;
            memcpy(&length, slot, 4);
            break;
        case dbBoolType:
            slot[0] = v.payload[0];
            length = slot[0];
            break;
        case dbLongType:
        case dbRealType:
            memcpy(slot, v.payload, 8);
            // length gets just the first 4 of the 8 bytes; the whole value is in slot.
            memcpy(&length, slot, 4);
            break;
        case dbStringType:
            memcpy(slot, &v.length, 4);
            length = v.length;
            // Strings are not copied: the pointer leads into the record and lasts only as long as
            // those bytes.
            valuePointer = v.payload;
            break;
        default:
            memcpy(slot, &v.length, 4);
            length = v.length;
    }
    position = after;
    return true;
}

namespace {

thread_local std::unique_ptr<dbStoreHandle> spareStoreHandle;
thread_local std::unique_ptr<dbLoadHandle> spareLoadHandle;

}  // namespace

dbStoreHandle* dbStoreHandle::make() {
    // Taking the spare empties the slot, so a second handle made meanwhile is a separate one. Its
    // oid and db are still those of the previous store.
    if (dbStoreHandle* h = spareStoreHandle.release()) {
        h->state = inUse;
        return h;
    }
    return new (std::nothrow) dbStoreHandle;
}

void dbStoreHandle::release(dbStoreHandle* h) {
    if (!h) return;
    if (!spareStoreHandle && h->nameList.isInline() && h->record.isInline()) {
        h->nameList.clear();
        h->record.clear();
        h->failed = false;
        h->outOfMemory = false;
        h->shortContainer = false;
        h->strayElement = false;
        h->owed = 0;
        h->state = kept;
        spareStoreHandle.reset(h);
        return;
    }
    delete h;
}

dbLoadHandle* dbLoadHandle::make() {
    if (dbLoadHandle* h = spareLoadHandle.release()) {
        h->state = inUse;
        return h;
    }
    return new (std::nothrow) dbLoadHandle;
}

void dbLoadHandle::release(dbLoadHandle* h) {
    if (!h) return;
    if (spareLoadHandle) {
        delete h;
        return;
    }
    // With a null position, next returns false on a kept handle.
    h->position = h->end = nullptr;
    h->type = 0;
    h->fieldCounter = -1;
    h->valuePointer = nullptr;
    h->desc = nullptr;
    h->length = 0;  // db stays, for the report of a use after the end
    h->state = kept;
    spareLoadHandle.reset(h);
}
