// Runs one fuzz target over files and folders of inputs, without a fuzzer: the test suite
// replays the seed corpus and the regression inputs with it.
//
//     kestro_fuzz_replay TARGET PATH...

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTargets.h"

namespace {

// Appends the files under a path, depth first. A path that cannot be examined or a folder that
// cannot be opened adds nothing and is not reported.
void Collect(const std::string& path, std::vector<std::string>* files) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Hidden entries are skipped only inside folders; a dot file named on the command line is
        // still taken.
        if (name != "." && name != ".." && name[0] != '.') {
            names.push_back(name);
        }
    }
    // Closed before the recursion, so nested folders do not each hold a descriptor open.
    closedir(dir);
    // readdir promises no order; sorting makes every replay run the inputs in the same sequence.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Collect(path + "/" + name, files);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s TARGET PATH...\n", argv[0]);
        return 2;
    }
    const kestro::fuzz::Target* target = kestro::fuzz::FindTarget(argv[1]);
    if (target == nullptr) {
        fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        // Paths are taken before the process moves into its scratch folder.
        std::string path = argv[i];
        // Started in /work, "seeds/a" becomes "/work/seeds/a". An empty argument stays empty and
        // collects nothing.
        if (!path.empty() && path[0] != '/') {
            // With a null buffer getcwd allocates the result, hence the free, which accepts null
            // too.
            char* cwd = getcwd(nullptr, 0);
            path = std::string(cwd != nullptr ? cwd : ".") + "/" + path;
            free(cwd);
        }
        Collect(path, &files);
    }
    kestro::fuzz::SetUpProcess();
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. A file that
        // cannot be read gives an empty input, which is still run.
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Printed before the run, so that after a crash the last such line names the input.
        fprintf(stderr, "%s: %s (%zu bytes)\n", target->name, file.c_str(), bytes.size());
        target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "%s: %zu inputs replayed\n", target->name, files.size());
    // Finding no input counts as a failure, so a mistyped path does not pass as a successful
    // replay.
    return files.empty() ? 1 : 0;
}
