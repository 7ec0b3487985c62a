// Object records: the writer that builds a record from host calls (store
// handle) and the reader that walks one in place (load handle).
//
// A record is classOid, size, then the tagged values of its fields in order,
// arrays and maps followed by their elements. A tag's low 3 bits are the
// type; its high 5 bits hold a length or count of 1 to 31, otherwise the
// tag is exactly 5, 6 or 7 and a 4-byte length follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/error.h"
#include "base/types.h"
#include "pool/pagepool.h"

class dbDatabase;
struct dbClassDescriptor;

// A growable byte buffer whose first bytes live inside its owner.
template <size_t InlineSize>
class dbInlineBuffer {
public:
    dbInlineBuffer() = default;
    ~dbInlineBuffer() {
        if (data != inlineStorage) ::operator delete(data);
    }
    dbInlineBuffer(const dbInlineBuffer&) = delete;
    dbInlineBuffer& operator=(const dbInlineBuffer&) = delete;

    // Room for n more bytes; returns their place. Grows by doubling.
    byte* append(size_t n) {
        if (used + n > capacity) grow(n);
        byte* p = data + used;
        used += n;
        return p;
    }
    // Appends the NUL-terminated text with its NUL, reading it once when it
    // fits in the room left (field names are short and stored per call).
    void appendText(const char* text) {
        byte* p = data + used;
        size_t room = capacity - used;
        for (size_t i = 0; i < room; i++) {
            if ((p[i] = byte(text[i])) == 0) {
                used += i + 1;
                return;
            }
        }
        size_t n = strlen(text) + 1;
        memcpy(append(n), text, n);
    }
    byte* begin() { return data; }
    const byte* begin() const { return data; }
    size_t size() const { return used; }
    bool isInline() const { return data == inlineStorage; }
    // Empty again; only for a buffer that never grew.
    void clear() { used = 0; }

private:
    void grow(size_t n) {
        size_t newCapacity = capacity * 2 > used + n ? capacity * 2 : used + n;
        byte* p = static_cast<byte*>(::operator new(newCapacity));
        memcpy(p, data, used);
        if (data != inlineStorage) ::operator delete(data);
        data = p;
        capacity = newCapacity;
    }
    byte inlineStorage[InlineSize];
    size_t used = 0;
    byte* data = inlineStorage;
    size_t capacity = InlineSize;
};

struct dbStoreHandle {
    // A handle kept for reuse says so, so that one ended twice by mistake is
    // refused instead of being freed while it waits for the next store.
    enum State : uint32_t { inUse = 0x55534531, kept = 0x4b455054 };

    dbInlineBuffer<256> nameList;
    dbInlineBuffer<128> record;
    oid_t oid;
    dbDatabase* db;
    State state = inUse;
    bool failed = false;       // a store call got an unknown type code
    bool outOfMemory = false;  // a buffer could not grow
    // The order of the calls: a field came while an array or map still
    // lacked elements; an element came while none was open.
    bool shortContainer = false;
    bool strayElement = false;
    // Values the open arrays and maps still lack. Elements follow their
    // container at once, nested ones first, so one count serves all levels.
    uint64_t owed = 0;

    // Counts a value stored as a field or as an element (or a map key or
    // value), with the room an array or map value opens for its own.
    void countField(int type, int length) {
        if (owed != 0) shortContainer = true;
        opens(type, length);
    }
    void countElement(int type, int length) {
        if (owed == 0) {
            strayElement = true;
        } else {
            owed--;
        }
        opens(type, length);
    }
    // The message that refuses the record for the order of its calls, or
    // null when every array and map got its elements.
    const char* orderProblem() const {
        if (shortContainer || owed != 0) return "Array or map in stored object lacks elements";
        if (strayElement) return "Element in stored object outside any array or map";
        return nullptr;
    }

    // Appends one value (type, pointer, length) to the record buffer; the
    // fixed-size types inline, as a store makes one call per field.
    void appendValue(int type, const void* value, int length) {
        switch (type) {
            case dbObjectType:
            case dbIntType:
                appendFixed(type, value, 4);
                break;
            case dbLongType:
            case dbRealType:
                appendFixed(type, value, 8);
                break;
            default:
                appendOther(type, value, length);
        }
    }

    // A store handle whose buffers never grew is kept for the next store on
    // the same thread instead of going back to the heap: most stores are of
    // small objects, one after another.
    static dbStoreHandle* make();
    static void release(dbStoreHandle* h);

private:
    void opens(int type, int length) {
        if (type == dbArrayType) owed += uint32_t(length);
        if (type == dbMapType) owed += 2 * uint64_t(uint32_t(length));
    }
    void appendFixed(int type, const void* value, size_t n) {
        byte* p = record.append(1 + n);
        p[0] = byte(type);
        memcpy(p + 1, value, n);
    }
    void appendOther(int type, const void* value, int length);
};

// Result of decoding one value in place.
struct dbValue {
    int type;
    uint32_t length;      // string bytes, element or entry count
    const byte* payload;  // first payload byte inside the record
};

// Decodes the value at p (which must be below end); returns the address
// after its tag and payload, or null when the value runs past end. An array
// or a map is its tag and count: its elements follow as values of their
// own. When the value runs past end, v.type is set, and so is v.length for
// a string whose tag and length lie before end.
inline const byte* dbDecodeValue(const byte* p, const byte* end, dbValue& v) {
    byte tag = *p++;
    v.type = tag & 7;
    v.length = 0;
    size_t avail = size_t(end - p);
    switch (v.type) {
        case dbObjectType:
        case dbIntType:
            if (avail < 4) return nullptr;
            v.payload = p;
            return p + 4;
        case dbBoolType:
            if (avail < 1) return nullptr;
            v.payload = p;
            return p + 1;
        case dbLongType:
        case dbRealType:
            if (avail < 8) return nullptr;
            v.payload = p;
            return p + 8;
        default: {
            uint32_t n = tag >> 3;
            if (tag == v.type) {
                if (avail < 4) return nullptr;
                memcpy(&n, p, 4);
                p += 4;
                avail -= 4;
            }
            v.length = n;
            v.payload = p;
            if (v.type == dbStringType) {
                if (avail < n) return nullptr;
                return p + n;
            }
            return p;
        }
    }
}

// The bytes of a value's tag, length word and fixed-size payload: what
// dbDecodeValue needs at hand (a string's bytes follow them).
constexpr size_t dbValueHeadSize(byte tag) {
    switch (tag & 7) {
        case dbObjectType:
        case dbIntType:
            return 5;
        case dbBoolType:
            return 2;
        case dbLongType:
        case dbRealType:
            return 9;
        default:
            return (tag & 7) == tag ? 5 : 1;
    }
}
constexpr size_t dbMaxValueHeadSize = 9;

// The references of a record handed over in pieces, in order (the parts of a
// record that spans pages, a page at a time, so that a large record is never
// copied whole), through dbDecodeValue: the elements of arrays and maps
// follow their tag, so decoding the values in sequence visits every value
// at every depth without recursion or a stack. A value's head that two
// pieces share is put together in a small buffer; the bytes of strings are
// skipped. A value that runs past the last piece is not looked at.
class dbReferenceScanner {
public:
    // Calls mark(oid) for every reference in [p, end).
    template <class Mark>
    void feed(const byte* p, const byte* end, Mark&& mark) {
        if (carried > 0) {
            size_t head = dbValueHeadSize(carry[0]);
            size_t take = head - carried < size_t(end - p) ? head - carried : size_t(end - p);
            memcpy(carry + carried, p, take);
            carried += take;
            p += take;
            if (carried < head) return;
            carried = 0;
            visit(carry, carry + head, mark);
        }
        while (p < end) {
            if (skip > 0) {
                uint64_t n = skip < uint64_t(end - p) ? skip : uint64_t(end - p);
                p += n;
                skip -= n;
                continue;
            }
            if (size_t n = visit(p, end, mark)) {
                p += n;
                continue;
            }
            // The value goes on in the next piece: a string's bytes are
            // skipped there, any other head is completed there.
            size_t head = dbValueHeadSize(*p);
            if (size_t(end - p) < head) {
                carried = size_t(end - p);
                memcpy(carry, p, carried);
            }
            p = end;
        }
    }

private:
    // Decodes the value at p: its size when it ends before end (a reference
    // marked); else 0, with the skip set for a string whose head is there.
    template <class Mark>
    size_t visit(const byte* p, const byte* end, Mark& mark) {
        dbValue v;
        if (const byte* after = dbDecodeValue(p, end, v)) {
            if (v.type == dbObjectType) {
                oid_t oid;
                memcpy(&oid, v.payload, sizeof oid);
                mark(oid);
            }
            return size_t(after - p);
        }
        size_t head = dbValueHeadSize(*p);
        if (v.type == dbStringType && size_t(end - p) >= head) skip = v.length - uint64_t(end - p - head);
        return 0;
    }

    uint64_t skip = 0;  // string bytes still to pass
    size_t carried = 0;
    byte carry[dbMaxValueHeadSize] = {};
};

struct dbLoadHandle {
    // As for store handles: a handle kept for reuse is refused by the walk.
    enum State : uint32_t { inUse = 0x4c4f4144, kept = 0x4b455054 };

    dbReadView view;
    State state = inUse;
    uint32_t ownerGeneration = 0;  // of the process that owns the database
    const byte* position = nullptr;
    const byte* end = nullptr;
    byte slot[8] = {};
    int type = 0;
    int fieldCounter = -1;
    const void* valuePointer = nullptr;
    dbClassDescriptor* desc = nullptr;
    dbDatabase* db = nullptr;
    uint32_t length = 0;
    // The handle's own copy of a record of up to a page, taken at the begin
    // under the lock: the walk goes on without the lock, and another
    // thread's commit may give the record's space to a later store.
    alignas(8) byte copy[dbPageSize];

    // Decodes the next value; false when the record is exhausted.
    bool next();

    // A load handle is kept for the next load on the same thread instead of
    // going back to the heap (loads come one after another, like stores).
    // release takes a handle whose view was reset or abandoned.
    static dbLoadHandle* make();
    static void release(dbLoadHandle* h);
};
