// Helpers for the collection tests: a value tree to store and compare, raw
// access to entries, records and the working bitmap, and a verifier of the
// working state.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/database.h"
#include "vilnor.h"

namespace gctest {

// A stored value: reference, int, string, array or map (items = keys and
// values alternately).
struct V {
    int type = vilnor_int_type;
    uint32_t target = 0;  // references
    int32_t i = 0;
    std::string s;
    std::vector<V> items;

    static V ref(uint32_t oid);
    static V integer(int32_t v);
    static V string(std::string v);
    static V array(std::vector<V> items);
    static V map(std::vector<V> keysAndValues);

    void collectRefs(std::vector<oid_t>& out) const;  // non-null references
    bool operator==(const V& o) const;
};

void store(vilnor_db_t h, oid_t oid, const char* cls, const std::vector<V>& fields);
std::vector<V> load(vilnor_db_t h, oid_t oid);

// Every reference value of the working record, null ones included, in order.
std::vector<oid_t> references(dbDatabase* db, oid_t oid);
std::vector<oid_t> referencesOf(const std::vector<V>& fields);

struct Extent {
    offs_t pos = 0;
    uint32_t size = 0;
};
Extent committedExtent(dbDatabase* db, oid_t oid);
// True when every quantum of the extent is set in the working bitmap.
bool allocated(dbDatabase* db, Extent e);

std::vector<oid_t> freeChain(dbDatabase* db);
std::set<oid_t> indexMembers(vilnor_db_t h, oid_t index);
// The keys of a reference-keyed index in the working state, in tree order
// (none for other key types).
std::vector<oid_t> referenceKeys(dbDatabase* db, oid_t index);
bool isLive(dbDatabase* db, oid_t oid);  // handed out, not free

// Changes the committed record of oid in place (to simulate damage).
void patchCommitted(dbDatabase* db, oid_t oid, const std::function<void(byte*, uint32_t)>& patch);

// Checks the working state: the free chain, every live entry, extents
// allocated and disjoint, descriptors of records, and that everything the
// working root reaches is live, every index tree sound and every page
// object part of one. Empty when sound, else the first fault.
std::string verify(dbDatabase* db);

}  // namespace gctest
