#include "os/segmentfile.h"

#include <cerrno>
#include <cstdio>

#include "os/raidfile.h"
#include "os/segmentconfig.h"

std::unique_ptr<dbFile> dbOpenSegmentConfiguration(const dbErrorReporter& errors, const char* path, int attributes,
                                                   const dbLockWait& wait) {
    dbSegmentConfiguration config;
    const char* message = nullptr;
    if (FILE* in = std::fopen(path, "re")) {
        message = dbParseSegmentConfiguration(in, config);
        std::fclose(in);
    } else {
        int err = errno;
        errors.report(dbOpenError, "Failed to open database configuration file",
                      dbOsFile::describeOpenFailure(path, err, dbFile::readOnly).c_str());
        return nullptr;
    }
    if (message != nullptr) {
        errors.report(dbOpenError, message);
        return nullptr;
    }
    std::unique_ptr<dbMultiFile> file;
    if (config.striped()) {
        file = std::make_unique<dbRaidFile>(config.raidBlockSize);
    } else {
        file = std::make_unique<dbMultiFile>();
    }
    if (int rc = file->open(int(config.segments.size()), config.segments.data(), attributes, wait); rc != 0) {
        if (const char* why = file->failure()) {
            errors.report(dbOpenError, why);
        } else {
            const char* segment = file->failedSegment();
            errors.report(
                dbOpenError, "Failed to create database file",
                segment ? dbOsFile::describeOpenFailure(segment, rc, attributes | dbFile::mustExist).c_str() : nullptr);
        }
        return nullptr;
    }
    return file;
}
