/*
 * Picks the groups of runtime functions a generated module needs, writes their prototypes into its
 * code buffer, and keeps a process-wide map from function name to address. On the declaration path
 * a context becomes a bit mask of blocks, and the mask filters kRuntimeFunctions. The symbol map
 * is independent of that mask: it holds what Add was given, and AreGlobal compares it with the
 * process's global symbols for the whole table.
 */
#include "translate/TranslationRuntime.h"

#include <map>
#include <string>

#include "arch/conf/IsaOptions.h"
#include "translate/TranslationContext.h"
#include "util/CodeBuffer.h"
#include "util/SharedLibrary.h"
#include "util/Thread.h"

namespace kestro::translate {

namespace {

struct SymbolTable {
    concurrent::Mutex mutex;
    std::map<std::string, void*> symbols;
};

// Built on the first call, so a caller that runs during static initialisation still finds a
// constructed table.
SymbolTable& Symbols() {
    static SymbolTable table;
    return table;
}

} // namespace

uint32_t TranslationRuntime::GetDeclaredBlocks(const TranslationContext& context) {
    const arch::conf::IsaOptions& isa = context.GetIsaOptions();
    uint32_t blocks = RuntimeBlockBit(RuntimeBlock::Core) | RuntimeBlockBit(RuntimeBlock::Eia) |
                      RuntimeBlockBit(RuntimeBlock::Dsp2);
    auto want = [&](RuntimeBlock block, bool wanted) {
        if (wanted) {
            blocks |= RuntimeBlockBit(block);
        }
    };
    want(RuntimeBlock::Io, context.IsAnyMemoryModelledExternally());
    want(RuntimeBlock::Trace, context.IsTracingEnabled());
    // The conditions under which the module's memory-timing functions call the cycle queries.
    want(RuntimeBlock::Cycles, context.IsMemoryModelEnabled() || context.IsMetronEnabled());
    // A Wren FPU's double-precision assist operations run on the FPX unit as well.
    want(RuntimeBlock::Fpx, isa.spfp || isa.dpfp || (isa.traits().wren_fpu_encodings && isa.fpuda_option));
    // One option is enough for the whole block: a core with only crc set gets every Dsp1
    // prototype.
    want(RuntimeBlock::Dsp1, isa.dsp_packa || isa.xmac_24 || isa.xmac_d16 || isa.crc || isa.vbfdw ||
                                 isa.mul32x16 || isa.dmulpf || isa.xmac_group);
    want(RuntimeBlock::Uix, isa.uix);
    want(RuntimeBlock::Xy, isa.xy_option);
    want(RuntimeBlock::Fpu, isa.fpus_option || isa.fpus_div_option || isa.fpud_option || isa.fpud_div_option);
    return blocks;
}

bool TranslationRuntime::AppendDeclarations(util::CodeBuffer& buffer, uint32_t blocks) {
    const RuntimeFunctionInfo* previous = nullptr;
    for (const RuntimeFunctionInfo& function : kRuntimeFunctions) {
        if ((blocks & RuntimeBlockBit(function.block)) == 0) {
            continue;
        }
        // One blank between the prototypes of a block; a block's last prototype ends with ";"
        // and the next block follows directly, as blocks follow the prologue's declarations.
        const bool same_block = previous != nullptr && previous->block == function.block;
        // previous is the last prototype written, not the last table entry, so entries skipped in
        // between do not cost a block its blank.
        buffer.Add("%sextern %s %s%s;", same_block ? " " : "", function.result, function.name,
                   function.parameters);
        previous = &function;
    }
    return buffer.ok();
}

bool TranslationRuntime::GetRuntimeApiDefinitions(TranslationContext& context) {
    return AppendDeclarations(*context.code_buffer(), GetDeclaredBlocks(context));
}

void RuntimeSymbols::Add(const char* name, void* address) {
    SymbolTable& table = Symbols();
    concurrent::ScopedLock lock(table.mutex);
    // A name added again takes the new address. The key is a copy, so the caller's string may go
    // afterwards.
    table.symbols[name] = address;
}

void* RuntimeSymbols::Lookup(const char* name) {
    SymbolTable& table = Symbols();
    concurrent::ScopedLock lock(table.mutex);
    auto it = table.symbols.find(name);
    // Null also comes back for a name that was added with a null address.
    return it != table.symbols.end() ? it->second : nullptr;
}

bool RuntimeSymbols::AreGlobal() {
    for (const RuntimeFunctionInfo& function : kRuntimeFunctions) {
        void* address = nullptr;
        // Finding the name is not enough: a different global symbol of the same name has another
        // address and fails the check.
        if (!util::system::SharedLibrary::LookupGlobal(&address, function.name) ||
            address != Lookup(function.name)) {
            return false;
        }
    }
    return true;
}

size_t RuntimeSymbols::size() {
    SymbolTable& table = Symbols();
    concurrent::ScopedLock lock(table.mutex);
    return table.symbols.size();
}

} // namespace kestro::translate
