// Runs the floating-point feature programs through the stand-alone program, each with the
// properties file its manifest row names, and compares the standard output byte for byte with
// the expected text. Each row is a test case of its own.
#include <gtest/gtest.h>

#include "drvmain/FeatureManifest.h"

namespace kestro::drvmain::test {
namespace {

class FloatingPointProgram : public ::testing::TestWithParam<FeatureRun> {};

TEST_P(FloatingPointProgram, PrintsTheExpectedOutput) {
    CheckFeatureRun(GetParam());
}

// The programs of the floating-point units; the other feature programs check other units.
INSTANTIATE_TEST_SUITE_P(
    Features, FloatingPointProgram,
    ::testing::ValuesIn(FeatureRuns({"fpsingle", "fpdouble", "fpconv", "fpcmp", "fpstatus", "fpxops"})),
    [](const ::testing::TestParamInfo<FeatureRun>& info) { return TestCaseName(info.param.name); });

} // namespace
} // namespace kestro::drvmain::test
