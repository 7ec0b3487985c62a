// dbRegistry: the addresses of the databases that exist in this process.
//
// A database adds itself when it is constructed and removes itself when it
// is destroyed. The exports look a database handle up here before they use
// it, so that a handle whose database was closed (and freed) is refused with
// a report instead of reaching freed memory and a freed lock.
//
// Lookups run on every export call, on many threads and for many databases
// at once, so they take no lock and write nothing shared: the table is an
// open-addressing set read under a sequence counter, and a lookup that
// overlaps a change simply reads again. Adding and removing are rare and
// serialised by a mutex of their own.
//
// A fork moves every database of the parent out of the child's set (see
// inherited), so the exports refuse them without a check of their own.
//
// The registry tells live addresses from freed ones. It cannot tell a
// database from a later one that the allocator placed at the same address;
// and a lookup that races with the destruction of the very database looked
// up is the host's fault (a handle must not be closed while another thread
// uses it).
#pragma once

class dbRegistry {
public:
    // Raises std::bad_alloc when the table cannot grow.
    static void add(const void* object);
    static void remove(const void* object) noexcept;
    static bool contains(const void* object) noexcept;
    // In a child of fork, the databases that lived in the parent at the
    // fork are no longer contained but inherited, until the child frees its
    // copy (remove). A slow lookup, for calls already refused.
    static bool inherited(const void* object) noexcept;
};
