/*
 * Checks the multiply, divide, accumulate, lane and saturating instructions of the DSP extension
 * against reference results computed in wider host arithmetic. StartWith builds a core with the
 * chosen options, RunOne executes one word with given operands and flags, and the tests then
 * compare registers, accumulator and flags. Operand tables sit at the edges of the number ranges,
 * and the loops over core families record where the generations differ. The accumulator lives in
 * r58 and r59 and survives between instructions, so tests that depend on it preset it before each
 * run.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/Dsp.h"

namespace kestro::sys::cpu::dsp_engine_test {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using isa::zorn::OpCode;
using test::Family;
using test::FamilyNamed;
using test::TestCore;
using i128 = __int128;

// Preloaded into destinations, so a register that still holds it was not written.
constexpr uint32_t kSentinel = 0xDEADBEEF;
const Family& kFinch = FamilyNamed("Finch");
const Family& kPlover = FamilyNamed("Plover");
const Family& kWren10 = FamilyNamed("Wren10");
const Family& kHeron10 = FamilyNamed("Heron10");
// Built by hand with version 2; the tests use version >= 2 to select the later Heron behaviour.
const Family kHeron11{"Heron11", IsaOptions::kFamilyHeron, 2, true};

constexpr uint32_t kAllMultipliers =
    IsaOptions::kMpy16 | IsaOptions::kMpy32 | IsaOptions::kMac | IsaOptions::kMacd | IsaOptions::kQmpyh;

// Sign-extends to 64 bits, so that sums, differences and products of two such values cannot
// overflow.
int64_t S32(uint32_t v) {
    return static_cast<int32_t>(v);
}
// Half 0 is the low one; the narrowing cast drops the upper bits and makes bit 15 the sign.
// 0x8000FFFF gives -1 for half 0 and -32768 for half 1.
int64_t S16(uint32_t v, int half) {
    return static_cast<int16_t>(v >> (16 * half));
}
uint64_t U16(uint32_t v, int half) {
    return (v >> (16 * half)) & 0xFFFF;
}
uint64_t Join(uint32_t hi, uint32_t lo) {
    return uint64_t{hi} << 32 | lo;
}

// The tests fill this by position, so the order z, n, c, v must not change.
struct Flags {
    uint8_t z, n, c, v;
};

class DspEngineTest : public ::testing::Test, public TestCore {
protected:
    DspEngineTest() : TestCore(kProgramMemory) {}
    // The options reach the core through the callback given to Start. The defaults leave
    // saturation and division off, so a test must ask for the units it uses.
    void StartWith(const Family& family, uint32_t mpy, bool sat = false, uint8_t div_rem = 0) {
        Start(family, [=](arch::conf::SimOptions&, IsaOptions& isa) {
            isa.mpy_options = mpy;
            isa.sat = sat;
            isa.div_rem_option = div_rem;
        });
    }
    // Runs one instruction with r1 = b, r2 = c and the given flags in; r3 starts as the sentinel.
    void RunOne(uint32_t word, uint32_t b, uint32_t c, Flags in = {0, 0, 0, 0}) {
        // Resets the PC, so a test can call this many times on one started core. Registers other
        // than r1 to r3 are left alone, which lets callers load source pairs and the accumulator
        // beforehand.
        State& s = S();
        s.pc = kCode;
        s.R[1] = b;
        s.R[2] = c;
        s.R[3] = kSentinel;
        s.Z = in.z;
        s.N = in.n;
        s.C = in.c;
        s.V = in.v;
        Program({word});
        Step();
        // Confirms that the word was decoded as a DSP operation. A failure here returns only to
        // the caller, whose own checks still run.
        ASSERT_EQ(core_->instruction_context().dcode->opcode, OpCode::zornext_dsp_inst);
    }
    void ExpectFlags(Flags f) {
        EXPECT_EQ(S().Z, f.z);
        EXPECT_EQ(S().N, f.n);
        EXPECT_EQ(S().C, f.c);
        EXPECT_EQ(S().V, f.v);
    }
    // Low word in r58, high word in r59: the little-endian order. The big-endian test reads the
    // registers directly instead.
    void SetAcc(uint64_t acc) {
        S().R[58] = static_cast<uint32_t>(acc);
        S().R[59] = static_cast<uint32_t>(acc >> 32);
    }
    uint64_t Acc() { return Join(S().R[59], S().R[58]); }
};

// Operand pairs at the edges of the 16- and 32-bit ranges.
constexpr uint32_t kOperands[][2] = {
    {0x10000, 0x10000},       {0xFFFFFFFF, 1},          {0x80000000, 0x80000000}, {0x7FFFFFFF, 2},
    {0xFFFFFFFF, 0xFFFFFFFF}, {0x12345678, 0x9ABCDEF0}, {0, 0x80000000},          {0x00008000, 0xFFFF8000},
    {0x7FFF, 0x7FFF},         {0x80000000, 0xFFFFFFFF},
};

// d and the flags Z, N, V of each multiply, from 128-bit products.
struct MultiplyRow {
    const char* name;
    enc::Op32 op;
    // Z is not returned, because the test derives it from d.
    void (*reference)(uint32_t b, uint32_t c, uint32_t& d, bool& n, bool& v);
};
// The references form the full product first and then cut out the word the instruction keeps, so
// overflow can be judged on the exact value.
const MultiplyRow kMultiplies[] = {
    {"mpy", enc::op::kMpy,
     [](uint32_t b, uint32_t c, uint32_t& d, bool& n, bool& v) {
         const i128 p = i128{S32(b)} * S32(c);
         d = static_cast<uint32_t>(p);
         // N comes from the full product, not from bit 31 of d: 0x7FFFFFFF * 2 leaves 0xFFFFFFFE
         // in d but is positive, so N is clear and V set.
         n = p < 0;
         v = p < INT32_MIN || p > INT32_MAX;
     }},
    {"mpyu", enc::op::kMpyu,
     [](uint32_t b, uint32_t c, uint32_t& d, bool& n, bool& v) {
         const unsigned __int128 p = static_cast<unsigned __int128>(b) * c;
         d = static_cast<uint32_t>(p);
         n = false;
         // 0x10000 * 0x10000 is 2^32: d is 0 and V reports the lost bit.
         v = p > UINT32_MAX;
     }},
    {"mpyh", enc::op::kMpyh,
     [](uint32_t b, uint32_t c, uint32_t& d, bool& n, bool& v) {
         const i128 p = i128{S32(b)} * S32(c);
         // Shifting the unsigned form takes the high word as a plain bit pattern; for -1 * 1 it is
         // 0xFFFFFFFF.
         d = static_cast<uint32_t>(static_cast<unsigned __int128>(p) >> 32);
         n = (d >> 31) != 0;
         v = false;
     }},
    {"mpyhu", enc::op::kMpyhu,
     [](uint32_t b, uint32_t c, uint32_t& d, bool& n, bool& v) {
         d = static_cast<uint32_t>((static_cast<unsigned __int128>(b) * c) >> 32);
         n = false;
         v = false;
     }},
    {"mpyw", enc::op::kMpyw,
     [](uint32_t b, uint32_t c, uint32_t& d, bool& n, bool& v) {
         // Two signed halves give at most 0x40000000 (-32768 squared), so the product always fits
         // and V is clear.
         d = static_cast<uint32_t>(S16(b, 0) * S16(c, 0));
         n = (d >> 31) != 0;
         v = false;
     }},
    {"mpyuw", enc::op::kMpyuw,
     [](uint32_t b, uint32_t c, uint32_t& d, bool& n, bool& v) {
         // 0xFFFF * 0xFFFF is 0xFFFE0001, which fits in 32 bits; N stays clear although bit 31 is
         // set.
         d = static_cast<uint32_t>(U16(b, 0) * U16(c, 0));
         n = false;
         v = false;
     }},
};

TEST_F(DspEngineTest, MultipliesGiveTheProductWordsAndFlags) {
    for (const Family* family : {&kWren10, &kHeron10}) {
        StartWith(*family, IsaOptions::kMpy16 | IsaOptions::kMpy32);
        for (const MultiplyRow& row : kMultiplies) {
            for (const auto& pair : kOperands) {
                SCOPED_TRACE(::testing::Message() << family->name << " " << row.name << " " << std::hex
                                                  << pair[0] << " " << pair[1]);
                uint32_t d = 0;
                bool n = false, v = false;
                row.reference(pair[0], pair[1], d, n, v);
                // C is never touched: it comes in set and must stay set.
                RunOne(enc::Rrr(row.op, 3, 1, 2, true), pair[0], pair[1], {0, 0, 1, 1});
                EXPECT_EQ(S().AE, 0);
                EXPECT_EQ(S().R[3], d);
                // Z follows the word written, not the whole product: mpy of 0x10000 by itself sets
                // Z and V together. V came in set, so a clear V here proves that the instruction
                // wrote it.
                ExpectFlags({d == 0, n, 1, v});
            }
        }
    }
    // Without .f the flags stay as they were.
    StartWith(kHeron10, IsaOptions::kMpy32);
    // With .f this product would set Z and V and clear N, so unchanged flags show that none was
    // written.
    RunOne(enc::Rrr(enc::op::kMpy, 3, 1, 2), 0x10000, 0x10000, {0, 1, 0, 0});
    EXPECT_EQ(S().R[3], 0u);
    ExpectFlags({0, 1, 0, 0});
}

// Quotient or remainder by host 64-bit arithmetic, or nullopt-like `fails` for the cases
// the divider refuses.
struct DivideRow {
    const char* name;
    enc::Op32 op;
    // Selects the reading of both operands, and whether N may be set at all.
    bool is_signed;
    bool remainder;
};
const DivideRow kDivides[] = {
    {"div", enc::x5::kDiv, true, false},
    {"divu", enc::x5::kDivu, false, false},
    {"rem", enc::x5::kRem, true, true},
    {"remu", enc::x5::kRemu, false, true},
};
// Covers each mix of signs (0xFFFFFFF9 is -7, 0xFFFFFFFE is -2), a zero divisor, a zero dividend,
// a dividend below the divisor, and the smallest integer divided by -1.
constexpr uint32_t kDivideOperands[][2] = {
    {7, 2}, {0xFFFFFFF9, 2}, {7, 0xFFFFFFFE}, {0x80000000, 0xFFFFFFFF}, {0x80000000, 1}, {0xFFFFFFFF, 2},
    {5, 0}, {0, 3},          {3, 7},
};

TEST_F(DspEngineTest, DivideAndRemainderIncludingRefusedCases) {
    // Wren keeps the destination of a refused division, Heron writes 0.
    for (const Family* family : {&kWren10, &kHeron10}) {
        StartWith(*family, 0, false, 1);
        for (const DivideRow& row : kDivides) {
            for (const auto& pair : kDivideOperands) {
                SCOPED_TRACE(::testing::Message() << family->name << " " << row.name << " " << std::hex
                                                  << pair[0] << " " << pair[1]);
                const uint32_t b = pair[0], c = pair[1];
                // Refused are a zero divisor and, for signed forms, the smallest integer over -1,
                // whose quotient 2^31 does not fit. The unsigned forms accept the same bits:
                // quotient 0, remainder 0x80000000.
                const bool refused = c == 0 || (row.is_signed && b == 0x80000000u && c == 0xFFFFFFFFu);
                // With DZ clear, a zero divisor sets V instead of raising an exception.
                S().DZ = 0;
                RunOne(enc::Rrr(row.op, 3, 1, 2, true), b, c, {1, 1, 1, 0});
                EXPECT_EQ(S().AE, 0);
                if (refused) {
                    EXPECT_EQ(S().R[3], family->family == IsaOptions::kFamilyHeron ? 0u : kSentinel);
                    // V came in clear and Z and N set, so all three must have been written; C
                    // passes through.
                    ExpectFlags({0, 0, 1, 1});
                    continue;
                }
                // 64-bit operands let one expression serve the signed and unsigned forms. The
                // refused pairs have left the loop body by now, so the host never divides by zero.
                const int64_t sb = row.is_signed ? S32(b) : int64_t{b};
                const int64_t sc = row.is_signed ? S32(c) : int64_t{c};
                // Host division rounds toward zero and the remainder takes the sign of the
                // dividend: -7 / 2 is -3 with remainder -1.
                const uint32_t expected = static_cast<uint32_t>(row.remainder ? sb % sc : sb / sc);
                EXPECT_EQ(S().R[3], expected);
                // An unsigned quotient of 0x80000000 has bit 31 set but leaves N clear.
                ExpectFlags({expected == 0, row.is_signed && (expected >> 31) != 0, 1, 0});
            }
        }
    }
}

// With DZ set the division is abandoned: ERET points at the dividing instruction, and r3 keeps the
// sentinel even on Heron, which writes 0 when DZ is clear.
TEST_F(DspEngineTest, DivideByZeroWithDzRaisesTheException) {
    StartWith(kHeron10, 0, false, 1);
    S().DZ = 1;
    RunOne(enc::Rrr(enc::x5::kDiv, 3, 1, 2, true), 9, 0, {1, 0, 1, 0});
    EXPECT_EQ(S().AE, 1);
    EXPECT_EQ(S().auxs[aux::ECR], core_->exception().GetEcrEncoding(exc::ExceptionVectorEnum::DivideByZero,
                                                                    exc::ExceptionCauseEnum::Zero,
                                                                    exc::ExceptionParamEnum::Zero));
    EXPECT_EQ(S().auxs[aux::ERET], kCode);
    EXPECT_EQ(S().R[3], kSentinel);
}

// The same word runs twice with only the incoming Z deciding. The first run must leave r1 and all
// flags alone but still advance the PC; the second divides 12 by 4 and clears Z, N and V.
TEST_F(DspEngineTest, ConditionalDivideRunsOnlyWhenTheConditionHolds) {
    StartWith(kHeron10, 0, false, 1);
    constexpr uint32_t kEq = 1;
    // div.eq r1, r1, r2: Z clear, nothing happens.
    RunOne(enc::Cond(enc::x5::kDiv, 1, 2, kEq, true), 12, 4, {0, 1, 1, 1});
    EXPECT_EQ(S().R[1], 12u);
    ExpectFlags({0, 1, 1, 1});
    EXPECT_EQ(core_->instruction_context().flags & 1, 0);
    EXPECT_EQ(S().pc, kCode + 4);
    RunOne(enc::Cond(enc::x5::kDiv, 1, 2, kEq, true), 12, 4, {1, 1, 0, 1});
    EXPECT_EQ(S().R[1], 3u);
    ExpectFlags({0, 0, 0, 0});
}

// Accumulating and register-pair forms on r1 (b), r2 (c) or the pairs r4:r5 (B) and r6:r7 (C),
// the result pair at r8:r9 and d at r3, against 128-bit references.
struct AccumulateCase {
    const char* name;
    enc::Op32 op;
    bool wide_sources; // B and C pairs instead of r1 and r2
    bool pair_result;  // r8:r9 instead of r3
    bool is_signed;
    bool accumulates;
    // The exact addend.
    i128 (*addend)(uint64_t b, uint64_t c);
};
// Multiplies the low words only; the upper halves of b and c are ignored.
i128 Word(uint64_t b, uint64_t c, bool s) {
    return s ? i128{S32(static_cast<uint32_t>(b))} * S32(static_cast<uint32_t>(c))
             : i128{static_cast<uint32_t>(b)} * static_cast<uint32_t>(c);
}
// Sums the products of matching 16-bit halves: one word gives the dual forms, two words the quad
// forms.
i128 Halves(uint64_t b, uint64_t c, bool s, int words) {
    i128 sum = 0;
    for (int w = 0; w < words; ++w) {
        const uint32_t bw = static_cast<uint32_t>(b >> (32 * w)), cw = static_cast<uint32_t>(c >> (32 * w));
        for (int h = 0; h < 2; ++h) {
            sum += s ? i128{S16(bw, h)} * S16(cw, h) : i128{U16(bw, h)} * U16(cw, h);
        }
    }
    return sum;
}
// Pairs the low half of c with the low word of b and the next half with the high word; the upper
// word of c takes no part.
i128 WordHalf(uint64_t b, uint64_t c, bool s) {
    const uint32_t cw = static_cast<uint32_t>(c);
    const uint32_t lo = static_cast<uint32_t>(b), hi = static_cast<uint32_t>(b >> 32);
    return s ? i128{S16(cw, 0)} * S32(lo) + i128{S16(cw, 1)} * S32(hi)
             : i128{U16(cw, 0)} * lo + i128{U16(cw, 1)} * hi;
}
// The four booleans are, in order, wide_sources, pair_result, is_signed and accumulates. They must
// agree with the operation, because the test uses them to lay out the registers and to choose the
// overflow rule.
const AccumulateCase kAccumulates[] = {
    {"mac", enc::x5::kMac, false, false, true, true, [](uint64_t b, uint64_t c) { return Word(b, c, true); }},
    {"macu", enc::x5::kMacu, false, false, false, true,
     [](uint64_t b, uint64_t c) { return Word(b, c, false); }},
    {"dmpyh", enc::x5::kDmpyh, false, false, true, false,
     [](uint64_t b, uint64_t c) { return Halves(b, c, true, 1); }},
    {"dmpyhu", enc::x5::kDmpyhu, false, false, false, false,
     [](uint64_t b, uint64_t c) { return Halves(b, c, false, 1); }},
    {"dmach", enc::x5::kDmach, false, false, true, true,
     [](uint64_t b, uint64_t c) { return Halves(b, c, true, 1); }},
    {"dmachu", enc::x5::kDmachu, false, false, false, true,
     [](uint64_t b, uint64_t c) { return Halves(b, c, false, 1); }},
    {"macd", enc::x5::kMacd, false, true, true, true,
     [](uint64_t b, uint64_t c) { return Word(b, c, true); }},
    {"macdu", enc::x5::kMacdu, false, true, false, true,
     [](uint64_t b, uint64_t c) { return Word(b, c, false); }},
    {"mpyd", enc::x5::kMpyd, false, true, true, false,
     [](uint64_t b, uint64_t c) { return Word(b, c, true); }},
    {"mpydu", enc::x5::kMpydu, false, true, false, false,
     [](uint64_t b, uint64_t c) { return Word(b, c, false); }},
    {"qmpyh", enc::x5::kQmpyh, true, true, true, false,
     [](uint64_t b, uint64_t c) { return Halves(b, c, true, 2); }},
    {"qmpyhu", enc::x5::kQmpyhu, true, true, false, false,
     [](uint64_t b, uint64_t c) { return Halves(b, c, false, 2); }},
    {"qmach", enc::x5::kQmach, true, true, true, true,
     [](uint64_t b, uint64_t c) { return Halves(b, c, true, 2); }},
    {"qmachu", enc::x5::kQmachu, true, true, false, true,
     [](uint64_t b, uint64_t c) { return Halves(b, c, false, 2); }},
    {"dmpywh", enc::x5::kDmpywh, true, true, true, false,
     [](uint64_t b, uint64_t c) { return WordHalf(b, c, true); }},
    {"dmpywhu", enc::x5::kDmpywhu, true, true, false, false,
     [](uint64_t b, uint64_t c) { return WordHalf(b, c, false); }},
    {"dmacwh", enc::x5::kDmacwh, true, true, true, true,
     [](uint64_t b, uint64_t c) { return WordHalf(b, c, true); }},
    {"dmacwhu", enc::x5::kDmacwhu, true, true, false, true,
     [](uint64_t b, uint64_t c) { return WordHalf(b, c, false); }},
};
// Read as signed, these are 0, -1, the largest, the smallest and -2^32; read as unsigned, the
// second is the largest. A small addend is thus enough to cross each limit.
constexpr uint64_t kAccumulatorsIn[] = {0, 0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                                        0xFFFFFFFF00000000};
// Narrow forms use only the low word of each value.
constexpr uint64_t kWideOperands[][2] = {
    {0x7FFFFFFF7FFFFFFF, 0x7FFFFFFF7FFFFFFF},
    {0x8000800080008000, 0x8000800080008000},
    {0xFFFFFFFFFFFFFFFF, 0x0000000100000002},
    {0x123456789ABCDEF0, 0x0FEDCBA987654321},
};

// Runs every form with every accumulator and operand pair on both versions. Results must match on
// both; only the rule for V differs.
TEST_F(DspEngineTest, AccumulatingFormsOnBothHeronVersions) {
    for (const Family* family : {&kHeron10, &kHeron11}) {
        // Version 2 judges overflow on the exact sum, version 1 only by comparing the top bits
        // before and after.
        const bool exact = family->version >= 2;
        StartWith(*family, kAllMultipliers);
        for (const AccumulateCase& row : kAccumulates) {
            for (uint64_t acc_in : kAccumulatorsIn) {
                for (const auto& ops : kWideOperands) {
                    SCOPED_TRACE(::testing::Message() << family->name << " " << row.name << std::hex
                                                      << " acc " << acc_in << " " << ops[0] << " " << ops[1]);
                    // Narrow forms see zero in the upper word, so the reference gets just what r1
                    // and r2 hold.
                    const uint64_t b = row.wide_sources ? ops[0] : static_cast<uint32_t>(ops[0]);
                    const uint64_t c = row.wide_sources ? ops[1] : static_cast<uint32_t>(ops[1]);
                    SetAcc(acc_in);
                    S().R[4] = static_cast<uint32_t>(b);
                    S().R[5] = static_cast<uint32_t>(b >> 32);
                    S().R[6] = static_cast<uint32_t>(c);
                    S().R[7] = static_cast<uint32_t>(c >> 32);
                    S().R[8] = S().R[9] = kSentinel;
                    // A pair result starts at the even register r8, with the high word in r9.
                    const uint32_t a = row.pair_result ? 8 : 3;
                    const uint32_t word = row.wide_sources ? enc::Rrr(row.op, a, 4, 6, true)
                                          : row.op.sub_op == enc::x5::kDmpywh.sub_op ||
                                                  row.op.sub_op == enc::x5::kDmpywhu.sub_op
                                              ? enc::Rrr(row.op, a, 4, 2, true)
                                              : enc::Rrr(row.op, a, 1, 2, true);
                    // V comes in set for half the accumulators: it must stick.
                    const uint8_t v_in = (acc_in & 1) != 0;
                    RunOne(word, static_cast<uint32_t>(b), static_cast<uint32_t>(c), {0, 0, 1, v_in});
                    ASSERT_EQ(S().AE, 0);

                    const i128 addend = row.addend(b, c);
                    // The same accumulator bits mean -1 to a signed form and 2^64 - 1 to an
                    // unsigned one.
                    const i128 old = row.is_signed ? i128{static_cast<int64_t>(acc_in)} : i128{acc_in};
                    // 128 bits hold this sum without loss, so it can be compared with the 64-bit
                    // limits before it is cut down.
                    const i128 exact_sum = row.accumulates ? old + addend : addend;
                    const uint64_t result = static_cast<uint64_t>(exact_sum);
                    // The accumulator is written even by the forms that do not add to it.
                    EXPECT_EQ(Acc(), result);
                    if (row.pair_result) {
                        EXPECT_EQ(Join(S().R[9], S().R[8]), result);
                    } else {
                        EXPECT_EQ(S().R[3], static_cast<uint32_t>(result));
                    }
                    bool overflow = false;
                    if (row.accumulates) {
                        const bool old_top = (acc_in >> 63) != 0, new_top = (result >> 63) != 0;
                        const bool top_falls = row.op.sub_op == enc::x5::kQmachu.sub_op ||
                                               row.op.sub_op == enc::x5::kDmacwhu.sub_op;
                        if (!exact) {
                            // A signed change of the top bit counts even when the sum is in range.
                            // For mac, -2^32 plus 0x3FFFFFFF00000001 gives 0x3FFFFFFE00000001: the
                            // sign changes, so Heron10 sets V, while Heron11 finds the exact sum
                            // in range and does not. The unsigned forms report only a top bit that
                            // rises.
                            overflow = row.is_signed ? old_top != new_top : new_top && !old_top;
                        } else if (row.is_signed) {
                            overflow = exact_sum < INT64_MIN || exact_sum > INT64_MAX;
                        } else if (top_falls) {
                            // The addends of these two forms stay below 2^50, so the top bit falls
                            // exactly when the sum passes 2^64.
                            overflow = old_top && !new_top;
                        } else {
                            overflow = exact_sum > i128{UINT64_MAX};
                        }
                    }
                    // N is bit 63 of the 64-bit result, even when only its low word goes to r3,
                    // and unsigned forms clear it.
                    EXPECT_EQ(S().N, row.is_signed ? (result >> 63) != 0 : 0);
                    // Accumulating forms keep a V that was already set; the others clear it.
                    EXPECT_EQ(S().V, row.accumulates ? (v_in || overflow) : 0);
                    EXPECT_EQ(S().Z, 0);
                    EXPECT_EQ(S().C, 1);
                }
            }
        }
    }
}

TEST_F(DspEngineTest, DualMultipliesWriteTheAccumulatorOnlyOnLaterHerons) {
    struct Row {
        const char* name;
        enc::Op32 op;
        bool is_signed;
        bool accumulates;
    };
    const Row rows[] = {{"vmpy2h", enc::x5::kVmpy2h, true, false},
                        {"vmpy2hu", enc::x5::kVmpy2hu, false, false},
                        {"vmac2h", enc::x5::kVmac2h, true, true},
                        {"vmac2hu", enc::x5::kVmac2hu, false, true}};
    // The signed products are -1 * 32767 in the low lane and 32768 squared, 0x40000000, in the
    // high lane.
    const uint32_t b = 0x8000FFFF, c = 0x80007FFF;
    // The low word is all ones, so an unsigned accumulation carries out of the low lane:
    // 0x7FFE8001 + 0xFFFFFFFF wraps to 0x7FFE8000, and the carry must not reach the high lane.
    const uint64_t acc_in = 0x00000001FFFFFFFF;
    for (const Family* family : {&kHeron10, &kHeron11}) {
        StartWith(*family, kAllMultipliers);
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << family->name << " " << row.name);
            SetAcc(acc_in);
            RunOne(enc::Rrr(row.op, 8, 1, 2), b, c);
            uint32_t lo =
                static_cast<uint32_t>(row.is_signed ? S16(b, 0) * S16(c, 0) : U16(b, 0) * U16(c, 0));
            uint32_t hi =
                static_cast<uint32_t>(row.is_signed ? S16(b, 1) * S16(c, 1) : U16(b, 1) * U16(c, 1));
            if (row.accumulates) {
                lo += static_cast<uint32_t>(acc_in);
                hi += static_cast<uint32_t>(acc_in >> 32);
            }
            EXPECT_EQ(S().R[8], lo);
            EXPECT_EQ(S().R[9], hi);
            // Heron10 reads the accumulator for the vmac forms but leaves it unchanged; version 2
            // also stores the pair there.
            EXPECT_EQ(Acc(), family->version >= 2 ? Join(hi, lo) : acc_in);
        }
    }
}

TEST_F(DspEngineTest, LaneAddsAndSubtractsWrapInTheirLanes) {
    struct Row {
        const char* name;
        enc::Op32 op;
        uint32_t lane_bits;
        // For example, 0b10 adds in lane 0 and subtracts in lane 1.
        uint32_t subtracting; // bit i: lane i (lowest first) subtracts
        bool wide;
    };
    const Row rows[] = {
        {"vadd2h", enc::x5::kVadd2h, 16, 0b00, false},
        {"vsub2h", enc::x5::kVsub2h, 16, 0b11, false},
        {"vaddsub2h", enc::x5::kVaddsub2h, 16, 0b10, false},
        {"vsubadd2h", enc::x5::kVsubadd2h, 16, 0b01, false},
        {"vadd4h", enc::x5::kVadd4h, 16, 0b0000, true},
        {"vsub4h", enc::x5::kVsub4h, 16, 0b1111, true},
        {"vaddsub4h", enc::x5::kVaddsub4h, 16, 0b1010, true},
        {"vsubadd4h", enc::x5::kVsubadd4h, 16, 0b0101, true},
        {"vadd2", enc::x5::kVadd2, 32, 0b00, true},
        {"vsub2", enc::x5::kVsub2, 32, 0b11, true},
        {"vaddsub", enc::x5::kVaddsub, 32, 0b10, true},
        {"vsubadd", enc::x5::kVsubadd, 32, 0b01, true},
    };
    // Lanes are picked so that carries would spill over if they could. For vadd4h, from the lowest
    // lane: 0xFFFF + 1 is 0, 0x8000 + 0x8000 is 0, 1 + 2 is 3 and 0x7FFF + 1 is 0x8000, so the
    // pair is 0x8000000300000000.
    const uint64_t b = 0x7FFF00018000FFFF, c = 0x0001000280000001;
    // The 32-bit forms exist only without .f: with it the same encodings are the saturating ones.
    StartWith(kHeron10, kAllMultipliers);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        S().R[4] = static_cast<uint32_t>(b);
        S().R[5] = static_cast<uint32_t>(b >> 32);
        S().R[6] = static_cast<uint32_t>(c);
        S().R[7] = static_cast<uint32_t>(c >> 32);
        RunOne(row.wide ? enc::Rrr(row.op, 8, 4, 6, true) : enc::Rrr(row.op, 3, 1, 2),
               static_cast<uint32_t>(b), static_cast<uint32_t>(c), {0, 1, 1, 0});
        // Gives 4 lanes for the 4h forms and 2 for all others.
        const uint32_t lanes = (row.wide ? 64 : 32) / row.lane_bits;
        uint64_t expected = 0;
        for (uint32_t i = 0; i < lanes; ++i) {
            const uint32_t sh = i * row.lane_bits;
            const i128 x = (b >> sh) & ((uint64_t{1} << row.lane_bits) - 1);
            const i128 y = (c >> sh) & ((uint64_t{1} << row.lane_bits) - 1);
            const i128 lane = ((row.subtracting >> i) & 1) != 0 ? x - y : x + y;
            // Masking a negative difference leaves its two's complement bits: 1 - 2 becomes 0xFFFF
            // in a 16-bit lane. It also drops a carry before the lane is merged.
            expected |= (static_cast<uint64_t>(lane) & ((uint64_t{1} << row.lane_bits) - 1)) << sh;
        }
        if (row.wide) {
            EXPECT_EQ(Join(S().R[9], S().R[8]), expected);
        } else {
            EXPECT_EQ(S().R[3], static_cast<uint32_t>(expected));
        }
        // Lane operations never touch the flags here, not even in the wide rows, which are encoded
        // with .f.
        ExpectFlags({0, 1, 1, 0});
    }
}

TEST_F(DspEngineTest, BigEndianOrderSwapsAccumulatorAndPairWords) {
    Start(kHeron10, [](arch::conf::SimOptions& sim, IsaOptions& isa) {
        sim.big_endian = true;
        isa.mpy_options = kAllMultipliers;
    });
    // mpyd r8, r1, r2 of -2 * 3: the high word goes to r58 and to the even register.
    RunOne(enc::Rrr(enc::x5::kMpyd, 8, 1, 2), 0xFFFFFFFE, 3);
    // -6 is 0xFFFFFFFFFFFFFFFA, so its two words differ and a swap is visible.
    const uint64_t p = static_cast<uint64_t>(int64_t{-6});
    EXPECT_EQ(S().R[58], static_cast<uint32_t>(p >> 32));
    EXPECT_EQ(S().R[59], static_cast<uint32_t>(p));
    EXPECT_EQ(S().R[8], static_cast<uint32_t>(p >> 32));
    EXPECT_EQ(S().R[9], static_cast<uint32_t>(p));
    // vadd4h reads r4 as the high word of its pair.
    S().R[4] = 0x00010002;
    S().R[5] = 0x00030004;
    S().R[6] = 0x00100020;
    S().R[7] = 0x00300040;
    RunOne(enc::Rrr(enc::x5::kVadd4h, 8, 4, 6), 0, 0);
    // Register by register, r4 and r6 add into r8 and r5 and r7 into r9: 0x0001 + 0x0010 is 0x0011
    // and 0x0002 + 0x0020 is 0x0022.
    EXPECT_EQ(S().R[8], 0x00110022u);
    EXPECT_EQ(S().R[9], 0x00330044u);
}

// The saturating operations of a first-generation core with the `sat` option, at their limits,
// against clamps of exact 64-bit values.
int64_t Clamp(int64_t v, int64_t lo, int64_t hi, bool& saturated) {
    // A value equal to a limit does not count as saturated.
    saturated = v < lo || v > hi;
    return v < lo ? lo : v > hi ? hi : v;
}

// Each row pairs one encoded operation with a function that gives its exact result, clamped. Most
// rows sit on or just past a limit, and some near misses show that V and the sticky bits stay
// clear when nothing was clamped.
TEST_F(DspEngineTest, SaturatingOperationsAtTheirLimits) {
    struct Row {
        const char* name;
        uint32_t word;
        uint32_t b, c;
        // d, Z, N, and the sticky MACMODE bits of a saturation.
        uint32_t (*reference)(uint32_t b, uint32_t c, bool& z, bool& n, uint32_t& sticky);
    };
    using enc::x5::kAdds;
    using enc::x5::kAddsdw;
    using enc::x5::kAsls;
    using enc::x5::kAsrs;
    using enc::x5::kSubs;
    using enc::x5::kSubsdw;
// Builds a reference function for operations with one clamped result. The expression is pasted
// into the lambda, so it can use the parameters b and c by name; the void casts cover rows that
// use only one or neither. Nothing is captured, which lets the lambda convert to the plain
// function pointer in Row. Saturation of a whole result marks both sticky bits, 0x200 and 0x10,
// while the two-lane rows below set one per lane.
#define SINGLE(expr, lo, hi)                                                                                 \
    [](uint32_t b, uint32_t c, bool& z, bool& n, uint32_t& sticky) -> uint32_t {                             \
        (void)b;                                                                                             \
        (void)c;                                                                                             \
        bool sat = false;                                                                                    \
        const uint32_t d = static_cast<uint32_t>(Clamp((expr), (lo), (hi), sat));                            \
        z = d == 0;                                                                                          \
        n = (d >> 31) != 0;                                                                                  \
        sticky = sat ? 0x210 : 0;                                                                            \
        return d;                                                                                            \
    }
    // A negative amount shifts the other way. asls of 1 by 31 is 2^31 and clamps, but -1 by 31 is
    // exactly the minimum and does not. Left shifts past 31 saturate, shown by a 64-bit limit as
    // the exact value; right shifts past 31 act like 31, so -5 by 40 gives -1. asrs of 3 by -29 is
    // 3 * 2^29, which still fits. rnd16 adds 0x8000 before dropping the low half: 0x7FFF8000 would
    // round to 0x8000 and clamps to 0x7FFF.
    const Row rows[] = {
        {"adds max", enc::Rrr(kAdds, 3, 1, 2, true), 0x7FFFFFFF, 1,
         SINGLE(S32(b) + S32(c), INT32_MIN, INT32_MAX)},
        {"adds min", enc::Rrr(kAdds, 3, 1, 2, true), 0x80000000, 0xFFFFFFFF,
         SINGLE(S32(b) + S32(c), INT32_MIN, INT32_MAX)},
        {"adds exact", enc::Rrr(kAdds, 3, 1, 2, true), 0xFFFFFFFF, 1,
         SINGLE(S32(b) + S32(c), INT32_MIN, INT32_MAX)},
        {"subs min", enc::Rrr(kSubs, 3, 1, 2, true), 0x80000000, 1,
         SINGLE(S32(b) - S32(c), INT32_MIN, INT32_MAX)},
        {"subs max", enc::Rrr(kSubs, 3, 1, 2, true), 0x7FFFFFFF, 0x80000000,
         SINGLE(S32(b) - S32(c), INT32_MIN, INT32_MAX)},
        {"asls 1 by 31", enc::Rrr(kAsls, 3, 1, 2, true), 1, 31,
         SINGLE(S32(b) * (int64_t{1} << 31), INT32_MIN, INT32_MAX)},
        {"asls -1 by 31", enc::Rrr(kAsls, 3, 1, 2, true), 0xFFFFFFFF, 31,
         SINGLE(S32(b) * (int64_t{1} << 31), INT32_MIN, INT32_MAX)},
        {"asls -3 by 40", enc::Rrr(kAsls, 3, 1, 2, true), 0xFFFFFFFD, 40,
         SINGLE(INT64_MIN, INT32_MIN, INT32_MAX)},
        {"asls by -0x80000000", enc::Rrr(kAsls, 3, 1, 2, true), 0x80000000, 0x80000000,
         SINGLE(S32(b) >> 31, INT32_MIN, INT32_MAX)},
        {"asrs -5 by 40", enc::Rrr(kAsrs, 3, 1, 2, true), 0xFFFFFFFB, 40,
         SINGLE(S32(b) >> 31, INT32_MIN, INT32_MAX)},
        {"asrs 3 by -32", enc::Rrr(kAsrs, 3, 1, 2, true), 3, 0xFFFFFFE0,
         SINGLE(INT64_MAX, INT32_MIN, INT32_MAX)},
        {"asrs 3 by -29", enc::Rrr(kAsrs, 3, 1, 2, true), 3, 0xFFFFFFE3,
         SINGLE(S32(b) * (int64_t{1} << 29), INT32_MIN, INT32_MAX)},
        {"sat16 high", enc::Sop(enc::x5::kSingle, enc::x5sop::kSat16, 3, 2, 0, true), 0, 0x8000,
         SINGLE(S32(c), -0x8000, 0x7FFF)},
        {"sat16 low", enc::Sop(enc::x5::kSingle, enc::x5sop::kSat16, 3, 2, 0, true), 0, 0xFFFF7FFF,
         SINGLE(S32(c), -0x8000, 0x7FFF)},
        {"negs min", enc::Sop(enc::x5::kSingle, enc::x5sop::kNegs, 3, 2, 0, true), 0, 0x80000000,
         SINGLE(-S32(c), INT32_MIN, INT32_MAX)},
        {"negsw min", enc::Sop(enc::x5::kSingle, enc::x5sop::kNegsw, 3, 2, 0, true), 0, 0x12348000,
         SINGLE(-S16(c, 0), -0x8000, 0x7FFF)},
        {"rnd16 top", enc::Sop(enc::x5::kSingle, enc::x5sop::kRnd16, 3, 2, 0, true), 0, 0x7FFF8000,
         SINGLE((S32(c) + 0x8000) >> 16, -0x8000, 0x7FFF)},
        {"rnd16 bottom", enc::Sop(enc::x5::kSingle, enc::x5sop::kRnd16, 3, 2, 0, true), 0, 0x80000000,
         SINGLE((S32(c) + 0x8000) >> 16, -0x8000, 0x7FFF)},
        // abss takes Z and N from its source.
        {"abss min", enc::Sop(enc::x5::kSingle, enc::x5sop::kAbss, 3, 2, 0, true), 0, 0x80000000,
         [](uint32_t, uint32_t c, bool& z, bool& n, uint32_t& sticky) -> uint32_t {
             bool sat = false;
             const int64_t x = S32(c);
             // The magnitude of 0x80000000 is 2^31, one above the limit, so d is 0x7FFFFFFF. N is
             // still set, because the source was negative.
             const uint32_t d = static_cast<uint32_t>(Clamp(x < 0 ? -x : x, 0, INT32_MAX, sat));
             z = x == 0;
             n = x < 0;
             sticky = sat ? 0x210 : 0;
             return d;
         }},
        {"abssw min", enc::Sop(enc::x5::kSingle, enc::x5sop::kAbssw, 3, 2, 0, true), 0, 0xFFFF8000,
         [](uint32_t, uint32_t c, bool& z, bool& n, uint32_t& sticky) -> uint32_t {
             bool sat = false;
             // Only the low half of the source counts: 0x8000 is -32768, whose magnitude clamps to
             // 0x7FFF.
             const int64_t x = S16(c, 0);
             const uint32_t d = static_cast<uint32_t>(Clamp(x < 0 ? -x : x, 0, 0x7FFF, sat));
             z = x == 0;
             n = x < 0;
             sticky = sat ? 0x210 : 0;
             return d;
         }},
        {"addsdw upper", enc::Rrr(kAddsdw, 3, 1, 2, true), 0x7FFF0001, 0x00010001,
         [](uint32_t b, uint32_t c, bool& z, bool& n, uint32_t& sticky) -> uint32_t {
             // The lanes clamp separately and report separately. Here 0x7FFF + 1 clamps in the
             // upper lane and 1 + 1 gives 2 in the lower, so d is 0x7FFF0002 and only 0x200 is
             // set.
             bool hs = false, ls = false;
             const int64_t hi = Clamp(S16(b, 1) + S16(c, 1), -0x8000, 0x7FFF, hs);
             const int64_t lo = Clamp(S16(b, 0) + S16(c, 0), -0x8000, 0x7FFF, ls);
             // The mask stops the sign extension of a negative low lane from overwriting the upper
             // lane.
             const uint32_t d = static_cast<uint32_t>(hi << 16) | (static_cast<uint32_t>(lo) & 0xFFFF);
             z = d == 0;
             // N is set if either lane is negative.
             n = (d & 0x80008000) != 0;
             sticky = (hs ? 0x200 : 0) | (ls ? 0x10 : 0);
             return d;
         }},
        {"subsdw lower", enc::Rrr(kSubsdw, 3, 1, 2, true), 0x00058000, 0x00060001,
         [](uint32_t b, uint32_t c, bool& z, bool& n, uint32_t& sticky) -> uint32_t {
             // The upper lane gives 5 - 6 = -1 and the lower clamps -32768 - 1 to -32768, so d is
             // 0xFFFF8000 and only 0x10 is set.
             bool hs = false, ls = false;
             const int64_t hi = Clamp(S16(b, 1) - S16(c, 1), -0x8000, 0x7FFF, hs);
             const int64_t lo = Clamp(S16(b, 0) - S16(c, 0), -0x8000, 0x7FFF, ls);
             const uint32_t d = static_cast<uint32_t>(hi << 16) | (static_cast<uint32_t>(lo) & 0xFFFF);
             z = d == 0;
             n = (d & 0x80008000) != 0;
             sticky = (hs ? 0x200 : 0) | (ls ? 0x10 : 0);
             return d;
         }},
    };
#undef SINGLE
    for (const Family* family : {&kFinch, &kPlover}) {
        StartWith(*family, 0, true);
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << family->name << " " << row.name);
            bool z = false, n = false;
            uint32_t sticky = 0;
            const uint32_t d = row.reference(row.b, row.c, z, n, sticky);
            // The bits stick once set, so they are cleared before each row to show what that row
            // alone adds.
            S().auxs[aux::AUX_MACMODE] = 0;
            RunOne(row.word, row.b, row.c, {0, 0, 1, 0});
            EXPECT_EQ(S().AE, 0);
            EXPECT_EQ(S().R[3], d);
            // V mirrors saturation in any lane, while C keeps the value it came in with.
            ExpectFlags({z, n, 1, sticky != 0});
            EXPECT_EQ(S().auxs[aux::AUX_MACMODE], sticky);
        }
    }
}

// One step of a shift-and-subtract division: double the partial value, try to subtract the
// divisor, and record a quotient bit in bit 0 if that works. For 3 and 4, 6 - 4 is 2 and the
// result is 3; for 1 and 4, 2 - 4 is negative, so the doubled value 2 stays.
TEST_F(DspEngineTest, DivisionAcceleratorStep) {
    StartWith(kPlover, 0, true);
    const uint32_t cases[][2] = {{3, 4}, {1, 4}, {0, 4}, {0x80000000, 1}};
    for (const auto& pair : cases) {
        SCOPED_TRACE(::testing::Message() << pair[0] << " " << pair[1]);
        RunOne(enc::Rrr(enc::x5::kDivaw, 3, 1, 2), pair[0], pair[1], {1, 1, 1, 1});
        const uint32_t doubled = pair[0] * 2;
        // The subtraction wraps in 32 bits and only then is read as signed. 0x80000000 doubles to
        // 0, and 0 - 1 reads as -1, so the expected result is 0.
        const int64_t trial = int64_t{static_cast<int32_t>(doubled - pair[1])};
        const uint32_t expected = pair[0] == 0 ? 0 : trial < 0 ? doubled : static_cast<uint32_t>(trial) | 1;
        EXPECT_EQ(S().R[3], expected);
        ExpectFlags({1, 1, 1, 1});
    }
}

TEST_F(DspEngineTest, UnclaimedOperationLeavesEverythingAlone) {
    // A second-generation core has no `sat` option: sat16 reaches the error row.
    StartWith(kHeron10, IsaOptions::kMpy32);
    Dsp& dsp = *core_->dsp();
    EXPECT_EQ(dsp.Owner(ExtDspOp::sat16), Dsp::kNoUnit);
    EXPECT_EQ(dsp.Owner(ExtDspOp::mpy), Dsp::kMpyOptionExtension);
    // mpyw needs the 16-bit multiplier option, and this core has only the 32-bit one.
    EXPECT_EQ(dsp.Owner(ExtDspOp::mpyw), Dsp::kNoUnit);
    EXPECT_EQ(dsp.Owner(ExtDspOp::modif), Dsp::kNoUnit);
    uint32_t d = kSentinel;
    // Calls the unit directly, without a decoded instruction. The context asks for both a result
    // and flags, so d and Z would show any operation that ran. It holds a pointer to the local d,
    // which must stay alive until Execute returns.
    DspContext context{static_cast<uint32_t>(ExtDspOp::sat16),
                       0,
                       0,
                       0x12345,
                       0,
                       0,
                       0x12345,
                       &d,
                       DspContext::kNoPairRegister,
                       DspContext::kSetFlags | DspContext::kWrite};
    S().Z = 1;
    dsp.Execute(context);
    EXPECT_EQ(d, kSentinel);
    EXPECT_EQ(S().Z, 1);
    EXPECT_STREQ(DspContext::OperatorName(ExtDspOp::sat16), "SAT16");
    EXPECT_STREQ(DspContext::OperatorName(ExtDspOp::modif), "MODIF");

    // Starts another core, so the unit is fetched from core_ again instead of through the earlier
    // reference.
    StartWith(kPlover, 0, true);
    EXPECT_EQ(core_->dsp()->Owner(ExtDspOp::sat16), Dsp::kArithmeticExtension);
    EXPECT_EQ(core_->dsp()->Owner(ExtDspOp::subsdw), Dsp::kArithmeticExtension);
    // The division option was left at 0, so no unit claims div.
    EXPECT_EQ(core_->dsp()->Owner(ExtDspOp::div), Dsp::kNoUnit);
}

// The 32x32 multiplies of the first generation write fixed registers.
TEST_F(DspEngineTest, FirstGenerationMul64WritesTheProductRegisters) {
    struct Row {
        const char* name;
        const Family* family;
        uint32_t options;
        enc::Op32 op;
        bool is_signed;
        bool three_views; // r57, r58 (bits 16-47), r59; else r58, r59
    };
    const Row rows[] = {
        {"Plover mul64", &kPlover, IsaOptions::kMult32, enc::x5::kMul64, true, true},
        {"Plover mulu64", &kPlover, IsaOptions::kMult32, enc::x5::kMulu64, false, true},
        {"Finch mul64 dsp", &kFinch, IsaOptions::kMult32 | IsaOptions::kMult32Dsp, enc::x5::kMul64, true,
         false},
        {"Finch mulu64 dsp", &kFinch, IsaOptions::kMult32Dsp, enc::x5::kMulu64, false, false},
    };
    for (const Row& row : rows) {
        StartWith(*row.family, row.options);
        for (const auto& pair : kOperands) {
            SCOPED_TRACE(::testing::Message() << row.name << " " << std::hex << pair[0] << " " << pair[1]);
            // The sentinel in all three registers shows which of them the multiply writes.
            S().R[57] = S().R[58] = S().R[59] = kSentinel;
            // Repeats the setup of RunOne by hand, without its check that the word decodes as a
            // DSP operation.
            S().pc = kCode;
            S().R[1] = pair[0];
            S().R[2] = pair[1];
            Program({enc::Rrr(row.op, 0, 1, 2)});
            Step();
            ASSERT_EQ(S().AE, 0);
            // Kept unsigned so that the shifts below take plain bit fields from a negative product
            // too.
            const unsigned __int128 p =
                row.is_signed ? static_cast<unsigned __int128>(i128{S32(pair[0])} * S32(pair[1]))
                              : static_cast<unsigned __int128>(pair[0]) * pair[1];
            EXPECT_EQ(S().R[59], static_cast<uint32_t>(p >> 32));
            if (row.three_views) {
                EXPECT_EQ(S().R[57], static_cast<uint32_t>(p));
                // The middle view overlaps both others: 0x10000 * 0x10000 is 2^32, giving 0 in
                // r57, 0x10000 in r58 and 1 in r59.
                EXPECT_EQ(S().R[58], static_cast<uint32_t>(p >> 16));
            } else {
                // The two-register form leaves r57 alone and puts the low word in r58.
                EXPECT_EQ(S().R[57], kSentinel);
                EXPECT_EQ(S().R[58], static_cast<uint32_t>(p));
            }
        }
    }
}

} // namespace
} // namespace kestro::sys::cpu::dsp_engine_test
