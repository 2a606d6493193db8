#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sys/mem/Memory.h"

namespace shared_memory_test {
namespace {

using kestro::sys::mem::BlockData;
using kestro::sys::mem::Memory;
using Plain = kestro::mem::Transaction<kestro::mem::DefaultTransaction>;
using Masked = kestro::mem::Transaction<kestro::mem::TransformTransaction>;

// Blocks appear on first touch, zero-filled (or with the fill value), and keep their
// descriptor: a core may hold its pointers for the rest of the run.
TEST(SharedMemoryTest, BlocksAreCreatedOnFirstTouchAndKeptInPlace) {
    struct Row {
        uint8_t fill;
        uint64_t address;
    };
    for (const Row row : {Row{0x00, 0x1234}, Row{0xA5, 0x1'0000'0FFFull}}) {
        SCOPED_TRACE(row.address);
        Memory memory(12, row.fill);
        EXPECT_EQ(memory.GetBlockCount(), 0u);
        BlockData* block = memory.GetBlockData(row.address);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->address, row.address & ~0xFFFull);
        EXPECT_EQ(block->kind, BlockData::kHostMemory);
        EXPECT_EQ(block->access_state, BlockData::kAccessNone);
        for (uint32_t i = 0; i < memory.block_size(); ++i) {
            ASSERT_EQ(block->backing.host[i], row.fill) << i;
        }
        EXPECT_EQ(memory.GetBlockData(block->address + memory.block_size() - 1), block);
        EXPECT_EQ(memory.GetBlockCount(), 1u);
    }
}

TEST(SharedMemoryTest, ReadAndWriteCrossBlockEnds) {
    Memory memory(5); // 32-byte blocks
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    memory.Write(30, data.data(), data.size());
    EXPECT_EQ(memory.GetBlockCount(), 5u); // blocks 0..4 hold bytes 30..129
    std::vector<uint8_t> back(data.size());
    memory.Read(30, back.data(), back.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(memory.GetBlockData(32)->backing.host[0], 3);
    uint8_t untouched = 0xFF;
    memory.Read(29, &untouched, 1);
    EXPECT_EQ(untouched, 0);
}

// Cores on several threads that touch the same block first all get the one block.
TEST(SharedMemoryTest, ConcurrentFirstTouchCreatesOneBlock) {
    Memory memory(12);
    constexpr int kThreads = 8;
    std::vector<BlockData*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&memory, &seen, t] {
            for (uint64_t page = 0; page < 64; ++page) {
                BlockData* block = memory.GetBlockData(page << 12 | 0x10);
                if (page == 7) {
                    seen[t] = block;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(memory.GetBlockCount(), 64u);
    for (BlockData* block : seen) {
        EXPECT_EQ(block, seen[0]);
    }
}

// A device over a range that answers its marker byte, records its transactions, and can be
// told to refuse accesses from an address on.
class RecordingDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    RecordingDevice(uint64_t begin, uint64_t end, uint8_t marker)
        : begin_(begin), end_(end), marker_(marker) {}
    uint64_t GetRangeBegin() const override { return begin_; }
    uint64_t GetRangeEnd() const override { return end_; }
    uint32_t GetSize() const override { return static_cast<uint32_t>(end_ - begin_); }
    int Init(uint32_t fill) override {
        inits.push_back(fill);
        return init_result;
    }
    int Clear(uint32_t fill) override {
        clears.push_back(fill);
        return 0;
    }
    uint32_t Fetch(Plain& t) override { return Read(t); }
    uint32_t Read(Plain& t) override {
        seen.push_back(t);
        if (t.address >= refuse_from) {
            return 1;
        }
        memset(t.data, marker_, t.size);
        return 0;
    }
    uint32_t Write(Plain& t) override {
        seen.push_back(t);
        return t.address >= refuse_from ? 1 : 0;
    }
    uint32_t Write(Masked&) override { return 0; }

    std::vector<Plain> seen;
    std::vector<uint32_t> inits;
    std::vector<uint32_t> clears;
    uint64_t refuse_from = ~uint64_t{0};
    int init_result = 0;

private:
    uint64_t begin_;
    uint64_t end_;
    uint8_t marker_;
};

// Registration: the same device twice is refused, an empty range is skipped (and then never
// reached), a registered device gets Init with the init value.
TEST(SharedMemoryTest, DeviceRegistrationRules) {
    Memory memory(13, true, 0x01020304);
    RecordingDevice device(0x4000, 0x6000, 0xD1);
    RecordingDevice empty(0x1000, 0x1000, 0xE1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(memory.RegisterMemoryDevice(&device));
    EXPECT_FALSE(memory.RegisterMemoryDevice(&device));
    EXPECT_TRUE(memory.RegisterMemoryDevice(&empty));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        log.find("[MEM] MemoryDevice already registered for range: 0x0000000000004000 - 0x0000000000006000"),
        std::string::npos)
        << log;
    EXPECT_EQ(memory.GetDeviceCount(), 1u);
    EXPECT_EQ(device.inits, std::vector<uint32_t>{0x01020304});
    EXPECT_TRUE(empty.inits.empty());
    EXPECT_EQ(memory.GetBlockData(0x1000)->kind, BlockData::kHostMemory);
    EXPECT_EQ(memory.GetBlockData(0x4000)->kind, BlockData::kMemoryDevice);
    EXPECT_EQ(memory.GetBlockDataRawPtr(0x4000), nullptr);
    EXPECT_NE(memory.GetBlockDataRawPtr(0x1000), nullptr);
}

// A device whose Init fails is logged and left out: its range stays memory, and the same object
// may be registered again once it can initialise.
TEST(SharedMemoryTest, ADeviceThatFailsToInitialiseIsLeftOut) {
    Memory memory(13, true, 0);
    RecordingDevice device(0x4000, 0x6000, 0xD1);
    device.init_result = 5;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(memory.RegisterMemoryDevice(&device));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[MEM] MemoryDevice for range: 0x0000000000004000 - 0x0000000000006000 failed to "
                       "initialise (5): left out"),
              std::string::npos)
        << log;
    EXPECT_EQ(memory.GetDeviceCount(), 0u);
    EXPECT_EQ(memory.GetBlockData(0x4000)->kind, BlockData::kHostMemory);
    EXPECT_TRUE(device.seen.empty());
    device.init_result = 0;
    RecordingDevice later(0x8000, 0xA000, 0xD2);
    EXPECT_TRUE(memory.RegisterMemoryDevice(&later));
    EXPECT_EQ(memory.GetBlockData(0x8000)->kind, BlockData::kMemoryDevice);
}

// A page's kind is fixed by the address that touches it first.
TEST(SharedMemoryTest, TheFirstTouchDecidesAPagesKind) {
    struct Row {
        const char* name;
        uint64_t first_touch;
        uint32_t kind;
        uint8_t byte_at_device;
    };
    for (const Row& row : {Row{"inside the device", 0x1800, BlockData::kMemoryDevice, 0xD1},
                           Row{"outside the device", 0x0010, BlockData::kHostMemory, 0x00}}) {
        SCOPED_TRACE(row.name);
        Memory memory(13);
        RecordingDevice device(0x1800, 0x1C00, 0xD1);
        ASSERT_TRUE(memory.RegisterMemoryDevice(&device));
        EXPECT_EQ(memory.Lookup(row.first_touch), nullptr);
        EXPECT_EQ(memory.GetBlockData(row.first_touch)->kind, row.kind);
        EXPECT_EQ(memory.Lookup(0x1900), memory.GetBlockData(row.first_touch));
        uint8_t byte = 0xFF;
        EXPECT_TRUE(memory.ReadBlock(0x1900, 1, &byte));
        EXPECT_EQ(byte, row.byte_at_device);
    }
}

// A page is fresh while it was never made and no device covers any of it, since the first
// touch may give it to the device.
TEST(SharedMemoryTest, APageIsFreshUntilMadeAndNeverWhereADeviceLies) {
    Memory memory(13);
    RecordingDevice device(0x5800, 0x5C00, 0xD1);
    ASSERT_TRUE(memory.RegisterMemoryDevice(&device));
    memory.GetBlockData(0x9000);
    struct Row {
        uint64_t address;
        bool fresh;
    };
    for (const Row& row : {Row{0x0000, true}, Row{0x1FFF, true}, Row{0x4000, false}, Row{0x5FFF, false},
                           Row{0x6000, true}, Row{0x8000, false}}) {
        EXPECT_EQ(memory.IsFreshPage(row.address), row.fresh) << std::hex << row.address;
    }
    EXPECT_EQ(memory.GetBlockCount(), 1u) << "asking makes nothing";
}

// Fills of pages not made yet: later fills replace earlier ones where they overlap, reads see
// the fills (byte by byte, at any alignment) without making a page, pages made afterwards
// hold them, and a page a fill touches no longer counts as fresh.
TEST(SharedMemoryTest, FillsOfUnmadePagesReachThePagesMadeLater) {
    Memory memory(5, true, 0xEEEEEEEE); // 32-byte pages
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {9, 8, 7, 6}, zero[4] = {};
    memory.FillUnmade(0x20, 0xA0, a);
    memory.FillUnmade(0x48, 0x58, b);    // inside the first
    memory.FillUnmade(0x98, 0xC0, zero); // over its tail
    memory.FillUnmade(0x10, 0x28, b);    // over its head
    struct Run {
        uint64_t end;
        const uint8_t* pattern; // null: the init value
    };
    const Run runs[] = {{0x10, nullptr}, {0x28, b},    {0x48, a},       {0x58, b},
                        {0x98, a},       {0xC0, zero}, {0x100, nullptr}};
    std::vector<uint8_t> expected;
    for (const Run& run : runs) {
        while (expected.size() < run.end) {
            expected.push_back(run.pattern != nullptr ? run.pattern[expected.size() & 3] : 0xEE);
        }
    }
    for (const uint64_t page : {0x00, 0x20, 0xA0, 0xC0}) {
        EXPECT_EQ(memory.IsFreshPage(page), page == 0xC0) << std::hex << page;
    }
    for (const uint64_t at : {0x0, 0x13, 0x29}) {
        std::vector<uint8_t> read(expected.size() - at);
        ASSERT_TRUE(memory.ReadBlock(at, static_cast<uint32_t>(read.size()), read.data()));
        EXPECT_EQ(read, std::vector<uint8_t>(expected.begin() + at, expected.end())) << std::hex << at;
    }
    EXPECT_EQ(memory.GetBlockCount(), 0u) << "reading makes no page";
    for (uint64_t page = 0; page < expected.size(); page += memory.block_size()) {
        const uint8_t* host = memory.GetBlockData(page)->backing.host;
        EXPECT_EQ(
            std::vector<uint8_t>(host, host + memory.block_size()),
            std::vector<uint8_t>(expected.begin() + page, expected.begin() + page + memory.block_size()))
            << std::hex << page;
    }
}

// Clearing refills with the init value: fills of pages not made yet go with it. Without an
// init value pages keep what they hold, and pages not made yet their fill.
TEST(SharedMemoryTest, ClearingWithAnInitValueForgetsFills) {
    for (const bool init_fill : {true, false}) {
        SCOPED_TRACE(init_fill);
        Memory memory(5, init_fill, 0xEEEEEEEE);
        const uint8_t a[4] = {1, 2, 3, 4};
        memory.FillUnmade(0x0, 0x100, a);
        memory.Clear();
        uint8_t byte = 0;
        ASSERT_TRUE(memory.ReadBlock(0x41, 1, &byte));
        EXPECT_EQ(byte, init_fill ? 0xEE : 2);
    }
}

// Device transfers are split at page ends; the initiator form marks the transactions; a
// refused piece ends the transfer and leaves the bytes moved so far.
TEST(SharedMemoryTest, DeviceTransfersSplitAtPagesAndStopAtARefusal) {
    Memory memory(5); // 32-byte pages
    RecordingDevice device(0x100, 0x200, 0xD1);
    ASSERT_TRUE(memory.RegisterMemoryDevice(&device));
    uint8_t buffer[70];
    memset(buffer, 0, sizeof(buffer));
    EXPECT_TRUE(memory.ReadBlock(0x110, 70, buffer, 9));
    ASSERT_EQ(device.seen.size(), 3u);
    EXPECT_EQ(device.seen[0].address, 0x110u);
    EXPECT_EQ(device.seen[0].size, 16u);
    EXPECT_EQ(device.seen[1].size, 32u);
    EXPECT_EQ(device.seen[2].size, 22u);
    for (const auto& t : device.seen) {
        EXPECT_EQ(t.flags, Plain::kAgentValid);
        EXPECT_EQ(t.agent_id, 9u);
    }
    device.seen.clear();
    device.refuse_from = 0x120;
    memset(buffer, 0, sizeof(buffer));
    EXPECT_FALSE(memory.ReadBlock(0x110, 70, buffer));
    EXPECT_EQ(device.seen.size(), 2u);
    EXPECT_EQ(device.seen[0].flags, 0u);
    EXPECT_EQ(buffer[15], 0xD1);
    EXPECT_EQ(buffer[16], 0x00);
}

TEST(SharedMemoryTest, ReadsAcrossHostPagesJoinThePages) {
    Memory memory(13);
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(0x10 + i);
    }
    ASSERT_TRUE(memory.WriteBlock(0x2000 - 8, 16, bytes.data()));
    EXPECT_EQ(memory.GetBlockData(0x2000)->backing.host[0], 0x18);
    std::vector<uint8_t> back(16);
    ASSERT_TRUE(memory.ReadBlock(0x2000 - 8, 16, back.data()));
    EXPECT_EQ(back, bytes);
}

// With init fill, never-written pages hold the 32-bit pattern and Clear restores it; devices
// are cleared with the init value whether or not the fill is on.
TEST(SharedMemoryTest, ClearRefillsHostPagesAndClearsDevices) {
    struct Row {
        bool init_fill;
        uint32_t value;
        uint32_t word_after_clear;
    };
    for (const Row& row : {Row{true, 0xA1B2C3D4, 0xA1B2C3D4}, Row{false, 0, 0x55555555}}) {
        SCOPED_TRACE(row.init_fill);
        Memory memory(12, row.init_fill, row.value);
        RecordingDevice device(0x8000, 0x9000, 0xD1);
        ASSERT_TRUE(memory.RegisterMemoryDevice(&device));
        uint32_t word = 0;
        ASSERT_TRUE(memory.ReadBlock(0x40, 4, reinterpret_cast<uint8_t*>(&word)));
        EXPECT_EQ(word, row.init_fill ? row.value : 0u);
        const uint32_t written = 0x55555555;
        ASSERT_TRUE(memory.WriteBlock(0x40, 4, reinterpret_cast<const uint8_t*>(&written)));
        memory.Clear();
        ASSERT_TRUE(memory.ReadBlock(0x40, 4, reinterpret_cast<uint8_t*>(&word)));
        EXPECT_EQ(word, row.word_after_clear);
        EXPECT_EQ(device.clears, std::vector<uint32_t>{row.value});
    }
}

TEST(SharedMemoryTest, NullPageReadsZeroAndIgnoresWrites) {
    Memory memory(13);
    BlockData* null_page = memory.GetNullBlockData();
    ASSERT_EQ(null_page->kind, BlockData::kMemoryDevice);
    uint8_t bytes[64];
    memset(bytes, 0xFF, sizeof(bytes));
    Plain t;
    t.size = sizeof(bytes);
    t.data = bytes;
    EXPECT_EQ(null_page->backing.device->Write(t), 0u);
    EXPECT_EQ(null_page->backing.device->Read(t), 0u);
    for (uint8_t b : bytes) {
        ASSERT_EQ(b, 0);
    }
}

} // namespace

} // namespace shared_memory_test
