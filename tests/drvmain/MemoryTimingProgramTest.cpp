// Runs shared target programs with the memory timing models on a core with instruction and data
// caches and a data memory over the stack: the program prints what it prints without timing, and
// every memory block of the statistics shows traffic.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// A core whose caches miss into a module cache, which misses into a system cache: the statistics
// report the module cache, then the system cache, ahead of the core's own, and fast mode reports
// what the interpreter reports.
TEST(MemoryHierarchyProgram, ReportsTheModuleAndSystemCachesBeforeTheCore) {
    const std::string elf = kProgs + "/elf/bubble-wren-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target program " << elf << " not found";
    }
    const std::string arch = TempPath("hierarchy.arch");
    {
        std::ofstream file(arch);
        file << "CACHE ic 8192 5 2 R 32 1 1\nCACHE dc 8192 5 2 R 32 1 1\nCACHE l2 65536 5 4 R 32 4 4\n"
                "CACHE l3 262144 5 4 R 32 8 8\nCORE c 1 32 ZV2 0\nADD_CACHE ic I\nADD_CACHE dc D\n"
                "MODULE m\nADD_CORE c 1\nADD_CACHE l2 U\nSYSTEM s 250 0 4294967292 32 5 1\n"
                "ADD_CACHE l3 U\nADD_MODULE m 1\n";
    }
    std::string blocks[2];
    for (int fast = 0; fast < 2; ++fast) {
        SCOPED_TRACE(fast ? "fast mode" : "interpreter");
        std::vector<std::string> args{
            "-propsfile", kProgs + "/wren.props", "-p", "kestro_arch=" + arch,
            "-p",         "kestro_memory=1",      "-p", "kestro_print_stats_on_exit=1"};
        if (fast) {
            args.insert(args.end(), {"-p", "kestro_fast=1", "-p", "kestro_fast-disable-async-jit=1"});
        }
        args.push_back(elf);
        const ProcessResult result = RunKestro(args, "hierarchy", "/dev/null");
        ASSERT_EQ(result.signal, 0) << result.err;
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string& err = result.err;
        const size_t l2 = err.find("L2 U-CACHE Statistics\n Read hits ");
        const size_t l3 = err.find("L3 U-CACHE Statistics\n Read hits ");
        const size_t core = err.find("\nCPU0 Statistics\n");
        ASSERT_NE(l2, std::string::npos) << err;
        ASSERT_NE(l3, std::string::npos) << err;
        ASSERT_NE(core, std::string::npos) << err;
        EXPECT_LT(l2, l3) << err;
        EXPECT_LT(l3, core) << err;
        EXPECT_EQ(err.find("L2 U-CACHE", l2 + 1), std::string::npos) << "one block per cache\n" << err;
        EXPECT_GT(Figure(err, "L2 U-CACHE Statistics", "Read misses"), 0) << err;
        EXPECT_GT(Figure(err, "L3 U-CACHE Statistics", "Read misses"), 0) << err;
        EXPECT_GT(Figure(result.out, "MAIN Memory Statistics", "Reads"), 0) << result.out;
        blocks[fast] = err.substr(l2, core - l2);
    }
    EXPECT_EQ(blocks[0], blocks[1]);
    std::remove(arch.c_str());
}

} // namespace
} // namespace kestro::drvmain::test
