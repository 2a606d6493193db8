#ifndef KESTRO_SYS_CPU_JIT_TRANSLATIONRUNTIMEAPI_H
#define KESTRO_SYS_CPU_JIT_TRANSLATIONRUNTIMEAPI_H

#include "sys/cpu/State.h"

// The C functions that generated code calls back into the simulator. Each takes the core handle
// first; one that enters a simulated exception answers 0 and generated code then returns to the
// run loop. The prototypes are those of the declaration text generated modules carry.
namespace kestro::sys::cpu {
extern "C" {
#define KESTRO_RUNTIME_FUNCTION(block, result, name, parameters)                                             \
    __attribute__((visibility("default"))) result name parameters;
#include "translate/RuntimeApi.inc"
#undef KESTRO_RUNTIME_FUNCTION
}
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::jit {

// Publishes every runtime function in the process-wide runtime symbol table, once; the
// executable does it during static initialisation.
class GlobalRuntimeApiLlvmRegistrar {
public:
    static bool DoRegister();
};

} // namespace kestro::sys::cpu::jit

#endif
