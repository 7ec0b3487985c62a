#include "os/segmentfile.h"

#include <cstdio>

#include "os/raidfile.h"
#include "os/segmentconfig.h"

std::unique_ptr<dbFile> dbOpenSegmentConfiguration(const char* path, int attributes, const char*& failure) {
    dbSegmentConfiguration config;
    failure = nullptr;
    if (FILE* in = std::fopen(path, "re")) {
        failure = dbParseSegmentConfiguration(in, config);
        std::fclose(in);
    } else {
        failure = "Failed to open database configuration file";
    }
    if (failure != nullptr) return nullptr;
    std::unique_ptr<dbMultiFile> file;
    if (config.striped()) {
        file = std::make_unique<dbRaidFile>(config.raidBlockSize);
    } else {
        file = std::make_unique<dbMultiFile>();
    }
    if (file->open(int(config.segments.size()), config.segments.data(), attributes) != 0) {
        const char* why = file->failure();
        failure = why ? why : "Failed to create database file";
    }
    return file;
}
