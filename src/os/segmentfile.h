// The file of a database whose path starts with '@': the segment
// configuration file named by the rest of the path (segmentconfig.h) is read
// and the segment files it lists are opened as one dbMultiFile, or as a
// dbRaidFile when the configuration stripes them.
#pragma once

#include <memory>

#include "base/error.h"
#include "os/file.h"
#include "os/filelock.h"

// Reads the configuration file at path, builds and opens a dbMultiFile or
// dbRaidFile with the given open attributes. On failure the reason is
// reported through errors with class 2 (with the file and the system's
// reason as the detail, where a file could not be opened) and null is
// returned. A relative path, and relative segment names, are relative to the
// current directory.
std::unique_ptr<dbFile> dbOpenSegmentConfiguration(const dbErrorReporter& errors, const char* path, int attributes,
                                                   const dbLockWait& wait = dbLockWait());
