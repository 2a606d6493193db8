// The run loop looks a block up once, before it runs, and profiles it through the slot it found.
// Whatever the block did to the profile in between, the block must be counted where a fresh
// look-up would count it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../SystemFixture.h"
#include "sys/cpu/jit/TranslationPort.h"

namespace kestro::sys::testing::profile_slot_reuse_test {
namespace {

using profile::BlockEntryCache;

constexpr uint64_t kBlock = 0x1000;
// Takes the block's slot in the block cache.
constexpr uint64_t kRival = kBlock + 2 * BlockEntryCache::kSlots;

struct Case {
    std::string name;
    // What runs between the look-up and the profiling.
    std::function<void(cpu::jit::TranslationPort&)> change;
};

class ProfileSlotReuseTest : public ::testing::Test, public SystemFixture {};

TEST_F(ProfileSlotReuseTest, AStaleSlotIsLookedUpAgain) {
    const std::vector<Case> cases = {
        {"nothing changed", [](cpu::jit::TranslationPort&) {}},
        {"the profile was emptied", [](cpu::jit::TranslationPort& port) { port.RemoveAllTranslations(); }},
        {"another block took the slot",
         [](cpu::jit::TranslationPort& port) {
             port.ProfileBlock(static_cast<uint32_t>(kRival), kRival, 4, 0,
                               cpu::Processor::kNoInterruptContext);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(Description(1, 1),
              [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.fast = true; });
        cpu::jit::TranslationPort* port = Core(0).translation();
        ASSERT_NE(port, nullptr);
        const uint32_t pc = static_cast<uint32_t>(kBlock);
        port->ProfileBlock(pc, kBlock, 4, 0, cpu::Processor::kNoInterruptContext);
        const uint32_t before = port->profile().FindBlock(kBlock)->entry->count;

        BlockEntryCache::Slot* slot = nullptr;
        EXPECT_EQ(port->FindNativeCode(pc, kBlock, &slot), nullptr);
        ASSERT_NE(slot, nullptr);
        c.change(*port);
        const bool emptied = port->profile().FindBlock(kBlock) == nullptr;
        port->ProfileBlock(pc, kBlock, 4, 0, cpu::Processor::kNoInterruptContext, slot);

        BlockEntryCache::Slot* fresh = port->profile().FindBlock(kBlock);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->entry->count, emptied ? 1u : before + 1);
        if (BlockEntryCache::Slot* rival = port->profile().FindBlock(kRival)) {
            EXPECT_EQ(rival->entry->count, 1u) << "the rival is counted once";
        }
    }
}

} // namespace
} // namespace kestro::sys::testing::profile_slot_reuse_test
