// A hot page with a block that holds an instruction without translation: the page's other
// blocks still run translated, the block itself in the interpreter, and the run ends as in the
// interpreter, with each compiler back end. So do two hot blocks whose PCs share a jump-cache
// slot, and push each other out of it on every pass between them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "../sys/SystemFixture.h"
#include "support/Encoder.h"
#include "support/ScratchFolder.h"
#include "sys/cpu/State.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing {
namespace {

namespace enc = kestro::test;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kCode = 0x4000;
// lsl8 (second-generation shift assist), which the code generator leaves to the interpreter.
const uint32_t kLsl8 = enc::Sop(enc::x5::kSingle, 15, 5, 2);

enum class Mode { Interpreter, InProcess, External };

struct Ending {
    uint32_t pc = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
    std::vector<uint32_t> registers;
};

class FastModeUntranslatedBlockTest : public ::testing::TestWithParam<Mode>, public SystemFixture {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    // The system first: its workers write into the folder until they stop.
    void TearDown() override { system_.reset(); }

    auto Options(Mode mode, uint32_t jump_cache_entries) {
        return [this, mode, jump_cache_entries](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = mode != Mode::Interpreter;
            sim.fast_trace_size = 16;
            sim.fast_disable_async_jit = true;
            sim.fast_tmp_dir = folder_.path() + "/jit";
            sim.default_jit = mode == Mode::InProcess;
            sim.jump_cache_entries = jump_cache_entries;
        };
    }

    // Runs the program from kCode to its halt, in the interpreter or in fast mode.
    Ending RunFromTheStart(Mode mode) {
        StartAt(0, kCode);
        if (mode == Mode::Interpreter) {
            Core(0).RunInInterpreter(100000);
        } else {
            Core(0).RunInMixedMode(100000);
        }
        Ending ending;
        ending.pc = S().pc;
        ending.native = S().pct[PerformanceCounters::kNativeInstructions];
        ending.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + ending.native;
        ending.registers.assign(S().R, S().R + 10);
        EXPECT_NE(S().H, 0) << "the program halts";
        return ending;
    }

    // Two blocks in one page, at 0x4000 and 0x4010 (with 8 jump-cache slots or fewer both map
    // to the same one): the first translatable, the second with the lsl8 unless
    // `second_translatable`; the loop runs 3000 times through both.
    Ending Run(Mode mode, uint32_t jump_cache_entries = 4096, bool second_translatable = false) {
        Build(Description(1, 1), Options(mode, jump_cache_entries),
              [](arch::Configuration& config) { config.isa_options->shift_assist = true; });
        Program(kCode,
                {
                    enc::Rru6(enc::op::kAdd, 2, 2, 1),                              // 0x4000 first block
                    enc::Rrr(enc::op::kAdd, 8, 8, 2),                               // 0x4004
                    enc::B(0x8),                                                    // 0x4008
                    enc::Rru6(enc::op::kFlag, 0, 0, 1),                             // 0x400c unused
                    second_translatable ? enc::Rrr(enc::op::kSub, 5, 8, 2) : kLsl8, // 0x4010 second block
                    enc::Rrr(enc::op::kAdd, 7, 7, 5),                               // 0x4014
                    enc::Brcc(enc::brcc::kNe, 2, 6, -0x18), enc::Rru6(enc::op::kFlag, 0, 0, 1), // 0x401c halt
                });
        S().R[6] = 3000;
        return RunFromTheStart(mode);
    }

    // Two blocks of different pages whose PCs share the slot of a table of 8, A at 0x4000 and B
    // at 0x6010, run in turn 3000 times. After A's 2000th pass a block of A's page copies
    // `sub r7,r7,r5` over B's `add r7,r7,r5`: B's page loses its code while B's pair waits
    // behind A's in the slot, so the pass that follows must not take the old B back.
    Ending RunRewritingTheBlockBehindTheSlot(Mode mode) {
        Build(Description(1, 1), Options(mode, 8));
        const uint32_t halt = enc::Rru6(enc::op::kFlag, 0, 0, 1);
        Program(kCode, {
                           enc::Rru6(enc::op::kAdd, 2, 2, 1),     // 0x4000 A
                           enc::Rrr(enc::op::kAdd, 8, 8, 2),      // 0x4004
                           enc::Brcc(enc::brcc::kEq, 2, 9, 0x18), // 0x4008 to the copy
                           enc::B(kOther - (kCode + 0xc)),        // 0x400c to B
                           halt, halt, halt, halt,                // 0x4010 unused
                           enc::Ld(enc::Access{}, 26, 27, 0),     // 0x4020 the copy
                           enc::St(enc::Access{}, 26, 28, 0),     // 0x4024
                           enc::B(kOther - (kCode + 0x28)),       // 0x4028 to B
                       });
        Program(kOther, {
                            enc::Rrr(enc::op::kAdd, 7, 7, 5),                   // 0x6010 B
                            enc::Brcc(enc::brcc::kEq, 2, 6, 0x8),               // 0x6014 to the end
                            enc::B(static_cast<int32_t>(kCode - (kOther + 8))), // 0x6018 to A
                            halt,                                               // 0x601c
                            enc::Rrr(enc::op::kSub, 7, 7, 5),                   // 0x6020 copied
                        });
        S().R[5] = 3;
        S().R[6] = 3000;
        S().R[9] = 2000;
        S().R[27] = kOther + 0x10;
        S().R[28] = kOther;
        return RunFromTheStart(mode);
    }

    static constexpr uint32_t kOther = 0x6010;
    kestro::test::ScratchFolder folder_{"kestro-untranslated"};
};

TEST_P(FastModeUntranslatedBlockTest, TheOtherBlocksOfThePageRunTranslated) {
    const Ending interpreted = Run(Mode::Interpreter);
    const Ending fast = Run(GetParam());
    EXPECT_EQ(interpreted.registers[2], 3000u);
    EXPECT_EQ(interpreted.registers[5], 3000u << 8) << "lsl8 ran";
    EXPECT_EQ(fast.pc, interpreted.pc);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(fast.registers, interpreted.registers);
    // The first block's three instructions, nearly every pass.
    EXPECT_GT(fast.native, 3u * 2500u) << "the translatable block ran translated";
    EXPECT_LT(fast.native, 3u * 3000u + 1u) << "the block with lsl8 ran in the interpreter";
}

TEST_P(FastModeUntranslatedBlockTest, BlocksThatShareAJumpCacheSlotEachRunTheirOwnCode) {
    struct Row {
        const char* name;
        uint32_t jump_cache_entries;
        bool second_translatable;
    };
    for (const Row& row :
         {Row{"own slots", 4096, true}, Row{"one shared slot", 8, true}, Row{"a table of one slot", 1, true},
          Row{"shared with the lsl8's block", 8, false}}) {
        SCOPED_TRACE(row.name);
        const Ending interpreted = Run(Mode::Interpreter, row.jump_cache_entries, row.second_translatable);
        const Ending fast = Run(GetParam(), row.jump_cache_entries, row.second_translatable);
        EXPECT_EQ(interpreted.registers[2], 3000u);
        EXPECT_EQ(fast.pc, interpreted.pc);
        EXPECT_EQ(fast.instructions, interpreted.instructions);
        EXPECT_EQ(fast.registers, interpreted.registers);
        // Each block's three instructions, nearly every pass, unless it holds the lsl8.
        const uint64_t blocks = row.second_translatable ? 2 : 1;
        EXPECT_GT(fast.native, blocks * 3u * 2500u) << "the translatable blocks ran translated";
        EXPECT_LT(fast.native, blocks * 3u * 3000u + 1u);
    }
}

TEST_P(FastModeUntranslatedBlockTest, CodeRemovedWhileItsPairWaitsBehindTheSlotIsNeverTakenBack) {
    const Ending interpreted = RunRewritingTheBlockBehindTheSlot(Mode::Interpreter);
    const Ending fast = RunRewritingTheBlockBehindTheSlot(GetParam());
    EXPECT_EQ(interpreted.registers[7], 3u * 1999u - 3u * 1001u) << "the copied sub ran";
    EXPECT_EQ(fast.pc, interpreted.pc);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(fast.registers, interpreted.registers);
    EXPECT_GT(fast.native, 5u * 1500u) << "both blocks ran translated before the copy";
}

INSTANTIATE_TEST_SUITE_P(Backends, FastModeUntranslatedBlockTest,
                         ::testing::Values(Mode::InProcess, Mode::External),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::InProcess ? "InProcess" : "External";
                         });

} // namespace
} // namespace kestro::sys::testing
