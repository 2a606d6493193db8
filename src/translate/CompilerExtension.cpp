#include "translate/Compiler.h"

#include "translate/TranslationContext.h"

namespace kestro::translate {

void Compiler::EmitEIAPermsCheck(TranslationContext&) {}

bool Compiler::EmitExtensionInst(TranslationContext&) {
    return false;
}

} // namespace kestro::translate
