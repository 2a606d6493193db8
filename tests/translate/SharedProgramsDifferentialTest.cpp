// Every work unit that the shared target programs produce in fast mode, on every family: its
// module compiles with the host compiler and, run from the same state as the interpreter,
// leaves the same registers, flags, memory and instruction count at every block exit.
#include <gtest/gtest.h>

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

std::string SharedProgs() {
#ifdef KESTRO_SHARED_PROGS
    std::ifstream probe(std::string(KESTRO_SHARED_PROGS) + "/README.md");
    if (probe.good()) {
        return KESTRO_SHARED_PROGS;
    }
#endif
    return std::string();
}

// Keeps the units of every dispatch instead of compiling them.
class UnitRecorder : public TranslationDispatchInterface {
public:
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override {
        for (uint32_t i = 0; i < n; ++i) {
            units_.emplace_back(units[i]);
        }
        return true;
    }
    uint32_t GetQueueLength() const override { return 0; }
    const std::vector<std::unique_ptr<TranslationWorkUnit>>& units() const { return units_; }
    void Clear() { units_.clear(); }

private:
    std::vector<std::unique_ptr<TranslationWorkUnit>> units_;
};

// One simulation of a shared program through the extended interface, as the driver sets it up.
class ProgramSimulation {
public:
    ProgramSimulation(const std::string& progs, const std::string& folder, const test::ProgramRun& run) {
        static int next_id = 0x7D1F0000;
        ex_ = get_KESTRO_ZORN_EX_interface_ex(next_id++);
        ex_->process_property("kestro_sc_mode", "0");
        ex_->process_property("kestro_isa_halt_on_reset", "0");
        ::testing::internal::CaptureStdout();
        ex_->init(0, (progs + "/" + run.family + ".props").c_str());
        ex_->process_property("kestro_fast", "1");
        ex_->process_property("kestro_fast-trace-size", "16");
        std::vector<std::string> args = {progs + "/" + folder + "/" + run.Name() + ".elf"};
        args.insert(args.end(), run.args.begin(), run.args.end());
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

    // Runs to the halt in fast mode, keeping every unit the core dispatches.
    const std::vector<std::unique_ptr<TranslationWorkUnit>>& Profile(uint32_t budget) {
        core_->translation()->SetDispatcher(&units_);
        ::testing::internal::CaptureStdout();
        for (int pass = 0; pass < 100 && core_->state().H == 0; ++pass) {
            uint32_t executed = 0;
            ex_->simulate(static_cast<int>(budget), &executed, 0);
        }
        ::testing::internal::GetCapturedStdout();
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
        ProgramSimulation profile(progs, folder, run);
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
            ProgramSimulation interpreted(progs, folder, run);
            ProgramSimulation native(progs, folder, run);
            ASSERT_TRUE(interpreted.ready() && native.ready());
            LockstepRunner runner(interpreted.core(), interpreted.memory(), native.core(), native.memory());
            for (const auto& [pc, function] : entries) {
                runner.AddEntry(pc, function);
            }
            ::testing::internal::CaptureStdout();
            const LockstepRunner::Outcome outcome = runner.Run(kLockstepSteps, kChecksPerBlock);
            ::testing::internal::GetCapturedStdout();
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

} // namespace
} // namespace kestro::translate
