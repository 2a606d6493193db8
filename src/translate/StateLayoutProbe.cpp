/*
 * Checks that the C compiler which builds generated code lays out State exactly as the simulator
 * does. A probe source, made of the State declaration and an array of field offsets ending in the
 * size, goes to a reader that returns the array's words, which are then compared with the host's
 * own numbers. The reader is passed in as a function; the one here compiles a shared object, loads
 * it and copies the words out. Finished outcomes are kept by key for the life of the process,
 * under one mutex that is also held while a probe runs.
 */
#include "translate/StateLayoutProbe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "sys/cpu/State.h"
#include "util/SharedLibrary.h"
#include "util/Thread.h"

extern char** environ;

namespace kestro::translate {

namespace {

// Turns the four results of RunCompiler into true or an error text. The empty diagnostics path
// sends the compiler's messages to /dev/null, so the text can name only the compiler and the kind
// of failure.
bool Compile(const std::string& compiler, const std::vector<std::string>& flags, const std::string& source,
             const std::string& object, std::string* error) {
    std::vector<std::string> args = {compiler};
    args.insert(args.end(), flags.begin(), flags.end());
    // The object has to be a shared one because the caller loads it into this process to read the
    // array.
    args.insert(args.end(), {"-shared", "-fPIC", "-w", "-o", object, source});
    switch (RunCompiler(args, std::string())) {
    case CompilerRun::kDone:
        return true;
    case CompilerRun::kNotStarted:
        *error = "the C compiler '" + compiler + "' cannot be started";
        return false;
    case CompilerRun::kLost:
        *error = "the C compiler '" + compiler + "' was lost";
        return false;
    case CompilerRun::kFailed:
        break;
    }
    *error = "the C compiler '" + compiler + "' rejected the State declaration";
    return false;
}

// Builds the probe as a shared object in a folder of its own and reads the words from it.
bool ReadWithHostCompiler(const std::string& compiler, const std::vector<std::string>& flags,
                          const std::string& text, size_t words, std::vector<unsigned long long>* layout,
                          std::string* error) {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kestro-probe-XXXXXX";
    // mkdtemp makes the folder the user's alone.
    if (mkdtemp(folder) == nullptr) {
        *error = "no folder for the layout probe";
        return false;
    }
    const std::string source = std::string(folder) + "/probe.c";
    const std::string object = std::string(folder) + "/probe.so";
    bool ok = false;
    if (FILE* file = fopen(source.c_str(), "w")) {
        const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
        // fclose stands first in the condition so that the file is closed even after a short
        // write. Its result counts too: buffered text may only reach the disk, and fail there, on
        // closing.
        ok = fclose(file) == 0 && written;
    }
    if (!ok) {
        *error = "the layout probe cannot be written";
    } else if (Compile(compiler, flags, source, object, error)) {
        // From here ok means that the words were read, not that the source was written, so a
        // failed load or lookup returns false.
        ok = false;
        // Through the process's one loader lock: workers open and close modules meanwhile, and a
        // failure reaches the log with the loader's reason.
        void* handle = nullptr;
        if (util::system::SharedLibrary::Open(&handle, object.c_str(), false)) {
            void* found = nullptr;
            if (util::system::SharedLibrary::Lookup(&found, handle, kStateLayoutSymbol)) {
                const auto* words_found = static_cast<const unsigned long long*>(found);
                // The words are copied while the object is still loaded, since the found address
                // points into it and ends with Close.
                layout->assign(words_found, words_found + words);
                ok = true;
            } else {
                *error = "the layout probe has no layout";
            }
            util::system::SharedLibrary::Close(handle);
        } else {
            *error = "the layout probe cannot be loaded";
        }
    } else {
        ok = false;
    }
    // The files go first because rmdir removes only an empty folder. After a failed compile there
    // may be no object; unlink then just fails, and its result is not looked at.
    unlink(object.c_str());
    unlink(source.c_str());
    rmdir(folder);
    return ok;
}

StateLayoutReader HostCompilerReader(const std::string& compiler, const std::vector<std::string>& flags) {
    // The compiler and flags are captured by value, so the reader may outlive the arguments it was
    // made from.
    return [compiler, flags](const std::string& text, size_t words, std::vector<unsigned long long>* layout,
                             std::string* error) {
        return ReadWithHostCompiler(compiler, flags, text, words, layout, error);
    };
}

// Compares the probe's words with the host's layout.
bool Compare(const std::vector<unsigned long long>& layout, const sys::cpu::StateFieldInfo* fields,
             size_t count, size_t size, std::string* error) {
    char text[256];
    for (size_t i = 0; i < count; ++i) {
        // Indexing up to layout[count] relies on the caller having checked that there are count +
        // 1 words. The first field that differs ends the comparison and is the one reported.
        if (layout[i] != fields[i].offset) {
            snprintf(text, sizeof(text), "field '%s' at offset %llu in generated code, %zu in the simulator",
                     fields[i].name, layout[i], fields[i].offset);
            *error = text;
            return false;
        }
    }
    // The last word is sizeof(State). It catches a difference that moves no listed field, such as
    // other padding at the end.
    if (layout[count] != size) {
        snprintf(text, sizeof(text), "State has %llu bytes in generated code, %zu in the simulator",
                 layout[count], size);
        *error = text;
        return false;
    }
    return true;
}

} // namespace

// For two fields a and b the initialiser reads "{__builtin_offsetof(State, a),
// __builtin_offsetof(State, b), sizeof(State)}". The size closes the list without a comma, so the
// text is also valid C for no fields at all.
std::string StateLayoutArraySource(const sys::cpu::StateFieldInfo* fields, size_t count) {
    std::string text = "const unsigned long long ";
    text += kStateLayoutSymbol;
    text += "[] = {";
    for (size_t i = 0; i < count; ++i) {
        text += "__builtin_offsetof(State, ";
        text += fields[i].name;
        text += "), ";
    }
    text += "sizeof(State)};\n";
    return text;
}

std::string StateLayoutProbeSource(const char* declaration, const sys::cpu::StateFieldInfo* fields,
                                   size_t count) {
    // The declaration comes first because the array's initialiser needs State to be a complete
    // type.
    return declaration + StateLayoutArraySource(fields, count);
}

CompilerRun RunCompiler(const std::vector<std::string>& args, const std::string& diagnostics) {
    // posix_spawnp wants pointers to writable characters, so the arguments are copied. The copies
    // must not be changed or moved once argv points into them.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The compiler's output is not the simulation's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (diagnostics.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, diagnostics.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    // With no arguments argv[0] is the null terminator, and the made-up error 1 leads to
    // kNotStarted without a spawn. posix_spawnp searches PATH and returns its error number instead
    // of setting errno.
    const int spawned =
        argv[0] != nullptr ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) : 1;
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return CompilerRun::kNotStarted;
    }
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; any other error means the child's
    // status can no longer be had.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return CompilerRun::kLost;
        }
    }
    // A compiler ended by a signal counts as failed, just like one with a non-zero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? CompilerRun::kDone : CompilerRun::kFailed;
}

bool ProbeStateLayout(const StateLayoutReader& read, const char* declaration,
                      const sys::cpu::StateFieldInfo* fields, size_t count, size_t size, std::string* error) {
    std::vector<unsigned long long> layout;
    if (!read(StateLayoutProbeSource(declaration, fields, count), count + 1, &layout, error)) {
        return false;
    }
    // A reader may report success with the wrong number of words; this test keeps Compare from
    // reading past the end.
    if (layout.size() != count + 1) {
        *error = "the layout probe has no layout";
        return false;
    }
    return Compare(layout, fields, count, size, error);
}

bool ProbeStateLayout(const std::string& compiler, const std::vector<std::string>& flags,
                      const char* declaration, const sys::cpu::StateFieldInfo* fields, size_t count,
                      size_t size, std::string* error) {
    return ProbeStateLayout(HostCompilerReader(compiler, flags), declaration, fields, count, size, error);
}

namespace {

// The outcome of each compiler's probe in this process.
struct Outcome {
    bool ok;
    std::string error;
};

// A static inside a function is made on first use, and by one thread only, so checks made during
// static initialisation also find it ready.
concurrent::Mutex& OutcomeMutex() {
    static concurrent::Mutex mutex;
    return mutex;
}

std::map<std::string, Outcome>& Outcomes() {
    static std::map<std::string, Outcome> outcomes;
    return outcomes;
}

} // namespace

// The result tells whether an outcome is stored, not whether the layout matched; that goes to *ok.
// For an unknown key both outputs keep their old values, and no probe is started.
bool KnownStateLayout(const std::string& key, bool* ok, std::string* error) {
    concurrent::ScopedLock lock(OutcomeMutex());
    const auto it = Outcomes().find(key);
    if (it == Outcomes().end()) {
        return false;
    }
    *ok = it->second.ok;
    *error = it->second.error;
    return true;
}

bool CheckStateLayout(const std::string& key, const StateLayoutReader& read, std::string* error) {
    // The lock stays held through the probe, so threads asking for the same key wait for the first
    // one's outcome instead of compiling again. Checks of other keys wait as well.
    concurrent::ScopedLock lock(OutcomeMutex());
    std::map<std::string, Outcome>& outcomes = Outcomes();
    auto it = outcomes.find(key);
    if (it == outcomes.end()) {
        Outcome outcome;
        outcome.ok = ProbeStateLayout(read, sys::cpu::GetStateDeclarationText(), sys::cpu::kStateFields,
                                      sys::cpu::kStateFieldCount, sizeof(sys::cpu::State), &outcome.error);
        if (!outcome.ok && outcome.error.empty()) {
            // The reader gave up: the next check asks it again.
            error->clear();
            return false;
        }
        // Failures with a reason are stored like successes, so a compiler that was rejected once
        // is not tried again under this key.
        it = outcomes.emplace(key, outcome).first;
    }
    *error = it->second.error;
    return it->second.ok;
}

bool CheckStateLayout(const std::string& compiler, const std::vector<std::string>& flags,
                      std::string* error) {
    // The same compiler with other flags may lay the record out otherwise.
    std::string key = compiler;
    // The compiler "cc" with the flags "-O2" and "-m32" gives the key "cc\n-O2\n-m32". Order
    // matters: the same flags in another order are probed separately.
    for (const std::string& flag : flags) {
        key += '\n' + flag;
    }
    return CheckStateLayout(key, HostCompilerReader(compiler, flags), error);
}

} // namespace kestro::translate
