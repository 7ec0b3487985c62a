// Randomized model tests: every key type, unique and non-unique, against an
// ordered list of (key, oid) with newest-first equal keys; plus deep int
// trees and string keys near the length limit.
#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "kit/indexdb.h"
#include "kit/model.h"

namespace {

// Each change goes both to a real index and to an in-memory list, and the two are compared by
// result code, by range queries and by full content, with a structural check of the tree beside
// them. A codec turns a random number into a key and supplies its bytes, size and type code, so
// one fixture runs the same scenarios for each key type. The fixture's model, index and oid
// counter are shared by its methods, and the model must be saved at a commit and put back at a
// rollback along with the database. The two tests at the end use no model: their oids follow from
// key order or insertion order.
template <class T, int Code>
struct ScalarCodec {
    using Key = T;
    static constexpr int type = Code;
    static const void* data(const Key& k) { return &k; }
    static int size(const Key&) { return sizeof(Key); }
};

// Residues 0 to 2999 become keys -1500 to 1499, so both signs occur. A run draws 4160 keys from
// these 3000 values, which makes repeated keys certain.
struct IntCodec : ScalarCodec<int32_t, vilnor_int_type> {
    static constexpr int domain = 3000;
    static Key make(uint32_t r) { return int32_t(r % domain) - domain / 2; }
};
// The product wraps modulo 2^32, and as the multiplier is odd, different residues still give
// different keys. Residue 1 gives 2654435761, which is above the signed range, and residue 2 gives
// 1013904226, so the keys sort correctly only when compared as unsigned.
struct RefCodec : ScalarCodec<uint32_t, vilnor_object_type> {
    static constexpr int domain = 3000;
    static Key make(uint32_t r) { return (r % domain) * 2654435761u; }  // spread over all 32 bits
};
// Covers every value of the byte, -128 to 127, not just 0 and 1.
struct BoolCodec : ScalarCodec<int8_t, vilnor_bool_type> {
    static constexpr int domain = 256;
    static Key make(uint32_t r) { return int8_t(int(r % domain) - 128); }
};
// Multiplying by 2^32 + 1 puts the value into both halves of the key: residue 1501 gives 1, stored
// as 0x0000000100000001. Every key but 0 needs more than 32 bits.
struct LongCodec : ScalarCodec<int64_t, vilnor_long_type> {
    static constexpr int domain = 3000;
    static Key make(uint32_t r) { return (int64_t(r % domain) - domain / 2) * 0x100000001LL; }
};
// Quarter steps from -375.0 to 374.75 are exact in binary, so equal residues compare equal with no
// rounding involved.
struct RealCodec : ScalarCodec<double, vilnor_real_type> {
    static constexpr int domain = 3000;
    static Key make(uint32_t r) { return (int(r % domain) - domain / 2) * 0.25; }
};
struct StringCodec {
    using Key = std::string;
    static constexpr int type = vilnor_string_type;
    static constexpr int domain = 3000;
    static const void* data(const Key& k) { return k.data(); }
    // The size comes from the string and not from a terminator, because keys may contain zero
    // bytes or be empty.
    static int size(const Key& k) { return int(k.size()); }
    // The same residue always gives the same text: short ones mostly, some
    // long ones to make trees deep; bytes over the whole unsigned range.
    static Key make(uint32_t r) {
        // Seeding from the residue, not drawing from the test's own generator, is what lets a
        // later call with the same residue hit an existing key.
        std::mt19937 g(r % domain);
        // Seven in ten keys have 0 to 16 bytes, the others 200 to 899. Length 0 makes the empty
        // key part of the test, and different residues may meet in the same short text.
        size_t len = g() % 10 < 7 ? g() % 17 : 200 + g() % 700;
        std::string s(len, '\0');
        const char alphabet[] = {'\0', 'a', 'b', 'z', '\x7f', '\x80', '\xff'};
        for (char& c : s) c = alphabet[g() % sizeof alphabet];
        return s;
    }
};

template <class Codec>
class IndexModel : public IndexDb {
public:
    using Key = typename Codec::Key;
    using Items = vt::IndexItems<Key>;

    // The model answers first and its answer is the result the index must give. The oid is used up
    // even when the insert is refused, so no two attempts share one. A failed ASSERT only leaves
    // this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void insert(const Key& k, bool replace) {
        oid_t obj = nextOid++;
        int expected = model.insert(k, obj, replace);
        ASSERT_EQ(vilnor_insert_in_index(h, index, Codec::data(k), Codec::type, Codec::size(k), obj, replace),
                  expected);
    }

    // The model erases its item before the index is called, so k must not refer into the model's
    // own list; callers pass copies.
    void remove(const Key& k, oid_t obj) {
        int expected = model.remove(k, obj);
        ASSERT_EQ(vilnor_remove_from_index(h, index, Codec::data(k), Codec::type, Codec::size(k), obj), expected);
    }

    void compareRange(std::mt19937& rng) {
        Key lo = Codec::make(rng()), hi = Codec::make(rng());
        // Only a third of the reversed pairs are put in order. The others stay reversed, so ranges
        // with the lower bound above the upper one are compared too.
        if (rng() % 3 == 0 && hi < lo) std::swap(lo, hi);
        // A null pointer leaves that side of the range open; its size is then passed as 0.
        const Key* l = rng() % 5 == 0 ? nullptr : &lo;
        const Key* u = rng() % 5 == 0 ? nullptr : &hi;
        bool lIn = rng() % 2, uIn = rng() % 2;
        const void* ld = l ? Codec::data(*l) : nullptr;
        const void* ud = u ? Codec::data(*u) : nullptr;
        int ls = l ? Codec::size(*l) : 0, us = u ? Codec::size(*u) : 0;
        std::vector<oid_t> want = model.range(l, lIn, u, uIn);
        switch (rng() % 3) {
            case 0:
                ASSERT_EQ(search(index, Codec::type, ld, ls, lIn, ud, us, uIn), want);
                break;
            case 1:
                ASSERT_EQ(iterate(index, Codec::type, ld, ls, lIn, ud, us, uIn, true), want);
                break;
            default:
                // A descending walk must be the exact reverse of the ascending one, equal keys
                // included: these come newest first going up and oldest first going down.
                std::reverse(want.begin(), want.end());
                ASSERT_EQ(iterate(index, Codec::type, ld, ls, lIn, ud, us, uIn, false), want);
        }
    }

    // Checks the tree's structure before its content, then that the root is 0 exactly when the
    // model is empty. The height is kept as a maximum because later removals shrink the tree.
    void verify() {
        ASSERT_EQ(problems(index), "");
        std::vector<oid_t> want;
        for (auto& item : model.items) want.push_back(item.second);
        ASSERT_EQ(all(index, Codec::type), want);
        dbIndexRecord rec = record(index);
        ASSERT_EQ(rec.root == 0, model.items.empty());
        maxHeight = std::max(maxHeight, rec.height);
    }

    void run(bool uniqueIndex, uint32_t seed) {
        model.unique = uniqueIndex;
        index = vilnor_create_index(h, Codec::type, uniqueIndex);
        ASSERT_NE(index, 0u);
        std::mt19937 rng(seed);
        Items committed;
        for (int batch = 0; batch < 16; batch++) {
            // Insert orders: random, ascending, descending.
            std::vector<Key> keys;
            for (int i = 0; i < 260; i++) keys.push_back(Codec::make(rng()));
            if (batch % 3 == 1) std::sort(keys.begin(), keys.end());
            if (batch % 3 == 2) std::sort(keys.rbegin(), keys.rend());
            for (const Key& k : keys) {
                ASSERT_NO_FATAL_FAILURE(insert(k, rng() % 6 == 0));
                // Values 0 to 2 remove a known item, 3 tries a random key, 4 compares a range and
                // 5 to 9 do nothing. Inserts thus outnumber removals and the index tends to grow.
                uint32_t op = rng() % 10;
                if (op < 3 && !model.items.empty()) {
                    const auto& victim = model.items[rng() % model.items.size()];
                    // In a unique index oid 0 removes by key alone, so half of those removals
                    // leave the oid out. A non-unique index is given the item's own oid.
                    oid_t obj = model.unique && rng() % 2 ? 0 : victim.second;
                    if (rng() % 8 == 0) obj = nextOid + 1;  // an oid the key does not have
                    // A copy is needed because victim refers into the model, which erases that
                    // item before the index call reads the key.
                    Key k2 = victim.first;
                    ASSERT_NO_FATAL_FAILURE(remove(k2, obj));
                } else if (op == 3) {
                    // The key is random and, in a non-unique index, paired with the newest oid, so
                    // this mostly asks for an item that is not there. The model decides which
                    // result is right.
                    ASSERT_NO_FATAL_FAILURE(remove(Codec::make(rng()), model.unique ? 0 : nextOid - 1));
                } else if (op == 4) {
                    ASSERT_NO_FATAL_FAILURE(compareRange(rng));
                }
            }
            ASSERT_NO_FATAL_FAILURE(verify());
            // Two outcomes in five do nothing, so a transaction can span several batches before it
            // is committed or rolled back.
            switch (rng() % 5) {
                case 0:
                    vilnor_commit(h);
                    // The whole model is copied, its unique flag along with the items, so that a
                    // rollback can restore it in one assignment.
                    committed = model;
                    ASSERT_EQ(problems(index, dbTreeState::committed), "");
                    break;
                case 1:
                    vilnor_rollback(h);
                    model = committed;
                    break;
                case 2:
                    reopen();
                    // Reopening counts as a commit: the check below expects all the model's items
                    // in the reopened database.
                    committed = model;
                    break;
                default:
                    break;
            }
            if (batch == 9) {
                vilnor_clear_index(h, index);
                // Only the items go; the unique flag must stay for the batches that follow. If a
                // later rollback undoes the clear, the saved model brings the items back as well.
                model.items.clear();
            }
            // Repeats the full check, since a commit, rollback, reopen or clear has come since the
            // last one.
            ASSERT_NO_FATAL_FAILURE(verify());
        }
        // Remove everything in random order: the index ends empty.
        std::vector<std::pair<Key, oid_t>> rest = model.items;
        std::shuffle(rest.begin(), rest.end(), rng);
        for (size_t i = 0; i < rest.size(); i++) {
            // Each item is named by its own key and oid and is still there, so every removal must
            // report 1. The model is not updated any more from here on.
            ASSERT_EQ(vilnor_remove_from_index(h, index, Codec::data(rest[i].first), Codec::type,
                                               Codec::size(rest[i].first), rest[i].second),
                      1);
            if (i % 97 == 0) {
                ASSERT_EQ(problems(index), "");
            }
        }
        dbIndexRecord rec = record(index);
        EXPECT_EQ(rec.root, 0u);
        EXPECT_EQ(rec.height, 0u);
        vilnor_drop_index(h, index);
        // After the drop, the index's own oid must be marked free in the handle table.
        EXPECT_TRUE(db->getPos(index) & dbFreeHandleFlag);
        EXPECT_TRUE(vt::reportedErrors().empty());
    }

    // An iterator walks the index while the index changes between its
    // steps; after every change it must go on with what the model has next
    // just past the item it returned last.
    struct WalkCase {
        bool unique;
        bool ascending;
        bool bounded;
        uint32_t seed;
    };

    void walkThroughChanges(const WalkCase& c) {
        // Several cases run on one fixture, so items left by the previous walk must go before the
        // new index is filled.
        model = Items{};
        model.unique = c.unique;
        index = vilnor_create_index(h, Codec::type, c.unique);
        ASSERT_NE(index, 0u);
        std::mt19937 rng(c.seed);
        // Non-unique: about ten items a key, so that equal keys fill leaves.
        const uint32_t keys = c.unique ? Codec::domain : 150;
        auto randomKey = [&] { return Codec::make(rng() % keys); };
        // Duplicates are refused in a unique index, so n attempts may add fewer than n items. A
        // failed ASSERT returns only from the lambda, hence the wrapper at each call.
        auto fill = [&](int n) {
            for (int i = 0; i < n; i++) ASSERT_NO_FATAL_FAILURE(insert(randomKey(), false));
        };
        ASSERT_NO_FATAL_FAILURE(fill(1500));
        // Fewer items than this are filled up again (a unique index of
        // booleans holds no more than 256).
        const size_t lowest = std::min<size_t>(500, model.items.size() / 3);
        // Commits the new index and its items, so that a rollback during the walk returns to this
        // filled state and not to a time before the index existed.
        vilnor_commit(h);
        Items committed = model;

        // Bounds that leave most of the index in the range.
        const size_t n = model.items.size();
        // With 1500 items the lower bound comes from positions 0 to 149 and the upper one from
        // 1350 to 1499. Both are copies, because the model's list changes while the bounds stay in
        // use.
        Key lo = model.items[rng() % (n / 10)].first, hi = model.items[n - 1 - rng() % (n / 10)].first;
        const Key* l = c.bounded ? &lo : nullptr;
        const Key* u = c.bounded ? &hi : nullptr;
        const bool lIn = rng() % 2, uIn = rng() % 2;
        vilnor_iterator_t it =
            vilnor_create_index_iterator(h, index, Codec::type, l ? Codec::data(*l) : nullptr, l ? Codec::size(*l) : 0,
                                         lIn, u ? Codec::data(*u) : nullptr, u ? Codec::size(*u) : 0, uIn, c.ascending);
        ASSERT_NE(it, nullptr);

        // The walk's place is kept as an item, not as a position in the list. It stays meaningful
        // when that item has been removed or rolled back, as the model then looks for what follows
        // it in order.
        std::optional<std::pair<Key, oid_t>> last;
        // The items the walk has ahead of it, nearest first.
        auto ahead = [&](size_t count) {
            // Collects copies and stops early at the end of the range, so the caller can remove
            // these items without disturbing the list it loops over.
            std::vector<std::pair<Key, oid_t>> out;
            std::optional<std::pair<Key, oid_t>> at = last;
            while (out.size() < count) {
                const auto* item = model.next(at ? &*at : nullptr, c.ascending, l, lIn, u, uIn);
                if (!item) break;
                out.push_back(*item);
                at = *item;
            }
            return out;
        };
        std::string trail;  // the changes so far, for a failure's message
        for (int pause = 0;; pause++) {
            for (int step = 1 + rng() % 10; step > 0; step--) {
                const auto* want = model.next(last ? &*last : nullptr, c.ascending, l, lIn, u, uIn);
                oid_t got = vilnor_index_iterator_next(it);
                // Oid 0 marks the end of the walk, so the iterator must end at the same step as
                // the model.
                ASSERT_EQ(got, want ? want->second : 0u) << "after" << trail;
                if (!want) {
                    vilnor_free_index_iterator(it);
                    EXPECT_TRUE(vt::reportedErrors().empty());
                    EXPECT_EQ(problems(index), "");
                    EXPECT_GE(pause, 10);  // the walk met enough changes
                    return;
                }
                // Copied because want points into the model, which the next change may alter. At
                // least one step comes before each change, so last is set whenever a change uses
                // it.
                last = *want;
            }
            // One kind of change a pause.
            const char* change = "";
            // Below the floor a refill replaces the random choice. The floor is 500 for 1500
            // items, and at most 85 for a unique boolean index with its 256 keys at most. This
            // keeps the walk supplied and the model non-empty for the modulo operations below.
            switch (model.items.size() < lowest ? 10 : rng() % 10) {
                case 0:
                    change = "insert";
                    ASSERT_NO_FATAL_FAILURE(fill(1 + rng() % 4));
                    break;
                case 1:
                    // Enough items at the walk's key, or around the walk, to
                    // split the leaf it stands in.
                    change = "burst";
                    // In a non-unique index all 150 items get the key of the item just returned.
                    // Being newer, they sort before it: an ascending walk must pass over them and
                    // a descending one must return them next.
                    for (int i = 0; i < 150; i++)
                        ASSERT_NO_FATAL_FAILURE(insert(c.unique ? randomKey() : last->first, false));
                    break;
                case 2:
                    change = "remove";
                    for (int i = 1 + rng() % 4; i > 0 && !model.items.empty(); i--) {
                        // Taken by value, because remove erases the item from the model before it
                        // passes the key to the index.
                        auto victim = model.items[rng() % model.items.size()];
                        ASSERT_NO_FATAL_FAILURE(remove(victim.first, victim.second));
                    }
                    break;
                case 3:
                    change = "remove returned";
                    ASSERT_NO_FATAL_FAILURE(remove(last->first, last->second));
                    break;
                case 4:
                    // The returned item and the next ones, as a walk that
                    // deletes as it looks ahead.
                    change = "remove returned and ahead";
                    ASSERT_NO_FATAL_FAILURE(remove(last->first, last->second));
                    // The look-ahead starts from last although that item has just been removed,
                    // and it is computed once, before any of the removals in this loop.
                    for (const auto& item : ahead(1 + rng() % 6))
                        ASSERT_NO_FATAL_FAILURE(remove(item.first, item.second));
                    break;
                case 5: {
                    // Every item of a span of keys, often one the walk is in:
                    // leaves merge and their pages go.
                    change = "remove keys";
                    // Picks up to 600 positions, then widens the span to whole keys: if it starts
                    // in the middle of a run of equal keys, the earlier items of that run go too.
                    size_t from = rng() % model.items.size();
                    size_t to = std::min(model.items.size() - 1, from + rng() % 600);
                    Key first = model.items[from].first, end = model.items[to].first;
                    std::vector<std::pair<Key, oid_t>> span;
                    for (const auto& item : model.items) {
                        if (!(item.first < first) && !(end < item.first)) span.push_back(item);
                    }
                    // Removal waits until the span is collected, since erasing from the model
                    // while looping over it would invalidate the loop.
                    for (const auto& item : span) ASSERT_NO_FATAL_FAILURE(remove(item.first, item.second));
                    break;
                }
                case 6:
                    change = "allocate";  // takes the freed page oids
                    for (int i = 0; i < 20; i++) ASSERT_NE(vilnor_allocate_object(h), 0u);
                    break;
                case 7:
                    change = "commit";
                    vilnor_commit(h);
                    committed = model;
                    break;
                case 8:
                    change = "rollback";
                    vilnor_rollback(h);
                    // The item returned last may be gone after this, or removed items may be back
                    // ahead of the walk; the iterator must follow the restored state. The oid
                    // counter is not set back, so later inserts still get new oids.
                    model = committed;
                    break;
                case 9:
                    change = "nothing";
                    break;
                default:
                    change = "refill";
                    ASSERT_NO_FATAL_FAILURE(fill(800));
                    break;
            }
            trail += std::string(" ") + change;
        }
    }

    Items model;
    oid_t index = 0;
    // Only ever increases, across batches, rollbacks and walks, so an oid in a result points to
    // one particular insert. No objects are allocated for these numbers.
    oid_t nextOid = 10000;
    uint32_t maxHeight = 0;
};

using Codecs = ::testing::Types<IntCodec, RefCodec, BoolCodec, LongCodec, RealCodec, StringCodec>;
TYPED_TEST_SUITE(IndexModel, Codecs);

TYPED_TEST(IndexModel, NonUnique) {
    this->run(false, 1234);
    // Shows that the run really built a tree of more than one level, for every key type.
    EXPECT_GE(this->maxHeight, 2u);
}

TYPED_TEST(IndexModel, Unique) { this->run(true, 99); }

TYPED_TEST(IndexModel, IteratorGoesOnThroughChangesBetweenSteps) {
    using Case = typename TestFixture::WalkCase;
    // All eight combinations of unique, direction and bounds, each with its own seed, so a failing
    // case can be repeated from its trace message.
    const Case cases[] = {
        {true, true, false, 1},  {true, false, false, 2},  {true, true, true, 3},  {true, false, true, 4},
        {false, true, false, 5}, {false, false, false, 6}, {false, true, true, 7}, {false, false, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.unique ? "unique" : "non-unique") << (c.ascending ? " up" : " down")
                                        << (c.bounded ? " bounded" : "") << " seed " << c.seed);
        this->walkThroughChanges(c);
        // A fatal failure inside the walk leaves only that method, so without this return the next
        // case would start on a broken state.
        if (this->HasFatalFailure()) return;
        vilnor_drop_index(this->h, this->index);
    }
}

// Int trees of height 3, filled in both directions and emptied at random.
TEST_F(IndexDb, IntTreeOfHeightThreeGrowsAndShrinks) {
    oid_t idx = vilnor_create_index(h, vilnor_int_type, 1);
    const int32_t half = 70000;
    // Each oid is the key's rank: -70000 gets 1, 0 gets 70001 and 69999 gets 140000. The full scan
    // further down can therefore expect exactly 1 to 140000. The first loop grows the tree at its
    // right edge, the second at its left.
    for (int32_t k = 0; k < half; k++)
        ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, k, oid_t(k + half + 1)), 1);
    for (int32_t k = -1; k >= -half; k--)
        ASSERT_EQ(insertKey<int32_t>(h, idx, vilnor_int_type, k, oid_t(k + half + 1)), 1);
    ASSERT_EQ(record(idx).height, 3u);
    ASSERT_EQ(problems(idx), "");
    vilnor_commit(h);
    std::vector<oid_t> every = all(idx, vilnor_int_type);
    ASSERT_EQ(every.size(), size_t(2 * half));
    for (size_t i = 0; i < every.size(); i++) ASSERT_EQ(every[i], oid_t(i + 1));
    std::vector<int32_t> keys(2 * half);
    for (int32_t i = 0; i < 2 * half; i++) keys[i] = i - half;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (size_t i = 0; i < keys.size(); i++) {
        // Oid 0 is enough here because the index is unique and the key alone names the item.
        ASSERT_EQ(vilnor_remove_from_index(h, idx, &keys[i], vilnor_int_type, 4, 0), 1);
        if (i % 20000 == 0) {
            ASSERT_EQ(problems(idx), "");
            int32_t k = keys[i];
            // A range with the removed key as both inclusive bounds can match only that key, so it
            // must come back empty.
            EXPECT_TRUE(search(idx, vilnor_int_type, &k, 4, true, &k, 4, true).empty());
        }
    }
    EXPECT_EQ(record(idx).root, 0u);
    EXPECT_EQ(record(idx).height, 0u);
    // The committed tree is untouched by the removals until commit.
    EXPECT_EQ(problems(idx, dbTreeState::committed), "");
    // Brings back all 140000 items, although the working tree had been emptied down to a zero
    // root.
    vilnor_rollback(h);
    EXPECT_EQ(all(idx, vilnor_int_type).size(), size_t(2 * half));
}

// String keys of 1500 to 2040 bytes: a page holds one or two, inner pages
// may be unable to hold two separators. Every step keeps the tree sound.
TEST_F(IndexDb, KeysNearTheLengthLimitKeepEveryPageValid) {
    oid_t idx = vilnor_create_index(h, vilnor_string_type, 0);
    std::mt19937 rng(2024);
    const int n = 1500;
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) {
        // Half of the keys have 1500 to 2040 bytes, the other half 2025 to 2040, which favours the
        // longest. Only the last 8 bytes are random, so two keys of 2040 bytes share their first
        // 2032.
        size_t len = rng() % 2 ? 1500 + rng() % 541 : 2025 + rng() % 16;
        std::string k(len, '\0');
        // A shared prefix makes separators as long as the keys.
        for (size_t j = 0; j < len; j++) k[j] = j < len - 8 ? 'p' : char('a' + rng() % 26);
        keys.push_back(k);
    }
    uint32_t maxHeight = 0;
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(insertText(h, idx, keys[i], oid_t(i + 1)), 1) << i;
        // Walking the whole tree after each insert is slow, but it ties a lost item or a bad page
        // to the very step that caused it.
        ASSERT_EQ(walk(idx).items, uint64_t(i + 1)) << "after insert " << i;
        maxHeight = std::max(maxHeight, record(idx).height);
    }
    EXPECT_GT(maxHeight, 8u);  // deeper than a fixed 8-level iterator stack
    // Two unbounded walks in opposite directions must list the same items in mirrored order, which
    // takes the iterator through the full depth of the tree both ways.
    std::vector<oid_t> asc = iterate(idx, vilnor_string_type, nullptr, 0, true, nullptr, 0, true, true);
    std::vector<oid_t> desc = iterate(idx, vilnor_string_type, nullptr, 0, true, nullptr, 0, true, false);
    std::reverse(desc.begin(), desc.end());
    EXPECT_EQ(asc.size(), size_t(n));
    EXPECT_EQ(asc, desc);
    EXPECT_EQ(asc, all(idx, vilnor_string_type));

    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int step = 0; step < n; step++) {
        int i = order[step];
        // The index is non-unique, so the oid is passed along with the key to name the item.
        ASSERT_EQ(
            vilnor_remove_from_index(h, idx, keys[i].data(), vilnor_string_type, int(keys[i].size()), oid_t(i + 1)), 1)
            << step;
        // After step 0 there must be 1499 items left, and after the last step none, while pages
        // shrink and merge in random order.
        ASSERT_EQ(walk(idx).items, uint64_t(n - step - 1)) << "after remove " << step;
    }
    EXPECT_EQ(record(idx).root, 0u);
    EXPECT_TRUE(vt::reportedErrors().empty());
}

}  // namespace
