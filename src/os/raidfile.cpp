/*
 * Reads and writes share one loop that cuts a byte range at stripe block boundaries and passes the
 * pieces in ascending order to the segments. The first failing piece ends the transfer with its
 * code, leaving earlier pieces done. checkKept applies the same block arithmetic to test that the
 * segments reach the end of what the space map keeps.
 */
#include "os/raidfile.h"

#include <algorithm>
#include <cerrno>

// Cuts the transfer at block boundaries and hands each piece to the segment
// that holds its block.
template <class Buffer, class Transfer>
int dbRaidFile::transfer(offs_t position, Buffer* buf, size_t size, Transfer op) {
    if (nSegments == 0) return EBADF;
    if (raidBlockSize == 0) return EINVAL;
    const uint64_t blockSize = raidBlockSize;
    const uint64_t n = uint64_t(nSegments);
    uint64_t pos = position;
    for (;;) {
        uint64_t block = pos / blockSize;
        uint64_t inBlock = pos % blockSize;
        size_t part = size_t(std::min<uint64_t>(blockSize - inBlock, size));
        // With 3 segments and blocks of 1024 bytes, position 5000 is byte 904 of block 4, so it
        // goes to segment 1 at 1024 + 904 = 1928.
        int rc = op(segments[block % n], block / n * blockSize + inBlock, buf, part);
        if (rc != 0 || part == size) return rc;
        buf += part;
        size -= part;
        pos += part;
    }
}

int dbRaidFile::write(offs_t pos, const void* buf, size_t size) {
    return transfer(pos, static_cast<const byte*>(buf), size,
                    [](dbFileSegment& s, uint64_t p, const byte* b, size_t n) { return s.writeAt(p, b, n); });
}

int dbRaidFile::read(offs_t pos, void* buf, size_t size) {
    return transfer(pos, static_cast<byte*>(buf), size,
                    [](dbFileSegment& s, uint64_t p, byte* b, size_t n) { return s.readAt(p, b, n); });
}

const char* dbRaidFile::checkKept(dbSpaceMap& map) {
    const uint64_t end = map.spaceEnd();
    const uint64_t blockSize = raidBlockSize, n = uint64_t(nSegments);
    if (blockSize == 0) return nullptr;
    const uint64_t blocks = (end + blockSize - 1) / blockSize;
    // Stopping at j == blocks skips segments without a block and keeps blocks - 1 - j from
    // wrapping.
    for (uint64_t j = 0; j < n && j < blocks; j++) {
        // The segment's blocks from the highest down: the first that keeps
        // anything tells how long the segment must be.
        for (uint64_t b = j + (blocks - 1 - j) / n * n;; b -= n) {
            uint64_t from = b * blockSize;
            uint64_t kept = map.lastKeptEnd(from, std::min(from + blockSize, end));
            if (kept > from) {
                if (!segments[j].holds(b / n * blockSize + (kept - from))) return shortSegment(int(j));
                break;
            }
            // This was the segment's first block; b is unsigned, so another step down would wrap.
            if (b < n) break;
        }
    }
    return nullptr;
}
