/*
 * Checks fixed-width 128-bit and 256-bit signed integers against independent arithmetic. The
 * 128-bit type is compared with the compiler's own __int128, and the 256-bit type with a simple
 * reference built from four 64-bit limbs. Values cross between the two sides only through their
 * 32-bit words, least significant first, so a conversion does not rely on the arithmetic under
 * test. Lists of edge values and seeded pseudo-random ones are combined pair by pair, and
 * hand-worked cases cover construction, field extraction, products and changes of width.
 */
#include "util/WideInt.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace wide_int_test {
namespace {

using kestro::util::Int128;
using kestro::util::Int256;
using u128 = unsigned __int128;
using s128 = __int128;

constexpr u128 Make(uint64_t hi, uint64_t lo) {
    // The cast comes first because shifting a 64-bit value by 64 is undefined. The shift binds
    // tighter than the bitwise or, so lo fills the empty lower half.
    return static_cast<u128>(hi) << 64 | lo;
}

u128 ToHost(const Int128& x) {
    u128 v = 0;
    // Counts 3, 2, 1, 0: the test sees the old value and the body the decremented one, which lets
    // an unsigned index stop after 0. Starting at the top word, each pass moves the earlier words
    // up by 32 bits.
    for (unsigned i = 4; i-- > 0;) {
        v = v << 32 | x.Word(i);
    }
    return v;
}

Int128 FromHost(u128 v) {
    Int128::Words words{};
    for (unsigned i = 0; i < 4; ++i) {
        // The cast keeps the low 32 bits, so word i receives bits 32*i to 32*i+31.
        words[i] = static_cast<uint32_t>(v >> (32 * i));
    }
    return Int128::FromWords(words);
}

// Edge values of 128-bit arithmetic followed by pseudo-random ones.
std::vector<u128> Values128() {
    std::vector<u128> values = {
        0,
        1,
        2,
        ~u128{0},                                     // -1
        Make(0, 0xFFFFFFFF),                          // carry out of word 0
        Make(0, ~uint64_t{0}),                        // carry out of the low half
        Make(1, 0),                                   // 2^64
        Make(0, 0x8000000000000000),                  // 2^63
        Make(0x8000000000000000, 0),                  // the most negative value
        Make(0x7FFFFFFFFFFFFFFF, ~uint64_t{0}),       // the most positive value
        Make(0xFFFFFFFFFFFFFFFF, 0x8000000000000000), // INT64_MIN sign-extended
        Make(0x00000000FFFFFFFF, 0xFFFFFFFF00000000),
    };
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(0x5EED);
    for (int i = 0; i < 40; ++i) {
        // Drawn in a statement of its own because the order in which function arguments are
        // evaluated is unspecified. Two draws inside one call could swap the halves between
        // compilers.
        const uint64_t hi = random();
        values.push_back(Make(hi, random()));
    }
    return values;
}

TEST(WideIntTest, ConstructionExtendsBySignednessOfTheSource) {
    struct Case {
        Int128 value;
        u128 expected;
    };
    // The same bits widen differently by source type: int32_t -1 becomes 128 ones, while uint32_t
    // 0xFFFFFFFF keeps zeros above bit 31.
    const Case cases[] = {
        {Int128(int32_t{-1}), ~u128{0}},
        {Int128(uint32_t{0xFFFFFFFF}), 0xFFFFFFFF},
        {Int128(int32_t{INT32_MIN}), static_cast<u128>(s128{INT32_MIN})},
        {Int128(int64_t{INT64_MIN}), Make(~uint64_t{0}, 0x8000000000000000)},
        {Int128(uint64_t{0x8000000000000000}), Make(0, 0x8000000000000000)},
        {Int128(int8_t{-128}), static_cast<u128>(s128{-128})},
        {Int128(uint8_t{0x80}), 0x80},
        {Int128(int16_t{-2}), static_cast<u128>(s128{-2})},
        {Int128(), 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ToHost(cases[i].value) == cases[i].expected);
    }
}

TEST(WideIntTest, WordsBitsAndFieldsOf128) {
    const u128 v = Make(0x8123456789ABCDEF, 0x0FEDCBA987654321);
    const Int128 x = FromHost(v);
    EXPECT_EQ(x.Low32(), 0x87654321u);
    EXPECT_EQ(x.Low64(), 0x0FEDCBA987654321u);
    EXPECT_EQ(x.ToInt64(), 0x0FEDCBA987654321);
    // ToInt64 reinterprets the low 64 bits, so 2^64 - 2, positive as a 128-bit value, reads as -2.
    EXPECT_EQ(FromHost(Make(0, 0xFFFFFFFFFFFFFFFE)).ToInt64(), -2);
    EXPECT_EQ(x.Word(3), 0x81234567u);
    // Above the top word the value reads as its sign.
    EXPECT_EQ(x.Word(4), 0xFFFFFFFFu);
    EXPECT_EQ(Int128(5).Word(9), 0u);
    for (unsigned n = 0; n < 128; ++n) {
        EXPECT_EQ(x.Bit(n), ((v >> n) & 1) != 0) << n;
    }
    // Bit 127 of x is set, so positions past the top read as 1; for the positive value below they
    // read as 0.
    EXPECT_TRUE(x.Bit(128));
    EXPECT_TRUE(x.Bit(5000));
    EXPECT_FALSE(Int128(1).Bit(200));

    struct Field {
        unsigned lsb;
        unsigned count;
        uint64_t expected;
    };
    const Field fields[] = {
        {0, 8, 0x21},
        {32, 8, 0x0FEDCBA9 & 0xFF},
        {60, 8, 0xF0}, // crosses the 64-bit boundary: bits 60-63 0x0, bits 64-67 0xF
        {64, 64, 0x8123456789ABCDEF},
        {120, 16, 0xFF81}, // above bit 127 the sign fills
        {0, 0, 0},
        {4, 64, 0xF0FEDCBA98765432},
    };
    // For lsb 4 and count 64 the field covers bits 4 to 67: the low half shifted right by 4 gives
    // 0x00FEDCBA98765432, and the lowest digit of the high half, 0xF, lands on top. A count of 0
    // yields 0.
    for (const Field& f : fields) {
        EXPECT_EQ(x.ExtractBits(f.lsb, f.count), f.expected) << f.lsb << "," << f.count;
    }
}

TEST(WideIntTest, ArithmeticAndLogicMatchHost128) {
    const std::vector<u128> values = Values128();
    for (u128 a : values) {
        const Int128 x = FromHost(a);
        // Host arithmetic is done unsigned because it wraps modulo 2^128, where signed overflow
        // would be undefined. The most negative value therefore has to negate to itself.
        ASSERT_TRUE(ToHost(-x) == static_cast<u128>(0) - a);
        ASSERT_TRUE(ToHost(~x) == ~a);
        ASSERT_EQ(x.IsNegative(), static_cast<s128>(a) < 0);
        ASSERT_EQ(x.IsZero(), a == 0);
        // With 12 edge values and 40 random ones this makes 2704 ordered pairs, each value paired
        // with itself included.
        for (u128 b : values) {
            const Int128 y = FromHost(b);
            // Printed as 64-bit halves, since standard streams have no output for 128-bit
            // integers.
            SCOPED_TRACE(testing::Message()
                         << std::hex << static_cast<uint64_t>(a >> 64) << ":" << static_cast<uint64_t>(a)
                         << " " << static_cast<uint64_t>(b >> 64) << ":" << static_cast<uint64_t>(b));
            ASSERT_TRUE(ToHost(x + y) == a + b);
            ASSERT_TRUE(ToHost(x - y) == a - b);
            ASSERT_TRUE(ToHost(x * y) == a * b);
            ASSERT_TRUE(ToHost(x & y) == (a & b));
            ASSERT_TRUE(ToHost(x | y) == (a | b));
            ASSERT_TRUE(ToHost(x ^ y) == (a ^ b));
            ASSERT_EQ(x == y, a == b);
            // Ordering is signed, hence the casts: all ones is -1 and must come before 0, although
            // it is the largest unsigned value.
            ASSERT_EQ(x < y, static_cast<s128>(a) < static_cast<s128>(b));
            ASSERT_EQ(x > y, static_cast<s128>(a) > static_cast<s128>(b));
            ASSERT_EQ(x <= y, static_cast<s128>(a) <= static_cast<s128>(b));
        }
    }
}

TEST(WideIntTest, ShiftsMatchHost128AndAreDefinedFromTheWidthUp) {
    // Amounts sit on both sides of the word boundaries and of the full width. Those from 128 up
    // would show a shift that merely masks its amount: 129 would act as 1 and 0xFFFFFFFF as 127.
    const unsigned amounts[] = {0,  1,  7,   31,  32,  33,  63,     64,        65,
                                95, 96, 127, 128, 129, 200, 0xFFFF, 0xFFFFFFFF};
    for (u128 a : Values128()) {
        const Int128 x = FromHost(a);
        const bool negative = static_cast<s128>(a) < 0;
        for (unsigned n : amounts) {
            SCOPED_TRACE(n);
            // Shifting a host integer by its width or more is undefined, so the results from 128
            // up are written out: zero, or all ones for an arithmetic right shift of a negative
            // value.
            const u128 left = n >= 128 ? 0 : a << n;
            const u128 logical = n >= 128 ? 0 : a >> n;
            const u128 arithmetic =
                n >= 128 ? (negative ? ~u128{0} : 0) : static_cast<u128>(static_cast<s128>(a) >> n);
            ASSERT_TRUE(ToHost(x << n) == left);
            ASSERT_TRUE(ToHost(x.ShiftRightLogical(n)) == logical);
            ASSERT_TRUE(ToHost(x >> n) == arithmetic);
            Int128 y = x;
            y <<= n;
            ASSERT_TRUE(ToHost(y) == left);
            // Restored from x, because the compound left shift above changed y in place.
            y = x;
            y >>= n;
            ASSERT_TRUE(ToHost(y) == arithmetic);
        }
    }
}

// Products of 64-bit, 32-bit and 16-bit operands in 128 bits: the full signed or unsigned product,
// its high word and its low word, against hand-derived values.
TEST(WideIntTest, MultiplyForms) {
    struct Case {
        const char* name;
        Int128 a;
        Int128 b;
        uint64_t expected_hi;
        uint64_t expected_lo;
    };
    // Expected halves follow from the exact product. For max*min, (2^63 - 1) * -2^63 is -2^126 +
    // 2^63, so the high half is 0xC000000000000000 and the low half 0x8000000000000000. In the
    // last case 2^128 lies just past the top bit and leaves zero.
    const Case cases[] = {
        {"signed min*min", Int128(INT64_MIN), Int128(INT64_MIN), 0x4000000000000000, 0},
        {"signed min*-1", Int128(INT64_MIN), Int128(-1), 0, 0x8000000000000000},
        {"signed max*min", Int128(INT64_MAX), Int128(INT64_MIN), 0xC000000000000000, 0x8000000000000000},
        {"signed -1*1", Int128(-1), Int128(1), ~uint64_t{0}, ~uint64_t{0}},
        {"unsigned max*max", Int128(~uint64_t{0}), Int128(~uint64_t{0}), 0xFFFFFFFFFFFFFFFE, 1},
        {"unsigned 2^63*2", Int128(uint64_t{1} << 63), Int128(2), 1, 0},
        {"32-bit signed min*min", Int128(INT32_MIN), Int128(INT32_MIN), 0, 0x4000000000000000},
        {"32-bit signed 0x10000^2", Int128(0x10000), Int128(0x10000), 0, 0x100000000},
        {"32-bit unsigned max*max", Int128(0xFFFFFFFFu), Int128(0xFFFFFFFFu), 0, 0xFFFFFFFE00000001},
        {"32-bit signed -1*max", Int128(-1), Int128(INT32_MAX), ~uint64_t{0}, 0xFFFFFFFF80000001},
        {"16-bit signed -0x8000^2", Int128(int16_t{-0x8000}), Int128(int16_t{-0x8000}), 0, 0x40000000},
        {"16-bit signed -0x8000*0x7FFF", Int128(int16_t{-0x8000}), Int128(int16_t{0x7FFF}), ~uint64_t{0},
         0xFFFFFFFFC0008000},
        {"16-bit unsigned 0xFFFF^2", Int128(uint16_t{0xFFFF}), Int128(uint16_t{0xFFFF}), 0, 0xFFFE0001},
        {"wrap 2^64*2^64", Int128(1) << 64, Int128(1) << 64, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Int128 product = c.a * c.b;
        // The right shift brings the upper half down, and Low64 then drops the sign copies that
        // came in above it.
        EXPECT_EQ((product >> 64).Low64(), c.expected_hi);
        EXPECT_EQ(product.Low64(), c.expected_lo);
        EXPECT_EQ(c.b * c.a, product);
    }

    // Every 64x64 product in 128 bits agrees with the host, signed and unsigned.
    std::mt19937_64 random(42);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t p = random();
        // The shift runs from 0 to 63, so q has at most 64 bits down to at most one, and short
        // factors are tried as well as full ones.
        const uint64_t q = random() >> (i % 64);
        EXPECT_TRUE(ToHost(Int128(p) * Int128(q)) == static_cast<u128>(p) * q);
        // Widening one factor to s128 makes the host multiply in 128 bits. The magnitude is at
        // most 2^126, so the signed product cannot overflow.
        EXPECT_TRUE(ToHost(Int128(static_cast<int64_t>(p)) * Int128(static_cast<int64_t>(q))) ==
                    static_cast<u128>(static_cast<s128>(static_cast<int64_t>(p)) * static_cast<int64_t>(q)));
    }
}

// A 256-bit reference in four 64-bit limbs, least significant first, with host 128-bit partial sums.
struct Ref256 {
    uint64_t limb[4];
};

Ref256 ToRef(const Int256& x) {
    Ref256 r{};
    for (unsigned i = 0; i < 4; ++i) {
        // Limb i joins words 2*i and 2*i+1, the odd one on top: limb 1 holds words 2 and 3. The
        // cast makes room for the shift by 32.
        r.limb[i] = static_cast<uint64_t>(x.Word(2 * i + 1)) << 32 | x.Word(2 * i);
    }
    return r;
}

Int256 FromRef(const Ref256& r) {
    Int256::Words words{};
    for (unsigned i = 0; i < 4; ++i) {
        words[2 * i] = static_cast<uint32_t>(r.limb[i]);
        words[2 * i + 1] = static_cast<uint32_t>(r.limb[i] >> 32);
    }
    return Int256::FromWords(words);
}

bool operator==(const Ref256& a, const Ref256& b) {
    for (unsigned i = 0; i < 4; ++i) {
        if (a.limb[i] != b.limb[i]) {
            return false;
        }
    }
    return true;
}

Ref256 RefAdd(const Ref256& a, const Ref256& b) {
    Ref256 r{};
    u128 carry = 0;
    for (unsigned i = 0; i < 4; ++i) {
        // Added in 128 bits, so the sum keeps its carry, 0 or 1, in the upper half. The carry out
        // of the last limb is dropped, which gives wrapping modulo 2^256.
        const u128 sum = static_cast<u128>(a.limb[i]) + b.limb[i] + carry;
        r.limb[i] = static_cast<uint64_t>(sum);
        carry = sum >> 64;
    }
    return r;
}

Ref256 RefNot(const Ref256& a) {
    Ref256 r{};
    for (unsigned i = 0; i < 4; ++i) {
        r.limb[i] = ~a.limb[i];
    }
    return r;
}

Ref256 RefNegate(const Ref256& a) {
    // Two's complement negation, inverting and adding one. For zero the inverted value is all
    // ones, and the added one carries through all four limbs back to zero.
    return RefAdd(RefNot(a), Ref256{{1, 0, 0, 0}});
}

Ref256 RefMul(const Ref256& a, const Ref256& b) {
    Ref256 r{};
    for (unsigned i = 0; i < 4; ++i) {
        u128 carry = 0;
        // Long multiplication by limbs, leaving out partial products at or above 2^256. The low
        // 256 bits are the same for signed and unsigned operands, so no sign handling is needed.
        for (unsigned j = 0; i + j < 4; ++j) {
            // Cannot overflow: with all three limbs and the carry at 2^64 - 1, the total is
            // exactly 2^128 - 1.
            const u128 t = static_cast<u128>(a.limb[i]) * b.limb[j] + r.limb[i + j] + carry;
            r.limb[i + j] = static_cast<uint64_t>(t);
            carry = t >> 64;
        }
    }
    return r;
}

bool RefBit(const Ref256& a, unsigned n) {
    // Valid for n below 256 only; callers check the range before asking.
    return ((a.limb[n / 64] >> (n % 64)) & 1) != 0;
}

// Shifts one bit at a time: fill is the value of the bits that enter at the top.
Ref256 RefShift(const Ref256& a, unsigned n, bool left, bool fill) {
    Ref256 r{};
    for (unsigned bit = 0; bit < 256; ++bit) {
        bool value;
        if (left) {
            // The bound is tested first, since bit - n would wrap for a smaller bit. With n = 65,
            // result bit 70 comes from bit 5, and bits 0 to 64 are zero whatever fill says.
            value = bit >= n && RefBit(a, bit - n);
        } else {
            // Testing n on its own first keeps bit + n from wrapping round to a small index when n
            // is very large.
            value = (n < 256 && bit + n < 256) ? RefBit(a, bit + n) : fill;
        }
        if (value) {
            r.limb[bit / 64] |= uint64_t{1} << (bit % 64);
        }
    }
    return r;
}

bool RefLess(const Ref256& a, const Ref256& b) {
    const bool na = RefBit(a, 255);
    const bool nb = RefBit(b, 255);
    // With different signs the negative value is the smaller one. With equal signs two's
    // complement patterns sort like unsigned numbers, so the highest limb that differs decides.
    if (na != nb) {
        return na;
    }
    for (unsigned i = 4; i-- > 0;) {
        if (a.limb[i] != b.limb[i]) {
            return a.limb[i] < b.limb[i];
        }
    }
    return false;
}

std::vector<Ref256> Values256() {
    constexpr uint64_t kAll = ~uint64_t{0};
    std::vector<Ref256> values = {
        {{0, 0, 0, 0}},
        {{1, 0, 0, 0}},
        {{kAll, kAll, kAll, kAll}},               // -1
        {{kAll, 0, 0, 0}},                        // carry out of limb 0
        {{kAll, kAll, kAll, 0}},                  // carry into the top limb
        {{0, 0, 0, 0x8000000000000000}},          // the most negative value
        {{kAll, kAll, kAll, 0x7FFFFFFFFFFFFFFF}}, // the most positive value
        {{0, 0, 1, 0}},                           // 2^128
        {{0x8000000000000000, kAll, kAll, kAll}}, // INT64_MIN sign-extended
    };
    std::mt19937_64 random(0xD5B);
    for (int i = 0; i < 30; ++i) {
        Ref256 r{};
        // Taken by reference so that the draws land in r, lowest limb first.
        for (uint64_t& limb : r.limb) {
            limb = random();
        }
        values.push_back(r);
    }
    return values;
}

TEST(WideIntTest, ArithmeticLogicAndShiftsMatchLimbReference256) {
    const std::vector<Ref256> values = Values256();
    // Chosen around the 32-bit words, the 64-bit limbs and the full width of 256, where a shift
    // changes from moving bits to moving whole words or clearing everything.
    const unsigned amounts[] = {0, 1, 31, 32, 63, 64, 65, 127, 128, 129, 191, 255, 256, 257, 1000};
    for (const Ref256& a : values) {
        const Int256 x = FromRef(a);
        ASSERT_TRUE(ToRef(-x) == RefNegate(a));
        ASSERT_TRUE(ToRef(~x) == RefNot(a));
        ASSERT_EQ(x.IsNegative(), RefBit(a, 255));
        for (unsigned n : amounts) {
            SCOPED_TRACE(n);
            ASSERT_TRUE(ToRef(x << n) == RefShift(a, n, true, false));
            // The arithmetic shift fills with the sign bit of a, while the logical one below
            // always fills with zeros.
            ASSERT_TRUE(ToRef(x >> n) == RefShift(a, n, false, RefBit(a, 255)));
            ASSERT_TRUE(ToRef(x.ShiftRightLogical(n)) == RefShift(a, n, false, false));
        }
        for (const Ref256& b : values) {
            const Int256 y = FromRef(b);
            ASSERT_TRUE(ToRef(x + y) == RefAdd(a, b));
            // The reference has no subtraction of its own; adding the negation gives the same
            // result modulo 2^256.
            ASSERT_TRUE(ToRef(x - y) == RefAdd(a, RefNegate(b)));
            ASSERT_TRUE(ToRef(x * y) == RefMul(a, b));
            ASSERT_EQ(x == y, a == b);
            ASSERT_EQ(x < y, RefLess(a, b));
            ASSERT_EQ(x > y, RefLess(b, a));
        }
    }
}

TEST(WideIntTest, ConversionBetweenWidthsSignExtendsAndTruncates) {
    // This is -2^100 + 3, too large in magnitude for 64 bits, so widening has to carry the sign
    // through all the upper words.
    const Int128 negative = -(Int128(1) << 100) + Int128(3);
    const Int256 widened(negative);
    EXPECT_TRUE(widened.IsNegative());
    EXPECT_EQ(widened, -(Int256(1) << 100) + Int256(3));
    EXPECT_EQ(Int128(widened), negative);

    // In 128 bits, 1 << 127 is the most negative value, and subtracting 1 wraps to the largest
    // positive one, 2^127 - 1. In 256 bits the same expression never touches the sign bit, yet
    // both must agree.
    const Int128 positive = (Int128(1) << 127) - Int128(1);
    EXPECT_EQ(Int256(positive), (Int256(1) << 127) - Int256(1));

    // Narrowing keeps the low 128 bits, whatever they mean there.
    const Int256 big = (Int256(1) << 200) + (Int256(1) << 127) + Int256(9);
    const Int128 narrowed(big);
    // The term 2^200 is cut off, and bit 127, an ordinary bit of the positive wide value, becomes
    // the sign.
    EXPECT_TRUE(narrowed.IsNegative());
    EXPECT_EQ(narrowed, (Int128(1) << 127) + Int128(9));

    // A full 128x128 signed product is exact in 256 bits.
    const Int128 most_negative = Int128(1) << 127;
    // The operand is -2^127, so the square is 2^254, the largest magnitude two 128-bit signed
    // factors can give. It stays below 2^255 and so remains positive.
    EXPECT_EQ(Int256(most_negative) * Int256(most_negative), Int256(1) << 254);
}

} // namespace

} // namespace wide_int_test
