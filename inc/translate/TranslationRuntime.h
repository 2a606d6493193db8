#ifndef KESTRO_TRANSLATE_TRANSLATIONRUNTIME_H
#define KESTRO_TRANSLATE_TRANSLATIONRUNTIME_H

#include <cstddef>
#include <cstdint>

namespace kestro::util {
class CodeBuffer;
}

namespace kestro::translate {

class TranslationContext;

// The declaration blocks of the runtime API, in the order they are appended to a module.
enum class RuntimeBlock : uint32_t { Core, Io, Trace, Cycles, Fpx, Dsp1, Uix, Xy, Eia, Fpu, Dsp2 };

constexpr uint32_t RuntimeBlockBit(RuntimeBlock block) {
    return 1u << static_cast<uint32_t>(block);
}
inline constexpr uint32_t kAllRuntimeBlocks = (1u << (static_cast<uint32_t>(RuntimeBlock::Dsp2) + 1)) - 1;

// One function of the runtime API as generated C declares it.
struct RuntimeFunctionInfo {
    RuntimeBlock block;
    const char* result;
    const char* name;
    const char* parameters;
};

inline constexpr RuntimeFunctionInfo kRuntimeFunctions[] = {
#define KESTRO_RUNTIME_FUNCTION(block, result, name, parameters)                                             \
    {RuntimeBlock::block, #result, #name, #parameters},
#include "translate/RuntimeApi.inc"
#undef KESTRO_RUNTIME_FUNCTION
};
inline constexpr size_t kRuntimeFunctionCount = sizeof(kRuntimeFunctions) / sizeof(kRuntimeFunctions[0]);

class TranslationRuntime {
public:
    // Appends the declarations of the blocks the unit needs to its code buffer; false when the
    // buffer overflowed.
    static bool GetRuntimeApiDefinitions(TranslationContext& context);
    // The blocks a unit's module declares.
    static uint32_t GetDeclaredBlocks(const TranslationContext& context);
    // Appends the declarations of the blocks in `blocks` (RuntimeBlockBit values): each
    // "extern <result> <name>(<parameters>);", one blank between two, no newline.
    static bool AppendDeclarations(util::CodeBuffer& buffer, uint32_t blocks);
};

// The process-wide table of the runtime's symbols, by which in-process back ends resolve the
// calls of generated code. The runtime fills it once during static initialisation.
class RuntimeSymbols {
public:
    static void Add(const char* name, void* address);
    // Null for a name the runtime does not provide.
    static void* Lookup(const char* name);
    static size_t size();
    // Whether every function of the runtime API is found in the process's global scope at the
    // address the runtime registered: then a shared object that an external compiler built
    // links its calls against the program itself.
    static bool AreGlobal();
};

} // namespace kestro::translate

#endif
