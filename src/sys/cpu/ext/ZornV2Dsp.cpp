/*
 * Reads, writes, traces and clamps a 64-bit accumulator held in R[58] and R[59], with a guard byte
 * for each half in two auxiliary registers. The getters widen a whole or half view to Int128, the
 * caller does its arithmetic there, and the setters cut the result back to the view's width. The
 * guard-enable bit of the control register is read afresh on each view access and decides whether
 * the view is 8 bits wider. The Trace functions read the registers back, so they belong after the
 * setters. The numeric helpers at the end store nothing in the core.
 */
#include "sys/cpu/ext/ZornV2Dsp.h"

#include <initializer_list>

#include "isa/trace/Tracer.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::zv2dsp {

namespace {

constexpr uint32_t kAccLowGuard = aux::AUX_581;
constexpr uint32_t kAccHighGuard = aux::AUX_583;
constexpr uint32_t kDspCtrl = aux::AUX_59F;
constexpr uint32_t kGuardByte = 0xFF;

// The two words swap registers with the byte order, so accumulator arithmetic has to go through
// these two helpers and not through fixed numbers.
uint32_t LowRegister(const CoreView& core) {
    return core.big_endian ? 59 : 58;
}
uint32_t HighRegister(const CoreView& core) {
    return core.big_endian ? 58 : 59;
}
uint32_t DspControl(const CoreView& core) {
    return core.state->auxs[kDspCtrl];
}
bool GuardEnabled(const CoreView& core) {
    return (DspControl(core) & kDspCtrlGuardEnable) != 0;
}
// Replaces bits 0-7 alone. The upper 24 bits stay as they were, and FLAGACC reads bits 16-19 of
// the same word.
void SetGuard(const CoreView& core, uint32_t guard_register, uint8_t value) {
    uint32_t& word = core.state->auxs[guard_register];
    word = (word & ~kGuardByte) | value;
}
uint8_t Guard(const CoreView& core, uint32_t guard_register) {
    return static_cast<uint8_t>(core.state->auxs[guard_register] & kGuardByte);
}

// A 32-bit half view: the register, with the guard byte as bits 32-39 when guard bits are on.
Int128 GetHalf(const CoreView& core, uint32_t reg, uint32_t guard_register, bool is_signed) {
    const uint32_t word = core.state->R[reg];
    if (!GuardEnabled(core)) {
        return is_signed ? Int128(static_cast<int32_t>(word)) : Int128(word);
    }
    const uint8_t guard = Guard(core, guard_register);
    const Int128 top = is_signed ? Int128(static_cast<int8_t>(guard)) : Int128(guard);
    // The word goes in zero-extended, or its own sign bits would cover the guard: guard 0x00 over
    // 0x80000000 is +2^31, guard 0xFF over it is -2^31.
    return (top << 32) | Int128(word);
}

void SetHalf(const CoreView& core, uint32_t reg, uint32_t guard_register, const Int128& value) {
    // Stores modulo the view's width. Nothing is clamped here, so a caller that wants a limit
    // applies it first.
    core.state->R[reg] = value.Word(0);
    if (GuardEnabled(core)) {
        SetGuard(core, guard_register, static_cast<uint8_t>(value.ExtractBits(32, 8)));
    }
}

uint64_t AccPair(const CoreView& core) {
    return static_cast<uint64_t>(core.state->R[HighRegister(core)]) << 32 | core.state->R[LowRegister(core)];
}

} // namespace

Int128 GetAccWide(const CoreView& core) {
    const uint64_t pair = AccPair(core);
    if (!GuardEnabled(core)) {
        return Int128(static_cast<int64_t>(pair));
    }
    return (Int128(GetAccHiGuard(core)) << 64) | Int128(pair);
}

Int128 GetAccWideU(const CoreView& core) {
    const uint64_t pair = AccPair(core);
    if (!GuardEnabled(core)) {
        return Int128(pair);
    }
    return (Int128(Guard(core, kAccHighGuard)) << 64) | Int128(pair);
}

Int128 GetAccLo(const CoreView& core) {
    return GetHalf(core, LowRegister(core), kAccLowGuard, true);
}
Int128 GetAccLoU(const CoreView& core) {
    return GetHalf(core, LowRegister(core), kAccLowGuard, false);
}
Int128 GetAccHi(const CoreView& core) {
    return GetHalf(core, HighRegister(core), kAccHighGuard, true);
}
Int128 GetAccHiU(const CoreView& core) {
    return GetHalf(core, HighRegister(core), kAccHighGuard, false);
}

void SetAccWide(const CoreView& core, const Int128& value) {
    core.state->R[LowRegister(core)] = value.Word(0);
    core.state->R[HighRegister(core)] = value.Word(1);
    if (GuardEnabled(core)) {
        // Bits 64-71 go to the high guard; the low half's guard byte is left alone.
        SetGuard(core, kAccHighGuard, static_cast<uint8_t>(value.ExtractBits(64, 8)));
    }
}
void SetAccLo(const CoreView& core, const Int128& value) {
    SetHalf(core, LowRegister(core), kAccLowGuard, value);
}
void SetAccHi(const CoreView& core, const Int128& value) {
    SetHalf(core, HighRegister(core), kAccHighGuard, value);
}

// Unlike the view setters, this writes the guard byte even while guard bits are off.
void SetAccLoGuard(const CoreView& core, uint8_t value) {
    SetGuard(core, kAccLowGuard, value);
}
void SetAccHiGuard(const CoreView& core, uint8_t value) {
    SetGuard(core, kAccHighGuard, value);
}
int8_t GetAccLoGuard(const CoreView& core) {
    return static_cast<int8_t>(Guard(core, kAccLowGuard));
}
int8_t GetAccHiGuard(const CoreView& core) {
    return static_cast<int8_t>(Guard(core, kAccHighGuard));
}

namespace {

void AppendGuard(const CoreView& core, uint32_t guard_register) {
    const char* format = guard_register == kAccLowGuard ? " : accglo <= 0x%02x" : " : accghi <= 0x%02x";
    core.tracer->AddCustomSideEffectString(format, Guard(core, guard_register));
}

// The guard byte of each named register (with guard bits on), then the moves of the view's
// registers: one register, or the pair r58, r59.
void TraceView(const CoreView& core, std::initializer_list<uint32_t> guard_registers, int reg) {
    isa::trace::Tracer* tracer = core.tracer;
    if (tracer == nullptr) {
        return;
    }
    if (GuardEnabled(core)) {
        for (uint32_t guard_register : guard_registers) {
            AppendGuard(core, guard_register);
        }
    }
    // A negative reg asks for the pair, reported as R[58] then R[59] whatever the byte order.
    tracer->custom.reg = reg < 0 ? 58 : static_cast<uint32_t>(reg);
    tracer->custom.value[0] = core.state->R[tracer->custom.reg];
    tracer->custom.value[1] = core.state->R[59];
    if (reg < 0) {
        tracer->AddCustomWriteBackPairSideEffect();
    } else {
        tracer->AddCustomWriteBackSideEffect();
    }
    tracer->TraceFormatCustomSideEffect();
}

void TraceGuardOnly(const CoreView& core, uint32_t guard_register) {
    if (core.tracer != nullptr) {
        AppendGuard(core, guard_register);
        core.tracer->TraceFormatCustomSideEffect();
    }
}

} // namespace

void TraceAccWide(const CoreView& core) {
    TraceView(core, {kAccHighGuard}, -1);
}
void TraceAccLo(const CoreView& core) {
    TraceView(core, {kAccLowGuard}, static_cast<int>(LowRegister(core)));
}
void TraceAccHi(const CoreView& core) {
    TraceView(core, {kAccHighGuard}, static_cast<int>(HighRegister(core)));
}
void TraceAccDual(const CoreView& core) {
    TraceView(core, {kAccLowGuard, kAccHighGuard}, -1);
}
void TraceAccLoGuard(const CoreView& core) {
    TraceGuardOnly(core, kAccLowGuard);
}
void TraceAccHiGuard(const CoreView& core) {
    TraceGuardOnly(core, kAccHighGuard);
}
void TraceRegister(const CoreView& core, uint32_t reg) {
    // The mask keeps the index in 0..63, so it can never be negative, which TraceView would take
    // for the pair.
    TraceView(core, {}, static_cast<int>(reg & 63));
}

// Clamps v to -2^k..2^k - 1 and returns true if it had to. With k = 15, 40000 has bit 15 set and
// becomes 32767, while -40000 has a zero among the masked bits and becomes -32768. v is not read
// after out is assigned, so both may name one object, as in AccAdd.
template <typename T> bool Sat(const T& v, uint16_t k, T& out) {
    // Every bit from bit k upward; 2^k is 0 in the type's width once k reaches it, and then the
    // mask is empty and every value fits.
    const T upper = -(T(1) << k);
    const T bits = v & upper;
    if (v.IsNegative()) {
        if (bits == upper) {
            out = v;
            return false;
        }
        out = upper;
        return true;
    }
    if (bits.IsZero()) {
        out = v;
        return false;
    }
    out = ~upper;
    return true;
}

template <typename T> bool SatEn(const CoreView& core, const T& v, uint16_t k, T& out) {
    // Guard bits on without saturation means wrapping: bits 0..k are kept, bit k is copied upward,
    // and the answer is false even if value bits were lost.
    if ((DspControl(core) & (kDspCtrlGuardEnable | kDspCtrlSatWithGuard)) == kDspCtrlGuardEnable) {
        const T power = T(1) << k;
        out = v.Bit(k) ? (v | -power) : (v & (power - T(1)));
        return false;
    }
    return Sat(v, k, out);
}

// Rounds at bit k without shifting: except in kRoundNone the low k bits come out zero, and the
// caller shifts. With k = 4, 0x28 is a tie: half-up gives 0x30, convergent keeps the even 0x20;
// 0x18 gives 0x20 in both. Rounding up may leave the operand's original range, so a caller that
// needs a limit clamps afterwards.
template <typename T> T Round(const T& v, uint16_t k, RoundMode mode) {
    if (mode == kRoundNone) {
        return v;
    }
    if (mode != kRoundTruncate && mode != kRoundHalfUp && mode != kRoundConvergent) {
        KESTRO_UNREACHABLE();
    }
    // With k = 0 there is no round bit: half is 0 and both candidates are v itself.
    const T half = k == 0 ? T(0) : T(1) << (k - 1u);
    const T keep = -(T(1) << k);
    const T truncated = v & keep;
    const bool round_bit = k != 0 && v.Bit(k - 1u);
    // With the round bit clear, adding half could not carry into the kept bits, so truncation is
    // already the answer.
    if (mode == kRoundTruncate || !round_bit) {
        return truncated;
    }
    const T rounded = (v + half) & keep;
    if (mode == kRoundConvergent && !v.Bit(k) && (v & (half - T(1))).IsZero()) {
        // An exact tie whose kept part is already even.
        return truncated;
    }
    return rounded;
}

Int128 Round(const Int128& v, uint16_t k, const CoreView& core) {
    // The masked control bits are used directly as a RoundMode, so the enum values must match the
    // register field.
    return Round(v, k, static_cast<RoundMode>(DspControl(core) & kDspCtrlRoundMode));
}

Int128 AccAdd(const CoreView& core, const Int128& a, const Int128& b, uint16_t width, bool& zero,
              bool& negative, bool& saturated) {
    Int128 sum = a + b;
    // width 0 makes k 0xFFFF, beyond the type: nothing is clamped.
    const uint16_t k = static_cast<uint16_t>(width - 1u);
    // For option 1 the flags describe the exact sum, and clamping ignores the guard settings.
    // Otherwise they describe the value after SatEn, so the order of the steps matters in both
    // branches.
    if (core.dsp_option == 1) {
        zero = sum.IsZero();
        negative = sum.IsNegative();
        saturated = Sat(sum, k, sum);
    } else {
        saturated = SatEn(core, sum, k, sum);
        zero = sum.IsZero();
        negative = sum.IsNegative();
    }
    return sum;
}

// The template bodies live in this file, so a further type needs its own line here or its callers
// fail to link.
template bool Sat<Int128>(const Int128&, uint16_t, Int128&);
template bool Sat<Int256>(const Int256&, uint16_t, Int256&);
template bool SatEn<Int128>(const CoreView&, const Int128&, uint16_t, Int128&);
template bool SatEn<Int256>(const CoreView&, const Int256&, uint16_t, Int256&);
template Int128 Round<Int128>(const Int128&, uint16_t, RoundMode);
template Int256 Round<Int256>(const Int256&, uint16_t, RoundMode);

} // namespace kestro::sys::cpu::zv2dsp
