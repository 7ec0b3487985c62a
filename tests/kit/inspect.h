// Direct looks at a database, below the model: index searches through the
// exports and the references a record holds.
#pragma once

#include <cstdint>
#include <vector>

#include "store/database.h"

namespace vt {

// The oids an int index gives for the bounds (null: open), through the export.
std::vector<oid_t> searchIndex(dbDatabase& db, oid_t index, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn);

// References among the values of a record, null ones included, in order.
std::vector<oid_t> referencesOf(const std::vector<byte>& record);

}  // namespace vt
