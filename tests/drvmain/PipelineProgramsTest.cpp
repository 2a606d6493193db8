// Runs every shared target program of the Wren family, the family that cycle mode times, in
// cycle mode with each pipeline model: the program prints what it prints untimed, and the cycle
// count at the end of the run is not below the instruction count.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"
#include "support/ProgramManifest.h"

namespace kestro::drvmain::test::pipeline_programs_test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;
constexpr const char* kBudget = "400000000";

struct PipelineRun {
    kestro::test::ProgramRun program;
    // The pipeline word of the CORE statement.
    std::string pipeline;
};

void PrintTo(const PipelineRun& run, std::ostream* out) {
    *out << run.program.Name() << " on " << run.pipeline;
}

std::vector<PipelineRun> Runs() {
    std::vector<PipelineRun> runs;
    for (const kestro::test::ProgramRun& program : kestro::test::ReadProgramManifest(kProgs)) {
        if (program.family != "wren") {
            continue;
        }
        for (const char* pipeline : {"WAHOO", "TARPON", "Egret"}) {
            runs.push_back({program, pipeline});
        }
    }
    // Without the programs one case stands for the whole suite and says why it is skipped.
    if (runs.empty()) {
        runs.push_back({{"absent", {}, "", "none", "none"}, "none"});
    }
    return runs;
}

// The number after `label` in `text`, or -1.
long long Figure(const std::string& text, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + " *= *([0-9]+)"))) {
        return -1;
    }
    return std::stoll(match[1]);
}

class PipelineProgram : public ::testing::TestWithParam<PipelineRun> {};

TEST_P(PipelineProgram, KeepsItsOutputAndCountsAtLeastACycleAnInstruction) {
    const PipelineRun& run = GetParam();
    const kestro::test::ProgramRun& program = run.program;
    struct stat info {};
    if (program.program == "absent" || stat(kProgs.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    }
    const std::string name = program.Name() + "-" + run.pipeline;
    const std::string arch = TempPath(name + ".arch");
    {
        std::ofstream out(arch);
        out << "CORE   c 1 32 " << run.pipeline << " 0\n"
            << "MODULE m\n"
            << "ADD_CORE c 1\n"
            << "SYSTEM s 250 0 4294967292 32 5 1\n"
            << "ADD_MODULE m 1\n";
    }
    std::vector<std::string> args{"-propsfile",
                                  kProgs + "/" + program.family + ".props",
                                  "-sim",
                                  kBudget,
                                  "-p",
                                  "kestro_arch=" + arch,
                                  "-p",
                                  "kestro_cycle=1",
                                  "-p",
                                  "kestro_print_stats_on_exit=1",
                                  kProgs + "/elf/" + program.Name() + ".elf"};
    args.insert(args.end(), program.args.begin(), program.args.end());
    const ProcessResult result =
        RunKestro(args, name, program.input.empty() ? "/dev/null" : kProgs + "/input/" + program.input);
    std::remove(arch.c_str());

    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    // The program's own output comes first and unchanged; cycle mode prints the main-memory
    // statistics after it.
    const std::string expected = ReadWholeFile(kProgs + "/expected/" + program.program + ".out");
    ASSERT_GE(result.out.size(), expected.size()) << result.out;
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    const std::string rest = result.out.substr(expected.size());
    EXPECT_TRUE(rest.empty() || rest.rfind("MAIN Memory Statistics\n-----", 0) == 0) << rest;

    const std::string report = result.out + result.err;
    const long long instructions = Figure(report, "Total instructions");
    const long long cycles = Figure(report, "Cycle count");
    ASSERT_GT(instructions, 0) << result.err;
    ASSERT_GT(cycles, 0) << result.err;
    EXPECT_GE(cycles, instructions);
}

INSTANTIATE_TEST_SUITE_P(Manifest, PipelineProgram, ::testing::ValuesIn(Runs()),
                         [](const ::testing::TestParamInfo<PipelineRun>& info) {
                             return TestCaseName(info.param.program.program + "_" + info.param.program.level +
                                                 "_" + info.param.pipeline);
                         });

// A traced run in cycle mode begins each line with the cycle columns; with the timing columns
// on, the twelve-stage models append their pipeline diagram to them.
TEST(PipelineTrace, LinesCarryTheCyclesAndTheDiagramOfTheTwelveStageModels) {
    const std::string elf = kProgs + "/elf/greet-wren-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target program not found: " << elf;
    }
    for (const std::string pipeline : {"WAHOO", "TARPON", "Egret"}) {
        SCOPED_TRACE(pipeline);
        const std::string arch = TempPath("trace-" + pipeline + ".arch");
        {
            std::ofstream out(arch);
            out << "CORE   c 1 32 " << pipeline << " 0\n"
                << "MODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";
        }
        const ProcessResult result = RunKestro(
            {"-propsfile", kProgs + "/wren.props", "-p", "kestro_arch=" + arch, "-p", "kestro_cycle=1", "-p",
             "kestro_trace=1", "-p", "kestro_trace-metron=1", "-sim", "40", elf},
            "trace-" + pipeline, "/dev/null");
        std::remove(arch.c_str());
        EXPECT_EQ(result.status, 0) << result.err;
        std::istringstream lines(result.out);
        std::string line;
        int traced = 0;
        unsigned long long previous = 0;
        while (std::getline(lines, line) && traced < 40) {
            const size_t at = line.find("[0x");
            ASSERT_NE(at, std::string::npos) << line;
            const std::string timing = line.substr(0, at);
            int since = 0;
            unsigned long long cycles = 0;
            ASSERT_EQ(sscanf(timing.c_str(), "%d %llu", &since, &cycles), 2) << line;
            EXPECT_GE(cycles, previous) << line;
            EXPECT_EQ(static_cast<unsigned long long>(since), cycles - previous) << line;
            previous = cycles;
            const bool diagram =
                timing.find("| ") != std::string::npos && timing.find(" ]") != std::string::npos;
            EXPECT_EQ(diagram, pipeline != "WAHOO") << line;
            ++traced;
        }
        EXPECT_EQ(traced, 40);
    }
}

} // namespace
} // namespace kestro::drvmain::test::pipeline_programs_test
