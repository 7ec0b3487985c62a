// Opening test databases on any file, in memory or failing.
#pragma once

#include <memory>

#include "kit/memoryfile.h"
#include "os/file.h"
#include "store/database.h"

namespace vt {

struct DbOptions {
    unsigned poolPages = 256;
    unsigned initIndexSize = dbDatabase::defaultInitIndexSize;
    unsigned extensionQuantum = dbDatabase::defaultExtensionQuantum;
    int commitFlushes = 1;   // set after open
    int openAttributes = 0;  // of dbDatabase::open
};

// Opens a database on the given file, its reports going to the kit's error
// list; null (with the reason in the list) when open fails or raises.
std::unique_ptr<dbDatabase> openDb(std::unique_ptr<dbFile> file, const DbOptions& options = {});
inline std::unique_ptr<dbDatabase> openDb(std::shared_ptr<dbMemoryImage> image, const DbOptions& options = {}) {
    return openDb(std::make_unique<dbMemoryFile>(std::move(image)), options);
}

}  // namespace vt
