// The index exports that let a binding show an index as a mapping: the key of
// the item an iterator returned, and what an oid says about being an index.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/indexdb.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class T>
Bytes bytesOf(T v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Key number i of a test index of this type, as the bytes the host passes.
Bytes keyFor(int type, int i) {
    switch (type) {
        case vilnor_object_type:
            return bytesOf<uint32_t>(0x80000000u + uint32_t(i) * 3);  // the top bit sorts unsigned
        case vilnor_bool_type:
            return bytesOf<int8_t>(int8_t(i % 2));
        case vilnor_int_type:
            return bytesOf<int32_t>(int32_t(i * 7 - 5000));
        case vilnor_long_type:
            return bytesOf<int64_t>(int64_t(i - 700) * 1000000000007LL);
        case vilnor_real_type:
            return bytesOf<double>(double(i) / 3 - 100);
        default: {
            // Empty, short and up to the longest key, so string pages split often.
            size_t length = i == 0 ? 0 : i == 1 ? dbMaxKeyLength : size_t(5 + i % 97);
            std::string s = std::to_string(100000 + i).substr(1) + std::string(length, char('a' + i % 26));
            s.resize(length);
            return Bytes(s.begin(), s.end());
        }
    }
}

struct Item {
    int type;
    Bytes key;
    oid_t oid;
};

class IndexExports : public IndexDb {
public:
    // Walks an iterator and reads the key after every item: the item's oid
    // tells which key must come back.
    std::vector<Item> walk(vilnor_iterator_t it) {
        std::vector<Item> out;
        int type = -1, length = -1;
        void* value = reinterpret_cast<void*>(1);
        EXPECT_EQ(vilnor_index_iterator_key(it, &type, &value, &length), 0) << "before the first item";
        EXPECT_EQ(value, nullptr);
        while (oid_t o = vilnor_index_iterator_next(it)) {
            EXPECT_EQ(vilnor_index_iterator_key(it, &type, &value, &length), 1);
            const auto* p = static_cast<const uint8_t*>(value);
            out.push_back({type, Bytes(p, p + length), o});
        }
        value = reinterpret_cast<void*>(1);
        length = -1;
        EXPECT_EQ(vilnor_index_iterator_key(it, &type, &value, &length), 0) << "after the end";
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(length, 0);
        return out;
    }
};

TEST_F(IndexExports, IteratorKeyIsTheKeyOfTheItemJustReturned) {
    // Enough items for trees of several leaves; the key is read after next()
    // has already moved on, often to another leaf, so it must be a copy.
    const int counts[] = {3000, 1200, 3000, 3000, 3000, 1500};
    for (int type = vilnor_object_type; type <= vilnor_string_type; type++) {
        SCOPED_TRACE("key type " + std::to_string(type));
        oid_t idx = vilnor_create_index(h, type, type == vilnor_bool_type ? 0 : 1);
        ASSERT_NE(idx, 0u);
        std::map<oid_t, Bytes> keys;
        for (int i = 0; i < counts[type]; i++) {
            oid_t obj = 5000 + oid_t(i);
            keys[obj] = keyFor(type, i);
            ASSERT_EQ(vilnor_insert_in_index(h, idx, keys[obj].data(), type, int(keys[obj].size()), obj, 0), 1);
        }
        ASSERT_GE(record(idx).height, 2u);

        for (int ascending : {1, 0}) {
            vilnor_iterator_t it = vilnor_create_index_iterator(h, idx, type, nullptr, 0, 1, nullptr, 0, 1, ascending);
            ASSERT_NE(it, nullptr);
            std::vector<Item> items = walk(it);
            vilnor_free_index_iterator(it);
            ASSERT_EQ(items.size(), keys.size());
            std::vector<oid_t> order;
            for (const Item& item : items) {
                EXPECT_EQ(item.type, type);
                EXPECT_EQ(item.key, keys[item.oid]) << "oid " << item.oid;
                order.push_back(item.oid);
            }
            // The same walk as without keys: reading them changes nothing.
            EXPECT_EQ(order, iterate(idx, type, nullptr, 0, true, nullptr, 0, true, ascending != 0));
        }

        // A bounded walk: the keys of the first and last items are the bounds.
        Bytes lo = keyFor(type, 10), hi = keyFor(type, 20);
        if (type == vilnor_bool_type) lo = hi = bytesOf<int8_t>(1);
        vilnor_iterator_t it =
            vilnor_create_index_iterator(h, idx, type, lo.data(), int(lo.size()), 1, hi.data(), int(hi.size()), 1, 1);
        ASSERT_NE(it, nullptr);
        std::vector<Item> items = walk(it);
        vilnor_free_index_iterator(it);
        if (type != vilnor_string_type) {  // string keys 10..20 are not contiguous in byte order
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(items.front().key, lo);
            EXPECT_EQ(items.back().key, hi);
        }
        for (const Item& item : items) EXPECT_EQ(item.key, keys[item.oid]);
    }
    EXPECT_TRUE(vt::reportedErrors().empty());
}

TEST_F(IndexExports, IteratorKeyOfAnEmptyIndexTellsOnlyTheType) {
    oid_t idx = vilnor_create_index(h, vilnor_long_type, 1);
    vilnor_iterator_t it = vilnor_create_index_iterator(h, idx, vilnor_long_type, nullptr, 0, 1, nullptr, 0, 1, 1);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(vilnor_index_iterator_next(it), 0u);
    int type = -1, length = -1;
    void* value = &type;
    EXPECT_EQ(vilnor_index_iterator_key(it, &type, &value, &length), 0);
    EXPECT_EQ(type, vilnor_long_type);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0);
    vilnor_free_index_iterator(it);
    EXPECT_EQ(vilnor_index_iterator_key(nullptr, &type, &value, &length), 0);
}

TEST_F(IndexExports, IteratorRefusesADamagedKeyLongerThanAnyStoredOne) {
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 1);
    ASSERT_EQ(insertText(h, idx, "abc", 5000), 1);
    {
        // A text of 3000 bytes still lies inside the page, but no key is
        // longer than 2040 bytes: the iterator's copy of the key has room
        // for that many only.
        dbCriticalSection cs(*db);
        dbWriteView view;
        byte* p = db->updatePage(view, record(idx).root);
        dbStringPage::entries(p)[0].length = 3000;
        dbStringPage::entries(p)[0].offset = uint16_t(dbPageAreaSize - 3000);
    }
    vilnor_iterator_t it = vilnor_create_index_iterator(h, idx, vilnor_string_type, nullptr, 0, 1, nullptr, 0, 1, 1);
    ASSERT_NE(it, nullptr);
    vt::clearErrors();
    EXPECT_EQ(vilnor_index_iterator_next(it), 0u);
    ASSERT_EQ(vt::reportedErrors().size(), 1u);
    EXPECT_EQ(vt::reportedErrors()[0].errorClass, vilnor_error_io);
    int type, length;
    void* value;
    EXPECT_EQ(vilnor_index_iterator_key(it, &type, &value, &length), 0);
    vilnor_free_index_iterator(it);
}

// The selection of a search is the host's: counted without one, none when
// nothing is found, and kept through commit, rollback and close.
TEST_F(IndexExports, ASearchSelectionIsTheHostsMemory) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 0);
    for (int i = 0; i < 10; i++) ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, i % 4, oid_t(100 + i)), 1);
    int32_t one = 1, two = 2, absent = 9;
    EXPECT_EQ(vilnor_index_search(h, idx, vilnor_int_type, &one, 4, 1, &two, 4, 1, nullptr), 5);
    vilnor_oid_t* none = reinterpret_cast<vilnor_oid_t*>(1);
    EXPECT_EQ(vilnor_index_search(h, idx, vilnor_int_type, &absent, 4, 1, nullptr, 0, 0, &none), 0);
    EXPECT_EQ(none, nullptr);
    vilnor_oid_t* found = nullptr;
    ASSERT_EQ(vilnor_index_search(h, idx, vilnor_int_type, &one, 4, 1, &two, 4, 1, &found), 5);
    vilnor_commit(h);
    ASSERT_EQ(vilnor_remove_from_index(h, idx, &one, vilnor_int_type, 4, 105), 1);
    vilnor_rollback(h);
    vilnor_close(h);
    h = nullptr;
    // Ascending keys, equal keys newest first.
    EXPECT_EQ(std::vector<oid_t>(found, found + 5), (std::vector<oid_t>{109, 105, 101, 106, 102}));
    vilnor_free_selection(nullptr, found);
    EXPECT_TRUE(vt::reportedErrors().empty());
}

TEST_F(IndexExports, IndexInfoTellsIndicesFromEverythingElse) {
    std::map<oid_t, std::pair<int, int>> indices;
    for (int type = vilnor_object_type; type <= vilnor_string_type; type++) {
        for (int unique : {0, 1}) indices[vilnor_create_index(h, type, unique)] = {type, unique};
    }
    // An index with pages, so a page oid can be asked about.
    oid_t full = vilnor_create_index(h, vilnor_int_type, 7);
    indices[full] = {vilnor_int_type, 1};
    for (int i = 0; i < 2000; i++) ASSERT_EQ(insertKey<int32_t>(h, full, vilnor_int_type, i, 5000), 1);
    oid_t pageOid = record(full).root;
    oid_t object = vilnor_allocate_object(h);
    vilnor_store_t st = vilnor_begin_store_object(h, object, "Thing");
    vilnor_store_object_field(st, "x", vilnor_int_type, &full, 0);
    vilnor_end_store_object(st);
    oid_t descriptor;
    {
        dbCriticalSection cs(*db);
        descriptor = db->getObjectHeader(object).classOid;
    }
    oid_t unstored = vilnor_allocate_object(h);
    oid_t freed = vilnor_allocate_object(h);
    vilnor_deallocate_object(h, freed);
    oid_t dropped = vilnor_create_index(h, vilnor_int_type, 1);
    vilnor_drop_index(h, dropped);
    vilnor_commit(h);
    oid_t rolledBack = vilnor_create_index(h, vilnor_int_type, 1);
    vilnor_rollback(h);

    auto check = [&] {
        for (const auto& [oid, info] : indices) {
            int type = -1, unique = -1;
            EXPECT_EQ(vilnor_get_index_info(h, oid, &type, &unique), 1) << oid;
            EXPECT_EQ(type, info.first) << oid;
            EXPECT_EQ(unique, info.second) << oid;
        }
        for (oid_t other : {object, descriptor, unstored, freed, dropped, rolledBack, pageOid, oid_t(0), oid_t(1),
                            oid_t(5), oid_t(dbFirstUserId - 1), oid_t(0xFFFFFFFFu)}) {
            int type = -1, unique = -1;
            EXPECT_EQ(vilnor_get_index_info(h, other, &type, &unique), 0) << other;
            EXPECT_EQ(type, -1) << "outputs are left alone for " << other;
        }
        EXPECT_EQ(vilnor_get_index_info(h, full, nullptr, nullptr), 1);
        EXPECT_TRUE(vt::reportedErrors().empty()) << vt::reportedErrors()[0].message;
    };
    check();
    reopen();
    check();
    EXPECT_EQ(vilnor_get_index_info(nullptr, full, nullptr, nullptr), 0);
}

}  // namespace
