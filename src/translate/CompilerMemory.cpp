#include "translate/Compiler.h"

#include "translate/TranslationContext.h"

namespace kestro::translate {

void Compiler::EmitWriteAccessors(TranslationContext&) {}
void Compiler::EmitReadAccessors(TranslationContext&) {}

MemoryAccessKind Compiler::GetMemoryAccessKindForOpCode(uint16_t, uint32_t) {
    return kAccessRU32;
}

int Compiler::GetMemoryAccessTraceCallbackIndex(uint16_t) {
    return 0;
}

const char* Compiler::GetMemoryAccessorName(MemoryAccessKind) {
    return "";
}

const char* Compiler::GetMemoryAccessorDataType(MemoryAccessKind) {
    return "";
}

void Compiler::EmitXyCommitDst(const arch::conf::IsaOptions&, const arch::conf::SimOptions&,
                               util::CodeBuffer*) {}
void Compiler::EmitXySyncSrc(const arch::conf::IsaOptions&, const arch::conf::SimOptions&,
                             util::CodeBuffer*) {}

} // namespace kestro::translate
