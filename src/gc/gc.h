// dbGarbageCollector: one mark-and-sweep collection of a database.
//
// Marking works on file positions, not oids: a grey bit says that the record
// at that position has been reached, a black bit that it has been scanned,
// one bit per 32-byte quantum. The collector scans grey bits in ascending
// passes instead of keeping a mark stack, so marking needs no memory beyond
// the two bitmaps however deep the object graph is.
//
// What is kept: everything reachable from the committed root object through
// committed records (references at any depth of arrays and maps, class
// descriptors, index records, the objects in the leaves of their trees and
// the objects that the keys of reference-keyed trees name), and also
// everything the running transaction reaches: the working root and
// every record written in this transaction are marked too, and a record or
// tree page that has a working version other than its committed one is
// scanned in both versions. The sweep frees, in the working state, what was
// live at the last commit and is reached by neither state; an object whose
// working entry differs from its committed one is always left to the host.
//
// Damaged data (references to oids that were never handed out, records that
// run past the end of the file, values that run past their record, tree
// pages with an impossible item count) is skipped, never followed.
#pragma once

#include <cstdint>
#include <memory>

#include "base/types.h"
#include "store/database.h"

class dbGarbageCollector {
public:
    struct Statistics {
        uint32_t passes = 0;          // ascending passes over the grey bitmap
        uint32_t scanned = 0;         // records scanned
        uint32_t freedObjects = 0;    // ordinary objects freed
        uint32_t droppedIndices = 0;  // index records dropped with their trees
    };

    explicit dbGarbageCollector(dbDatabase& db);
    dbGarbageCollector(const dbGarbageCollector&) = delete;
    dbGarbageCollector& operator=(const dbGarbageCollector&) = delete;

    // Mark, then sweep. No other collection runs in the transaction once
    // the sweep has begun.
    void collect();
    const Statistics& statistics() const { return stats; }

private:
    void markOid(oid_t oid);
    void markTransactionRecords();
    void setGrey(offs_t pos);
    void scanGreyRecords();
    void scanRecord(offs_t pos);
    void scanValues(offs_t pos, offs_t end);
    class TreeMarker;
    void markTree(oid_t root, int keyType, int height);
    void sweep();

    bool isBlack(offs_t pos) const {
        uint32_t q = pos >> 5;
        return (q >> 5) < nWords && (black[q >> 5] & (1u << (q & 31))) != 0;
    }

    dbDatabase& db;
    std::unique_ptr<uint32_t[]> grey;
    std::unique_ptr<uint32_t[]> black;
    uint32_t nWords = 0;
    offs_t limit = 0;         // end of the space a record may occupy
    oid_t committedUsed = 0;  // oids below were handed out at the last commit
    oid_t workingUsed = 0;    // oids below are handed out now
    // Pass bookkeeping: grey bits after and before the scan cursor.
    int64_t cursor = -1;
    uint64_t ahead = 0;
    uint64_t behind = 0;
    uint32_t restartQuantum = 0;
    Statistics stats;
};

// Runs the collection an allocation of the finished operation found due, if
// it still is. The exports call it when their operation is complete: in the
// middle of one, the record being stored or the tree being changed is not
// yet whole in the working state. Inline: every export that changes the
// database asks.
inline void dbRunRequestedGc(dbDatabase& db) {
    if (db.takeGcRequest()) dbGarbageCollector(db).collect();
}
