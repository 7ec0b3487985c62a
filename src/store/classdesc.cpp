// The class descriptor operations of dbDatabase: the stored chain of
// descriptors read into the class table at open, new descriptors stored and
// chained, and the table cut back to the committed chain by rollback.
#include <cstdlib>
#include <cstring>
#include <new>

#include "store/database.h"

dbClassDescriptor* dbDatabase::createClass(const void* nameList, size_t length) {
    assertLocked();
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
        classes.reserve();
        desc->oid = storeNewObject(object);
    } catch (...) {
        dbClassDescriptor::destroy(desc);
        throw;
    }
    working().classDescList = desc->oid;
    classes.addNewest(desc);
    return desc;
}

void dbDatabase::loadClasses() {
    oid_t oid = workingRoot().classDescList;
    uint32_t seen = 0;
    while (oid != 0) {
        // A chain longer than the index is a cycle: the file is damaged.
        if (!isLiveRecord(oid) || ++seen > workingIndexUsed())
            throwError(dbFileError, "Class descriptor chain is damaged");
        dbReadView view;
        byte* record = getObject(view, oid);
        dbObjectHeader hdr;
        memcpy(&hdr, record, sizeof hdr);
        if (hdr.classOid != dbClassDescriptorMarker) throwError(dbFileError, "Class descriptor chain is damaged");
        classes.reserve();
        byte* copy = static_cast<byte*>(malloc(hdr.size));
        if (!copy) throw std::bad_alloc();
        memcpy(copy, record, hdr.size);
        view.reset();
        dbClassDescriptor* desc = dbClassDescriptor::build(oid, copy);
        if (!desc) throwError(dbFileError, "Class descriptor chain is damaged");
        classes.addOldest(desc);
        memcpy(&oid, desc->object + 8, 4);
    }
}
