#include <gtest/gtest.h>

#include <cstdint>

#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;

// A core with its memory paths built over shared memory, running the interpreter.
class CodeCoherenceFixture : public test::TestCore, public ::testing::Test {
protected:
    static constexpr uint32_t kBase = kCode;

    // An instruction word in memory order: its upper parcel at the lower address.
    static uint32_t InMemoryOrder(uint32_t word) { return word << 16 | word >> 16; }
    void Run(uint32_t pc) {
        core_->state().pc = pc;
        Step();
    }
    Memory<kMemoryWithoutCacheModel>& memory() { return core_->memory_proxy()->memory_1(); }
};

// Code written into a page, run, overwritten by stores into the same page and run again: the
// new instructions execute, whether the store comes through the miss path or the write table.
TEST_F(CodeCoherenceFixture, StoredInstructionsReplaceDecodedOnes) {
    Start();
    const uint32_t first = InMemoryOrder(enc::Rru6(enc::op::kAdd, 1, 0, 5));
    ASSERT_TRUE(core_->WriteBlock(kBase, 4, reinterpret_cast<const uint8_t*>(&first)));
    core_->state().R[0] = 0;
    Run(kBase);
    EXPECT_EQ(core_->state().R[1], 5u);

    using Store = impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, uint32_t>;
    for (uint32_t value : {9u, 17u}) {
        ASSERT_TRUE(
            Store::HandleWrite<true>(memory(), kBase, InMemoryOrder(enc::Rru6(enc::op::kAdd, 1, 0, value))));
        Run(kBase);
        EXPECT_EQ(core_->state().R[1], value);
    }

    // A block write (the loader's and the debugger's path) is seen as well.
    const uint32_t fourth = InMemoryOrder(enc::Rru6(enc::op::kAdd, 1, 0, 33));
    ASSERT_TRUE(core_->WriteBlock(kBase, 4, reinterpret_cast<const uint8_t*>(&fourth)));
    Run(kBase);
    EXPECT_EQ(core_->state().R[1], 33u);
}

} // namespace
} // namespace kestro::sys::cpu
