// Multi-segment and striped database files, described by a segment
// configuration file (a database path that starts with '@').
#pragma once

#include <memory>

#include "file.h"

class dbDatabase;

// Reads the configuration file at path, builds and opens a dbMultiFile or
// dbRaidFile with the given open attributes. On failure the reason is
// reported through db with class 2 and null is returned.
std::unique_ptr<dbFile> dbOpenSegmentConfiguration(dbDatabase* db, const char* path, int attributes);
