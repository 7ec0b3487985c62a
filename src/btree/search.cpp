// Range search: collects the oids of the items between two optional bounds.
#include "btree/btree.h"
#include "btree/selection.h"
#include "btree/traits.h"

namespace {

// The pages of a search under the database lock: fixed in the pool, their
// damage reported.
struct dbPoolPages {
    dbDatabase* db;
    using Budget = dbPageBudget;
    Budget budget() const { return Budget(db, db->workingIndexUsed()); }
    dbPageGuard fix(oid_t page) const { return db->fixPage(page); }
    template <class K>
    int count(const byte* p, bool internal) const {
        return K::checkedCount(db, p, internal);
    }
};

// A search of committed pages under the shared hold declines (throws this)
// where the exclusive one would fix a page of the pool or report.
struct dbDecline {};
struct dbDeclineDamage {
    [[noreturn]] void operator()() const { throw dbDecline(); }
};

// The pages of a search beside other readers: committed pages where the
// mapped file holds them, scalar keys only (string pages have their texts
// checked once, with a mark in the pool).
struct dbMappedPages {
    dbDatabase* db;
    using Budget = dbBasicPageBudget<dbDeclineDamage>;
    Budget budget() const { return Budget(dbDeclineDamage(), db->committedIndexUsedForReading()); }
    struct Page {
        const byte* page;
        const byte* get() const { return page; }
    };
    Page fix(oid_t oid) const {
        const byte* page = db->lendCommittedPage(oid);
        if (!page) throw dbDecline();
        return Page{page};
    }
    template <class K>
    int count(const byte* p, bool internal) const {
        int n;
        if (!K::countWithin(p, internal, n)) throw dbDecline();
        return n;
    }
};

template <class K, class Pages>
class dbRangeSearch {
public:
    using Key = typename K::Key;
    dbRangeSearch(const Pages& pages, const Key* low, bool lowInclusive, const Key* high, bool highInclusive,
                  dbSelection& sel)
        : pages(pages),
          low(low),
          high(high),
          lowInclusive(lowInclusive),
          highInclusive(highInclusive),
          sel(sel),
          budget(pages.budget()) {}

    // False: a key beyond the high bound was met, the search is over.
    bool searchPage(oid_t pageOid, int height) {
        budget.visit(pageOid, height);
        auto pg = pages.fix(pageOid);
        const byte* p = pg.get();
        const int n = pages.template count<K>(p, height > 1);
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
    const Pages& pages;
    const Key* low;
    const Key* high;
    bool lowInclusive;
    bool highInclusive;
    dbSelection& sel;
    typename Pages::Budget budget;
};

template <class K, class Pages>
void searchTree(const Pages& pages, const dbIndexRecord& rec, const dbKeyBound& low, const dbKeyBound& high,
                dbSelection& sel) {
    typename K::Key lo{}, hi{};
    if (low.data) lo = K::bound(low.data, low.size);
    if (high.data) hi = K::bound(high.data, high.size);
    dbRangeSearch<K, Pages> s(pages, low.data ? &lo : nullptr, low.inclusive, high.data ? &hi : nullptr, high.inclusive,
                              sel);
    s.searchPage(rec.root, int(rec.height));
}

}  // namespace

uint32_t dbBtree::search(dbDatabase* db, const dbIndexRecord& rec, const dbKeyBound& low, const dbKeyBound& high,
                         dbSelection& sel) {
    if (rec.root == 0) return 0;
    dbReportTextDamage(db, [&] {
        dbWithKeyTraits(rec.keyType,
                        [&](auto traits) { searchTree<decltype(traits)>(dbPoolPages{db}, rec, low, high, sel); });
    });
    return sel.size();
}

bool dbBtree::searchCommitted(dbDatabase* db, oid_t index, int keyType, const dbKeyBound& low, const dbKeyBound& high,
                              dbSelection& sel) {
    dbIndexRecord rec;
    if (!db->lendCommittedRecordOfKind(index, dbIndexRecordMarker, &rec, sizeof rec) || rec.keyType != keyType ||
        keyType == dbStringType || !dbIsKeyType(keyType) || (rec.root == 0) != (rec.height == 0) ||
        rec.height > dbMaxTreeHeight)
        return false;
    if ((low.data && dbIsNaNKey(keyType, low.data)) || (high.data && dbIsNaNKey(keyType, high.data))) return false;
    if (rec.root == 0) return true;
    try {
        dbWithKeyTraits(keyType, [&](auto traits) {
            using K = decltype(traits);
            if constexpr (K::scalar) searchTree<K>(dbMappedPages{db}, rec, low, high, sel);
        });
    } catch (const dbDecline&) {
        return false;
    }
    return true;
}
