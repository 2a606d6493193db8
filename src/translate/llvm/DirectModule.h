#ifndef KESTRO_SRC_TRANSLATE_LLVM_DIRECTMODULE_H
#define KESTRO_SRC_TRANSLATE_LLVM_DIRECTMODULE_H

#include <memory>
#include <string>

#include "translate/InProcessJit.h"

namespace llvm {
class LLVMContext;
class Module;
} // namespace llvm

namespace kestro::translate {

// The IR of a quick module built from its description, in the shape the C text has after
// promotion; null with the reason in `error` for a description that names no block.
std::unique_ptr<llvm::Module> BuildDirectModule(const char* name, const DirectUnit& unit,
                                                llvm::LLVMContext& context, std::string* error);

} // namespace kestro::translate

#endif
