#ifndef KESTRO_ARCH_CONF_CORETRAITS_H
#define KESTRO_ARCH_CONF_CORETRAITS_H

#include <cstdint>

namespace kestro::arch::conf {

// What a core family and version bring, by what it means for the core. One table, with a row per
// trait and a column per family and first version, answers every such question, so no code
// compares families and versions itself.
struct CoreTraits {
    // The Wren and Heron instruction set (`zornv2`).
    bool second_generation = false;
    // Only r29 links interrupts; r30 is a general register.
    bool single_interrupt_link = false;
    // Memory is mapped by address regions rather than ranges.
    bool region_memory_map = false;
    // The interrupt vector table holds handler addresses rather than jumps.
    bool vector_table_of_addresses = false;
    // XY memory takes its AGU form: addressed through AGU registers, banks chosen by `xy_config`.
    bool agu_xy_memory = false;
    // SLEEP's operand carries interrupt-enable and level bits.
    bool sleep_mode_bits = false;
    // A watchpoint exception reports the PC in EFA.
    bool efa_on_watchpoint = false;
    // With stack checking, kernel and user mode have stack limits of their own.
    bool kernel_user_stack_limits = false;
    // Banked registers report the active bank in a bank-state auxiliary register.
    bool bank_state_register = false;
    // STATUS32 bit 20 (US) gives user mode access to SLEEP.
    bool status32_us_bit = false;
    // The wait-for-event instruction exists.
    bool wait_for_event = false;
    // swi_s takes an operand.
    bool swi_s_operand = false;
    // The Wren floating-point unit owns the FPU encodings.
    bool wren_fpu_encodings = false;
    // 64-bit exclusive pairs, the data memory barriers and wlfc.
    bool heron_synchronisation = false;
    // clri must not name the long-immediate marker as its destination.
    bool clri_needs_register = false;

    // Option rules of SanitizeOptions.
    // `stack_checking` may be configured.
    bool stack_checking_option = false;
    // `has_interrupts` may be configured.
    bool interrupt_unit_option = false;
    // The DSP exists and replaces the multipliers.
    bool dsp_unit = false;
    // The FPU and the FPX share their encodings, so the FPU wins.
    bool fpu_shares_fpx_encodings = false;
    // XY memory defaults to 9/16 and 10/16 of the address space and 8 KiB.
    bool second_generation_xy_layout = false;
    // Default interrupt levels of timers 0 and 1; -1 leaves the option unset.
    int8_t timer_0_level = -1;
    int8_t timer_1_level = -1;
};

// The column of `family` (an IsaOptions family bit) whose first version is the highest at or below
// `version`; an unknown family has no trait.
CoreTraits CoreTraitsOf(uint32_t family, uint32_t version);

} // namespace kestro::arch::conf

#endif
