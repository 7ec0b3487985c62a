// Range search: collects the oids of the items between two optional bounds.
#include "btree/btree.h"
#include "btree/selection.h"
#include "btree/traits.h"

namespace {

template <class K>
class dbRangeSearch {
public:
    using Key = typename K::Key;
    dbRangeSearch(dbDatabase* db, const Key* low, bool lowInclusive, const Key* high, bool highInclusive,
                  dbSelection& sel)
        : db(db),
          low(low),
          high(high),
          lowInclusive(lowInclusive),
          highInclusive(highInclusive),
          sel(sel),
          budget(db, db->workingIndexUsed()) {}

    // False: a key beyond the high bound was met, the search is over.
    bool searchPage(oid_t pageOid, int height) {
        budget.visit(pageOid, height);
        dbPageGuard pg = db->fixPage(pageOid);
        const byte* p = pg.get();
        const int n = K::checkedCount(db, p, height > 1);
        int lo = low ? K::lowerBound(p, n, *low, !lowInclusive) : 0;
        if (height > 1) {
            for (;; lo++) {
                if (!searchPage(K::oidAt(p, lo), height - 1)) return false;
                if (lo == n) return true;
                if (high && K::compare(p, lo, *high) > 0) return false;
            }
        }
        for (; lo < n; lo++) {
            if (high) {
                int c = K::compare(p, lo, *high);
                if (c > 0 || (c == 0 && !highInclusive)) return false;
            }
            sel.append(K::oidAt(p, lo));
        }
        return true;
    }

private:
    dbDatabase* db;
    const Key* low;
    const Key* high;
    bool lowInclusive;
    bool highInclusive;
    dbSelection& sel;
    dbPageBudget budget;
};

}  // namespace

uint32_t dbBtree::search(dbDatabase* db, const dbIndexRecord& rec, const dbKeyBound& low, const dbKeyBound& high,
                         dbSelection& sel) {
    if (rec.root == 0) return 0;
    dbReportTextDamage(db, [&] {
        dbWithKeyTraits(rec.keyType, [&](auto traits) {
            using K = decltype(traits);
            typename K::Key lo{}, hi{};
            if (low.data) lo = K::bound(low.data, low.size);
            if (high.data) hi = K::bound(high.data, high.size);
            dbRangeSearch<K> s(db, low.data ? &lo : nullptr, low.inclusive, high.data ? &hi : nullptr, high.inclusive,
                               sel);
            s.searchPage(rec.root, int(rec.height));
        });
    });
    return sel.size();
}
