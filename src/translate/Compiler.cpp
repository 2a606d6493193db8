#include "translate/Compiler.h"

#include "translate/TranslationContext.h"

namespace kestro::translate {

bool Compiler::Compile(const TranslationWorkUnit&, const arch::conf::SimOptions&, util::CodeBuffer*) {
    return false;
}

void Compiler::EmitCompilationUnitPrologue(TranslationContext&) {}
void Compiler::GetBlockLabelForPcAddress(util::CodeBuffer*, uint32_t) {}
void Compiler::EmitBlockVariables(TranslationContext&) {}
void Compiler::EmitInstCommit(TranslationContext&) {}
void Compiler::EmitInstCommitAndReturnToInterpreter(TranslationContext&) {}
void Compiler::EmitDelaySlotUpdate(TranslationContext&, uint32_t, uint32_t) {}
void Compiler::EmitDelaySlotUpdate(TranslationContext&, const char*, uint32_t) {}
void Compiler::EmitIllegalInstSeqCheck(TranslationContext&) {}
void Compiler::EmitZolLoopBack(TranslationContext&, bool) {}
void Compiler::EmitPipelineUpdate(TranslationContext&) {}
void Compiler::EmitPipelineCommit(TranslationContext&) {}
void Compiler::EmitInstFetchAccess(TranslationContext&) {}
void Compiler::EmitInstMemoryAccess(TranslationContext&, const char*) {}
void Compiler::EmitProfCallFreqUpdate(TranslationContext&, uint32_t) {}
void Compiler::EmitProfCallFreqUpdate(TranslationContext&, const char*) {}
void Compiler::EmitProfCallGraphUpdate(TranslationContext&, uint32_t) {}
void Compiler::EmitProfCallGraphUpdate(TranslationContext&, const char*) {}
void Compiler::EmitProfDkilledUpdate(TranslationContext&, uint32_t) {}
void Compiler::EmitMemorySideEffectTrace(TranslationContext&, int, int, const char*, const char*) {}
void Compiler::EmitCustomMemRegSideEffectTrace(TranslationContext&, int, const char*, int, uint32_t) {}
void Compiler::EmitCustomRegSideEffectTrace(TranslationContext&, uint32_t) {}
void Compiler::EmitCustomRegPairSideEffectTrace(TranslationContext&, uint32_t) {}
void Compiler::EmitRegisterPairAssignment(TranslationContext&, uint32_t, const char*) {}
void Compiler::EmitRegisterPairSwapIfBigEndian(TranslationContext&, uint32_t) {}
void Compiler::EmitAbandonSequence(TranslationContext&, AbandonTrace, bool) {}

} // namespace kestro::translate
