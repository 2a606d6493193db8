#ifndef KESTRO_TRANSLATE_STATELAYOUTPROBE_H
#define KESTRO_TRANSLATE_STATELAYOUTPROBE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestro::sys::cpu {
struct StateFieldInfo;
}

namespace kestro::translate {

// How a run of the host C compiler ended.
enum class CompilerRun { kDone, kNotStarted, kLost, kFailed };

// Runs the compiler named by `args[0]` with `args` without a shell: its name is one argument,
// never command text. Its standard output is discarded, its diagnostics go to the file
// `diagnostics` (discarded when empty).
CompilerRun RunCompiler(const std::vector<std::string>& args, const std::string& diagnostics);

// The array of the probe's C text: every field's offset in declaration order, then the
// record's size.
inline constexpr const char* kStateLayoutSymbol = "kestro_state_layout";

// The array kStateLayoutSymbol alone, for a text that already declares State (a module's).
std::string StateLayoutArraySource(const sys::cpu::StateFieldInfo* fields, size_t count);
// The probe's C text: the declaration and the array kStateLayoutSymbol, with no header, so
// that a compiler without its system headers builds it as it builds a module.
std::string StateLayoutProbeSource(const char* declaration, const sys::cpu::StateFieldInfo* fields,
                                   size_t count);

// Builds the probe text with one compiler and reads back its `words` layout words; false, with
// the reason in `error`, when it cannot.
using StateLayoutReader = std::function<bool(const std::string& source, size_t words,
                                             std::vector<unsigned long long>* layout, std::string* error)>;

// Whether generated code sees the State record as the simulator lays it out: the probe built
// by `read` reports every field's offset and the record's size, which must equal the host's.
// False, with the difference (or why no probe could be built) in `error`.
bool ProbeStateLayout(const StateLayoutReader& read, const char* declaration,
                      const sys::cpu::StateFieldInfo* fields, size_t count, size_t size, std::string* error);
// The same with the host C compiler `compiler`, which builds the probe as a shared object with
// `flags` (those it builds modules with: some change how it lays a record out).
bool ProbeStateLayout(const std::string& compiler, const std::vector<std::string>& flags,
                      const char* declaration, const sys::cpu::StateFieldInfo* fields, size_t count,
                      size_t size, std::string* error);

// The probe of the simulator's own record and prelude, once per compiler in a process: `key`
// names the compiler that `read` runs. A reader that gives up (false with no reason: its worker
// stops) leaves the outcome unknown: false with an empty `error`, and the next check reads again.
bool CheckStateLayout(const std::string& key, const StateLayoutReader& read, std::string* error);
// The same with the host C compiler `compiler` and its module flags, once per compiler and flags.
bool CheckStateLayout(const std::string& compiler, const std::vector<std::string>& flags, std::string* error);
// Whether the process already knows the outcome for `key`: then `ok` and `error` are set to it.
bool KnownStateLayout(const std::string& key, bool* ok, std::string* error);

} // namespace kestro::translate

#endif
