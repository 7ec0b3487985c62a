/*
 * Creates a database that reports to recordError and opens it on the given file, turning a false
 * result, a dbException or a failed check into null.
 */
#include "kit/db.h"

#include "kit/errors.h"

namespace vt {

std::unique_ptr<dbDatabase> openDb(std::unique_ptr<dbFile> file, const DbOptions& options) {
    auto db = std::make_unique<dbDatabase>(1, recordError, options.poolPages, options.extensionQuantum,
                                           options.initIndexSize);
    try {
        if (!db->open(std::move(file), options.openAttributes)) return nullptr;
        db->setCommitFlushes(options.commitFlushes);
    } catch (const dbException&) {
        return nullptr;
    } catch (const dbCheckFailure& f) {
        // The failed check's condition is put in the list here, so the caller finds a reason for
        // the null.
        recordError(dbFileError, f.condition);
        return nullptr;
    }
    return db;
}

}  // namespace vt
