// Reading an index in key order, keys included, for the vilnor command.
#pragma once

#include <functional>
#include <string>

#include "model.h"

// The key of an item as a value of the index's key type.
Value keyValue(int keyType, const byte* key, size_t length);

// Calls visit for every item in key order (equal keys newest first) until it
// returns false. False when the tree is damaged; problem says where.
bool walkIndex(dbDatabase& db, const IndexInfo& index, const std::function<bool(const Value& key, oid_t oid)>& visit,
               std::string& problem);
