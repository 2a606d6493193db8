#ifndef KESTRO_SRC_SYS_CPU_MMU_ACCESSCHECKS_H
#define KESTRO_SRC_SYS_CPU_MMU_ACCESSCHECKS_H

#include <cstdint>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryAccess.h"

namespace kestro::sys::cpu {
struct State;
class MemoryProxy;
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::mmu {

// The checks every memory unit makes besides its own rights: the stack rule and code
// protection. Without a memory proxy (a core whose memory is not attached yet) only core-made
// accesses are stack checked and no code protection applies.

// True when the data access of `kind` breaks the stack rule. The follow-up part of a straddling
// access passed the rule with its first part; a core-made access is held to the stack bounds
// while stack checking is on; an instruction's operand goes by the rule of its kind.
bool ViolatesStackRule(const State& state, const MemoryProxy* proxy, const Translation& translation,
                       Translation::Kind kind);
bool ViolatesCodeProtection(const MemoryProxy* proxy, uint32_t vaddr);

// The cause of a refused access of `kind`.
exc::ExceptionCauseEnum ProtectionCauseOf(Translation::Kind kind);

} // namespace kestro::sys::cpu::mmu

#endif
