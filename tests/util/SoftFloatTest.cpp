// The software floating point against the host's SSE unit: every operation runs on both with the
// same operands and rounding mode, and result and flags must agree bit for bit. The host side is
// written in assembly so that the compiler neither folds nor reorders nor commutes operands
// (which would change which NaN an operation returns).
#include "util/SoftFloat.h"

#include <bit>
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace soft_float_test {
namespace {

namespace sf = kestro::softfloat;
using sf::Float32;
using sf::Float64;

constexpr sf::RoundingMode kModes[] = {sf::kRoundNearestEven, sf::kRoundTowardZero, sf::kRoundDown,
                                       sf::kRoundUp};
// OnHost indexes this table by the enum value itself, so it only works while the four sf modes
// have the values 0 to 3 in the order nearest, toward zero, down, up. Reordering kModes changes
// nothing here, but renumbering the enum would pair our mode with the wrong host mode.
constexpr int kHostModes[] = {FE_TONEAREST, FE_TOWARDZERO, FE_DOWNWARD, FE_UPWARD};

// ---- the host side ----

struct HostResult {
    // A binary32 or 32-bit integer result sits in the low half with the upper bits zero, so it
    // compares equal to our narrower result once that is widened.
    uint64_t bits;
    // In the sf::kFlag encoding, already translated from the host's FE_ bits.
    uint8_t flags;
};

// Translates the exceptions raised since the last feclearexcept. The host's bit positions need not
// match ours, so each of the five is mapped by name. The flags are sticky, which is why OnHost
// clears them first and calls this before it restores the environment.
uint8_t HostFlags() {
    const int raised = fetestexcept(FE_ALL_EXCEPT);
    return uint8_t(((raised & FE_INVALID) ? sf::kFlagInvalid : 0) |
                   ((raised & FE_DIVBYZERO) ? sf::kFlagDivideByZero : 0) |
                   ((raised & FE_OVERFLOW) ? sf::kFlagOverflow : 0) |
                   ((raised & FE_UNDERFLOW) ? sf::kFlagUnderflow : 0) |
                   ((raised & FE_INEXACT) ? sf::kFlagInexact : 0));
}

// Runs `op` with the host in `mode` and its flags cleared; the host environment is restored.
template <class Op> HostResult OnHost(sf::RoundingMode mode, Op op) {
    // The whole environment is saved, both rounding mode and flags, so that code running after the
    // measurement, ours and the test framework's, sees the mode it started with.
    fenv_t saved;
    fegetenv(&saved);
    fesetround(kHostModes[mode]);
    // Anything raised earlier would otherwise be counted against `op`.
    feclearexcept(FE_ALL_EXCEPT);
    const uint64_t bits = op();
    // This must come before fesetenv, which puts the saved flags back over the ones `op` raised.
    const uint8_t flags = HostFlags();
    fesetenv(&saved);
    return {bits, flags};
}

float AsFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
double AsDouble(uint64_t bits) {
    return std::bit_cast<double>(bits);
}
uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}
uint64_t Bits(double d) {
    return std::bit_cast<uint64_t>(d);
}

// In AT&T operand order the last operand is the destination, so x is both the first source and the
// result: "subss y, x" leaves x - y. That keeps `a` as the first operand, the one whose NaN wins
// when both are NaN. The volatile and memory clobber tie the instruction to its place between the
// calls that set the mode and read the flags.
#define KESTRO_HOST_BINARY(name, insn, type)                                                                 \
    uint64_t name(uint64_t a, uint64_t b) {                                                                  \
        type x = As##type(a), y = As##type(b);                                                               \
        asm volatile(insn " %1, %0" : "+x"(x) : "x"(y) : "memory");                                          \
        return Bits(x);                                                                                      \
    }
using Float = float;
using Double = double;
// Chosen for the uint64_t operands that the host functions share across both formats. A binary32
// pattern is in the low 32 bits and the rest is dropped.
float AsFloat(uint64_t bits) {
    return AsFloat(uint32_t(bits));
}
KESTRO_HOST_BINARY(HostAddS, "addss", Float)
KESTRO_HOST_BINARY(HostSubS, "subss", Float)
KESTRO_HOST_BINARY(HostMulS, "mulss", Float)
KESTRO_HOST_BINARY(HostDivS, "divss", Float)
KESTRO_HOST_BINARY(HostAddD, "addsd", Double)
KESTRO_HOST_BINARY(HostSubD, "subsd", Double)
KESTRO_HOST_BINARY(HostMulD, "mulsd", Double)
KESTRO_HOST_BINARY(HostDivD, "divsd", Double)
#undef KESTRO_HOST_BINARY

uint64_t HostSqrtS(uint64_t a) {
    // One register serves as source and destination; the root replaces the operand.
    float x = AsFloat(a);
    asm volatile("sqrtss %0, %0" : "+x"(x) : : "memory");
    return Bits(x);
}
uint64_t HostSqrtD(uint64_t a) {
    double x = AsDouble(a);
    asm volatile("sqrtsd %0, %0" : "+x"(x) : : "memory");
    return Bits(x);
}
// a * b + c, or c - a * b. The 213 form computes y * x + z and, among NaN operands, returns
// the first of y, x, z: with y = a that is the order a, b, c of our rule.
uint64_t HostFmaS(uint64_t a, uint64_t b, uint64_t c, bool negate) {
    // Here x holds b, not a, because the destination of the 213 form is the second factor.
    // Exchanging a and b would leave the numbers alone but change which NaN comes back.
    float x = AsFloat(b), y = AsFloat(a), z = AsFloat(c);
    // The negated form flips the sign of the product inside the instruction, before the single
    // rounding. Negating a or b beforehand would also flip the sign of a NaN operand that is
    // passed through.
    if (negate)
        asm volatile("vfnmadd213ss %2, %1, %0" : "+x"(x) : "x"(y), "x"(z) : "memory");
    else
        asm volatile("vfmadd213ss %2, %1, %0" : "+x"(x) : "x"(y), "x"(z) : "memory");
    return Bits(x);
}
uint64_t HostFmaD(uint64_t a, uint64_t b, uint64_t c, bool negate) {
    double x = AsDouble(b), y = AsDouble(a), z = AsDouble(c);
    if (negate)
        asm volatile("vfnmadd213sd %2, %1, %0" : "+x"(x) : "x"(y), "x"(z) : "memory");
    else
        asm volatile("vfmadd213sd %2, %1, %0" : "+x"(x) : "x"(y), "x"(z) : "memory");
    return Bits(x);
}

// The relation as 0 less, 1 equal, 2 greater, 3 unordered (the order of sf::Relation).
template <bool kDouble> uint64_t HostCompare(uint64_t a, uint64_t b, bool signalling) {
    // These receive PF, ZF and CF straight from the flags register through the "=@cc" outputs. The
    // comparison reports less as CF alone, equal as ZF alone, greater as none of the three, and
    // unordered as all three.
    bool parity, zero, carry;
    if constexpr (kDouble) {
        const double x = AsDouble(a), y = AsDouble(b);
        // The comi form raises invalid for a quiet NaN too, the ucomi form only for a signalling
        // one. The first asm operand is y, so the flags describe x relative to y.
        if (signalling)
            asm volatile("comisd %3, %4"
                         : "=@ccp"(parity), "=@ccz"(zero), "=@ccc"(carry)
                         : "x"(y), "x"(x)
                         : "memory");
        else
            asm volatile("ucomisd %3, %4"
                         : "=@ccp"(parity), "=@ccz"(zero), "=@ccc"(carry)
                         : "x"(y), "x"(x)
                         : "memory");
    } else {
        const float x = AsFloat(a), y = AsFloat(b);
        if (signalling)
            asm volatile("comiss %3, %4"
                         : "=@ccp"(parity), "=@ccz"(zero), "=@ccc"(carry)
                         : "x"(y), "x"(x)
                         : "memory");
        else
            asm volatile("ucomiss %3, %4"
                         : "=@ccp"(parity), "=@ccz"(zero), "=@ccc"(carry)
                         : "x"(y), "x"(x)
                         : "memory");
    }
    // Parity has to be tested first: an unordered result also sets ZF and CF, and would otherwise
    // be reported as equal.
    if (parity)
        return 3;
    return zero ? 1 : carry ? 0 : 2;
}

uint64_t HostS2D(uint64_t a) {
    const float x = AsFloat(a);
    double y;
    asm volatile("cvtss2sd %1, %0" : "=x"(y) : "x"(x) : "memory");
    return Bits(y);
}
// Narrowing rounds, so unlike HostS2D the result depends on the mode OnHost has set, and it can
// overflow or underflow.
uint64_t HostD2S(uint64_t a) {
    const double x = AsDouble(a);
    float y;
    asm volatile("cvtsd2ss %1, %0" : "=x"(y) : "x"(x) : "memory");
    return Bits(y);
}

// ---- operands ----

template <class T> std::vector<T> Specials();
// Among these are both zeros, both infinities, quiet and signalling NaNs, and the edges of the
// subnormal and normal ranges. 0x33800000 is 2^-24, half an ulp of 1.0, so it makes ties when
// added to 1.0. 0x4F000000, 0x4F800000, 0x5F000000 and 0x5F800000 are 2^31, 2^32, 2^63 and 2^64,
// where the integer conversions go out of range.
template <> std::vector<Float32> Specials<Float32>() {
    return {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3FC00000, 0x40400000, 0xC0A00000, 0x3EAAAAAB,
            0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00800000, 0x80800000, 0x00800001, 0x7F7FFFFF,
            0xFF7FFFFF, 0x7F7FFFFE, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FC12345, 0x7F800001,
            0xFFA00000, 0x33800000, 0x34000000, 0x4B7FFFFF, 0x4B800001, 0x3F800001, 0x3F7FFFFF, 0x4F000000,
            0xCF000000, 0x4F800000, 0x5F000000, 0xDF000000, 0x5F800000, 0x3F000000, 0xBF000000, 0x40200000};
}
// The binary64 counterparts, with 2^-53 as half an ulp of 1.0. The last three are specific to this
// format, which holds 32-bit limits exactly: 2^31 - 1, -(2^31 + 1) and 2^32 - 1.
template <> std::vector<Float64> Specials<Float64>() {
    return {
        0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000, 0xBFF0000000000000, 0x3FF8000000000000,
        0x4008000000000000, 0xC014000000000000, 0x3FD5555555555555, 0x0000000000000001, 0x8000000000000001,
        0x000FFFFFFFFFFFFF, 0x800FFFFFFFFFFFFF, 0x0010000000000000, 0x8010000000000000, 0x0010000000000001,
        0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF, 0x7FEFFFFFFFFFFFFE, 0x7FF0000000000000, 0xFFF0000000000000,
        0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8123456789ABC, 0x7FF0000000000001, 0xFFF4000000000000,
        0x3CA0000000000000, 0x3CB0000000000000, 0x433FFFFFFFFFFFFF, 0x4340000000000001, 0x3FF0000000000001,
        0x3FEFFFFFFFFFFFFF, 0x41E0000000000000, 0xC1E0000000000000, 0x41F0000000000000, 0x43E0000000000000,
        0xC3E0000000000000, 0x43F0000000000000, 0x3FE0000000000000, 0xBFE0000000000000, 0x4004000000000000,
        0x41DFFFFFFFC00000, 0xC1E0000000200000, 0x41EFFFFFFFE00000};
}

// Operands that reach the interesting paths often: random patterns, values near a partner's
// exponent (cancellation, halfway sums), short significands (exact and halfway products),
// subnormals and the specials.
template <class T> class Operands {
public:
    // Width of the stored fraction, without the implicit leading bit.
    static constexpr int kFraction = sizeof(T) == 4 ? 23 : 52;
    // The all-ones exponent field, which marks infinities and NaNs. Finite values use fields 0 to
    // kExpMax - 1.
    static constexpr int kExpMax = sizeof(T) == 4 ? 0xFF : 0x7FF;

    explicit Operands(uint32_t seed) : random_(seed) {}

    // Draws one operand. `r` supplies the sign from bit 0, the category from bits 1 to 3 and the
    // finer choices from bit 8 upward, so these do not overlap. Only the exponent field of
    // `partner` is used, and only in case 2.
    T Next(T partner) {
        const uint64_t r = random_();
        const T sign = T(r & 1) << (sizeof(T) * 8 - 1);
        const T fraction = T(random_()) & ((T(1) << kFraction) - 1);
        switch ((r >> 1) % 8) {
        case 0:
        case 1:
            return T(random_());
        case 2: {
            // The exponent lands 30 below to 29 above the partner's: for a partner of 1.0f, whose
            // field is 127, that is 97 to 156. The clamp stops at kExpMax - 1 so this case yields
            // no infinity or NaN; at the low end a field of 0 gives a subnormal or zero.
            const int e = int((partner >> kFraction) & kExpMax) + int((r >> 8) % 60) - 30;
            return sign | (T(std::clamp(e, 0, kExpMax - 1)) << kFraction) | fraction;
        }
        case 3: {
            // A few significand bits at the top or bottom.
            const T few = T(random_() & 0xF) << (((r >> 8) & 1) ? kFraction - 4 : 0);
            // With at most four fraction bits set, products and quotients are often exact or land
            // exactly halfway. The exponent is any finite one, since the modulus excludes kExpMax.
            return sign | (T((r >> 10) % kExpMax) << kFraction) | few;
        }
        case 4:
            // The shift binds tighter than the OR. The exponent field stays 0, and shifting by 0
            // to kFraction - 1 places spreads the subnormals over all magnitudes rather than
            // crowding them near the top of the range.
            return sign | fraction >> ((r >> 8) % kFraction);
        case 5:
            // Exponent field 1 to 6, or one of the six largest finite ones (249 to 254 for
            // binary32), so that products and quotients frequently underflow or overflow.
            return sign | (T(((r >> 8) & 1) ? (r >> 9) % 6 + 1 : kExpMax - 1 - (r >> 9) % 6) << kFraction) |
                   fraction;
        // Categories 6 and 7 both arrive here, so a quarter of the draws are specials.
        default: {
            const std::vector<T>& s = specials_;
            return s[(r >> 8) % s.size()];
        }
        }
    }

private:
    // Seeded by the constructor and advanced by Next, so a given seed and sequence of calls
    // repeats the same operands and a failure can be reproduced.
    std::mt19937_64 random_;
    std::vector<T> specials_ = Specials<T>();
};

// ---- the comparison ----

struct Mismatches {
    // Counts passing comparisons as well; the tests print it, which shows how much was covered on
    // this host.
    uint64_t cases = 0;
    uint64_t failures = 0;
    // Text of the first eight failures, one per line, shown by the tests when `failures` is not
    // zero.
    std::string first;

    // Records one comparison. Raw bits are compared rather than floating values, since a NaN would
    // not equal itself and +0 would equal -0. A difference in the flags alone is a failure too.
    void Check(const char* op, sf::RoundingMode mode, std::initializer_list<uint64_t> inputs, uint64_t ours,
               uint8_t our_flags, HostResult host) {
        ++cases;
        if (ours == host.bits && our_flags == host.flags)
            return;
        // The counter goes up for every failure, but only the first eight are formatted, so a
        // broad breakage does not build a huge message.
        if (failures++ < 8) {
            // The longest line, with 18 characters of operation name and 16-digit values, stays
            // well under 256, so `n` remains inside the buffer and `sizeof line - n` does not
            // wrap.
            char line[256];
            int n = std::snprintf(line, sizeof line, "%s mode %d (", op, int(mode));
            for (uint64_t in : inputs)
                n += std::snprintf(line + n, sizeof line - n, " %llx", static_cast<unsigned long long>(in));
            std::snprintf(line + n, sizeof line - n, " ): ours %llx/%02x host %llx/%02x\n",
                          static_cast<unsigned long long>(ours), our_flags,
                          static_cast<unsigned long long>(host.bits), host.flags);
            first += line;
        }
    }
};

// Maps a format to its operations on both sides so that CompareArithmetic can be written once.
// Float32 and Float64 are the two formats provided for.
template <class T> struct Ops;
template <> struct Ops<Float32> {
    using Binary = Float32 (*)(Float32, Float32, sf::Status&);
    // Position matters: kOurs, kHost and kBinaryNames are indexed by the same `op`, so an
    // operation has to be added or moved in all of them together.
    static constexpr Binary kOurs[] = {sf::F32Add, sf::F32Sub, sf::F32Mul, sf::F32Div};
    static constexpr uint64_t (*kHost[])(uint64_t, uint64_t) = {HostAddS, HostSubS, HostMulS, HostDivS};
    static constexpr auto kSqrt = sf::F32Sqrt;
    static constexpr auto kHostSqrt = HostSqrtS;
    static constexpr auto kFma = sf::F32MulAdd;
    static constexpr auto kHostFma = HostFmaS;
    static constexpr auto kCompare = sf::F32Compare;
    static constexpr auto kHostCompare = HostCompare<false>;
};
template <> struct Ops<Float64> {
    using Binary = Float64 (*)(Float64, Float64, sf::Status&);
    static constexpr Binary kOurs[] = {sf::F64Add, sf::F64Sub, sf::F64Mul, sf::F64Div};
    static constexpr uint64_t (*kHost[])(uint64_t, uint64_t) = {HostAddD, HostSubD, HostMulD, HostDivD};
    static constexpr auto kSqrt = sf::F64Sqrt;
    static constexpr auto kHostSqrt = HostSqrtD;
    static constexpr auto kFma = sf::F64MulAdd;
    static constexpr auto kHostFma = HostFmaD;
    static constexpr auto kCompare = sf::F64Compare;
    // The comparison is a template because the two formats need different instructions; the format
    // is fixed here and only the signalling choice is left for run time.
    static constexpr auto kHostCompare = HostCompare<true>;
};

constexpr const char* kBinaryNames[] = {"add", "sub", "mul", "div"};

template <class T>
void CompareArithmetic(const std::vector<T>& a, const std::vector<T>& b, const std::vector<T>& c,
                       Mismatches* m) {
    using O = Ops<T>;
    // The FMA instructions are not part of baseline x86-64 and would fault on a host without them.
    // There the fused cases are skipped and the rest still runs.
    const bool fma = __builtin_cpu_supports("fma");
    for (sf::RoundingMode mode : kModes) {
        for (size_t i = 0; i < a.size(); ++i) {
            for (int op = 0; op < 4; ++op) {
                // A new status for each operation, so the flags compared belong to this operation
                // alone. Ours finishes before OnHost is entered, so it does not run under the
                // altered host mode.
                sf::Status st{mode, 0};
                const T ours = O::kOurs[op](a[i], b[i], st);
                m->Check(kBinaryNames[op], mode, {a[i], b[i]}, ours, st.flags,
                         OnHost(mode, [&] { return O::kHost[op](a[i], b[i]); }));
            }
            // The root takes only a[i], so an operand that recurs in `a`, as the specials do, is
            // simply checked again.
            sf::Status st{mode, 0};
            const T root = O::kSqrt(a[i], st);
            m->Check("sqrt", mode, {a[i]}, root, st.flags, OnHost(mode, [&] { return O::kHostSqrt(a[i]); }));
            for (bool negate : {false, true}) {
                if (!fma)
                    break;
                sf::Status fst{mode, 0};
                const T ours = O::kFma(a[i], b[i], c[i], negate, fst);
                m->Check(negate ? "fnma" : "fma", mode, {a[i], b[i], c[i]}, ours, fst.flags,
                         OnHost(mode, [&] { return O::kHostFma(a[i], b[i], c[i], negate); }));
            }
            for (bool signalling : {false, true}) {
                sf::Status cst{mode, 0};
                // The enumerator's number is compared with HostCompare's 0 to 3, so the values of
                // sf::Relation must keep that order.
                const uint64_t ours = uint64_t(O::kCompare(a[i], b[i], signalling, cst));
                m->Check(signalling ? "comi" : "ucomi", mode, {a[i], b[i]}, ours, cst.flags,
                         OnHost(mode, [&] { return O::kHostCompare(a[i], b[i], signalling); }));
            }
        }
    }
}

// Builds three parallel vectors of equal length, the specials first and `count` random triples
// after them, and compares every operation on them.
template <class T> void Sweep(uint32_t seed, size_t count, Mismatches* m) {
    std::vector<T> a, b, c;
    const std::vector<T> specials = Specials<T>();
    // Every pair of specials, with a third special cycling through the addends.
    for (size_t i = 0; i < specials.size(); ++i) {
        for (size_t j = 0; j < specials.size(); ++j) {
            a.push_back(specials[i]);
            b.push_back(specials[j]);
            // For a fixed i, j runs through all indices, so each special serves as the addend
            // exactly once per i. The i * 7 shifts the starting point: with 40 specials, i = 1 and
            // j = 0 takes addend 7.
            c.push_back(specials[(i * 7 + j) % specials.size()]);
        }
    }
    Operands<T> operands(seed);
    for (size_t i = 0; i < count; ++i) {
        // The inner call gives `a` a varied partner; with a constant partner of 0, its case 2
        // would only reach the lowest exponents.
        a.push_back(operands.Next(operands.Next(0)));
        b.push_back(operands.Next(a.back()));
        // An addend near the product's size shows the single rounding of a fused multiply-add.
        const int ea = int((a.back() >> Operands<T>::kFraction) & Operands<T>::kExpMax);
        const int eb = int((b.back() >> Operands<T>::kFraction) & Operands<T>::kExpMax);
        // 127 for binary32, 1023 for binary64.
        const int bias = Operands<T>::kExpMax >> 1;
        // The sum of two biased exponents carries the bias twice, so one is taken off: for 1.0f
        // times 2.0f, 127 + 128 - 127 = 128, the field of 2.0f. The clamp keeps the field finite
        // when the product would overflow or underflow. The fraction can stay zero because Next
        // reads only the exponent.
        const T near = T(std::clamp(ea + eb - bias, 0, Operands<T>::kExpMax - 1)) << Operands<T>::kFraction;
        c.push_back(operands.Next(near));
    }
    CompareArithmetic(a, b, c, m);
}

TEST(SoftFloatHost, Binary32AgreesWithTheHost) {
    Mismatches m;
    // The 40 specials give 1600 pairs, so there are 26600 triples. With FMA each triple takes nine
    // checks in each of four modes, 957600 cases in all; without FMA it is seven checks.
    Sweep<Float32>(1, 25000, &m);
    EXPECT_EQ(m.failures, 0u) << m.first;
    std::printf("binary32 arithmetic: %llu cases\n", static_cast<unsigned long long>(m.cases));
}

TEST(SoftFloatHost, Binary64AgreesWithTheHost) {
    Mismatches m;
    Sweep<Float64>(2, 25000, &m);
    EXPECT_EQ(m.failures, 0u) << m.first;
    std::printf("binary64 arithmetic: %llu cases\n", static_cast<unsigned long long>(m.cases));
}

// Conversions between the formats and to and from integers; the host's unsigned forms are the
// AVX-512 ones, used when the host has them.
#define KESTRO_HOST_TO_INT(name, insn, source, result)                                                       \
    uint64_t name(uint64_t a) {                                                                              \
        const source x = As##source(a);                                                                      \
        result r;                                                                                            \
        asm volatile(insn " %1, %0" : "=r"(r) : "x"(x) : "memory");                                          \
        return r;                                                                                            \
    }
// The register chosen for `r` follows its type and decides the integer width, so the same mnemonic
// serves the 32-bit and the 64-bit form. The result type is unsigned so that a 32-bit -1 returns
// as 0xFFFFFFFF and not sign-extended. The names ending in T truncate whatever the rounding mode;
// the others follow it.
KESTRO_HOST_TO_INT(HostS2I32, "cvtss2si", Float, uint32_t)
KESTRO_HOST_TO_INT(HostS2I32T, "cvttss2si", Float, uint32_t)
KESTRO_HOST_TO_INT(HostS2I64, "cvtss2si", Float, uint64_t)
KESTRO_HOST_TO_INT(HostS2I64T, "cvttss2si", Float, uint64_t)
KESTRO_HOST_TO_INT(HostS2U32, "vcvtss2usi", Float, uint32_t)
KESTRO_HOST_TO_INT(HostS2U32T, "vcvttss2usi", Float, uint32_t)
KESTRO_HOST_TO_INT(HostS2U64, "vcvtss2usi", Float, uint64_t)
KESTRO_HOST_TO_INT(HostS2U64T, "vcvttss2usi", Float, uint64_t)
KESTRO_HOST_TO_INT(HostD2I32, "cvtsd2si", Double, uint32_t)
KESTRO_HOST_TO_INT(HostD2I32T, "cvttsd2si", Double, uint32_t)
KESTRO_HOST_TO_INT(HostD2I64, "cvtsd2si", Double, uint64_t)
KESTRO_HOST_TO_INT(HostD2I64T, "cvttsd2si", Double, uint64_t)
KESTRO_HOST_TO_INT(HostD2U32, "vcvtsd2usi", Double, uint32_t)
KESTRO_HOST_TO_INT(HostD2U32T, "vcvttsd2usi", Double, uint32_t)
KESTRO_HOST_TO_INT(HostD2U64, "vcvtsd2usi", Double, uint64_t)
KESTRO_HOST_TO_INT(HostD2U64T, "vcvttsd2usi", Double, uint64_t)
#undef KESTRO_HOST_TO_INT

#define KESTRO_HOST_FROM_INT(name, insn, source, result, operands)                                           \
    uint64_t name(uint64_t a) {                                                                              \
        const source x = source(a);                                                                          \
        result r = 0;                                                                                        \
        asm volatile(insn operands : "+x"(r) : "r"(x) : "memory");                                           \
        return Bits(r);                                                                                      \
    }
KESTRO_HOST_FROM_INT(HostI32S, "cvtsi2ssl", uint32_t, float, " %1, %0")
KESTRO_HOST_FROM_INT(HostI64S, "cvtsi2ssq", uint64_t, float, " %1, %0")
KESTRO_HOST_FROM_INT(HostU32S, "vcvtusi2ssl", uint32_t, float, " %1, %0, %0")
KESTRO_HOST_FROM_INT(HostU64S, "vcvtusi2ssq", uint64_t, float, " %1, %0, %0")
KESTRO_HOST_FROM_INT(HostI32D, "cvtsi2sdl", uint32_t, double, " %1, %0")
KESTRO_HOST_FROM_INT(HostI64D, "cvtsi2sdq", uint64_t, double, " %1, %0")
KESTRO_HOST_FROM_INT(HostU32D, "vcvtusi2sdl", uint32_t, double, " %1, %0, %0")
KESTRO_HOST_FROM_INT(HostU64D, "vcvtusi2sdq", uint64_t, double, " %1, %0, %0")
#undef KESTRO_HOST_FROM_INT

// Indexed [double][64-bit][unsigned][truncating].
constexpr uint64_t (*kHostToInt[2][2][2][2])(uint64_t) = {
    {{{HostS2I32, HostS2I32T}, {HostS2U32, HostS2U32T}}, {{HostS2I64, HostS2I64T}, {HostS2U64, HostS2U64T}}},
    {{{HostD2I32, HostD2I32T}, {HostD2U32, HostD2U32T}}, {{HostD2I64, HostD2I64T}, {HostD2U64, HostD2U64T}}}};
// Indexed [double][64-bit][unsigned].
constexpr uint64_t (*kHostFromInt[2][2][2])(uint64_t) = {{{HostI32S, HostU32S}, {HostI64S, HostU64S}},
                                                         {{HostI32D, HostU32D}, {HostI64D, HostU64D}}};

// `is_signed` is inverted because index 1 of that dimension holds the unsigned forms. Callers must
// ask for those only on a host with AVX-512.
uint64_t HostToInt(uint64_t a, bool is_double, int width, bool is_signed, bool truncate) {
    return kHostToInt[is_double][width == 64][!is_signed][truncate](a);
}

// The chosen function cuts the integer to its width first: with width 32, 0xFFFFFFFFFF000000
// becomes 0xFF000000, which the signed form reads as -2^24.
uint64_t HostFromInt(uint64_t a, bool to_double, int width, bool is_signed) {
    return kHostFromInt[to_double][width == 64][!is_signed](a);
}

struct IntegerConversion {
    // The format on the floating side, whichever direction is being converted.
    bool is_double;
    // Must be 32 or 64. Our side tests for 32 and the host side for 64, so another value would
    // send the two to different widths.
    int width;
    bool is_signed;
};

// The rounding mode is passed apart from the status, so the truncating form can be requested while
// `st` keeps the current mode, just as the host's truncating instructions ignore its mode.
uint64_t OurToInt(uint64_t a, IntegerConversion k, sf::RoundingMode mode, sf::Status& st) {
    if (k.is_double) {
        if (k.width == 32)
            return k.is_signed ? sf::F64ToI32(a, mode, st) : sf::F64ToU32(a, mode, st);
        return k.is_signed ? sf::F64ToI64(a, mode, st) : sf::F64ToU64(a, mode, st);
    }
    if (k.width == 32)
        return k.is_signed ? sf::F32ToI32(uint32_t(a), mode, st) : sf::F32ToU32(uint32_t(a), mode, st);
    return k.is_signed ? sf::F32ToI64(uint32_t(a), mode, st) : sf::F32ToU64(uint32_t(a), mode, st);
}

// Here the mode comes from `st`. The casts keep the low `width` bits and reinterpret them as
// signed where needed, matching what the host functions do with the same 64-bit input.
uint64_t OurFromInt(uint64_t a, IntegerConversion k, sf::Status& st) {
    if (k.is_double) {
        if (k.width == 32)
            return k.is_signed ? sf::I32ToF64(int32_t(a), st) : sf::U32ToF64(uint32_t(a), st);
        return k.is_signed ? sf::I64ToF64(int64_t(a), st) : sf::U64ToF64(a, st);
    }
    if (k.width == 32)
        return k.is_signed ? sf::I32ToF32(int32_t(a), st) : sf::U32ToF32(uint32_t(a), st);
    return k.is_signed ? sf::I64ToF32(int64_t(a), st) : sf::U64ToF32(a, st);
}

TEST(SoftFloatHost, ConversionsAgreeWithTheHost) {
    const bool unsigned_forms = __builtin_cpu_supports("avx512f");
    Mismatches m;
    std::vector<Float32> singles = Specials<Float32>();
    std::vector<Float64> doubles = Specials<Float64>();
    Operands<Float32> s(3);
    Operands<Float64> d(4);
    for (int i = 0; i < 12000; ++i) {
        // Partners run from 2^-1 to 2^62, around the limits of the integer types. A negative
        // factor is converted to unsigned and wraps, and the addition wraps back to the intended
        // lower exponent.
        singles.push_back(s.Next(0x4F000000 + (i % 64 - 32) * 0x00800000u));
        // The same for binary64, with partners from 2^-33 to 2^94.
        doubles.push_back(d.Next(0x41E0000000000000 + (i % 128 - 64) * 0x0010000000000000ull));
    }
    // Besides the type limits, these include halfway values: 0x1000001 is 2^24 + 1, midway between
    // the singles 2^24 and 2^24 + 2, and to nearest goes down to the even one, while 0x1000003
    // goes up to 2^24 + 4. 0x20000000000001 is 2^53 + 1, the same kind of tie for binary64.
    std::vector<uint64_t> integers = {0,
                                      1,
                                      0x7FFFFFFF,
                                      0x80000000,
                                      0xFFFFFFFF,
                                      0x1000001,
                                      0x1000003,
                                      0x20000000000001,
                                      0x7FFFFFFFFFFFFFFF,
                                      0x8000000000000000,
                                      0xFFFFFFFFFFFFFFFF,
                                      0xFFFFFFFFFF000000};
    std::mt19937_64 random(5);
    // Shifting by 0 to 63 places spreads the values over all bit lengths; unshifted draws would
    // nearly all be close to 2^64.
    for (int i = 0; i < 12000; ++i)
        integers.push_back(random() >> (random() % 64));

    // Eight kinds when the host has the unsigned forms, otherwise the four signed ones.
    std::vector<IntegerConversion> kinds;
    for (bool is_double : {false, true})
        for (int width : {32, 64})
            for (bool is_signed : {true, false})
                if (is_signed || unsigned_forms)
                    kinds.push_back({is_double, width, is_signed});

    for (size_t mode_index = 0; mode_index < 4; ++mode_index) {
        const sf::RoundingMode mode = kModes[mode_index];
        for (IntegerConversion k : kinds) {
            auto to_int = [&](uint64_t a) {
                for (bool truncate : {false, true}) {
                    sf::Status st{mode, 0};
                    // The truncating form rounds toward zero on our side, while the host still
                    // runs in `mode`. This also checks that the truncating result does not vary
                    // with the current mode.
                    const uint64_t ours = OurToInt(a, k, truncate ? sf::kRoundTowardZero : mode, st);
                    m.Check(truncate ? "to int, truncating" : "to int", mode, {a, uint64_t(k.width)}, ours,
                            st.flags, OnHost(mode, [&] {
                                return HostToInt(a, k.is_double, k.width, k.is_signed, truncate);
                            }));
                }
            };
            if (k.is_double)
                for (Float64 a : doubles)
                    to_int(a);
            else
                for (Float32 a : singles)
                    to_int(a);
            // The integer list does not depend on the source format, so it is run for each kind,
            // with `is_double` now naming the destination.
            for (uint64_t a : integers) {
                sf::Status st{mode, 0};
                const uint64_t ours = OurFromInt(a, k, st);
                m.Check("from int", mode, {a, uint64_t(k.width)}, ours, st.flags,
                        OnHost(mode, [&] { return HostFromInt(a, k.is_double, k.width, k.is_signed); }));
            }
        }
        // Conversions between formats have no integer kind, so they stand outside that loop and
        // run once per mode. Widening is exact, yet it is repeated in each mode to show that the
        // mode has no effect.
        for (Float32 a : singles) {
            sf::Status st{mode, 0};
            const uint64_t ours = sf::F32ToF64(a, st);
            m.Check("to binary64", mode, {a}, ours, st.flags, OnHost(mode, [&] { return HostS2D(a); }));
        }
        for (Float64 a : doubles) {
            sf::Status st{mode, 0};
            const uint64_t ours = sf::F64ToF32(a, st);
            m.Check("to binary32", mode, {a}, ours, st.flags, OnHost(mode, [&] { return HostD2S(a); }));
        }
    }
    EXPECT_EQ(m.failures, 0u) << m.first;
    std::printf("conversions: %llu cases\n", static_cast<unsigned long long>(m.cases));
}

// ---- named edge cases, each checked against the host as well where it can compute it ----

struct Case {
    const char* name;
    sf::RoundingMode mode;
    // Operands and result are binary32 bit patterns, so zeros of either sign and NaN payloads can
    // be stated exactly.
    uint32_t a, b;
    uint32_t result;
    // The complete set expected; a further flag fails the case just as a missing one does.
    uint8_t flags;
};

// The ulp of 1.0 is 2^-23, so adding 0x33800000 (2^-24) is a tie: 0x3F800000 is even and stays,
// 0x3F800001 is odd and moves up to 0x3F800002. At the largest finite value the ulp is 2^104.
// Adding 0x73000000 (2^103) is again a tie on an odd significand, so it rounds away to 2^128 and
// becomes infinity.
constexpr Case kSingleAdds[] = {
    {"tie to even stays", sf::kRoundNearestEven, 0x3F800000, 0x33800000, 0x3F800000, sf::kFlagInexact},
    {"tie to even rounds up", sf::kRoundNearestEven, 0x3F800001, 0x33800000, 0x3F800002, sf::kFlagInexact},
    {"just above half", sf::kRoundNearestEven, 0x3F800000, 0x33800001, 0x3F800001, sf::kFlagInexact},
    {"toward zero truncates", sf::kRoundTowardZero, 0x3F800000, 0x33FFFFFF, 0x3F800000, sf::kFlagInexact},
    {"upward", sf::kRoundUp, 0x3F800000, 0x00000001, 0x3F800001, sf::kFlagInexact},
    {"downward of a negative sum", sf::kRoundDown, 0xBF800000, 0x80000001, 0xBF800001, sf::kFlagInexact},
    {"max plus half an ulp overflows", sf::kRoundNearestEven, 0x7F7FFFFF, 0x73000000, 0x7F800000,
     sf::kFlagOverflow | sf::kFlagInexact},
    {"max plus just under half an ulp", sf::kRoundNearestEven, 0x7F7FFFFF, 0x72FFFFFF, 0x7F7FFFFF,
     sf::kFlagInexact},
    {"overflow toward zero keeps max", sf::kRoundTowardZero, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF,
     sf::kFlagOverflow | sf::kFlagInexact},
    {"exact cancellation is +0", sf::kRoundNearestEven, 0x3F800000, 0xBF800000, 0x00000000, 0},
    {"exact cancellation downward is -0", sf::kRoundDown, 0x3F800000, 0xBF800000, 0x80000000, 0},
    {"-0 + -0", sf::kRoundNearestEven, 0x80000000, 0x80000000, 0x80000000, 0},
    {"subnormals add exactly", sf::kRoundNearestEven, 0x00000001, 0x007FFFFF, 0x00800000, 0},
    {"inf - inf is the default NaN", sf::kRoundNearestEven, 0x7F800000, 0xFF800000, 0xFFC00000,
     sf::kFlagInvalid},
    {"first NaN wins", sf::kRoundNearestEven, 0x7FC00001, 0x7FC00002, 0x7FC00001, 0},
    {"a signalling NaN is quieted", sf::kRoundNearestEven, 0x3F800000, 0x7F800001, 0x7FC00001,
     sf::kFlagInvalid},
    {"quiet first over signalling second", sf::kRoundNearestEven, 0xFFC00003, 0x7F800001, 0xFFC00003,
     sf::kFlagInvalid},
};

// Tininess is judged after rounding to 24 bits with an unbounded exponent. 0x3F800001 times
// 0x007FFFFF is (1 - 2^-46) * 2^-126, which rounds to 2^-126 and so is only inexact. 0x00FFFFFF
// times one half is (1 - 2^-24) * 2^-126, which fits in 24 bits and stays below 2^-126. It
// underflows, although the delivered result is the same 0x00800000.
constexpr Case kSingleProducts[] = {
    {"rounding up to the smallest normal is not tiny", sf::kRoundNearestEven, 0x3F800001, 0x007FFFFF,
     0x00800000, sf::kFlagInexact},
    {"below the smallest normal after rounding is tiny", sf::kRoundNearestEven, 0x00FFFFFF, 0x3F000000,
     0x00800000, sf::kFlagUnderflow | sf::kFlagInexact},
    {"tiny and inexact underflows", sf::kRoundNearestEven, 0x00800001, 0x3F000000, 0x00400000,
     sf::kFlagUnderflow | sf::kFlagInexact},
    {"tiny but exact does not underflow", sf::kRoundNearestEven, 0x00800000, 0x3F000000, 0x00400000, 0},
    {"rounds to zero", sf::kRoundNearestEven, 0x00000001, 0x3F000000, 0x00000000,
     sf::kFlagUnderflow | sf::kFlagInexact},
    {"rounds up to the smallest subnormal", sf::kRoundUp, 0x00000001, 0x3F000000, 0x00000001,
     sf::kFlagUnderflow | sf::kFlagInexact},
    {"inf times zero", sf::kRoundNearestEven, 0x7F800000, 0x80000000, 0xFFC00000, sf::kFlagInvalid},
    {"sign of a zero product", sf::kRoundNearestEven, 0x80000000, 0x3F800000, 0x80000000, 0},
    {"overflow downward of a positive product", sf::kRoundDown, 0x7F000000, 0x40000000, 0x7F7FFFFF,
     sf::kFlagOverflow | sf::kFlagInexact},
};

// Checks our result and the host's against the table separately, so a wrong table entry shows up
// as a host failure instead of being blamed on our code.
void CheckCases(const Case* cases, size_t n, Float32 (*ours)(Float32, Float32, sf::Status&),
                uint64_t (*host)(uint64_t, uint64_t)) {
    for (size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        sf::Status st{c.mode, 0};
        EXPECT_EQ(ours(c.a, c.b, st), c.result) << c.name;
        EXPECT_EQ(st.flags, c.flags) << c.name;
        const HostResult h = OnHost(c.mode, [&] { return host(c.a, c.b); });
        EXPECT_EQ(h.bits, c.result) << c.name << " (host)";
        EXPECT_EQ(h.flags, c.flags) << c.name << " (host)";
    }
}

TEST(SoftFloat, AdditionEdgeCases) {
    CheckCases(kSingleAdds, std::size(kSingleAdds), sf::F32Add, HostAddS);
}

TEST(SoftFloat, MultiplicationEdgeCases) {
    CheckCases(kSingleProducts, std::size(kSingleProducts), sf::F32Mul, HostMulS);
}

TEST(SoftFloat, DivisionAndSquareRoot) {
    sf::Status st;
    EXPECT_EQ(sf::F32Div(0x3F800000, 0x00000000, st), 0x7F800000u);
    EXPECT_EQ(st.flags, sf::kFlagDivideByZero);
    // The status is reset so that the divide-by-zero just raised cannot appear in the next check.
    st = {};
    // Zero over zero is invalid, not a division by zero, and gives the default NaN, whose sign bit
    // is set.
    EXPECT_EQ(sf::F64Div(0, 0x8000000000000000, st), 0xFFF8000000000000u);
    EXPECT_EQ(st.flags, sf::kFlagInvalid);
    st = {};
    EXPECT_EQ(sf::F32Sqrt(0x80000000, st), 0x80000000u) << "the root of -0 is -0";
    // This root and the one before share a status and must both leave it empty, so the invalid
    // flag below can only come from the root of -1.
    EXPECT_EQ(sf::F32Sqrt(0x40800000, st), 0x40000000u);
    EXPECT_EQ(st.flags, 0);
    EXPECT_EQ(sf::F32Sqrt(0xBF800000, st), 0xFFC00000u);
    EXPECT_EQ(st.flags, sf::kFlagInvalid);
    st = {};
    // The operand is 2^-1074. Its exponent is even, so the root 2^-537 is exact; the field is 1023
    // - 537 = 486, or 0x1E6.
    EXPECT_EQ(sf::F64Sqrt(0x0000000000000001, st), 0x1E60000000000000u) << "root of the smallest subnormal";
    EXPECT_EQ(st.flags, 0);
}

struct FmaCase {
    const char* name;
    sf::RoundingMode mode;
    uint32_t a, b, c;
    // When set, the operation is c - a * b.
    bool negate;
    uint32_t result;
    uint8_t flags;
};

// Where one rounding shows: a separate multiply and add would give a different result.
constexpr FmaCase kFmaCases[] = {
    {"exact residue of 1/3 * 3 - 1", sf::kRoundNearestEven, 0x3EAAAAAB, 0x40400000, 0x3F800000, true,
     0xB3000000, 0},
    {"no intermediate overflow", sf::kRoundNearestEven, 0x7F7FFFFF, 0x40000000, 0xFF7FFFFF, false, 0x7F7FFFFF,
     0},
    {"a tie a separate rounding breaks", sf::kRoundNearestEven, 0x3F800001, 0x3F800001, 0x33800000, false,
     0x3F800003, sf::kFlagInexact},
    {"cancellation to an exact zero is +0", sf::kRoundNearestEven, 0x3F800000, 0x3F800000, 0xBF800000, false,
     0, 0},
    {"cancellation downward is -0", sf::kRoundDown, 0x3F800000, 0x3F800000, 0xBF800000, false, 0x80000000, 0},
    {"inf * 0 + quiet NaN returns the NaN and signals nothing", sf::kRoundNearestEven, 0x7F800000, 0x00000000,
     0x7FC00005, false, 0x7FC00005, 0},
    {"inf product minus inf", sf::kRoundNearestEven, 0x7F800000, 0x3F800000, 0x7F800000, true, 0xFFC00000,
     sf::kFlagInvalid},
    {"subnormal product with a subnormal addend", sf::kRoundNearestEven, 0x00000003, 0x3F000000, 0x00000001,
     false, 0x00000002, sf::kFlagUnderflow | sf::kFlagInexact},
};

TEST(SoftFloat, FusedMultiplyAddRoundsOnce) {
    const bool host = __builtin_cpu_supports("fma");
    // In the first case 0x3EAAAAAB times 3 is exactly 1 + 2^-25, so the fused result is -2^-25,
    // where a separate multiply would round to 1 and leave 0. In the third, the exact square is 1
    // + 2^-22 + 2^-46; its last term lifts the sum just above the halfway point, giving 0x3F800003
    // instead of 0x3F800002.
    for (const FmaCase& c : kFmaCases) {
        sf::Status st{c.mode, 0};
        EXPECT_EQ(sf::F32MulAdd(c.a, c.b, c.c, c.negate, st), c.result) << c.name;
        EXPECT_EQ(st.flags, c.flags) << c.name;
        if (host) {
            // Skipped without FMA, where the table alone decides.
            const HostResult h = OnHost(c.mode, [&] { return HostFmaS(c.a, c.b, c.c, c.negate); });
            EXPECT_EQ(h.bits, c.result) << c.name << " (host)";
            EXPECT_EQ(h.flags, c.flags) << c.name << " (host)";
        }
    }
}

TEST(SoftFloat, ComparisonsSignalAsAsked) {
    sf::Status st;
    EXPECT_EQ(sf::F32Compare(0x7FC00000, 0x3F800000, false, st), sf::Relation::kUnordered);
    EXPECT_EQ(st.flags, 0) << "a quiet comparison of a quiet NaN";
    // The same operands and status as before; only the signalling argument differs, so the flag is
    // due to it.
    EXPECT_EQ(sf::F32Compare(0x7FC00000, 0x3F800000, true, st), sf::Relation::kUnordered);
    EXPECT_EQ(st.flags, sf::kFlagInvalid);
    st = {};
    EXPECT_EQ(sf::F32Compare(0x7F800001, 0x3F800000, false, st), sf::Relation::kUnordered);
    EXPECT_EQ(st.flags, sf::kFlagInvalid) << "a signalling NaN signals in any comparison";
    st = {};
    EXPECT_EQ(sf::F64Compare(0x8000000000000000, 0, true, st), sf::Relation::kEqual);
    // Among negative numbers the larger bit pattern is the smaller value, so a plain integer
    // comparison of the patterns would get this and the next case wrong.
    EXPECT_EQ(sf::F64Compare(0xBFF0000000000000, 0x8000000000000001, false, st), sf::Relation::kLess);
    EXPECT_EQ(sf::F64Compare(0xFFF0000000000000, 0xFFEFFFFFFFFFFFFF, false, st), sf::Relation::kLess);
    EXPECT_EQ(st.flags, 0);
}

TEST(SoftFloat, ConversionsAtTheLimits) {
    struct Row {
        const char* name;
        uint64_t value;
        // An out-of-range or NaN input gives 0x80000000 for the signed conversion and 0xFFFFFFFF
        // for the unsigned one, with invalid as the only flag. 0x80000000 is also the valid result
        // for -2^31, so the flags are needed to tell the two apart.
        uint32_t expected;
        uint8_t flags;
        bool is_signed;
        sf::RoundingMode mode;
    };
    // The range applies to the rounded value, not to the input. Near 2^31 the ulp is 2^-21, so
    // 0xC1E0000000100000 is -2^31 - 1/2: it ties to the even -2^31 and is merely inexact, while
    // 0xC1E0000000200000 is -2^31 - 1 and invalid. In the same way -0.5 rounds to 0 and is
    // accepted as unsigned.
    const Row rows[] = {
        {"largest int32", 0x41DFFFFFFFC00000, 0x7FFFFFFF, 0, true, sf::kRoundNearestEven},
        {"2^31 is out of range", 0x41E0000000000000, 0x80000000, sf::kFlagInvalid, true,
         sf::kRoundNearestEven},
        {"just below -2^31 - 1/2 truncates to the minimum", 0xC1E00000001FFFFF, 0x80000000, sf::kFlagInexact,
         true, sf::kRoundTowardZero},
        {"-2^31 - 1/2 rounds to the even minimum", 0xC1E0000000100000, 0x80000000, sf::kFlagInexact, true,
         sf::kRoundNearestEven},
        {"-2^31 - 1 is out of range", 0xC1E0000000200000, 0x80000000, sf::kFlagInvalid, true,
         sf::kRoundNearestEven},
        {"NaN", 0x7FF8000000000000, 0x80000000, sf::kFlagInvalid, true, sf::kRoundTowardZero},
        {"largest uint32", 0x41EFFFFFFFE00000, 0xFFFFFFFF, 0, false, sf::kRoundNearestEven},
        {"2^32 is out of range", 0x41F0000000000000, 0xFFFFFFFF, sf::kFlagInvalid, false,
         sf::kRoundNearestEven},
        {"-0.5 to unsigned is 0", 0xBFE0000000000000, 0, sf::kFlagInexact, false, sf::kRoundNearestEven},
        {"-1 to unsigned is out of range", 0xBFF0000000000000, 0xFFFFFFFF, sf::kFlagInvalid, false,
         sf::kRoundNearestEven},
        {"2.5 to nearest even", 0x4004000000000000, 2, sf::kFlagInexact, true, sf::kRoundNearestEven},
        {"2.5 upward", 0x4004000000000000, 3, sf::kFlagInexact, true, sf::kRoundUp},
        {"-2.5 downward", 0xC004000000000000, 0xFFFFFFFD, sf::kFlagInexact, true, sf::kRoundDown},
    };
    for (const Row& r : rows) {
        // The row's mode goes in as an argument, so the status is left at its defaults and only
        // collects flags.
        sf::Status st;
        const uint32_t got =
            r.is_signed ? sf::F64ToI32(r.value, r.mode, st) : sf::F64ToU32(r.value, r.mode, st);
        EXPECT_EQ(got, r.expected) << r.name;
        EXPECT_EQ(st.flags, r.flags) << r.name;
    }
    sf::Status st;
    // 2^64 - 1 needs 64 significant bits; the nearest single is 2^64 itself, one above the largest
    // uint64.
    EXPECT_EQ(sf::U64ToF32(0xFFFFFFFFFFFFFFFF, st), 0x5F800000u);
    EXPECT_EQ(sf::I64ToF64(INT64_MIN, st), 0xC3E0000000000000u);
    EXPECT_EQ(sf::F64ToF32(0x36A0000000000000, st), 0x00000001u) << "2^-149 stays the smallest subnormal";
    // The only payload bit set is the lowest of 52, below the 23 that binary32 keeps. Setting the
    // quiet bit is what keeps the result a NaN, since a zero fraction would read as infinity.
    EXPECT_EQ(sf::F64ToF32(0x7FF0000000000001, st), 0x7FC00000u) << "payload below the kept bits is dropped";
    EXPECT_EQ(sf::F32ToF64(0x00000001, st), 0x36A0000000000000u) << "a subnormal becomes normal";
}

} // namespace

} // namespace soft_float_test
