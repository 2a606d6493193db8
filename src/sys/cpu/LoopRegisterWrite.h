#ifndef KESTRO_SRC_SYS_CPU_LOOPREGISTERWRITE_H
#define KESTRO_SRC_SYS_CPU_LOOPREGISTERWRITE_H

#include <cstdint>

#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/LoopRegistryInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/ext/ExtensionManager.h"

// The writes of LP_START and LP_END that need none of AuxRegWrite's checks, defined here so that
// the runtime's writes of the loop registers, which every translated lp calls twice, have them in
// line.

namespace kestro::sys::cpu {

// Every lp writes the loop end: the part that a known loop end needs stays in its caller.
inline void Processor::WriteLoopEnd(uint32_t value) {
    state_.auxs[aux::LP_END] = value;
    state_.lp_end = value;
    LoopRegistryInterface* loops = units_.loops;
    if (loops == nullptr) {
        return;
    }
    // An unknown loop end is recorded with no start known. Only a loop end that translation
    // has not learnt yet may be missing from translated code: drop the translations of its page
    // once, so that the next translation sees the loop. A learnt one stays learnt: the registry
    // keeps it for every later translation, so a program that goes from loop to loop of one
    // page no longer throws away, on each switch, the translation that is being made for that
    // page.
    if (loops->NoteLoopEndWrite(value, sim_options_.fast)) {
        RemoveLoopEndTranslations(value);
    }
}

// LP_START or LP_END, masked by the register's mask, then by the PC's. Every write ends the
// loop that a translated lp marked as its own (it marks it after its writes).
inline void Processor::StoreLoopRegister(uint32_t aux, uint32_t value) {
    value &= state_.pc_mask;
    state_.loop_set_up = 0;
    if (aux == aux::LP_START) {
        state_.auxs[aux::LP_START] = value;
        state_.lp_start = value;
    } else {
        WriteLoopEnd(value);
    }
}

// A program writes LP_START and LP_END at every zero-overhead loop it sets up. Without an
// extension range and with the mode's write attribute, each of AuxRegWrite's checks passes for
// every kind of access (and so does the fetch unit's presence check), so the write needs none
// of them; the effects are AuxRegWrite's, in its order.
inline bool Processor::WriteLoopRegisterUnchecked(uint32_t aux, uint32_t value, uint8_t kind) {
    if (aux != aux::LP_START && aux != aux::LP_END) {
        return false;
    }
    if (units_.extensions != nullptr && units_.extensions->HasAuxRanges()) {
        return false;
    }
    if ((aux_registers_->attributes(aux) & (InUserMode() ? aux::kAuxUserWrite : aux::kAuxKernelWrite)) == 0) {
        return false;
    }
    const uint32_t masked = value & aux_registers_->mask(aux);
    StoreLoopRegister(aux, masked);
    if ((kind & (kAuxAccessProgram | kAuxAccessCallerMatchesActionpoints)) == kAuxAccessProgram &&
        units_.actionpoints != nullptr && units_.actionpoints->IsSrArmed()) {
        units_.actionpoints->MatchSr(aux, value);
    }
    KLOG_DEBUG(3, "[AUX-W] [0x%08x] <= 0x%08x", aux, masked);
    return true;
}

} // namespace kestro::sys::cpu

#endif
