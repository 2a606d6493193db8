#ifndef KESTRO_SYS_CPU_EXT_ZORNV2DSP_H
#define KESTRO_SYS_CPU_EXT_ZORNV2DSP_H

#include <cstdint>

#include "sys/cpu/State.h"
#include "util/WideInt.h"

namespace kestro::isa::trace {
class Tracer;
}

// The accumulator of the second-generation DSP instructions and the wide arithmetic they share:
// reading and writing the accumulator (r58, r59 and the two guard bytes) as one big signed
// integer, saturating accumulation, saturation and rounding. Nothing here keeps state of its own;
// everything lives in the core's State.
namespace kestro::sys::cpu::zv2dsp {

using Int128 = util::Int128;
using Int256 = util::Int256;

// Bits of the DSP control register (auxiliary register 0x59F) read here.
inline constexpr uint32_t kDspCtrlRoundMode = 0x3;
inline constexpr uint32_t kDspCtrlGuardEnable = 0x4;
// Saturate even with guard bits; only meaningful with kDspCtrlGuardEnable.
inline constexpr uint32_t kDspCtrlSatWithGuard = 0x10;

enum RoundMode : uint8_t {
    kRoundNone = 0,
    kRoundTruncate = 1,
    kRoundHalfUp = 2,
    kRoundConvergent = 3, // half to even
};

// What these functions read of a core: its state, the memory byte order (big-endian swaps the
// roles of r58 and r59: r59 then holds the low word), the core's `dsp_option`, and its tracer
// while it traces instructions (null otherwise).
struct CoreView {
    State* state;
    bool big_endian;
    uint8_t dsp_option;
    isa::trace::Tracer* tracer = nullptr;
};

// Accumulator views. Without guard bits (DSP control bit 2 clear) the wide view is r_hi:r_lo
// and a half view its register, sign- or zero-extended. With guard bits the high guard byte
// (aux 0x583 bits 0-7) sits above the wide view as bits 64-71 and above the high half as bits
// 32-39, and the low guard byte (aux 0x581 bits 0-7) above the low half.
Int128 GetAccWide(const CoreView& core);
Int128 GetAccWideU(const CoreView& core);
Int128 GetAccLo(const CoreView& core);
Int128 GetAccLoU(const CoreView& core);
Int128 GetAccHi(const CoreView& core);
Int128 GetAccHiU(const CoreView& core);

// Stores keep bits 8-31 of the guard registers; they touch a guard byte only with guard bits on.
void SetAccWide(const CoreView& core, const Int128& value);
void SetAccLo(const CoreView& core, const Int128& value);
void SetAccHi(const CoreView& core, const Int128& value);

// The guard bytes themselves, whatever the guard-enable bit.
void SetAccLoGuard(const CoreView& core, uint8_t value);
void SetAccHiGuard(const CoreView& core, uint8_t value);
int8_t GetAccLoGuard(const CoreView& core);
int8_t GetAccHiGuard(const CoreView& core);

// The accumulator a routine wrote, on the current trace line: the guard bytes of the view (with
// guard bits on) and the moves of its registers. Nothing without a tracer.
void TraceAccWide(const CoreView& core);
void TraceAccLo(const CoreView& core);
void TraceAccHi(const CoreView& core);
void TraceAccDual(const CoreView& core);
// One guard byte, whatever the guard-enable bit, and one register move.
void TraceAccLoGuard(const CoreView& core);
void TraceAccHiGuard(const CoreView& core);
void TraceRegister(const CoreView& core, uint32_t reg);

// Clamps v to the signed (k+1)-bit range [-2^k, 2^k - 1] into out; true when it clamped. From k
// at the type's width upward nothing is clamped. out may be v.
template <typename T> bool Sat(const T& v, uint16_t k, T& out);

// With guard bits on and DSP control bit 4 clear, v wraps to k+1 bits (bit k copied upward) and
// the result is false; otherwise Sat.
template <typename T> bool SatEn(const CoreView& core, const T& v, uint16_t k, T& out);

// Rounds away the k low bits of v, which stays at its scale (the bits are cleared, not shifted
// out). k = 0 has nothing to round away and returns v.
template <typename T> T Round(const T& v, uint16_t k, RoundMode mode);
// Round with the mode of DSP control bits 0-1.
Int128 Round(const Int128& v, uint16_t k, const CoreView& core);

// a + b in 128 bits, clamped (dsp_option 1) or SatEn'd to the signed width-bit range. With
// dsp_option 1 zero and negative describe the sum before clamping, otherwise the result.
Int128 AccAdd(const CoreView& core, const Int128& a, const Int128& b, uint16_t width, bool& zero,
              bool& negative, bool& saturated);

extern template bool Sat<Int128>(const Int128&, uint16_t, Int128&);
extern template bool Sat<Int256>(const Int256&, uint16_t, Int256&);
extern template bool SatEn<Int128>(const CoreView&, const Int128&, uint16_t, Int128&);
extern template bool SatEn<Int256>(const CoreView&, const Int256&, uint16_t, Int256&);
extern template Int128 Round<Int128>(const Int128&, uint16_t, RoundMode);
extern template Int256 Round<Int256>(const Int256&, uint16_t, RoundMode);

} // namespace kestro::sys::cpu::zv2dsp

#endif
