#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "isa/zorn/DcodeCache.h"
#include "sys/cpu/memory/MemoryFixture.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu::testing {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

// The memory paths with the core's decoded-instruction cache and the system's page locks.
class StoreFixture : public MemoryFixture {
protected:
    void BuildCore(bool big_endian = false) {
        Build(arch::conf::IsaOptions::kFamilyWren, big_endian);
        port_->SetDcodeCache(&dcode_);
        port_->SetPageLock(&locks_);
    }
    std::vector<uint8_t> Peek(uint64_t paddr, size_t size) {
        std::vector<uint8_t> bytes(size);
        shared_.Read(paddr, bytes.data(), size);
        return bytes;
    }
    template <typename T> bool Store(uint32_t address, T value) {
        return impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal,
                       T>::template HandleWrite<true>(memory(), address, value);
    }
    bool WriteEntryIsHost(uint32_t address) {
        return page_cache_.EntryOf<kPageCacheWrite>(address).tag_ == page_cache_.TagOf(address);
    }

    isa::zorn::DcodeCache dcode_{256};
    sys::PageLock locks_{2, kPageLog2, true};
};

// Every width in both byte orders, first through the miss path (which enters the page into the
// write table) and then through the write-table hit; both leave the same bytes in memory.
struct StoreCase {
    const char* name;
    uint32_t size;
    bool big_endian;
    uint64_t value;
    std::vector<uint8_t> bytes;
};

class StoreWidths : public StoreFixture, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreWidths, MissThenHitStoreTheValueInTargetOrder) {
    const StoreCase& c = GetParam();
    BuildCore(c.big_endian);
    auto store = [&](uint32_t address, uint64_t value) {
        switch (c.size) {
        case 1:
            return Store<uint8_t>(address, static_cast<uint8_t>(value));
        case 2:
            return Store<uint16_t>(address, static_cast<uint16_t>(value));
        case 4:
            return Store<uint32_t>(address, static_cast<uint32_t>(value));
        default:
            return Store<uint64_t>(address, value);
        }
    };
    constexpr uint32_t kMissAddress = 0x5008;
    constexpr uint32_t kHitAddress = 0x5010;
    ASSERT_FALSE(WriteEntryIsHost(kMissAddress));
    ASSERT_TRUE(store(kMissAddress, c.value));
    EXPECT_EQ(Peek(kMissAddress, c.size), c.bytes);
    ASSERT_TRUE(WriteEntryIsHost(kMissAddress));
    EXPECT_EQ(shared_.GetBlockData(kMissAddress)->access_state, mem::BlockData::kAccessWritten);

    ASSERT_TRUE(store(kHitAddress, c.value));
    EXPECT_EQ(Peek(kHitAddress, c.size), c.bytes);
    // Neighbouring bytes stay as they were.
    EXPECT_EQ(Peek(kHitAddress + c.size, 1), std::vector<uint8_t>{0});
}

INSTANTIATE_TEST_SUITE_P(
    AllWidths, StoreWidths,
    ::testing::Values(StoreCase{"Byte", 1, false, 0xA5, {0xA5}}, StoreCase{"ByteBig", 1, true, 0xA5, {0xA5}},
                      StoreCase{"Half", 2, false, 0x1234, {0x34, 0x12}},
                      StoreCase{"HalfBig", 2, true, 0x1234, {0x12, 0x34}},
                      StoreCase{"Word", 4, false, 0x11223344, {0x44, 0x33, 0x22, 0x11}},
                      StoreCase{"WordBig", 4, true, 0x11223344, {0x11, 0x22, 0x33, 0x44}},
                      StoreCase{"Double", 8, false, 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}},
                      StoreCase{"DoubleBig", 8, true, 0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

// A store to a page that code was fetched from drops the page's fetch entry and its decoded
// instructions in both mode halves, leaves other pages' decoded instructions alone, and marks
// the page written; the next fetch marks it fetched again and drops the write entry, so the
// following store comes back to the miss path.
TEST_F(StoreFixture, StoreToFetchedPageDropsFetchEntryAndDecodedInstructions) {
    BuildCore();
    constexpr uint32_t kCode = 0x3000;
    constexpr uint32_t kOther = 0x7000;
    uint32_t word = 0;
    ASSERT_NE((memory().HandleFetchPTCMiss<kFetchFirst, uint32_t>(kCode, &word)), kMemoryAccessFailed);
    ASSERT_EQ(page_cache_.EntryOf<kPageCacheFetch>(kCode).tag_, page_cache_.TagOf(kCode));
    ASSERT_EQ(shared_.GetBlockData(kCode)->access_state, mem::BlockData::kAccessFetched);
    for (uint32_t mode : {isa::zorn::DcodeCache::kKernelMode, isa::zorn::DcodeCache::kUserMode}) {
        dcode_.SelectMode(mode);
        dcode_.Lookup(kCode);
        dcode_.Lookup(kCode + 0x40);
        dcode_.Lookup(kOther);
    }
    dcode_.SelectMode(isa::zorn::DcodeCache::kKernelMode);

    ASSERT_TRUE(Store<uint32_t>(kCode + 0x40, 0xCAFEF00D));
    EXPECT_EQ(page_cache_.EntryOf<kPageCacheFetch>(kCode).tag_, PageCache::kInvalidTag);
    for (uint32_t mode : {isa::zorn::DcodeCache::kKernelMode, isa::zorn::DcodeCache::kUserMode}) {
        dcode_.SelectMode(mode);
        EXPECT_FALSE(dcode_.Lookup(kCode + 0x40).hit) << "mode " << mode;
        EXPECT_FALSE(dcode_.Lookup(kCode).hit) << "mode " << mode;
        EXPECT_TRUE(dcode_.Lookup(kOther).hit) << "mode " << mode;
    }
    EXPECT_EQ(shared_.GetBlockData(kCode)->access_state, mem::BlockData::kAccessWritten);
    ASSERT_TRUE(WriteEntryIsHost(kCode));

    // The new bytes are what the next fetch sees, and it takes the write entry away again.
    ASSERT_NE((memory().HandleFetchPTCMiss<kFetchFirst, uint32_t>(kCode + 0x40, &word)), kMemoryAccessFailed);
    uint32_t expected = 0xCAFEF00D;
    EXPECT_EQ(memcmp(&word, &expected, 4), 0);
    EXPECT_EQ(shared_.GetBlockData(kCode)->access_state, mem::BlockData::kAccessFetched);
    EXPECT_FALSE(WriteEntryIsHost(kCode));
}

// A live reservation on the page: a store that hits it clears it and may cache the page; one
// that misses it leaves it and keeps the page out of the write table, so that later stores
// still meet the reservation.
struct ReservationCase {
    const char* name;
    uint64_t reserved;
    uint32_t store_at;
    bool cleared;
    bool cached;
};

class StoreReservations : public StoreFixture, public ::testing::WithParamInterface<ReservationCase> {};

TEST_P(StoreReservations, StoreClearsOnlyTheReservationItHits) {
    const ReservationCase& c = GetParam();
    BuildCore();
    *locks_.reservation(1) = c.reserved | sys::PageLock::kLockFlag;
    *locks_.reservation_size(1) = 4;
    ASSERT_TRUE(Store<uint32_t>(c.store_at, 0x55667788));
    EXPECT_EQ((*locks_.reservation(1) & sys::PageLock::kLockFlag) == 0, c.cleared);
    EXPECT_EQ(WriteEntryIsHost(c.store_at), c.cached);
    EXPECT_EQ(shared_.GetBlockData(c.store_at)->access_state,
              c.cached ? mem::BlockData::kAccessWritten : mem::BlockData::kAccessNone);
}

INSTANTIATE_TEST_SUITE_P(Reservations, StoreReservations,
                         ::testing::Values(ReservationCase{"HitsReservedWord", 0x6100, 0x6100, true, true},
                                           ReservationCase{"OtherWordSamePage", 0x6100, 0x6200, false, false},
                                           ReservationCase{"OtherPage", 0x9100, 0x6200, false, true}),
                         [](const ::testing::TestParamInfo<ReservationCase>& info) {
                             return info.param.name;
                         });

// A store whose write entry is a device entry goes to the device without translation; a
// core-internal one checks the stack region, a refused write is a bus error at the device
// address, and a masked write without the write switch leaves the device untouched.
TEST_F(StoreFixture, DeviceEntryStoresGoStraightToTheDevice) {
    BuildCore();
    FakeDevice device(0x10000);
    mem::BlockData page(0x10000, &device);
    // A device entry under a virtual page that the direct map would translate elsewhere.
    page_cache_.ReplaceEntry<kPageCacheWrite>(0x8000, 0x10000, mem::BlockData::kMemoryDevice,
                                              reinterpret_cast<uint8_t*>(&page));

    ASSERT_NE((memory().HandleWritePTCMiss<kInstOperation, uint32_t>(0x8010, kCacheModeNormal, 0xA1B2C3D4u)),
              kMemoryAccessFailed);
    EXPECT_EQ(device.last_write.address, 0x10010u);
    uint32_t stored;
    memcpy(&stored, device.bytes + 0x10, 4);
    EXPECT_EQ(stored, 0xA1B2C3D4u);
    EXPECT_EQ(Peek(0x8010, 4), (std::vector<uint8_t>{0, 0, 0, 0}));

    // Core-internal pushes: the stack region is [stack_top, stack_base).
    state_->SC = 1;
    state_->stack_top = 0x8100;
    state_->stack_base = 0x8200;
    EXPECT_NE((memory().HandleWritePTCMiss<kInternalOperation, uint32_t>(0x8100, kCacheModeNormal, 1u)),
              kMemoryAccessFailed);
    const uint32_t writes = device.writes;
    StaleRecord();
    EXPECT_EQ((memory().HandleWritePTCMiss<kInternalOperation, uint32_t>(0x8200, kCacheModeNormal, 1u)),
              kMemoryAccessFailed);
    ExpectRecord(ExceptionVectorEnum::ProtectionViolation, ExceptionCauseEnum::StoreTLBfault,
                 ExceptionParamEnum::StackCheck, 0x8200);
    EXPECT_EQ(device.writes, writes);
    state_->SC = 0;

    const Memory<kMemoryWithoutCacheModel>::Container<uint32_t> data{0xFFFFFFFF, 0xFFFFFFFF};
    MemoryContext no_write = MemoryContext::Plain();
    no_write.flags &= ~MemoryContext::kPerformWrite;
    EXPECT_EQ(
        (memory().HandleWritePTCMiss<kInstOperation, uint32_t>(0x8010, kCacheModeNormal, &data, no_write)),
        kMemoryAccessDoneCacheable);
    EXPECT_EQ(device.writes, writes);

    device.refuse = true;
    StaleRecord();
    EXPECT_EQ((memory().HandleWritePTCMiss<kInstOperation, uint16_t>(0x8020, kCacheModeNormal, uint16_t{1})),
              kMemoryAccessFailed);
    ExpectMemoryError(ExceptionCauseEnum::BusErrorFromDataMemory, 0x10020);
}

// Masked container stores change exactly the bytes under the mask, in host memory and on a
// device reached through the miss path; without the translate switch physical equals virtual
// and nothing enters the write table.
TEST_F(StoreFixture, MaskedStoresChangeOnlyTheMaskedBytes) {
    BuildCore();
    Poke(0x4000, {0x10, 0x11, 0x12, 0x13});
    const Memory<kMemoryWithoutCacheModel>::Container<uint32_t> data{0xA4A3A2A1, 0xFF00FF00};
    MemoryContext context;
    context.flags = MemoryContext::kTranslate | MemoryContext::kPerformWrite;
    EXPECT_EQ(
        (memory().HandleWritePTCMiss<kInternalOperation, uint32_t>(0x4000, kCacheModeNormal, &data, context)),
        kMemoryAccessDoneCacheable);
    EXPECT_EQ(Peek(0x4000, 4), (std::vector<uint8_t>{0x10, 0xA2, 0x12, 0xA4}));
    EXPECT_TRUE(WriteEntryIsHost(0x4000));

    context.flags = MemoryContext::kPerformWrite;
    EXPECT_EQ(
        (memory().HandleWritePTCMiss<kInstOperation, uint32_t>(0x4100, kCacheModeNormal, &data, context)),
        kMemoryAccessDone);
    EXPECT_EQ(Peek(0x4100, 4), (std::vector<uint8_t>{0x00, 0xA2, 0x00, 0xA4}));

    FakeDevice device(0xA000);
    memset(device.bytes, 0x5A, 8);
    ASSERT_TRUE(blocks_.AddLocalMemoryDevice(0xA000, 0xAFFF, &device));
    context.flags = MemoryContext::kTranslate | MemoryContext::kPerformWrite;
    EXPECT_NE(
        (memory().HandleWritePTCMiss<kInstOperation, uint32_t>(0xA004, kCacheModeNormal, &data, context)),
        kMemoryAccessFailed);
    EXPECT_EQ(device.last_masked.bits, 32u);
    EXPECT_EQ(device.last_masked.mask, 0xFF00FF00u);
    EXPECT_EQ(std::vector<uint8_t>(device.bytes + 4, device.bytes + 8),
              (std::vector<uint8_t>{0x5A, 0xA2, 0x5A, 0xA4}));
}

} // namespace
} // namespace kestro::sys::cpu::testing
