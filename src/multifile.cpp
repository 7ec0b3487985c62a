// Placeholder until segment configurations are supported.
#include "multifile.h"

#include "database.h"

std::unique_ptr<dbFile> dbOpenSegmentConfiguration(dbDatabase* db, const char*, int) {
    db->reportError(dbOpenError, "Failed to open database configuration file");
    return nullptr;
}
