#ifndef KESTRO_TESTS_SUPPORT_PROGRAMMANIFEST_H
#define KESTRO_TESTS_SUPPORT_PROGRAMMANIFEST_H

#include <string>
#include <vector>

namespace kestro::test {

// One run of a shared target program: the program on one family at one optimisation level.
struct ProgramRun {
    std::string program;
    std::vector<std::string> args;
    // A file of the programs' input/ folder, or empty for none.
    std::string input;
    std::string family;
    std::string level;

    // "program-family-level", the stem of the program's ELF file.
    std::string Name() const { return program + "-" + family + "-" + level; }
};

// Every run the manifest of `progs` describes: its rows are "program | arguments | standard
// input" ("-" for none), "#" starts a comment line; each row runs on every family at both
// levels. Empty when the manifest cannot be read.
std::vector<ProgramRun> ReadProgramManifest(const std::string& progs);

// One row of the feature programs' manifest ("program | properties file | expected output"):
// the program is features/elf/PROGRAM.elf, the properties file and the expected output are
// relative to features/ and features/expected/.
struct FeatureRun {
    std::string name;
    std::string props;
    std::string expected;
};

// Every row of `progs`/features/manifest.txt; empty when it cannot be read.
std::vector<FeatureRun> ReadFeatureManifest(const std::string& progs);

} // namespace kestro::test

#endif
