// Runs the shared target programs in the interpreter through the extended interface, as the
// stand-alone program does, and prints per program the instructions executed, the seconds the
// run took and the millions of instructions per second. Only the run is timed: building the
// system and loading the program are not.
//
//   kestro_bench_programs [NAME-FAMILY-OPT | FILE.elf ...]
//
// Without arguments: every program of the manifest, every family, both levels. A name that the
// manifest lacks is looked for among the benchmark programs (bench/elf/NAME.elf), which take no
// arguments and no input. A FILE.elf whose stem ends in -FAMILY-OPT runs like a benchmark
// program of that family (a benchmark rebuilt or patched elsewhere).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "api/zorn/KestroZornEx.h"
#include "support/ProgramManifest.h"
#include "util/Property.h"

namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;
const std::string kBench = KESTRO_SHARED_BENCH;
constexpr int kStatus32 = 0x0A;

using kestro::test::ProgramRun;

// Points descriptor `fd` at `path` until destroyed, so that the target program's own output
// does not mix with the table and its input comes from the manifest's file.
class Redirect {
public:
    Redirect(int fd, const char* path, int flags) : fd_(fd), saved_(dup(fd)) {
        std::fflush(nullptr);
        const int file = open(path, flags, 0644);
        if (file >= 0) {
            dup2(file, fd);
            close(file);
        }
    }
    ~Redirect() {
        std::fflush(nullptr);
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
        }
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int fd_;
    int saved_;
};

bool Halted(ZORN* zorn) {
    unsigned long status32 = 0;
    // An unreadable STATUS32 counts as halted: the run cannot be followed any further.
    return zorn->read_banked_reg(1, kStatus32, &status32) == 0 || (status32 & 1) != 0;
}

// The properties of `family`: those of the target programs, except for the benchmark programs'
// Wren builds, which need the second version of the core.
std::string PropertiesFile(const std::string& family, bool benchmark) {
    return benchmark && family == "wren" ? kBench + "/wren2.props" : kProgs + "/" + family + ".props";
}

// `path` is the program's ELF file, empty for the manifest's file of `run`.
void Measure(const ProgramRun& run, const std::string& path = "") {
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface();
    if (ex == nullptr) {
        std::printf("%-22s no extended interface\n", run.Name().c_str());
        return;
    }
    const char* startup[][2] = {
        {"kestro_isa_halt_on_reset", "0"}, {"kestro_sc_mode", "0"}, {"gverbose", "0"},
        {"kestro_hostlink", "1"},          {"trace_enabled", "0"},  {"profiling_enabled", "0"}};
    for (const auto& property : startup)
        ex->process_property(property[0], property[1]);
    std::vector<kestro::util::Property> properties;
    kestro::util::parse_prop_file(PropertiesFile(run.family, !path.empty()).c_str(), &properties);
    for (const kestro::util::Property& property : properties)
        ex->process_property(property.name.c_str(),
                             property.value.empty() ? nullptr : property.value.c_str());
    // Properties of the run itself (KESTRO_BENCH_PROPERTIES, "name=value" words), after the
    // family's: e.g. fast mode with every compile refused, which runs the profiled interpreter.
    if (const char* extra = std::getenv("KESTRO_BENCH_PROPERTIES")) {
        std::istringstream words(extra);
        for (std::string word; words >> word;) {
            const size_t equals = word.find('=');
            const std::string name = word.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
            ex->process_property(name.c_str(), value.empty() ? nullptr : value.c_str());
        }
    }

    std::vector<std::string> words{path.empty() ? kProgs + "/elf/" + run.Name() + ".elf" : path};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    if (ex->init_ex(0, nullptr, nullptr) == 0 || ex->prepare_for_simulation(0) == 0 ||
        ex->download(static_cast<int>(argv.size()), argv.data(), 0, 0) == 0) {
        std::printf("%-22s could not be built or loaded\n", run.Name().c_str());
        ex->destroy();
        return;
    }
    ZORN* zorn = ex->get_zorn();
    double seconds = 0;
    {
        const Redirect out(1, "/dev/null", O_WRONLY);
        const std::string input = run.input.empty() ? "/dev/null" : kProgs + "/input/" + run.input;
        const Redirect in(0, input.c_str(), O_RDONLY);
        const auto start = std::chrono::steady_clock::now();
        while (!Halted(zorn)) {
            ex->process_property("run_cycles", "2147483647");
            zorn->run();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const uint64_t instructions = ex->get_number_of_executed_instructions();
    std::printf("%-22s %12llu instructions %8.3f s %8.1f MIPS\n", run.Name().c_str(),
                static_cast<unsigned long long>(instructions), seconds,
                seconds > 0 ? static_cast<double>(instructions) / seconds / 1e6 : 0.0);
    std::fflush(stdout);
    ex->destroy();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<ProgramRun> all = kestro::test::ReadProgramManifest(kProgs);
    if (all.empty()) {
        std::fprintf(stderr, "shared target programs not found in %s\n", kProgs.c_str());
        return 1;
    }
    if (argc == 1) {
        for (const ProgramRun& run : all)
            Measure(run);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool found = false;
        for (const ProgramRun& run : all) {
            if (run.Name() == arg) {
                Measure(run);
                found = true;
            }
        }
        if (found)
            continue;
        // A benchmark program, by name or by file: the family is the stem's second word from
        // the end, as in coremark-long-heron-O2.
        const bool file = arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".elf") == 0;
        const std::string path = file ? arg : kBench + "/elf/" + arg + ".elf";
        const size_t slash = path.find_last_of('/');
        std::string stem = path.substr(slash == std::string::npos ? 0 : slash + 1);
        stem.resize(stem.size() - 4);
        const size_t level = stem.find_last_of('-');
        const size_t family =
            level == std::string::npos || level == 0 ? std::string::npos : stem.find_last_of('-', level - 1);
        if (family == std::string::npos || access(path.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "no program %s in the manifest or among the benchmark programs\n",
                         arg.c_str());
            continue;
        }
        ProgramRun run{stem.substr(0, family),
                       {},
                       "",
                       stem.substr(family + 1, level - family - 1),
                       stem.substr(level + 1)};
        Measure(run, path);
    }
    return 0;
}
