// dbOsFile: the database file as one operating-system file, the plain
// implementation of dbFile and the base of each segment of a multi-file.
//
// Transfers are positioned (pread/pwrite), so concurrent callers share no file
// pointer and need no lock.
//
// A plain database file (this class itself, not a segment derived from it)
// is also mapped read-only and shared: a read that lies within the mapped
// part is a copy from the system's cache with no system call. Writes stay
// positioned writes, which the shared mapping sees at once; nothing is ever
// written through it. Only what the file holds is mapped, and a copy that
// faults because another process cut the file short is abandoned and served
// by pread, which reports the short file as it would without the mapping.
// Pages within the mapped part are also lent in place (lendPage); should the
// file be cut short under a lent page, the page reads as zeros, as the pool
// fills a page that a short read left empty, and the mapping is cut back at
// the next read or loan.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <string>

#include "os/file.h"
#include "os/filelock.h"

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
    const byte* lendPage(offs_t pos) override;

    // Opens (or creates) the named file. Besides the attribute bits, the file
    // is locked (filelock.h): exclusively for writing, shared for reading, so
    // a second writer (in this or another process) fails while the database
    // is open, or waits for it as long as wait says. Only a regular file or a
    // block device is taken: a directory gives EISDIR, other kinds (a
    // terminal, /dev/null, a pipe) ENODEV.
    int open(const char* name, int attributes, const dbLockWait& wait = dbLockWait());
    // "NAME: reason" for a result of open, in words a person can act on
    // ("locked by another process", "no such folder", ...).
    static std::string describeOpenFailure(const char* name, int code, int attributes);

    bool isOpen() const { return fd >= 0; }
    // The length of the open file in bytes; 0 or the system error code.
    int length(uint64_t& size) const;
    // Bytes from the start of the file that reads take from the mapping (0
    // when the file is not mapped).
    uint64_t mappedLength() const { return mapped.load(std::memory_order_acquire); }

protected:
    int fd = -1;

private:
    void startMapping();
    // Maps what the file holds now (up to the reserved range), growing or
    // shrinking the mapped part, and with whole all of it again; returns the
    // new mapped length.
    uint64_t remap(bool whole = false);
    void shrinkMapping(uint64_t length);  // requires remapLock
    void endMapping();
    // The mapped length after a remap when one is due: the file grew far
    // enough past the mapped part to reach end, or a fault was met in it.
    uint64_t mappedFor(uint64_t end);

    // The reserved address range, dbMaxSpace bytes, of which the first
    // `mapped` map the file and the rest reads as zeros; null when reads
    // always go to pread.
    byte* mapBase = nullptr;
    bool lending = true;  // lendPage serves the mapping (not beside a writer)
    std::atomic<uint64_t> mapped{0};
    // The largest end of the file this object knows of (its writes, its
    // size changes, the length at the last remap): a read past the mapped
    // part remaps once this is far enough beyond it.
    std::atomic<uint64_t> knownEnd{0};
    std::mutex remapLock;
    int slot = -1;  // in the table of mapped ranges the bus error handler sees
};
