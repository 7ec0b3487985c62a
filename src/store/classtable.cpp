/*
 * Keeps class descriptors findable by oid and by name list. Raw object bytes become a descriptor
 * in build; adding it enters it in two chained hash tables and links it into one list, which owns
 * it until it is discarded or cleared. The tables hold pointers to keys inside the descriptors, so
 * a descriptor must stay in place and unchanged while it is entered. Calling reserve before each
 * add leaves the add nothing to allocate.
 */
#include "store/classtable.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// ---- dbHashTable --------------------------------------------------------------

dbHashTable::dbHashTable() {
    buckets = static_cast<Entry**>(calloc(nBuckets, sizeof(Entry*)));
    if (!buckets) throw std::bad_alloc();
}

dbHashTable::~dbHashTable() {
    clear();
    ::free(buckets);
    delete spare;
}

uint32_t dbHashTable::hash(const void* key, size_t length) {
    const byte* p = static_cast<const byte*>(key);
    uint32_t h = 0;
    // Bytes 1, 2 give 1, then 1 * 4 ^ 2 = 6. Each step shifts out two bits, so only the last 16
    // bytes count, and get and remove must still compare whole keys.
    for (size_t i = 0; i < length; i++) h = (h * 4) ^ p[i];
    return h;
}

void dbHashTable::reserve() {
    if (!spare) spare = new Entry{};
}

void dbHashTable::put(const void* key, size_t length, dbClassDescriptor* value) {
    uint32_t h = hash(key, length);
    // The entry goes to the front of its bucket, so with duplicate keys get and remove meet the
    // latest one first.
    Entry* e = spare ? spare : new Entry;
    spare = nullptr;
    *e = Entry{buckets[h % nBuckets], value, key, length, h};
    buckets[h % nBuckets] = e;
}

dbClassDescriptor* dbHashTable::get(const void* key, size_t length) const {
    uint32_t h = hash(key, length);
    for (Entry* e = buckets[h % nBuckets]; e; e = e->next) {
        if (e->hash == h && e->length == length && memcmp(e->key, key, length) == 0) return e->value;
    }
    return nullptr;
}

dbClassDescriptor* dbHashTable::remove(const void* key, size_t length) {
    uint32_t h = hash(key, length);
    // link addresses the pointer that leads to the entry, so the first in a bucket is unlinked
    // like one further on.
    for (Entry** link = &buckets[h % nBuckets]; *link; link = &(*link)->next) {
        Entry* e = *link;
        if (e->hash == h && e->length == length && memcmp(e->key, key, length) == 0) {
            *link = e->next;
            dbClassDescriptor* value = e->value;
            delete e;
            return value;
        }
    }
    return nullptr;
}

// The bucket array and the spare stay, so the table can be filled again.
void dbHashTable::clear() {
    for (uint32_t i = nBuckets; i-- > 0;) {
        Entry* e = buckets[i];
        while (e) {
            Entry* next = e->next;
            delete e;
            e = next;
        }
        buckets[i] = nullptr;
    }
}

// ---- dbClassDescriptor -----------------------------------------------------------

dbClassDescriptor* dbClassDescriptor::build(oid_t oid, byte* copy) {
    uint32_t size;
    memcpy(&size, copy + 4, 4);
    const char* names = reinterpret_cast<const char*>(copy + 12);
    const char* end = reinterpret_cast<const char*>(copy + size);
    // The name list must end with a NUL, so no name runs past the copy.
    if (size <= 12 || end[-1] != '\0') {
        ::free(copy);
        return nullptr;
    }
    const char* p = names + strlen(names) + 1;
    uint32_t count = 0;
    // For the names "A", "x", "y" the size is 12 + 6 = 18; p starts at "x" and count becomes 2.
    for (const char* q = p; q < end; q += strlen(q) + 1) count++;
    // Allocation here must not throw by itself, because the copy has to be freed first.
    std::unique_ptr<dbClassDescriptor> desc(new (std::nothrow) dbClassDescriptor);
    const char** fieldNames = desc ? new (std::nothrow) const char*[count ? count : 1] : nullptr;
    if (!fieldNames) {
        ::free(copy);
        throw std::bad_alloc();
    }
    desc->oid = oid;
    desc->object = copy;
    desc->className = names;
    desc->nameListLength = size - 12;
    desc->nFields = count;
    desc->fieldNames = fieldNames;
    for (uint32_t i = 0; i < count; i++, p += strlen(p) + 1) desc->fieldNames[i] = p;
    return desc.release();
}

void dbClassDescriptor::destroy(dbClassDescriptor* desc) {
    ::free(desc->object);
    delete[] desc->fieldNames;
    delete desc;
}

// ---- dbClassTable -----------------------------------------------------------------

dbClassTable::~dbClassTable() { clear(); }

dbClassDescriptor* dbClassTable::findByName(const void* nameList, size_t length) const {
    // Objects of one class usually come one after another: the descriptor
    // found last is tried before the hash.
    dbClassDescriptor* last = lastFound;
    if (last && last->nameListLength == length && memcmp(last->nameList(), nameList, length) == 0) return last;
    dbClassDescriptor* desc = byName.get(nameList, length);
    if (desc) lastFound = desc;
    return desc;
}

dbClassDescriptor* dbClassTable::findByOid(oid_t oid) const { return byOid.get(&oid, sizeof oid); }

void dbClassTable::reserve() {
    byOid.reserve();
    byName.reserve();
}

void dbClassTable::addNewest(dbClassDescriptor* desc) {
    enter(desc);
    desc->next = newest;
    newest = desc;
    // The first descriptor is both ends of the list.
    if (!oldest) oldest = desc;
}

void dbClassTable::addOldest(dbClassDescriptor* desc) {
    enter(desc);
    desc->next = nullptr;
    if (oldest) oldest->next = desc;
    else newest = desc;
    oldest = desc;
}

void dbClassTable::enter(dbClassDescriptor* desc) {
    // The key is the descriptor's own oid field, so the oid must be set before this.
    byOid.put(&desc->oid, sizeof desc->oid, desc);
    byName.put(desc->nameList(), desc->nameListLength, desc);
}

void dbClassTable::discardNewerThan(oid_t keep) {
    lastFound = nullptr;
    // With the list 9, 7, 4 and keep 7, only 9 goes.
    while (newest && newest->oid != keep) {
        dbClassDescriptor* desc = newest;
        // Both entries go before the descriptor does, since their keys lie in its memory.
        byOid.remove(&desc->oid, sizeof desc->oid);
        byName.remove(desc->nameList(), desc->nameListLength);
        newest = desc->next;
        dbClassDescriptor::destroy(desc);
    }
    // Removal is from the front, so oldest goes stale only when the list runs empty.
    if (!newest) oldest = nullptr;
}

void dbClassTable::clear() {
    lastFound = nullptr;
    byOid.clear();
    byName.clear();
    while (newest) {
        dbClassDescriptor* next = newest->next;
        dbClassDescriptor::destroy(newest);
        newest = next;
    }
    oldest = nullptr;
}
