#include "translate/Compiler.h"

#include "translate/TranslationContext.h"

namespace kestro::translate {

bool Compiler::EmitControlFlowInst(TranslationContext&) {
    return false;
}

} // namespace kestro::translate
