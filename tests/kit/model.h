// An in-memory model of a database's object state: what each oid holds,
// the free chain, the roots, the class descriptors and the indices, so that
// tests can compare a database with it after every step (compare.h) and
// after crashes or failed calls.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/layout.h"

namespace vt {

struct ModelObject {
    // index: an index record (its content is in Model::indices); treePage: a
    // page of an index tree, compared by the tree check, not byte by byte.
    enum Kind { empty, record, page, index, treePage };
    Kind kind = empty;
    std::vector<byte> bytes;
    bool operator==(const ModelObject&) const = default;
};

// An index of int keys: its items in key order, newest first among equal
// keys, and the oids of its tree pages (which pages a tree takes is the
// engine's choice; which oids they get is checked against the free chain).
struct ModelIndex {
    bool unique = false;
    std::vector<std::pair<int32_t, oid_t>> items;
    std::set<oid_t> pages;
    bool operator==(const ModelIndex&) const = default;
};

struct Model {
    uint32_t indexUsed = dbFirstUserId;
    std::vector<oid_t> freeStack;  // back() is the head of the free chain
    std::map<oid_t, ModelObject> objects;
    oid_t rootObject = 0;
    oid_t classDescList = 0;
    std::map<std::string, oid_t> classes;  // name list -> descriptor oid
    std::map<oid_t, ModelIndex> indices;

    oid_t allocate();  // as the engine hands out oids
    void release(oid_t oid);
    bool operator==(const Model&) const = default;
};

// Descriptors are records of kind dbClassDescriptorMarker; application
// records are the other records.
bool isDescriptor(const ModelObject& o);
bool isAppRecord(const ModelObject& o);

// The oids of the items within the bounds (null: open), in tree order.
std::vector<oid_t> expectedRange(const ModelIndex& mi, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn);

}  // namespace vt
