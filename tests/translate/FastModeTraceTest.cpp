// Every shared target program and feature program traced twice, in the interpreter and in
// synchronous fast mode with the in-process back end, over the first instructions of each: the
// two trace files agree line for line. Fast mode dispatches early, so that most of each run is
// translated code tracing through the runtime functions. What the modes may show differently:
// the timer and watchdog programs (left out), the data of a failed store, and the lines that
// the last native block runs past the budget.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../api/zorn/ZornTestSupport.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/KestroZornIntf.h"
#include "support/ProgramManifest.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::translate::fast_mode_trace_test {
namespace {

using zornint::test::FreshId;

const std::string kProgs = KESTRO_SHARED_PROGS;

// The instructions traced of each program: enough for its hot loops to be translated and run
// many times, few enough for the whole table to stay affordable.
constexpr uint32_t kBudget = 40000;

struct TraceCase {
    std::string name;
    std::string elf;
    std::string props;
    std::vector<std::string> args;
    std::string input;
};

void PrintTo(const TraceCase& run, std::ostream* out) {
    *out << run.name;
}

std::vector<TraceCase> Cases() {
    std::vector<TraceCase> cases;
    for (const test::ProgramRun& run : test::ReadProgramManifest(kProgs)) {
        cases.push_back({run.Name(), kProgs + "/elf/" + run.Name() + ".elf",
                         kProgs + "/" + run.family + ".props", run.args,
                         run.input.empty() ? "" : kProgs + "/input/" + run.input});
    }
    for (const test::FeatureRun& run : test::ReadFeatureManifest(kProgs)) {
        // Translated code serves a timer's count and expiry at block exits, not at the
        // instruction, so the timer and watchdog programs read other counts in the two modes.
        if (run.name.rfind("timer-", 0) == 0 || run.name.rfind("wdt-", 0) == 0) {
            continue;
        }
        cases.push_back({run.name,
                         kProgs + "/features/elf/" + run.name + ".elf",
                         kProgs + "/features/" + run.props,
                         {},
                         ""});
    }
    if (cases.empty()) {
        cases.push_back({"absent", "", "", {}, ""});
    }
    return cases;
}

// Traces the program's first kBudget instructions into `path`; the instructions that ran
// translated, or -1 when the simulation could not be built.
int64_t TraceProgram(const TraceCase& run, bool fast, const std::string& path, const std::string& folder) {
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
    if (ex == nullptr) {
        return -1;
    }
    ex->process_property("kestro_sc_mode", "0");
    ex->process_property("kestro_isa_halt_on_reset", "0");
    ::testing::internal::CaptureStdout();
    ex->init(0, run.props.c_str());
    ::testing::internal::GetCapturedStdout();
    ex->process_property("kestro_trace", "1");
    ex->process_property("kestro_trace-output", path.c_str());
    if (fast) {
        ex->process_property("kestro_fast", "1");
        ex->process_property("kestro_fast-disable-async-jit", "1");
        ex->process_property("kestro_fast-trace-size", "16");
        ex->process_property("kestro_fast-tmp-dir", folder.c_str());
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
    int64_t translated = -1;
    if (ex->prepare_for_simulation(0) == 1 &&
        ex->download(static_cast<int>(argv.size()), argv.data(), 0, 0) == 1) {
        ::testing::internal::CaptureStdout();
        uint32_t executed = 0;
        ex->simulate(static_cast<int>(kBudget), &executed, 0);
        ::testing::internal::GetCapturedStdout();
        const sys::cpu::Processor* core = static_cast<zornint::KESTRO_ZORN_EX_impl*>(ex)->wrapped()->core();
        translated = core != nullptr && core->state().pct != nullptr
                         ? static_cast<int64_t>(
                               core->state().pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions])
                         : 0;
    }
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    // Destroying the simulation closes the trace file.
    ex->destroy();
    return translated;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Generated code reports a failed access by its address alone, so a store that raised an
// exception shows 0 as its data in fast mode where the interpreter shows the value it tried to
// store: the data of such items is set to 0 in both lines before they are compared.
std::string WithoutFailedStoreData(std::string line) {
    const std::string key = " EXCEPTION [0x";
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        const size_t arrow = line.find("] <= 0x", at);
        if (arrow == std::string::npos) {
            continue;
        }
        for (size_t i = arrow + 7; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]));
             ++i) {
            line[i] = '0';
        }
    }
    return line;
}

class FastModeTrace : public ::testing::TestWithParam<TraceCase> {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kestro-fasttrace-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        const std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string folder_;
};

TEST_P(FastModeTrace, LinesAgreeWithTheInterpreter) {
    const TraceCase& run = GetParam();
    struct stat info {};
    if (run.name == "absent" || stat(run.elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    }
    const std::string interpreted_path = folder_ + "/interpreted.trace";
    const std::string fast_path = folder_ + "/fast.trace";
    ASSERT_GE(TraceProgram(run, false, interpreted_path, folder_), 0);
    const int64_t translated = TraceProgram(run, true, fast_path, folder_);
    ASSERT_GE(translated, 0);
    const std::vector<std::string> interpreted = ReadLines(interpreted_path);
    const std::vector<std::string> fast = ReadLines(fast_path);
    // The banner and one line per instruction at least.
    ASSERT_GT(interpreted.size(), 1000u);
    // exitcode ends before any of its blocks turns hot.
    if (run.name.rfind("exitcode-", 0) != 0) {
        EXPECT_GT(translated, 0) << "no instruction ran translated";
    }
    // Native code leaves at block exits, so the budget may end a few instructions later in
    // fast mode: every interpreted line must be there, and a block's worth more may follow.
    ASSERT_GE(fast.size(), interpreted.size());
    EXPECT_LT(fast.size() - interpreted.size(), 256u);
    size_t differing = 0;
    std::string first;
    for (size_t i = 0; i < interpreted.size(); ++i) {
        const std::string& a = interpreted[i];
        const std::string& b = fast[i];
        if (a != b && WithoutFailedStoreData(a) != WithoutFailedStoreData(b)) {
            if (differing++ == 0) {
                first = "line " + std::to_string(i + 1) + "\n interpreter: " + a + "\n fast mode:   " + b;
            }
        }
    }
    EXPECT_EQ(differing, 0u) << first;
}

// The floating-point extension's double-precision operations show the auxiliary registers of
// the pair they wrote on their own line.
TEST(FpxTrace, DoublePrecisionOperationsShowTheirRegisterPair) {
    const TraceCase run{"fpdouble-plover-fpx",
                        kProgs + "/features/elf/fpdouble-plover-fpx.elf",
                        kProgs + "/features/plover-fpx.props",
                        {},
                        ""};
    struct stat info {};
    if (stat(run.elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    }
    char folder[] = "/tmp/kestro-fpxtrace-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/fpx.trace";
    ASSERT_GE(TraceProgram(run, false, path, folder), 0);
    size_t items = 0;
    for (const std::string& line : ReadLines(path)) {
        if (line.find("daddh11") != std::string::npos) {
            EXPECT_NE(line.find(" : aux[0x301] <= 0x"), std::string::npos) << line;
            EXPECT_NE(line.find(" : aux[0x302] <= 0x"), std::string::npos) << line;
        }
        items += line.find(" : aux[0x30") != std::string::npos ? 1 : 0;
        EXPECT_LT(line.size(), 400u) << "items of earlier instructions are not carried on";
    }
    EXPECT_GT(items, 100u);
    const std::string command = std::string("rm -rf ") + folder;
    ASSERT_EQ(system(command.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, FastModeTrace, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TraceCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace kestro::translate::fast_mode_trace_test
