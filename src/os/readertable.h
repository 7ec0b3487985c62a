// The table of readers beside a writer: a side file next to the database,
// shared by the processes that open it with sharing.
//
// The database file holds two roots and two index copies; a writer that
// lets readers in beside it writes only what the committed state it names
// in page 0 does not need, but a reader that read an older page 0 may still
// need the other copy and the space the last commit released. The table
// lets the writer know what every reader reads:
//
//  - page 0 carries a version here, made odd while page 0 is written and
//    even again after, so that a reader reads page 0 whole, and knows which
//    write it read (readHeader);
//  - every reader holds a slot, locked by an open-file-description lock for
//    as long as the reader lives, with the version of page 0 it reads;
//  - after a write of page 0 that changed the committed root, and before it
//    writes anything the older roots may need, the writer waits until every
//    live slot reads that version or a later one (waitForReaders). A slot
//    whose lock is gone belongs to a dead process and is cleared. A reader
//    that stays on an older version longer than the writer waits is marked
//    evicted: the writer waits only for the call the reader is inside, if
//    any (enterCall and leaveCall, a handshake on two words), and from then
//    on every call of that reader is refused until it reads page 0 anew.
//
// Byte 0 of the side file is locked (for writing) by the writer that shares,
// so that a reader tells such a writer from one that does not share, which
// holds the database's own lock and no byte here. Nothing of this is in the
// database file, whose format stays as it is; a database opened without
// sharing neither makes nor needs the side file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "os/filelock.h"

class dbReaderTable {
public:
    static constexpr unsigned maxReaders = 126;

    dbReaderTable() = default;
    ~dbReaderTable();
    dbReaderTable(const dbReaderTable&) = delete;
    dbReaderTable& operator=(const dbReaderTable&) = delete;

    // The side file of a database file.
    static std::string pathFor(const char* databasePath) { return std::string(databasePath) + "-readers"; }

    // Opens or makes the side file and takes the writer's byte. 0, EBUSY or
    // ETIMEDOUT (another writer that shares), or the system's error code.
    int openAsWriter(const char* databasePath, const dbLockWait& wait);
    // Opens or makes the side file and takes a free slot. 0, EAGAIN when
    // every slot is taken, or the system's error code.
    int openAsReader(const char* databasePath);
    // For a writer that does not share: true when the side file exists and a
    // live reader holds a slot in it.
    static bool hasLiveReaders(const char* databasePath);
    // EBUSY when some open file holds the database file's exclusive lock (a
    // writer), 0 when none does, or the system's error code.
    static int writerHolds(const char* databasePath);
    // For a reader: true when the writer that holds the database shares.
    bool writerShares() const;
    void close();
    bool isOpen() const { return table != nullptr; }

    // ---- the reader ---------------------------------------------------------
    // Reads page 0 with read(), a function returning the file's code, until
    // it read it whole, and marks the slot as reading that version (and no
    // longer evicted). Returns read()'s code of the last try.
    template <class Read>
    int readHeader(Read&& read) {
        for (unsigned tries = 0;; tries++) {
            uint64_t before = table->version.load(std::memory_order_acquire);
            if ((before & 1) && !writerDiedWriting(tries)) continue;
            Slot& s = table->slots[slot];
            s.version.store(before & ~uint64_t(1), std::memory_order_seq_cst);
            s.evicted.store(0, std::memory_order_seq_cst);
            uint64_t switches = table->switches.load(std::memory_order_acquire);
            int rc = read();
            // A read-modify-write, so that the reads of page 0 come before
            // the second look at the version (a fence the sanitizer knows).
            if (table->version.fetch_add(0, std::memory_order_seq_cst) == before || (before & 1)) {
                readVersion = before & ~uint64_t(1);
                readSwitches = switches;
                return rc;
            }
        }
    }
    // The version of page 0 the reader read last.
    uint64_t version() const { return readVersion; }
    // How many writes of page 0 had named another committed root by then.
    uint64_t switchesSeen() const { return readSwitches; }
    uint64_t currentSwitches() const { return table->switches.load(std::memory_order_acquire); }
    // The version page 0 has now (a reader compares it to its own).
    uint64_t currentVersion() const { return table->version.load(std::memory_order_acquire) & ~uint64_t(1); }
    // Around each call of a reader: false when the reader was evicted (the
    // call must read nothing).
    bool enterCall() {
        Slot& s = table->slots[slot];
        s.inCall.store(1, std::memory_order_seq_cst);
        if (s.evicted.load(std::memory_order_seq_cst) == 0) return true;
        s.inCall.store(0, std::memory_order_release);
        return false;
    }
    void leaveCall() { table->slots[slot].inCall.store(0, std::memory_order_release); }
    // The reader reads nothing until it reads page 0 again: the writer
    // waits for it no more (its slot reads as later than any version).
    void markIdle() { table->slots[slot].version.store(~uint64_t(0), std::memory_order_seq_cst); }

    // ---- the writer ----------------------------------------------------------
    // Around every write of page 0; countSwitch in between when the write
    // names another committed root than the last one did.
    void beginHeaderWrite() { table->version.fetch_add(1, std::memory_order_seq_cst); }
    void countSwitch() { table->switches.fetch_add(1, std::memory_order_seq_cst); }
    // The version that write made.
    uint64_t endHeaderWrite() { return table->version.fetch_add(1, std::memory_order_seq_cst) + 1; }
    // Waits until every live reader reads version or a later one, evicting
    // those that do not within waitMs. Returns the number evicted.
    unsigned waitForReaders(uint64_t version, unsigned waitMs);

private:
    struct Slot {
        std::atomic<uint32_t> pid;
        std::atomic<uint32_t> inCall;
        std::atomic<uint32_t> evicted;
        uint32_t reserved;
        std::atomic<uint64_t> version;
    };
    struct Layout {
        uint32_t magic;
        uint32_t nSlots;
        std::atomic<uint64_t> version;
        std::atomic<uint64_t> switches;
        uint64_t reserved[5];
        Slot slots[maxReaders];
    };
    static_assert(sizeof(Layout) <= 4096);

    int openFile(const char* databasePath);
    bool slotAlive(unsigned i) const;
    // A writer that left page 0 odd and is gone: the read goes ahead.
    bool writerDiedWriting(unsigned tries) const;

    int fd = -1;
    Layout* table = nullptr;
    unsigned slot = 0;
    uint64_t readVersion = 0;
    uint64_t readSwitches = 0;
};
