#ifndef KESTRO_SYS_CPU_EXU_PROGRAMACCESS_H
#define KESTRO_SYS_CPU_EXU_PROGRAMACCESS_H

#include <cstdint>

namespace kestro::sys::cpu {
class Processor;
struct MemoryContext;
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::exu {

// One data access made exactly as a load or store instruction of the core makes it, for
// callers outside the interpreter (plug-ins): the alignment rule, translation, the stack
// check, the functional cache model, the memory-model record, the access counters and the
// core's byte order. A fault has entered its exception when the answer is false, and nothing
// was read or written.
//
// T is uint8_t, int8_t, uint16_t, int16_t or uint32_t; loads extend the value to 32 bits by
// the signedness of T. Stores write the low bits of `value`.
template <typename T> bool LoadAsProgram(Processor& core, uint32_t address, uint32_t* value);
template <typename T> bool StoreAsProgram(Processor& core, uint32_t address, uint32_t value);
// The same store of T up to 64 bits wide for the core's own units, which leaves a fault
// recorded in the core's exception record and not entered: the caller enters it once it has
// put back what the exception must not see.
template <typename T> bool StoreAsProgramRecorded(Processor& core, uint32_t address, uint64_t value);
// A store of T through the context form of the store miss path, with the lanes of
// `context.lanes` enabled and the uncached mode: the switches of the context decide whether it
// is translated, encrypted, watched and written. No page-cache hit serves it, no access counter
// counts it, and it is timed as a store when the memory model is on. A fault is left recorded,
// not entered.
template <typename T>
bool StoreInContext(Processor& core, uint32_t address, T value, const MemoryContext& context);

} // namespace kestro::sys::cpu::exu

#endif
