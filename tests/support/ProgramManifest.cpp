/*
 * Turns the text manifests of the test programs into lists of runs. Both readers go line by line,
 * split a row at "|" and trim its cells; a manifest that cannot be opened yields no lines and so
 * an empty list. A program row is multiplied over families and levels, while a feature row stays a
 * single run.
 */
#include "support/ProgramManifest.h"

#include <fstream>
#include <sstream>

namespace kestro::test {
namespace {

// A trailing carriage return is cut along with the blanks, so " a b\r" gives "a b".
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

std::vector<ProgramRun> ReadProgramManifest(const std::string& progs) {
    std::vector<ProgramRun> runs;
    std::ifstream manifest(progs + "/manifest.txt");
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
        // Pads a short row with empty cells, so arguments and input may be left out and columns[2]
        // exists; cells past the third are dropped.
        columns.resize(3);
        std::vector<std::string> args;
        std::stringstream words(columns[1]);
        std::string word;
        while (words >> word)
            args.push_back(word);
        const std::string input = columns[2] == "-" ? "" : columns[2];
        // Eight runs per row, the level changing fastest.
        for (const char* family : {"heron", "wren", "plover", "finch"})
            for (const char* level : {"O2", "Os"})
                runs.push_back({columns[0], args, input, family, level});
    }
    return runs;
}

std::vector<FeatureRun> ReadFeatureManifest(const std::string& progs) {
    std::vector<FeatureRun> runs;
    std::ifstream manifest(progs + "/features/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        std::stringstream fields(line);
        std::string name, props, expected;
        // The last field takes the rest of the line, further "|" included. A row with fewer than
        // three fields is skipped.
        if (line.empty() || line[0] == '#' || !std::getline(fields, name, '|') ||
            !std::getline(fields, props, '|') || !std::getline(fields, expected))
            continue;
        runs.push_back({Trim(name), Trim(props), Trim(expected)});
    }
    return runs;
}

} // namespace kestro::test
