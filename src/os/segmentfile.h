// The file of a database whose path starts with '@': the segment
// configuration file named by the rest of the path (segmentconfig.h) is read
// and the segment files it lists are opened as one dbMultiFile, or as a
// dbRaidFile when the configuration stripes them.
#pragma once

#include <memory>
#include <string>

#include "os/file.h"
#include "os/filelock.h"

// Reads the configuration file at path, builds and opens a dbMultiFile or
// dbRaidFile with the given open attributes. failure is null when the file
// opened, else the reason in the words of a class 2 report, and detail what
// the engine knows beside it (the file and the system's reason, where a
// file could not be opened; empty when nothing). The file is returned also
// when its open failed, since the reason may be its own text, which lives as
// long as the file (null only when the configuration could not be read). A
// relative path, and relative segment names, are relative to the current
// directory.
std::unique_ptr<dbFile> dbOpenSegmentConfiguration(const char* path, int attributes, const dbLockWait& wait,
                                                   const char*& failure, std::string& detail);
