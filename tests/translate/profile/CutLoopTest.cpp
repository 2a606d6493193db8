// A zero-overhead loop whose end block first runs after its start block was translated (the
// loop left early in its first passes): the page's later unit takes the start's module, so that
// the loop runs in one function; the program ends as it ends in the interpreter, with either
// compiler back end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../../sys/SystemFixture.h"
#include "support/Encoder.h"
#include "support/ScratchFolder.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing::cut_loop_test {
namespace {

namespace enc = kestro::test;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kStart = kCode + 0x8;     // add r5; brlt r20, r22 -> kExit
constexpr uint32_t kEndBlock = kCode + 0x10; // add r6; add r7, r7, r5; up to the loop end
constexpr uint32_t kExit = kCode + 0x18;     // the loop end: add r20; brne r20, r21 -> kCode

struct Outcome {
    uint32_t r5 = 0, r6 = 0, r7 = 0, r20 = 0, r60 = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
    bool joined = false;
};

class CutLoopTest : public ::testing::TestWithParam<bool>, public SystemFixture {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    // The system first: its workers write into the folder until they stop.
    void TearDown() override { system_.reset(); }

    // 300 outer passes; each sets up a loop of 8 passes, which the first 100 outer passes leave
    // in its first pass, before the loop's end block.
    Outcome Run(bool fast) {
        Build(Description(1, 1), [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_trace_size = 16;
            sim.fast_disable_async_jit = true;
            sim.fast_tmp_dir = folder_.path() + "/jit";
            sim.default_jit = GetParam();
        });
        Program(kCode,
                {enc::Rru6(enc::op::kAdd, 60, 0, 8), enc::Rs12(enc::op::kLpcc, 0, (kExit - (kCode + 4)) / 2),
                 enc::Rru6(enc::op::kAdd, 5, 5, 1),
                 enc::Brcc(enc::brcc::kLt, 20, 22, static_cast<int32_t>(kExit - (kStart + 4))),
                 enc::Rru6(enc::op::kAdd, 6, 6, 1), enc::Rrr(enc::op::kAdd, 7, 7, 5),
                 enc::Rru6(enc::op::kAdd, 20, 20, 1),
                 enc::Brcc(enc::brcc::kNe, 20, 21, static_cast<int32_t>(kCode - (kExit + 4))),
                 enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        S().R[0] = 0;
        S().R[21] = 300;
        S().R[22] = 100;
        StartAt(0, kCode);
        const bool ok = fast ? Core(0).RunInMixedMode(1000000) : Core(0).RunInInterpreter(1000000);
        EXPECT_TRUE(ok || S().H != 0);
        EXPECT_NE(S().H, 0) << "the program halts";
        Outcome outcome;
        outcome.r5 = S().R[5];
        outcome.r6 = S().R[6];
        outcome.r7 = S().R[7];
        outcome.r20 = S().R[20];
        outcome.r60 = S().R[60];
        outcome.native = S().pct[PerformanceCounters::kNativeInstructions];
        outcome.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + outcome.native;
        if (fast) {
            const profile::PageProfile* page = Core(0).translation()->profile().FindPage(kCode);
            const profile::BlockEntry* start = page != nullptr ? page->Find(kStart) : nullptr;
            const profile::BlockEntry* end = page != nullptr ? page->Find(kEndBlock) : nullptr;
            outcome.joined = start != nullptr && end != nullptr && start->module != nullptr &&
                             start->module == end->module;
        }
        return outcome;
    }

    kestro::test::ScratchFolder folder_{"kestro-cutloop"};
};

TEST_P(CutLoopTest, TheLoopIsJoinedAndEndsAsInTheInterpreter) {
    const Outcome interpreted = Run(false);
    const Outcome fast = Run(true);
    EXPECT_EQ(interpreted.r6, 200u * 8u);
    EXPECT_EQ(fast.r5, interpreted.r5);
    EXPECT_EQ(fast.r6, interpreted.r6);
    EXPECT_EQ(fast.r7, interpreted.r7);
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.r60, interpreted.r60);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_GT(fast.native, fast.instructions / 2) << "the loop ran translated";
    EXPECT_TRUE(fast.joined) << "the loop's start and end blocks are in one module";
}

INSTANTIATE_TEST_SUITE_P(Backends, CutLoopTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InProcess" : "External";
                         });

} // namespace
} // namespace kestro::sys::testing::cut_loop_test
