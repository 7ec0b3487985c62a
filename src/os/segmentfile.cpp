/*
 * Parses the configuration text, lets the result pick the file class, then opens the listed
 * segments, reporting a failure at any stage through failure and detail.
 */
#include "os/segmentfile.h"

#include <cerrno>
#include <cstdio>

#include "os/raidfile.h"
#include "os/segmentconfig.h"

std::unique_ptr<dbFile> dbOpenSegmentConfiguration(const char* path, int attributes, const dbLockWait& wait,
                                                   const char*& failure, std::string& detail) {
    dbSegmentConfiguration config;
    failure = nullptr;
    detail.clear();
    if (FILE* in = std::fopen(path, "re")) {
        failure = dbParseSegmentConfiguration(in, config);
        std::fclose(in);
    } else {
        // Saved at once, since later library calls may change errno.
        int err = errno;
        failure = "Failed to open database configuration file";
        detail = dbOsFile::describeOpenFailure(path, err, dbFile::readOnly);
    }
    if (failure != nullptr) return nullptr;
    std::unique_ptr<dbMultiFile> file;
    // A lone entry without a size sets raidMode, but striped() needs two segments, so it opens as
    // a plain dbMultiFile.
    if (config.striped()) {
        file = std::make_unique<dbRaidFile>(config.raidBlockSize);
    } else {
        file = std::make_unique<dbMultiFile>();
    }
    if (int rc = file->open(int(config.segments.size()), config.segments.data(), attributes, wait); rc != 0) {
        // The file's own message comes first and leaves detail empty; rc is described only without
        // one, and only if a segment is named.
        if (const char* why = file->failure()) {
            failure = why;  // owned by the file
        } else {
            failure = "Failed to create database file";
            if (const char* segment = file->failedSegment()) {
                detail = dbOsFile::describeOpenFailure(segment, rc, attributes | dbFile::mustExist);
            }
        }
    }
    return file;
}
