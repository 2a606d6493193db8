#ifndef KESTRO_TRANSLATE_STATELAYOUTPROBE_H
#define KESTRO_TRANSLATE_STATELAYOUTPROBE_H

#include <cstddef>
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

// Whether generated code sees the State record as the simulator lays it out: a probe built by
// the host C compiler from the declaration text reports every field's offset and the record's
// size, which must equal the host's. False, with the difference (or why no probe could be
// built) in `error`.
bool ProbeStateLayout(const std::string& compiler, const char* declaration,
                      const sys::cpu::StateFieldInfo* fields, size_t count, size_t size, std::string* error);

// The probe of the simulator's own record and prelude, once per compiler in a process.
bool CheckStateLayout(const std::string& compiler, std::string* error);

} // namespace kestro::translate

#endif
