#include "CompilerBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "InProcessJit.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "native/NativeUnit.h"
#include "translate/StateLayoutProbe.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationRuntime.h"
#include "util/CodeBuffer.h"
#include "util/SharedLibrary.h"
#include "util/Thread.h"

extern char** environ;

namespace kestro::translate {

namespace {

// Longer command lines are refused rather than cut: a cut one would name other files.
constexpr size_t kMaxCommandLine = 1024;

// Every generated module is built with these, whatever the extra flags: the generated code
// relies on wrapping signed arithmetic and on reading the State through differently typed
// pointers.
const std::vector<std::string> kModuleFlags = {"-pipe", "-shared", "-fPIC", "-fwrapv",
                                               "-fno-strict-aliasing"};

// The extra flags as separate words, split at white space only: no quoting, no expansion.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

std::string CommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
    }
    return line;
}

bool WriteFile(const std::string& path, const util::CodeBuffer& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = fwrite(text.text(), 1, text.length(), file) == text.length();
    return fclose(file) == 0 && written;
}

// Writes all of `size` bytes to `fd`; false when the reader went away.
bool WriteAll(int fd, const char* data, size_t size) {
    // A compiler that dies early must not take the simulator with it through SIGPIPE: the
    // signal is held on this thread while it writes, and one it raised is taken back.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool ok = true;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    if (!ok && errno == EPIPE) {
        const timespec none{};
        sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// The exit status of a spawned child whose program could not be run.
constexpr int kNotRun = 127;

// Compilers of all workers start under one lock.
concurrent::Mutex& SpawnMutex() {
    static concurrent::Mutex mutex;
    return mutex;
}

// Runs the compiler from its argument vector, never through a shell, with `input` (when
// given) on its standard input. True only when it exits with status 0; `*started` false when
// it could not be started at all.
bool RunCompiler(const std::vector<std::string>& words, const util::CodeBuffer* input, bool* started) {
    *started = false;
    std::vector<char*> argv;
    std::vector<std::string> copy = words;
    for (std::string& word : copy) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input != nullptr) {
        // Close-on-exec, so that no other child (another worker's compiler) keeps the pipe open.
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // The compiler's messages are not the simulation's output; its status tells the outcome.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned;
    {
        concurrent::ScopedLock lock(SpawnMutex());
        spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (input != nullptr) {
        close(pipe_fds[0]);
    }
    *started = spawned == 0;
    if (spawned != 0) {
        if (input != nullptr) {
            close(pipe_fds[1]);
        }
        return false;
    }
    bool ok = true;
    if (input != nullptr) {
        ok = WriteAll(pipe_fds[1], input->text(), input->length()) && WriteAll(pipe_fds[1], "\n", 1);
        close(pipe_fds[1]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Where the loader's spawn runs the program in the child (as under the sanitizers), a program
    // that cannot be run ends the child with status 127 instead of failing the spawn.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNotRun) {
        *started = false;
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ExternalCompilerBackend final : public CompilerBackend {
public:
    ExternalCompilerBackend(uint32_t worker, const arch::conf::SimOptions& options, bool piped)
        : worker_(worker), options_(options), piped_(piped) {}

    bool Compile(TranslationModule& module, const util::CodeBuffer& text, const TextOnward*) override {
        const std::string output = OutputPath(module);
        const std::string source = module.name() + ".c";
        // A stale library of an earlier module of the same name must never be loaded.
        unlink(output.c_str());
        if (!piped_ || options_.keep) {
            if (!WriteFile(source, text) && !piped_) {
                KLOG_ERROR("[TW%d] Cannot write '%s'.", static_cast<int>(worker_), source.c_str());
                return false;
            }
        }
        std::vector<std::string> words = {options_.fast_cc};
        if (piped_) {
            words.insert(words.end(), {"-x", "cpp-output"});
        }
        const std::vector<std::string> flags = ModuleFlags();
        words.insert(words.end(), flags.begin(), flags.end());
        if (!piped_) {
            words.push_back("-g");
        }
        words.insert(words.end(), {"-o", output, piped_ ? std::string("-") : source});
        const std::string command = CommandLine(words);
        if (command.size() >= kMaxCommandLine) {
            KLOG_ERROR("[TW%d] JIT compiler command of %zu bytes is too long; not compiled.",
                       static_cast<int>(worker_), command.size());
            return false;
        }
        bool started = false;
        const bool ok = RunCompiler(words, piped_ ? &text : nullptr, &started);
        if (!started) {
            KLOG_ERROR("[TW%d] Executing JIT compiler failed.", static_cast<int>(worker_));
        } else if (!ok) {
            KLOG_ERROR("[TW%d] JIT compilation failed.", static_cast<int>(worker_));
        }
        if (!ok) {
            unlink(output.c_str());
        }
        if (!options_.keep && !piped_) {
            unlink(source.c_str());
        }
        KLOG_DEBUG(1, "[TW%d] '%s' - %s.", static_cast<int>(worker_), command.c_str(), ok ? "DONE" : "ERROR");
        return ok;
    }

    void* Load(TranslationModule& module, const char* symbol) override {
        const bool opened = module.LoadSharedLibrary();
        // Once loaded, a library not kept needs no file.
        Discard(module);
        if (!opened) {
            return nullptr;
        }
        void* entry = module.GetPointerToFunction(symbol);
        if (entry == nullptr) {
            module.CloseSharedLibrary();
        }
        return entry;
    }

    void Discard(TranslationModule& module) override {
        if (!options_.keep) {
            unlink(OutputPath(module).c_str());
        }
    }

    void Release(void*) override {}

    // The probe is built with the modules' own flags.
    bool CheckStateLayout(std::string* error) override {
        return translate::CheckStateLayout(options_.fast_cc, ModuleFlags(), error);
    }

private:
    // The flags every module is built with, then the words of the extra flags.
    std::vector<std::string> ModuleFlags() const {
        std::vector<std::string> flags = kModuleFlags;
        for (const std::string& word : Words(options_.fast_cc_opt)) {
            flags.push_back(word);
        }
        return flags;
    }

    static std::string OutputPath(const TranslationModule& module) { return module.LibraryPath(); }

    uint32_t worker_;
    const arch::conf::SimOptions& options_;
    bool piped_;
};

using JitFactory = InProcessJit* (*)(const InProcessJitConfig*, std::string*);

// The plug-in is loaded once per process and stays: LLVM's global state must not be torn down
// while any worker may still use it.
JitFactory LoadJitFactory(std::string* error) {
    static std::once_flag once;
    static JitFactory factory = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        void* handle = nullptr;
        void* symbol = nullptr;
        if (!util::system::SharedLibrary::Open(&handle, KESTRO_IN_PROCESS_JIT_LIBRARY, false)) {
            failure = "cannot load the in-process compiler '" KESTRO_IN_PROCESS_JIT_LIBRARY "'";
        } else if (!util::system::SharedLibrary::Lookup(&symbol, handle, KESTRO_IN_PROCESS_JIT_FACTORY)) {
            failure = "the in-process compiler has no " KESTRO_IN_PROCESS_JIT_FACTORY;
        } else {
            factory = reinterpret_cast<JitFactory>(symbol);
        }
    });
    *error = failure;
    return factory;
}

const char* PhaseName(CompilePhase phase) {
    switch (phase) {
    case CompilePhase::kFrontEnd:
        return "the front end";
    case CompilePhase::kPasses:
        return "the passes";
    case CompilePhase::kCodeGeneration:
        return "code generation";
    case CompilePhase::kIdle:
        break;
    }
    return "no phase";
}

class InProcessBackend final : public CompilerBackend {
public:
    InProcessBackend(uint32_t worker, const arch::conf::SimOptions& options)
        : worker_(worker), timed_(options.cycle || options.memory_model),
          native_(options.fast_direct_native) {}

    bool HasCompiler() const override { return jit_ != nullptr; }

    // Loads the compiler; false, with the reason logged, when it cannot be loaded.
    bool AddCompiler(const std::atomic<bool>* stop) {
        std::string error;
        JitFactory factory = LoadJitFactory(&error);
        if (factory != nullptr) {
            const InProcessJitConfig config{kInProcessJitInterface, &RuntimeSymbols::Lookup, timed_ ? 1 : 0,
                                            stop};
            jit_.reset(factory(&config, &error));
        }
        if (jit_ == nullptr) {
            KLOG_ERROR("[TW%d] No in-process compiler: %s.", static_cast<int>(worker_), error.c_str());
        }
        return jit_ != nullptr;
    }

    bool AdoptCompiler(CompilerBackend& other) override {
        jit_ = std::move(static_cast<InProcessBackend&>(other).jit_);
        return jit_ != nullptr;
    }

    bool DropCompiler() override {
        jit_.reset();
        return true;
    }

    bool Compile(TranslationModule& module, const util::CodeBuffer& text, const TextOnward* onward) override {
        std::string error;
        void* compiled = jit_->Compile(module.name().c_str(), text.text(), text.length(), true,
                                       module.quick(), onward, &error);
        // Given up because the worker stops: nothing failed.
        if (compiled == nullptr && error.empty()) {
            KLOG_DEBUG(1, "[TW%d] %s: given up at a stop in %s", static_cast<int>(worker_),
                       module.name().c_str(), PhaseName(jit_->GivenUpIn()));
            return false;
        }
        if (compiled == nullptr) {
            KLOG_ERROR("[TW%d] TRACE compilation of compilation unit '%s' FAILED - SKIPPING",
                       static_cast<int>(worker_), module.name().c_str());
            KLOG_DEBUG(0, "[TW%d] %s", static_cast<int>(worker_), error.c_str());
            return false;
        }
        module.set_handle(compiled);
        return true;
    }

    bool CompileDirect(TranslationModule& module, const DirectUnit& unit) override {
        std::string error;
        if (native_) {
            // Machine code of the simulator's own where every operation has a form there: a
            // small fraction of the compiler's cost. The other units go to the compiler.
            std::vector<native::UnitEntry> entries;
            if (std::unique_ptr<native::ExecutableCode> code =
                    native::EmitNativeUnit(unit, code_pages_, &error, &entries)) {
                void* handle = code.get();
                native_code_.emplace(handle, Emitted{std::move(code), std::move(entries)});
                module.set_handle(handle);
                return true;
            }
            KLOG_DEBUG(0, "[TW%d] %s: not emitted natively: %s", static_cast<int>(worker_),
                       module.name().c_str(), error.c_str());
            error.clear();
        }
        if (jit_ == nullptr) {
            return false;
        }
        void* compiled = jit_->CompileDirect(module.name().c_str(), unit, &error);
        if (compiled == nullptr) {
            KLOG_DEBUG(0, "[TW%d] %s", static_cast<int>(worker_), error.c_str());
            return false;
        }
        module.set_handle(compiled);
        return true;
    }

    void* Load(TranslationModule& module, const char* symbol) override {
        // Emitted code has the unit's entry and one for each of its blocks.
        if (auto found = native_code_.find(module.handle()); found != native_code_.end()) {
            char* const code = static_cast<char*>(found->second.code->entry());
            std::vector<TranslationModule::BlockStart> starts;
            starts.reserve(found->second.entries.size());
            for (const native::UnitEntry& entry : found->second.entries) {
                starts.push_back({entry.pc, reinterpret_cast<NativeFunction>(code + entry.offset)});
            }
            module.SetQuickEntries(std::move(starts));
            return code;
        }
        std::string error;
        void* entry = jit_->Install(module.handle(), symbol, &error);
        if (entry == nullptr) {
            if (error.empty()) {
                KLOG_DEBUG(1, "[TW%d] %s: given up at a stop in %s", static_cast<int>(worker_),
                           module.name().c_str(), PhaseName(jit_->GivenUpIn()));
            } else {
                KLOG_DEBUG(0, "[TW%d] %s", static_cast<int>(worker_), error.c_str());
            }
            Discard(module);
        }
        return entry;
    }

    CompilePhase Phase() const override { return jit_->Phase(); }
    CompilePhase GivenUpIn() const override { return jit_->GivenUpIn(); }

    void Discard(TranslationModule& module) override {
        if (module.handle() != nullptr) {
            Release(module.handle());
            module.set_handle(nullptr);
        }
    }

    void Release(void* handle) override {
        if (native_code_.erase(handle) == 0 && jit_ != nullptr) {
            jit_->Release(handle);
        }
    }

    // The layout is read from the first module, which Clang in process builds as it builds
    // every module; the probe of its own (CheckStateLayout) would be one compile more before it.
    bool StartStateLayoutCheck(bool* in_module, std::string* error) override {
        bool ok = false;
        *in_module = !translate::KnownStateLayout(kInProcessCompiler, &ok, error);
        return *in_module || ok;
    }

    bool FinishStateLayoutCheck(TranslationModule& module, std::string* error) override {
        // Installing the array generates the module's code, which the look-up of its entry
        // point then finds ready. A module that cannot be installed says nothing of the layout:
        // the probe of its own decides then.
        std::string failure;
        const auto* found = static_cast<const unsigned long long*>(
            jit_->Install(module.handle(), kStateLayoutSymbol, &failure));
        if (found == nullptr) {
            return CheckStateLayout(error);
        }
        return translate::CheckStateLayout(
            kInProcessCompiler,
            [found](const std::string&, size_t words, std::vector<unsigned long long>* layout, std::string*) {
                layout->assign(found, found + words);
                return true;
            },
            error);
    }

    // The probe is a module of its own, built by the same Clang in process as every module.
    bool CheckStateLayout(std::string* error) override {
        return translate::CheckStateLayout(
            kInProcessCompiler,
            [this](const std::string& text, size_t words, std::vector<unsigned long long>* layout,
                   std::string* failure) { return ReadLayout(text, words, layout, failure); },
            error);
    }

private:
    // A name no host compiler has, under which the process keeps the in-process outcome.
    static constexpr const char* kInProcessCompiler = "(in-process)";

    bool ReadLayout(const std::string& text, size_t words, std::vector<unsigned long long>* layout,
                    std::string* error) {
        // Given up at a stop, with no reason: nothing is known then, and the next check probes
        // again. Built as a quick module: its machine code comes from the code generator of the
        // first quick modules, whose set-up it then takes out of their way.
        void* compiled =
            jit_->Compile("kestro-state-layout", text.data(), text.size(), true, true, nullptr, error);
        if (compiled == nullptr && error->empty()) {
            return false;
        }
        if (compiled == nullptr) {
            *error = "the in-process compiler rejected the State declaration: " + *error;
            return false;
        }
        const auto* found =
            static_cast<const unsigned long long*>(jit_->Install(compiled, kStateLayoutSymbol, error));
        if (found != nullptr) {
            layout->assign(found, found + words);
        } else {
            *error = "the layout probe has no layout: " + *error;
        }
        jit_->Release(compiled);
        return found != nullptr;
    }

    uint32_t worker_;
    bool timed_;
    bool native_;
    // Null until AddCompiler or AdoptCompiler, and again once dropped.
    std::unique_ptr<InProcessJit> jit_;
    // The pages of the emitted modules, all unmapped at once with the backend; declared before
    // the modules, which hand their pages back when destroyed.
    native::CodePages code_pages_;
    // The emitted modules by their handle: a module's code is destroyed when it is released,
    // which the worker does only once no core can be inside it.
    struct Emitted {
        std::unique_ptr<native::ExecutableCode> code;
        std::vector<native::UnitEntry> entries;
    };
    std::unordered_map<void*, Emitted> native_code_;
};

} // namespace

BackendKind BackendKindOf(const arch::conf::SimOptions& options) {
    if (options.default_jit) {
        return BackendKind::InProcess;
    }
    return options.fast_enable_debug ? BackendKind::ExternalFile : BackendKind::ExternalPiped;
}

bool LoadCompilerBackend(BackendKind kind) {
    std::string error;
    return kind != BackendKind::InProcess || LoadJitFactory(&error) != nullptr;
}

std::unique_ptr<CompilerBackend> CreateCompilerBackend(BackendKind kind, uint32_t worker,
                                                       const arch::conf::SimOptions& options,
                                                       const std::atomic<bool>* stop) {
    if (kind != BackendKind::InProcess) {
        return std::make_unique<ExternalCompilerBackend>(worker, options, kind == BackendKind::ExternalPiped);
    }
    auto backend = std::make_unique<InProcessBackend>(worker, options);
    if (!backend->AddCompiler(stop)) {
        return nullptr;
    }
    return backend;
}

std::unique_ptr<CompilerBackend> CreateFirstTierBackend(uint32_t worker,
                                                        const arch::conf::SimOptions& options) {
    return std::make_unique<InProcessBackend>(worker, options);
}

} // namespace kestro::translate
