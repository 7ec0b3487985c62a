// Direct looks at an open database, below the model: entries, extents and
// the working bitmap, the free chain, what an index holds and what a record
// refers to. The caller holds no lock; each look takes what it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "store/database.h"
#include "vilnor.h"

namespace vt {

// The oids an int index gives for the bounds (null: open), through the export.
std::vector<oid_t> searchIndex(dbDatabase& db, oid_t index, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn);
// Every object an index holds, through the export.
std::set<oid_t> indexMembers(vilnor_db_t h, oid_t index);
// The keys of a reference-keyed index in the working state, in tree order,
// as far as its tree is sound (none for other key types).
std::vector<oid_t> referenceKeys(dbDatabase* db, oid_t index);

// Every reference value of the working record, null ones included, in order.
std::vector<oid_t> references(dbDatabase* db, oid_t oid);

struct Extent {
    offs_t pos = 0;
    uint32_t size = 0;
};
Extent committedExtent(dbDatabase* db, oid_t oid);
// True when every quantum of the extent is set in the working bitmap.
bool allocated(dbDatabase* db, Extent e);

// The working free chain from its head, at most as long as the index.
std::vector<oid_t> freeChain(dbDatabase* db);
bool isLive(dbDatabase* db, oid_t oid);  // handed out, not free

// Changes the committed record of oid in place (to simulate damage).
void patchCommitted(dbDatabase* db, oid_t oid, const std::function<void(byte*, uint32_t)>& patch);

}  // namespace vt
