#ifndef KESTRO_TESTS_DRVMAIN_FEATUREMANIFEST_H
#define KESTRO_TESTS_DRVMAIN_FEATUREMANIFEST_H

#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"

namespace kestro::drvmain::test {

inline const std::string kFeatures = std::string(KESTRO_SHARED_PROGS) + "/features";

// A row of the feature programs' manifest: "NAME-CONFIG | properties file | expected output".
struct FeatureRun {
    std::string name;
    std::string props;
    std::string expected;
};

// How a failing case names its run; found by argument-dependent lookup beside the record.
inline void PrintTo(const FeatureRun& run, std::ostream* out) {
    *out << run.name;
}

inline std::string TrimField(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    const size_t last = s.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

// The manifest rows of `programs` (a row's name is PROGRAM-CONFIG). Without the programs one
// case named "absent" stands for the whole suite and says why it is skipped.
inline std::vector<FeatureRun> FeatureRuns(std::initializer_list<const char*> programs) {
    std::vector<FeatureRun> runs;
    std::ifstream manifest(kFeatures + "/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::stringstream fields(line);
        std::string name, props, expected;
        if (!std::getline(fields, name, '|') || !std::getline(fields, props, '|') ||
            !std::getline(fields, expected))
            continue;
        FeatureRun run{TrimField(name), TrimField(props), TrimField(expected)};
        for (const char* program : programs) {
            const std::string prefix = std::string(program) + "-";
            if (run.name.compare(0, prefix.size(), prefix) == 0) {
                runs.push_back(run);
                break;
            }
        }
    }
    if (runs.empty())
        runs.push_back({"absent", "", ""});
    return runs;
}

// Runs one row through the stand-alone program and compares its standard output byte for byte
// with the expected text; every program ends by itself, the budget is a guard only.
inline void CheckFeatureRun(const FeatureRun& run) {
    struct stat info {};
    if (run.name == "absent" || stat(kFeatures.c_str(), &info) != 0)
        GTEST_SKIP() << "feature programs not found in " << kFeatures;
    const std::vector<std::string> args{"-propsfile", kFeatures + "/" + run.props, "-sim", "200000000",
                                        kFeatures + "/elf/" + run.name + ".elf"};
    const ProcessResult result = RunKestro(args, run.name, "/dev/null");
    EXPECT_EQ(result.signal, 0) << run.name << " ended by a signal; standard error:\n" << result.err;
    EXPECT_EQ(result.status, 0) << run.name << "; standard error:\n" << result.err;
    EXPECT_EQ(result.out, ReadWholeFile(kFeatures + "/expected/" + run.expected)) << run.name;
}

} // namespace kestro::drvmain::test

#endif
