// dbOsFile: the database file as one operating-system file, the plain
// implementation of dbFile and the base of each segment of a multi-file.
//
// Transfers are positioned (pread/pwrite), so concurrent callers share no file
// pointer and need no lock.
#pragma once

#include <cstdint>

#include "os/file.h"

class dbOsFile : public dbFile {
public:
    dbOsFile() = default;
    ~dbOsFile() override;

    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    int flush() override;
    int close() override;
    int setSize(offs_t size) override;
    // Moves the pages with vectored writes. A file derived from this one gets
    // one write per page through its own write instead.
    int writePages(offs_t pos, const byte* const* pages, size_t n, size_t& done) override;

    // Opens (or creates) the named file. Besides the attribute bits, the file
    // is locked: exclusively for writing, shared for reading, so a second
    // writer (in this or another process) fails while the database is open.
    int open(const char* name, int attributes);

    bool isOpen() const { return fd >= 0; }
    // The length of the open file in bytes; 0 or the system error code.
    int length(uint64_t& size) const;

protected:
    int fd = -1;
};
