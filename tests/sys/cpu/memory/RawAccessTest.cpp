/*
 * Drives the raw unaligned write and read handlers directly and checks what they leave behind:
 * bytes in shared memory, access marks on blocks, page-cache entries and the recorded exception.
 * Each test calls Build first, then sets up locks, claimed pages or fetched code, and only then
 * makes the access. A value that crosses a page end is split between two blocks, and a refusal of
 * the second must leave the first unwritten.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sys/cpu/memory/MemoryFixture.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu::testing {
namespace {

using exc::ExceptionCauseEnum;

class RawFixture : public MemoryFixture {
protected:
    // Reads shared_ directly, without the handlers under test, so a write and a read that err the
    // same way cannot hide each other. The tests pass the access address as paddr, which relies on
    // both being equal for these pages.
    std::vector<uint8_t> Peek(uint64_t paddr, size_t size) {
        std::vector<uint8_t> bytes(size);
        shared_.Read(paddr, bytes.data(), size);
        return bytes;
    }
    // Has to be the start of a page, because the tests find page ends by adding kPageSize to it.
    static constexpr uint32_t kBase = 0x30000;
};

// Raw writes and reads of every width at the end of a block, in memory order.
struct RawCase {
    const char* name;
    uint32_t size;
    uint32_t before; // bytes in the lower block
};

class RawRoundTrip : public RawFixture, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRoundTrip, WriteThenReadAcrossTheBlockEnd) {
    const RawCase& c = GetParam();
    Build();
    const uint32_t address = kBase + kPageSize - c.before;
    // Keeps the low size bytes: size 2 gives the mask 0xFFFF and the value 0xC3D4. The shift is
    // done in 64 bits because size 4 shifts by 32, which is undefined for a 32-bit operand.
    const uint32_t value = 0xA1B2C3D4u & static_cast<uint32_t>((uint64_t{1} << (8 * c.size)) - 1);
    Memory<kMemoryWithoutCacheModel>& m = memory();
    MemoryAccessOutcome written = kMemoryAccessFailed;
    // The width is a template argument of the handler, so the run-time size has to select an
    // instantiation.
    switch (c.size) {
    case 1:
        written = m.HandleUnalignedWriteRawPTCMiss<uint8_t>(address, static_cast<uint8_t>(value));
        break;
    case 2:
        written = m.HandleUnalignedWriteRawPTCMiss<uint16_t>(address, static_cast<uint16_t>(value));
        break;
    default:
        written = m.HandleUnalignedWriteRawPTCMiss<uint32_t>(address, value);
        break;
    }
    ASSERT_NE(written, kMemoryAccessFailed);
    std::vector<uint8_t> expected(c.size);
    // Lowest byte first: Half expects 0xD4 as the last byte of the lower block and 0xC3 as the
    // first of the next.
    for (uint32_t i = 0; i < c.size; ++i) {
        expected[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    EXPECT_EQ(Peek(address, c.size), expected);

    uint32_t read = 0xFFFFFFFF; // zero-extended over whatever it held
    switch (c.size) {
    case 1:
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // template comma.
        ASSERT_NE((m.HandleUnalignedReadRawPTCMiss<uint8_t, uint32_t>(address, &read)), kMemoryAccessFailed);
        break;
    case 2:
        ASSERT_NE((m.HandleUnalignedReadRawPTCMiss<uint16_t, uint32_t>(address, &read)), kMemoryAccessFailed);
        break;
    default:
        ASSERT_NE((m.HandleUnalignedReadRawPTCMiss<uint32_t, uint32_t>(address, &read)), kMemoryAccessFailed);
        break;
    }
    // For Byte this is 0xD4; had the upper bytes survived, it would be 0xFFFFFFD4.
    EXPECT_EQ(read, value);
}

// Byte and WordInside do not cross: the first fills the last byte of the block, the second ends
// four bytes before its end.
INSTANTIATE_TEST_SUITE_P(Memory, RawRoundTrip,
                         ::testing::Values(RawCase{"Byte", 1, 1}, RawCase{"Half", 2, 1},
                                           RawCase{"Word1", 4, 1}, RawCase{"Word2", 4, 2},
                                           RawCase{"Word3", 4, 3}, RawCase{"WordInside", 4, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RawFixture, SplitWriteMarksBothBlocksWrittenAndLeavesReservations) {
    Build();
    sys::PageLock locks(2, kPageLog2, true);
    port_->SetPageLock(&locks);
    // Another core's reservation on the written word: raw writes do not look at reservations.
    *locks.reservation(1) = (kBase + kPageSize) | sys::PageLock::kLockFlag;
    *locks.reservation_size(1) = 4;
    // The bytes 0x22 and 0x11 land on the reserved word, so the write really overlaps the
    // reservation that must survive.
    ASSERT_NE(memory().HandleUnalignedWriteRawPTCMiss<uint32_t>(kBase + kPageSize - 2, 0x11223344u),
              kMemoryAccessFailed);
    EXPECT_EQ(*locks.reservation(1) & sys::PageLock::kLockFlag, 1u);
    EXPECT_EQ(shared_.GetBlockData(kBase)->access_state, mem::BlockData::kAccessWritten);
    EXPECT_EQ(shared_.GetBlockData(kBase + kPageSize)->access_state, mem::BlockData::kAccessWritten);

    // Inside one block nothing is refilled and the mark stays.
    shared_.GetBlockData(kBase + 2 * kPageSize)->access_state = mem::BlockData::kAccessFetched;
    // The mark was set by hand to a value other than written, so marking the page again would
    // show.
    ASSERT_NE(memory().HandleUnalignedWriteRawPTCMiss<uint32_t>(kBase + 2 * kPageSize + 8, 1u),
              kMemoryAccessFailed);
    EXPECT_EQ(shared_.GetBlockData(kBase + 2 * kPageSize)->access_state, mem::BlockData::kAccessFetched);
    EXPECT_FALSE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheWrite>(kBase + 2 * kPageSize)));
}

// A raw write into a page that code was fetched from drops the page's fetch entry, keeps the
// page out of the write table and leaves its fetched mark, inside one page and across pages.
TEST_F(RawFixture, RawWriteIntoFetchedPageKeepsCodeCoherent) {
    Build();
    const uint32_t code = kBase + kPageSize;
    mem::BlockData* page = shared_.GetBlockData(code);
    // Run before each write because the previous one dropped the fetch entry. A failed ASSERT
    // leaves only this lambda, not the test.
    const auto fetch = [&] {
        uint8_t bytes[4] = {};
        FetchWord word{code + 0x10, bytes};
        ASSERT_EQ(memory().HandleFetchPTCMiss(kFetchFirst, &word), kMemoryAccessDoneCacheable);
        ASSERT_EQ(page->access_state, mem::BlockData::kAccessFetched);
        ASSERT_TRUE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheFetch>(code)));
    };
    // Without a write entry a later store has to take the miss path, where it still finds the
    // fetched mark.
    const auto expect_coherent = [&] {
        EXPECT_FALSE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheFetch>(code)));
        EXPECT_FALSE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheWrite>(code)));
        EXPECT_EQ(page->access_state, mem::BlockData::kAccessFetched);
    };

    fetch();
    ASSERT_NE(memory().HandleUnalignedWriteRawPTCMiss<uint32_t>(code + 0x10, 0x11223344u),
              kMemoryAccessFailed);
    EXPECT_EQ(Peek(code + 0x10, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    expect_coherent();

    // The fetched page is the second of a split write; the first is an ordinary written page.
    fetch();
    ASSERT_NE(memory().HandleUnalignedWriteRawPTCMiss<uint32_t>(code - 2, 0x55667788u), kMemoryAccessFailed);
    EXPECT_EQ(Peek(code - 2, 4), (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55}));
    expect_coherent();
    EXPECT_EQ(shared_.GetBlockData(kBase)->access_state, mem::BlockData::kAccessWritten);

    // A store after the raw write still meets the detection, which then clears the mark.
    using Store = impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, uint32_t>;
    // Restores the fetch entry; otherwise the check after the store would pass without the store
    // dropping anything.
    fetch();
    ASSERT_TRUE(Store::HandleWrite<true>(memory(), code + 0x20, 0x1u));
    EXPECT_FALSE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheFetch>(code)));
    EXPECT_NE(page->access_state, mem::BlockData::kAccessFetched);
}

TEST_F(RawFixture, SplitWriteWhoseSecondBlockIsRefusedWritesNothing) {
    Build();
    const uint32_t second = kBase + kPageSize;
    // Claimed without a block, the page is refused by the map.
    ClaimPage(second);
    Poke(second - 2, {0xAA, 0xBB});
    StaleRecord();
    EXPECT_EQ(memory().HandleUnalignedWriteRawPTCMiss<uint32_t>(second - 2, 0x11223344u),
              kMemoryAccessFailed);
    EXPECT_EQ(Peek(second - 2, 2), (std::vector<uint8_t>{0xAA, 0xBB}));
    // The fault address is the start of the refused page, not the address of the access two bytes
    // below it.
    ExpectMemoryError(ExceptionCauseEnum::DataFromUnpopulatedRegion, second);
}

TEST_F(RawFixture, DeviceRefusingARawWriteIsABusError) {
    Build();
    const uint32_t page = kBase + kPageSize;
    FakeDevice device(page);
    mem::BlockData block(page, &device);
    ClaimPage(page, &block);
    device.refuse = true;
    StaleRecord();
    EXPECT_EQ(memory().HandleUnalignedWriteRawPTCMiss<uint32_t>(page + 4, 0x5u), kMemoryAccessFailed);
    ExpectMemoryError(ExceptionCauseEnum::BusErrorFromDataMemory, page + 4);
    // The same write must succeed once the device accepts it, so the earlier refusal may leave
    // nothing that blocks a retry.
    device.refuse = false;
    ASSERT_NE(memory().HandleUnalignedWriteRawPTCMiss<uint32_t>(page + 4, 0x5u), kMemoryAccessFailed);
    EXPECT_EQ(device.bytes[4], 5);
}

} // namespace
} // namespace kestro::sys::cpu::testing
