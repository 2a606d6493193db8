// Runs every shared target program on every family at both optimisation levels through the
// stand-alone program and compares its standard output byte for byte with the expected text.
// Each run is a test case of its own, so that CTest runs them in parallel.
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"
#include "support/ProgramManifest.h"

namespace kestro::drvmain::test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;
// A guard only: every program ends by itself through exit. The longest (primes on Finch, whose
// divisions are library loops) takes about 96 million instructions; a fault that never halts
// ends here instead of holding the suite for minutes.
constexpr const char* kBudget = "400000000";

using kestro::test::ProgramRun;

} // namespace
} // namespace kestro::drvmain::test

// How a failing case names its run; found by argument-dependent lookup beside the record.
namespace kestro::test {
void PrintTo(const ProgramRun& run, std::ostream* out) {
    *out << run.Name();
}
} // namespace kestro::test

namespace kestro::drvmain::test {
namespace {

std::vector<ProgramRun> ManifestRuns() {
    std::vector<ProgramRun> runs = kestro::test::ReadProgramManifest(kProgs);
    // Without the programs one case stands for the whole suite and says why it is skipped.
    if (runs.empty())
        runs.push_back({"absent", {}, "", "none", "none"});
    return runs;
}

// Runs the ELF file of `run` in `dir` with the family's properties and `options` before it,
// and compares what it prints with the expected text.
void ExpectExpectedOutput(const ProgramRun& run, const std::string& dir,
                          const std::vector<std::string>& options) {
    const std::string name = run.Name();
    std::vector<std::string> args{"-propsfile", kProgs + "/" + run.family + ".props", "-sim", kBudget};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir + "/" + name + ".elf");
    args.insert(args.end(), run.args.begin(), run.args.end());
    const ProcessResult result =
        RunKestro(args, name, run.input.empty() ? "/dev/null" : kProgs + "/input/" + run.input);

    EXPECT_EQ(result.signal, 0) << name << " ended by a signal; standard error:\n" << result.err;
    EXPECT_EQ(result.status, 0) << name << "; standard error:\n" << result.err;
    EXPECT_EQ(result.out, ReadWholeFile(kProgs + "/expected/" + run.program + ".out")) << name;
}

class SharedProgram : public ::testing::TestWithParam<ProgramRun> {};

TEST_P(SharedProgram, PrintsTheExpectedOutput) {
    const ProgramRun& run = GetParam();
    struct stat info {};
    if (run.program == "absent" || stat(kProgs.c_str(), &info) != 0)
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    ExpectExpectedOutput(run, kProgs + "/elf", {});
}

INSTANTIATE_TEST_SUITE_P(Manifest, SharedProgram, ::testing::ValuesIn(ManifestRuns()),
                         [](const ::testing::TestParamInfo<ProgramRun>& info) {
                             return TestCaseName(info.param.program + "_" + info.param.family + "_" +
                                                 info.param.level);
                         });

// The same programs built big-endian (at O2 only) print the same text, whether the byte order
// is given as a property or only the ELF file tells it.
struct BigEndianRun {
    ProgramRun run;
    bool told;
};

void PrintTo(const BigEndianRun& run, std::ostream* out) {
    *out << run.run.Name() << (run.told ? " with endian=BE" : "");
}

std::vector<BigEndianRun> BigEndianRuns() {
    std::vector<BigEndianRun> runs;
    for (const ProgramRun& run : ManifestRuns())
        if (run.level == "O2" || run.program == "absent")
            for (bool told : {false, true})
                runs.push_back({run, told});
    return runs;
}

class BigEndianProgram : public ::testing::TestWithParam<BigEndianRun> {};

TEST_P(BigEndianProgram, PrintsTheExpectedOutput) {
    const ProgramRun& run = GetParam().run;
    const std::string dir = kProgs + "/elf-be";
    struct stat info {};
    if (run.program == "absent" || stat(dir.c_str(), &info) != 0)
        GTEST_SKIP() << "big-endian shared target programs not found in " << dir;
    ExpectExpectedOutput(
        run, dir, GetParam().told ? std::vector<std::string>{"-p", "endian=BE"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Manifest, BigEndianProgram, ::testing::ValuesIn(BigEndianRuns()),
                         [](const ::testing::TestParamInfo<BigEndianRun>& info) {
                             std::string name = info.param.run.program + "_" + info.param.run.family +
                                                (info.param.told ? "_told" : "_untold");
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
} // namespace kestro::drvmain::test
