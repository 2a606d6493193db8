// The external-compiler back ends: the compiler and its flags are words of an argument vector,
// never shell text; a failing compile, a compiler that exits with an error and a command line
// that does not fit are failures; a good module loads and runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "arch/conf/SimOptions.h"
#include "support/LogCapture.h"
#include "sys/cpu/State.h"
#include "translate/CompilerBackend.h"
#include "translate/StateLayoutProbe.h"
#include "translate/TranslationModule.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {
namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

class CompilerBackendTest : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kestro-backend-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        options_.fast = true;
        options_.default_jit = false;
        options_.fast_enable_debug = GetParam() == BackendKind::ExternalFile;
        options_.fast_tmp_dir = folder_ + "/jit";
        marker_ = folder_ + "/marker";
    }
    void TearDown() override {
        const std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Compiles `body` as a module and, when that succeeds, loads its entry; the entry or null.
    void* CompileAndLoad(const std::string& body, bool* compiled) {
        module_ = std::make_unique<TranslationModule>(0, options_, 0x2000);
        EXPECT_TRUE(module_->Init());
        backend_ = CreateCompilerBackend(GetParam(), 0, options_);
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), body.c_str());
        *compiled = backend_->Compile(*module_, text, nullptr);
        return *compiled ? backend_->Load(*module_, "L_0x00002000") : nullptr;
    }

    std::string folder_;
    std::string marker_;
    arch::conf::SimOptions options_;
    std::unique_ptr<TranslationModule> module_;
    std::unique_ptr<CompilerBackend> backend_;
};

const char* const kGood = "void L_0x00002000(State* s) { s->R[1] = s->R[2] + 40; s->pc = 0x2004; }\n";

TEST_P(CompilerBackendTest, AGoodModuleLoadsAndRuns) {
    bool compiled = false;
    void* entry = CompileAndLoad(kGood, &compiled);
    ASSERT_TRUE(compiled);
    ASSERT_NE(entry, nullptr);
    sys::cpu::State state{};
    state.R[2] = 2;
    EnterNative(reinterpret_cast<NativeFunction>(entry), &state);
    EXPECT_EQ(state.R[1], 42u);
    EXPECT_EQ(state.pc, 0x2004u);
    EXPECT_FALSE(Exists(module_->LibraryPath())) << "a loaded library not kept leaves no file";
}

TEST_P(CompilerBackendTest, FailuresAreFailuresAndNoTextReachesAShell) {
    struct Case {
        const char* what;
        std::string compiler;
        std::string flags;
        std::string body;
    };
    const Case cases[] = {
        {"C that does not compile", "gcc", "-O1", "void L_0x00002000(State* s) { not C }\n"},
        {"a compiler that exits with an error", "false", "-O1", kGood},
        {"a compiler name with shell text", "gcc; touch " + marker_, "-O1", kGood},
        {"flags with shell text", "gcc", "-O1 $(touch " + marker_ + ") `touch " + marker_ + "`", kGood},
        {"a command line that does not fit", "gcc", "-O1 " + std::string(1100, 'W'), kGood},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options_.fast_cc = c.compiler;
        options_.fast_cc_opt = c.flags;
        bool compiled = true;
        EXPECT_EQ(CompileAndLoad(c.body, &compiled), nullptr);
        EXPECT_FALSE(compiled);
        EXPECT_FALSE(Exists(marker_)) << "nothing ran the text as a command";
        EXPECT_FALSE(Exists(module_->LibraryPath())) << "no library is left";
    }
}

// A compiler that cannot be started and one that fails are told apart in the log.
TEST_P(CompilerBackendTest, ACompilerThatCannotStartIsNotACompileThatFailed) {
    const struct {
        const char* compiler;
        const char* logged;
        const char* not_logged;
    } rows[] = {
        {"/nonexistent/cc", "[TW0] Executing JIT compiler failed.", "JIT compilation failed."},
        {"false", "[TW0] JIT compilation failed.", "Executing JIT compiler failed."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.compiler);
        options_.fast_cc = row.compiler;
        test::LogCapture log(log::kLevelError);
        bool compiled = true;
        EXPECT_EQ(CompileAndLoad(kGood, &compiled), nullptr);
        EXPECT_FALSE(compiled);
        EXPECT_NE(log.Text().find(row.logged), std::string::npos) << log.Text();
        EXPECT_EQ(log.Text().find(row.not_logged), std::string::npos) << log.Text();
    }
}

// A library of an earlier module of the same name is deleted before the next compile, so a
// failed compile never loads the old code.
TEST_P(CompilerBackendTest, AFailedCompileNeverLoadsAnEarlierLibrary) {
    options_.keep = true;
    bool compiled = false;
    ASSERT_NE(CompileAndLoad(kGood, &compiled), nullptr);
    module_->CloseSharedLibrary();
    ASSERT_TRUE(Exists(module_->name() + ".dll"));
    EXPECT_EQ(CompileAndLoad("void L_0x00002000(State* s) { not C }\n", &compiled), nullptr);
    EXPECT_FALSE(compiled);
    EXPECT_FALSE(Exists(module_->name() + ".dll"));
}

// The State probe is built with the modules' own flags: a flag that packs records makes the
// modules see another State, and the probe must see it too. Each flag set is probed once.
TEST_P(CompilerBackendTest, TheLayoutProbeIsBuiltWithTheModulesFlags) {
    const struct {
        const char* flags;
        bool ok;
    } rows[] = {{"-O1", true}, {"-O1 -fpack-struct", false}};
    options_.fast_cc = "gcc";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        options_.fast_cc_opt = row.flags;
        std::unique_ptr<CompilerBackend> backend = CreateCompilerBackend(GetParam(), 0, options_);
        std::string error;
        EXPECT_EQ(backend->CheckStateLayout(&error), row.ok) << error;
        if (!row.ok) {
            EXPECT_NE(error.find("field '"), std::string::npos) << error;
        }
    }
}

// The in-process compiler's probe is a module of its own compiler: its words are read from the
// JIT and match the simulator's record.
TEST(InProcessBackendTest, ItsCompilerLaysStateOutAsTheSimulatorDoes) {
    arch::conf::SimOptions options;
    options.fast = true;
    options.default_jit = true;
    // No host compiler takes part.
    options.fast_cc = "/nonexistent/cc";
    std::unique_ptr<CompilerBackend> backend = CreateCompilerBackend(BackendKind::InProcess, 0, options);
    ASSERT_NE(backend, nullptr);
    std::string error;
    EXPECT_TRUE(backend->CheckStateLayout(&error)) << error;
}

// A worker asked to stop gives its module up, since it would never run.
TEST(InProcessBackendTest, AStopGivesUpModules) {
    arch::conf::SimOptions options;
    options.fast = true;
    options.default_jit = true;
    std::atomic<bool> stop{true};
    std::unique_ptr<CompilerBackend> backend =
        CreateCompilerBackend(BackendKind::InProcess, 0, options, &stop);
    ASSERT_NE(backend, nullptr);
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        stop.store(stopped);
        TranslationModule module(0, options, 0x2000);
        ASSERT_TRUE(module.Init());
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), kGood);
        EXPECT_EQ(backend->Compile(module, text, nullptr), !stopped);
        EXPECT_EQ(module.handle() != nullptr, !stopped);
        if (!stopped) {
            EXPECT_NE(backend->Load(module, "L_0x00002000"), nullptr);
            backend->Discard(module);
        }
    }
}

// The State probe is given up at a stop too, as a worker's first step that the end of a short
// run would otherwise wait for; it then leaves the layout unknown, so that the process's
// outcome is never one that a stop made. Run in a process of its own, which knows no outcome
// yet: the exit code, 0 when every step answered as expected.
int ProbeAcrossStops() {
    arch::conf::SimOptions options;
    options.fast = true;
    options.default_jit = true;
    std::atomic<bool> stop{false};
    std::unique_ptr<CompilerBackend> backend =
        CreateCompilerBackend(BackendKind::InProcess, 0, options, &stop);
    if (backend == nullptr) {
        fprintf(stderr, "no in-process compiler\n");
        return 1;
    }
    const struct {
        bool stopped;
        bool ok;
    } steps[] = {
        {true, false}, // given up: no reason, nothing kept
        {true, false}, // asked again, given up again
        {false, true}, // the probe runs and decides
        {true, true},  // decided: the stop no longer matters
    };
    for (const auto& step : steps) {
        stop.store(step.stopped);
        std::string error = "unchanged";
        const bool ok = backend->CheckStateLayout(&error);
        if (ok != step.ok || !error.empty()) {
            fprintf(stderr, "stopped %d: answered %d '%s'\n", step.stopped, ok, error.c_str());
            return 1;
        }
    }
    return 0;
}

TEST(InProcessBackendTest, AStopGivesUpTheProbeWithoutDecidingTheLayout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(ProbeAcrossStops()), ::testing::ExitedWithCode(0), "");
}

// The layout check that travels in the first module: the module's text ends with the layout
// array, whose words decide once the module is compiled. Each case runs in a process of its
// own, since the process keeps the outcome.
struct ModuleLayoutCase {
    const char* name;
    // Appended to the module's text: the array, a wrong one, or nothing.
    enum { kArray, kWrongArray, kNoArray } array;
    bool ok;
    // Part of the reason given for a wrong layout.
    const char* reason;
};

class ModuleLayoutTest : public ::testing::TestWithParam<ModuleLayoutCase> {};

TEST_P(ModuleLayoutTest, TheFirstModuleDecidesTheLayout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ModuleLayoutCase& row = GetParam();
    EXPECT_EXIT(
        {
            arch::conf::SimOptions options;
            options.fast = true;
            options.default_jit = true;
            // No host compiler takes part.
            options.fast_cc = "/nonexistent/cc";
            std::unique_ptr<CompilerBackend> backend =
                CreateCompilerBackend(BackendKind::InProcess, 0, options);
            bool in_module = false;
            std::string error;
            if (backend == nullptr || !backend->StartStateLayoutCheck(&in_module, &error) || !in_module) {
                fprintf(stderr, "no check pending before the first module\n");
                exit(1);
            }
            std::string array = StateLayoutArraySource(sys::cpu::kStateFields, sys::cpu::kStateFieldCount);
            if (row.array == ModuleLayoutCase::kWrongArray) {
                // The first field one byte further on.
                array = "const unsigned long long kestro_state_layout[] = {__builtin_offsetof(State, " +
                        std::string(sys::cpu::kStateFields[0].name) + ") + 1, " +
                        array.substr(array.find("), ") + 3);
            } else if (row.array == ModuleLayoutCase::kNoArray) {
                array.clear();
            }
            TranslationModule module(0, options, 0x2000);
            util::CodeBuffer text(1 << 20);
            text.Add("%s%s%s", sys::cpu::GetStateDeclarationText(), kGood, array.c_str());
            if (!module.Init() || !backend->Compile(module, text, nullptr)) {
                fprintf(stderr, "the module does not compile\n");
                exit(1);
            }
            const bool ok = backend->FinishStateLayoutCheck(module, &error);
            if (ok != row.ok || error.find(row.reason) == std::string::npos) {
                fprintf(stderr, "answered %d: '%s'\n", ok, error.c_str());
                exit(1);
            }
            // A module that passed runs; the outcome is the process's from then on.
            if (ok && backend->Load(module, "L_0x00002000") == nullptr) {
                fprintf(stderr, "the module does not load\n");
                exit(1);
            }
            backend->Discard(module);
            std::string again;
            if (backend->StartStateLayoutCheck(&in_module, &again) != row.ok || in_module || again != error) {
                fprintf(stderr, "the outcome is not kept: %d '%s'\n", in_module, again.c_str());
                exit(1);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(InProcess, ModuleLayoutTest,
                         ::testing::Values(ModuleLayoutCase{"Array", ModuleLayoutCase::kArray, true, ""},
                                           ModuleLayoutCase{"WrongArray", ModuleLayoutCase::kWrongArray,
                                                            false, "at offset 1 in generated code"},
                                           // A module that cannot say leaves it to a probe of its own.
                                           ModuleLayoutCase{"NoArray", ModuleLayoutCase::kNoArray, true, ""}),
                         [](const ::testing::TestParamInfo<ModuleLayoutCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(External, CompilerBackendTest,
                         ::testing::Values(BackendKind::ExternalPiped, BackendKind::ExternalFile),
                         [](const ::testing::TestParamInfo<BackendKind>& info) {
                             return info.param == BackendKind::ExternalPiped ? std::string("Piped")
                                                                             : std::string("File");
                         });

} // namespace
} // namespace kestro::translate
