#include "sys/cpu/ext/SaturatingArithmetic.h"

#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::sys::cpu::arith {

namespace {

constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;
constexpr uint32_t kSatPositive = 0x7FFFFFFF;
constexpr uint32_t kSatNegative = 0x80000000;

// Every intermediate value is formed in 64 bits, where none of these operations can overflow.
int32_t Signed(uint32_t x) {
    return static_cast<int32_t>(x);
}
int16_t LowHalf(uint32_t x) {
    return static_cast<int16_t>(x & 0xFFFF);
}
bool FitsInt32(int64_t x) {
    return x >= kInt32Min && x <= kInt32Max;
}

// Z and N of the destination itself.
Result Single(uint32_t value, bool saturated) {
    return {value, value == 0, (value & 0x80000000u) != 0, saturated, saturated};
}

// The clamp of a signed 32-bit result, by the sign of the first source.
Result SaturateBySign(uint32_t b) {
    return Single(Signed(b) < 0 ? kSatNegative : kSatPositive, true);
}

// The wide sum or difference of two sources, clamped by the sign of b. Overflow needs both
// operands of one sign (after negating c for a difference), so b's sign is the overflow's.
Result AddOrSubtract(uint32_t b, uint32_t c, bool subtract) {
    const int64_t exact = subtract ? int64_t{Signed(b)} - Signed(c) : int64_t{Signed(b)} + Signed(c);
    if (!FitsInt32(exact)) {
        return SaturateBySign(b);
    }
    return Single(static_cast<uint32_t>(exact), false);
}

// b * 2^count for 0 <= count < 32, exact in 64 bits: |b| <= 2^31, so |product| <= 2^62.
Result ShiftLeftInRange(uint32_t b, int64_t count) {
    const int64_t exact = int64_t{Signed(b)} * (int64_t{1} << count);
    if (!FitsInt32(exact)) {
        return SaturateBySign(b);
    }
    return Single(static_cast<uint32_t>(exact), false);
}

// An arithmetic right shift by count >= 0, capped at 31 where only the sign remains.
Result ShiftRight(uint32_t b, int64_t count) {
    const int64_t amount = count > 31 ? 31 : count;
    return Single(static_cast<uint32_t>(Signed(b) >> amount), false);
}

// Both halves of a dual-word add or subtract, each saturating on its own.
Result DualWord(uint32_t b, uint32_t c, bool subtract) {
    const auto combine = [subtract](uint32_t x, uint32_t y) {
        return subtract ? int64_t{Signed(x)} - Signed(y) : int64_t{Signed(x)} + Signed(y);
    };
    // Upper halves in place, the low 16 bits clear.
    const int64_t upper = combine(b & 0xFFFF0000u, c & 0xFFFF0000u);
    const bool upper_saturated = !FitsInt32(upper);
    const uint32_t upper_result =
        upper_saturated ? (Signed(b) < 0 ? 0x80000000u : 0x7FFF0000u) : static_cast<uint32_t>(upper);
    // Lower halves moved to the top of the word, so a 32-bit overflow is a 16-bit one.
    const int64_t lower = combine(b << 16, c << 16);
    const bool lower_saturated = !FitsInt32(lower);
    const uint32_t lower_result =
        lower_saturated ? (LowHalf(b) < 0 ? 0x8000u : 0x7FFFu) : static_cast<uint32_t>(lower) >> 16;
    const uint32_t value = upper_result | lower_result;
    return {value, value == 0, (value & 0x80008000u) != 0, upper_saturated, lower_saturated};
}

} // namespace

Result Saturate16(uint32_t c) {
    const int32_t x = Signed(c);
    if (x > 0x7FFF) {
        return Single(0x7FFF, true);
    }
    if (x < -0x8000) {
        return Single(static_cast<uint32_t>(-0x8000), true);
    }
    return Single(c, false);
}

Result Round16(uint32_t c) {
    const int32_t x = Signed(c);
    // Rounding anything above 0x7FFF7FFF would carry past 0x7FFF; below there is no clamp.
    if (x > 0x7FFF7FFF) {
        return Single(0x7FFF, true);
    }
    return Single(static_cast<uint32_t>((int64_t{x} + 0x8000) >> 16), false);
}

Result AbsoluteWordWithSaturation(uint32_t c) {
    const int32_t x = LowHalf(c);
    const bool saturated = x == -0x8000;
    const uint32_t value = saturated ? 0x7FFFu : static_cast<uint32_t>(x < 0 ? -x : x);
    return {value, x == 0, x < 0, saturated, saturated};
}

Result AbsoluteWithSaturation(uint32_t c) {
    const int64_t x = Signed(c);
    const bool saturated = x == kInt32Min;
    const uint32_t value = saturated ? kSatPositive : static_cast<uint32_t>(x < 0 ? -x : x);
    return {value, x == 0, x < 0, saturated, saturated};
}

Result NegateWordWithSaturation(uint32_t c) {
    const int32_t x = LowHalf(c);
    if (x == -0x8000) {
        return Single(0x7FFF, true);
    }
    return Single(static_cast<uint32_t>(-x), false);
}

Result NegateWithSaturation(uint32_t c) {
    const int64_t x = Signed(c);
    if (x == kInt32Min) {
        return Single(kSatPositive, true);
    }
    return Single(static_cast<uint32_t>(-x), false);
}

Result SignedAddWithSaturation(uint32_t b, uint32_t c) {
    return AddOrSubtract(b, c, false);
}

Result SignedSubtractWithSaturation(uint32_t b, uint32_t c) {
    return AddOrSubtract(b, c, true);
}

uint32_t DivisionAccelerator(uint32_t b, uint32_t c) {
    if (b == 0) {
        return 0;
    }
    const uint32_t doubled = b << 1;
    const uint32_t trial = doubled - c;
    return Signed(trial) < 0 ? doubled : (trial | 1u);
}

Result ArithmeticShiftLeftWithSaturation(uint32_t b, uint32_t c) {
    // The count in 64 bits, so that negating the most negative count is defined.
    const int64_t count = Signed(c);
    if (b == 0) {
        return Single(0, false);
    }
    if (count >= 32) {
        return SaturateBySign(b);
    }
    if (count < 0) {
        return ShiftRight(b, -count);
    }
    return ShiftLeftInRange(b, count);
}

Result ArithmeticShiftRightWithSaturation(uint32_t b, uint32_t c) {
    const int64_t count = Signed(c);
    if (b == 0) {
        return Single(0, false);
    }
    if (count >= 0) {
        return ShiftRight(b, count);
    }
    if (count < -31) {
        return SaturateBySign(b);
    }
    return ShiftLeftInRange(b, -count);
}

Result SignedAddWithSaturationDualWord(uint32_t b, uint32_t c) {
    return DualWord(b, c, false);
}

Result SignedSubtractWithSaturationDualWord(uint32_t b, uint32_t c) {
    return DualWord(b, c, true);
}

void SetFlags(State& state, const Result& result, uint32_t flags) {
    if ((flags & 1u) == 0) {
        return;
    }
    state.Z = result.zero;
    state.N = result.negative;
    state.V = result.saturated_high || result.saturated_low;
    uint32_t& mac_mode = state.auxs[aux::AUX_MACMODE];
    if (result.saturated_high) {
        mac_mode |= kMacModeSatHigh;
    }
    if (result.saturated_low) {
        mac_mode |= kMacModeSatLow;
    }
}

} // namespace kestro::sys::cpu::arith
