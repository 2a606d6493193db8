// Every work unit that the shared target programs produce in fast mode, on every family: its
// module compiles with the host compiler and, run from the same state as the interpreter,
// leaves the same registers, flags, memory and instruction count at every block exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <valarray>
#include <vector>

#include "DifferentialHarness.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/KestroZornIntf.h"
#include "support/LogCapture.h"
#include "support/ProgramManifest.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::translate {
namespace {

using testing::EmittedModule;
using testing::LockstepRunner;
using testing::NativeModule;
using testing::UnitRecorder;

std::string SharedProgs() {
#ifdef KESTRO_SHARED_PROGS
    std::ifstream probe(std::string(KESTRO_SHARED_PROGS) + "/README.md");
    if (probe.good()) {
        return KESTRO_SHARED_PROGS;
    }
#endif
    return std::string();
}

// What a simulation loads: its properties file, ELF file and arguments.
struct Launch {
    std::string props;
    std::string elf;
    std::vector<std::string> args;
};

Launch SharedLaunch(const std::string& progs, const std::string& folder, const test::ProgramRun& run) {
    return {progs + "/" + run.family + ".props", progs + "/" + folder + "/" + run.Name() + ".elf", run.args};
}

// One simulation of a program through the extended interface, as the driver sets it up, in fast
// mode. Without `kept` its dispatches are only kept, for the test to compile; with it fast mode
// runs as the system runs it, with synchronous compilation, and its workers keep each module's
// text in that folder.
class ProgramSimulation {
public:
    explicit ProgramSimulation(const Launch& launch, const std::string& kept = "") {
        static int next_id = 0x7D1F0000;
        ex_ = get_KESTRO_ZORN_EX_interface_ex(next_id++);
        ex_->process_property("kestro_sc_mode", "0");
        ex_->process_property("kestro_isa_halt_on_reset", "0");
        ::testing::internal::CaptureStdout();
        ex_->init(0, launch.props.c_str());
        ex_->process_property("kestro_fast", "1");
        if (kept.empty()) {
            ex_->process_property("kestro_fast-trace-size", "16");
        } else {
            ex_->process_property("kestro_fast-disable-async-jit", "1");
            ex_->process_property("kestro_fast-enable-debug", "1");
            ex_->process_property("kestro_fast-tmp-dir", kept.c_str());
        }
        std::vector<std::string> args = {launch.elf};
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        ready_ = ex_->prepare_for_simulation(0) == 1 &&
                 ex_->download(static_cast<int>(argv.size()), argv.data(), 0, 0) == 1;
        ::testing::internal::GetCapturedStdout();
        if (ready_) {
            core_ = static_cast<zornint::KESTRO_ZORN_EX_impl*>(ex_)->wrapped()->core();
            ready_ = core_ != nullptr && core_->translation() != nullptr;
        }
        if (ready_ && kept.empty()) {
            // The twins run what the test installs, never what the system's workers would
            // compile from their own dispatches.
            core_->translation()->SetDispatcher(&units_);
        }
    }
    ~ProgramSimulation() {
        units_.Clear();
        ex_->destroy();
    }

    bool ready() const { return ready_; }
    sys::cpu::Processor& core() { return *core_; }
    sys::mem::Memory& memory() {
        return *static_cast<zornint::KESTRO_ZORN_EX_impl*>(ex_)->wrapped()->system()->shared_memory();
    }

    // Runs to the halt (or `passes` budgets); true when the program halted.
    bool Run(uint32_t budget, int passes = 100) {
        ::testing::internal::CaptureStdout();
        for (int pass = 0; pass < passes && core_->state().H == 0; ++pass) {
            uint32_t executed = 0;
            ex_->simulate(static_cast<int>(budget), &executed, 0);
        }
        ::testing::internal::GetCapturedStdout();
        return core_->state().H != 0;
    }

    // Runs to the halt, keeping every unit the core dispatches.
    const std::vector<std::unique_ptr<TranslationWorkUnit>>& Profile(uint32_t budget) {
        Run(budget);
        return units_.units();
    }

private:
    KESTRO_ZORN_EX* ex_;
    sys::cpu::Processor* core_ = nullptr;
    UnitRecorder units_;
    bool ready_ = false;
};

struct ProgramReport {
    size_t units = 0;
    size_t translated = 0;
    size_t compiled = 0;
    uint64_t checks = 0;
    size_t blocks_checked = 0;
    std::set<std::string> untranslated;
};

// The opcode names of the generator's warnings.
void CollectUntranslated(const std::string& log, std::set<std::string>* opcodes) {
    const std::string key = "OPCODE = '";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        const size_t begin = at + key.size();
        opcodes->insert(log.substr(begin, log.find('\'', begin) - begin));
    }
}

constexpr uint64_t kLockstepSteps = 400000;
constexpr uint32_t kChecksPerBlock = 20;

// Two fresh simulations of the program in lockstep, the native one entering `entries`.
LockstepRunner::Outcome RunTwins(const Launch& launch, const std::map<uint32_t, NativeFunction>& entries,
                                 uint64_t max_steps) {
    ProgramSimulation interpreted(launch);
    ProgramSimulation native(launch);
    if (!interpreted.ready() || !native.ready()) {
        LockstepRunner::Outcome outcome;
        outcome.mismatches = 1;
        outcome.first_mismatch = "the simulations cannot be built";
        return outcome;
    }
    LockstepRunner runner(interpreted.core(), interpreted.memory(), native.core(), native.memory());
    for (const auto& [pc, function] : entries) {
        runner.AddEntry(pc, function);
    }
    ::testing::internal::CaptureStdout();
    const LockstepRunner::Outcome outcome = runner.Run(max_steps, kChecksPerBlock);
    ::testing::internal::GetCapturedStdout();
    return outcome;
}

// One family at one optimisation level, from the little- or big-endian builds.
struct Variant {
    const char* family;
    const char* level;
    const char* folder;
};

class SharedProgramsDifferential : public ::testing::TestWithParam<Variant> {};

TEST_P(SharedProgramsDifferential, TranslatedUnitsMatchTheInterpreter) {
    const std::string progs = SharedProgs();
    if (progs.empty()) {
        GTEST_SKIP() << "the shared target programs are not available";
    }
    const Variant& variant = GetParam();
    const std::string folder = variant.folder;
    std::vector<test::ProgramRun> runs;
    for (const test::ProgramRun& run : test::ReadProgramManifest(progs)) {
        // Programs reading standard input cannot run twice side by side from one input.
        if (run.input.empty() && run.family == variant.family && run.level == variant.level) {
            runs.push_back(run);
        }
    }
    ASSERT_FALSE(runs.empty());
    std::string summary;
    for (const test::ProgramRun& run : runs) {
        SCOPED_TRACE(run.Name());
        const Launch launch = SharedLaunch(progs, folder, run);
        ProgramSimulation profile(launch);
        ASSERT_TRUE(profile.ready());
        ProgramReport report;
        std::vector<std::unique_ptr<NativeModule>> modules;
        std::map<uint32_t, NativeFunction> entries;
        {
            const auto& units = profile.Profile(20000000);
            report.units = units.size();
            for (const auto& unit : units) {
                test::LogCapture log(log::kLevelWarn);
                const EmittedModule emitted =
                    testing::EmitModule(*unit, profile.core().translation()->GetSimOptions());
                CollectUntranslated(log.Text(), &report.untranslated);
                if (!emitted.translated) {
                    continue;
                }
                ++report.translated;
                // KESTRO_DIFF_DUMP keeps each translated module's text in /tmp for a look at a mismatch.
                if (getenv("KESTRO_DIFF_DUMP") != nullptr) {
                    std::ofstream(std::string("/tmp/kdiff-") + run.Name() + "-" + emitted.entry + ".c")
                        << emitted.text;
                }
                std::string error;
                std::unique_ptr<NativeModule> module = NativeModule::Build(emitted, &error);
                EXPECT_NE(module, nullptr) << error;
                if (module == nullptr) {
                    continue;
                }
                ++report.compiled;
                for (const BasicBlock* block : unit->blocks()) {
                    entries.emplace(block->virtual_address(), module->entry());
                }
                modules.push_back(std::move(module));
            }
        }
        if (!entries.empty()) {
            const LockstepRunner::Outcome outcome = RunTwins(launch, entries, kLockstepSteps);
            EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch;
            report.checks = outcome.checks;
            report.blocks_checked = outcome.checked.size();
        }
        char line[256];
        snprintf(line, sizeof(line),
                 "%-6s %-22s units %3zu translated %3zu compiled %3zu blocks checked %4zu checks %6llu",
                 folder.c_str(), run.Name().c_str(), report.units, report.translated, report.compiled,
                 report.blocks_checked, static_cast<unsigned long long>(report.checks));
        summary += line;
        if (!report.untranslated.empty()) {
            summary += "  untranslated:";
            for (const std::string& opcode : report.untranslated) {
                summary += " " + opcode;
            }
        }
        summary += "\n";
    }
    std::printf("%s", summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, SharedProgramsDifferential,
                         ::testing::Values(Variant{"heron", "O2", "elf"}, Variant{"heron", "Os", "elf"},
                                           Variant{"wren", "O2", "elf"}, Variant{"wren", "Os", "elf"},
                                           Variant{"plover", "O2", "elf"}, Variant{"plover", "Os", "elf"},
                                           Variant{"finch", "O2", "elf"}, Variant{"finch", "Os", "elf"},
                                           Variant{"heron", "O2", "elf-be"}, Variant{"wren", "O2", "elf-be"},
                                           Variant{"plover", "O2", "elf-be"},
                                           Variant{"finch", "O2", "elf-be"}),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return std::string(info.param.family) + "_" + info.param.level +
                                    (std::string(info.param.folder) == "elf-be" ? "_BigEndian" : "");
                         });

// The replay of the modules that fast mode's workers really compile: the program runs in fast
// mode as the system runs it, its workers keep the text of every module they compile, and each
// module is then run, from the program's start, in lockstep with the interpreter. Modules that
// share an entry address (a page compiled again after a removal, say) go into different
// replays.
struct Replay {
    bool halted = false; // the fast-mode run ended by itself
    size_t modules = 0;
    size_t replays = 0;
    uint64_t checks = 0;
    std::string first_mismatch;
};

constexpr uint64_t kReplaySteps = 6000000;

Replay ReplayKeptModules(const Launch& launch) {
    Replay replay;
    char folder[] = "/tmp/kestro-replay-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        ADD_FAILURE() << "no folder for the modules";
        return replay;
    }
    {
        ProgramSimulation fast(launch, folder);
        EXPECT_TRUE(fast.ready());
        replay.halted = fast.ready() && fast.Run(10000000, 40);
    }
    const std::vector<testing::KeptModule> kept = testing::ReadKeptModules(folder);
    replay.modules = kept.size();
    std::vector<std::unique_ptr<NativeModule>> built;
    std::vector<std::map<uint32_t, NativeFunction>> rounds;
    std::map<uint32_t, std::string> paths;
    for (const testing::KeptModule& module : kept) {
        std::string error;
        std::unique_ptr<NativeModule> native = NativeModule::Build(module.module, &error);
        EXPECT_NE(native, nullptr) << module.path << ": " << error;
        if (native == nullptr) {
            continue;
        }
        size_t round = 0;
        auto shares_an_entry = [&](const std::map<uint32_t, NativeFunction>& entries) {
            return std::any_of(module.blocks.begin(), module.blocks.end(),
                               [&](uint32_t pc) { return entries.count(pc) != 0; });
        };
        while (round < rounds.size() && shares_an_entry(rounds[round])) {
            ++round;
        }
        if (round == rounds.size()) {
            rounds.emplace_back();
        }
        for (uint32_t pc : module.blocks) {
            rounds[round][pc] = native->entry();
            paths.emplace(pc, module.path);
        }
        built.push_back(std::move(native));
    }
    for (const auto& entries : rounds) {
        const LockstepRunner::Outcome outcome = RunTwins(launch, entries, kReplaySteps);
        ++replay.replays;
        replay.checks += outcome.checks;
        if (outcome.mismatches != 0) {
            unsigned pc = 0;
            sscanf(outcome.first_mismatch.c_str(), "after the native run from 0x%x", &pc);
            replay.first_mismatch = "in " + paths[pc] + " " + outcome.first_mismatch;
            break;
        }
    }
    built.clear();
    const std::string remove = std::string("rm -rf ") + folder;
    EXPECT_EQ(system(remove.c_str()), 0);
    return replay;
}

class RealModulesReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(RealModulesReplay, MatchesTheInterpreter) {
    const std::string progs = SharedProgs();
    if (progs.empty()) {
        GTEST_SKIP() << "the shared target programs are not available";
    }
    std::vector<Launch> launches;
    const std::string& name = GetParam();
    for (const test::FeatureRun& run : test::ReadFeatureManifest(progs)) {
        if (run.name == name) {
            launches.push_back(
                {progs + "/features/" + run.props, progs + "/features/elf/" + run.name + ".elf", {}});
        }
    }
    for (const test::ProgramRun& run : test::ReadProgramManifest(progs)) {
        if (run.Name() == name) {
            launches.push_back(SharedLaunch(progs, "elf", run));
        }
    }
    ASSERT_EQ(launches.size(), 1u) << name << " is in neither manifest";
    const Replay replay = ReplayKeptModules(launches.front());
    EXPECT_TRUE(replay.halted) << "the program did not end in fast mode";
    // The shortest shared programs end before any page is hot.
    if (name.rfind("fpdouble-", 0) == 0) {
        EXPECT_GT(replay.modules, 0u) << "the workers kept no module";
    }
    EXPECT_EQ(replay.first_mismatch, "");
    std::printf("%-22s modules %4zu replays %2zu checks %7llu\n", name.c_str(), replay.modules,
                replay.replays, static_cast<unsigned long long>(replay.checks));
}

// The floating-point double feature programs and every shared program without standard input.
std::vector<std::string> ReplayedPrograms() {
    std::vector<std::string> names;
    const std::string progs = SharedProgs();
    if (!progs.empty()) {
        for (const test::FeatureRun& run : test::ReadFeatureManifest(progs)) {
            if (run.name.rfind("fpdouble-", 0) == 0) {
                names.push_back(run.name);
            }
        }
        for (const test::ProgramRun& run : test::ReadProgramManifest(progs)) {
            if (run.input.empty()) {
                names.push_back(run.Name());
            }
        }
    }
    if (names.empty()) {
        names.push_back("absent");
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Programs, RealModulesReplay, ::testing::ValuesIn(ReplayedPrograms()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace kestro::translate
