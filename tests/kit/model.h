// The one model of the tests: a database's object state held in memory,
// what each oid holds, the free chain, the roots, the class descriptors and
// the indices, so that a test can compare a database with it after every
// step (compare.h), after crashes and after failed calls, and can tell what
// a collection must keep.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/layout.h"

namespace vt {

// The items of an index as the engine keeps them: keys ascending, the
// newest first among equal keys. Insert and remove change them as the
// index must and return what the export must return.
template <class Key>
struct IndexItems {
    bool unique = false;
    std::vector<std::pair<Key, oid_t>> items;

    // 1 when inserted or replaced, 0 when refused as a duplicate.
    int insert(const Key& k, oid_t obj, bool replace) {
        auto lo = lower(k), hi = upper(k);
        if (replace && lo != hi) {
            lo->second = obj;
        } else if (unique && lo != hi) {
            return 0;
        } else {
            items.insert(lo, {k, obj});
        }
        return 1;
    }
    // Removes the newest item of the key with that object (any object when
    // obj is 0): 1 when there was one.
    int remove(const Key& k, oid_t obj) {
        for (auto it = lower(k), hi = upper(k); it != hi; ++it) {
            if (obj == 0 || it->second == obj) {
                items.erase(it);
                return 1;
            }
        }
        return 0;
    }
    static bool within(const Key& k, const Key* lo, bool loIn, const Key* hi, bool hiIn) {
        if (lo && (k < *lo || (!loIn && !(*lo < k)))) return false;
        if (hi && (*hi < k || (!hiIn && !(k < *hi)))) return false;
        return true;
    }
    // The objects of the items within the bounds (null: open), in order.
    std::vector<oid_t> range(const Key* lo, bool loIn, const Key* hi, bool hiIn) const {
        std::vector<oid_t> out;
        for (auto& [k, o] : items) {
            if (within(k, lo, loIn, hi, hiIn)) out.push_back(o);
        }
        return out;
    }
    // The item an iterator over the items within the bounds returns after
    // the item it returned last (null before the first), as the items are
    // now; null at the end. For items whose oids grow as they are inserted:
    // the newest-first order of equal keys is then the order of falling
    // oids, which places also an item removed since. A unique index goes on
    // with the next key.
    const std::pair<Key, oid_t>* next(const std::pair<Key, oid_t>* last, bool ascending, const Key* lo, bool loIn,
                                      const Key* hi, bool hiIn) const {
        auto ahead = [&](const std::pair<Key, oid_t>& item) {
            if (!last) return true;
            const Key& k = last->first;
            bool sameKey = !(k < item.first) && !(item.first < k);
            if (ascending) return k < item.first || (sameKey && !unique && item.second < last->second);
            return item.first < k || (sameKey && !unique && item.second > last->second);
        };
        for (size_t i = 0; i < items.size(); i++) {
            const auto& item = ascending ? items[i] : items[items.size() - 1 - i];
            if (within(item.first, lo, loIn, hi, hiIn) && ahead(item)) return &item;
        }
        return nullptr;
    }
    std::set<oid_t> objects() const {
        std::set<oid_t> out;
        for (auto& item : items) out.insert(item.second);
        return out;
    }
    bool operator==(const IndexItems&) const = default;

private:
    using Iterator = typename std::vector<std::pair<Key, oid_t>>::iterator;
    Iterator lower(const Key& k) {
        return std::lower_bound(items.begin(), items.end(), k,
                                [](const auto& a, const Key& key) { return a.first < key; });
    }
    Iterator upper(const Key& k) {
        return std::upper_bound(items.begin(), items.end(), k,
                                [](const Key& key, const auto& a) { return key < a.first; });
    }
};

struct ModelObject {
    // index: an index record (its content is in Model::indices); treePage: a
    // page of an index tree, compared by the tree check, not byte by byte.
    enum Kind { empty, record, page, index, treePage };
    Kind kind = empty;
    std::vector<byte> bytes;
    bool operator==(const ModelObject&) const = default;
};

// An index of int keys, and the oids of its tree pages (which pages a tree
// takes is the engine's choice; which oids they get is checked against the
// free chain).
struct ModelIndex : IndexItems<int32_t> {
    std::set<oid_t> pages;
    bool operator==(const ModelIndex&) const = default;
};

struct Model {
    uint32_t indexUsed = dbFirstUserId;
    std::vector<oid_t> freeStack;  // back() is the head of the free chain
    std::map<oid_t, ModelObject> objects;
    oid_t rootObject = 0;
    oid_t classDescList = 0;
    std::map<std::string, oid_t> classes;  // name list -> descriptor oid
    std::map<oid_t, ModelIndex> indices;

    oid_t allocate();  // as the engine hands out oids
    void release(oid_t oid);
    // A new class descriptor for the name list, first on the chain.
    oid_t addClass(const std::string& names);
    // The oids the root object reaches through the references of records
    // and, when throughIndices, through the items of indices.
    std::set<oid_t> reachable(bool throughIndices = true) const;
    bool operator==(const Model&) const = default;
};

// Descriptors are records of kind dbClassDescriptorMarker; application
// records are the other records.
bool isDescriptor(const ModelObject& o);
bool isAppRecord(const ModelObject& o);

}  // namespace vt
