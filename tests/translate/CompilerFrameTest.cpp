// Blocks of real instructions through the per-instruction frame and the block exit, run natively
// in lockstep with the interpreter: operand temporaries, conditional commits, the instruction
// count and the budget, and the trace calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DifferentialFixture.h"
#include "arch/conf/SimOptions.h"
#include "support/Encoder.h"

namespace kestro::translate::testing {
namespace {

namespace enc = kestro::test;
using enc::op::kAdd;
using enc::op::kAnd;
using enc::op::kMov;
using enc::op::kSub;

constexpr uint32_t kStart = 0x1000;
// Condition codes of the encoder's mode 3: eq and ne.
constexpr uint32_t kCondEq = 1;
constexpr uint32_t kCondNe = 2;

struct FrameCase {
    const char* name;
    std::vector<uint32_t> block;
    uint32_t r1;
    uint32_t r2;
    bool trace;
};

class CompilerFrameTest : public ::testing::TestWithParam<FrameCase>, public DifferentialFixture {};

TEST_P(CompilerFrameTest, TheBlockLeavesWhatTheInterpreterLeaves) {
    const FrameCase& row = GetParam();
    Build([&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
        if (row.trace) {
            sim.trace_flags |= arch::conf::SimOptions::kTraceInstructions;
        }
    });
    uint32_t at = kStart;
    for (uint32_t word : row.block) {
        Program(at, {word});
        at += 4;
    }
    // The halt after the block runs in the interpreter on both sides.
    Program(at, {enc::Rru6(enc::op::kFlag, 0, 0, 1)});
    SetRegister(1, row.r1);
    SetRegister(2, row.r2);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const LockstepRunner::Outcome outcome = DifferentialFixture::RunUnit(kStart, {{kStart, at - kStart}});
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.checks, 1u) << emitted.text.substr(emitted.text.find("BLK_0x"));
    EXPECT_EQ(outcome.mismatches, 0u)
        << outcome.first_mismatch << emitted.text.substr(emitted.text.find("BLK_0x"));
    EXPECT_TRUE(outcome.halted);
}

INSTANTIATE_TEST_SUITE_P(
    FrameBlocks, CompilerFrameTest,
    ::testing::Values(
        FrameCase{"Arithmetic",
                  {enc::Rru6(kAdd, 1, 1, 1), enc::Rrr(kSub, 3, 2, 1, true), enc::Rrr(kAnd, 4, 3, 2)},
                  5,
                  7,
                  false},
        FrameCase{"PcRelativeSources", {enc::Rru6(kAdd, 3, 63, 4), enc::Rrr(kAdd, 4, 1, 63)}, 1, 2, false},
        FrameCase{
            "TakenCondition", {enc::Rrr(kSub, 0, 1, 2, true), enc::CondU6(kMov, 5, 9, kCondEq)}, 3, 3, false},
        FrameCase{"FailedCondition",
                  {enc::Rrr(kSub, 0, 1, 2, true), enc::CondU6(kMov, 5, 9, kCondEq)},
                  3,
                  4,
                  false},
        FrameCase{"TracedConditions",
                  {enc::Rrr(kSub, 0, 1, 2, true), enc::CondU6(kMov, 5, 9, kCondNe), enc::Rru6(kAdd, 6, 6, 1)},
                  3,
                  4,
                  true}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestro::translate::testing
