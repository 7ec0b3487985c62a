#include "store/classdesc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "store/database.h"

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
    for (size_t i = 0; i < length; i++) h = (h * 4) ^ p[i];
    return h;
}

void dbHashTable::reserve() {
    if (!spare) spare = new Entry{};
}

void dbHashTable::put(const void* key, size_t length, dbClassDescriptor* value) {
    uint32_t h = hash(key, length);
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
    for (const char* q = p; q < end; q += strlen(q) + 1) count++;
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

// ---- descriptor operations of dbDatabase -------------------------------------------

dbClassDescriptor* dbDatabase::findClassByName(const void* nameList, size_t length) const {
    // Objects of one class usually come one after another: the descriptor
    // found last is tried before the hash.
    dbClassDescriptor* last = lastClassFound;
    if (last && last->nameListLength == length && memcmp(last->nameList(), nameList, length) == 0) return last;
    dbClassDescriptor* desc = classByName.get(nameList, length);
    if (desc) lastClassFound = desc;
    return desc;
}

dbClassDescriptor* dbDatabase::findClassByOid(oid_t oid) const { return classByOid.get(&oid, sizeof oid); }

dbClassDescriptor* dbDatabase::createClass(const void* nameList, size_t length) {
    uint32_t size = uint32_t(12 + length);
    byte* object = static_cast<byte*>(malloc(size));
    if (!object) throw std::bad_alloc();
    uint32_t words[3] = {dbClassDescriptorMarker, size, workingRoot().classDescList};
    memcpy(object, words, 12);
    memcpy(object + 12, nameList, length);
    // All memory is had before the descriptor is stored: once stored and
    // chained, it must also be in the tables.
    dbClassDescriptor* desc = dbClassDescriptor::build(0, object);
    dbAssert(desc != nullptr, "vilnor");
    try {
        classByOid.reserve();
        classByName.reserve();
        desc->oid = storeNewObject(object);
    } catch (...) {
        dbClassDescriptor::destroy(desc);
        throw;
    }
    working().classDescList = desc->oid;
    classByOid.put(&desc->oid, sizeof desc->oid, desc);
    classByName.put(desc->nameList(), desc->nameListLength, desc);
    desc->next = classList;
    classList = desc;
    return desc;
}

void dbDatabase::loadClasses() {
    dbClassDescriptor** tail = &classList;
    oid_t oid = workingRoot().classDescList;
    uint32_t seen = 0;
    while (oid != 0) {
        // A chain longer than the index is a cycle: the file is damaged.
        if (!isLiveRecord(oid) || ++seen > currIndexUsed) throwError(dbFileError, "Class descriptor chain is damaged");
        dbReadView view;
        byte* record = getObject(view, oid);
        dbObjectHeader hdr;
        memcpy(&hdr, record, sizeof hdr);
        if (hdr.classOid != dbClassDescriptorMarker) throwError(dbFileError, "Class descriptor chain is damaged");
        classByOid.reserve();
        classByName.reserve();
        byte* copy = static_cast<byte*>(malloc(hdr.size));
        if (!copy) throw std::bad_alloc();
        memcpy(copy, record, hdr.size);
        view.reset();
        dbClassDescriptor* desc = dbClassDescriptor::build(oid, copy);
        if (!desc) throwError(dbFileError, "Class descriptor chain is damaged");
        classByOid.put(&desc->oid, sizeof desc->oid, desc);
        classByName.put(desc->nameList(), desc->nameListLength, desc);
        *tail = desc;
        tail = &desc->next;
        memcpy(&oid, desc->object + 8, 4);
    }
}

void dbDatabase::discardUncommittedClasses() {
    lastClassFound = nullptr;
    oid_t keep = committedRoot().classDescList;
    while (classList && classList->oid != keep) {
        dbClassDescriptor* desc = classList;
        classByOid.remove(&desc->oid, sizeof desc->oid);
        classByName.remove(desc->nameList(), desc->nameListLength);
        classList = desc->next;
        dbClassDescriptor::destroy(desc);
    }
}

void dbDatabase::releaseClasses() {
    lastClassFound = nullptr;
    classByOid.clear();
    classByName.clear();
    while (classList) {
        dbClassDescriptor* next = classList->next;
        dbClassDescriptor::destroy(classList);
        classList = next;
    }
}
