/*
 * Carries out floating-point arithmetic, comparison and conversion on raw IEEE bit patterns, once
 * through the softfloat layer and once on the host's own unit. SoftKit passes its status_ record
 * into every call, which brings the rounding mode in and carries the raised flags out. HostKit
 * bit-casts its operands and computes in the thread's live floating-point environment, so its
 * operations belong between Begin, which saves and prepares that environment, and End, which
 * collects the flags and restores it. Both Convert methods sort the same keys in the same order,
 * so a change to one key's meaning has to be made in both.
 */
#include "FloatKits.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "util/Assertion.h"

namespace kestro::sys::cpu::fp {

namespace sf = softfloat;

namespace {

bool IsToInteger(uint32_t key) {
    return key == kToUnsigned || key == kToSigned || key == kToUnsignedTruncating ||
           key == kToSignedTruncating;
}
// Covers both directions, so kFromSigned counts as well; the unsigned keys and kToOtherWidth give
// false.
bool IsSignedKey(uint32_t key) {
    return key == kFromSigned || key == kToSigned || key == kToSignedTruncating;
}

} // namespace

uint32_t SoftKit::Binary32(Binary op, uint32_t a, uint32_t b) {
    switch (op) {
    case Binary::kAdd:
        return sf::F32Add(a, b, status_);
    case Binary::kSub:
        return sf::F32Sub(a, b, status_);
    case Binary::kMul:
        return sf::F32Mul(a, b, status_);
    case Binary::kDiv:
        return sf::F32Div(a, b, status_);
    }
    KESTRO_UNREACHABLE();
}

uint64_t SoftKit::Binary64(Binary op, uint64_t a, uint64_t b) {
    switch (op) {
    case Binary::kAdd:
        return sf::F64Add(a, b, status_);
    case Binary::kSub:
        return sf::F64Sub(a, b, status_);
    case Binary::kMul:
        return sf::F64Mul(a, b, status_);
    case Binary::kDiv:
        return sf::F64Div(a, b, status_);
    }
    KESTRO_UNREACHABLE();
}

// The key picks the kind of conversion and the widths pick the routine. For kToOtherWidth only
// from_width matters: 32 widens to double, any other value narrows to float.
uint64_t SoftKit::Convert(uint32_t key, uint64_t a, int from_width, int to_width) {
    sf::Status& s = status_;
    if (key == kToOtherWidth)
        return from_width == 32 ? sf::F32ToF64(uint32_t(a), s) : sf::F64ToF32(a, s);
    if (IsToInteger(key)) {
        // A truncating key overrides the rounding field: with rounding upward, 2.5 becomes 3 under
        // kToSigned but 2 under kToSignedTruncating.
        const sf::RoundingMode mode =
            (key == kToUnsignedTruncating || key == kToSignedTruncating) ? sf::kRoundTowardZero : s.rounding;
        const bool is_signed = IsSignedKey(key);
        if (from_width == 32) {
            if (to_width == 32)
                return is_signed ? sf::F32ToI32(uint32_t(a), mode, s) : sf::F32ToU32(uint32_t(a), mode, s);
            return is_signed ? sf::F32ToI64(uint32_t(a), mode, s) : sf::F32ToU64(uint32_t(a), mode, s);
        }
        if (to_width == 32)
            return is_signed ? sf::F64ToI32(a, mode, s) : sf::F64ToU32(a, mode, s);
        return is_signed ? sf::F64ToI64(a, mode, s) : sf::F64ToU64(a, mode, s);
    }
    // Integer to float; any key not named is this too, unsigned.
    const bool is_signed = key == kFromSigned;
    if (to_width == 32) {
        if (from_width == 32)
            return is_signed ? sf::I32ToF32(int32_t(a), s) : sf::U32ToF32(uint32_t(a), s);
        return is_signed ? sf::I64ToF32(int64_t(a), s) : sf::U64ToF32(a, s);
    }
    if (from_width == 32)
        return is_signed ? sf::I32ToF64(int32_t(a), s) : sf::U32ToF64(uint32_t(a), s);
    return is_signed ? sf::I64ToF64(int64_t(a), s) : sf::U64ToF64(a, s);
}

namespace {

// Indexed by the rounding field, so the order must match kSoftRounding, and the index must stay
// within 0-3.
constexpr int kHostRounding[4] = {FE_TOWARDZERO, FE_TONEAREST, FE_UPWARD, FE_DOWNWARD};

float F(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
double D(uint64_t bits) {
    return std::bit_cast<double>(bits);
}
uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}
uint64_t Bits(double d) {
    return std::bit_cast<uint64_t>(d);
}

template <class T> T Arithmetic(Binary op, T a, T b) {
    // Volatile keeps the operation between the environment changes.
    volatile T x = a, y = b;
    switch (op) {
    case Binary::kAdd:
        return x + y;
    case Binary::kSub:
        return x - y;
    case Binary::kMul:
        return x * y;
    case Binary::kDiv:
        return x / y;
    }
    KESTRO_UNREACHABLE();
}

template <class T> sf::Relation HostRelation(T a, T b) {
    volatile T x = a, y = b;
    // Unordered has to be ruled out first: with a NaN both isless and == are false, and the last
    // line would answer kGreater.
    if (std::isunordered(x, y))
        return sf::Relation::kUnordered;
    if (std::isless(x, y))
        return sf::Relation::kLess;
    return x == y ? sf::Relation::kEqual : sf::Relation::kGreater;
}

// A rounding conversion to an unsigned integer of `width` bits: 0 below zero, all ones at or
// above 2^width.
uint64_t HostToUnsigned(double v, int width) {
    const double limit = width == 32 ? 4294967296.0 : 18446744073709551616.0;
    if (std::isnan(v) || v >= limit)
        return width == 32 ? 0xFFFFFFFFu : ~uint64_t(0);
    if (v <= 0)
        return 0;
    if (width == 32)
        return uint64_t(std::llrint(v));
    // llrint yields a signed 64-bit value, so the upper half is moved down by 2^63 and the top bit
    // added back afterwards. The subtraction is exact here: 2^63 + 2048 becomes 2048 and returns
    // as 2^63 + 2048.
    if (v >= 9223372036854775808.0)
        return uint64_t(std::llrint(v - 9223372036854775808.0)) + (uint64_t(1) << 63);
    return uint64_t(std::llrint(v));
}

uint64_t HostTruncateUnsigned(double v, int width) {
    const double limit = width == 32 ? 4294967296.0 : 18446744073709551616.0;
    if (std::isnan(v) || v >= limit)
        return width == 32 ? 0xFFFFFFFFu : ~uint64_t(0);
    // Values between -1 and 0 pass on to trunc, where -0.5 becomes -0.0 and converts to 0.
    if (v <= -1.0)
        return 0;
    return uint64_t(std::trunc(v) < 0 ? 0 : std::trunc(v));
}

} // namespace

void HostKit::Begin(bool keep_thread_rounding) {
    fegetenv(&saved_);
    if (!keep_thread_rounding)
        fesetround(kHostRounding[rounding_field_]);
    // Cleared after the save, so End sees only flags raised since, while the thread's earlier ones
    // come back with saved_.
    feclearexcept(FE_ALL_EXCEPT);
}

uint32_t HostKit::End() {
    // Read before fesetenv, which overwrites the flags with the saved ones.
    const int raised = fetestexcept(FE_ALL_EXCEPT);
    fesetenv(&saved_);
    constexpr struct {
        int host;
        uint32_t bit;
    } kFlags[] = {{FE_INVALID, kInvalid},
                  {FE_DIVBYZERO, kDivideByZero},
                  {FE_OVERFLOW, kOverflow},
                  {FE_UNDERFLOW, kUnderflow},
                  {FE_INEXACT, kInexact}};
    uint32_t flags = 0;
    // Translates host flag values, which differ between platforms, into the status layout:
    // overflow with inexact gives 0x04 | 0x10 = 0x14.
    for (const auto& f : kFlags)
        flags |= (raised & f.host) != 0 ? f.bit : 0u;
    return flags;
}

uint32_t HostKit::Binary32(Binary op, uint32_t a, uint32_t b) {
    return Bits(Arithmetic<float>(op, F(a), F(b)));
}
uint64_t HostKit::Binary64(Binary op, uint64_t a, uint64_t b) {
    return Bits(Arithmetic<double>(op, D(a), D(b)));
}
uint32_t HostKit::Sqrt32(uint32_t a) {
    volatile float x = F(a);
    return Bits(std::sqrt(float(x)));
}
uint64_t HostKit::Sqrt64(uint64_t a) {
    volatile double x = D(a);
    return Bits(std::sqrt(double(x)));
}
uint32_t HostKit::MulAdd32(uint32_t a, uint32_t b, uint32_t c, bool negate) {
    // Negating a factor makes the fused result c - a * b with a single rounding: 2, 3 and 10 give
    // 4.
    volatile float x = negate ? -F(a) : F(a);
    return Bits(std::fma(float(x), F(b), F(c)));
}
uint64_t HostKit::MulAdd64(uint64_t a, uint64_t b, uint64_t c, bool negate) {
    volatile double x = negate ? -D(a) : D(a);
    return Bits(std::fma(double(x), D(b), D(c)));
}
sf::Relation HostKit::Compare32(uint32_t a, uint32_t b, bool) {
    return HostRelation(F(a), F(b));
}
sf::Relation HostKit::Compare64(uint64_t a, uint64_t b, bool) {
    return HostRelation(D(a), D(b));
}

uint64_t HostKit::Convert(uint32_t key, uint64_t a, int from_width, int to_width) {
    if (key == kToOtherWidth) {
        volatile float f = F(uint32_t(a));
        volatile double d = D(a);
        return from_width == 32 ? Bits(double(f)) : uint64_t(Bits(float(d)));
    }
    if (IsToInteger(key)) {
        // Every float is exact as a double, so one path serves both source widths.
        const double v = from_width == 32 ? double(F(uint32_t(a))) : D(a);
        const bool truncate = key == kToUnsignedTruncating || key == kToSignedTruncating;
        if (!IsSignedKey(key))
            return truncate ? HostTruncateUnsigned(v, to_width) : HostToUnsigned(v, to_width);
        // The range is tested before the cast because an out-of-range cast is undefined in C++.
        // The lower bound is -2147483649 since -2147483648.5 still truncates into range.
        if (to_width == 32)
            return uint32_t(truncate ? int32_t(std::isnan(v) || v >= 2147483648.0 || v <= -2147483649.0
                                                   ? INT32_MIN
                                                   : int32_t(v))
                                     : int32_t(std::lrint(v)));
        // Exactly -2^63 takes the INT64_MIN branch too, which is its correct value.
        return uint64_t(
            truncate ? (std::isnan(v) || std::fabs(v) >= 9223372036854775808.0 ? INT64_MIN : int64_t(v))
                     : std::llrint(v));
    }
    const bool is_signed = key == kFromSigned;
    const uint64_t mask = from_width == 32 ? 0xFFFFFFFFu : ~uint64_t(0);
    // Volatile makes the integer conversion happen at run time, under the rounding mode Begin set.
    // The mask drops bits above a 32-bit source, so 0xFFFFFFFF reads as -1 signed or 4294967295
    // unsigned.
    volatile uint64_t u = a & mask;
    if (to_width == 32) {
        if (is_signed)
            return Bits(from_width == 32 ? float(int32_t(u)) : float(int64_t(u)));
        return Bits(float(uint64_t(u)));
    }
    if (is_signed)
        return Bits(from_width == 32 ? double(int32_t(u)) : double(int64_t(u)));
    return Bits(double(uint64_t(u)));
}

} // namespace kestro::sys::cpu::fp
