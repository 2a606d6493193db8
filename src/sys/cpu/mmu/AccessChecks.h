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

// The permission bits of a page descriptor that an access needs in its mode, from the bit
// positions of the descriptor format `f`: execute for a fetch, read or write for data, both for
// an exchange.
template <class Format> uint32_t NeededRights(const Format& f, const Translation& t) {
    auto bit = [](uint8_t position) { return 1u << position; };
    const bool user = (t.mode & Translation::kModeUser) != 0;
    switch (t.kind) {
    case Translation::kFetch:
        return bit(user ? f.ux_bit : f.kx_bit);
    case Translation::kRead:
        return bit(user ? f.ur_bit : f.kr_bit);
    case Translation::kWrite:
        return bit(user ? f.uw_bit : f.kw_bit);
    default:
        return user ? bit(f.ur_bit) | bit(f.uw_bit) : bit(f.kr_bit) | bit(f.kw_bit);
    }
}

// ORs the number of `param` in the core's column into `word`; answers the number.
uint32_t OrParamNumber(const exc::Exception& e, exc::ExceptionParamEnum param, uint32_t* word);

// Records the refusal of a data access: its kind's cause, the parameter bits found (low byte),
// the access's address and the instruction's.
void RecordProtectionViolation(exc::Exception& e, const Translation& t, uint32_t param, uint32_t pc);

// What the side-effect-free probe of a TLB-based MMU answers once it has found where an address
// goes: 0 for an allowed access, else the ECR word the access would raise. A stack violation
// (never for a fetch) goes before a miss, a miss before a refused right.
enum class ProbeFound { kUntranslated, kMiss, kMapped };
uint32_t ProbeAnswer(const exc::Exception& e, const Translation& t, bool stack, ProbeFound found,
                     bool allowed);

} // namespace kestro::sys::cpu::mmu

#endif
