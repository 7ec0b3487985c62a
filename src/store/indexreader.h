// dbIndexReader: reads the entries of one object index copy in ascending oid
// order, keeping the page of the last entry fixed, so that a run of entries
// costs one pool lookup per page instead of one per entry. For the walks of a
// whole index: commit's release of replaced extents, the collector's marking
// and sweep.
#pragma once

#include <cstring>

#include "pool/pagepool.h"
#include "store/layout.h"

class dbIndexReader {
public:
    // index: the position of the copy (a committed or the working one).
    dbIndexReader(dbPagePool& pool, offs_t index) : pool(pool), index(index) {}
    ~dbIndexReader() { release(); }
    dbIndexReader(const dbIndexReader&) = delete;
    dbIndexReader& operator=(const dbIndexReader&) = delete;

    dbIndexEntry entry(oid_t oid) {
        offs_t pos = index + 4 * oid;
        if (!page || dbPageStart(pos) != pagePos) {
            release();
            pagePos = dbPageStart(pos);
            page = pool.find(pagePos, 0);
        }
        dbIndexEntry e;
        memcpy(&e.word, page + dbPageOffset(pos), sizeof e.word);
        return e;
    }
    // Unfixes the page held, before work that needs the pool's frames.
    void release() {
        if (page) pool.unfix(page);
        page = nullptr;
    }

private:
    dbPagePool& pool;
    offs_t index;
    offs_t pagePos = 0;
    byte* page = nullptr;
};
