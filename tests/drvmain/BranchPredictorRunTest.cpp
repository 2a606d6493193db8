// A loop-heavy shared program in cycle mode on a core with each kind of branch predictor: the
// program prints what it prints without one, and the predictor's statistics block shows that it
// was trained and hit.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

namespace kestro::drvmain::test {
namespace {

// Every predictor kind, from a description file and from the kestro_bpu_ properties, on every
// family, in the interpreter, in fast mode and in cycle mode: the greeting, whose delayed
// branches need the core's branch-target registers, prints what it prints without a predictor.
struct DelaySlotRun {
    const char* family;
    // The BPU statement after its name, or empty for the properties alone.
    const char* statement;
    std::vector<std::string> properties;
    const char* mode;
};

std::string DelaySlotRunName(const DelaySlotRun& run) {
    std::string name = std::string(run.family) + "_" + run.mode + "_";
    if (run.statement[0] != '\0')
        name += std::string("kind_") + run.statement[0];
    else
        name += "properties" + std::to_string(run.properties.size());
    return name;
}

void PrintTo(const DelaySlotRun& run, std::ostream* os) {
    *os << DelaySlotRunName(run);
}

class BranchPredictorDelaySlots : public ::testing::TestWithParam<DelaySlotRun> {};

TEST_P(BranchPredictorDelaySlots, TheGreetingKeepsItsOutput) {
    const DelaySlotRun& run = GetParam();
    const std::string elf = kProgs + "/elf/greet-" + run.family + "-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0)
        GTEST_SKIP() << "shared target program not found: " << elf;
    const std::string name = DelaySlotRunName(run);
    std::vector<std::string> args{"-propsfile", kProgs + "/" + run.family + ".props"};
    const std::string arch = TempPath("delay-" + name + ".arch");
    if (run.statement[0] != '\0') {
        std::ofstream out(arch);
        out << "BPU    bp " << run.statement << "\n"
            << "CORE   c 1 32 TARPON 0\n"
            << "ADD_BPU bp\n"
            << "MODULE m\n"
            << "ADD_CORE c 1\n"
            << "SYSTEM s 250 0 4294967292 32 5 1\n"
            << "ADD_MODULE m 1\n";
        args.insert(args.end(), {"-p", "kestro_arch=" + arch});
    }
    for (const std::string& property : run.properties)
        args.insert(args.end(), {"-p", property});
    if (std::string(run.mode) == "fast")
        args.insert(args.end(), {"-p", "kestro_fast=1", "-p", "kestro_fast-disable-async-jit=1"});
    else if (std::string(run.mode) == "cycle")
        args.insert(args.end(), {"-p", "kestro_cycle=1"});
    args.insert(args.end(), {"-sim", "200000000", elf, "one", "two"});
    const ProcessResult result = RunKestro(args, "delay-" + name);
    std::remove(arch.c_str());
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string expected = ReadWholeFile(kProgs + "/expected/greet.out");
    EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.err;
}

std::vector<DelaySlotRun> DelaySlotRuns() {
    const char* const statements[] = {"O 0", "A 1024 2 256 8 0 32 0", "F 1024 2 256 8 0 32 0",
                                      "E 1024 2 256 8 0 32 0", "H 1024 2 256 8 0 32 0"};
    std::vector<DelaySlotRun> runs;
    // Cycle mode is refused on the families without a pipeline model of their own.
    for (const char* family : {"heron", "wren", "plover", "finch"})
        for (const char* statement : statements)
            for (const char* mode : {"interp", "fast", "cycle"})
                if (std::string(mode) != "cycle" || std::string(family) == "wren")
                    runs.push_back({family, statement, {}, mode});
    // The properties build a predictor of their own on Heron: one size alone, and all of them.
    const std::vector<std::string> all = {"kestro_bpu_bc_entries=1024", "kestro_bpu_pt_entries=8192",
                                          "kestro_bpu_rs_entries=4",    "kestro_bpu_bc_tag_size=8",
                                          "kestro_bpu_tosq_entries=5",  "kestro_bpu_fb_entries=2"};
    for (const char* mode : {"interp", "fast"}) {
        runs.push_back({"heron", "", {"kestro_bpu_bc_entries=512"}, mode});
        runs.push_back({"heron", "", all, mode});
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(KindsFamiliesModes, BranchPredictorDelaySlots, ::testing::ValuesIn(DelaySlotRuns()),
                         [](const ::testing::TestParamInfo<DelaySlotRun>& info) {
                             return DelaySlotRunName(info.param);
                         });

} // namespace
} // namespace kestro::drvmain::test
