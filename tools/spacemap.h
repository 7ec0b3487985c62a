// The space map of vilnor stat --svg: what each stretch of a database's used
// space holds, by position.
#pragma once

#include <string>

#include "store/database.h"

// The map of db's working state as an SVG document, titled with name.
std::string drawSpaceMap(dbDatabase& db, const std::string& name);
