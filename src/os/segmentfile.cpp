/*
 * Parses the configuration, picks the file class from it and opens the segments; a failure to
 * parse or open is reported through errors and yields null.
 */
#include "os/segmentfile.h"

#include <cstdio>

#include "os/raidfile.h"
#include "os/segmentconfig.h"

std::unique_ptr<dbFile> dbOpenSegmentConfiguration(const dbErrorReporter& errors, const char* path, int attributes) {
    dbSegmentConfiguration config;
    const char* message = nullptr;
    if (FILE* in = std::fopen(path, "re")) {
        message = dbParseSegmentConfiguration(in, config);
        std::fclose(in);
    } else {
        message = "Failed to open database configuration file";
    }
    if (message != nullptr) {
        errors.report(dbOpenError, message);
        return nullptr;
    }
    std::unique_ptr<dbMultiFile> file;
    // A single segment in RAID mode takes the other branch, since striped() needs at least two.
    if (config.striped()) {
        file = std::make_unique<dbRaidFile>(config.raidBlockSize);
    } else {
        file = std::make_unique<dbMultiFile>();
    }
    if (file->open(int(config.segments.size()), config.segments.data(), attributes) != 0) {
        const char* why = file->failure();
        // When failure() gives no text, a general message is reported.
        errors.report(dbOpenError, why ? why : "Failed to create database file");
        return nullptr;
    }
    return file;
}
