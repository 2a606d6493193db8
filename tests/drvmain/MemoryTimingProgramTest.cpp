// Runs shared target programs with the memory timing models on a core with instruction and data
// caches and a data memory over the stack: the program prints what it prints without timing, and
// every memory block of the statistics shows traffic.
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"

namespace kestro::drvmain::test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;

// The number after `label` in the block that starts with `block`, or -1.
long long Figure(const std::string& text, const std::string& block, const std::string& label) {
    const size_t start = text.find(block);
    if (start == std::string::npos) {
        return -1;
    }
    std::smatch match;
    const std::string rest = text.substr(start);
    if (!std::regex_search(rest, match, std::regex("\n " + label + " +([0-9]+)"))) {
        return -1;
    }
    return std::stoll(match[1]);
}

struct TimedRun {
    const char* program;
    const char* family;
};

class MemoryTimingProgram : public ::testing::TestWithParam<TimedRun> {};

TEST_P(MemoryTimingProgram, PrintsItsOwnOutputAndStatisticsWithHitsAndMisses) {
    const TimedRun& run = GetParam();
    const std::string elf = kProgs + "/elf/" + run.program + "-" + run.family + "-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target program " << elf << " not found";
    }
    const ProcessResult result = RunKestro({"-propsfile", kProgs + "/" + run.family + ".props", "-sim",
                                            "400000000", "-p", "kestro_memory=1", "-p", "icache=8192,32,2",
                                            "-p", "dcache=8192,32,2", "-p", "dccm_base=0x03FF0000", "-p",
                                            "dccm_size=0x10000", "-p", "kestro_print_stats_on_exit=1", elf},
                                           run.program, "/dev/null");
    ASSERT_EQ(result.signal, 0) << result.err;
    ASSERT_EQ(result.status, 0) << result.err;

    // The program's own output comes first and unchanged; the main-memory block follows on the
    // same stream.
    const std::string expected = ReadWholeFile(kProgs + "/expected/" + run.program + ".out");
    ASSERT_GE(result.out.size(), expected.size());
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    const std::string rest = result.out.substr(expected.size());
    EXPECT_EQ(rest.rfind("MAIN Memory Statistics\n-----", 0), 0u) << rest;
    EXPECT_GT(Figure(rest, "MAIN Memory Statistics", "Reads"), 0);

    const std::string& err = result.err;
    EXPECT_GT(Figure(err, "L1 I-CACHE Statistics", "Read hits"), 0) << err;
    EXPECT_GT(Figure(err, "L1 I-CACHE Statistics", "Read misses"), 0) << err;
    EXPECT_GT(Figure(err, "L1 D-CACHE Statistics", "RW hits"), 0) << err;
    EXPECT_GT(Figure(err, "L1 D-CACHE Statistics", "RW misses"), 0) << err;
    EXPECT_GT(Figure(err, "L1 DCCM0 Statistics", "Reads"), 0) << "the stack lies in the data memory";
    EXPECT_GT(Figure(err, "L1 DCCM0 Statistics", "Writes"), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, MemoryTimingProgram,
                         ::testing::Values(TimedRun{"bubble", "wren"}, TimedRun{"strings", "heron"}),
                         [](const ::testing::TestParamInfo<TimedRun>& info) {
                             return TestCaseName(std::string(info.param.program) + "_" + info.param.family);
                         });

} // namespace
} // namespace kestro::drvmain::test
