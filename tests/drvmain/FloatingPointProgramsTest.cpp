// Runs the floating-point feature programs through the stand-alone program, each with the
// properties file its manifest row names, and compares the standard output byte for byte with
// the expected text. Each row is a test case of its own.
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"

namespace kestro::drvmain::test {
namespace {

const std::string kFeatures = std::string(KESTRO_SHARED_PROGS) + "/features";
constexpr const char* kBudget = "200000000";
// The programs of the floating-point units; the other feature programs check other units.
constexpr const char* kPrograms[] = {"fpsingle", "fpdouble", "fpconv", "fpcmp", "fpstatus", "fpxops"};

// A manifest row: "NAME-CONFIG | properties file | expected output".
struct FeatureRun {
    std::string name;
    std::string props;
    std::string expected;
};

void PrintTo(const FeatureRun& run, std::ostream* out) {
    *out << run.name;
}

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    const size_t last = s.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

bool IsFloatingPoint(const std::string& name) {
    for (const char* program : kPrograms) {
        const std::string prefix = std::string(program) + "-";
        if (name.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

std::vector<FeatureRun> FeatureRuns() {
    std::vector<FeatureRun> runs;
    std::ifstream manifest(kFeatures + "/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::stringstream fields(line);
        std::string name, props, expected;
        if (std::getline(fields, name, '|') && std::getline(fields, props, '|') &&
            std::getline(fields, expected)) {
            FeatureRun run{Trim(name), Trim(props), Trim(expected)};
            if (IsFloatingPoint(run.name))
                runs.push_back(run);
        }
    }
    // Without the programs one case stands for the whole suite and says why it is skipped.
    if (runs.empty())
        runs.push_back({"absent", "", ""});
    return runs;
}

class FloatingPointProgram : public ::testing::TestWithParam<FeatureRun> {};

TEST_P(FloatingPointProgram, PrintsTheExpectedOutput) {
    const FeatureRun& run = GetParam();
    struct stat info {};
    if (run.name == "absent" || stat(kFeatures.c_str(), &info) != 0)
        GTEST_SKIP() << "floating-point feature programs not found in " << kFeatures;

    const std::vector<std::string> args{"-propsfile", kFeatures + "/" + run.props, "-sim", kBudget,
                                        kFeatures + "/elf/" + run.name + ".elf"};
    const ProcessResult result = RunKestro(args, run.name, "/dev/null");

    EXPECT_EQ(result.signal, 0) << run.name << " ended by a signal; standard error:\n" << result.err;
    EXPECT_EQ(result.status, 0) << run.name << "; standard error:\n" << result.err;
    EXPECT_EQ(result.out, ReadWholeFile(kFeatures + "/expected/" + run.expected)) << run.name;
}

INSTANTIATE_TEST_SUITE_P(Features, FloatingPointProgram, ::testing::ValuesIn(FeatureRuns()),
                         [](const ::testing::TestParamInfo<FeatureRun>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
} // namespace kestro::drvmain::test
