#ifndef KESTRO_SRC_TRANSLATE_INPROCESSJIT_H
#define KESTRO_SRC_TRANSLATE_INPROCESSJIT_H

#include <atomic>
#include <cstddef>
#include <string>

// The in-process compiler (Clang and the LLVM JIT) lives in a plug-in of its own that the first
// in-process worker loads: only that library links LLVM, and only runs that translate in
// process pay for loading it. This header is all the plug-in and the simulator share: plain
// types and one abstract class, no LLVM type.

namespace kestro::translate {

// Resolves a runtime symbol that generated code calls; null for an unknown name.
using InProcessSymbolResolver = void* (*)(const char* name);

struct InProcessJitConfig {
    InProcessSymbolResolver resolve;
    // 0 the full optimisation pipeline, 1 the lighter one for code that carries timing models.
    int variant;
    // Set when the worker is asked to stop (null: never): a compile that may give up then ends
    // at its next top-level declaration or pass, since its module would never run.
    const std::atomic<bool>* stop;
};

// One worker's compiler and JIT: Clang turns C text into an LLVM module, the optimisation
// pipeline runs on it, and the JIT installs it under a resource tracker of its own, so that
// releasing a module frees its machine code. One object per worker thread; not shared.
class InProcessJit {
public:
    virtual ~InProcessJit() = default;
    // Parses and optimises `text`; the compiled module, or null with the compiler's messages in
    // `error`. With `may_give_up` it returns null with an empty `error` once `stop` is set. A
    // `quick` module is optimised lightly and its machine code made by the fast instruction
    // selector: it costs well under half the compile time of the full pipeline, for code about
    // half as fast, and is meant to be replaced by a full compile of the same text.
    virtual void* Compile(const char* name, const char* text, size_t size, bool may_give_up, bool quick,
                          std::string* error) = 0;
    // Hands a compiled module to the JIT and returns the native address of `symbol`; null (with
    // the reason in `error`) when the symbol is missing or the module cannot be linked. The
    // module stays the caller's to Release either way.
    virtual void* Install(void* module, const char* symbol, std::string* error) = 0;
    // Frees a compiled module and any machine code made from it.
    virtual void Release(void* module) = 0;
};

} // namespace kestro::translate

// The plug-in's one export; null when the JIT cannot be made for the host.
extern "C" kestro::translate::InProcessJit*
kestro_create_in_process_jit(const kestro::translate::InProcessJitConfig* config, std::string* error);

#define KESTRO_IN_PROCESS_JIT_FACTORY "kestro_create_in_process_jit"

#endif
