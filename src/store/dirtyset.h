// dbDirtyPageSet: the pages of the working object index that a transaction
// changed, as far as they held entries at the last commit. Commit examines
// only these pages to release what the transaction replaced and carries them
// over to the other index copy; rollback restores only these.
//
// One bit per index page, for every page an oid of 32 bits can lie in, with
// a word to spare. Marking is inline: every change of a committed entry does
// it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "store/layout.h"

class dbDirtyPageSet {
public:
    static constexpr uint32_t words = uint32_t((uint64_t(1) << 32) / dbHandlesPerPage / 32 + 1);  // 131073

    // Raises std::bad_alloc.
    dbDirtyPageSet() : bits(new uint32_t[words]()) {}

    // The page of the index that holds the entry of oid.
    static constexpr uint32_t pageOf(oid_t oid) { return oid / dbHandlesPerPage; }

    void add(uint32_t page) { bits[page >> 5] |= 1u << (page & 31); }
    void addOid(oid_t oid) { add(pageOf(oid)); }
    bool contains(uint32_t page) const { return (bits[page >> 5] & (1u << (page & 31))) != 0; }
    // Removes the page; true when it was in the set.
    bool take(uint32_t page) {
        uint32_t& word = bits[page >> 5];
        uint32_t bit = 1u << (page & 31);
        if (!(word & bit)) return false;
        word &= ~bit;
        return true;
    }

    // Empties the set for the pages of an index of `entries` entries, the
    // most a transaction can have marked.
    void clear(uint32_t entries) { clearWords(0, wordsFor(entries)); }
    void clearAll() { clearWords(0, words); }
    // Clears the words from the one holding page `first` up to the last one
    // an index of `entries` entries needs.
    void clearFrom(uint32_t first, uint32_t entries) {
        uint32_t end = wordsFor(entries);
        if (first / 32 < end) clearWords(first / 32, end);
    }

private:
    static constexpr uint32_t wordsFor(uint32_t entries) {
        return uint32_t((uint64_t(entries) + 32 * dbHandlesPerPage - 1) / (32 * dbHandlesPerPage));
    }
    void clearWords(uint32_t from, uint32_t to) { memset(bits.get() + from, 0, sizeof(uint32_t) * (to - from)); }

    std::unique_ptr<uint32_t[]> bits;
};
