#ifndef KESTRO_SRC_TRANSLATE_COMPILERBACKEND_H
#define KESTRO_SRC_TRANSLATE_COMPILERBACKEND_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "translate/InProcessJit.h"

namespace kestro::arch::conf {
class SimOptions;
}
namespace kestro::util {
class CodeBuffer;
}

namespace kestro::translate {

class TranslationModule;
struct DirectUnit;

// How a worker turns a module's C text into native code: in process (Clang and the LLVM JIT)
// or with an external C compiler into a shared object. One back end per worker, used on that
// worker's thread only.
class CompilerBackend {
public:
    virtual ~CompilerBackend() = default;
    // Compiles the text; false when it does not compile (the reason is logged). With `onward`
    // (null: none), a full module's entry goes on to the next PC's code itself where it can.
    virtual bool Compile(TranslationModule& module, const util::CodeBuffer& text,
                         const TextOnward* onward) = 0;
    // Compiles a quick module from the unit's description instead of its text (the in-process
    // compiler only); false when this back end has no such tier or the build failed (logged).
    virtual bool CompileDirect(TranslationModule&, const DirectUnit&) { return false; }
    // Installs what Compile made for the module (its handle set) and returns the address of
    // `symbol`; null when it cannot be installed (or, for a full module in process, when the
    // stop came while its machine code was made), and then nothing of it is left.
    virtual void* Load(TranslationModule& module, const char* symbol) = 0;
    // Frees what Compile made for a module that will not be loaded.
    virtual void Discard(TranslationModule& module) = 0;
    // Frees code that a module's destructor handed back (in-process code only).
    virtual void Release(void* handle) = 0;
    // The phase the compile in process is in now (any thread may ask), and the one the last
    // compile or load given up at a stop was in. An external compiler's are always kIdle: its
    // process is ended at a stop.
    virtual CompilePhase Phase() const { return CompilePhase::kIdle; }
    virtual CompilePhase GivenUpIn() const { return CompilePhase::kIdle; }
    // Whether this compiler lays State out as the simulator does; false, with the difference in
    // `error`, and then no module of it may run. False with an empty `error`: the probe was
    // given up at a stop, and nothing is known yet.
    virtual bool CheckStateLayout(std::string* error) = 0;
    // Before the first module: CheckStateLayout, unless the back end checks the layout in a
    // module of its own (true with `in_module` set; false, with the reason, when the process
    // already knows it is wrong). The worker then ends the next module's text with
    // StateLayoutArraySource and calls FinishStateLayoutCheck once it has compiled.
    virtual bool StartStateLayoutCheck(bool* in_module, std::string* error) {
        *in_module = false;
        return CheckStateLayout(error);
    }
    // Reads the layout array back from what Compile made of such a module: whether this
    // compiler lays State out as the simulator does, which the process keeps from then on.
    // False, with the difference in `error`, and then no module of it may run.
    virtual bool FinishStateLayoutCheck(TranslationModule& module, std::string* error) {
        (void)module;
        return CheckStateLayout(error);
    }
    // Whether Compile and the layout checks can be used: false for a back end of the first tier
    // alone until it has adopted a compiler.
    virtual bool HasCompiler() const { return true; }
    // Takes over the compiler of `other`, a back end of the same kind made with the same stop
    // flag; false when this kind has none to take.
    virtual bool AdoptCompiler(CompilerBackend& other) {
        (void)other;
        return false;
    }
    // Lets go of the compiler once its code may not run; true when the back end stays for
    // code it made without it, which the cores may still be running.
    virtual bool DropCompiler() { return false; }
};

enum class BackendKind : uint32_t {
    InProcess,
    // The external compiler reads the text from a pipe.
    ExternalPiped,
    // The external compiler reads the source file (fast-enable-debug).
    ExternalFile,
};

BackendKind BackendKindOf(const arch::conf::SimOptions& options);
// Loads what the back end needs once per process (the in-process compiler's plug-in), so that a
// caller may give up between the load and CreateCompilerBackend; false when it cannot be
// loaded.
bool LoadCompilerBackend(BackendKind kind);
// Null when the back end cannot be made (the in-process compiler could not be loaded); the
// reason is logged. Once `stop` is set, a module's compile in process gives up quietly: the
// worker is to stop and the module would never run.
std::unique_ptr<CompilerBackend> CreateCompilerBackend(BackendKind kind, uint32_t worker,
                                                       const arch::conf::SimOptions& options,
                                                       const std::atomic<bool>* stop = nullptr);
// The in-process back end without its compiler: CompileDirect builds the first tier's own
// machine code, and nothing else is built until it adopts the compiler of one that
// CreateCompilerBackend made. Needs no plug-in.
std::unique_ptr<CompilerBackend> CreateFirstTierBackend(uint32_t worker,
                                                        const arch::conf::SimOptions& options);

} // namespace kestro::translate

#endif
