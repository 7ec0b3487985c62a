// The handle set against a plain map, under random adds and removals that
// force long probe runs, wrap-around and growth.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../handleregistry.h"

namespace {

using rapi::HandleKind;
using rapi::HandleRecord;
using rapi::HandleRegistry;

// Ties each handle to one fixed kind, so the model needs to keep only the owner. Handle 4 gives
// kind 1 (database), handle 5 kind 2 (store).
HandleKind kindOf(std::intptr_t handle) { return static_cast<HandleKind>(1 + handle % 4); }

// Asks for every handle of the pool, so records lost and records wrongly kept both show up.
void expectSame(HandleRegistry& registry, const std::map<std::intptr_t, std::intptr_t>& model, int pool) {
    for (std::intptr_t h = 1; h <= pool; ++h) {
        const HandleRecord* found = registry.find(h, kindOf(h));
        const auto it = model.find(h);
        ASSERT_EQ(found != nullptr, it != model.end()) << "handle " << h;
        if (found) {
            EXPECT_EQ(found->owner, it->second);
        }
        // The same value with another kind is never found.
        const auto other = static_cast<HandleKind>(1 + static_cast<int>(kindOf(h)) % 4);
        EXPECT_EQ(registry.find(h, other), nullptr);
    }
}

TEST(RapiHandleRegistry, AgreesWithAMapUnderRandomChanges) {
    constexpr int pool = 300;
    // A fixed seed, so a failure comes back at the same step on every run.
    std::mt19937 random(7);
    HandleRegistry registry;
    std::map<std::intptr_t, std::intptr_t> model;  // handle -> owner
    for (int step = 0; step < 200000; ++step) {
        const std::intptr_t h = 1 + static_cast<std::intptr_t>(random() % pool);
        const int action = static_cast<int>(random() % 10);
        if (action < 5) {
            // Called even when h is already registered; add() then overwrites the record without
            // counting it twice, as the assignment to the model does.
            ASSERT_TRUE(registry.reserve());
            HandleRecord record;
            record.handle = h;
            record.kind = kindOf(h);
            record.owner = 1 + static_cast<std::intptr_t>(random() % 3);
            registry.add(record);
            model[h] = record.owner;
        } else if (action < 9) {
            // erase on the map returns the number of entries removed, so both sides must agree on
            // whether the handle was there.
            EXPECT_EQ(registry.remove(h, kindOf(h)), model.erase(h) == 1);
        } else {
            const std::intptr_t owner = 1 + static_cast<std::intptr_t>(random() % 3);
            int released = 0;
            registry.removeOwnedBy(owner, [&](const HandleRecord& r) {
                EXPECT_EQ(r.owner, owner);
                ++released;
            });
            int expected = 0;
            for (auto it = model.begin(); it != model.end();) {
                // Records of kind database stay, even when their owner field matches.
                if (it->second == owner && kindOf(it->first) != HandleKind::database) {
                    it = model.erase(it);
                    ++expected;
                } else {
                    ++it;
                }
            }
            EXPECT_EQ(released, expected);
        }
        // Comparing the whole pool is slow, so it happens at 201 of the 200,000 steps.
        if (step % 997 == 0) expectSame(registry, model, pool);
    }
    expectSame(registry, model, pool);
}

}  // namespace
