// A loop-heavy shared program in cycle mode on a core with each kind of branch predictor: the
// program prints what it prints without one, and the predictor's statistics block shows that it
// was trained and hit.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"

namespace kestro::drvmain::test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;

struct PredictorRun {
    const char* name;
    // The BPU statement after its name.
    const char* statement;
    const char* title;
};

class BranchPredictorRun : public ::testing::TestWithParam<PredictorRun> {};

TEST_P(BranchPredictorRun, KeepsTheOutputAndReportsHits) {
    const PredictorRun& run = GetParam();
    const std::string elf = kProgs + "/elf/primes-wren-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0)
        GTEST_SKIP() << "shared target program not found: " << elf;
    const std::string arch = TempPath(std::string("bpu-") + run.name + ".arch");
    {
        std::ofstream out(arch);
        out << "BPU    bp " << run.statement << "\n"
            << "CORE   c 1 32 TARPON 0\n"
            << "ADD_BPU bp\n"
            << "MODULE m\n"
            << "ADD_CORE c 1\n"
            << "SYSTEM s 250 0 4294967292 32 5 1\n"
            << "ADD_MODULE m 1\n";
    }
    const ProcessResult result =
        RunKestro({"-propsfile", kProgs + "/wren.props", "-p", "kestro_arch=" + arch, "-p", "kestro_cycle=1",
                   "-p", "kestro_print_stats_on_exit=1", "-sim", "400000000", elf},
                  std::string("bpu-") + run.name);
    std::remove(arch.c_str());
    EXPECT_EQ(result.status, 0) << result.err;
    // The program's own output comes first and unchanged; in cycle mode the main-memory
    // statistics follow it.
    const std::string expected = ReadWholeFile(kProgs + "/expected/primes.out");
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    const std::string rest = result.out.substr(std::min(expected.size(), result.out.size()));
    EXPECT_TRUE(rest.empty() || rest.rfind("MAIN Memory Statistics\n-----", 0) == 0) << rest;

    const std::string head = std::string("Branch Predictor Statistics (") + run.title + ")\n" +
                             "---------------------------------------\n hits       ";
    const size_t at = result.err.find(head);
    ASSERT_NE(at, std::string::npos) << result.err;
    unsigned long long hits = 0, misses = 0;
    double ratio = 0;
    ASSERT_EQ(sscanf(result.err.c_str() + at + head.size(), "%llu\n misses     %llu\n hit ratio  %lf%%",
                     &hits, &misses, &ratio),
              3);
    EXPECT_GT(hits, 0u);
    EXPECT_GT(ratio, 0.0);
    EXPECT_LE(ratio, 100.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BranchPredictorRun,
                         ::testing::Values(PredictorRun{"oracle", "O 0", "Oracle"},
                                           PredictorRun{"gshare", "A 1024 2 256 8 0 32 0", "Two-Level"},
                                           PredictorRun{"gshare_blocks", "F 1024 2 256 8 0 32 0",
                                                        "Two-Level"},
                                           PredictorRun{"gselect", "E 1024 2 256 8 0 32 0", "Two-Level"},
                                           PredictorRun{"fetch_block", "H 1024 2 256 8 0 32 0", "FB-GShare"}),
                         [](const ::testing::TestParamInfo<PredictorRun>& info) { return info.param.name; });

} // namespace
} // namespace kestro::drvmain::test
