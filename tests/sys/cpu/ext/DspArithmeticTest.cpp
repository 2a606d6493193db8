/*
 * Checks the DSP accumulator, saturation and rounding helpers and the saturating word operations
 * against hand-worked tables and against exact host arithmetic in 128-bit integers. The
 * accumulator and mode-dependent helpers work on a State owned by the fixture and reached through
 * a CoreView, so a test first writes the registers and the DSP control word, then calls the
 * helper, then compares the returned value or the registers. ToHost and FromHost carry values
 * between Int128 and the host type. The word operations need no state: they return a Result with a
 * value and flags, which SetFlags then applies to a State.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sys/cpu/State.h"
#include "sys/cpu/ext/SaturatingArithmetic.h"
#include "sys/cpu/ext/ZornV2Dsp.h"

namespace dsp_arithmetic_test {
namespace {

using namespace kestro::sys::cpu;
using zv2dsp::CoreView;
using zv2dsp::Int128;
using zv2dsp::Int256;
using s128 = __int128;

// Indexes into State::auxs. The tests read and write these slots directly, so what a helper finds
// there is exactly what the row put in.
constexpr uint32_t kMacMode = 0x41;
constexpr uint32_t kAccGlo = 0x581;
constexpr uint32_t kAccGhi = 0x583;
constexpr uint32_t kDspCtrl = 0x59F;

// n must stay below 128, the width of s128. Pow2(127) lands on the sign bit and is therefore
// -2^127, which one AccAdd row uses on purpose.
constexpr s128 Pow2(unsigned n) {
    return s128{1} << n;
}

// Word(0) is the least significant word, so the loop runs from word 3 down and shifts the earlier
// words up by 32 each time. The value is built unsigned, and the last cast reads the same bits as
// two's complement: four words of 0xFFFFFFFF become -1.
s128 ToHost(const Int128& x) {
    unsigned __int128 v = 0;
    for (unsigned i = 4; i-- > 0;) {
        v = v << 32 | x.Word(i);
    }
    return static_cast<s128>(v);
}

// The inverse of ToHost, with the least significant word first. Each cast to uint32_t drops the
// bits above its word, so -2^64 becomes the words 0, 0, 0xFFFFFFFF, 0xFFFFFFFF.
Int128 FromHost(s128 value) {
    const auto v = static_cast<unsigned __int128>(value);
    return Int128::FromWords({static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32),
                              static_cast<uint32_t>(v >> 64), static_cast<uint32_t>(v >> 96)});
}

// GoogleTest builds a new fixture for each test, so no registers carry over between tests. Within
// one test the state does persist from row to row, which is why the loops rewrite each register a
// row depends on.
class DspArithmeticTest : public testing::Test {
protected:
    // The view is built from a raw pointer while the fixture keeps ownership, so a view must not
    // outlive the test. The defaults are little-endian and DSP option 2.
    CoreView Core(bool big_endian = false, uint8_t dsp_option = 2) {
        return {state_.get(), big_endian, dsp_option};
    }
    State& state() { return *state_; }

private:
    // Zero-filled, as a core's state starts.
    std::unique_ptr<State> state_ = std::make_unique<State>();
};

// Bit 2 of the DSP control word (0x4) turns the guard bits on. The wide view then takes bits 64-71
// from the high guard byte and its sign from bit 71; with guard bits off the sign comes from bit
// 63. The half views do the same at bits 39 and 31, each with its own guard byte.
TEST_F(DspArithmeticTest, AccumulatorViewsHonourGuardBitsAndByteOrder) {
    struct Case {
        const char* name;
        bool big_endian;
        uint32_t dsp_ctrl;
        uint32_t r58, r59, glo, ghi;
        s128 wide, wide_u, lo, lo_u, hi, hi_u;
    };
    // In the negative low guard row, 0x80 sits above r58 = 0x12345678. As an unsigned 40-bit
    // number that is 0x80 * 2^32 + 0x12345678; as a signed one, 2^40 less, which is -2^39 +
    // 0x12345678. The wide view does not include the low guard byte and stays 0x12345678.
    const Case cases[] = {
        {"guard off, largest positive", false, 0x0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80, 0xFF, Pow2(63) - 1,
         Pow2(63) - 1, -1, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {"guard off, most negative", false, 0x0, 0, 0x80000000, 0, 0, -Pow2(63), Pow2(63), 0, 0, -Pow2(31),
         Pow2(31)},
        {"guard on, high guard 0xFF over zero", false, 0x4, 0, 0, 0, 0xFF, -Pow2(64), 0xFF * Pow2(64), 0, 0,
         -Pow2(32), 0xFF * Pow2(32)},
        // Only bits 0-7 of the guard registers are guard bits.
        {"guard on, guard registers with upper bits", false, 0x14, 0x00000001, 0x80000000, 0x1237F, 0xABC01,
         Pow2(64) + Pow2(63) + 1, Pow2(64) + Pow2(63) + 1, 0x7F * Pow2(32) + 1, 0x7F * Pow2(32) + 1,
         Pow2(32) + Pow2(31), Pow2(32) + Pow2(31)},
        {"guard on, negative low guard", false, 0x4, 0x12345678, 0, 0x80, 0, 0x12345678, 0x12345678,
         -Pow2(39) + 0x12345678, 0x80 * Pow2(32) + 0x12345678, 0, 0},
        {"big-endian: r58 is the high word", true, 0x0, 0x80000000, 0x00000002, 0, 0, -Pow2(63) + 2,
         Pow2(63) + 2, 2, 2, -Pow2(31), Pow2(31)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().R[58] = c.r58;
        state().R[59] = c.r59;
        state().auxs[kAccGlo] = c.glo;
        state().auxs[kAccGhi] = c.ghi;
        state().auxs[kDspCtrl] = c.dsp_ctrl;
        // The registers are filled in before the view is made, so the row holds whether a view
        // reads them at once or later. Byte order is a property of the view: the same r58 and r59
        // swap their places as low and high word.
        const CoreView core = Core(c.big_endian);
        EXPECT_TRUE(ToHost(zv2dsp::GetAccWide(core)) == c.wide);
        EXPECT_TRUE(ToHost(zv2dsp::GetAccWideU(core)) == c.wide_u);
        EXPECT_TRUE(ToHost(zv2dsp::GetAccLo(core)) == c.lo);
        EXPECT_TRUE(ToHost(zv2dsp::GetAccLoU(core)) == c.lo_u);
        EXPECT_TRUE(ToHost(zv2dsp::GetAccHi(core)) == c.hi);
        EXPECT_TRUE(ToHost(zv2dsp::GetAccHiU(core)) == c.hi_u);
        // The guard bytes read the same whatever the guard-enable bit.
        EXPECT_EQ(zv2dsp::GetAccLoGuard(core), static_cast<int8_t>(c.glo & 0xFF));
        EXPECT_EQ(zv2dsp::GetAccHiGuard(core), static_cast<int8_t>(c.ghi & 0xFF));
    }
}

// A wide store writes both words and, with guard bits on, the high guard byte; a half store writes
// one word and its own guard byte. With guard bits off the guard registers keep their old
// contents, and the value's bits above the stored width are dropped.
TEST_F(DspArithmeticTest, AccumulatorStoresTouchOnlyTheirRegistersAndGuardBytes) {
    struct Case {
        const char* name;
        bool big_endian;
        uint32_t dsp_ctrl;
        int store; // 0 wide, 1 low half, 2 high half
        s128 value;
        uint32_t r58, r59, glo, ghi;
    };
    // Both start values have non-zero upper bits and different low bytes, so a store that clears
    // bits 8-31 or writes the wrong guard register shows up in the comparison.
    constexpr uint32_t kGloBefore = 0xABCD0011;
    constexpr uint32_t kGhiBefore = 0x12345622;
    // In the second row the value is -2^70 + 0x300000004. Its low words are 4 and 3, and bits
    // 64-71 come from -2^70 / 2^64 = -64, which is 0xC0 as a byte, so 0x12345622 becomes
    // 0x123456C0.
    const Case cases[] = {
        {"wide, guard off", false, 0x0, 0, -Pow2(64) + 0x0000000300000004, 4, 3, kGloBefore, kGhiBefore},
        {"wide, guard on", false, 0x4, 0, -Pow2(70) + 0x0000000300000004, 4, 3, kGloBefore, 0x123456C0},
        {"wide, big-endian", true, 0x4, 0, 0x5 * Pow2(64) + 0x0000000300000004, 3, 4, kGloBefore, 0x12345605},
        {"low, guard off", false, 0x0, 1, 0x12 * Pow2(32) + 0x87654321, 0x87654321, 0xEEEEEEEE, kGloBefore,
         kGhiBefore},
        {"low, guard on", false, 0x4, 1, -Pow2(32) + 0x87654321, 0x87654321, 0xEEEEEEEE, 0xABCD00FF,
         kGhiBefore},
        {"low, big-endian", true, 0x4, 1, 0x7F * Pow2(32) + 9, 0xEEEEEEEE, 9, 0xABCD007F, kGhiBefore},
        {"high, guard on", false, 0x4, 2, 0x80 * Pow2(32) + 1, 0xEEEEEEEE, 1, kGloBefore, 0x12345680},
        {"high, big-endian", true, 0x0, 2, 0x80 * Pow2(32) + 1, 1, 0xEEEEEEEE, kGloBefore, kGhiBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xEEEEEEEE marks a word that the store must leave alone. A low-half store changes r58 in
        // little-endian order but r59 in big-endian order, and the other register has to keep the
        // marker.
        state().R[58] = 0xEEEEEEEE;
        state().R[59] = 0xEEEEEEEE;
        state().auxs[kAccGlo] = kGloBefore;
        state().auxs[kAccGhi] = kGhiBefore;
        state().auxs[kDspCtrl] = c.dsp_ctrl;
        const CoreView core = Core(c.big_endian);
        const Int128 value = FromHost(c.value);
        if (c.store == 0) {
            zv2dsp::SetAccWide(core, value);
        } else if (c.store == 1) {
            zv2dsp::SetAccLo(core, value);
        } else {
            zv2dsp::SetAccHi(core, value);
        }
        EXPECT_EQ(state().R[58], c.r58);
        EXPECT_EQ(state().R[59], c.r59);
        EXPECT_EQ(state().auxs[kAccGlo], c.glo);
        EXPECT_EQ(state().auxs[kAccGhi], c.ghi);
    }

    // The guard-byte stores ignore the guard-enable bit and keep bits 8-31.
    state().auxs[kDspCtrl] = 0;
    // These two stores build on the registers as the last row left them. That row stores with
    // guard bits off, so the guard registers still hold kGloBefore and kGhiBefore; a new last row
    // that changes them would also change the values expected below.
    zv2dsp::SetAccLoGuard(Core(), 0x9A);
    zv2dsp::SetAccHiGuard(Core(), 0x01);
    EXPECT_EQ(state().auxs[kAccGlo], 0xABCD009Au);
    EXPECT_EQ(state().auxs[kAccGhi], 0x12345601u);
    // The getter sign-extends the byte: 0x9A is 154, and 154 - 256 = -102, or -0x66.
    EXPECT_EQ(zv2dsp::GetAccLoGuard(Core()), -0x66);
}

// The values include both ends of the signed 72-bit range, -2^71 and 2^71 - 1. Guard bits have to
// be on, because otherwise bits 64-71 would not be stored and the read would extend bit 63
// instead.
TEST_F(DspArithmeticTest, GuardedWideStoreReadsBackAs72BitValue) {
    state().auxs[kDspCtrl] = 0x4;
    const s128 values[] = {0, -1, Pow2(71) - 1, -Pow2(71), 0x5A * Pow2(64) + 0x0123456789ABCDEF};
    for (s128 v : values) {
        zv2dsp::SetAccWide(Core(), FromHost(v));
        EXPECT_TRUE(ToHost(zv2dsp::GetAccWide(Core())) == v);
    }
}

// Sat against a host clamp to [-2^k, 2^k - 1] for every k that host arithmetic can represent.
TEST_F(DspArithmeticTest, SatClampsToTheSignedRangeOfKPlusOneBits) {
    const s128 values[] = {0,        1,         -1,        127,        128,           -128,
                           -129,     300,       Pow2(39),  -Pow2(39),  Pow2(39) - 1,  -Pow2(39) - 1,
                           Pow2(63), -Pow2(63), Pow2(100), -Pow2(126), Pow2(126) - 1, -Pow2(126) - 1};
    const uint16_t ks[] = {0, 1, 7, 15, 31, 39, 63, 64, 100, 125};
    for (uint16_t k : ks) {
        for (s128 v : values) {
            // k is the position of the sign bit, not the width, so k = 7 means the range -128 to
            // 127. There 128 becomes 127 and -129 becomes -128, both reported as clamped, while
            // -128 passes unchanged. With k = 0 the range is just -1 and 0.
            const s128 low = -Pow2(k);
            const s128 high = Pow2(k) - 1;
            const s128 expected = v < low ? low : (v > high ? high : v);
            Int128 out;
            const bool clamped = zv2dsp::Sat(FromHost(v), k, out);
            EXPECT_TRUE(ToHost(out) == expected) << "k " << k;
            EXPECT_EQ(clamped, expected != v) << "k " << k;
        }
    }

    // Near and beyond the width: from k = 127 nothing leaves the range.
    const Int128 most_negative = Int128(1) << 127;
    Int128 out;
    // most_negative is -2^127. The range for k = 126 ends at -2^126, so it clamps; for k = 127 the
    // range is the full 128 bits and the value passes. A k far beyond the width, such as 0xFFFF,
    // is valid input and also leaves the value alone.
    EXPECT_TRUE(zv2dsp::Sat(most_negative, 126, out));
    EXPECT_TRUE(ToHost(out) == -Pow2(126));
    EXPECT_FALSE(zv2dsp::Sat(most_negative, 127, out));
    EXPECT_EQ(out, most_negative);
    EXPECT_FALSE(zv2dsp::Sat(~most_negative, 0xFFFF, out));
    EXPECT_EQ(out, ~most_negative);

    // The output may be the input.
    Int128 v(300);
    EXPECT_TRUE(zv2dsp::Sat(v, 7, v));
    EXPECT_EQ(v, Int128(127));

    // The 256-bit form: products beyond 128 bits clamp at any k.
    struct Wide {
        Int256 v;
        uint16_t k;
        Int256 expected;
        bool clamped;
    };
    // The signed range is not symmetric, which the two rows with k = 200 show: -2^200 is exactly
    // the lower bound and passes, but 2^200 is one above the upper bound and becomes 2^200 - 1.
    // With k = 255 the range is the full 256 bits.
    const Wide wide[] = {
        {Int256(1) << 200, 127, (Int256(1) << 127) - Int256(1), true},
        {-(Int256(1) << 200), 127, -(Int256(1) << 127), true},
        {-(Int256(1) << 200), 200, -(Int256(1) << 200), false},
        {Int256(1) << 200, 200, (Int256(1) << 200) - Int256(1), true},
        {Int256(1) << 254, 255, Int256(1) << 254, false},
        {Int256(300), 7, Int256(127), true},
        {Int256(-129), 7, Int256(-128), true},
        {Int256(-128), 7, Int256(-128), false},
    };
    for (const Wide& w : wide) {
        Int256 result;
        EXPECT_EQ(zv2dsp::Sat(w.v, w.k, result), w.clamped) << w.k;
        EXPECT_EQ(result, w.expected) << w.k;
    }
}

// In wrap mode SatEn keeps the low k + 1 bits, extends bit k as the sign and returns false, even
// where the value has changed. In the other modes it clamps and reports as Sat does.
TEST_F(DspArithmeticTest, SatEnWrapsOnlyWithGuardBitsAndBit4Clear) {
    struct Case {
        uint32_t dsp_ctrl;
        s128 v;
        uint16_t k;
        s128 expected;
        bool clamped;
    };
    // With k = 7 the low eight bits decide a wrapped result: 0x80 gives -128, 0x17F gives 0x7F,
    // and -0x81, whose low byte is 0x7F, also gives 127. The same -0x81 clamps to -128 when the
    // control word is 0x10.
    const Case cases[] = {
        {0x4, 0x80, 7, -128, false},
        {0x4, 0x17F, 7, 0x7F, false},
        {0x4, -0x81, 7, 0x7F, false},
        {0x4, Pow2(39), 39, -Pow2(39), false},
        {0x7, Pow2(39), 39, -Pow2(39), false}, // rounding bits do not matter
        {0x14, 0x80, 7, 127, true},
        {0x0, 0x80, 7, 127, true},
        {0x10, -0x81, 7, -128, true},
        {0x14, 0x7F, 7, 0x7F, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dsp_ctrl << " " << static_cast<int64_t>(c.v));
        state().auxs[kDspCtrl] = c.dsp_ctrl;
        Int128 out;
        EXPECT_EQ(zv2dsp::SatEn(Core(), FromHost(c.v), c.k, out), c.clamped);
        EXPECT_TRUE(ToHost(out) == c.expected);
        Int256 wide_out;
        // The 256-bit overload must agree with the 128-bit one in both the value and the returned
        // flag, negative rows included.
        EXPECT_EQ(zv2dsp::SatEn(Core(), Int256(FromHost(c.v)), c.k, wide_out), c.clamped);
        EXPECT_EQ(wide_out, Int256(FromHost(c.expected)));
    }
}

// Round returns a multiple of 2^k in the original scale; it does not shift the result down. The
// rounding modes differ in what they do with the low k bits, and kRoundNone leaves those bits in
// place.
TEST_F(DspArithmeticTest, RoundModes) {
    using zv2dsp::RoundMode;
    struct Case {
        s128 v;
        uint16_t k;
        RoundMode mode;
        s128 expected;
    };
    // With k = 8, 0x180 is a tie between 1 * 0x100 and 2 * 0x100, and convergent rounding picks
    // the even multiple, 0x200. -0x280 lies between -3 and -2 times 0x100 and goes to -0x200. Half
    // up adds 0x80 and then truncates downwards, so -0x80 becomes 0 but -0x81 becomes -0x100.
    const Case cases[] = {
        {0x180, 8, zv2dsp::kRoundConvergent, 0x200},
        {0x80, 8, zv2dsp::kRoundConvergent, 0},     // tie to even
        {0x81, 8, zv2dsp::kRoundConvergent, 0x100}, // above the tie
        {0x7F, 8, zv2dsp::kRoundConvergent, 0},
        {-0x180, 8, zv2dsp::kRoundConvergent, -0x200},
        {-0x280, 8, zv2dsp::kRoundConvergent, -0x200},
        {0x80, 8, zv2dsp::kRoundHalfUp, 0x100},
        {-0x80, 8, zv2dsp::kRoundHalfUp, 0},
        {-0x81, 8, zv2dsp::kRoundHalfUp, -0x100},
        {0x7F, 8, zv2dsp::kRoundHalfUp, 0},
        {0x1FF, 8, zv2dsp::kRoundTruncate, 0x100},
        {-1, 8, zv2dsp::kRoundTruncate, -0x100},
        {0x1FF, 8, zv2dsp::kRoundNone, 0x1FF},
        {0x12345, 0, zv2dsp::kRoundHalfUp, 0x12345}, // nothing to round away
        {0x12345, 0, zv2dsp::kRoundConvergent, 0x12345},
        {Pow2(100) + Pow2(63), 64, zv2dsp::kRoundConvergent, Pow2(100)},
        {Pow2(100) + Pow2(64) + Pow2(63), 64, zv2dsp::kRoundConvergent, Pow2(100) + Pow2(65)},
        {Pow2(126) - 1, 1, zv2dsp::kRoundHalfUp, Pow2(126)},
    };
    for (const Case& c : cases) {
        // The trace shows just the low 64 bits of the value, so rows with bits above that print a
        // shortened number; the comparisons below use the full width.
        SCOPED_TRACE(testing::Message()
                     << static_cast<int64_t>(c.v) << " k " << c.k << " mode " << int{c.mode});
        EXPECT_TRUE(ToHost(zv2dsp::Round(FromHost(c.v), c.k, c.mode)) == c.expected);
        EXPECT_EQ(zv2dsp::Round(Int256(FromHost(c.v)), c.k, c.mode), Int256(FromHost(c.expected)));
    }

    // The core form takes the mode from DSP control bits 0-1, guard bits or not.
    const uint32_t controls[] = {0x0, 0x1, 0x6, 0x17};
    const s128 expected[] = {0x180, 0x100, 0x200, 0x200};
    for (size_t i = 0; i < 4; ++i) {
        state().auxs[kDspCtrl] = controls[i];
        EXPECT_TRUE(ToHost(zv2dsp::Round(Int128(0x180), 8, Core())) == expected[i]) << controls[i];
    }
}

// Every mode against host arithmetic: floor division by 2^k, with the tie rules applied by hand.
TEST_F(DspArithmeticTest, RoundMatchesHostArithmetic) {
    std::vector<s128> values = {0, 1, -1, Pow2(40) + 0x7FFF, -Pow2(40) - 0x8000};
    for (int i = -600; i <= 600; i += 7) {
        values.push_back(i);
    }
    // k = 33 puts the rounding position above the lowest 32-bit word, so a carry or a mask has to
    // reach into the next word. The two values near 2^40 still have bits above that position.
    for (uint16_t k : {1, 2, 4, 9, 33}) {
        const s128 unit = Pow2(k);
        for (s128 v : values) {
            // Floor division: the host rounds towards zero.
            s128 q = v / unit;
            // Division towards zero is one too high for negative values with a remainder. For v =
            // -600 and k = 9, the host gives q = -1, and -512 > -600, so q becomes -2. The
            // remainder is then 424, which keeps it in the range 0 to unit - 1 that the tie tests
            // below rely on.
            if (q * unit > v) {
                --q;
            }
            const s128 remainder = v - q * unit;
            const s128 truncated = q * unit;
            const s128 half_up = remainder >= unit / 2 ? truncated + unit : truncated;
            s128 even = truncated;
            // An exact half goes up when q is odd, so the result is always an even multiple.
            // Testing q & 1 also works for negative q in two's complement: -3 & 1 is 1.
            if (remainder > unit / 2 || (remainder == unit / 2 && (q & 1) != 0)) {
                even = truncated + unit;
            }
            SCOPED_TRACE(testing::Message() << static_cast<int64_t>(v) << " k " << k);
            EXPECT_TRUE(ToHost(zv2dsp::Round(FromHost(v), k, zv2dsp::kRoundTruncate)) == truncated);
            EXPECT_TRUE(ToHost(zv2dsp::Round(FromHost(v), k, zv2dsp::kRoundHalfUp)) == half_up);
            EXPECT_TRUE(ToHost(zv2dsp::Round(FromHost(v), k, zv2dsp::kRoundConvergent)) == even);
        }
    }
}

// Mode 4 does not fit the two-bit control field, so it can come in just through a direct call like
// this one. The death test runs the statement in a child process and matches its error output,
// which leaves the test program itself running.
TEST_F(DspArithmeticTest, RoundWithAnUnknownModeIsFatal) {
    EXPECT_DEATH(zv2dsp::Round(Int128(1), 4, static_cast<zv2dsp::RoundMode>(4)), "UNREACHABLE CODE");
}

// The sum wraps with option 2, guard bits on and bit 4 clear, the same control condition as in
// SatEn; option 1 clamps even then. width counts the sign bit, so 40 means -2^39 to 2^39 - 1.
TEST_F(DspArithmeticTest, AccAddSaturatesOrWrapsByOptionAndControl) {
    struct Case {
        const char* name;
        uint8_t dsp_option;
        uint32_t dsp_ctrl;
        s128 a, b;
        uint16_t width;
        s128 expected;
        bool zero, negative, saturated;
    };
    const s128 max40 = Pow2(39) - 1;
    // When the sum wraps, the flags describe the wrapped value: 2^39 - 1 plus 1 becomes -2^39 and
    // is negative, and 2^39 + 2^39 has forty zero low bits and counts as zero. When it clamps,
    // they describe the sum before the clamp, so with option 1 that same 2^40 is not zero.
    const Case cases[] = {
        {"wrap with guard bits", 2, 0x4, max40, 1, 40, -Pow2(39), false, true, false},
        {"option 1 clamps, flags of the raw sum", 1, 0x4, max40, 1, 40, max40, false, false, true},
        {"option 2 without guard bits clamps", 2, 0x0, max40, 1, 40, max40, false, false, true},
        {"option 2 with bit 4 clamps", 2, 0x14, max40, 1, 40, max40, false, false, true},
        {"negative clamp", 2, 0x0, -Pow2(39), -1, 40, -Pow2(39), false, true, true},
        {"option 1 negative clamp", 1, 0x0, -Pow2(39), -1, 40, -Pow2(39), false, true, true},
        {"wrap to zero", 2, 0x4, Pow2(39), Pow2(39), 40, 0, true, false, false},
        {"option 1: raw 2^40 is not zero", 1, 0x4, Pow2(39), Pow2(39), 40, max40, false, false, true},
        {"in range", 2, 0x0, 5, -5, 40, 0, true, false, false},
        {"64-bit accumulator", 2, 0x0, Pow2(63) - 1, 1, 64, Pow2(63) - 1, false, false, true},
        {"72-bit accumulator", 1, 0x4, -Pow2(71), -Pow2(71), 72, -Pow2(71), false, true, true},
        // Pow2(127) is the most negative host value, -2^127.
        {"128-bit sum wraps before any clamp", 2, 0x0, Pow2(126), Pow2(126), 128, Pow2(127), false, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().auxs[kDspCtrl] = c.dsp_ctrl;
        // The outputs start as the opposite of what the row expects, so a flag that AccAdd fails
        // to write makes the test fail.
        bool zero = !c.zero;
        bool negative = !c.negative;
        bool saturated = !c.saturated;
        const Int128 sum = zv2dsp::AccAdd(Core(false, c.dsp_option), FromHost(c.a), FromHost(c.b), c.width,
                                          zero, negative, saturated);
        EXPECT_TRUE(ToHost(sum) == c.expected);
        EXPECT_EQ(zero, c.zero);
        EXPECT_EQ(negative, c.negative);
        EXPECT_EQ(saturated, c.saturated);
    }
}

// The saturating operations, one row per case, against hand-derived values.
using arith::Result;
using Operation = Result (*)(uint32_t, uint32_t);

// Gives one-operand functions the two-operand signature that the table uses; b is ignored. F is a
// template argument, so each instance is an ordinary function that fits in an Operation pointer.
template <Result (*F)(uint32_t)> Result OnC(uint32_t, uint32_t c) {
    return F(c);
}

// value and the flags are the expected Result. Operations with a single result report saturation
// in both saturated_high and saturated_low, while the dual-word ones set them separately for the
// upper and lower half.
struct OperationCase {
    const char* name;
    Operation operation;
    uint32_t b, c;
    uint32_t value;
    bool zero, negative, saturated_high, saturated_low;
};

constexpr Operation kSat16 = OnC<arith::Saturate16>;
// Adds 0x8000 and keeps the upper half as a signed 16-bit value. 0x00018000 becomes 0x00020000 and
// gives 2; 0x7FFF8000 would give 0x8000, which does not fit, so it clamps to 0x7FFF.
constexpr Operation kRnd16 = OnC<arith::Round16>;
// Works on the low 16 bits and ignores the upper half, so 0x12348000 counts as -32768 and its
// magnitude clamps to 0x7FFF. For both absolute operations N reports the sign of the operand and
// not of the result: 0xFFFF gives 1 with N set.
constexpr Operation kAbssw = OnC<arith::AbsoluteWordWithSaturation>;
constexpr Operation kAbss = OnC<arith::AbsoluteWithSaturation>;
// Here N follows the result, unlike with the absolute operations: negating 0xFFFF gives 1 with N
// clear, and negating 1 gives 0xFFFFFFFF with N set.
constexpr Operation kNegsw = OnC<arith::NegateWordWithSaturation>;
constexpr Operation kNegs = OnC<arith::NegateWithSaturation>;
constexpr Operation kAdds = arith::SignedAddWithSaturation;
// The most negative operand has no positive counterpart, so the subtraction cannot be done as
// adding a negated c. 0 - (-2^31) is 2^31 and clamps, while -1 - (-2^31) is 2^31 - 1 and just
// fits.
constexpr Operation kSubs = arith::SignedSubtractWithSaturation;
// The count is a signed word, and a negative one shifts the other way. 1 by 31 is 2^31 and clamps,
// but -1 by 31 is exactly -2^31 and does not. Right shifts beyond 31 leave 0 or -1, and zero stays
// zero for a count as large as 40.
constexpr Operation kAsls = arith::ArithmeticShiftLeftWithSaturation;
constexpr Operation kAsrs = arith::ArithmeticShiftRightWithSaturation;
// The halves are added as separate 16-bit numbers with no carry between them: 0x00000010 +
// 0x0000FFFF gives 0x0000000F. In 0x7FFF0001 + 0x00010001 the upper half clamps to 0x7FFF and the
// lower one is a plain 2. N is set if either half is negative, Z if both are zero.
constexpr Operation kAddsdw = arith::SignedAddWithSaturationDualWord;
constexpr Operation kSubsdw = arith::SignedSubtractWithSaturationDualWord;

// clang-format off
const OperationCase kOperationCases[] = {
    // name                        op       b           c           value       Z      N      sat hi sat lo
    {"sat16 max",                  kSat16,  0,          0x00007FFF, 0x00007FFF, false, false, false, false},
    {"sat16 above",                kSat16,  0,          0x00008000, 0x00007FFF, false, false, true,  true},
    {"sat16 min",                  kSat16,  0,          0xFFFF8000, 0xFFFF8000, false, true,  false, false},
    {"sat16 below",                kSat16,  0,          0xFFFF7FFF, 0xFFFF8000, false, true,  true,  true},
    {"sat16 most negative",        kSat16,  0,          0x80000000, 0xFFFF8000, false, true,  true,  true},
    {"sat16 zero",                 kSat16,  0,          0,          0,          true,  false, false, false},
    {"rnd16 largest unclamped",    kRnd16,  0,          0x7FFF7FFF, 0x00007FFF, false, false, false, false},
    {"rnd16 clamps",               kRnd16,  0,          0x7FFF8000, 0x00007FFF, false, false, true,  true},
    {"rnd16 most positive",        kRnd16,  0,          0x7FFFFFFF, 0x00007FFF, false, false, true,  true},
    {"rnd16 most negative",        kRnd16,  0,          0x80000000, 0xFFFF8000, false, true,  false, false},
    {"rnd16 below half",           kRnd16,  0,          0x00017FFF, 0x00000001, false, false, false, false},
    {"rnd16 half",                 kRnd16,  0,          0x00018000, 0x00000002, false, false, false, false},
    {"rnd16 negative half",        kRnd16,  0,          0xFFFF8000, 0,          true,  false, false, false},
    {"rnd16 below negative half",  kRnd16,  0,          0xFFFF7FFF, 0xFFFFFFFF, false, true,  false, false},
    {"abssw most negative",        kAbssw,  0,          0x12348000, 0x00007FFF, false, true,  true,  true},
    {"abssw minus one",            kAbssw,  0,          0x0000FFFF, 0x00000001, false, true,  false, false},
    {"abssw positive",             kAbssw,  0,          0xABCD0005, 0x00000005, false, false, false, false},
    {"abssw zero low half",        kAbssw,  0,          0x12340000, 0,          true,  false, false, false},
    {"abss most negative",         kAbss,   0,          0x80000000, 0x7FFFFFFF, false, true,  true,  true},
    {"abss zero",                  kAbss,   0,          0,          0,          true,  false, false, false},
    {"abss negative",              kAbss,   0,          0xFFFFFFFB, 0x00000005, false, true,  false, false},
    {"abss most positive",         kAbss,   0,          0x7FFFFFFF, 0x7FFFFFFF, false, false, false, false},
    {"negsw most negative",        kNegsw,  0,          0x00008000, 0x00007FFF, false, false, true,  true},
    {"negsw one",                  kNegsw,  0,          0xFFFF0001, 0xFFFFFFFF, false, true,  false, false},
    {"negsw minus one",            kNegsw,  0,          0x0000FFFF, 0x00000001, false, false, false, false},
    {"negsw most positive",        kNegsw,  0,          0x00017FFF, 0xFFFF8001, false, true,  false, false},
    {"negsw zero",                 kNegsw,  0,          0x12340000, 0,          true,  false, false, false},
    {"negs most negative",         kNegs,   0,          0x80000000, 0x7FFFFFFF, false, false, true,  true},
    {"negs one",                   kNegs,   0,          0x00000001, 0xFFFFFFFF, false, true,  false, false},
    {"negs most negative + 1",     kNegs,   0,          0x80000001, 0x7FFFFFFF, false, false, false, false},
    {"negs zero",                  kNegs,   0,          0,          0,          true,  false, false, false},
    {"adds positive overflow",     kAdds,   0x7FFFFFFF, 0x00000001, 0x7FFFFFFF, false, false, true,  true},
    {"adds negative overflow",     kAdds,   0x80000000, 0xFFFFFFFF, 0x80000000, false, true,  true,  true},
    {"adds mixed signs",           kAdds,   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, false, true,  false, false},
    {"adds to zero",               kAdds,   0x00000005, 0xFFFFFFFB, 0,          true,  false, false, false},
    {"subs negative overflow",     kSubs,   0x80000000, 0x00000001, 0x80000000, false, true,  true,  true},
    {"subs positive overflow",     kSubs,   0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, false, false, true,  true},
    {"subs zero minus min",        kSubs,   0,          0x80000000, 0x7FFFFFFF, false, false, true,  true},
    {"subs minus one minus min",   kSubs,   0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, false, false, false, false},
    {"subs to zero",               kSubs,   0x00000003, 0x00000003, 0,          true,  false, false, false},
    {"asls 1 by 31",               kAsls,   0x00000001, 31,         0x7FFFFFFF, false, false, true,  true},
    {"asls -1 by 31",              kAsls,   0xFFFFFFFF, 31,         0x80000000, false, true,  false, false},
    {"asls 0 by 40",               kAsls,   0,          40,         0,          true,  false, false, false},
    {"asls 1 by 30",               kAsls,   0x00000001, 30,         0x40000000, false, false, false, false},
    {"asls 2^30 by 1",             kAsls,   0x40000000, 1,          0x7FFFFFFF, false, false, true,  true},
    {"asls -2 by 32",              kAsls,   0xFFFFFFFE, 32,         0x80000000, false, true,  true,  true},
    {"asls 3 by max count",        kAsls,   0x00000003, 0x7FFFFFFF, 0x7FFFFFFF, false, false, true,  true},
    {"asls min by -40",            kAsls,   0x80000000, 0xFFFFFFD8, 0xFFFFFFFF, false, true,  false, false},
    {"asls 0x100 by -4",           kAsls,   0x00000100, 0xFFFFFFFC, 0x00000010, false, false, false, false},
    {"asls 5 by min count",        kAsls,   0x00000005, 0x80000000, 0,          true,  false, false, false},
    {"asls -5 by min count",       kAsls,   0xFFFFFFFB, 0x80000000, 0xFFFFFFFF, false, true,  false, false},
    {"asrs -5 by 40",              kAsrs,   0xFFFFFFFB, 40,         0xFFFFFFFF, false, true,  false, false},
    {"asrs 3 by -32",              kAsrs,   0x00000003, 0xFFFFFFE0, 0x7FFFFFFF, false, false, true,  true},
    {"asrs -3 by -32",             kAsrs,   0xFFFFFFFD, 0xFFFFFFE0, 0x80000000, false, true,  true,  true},
    {"asrs 0x100 by 4",            kAsrs,   0x00000100, 4,          0x00000010, false, false, false, false},
    {"asrs 1 by -31",              kAsrs,   0x00000001, 0xFFFFFFE1, 0x7FFFFFFF, false, false, true,  true},
    {"asrs 1 by -30",              kAsrs,   0x00000001, 0xFFFFFFE2, 0x40000000, false, false, false, false},
    {"asrs 0 by -40",              kAsrs,   0,          0xFFFFFFD8, 0,          true,  false, false, false},
    {"asrs 7 by max count",        kAsrs,   0x00000007, 0x7FFFFFFF, 0,          true,  false, false, false},
    {"asrs 5 by min count",        kAsrs,   0x00000005, 0x80000000, 0x7FFFFFFF, false, false, true,  true},
    {"addsdw upper clamps",        kAddsdw, 0x7FFF0001, 0x00010001, 0x7FFF0002, false, false, true,  false},
    {"addsdw lower clamps",        kAddsdw, 0x00017FFF, 0x00010001, 0x00027FFF, false, false, false, true},
    {"addsdw both clamp negative", kAddsdw, 0x80008000, 0xFFFFFFFF, 0x80008000, false, true,  true,  true},
    {"addsdw to zero",             kAddsdw, 0x00010002, 0xFFFFFFFE, 0,          true,  false, false, false},
    {"addsdw no carry between",    kAddsdw, 0x00000010, 0x0000FFFF, 0x0000000F, false, false, false, false},
    {"addsdw lower sign is N",     kAddsdw, 0,          0x00008000, 0x00008000, false, true,  false, false},
    {"subsdw upper clamps",        kSubsdw, 0x80000000, 0x00010000, 0x80000000, false, true,  true,  false},
    {"subsdw lower clamps",        kSubsdw, 0x00008000, 0x00000001, 0x00008000, false, true,  false, true},
    {"subsdw both clamp positive", kSubsdw, 0x7FFF7FFF, 0xFFFFFFFF, 0x7FFF7FFF, false, false, true,  true},
    {"subsdw in range",            kSubsdw, 0x00050007, 0x00020003, 0x00030004, false, false, false, false},
};
// clang-format on

TEST(SaturatingArithmeticTest, OperationsAtTheirLimits) {
    for (const OperationCase& c : kOperationCases) {
        SCOPED_TRACE(c.name);
        const Result r = c.operation(c.b, c.c);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.zero, c.zero);
        EXPECT_EQ(r.negative, c.negative);
        EXPECT_EQ(r.saturated_high, c.saturated_high);
        EXPECT_EQ(r.saturated_low, c.saturated_low);
    }
}

// ADDS, SUBS and the shifts against the host's exact result clamped to 32 bits.
TEST(SaturatingArithmeticTest, AddSubtractAndShiftsMatchHostClamp) {
    // The limits and their neighbours meet in each order, because subtraction is not symmetric:
    // INT32_MIN - 1 clamps low, while 1 - INT32_MIN clamps high.
    const int32_t values[] = {0,
                              1,
                              -1,
                              2,
                              -2,
                              0x7FFF,
                              0x12345678,
                              -0x12345678,
                              INT32_MAX,
                              INT32_MIN,
                              INT32_MAX - 1,
                              INT32_MIN + 1,
                              0x40000000,
                              -0x40000000};
    // Takes 64 bits because the exact sum or difference of two 32-bit values can need 33. Widening
    // b before the operation is what keeps it exact.
    const auto clamp = [](int64_t x) {
        return static_cast<uint32_t>(x > INT32_MAX ? INT32_MAX : (x < INT32_MIN ? INT32_MIN : x));
    };
    for (int32_t b : values) {
        for (int32_t c : values) {
            const auto ub = static_cast<uint32_t>(b);
            const auto uc = static_cast<uint32_t>(c);
            EXPECT_EQ(arith::SignedAddWithSaturation(ub, uc).value, clamp(int64_t{b} + c)) << b << " " << c;
            EXPECT_EQ(arith::SignedSubtractWithSaturation(ub, uc).value, clamp(int64_t{b} - c))
                << b << " " << c;
        }
        for (int32_t count = -40; count <= 40; ++count) {
            s128 left;
            // Zero has to be handled before the large counts, as it stays 0 at any count. With a
            // count of 32 or more, any other value leaves the 32-bit range, since even 1 becomes
            // 2^32, so the limit depends on the sign alone.
            if (b == 0) {
                left = 0;
            } else if (count >= 32) {
                left = b < 0 ? INT32_MIN : INT32_MAX;
            } else if (count >= 0) {
                // The product can still be out of range, for example 2 by 30 is 2^31, and the
                // clamp that follows brings it back to 0x7FFFFFFF.
                left = s128{b} * Pow2(count);
            } else {
                // Shifting a 32-bit int by 32 or more is undefined in C++, so the distance stops
                // at 31. The result is the same, as 31 already leaves just the sign: -2 by -40
                // gives -1.
                left = b >> (count < -31 ? 31 : -count);
            }
            const uint32_t expected_left =
                static_cast<uint32_t>(left > INT32_MAX ? INT32_MAX : (left < INT32_MIN ? INT32_MIN : left));
            const auto uc = static_cast<uint32_t>(count);
            const auto minus = static_cast<uint32_t>(-count);
            EXPECT_EQ(arith::ArithmeticShiftLeftWithSaturation(static_cast<uint32_t>(b), uc).value,
                      expected_left)
                << b << " by " << count;
            // A right shift by -n is a left shift by n.
            EXPECT_EQ(arith::ArithmeticShiftRightWithSaturation(static_cast<uint32_t>(b), minus).value,
                      expected_left)
                << b << " by " << count;
        }
    }
}

// The step doubles b and subtracts c. If the difference is not negative as a signed word, it is
// returned with bit 0 set; otherwise 2b is returned. The doubling and the subtraction both wrap at
// 32 bits.
TEST(SaturatingArithmeticTest, DivisionAcceleratorStep) {
    struct Case {
        uint32_t b, c, expected;
    };
    // Zero b needs its own rule: for b = 0 and c = 0 the difference is 0, which is not negative,
    // and the general step would return 1.
    const Case cases[] = {
        {3, 4, 3}, // 2b - c = 2 >= 0: 2 | 1
        {1, 4, 2}, // 2b - c < 0: 2b
        {0, 5, 0}, // b = 0 is always 0
        {0, 0, 0},
        {2, 4, 1},                   // exactly 0: 0 | 1
        {0x40000000, 0, 0x80000000}, // 2b is negative as a signed word
        {0x80000000, 1, 0},          // 2b wraps to 0, 0 - 1 < 0
        {5, 0xFFFFFFFF, 11},         // 10 - (-1) = 11
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arith::DivisionAccelerator(c.b, c.c), c.expected) << c.b << " " << c.c;
    }
}

// V is set when either half saturated. In the MAC mode register the upper half sets 0x200 and the
// lower half 0x10, so a single-result operation such as abss sets both, 0x210. Nothing is written
// when bit 0 of the flag word is clear.
TEST_F(DspArithmeticTest, FlagsAndStickySaturationBits) {
    struct Case {
        const char* name;
        Result result;
        uint32_t flags;
        char z, n, v;
        uint32_t mac_mode;
    };
    // A bit outside the two saturation bits, set beforehand to show that SetFlags adds to the
    // register instead of replacing it.
    constexpr uint32_t kBefore = 0x00000001;
    const Case cases[] = {
        {"abss of the most negative", arith::AbsoluteWithSaturation(0x80000000), 1, 0, 1, 1, kBefore | 0x210},
        {"abss of zero", arith::AbsoluteWithSaturation(0), 1, 1, 0, 0, kBefore},
        {"addsdw upper half", arith::SignedAddWithSaturationDualWord(0x7FFF0001, 0x00010001), 1, 0, 0, 1,
         kBefore | 0x200},
        {"addsdw lower half", arith::SignedAddWithSaturationDualWord(0x00017FFF, 0x00010001), 1, 0, 0, 1,
         kBefore | 0x10},
        {"flag word bit 0 clear", arith::AbsoluteWithSaturation(0x80000000), 2, 1, 0, 1, kBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags opposite to the flag-free expectation, and C set, which nothing may touch.
        state().Z = 1;
        // The last row expects exactly these starting flags back: its result did saturate, but the
        // flag word is 2, so Z, N, V and the register must stay as they were.
        state().N = 0;
        state().V = 1;
        state().C = 1;
        state().auxs[kMacMode] = kBefore;
        arith::SetFlags(state(), c.result, c.flags);
        EXPECT_EQ(state().Z, c.z);
        EXPECT_EQ(state().N, c.n);
        EXPECT_EQ(state().V, c.v);
        EXPECT_EQ(state().C, 1);
        EXPECT_EQ(state().auxs[kMacMode], c.mac_mode);
    }

    // The sticky bits are never cleared by a later result without saturation.
    state().auxs[kMacMode] = 0x210;
    // 1 + 1 does not saturate, so V goes back to 0 while 0x210 stays. V describes the latest
    // operation; the register bits collect over many.
    arith::SetFlags(state(), arith::SignedAddWithSaturation(1, 1), 1);
    EXPECT_EQ(state().V, 0);
    EXPECT_EQ(state().auxs[kMacMode], 0x210u);
}

} // namespace

} // namespace dsp_arithmetic_test
