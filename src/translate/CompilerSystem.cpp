#include "translate/Compiler.h"

#include "translate/TranslationContext.h"

namespace kestro::translate {

bool Compiler::EmitMemorySystemInst(TranslationContext&) {
    return false;
}

} // namespace kestro::translate
