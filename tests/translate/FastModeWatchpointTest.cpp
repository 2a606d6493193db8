// Data watchpoints in translated code. A target program arms one actionpoint with the halt
// action on a load, a store, an auxiliary read or an auxiliary write, and then runs a hot loop
// whose watched access only reaches the watched address (or register) in one late iteration,
// when the loop runs translated. Fast mode, with each compiler back end, must stop where the
// interpreter stops: right after the access, with the same registers and instruction count.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../sys/SystemFixture.h"
#include "support/Encoder.h"
#include "support/ScratchFolder.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing::fast_mode_watchpoint_test {
namespace {

namespace enc = kestro::test;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kCode = 0x4000;
constexpr uint32_t kLoop = kCode + 0x30;
constexpr uint32_t kData = 0x8000;
constexpr uint32_t kAmv = 0x220;
constexpr uint32_t kAmm = 0x221;
constexpr uint32_t kCtrl = 0x222;
// AP_CTRL: the target and the read (0x20) or write (0x10) mode; no raise bit, so a hit halts.
constexpr uint32_t kLoadAddress = 0x22;
constexpr uint32_t kStoreAddress = 0x12;
constexpr uint32_t kAuxReadAddress = 0x24;
constexpr uint32_t kAuxWriteAddress = 0x14;
constexpr uint32_t kAuxReadData = 0x25;
// Auxiliary registers a kernel-mode loop may read and write without effect on the run.
constexpr uint32_t kPlainAux = 0x002;   // LP_START
constexpr uint32_t kWatchedAux = 0x025; // INT_VECTOR_BASE
constexpr uint32_t kIterations = 3000;
constexpr uint32_t kHitIteration = 2000;

struct Watch {
    const char* name;
    // The loop's access through r3: ld r5,[r3], st r7,[r3], lr r5,[r3] or sr r7,[r3].
    uint32_t access;
    uint32_t ctrl;
    // r3 before the hit, and from the hit iteration on; the match value (AP_AMV0).
    uint32_t plain;
    uint32_t watched;
    // AP_AMM0: the bits the match ignores.
    uint32_t ignored = 0;
    // Whether the access is followed by a check of its own: sr ends its block and leaves
    // through the runtime's answer, which tells of the posted watchpoint.
    bool checked = true;
};

const Watch kWatches[] = {
    {"load", enc::Ld({}, 5, 3, 0), kLoadAddress, kData, kData + 4},
    {"store", enc::St({}, 7, 3, 0), kStoreAddress, kData, kData + 4},
    {"aux read", enc::Rrr(enc::op::kLr, 0, 5, 3), kAuxReadAddress, kPlainAux, kWatchedAux},
    {"aux write", enc::Rrr(enc::op::kSr, 0, 7, 3), kAuxWriteAddress, kPlainAux, kWatchedAux, 0, false},
    // lr r5,[STATUS32] read with Z set, which only the hit iteration's compare sets: the read
    // must reach the matcher, where the register's in-line form would skip it.
    {"status read", enc::Rru6(enc::op::kLr, 0, 5, 0xa), kAuxReadData, kPlainAux, 0x800, ~0x800u},
};

enum class Mode { Interpreter, InProcess, External };

struct Ending {
    uint32_t pc = 0;
    uint8_t halted = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
    uint32_t watch_pc = 0;
    std::vector<uint32_t> registers;
};

// Fast mode ended where and as the interpreter did, after it ran the loop translated.
void ExpectEndedAsInterpreted(const Ending& fast, const Ending& interpreted) {
    EXPECT_EQ(fast.halted, interpreted.halted);
    EXPECT_EQ(fast.pc, interpreted.pc);
    EXPECT_EQ(fast.watch_pc, interpreted.watch_pc);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(fast.registers, interpreted.registers);
    EXPECT_GT(fast.native, 1000u) << "the loop ran translated before the hit";
}

// Runs the core on to its halt, in the interpreter or in fast mode, and tells how it ended.
Ending RunToTheEnd(cpu::Processor& core, Mode mode) {
    if (mode == Mode::Interpreter) {
        core.RunInInterpreter(100000);
    } else {
        core.RunInMixedMode(100000);
    }
    const cpu::State& s = core.state();
    Ending ending;
    ending.pc = s.pc;
    ending.halted = s.H;
    ending.native = s.pct[PerformanceCounters::kNativeInstructions];
    ending.instructions = s.pct[PerformanceCounters::kInterpretedInstructions] + ending.native;
    ending.watch_pc = s.auxs[cpu::aux::AP_WP_PC];
    ending.registers.assign(s.R, s.R + 12);
    return ending;
}

// One core with two actionpoints, interpreted or in fast mode with synchronous compiles into a
// folder of its own per run.
class ActionpointSystemTest : public ::testing::TestWithParam<Mode>, public SystemFixture {
protected:
    explicit ActionpointSystemTest(const char* folder) : folder_(folder) {}
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    // The system first: its workers write into the folder until they stop.
    void TearDown() override { system_.reset(); }

    // Builds the system; `keep` keeps the modules' text. Returns the run's module folder.
    std::string BuildCore(Mode mode, bool keep) {
        const std::string jit = folder_.path() + "/" + std::to_string(runs_++);
        Build(
            Description(1, 1),
            [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                sim.fast = mode != Mode::Interpreter;
                sim.fast_trace_size = 16;
                sim.fast_disable_async_jit = true;
                sim.fast_tmp_dir = jit;
                sim.default_jit = mode == Mode::InProcess;
                sim.keep = keep;
            },
            [](arch::Configuration& config) {
                config.isa_options->num_actionpoints = 2;
                config.isa_options->aps_feature = true;
            });
        return jit;
    }

    kestro::test::ScratchFolder folder_;
    int runs_ = 0;
};

class FastModeWatchpointTest : public ActionpointSystemTest {
protected:
    FastModeWatchpointTest() : ActionpointSystemTest("kestro-watch") {}

    // Arms the watch (`armed` false leaves AP_CTRL0 off), runs the loop and reports the end.
    Ending Run(Mode mode, const Watch& watch, bool armed) {
        // The modules' text is kept, to be read below.
        const std::string jit = BuildCore(mode, true);
        const uint32_t mov0 = enc::Rrr(enc::op::kMov, 0, 0, 62);
        const uint32_t sr0 = enc::Rrr(enc::op::kSr, 0, 0, 62);
        Program(kCode, {mov0, watch.watched, sr0, kAmv, mov0, watch.ignored, sr0, kAmm, mov0,
                        armed ? watch.ctrl : 0u, sr0, kCtrl});
        Program(kLoop, {
                           enc::Rru6(enc::op::kAdd, 2, 2, 1),                            // loop
                           enc::Rrr(enc::op::kCmp, 0, 2, 10, true),                      //
                           enc::Cond(enc::op::kMov, 3, 11, 1),                           // mov.eq
                           watch.access,                                                 //
                           enc::Rru6(enc::op::kAdd, 8, 8, 1),                            // after it
                           enc::Brcc(enc::brcc::kNe, 2, 6, -static_cast<int32_t>(0x14)), //
                           enc::Rru6(enc::op::kFlag, 0, 0, 1),                           // halt
                       });
        S().R[3] = watch.plain;
        S().R[6] = kIterations;
        S().R[7] = 0x77;
        S().R[10] = kHitIteration;
        S().R[11] = watch.watched;
        StartAt(0, kCode);
        Ending ending = RunToTheEnd(Core(0), mode);
        text_ = KeptText(jit);
        return ending;
    }

    // The text of every module kept under `folder`.
    static std::string KeptText(const std::string& folder) {
        std::string text;
        if (DIR* top = opendir(folder.c_str())) {
            while (const dirent* page = readdir(top)) {
                const std::string dir = folder + "/" + page->d_name;
                if (page->d_name[0] == '.') {
                    continue;
                }
                if (DIR* files = opendir(dir.c_str())) {
                    while (const dirent* file = readdir(files)) {
                        const std::string name = file->d_name;
                        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".c") == 0) {
                            std::ifstream in(dir + "/" + name);
                            std::stringstream all;
                            all << in.rdbuf();
                            text += all.str();
                        }
                    }
                    closedir(files);
                }
            }
            closedir(top);
        }
        return text;
    }

    std::string text_;
};

TEST_P(FastModeWatchpointTest, AWatchpointStopsTranslatedCodeWhereTheInterpreterStops) {
    for (const Watch& watch : kWatches) {
        SCOPED_TRACE(watch.name);
        const Ending interpreted = Run(Mode::Interpreter, watch, true);
        const Ending fast = Run(GetParam(), watch, true);
        // The hit: the access of the late iteration, and nothing of the loop after it.
        EXPECT_EQ(interpreted.halted, 1);
        EXPECT_EQ(interpreted.pc, kLoop + 0x10);
        EXPECT_EQ(interpreted.watch_pc, kLoop + 0xc);
        EXPECT_EQ(interpreted.registers[8], kHitIteration - 1);
        ExpectEndedAsInterpreted(fast, interpreted);
        if (watch.checked) {
            EXPECT_NE(text_.find("s->pending_actions & 0x00000010"), std::string::npos) << text_;
        }
    }
}

// Without an armed watch the loop runs to its end, and its code looks at no watchpoint.
TEST_P(FastModeWatchpointTest, AWatchThatIsOffCostsNothingInGeneratedCode) {
    for (const Watch& watch : kWatches) {
        SCOPED_TRACE(watch.name);
        const Ending interpreted = Run(Mode::Interpreter, watch, false);
        const Ending fast = Run(GetParam(), watch, false);
        EXPECT_EQ(interpreted.pc, kLoop + 0x1c);
        EXPECT_EQ(interpreted.registers[8], kIterations);
        EXPECT_EQ(fast.pc, interpreted.pc);
        EXPECT_EQ(fast.instructions, interpreted.instructions);
        EXPECT_EQ(fast.registers, interpreted.registers);
        EXPECT_GT(fast.native, 1000u);
        EXPECT_EQ(text_.find("s->pending_actions & 0x00000010"), std::string::npos) << text_;
    }
}

// An instruction actionpoint on a zero-overhead loop's last instruction, armed from outside (as a
// debugger arms one) while the loop runs translated: with the halt action the core stops at that
// instruction, uncounted, with LP_COUNT as it was; with the exception action it enters the
// exception with ERET at the instruction, and the vector halts. Fast mode ends as the interpreter
// does, PC, LP_COUNT, ERET, the exception's registers and the counts alike.
struct LoopEndBreak {
    const char* name;
    uint32_t ctrl;
    // AP_AMV0: the instruction's PC, or with the instruction target its word.
    bool by_word = false;
};

class FastModeLoopEndActionpointTest : public ActionpointSystemTest {
protected:
    FastModeLoopEndActionpointTest() : ActionpointSystemTest("kestro-loop-end-ap") {}

    // Runs `before` instructions (fast mode: a call of that budget, then what it ran), arms the
    // actionpoint and runs on to the halt.
    Ending Run(Mode mode, const LoopEndBreak& row, uint64_t* before) {
        BuildCore(mode, false);
        const uint32_t loop_end = kLoop + 0x14;
        // lp_count, then to the loop.
        Program(kCode, {enc::Rrr(enc::op::kMov, 0, 60, 62), kIterations,
                        enc::B(static_cast<int32_t>(kLoop - (kCode + 8)))});
        Program(kLoop, {
                           enc::Rs12(enc::op::kLpcc, 0, 0x0a), // lp to loop_end
                           enc::Rru6(enc::op::kAdd, 2, 2, 1),  // the body
                           enc::Rru6(enc::op::kAdd, 4, 4, 1),  //
                           enc::Rru6(enc::op::kAdd, 5, 5, 1),  //
                           enc::Rru6(enc::op::kAdd, 8, 8, 1),  // the loop's last (`last` below)
                           enc::Rru6(enc::op::kFlag, 0, 0, 1), // loop_end: halt
                       });
        const uint32_t vectors = S().auxs[cpu::aux::INT_VECTOR_BASE];
        for (uint32_t at = vectors; at < vectors + 0x800; at += 4) {
            Program(at, {enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        }
        StartAt(0, kCode);
        const auto counted = [&] {
            return S().pct[PerformanceCounters::kInterpretedInstructions] +
                   S().pct[PerformanceCounters::kNativeInstructions];
        };
        if (mode == Mode::Interpreter) {
            Core(0).RunInInterpreter(*before);
        } else {
            Core(0).RunInMixedMode(static_cast<uint32_t>(*before));
            *before = counted();
        }
        EXPECT_EQ(counted(), *before);
        EXPECT_EQ(S().H, 0u);
        const uint32_t last = enc::Rru6(enc::op::kAdd, 8, 8, 1);
        for (const auto& [aux, value] : {std::pair{kAmv, row.by_word ? last : loop_end - 4},
                                         std::pair{kAmm, 0u}, std::pair{kCtrl, row.ctrl}}) {
            EXPECT_TRUE(Core(0).AuxRegWrite(aux, value, 0));
        }
        Ending ending = RunToTheEnd(Core(0), mode);
        for (const uint32_t aux : {cpu::aux::ERET, cpu::aux::ECR, cpu::aux::ERSTATUS, cpu::aux::EFA,
                                   cpu::aux::LP_START, cpu::aux::LP_END}) {
            ending.registers.push_back(S().auxs[aux]);
        }
        ending.registers.push_back(S().R[60]);
        ending.registers.push_back(S().AE);
        return ending;
    }
};

TEST_P(FastModeLoopEndActionpointTest, TheCoreStopsAtTheLoopsEndAsInTheInterpreter) {
    // AP_CTRL0: the PC or the instruction target, and the raise bit for the exception action.
    const LoopEndBreak rows[] = {
        {"halt at the PC", 0x20},
        {"exception at the PC", 0x120},
        {"halt at the instruction word", 0x21, true},
        {"exception at the instruction word", 0x121, true},
    };
    for (const LoopEndBreak& row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t before = 4 * kHitIteration;
        const Ending fast = Run(GetParam(), row, &before);
        const Ending interpreted = Run(Mode::Interpreter, row, &before);
        EXPECT_EQ(interpreted.halted, 1);
        EXPECT_LT(interpreted.registers[8], kIterations) << "the actionpoint stopped the loop";
        ExpectEndedAsInterpreted(fast, interpreted);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, FastModeLoopEndActionpointTest,
                         ::testing::Values(Mode::InProcess, Mode::External),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::InProcess ? "InProcess" : "External";
                         });

INSTANTIATE_TEST_SUITE_P(Backends, FastModeWatchpointTest, ::testing::Values(Mode::InProcess, Mode::External),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::InProcess ? "InProcess" : "External";
                         });

} // namespace
} // namespace kestro::sys::testing::fast_mode_watchpoint_test
