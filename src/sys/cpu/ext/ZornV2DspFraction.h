// The fractional multiply pipeline that both versions of the second-generation DSP option share:
// products pre-shifted to the fraction point, accumulated with saturation, the accumulator
// status recorded in accglo / accghi, and the result aligned, rounded and saturated.
#ifndef KESTRO_SRC_SYS_CPU_EXT_ZORNV2DSPFRACTION_H
#define KESTRO_SRC_SYS_CPU_EXT_ZORNV2DSPFRACTION_H

#include <cstdint>

#include "sys/cpu/ext/DspDispatcheable.h"
#include "sys/cpu/ext/ZornV2Dsp.h"

namespace kestro::sys::cpu::zv2dsp {

// DSP control bit 3: fractional products are doubled in the accumulator.
inline constexpr uint32_t kDspCtrlAlign = 0x8;
inline constexpr uint32_t kDspCtrlSticky = 0x10000;

bool Aligned(const CoreView& core);
bool Guarded(const CoreView& core);
// Set by every clamp of a routine; nothing clears it.
void SetSticky(const CoreView& core);

// A product of `bits` bits at the fraction point: doubled with alignment and then, without guard
// bits, clamped to its width (only -1.0 x -1.0 clamps).
Int128 PreShift(const CoreView& core, Int128 product, uint16_t bits);

// What bit 20 (value wider than the unguarded accumulator) of a status write does.
enum class WideStatus : uint8_t { kFromValue, kKeepUnguarded, kKeep };
// Bits 16 (zero), 17 (negative), 19 (saturated) and 20 of accghi (`high`) or accglo.
void SetAccStatus(const CoreView& core, bool high, const Int128& value, bool saturated, WideStatus wide,
                  uint16_t unguarded_width);

struct WideForm {
    bool accumulate;
    bool subtract;
    bool round;
    bool pair; // the 64-bit result
};
struct FractionResult {
    uint64_t value; // the low 32 bits for the 32-bit forms
    bool zero;
    bool negative;
    bool clamped;
};
// The wide-accumulator family: `product` (Q62, not pre-shifted) added to or subtracted from the
// wide accumulator or taken alone, brought to 72 or 64 bits with AccAdd and stored; the result
// is the accumulator at bit 31 or 32 (32-bit forms) or doubled without alignment (64-bit forms).
// With `wide` kKeepUnguarded bit 20 of accghi is kept without guard bits.
FractionResult WideFraction(const CoreView& core, const Int128& product, WideForm form, WideStatus wide);

struct HalfForm {
    bool accumulate;
    bool subtract;
    bool fractional; // doubled at extraction without alignment
    bool round;      // at bit 16
};
struct HalfResult {
    uint32_t word;
    bool clamped; // the extraction saturated
};
// One accumulator half: `term` (pre-shifted already) added to or subtracted from the half or
// taken alone with AccAdd at 40 or 32 bits, stored with its status; the result is the half's
// value aligned, rounded at bit 16 when asked and saturated to 32 bits.
HalfResult HalfFraction(const CoreView& core, bool high, const Int128& term, HalfForm form);

// The end of both butterflies: the real and imaginary sums (by the caller's lane order, as the
// low and the high half) saturated to 32 bits and stored in the accumulator registers without
// their guard bytes, their status in accglo and accghi (bit 20 kept) and the sticky bit. The
// result packs each sum rounded at bit 15, or 16 with bit 0 of aux 0x59E, shifted down and
// saturated to 16 bits, the high half's on top.
uint32_t ButterflyResult(const CoreView& core, Int128 low, Int128 high);

// The wide family by the context's op (mpyf to msubdf, mpywhfm to mpywhflr, macwhfl to
// msubwhflr): the accumulator, the destination (the register pair of the D forms) and the flags
// Z, N and V. False, with nothing done, for any other op.
bool RunWideFraction(Processor* core, const CoreView& view, const DspContext& c, WideStatus wide);

// The complex family by the context's op (cmpyhnfr to cmacchfr): the two halves and the packed
// {imaginary, real} destination; no flags. The real parts are the lo lanes and go to the low half,
// or with `real_high` the hi lanes and the high half. False for any other op.
bool RunComplexFraction(const CoreView& view, const DspContext& c, bool real_high);

} // namespace kestro::sys::cpu::zv2dsp

#endif
