// Runs the feature programs of the exceptions, the two-level interrupt units, the timers and the
// watchdog through the stand-alone program with their own properties and compares the standard output byte
// for byte with the expected text.
#include <sys/stat.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"

namespace kestro::drvmain::test {
namespace {

const std::string kFeatures = std::string(KESTRO_SHARED_PROGS) + "/features";
// A guard only: every program ends by itself.
constexpr const char* kBudget = "200000000";

struct FeatureRun {
    const char* program; // elf/PROGRAM.elf
    const char* props;   // beside the programs
    const char* expected;
};

const FeatureRun kRuns[] = {
    {"timer-heron", "heron-timer.props", "timer-heron.out"},
    {"timer-wren", "wren-timer.props", "timer-wren.out"},
    {"timer-plover", "plover-timer.props", "timer-plover.out"},
    {"timer-finch", "finch-timer.props", "timer-finch.out"},
    {"wdt-heron", "heron-wdt.props", "wdt-heron.out"},
    {"swirq-wren", "wren-irq.props", "swirq-wren.out"},
    {"swirq-plover", "plover-irq.props", "swirq-plover.out"},
    {"swirq-finch", "finch-irq.props", "swirq-finch.out"},
    {"exc-heron", "heron-exc.props", "exc-heron.out"},
    {"exc-wren", "wren-exc.props", "exc-wren.out"},
    {"exc-plover", "plover-exc.props", "exc-plover.out"},
    {"exc-finch", "finch-exc.props", "exc-finch.out"},
};

// How a failing case names its run; found by argument-dependent lookup beside the record.
void PrintTo(const FeatureRun& run, std::ostream* out) {
    *out << run.program;
}

class FeatureProgram : public ::testing::TestWithParam<FeatureRun> {};

TEST_P(FeatureProgram, PrintsTheExpectedOutput) {
    const FeatureRun& run = GetParam();
    struct stat info {};
    if (stat(kFeatures.c_str(), &info) != 0)
        GTEST_SKIP() << "feature programs not found in " << kFeatures;

    const ProcessResult result = RunKestro({"-propsfile", kFeatures + "/" + run.props, "-sim", kBudget,
                                            kFeatures + "/elf/" + run.program + ".elf"},
                                           run.program);

    EXPECT_EQ(result.signal, 0) << run.program << " ended by a signal; standard error:\n" << result.err;
    EXPECT_EQ(result.status, 0) << run.program << "; standard error:\n" << result.err;
    EXPECT_EQ(result.out, ReadWholeFile(kFeatures + "/expected/" + run.expected)) << run.program;
}

INSTANTIATE_TEST_SUITE_P(Features, FeatureProgram, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<FeatureRun>& info) {
                             return TestCaseName(info.param.program);
                         });

} // namespace
} // namespace kestro::drvmain::test
