// A second-generation core with XY memory in fast mode. The debugger interface refuses the
// configuration on Wren11 and Heron, and accepts it on Wren10; either way a hot page whose second
// block reads an XY operand runs its first block translated and the XY block in the
// interpreter, and ends as the interpreter ends it, with each compiler back end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "../sys/SystemFixture.h"
#include "arch/Components.h"
#include "support/Encoder.h"
#include "support/ScratchFolder.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing::fast_second_generation_xy_test {
namespace {

namespace enc = kestro::test;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kCode = 0x4000;
constexpr uint32_t kXBase = 0x90000000;
constexpr uint32_t kYBase = 0xA0000000;
constexpr uint32_t kXySize = 0x4000;
constexpr uint32_t kPasses = 3000;
// r32 reads the 32-bit word at pointer 0 and then advances it by 4 (linear, immediate offset 1
// scaled by 4); the loop's passes stay inside the XMEM.
constexpr uint32_t kWordModifier = 0u | 2u << 4 | 11u << 6 | 2u << 14 | 1u << 18 | 1u << 29;

enum class Mode { Interpreter, InProcess, External };

struct Ending {
    uint32_t pc = 0;
    uint32_t pointer = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
    std::vector<uint32_t> registers;
};

class FastModeSecondGenerationXyTest : public ::testing::TestWithParam<Mode>, public SystemFixture {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    // The system first: its workers write into the folder until they stop.
    void TearDown() override { system_.reset(); }

    // Two blocks in one page: the first translatable, the second adds the XY word at pointer 0
    // to r7; the loop runs kPasses times through both.
    Ending Run(Mode mode, uint32_t version) {
        version_ = version;
        Build(
            Description(1, 1),
            [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                sim.fast = mode != Mode::Interpreter;
                sim.fast_trace_size = 16;
                sim.fast_disable_async_jit = true;
                sim.fast_tmp_dir = folder_.path() + "/jit";
                sim.default_jit = mode == Mode::InProcess;
            },
            [](arch::Configuration& config) {
                arch::conf::IsaOptions& isa = *config.isa_options;
                isa.xy_option = true;
                isa.xy_size = kXySize;
                isa.xy_x_base = kXBase;
                isa.xy_y_base = kYBase;
                isa.xy_config = 2;
                isa.agu_size = 2;
                arch::CoreArch* core = config.system->modules.begin()->second->cores.begin()->second;
                for (auto [kind, start] :
                     {std::pair{arch::SpadArch::kXmem, kXBase}, {arch::SpadArch::kYmem, kYBase}}) {
                    auto* spad = new arch::SpadArch(arch::SpadArch::KindToString(kind), start, kXySize);
                    ASSERT_TRUE(config.RegisterInstance(spad));
                    core->ccms[kind] = spad;
                }
            });
        // XMEM word k holds k + 1, so that the sum shows each word read once, in order.
        std::vector<uint8_t> words;
        for (uint32_t k = 0; k < kXySize / 4; ++k) {
            const uint32_t value = k + 1;
            for (int b = 0; b < 4; ++b) {
                words.push_back(static_cast<uint8_t>(value >> (8 * b)));
            }
        }
        EXPECT_TRUE(Core(0).WriteBlock(kXBase, static_cast<uint32_t>(words.size()), words.data()));
        Program(kCode,
                {
                    enc::Rru6(enc::op::kAdd, 2, 2, 1),  // 0x4000 first block
                    enc::Rrr(enc::op::kAdd, 8, 8, 2),   // 0x4004
                    enc::B(0x8),                        // 0x4008
                    enc::Rru6(enc::op::kFlag, 0, 0, 1), // 0x400c unused
                    enc::Rrr(enc::op::kAdd, 7, 7, 32),  // 0x4010 second block: the XY source
                    enc::Rrr(enc::op::kAdd, 9, 9, 7),   // 0x4014 reads the XY result
                    enc::Brcc(enc::brcc::kNe, 2, 6, -0x18), enc::Rru6(enc::op::kFlag, 0, 0, 1), // 0x401c halt
                });
        S().auxs[cpu::aux::AUX_5E0] = kWordModifier;
        S().auxs[cpu::aux::AUX_5C0] = kXBase;
        S().R[6] = kPasses;
        StartAt(0, kCode);
        if (mode == Mode::Interpreter) {
            Core(0).RunInInterpreter(100000);
        } else {
            Core(0).RunInMixedMode(100000);
        }
        Ending ending;
        ending.pc = S().pc;
        ending.pointer = S().auxs[cpu::aux::AUX_5C0];
        ending.native = S().pct[PerformanceCounters::kNativeInstructions];
        ending.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + ending.native;
        ending.registers.assign(S().R, S().R + 10);
        EXPECT_NE(S().H, 0) << "the program halts";
        return ending;
    }

    void RunBoth(uint32_t version);

    kestro::test::ScratchFolder folder_{"kestro-xy2"};
};

// Wren11 reaches this only past the configuration check; Wren10 with XY memory is a
// configuration that fast mode accepts, and has the same address generation unit.
TEST_P(FastModeSecondGenerationXyTest, OnlyTheXyBlockStaysInTheInterpreter) {
    for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        RunBoth(version);
    }
}

void FastModeSecondGenerationXyTest::RunBoth(uint32_t version) {
    const Ending interpreted = Run(Mode::Interpreter, version);
    const Ending fast = Run(GetParam(), version);
    EXPECT_EQ(interpreted.registers[2], kPasses);
    EXPECT_EQ(interpreted.registers[7], kPasses * (kPasses + 1) / 2) << "each XMEM word read once";
    EXPECT_EQ(interpreted.pointer, kXBase + 4 * kPasses);
    EXPECT_EQ(fast.pc, interpreted.pc);
    EXPECT_EQ(fast.pointer, interpreted.pointer);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(fast.registers, interpreted.registers);
    // The first block's three instructions, nearly every pass.
    EXPECT_GT(fast.native, 3u * 2500u) << "the translatable block ran translated";
    EXPECT_LT(fast.native, 3u * kPasses + 1u) << "the XY block ran in the interpreter";
}

INSTANTIATE_TEST_SUITE_P(Backends, FastModeSecondGenerationXyTest,
                         ::testing::Values(Mode::InProcess, Mode::External),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::InProcess ? "InProcess" : "External";
                         });

} // namespace
} // namespace kestro::sys::testing::fast_second_generation_xy_test
