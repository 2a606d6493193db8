// A zero-overhead loop whose end block first runs after its start block was translated (the
// loop left early in its first passes): the page's later unit takes the start's module, so that
// the loop runs in one function; the program ends as it ends in the interpreter, with either
// compiler back end.
#include <gtest/gtest.h>

#include "CutLoopSystem.h"

namespace kestro::sys::testing::cut_loop_test {
namespace {

using namespace cut_loop;

class CutLoopTest : public ::testing::TestWithParam<bool>, public CutLoopSystem {
protected:
    CutLoopTest() : CutLoopSystem("kestro-cutloop") {}
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    // The system first: its workers write into the folder until they stop.
    void TearDown() override { system_.reset(); }

    // 300 outer passes; each sets up a loop of 8 passes, which the first 100 outer passes leave
    // in its first pass, before the loop's end block.
    LoopOutcome Run(bool fast) {
        BuildAndLoad(fast, GetParam(), 300, 100);
        const bool ok = fast ? Core(0).RunInMixedMode(1000000) : Core(0).RunInInterpreter(1000000);
        EXPECT_TRUE(ok || S().H != 0);
        return Collect(fast);
    }
};

TEST_P(CutLoopTest, TheLoopIsJoinedAndEndsAsInTheInterpreter) {
    const LoopOutcome interpreted = Run(false);
    const LoopOutcome fast = Run(true);
    EXPECT_EQ(interpreted.r6, 200u * 8u);
    ExpectSameRun(fast, interpreted);
    EXPECT_GT(fast.native, fast.instructions / 2) << "the loop ran translated";
    EXPECT_TRUE(fast.joined) << "the loop's start and end blocks are in one module";
}

INSTANTIATE_TEST_SUITE_P(Backends, CutLoopTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InProcess" : "External";
                         });

} // namespace
} // namespace kestro::sys::testing::cut_loop_test
