#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "sys/mem/Memory.h"

namespace {

using kestro::sys::mem::BlockData;
using kestro::sys::mem::Memory;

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

} // namespace
