// Runs the feature programs of the exceptions, the interrupt units, the timers and the
// watchdog through the stand-alone program, each with the properties file its manifest row
// names, and compares the standard output byte for byte with the expected text.
#include <gtest/gtest.h>

#include "drvmain/FeatureManifest.h"

namespace kestro::drvmain::test {
namespace {

class FeatureProgram : public ::testing::TestWithParam<FeatureRun> {};

TEST_P(FeatureProgram, PrintsTheExpectedOutput) {
    CheckFeatureRun(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Features, FeatureProgram,
                         ::testing::ValuesIn(FeatureRuns({"exc", "timer", "swirq", "wdt", "fastirq"})),
                         [](const ::testing::TestParamInfo<FeatureRun>& info) {
                             return TestCaseName(info.param.name);
                         });

} // namespace
} // namespace kestro::drvmain::test
