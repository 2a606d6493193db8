#include "sys/mem/PageLock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace kestro::sys {
namespace {

// Two cores with 8 KiB pages; core 1 holds the reservation, core 0 stores.
class PageLockTest : public ::testing::Test {
protected:
    PageLock lock_{2, 13, true};

    void Reserve(uint64_t address, uint8_t size) {
        lock_.reservations[1] = address | PageLock::kLockFlag;
        lock_.reservation_sizes[1] = size;
    }
    bool Valid() const { return (lock_.reservations[1] & PageLock::kLockFlag) != 0; }
};

// A store clears the reservations whose bytes it shares; a store beside them leaves them.
TEST_F(PageLockTest, StoresClearTheReservationsTheyHit) {
    struct Row {
        const char* name;
        uint64_t reserved;
        uint8_t reserved_size;
        uint64_t store;
        uint8_t store_size;
        bool hit;
    };
    const Row rows[] = {
        {"last byte of the word", 0x1000, 4, 0x1003, 1, true},
        {"next word", 0x1000, 4, 0x1004, 1, false},
        {"second word of a double", 0x1000, 8, 0x1004, 4, true},
        {"store ending in the word", 0x1000, 4, 0x0FFE, 4, true},
        {"store ending before the word", 0x1000, 4, 0x0FFC, 4, false},
        // A double store over a word reserved in its upper half overwrites the reserved bytes.
        {"double store over its upper word", 0x1004, 4, 0x1000, 8, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reserve(row.reserved, row.reserved_size);
        EXPECT_EQ(lock_.IsAnyHitLockFlagCleared(row.store, row.store_size), row.hit);
        EXPECT_EQ(Valid(), !row.hit);
        // The reserved address stays for the diagnostics; only the flag goes.
        EXPECT_EQ(lock_.reservations[1] & PageLock::kGranuleMask, row.reserved);
    }
}

TEST_F(PageLockTest, MatchingClearsTheSameWordOnly) {
    Reserve(0x1000, 4);
    lock_.ClearMatchingLockFlags(0x1004);
    EXPECT_TRUE(Valid());
    lock_.ClearMatchingLockFlags(0x1002);
    EXPECT_FALSE(Valid());
}

TEST_F(PageLockTest, PageIsLockedOnlyWhileReservationsAreActive) {
    Reserve(0x1000, 4);
    EXPECT_TRUE(lock_.IsPageLocked(0x1FFC));
    EXPECT_FALSE(lock_.IsPageLocked(0x2000));
    PageLock inactive(2, 13, false);
    inactive.reservations[1] = 0x1000 | PageLock::kLockFlag;
    EXPECT_FALSE(inactive.IsPageLocked(0x1000));
}

// Pages 4096 pages apart share a mutex, so a pair of them is taken once.
TEST_F(PageLockTest, PairsOfPagesThatShareAMutexLockOnce) {
    lock_.AquirePair(0x0, 0x2000000);
    lock_.ReleasePair(0x0, 0x2000000);
    lock_.AquirePair(0x2000, 0x0);
    lock_.ReleasePair(0x2000, 0x0);
    lock_.Aquire(0x2000000);
    lock_.Release(0x2000000);
}

// Every mutex excludes a second thread from its first use on, the last one and a far block
// that shares one alike: a counter bumped under the lock by two threads loses no update.
TEST_F(PageLockTest, EveryMutexExcludesAnotherThreadFromItsFirstUse) {
    struct Row {
        const char* name;
        uint64_t mine;
        uint64_t theirs; // the same mutex
    };
    const Row rows[] = {
        {"first mutex", 0x0, 0x0},
        {"last mutex", uint64_t{PageLock::kLockCount - 1} << 13, uint64_t{PageLock::kLockCount - 1} << 13},
        {"blocks sharing a mutex", 0x6000, 0x6000 + (uint64_t{PageLock::kLockCount} << 13)},
    };
    constexpr int kBumps = 5000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PageLock lock(2, 13, true);
        volatile uint64_t counter = 0;
        const auto bump = [&](uint64_t address) {
            for (int i = 0; i < kBumps; ++i) {
                lock.Aquire(address);
                const uint64_t seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                lock.Release(address);
            }
        };
        std::thread other(bump, row.theirs);
        bump(row.mine);
        other.join();
        EXPECT_EQ(counter, uint64_t{2 * kBumps});
    }
}

} // namespace
} // namespace kestro::sys
