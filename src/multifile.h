// dbMultiFile: a database file made of several segment files laid end to end,
// and the reader of the segment configuration file that builds it or its
// striped variant dbRaidFile (raidfile.h) for a database path starting '@'.
//
// Segment i holds the database bytes from the sum of the sizes of segments
// 0..i-1 on; the last segment takes every position beyond the others,
// whatever its size. Each segment is a dbFile of its own, locked like a plain
// database file, so a second writer of any segment fails while it is open.
#pragma once

#include <memory>

#include "file.h"
#include "segmentconfig.h"

class dbDatabase;

class dbMultiFile : public dbFile {
public:
    // One segment: a plain file holding `segmentSize` bytes of the database
    // from byte `segmentOffset` of the file on.
    class dbFileSegment : public dbFile {
    public:
        ~dbFileSegment() override = default;

        uint64_t segmentSize = 0;  // 0 when no size was configured
        offs_t segmentOffset = 0;

        // Transfers at a database position within the segment. A position
        // that would lie past 4 GiB in the segment's file fails with EFBIG
        // rather than wrap around to its start.
        int writeAt(uint64_t pos, const void* buf, size_t size);
        int readAt(uint64_t pos, void* buf, size_t size);
    };

    dbMultiFile() = default;
    ~dbMultiFile() override;

    // Opens the segment files, from the last to the first, with the given
    // open attributes. On failure the segments already opened are closed
    // again and the failing segment's error code is returned.
    int open(int nSegments, const dbSegmentDescriptor* descriptors, int attributes);

    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    // Flushes every segment, last to first; the first failure is returned.
    int flush() override;
    // Closes the segments, last to first, stopping at the first failure.
    int close() override;
    // Segment files are never truncated or pre-extended: does nothing.
    int setSize(offs_t size) override;

    int segmentCount() const { return nSegments; }

protected:
    int nSegments = 0;
    std::unique_ptr<dbFileSegment[]> segments;

private:
    template <class Buffer, class Transfer>
    int transfer(offs_t pos, Buffer* buf, size_t size, Transfer op);
};

// Reads the configuration file at path, builds and opens a dbMultiFile or
// dbRaidFile with the given open attributes. On failure the reason is
// reported through db with class 2 and null is returned. A relative path, and
// relative segment names, are relative to the current directory.
std::unique_ptr<dbFile> dbOpenSegmentConfiguration(dbDatabase* db, const char* path, int attributes);
