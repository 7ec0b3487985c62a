// dbRootPage: page 0 in memory, and what the engine knows of it beside the
// bytes.
//
// It owns the 4096-byte buffer that dbHeader overlays, which of its two
// roots holds the committed state, the switch of a commit between its write
// of page 0 and the end of its flush, and how commits flush (the mode and
// what each way was taken for). The storage manager holds one; commit,
// rollback, open and close move it, everything else reads the roots.
//
// The buffer's curr and committedSlot() agree except while a commit
// switches: from beginSwitch() on, the buffer names the new root, and
// committedSlot() still the old one until endSwitch(). A failure in
// between leaves switchPending() true: the file may name either root, and
// the recovery names the old one on the disk again (undoSwitch()).
//
// Page 0 is written as a whole and directly through the file, never
// through the page pool; a write that carries the commit trailer is
// commit's alone (the trailer is cleared from the buffer right after).
#pragma once

#include <cstdint>

#include "store/header.h"

class dbFile;
class dbReaderTable;

class dbRootPage {
public:
    // Raises std::bad_alloc.
    dbRootPage();
    ~dbRootPage();
    dbRootPage(const dbRootPage&) = delete;
    dbRootPage& operator=(const dbRootPage&) = delete;

    dbHeader& header() { return *head; }
    const dbHeader& header() const { return *head; }
    // The root of the committed state, and the working root of the open
    // transaction (the other one).
    int committedSlot() const { return slot; }
    const dbRoot& committed() const { return head->root[slot]; }
    const dbRoot& working() const { return head->root[1 - slot]; }
    dbRoot& working() { return head->root[1 - slot]; }

    // Zeroes the buffer (before a read of page 0).
    void clear();
    // The buffer's curr as the committed root, once page 0 as the file has
    // it was read and judged (open, recovery).
    void takeSlotFromHeader() {
        slot = head->curr;
        pending = false;
    }
    // Writes the buffer as page 0: the file's code (0 when written). With a
    // table of readers, each write is marked there, so that readers read
    // page 0 whole and the writer knows who read which.
    int write(dbFile& file) const;
    void shareWith(dbReaderTable* table) { readers = table; }
    // The version the last write of page 0 made in the table (0 without).
    uint64_t lastWrittenVersion() const { return writtenVersion; }
    // The same, then flushes the file: the code of the first that failed.
    int writeAndFlush(dbFile& file) const;
    // Reads page 0 from the file into the buffer: the file's code (0, -1
    // for a short read, which leaves zeros).
    int read(dbFile& file);

    // ---- the switch of a commit ----------------------------------------
    // The buffer names the working root as committed; from here until
    // completeSwitch() the file may name either.
    void beginSwitch() {
        head->curr = 1 - slot;
        pending = true;
    }
    // The write of page 0 that switches, with the trailer when one is
    // given (the trailer is gone from the buffer afterwards): the file's
    // code.
    int writeSwitched(dbFile& file, const dbCommitTrailer* trailer);
    // The flush after the write of page 0 returned: the root the buffer
    // names is the committed one.
    void endSwitch() {
        slot = head->curr;
        pending = false;
    }
    bool switchPending() const { return pending; }
    // A switch that did not complete: the buffer names the old root again,
    // and the switch stays pending until that is written (endSwitch()).
    void undoSwitch() { head->curr = slot; }

    // ---- how commits flush ------------------------------------------------
    // 1 (the default): the pages and page 0 with its trailer are flushed
    // together; 2: the pages are flushed before page 0 is written, with no
    // trailer, so that a reader that does not check the trailer recovers a
    // crash correctly. Commits the trailer cannot describe flush twice in
    // either mode.
    int commitFlushes() const { return flushes; }
    void setCommitFlushes(int n) { flushes = n; }
    // Commits that wrote something, by the flushes they took (statistics).
    uint64_t flushedOnce() const { return once; }
    uint64_t flushedTwice() const { return twice; }
    void countFlushedOnce() { once++; }
    void countFlushedTwice() { twice++; }

private:
    dbHeader* head;
    dbReaderTable* readers = nullptr;
    mutable uint64_t writtenVersion = 0;
    mutable int writtenCurr = -1;  // curr of the last write with a table
    int slot = 0;
    bool pending = false;
    int flushes = 1;
    uint64_t once = 0, twice = 0;
};
