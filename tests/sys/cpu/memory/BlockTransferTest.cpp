#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "isa/zorn/DcodeCache.h"
#include "sys/cpu/memory/MemoryFixture.h"

namespace kestro::sys::cpu::testing {
namespace {

using exc::ExceptionCauseEnum;

class BlockTransferFixture : public MemoryFixture {
protected:
    void SetUp() override {
        Build();
        port_->SetDcodeCache(&dcode_);
    }
    static std::vector<uint8_t> Pattern(size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        }
        return bytes;
    }
    isa::zorn::DcodeCache dcode_{256};
};

// Runs that start and end inside pages, end exactly at a page end, or are empty all arrive
// byte-exact and leave the neighbouring bytes alone.
struct BlockCase {
    const char* name;
    uint32_t address;
    uint32_t length;
};

class BlockRoundTrip : public BlockTransferFixture, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockRoundTrip, WrittenBytesReadBackExactly) {
    const BlockCase& c = GetParam();
    const std::vector<uint8_t> source = Pattern(c.length);
    ASSERT_TRUE(memory().WriteBlock(c.address, c.length, source.data()));
    std::vector<uint8_t> back(c.length + 2, 0xEE);
    ASSERT_TRUE(memory().ReadBlock(c.address, c.length, back.data() + 1));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.end() - 1), source);
    EXPECT_EQ(back.front(), 0xEE);
    EXPECT_EQ(back.back(), 0xEE);
    // The bytes are where the addresses say, not merely consistent between the two paths.
    std::vector<uint8_t> physical(c.length);
    shared_.Read(c.address, physical.data(), c.length);
    EXPECT_EQ(physical, source);
    uint8_t before = 0xEE;
    uint8_t after = 0xEE;
    shared_.Read(c.address - 1, &before, 1);
    shared_.Read(c.address + c.length, &after, 1);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, BlockRoundTrip,
                         ::testing::Values(BlockCase{"TwentyKiBAcrossPages", 0x10F13, 20 * 1024},
                                           BlockCase{"EndsAtPageEnd", 0x20F00, 0x100},
                                           BlockCase{"OneByteIntoNextPage", 0x20F00, 0x101},
                                           BlockCase{"WholePages", 0x30000, 3 * 0x1000},
                                           BlockCase{"Empty", 0x40010, 0}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// Three pages whose middle one is a refusing device: the first page's bytes arrive, the
// failure names the middle page's physical address, and the buffer points at its part.
TEST_F(BlockTransferFixture, RefusingDeviceInTheMiddleFailsAndNamesItsPage) {
    Poke(0x2800, std::vector<uint8_t>(0x800, 0x11));
    Poke(0x4000, std::vector<uint8_t>(0x800, 0x33));
    FakeDevice device(0x3000);
    device.refuse = true;
    ASSERT_TRUE(blocks_.AddLocalMemoryDevice(0x3000, 0x3FFF, &device));

    std::vector<uint8_t> buffer(0x2000, 0xEE);
    BlockAccess access;
    access.buffer = buffer.data();
    StaleRecord();
    EXPECT_FALSE(memory().ReadBlock(0x2800, 0x2000, &access));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 0x800),
              std::vector<uint8_t>(0x800, 0x11));
    EXPECT_EQ(buffer[0x800], 0xEE);
    EXPECT_EQ(device.last.address, 0x3000u);
    EXPECT_EQ(device.last.size, kPageSize);
    ExpectMemoryError(ExceptionCauseEnum::BusErrorFromDataMemory, 0x3000);
    EXPECT_EQ(access.buffer, buffer.data() + 0x800 + kPageSize);
    EXPECT_EQ(access.block_data->address, 0x3000u);

    // A debug transfer names its requester to the device.
    device.refuse = false;
    memset(device.bytes, 0x22, 16);
    uint8_t word[4] = {};
    ASSERT_TRUE(memory().ReadBlock(0x3004, 4, word, 0x2a));
    EXPECT_EQ(device.last.flags, kestro::mem::Transaction<kestro::mem::DefaultTransaction>::kAgentValid);
    EXPECT_EQ(device.last.agent_id, 0x2au);
}

// A block write into a page that code was fetched from drops the page's decoded instructions and
// fetch entry, as a store does; a page without fetched code keeps its fetch entry.
TEST_F(BlockTransferFixture, BlockWriteIntoFetchedPageDropsItsCode) {
    uint32_t word = 0;
    ASSERT_NE((memory().HandleFetchPTCMiss<kFetchFirst, uint32_t>(0x6000, &word)), kMemoryAccessFailed);
    ASSERT_NE((memory().HandleFetchPTCMiss<kFetchFirst, uint32_t>(0x8000, &word)), kMemoryAccessFailed);
    shared_.GetBlockData(0x8000)->access_state = mem::BlockData::kAccessNone;
    dcode_.Lookup(0x6010);

    const std::vector<uint8_t> code = Pattern(8);
    ASSERT_TRUE(memory().WriteBlock(0x6010, 8, code.data()));
    ASSERT_TRUE(memory().WriteBlock(0x8010, 8, code.data()));
    EXPECT_EQ(page_cache_.EntryOf<kPageCacheFetch>(0x6000).tag_, PageCache::kInvalidTag);
    EXPECT_FALSE(dcode_.Lookup(0x6010).hit);
    EXPECT_EQ(shared_.GetBlockData(0x6000)->access_state, mem::BlockData::kAccessNone);
    EXPECT_EQ(page_cache_.EntryOf<kPageCacheFetch>(0x8000).tag_, page_cache_.TagOf(0x8000));
}

} // namespace
} // namespace kestro::sys::cpu::testing
