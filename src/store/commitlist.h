// dbCommitList: the extents a commit that flushes once lists in page 0's
// trailer (header.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "store/header.h"

// What a commit lists in its trailer, gathered unsorted as commit walks the
// changed index pages, then sorted and merged. A fixed array, so that
// gathering never allocates; a commit that writes more flushes twice.
class dbCommitList {
public:
    static constexpr size_t capacity = 256;

    // Adds an extent, merged with the last one when it follows it (records
    // stored one after the other lie one after the other).
    void add(uint64_t pos, uint64_t size) {
        if (full) return;
        if (n > 0 && uint64_t(e[n - 1].pos) + e[n - 1].size == pos && e[n - 1].size + size <= UINT32_MAX) {
            e[n - 1].size += uint32_t(size);
            return;
        }
        if (n == capacity) return overflow();
        e[n++] = {offs_t(pos), uint32_t(size)};
    }
    void overflow() { full = true; }
    bool overflowed() const { return full; }

    // Sorts and merges the extents into the trailer: false when they do not
    // fit in it.
    bool seal(dbCommitTrailer& t) {
        if (full) return false;
        std::sort(e, e + n, [](const dbCommitExtent& x, const dbCommitExtent& y) { return x.pos < y.pos; });
        size_t m = 0;
        uint64_t bytes = 0;
        for (size_t i = 0; i < n; i++) {
            uint64_t end = uint64_t(e[i].pos) + e[i].size;
            if (m > 0 && e[i].pos <= uint64_t(t.extents[m - 1].pos) + t.extents[m - 1].size) {
                dbCommitExtent& last = t.extents[m - 1];
                uint64_t lastEnd = std::max<uint64_t>(uint64_t(last.pos) + last.size, end);
                bytes += lastEnd - (uint64_t(last.pos) + last.size);
                last.size = uint32_t(lastEnd - last.pos);
            } else {
                if (m == dbCommitTrailer::maxExtents) return false;
                t.extents[m++] = e[i];
                bytes += e[i].size;
            }
            if (bytes > dbCommitTrailer::maxListedBytes) return false;
        }
        t.count = uint32_t(m);
        return true;
    }

private:
    dbCommitExtent e[capacity];
    size_t n = 0;
    bool full = false;
};
