/*
 * Exercises the cache replacement policies for 1 to 32 ways, each created by the shared factory. A
 * policy is told which way was used through Update and names the way to evict through GetVictim;
 * it can work on its own state or on bytes supplied by the caller. The tests fix the state size
 * and first victim of each policy, known use sequences, the exact state bits for eight ways, and
 * the agreement of both forms of state. The death tests cover a way or way count that isn't
 * supported.
 */
#include "util/Cache.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace cache_test {
namespace {

using kestro::util::FixedCacheReplacementInterface;
using Ways = FixedCacheReplacementInterface::Ways;

// The factory hands back a raw pointer; wrapping it at once gives the test ownership on every exit
// path.
std::unique_ptr<FixedCacheReplacementInterface> Make(Ways ways) {
    return std::unique_ptr<FixedCacheReplacementInterface>(
        FixedCacheReplacementInterface::GetFactory()->CreateObject(ways));
}

constexpr Ways kAllWays[] = {Ways::kWays1, Ways::kWays2,  Ways::kWays4,
                             Ways::kWays8, Ways::kWays16, Ways::kWays32};

TEST(CacheReplacementTest, FactoryCreatesEveryPolicyWithItsSizeAndClearState) {
    struct Case {
        Ways ways;
        uint32_t size;
        // The victim before any update. It isn't uniform: the clear state selects the highest way
        // for 2 to 16 ways but way 0 for 32.
        uint32_t first_victim;
    };
    const Case cases[] = {{Ways::kWays1, 0, 0}, {Ways::kWays2, 1, 1},   {Ways::kWays4, 1, 3},
                          {Ways::kWays8, 1, 7}, {Ways::kWays16, 2, 15}, {Ways::kWays32, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ways);
        auto policy = Make(c.ways);
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(policy->GetSize(), c.size);
        EXPECT_EQ(policy->GetVictim(), c.first_victim);
        // A direct-mapped policy has nothing to remember, so its state pointer is null and must
        // not reach memcmp.
        if (c.size == 0) {
            EXPECT_EQ(policy->GetState(), nullptr);
        } else {
            std::vector<uint8_t> zero(c.size, 0);
            EXPECT_EQ(memcmp(policy->GetState(), zero.data(), c.size), 0);
        }
    }
}

TEST(CacheReplacementTest, VictimSequences) {
    struct Case {
        const char* name;
        Ways ways;
        std::vector<uint32_t> updates;
        uint32_t victim; // after all updates
    };
    // The four-way rows follow one sequence step by step: using 3 moves the victim to 1, using 1
    // moves it to 2, and using 2 moves it to 0, so each use sends the choice to the other pair.
    // For 32 ways, using 0 gives 16 and then using 16 gives 8.
    const Case cases[] = {
        {"4-way 3", Ways::kWays4, {3}, 1},
        {"4-way 3,1", Ways::kWays4, {3, 1}, 2},
        {"4-way 3,1,2", Ways::kWays4, {3, 1, 2}, 0},
        {"8-way ascending", Ways::kWays8, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
        {"8-way descending", Ways::kWays8, {7, 6, 5, 4, 3, 2, 1, 0}, 7},
        {"16-way ascending", Ways::kWays16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0},
        {"32-way 0", Ways::kWays32, {0}, 16},
        {"32-way 0,16", Ways::kWays32, {0, 16}, 8},
        {"2-way 0", Ways::kWays2, {0}, 1},
        {"2-way 0,1", Ways::kWays2, {0, 1}, 0},
        {"1-way", Ways::kWays1, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = Make(c.ways);
        for (uint32_t way : c.updates) {
            policy->Update(way);
        }
        EXPECT_EQ(policy->GetVictim(), c.victim);
    }
}

// Each update keeps only the bits off the way's path and sets the path to that way; starting
// from all ones shows both halves of the rule, including the cleared spare top bit.
TEST(CacheReplacementTest, EightWayUpdateKeepsOffPathBits) {
    const uint8_t keep[8] = {0x2e, 0x2e, 0x2d, 0x2d, 0x1b, 0x1b, 0x17, 0x17};
    const uint8_t path[8] = {0x00, 0x01, 0x10, 0x12, 0x40, 0x44, 0x60, 0x68};
    auto policy = Make(Ways::kWays8);
    for (uint32_t way = 0; way < 8; ++way) {
        SCOPED_TRACE(way);
        uint8_t state = 0xff;
        policy->Update(&state, way);
        // For way 5 from all ones, 0xff & 0x1b leaves 0x1b, and setting 0x44 gives 0x5f.
        EXPECT_EQ(state, (0xff & keep[way]) | path[way]);
        // From a zero state the kept part contributes nothing, so the path value must appear
        // alone.
        state = 0x00;
        policy->Update(&state, way);
        EXPECT_EQ(state, path[way]);
    }
}

// The external-state forms must run the same machine as the own state: replay one pseudo-random
// use pattern through both and compare states and victims after every step. A way just used is
// never the victim.
TEST(CacheReplacementTest, ExternalStateMatchesOwnState) {
    for (Ways ways : kAllWays) {
        SCOPED_TRACE(ways);
        auto policy = Make(ways);
        const uint32_t size = policy->GetSize();
        uint8_t external[8];
        // The fill marks the bytes behind the state. Init and Update may touch only the first
        // GetSize() bytes, and the largest size is 4, so external[size] stays inside the array.
        memset(external, 0xa5, sizeof(external));
        policy->Init(external);
        uint32_t seed = 12345;
        for (int step = 0; step < 200; ++step) {
            // Unsigned arithmetic wraps, so the sequence is the same on every run. The upper half
            // is used because the low bits of such a generator repeat after short periods, and the
            // modulo keeps the way within the policy's range.
            seed = seed * 1103515245u + 12345u;
            uint32_t way = (seed >> 16) % static_cast<uint32_t>(ways);
            policy->Update(way);
            policy->Update(external, way);
            ASSERT_EQ(policy->GetVictim(), policy->GetVictim(external));
            // With one way, the way just used is also the only possible victim.
            if (ways != Ways::kWays1) {
                ASSERT_NE(policy->GetVictim(), way);
            }
            if (size != 0) {
                ASSERT_EQ(memcmp(policy->GetState(), external, size), 0);
            }
        }
        EXPECT_EQ(external[size], 0xa5) << "wrote beyond GetSize() bytes";
        // SetState copies an external state in; Init clears the own state again.
        uint8_t other[8] = {};
        policy->Update(other, 0);
        policy->SetState(other);
        EXPECT_EQ(policy->GetVictim(), policy->GetVictim(other));
        policy->Init();
        // A new policy gives the reference for a cleared state, so the check doesn't depend on
        // which way each size starts with.
        auto fresh = Make(ways);
        EXPECT_EQ(policy->GetVictim(), fresh->GetVictim());
    }
}

TEST(CacheReplacementTest, InitClearsSixteenWayState) {
    auto policy = Make(Ways::kWays16);
    EXPECT_EQ(policy->GetSize(), 2u);
    // The third byte lies beyond the two-byte state and must survive Init.
    uint8_t state[3] = {0xff, 0xff, 0x77};
    policy->Init(state);
    EXPECT_EQ(state[0], 0);
    EXPECT_EQ(state[1], 0);
    EXPECT_EQ(state[2], 0x77);
}

TEST(CacheReplacementDeathTest, FourWaysAboveThreeIsFatal) {
    // In this style the child starts the test program afresh and runs only this test up to the
    // death statement, instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto policy = Make(Ways::kWays4);
    // Way 4 is the first one out of range for four ways. Both forms of Update must fail at the
    // same line of Cache.h, so edits above that line require a new number here.
    EXPECT_DEATH(policy->Update(4), "^inc/util/Cache.h:517: error: UNREACHABLE CODE\n$");
    uint8_t state = 0;
    EXPECT_DEATH(policy->Update(&state, 7), "^inc/util/Cache.h:517: error: UNREACHABLE CODE\n$");
}

TEST(CacheReplacementDeathTest, UnsupportedWayCountsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* factory = FixedCacheReplacementInterface::GetFactory();
    // No policy is registered for 3 or 64 ways, so the failure comes from the factory lookup
    // before any policy exists.
    EXPECT_DEATH(factory->CreateObject(static_cast<Ways>(3)),
                 "inc/util/Factory.h:55: error: UNREACHABLE CODE");
    EXPECT_DEATH(factory->CreateObject(static_cast<Ways>(64)),
                 "inc/util/Factory.h:55: error: UNREACHABLE CODE");
}

} // namespace

} // namespace cache_test
