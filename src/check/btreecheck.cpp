/*
 * Checks an index record and its tree, or a tree given by root and height, and reports the first
 * fault as text. dbCheckIndex reads the record in the chosen state and passes its fields to
 * dbCheckTree, which picks a dbTreeChecker by key type and lets dbTreeWalk drive it. The walk
 * calls version and visit for a page, then child before a descent, and child leaves in bounds the
 * key range that the next visit one level lower tests against. A checker serves one walk, since
 * its seen pages, bounds and previous leaf key are not reset.
 */
#include "check/btreecheck.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "btree/btree.h"
#include "btree/traits.h"
#include "btree/walk.h"

namespace {

// The page of a page object in the chosen state, 0 when oid is not one.
offs_t pagePosition(dbDatabase* db, oid_t oid, dbTreeState state) {
    uint32_t used = state == dbTreeState::committed ? db->committedIndexUsed() : db->workingIndexUsed();
    // The oid is tested against the limit of the chosen state first, so that no position is asked
    // for an oid outside that state's index.
    if (oid < dbFirstUserId || oid >= used) return 0;
    offs_t pos = state == dbTreeState::committed ? db->getCommittedPos(oid) : db->getPos(oid);
    if (!dbIndexEntry{pos}.isPage()) return 0;
    const dbRoot& root = state == dbTreeState::committed ? db->committedRoot() : db->workingRoot();
    // Summed in 64 bits, so that a position near the top of the offs_t range cannot wrap round and
    // seem to fit.
    if (uint64_t(dbPageStart(pos)) + dbPageSize > root.size) return 0;
    return dbPageStart(pos);
}

// Visits every page of the tree in one state through the tree walk and
// checks it against the bounds its parent sets.
template <class K>
class dbTreeChecker {
public:
    using Key = typename K::Key;
    static constexpr bool strings = std::is_same_v<K, dbStringKeys>;

    dbTreeChecker(dbDatabase* db, dbTreeState state, int rootHeight, dbBtreeCheckReport& report)
        : db(db), state(state), rootHeight(rootHeight), report(report) {}

    // One check reads one state, so version 1 is skipped. The oid enters seen before anything
    // below the page is walked; a page that refers back to an ancestor therefore stops the walk
    // instead of looping.
    dbWalkStep version(oid_t pageOid, int, int k, offs_t& pos) {
        if (k == 1) return dbWalkStep::skip;
        pos = pagePosition(db, pageOid, state);
        if (pos == 0) return fail(pageOid, "is not a page object");
        if (!seen.insert(pageOid).second) return fail(pageOid, "is reached twice");
        // Recorded before the contents are judged, so the list also holds a page that visit then
        // finds faulty.
        report.pages.push_back(pageOid);
        return dbWalkStep::go;
    }

    dbWalkStep visit(oid_t pageOid, const byte* p, int n, bool, int height) {
        const bool leaf = height == 1;
        // The count comes first: the loops below and the span table in checkPacking index by n and
        // rely on the limits set here.
        if (!checkFill(pageOid, n, leaf, height == rootHeight)) return dbWalkStep::stop;
        if constexpr (strings) {
            if (!checkPacking(pageOid, p, n, leaf)) return dbWalkStep::stop;
        }
        const Bounds& b = bounds[height];
        for (int i = 0; i < n; i++) {
            if constexpr (std::is_same_v<K, dbScalarKeys<double>>) {
                // A NaN is neither below nor above another number, so the order tests below could
                // let it pass.
                if (std::isnan(dbScalarPage<double>::keys(p)[i])) return fail(pageOid, "holds a NaN key");
            }
            // Equal neighbours are accepted: 5, 5, 7 passes, while 5, 7, 6 stops at i = 2. The
            // bounds are inclusive too, so a key equal to a separator may lie on either side of
            // it.
            if (i > 0 && K::compare(p, i, keyAt(p, i - 1)) < 0) return fail(pageOid, "has keys out of order");
            if (b.low && K::compare(p, i, b.lowKey()) < 0) return fail(pageOid, "has a key below its lower separator");
            if (b.high && K::compare(p, i, b.highKey()) > 0) return fail(pageOid, "has a key above its separator");
        }
        if (leaf) {
            if (n > 0) {
                // Leaves come in key order, so comparing with the last key of the leaf before
                // carries the order check over page borders. Equal keys may run on from one leaf
                // into the next.
                if (previous.low && K::compare(p, 0, previous.lowKey()) < 0)
                    return fail(pageOid, "starts below the end of the previous leaf");
                previous.setLow(keyAt(p, n - 1));
            }
            report.items += uint64_t(n);
            if (report.collectItems) collect(p, n);
        }
        return dbWalkStep::go;
    }

    // Child j of an internal page lies between its keys j - 1 and j, or the
    // page's own bounds at the ends.
    bool child(const byte* p, int n, int j, int height) {
        // With keys 10 and 20 in a page bounded by 0 and 30, child 0 gets 0 to 10, child 1 gets 10
        // to 20 and child 2 gets 20 to 30. The parent's entry is still intact for later children,
        // because the walk below writes to lower heights.
        const Bounds& parent = bounds[height];
        Bounds& b = bounds[height - 1];
        if (j > 0) b.setLow(keyAt(p, j - 1));
        else b.copyLow(parent);
        if (j < n) b.setHigh(keyAt(p, j));
        else b.copyHigh(parent);
        return true;
    }

private:
    void collect(const byte* p, int n) {
        for (int i = 0; i < n; i++) {
            report.objects.push_back(K::oidAt(p, i));
            // Only the keys of an index of references are oids.
            if constexpr (std::is_same_v<K, dbScalarKeys<uint32_t>>) report.keys.push_back(K::Page::keys(p)[i]);
        }
    }

    // A lower and an upper bound, copied out of the page that sets them (the
    // walk does not keep it fixed below).
    struct Bounds {
        // A false flag leaves that side open, as on both sides of the root and along the outer
        // edges of the tree.
        bool low = false, high = false;
        Key lowValue{}, highValue{};
        std::string lowText, highText;

        // Scalar keys are held by value. A string key is a pointer into a page, so its text is
        // copied and a Key is built from the copy on demand.
        Key lowKey() const { return strings ? textKey(lowText) : lowValue; }
        Key highKey() const { return strings ? textKey(highText) : highValue; }
        void setLow(const Key& k) { low = true, store(k, lowValue, lowText); }
        void setHigh(const Key& k) { high = true, store(k, highValue, highText); }
        void copyLow(const Bounds& o) { low = o.low, lowValue = o.lowValue, lowText = o.lowText; }
        void copyHigh(const Bounds& o) { high = o.high, highValue = o.highValue, highText = o.highText; }

    private:
        // The returned key points into text and is good until that string is next assigned.
        static Key textKey(const std::string& text) {
            if constexpr (strings) {
                return Key{reinterpret_cast<const byte*>(text.data()), uint32_t(text.size())};
            } else {
                return Key{};
            }
        }
        static void store(const Key& k, Key& value, std::string& text) {
            if constexpr (strings) {
                text.assign(reinterpret_cast<const char*>(k.data), k.length);
            } else {
                value = k;
            }
        }
    };

    // A string key points into the page, so it must be used or copied while p is fixed.
    static Key keyAt(const byte* p, int i) {
        if constexpr (strings) {
            return Key{dbStringPage::text(p, i), dbStringPage::length(p, i)};
        } else {
            return Key{K::Page::keys(p)[i]};
        }
    }

    bool checkFill(oid_t pageOid, int n, bool leaf, bool isRoot) {
        if (n < 0) return fault(pageOid, "has a negative item count");
        if (isRoot && n == 0) return fault(pageOid, "is an empty root");
        if constexpr (strings) {
            if (leaf && n == 0) return fault(pageOid, "is an empty leaf");
            // An internal page may route to one child when keys are too long
            // for two to share it.
            if (n + (leaf ? 0 : 1) > dbStringPage::maxEntries) return fault(pageOid, "has too many entries");
        } else {
            const int cap = K::Page::capacity;
            // An internal page with n keys has n + 1 children, and the children are what must fit.
            int used = leaf ? n : n + 1;
            if (used > cap) return fault(pageOid, "holds more items than fit");
            // Integer form of used / cap < 0.4: with a capacity of 100, 40 items pass (200 < 200
            // is false) and 39 fail (195 < 200). The root is exempt.
            if (!isRoot && used * 5 < cap * 2) return fault(pageOid, "is less than 40% full");
        }
        return true;
    }

    // The texts must fill the last size bytes of the area exactly. Each lies inside that block,
    // their lengths add up to size and no two overlap, which together leaves no gap either.
    bool checkPacking(oid_t pageOid, const byte* p, int n, bool leaf) {
        const int size = dbStringPage::size(p);
        if (size < 0 || dbStringPage::usedBytes(p, !leaf) > dbPageAreaSize)
            return fault(pageOid, "has entries and texts beyond its area");
        const dbStrEntry* e = dbStringPage::entries(p);
        int64_t sum = 0;
        // Has room for n spans because checkFill has already held n to maxEntries.
        std::pair<uint32_t, uint32_t> spans[dbStringPage::maxEntries];
        int m = 0;
        for (int i = 0; i < n; i++) {
            sum += e[i].length;
            if (e[i].length > dbMaxKeyLength) return fault(pageOid, "has a key longer than allowed");
            if (e[i].offset < dbPageAreaSize - size || uint32_t(e[i].offset) + e[i].length > uint32_t(dbPageAreaSize))
                return fault(pageOid, "has a text outside its text block");
            // Empty texts take no bytes and are left out; one whose offset fell inside another
            // text would otherwise count as an overlap.
            if (e[i].length > 0) spans[m++] = {e[i].offset, e[i].length};
        }
        if (sum != size) return fault(pageOid, "has a size other than the sum of its text lengths");
        // Once sorted by offset, comparing neighbours is enough: a text at 100 of length 20 ends
        // at 120 and collides with one at 110.
        std::sort(spans, spans + m);
        for (int i = 1; i < m; i++) {
            if (spans[i - 1].first + spans[i - 1].second > spans[i].first)
                return fault(pageOid, "has overlapping texts");
        }
        return true;
    }

    // Records the first fault; false, the result of a failed check.
    bool fault(oid_t pageOid, const char* what) {
        report.problem = "B-tree page " + std::to_string(pageOid) + " " + what;
        return false;
    }
    dbWalkStep fail(oid_t pageOid, const char* what) {
        fault(pageOid, what);
        return dbWalkStep::stop;
    }

    dbDatabase* db;
    dbTreeState state;
    int rootHeight;
    dbBtreeCheckReport& report;
    std::unordered_set<oid_t> seen;
    // Indexed by height from 1, hence the extra element.
    Bounds bounds[dbMaxTreeHeight + 1];  // per height: the bounds of the page being walked there
    Bounds previous;                     // low: the last key of the previous leaf
};

}  // namespace

bool dbCheckTree(dbDatabase* db, oid_t root, int height, int keyType, dbTreeState state, dbBtreeCheckReport& report) {
    // The problem text is cleared, but pages, items, objects and keys are appended to, so figures
    // for a single tree need a fresh report.
    report.problem.clear();
    if (!dbIsKeyType(keyType)) {
        report.problem = "index has an invalid key type";
        return false;
    }
    // Root 0 and height 0 go together and mean an empty tree, which passes. The upper limit also
    // keeps heights inside the checker's bounds array.
    if ((root == 0) != (height == 0) || height < 0 || uint32_t(height) > dbMaxTreeHeight) {
        report.problem = "index root and height disagree";
        return false;
    }
    if (root == 0) return true;
    return dbWithKeyTraits(keyType, [&](auto traits) {
        using Checker = dbTreeChecker<decltype(traits)>;
        auto checker = std::make_unique<Checker>(db, state, height, report);
        return dbTreeWalk<Checker>(*db, keyType, *checker).walk(root, height);
    });
}

bool dbCheckIndex(dbDatabase* db, oid_t index, dbTreeState state, dbBtreeCheckReport& report) {
    dbIndexRecord rec;
    if (state == dbTreeState::committed) {
        offs_t pos = index >= dbFirstUserId && index < db->committedIndexUsed() ? db->getCommittedPos(index) : 0;
        // Free handles and page objects have entries too, so a nonzero position alone does not
        // make the oid a record.
        if (pos == 0 || (pos & (dbFreeHandleFlag | dbPageObjectFlag))) {
            report.problem = "index oid is not a committed record";
            return false;
        }
        db->read(pos & ~dbFlagsMask, &rec, sizeof rec);
    } else {
        if (!db->isLiveRecord(index)) {
            report.problem = "index oid is not a live record";
            return false;
        }
        dbReadView view;
        std::memcpy(&rec, db->getObject(view, index), sizeof rec);
    }
    // Root, height and key type are used after both marker and size match, as other bytes could
    // pass for them.
    if (rec.classOid != dbIndexRecordMarker || rec.size != sizeof(dbIndexRecord)) {
        report.problem = "object is not an index record";
        return false;
    }
    return dbCheckTree(db, rec.root, int(rec.height), rec.keyType, state, report);
}
