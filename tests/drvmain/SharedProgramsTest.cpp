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

namespace kestro::drvmain::test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;
// A guard only: every program ends by itself through exit. The longest (primes on Finch, whose
// divisions are library loops) takes about 96 million instructions; a fault that never halts
// ends here instead of holding the suite for minutes.
constexpr const char* kBudget = "400000000";

struct ProgramRun {
    std::string program;
    std::vector<std::string> args;
    // A file of input/, or empty for none.
    std::string input;
    std::string family;
    std::string level;
};

// How a failing case names its run.
void PrintTo(const ProgramRun& run, std::ostream* out) {
    *out << run.program << "-" << run.family << "-" << run.level;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The manifest's rows are "program | arguments | standard input"; "#" starts a comment line.
std::vector<ProgramRun> ManifestRuns() {
    std::vector<ProgramRun> runs;
    std::ifstream manifest(kProgs + "/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        if (Trim(line).empty() || Trim(line)[0] == '#')
            continue;
        std::vector<std::string> columns;
        std::stringstream row(line);
        std::string column;
        while (std::getline(row, column, '|'))
            columns.push_back(Trim(column));
        if (columns.empty() || columns[0].empty())
            continue;
        columns.resize(3);
        std::vector<std::string> args;
        std::stringstream words(columns[1]);
        std::string word;
        while (words >> word)
            args.push_back(word);
        const std::string input = columns[2] == "-" ? "" : columns[2];
        for (const char* family : {"heron", "wren", "plover", "finch"})
            for (const char* level : {"O2", "Os"})
                runs.push_back({columns[0], args, input, family, level});
    }
    // Without the programs one case stands for the whole suite and says why it is skipped.
    if (runs.empty())
        runs.push_back({"absent", {}, "", "none", "none"});
    return runs;
}

class SharedProgram : public ::testing::TestWithParam<ProgramRun> {};

TEST_P(SharedProgram, PrintsTheExpectedOutput) {
    const ProgramRun& run = GetParam();
    struct stat info {};
    if (run.program == "absent" || stat(kProgs.c_str(), &info) != 0)
        GTEST_SKIP() << "shared target programs not found in " << kProgs;

    const std::string name = run.program + "-" + run.family + "-" + run.level;
    std::vector<std::string> args{"-propsfile", kProgs + "/" + run.family + ".props", "-sim", kBudget,
                                  kProgs + "/elf/" + name + ".elf"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const ProcessResult result =
        RunKestro(args, name, run.input.empty() ? "/dev/null" : kProgs + "/input/" + run.input);

    EXPECT_EQ(result.signal, 0) << name << " ended by a signal; standard error:\n" << result.err;
    EXPECT_EQ(result.status, 0) << name << "; standard error:\n" << result.err;
    EXPECT_EQ(result.out, ReadWholeFile(kProgs + "/expected/" + run.program + ".out")) << name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, SharedProgram, ::testing::ValuesIn(ManifestRuns()),
                         [](const ::testing::TestParamInfo<ProgramRun>& info) {
                             std::string name =
                                 info.param.program + "_" + info.param.family + "_" + info.param.level;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
} // namespace kestro::drvmain::test
