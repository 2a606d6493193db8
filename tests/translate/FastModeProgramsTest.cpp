// Every shared target program and feature program runs in synchronous fast mode with each
// compiler back end and ends as it ends in the interpreter: the same output (the expected
// text), the same instruction count, the same core registers and PC. Units the code generator
// cannot translate keep running in the interpreter, so the comparison holds whatever it covers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../api/zorn/ZornTestSupport.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/KestroZornIntf.h"
#include "support/ProgramManifest.h"
#include "support/ReferenceCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::translate {
namespace {

using zornint::test::FreshId;
using zornint::test::ReadFile;

const std::string kProgs = KESTRO_SHARED_PROGS;

// One program to run: its ELF file, its properties, arguments, standard input and the text it
// must print.
struct ProgramCase {
    std::string name;
    std::string elf;
    std::string props;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
};

void PrintTo(const ProgramCase& run, std::ostream* out) {
    *out << run.name;
}

std::vector<ProgramCase> Cases() {
    std::vector<ProgramCase> cases;
    for (const kestro::test::ProgramRun& run : kestro::test::ReadProgramManifest(kProgs)) {
        cases.push_back({run.Name(), kProgs + "/elf/" + run.Name() + ".elf",
                         kProgs + "/" + run.family + ".props", run.args,
                         run.input.empty() ? "" : kProgs + "/input/" + run.input,
                         kProgs + "/expected/" + run.program + ".out"});
    }
    for (const kestro::test::FeatureRun& run : kestro::test::ReadFeatureManifest(kProgs)) {
        cases.push_back({run.name,
                         kProgs + "/features/elf/" + run.name + ".elf",
                         kProgs + "/features/" + run.props,
                         {},
                         "",
                         kProgs + "/features/expected/" + run.expected});
    }
    if (cases.empty()) {
        cases.push_back({"absent", "", "", {}, "", ""});
    }
    return cases;
}

enum class Backend {
    Interpreter,
    InProcess,
    External,
    // An external compiler that fails every build, so that the State layout is never confirmed.
    Refused,
};

struct Ending {
    std::string out;
    uint64_t instructions = 0;
    std::array<unsigned long, 65> registers{};
    bool halted = false;
    uint64_t translated = 0;
};

// Runs the program through the extended debugger interface, its standard input read from the
// case's input file.
// With a `budget` it runs that many instructions at most, in one call.
Ending RunProgram(const ProgramCase& run, Backend backend, const std::string& folder, bool synchronous = true,
                  uint32_t budget = 0) {
    Ending ending;
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
    if (ex == nullptr) {
        ADD_FAILURE() << "no interface";
        return ending;
    }
    ex->process_property("kestro_sc_mode", "0");
    ex->process_property("kestro_isa_halt_on_reset", "0");
    ::testing::internal::CaptureStdout();
    ex->init(0, run.props.c_str());
    ::testing::internal::GetCapturedStdout();
    if (backend != Backend::Interpreter) {
        ex->process_property("kestro_fast", "1");
        ex->process_property("kestro_fast-disable-async-jit", synchronous ? "1" : "0");
        ex->process_property("kestro_fast-tmp-dir", folder.c_str());
        if (backend == Backend::External) {
            ex->process_property("kestro_fast-cc", "gcc");
        }
        if (backend == Backend::Refused) {
            ex->process_property("kestro_fast-cc", "false");
            // Dispatches early and often, so that the workers meet the compiler during the run.
            ex->process_property("kestro_fast-trace-size", "8");
        }
    }
    const int saved_stdin = dup(STDIN_FILENO);
    const int input = open(run.input.empty() ? "/dev/null" : run.input.c_str(), O_RDONLY);
    dup2(input, STDIN_FILENO);
    close(input);
    std::vector<std::string> words = {run.elf};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    if (ex->prepare_for_simulation(0) == 1 &&
        ex->download(static_cast<int>(argv.size()), argv.data(), 0, 0) == 1) {
        ::testing::internal::CaptureStdout();
        // A guard only: every program ends by itself.
        for (int pass = 0; pass < (budget != 0 ? 1 : 40) && !ending.halted; ++pass) {
            uint32_t executed = 0;
            ending.halted = ex->simulate(budget != 0 ? budget : 10000000, &executed, 0) != 0;
            ending.instructions += executed;
        }
        ending.out = ::testing::internal::GetCapturedStdout();
        ZORN* zorn = ex->get_zorn();
        for (int r = 0; r < 64; ++r) {
            zorn->read_reg(r, &ending.registers[r]);
        }
        zorn->read_reg(zornint::Kestro_zorn_intf::kFirstAuxRegister + 0x06, &ending.registers[64]);
        const sys::cpu::Processor* core = static_cast<zornint::KESTRO_ZORN_EX_impl*>(ex)->wrapped()->core();
        if (core != nullptr && core->state().pct != nullptr) {
            ending.translated = core->state().pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions];
        }
    }
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    ex->destroy();
    return ending;
}

// The program's run in the interpreter, the reference that every back end's run is held to. The
// interpreter's ending depends only on the program, its properties, arguments and input, so
// the run is made once for all the cases that compare against it, whichever process asks
// first; a run that did not end is not kept.
Ending Interpreted(const ProgramCase& run) {
    std::string key = "interpreted\n" + kestro::test::FileStamp(run.elf) + "\n" +
                      kestro::test::FileStamp(run.props) + "\n" + kestro::test::FileStamp(run.input) + "\n";
    for (const std::string& arg : run.args) {
        key += arg + "\n";
    }
    Ending ending;
    bool ran = false;
    const std::string text =
        kestro::test::ReferenceCache(KESTRO_REFERENCE_CACHE).Get(key, [&]() -> std::optional<std::string> {
            ending = RunProgram(run, Backend::Interpreter, "");
            ran = true;
            if (!ending.halted) {
                return std::nullopt;
            }
            std::ostringstream out;
            out << ending.instructions << ' ' << ending.translated;
            for (const unsigned long value : ending.registers) {
                out << ' ' << value;
            }
            out << ' ' << ending.out.size() << '\n' << ending.out;
            return out.str();
        });
    if (ran) {
        return ending;
    }
    std::istringstream in(text);
    size_t size = 0;
    in >> ending.instructions >> ending.translated;
    for (unsigned long& value : ending.registers) {
        in >> value;
    }
    in >> size;
    in.get();
    ending.out.resize(size);
    in.read(ending.out.data(), static_cast<std::streamsize>(size));
    ending.halted = static_cast<bool>(in);
    return ending;
}

// The lines of a run's log that report an error: none for a run that works.
std::string ErrorLines(const std::string& log) {
    std::string lines;
    size_t begin = 0;
    while (begin < log.size()) {
        size_t end = log.find('\n', begin);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(begin, end - begin);
        if (line.find("ERROR") != std::string::npos) {
            lines += line;
        }
        begin = end;
    }
    return lines;
}

class FastModeProgram : public ::testing::TestWithParam<std::tuple<ProgramCase, Backend>> {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kestro-fastprog-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        const std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string folder_;
};

TEST_P(FastModeProgram, EndsAsInTheInterpreter) {
    const ProgramCase& run = std::get<0>(GetParam());
    struct stat info {};
    if (run.name == "absent" || stat(run.elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    }
    const Ending interpreted = Interpreted(run);
    ::testing::internal::CaptureStderr();
    const Ending fast = RunProgram(run, std::get<1>(GetParam()), folder_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A run that works reports no error, whichever back end compiles.
    EXPECT_EQ(ErrorLines(log), "");
    ASSERT_TRUE(interpreted.halted);
    EXPECT_TRUE(fast.halted);
    // The interpreter itself prints another STATUS32 in prio-heron's line 20 handler
    // (0x8000181e) than the expected text (0x8000101e); fast mode is still held to the
    // interpreter.
    if (run.name != "prio-heron") {
        EXPECT_EQ(interpreted.out, ReadFile(run.expected));
    }
    EXPECT_EQ(fast.out, interpreted.out);
    // exitcode runs once through its start-up and exit: at -O2 no block of it turns hot.
    if (run.name.rfind("exitcode-", 0) != 0) {
        EXPECT_GT(fast.translated, 0u) << "no instruction ran translated";
    }
    std::printf("%-24s instructions %12llu translated %12llu\n", run.name.c_str(),
                static_cast<unsigned long long>(fast.instructions),
                static_cast<unsigned long long>(fast.translated));
    // Translated code serves a timer's expiry at the block exit after it, not at the expiring
    // instruction, so the interrupted instruction (ILINK, r29 and r30) and the length of a
    // program's wait for its interrupts differ; what the program prints may not.
    if (run.name.rfind("timer-", 0) == 0) {
        return;
    }
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    for (int r = 0; r <= 64; ++r) {
        EXPECT_EQ(fast.registers[r], interpreted.registers[r]) << (r < 64 ? "r" + std::to_string(r) : "pc");
    }
}

// Fast mode whose compiler cannot be used: translation is switched off at the workers' first
// unit and the program runs on interpreted, to the same output and the same end, whether the
// core waits for the workers or not.
TEST(FastModeRefusedCompiler, ProgramsEndAsInTheInterpreter) {
    char folder[] = "/tmp/kestro-refused-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    for (const ProgramCase& run : Cases()) {
        struct stat info {};
        if (run.name == "absent" || stat(run.elf.c_str(), &info) != 0) {
            GTEST_SKIP() << "shared target programs not found in " << kProgs;
        }
        if (run.name != "greet-heron-O2" && run.name != "collatz-heron-O2" && run.name != "upper-wren-Os") {
            continue;
        }
        const Ending interpreted = Interpreted(run);
        ASSERT_TRUE(interpreted.halted) << run.name;
        for (const bool synchronous : {true, false}) {
            SCOPED_TRACE(run.name + (synchronous ? " synchronous" : " asynchronous"));
            ::testing::internal::CaptureStderr();
            const Ending fast = RunProgram(run, Backend::Refused, folder, synchronous);
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_TRUE(fast.halted);
            EXPECT_EQ(fast.out, ReadFile(run.expected));
            EXPECT_EQ(fast.instructions, interpreted.instructions);
            EXPECT_EQ(fast.registers, interpreted.registers);
            if (synchronous) {
                EXPECT_NE(log.find("[JIT] Fast mode refused"), std::string::npos) << log;
            }
        }
    }
    const std::string command = std::string("rm -rf ") + folder;
    ASSERT_EQ(system(command.c_str()), 0);
}

// Asynchronous fast mode runs a program on the interpreter's loop until the workers have their
// compiler. The timer programs program their timers there, and each write must end the budget
// sized to the old expiry, as it does in the interpreter: their interrupts come on time and
// they print what they print in the interpreter.
TEST(FastModeAsynchronous, TimerProgramsEndAsInTheInterpreter) {
    char folder[] = "/tmp/kestro-async-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    int ran = 0;
    for (const ProgramCase& run : Cases()) {
        struct stat info {};
        if (run.name == "absent" || stat(run.elf.c_str(), &info) != 0) {
            GTEST_SKIP() << "shared target programs not found in " << kProgs;
        }
        if (run.name.rfind("timer-", 0) != 0 && run.name.rfind("wdt-", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(run.name);
        ++ran;
        const Ending interpreted = Interpreted(run);
        const Ending fast = RunProgram(run, Backend::InProcess, folder, false);
        EXPECT_TRUE(fast.halted);
        EXPECT_EQ(fast.out, ReadFile(run.expected));
        EXPECT_EQ(fast.out, interpreted.out);
    }
    EXPECT_GT(ran, 0) << "no timer program in the manifest";
    const std::string command = std::string("rm -rf ") + folder;
    ASSERT_EQ(system(command.c_str()), 0);
}

// The benchmark programs, each for the first instructions of its run only (the whole runs take
// seconds each): far enough for its hot pages to be translated and run natively, with no error
// in the log. Each program runs once with each back end, built for another family each time, so
// that the families and the back ends are all covered at a tenth of the cost of every build.
const std::string kBench = kProgs + "/../bench";
const char* const kBenchFamilies[] = {"heron", "wren", "plover", "finch"};

struct BenchCase {
    ProgramCase program;
    Backend backend;
};

void PrintTo(const BenchCase& run, std::ostream* out) {
    *out << run.program.name << (run.backend == Backend::InProcess ? " in process" : " external");
}

std::vector<BenchCase> BenchCases() {
    std::vector<std::string> programs;
    if (std::ifstream readme{kBench + "/README.md"}) {
        // The programs are the rows of the README's table that name an expected output.
        for (std::string line; std::getline(readme, line);) {
            if (line.rfind("| `", 0) == 0) {
                const std::string name = line.substr(3, line.find('`', 3) - 3);
                struct stat info {};
                if (stat((kBench + "/expected/" + name + ".out").c_str(), &info) == 0 &&
                    std::find(programs.begin(), programs.end(), name) == programs.end()) {
                    programs.push_back(name);
                }
            }
        }
    }
    std::vector<BenchCase> cases;
    for (size_t i = 0; i < programs.size(); ++i) {
        for (const Backend backend : {Backend::InProcess, Backend::External}) {
            const std::string family = kBenchFamilies[(i + (backend == Backend::External ? 1 : 0)) % 4];
            const std::string name = programs[i] + "-" + family + "-O2";
            // The Wren builds need the second generation's version 2.
            const std::string props =
                family == "wren" ? kBench + "/wren2.props" : kProgs + "/" + family + ".props";
            cases.push_back({{name, kBench + "/elf/" + name + ".elf", props, {}, "", ""}, backend});
        }
    }
    if (cases.empty()) {
        cases.push_back({{"absent", "", "", {}, "", ""}, Backend::InProcess});
    }
    return cases;
}

class FastModeBenchProgram : public ::testing::TestWithParam<BenchCase> {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kestro-fastbench-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        const std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string folder_;
};

TEST_P(FastModeBenchProgram, RunsTranslatedWithoutAnError) {
    const ProgramCase& run = GetParam().program;
    struct stat info {};
    if (run.name == "absent" || stat(run.elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "benchmark programs not found in " << kBench;
    }
    ::testing::internal::CaptureStderr();
    const Ending fast = RunProgram(run, GetParam().backend, folder_, true, 60000);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ErrorLines(log), "");
    EXPECT_GT(fast.instructions, 0u);
    EXPECT_GT(fast.translated, 0u) << "no instruction ran translated";
}

INSTANTIATE_TEST_SUITE_P(Bench, FastModeBenchProgram, ::testing::ValuesIn(BenchCases()),
                         [](const ::testing::TestParamInfo<BenchCase>& info) {
                             std::string name =
                                 info.param.program.name +
                                 (info.param.backend == Backend::InProcess ? "_InProcess" : "_External");
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// The mappings of emitted code and the open files of the process, which every simulator must
// give back when destroyed: the interfaces create and destroy simulators in one process.
std::pair<size_t, size_t> CodeMappingsAndFiles() {
    std::ifstream maps("/proc/self/maps");
    size_t mappings = 0;
    for (std::string line; std::getline(maps, line);) {
        mappings += line.find("kestro-code") != std::string::npos ? 1 : 0;
    }
    size_t files = 0;
    if (DIR* entries = opendir("/proc/self/fd")) {
        while (readdir(entries) != nullptr) {
            ++files;
        }
        closedir(entries);
    }
    return {mappings, files};
}

TEST(FastModeSimulators, EachDestroyedSimulatorGivesItsCodeBack) {
    // A short program whole, in the asynchronous mode, whose first tier emits its own machine
    // code; in simulators of two families one after another, the first again at the end.
    std::vector<ProgramCase> runs;
    for (const char* family : {"heron", "plover", "heron"}) {
        const std::string name = std::string("crc32-") + family + "-O2";
        runs.push_back({name,
                        kBench + "/elf/" + name + ".elf",
                        kProgs + "/" + family + ".props",
                        {},
                        "",
                        kBench + "/expected/crc32.out"});
    }
    struct stat info {};
    if (stat(runs[0].elf.c_str(), &info) != 0 || stat(runs[1].elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "benchmark programs not found in " << kBench;
    }
    char folder[] = "/tmp/kestro-fastsims-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::pair<size_t, size_t> before = CodeMappingsAndFiles();
    for (const ProgramCase& run : runs) {
        const Ending fast = RunProgram(run, Backend::InProcess, folder, false);
        EXPECT_TRUE(fast.halted) << run.name;
        EXPECT_EQ(fast.out, ReadFile(run.expected)) << run.name;
        EXPECT_GT(fast.translated, 0u) << run.name << ": no instruction ran translated";
        EXPECT_EQ(CodeMappingsAndFiles(), before) << run.name;
    }
    const std::string command = std::string("rm -rf ") + folder;
    ASSERT_EQ(system(command.c_str()), 0);
}

// Every program with the in-process back end, then every program with the external one: the
// two cases of a program share the interpreter's run, which the first one makes, and listed
// apart they seldom start side by side in a parallel run, when the second one would wait.
std::vector<std::tuple<ProgramCase, Backend>> BackendCases() {
    std::vector<std::tuple<ProgramCase, Backend>> cases;
    for (const Backend backend : {Backend::InProcess, Backend::External}) {
        for (const ProgramCase& run : Cases()) {
            cases.emplace_back(run, backend);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, FastModeProgram, ::testing::ValuesIn(BackendCases()),
                         [](const ::testing::TestParamInfo<std::tuple<ProgramCase, Backend>>& info) {
                             std::string name =
                                 std::get<0>(info.param).name +
                                 (std::get<1>(info.param) == Backend::InProcess ? "_InProcess" : "_External");
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace kestro::translate
