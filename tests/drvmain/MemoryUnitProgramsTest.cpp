// Runs the feature programs of the memory units (the first-generation MMU of Plover, the MMU and
// the MPU of Heron) through the stand-alone program with their properties and compares the
// standard output byte for byte with the expected text.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"

namespace kestro::drvmain::test {
namespace {

const std::string kFeatures = std::string(KESTRO_SHARED_PROGS) + "/features";

struct FeatureRun {
    const char* program;    // elf/PROGRAM.elf
    const char* properties; // beside the programs
    const char* expected;   // in expected/
};

class MemoryUnitProgram : public ::testing::TestWithParam<FeatureRun> {};

TEST_P(MemoryUnitProgram, PrintsTheExpectedOutput) {
    const FeatureRun& run = GetParam();
    const std::string elf = kFeatures + "/elf/" + run.program + ".elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0)
        GTEST_SKIP() << "feature program not found: " << elf;
    const ProcessResult result =
        RunKestro({"-propsfile", kFeatures + "/" + run.properties, "-sim", "200000000", elf}, run.program);
    EXPECT_EQ(result.signal, 0) << run.program << " ended by a signal; standard error:\n" << result.err;
    EXPECT_EQ(result.status, 0) << run.program << "; standard error:\n" << result.err;
    EXPECT_EQ(result.out, ReadWholeFile(kFeatures + "/expected/" + run.expected)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Features, MemoryUnitProgram,
                         ::testing::Values(FeatureRun{"mmu1-plover-mmu", "plover-mmu.props", "mmu1.out"},
                                           FeatureRun{"mmu2-heron-mmu", "heron-mmu.props", "mmu2.out"},
                                           FeatureRun{"mpu-heron-mpu", "heron-mpu.props", "mpu.out"}),
                         [](const ::testing::TestParamInfo<FeatureRun>& info) {
                             std::string name = info.param.program;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
} // namespace kestro::drvmain::test
