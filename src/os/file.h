// dbFile: the one file interface of the engine.
//
// Every byte the engine stores moves through the virtual operations below,
// so the page pool and the storage manager never know whether the database is
// one operating-system file (osfile.h), several segments end to end, or
// stripes (multifile.h, raidfile.h), and tests can slot in files that fail or
// lose writes on purpose.
//
// Result convention of every operation: 0 = exactly the requested bytes were
// transferred; -1 = the call worked but moved fewer bytes (a read at or past
// the end of the file gives -1); any other value = the system error code.
// No operation reports or throws; callers decide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

// What open knows of the data a database keeps, for a file made of parts
// that checks each part still holds its share (see dbFile::checkKept).
class dbSpaceMap {
public:
    // End of the used space: no kept byte lies at or beyond it.
    virtual uint64_t spaceEnd() = 0;
    // The end of the last kept byte in [from, to), rounded up to the end of
    // its page (the pool reads whole pages) but not beyond to; 0 when the
    // range keeps nothing.
    virtual uint64_t lastKeptEnd(uint64_t from, uint64_t to) = 0;

protected:
    ~dbSpaceMap() = default;
};

class dbFile {
public:
    // Open attributes of the files that open one (dbOsFile and the files made
    // of segments), and of dbDatabase::open.
    enum OpenAttributes {
        readOnly = 1,     // read only, shared lock; the file must exist
        truncate = 2,     // create empty, replacing an existing file
        sequential = 4,   // hint sequential access
        noBuffering = 8,  // bypass the system cache where the system allows it
        mustExist = 16,   // never create the file (read-write opens)
        // A reader beside a writer (read only): no lock on the file, which
        // the writer holds; the table of readers keeps order instead. No
        // page is lent: what a reader holds must not change under it.
        besideWriter = 32,
    };

    dbFile() = default;
    dbFile(const dbFile&) = delete;
    dbFile& operator=(const dbFile&) = delete;
    virtual ~dbFile() = default;

    virtual int write(offs_t pos, const void* buf, size_t size) = 0;
    virtual int read(offs_t pos, void* buf, size_t size) = 0;
    virtual int flush() = 0;
    virtual int close() = 0;
    virtual int setSize(offs_t size) = 0;
    // Writes n pages of dbPageSize bytes, taken from separate buffers, to
    // consecutive positions from pos; the result as for write, and in done
    // the number of leading pages known to be written in full. Here one write
    // per page, in ascending position; the operating-system file moves them
    // with as few system calls as it can.
    virtual int writePages(offs_t pos, const byte* const* pages, size_t n, size_t& done);
    // The page of dbPageSize bytes at pos (page aligned) as the file holds it,
    // readable in place until the file is closed, or null when the file does
    // not lend that page (the caller reads it instead). Nothing is ever
    // written through a lent page; the file's own writes show in it at once.
    virtual const byte* lendPage(offs_t) { return nullptr; }
    // Open's check, once page 0 is known, that no part of the file lost data
    // the database keeps: null, or the text of the class 2 report naming the
    // part that is too short. One plain file has nothing to check: what lies
    // past its end is the unwritten end of the space and reads as zeros.
    virtual const char* checkKept(dbSpaceMap&) { return nullptr; }

    // Text for a result code, copied into buf (cut to size, always terminated).
    static char* errorText(int code, char* buf, size_t size);
};
