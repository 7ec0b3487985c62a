// B-tree page layouts and the page-level primitives.
//
// Every page is a 4096-byte page object: nItems (int32) at 0, size (int32,
// string pages only) at 4, and a 4088-byte item area from byte 8.
//
// Scalar pages (key width w): key i at 8 + w*i ascending, the oid of item i
// (leaf) or child i (internal page) at 4092 - 4*i (dbScalarOidOffset). An
// internal page has
// nItems keys, nItems + 1 children and a spare key slot nItems.
//
// String pages: entry i at 8 + 8*i = (oid, 16-bit length, 16-bit offset into
// the area); texts packed without gaps at the top of the area, the newest
// lowest. An internal page has entry nItems holding the last child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "btree/key.h"
#include "store/database.h"

// Results of the recursive insert and remove routines (ops.h), and of the
// page primitives that tell whether a page is still half full.
enum dbTreeResult : int {
    dbTreeDone = 0,
    dbTreeOverflow = 1,   // the page split; the separator travels up
    dbTreeUnderflow = 2,  // the page is less than half full
    dbTreeDuplicate = 3,  // a unique index refused an equal key
    dbTreeNotFound = 4,
    // The equal keys may continue beyond the leaf the descent reached; the
    // caller must look for the newest item.
    dbLookupNeeded = 5,
    // String removal: the page and everything below it were freed; its
    // parent must drop the reference to it.
    dbEmptySubtree = 6,
};

constexpr int dbPageAreaSize = 4088;  // bytes 8 .. 4095
constexpr int dbUnderflowLimit = dbPageAreaSize / 2;

inline int32_t& dbPageItems(byte* p) { return *reinterpret_cast<int32_t*>(p); }
inline int32_t dbPageItems(const byte* p) { return *reinterpret_cast<const int32_t*>(p); }

// ---- damage checks of pages read from the file -----------------------------
//
// Every walk checks what it takes from a page before it uses it: the item
// count against what the page holds as a leaf or an internal page (and for
// string pages the text block against the area) when it fixes the page, and
// for string pages the place of every text before any text is compared. A
// string page's texts are checked once for as long as the page stays as it
// is (the pool keeps the mark), not at every compare. Damage is raised as
// class 3.

// No sound tree of 32-bit oids is nearly this high.
constexpr uint32_t dbMaxTreeHeight = 64;

[[noreturn]] void dbTreeDamaged(dbDatabase* db);

// Raised by the page primitives, which have no database at hand, for a text
// outside its page; the tree operations turn it into dbTreeDamaged.
struct dbTextDamage {};
[[noreturn]] void dbThrowTextDamage();  // kept out of line, off the compare path

template <class F>
decltype(auto) dbReportTextDamage(dbDatabase* db, F&& f) {
    try {
        return f();
    } catch (const dbTextDamage&) {
        dbTreeDamaged(db);
    }
}

// Tree pages are user page objects, never pages of the allocation bitmap.
inline void dbCheckTreePageOid(dbDatabase* db, oid_t page) {
    if (page < dbFirstUserId) dbTreeDamaged(db);
}

// Bounds the pages one walk visits. A sound tree reaches each of its pages
// at most once in one walk and has fewer pages than there are oids; more
// visits mean a damaged tree whose pages refer back to each other. A page
// that is its own ancestor on the path walked is damage too (the walk would
// take it for a page of another level). Damage calls damaged(), which does
// not return.
template <class Damaged>
class dbBasicPageBudget {
public:
    dbBasicPageBudget(Damaged damaged, uint32_t pages) : damaged(damaged), left(pages) {}
    // A visit of page at height (1 = leaf) on the path from the root.
    void visit(oid_t page, int height) {
        // Tree pages are user page objects, never pages of the bitmap.
        if (page < dbFirstUserId) damaged();
        if (left == 0 || height < 1 || uint32_t(height) > dbMaxTreeHeight) damaged();
        left--;
        if (height > top) top = height;
        for (int h = height + 1; h <= top; h++) {
            if (path[h] == page) damaged();
        }
        path[height] = page;
    }

private:
    Damaged damaged;
    uint32_t left;
    int top = 0;
    oid_t path[dbMaxTreeHeight + 1];  // entries up to top are set before they are read
};

// The budget of the walks under the database lock, which report damage.
struct dbReportTreeDamage {
    dbDatabase* db;
    [[noreturn]] void operator()() const { dbTreeDamaged(db); }
};
class dbPageBudget : public dbBasicPageBudget<dbReportTreeDamage> {
public:
    dbPageBudget(dbDatabase* db, uint32_t pages) : dbBasicPageBudget(dbReportTreeDamage{db}, pages) {}
};

// Items per page for a scalar key type.
inline int dbScalarCapacity(int keyType) { return dbPageAreaSize / int(dbScalarKeyWidth[keyType] + 4); }

// Where the oid of item (or child) i of a scalar page lies: downward from
// the end of the page.
constexpr size_t dbScalarOidOffset(int i) { return dbPageSize - 4 - 4 * size_t(i); }

template <class T>
struct dbScalarPage {
    static constexpr int width = int(sizeof(T));
    static constexpr int itemSize = width + 4;
    static constexpr int capacity = dbPageAreaSize / itemSize;

    static int32_t& count(byte* p) { return dbPageItems(p); }
    static int count(const byte* p) { return dbPageItems(p); }
    static T* keys(byte* p) { return reinterpret_cast<T*>(p + 8); }
    static const T* keys(const byte* p) { return reinterpret_cast<const T*>(p + 8); }
    static oid_t& oidAt(byte* p, int i) { return *reinterpret_cast<oid_t*>(p + dbScalarOidOffset(i)); }
    static oid_t oidAt(const byte* p, int i) { return *reinterpret_cast<const oid_t*>(p + dbScalarOidOffset(i)); }

    // The item count of a page read from the file, checked against what the
    // page holds (an internal page has one child more than keys).
    static int checkedCount(dbDatabase* db, const byte* p, bool internal) {
        int n = count(p);
        if (n < 0 || n + (internal ? 1 : 0) > capacity) dbTreeDamaged(db);
        return n;
    }

    static T keyOf(const dbKeyItem& item) {
        T v;
        std::memcpy(&v, item.key, sizeof v);
        return v;
    }
    static void setKey(dbKeyItem& item, T v) {
        std::memcpy(item.key, &v, sizeof v);
        item.size = sizeof v;
    }

    // Moves count items (keys with their oids) from slot from of src to slot
    // to of dst, as two block moves; src and dst may be the same page.
    static void moveItems(byte* dst, int to, const byte* src, int from, int count) {
        if (count <= 0) return;
        std::memmove(keys(dst) + to, keys(src) + from, size_t(count) * width);
        moveOids(dst, to, src, from, count);
    }
    static void moveOids(byte* dst, int to, const byte* src, int from, int count) {
        if (count <= 0) return;
        // The oids of items from .. from+count-1 lie downward, the last lowest.
        std::memmove(dst + dbScalarOidOffset(to + count - 1), src + dbScalarOidOffset(from + count - 1),
                     size_t(count) * 4);
    }

    // First position in 0..n whose key is not smaller than key (strict: greater).
    static int lowerBound(const byte* p, int n, T key, bool strict = false) {
        const T* k = keys(p);
        // The probes depend on each other; fetching the keys at once lets
        // the cache misses of a page read from memory overlap.
        const byte* bytes = reinterpret_cast<const byte*>(k);
        for (size_t at = 0; at < size_t(n) * sizeof(T); at += 64) __builtin_prefetch(bytes + at);
        int l = 0, r = n;
        while (l < r) {
            int m = (l + r) >> 1;
            bool before = strict ? !(key < k[m]) : k[m] < key;
            if (before) l = m + 1;
            else r = m;
        }
        return r;
    }
    static int compare(const byte* p, int i, T key) {
        T k = keys(p)[i];
        return k < key ? -1 : key < k ? 1 : 0;
    }
};

struct dbStrEntry {
    oid_t oid;
    uint16_t length;
    uint16_t offset;  // from the start of the area
};
static_assert(sizeof(dbStrEntry) == 8);

class dbStringPage {
public:
    static constexpr int maxEntries = dbPageAreaSize / int(sizeof(dbStrEntry));

    static int32_t& count(byte* p) { return dbPageItems(p); }
    static int count(const byte* p) { return dbPageItems(p); }
    static int32_t& size(byte* p) { return *reinterpret_cast<int32_t*>(p + 4); }
    static int size(const byte* p) { return *reinterpret_cast<const int32_t*>(p + 4); }
    static dbStrEntry* entries(byte* p) { return reinterpret_cast<dbStrEntry*>(p + 8); }
    static const dbStrEntry* entries(const byte* p) { return reinterpret_cast<const dbStrEntry*>(p + 8); }
    // The text of entry i; a text outside the area is damage (dbTextDamage).
    static const byte* text(const byte* p, int i) {
        const dbStrEntry& e = entries(p)[i];
        if (uint32_t(e.offset) + e.length > uint32_t(dbPageAreaSize)) [[unlikely]]
            dbThrowTextDamage();
        return p + 8 + e.offset;
    }
    // The same on a page whose texts were checked (checkedForReading,
    // checkedForChange), without the check.
    static const byte* checkedText(const byte* p, int i) { return p + 8 + entries(p)[i].offset; }
    static uint32_t length(const byte* p, int i) { return entries(p)[i].length; }

    // The entry count of a page read from the file, checked with the text
    // block against the area. The texts are not looked at.
    static int checkedCount(dbDatabase* db, const byte* p, bool internal) {
        int n = count(p), sz = size(p);
        if (n < 0 || n + (internal ? 1 : 0) > maxEntries || sz < 0 || sz > dbPageAreaSize ||
            usedBytes(p, internal) > dbPageAreaSize) {
            dbTreeDamaged(db);
        }
        return n;
    }
    // checkedCount, and every keyed entry's text inside the area, for a
    // page fixed for reading: after it the page's texts may be compared. The
    // texts are checked only when the pool has no mark that they were since
    // the page was last read or written; a page found sound as for a change
    // (textsSound) gets the mark.
    static int checkedForReading(dbDatabase* db, const byte* p, bool internal) {
        int n = checkedCount(db, p, internal);
        if (!db->isPageChecked(p)) {
            int state = textsState(p, n);
            if (state == textsOutside) dbTreeDamaged(db);
            if (state == textsSound) db->setPageChecked(p);
        }
        return n;
    }
    // Marks a page fixed for writing as checked once a change that keeps
    // it sound is done (the change started from checkedForChange or
    // checkedForWriting).
    static void changed(dbDatabase* db, const byte* p) { db->setPageChecked(p); }
    // Before a page is changed: checkedCount and textsSound.
    static int checkedForChange(dbDatabase* db, const byte* p, bool internal);
    // checkedForChange for a page just fixed for writing and not yet written
    // to: the texts are not looked at again when the page carried the mark
    // at that fix.
    static int checkedForWriting(dbDatabase* db, const byte* p, bool internal) {
        int n = checkedCount(db, p, internal);
        if (!db->wasPageCheckedAtFix(p) && textsState(p, n) != textsSound) dbTreeDamaged(db);
        return n;
    }

    // Entries in use, counting the last-child entry of an internal page.
    static int usedEntries(const byte* p, bool internal) { return count(p) + (internal ? 1 : 0); }
    // Bytes of entries and texts in use.
    static int usedBytes(const byte* p, bool internal) { return 8 * usedEntries(p, internal) + size(p); }
    static bool fits(const byte* p, bool internal, int extraEntries, size_t extraBytes) {
        return size_t(usedBytes(p, internal)) + 8 * size_t(extraEntries) + extraBytes <= size_t(dbPageAreaSize);
    }
    // done, or underflow when the page is less than half full.
    static int fillResult(const byte* p);

    // Compare and binary search take the texts unchecked: the page must have
    // passed checkedForReading or checkedForChange.
    static int compare(const byte* p, int i, const byte* key, size_t len) {
        return dbCompareStrings(checkedText(p, i), length(p, i), key, len);
    }
    static int lowerBound(const byte* p, int n, const byte* key, size_t len, bool strict = false);

    // Inserts an entry at pos; the caller has checked that it fits.
    static void insertEntry(byte* p, int pos, oid_t oid, const byte* text, size_t len, bool internal);
    // Inserts the count keyed entries of src from entry from at pos of dst,
    // with one move of dst's entries; the caller has checked that they fit.
    static void copyEntries(byte* dst, int pos, const byte* src, int from, int count, bool internal);
    // What the texts of the first n entries are: outside the area, inside
    // it, or sound: inside the text block, none longer than a key can be,
    // the block exactly as long as they are, so that neither a compare nor a
    // move of texts leaves the page.
    enum { textsOutside, textsInside, textsSound };
    static int textsState(const byte* p, int n);

    // Removes keyed entry i and its text; returns fillResult.
    static int removeEntry(byte* p, int i, bool internal);
    // Drops the first k (k > 0) or the last -k (k < 0) keyed entries and
    // repacks the kept texts in their block order. An internal page keeps its
    // last child when k > 0; when k < 0 the entry at the new nItems becomes the
    // last-child entry.
    static void compact(byte* p, int k, bool internal);
};

// The layout facts above for a key type known only at run time, for the
// code that reads or writes pages of any key type without a template.
struct dbTreeLayout {
    // Oids a page holds: the items of a leaf; an internal page holds one
    // child more than keys. 0 for a code that is no key type.
    static int capacity(int keyType) {
        if (keyType == dbStringType) return dbStringPage::maxEntries;
        return dbIsKeyType(keyType) ? dbScalarCapacity(keyType) : 0;
    }
    // True when an item count read from a page fits the page (keyType is a
    // key type).
    static bool countFits(int keyType, int n, bool internal) {
        return n >= 0 && n + (internal ? 1 : 0) <= capacity(keyType);
    }
    static oid_t oidAt(int keyType, const byte* p, int i) {
        return keyType == dbStringType ? dbStringPage::entries(p)[i].oid
                                       : *reinterpret_cast<const oid_t*>(p + dbScalarOidOffset(i));
    }
    static void setOid(int keyType, byte* p, int i, oid_t oid) {
        if (keyType == dbStringType) dbStringPage::entries(p)[i].oid = oid;
        else *reinterpret_cast<oid_t*>(p + dbScalarOidOffset(i)) = oid;
    }
};
