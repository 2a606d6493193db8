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

namespace kestro::drvmain::test::shared_programs_test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;
// A guard only: every program ends by itself through exit. The longest (primes on Finch, whose
// divisions are library loops) takes about 96 million instructions; a fault that never halts
// ends here instead of holding the suite for minutes.
constexpr const char* kBudget = "400000000";

using kestro::test::ProgramRun;

} // namespace
} // namespace kestro::drvmain::test::shared_programs_test

// How a failing case names its run; found by argument-dependent lookup beside the record.
namespace kestro::test {
void PrintTo(const ProgramRun& run, std::ostream* out) {
    *out << run.Name();
}
} // namespace kestro::test

namespace kestro::drvmain::test::shared_programs_test {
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

// With the functional cache model on, every program prints the same text. The caches are small
// and the data cache's lines long, so that lines are evicted and dirty ones written back while
// the programs run, and the hostlink reads buffers that the data cache still holds.
const std::vector<std::string> kCacheModelOptions{"-p", "store_cache_data=1", "-p", "icache=2048,32,2",
                                                  "-p", "dcache=1024,64,4"};

class CachedProgram : public ::testing::TestWithParam<ProgramRun> {};

TEST_P(CachedProgram, PrintsTheExpectedOutput) {
    const ProgramRun& run = GetParam();
    struct stat info {};
    if (run.program == "absent" || stat(kProgs.c_str(), &info) != 0)
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    ExpectExpectedOutput(run, kProgs + "/elf", kCacheModelOptions);
}

INSTANTIATE_TEST_SUITE_P(Manifest, CachedProgram, ::testing::ValuesIn(ManifestRuns()),
                         [](const ::testing::TestParamInfo<ProgramRun>& info) {
                             return TestCaseName(info.param.program + "_" + info.param.family + "_" +
                                                 info.param.level);
                         });

// The report at the end of a cached run gives each cache's accesses, hits and misses.
TEST(CachedProgramReport, ShowsTheCachesReadsWritesHitsAndMisses) {
    const std::string elf = kProgs + "/elf/strings-heron-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0)
        GTEST_SKIP() << "shared target program not found: " << elf;
    std::vector<std::string> args{"-propsfile", kProgs + "/heron.props",       "-sim", kBudget,
                                  "-p",         "kestro_print_stats_on_exit=1"};
    args.insert(args.end(), kCacheModelOptions.begin(), kCacheModelOptions.end());
    args.push_back(elf);
    const ProcessResult result = RunKestro(args, "strings-heron-O2", "/dev/null");
    ASSERT_EQ(result.status, 0) << result.err;
    auto count_of = [&](const std::string& block, const std::string& row) -> long long {
        const size_t at = result.err.find(block);
        if (at == std::string::npos)
            return -1;
        const size_t line = result.err.find("\n " + row, at);
        return line == std::string::npos ? -1 : std::stoll(result.err.substr(line + 2 + row.size()));
    };
    for (const char* row : {"Reads", "Writes", "Hits", "Misses"}) {
        SCOPED_TRACE(row);
        EXPECT_GT(count_of("Functional L1 D-CACHE Statistics", row), 0) << result.err;
    }
    for (const char* row : {"Fetches", "Hits", "Misses"}) {
        SCOPED_TRACE(row);
        EXPECT_GT(count_of("Functional L1 I-CACHE Statistics", row), 0) << result.err;
    }
}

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
} // namespace kestro::drvmain::test::shared_programs_test
