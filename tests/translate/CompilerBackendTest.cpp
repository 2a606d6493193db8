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
#include "sys/cpu/State.h"
#include "translate/CompilerBackend.h"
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
        *compiled = backend_->Compile(*module_, text);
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
    reinterpret_cast<void (*)(sys::cpu::State*)>(entry)(&state);
    EXPECT_EQ(state.R[1], 42u);
    EXPECT_EQ(state.pc, 0x2004u);
    EXPECT_FALSE(Exists(module_->name() + ".tmp.dll")) << "a loaded library not kept leaves no file";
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
        EXPECT_FALSE(Exists(module_->name() + (options_.keep ? ".dll" : ".tmp.dll"))) << "no library is left";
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

// A worker asked to stop gives its module up, since it would never run; the State probe is
// never given up, as its outcome stays the process's. The probe comes first here, with the
// stop already set.
TEST(InProcessBackendTest, AStopGivesUpModulesButNotTheProbe) {
    arch::conf::SimOptions options;
    options.fast = true;
    options.default_jit = true;
    std::atomic<bool> stop{true};
    std::unique_ptr<CompilerBackend> backend =
        CreateCompilerBackend(BackendKind::InProcess, 0, options, &stop);
    ASSERT_NE(backend, nullptr);
    std::string error;
    EXPECT_TRUE(backend->CheckStateLayout(&error)) << error;
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        stop.store(stopped);
        TranslationModule module(0, options, 0x2000);
        ASSERT_TRUE(module.Init());
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), kGood);
        EXPECT_EQ(backend->Compile(module, text), !stopped);
        EXPECT_EQ(module.handle() != nullptr, !stopped);
        if (!stopped) {
            EXPECT_NE(backend->Load(module, "L_0x00002000"), nullptr);
            backend->Discard(module);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(External, CompilerBackendTest,
                         ::testing::Values(BackendKind::ExternalPiped, BackendKind::ExternalFile),
                         [](const ::testing::TestParamInfo<BackendKind>& info) {
                             return info.param == BackendKind::ExternalPiped ? std::string("Piped")
                                                                             : std::string("File");
                         });

} // namespace
} // namespace kestro::translate
