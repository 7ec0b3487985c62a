#include "check/btreecheck.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "btree/btree.h"
#include "btree/traits.h"

namespace {

// Position of a page object in the chosen state, 0 when oid is not one.
offs_t pagePosition(dbDatabase* db, oid_t oid, dbTreeState state) {
    uint32_t used = state == dbTreeState::committed ? db->getCommittedIndexUsed() : db->getCurrIndexUsed();
    if (oid < dbFirstUserId || oid >= used) return 0;
    offs_t pos = state == dbTreeState::committed ? db->getCommittedPos(oid) : db->getPos(oid);
    if ((pos & dbFreeHandleFlag) || !(pos & dbPageObjectFlag)) return 0;
    const dbRoot& root = state == dbTreeState::committed ? db->committedRoot() : db->workingRoot();
    if (uint64_t(pos & ~dbFlagsMask) + dbPageSize > root.size) return 0;
    return pos & ~dbFlagsMask;
}

template <class K>
class dbTreeChecker {
public:
    using Key = typename K::Key;
    static constexpr bool strings = std::is_same_v<K, dbStringKeys>;

    dbTreeChecker(dbDatabase* db, int keyType, dbTreeState state, dbBtreeCheckReport& report)
        : db(db), keyType(keyType), state(state), report(report) {}

    bool checkPage(oid_t pageOid, int height, const Key* low, const Key* high, bool isRoot) {
        offs_t pos = pagePosition(db, pageOid, state);
        if (pos == 0) return fail(pageOid, "is not a page object");
        if (!seen.insert(pageOid).second) return fail(pageOid, "is reached twice");
        report.pages.push_back(pageOid);
        dbPageRef pg(db, state == dbTreeState::committed ? db->pool.find(pos) : db->getPage(pageOid));
        const byte* p = pg.get();
        const int n = dbPageItems(p);
        const bool leaf = height == 1;
        if (!checkFill(pageOid, p, n, leaf, isRoot)) return false;
        if constexpr (strings) {
            if (!checkPacking(pageOid, p, n, leaf)) return false;
        }
        for (int i = 0; i < n; i++) {
            if constexpr (std::is_same_v<K, dbScalarKeys<double>>) {
                if (std::isnan(dbScalarPage<double>::keys(p)[i])) return fail(pageOid, "holds a NaN key");
            }
            if (i > 0 && K::compare(p, i, keyAt(p, i - 1)) < 0) return fail(pageOid, "has keys out of order");
            if (low && K::compare(p, i, *low) < 0) return fail(pageOid, "has a key below its lower separator");
            if (high && K::compare(p, i, *high) > 0) return fail(pageOid, "has a key above its separator");
        }
        if (leaf) {
            if (n > 0) {
                if (havePrevious && K::compare(p, 0, previousKey()) < 0)
                    return fail(pageOid, "starts below the end of the previous leaf");
                remember(p, n - 1);
            }
            report.items += uint64_t(n);
            return true;
        }
        for (int j = 0; j <= n; j++) {
            Key lo{}, hi{};
            if (j > 0) lo = keyAt(p, j - 1);
            if (j < n) hi = keyAt(p, j);
            if (!checkPage(K::oidAt(p, j), height - 1, j > 0 ? &lo : low, j < n ? &hi : high, false)) return false;
        }
        return true;
    }

private:
    static Key keyAt(const byte* p, int i) {
        if constexpr (strings) {
            return Key{dbStringPage::text(p, i), dbStringPage::length(p, i)};
        } else {
            return Key{K::Page::keys(p)[i]};
        }
    }

    void remember(const byte* p, int i) {
        havePrevious = true;
        if constexpr (strings) {
            previous.assign(reinterpret_cast<const char*>(dbStringPage::text(p, i)), dbStringPage::length(p, i));
        } else {
            previousScalar = keyAt(p, i);
        }
    }
    Key previousKey() const {
        if constexpr (strings) {
            return Key{reinterpret_cast<const byte*>(previous.data()), uint32_t(previous.size())};
        } else {
            return previousScalar;
        }
    }

    bool checkFill(oid_t pageOid, const byte* p, int n, bool leaf, bool isRoot) {
        if (n < 0) return fail(pageOid, "has a negative item count");
        if (isRoot && n == 0) return fail(pageOid, "is an empty root");
        if constexpr (strings) {
            if (leaf && n == 0) return fail(pageOid, "is an empty leaf");
            // An internal page may route to one child when keys are too long
            // for two to share it.
            if (n + (leaf ? 0 : 1) > dbStringPage::maxEntries) return fail(pageOid, "has too many entries");
            (void)p;
        } else {
            const int cap = K::Page::capacity;
            int used = leaf ? n : n + 1;
            if (used > cap) return fail(pageOid, "holds more items than fit");
            if (!isRoot && used * 5 < cap * 2) return fail(pageOid, "is less than 40% full");
        }
        return true;
    }

    bool checkPacking(oid_t pageOid, const byte* p, int n, bool leaf) {
        const int size = dbStringPage::size(p);
        if (size < 0 || dbStringPage::usedBytes(p, !leaf) > dbPageAreaSize)
            return fail(pageOid, "has entries and texts beyond its area");
        const dbStrEntry* e = dbStringPage::entries(p);
        int64_t sum = 0;
        std::pair<uint32_t, uint32_t> spans[dbStringPage::maxEntries];
        int m = 0;
        for (int i = 0; i < n; i++) {
            sum += e[i].length;
            if (e[i].length > dbMaxKeyLength) return fail(pageOid, "has a key longer than allowed");
            if (e[i].offset < dbPageAreaSize - size || uint32_t(e[i].offset) + e[i].length > uint32_t(dbPageAreaSize))
                return fail(pageOid, "has a text outside its text block");
            if (e[i].length > 0) spans[m++] = {e[i].offset, e[i].length};
        }
        if (sum != size) return fail(pageOid, "has a size other than the sum of its text lengths");
        std::sort(spans, spans + m);
        for (int i = 1; i < m; i++) {
            if (spans[i - 1].first + spans[i - 1].second > spans[i].first) return fail(pageOid, "has overlapping texts");
        }
        return true;
    }

    bool fail(oid_t pageOid, const char* what) {
        report.problem = "B-tree page " + std::to_string(pageOid) + " " + what;
        return false;
    }

    dbDatabase* db;
    int keyType;
    dbTreeState state;
    dbBtreeCheckReport& report;
    std::unordered_set<oid_t> seen;
    bool havePrevious = false;
    std::string previous;
    Key previousScalar{};
};

}  // namespace

bool dbCheckTree(dbDatabase* db, oid_t root, int height, int keyType, dbTreeState state, dbBtreeCheckReport& report) {
    report.problem.clear();
    if (!dbIsKeyType(keyType)) {
        report.problem = "index has an invalid key type";
        return false;
    }
    if ((root == 0) != (height == 0) || height < 0 || uint32_t(height) > dbMaxTreeHeight) {
        report.problem = "index root and height disagree";
        return false;
    }
    if (root == 0) return true;
    return dbWithKeyTraits(keyType, [&](auto traits) {
        dbTreeChecker<decltype(traits)> checker(db, keyType, state, report);
        return checker.checkPage(root, height, nullptr, nullptr, true);
    });
}

bool dbCheckIndex(dbDatabase* db, oid_t index, dbTreeState state, dbBtreeCheckReport& report) {
    dbIndexRecord rec;
    if (state == dbTreeState::committed) {
        offs_t pos = index >= dbFirstUserId && index < db->getCommittedIndexUsed() ? db->getCommittedPos(index) : 0;
        if (pos == 0 || (pos & (dbFreeHandleFlag | dbPageObjectFlag))) {
            report.problem = "index oid is not a committed record";
            return false;
        }
        dbReadView view;
        std::memcpy(&rec, view.fetch(&db->pool, pos & ~dbFlagsMask, sizeof rec), sizeof rec);
    } else {
        if (!db->isLiveRecord(index)) {
            report.problem = "index oid is not a live record";
            return false;
        }
        dbReadView view;
        std::memcpy(&rec, db->getObject(view, index), sizeof rec);
    }
    if (rec.classOid != dbIndexRecordMarker || rec.size != sizeof(dbIndexRecord)) {
        report.problem = "object is not an index record";
        return false;
    }
    return dbCheckTree(db, rec.root, int(rec.height), rec.keyType, state, report);
}
