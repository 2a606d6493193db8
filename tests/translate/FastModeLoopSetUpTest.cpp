// A hot loop that sets the same two zero-overhead loops up on every pass, as compiled code
// does. Once translated code has set a loop up through the runtime, it sets the same loop up
// again without calling it while the loop registers still hold that loop and their writes are
// plain; the other loop in between must be set up in full, and a program's own write of a loop
// register must be undone by the next lp. Every maker of native code must end, and count, as the
// interpreter does. Whether the writes are plain follows what watches them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../sys/SystemFixture.h"
#include "log/Logger.h"
#include "support/Encoder.h"
#include "support/ScratchFolder.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing::fast_mode_loop_set_up_test {
namespace {

namespace enc = kestro::test;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kCode = 0x4000;
constexpr uint32_t kLoop = kCode + 0x20;
// Two inner loops in turn: lp at kLoop + 0x10, its body at kLoop + 0x14, its end at
// kLoop + 0x18; then lp at kLoop + 0x1c, its body at kLoop + 0x20, its end at kLoop + 0x24.
constexpr uint32_t kLpAt = kLoop + 0x10;
constexpr uint32_t kLoopEnd = kLoop + 0x18;
constexpr uint32_t kSecondLpAt = kLoop + 0x1c;
constexpr uint32_t kSecondStart = kLoop + 0x20;
constexpr uint32_t kSecondEnd = kLoop + 0x24;
constexpr uint32_t kAmv = 0x220;
constexpr uint32_t kAmm = 0x221;
constexpr uint32_t kCtrl = 0x222;
// AP_CTRL: writes of the auxiliary register numbered AP_AMV0; no raise bit, so a hit halts.
constexpr uint32_t kAuxWriteAddress = 0x14;
constexpr uint32_t kAuxReadAddress = 0x24;
constexpr uint32_t kPasses = 3000;
constexpr uint32_t kLatePass = 2000;
constexpr uint32_t kCount = 3;

struct Row {
    const char* name;
    // At the late pass the loop writes `value` into the auxiliary register `aux` (none: 0).
    uint32_t aux;
    uint32_t value;
    // Whether the loop registers' writes are still plain at the end (nothing watches them).
    bool plain = true;
};

const Row kRows[] = {
    {"no write in the run", 0, 0},
    // The program moves the loop's end past the code, or its start onto the end: the next lp
    // must set the loop back, or the body runs once a pass.
    {"LP_END written by the program between two set-ups", cpu::aux::LP_END, kLoop + 0x100},
    {"LP_START written by the program between two set-ups", cpu::aux::LP_START, kLoopEnd},
    // An actionpoint on reads of LP_END: the writes stay plain, and the program's write of
    // AP_CTRL0 drops every translation.
    {"an actionpoint on reads of LP_END armed in the run", kCtrl, kAuxReadAddress},
    // An actionpoint on writes of LP_END: an lp's own writes are the core's, which no SR
    // actionpoint matches, so the run goes on to its end as in the interpreter.
    {"an actionpoint on writes of LP_END armed in the run", kCtrl, kAuxWriteAddress, false},
};

enum class Mode { Interpreter, FirstTier, QuickModule, CText, External };

struct Ending {
    uint32_t pc = 0;
    uint8_t halted = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
    uint32_t lp_start = 0;
    uint32_t lp_end = 0;
    uint8_t set_up = 0;
    std::vector<uint32_t> registers;
};

class FastModeLoopSetUpTest : public ::testing::TestWithParam<Mode>, public SystemFixture {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    void TearDown() override { system_.reset(); }

    Ending Run(Mode mode, const Row& row) {
        const std::string jit = folder_.path() + "/" + std::to_string(runs_++);
        Build(
            Description(1, 1),
            [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                sim.fast = mode != Mode::Interpreter;
                sim.fast_trace_size = 16;
                sim.fast_disable_async_jit = true;
                sim.fast_tmp_dir = jit;
                sim.default_jit = mode != Mode::External;
                sim.fast_direct_quick = mode == Mode::FirstTier || mode == Mode::QuickModule;
                sim.fast_direct_native = mode == Mode::FirstTier;
            },
            [](arch::Configuration& config) {
                config.isa_options->num_actionpoints = 2;
                config.isa_options->aps_feature = true;
            });
        const uint32_t mov0 = enc::Rrr(enc::op::kMov, 0, 0, 62);
        const uint32_t sr0 = enc::Rrr(enc::op::kSr, 0, 0, 62);
        Program(kCode, {mov0, cpu::aux::LP_END, sr0, kAmv, mov0, 0u, sr0, kAmm});
        Program(kLoop, {
                           enc::Rru6(enc::op::kAdd, 2, 2, 1),                            // loop
                           enc::Brcc(enc::brcc::kNe, 2, 10, 8),                          // to the counter
                           enc::Rrr(enc::op::kSr, 0, 12, 14),                            // the late write
                           enc::Rrr(enc::op::kMov, 0, 60, 15),                           // lp_count
                           enc::Rs12(enc::op::kLpcc, 0, (kLoopEnd - kLpAt) / 2),         // lp
                           enc::Rru6(enc::op::kAdd, 8, 8, 1),                            // the body
                           enc::Rrr(enc::op::kMov, 0, 60, 15),                           // the end; lp_count
                           enc::Rs12(enc::op::kLpcc, 0, (kSecondEnd - kSecondLpAt) / 2), // lp
                           enc::Rru6(enc::op::kAdd, 9, 9, 1),                            // the body
                           enc::Brcc(enc::brcc::kNe, 2, 6, -static_cast<int32_t>(kSecondEnd - kLoop)),
                           enc::Rru6(enc::op::kFlag, 0, 0, 1), // halt
                       });
        S().R[6] = kPasses;
        S().R[10] = row.aux != 0 ? kLatePass : 0;
        S().R[12] = row.value;
        S().R[14] = row.aux;
        S().R[15] = kCount;
        StartAt(0, kCode);
        if (mode == Mode::Interpreter) {
            Core(0).RunInInterpreter(100000);
        } else {
            Core(0).RunInMixedMode(100000);
        }
        Ending ending;
        ending.pc = S().pc;
        ending.halted = S().H;
        ending.native = S().pct[PerformanceCounters::kNativeInstructions];
        ending.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + ending.native;
        ending.lp_start = S().auxs[cpu::aux::LP_START];
        ending.lp_end = S().auxs[cpu::aux::LP_END];
        ending.set_up = S().loop_set_up;
        ending.registers.assign(S().R, S().R + 16);
        ending.registers.push_back(S().R[60]);
        return ending;
    }

    kestro::test::ScratchFolder folder_{"kestro-loop-set-up"};
    int runs_ = 0;
};

TEST_P(FastModeLoopSetUpTest, EveryPassSetsTheLoopUpAsTheInterpreterDoes) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const Ending interpreted = Run(Mode::Interpreter, row);
        const Ending fast = Run(GetParam(), row);
        EXPECT_EQ(interpreted.halted, 1);
        EXPECT_EQ(interpreted.registers[8], kPasses * kCount);
        EXPECT_EQ(interpreted.registers[9], kPasses * kCount);
        EXPECT_EQ(interpreted.lp_start, kSecondStart);
        EXPECT_EQ(interpreted.lp_end, kSecondEnd);
        EXPECT_EQ(fast.halted, interpreted.halted);
        EXPECT_EQ(fast.pc, interpreted.pc);
        EXPECT_EQ(fast.instructions, interpreted.instructions);
        EXPECT_EQ(fast.registers, interpreted.registers);
        EXPECT_EQ(fast.lp_start, interpreted.lp_start);
        EXPECT_EQ(fast.lp_end, interpreted.lp_end);
        EXPECT_GT(fast.native, 1000u) << "the loop ran translated";
        // The last set-up was translated code's own, with nothing watching the writes.
        EXPECT_EQ(fast.set_up, row.plain ? 1 : 0) << "translated code never set the loop up itself";
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, FastModeLoopSetUpTest,
                         ::testing::Values(Mode::FirstTier, Mode::QuickModule, Mode::CText, Mode::External),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             switch (info.param) {
                             case Mode::FirstTier:
                                 return "FirstTier";
                             case Mode::QuickModule:
                                 return "QuickModule";
                             case Mode::CText:
                                 return "CText";
                             default:
                                 return "External";
                             }
                         });

// Whether a program's writes of the loop registers are plain follows what watches them: an
// actionpoint on any auxiliary write, armed and disarmed during the run, and the log's level.
class LoopWritesPlainTest : public ::testing::Test, public SystemFixture {};

TEST_F(LoopWritesPlainTest, FollowsTheActionpointsAndTheLog) {
    Build(
        Description(1, 1), [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.fast = true; },
        [](arch::Configuration& config) { config.isa_options->num_actionpoints = 2; });
    StartAt(0, 0x1000);
    cpu::exc::ActionpointsInterface* aps = Core(0).units().actionpoints;
    ASSERT_NE(aps, nullptr);
    const struct {
        const char* name;
        uint32_t watched;
        uint32_t ctrl;
        uint8_t plain;
    } rows[] = {
        {"nothing armed", 0, 0, 1},
        {"writes of LP_END watched", cpu::aux::LP_END, kAuxWriteAddress, 0},
        {"writes of LP_START watched", cpu::aux::LP_START, kAuxWriteAddress, 0},
        {"writes of another register watched", 0x25, kAuxWriteAddress, 0},
        {"reads of LP_END watched", cpu::aux::LP_END, kAuxReadAddress, 1},
        {"disarmed again", cpu::aux::LP_END, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        aps->AuxRegWrite(kAmv, row.watched);
        aps->AuxRegWrite(kAmm, 0);
        aps->AuxRegWrite(kCtrl, row.ctrl);
        EXPECT_EQ(S().loop_writes_plain, row.plain);
    }
    const int level = log::Logger::level_;
    log::Logger::level_ = log::kLevelDebug0 + 3;
    Core(0).RefreshLoopRegisterWrites();
    EXPECT_EQ(S().loop_writes_plain, 0) << "the log records each write";
    log::Logger::level_ = level;
    Core(0).RefreshLoopRegisterWrites();
    EXPECT_EQ(S().loop_writes_plain, 1);
    // Any write of a loop register by the core itself ends what translated code set up.
    S().loop_set_up = 1;
    ASSERT_TRUE(Core(0).AuxRegWrite(cpu::aux::LP_START, 0x1000, cpu::kAuxAccessProgram));
    EXPECT_EQ(S().loop_set_up, 0);
    S().loop_set_up = 1;
    ASSERT_TRUE(Core(0).AuxRegWrite(cpu::aux::LP_END, 0x1040, 0));
    EXPECT_EQ(S().loop_set_up, 0) << "a debugger's write too";
}

} // namespace
} // namespace kestro::sys::testing::fast_mode_loop_set_up_test
