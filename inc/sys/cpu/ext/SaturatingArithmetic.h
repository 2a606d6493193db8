#ifndef KESTRO_SYS_CPU_EXT_SATURATINGARITHMETIC_H
#define KESTRO_SYS_CPU_EXT_SATURATINGARITHMETIC_H

#include <cstdint>

#include "sys/cpu/State.h"

// The thirteen saturating-arithmetic DSP operations of the `sat` option as pure functions of
// their 32-bit sources (b the first, c the second). Each returns the destination value with the
// condition the operation reports; SetFlags carries that into the core when the instruction asks
// for flags. The `ArithmeticExtension` unit binds them to its dispatch rows.
namespace kestro::sys::cpu::arith {

struct Result {
    uint32_t value;
    // Z and N as the operation defines them (not always those of value).
    bool zero;
    bool negative;
    // A single result sets both; a dual-word result sets the one of the half that clamped.
    bool saturated_high;
    bool saturated_low;
};

// Sticky saturation bits of AUX_MACMODE.
inline constexpr uint32_t kMacModeSatHigh = 0x200;
inline constexpr uint32_t kMacModeSatLow = 0x10;

Result Saturate16(uint32_t c);
Result Round16(uint32_t c);
Result AbsoluteWordWithSaturation(uint32_t c);
Result AbsoluteWithSaturation(uint32_t c);
Result NegateWordWithSaturation(uint32_t c);
Result NegateWithSaturation(uint32_t c);
Result SignedAddWithSaturation(uint32_t b, uint32_t c);
Result SignedSubtractWithSaturation(uint32_t b, uint32_t c);
// One step of the division loop; it has no flags.
uint32_t DivisionAccelerator(uint32_t b, uint32_t c);
// c is a signed shift count.
Result ArithmeticShiftLeftWithSaturation(uint32_t b, uint32_t c);
Result ArithmeticShiftRightWithSaturation(uint32_t b, uint32_t c);
Result SignedAddWithSaturationDualWord(uint32_t b, uint32_t c);
Result SignedSubtractWithSaturationDualWord(uint32_t b, uint32_t c);

// When bit 0 of flags is set: Z, N and V (C untouched) and the sticky AUX_MACMODE bits of a
// saturation, which are never cleared. Otherwise nothing changes.
void SetFlags(State& state, const Result& result, uint32_t flags);

} // namespace kestro::sys::cpu::arith

#endif
