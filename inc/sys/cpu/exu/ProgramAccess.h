#ifndef KESTRO_SYS_CPU_EXU_PROGRAMACCESS_H
#define KESTRO_SYS_CPU_EXU_PROGRAMACCESS_H

#include <cstdint>

namespace kestro::sys::cpu {
class Processor;
}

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
// The same store of T up to 64 bits wide for the core's own units; with `counted` false the
// access counters are left alone.
template <typename T> bool StoreAsProgram(Processor& core, uint32_t address, uint64_t value, bool counted);

} // namespace kestro::sys::cpu::exu

#endif
