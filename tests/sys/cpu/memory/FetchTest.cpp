#include <gtest/gtest.h>

#include "MemoryFixture.h"

namespace kestro::sys::cpu::testing {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

using FetchTest = MemoryFixture;

// A fetch from a written page drops the write entry of that page, marks the page fetched and
// enters it in the fetch table.
TEST_F(FetchTest, FetchMarksItsPageFetchedAndDropsItsWriteEntry) {
    Build();
    Poke(0x3000, {0x11, 0x22, 0x33, 0x44});
    mem::BlockData* page = shared_.GetBlockData(0x3000);
    page->access_state = mem::BlockData::kAccessWritten;
    page_cache_.ReplaceEntry<kPageCacheWrite>(0x3000, 0x3000, page->kind, page->backing.host);
    // Another virtual page's write entry stays.
    mem::BlockData* other = shared_.GetBlockData(0x5000);
    page_cache_.ReplaceEntry<kPageCacheWrite>(0x5000, 0x5000, other->kind, other->backing.host);

    uint8_t bytes[4] = {};
    FetchWord word{0x3000, bytes};
    EXPECT_EQ(memory().HandleFetchPTCMiss(kFetchFirst, &word), kMemoryAccessDoneCacheable);
    EXPECT_EQ(page->access_state, mem::BlockData::kAccessFetched);
    EXPECT_FALSE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheWrite>(0x3000)));
    EXPECT_TRUE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheWrite>(0x5000)));
    EXPECT_EQ((page_cache_.LookupUnaligned<kPageCacheFetch, uint32_t>(0x3000)), page->backing.host);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[3], 0x44);
    EXPECT_EQ(word.flags, 0u);
}

// A word at the last two bytes of a page comes from two pages, both entered in the fetch
// table; the side-effect-free fetch assembles the same instruction in either byte order.
TEST_F(FetchTest, StraddlingWordIsFetchedFromTwoPages) {
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big endian" : "little endian");
        page_cache_.Destroy();
        Build(arch::conf::IsaOptions::kFamilyWren, big_endian);
        Poke(0x1FFE, {0x11, 0x22, 0x33, 0x44});
        uint8_t bytes[4] = {};
        FetchWord word{0x1FFE, bytes};
        EXPECT_EQ(memory().HandleFetchPTCMiss(kFetchFirst, &word), kMemoryAccessDoneCacheable);
        EXPECT_EQ(memcmp(bytes, "\x11\x22\x33\x44", 4), 0);
        EXPECT_EQ(word.failing_part, 0u);
        EXPECT_TRUE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheFetch>(0x1FFE)));
        EXPECT_TRUE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheFetch>(0x2000)));
        EXPECT_EQ(shared_.GetBlockData(0x2000)->access_state, mem::BlockData::kAccessFetched);

        uint32_t instruction = 0;
        uint32_t failing = 0;
        EXPECT_EQ(memory().Fetch32(0x1FFE, 0x1FFE, &instruction, &failing), 0u);
        EXPECT_EQ(instruction, big_endian ? 0x11223344u : 0x22114433u);
        // The same word from a fresh table, through the trace path for both parcels.
        page_cache_.Purge(kPageCacheAll);
        instruction = 0;
        EXPECT_EQ(memory().Fetch32(0x1FFE, 0x1FFE, &instruction, &failing), 0u);
        EXPECT_EQ(instruction, big_endian ? 0x11223344u : 0x22114433u);
        uint16_t parcel = 0;
        EXPECT_EQ(memory().Fetch16(0x2000, &parcel), kMemoryAccessDoneCacheable);
        EXPECT_EQ(parcel, big_endian ? 0x3344 : 0x4433);
    }
}

// The second parcel of a straddling word fails alone: part 2 counts, with its own exception.
TEST_F(FetchTest, StraddlingWordWhoseSecondPageIsRefused) {
    Build();
    ClaimPage(0x2000);
    StaleRecord();
    uint8_t bytes[4] = {};
    FetchWord word{0x1FFE, bytes};
    EXPECT_EQ(memory().HandleFetchPTCMiss(kFetchFirst, &word), kMemoryAccessFailed);
    EXPECT_EQ(word.flags, FetchWord::kPart2Failed);
    EXPECT_EQ(word.failing_part, 2u);
    EXPECT_EQ(word.exception1, 0u);
    EXPECT_EQ(word.exception2, exception_->GetEcrEncoding(ExceptionVectorEnum::MemoryError,
                                                          ExceptionCauseEnum::DataFromUnpopulatedRegion,
                                                          ExceptionParamEnum::Zero));
    ExpectMemoryError(ExceptionCauseEnum::DataFromUnpopulatedRegion, 0x2000);
}

// A device whose fetch fails gives the instruction bus error with the physical address.
TEST_F(FetchTest, RefusedDeviceFetchRecordsInstructionBusError) {
    Build();
    FakeDevice device(0x40000);
    ASSERT_TRUE(blocks_.AddLocalMemoryDevice(0x40000, 0x40FFF, &device));
    device.refuse = true;
    StaleRecord();
    uint8_t bytes[4] = {};
    FetchWord word{0x40010, bytes};
    EXPECT_EQ(memory().HandleFetchPTCMiss(kFetchFirst, &word), kMemoryAccessFailed);
    EXPECT_EQ(word.failing_part, 1u);
    ExpectMemoryError(ExceptionCauseEnum::BusErrorFromInstMemory, 0x40010);
    EXPECT_EQ(word.exception1, exception_->GetEcrEncoding(ExceptionVectorEnum::MemoryError,
                                                          ExceptionCauseEnum::BusErrorFromInstMemory,
                                                          ExceptionParamEnum::Zero));
}

// Tracing and disassembly read code while an exception may be pending: whatever their read
// meets, the record stays as it was, and nothing is marked or refilled.
TEST_F(FetchTest, SideEffectFreeFetchLeavesThePendingExceptionAlone) {
    Build();
    FakeDevice device(0x40000);
    ASSERT_TRUE(blocks_.AddLocalMemoryDevice(0x40000, 0x40FFF, &device));
    device.refuse = true;
    ClaimPage(0x90000);
    Poke(0x3000, {0x11, 0x22});
    struct Row {
        const char* name;
        uint32_t address;
        bool encrypted;
        bool succeeds;
    };
    // The encrypted fetch reads granule by granule and answers 0 whatever a granule met.
    const Row rows[] = {{"host page", 0x3000, false, true},
                        {"refused by the map", 0x90000, false, false},
                        {"failing device", 0x40000, false, false},
                        {"encrypted host page", 0x3000, true, true},
                        {"encrypted, refused by the map", 0x90000, true, false},
                        {"encrypted, failing device", 0x40000, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        memory().SetIsCryptEnabled(row.encrypted, false);
        StaleRecord();
        uint16_t parcel = 0;
        const uint32_t answer = memory().HandleFetchTracePTCMiss(row.address, row.address, &parcel);
        EXPECT_EQ(answer == 0, row.succeeds);
        if (row.address == 0x3000) {
            EXPECT_EQ(parcel, 0x2211u); // a core without a crypt unit transforms nothing
        }
        EXPECT_EQ(exception_->vector_number, 0x77u);
        EXPECT_EQ(exception_->cause_number, 0x77u);
        EXPECT_EQ(exception_->param_number, 0x77u);
        EXPECT_EQ(exception_->efa, 0x77777777u);
        EXPECT_EQ(exception_->eret, 0x77777777u);
        EXPECT_FALSE(PageCache::IsValid(page_cache_.EntryOf<kPageCacheFetch>(row.address)));
    }
    EXPECT_EQ(device.last.agent_id, 42u);
    EXPECT_EQ(device.last.flags, 0x2u);
    EXPECT_EQ(shared_.GetBlockData(0x3000)->access_state, mem::BlockData::kAccessNone);
    memory().SetIsCryptEnabled(false, false);
    // Another physical address than the translation gives is answered 1.
    uint16_t parcel = 0;
    EXPECT_EQ(memory().HandleFetchTracePTCMiss(0x3000, 0x7000, &parcel), 1u);
}

} // namespace
} // namespace kestro::sys::cpu::testing
