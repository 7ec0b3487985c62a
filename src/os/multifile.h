// dbMultiFile: a database file made of several segment files laid end to end
// (segmentfile.h builds it, or its striped variant dbRaidFile, from a segment
// configuration file).
//
// Segment i holds the database bytes from the sum of the sizes of segments
// 0..i-1 on; the last segment takes every position beyond the others,
// whatever its size. Each segment is a dbOsFile of its own, locked like a plain
// database file, so a second writer of any segment fails while it is open.
//
// A lost segment must not pass for free space: segment files are created
// only for a new database (every segment missing or holding no data), and
// a segment that is missing or shorter than the data it holds is refused,
// naming it, so the database is never opened over the rest of its data.
#pragma once

#include <memory>
#include <string>

#include "os/osfile.h"
#include "os/segmentconfig.h"

class dbMultiFile : public dbFile {
public:
    // One segment: a plain file holding `segmentSize` bytes of the database
    // from byte `segmentOffset` of the file on.
    class dbFileSegment : public dbOsFile {
    public:
        ~dbFileSegment() override = default;

        uint64_t segmentSize = 0;  // 0 when no size was configured
        offs_t segmentOffset = 0;
        std::string name;

        // True when the file holds the segment's data up to `end`, a byte
        // position within the segment.
        bool holds(uint64_t end) const;

        // Transfers at a database position within the segment. A position
        // that would lie past 4 GiB in the segment's file fails with EFBIG
        // rather than wrap around to its start.
        int writeAt(uint64_t pos, const void* buf, size_t size);
        int readAt(uint64_t pos, void* buf, size_t size);
    };

    dbMultiFile() = default;
    ~dbMultiFile() override;

    // Opens the segment files, from the last to the first, with the given
    // open attributes. Missing ones are created only when no segment holds
    // data (and the open is not read-only). On failure the segments already
    // opened are closed again and an error code is returned; failure() then
    // tells why when a segment is missing or lacks the database's page 0,
    // failedSegment() which segment a system error came from. Every segment
    // waits for its lock until the one deadline of wait.
    int open(int nSegments, const dbSegmentDescriptor* descriptors, int attributes,
             const dbLockWait& wait = dbLockWait());
    // The text of the class 2 report for the last failed open or check, or
    // null when the failure was a system error of a segment.
    const char* failure() const { return problem.empty() ? nullptr : problem.c_str(); }
    // The name of the segment whose open failed with a system error, or
    // null.
    const char* failedSegment() const { return failedName.empty() ? nullptr : failedName.c_str(); }

    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    // Flushes every segment, last to first; the first failure is returned.
    int flush() override;
    // Closes the segments, last to first, stopping at the first failure.
    int close() override;
    // Segment files are never truncated or pre-extended: does nothing.
    int setSize(offs_t size) override;

    const char* checkKept(dbSpaceMap& map) override;

    int segmentCount() const { return nSegments; }

protected:
    // Records and returns the report for a segment shorter than its data.
    const char* shortSegment(int i);

    int nSegments = 0;
    std::unique_ptr<dbFileSegment[]> segments;
    std::string problem;
    std::string failedName;

private:
    template <class Buffer, class Transfer>
    int transfer(offs_t pos, Buffer* buf, size_t size, Transfer op);
};
