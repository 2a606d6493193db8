/*
 * Checks translated instructions against the interpreter by compiling each emitted text with the
 * host's cc and running it in the test process. Emit writes the words to the core's memory and
 * decodes them, EmitRecord turns the decoded record into C text, and Build wraps that text in
 * functions, compiles them and loads the result. ExpectSameAsInterpreter then runs both sides on
 * the core's one State and compares snapshots, so a Build must have succeeded before it.
 * CheckForms strings these steps together for several encodings and starting states. Loaded
 * function pointers live only until Unload, which each Build and the destructor call first.
 */
#include "translate/SingleInstructionModule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sys/cpu/Processor.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "translate/Compiler.h"
#include "translate/TranslationContext.h"
#include "translate/TranslationRuntime.h"
#include "translate/TranslationWorkUnit.h"
#include "util/CodeBuffer.h"

// POSIX leaves this declaration to the program; it hands the child compiler the test's own
// environment.
extern char** environ;

namespace kestro::translate::testing {

namespace {

using sys::cpu::State;

// Snapshot and FieldName both split on this bound and on kAuxCount, so the values and their names
// stay aligned.
constexpr uint32_t kComparedRegisters = 60;
constexpr size_t kAuxCount = 0x936;

// A name for failure messages paired with a reader that widens the field to 64 bits. The order of
// the table is the order in the snapshot.
struct ScalarField {
    const char* name;
    uint64_t (*read)(const State& s);
};
// clang-format off
const ScalarField kScalarFields[] = {
    {"Z",        [](const State& s) -> uint64_t { return s.Z; }},
    {"N",        [](const State& s) -> uint64_t { return s.N; }},
    {"C",        [](const State& s) -> uint64_t { return s.C; }},
    {"V",        [](const State& s) -> uint64_t { return s.V; }},
    {"AE",       [](const State& s) -> uint64_t { return s.AE; }},
    {"xmac24_a", [](const State& s) -> uint64_t { return static_cast<uint64_t>(s.xmac24_a); }},
    {"xmac_a1",  [](const State& s) -> uint64_t { return static_cast<uint64_t>(s.xmac_a1); }},
    {"xmac_a2",  [](const State& s) -> uint64_t { return static_cast<uint64_t>(s.xmac_a2); }},
    {"xmac_a1h", [](const State& s) -> uint64_t { return static_cast<uint64_t>(s.xmac_a1h); }},
    {"xmac_a2h", [](const State& s) -> uint64_t { return static_cast<uint64_t>(s.xmac_a2h); }},
    {"xmac_aa",  [](const State& s) -> uint64_t { return static_cast<uint64_t>(s.xmac_aa); }},
};
// clang-format on

// The prelude, the runtime declarations and the function around the body, with the block locals
// a module declares.
std::string ModuleText(const std::vector<std::string>& bodies) {
    util::CodeBuffer declarations(64 * 1024);
    TranslationRuntime::AppendDeclarations(declarations, kAllRuntimeBlocks);
    // State's declaration has to precede the functions, since their signatures name the type.
    std::string text = sys::cpu::GetStateDeclarationText();
    text += "\n";
    text += declarations.text();
    text += "\n";
    for (size_t i = 0; i < bodies.size(); ++i) {
        // The number in the name is the body's index, which Build uses to look the function up
        // again. Each function gets its own zeroed scratch locals, and the void casts keep -Wall
        // quiet about those a body doesn't use.
        text += "void kestro_instruction_" + std::to_string(i) +
                "(State* s) {\n"
                "\tuint32 t1 = 0, t2 = 0, reg1 = 0, wdata0 = 0, wdata1 = 0, mask = 0, commit = 0;\n"
                "\tuint8 shift = 0;\n"
                "\tuint64 data64 = 0;\n"
                "\t(void)t1; (void)t2; (void)reg1; (void)wdata0; (void)wdata1; (void)mask; (void)commit;\n"
                "\t(void)shift; (void)data64;\n";
        text += bodies[i];
        text += "}\n";
    }
    return text;
}

// Runs the host compiler with an argument vector; its diagnostics go to `log`.
bool RunCompiler(const std::string& source, const std::string& object, const std::string& log) {
    // -fwrapv makes signed overflow wrap instead of being undefined, and -fno-strict-aliasing
    // permits reading the same storage through different types. With -shared, runtime functions
    // may stay undefined at link time and are bound on loading.
    std::vector<std::string> args = {"cc",      "-O1",   "-fwrapv", "-fno-strict-aliasing",
                                     "-shared", "-fPIC", "-Wall",   "-Werror=int-conversion",
                                     "-o",      object,  source};
    // The pointers refer into the strings of args, which must therefore stay unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // File actions run in order: stdout already points at the log here, so stderr joins it in the
    // same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "cc", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number rather than setting errno; on failure there is no child
    // to wait for.
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    // A compiler killed by a signal counts as a failure too, not just one with a nonzero exit
    // status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

SingleInstructionTest::~SingleInstructionTest() {
    // The module is closed before its file is deleted. The error code overload keeps a failed
    // removal from throwing out of the destructor.
    Unload();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

bool SingleInstructionTest::HaveCompiler() {
    return std::system("command -v cc > /dev/null 2>&1") == 0;
}

void SingleInstructionTest::StartFast(const test::Family& family, const Tweak& tweak) {
    Start(family, [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
        sim.fast = true;
        // The tweak runs after fast is set, so it has the last word on the options. An empty
        // function would throw if called.
        if (tweak) {
            tweak(sim, isa);
        }
    });
}

std::string SingleInstructionTest::Emit(const std::vector<uint32_t>& words, bool* translated,
                                        const arch::conf::SimOptions* options) {
    // Words lie four bytes apart from kCode on: the second goes to kCode + 4.
    for (size_t i = 0; i < words.size(); ++i) {
        Program({words[i]}, kCode + 4 * static_cast<uint32_t>(i));
    }
    isa::zorn::Dcode d;
    TranslationCoreInterface* port = core_->translation();
    EXPECT_NE(port, nullptr);
    EXPECT_EQ(port->FetchAndDecode(kCode, kCode, &d), 0u);
    return EmitRecord(d, translated, options);
}

std::string SingleInstructionTest::EmitRecord(isa::zorn::Dcode& d, bool* translated,
                                              const arch::conf::SimOptions* options) {
    TranslationCoreInterface* port = core_->translation();
    TranslationWorkUnit unit(port, 0);
    util::CodeBuffer buffer(64 * 1024);
    TranslationContext ctx(&buffer, options != nullptr ? *options : core_->sim_options(), unit);
    ctx.SetCurrentInst(&d);
    ctx.current_pc = kCode;
    // The size comes from the decoded record, so the following pc fits whatever length was
    // decoded.
    ctx.next_pc = kCode + d.size;
    ctx.instruction_count = 1;
    ctx.WireUpTargetSym(d);
    ctx.WireUpSrc1Sym(d);
    ctx.WireUpSrc2Sym(d);
    // As the frame does for a protected extension instruction.
    if (d.xpu_perms != 0 || d.kernel_only != 0) {
        Compiler::EmitEIAPermsCheck(ctx);
    }
    *translated = Compiler::EmitMultiplyDspInst(ctx) || Compiler::EmitExtensionInst(ctx);
    EXPECT_TRUE(buffer.ok());
    return *translated ? std::string(buffer.text()) : std::string();
}

bool SingleInstructionTest::Build(const std::string& body, std::string* error) {
    return Build(std::vector<std::string>{body}, error);
}

bool SingleInstructionTest::Build(const std::vector<std::string>& bodies, std::string* error) {
    // Pointers from an earlier module must not outlive it, even if this build fails.
    Unload();
    // The directory is made at the first build and reused by later ones of the same fixture.
    if (directory_.empty()) {
        char pattern[] = "/tmp/kestro-single-XXXXXX";
        // mkdtemp replaces the X characters in place, hence a writable array and not a literal.
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            *error = "no temporary directory";
            return false;
        }
        directory_ = made;
    }
    // A new file name per build matters because dlopen may hand back an already loaded object for
    // a path it knows.
    static int serial = 0;
    const std::string stem = directory_ + "/i" + std::to_string(++serial);
    const std::string text = ModuleText(bodies);
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the compiler starts.
    std::ofstream(stem + ".c") << text;
    if (!RunCompiler(stem + ".c", stem + ".so", stem + ".log")) {
        std::ifstream log(stem + ".log");
        std::stringstream complaint;
        complaint << log.rdbuf();
        *error = complaint.str() + "\n" + text;
        return false;
    }
    // RTLD_NOW reports an unresolved runtime function here instead of in the middle of a run.
    // RTLD_LOCAL keeps the function names, which repeat from module to module, out of the global
    // scope.
    handle_ = dlopen((stem + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        *error = dlerror();
        return false;
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string name = "kestro_instruction_" + std::to_string(i);
        auto* function = reinterpret_cast<void (*)(State*)>(dlsym(handle_, name.c_str()));
        if (function == nullptr) {
            *error = "no function " + name;
            return false;
        }
        // Kept in the order of bodies, so CheckForms can pick the function of form i by index.
        functions_.push_back(function);
    }
    // Needs at least one body; front of an empty vector is undefined.
    function_ = functions_.front();
    return true;
}

void SingleInstructionTest::Unload() {
    function_ = nullptr;
    functions_.clear();
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

void SingleInstructionTest::RunTranslated() {
    ASSERT_NE(function_, nullptr);
    function_(&S());
}

std::vector<uint64_t> SingleInstructionTest::Snapshot(const State& s) {
    // Layout: 60 registers at 0 to 59, the 11 scalar fields at 60 to 70, then the auxiliary
    // registers from 71.
    std::vector<uint64_t> values(s.R, s.R + kComparedRegisters);
    for (const ScalarField& field : kScalarFields) {
        values.push_back(field.read(s));
    }
    values.insert(values.end(), s.auxs, s.auxs + kAuxCount);
    return values;
}

std::string SingleInstructionTest::FieldName(size_t index) {
    if (index < kComparedRegisters) {
        return "r" + std::to_string(index);
    }
    // Undoes the layout of Snapshot by subtracting each section's length. Index 60 becomes 0 and
    // gives "Z"; index 73 becomes 13, then 2, and gives "aux 0x2".
    index -= kComparedRegisters;
    if (index < std::size(kScalarFields)) {
        return kScalarFields[index].name;
    }
    char name[32];
    snprintf(name, sizeof(name), "aux 0x%zx", index - std::size(kScalarFields));
    return name;
}

void SingleInstructionTest::ExpectSameAsInterpreter(const std::function<void(State&)>& prepare,
                                                    const std::string& name) {
    SCOPED_TRACE(name);
    State& s = S();
    const State start = s;
    // Both runs begin here. The pc is set before prepare, so prepare may still move it.
    auto reset = [&] {
        s = start;
        s.pc = kCode;
        if (prepare) {
            prepare(s);
        }
    };
    reset();
    Step();
    const std::vector<uint64_t> interpreted = Snapshot(s);
    const uint32_t interpreted_pc = s.pc;
    // Must be taken before the second reset, which overwrites the interpreter's result in the
    // shared State.
    const bool interpreted_exception = s.AE != start.AE || s.raise_exception != 0;
    reset();
    // Cleared after prepare, so the translated body starts with no exception pending even if the
    // saved state or prepare had one.
    s.raise_exception = 0;
    RunTranslated();
    const std::vector<uint64_t> translated = Snapshot(s);
    for (size_t i = 0; i < translated.size(); ++i) {
        EXPECT_EQ(translated[i], interpreted[i]) << FieldName(i) << std::hex << " translated 0x"
                                                 << translated[i] << ", interpreted 0x" << interpreted[i];
    }
    // The pc isn't part of Snapshot; it is compared only when the interpreter's step raised an
    // exception.
    if (interpreted_exception) {
        EXPECT_EQ(s.pc, interpreted_pc) << "the exception vector";
    }
    // Leaves State as the caller had it, so successive cases don't build on each other.
    s = start;
}

void SingleInstructionTest::CheckForms(const std::string& name, const std::vector<Form>& forms,
                                       const std::vector<Prepared>& states) {
    SCOPED_TRACE(name);
    std::vector<std::string> bodies;
    // All forms are emitted before the single build, so the compiler runs once per call rather
    // than once per form.
    for (const Form& form : forms) {
        bool translated = false;
        bodies.push_back(Emit(form.words, &translated));
        ASSERT_TRUE(translated) << form.name;
    }
    std::string error;
    ASSERT_TRUE(Build(bodies, &error)) << error;
    for (size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(name + forms[i].name);
        // Each Emit wrote its words at kCode over those of the form before, so the interpreter
        // needs this form's words put back.
        for (size_t w = 0; w < forms[i].words.size(); ++w) {
            Program({forms[i].words[w]}, kCode + 4 * static_cast<uint32_t>(w));
        }
        function_ = functions_[i];
        for (const Prepared& state : states) {
            ExpectSameAsInterpreter(state.prepare, state.name);
        }
    }
}

} // namespace kestro::translate::testing
