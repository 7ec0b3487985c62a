// dbRaidFile: a database file striped over segment files. Block b of
// `raidBlockSize` bytes lies in segment b mod n, as that segment's block
// b / n, counted from the segment's offset. Segment sizes play no part.
#pragma once

#include "os/multifile.h"

class dbRaidFile : public dbMultiFile {
public:
    // blockSize must not be 0 (the configuration reader refuses it).
    explicit dbRaidFile(offs_t blockSize) : raidBlockSize(blockSize) {}

    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    const char* checkKept(dbSpaceMap& map) override;

    offs_t blockSize() const { return raidBlockSize; }

private:
    template <class Buffer, class Transfer>
    int transfer(offs_t pos, Buffer* buf, size_t size, Transfer op);

    offs_t raidBlockSize;
};
