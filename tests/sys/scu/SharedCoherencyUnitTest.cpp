/*
 * Checks when a system gets a coherency unit, how that unit answers snoops of a core's cache line,
 * and which command a cache asks for on a lookup. The system tests build two small cores, write
 * tag words straight into a set, send one transaction or query, and read the tags back, so no
 * guest program runs. They rely on a tag word holding the line address and the state bits
 * together. The last two tests need no system: they drive a bare unit through its core slots and
 * its stack of response packets.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sys/SystemFixture.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/scu/SharedCoherencyUnit.h"

namespace kestro::sys::scu {
namespace {

using cpu::Cache;
using cpu::CacheConfig;

// Two Wren cores, each with a 1 KiB two-way data cache of 32-byte lines.
const std::string kTwoCachedCores =
    "CACHE dc 1024 5 2 R 32 1 1\nCORE c 1 32 ZV2 0\nADD_CACHE dc D\nMODULE m\nADD_CORE c 2\n"
    "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";

// With 1024 bytes in two ways of 32-byte lines there are 16 sets, and one way spans 512 bytes.
// Addresses 0x200 apart therefore share a set, which the tests use to fill the other way with a
// different line.
class CoherencyTest : public sys::testing::SystemFixture, public ::testing::Test {
protected:
    // With `unit`, the cores' options describe a coherency unit (snoop-buffer entries).
    void BuildSystem(bool unit, bool cache_model = true) {
        Build(
            kTwoCachedCores,
            [=](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.cache_model = cache_model; },
            [=](arch::Configuration& config) { config.isa_options->scu_stb_entries = unit ? 4 : 0; });
    }
    // The pointer is dereferenced unchecked, so call this only on a system built with the cache
    // model on.
    Cache& DataCache(uint32_t core) { return *Core(core).cache(1); }
    // Puts a line of `address` with the state bits `bits` into way `way` of its set.
    void Place(Cache& cache, uint64_t address, uint32_t way, uint64_t bits) {
        Cache::CacheSet* set = cache.SetAt(cache.SetIndexOf(address));
        // The whole tag word is replaced, so no state from an earlier row survives. Bits of 0
        // leave the address in place but make the line absent.
        cache.SetTagAt(set, way, (address & cache.config().line_address_mask) | bits);
    }
    uint64_t TagAt(Cache& cache, uint64_t address, uint32_t way) {
        return cache.TagAt(cache.SetAt(cache.SetIndexOf(address)), way);
    }
};

TEST_F(CoherencyTest, TheSystemBuildsOwnsAndRegistersTheUnitWhenTheCoresDescribeOne) {
    BuildSystem(true);
    SharedCoherencyUnit* unit = system_->coherency_unit();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->core_slots(), 2u);
    EXPECT_EQ(unit->core(0), &Core(0));
    EXPECT_EQ(unit->core(1), &Core(1));
    EXPECT_EQ(DataCache(0).config().state, CacheConfig::kMoesi);
    EXPECT_EQ(DataCache(1).transaction()->unit, unit);
    EXPECT_EQ(system_->GetCoherencyUnit(), unit);

    // `unit` belongs to the system of the first build and must not be used from here on.
    BuildSystem(false);
    EXPECT_EQ(system_->coherency_unit(), nullptr);
    EXPECT_EQ(DataCache(0).config().state, CacheConfig::kDvi);
    // Without the functional cache model there are no caches to keep coherent.
    BuildSystem(true, false);
    EXPECT_EQ(system_->coherency_unit(), nullptr);
}

TEST_F(CoherencyTest, SnoopsFollowTheTableAndTouchOnlyMatchingLines) {
    BuildSystem(true);
    Cache& cache = DataCache(1);
    SharedCoherencyUnit& unit = *system_->coherency_unit();
    // All four states share bit 0x1; 0x4 is set in the dirty ones (O, M) and 0x8 in E and M. RS on
    // a locked M line thus takes 0xF to 0x3, while CS drops just the dirty bit: 0xD to 0x9, or 0x5
    // to 0x1.
    static constexpr uint64_t S = 0x1, E = 0x9, O = 0x5, M = 0xD, L = 0x2;
    static constexpr struct {
        uint64_t before;
        uint32_t command;
        uint64_t after;
        uint32_t response;
        uint32_t flag;
    } kRows[] = {
        {M | L, kCommandRS, S | L, 7, 0}, // dirty bit cleared, lock kept
        {E, kCommandRS, S, 3, 0},
        {S, kCommandRS, S, 1, 0},
        {O, kCommandRS, S, 7, 0},
        {E, kCommandRU, 0, 2, 0},
        {M, kCommandRU, 0, 6, 0},
        {S | L, kCommandRU, 0, kNoResponse, 0}, // I clears the lock too
        {O, kCommandCS, S, kNoResponse, 1},
        {M, kCommandCS, E, kNoResponse, 1},
        {E, kCommandCS, E, kNoResponse, 0},
        {M, kCommandCU, 0, 6, 0},
        {O, kCommandCU, 0, kNoResponse, 0},
        {M, kCommandMU, 0, kNoResponse, 0},
        {O, kCommandUnnamed, 0, kNoResponse, 1},
        {S, kCommandUnnamed, 0, kNoResponse, 0},
    };
    const uint64_t address = 0x8040;
    for (const auto& r : kRows) {
        SCOPED_TRACE(::testing::Message()
                     << "state bits 0x" << std::hex << r.before << " command " << r.command);
        // Both ways are rewritten for each row, because the snoop of the row before may have
        // changed or invalidated the line.
        Place(cache, address, 1, r.before);
        // The other way holds another line of the set, which the snoop leaves alone.
        Place(cache, address + 0x200, 0, M);
        CoherencyTransaction t;
        t.kind = CoherencyTransaction::kSnoop;
        t.unit = &unit;
        t.cache = &cache;
        // An address inside the line, not at its start: the match has to ignore the offset bits.
        t.address = address + 4;
        t.command = r.command;
        unit.HandleCoherencyTransaction(&t);
        EXPECT_EQ(TagAt(cache, address, 1) & CacheConfig::kStateBits, r.after);
        // Invalidating clears the state bits alone; the address part of the tag stays even when
        // the new state is 0.
        EXPECT_EQ(TagAt(cache, address, 1) & ~CacheConfig::kStateBits, address);
        EXPECT_EQ(TagAt(cache, address, 0), (address + 0x200) | M);
        EXPECT_EQ(t.response, r.response);
        EXPECT_EQ(t.response_flag, r.flag);
    }
}

TEST_F(CoherencyTest, SnoopOfALineTheCacheDoesNotHoldLeavesTheResponse) {
    BuildSystem(true);
    CoherencyTransaction t;
    t.kind = CoherencyTransaction::kSnoop;
    t.cache = &DataCache(0);
    t.address = 0x9000;
    t.command = kCommandRU;
    system_->coherency_unit()->HandleCoherencyTransaction(&t);
    EXPECT_EQ(t.response, kNoResponse);
    EXPECT_EQ(t.response_flag, 0u);
}

TEST_F(CoherencyTest, QueriesReportTheLineAndTheCommandTheCacheIssues) {
    BuildSystem(true);
    Cache& cache = DataCache(0);
    // A write-like query that hits S or O needs CU, since another core may hold a copy; M and E
    // need no command. On a miss the kind chooses between RS and RU.
    static constexpr struct {
        uint64_t bits; // of the line in way 1; 0: absent
        uint32_t kind;
        uint32_t status;
        uint32_t result;
    } kRows[] = {
        {0x1, 1, Cache::QueryOutcome::kHit, kCommandCU}, // shared, write-like: upgrade
        {0x5, 2, Cache::QueryOutcome::kHit, kCommandCU},   {0x1, 0, Cache::QueryOutcome::kHit, kCommandNone},
        {0xD, 1, Cache::QueryOutcome::kHit, kCommandNone}, {0x9, 1, Cache::QueryOutcome::kHit, kCommandNone},
        {0x0, 0, Cache::QueryOutcome::kMiss, kCommandRS},  {0x0, 1, Cache::QueryOutcome::kMiss, kCommandRU},
    };
    const uint64_t address = 0x8020;
    for (const auto& r : kRows) {
        SCOPED_TRACE(::testing::Message() << "bits " << r.bits << " kind " << r.kind);
        // Way 1 is the expected answer in every row: for a hit because it matches, for a miss
        // because its state is 0 while way 0 holds a valid line.
        Place(cache, address, 1, r.bits);
        Place(cache, address + 0x200, 0, 0xD);
        const uint64_t before[2] = {TagAt(cache, address, 0), TagAt(cache, address, 1)};
        Cache::QueryOutcome outcome;
        cache.Lookup(Cache::Query{r.kind, address}, &outcome);
        EXPECT_EQ(outcome.status, r.status);
        EXPECT_EQ(outcome.result, r.result);
        EXPECT_EQ(outcome.set, cache.SetIndexOf(address));
        EXPECT_EQ(outcome.way, 1u);
        EXPECT_EQ(outcome.tag, before[1]);
        // A query allocates nothing and moves no data.
        EXPECT_EQ(TagAt(cache, address, 0), before[0]);
        EXPECT_EQ(TagAt(cache, address, 1), before[1]);
    }
    // Every way locked: no way to offer.
    Place(cache, address, 0, 0x3 | 0x400);
    Place(cache, address, 1, 0x3 | 0x800);
    Cache::QueryOutcome outcome;
    cache.Lookup(Cache::Query{0, address}, &outcome);
    EXPECT_EQ(outcome.status, Cache::QueryOutcome::kNoWay);
    EXPECT_EQ(outcome.result, kCommandNone);
}

TEST_F(CoherencyTest, WithoutAUnitAQueryOnlyReportsTheLine) {
    BuildSystem(false);
    Cache& cache = DataCache(0);
    // The same shared line and write-like kind that yield CU in the test above; with no unit there
    // is nobody to notify.
    Place(cache, 0x8020, 0, 0x1);
    Cache::QueryOutcome outcome;
    cache.Lookup(Cache::Query{1, 0x8020}, &outcome);
    EXPECT_EQ(outcome.status, Cache::QueryOutcome::kHit);
    EXPECT_EQ(outcome.result, kCommandNone);
}

TEST(SharedCoherencyUnitTest, CoresRegisterOncePerSlotInRange) {
    SharedCoherencyUnit unit(2, nullptr);
    // Just a non-null address to register. It is no real Processor, so nothing here may read
    // through it.
    auto* core = reinterpret_cast<cpu::Processor*>(&unit);
    EXPECT_TRUE(unit.RegisterCore(0, core));
    EXPECT_FALSE(unit.RegisterCore(0, core));
    EXPECT_TRUE(unit.RegisterCore(1, core));
    EXPECT_FALSE(unit.RegisterCore(2, core));
    EXPECT_EQ(unit.core(2), nullptr);
}

TEST(SharedCoherencyUnitTest, TheResponseStackIsLastInFirstOutAndCopiesAtMostTheCallersBuffer) {
    SharedCoherencyUnit unit(1, nullptr);
    EXPECT_TRUE(unit.IsEmptyCoherencyResponseStack());
    uint8_t dst[8];
    EXPECT_FALSE(unit.PopLineFromCoherencyResponseStack(dst, sizeof dst));
    uint8_t line[32];
    for (uint32_t i = 0; i < sizeof line; ++i) {
        line[i] = static_cast<uint8_t>(i + 1);
    }
    unit.PushToCoherencyResponseStack(0x7, sizeof line, line);
    // Pushed last, so it comes off first: a packet with length 0 and no line at all is still a
    // packet, and popping it succeeds.
    unit.PushToCoherencyResponseStack(0x1, 0, nullptr);
    EXPECT_FALSE(unit.IsEmptyCoherencyResponseStack());
    // The top packet carries no data: popped, dst untouched.
    memset(dst, 0xEE, sizeof dst);
    EXPECT_TRUE(unit.PopLineFromCoherencyResponseStack(dst, sizeof dst));
    EXPECT_EQ(dst[0], 0xEE);
    // A buffer of 8 bytes takes 8 of the packet's 32; the bytes after it stay.
    uint8_t guarded[12];
    memset(guarded, 0xEE, sizeof guarded);
    EXPECT_TRUE(unit.PopLineFromCoherencyResponseStack(guarded, 8));
    EXPECT_EQ(guarded[0], 1);
    EXPECT_EQ(guarded[7], 8);
    EXPECT_EQ(guarded[8], 0xEE);
    EXPECT_TRUE(unit.IsEmptyCoherencyResponseStack());
    unit.PushToCoherencyResponseStack(0x2, 0, nullptr);
    unit.PopFromCoherencyResponseStack();
    // The second pop finds the stack already empty and must do no harm.
    unit.PopFromCoherencyResponseStack();
    EXPECT_TRUE(unit.IsEmptyCoherencyResponseStack());
}

} // namespace
} // namespace kestro::sys::scu
