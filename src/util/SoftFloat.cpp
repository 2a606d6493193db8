// Both formats share one body per operation. A finite non-zero operand is unpacked into a sign,
// the exponent of its leading bit and a 64-bit significand with that bit at bit 63; results are
// computed exactly, or with every bit below the kept ones ORed into bit 0 (the "sticky" bit),
// and go through one rounding routine.
#include "util/SoftFloat.h"

#include <utility>

namespace kestro::softfloat {

namespace {

using U128 = unsigned __int128;

// Layout constants and bit tests for an IEEE 754 format, derived from the width of T. Values are
// handled as raw integer bits, so no host floating-point arithmetic is involved. For 32 bits the
// bias is 127 and infinity is 0x7F800000.
template <class T> struct Format {
    static constexpr int kBits = int(sizeof(T) * 8);
    static constexpr int kFraction = kBits == 32 ? 23 : 52;
    static constexpr int kPrecision = kFraction + 1;
    static constexpr int kExponentMax = kBits == 32 ? 0xFF : 0x7FF;
    static constexpr int kBias = kExponentMax >> 1;
    static constexpr T kSign = T(1) << (kBits - 1);
    static constexpr T kFractionMask = (T(1) << kFraction) - 1;
    static constexpr T kQuiet = T(1) << (kFraction - 1);
    static constexpr T kInfinity = T(kExponentMax) << kFraction;
    static constexpr T kDefaultNaN = kSign | kInfinity | kQuiet;

    static bool Sign(T a) { return (a >> (kBits - 1)) != 0; }
    // With the sign cleared, a pattern above infinity has a full exponent and a non-zero fraction,
    // which is what makes it a NaN.
    static bool IsNaN(T a) { return (a & ~kSign) > kInfinity; }
    static bool IsSignalling(T a) { return IsNaN(a) && (a & kQuiet) == 0; }
    static bool IsInfinity(T a) { return (a & ~kSign) == kInfinity; }
    static bool IsZero(T a) { return (a & ~kSign) == 0; }
    // The sign is ORed in, so the magnitude must arrive with its sign bit clear.
    static T Signed(bool sign, T magnitude) { return sign ? (magnitude | kSign) : magnitude; }
};

// value = sig * 2^(exp - 63), bit 63 of sig set.
struct Unpacked {
    bool sign;
    int exp;
    uint64_t sig;
};

// The operand must be finite and non-zero: a zero would reach __builtin_clzll, whose result is
// undefined for 0.
template <class T> Unpacked Unpack(T a) {
    using F = Format<T>;
    const int field = int((a >> F::kFraction) & F::kExponentMax);
    uint64_t sig = uint64_t(a & F::kFractionMask);
    if (field == 0) {
        // A subnormal has no implicit leading bit, so it is normalised by its leading zeros. The
        // smallest 32-bit value has sig 1 and lz 63, which gives exponent 64 - 127 - 23 - 63 =
        // -149.
        const int lz = __builtin_clzll(sig);
        return {F::Sign(a), 63 + 1 - F::kBias - F::kFraction - lz, sig << lz};
    }
    // Normal numbers get their implicit leading bit back before being moved up to bit 63.
    sig |= uint64_t(1) << F::kFraction;
    return {F::Sign(a), field - F::kBias, sig << (63 - F::kFraction)};
}

// Shifts right but keeps a trace of lost bits in bit 0, so later rounding still sees that the
// value was inexact. Shifting 0b1001 by 2 gives 0b11: the quotient 0b10 with the sticky bit set.
uint64_t ShiftRightJam64(uint64_t x, int n) {
    if (n <= 0)
        return x;
    // Handled apart because shifting a 64-bit value by 64 or more is undefined in C++.
    if (n >= 64)
        return x != 0;
    return (x >> n) | ((x << (64 - n)) != 0);
}

U128 ShiftRightJam128(U128 x, int n) {
    if (n <= 0)
        return x;
    if (n >= 128)
        return x != 0;
    return (x >> n) | U128((x << (128 - n)) != 0);
}

// The argument must be non-zero, as a zero would again reach __builtin_clzll.
int LeadingBit128(U128 x) {
    const uint64_t high = uint64_t(x >> 64);
    return high != 0 ? 127 - __builtin_clzll(high) : 63 - __builtin_clzll(uint64_t(x));
}

// sig >> extra rounded by `mode`; `inexact` tells whether bits were dropped.
uint64_t RoundShift(uint64_t sig, int extra, bool sign, RoundingMode mode, bool* inexact) {
    // The shift must lie between 1 and 63: the mask needs less than 64, and the halfway point
    // below uses extra - 1.
    const uint64_t low = sig & ((uint64_t(1) << extra) - 1);
    uint64_t q = sig >> extra;
    *inexact = low != 0;
    switch (mode) {
    case kRoundNearestEven: {
        const uint64_t half = uint64_t(1) << (extra - 1);
        // On an exact tie an odd result moves up to the next even one; otherwise a tie is left
        // alone. A sticky bit makes low differ from half, so a value just above halfway is not
        // taken for a tie.
        if (low > half || (low == half && (q & 1) != 0))
            ++q;
        break;
    }
    case kRoundTowardZero:
        break;
    case kRoundDown:
        // Rounding down moves a negative number away from zero, so its magnitude grows; a positive
        // one is simply truncated.
        q += (low != 0 && sign) ? 1 : 0;
        break;
    case kRoundUp:
        q += (low != 0 && !sign) ? 1 : 0;
        break;
    }
    return q;
}

template <class T> T Overflow(bool sign, Status& status) {
    using F = Format<T>;
    // Flags are ORed in, so those from earlier operations stay set until the owner of the status
    // clears them.
    status.flags |= kFlagOverflow | kFlagInexact;
    const RoundingMode mode = status.rounding;
    // Modes that round away from zero for this sign give infinity; the others stop at the largest
    // finite number. Under kRoundDown a positive overflow in the 32-bit format gives 0x7F7FFFFF
    // and a negative one gives minus infinity.
    const bool infinite =
        mode == kRoundNearestEven || (mode == kRoundUp && !sign) || (mode == kRoundDown && sign);
    return F::Signed(sign, infinite ? F::kInfinity : F::kInfinity - 1);
}

// Rounds sign * sig * 2^(exp - 63) (bit 63 of sig set) to the format.
template <class T> T RoundPack(bool sign, int exp, uint64_t sig, Status& status) {
    using F = Format<T>;
    // The number of significand bits that do not fit: 40 for the 32-bit format and 11 for the
    // 64-bit one.
    constexpr int kExtra = 64 - F::kPrecision;
    int field = exp + F::kBias;
    bool inexact = false;
    if (field >= 1) {
        uint64_t q = RoundShift(sig, kExtra, sign, status.rounding, &inexact);
        // Rounding up can carry out of the top, as when 24 one bits become 2^24. The low bit is
        // then zero, so halving is exact and the exponent takes up the factor of two.
        if ((q >> F::kPrecision) != 0) {
            q >>= 1;
            ++field;
        }
        // Tested after the carry, because rounding alone can push the largest exponent into the
        // infinity field.
        if (field >= F::kExponentMax)
            return Overflow<T>(sign, status);
        if (inexact)
            status.flags |= kFlagInexact;
        return F::Signed(sign, (T(field) << F::kFraction) | (T(q) & F::kFractionMask));
    }
    // Tiny unless rounding to full precision with an unbounded exponent reaches the smallest
    // normal number.
    bool tiny = true;
    // Only field 0 needs this test, since values with smaller exponents are too far below the
    // smallest normal number for rounding to reach it.
    if (field == 0) {
        bool ignored = false;
        tiny = (RoundShift(sig, kExtra, sign, status.rounding, &ignored) >> F::kPrecision) == 0;
    }
    // The significand is shifted to the fixed subnormal scale before it is rounded, so it is
    // rounded once and not twice. Field 0 shifts by one, field -1 by two; the sticky bit preserves
    // what falls off.
    const uint64_t q = RoundShift(ShiftRightJam64(sig, 1 - field), kExtra, sign, status.rounding, &inexact);
    // Underflow is raised only together with inexact: a subnormal result that is exact sets no
    // flag.
    if (inexact)
        status.flags |= kFlagInexact | (tiny ? kFlagUnderflow : 0);
    // A carry into the exponent field makes the smallest normal number by itself.
    return F::Signed(sign, T(q));
}

// Rounds sign * x * 2^exp0 (x non-zero).
template <class T> T RoundPack128(bool sign, int exp0, U128 x, Status& status) {
    const int lead = LeadingBit128(x);
    // Brings the leading bit to bit 63 from either side. Narrowing jams the lost bits into the
    // sticky bit, while widening only appends zeros.
    const uint64_t sig = lead >= 63 ? uint64_t(ShiftRightJam128(x, lead - 63)) : uint64_t(x) << (63 - lead);
    return RoundPack<T>(sign, exp0 + lead, sig, status);
}

// At least one operand must be a NaN. The first NaN wins and comes back with its quiet bit set, so
// its sign and payload survive; a signalling NaN on either side also raises invalid.
template <class T> T PropagateNaN(T a, T b, Status& status) {
    using F = Format<T>;
    if (F::IsSignalling(a) || F::IsSignalling(b))
        status.flags |= kFlagInvalid;
    return (F::IsNaN(a) ? a : b) | F::kQuiet;
}

template <class T> T Invalid(Status& status) {
    status.flags |= kFlagInvalid;
    return Format<T>::kDefaultNaN;
}

// The sign of a zero that comes from cancelling opposite values: negative when rounding down,
// positive in the other modes.
template <class T> T ExactZero(Status& status) {
    return status.rounding == kRoundDown ? Format<T>::kSign : T(0);
}

// Adds two finite non-zero magnitudes given as (sign, exponent of bit 125, value with its
// leading bit at bit 125 or below).
struct Term {
    bool sign;
    int exp;
    U128 sig;
};

template <class T> T AddTerms(Term x, Term y, Status& status) {
    // Puts the larger magnitude first, so the result takes its sign and the subtraction below
    // cannot go under zero.
    if (x.exp < y.exp || (x.exp == y.exp && x.sig < y.sig))
        std::swap(x, y);
    // A much smaller operand shrinks to the sticky bit alone. With exponents 200 apart it becomes
    // 1, which still makes the result inexact and steers directed rounding.
    const U128 aligned = ShiftRightJam128(y.sig, x.exp - y.exp);
    // With leading bits no higher than bit 125, the sum stays below 2^127 and cannot overflow the
    // 128-bit type.
    const U128 sum = x.sign == y.sign ? x.sig + aligned : x.sig - aligned;
    if (sum == 0)
        return ExactZero<T>(status);
    return RoundPack128<T>(x.sign, x.exp - 125, sum, status);
}

template <class T> Term ToTerm(T a, bool negate) {
    const Unpacked u = Unpack(a);
    // Moves the leading bit from 63 to 125, leaving 62 zero bits below the significand to hold
    // alignment shifts ahead of the sticky bit.
    return {u.sign != negate, u.exp, U128(u.sig) << 62};
}

// Subtraction is addition with the sign of b flipped. NaNs are dealt with first, so their own sign
// is not changed by that flip.
template <class T> T AddSub(T a, T b, bool subtract, Status& status) {
    using F = Format<T>;
    if (F::IsNaN(a) || F::IsNaN(b))
        return PropagateNaN(a, b, status);
    const bool sa = F::Sign(a), sb = F::Sign(b) != subtract;
    // Infinities of opposite effective sign have no defined sum and are invalid; otherwise the
    // infinite operand decides the result.
    if (F::IsInfinity(a))
        return (F::IsInfinity(b) && sa != sb) ? Invalid<T>(status) : a;
    if (F::IsInfinity(b))
        return F::Signed(sb, F::kInfinity);
    // Zeros of the same effective sign keep it, so -0 + -0 is -0, while +0 + -0 depends on the
    // rounding mode.
    if (F::IsZero(a) && F::IsZero(b))
        return sa == sb ? a : ExactZero<T>(status);
    if (F::IsZero(a))
        return F::Signed(sb, b & ~F::kSign);
    if (F::IsZero(b))
        return a;
    return AddTerms<T>(ToTerm(a, false), ToTerm(b, subtract), status);
}

template <class T> T Mul(T a, T b, Status& status) {
    using F = Format<T>;
    if (F::IsNaN(a) || F::IsNaN(b))
        return PropagateNaN(a, b, status);
    const bool sign = F::Sign(a) != F::Sign(b);
    if (F::IsInfinity(a) || F::IsInfinity(b)) {
        if (F::IsZero(a) || F::IsZero(b))
            return Invalid<T>(status);
        return F::Signed(sign, F::kInfinity);
    }
    if (F::IsZero(a) || F::IsZero(b))
        return F::Signed(sign, 0);
    const Unpacked ua = Unpack(a), ub = Unpack(b);
    // Each significand carries a scale of 2^-63, hence the 126. The 128-bit product is exact, so
    // the only rounding is the final one.
    return RoundPack128<T>(sign, ua.exp + ub.exp - 126, U128(ua.sig) * ub.sig, status);
}

template <class T> T Div(T a, T b, Status& status) {
    using F = Format<T>;
    if (F::IsNaN(a) || F::IsNaN(b))
        return PropagateNaN(a, b, status);
    const bool sign = F::Sign(a) != F::Sign(b);
    // Infinity is tested before the zero divisor, so infinity divided by zero gives infinity
    // without the divide-by-zero flag.
    if (F::IsInfinity(a))
        return F::IsInfinity(b) ? Invalid<T>(status) : F::Signed(sign, F::kInfinity);
    if (F::IsInfinity(b))
        return F::Signed(sign, 0);
    if (F::IsZero(b)) {
        if (F::IsZero(a))
            return Invalid<T>(status);
        status.flags |= kFlagDivideByZero;
        return F::Signed(sign, F::kInfinity);
    }
    if (F::IsZero(a))
        return F::Signed(sign, 0);
    const Unpacked ua = Unpack(a), ub = Unpack(b);
    // The significand ratio lies between 1/2 and 2, so 64 extra bits give a quotient with its
    // leading bit at 63 or 64, well beyond the precision of either format.
    const U128 dividend = U128(ua.sig) << 64;
    U128 q = dividend / ub.sig;
    // A remainder sets the sticky bit. For 1/3 the quotient is 2^65/3 with its leading bit at 63,
    // so the exponent passed on is 0 - 1 - 64 + 63 = -2.
    if (dividend % ub.sig != 0)
        q |= 1;
    return RoundPack128<T>(sign, ua.exp - ub.exp - 64, q, status);
}

template <class T> T Sqrt(T a, Status& status) {
    using F = Format<T>;
    if (F::IsNaN(a))
        return PropagateNaN(a, a, status);
    // Zeros are returned before the sign test, so the square root of -0 is -0 and not invalid.
    if (F::IsZero(a))
        return a;
    if (F::Sign(a))
        return Invalid<T>(status);
    if (F::IsInfinity(a))
        return a;
    const Unpacked u = Unpack(a);
    // value = sig * 2^(exp - 63) = m * 2^e with e even and m below 2^127.
    const int shift = ((u.exp - 63 - 62) & 1) != 0 ? 63 : 62;
    // The exponent must be even to be halved exactly. For 4.0 the exponent is 2, the shift 63 and
    // e -124; m is 2^126, its root 2^63, and 2^63 * 2^-62 gives 2.
    const int e = u.exp - 63 - shift;
    U128 m = U128(u.sig) << shift;
    U128 root = 0;
    U128 bit = U128(1) << 126;
    // Starts at the highest power of four not above m. Stepping by two bits keeps it a power of
    // four.
    while (bit > m)
        bit >>= 2;
    // Finds one root bit per pass, as in long division. Afterwards root holds the integer square
    // root and m the remainder.
    while (bit != 0) {
        if (m >= root + bit) {
            m -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    if (m != 0)
        root |= 1;
    return RoundPack128<T>(false, e / 2, root, status);
}

// Computes a * b + c with a single rounding, because the product enters the addition at full
// width. The flag negates the product, not c.
template <class T> T MulAdd(T a, T b, T c, bool negate_product, Status& status) {
    using F = Format<T>;
    if (F::IsNaN(a) || F::IsNaN(b) || F::IsNaN(c)) {
        // As on x86, 0 * inf + quiet NaN signals nothing.
        if (F::IsSignalling(a) || F::IsSignalling(b) || F::IsSignalling(c))
            status.flags |= kFlagInvalid;
        // NaN operands are taken in the order a, b, c, and the chosen one is returned quieted.
        return (F::IsNaN(a) ? a : F::IsNaN(b) ? b : c) | F::kQuiet;
    }
    const bool sp = (F::Sign(a) != F::Sign(b)) != negate_product;
    const bool sc = F::Sign(c);
    if (F::IsInfinity(a) || F::IsInfinity(b)) {
        // Invalid covers both zero times infinity and an infinite product meeting an infinity of
        // the opposite sign.
        if (F::IsZero(a) || F::IsZero(b) || (F::IsInfinity(c) && sc != sp))
            return Invalid<T>(status);
        return F::Signed(sp, F::kInfinity);
    }
    if (F::IsInfinity(c))
        return c;
    // A zero product adds nothing to a non-zero c, which is returned as it is. Only when both are
    // zero do the signs and the rounding mode matter.
    if (F::IsZero(a) || F::IsZero(b)) {
        if (F::IsZero(c))
            return sc == sp ? c : ExactZero<T>(status);
        return c;
    }
    const Unpacked ua = Unpack(a), ub = Unpack(b);
    U128 product = U128(ua.sig) * ub.sig;
    if (F::IsZero(c))
        return RoundPack128<T>(sp, ua.exp + ub.exp - 126, product, status);
    // The product's low bits are zero (two significands of at most 53 bits), so moving its
    // leading bit down to bit 125 loses nothing.
    const int lead = LeadingBit128(product);
    // The leading bit of the product is at 126 or 127, so the shift is 1 or 2, and the term's
    // exponent is taken from the position before the shift.
    product >>= lead - 125;
    const Term p{sp, ua.exp + ub.exp - 126 + lead, product};
    return AddTerms<T>(p, ToTerm(c, false), status);
}

template <class T> Relation Compare(T a, T b, bool signalling, Status& status) {
    using F = Format<T>;
    if (F::IsNaN(a) || F::IsNaN(b)) {
        // Quiet NaNs raise invalid only if the caller asks for a signalling comparison; signalling
        // NaNs raise it either way.
        if (signalling || F::IsSignalling(a) || F::IsSignalling(b))
            status.flags |= kFlagInvalid;
        return Relation::kUnordered;
    }
    // Needed because +0 and -0 have different bits but compare as equal.
    if (F::IsZero(a) && F::IsZero(b))
        return Relation::kEqual;
    if (a == b)
        return Relation::kEqual;
    const bool sa = F::Sign(a), sb = F::Sign(b);
    if (sa != sb)
        return sa ? Relation::kLess : Relation::kGreater;
    // Bit patterns of one sign are ordered like magnitudes, so the order turns round for
    // negatives: -2 is 0xC0000000, above 0xBF800000 for -1, yet it is the lesser value.
    return ((a < b) != sa) ? Relation::kLess : Relation::kGreater;
}

template <class T> T FromInteger(bool sign, uint64_t magnitude, Status& status) {
    // Zero has no leading bit to normalise and becomes +0 in every rounding mode.
    if (magnitude == 0)
        return 0;
    const int lz = __builtin_clzll(magnitude);
    return RoundPack<T>(sign, 63 - lz, magnitude << lz, status);
}

// The integer of `width` bits nearest to `a` by `mode`, as its bits.
template <class T> uint64_t ToInteger(T a, int width, bool is_signed, RoundingMode mode, Status& status) {
    using F = Format<T>;
    const uint64_t top = uint64_t(1) << (width - 1);
    const uint64_t all = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    // The answer for NaN, infinity and out-of-range values: only the top bit set for signed
    // results, all ones for unsigned ones.
    const uint64_t refused = is_signed ? top : all;
    if (F::IsNaN(a) || F::IsInfinity(a)) {
        status.flags |= kFlagInvalid;
        return refused;
    }
    if (F::IsZero(a))
        return 0;
    const Unpacked u = Unpack(a);
    // Values of 2^64 or more fit no supported width, and refusing them here keeps the shift count
    // below from turning negative.
    if (u.exp >= 64) {
        status.flags |= kFlagInvalid;
        return refused;
    }
    // Integer part in the high word, fraction in the low word.
    const U128 fixed = ShiftRightJam128(U128(u.sig) << 64, 63 - u.exp);
    const uint64_t fraction = uint64_t(fixed);
    uint64_t whole = uint64_t(fixed >> 64);
    bool up = false;
    switch (mode) {
    case kRoundNearestEven:
        // The low word is a fraction of 2^64, so 2^63 is exactly one half: 2.5 stays at 2 and 3.5
        // becomes 4.
        up = fraction > (uint64_t(1) << 63) || (fraction == (uint64_t(1) << 63) && (whole & 1) != 0);
        break;
    case kRoundTowardZero:
        break;
    case kRoundDown:
        up = fraction != 0 && u.sign;
        break;
    case kRoundUp:
        up = fraction != 0 && !u.sign;
        break;
    }
    const U128 magnitude = U128(whole) + (up ? 1 : 0);
    // The range is checked after rounding. Signed results allow one more negative value, so -2^31
    // fits 32 bits and 2^31 does not. A negative value fits an unsigned result only if it rounds
    // to zero, as -0.25 does toward zero.
    const bool fits = is_signed ? magnitude <= U128(top) - (u.sign ? 0 : 1)
                                : (!u.sign || magnitude == 0) && magnitude <= U128(all);
    if (!fits) {
        status.flags |= kFlagInvalid;
        return refused;
    }
    // Reached only for values that fit, so a refused conversion raises invalid without inexact.
    if (fraction != 0)
        status.flags |= kFlagInexact;
    whole = uint64_t(magnitude);
    // Negatives are formed in two's complement and cut to the width: -1 at 32 bits gives
    // 0xFFFFFFFF with the upper half clear.
    return (u.sign ? uint64_t(0) - whole : whole) & all;
}

// Between formats: NaNs keep their sign and top payload bits, finite values round.
template <class To, class From> To Convert(From a, Status& status) {
    using F = Format<From>;
    using G = Format<To>;
    const bool sign = F::Sign(a);
    if (F::IsNaN(a)) {
        if (F::IsSignalling(a))
            status.flags |= kFlagInvalid;
        const uint64_t payload = uint64_t(a & F::kFractionMask);
        // The payload stays aligned at the top of the fraction, so 29 bits are appended or dropped
        // between the two formats.
        const To shifted = G::kFraction >= F::kFraction ? To(payload << (G::kFraction - F::kFraction))
                                                        : To(payload >> (F::kFraction - G::kFraction));
        // Forcing the quiet bit also keeps the result a NaN when the narrowed payload is all
        // zeros.
        return G::Signed(sign, G::kInfinity | G::kQuiet | shifted);
    }
    if (F::IsInfinity(a))
        return G::Signed(sign, G::kInfinity);
    if (F::IsZero(a))
        return G::Signed(sign, 0);
    const Unpacked u = Unpack(a);
    return RoundPack<To>(u.sign, u.exp, u.sig, status);
}

uint64_t Magnitude(int64_t a) {
    // Negating in unsigned arithmetic gives 2^63 for the smallest int64_t, whose signed negation
    // would overflow.
    return a < 0 ? uint64_t(0) - uint64_t(a) : uint64_t(a);
}

} // namespace

Float32 F32Add(Float32 a, Float32 b, Status& status) {
    return AddSub(a, b, false, status);
}
Float32 F32Sub(Float32 a, Float32 b, Status& status) {
    return AddSub(a, b, true, status);
}
Float32 F32Mul(Float32 a, Float32 b, Status& status) {
    return Mul(a, b, status);
}
Float32 F32Div(Float32 a, Float32 b, Status& status) {
    return Div(a, b, status);
}
Float32 F32Sqrt(Float32 a, Status& status) {
    return Sqrt(a, status);
}
Float32 F32MulAdd(Float32 a, Float32 b, Float32 c, bool negate_product, Status& status) {
    return MulAdd(a, b, c, negate_product, status);
}
Relation F32Compare(Float32 a, Float32 b, bool signalling, Status& status) {
    return Compare(a, b, signalling, status);
}

Float64 F64Add(Float64 a, Float64 b, Status& status) {
    return AddSub(a, b, false, status);
}
Float64 F64Sub(Float64 a, Float64 b, Status& status) {
    return AddSub(a, b, true, status);
}
Float64 F64Mul(Float64 a, Float64 b, Status& status) {
    return Mul(a, b, status);
}
Float64 F64Div(Float64 a, Float64 b, Status& status) {
    return Div(a, b, status);
}
Float64 F64Sqrt(Float64 a, Status& status) {
    return Sqrt(a, status);
}
Float64 F64MulAdd(Float64 a, Float64 b, Float64 c, bool negate_product, Status& status) {
    return MulAdd(a, b, c, negate_product, status);
}
Relation F64Compare(Float64 a, Float64 b, bool signalling, Status& status) {
    return Compare(a, b, signalling, status);
}

// Widening is exact, since 24 significand bits fit in 53 and 32-bit subnormals become normal
// numbers; only a signalling NaN raises a flag.
Float64 F32ToF64(Float32 a, Status& status) {
    return Convert<Float64>(a, status);
}
Float32 F64ToF32(Float64 a, Status& status) {
    return Convert<Float32>(a, status);
}

// Signed conversions return their result as two's complement bits in an unsigned type. The
// rounding mode is the argument, not the one held in the status.
uint32_t F32ToI32(Float32 a, RoundingMode rounding, Status& status) {
    return uint32_t(ToInteger(a, 32, true, rounding, status));
}
uint32_t F32ToU32(Float32 a, RoundingMode rounding, Status& status) {
    return uint32_t(ToInteger(a, 32, false, rounding, status));
}
uint64_t F32ToI64(Float32 a, RoundingMode rounding, Status& status) {
    return ToInteger(a, 64, true, rounding, status);
}
uint64_t F32ToU64(Float32 a, RoundingMode rounding, Status& status) {
    return ToInteger(a, 64, false, rounding, status);
}
uint32_t F64ToI32(Float64 a, RoundingMode rounding, Status& status) {
    return uint32_t(ToInteger(a, 32, true, rounding, status));
}
uint32_t F64ToU32(Float64 a, RoundingMode rounding, Status& status) {
    return uint32_t(ToInteger(a, 32, false, rounding, status));
}
uint64_t F64ToI64(Float64 a, RoundingMode rounding, Status& status) {
    return ToInteger(a, 64, true, rounding, status);
}
uint64_t F64ToU64(Float64 a, RoundingMode rounding, Status& status) {
    return ToInteger(a, 64, false, rounding, status);
}

// Integers beyond 24 significant bits may round: 16777217 becomes 16777216 under nearest-even and
// raises inexact.
Float32 I32ToF32(int32_t a, Status& status) {
    return FromInteger<Float32>(a < 0, Magnitude(a), status);
}
Float32 U32ToF32(uint32_t a, Status& status) {
    return FromInteger<Float32>(false, a, status);
}
Float32 I64ToF32(int64_t a, Status& status) {
    return FromInteger<Float32>(a < 0, Magnitude(a), status);
}
Float32 U64ToF32(uint64_t a, Status& status) {
    return FromInteger<Float32>(false, a, status);
}
// Exact for every input, because 32 bits fit in the 53-bit significand.
Float64 I32ToF64(int32_t a, Status& status) {
    return FromInteger<Float64>(a < 0, Magnitude(a), status);
}
Float64 U32ToF64(uint32_t a, Status& status) {
    return FromInteger<Float64>(false, a, status);
}
Float64 I64ToF64(int64_t a, Status& status) {
    return FromInteger<Float64>(a < 0, Magnitude(a), status);
}
Float64 U64ToF64(uint64_t a, Status& status) {
    return FromInteger<Float64>(false, a, status);
}

bool F32IsNaN(Float32 a) {
    return Format<Float32>::IsNaN(a);
}
bool F64IsNaN(Float64 a) {
    return Format<Float64>::IsNaN(a);
}

} // namespace kestro::softfloat
