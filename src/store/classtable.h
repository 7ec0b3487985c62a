// The class table: the class descriptors of an open database, that is the
// class names and field name lists, stored once per distinct list and shared
// by every object that uses it.
//
// A descriptor object on disk: marker 1, size, next descriptor oid (older),
// then the nameList (class name NUL, each field name NUL). In memory the
// descriptors sit in two 1013-bucket tables, by oid and by nameList, and in
// a list, newest first, the order of the stored chain. The table knows
// nothing of the file: the storage manager reads and stores descriptors and
// hands them to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

struct dbClassDescriptor {
    oid_t oid = 0;
    byte* object = nullptr;  // private copy of the stored object; owned
    const char* className = nullptr;
    const char** fieldNames = nullptr;  // owned array of pointers into object
    uint32_t nFields = 0;
    uint32_t nameListLength = 0;
    dbClassDescriptor* next = nullptr;

    const byte* nameList() const { return object + 12; }
    // Takes ownership of a copy of a stored descriptor object of its size,
    // also when it fails: null for a damaged object, std::bad_alloc when
    // memory runs out.
    static dbClassDescriptor* build(oid_t oid, byte* copy);
    static void destroy(dbClassDescriptor* desc);
};

// Chained hash table keyed by byte strings that live in the values.
class dbHashTable {
public:
    static constexpr uint32_t nBuckets = 1013;
    dbHashTable();
    ~dbHashTable();
    dbHashTable(const dbHashTable&) = delete;
    dbHashTable& operator=(const dbHashTable&) = delete;

    static uint32_t hash(const void* key, size_t length);
    // Makes sure that the next put needs no memory.
    void reserve();
    void put(const void* key, size_t length, dbClassDescriptor* value);
    dbClassDescriptor* get(const void* key, size_t length) const;
    dbClassDescriptor* remove(const void* key, size_t length);
    void clear();

private:
    struct Entry {
        Entry* next;
        dbClassDescriptor* value;
        const void* key;
        size_t length;
        uint32_t hash;
    };
    Entry** buckets;
    Entry* spare = nullptr;  // made by reserve, taken by the next put
};

class dbClassTable {
public:
    dbClassTable() = default;
    ~dbClassTable();
    dbClassTable(const dbClassTable&) = delete;
    dbClassTable& operator=(const dbClassTable&) = delete;

    dbClassDescriptor* findByName(const void* nameList, size_t length) const;
    dbClassDescriptor* findByOid(oid_t oid) const;
    // The newest descriptor; the others follow through next.
    dbClassDescriptor* list() const { return newest; }

    // Makes sure that the next add needs no memory, so that a descriptor
    // stored in the file is never missing from the table.
    void reserve();
    // Takes ownership; call reserve first. A descriptor made in this
    // transaction goes first, one read from the stored chain last.
    void addNewest(dbClassDescriptor* desc);
    void addOldest(dbClassDescriptor* desc);
    // Destroys the descriptors before the one with oid keep (every one when
    // none has it): those of a transaction rolled back.
    void discardNewerThan(oid_t keep);
    void clear();

private:
    void enter(dbClassDescriptor* desc);

    dbHashTable byOid;
    dbHashTable byName;
    dbClassDescriptor* newest = nullptr;
    dbClassDescriptor* oldest = nullptr;
    mutable dbClassDescriptor* lastFound = nullptr;  // cleared whenever descriptors go
};
