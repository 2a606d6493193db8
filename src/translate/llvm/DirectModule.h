#ifndef KESTRO_SRC_TRANSLATE_LLVM_DIRECTMODULE_H
#define KESTRO_SRC_TRANSLATE_LLVM_DIRECTMODULE_H

#include <memory>
#include <string>

#include "translate/InProcessJit.h"

namespace llvm {
class FunctionType;
class LLVMContext;
class Module;
} // namespace llvm

namespace kestro::translate {

// The IR of a quick module built from its description, in the shape the C text has after
// promotion; null with the reason in `error` for a description that names no block.
std::unique_ptr<llvm::Module> BuildDirectModule(const char* name, const DirectUnit& unit,
                                                llvm::LLVMContext& context, std::string* error);

// Unit functions that run chained, one tail-calling the next, save no registers: the chain's
// caller saves them once (EnterNative). Their type: void (ptr s, i64, i64, i64, ptr s) in the
// convention that preserves only rsp and rbp and takes its arguments in r12, r13, r14, r15, rdi
// and on, so that the State arrives in r12 for the body and in rdi for a unit in the C
// convention that such a tail call enters; the i64s only place it there.
llvm::FunctionType* ChainType(llvm::LLVMContext& context);

// Gives the module's entry function that type and convention, on an x86-64 target.
void UseChainConvention(llvm::Module& module);

// Makes every return of the module's entry function (the one external "L_0x..." definition) go
// on to the next PC's code where the run loop would enter it straight from its jump-cache slot:
// nothing pending, budget left, no open delay or execution slot, the core running, the slot the
// PC's with a function, the PC's page in the fetch table. It then sets the PC's link-register
// view as the loop does and ends in a guaranteed tail call, so that a chain of units never
// grows the stack and the run loop sees the last one's return. Else the function returns.
void GoOnwardAtReturns(llvm::Module& module, const TextOnward& onward);

} // namespace kestro::translate

#endif
