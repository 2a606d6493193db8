#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arch/Components.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/memory/MemoryFixture.h"
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using ByteList = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Geometry

struct GeometryRow {
    uint32_t size, line, ways, page;
    uint32_t sets, state_bytes, tag_offset, data_offset, set_record_size;
    uint64_t storage_size;
    uint32_t way_size_shift;
};

TEST(CacheConfigTest, GeometryFollowsSizeLineAndWays) {
    static constexpr GeometryRow kRows[] = {
        // 32 KiB, 4 ways, 64-byte lines: a 1-byte policy state, so the tags start at offset 1.
        {32768, 64, 4, 8192, 128, 1, 1, 64, 320, 40960, 13},
        // Direct mapped: no policy state, the data right after the one tag.
        {8192, 32, 1, 8192, 256, 0, 0, 8, 40, 10240, 13},
        {4096, 16, 2, 4096, 128, 1, 1, 32, 64, 8192, 11},
        // 16 ways keep a 2-byte state, 32 ways a 4-byte one.
        {16384, 32, 16, 8192, 32, 2, 2, 256, 768, 24576, 10},
        {65536, 64, 32, 8192, 32, 4, 4, 512, 2560, 81920, 11},
    };
    for (const GeometryRow& r : kRows) {
        SCOPED_TRACE(::testing::Message() << r.size << "/" << r.line << "/" << r.ways);
        const CacheConfig c(CacheConfig::kData, CacheConfig::kDvi, 32, r.size, r.line, r.ways, r.page, false);
        EXPECT_EQ(c.sets, r.sets);
        EXPECT_EQ(c.state_bytes, r.state_bytes);
        EXPECT_EQ(c.tag_offset, r.tag_offset);
        EXPECT_EQ(c.data_offset, r.data_offset);
        EXPECT_EQ(c.set_record_size, r.set_record_size);
        EXPECT_EQ(c.storage_size, r.storage_size);
        EXPECT_EQ(c.way_size_shift, r.way_size_shift);
        EXPECT_EQ(c.set_field_mask, uint64_t{r.sets - 1} * r.line);
    }
}

TEST(CacheConfigTest, DebugTagMaskKeepsTheModelsStateBitsAndTheAddressAboveTheWay) {
    const CacheConfig dvi(CacheConfig::kData, CacheConfig::kDvi, 32, 32768, 64, 4, 4096, false);
    EXPECT_EQ(dvi.debug_tag_mask, 0xFFFFFFFFFFFFE007ull);
    const CacheConfig moesi(CacheConfig::kData, CacheConfig::kMoesi, 32, 32768, 64, 4, 4096, false);
    EXPECT_EQ(moesi.debug_tag_mask, 0xFFFFFFFFFFFFE00Full);
    // An aliasing cache reports the address above the page.
    const CacheConfig aliasing(CacheConfig::kInstruction, CacheConfig::kDvi, 32, 32768, 64, 4, 4096, true);
    EXPECT_EQ(aliasing.debug_tag_mask, 0xFFFFFFFFFFFFF007ull);
}

TEST(CacheConfigDeathTest, LineWithoutPowerOfTwoOrWaysWithoutPolicyAreInternalErrors) {
    EXPECT_DEATH(CacheConfig(CacheConfig::kData, CacheConfig::kDvi, 32, 3072, 48, 1, 8192, false),
                 "UNREACHABLE CODE");
    EXPECT_DEATH(CacheConfig(CacheConfig::kData, CacheConfig::kDvi, 32, 6144, 32, 3, 8192, false),
                 "UNREACHABLE CODE");
}

TEST(CacheStatesTest, DviAndMoesiViewsOfTheStateBits) {
    // D, L, V bits to DVI, and E, D, L, V bits to MOESI.
    static constexpr struct {
        uint64_t bits;
        dvi::State dvi;
        moesi::State moesi;
    } kRows[] = {
        {0x0, dvi::kI, moesi::kI},
        {0x1, dvi::kV, moesi::kS},
        {0x3, dvi::kV, moesi::kS},
        {0x5, dvi::kD, moesi::kO},
        {0x4, dvi::kIllegal, moesi::kIllegal},
        {0x9, dvi::kV, moesi::kE},
        {0xD, dvi::kD, moesi::kM},
        {0x8, dvi::kI, moesi::kIllegal},
    };
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.bits);
        EXPECT_EQ(dvi::StateMachine::GetState(0x12340 | r.bits), r.dvi);
        EXPECT_EQ(moesi::StateMachine::GetState(0x12340 | r.bits), r.moesi);
    }
    // Setting keeps the lock bit and the line address; MOESI I clears the lock.
    EXPECT_EQ(dvi::StateMachine::SetState(0x12343, dvi::kD), 0x12347u);
    EXPECT_EQ(dvi::StateMachine::SetState(0x12347, dvi::kV), 0x12343u);
    EXPECT_EQ(moesi::StateMachine::SetState(0x1234F, moesi::kS), 0x12343u);
    EXPECT_EQ(moesi::StateMachine::SetState(0x12343, moesi::kM), 0x1234Fu);
    EXPECT_EQ(moesi::StateMachine::SetState(0x1234F, moesi::kI), 0x12340u);
}

// ---------------------------------------------------------------------------------------------
// A core with functional caches over shared memory and a local device

constexpr uint64_t kDeviceBase = 0x40000;

class CacheTest : public test::TestCore, public ::testing::Test {
protected:
    // Starts a core of `family` whose instruction and data caches both have this geometry.
    void StartWith(uint32_t size, uint32_t line, uint32_t ways, const char* family = "Wren10",
                   uint32_t version = 0, const Tweak& more = nullptr) {
        arch_tweak_ = [=](arch::Configuration& config, arch::CoreArch& core) {
            for (arch::CacheArch::CacheKind kind :
                 {arch::CacheArch::kInstructionCache, arch::CacheArch::kDataCache}) {
                auto* cache = new arch::CacheArch(kind == arch::CacheArch::kDataCache ? "TEST_D" : "TEST_I");
                cache->size = size;
                cache->ways = ways;
                cache->block_offset = CacheConfig::Log2(line);
                cache->MarkAsConfigured();
                ASSERT_TRUE(config.RegisterInstance(cache));
                core.caches.emplace(kind, cache);
            }
        };
        Start(test::FamilyNamed(family), [=](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.cache_model = true;
            if (version != 0) {
                isa.version = version;
            }
            if (more) {
                more(sim, isa);
            }
        });
        ASSERT_TRUE(core_->RegisterLocalMemoryDevice(&device_));
        cache_ = core_->cache(1);
        ASSERT_NE(cache_, nullptr);
        line_ = line;
    }

    uint64_t PageOf(uint32_t va) const { return va & ~uint64_t{core_->core_arch()->page.page_size - 1}; }
    bool Read(uint32_t va, uint32_t len, uint8_t* out) { return cache_->Read(va, PageOf(va), len, out); }
    bool Write(uint32_t va, const ByteList& bytes) {
        return cache_->Write(va, PageOf(va), static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    uint32_t ReadWord(uint32_t va) {
        uint32_t word = 0;
        EXPECT_TRUE(cache_->Read(va, PageOf(va), 4, reinterpret_cast<uint8_t*>(&word)));
        return word;
    }
    // The memory behind the cache.
    void Poke(uint64_t pa, const ByteList& bytes) {
        ASSERT_TRUE(shared_->Write(pa, bytes.data(), bytes.size()));
    }
    ByteList Peek(uint64_t pa, uint32_t n) {
        ByteList bytes(n);
        EXPECT_TRUE(shared_->Read(pa, bytes.data(), n));
        return bytes;
    }
    // The tag word of the way holding `addr`, or 0.
    uint64_t TagOf(uint64_t addr) {
        uint64_t tag = 0;
        uint32_t data = 0;
        uint64_t line = 0;
        return cache_->DebugProbe<Cache::kProbeByTag>(addr, &tag, &data, &line) ? tag : 0;
    }
    bool Holds(uint64_t addr) { return TagOf(addr) != 0; }
    // A cached word load and store of the core (little-endian core).
    uint32_t Load(uint32_t va) {
        uint32_t value = 0;
        EXPECT_TRUE((impl::R<kMemoryWithCacheModel, kInstOperation, kCacheModeNormal, uint32_t,
                             uint32_t>::HandleRead<true>(core_->memory_proxy()->memory_0(), va, &value)));
        return value;
    }
    bool Store(uint32_t va, uint32_t value) {
        return impl::W<kMemoryWithCacheModel, kInstOperation, kCacheModeNormal, uint32_t>::HandleWrite<true>(
            core_->memory_proxy()->memory_0(), va, value);
    }
    bool IsDirty(uint64_t addr) { return (TagOf(addr) & CacheConfig::kDirty) != 0; }
    // Locks every way of the set of `addr` with lines of other addresses (one way-size apart).
    void LockSetAgainst(uint64_t addr) {
        const uint32_t way_size = cache_->config().sets * line_;
        for (uint32_t w = 1; w <= cache_->config().ways; ++w) {
            ASSERT_TRUE(cache_->LockWay(addr + uint64_t{w} * way_size * 2, true));
        }
    }

    testing::FakeDevice device_{kDeviceBase};
    Cache* cache_ = nullptr;
    uint32_t line_ = 0;
};

TEST_F(CacheTest, CreatedOnlyWithTheModelAndAComponentItCanHold) {
    StartWith(1024, 32, 2);
    EXPECT_NE(core_->cache(0), nullptr);
    EXPECT_EQ(core_->cache(0)->config().kind, CacheConfig::kInstruction);
    EXPECT_EQ(cache_->config().state, CacheConfig::kDvi);
    EXPECT_STREQ(cache_->name(), "CACHE-CPU0");

    static constexpr struct {
        uint32_t size, block_offset, ways;
    } kRefused[] = {
        {64, 6, 4},    // fewer bytes than one set
        {8192, 14, 1}, // a line longer than the page
        {3000, 5, 2},  // a size that is no power of two
        {4096, 5, 3},  // a number of ways without a policy
    };
    for (const auto& r : kRefused) {
        SCOPED_TRACE(::testing::Message() << r.size << "/" << r.block_offset << "/" << r.ways);
        arch::CacheArch arch("REFUSED");
        arch.size = r.size;
        arch.block_offset = r.block_offset;
        arch.ways = r.ways;
        test::LogCapture log(log::kLevelError, core_->logger());
        EXPECT_EQ(Cache::GetInstance(core_, &arch, CacheConfig::kData), nullptr);
        EXPECT_NE(log.Text().find("cannot be modelled"), std::string::npos);
    }
}

TEST_F(CacheTest, WithoutTheModelTheCoreHasNoCaches) {
    arch_tweak_ = [](arch::Configuration& config, arch::CoreArch& core) {
        auto* cache = new arch::CacheArch("TEST_D");
        cache->size = 1024;
        cache->ways = 2;
        cache->block_offset = 5;
        ASSERT_TRUE(config.RegisterInstance(cache));
        core.caches.emplace(arch::CacheArch::kDataCache, cache);
    };
    Start();
    EXPECT_EQ(core_->cache(1), nullptr);
    EXPECT_EQ(core_->units().caches[1], nullptr);
}

// Invalidating a side answers whether the core has its cache; the lines go, and with the
// instruction side so does every decoded instruction.
TEST_F(CacheTest, InvalidatingASideEmptiesItsCacheWhenTheCoreHasOne) {
    Start();
    EXPECT_FALSE(core_->Invalidate(0));
    EXPECT_FALSE(core_->Invalidate(1));
    EXPECT_EQ(core_->GetCacheModel(0), nullptr) << "no memory-map model";
    StartWith(1024, 32, 2);
    ASSERT_TRUE(Write(0x8000, {0xAB}));
    ASSERT_TRUE(Holds(0x8000));
    EXPECT_TRUE(core_->Invalidate(1));
    EXPECT_FALSE(Holds(0x8000));
    Program({enc::Rru6(enc::op::kAdd, 7, 7, 1)});
    Step();
    ASSERT_NE(core_->cache(0)->config().sets, 0u);
    EXPECT_TRUE(core_->Invalidate(0));
    // The decoded add went with the instruction cache: the word now there runs instead.
    Program({enc::Rru6(enc::op::kAdd, 7, 7, 2)});
    SetPc(kCode);
    Step();
    EXPECT_EQ(S().R[7], 3u);
}

TEST_F(CacheTest, ReadHitsKeepAndWriteHitsMakeTheLineDirtyWithTheLockKept) {
    StartWith(1024, 32, 2);
    Poke(0x8000, {1, 2, 3, 4});
    EXPECT_EQ(ReadWord(0x8000), 0x04030201u);
    EXPECT_FALSE(IsDirty(0x8000));
    ASSERT_TRUE(cache_->LockWay(0x8000, false));
    ASSERT_TRUE(Write(0x8001, {0xAA}));
    EXPECT_TRUE(IsDirty(0x8000));
    EXPECT_EQ(ReadWord(0x8000), 0x0403AA01u);
    EXPECT_TRUE(IsDirty(0x8000));
    EXPECT_NE(TagOf(0x8000) & CacheConfig::kLock, 0u);
    // Write-back: memory still holds the old bytes.
    EXPECT_EQ(Peek(0x8000, 4), (ByteList{1, 2, 3, 4}));
    EXPECT_EQ(cache_->statistics().hits, 2u);
    EXPECT_EQ(cache_->statistics().misses, 1u);
}

TEST_F(CacheTest, DirtyVictimIsWrittenBackBeforeTheRefill) {
    // Direct mapped: 0x8000 and 0x8400 share the one way of their set.
    StartWith(1024, 32, 1);
    Poke(0x8400, {9, 9, 9, 9});
    ASSERT_TRUE(Write(0x8000, {0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Peek(0x8000, 4), (ByteList{0, 0, 0, 0}));
    EXPECT_EQ(ReadWord(0x8400), 0x09090909u);
    EXPECT_EQ(Peek(0x8000, 4), (ByteList{0x11, 0x22, 0x33, 0x44}));
    EXPECT_FALSE(Holds(0x8000));
    EXPECT_EQ(cache_->statistics().write_backs, 1u);
}

TEST_F(CacheTest, WriteMissRefillsTheWholeLineBeforeWriting) {
    StartWith(1024, 32, 2);
    Poke(0x8000, ByteList(32, 0x5A));
    ASSERT_TRUE(Write(0x8004, {0x01}));
    uint8_t line[32];
    ASSERT_TRUE(Read(0x8000, 32, line));
    ByteList expected(32, 0x5A);
    expected[4] = 0x01;
    EXPECT_EQ(ByteList(line, line + 32), expected);
}

TEST_F(CacheTest, ASetWithEveryWayLockedGoesAroundTheCache) {
    StartWith(1024, 32, 2);
    LockSetAgainst(0x8000);
    uint8_t byte = 0;
    EXPECT_FALSE(Read(0x8000, 1, &byte));
    EXPECT_FALSE(Write(0x8000, {1}));
    EXPECT_FALSE(Holds(0x8000));
}

TEST_F(CacheTest, AFailedRefillKeepsTheWaysContents) {
    StartWith(1024, 32, 1);
    device_.bytes[0x100] = 0x77;
    EXPECT_EQ(ReadWord(kDeviceBase + 0x100) & 0xFF, 0x77u);
    // The same set, another line: the device refuses it.
    device_.refuse = true;
    uint8_t byte = 0;
    EXPECT_FALSE(Read(kDeviceBase + 0x100 + 1024, 1, &byte));
    device_.refuse = false;
    EXPECT_TRUE(Holds(kDeviceBase + 0x100));
    EXPECT_EQ(ReadWord(kDeviceBase + 0x100) & 0xFF, 0x77u);
}

TEST_F(CacheTest, AFailedWriteBackKeepsTheLineDirtyAndLogs) {
    StartWith(1024, 32, 1);
    ASSERT_TRUE(Write(kDeviceBase + 0x20, {0xC3}));
    device_.refuse = true;
    test::LogCapture log(log::kLevelError, core_->logger());
    cache_->Flush(true);
    EXPECT_TRUE(IsDirty(kDeviceBase + 0x20));
    EXPECT_NE(log.Take().find("WRITE-BACK OF DIRTY LINE 0x0000000000040020 FAILED"), std::string::npos);
    // An eviction that cannot write the victim back refills nothing and keeps it.
    uint8_t byte = 0;
    EXPECT_FALSE(Read(kDeviceBase + 0x20 + 1024, 1, &byte));
    EXPECT_TRUE(IsDirty(kDeviceBase + 0x20));
    cache_->Invalidate(true);
    EXPECT_TRUE(IsDirty(kDeviceBase + 0x20));
    device_.refuse = false;
    cache_->Flush(true);
    EXPECT_FALSE(IsDirty(kDeviceBase + 0x20));
    EXPECT_EQ(device_.bytes[0x20], 0xC3);
}

TEST_F(CacheTest, MaskedWritesChangeOnlyTheSelectedBits) {
    StartWith(1024, 32, 2);
    static constexpr struct {
        uint32_t len;
        uint8_t mask[16];
        uint8_t changed[16]; // 1 where the byte takes the data
    } kRows[] = {
        {4, {0x00, 0xFF}, {0, 1, 0, 0}},
        {4, {0x0F, 0xF0, 0, 0xFF}, {2, 3, 0, 1}}, // 2: low nibble, 3: high nibble
        {1, {0x81}, {4}},                         // 4: bits 7 and 0
        {16, {0xFF}, {1}},
        {16,
         {0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
         {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    uint32_t va = 0x8000;
    for (const auto& r : kRows) {
        SCOPED_TRACE(::testing::Message() << "row at 0x" << std::hex << va);
        Poke(va, ByteList(16, 0x55));
        uint8_t data[16];
        memset(data, 0xAA, sizeof data);
        ASSERT_TRUE(cache_->Write(va, PageOf(va), r.len, data, r.mask));
        uint8_t got[16];
        ASSERT_TRUE(Read(va, 16, got));
        for (uint32_t i = 0; i < 16; ++i) {
            static constexpr uint8_t kByOutcome[5] = {0x55, 0xAA, 0x5A, 0xA5, 0xD4};
            EXPECT_EQ(got[i], i < r.len ? kByOutcome[r.changed[i]] : 0x55) << "byte " << i;
        }
        va += 0x40;
    }
}

TEST_F(CacheTest, AccessesAcrossALineEndUseBothLines) {
    StartWith(1024, 32, 2);
    Poke(0x8000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xA2, 0xB1, 0xB2});
    uint8_t bytes[4] = {};
    ASSERT_TRUE(Read(0x801E, 4, bytes));
    EXPECT_EQ(ByteList(bytes, bytes + 4), (ByteList{0xA1, 0xA2, 0xB1, 0xB2}));
    EXPECT_TRUE(Holds(0x8000) && Holds(0x8020));
    const uint8_t data[4] = {1, 2, 3, 4};
    const uint8_t mask[4] = {0xFF, 0, 0, 0xFF};
    ASSERT_TRUE(cache_->Write(0x801E, PageOf(0x801E), 4, data, mask));
    ASSERT_TRUE(Read(0x801E, 4, bytes));
    EXPECT_EQ(ByteList(bytes, bytes + 4), (ByteList{1, 0xA2, 0xB1, 4}));
    EXPECT_TRUE(IsDirty(0x8000) && IsDirty(0x8020));
}

TEST_F(CacheTest, AReadAcrossALineEndWhoseSecondLineCannotComeInLeavesTheBufferAndMemoryCurrent) {
    StartWith(1024, 32, 2);
    ASSERT_TRUE(Write(0x801E, {0xE1, 0xE2}));
    LockSetAgainst(0x8020);
    uint8_t bytes[4] = {7, 7, 7, 7};
    EXPECT_FALSE(Read(0x801E, 4, bytes));
    EXPECT_EQ(ByteList(bytes, bytes + 4), (ByteList{7, 7, 7, 7}));
    // The caller now reads the memory behind the cache: the first line's bytes are there.
    EXPECT_EQ(Peek(0x801E, 2), (ByteList{0xE1, 0xE2}));
    EXPECT_FALSE(IsDirty(0x8000));
}

TEST_F(CacheTest, AWriteAcrossALineEndWhoseSecondLineCannotComeInLeavesNoStaleLine) {
    StartWith(1024, 32, 2);
    ASSERT_TRUE(Write(0x8000, {0xD0}));
    LockSetAgainst(0x8020);
    EXPECT_FALSE(Write(0x801E, {1, 2, 3, 4}));
    // The first line reached memory with its earlier write and left the cache, so the store the
    // caller now makes behind the cache is the only copy of those bytes.
    EXPECT_FALSE(Holds(0x8000));
    EXPECT_EQ(Peek(0x8000, 1), (ByteList{0xD0}));
}

TEST_F(CacheTest, FetchesReadCleanLinesAndCrossLineEnds) {
    StartWith(1024, 32, 2);
    Cache* icache = core_->cache(0);
    Poke(0x9000, {0x11, 0x22, 0x33, 0x44});
    Poke(0x901E, {0xA1, 0xA2, 0xB1, 0xB2});
    uint32_t word = 0;
    ASSERT_TRUE(icache->Fetch(0x9000, PageOf(0x9000), &word));
    EXPECT_EQ(word, 0x44332211u);
    EXPECT_EQ(icache->FetchPointer(0x901E, PageOf(0x901E)), nullptr);
    ASSERT_TRUE(icache->Fetch(0x901E, PageOf(0x901E), &word));
    EXPECT_EQ(word, 0xB2B1A2A1u);
    const uint8_t* at = icache->FetchPointer(0x9000, PageOf(0x9000));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at[3], 0x44);
    uint64_t tag = 0;
    uint32_t data = 0;
    uint64_t line = 0;
    ASSERT_TRUE(icache->DebugProbe<Cache::kProbeByTag>(0x9000, &tag, &data, &line));
    EXPECT_EQ(tag & CacheConfig::kDirty, 0u);
}

TEST_F(CacheTest, PreallocFillsANewCleanLineWithoutReadingMemory) {
    StartWith(1024, 32, 2);
    Poke(0x8000, ByteList(32, 0x99));
    EXPECT_EQ(cache_->Prealloc(0x8000, PageOf(0x8000), 0x1C3), 1u);
    EXPECT_FALSE(IsDirty(0x8000));
    EXPECT_EQ(ReadWord(0x8010), 0xC3C3C3C3u);
    ASSERT_TRUE(Write(0x8010, {0}));
    EXPECT_EQ(cache_->Prealloc(0x8000, PageOf(0x8000), 0), 0u);
    EXPECT_EQ(ReadWord(0x8010), 0xC3C3C300u);
}

TEST_F(CacheTest, FlushSkipsLockedDirtyLinesUnlessAsked) {
    StartWith(1024, 32, 2);
    ASSERT_TRUE(Write(0x8000, {0x42}));
    ASSERT_TRUE(cache_->LockWay(0x8000, false));
    cache_->Flush(false);
    EXPECT_TRUE(IsDirty(0x8000));
    EXPECT_EQ(Peek(0x8000, 1), (ByteList{0}));
    cache_->Flush(true);
    EXPECT_FALSE(IsDirty(0x8000));
    EXPECT_TRUE(Holds(0x8000));
    EXPECT_EQ(Peek(0x8000, 1), (ByteList{0x42}));
}

TEST_F(CacheTest, InvalidationRemovesLockedLinesAndWritesBackOnlyWhenAsked) {
    StartWith(1024, 32, 2);
    ASSERT_TRUE(Write(0x8000, {0x42}));
    ASSERT_TRUE(cache_->LockWay(0x8000, false));
    EXPECT_TRUE(cache_->InvalidateWay(0x8000, false));
    EXPECT_FALSE(Holds(0x8000));
    EXPECT_EQ(Peek(0x8000, 1), (ByteList{0}));
    EXPECT_FALSE(cache_->InvalidateWay(0x8000, false));
    ASSERT_TRUE(Write(0x8040, {0x43}));
    EXPECT_TRUE(cache_->InvalidateWay(0x8040, true));
    EXPECT_EQ(Peek(0x8040, 1), (ByteList{0x43}));
}

TEST_F(CacheTest, RegionsStepByLinesFromTheUnalignedStart) {
    StartWith(1024, 32, 2);
    for (uint32_t a : {0x1000u, 0x1020u, 0x1040u, 0x1060u}) {
        ASSERT_TRUE(Write(a, {1}));
    }
    EXPECT_FALSE(cache_->InvalidateRegion(0x1000, 0x1000, false));
    EXPECT_TRUE(Holds(0x1000));
    EXPECT_TRUE(cache_->FlushRegion(0x1010, 0x1050, false));
    EXPECT_FALSE(IsDirty(0x1000));
    EXPECT_FALSE(IsDirty(0x1020));
    EXPECT_TRUE(IsDirty(0x1040));
    EXPECT_TRUE(IsDirty(0x1060));
    // 0x1030 lies in the line at 0x1020; the next step, 0x1050, is past the end.
    EXPECT_TRUE(cache_->InvalidateRegion(0x1030, 0x1041, false));
    EXPECT_TRUE(Holds(0x1000));
    EXPECT_FALSE(Holds(0x1020));
    EXPECT_TRUE(Holds(0x1040));
}

TEST_F(CacheTest, LockingOnAHeronDataCacheMovesALineOutOfTheUpperHalf) {
    StartWith(2048, 32, 4, "Heron10", 2);
    ASSERT_FALSE(cache_->lock_all_ways());
    // Put the line into way 3 with a debug tag write, then lock it.
    const uint64_t addr = 0x8000 | (uint64_t{3} << cache_->config().way_size_shift);
    Poke(0x8000, {0x5C});
    uint64_t tag = 0x8000 | CacheConfig::kValid;
    ASSERT_TRUE(cache_->DebugWrite(addr, &tag));
    ASSERT_TRUE(cache_->LockWay(0x8000, false));
    const Cache::CacheSet* set = cache_->SetAt(cache_->SetIndexOf(0x8000));
    EXPECT_EQ(cache_->TagAt(set, 3), 0u);
    int locked_way = -1;
    for (uint32_t w = 0; w < 4; ++w) {
        if ((cache_->TagAt(set, w) & (CacheConfig::kLock | CacheConfig::kValid)) == 0x3) {
            locked_way = static_cast<int>(w);
        }
    }
    EXPECT_GE(locked_way, 0);
    EXPECT_LT(locked_way, 2);
    EXPECT_EQ(ReadWord(0x8000) & 0xFF, 0x5Cu);
}

TEST_F(CacheTest, DebugProbeAndWritesAddressSetWayAndWord) {
    StartWith(1024, 32, 2);
    Poke(0x8020, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
    ASSERT_EQ(ReadWord(0x8024), 0x80706050u);
    uint64_t tag = 0;
    uint32_t data = 1;
    uint64_t line = 1;
    EXPECT_FALSE(cache_->DebugProbe<Cache::kProbeByTag>(0x9020, &tag, &data, &line));
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(tag, 0x9020u);
    ASSERT_TRUE(cache_->DebugProbe<Cache::kProbeByTag>(0x8024, &tag, &data, &line));
    EXPECT_EQ(data, 0x80706050u);
    EXPECT_EQ(tag, 0x8021u);
    EXPECT_EQ(line, 0x8024u);
    // Set 1 of a 2-way 1 KiB cache; the way is the address bit above the way size.
    const Cache::CacheSet* set = cache_->SetAt(1);
    const uint32_t way = (cache_->TagAt(set, 0) & CacheConfig::kValid) != 0 ? 0 : 1;
    const uint64_t direct = 0x24 | (uint64_t{way} << cache_->config().way_size_shift);
    ASSERT_TRUE(cache_->DebugProbe<Cache::kProbeBySetAndWay>(direct, &tag, &data, &line));
    EXPECT_EQ(data, 0x80706050u);
    ASSERT_TRUE(cache_->DebugWrite(direct, 0xCAFEF00Du));
    EXPECT_EQ(ReadWord(0x8024), 0xCAFEF00Du);
    uint64_t raw = 0;
    cache_->DebugRaw(direct, &raw, &data);
    EXPECT_EQ(raw, 0x8021u);
    // A tag write keeps the bits the debug mask allows and the address's set bits.
    uint64_t written = 0xFFFFFFF8ull;
    ASSERT_TRUE(cache_->DebugWrite(direct, &written));
    EXPECT_EQ(written, 0xFFFFFE20ull);
    EXPECT_FALSE(Holds(0x8020));
}

TEST_F(CacheTest, TheCoresLoadsAndStoresGoThroughTheDataCache) {
    StartWith(1024, 32, 2);
    ASSERT_EQ(core_->memory_proxy()->instance_kind(), kMemoryWithCacheModel);
    ASSERT_TRUE(Store(0x8000, 0x12345678));
    EXPECT_EQ(Peek(0x8000, 4), (ByteList{0, 0, 0, 0}));
    EXPECT_TRUE(IsDirty(0x8000));
    // Again through the write table's cache-model entry.
    ASSERT_TRUE(Store(0x8004, 0x9ABCDEF0));
    EXPECT_EQ(Load(0x8000), 0x12345678u);
    EXPECT_EQ(Load(0x8004), 0x9ABCDEF0u);
    EXPECT_EQ(Peek(0x8000, 8), (ByteList(8, 0)));
    // An uncached store goes to memory, around the line.
    ASSERT_TRUE(core_->memory_proxy()->Write32(0x8010, 0x01020304));
    EXPECT_EQ(Peek(0x8010, 4), (ByteList{4, 3, 2, 1}));
}

// A program's load-locked and store-conditional on a cached page: the store-conditional needs
// the reserved line still in the data cache; a load that evicted it in between makes it fail
// with Z = 0 and store nothing.
TEST_F(CacheTest, StoreConditionalFailsOnceTheReservedLineLeftTheDataCache) {
    constexpr uint32_t kData = 0x8000;
    struct Row {
        const char* name;
        uint32_t between; // the address a load reads between llock and scond
        bool stored;
    };
    // Direct-mapped, 1 KiB: an address 1 KiB on shares the reserved line's set.
    const Row rows[] = {{"another set", kData + 0x40, true}, {"the same set", kData + 0x400, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(1024, 32, 1, "Wren10", 0,
                  [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.atomic_option = true; });
        ASSERT_EQ(core_->memory_proxy()->instance_kind(), kMemoryWithCacheModel);
        Poke(kData, {0x11, 0, 0, 0});
        S().R[2] = kData;
        S().R[4] = row.between;
        S().R[6] = 0x22;
        // llock r1, [r2]; ld r3, [r4]; scond r6, [r2]
        Program({enc::Sop(enc::sop::kLlock, 1, 2), enc::Ld({}, 3, 4, 0), enc::Sop(enc::sop::kScond, 6, 2)});
        Step(3);
        EXPECT_EQ(S().R[1], 0x11u);
        EXPECT_EQ(S().Z, row.stored ? 1 : 0);
        EXPECT_EQ(Load(kData), row.stored ? 0x22u : 0x11u);
        EXPECT_EQ(S().pc, kCode + 12);
    }
}

// A program's exchange on a cached page swaps the word in its line, on the miss path and, once
// the page is in both tables, on the fast path; the memory behind the cache keeps the old word.
TEST_F(CacheTest, ExchangeSwapsTheWordInItsDataCacheLine) {
    constexpr uint32_t kData = 0x8000;
    StartWith(1024, 32, 1);
    Poke(kData, {0x11, 0, 0, 0});
    S().R[2] = kData;
    S().R[1] = 0x22;
    S().R[3] = 0x33;
    // ex r1, [r2]; ex r3, [r2]
    Program({enc::Sop(enc::sop::kEx, 1, 2), enc::Sop(enc::sop::kEx, 3, 2)});
    Step();
    EXPECT_EQ(S().R[1], 0x11u);
    EXPECT_TRUE(IsDirty(kData));
    Step();
    EXPECT_EQ(S().R[3], 0x22u);
    EXPECT_EQ(Load(kData), 0x33u);
    EXPECT_EQ(Peek(kData, 4), (ByteList{0x11, 0, 0, 0}));
}

// A program's cache hints on a Heron core: prefetch brings the line in from memory, prealloc
// allocates it cleared without reading memory; a hint whose line is present already, or whose
// page is not cached, does nothing and never faults.
TEST_F(CacheTest, PrefetchAndPreallocBringTheLineInAndNeverFault) {
    constexpr uint32_t kData = 0x8000;
    struct Row {
        const char* name;
        uint32_t version;
        bool prealloc;
        uint32_t word; // the word the line then holds
    };
    const Row rows[] = {{"prefetch", 1, false, 0x44332211}, {"prealloc", 2, true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(1024, 32, 2, "Heron10", row.version);
        Poke(kData, {0x11, 0x22, 0x33, 0x44});
        S().R[2] = kData;
        // The hint twice: the second finds the line present. Then one at an unmapped address.
        const uint32_t hint = enc::Ld({enc::mem::kWord, enc::mem::kNoUpdate, row.prealloc}, 62, 2, 0);
        const uint32_t far = enc::Ld({enc::mem::kWord, enc::mem::kNoUpdate, row.prealloc}, 62, 3, 0);
        S().R[3] = 0xFFFFF000;
        Program({hint, hint, far});
        Step(3);
        EXPECT_EQ(S().AE, 0) << "a hint never faults";
        EXPECT_EQ(S().pc, kCode + 12);
        ASSERT_TRUE(Holds(kData));
        EXPECT_EQ(ReadWord(kData), row.word);
        EXPECT_FALSE(IsDirty(kData));
    }
}

TEST_F(CacheTest, BlockTransfersSeeTheCachesAndLeaveNoStaleLines) {
    StartWith(1024, 32, 2);
    ASSERT_TRUE(Write(0x8000, {0xAB, 0xCD}));
    ASSERT_TRUE(Write(0x8040, {0x01}));
    // A read (a hostlink reading a buffer, say) finds the bytes the core stored.
    uint8_t read[2] = {};
    ASSERT_TRUE(core_->ReadBlock(0x8000, 2, read, 0));
    EXPECT_EQ(ByteList(read, read + 2), (ByteList{0xAB, 0xCD}));
    EXPECT_TRUE(Holds(0x8000));
    EXPECT_FALSE(IsDirty(0x8000));
    // A write (input arriving) replaces what the caches held of its bytes.
    const uint8_t input[3] = {7, 8, 9};
    ASSERT_TRUE(core_->WriteBlock(0x803F, 3, input, 0));
    EXPECT_FALSE(Holds(0x8040));
    EXPECT_EQ(ReadWord(0x8040), 0x00000908u);
    EXPECT_EQ(ReadWord(0x803C) >> 24, 7u);
}

TEST_F(CacheTest, AuxiliaryRegisterCommandsReachTheDataCache) {
    StartWith(1024, 32, 2);
    ASSERT_TRUE(Write(0x8000, {0x42}));
    ASSERT_TRUE(core_->AuxRegWrite(aux::DC_FLDL, 0x8000, kAuxAccessInternal));
    EXPECT_EQ(Peek(0x8000, 1), (ByteList{0x42}));
    EXPECT_TRUE(Holds(0x8000));
    ASSERT_TRUE(core_->AuxRegWrite(aux::DC_IVDL, 0x8000, kAuxAccessInternal));
    EXPECT_FALSE(Holds(0x8000));
    // Bit 0 of the control register switches the cache off: stores go to memory.
    ASSERT_TRUE(core_->AuxRegWrite(aux::DC_CTRL, core_->state().auxs[aux::DC_CTRL] | 1, kAuxAccessInternal));
    ASSERT_TRUE(Store(0x8100, 0x01020304));
    EXPECT_EQ(Peek(0x8100, 4), (ByteList{4, 3, 2, 1}));
    EXPECT_FALSE(Holds(0x8100));
    ASSERT_TRUE(
        core_->AuxRegWrite(aux::DC_CTRL, core_->state().auxs[aux::DC_CTRL] & ~1u, kAuxAccessInternal));
    ASSERT_TRUE(Store(0x8100, 0x05060708));
    EXPECT_TRUE(IsDirty(0x8100));
}

} // namespace
} // namespace kestro::sys::cpu
