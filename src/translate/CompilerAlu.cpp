#include "translate/Compiler.h"

#include "translate/TranslationContext.h"

namespace kestro::translate {

void Compiler::EmitFlagCc(TranslationContext&) {}

bool Compiler::EmitIfConditionCodeSet(TranslationContext&) {
    return false;
}

bool Compiler::EmitElseConditionCodeSet(TranslationContext&) {
    return false;
}

void Compiler::EmitSetConditionalResultOutcome(TranslationContext&, uint32_t) {}
void Compiler::EmitSetZ(TranslationContext&, const char*) {}
void Compiler::EmitSetN(TranslationContext&, const char*) {}
void Compiler::EmitSetV(TranslationContext&, const char*, const char*, const char*, bool) {}
void Compiler::EmitSetC(TranslationContext&, const char*) {}
void Compiler::EmitCommutativeInst(TranslationContext&, char, bool) {}
void Compiler::EmitNonCommutativeInst(TranslationContext&, char, bool) {}

bool Compiler::EmitAluInst(TranslationContext&) {
    return false;
}

} // namespace kestro::translate
