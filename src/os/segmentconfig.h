// The segment configuration file: a text listing the segment files of a
// database that does not live in one file (see multifile.h and raidfile.h).
//
// The text is a sequence of entries separated by white space (line structure
// does not matter). Each entry is a name token followed, optionally, by a
// signed decimal number, which may stand on the next line:
//
//   name pages          a segment holding `pages` pages of 4096 bytes
//   name                a segment without a size
//   .RaidBlockSize n    stripe blocks of n bytes (selects striping)
//
// A name may end in "[offset]": the segment's part of the database then starts
// at that byte of the file. A configuration whose first entry has no size is
// striped; otherwise the segments lie end to end, every one but the last with
// a size.
//
// The parser is independent of files and of the engine, so it can be tested
// and fuzzed on plain text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

constexpr int dbMaxSegments = 64;
constexpr uint32_t dbDefaultRaidBlockSize = 1024 * 1024;
constexpr size_t dbMaxSegmentNameLength = 1023;

struct dbSegmentDescriptor {
    std::string name;     // file name, without the "[offset]" suffix
    uint32_t pages = 0;   // configured size in pages; 0 = no size given
    uint32_t offset = 0;  // byte in the file where the segment's data begins
};

struct dbSegmentConfiguration {
    std::vector<dbSegmentDescriptor> segments;
    bool raidMode = false;
    uint32_t raidBlockSize = dbDefaultRaidBlockSize;

    // Striping needs at least two segments; a single segment in RAID mode is
    // an ordinary file held from its offset on.
    bool striped() const { return raidMode && segments.size() > 1; }
};

// Both return null on success, or the message of the class 2 error that the
// configuration earns. On failure the configuration is left empty.
const char* dbParseSegmentConfiguration(std::string_view text, dbSegmentConfiguration& config);
// Reads the stream to its end (it is not closed). A read error of the stream
// is reported as "Failed to open database configuration file".
const char* dbParseSegmentConfiguration(FILE* in, dbSegmentConfiguration& config);
