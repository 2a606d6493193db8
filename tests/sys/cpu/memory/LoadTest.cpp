#include <gtest/gtest.h>

#include <string>

#include "MemoryFixture.h"

namespace kestro::sys::cpu::testing {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

class LoadTest : public MemoryFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Loads T into R at `address` twice: the first misses and refills the read table, the
    // second hits it. Both must give the value of the core's byte order.
    template <typename T, typename R> void CheckLoad(uint32_t address, R little, R big) {
        const R expected = GetParam() ? big : little;
        using Load = impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, T, R>;
        ASSERT_EQ((page_cache_.LookupAligned<kPageCacheRead, T>(address)), nullptr);
        R miss = ~R{0};
        ASSERT_TRUE(Load::template HandleRead<true>(memory(), address, &miss));
        EXPECT_EQ(miss, expected) << "miss";
        ASSERT_NE((page_cache_.LookupAligned<kPageCacheRead, T>(address)), nullptr);
        R hit = ~R{0};
        ASSERT_TRUE(Load::template HandleRead<true>(memory(), address, &hit));
        EXPECT_EQ(hit, expected) << "hit";
        page_cache_.Purge(kPageCacheAll);
    }
};

// Every width and signedness on a little- and a big-endian core, through a miss and a hit.
TEST_P(LoadTest, EveryWidthAndSignThroughMissAndHit) {
    Build(arch::conf::IsaOptions::kFamilyWren, GetParam());
    Poke(0x1000, {0x80, 0x01, 0x22, 0x33});
    Poke(0x2000, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    CheckLoad<uint8_t, uint32_t>(0x1000, 0x80, 0x80);
    CheckLoad<int8_t, uint32_t>(0x1000, 0xFFFFFF80, 0xFFFFFF80);
    CheckLoad<uint8_t, uint32_t>(0x1001, 0x01, 0x01);
    CheckLoad<uint16_t, uint32_t>(0x1000, 0x0180, 0x8001);
    CheckLoad<int16_t, uint32_t>(0x1000, 0x00000180, 0xFFFF8001);
    CheckLoad<int16_t, uint32_t>(0x2000, 0x00002211, 0x00001122);
    CheckLoad<uint32_t, uint32_t>(0x2000, 0x44332211, 0x11223344);
    CheckLoad<uint64_t, uint64_t>(0x2000, 0x8877665544332211ull, 0x1122334455667788ull);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, LoadTest, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "BigEndian" : "LittleEndian");
});

// Device pages are served by the device, never entered as host memory, and a refused read
// records the bus error with the physical address, replacing whatever the record held.
class DeviceLoadTest : public MemoryFixture {
protected:
    static constexpr uint64_t kBase = 0x40000;
    void SetUp() override {
        Build();
        ASSERT_TRUE(blocks_.AddLocalMemoryDevice(kBase, kBase + 0x1FFF, &device_));
        device_.bytes[0x10] = 0x34;
        device_.bytes[0x11] = 0x12;
    }
    FakeDevice device_{kBase};
};

TEST_F(DeviceLoadTest, ReadGoesToTheDeviceAndLeavesADeviceEntry) {
    using Load = impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, uint16_t, uint32_t>;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "miss path" : "device entry");
        uint32_t value = 0xFFFFFFFF;
        ASSERT_TRUE(Load::HandleRead<true>(memory(), kBase + 0x10, &value));
        EXPECT_EQ(value, 0x1234u);
        EXPECT_EQ(device_.last.address, kBase + 0x10);
        EXPECT_EQ(device_.last.size, 2u);
        const PTCEntry& entry = page_cache_.EntryOf<kPageCacheRead>(kBase + 0x10);
        EXPECT_EQ(entry.tag_, page_cache_.TagOf(kBase + 0x10) | PageCache::kKindMemoryDevice);
    }
    EXPECT_EQ(device_.calls, 2u);
}

TEST_F(DeviceLoadTest, RefusedReadRecordsBusErrorOnBothRoutes) {
    using Load = impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, uint32_t, uint32_t>;
    device_.refuse = true;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "miss path" : "device entry");
        if (round == 1) {
            // Enter the page so that the read goes through its device entry.
            device_.refuse = false;
            uint32_t value = 0;
            ASSERT_TRUE(Load::HandleRead<true>(memory(), kBase + 0x1000, &value));
            device_.refuse = true;
        }
        StaleRecord();
        uint32_t value = 0;
        EXPECT_FALSE(Load::HandleRead<true>(memory(), kBase + 0x1008, &value));
        ExpectMemoryError(ExceptionCauseEnum::BusErrorFromDataMemory, kBase + 0x1008);
    }
}

// A page of a direct-access device without host storage is a bus error, for loads and fetches.
TEST_F(MemoryFixture, DirectDevicePageWithoutHostStorageIsABusError) {
    Build();
    StoragelessDevice device;
    mem::BlockData page(0x80000, &device);
    ClaimPage(0x80000, &page);

    StaleRecord();
    uint32_t value = 0;
    EXPECT_EQ(
        (memory().HandleReadPTCMiss<kInstOperation, uint32_t, uint32_t>(0x80010, kCacheModeNormal, &value)),
        kMemoryAccessFailed);
    ExpectMemoryError(ExceptionCauseEnum::BusErrorFromDataMemory, 0x80010);

    StaleRecord();
    uint16_t parcel = 0;
    EXPECT_EQ(memory().HandleFetchPTCMiss(0x80020, &parcel), kMemoryAccessFailed);
    ExpectMemoryError(ExceptionCauseEnum::BusErrorFromInstMemory, 0x80020);
}

// A map refusal and a load that would run past its host page both end with a fresh record.
TEST_F(MemoryFixture, EveryFailedLoadRecordsAFreshException) {
    Build();
    ClaimPage(0x90000);
    StaleRecord();
    uint32_t value = 0;
    EXPECT_EQ(
        (memory().HandleReadPTCMiss<kInstOperation, uint32_t, uint32_t>(0x90004, kCacheModeNormal, &value)),
        kMemoryAccessFailed);
    ExpectMemoryError(ExceptionCauseEnum::DataFromUnpopulatedRegion, 0x90004);

    StaleRecord();
    uint64_t wide = 0;
    EXPECT_EQ((memory().HandleReadPTCMiss<kInstOperation, uint64_t, uint64_t>(kPageSize - 4, kCacheModeNormal,
                                                                              &wide)),
              kMemoryAccessFailed);
    EXPECT_NE(exception_->vector_number, 0x77u);
    EXPECT_EQ(exception_->eret, kPc);
}

// Misaligned accesses by family; the AD flag lets them through with nothing recorded.
TEST_F(MemoryFixture, MisalignedLoadRecordsTheFamilysException) {
    using arch::conf::IsaOptions;
    struct Row {
        const char* name;
        uint32_t family;
        ExceptionVectorEnum vector;
        ExceptionCauseEnum cause;
    };
    const Row rows[] = {
        {"Wren", IsaOptions::kFamilyWren, ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::Zero},
        {"Heron", IsaOptions::kFamilyHeron, ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::Zero},
        {"Plover", IsaOptions::kFamilyPlover, ExceptionVectorEnum::ProtectionViolation,
         ExceptionCauseEnum::MisalignedAccess},
        {"Finch", IsaOptions::kFamilyFinch, ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::Zero},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        page_cache_.Destroy();
        Build(row.family);
        StaleRecord();
        EXPECT_TRUE((memory().IsAddressMisalignedExceptionRaised<kInstOperation, kAlignWord>(0x1002)));
        ExpectRecord(row.vector, row.cause, ExceptionParamEnum::Zero, 0x1002);

        state_->AD = 1;
        exception_->Clear();
        EXPECT_FALSE((memory().IsAddressMisalignedExceptionRaised<kInstOperation, kAlignWord>(0x1002)));
        EXPECT_EQ(exception_->vector_number, 0u);
        state_->AD = 0;
    }
}

// The stack rules with top 0x1000, base 0x2000 and SP 0x1800.
TEST_F(MemoryFixture, StackCheckRulesAndException) {
    Build();
    state_->SC = 1;
    state_->stack_top = 0x1000;
    state_->stack_base = 0x2000;
    state_->R[28] = 0x1800;
    struct Row {
        const char* name;
        uint8_t b, c, a;
        uint32_t address;
        bool violation;
    };
    const Row rows[] = {
        {"through SP below SP", 28, 1, 0, 0x17FC, true},
        {"through SP at SP", 28, 1, 0, 0x1800, false},
        {"through SP at base", 28, 1, 0, 0x2000, true},
        {"other register below SP", 1, 2, 0, 0x17FC, true},
        {"other register below top", 1, 2, 0, 0x0FFC, false},
        {"other register above base", 1, 2, 0, 0x2004, false},
        {"through SP writing SP", 28, 1, 28, 0x17FC, false},
    };
    isa::zorn::Dcode dcode;
    current_dcode_ = &dcode;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        dcode.src1_reg = row.b;
        dcode.src2_reg = row.c;
        dcode.dst1_reg = row.a;
        EXPECT_EQ((memory().IsStackCheckException<kInstOperation, kStackCheckLoad>(row.address)),
                  row.violation);
    }
    // A miss through SP below SP fails in translation with the stack-check record.
    dcode.src1_reg = 28;
    dcode.dst1_reg = 0;
    StaleRecord();
    uint32_t value = 0;
    EXPECT_EQ(
        (memory().HandleReadPTCMiss<kInstOperation, uint32_t, uint32_t>(0x17FC, kCacheModeNormal, &value)),
        kMemoryAccessFailed);
    ExpectRecord(ExceptionVectorEnum::ProtectionViolation, ExceptionCauseEnum::LoadTLBfault,
                 ExceptionParamEnum::StackCheck, 0x17FC);
    // The raiser names the cause by the kind of access.
    memory().RaiseStackCheckException(kStackCheckExchange, 0x1234, kPc);
    ExpectRecord(ExceptionVectorEnum::ProtectionViolation, ExceptionCauseEnum::ExTLBfault,
                 ExceptionParamEnum::StackCheck, 0x1234);
}

TEST(MemoryCodeProtection, SixteenRegionsByTheTopAddressBits) {
    arch::conf::IsaOptions isa;
    isa.family = arch::conf::IsaOptions::kFamilyWren;
    exc::Exception exception(isa);
    auto state = std::make_unique<State>();
    PageCache ptc;
    MemoryBinding binding;
    binding.state = state.get();
    binding.exception = &exception;
    binding.page_cache = &ptc;
    binding.code_protect_enabled = true;
    binding.code_protect_mask = 0x8001;
    MemoryProxy protected_proxy(binding);
    binding.code_protect_enabled = false;
    MemoryProxy open_proxy(binding);
    for (uint32_t address : {0x00000000u, 0x0FFFFFFFu, 0x10000000u, 0xEFFFFFFFu, 0xF0000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(address);
        const bool expected = address < 0x10000000u || address >= 0xF0000000u;
        EXPECT_EQ(protected_proxy.IsCodeProtectionViolated(address), expected);
        EXPECT_FALSE(open_proxy.IsCodeProtectionViolated(address));
    }
}

} // namespace
} // namespace kestro::sys::cpu::testing

namespace kestro::sys::cpu::testing {
namespace {

// A cache model that serves only while it is willing to.
class FakeCacheModel final : public CacheModelInterface {
public:
    bool Read(uint32_t, uint64_t, uint32_t size, void* dest) override {
        if (!serve) {
            return false;
        }
        memcpy(dest, "\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8", size);
        return true;
    }
    bool Fetch(uint32_t, uint64_t, uint16_t*) override { return false; }
    bool Fetch(uint32_t, uint64_t, uint32_t*) override { return false; }
    const uint8_t* FetchPointer(uint32_t, uint64_t) override { return nullptr; }
    bool Write(uint32_t, uint64_t, uint32_t, const void*) override { return false; }
    bool Write(uint32_t, uint64_t, uint32_t, const void*, const void*) override { return false; }
    void WriteBackRange(uint32_t, uint64_t, uint32_t, bool) override {}
    bool serve = true;
};

// Instance 0: a cached load of a cache-model page comes from the model, and from the memory
// behind it when the model cannot supply the line; the read entry keeps the cache-model page.
TEST_F(MemoryFixture, CacheModelPageIsReadThroughTheModelOrBehindIt) {
    Build(arch::conf::IsaOptions::kFamilyWren, false, true);
    ASSERT_EQ(proxy_->instance_kind(), kMemoryWithCacheModel);
    FakeCacheModel cache;
    mem::BlockData cached_page(0x6000, &cache);
    ClaimPage(0x6000, &cached_page);
    using Load = impl::R<kMemoryWithCacheModel, kInstOperation, kCacheModeNormal, uint32_t, uint32_t>;
    uint32_t value = 0;
    ASSERT_TRUE(Load::HandleRead<true>(proxy_->memory_0(), 0x6010, &value));
    EXPECT_EQ(value, 0xC4C3C2C1u);
    EXPECT_EQ(page_cache_.EntryOf<kPageCacheRead>(0x6010).tag_,
              page_cache_.TagOf(0x6010) | PageCache::kKindCacheModel);

    // Behind the cache: the map yields shared memory for the uncached look-up.
    cache.serve = false;
    Poke(0x6010, {0x01, 0x02, 0x03, 0x04});
    map_->claims_uncached = false;
    ASSERT_TRUE(Load::HandleRead<true>(proxy_->memory_0(), 0x6010, &value));
    EXPECT_EQ(value, 0x04030201u);
    EXPECT_EQ(page_cache_.EntryOf<kPageCacheRead>(0x6010).tag_,
              page_cache_.TagOf(0x6010) | PageCache::kKindCacheModel);
}

} // namespace
} // namespace kestro::sys::cpu::testing
