/*
 * Checks memory timing on two levels: the tables that give a read or write latency for each
 * power-of-two access size, and the cache that remembers which blocks have been timed already. The
 * table tests fill plain arrays owned by the test and need no core. The cache tests run against a
 * core's state, which holds the tags and the cost of a read hit, so they build the core first and
 * hand its state to the cache.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "support/TestCore.h"
#include "sys/cpu/uarch/memory/LatencyCache.h"
#include "sys/cpu/uarch/memory/LatencyUtil.h"

namespace kestro::uarch::mem {
namespace {

struct TableRow {
    const char* name;
    int width, latency_a, latency_b, mode;
    // Doubles as the index into both tables: 4 picks the entry for 16-byte accesses.
    uint32_t log2_size;
    uint16_t read, write;
};

// The core-mode rows fit beats times latency A, plus A + B for a read or plus A for a write. 16
// bytes on a 32-bit bus are 4 beats: 4 * 2 + 2 + 3 = 13 to read, 4 * 2 + 2 = 10 to write. The
// per-beat rows carry no such extra, so 32 bytes on a 64-bit bus at latency 4 cost 4 * 4 = 16.
TEST(LatencyTableTest, EntriesFollowTheBusWidthLatenciesAndMode) {
    const TableRow rows[] = {
        {"4 bytes on a 32-bit bus, core mode", 32, 2, 3, 2, 2, 7, 4},
        {"16 bytes on a 32-bit bus, core mode", 32, 2, 3, 2, 4, 13, 10},
        {"1 byte on a 64-bit bus, core mode", 64, 1, 1, 2, 0, 3, 2},
        {"1 byte on a 64-bit bus, per-beat mode", 64, 1, 1, 1, 0, 1, 1},
        {"32 bytes on a 64-bit bus, per-beat latency 4", 64, 1, 4, 1, 5, 16, 16},
        {"a bus narrower than a byte is one byte wide", 4, 1, 1, 1, 2, 4, 4},
        {"main memory: 4 bytes, latency A 10, B 2", 32, 10, 2, -1, 2, 30, 20},
        {"closely coupled memory: 8 bytes at latency 1", 32, 1, 1, 1, 3, 2, 2},
        {"the write beat count rounds down: 2 bytes on a 32-bit bus", 32, 1, 1, 1, 1, 1, 1},
        {"4096 bytes on a 32-bit bus, core mode", 32, 1, 1, 2, 12, 1026, 1025},
    };
    for (const TableRow& row : rows) {
        SCOPED_TRACE(row.name);
        uint16_t read[LatencyUtil::kTableSize];
        uint16_t write[LatencyUtil::kTableSize];
        LatencyUtil::ComputeReadLatencyTable(read, row.width, row.latency_a, row.latency_b, row.mode);
        LatencyUtil::ComputeWriteLatencyTable(write, row.width, row.latency_a, row.latency_b, row.mode);
        EXPECT_EQ(read[row.log2_size], row.read);
        EXPECT_EQ(write[row.log2_size], row.write);
    }
}

TEST(LatencyTableTest, AccessesBeyondTheTableCostTheLargestEntry) {
    uint16_t read[LatencyUtil::kTableSize];
    LatencyUtil::ComputeReadLatencyTable(read, 32, 1, 1, 1);
    // Entry 12 is for 4096 bytes, which make 1024 beats of 4 bytes at latency 1. Larger indexes
    // are held to this value instead of doubling again.
    EXPECT_EQ(LatencyUtil::Entry(read, 12), 1024);
    EXPECT_EQ(LatencyUtil::Entry(read, 13), 1024) << "an 8 KiB line refill stays inside the table";
    EXPECT_EQ(LatencyUtil::Entry(read, 31), 1024);
}

class LatencyCacheTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override {
        Build(test::FamilyNamed("Wren10"));
        // Init takes the state of the core that Build has just made, so it has to come second.
        cache_.Init(&S());
    }
    LatencyCache cache_;
};

TEST_F(LatencyCacheTest, AFlushedCacheHoldsOnlyTheBlockWhoseTagIsAllOnesBelowTheMark) {
    EXPECT_EQ(S().lat_cache_read_val, 1);
    // The address needs 64 bits, since 0x7FFFFFFF shifted left by 5 overflows 32. A stored tag is
    // the block number with bit 31 set, here 0xFFFFFFFF, which equals the content of a flushed
    // entry.
    EXPECT_EQ((cache_.Lookup<LatencyCache::kRead>(uint64_t{0x7FFFFFFF} << 5, 5)), 1)
        << "0xFFFFFFFF with bit 31 cleared is block 0x7FFFFFFF";
    for (const uint64_t address : {0x0ull, 0x1000ull, 0x12340ull}) {
        EXPECT_EQ((cache_.Lookup<LatencyCache::kRead>(address, 5)), 0) << address;
        EXPECT_EQ((cache_.Lookup<LatencyCache::kFetch>(address, 5)), 0) << address;
    }
    // One hit at a cost of 1; the lookups that missed added nothing.
    EXPECT_EQ(cache_.Get<LatencyCache::kRead>(), 1u);
}

TEST_F(LatencyCacheTest, UpdatedLinesHitTheirOwnKindAndWrittenLinesStillHitReads) {
    cache_.Update<LatencyCache::kRead>(0x1004, 5);
    EXPECT_EQ((cache_.Lookup<LatencyCache::kRead>(0x101C, 5)), 1) << "same 32-byte line";
    EXPECT_EQ((cache_.Lookup<LatencyCache::kFetch>(0x1004, 5)), 0) << "fetches have their own tags";
    EXPECT_EQ((cache_.Lookup<LatencyCache::kRead>(0x1020, 5)), 0) << "next line";

    cache_.Update<LatencyCache::kWrite>(0x2000, 5);
    // Block 0x100 is stored as 0x80000100 among the data tags, which reads also search, so the
    // read that follows hits.
    EXPECT_EQ(S().lat_cache_d_tag[(0x2000 >> 5) & 0xFFF], (0x2000u >> 5) | 0x80000000u);
    EXPECT_EQ((cache_.Lookup<LatencyCache::kRead>(0x2000, 5)), 1);
    EXPECT_EQ((cache_.Lookup<LatencyCache::kWrite>(0x2000, 5)), 0) << "writes are always timed by the model";

    cache_.Update<LatencyCache::kFetch>(0x3000, 5);
    EXPECT_EQ((cache_.Lookup<LatencyCache::kFetch>(0x3000, 5)), 1);
    cache_.Purge<LatencyCache::kFetch>(0x3000, 5);
    EXPECT_EQ((cache_.Lookup<LatencyCache::kFetch>(0x3000, 5)), 0);
    EXPECT_EQ(cache_.Get<LatencyCache::kFetch>(), 1u);
    // The reads of 0x101C and 0x2000 hit and make two; the missed read of 0x1020 is not counted.
    EXPECT_EQ(cache_.Get<LatencyCache::kRead>(), 2u);
}

} // namespace
} // namespace kestro::uarch::mem
