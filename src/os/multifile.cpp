#include "os/multifile.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

bool beyondFileRange(uint64_t filePos) { return filePos > std::numeric_limits<offs_t>::max(); }

// Page 0 as the only kept data: a database whose segments hold anything at
// all must still have its header.
class dbHeaderPage final : public dbSpaceMap {
public:
    uint64_t spaceEnd() override { return dbPageSize; }
    uint64_t lastKeptEnd(uint64_t from, uint64_t to) override {
        return from < dbPageSize ? std::min<uint64_t>(to, dbPageSize) : 0;
    }
};

}  // namespace

bool dbMultiFile::dbFileSegment::holds(uint64_t end) const {
    uint64_t size;
    return length(size) == 0 && size >= uint64_t(segmentOffset) + end;
}

int dbMultiFile::dbFileSegment::writeAt(uint64_t pos, const void* buf, size_t size) {
    uint64_t filePos = pos + segmentOffset;
    if (beyondFileRange(filePos)) return EFBIG;
    return dbOsFile::write(offs_t(filePos), buf, size);
}

int dbMultiFile::dbFileSegment::readAt(uint64_t pos, void* buf, size_t size) {
    uint64_t filePos = pos + segmentOffset;
    if (beyondFileRange(filePos)) return EFBIG;
    return dbOsFile::read(offs_t(filePos), buf, size);
}

dbMultiFile::~dbMultiFile() {
    // Each segment's own destructor closes its file.
    segments.reset();
}

int dbMultiFile::open(int n, const dbSegmentDescriptor* descriptors, int attributes, const dbLockWait& wait) {
    close();
    segments.reset();
    nSegments = 0;
    problem.clear();
    failedName.clear();
    if (n <= 0 || n > dbMaxSegments) return EINVAL;
    // On failure the segments opened so far close as `opened` goes.
    auto opened = std::make_unique<dbFileSegment[]>(size_t(n));
    // Existing segments first, creating none, to learn whether the
    // database is new.
    int missing = -1;  // a missing segment, the first one of a read-write open
    bool holdsData = false;
    for (int i = n - 1; i >= 0; i--) {
        dbFileSegment& s = opened[i];
        s.segmentSize = uint64_t(descriptors[i].pages) * dbPageSize;
        s.segmentOffset = descriptors[i].offset;
        s.name = descriptors[i].name;
        int rc = s.open(s.name.c_str(), attributes | mustExist, wait);
        if (rc == ENOENT) {
            missing = i;
            if (attributes & readOnly) break;  // nothing can be created
            continue;
        }
        if (rc != 0) {
            failedName = s.name;
            return rc;
        }
        holdsData = holdsData || s.holds(1);
    }
    if (missing >= 0) {
        if (holdsData || (attributes & readOnly)) {
            problem = "Segment file " + opened[missing].name + " is missing";
            return ENOENT;
        }
        for (int i = n - 1; i >= 0; i--) {
            if (opened[i].isOpen()) continue;
            if (int rc = opened[i].open(opened[i].name.c_str(), attributes, wait); rc != 0) {
                failedName = opened[i].name;
                return rc;
            }
        }
    }
    segments = std::move(opened);
    nSegments = n;
    if (holdsData) {
        // Without page 0 the database would be created anew over the data
        // of the other segments.
        dbHeaderPage header;
        if (checkKept(header) != nullptr) {
            segments.reset();
            nSegments = 0;
            return EIO;
        }
    }
    return 0;
}

const char* dbMultiFile::shortSegment(int i) {
    problem = "Segment file " + segments[i].name + " is shorter than the data it holds";
    return problem.c_str();
}

const char* dbMultiFile::checkKept(dbSpaceMap& map) {
    const uint64_t end = map.spaceEnd();
    uint64_t start = 0;
    for (int i = 0; i < nSegments && start < end; i++) {
        uint64_t stop = i + 1 < nSegments ? std::min(start + segments[i].segmentSize, end) : end;
        uint64_t kept = map.lastKeptEnd(start, stop);
        if (kept > start && !segments[i].holds(kept - start)) return shortSegment(i);
        start = stop;
    }
    return nullptr;
}

// Cuts the transfer at segment ends: every segment but the last takes the
// positions below its size, the last one all the rest.
template <class Buffer, class Transfer>
int dbMultiFile::transfer(offs_t position, Buffer* buf, size_t size, Transfer op) {
    if (nSegments == 0) return EBADF;
    uint64_t pos = position;
    int i = 0;
    for (; i < nSegments - 1; i++) {
        uint64_t segmentSize = segments[i].segmentSize;
        if (pos < segmentSize) {
            if (pos + size <= segmentSize) break;
            size_t part = size_t(segmentSize - pos);
            int rc = op(segments[i], pos, buf, part);
            if (rc != 0) return rc;
            buf += part;
            size -= part;
            pos = 0;
        } else {
            pos -= segmentSize;
        }
    }
    return op(segments[i], pos, buf, size);
}

int dbMultiFile::write(offs_t pos, const void* buf, size_t size) {
    return transfer(pos, static_cast<const byte*>(buf), size,
                    [](dbFileSegment& s, uint64_t p, const byte* b, size_t n) { return s.writeAt(p, b, n); });
}

int dbMultiFile::read(offs_t pos, void* buf, size_t size) {
    return transfer(pos, static_cast<byte*>(buf), size,
                    [](dbFileSegment& s, uint64_t p, byte* b, size_t n) { return s.readAt(p, b, n); });
}

int dbMultiFile::flush() {
    // Every segment is flushed even after a failure, so as much as possible
    // is durable; the first failure is what the caller sees.
    int result = 0;
    for (int i = nSegments - 1; i >= 0; i--) {
        int rc = segments[i].flush();
        if (result == 0) result = rc;
    }
    return result;
}

int dbMultiFile::close() {
    if (!segments) return 0;
    for (int i = nSegments - 1; i >= 0; i--) {
        int rc = segments[i].close();
        if (rc != 0) return rc;
    }
    segments.reset();
    nSegments = 0;
    return 0;
}

int dbMultiFile::setSize(offs_t) { return 0; }
