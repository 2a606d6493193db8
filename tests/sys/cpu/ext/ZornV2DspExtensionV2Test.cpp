/*
 * Checks the second-version DSP operations of a simulated core against fixed numbers: results, the
 * r59:r58 accumulator, its guard and status registers, the flags and the sticky saturation mark.
 * The fixture starts a core with chosen options, and the tests set up control, accumulator and
 * flags before calling Run or a sibling helper. The tables keep one row per situation, and their
 * loops write the state again for each row, because the operations change it in place. The last
 * test goes through encoded instructions and Step instead, so decoding and the hand-over of state
 * from one instruction to the next are covered too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "arch/conf/IsaOptions.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/ext/ZornV2DspTestCore.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::zorn_v2_dsp_extension_v2_test {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using namespace zv2dsp_test;

// Auxiliary register numbers for Aux(). The first holds the complex X operand, real part in the
// low half, which the butterflies read and cbflyhf1r replaces.
constexpr uint32_t kButterflyX = 0x598;
// With 0 the result halves are taken from bit 15 of the sums, with 1 from bit 16, which halves
// them: 0x4000 becomes 0x2000.
constexpr uint32_t kButterflyScale = 0x59E;

// Joins the gtest fixture with the DSP core helper. Both bases have a member called Run, so the
// using declaration is needed for an unqualified Run to name the DSP one.
class ZornV2DspExtensionV2Test : public ::testing::Test, public ZornV2DspTestCore {
protected:
    // Not the test's own Run.
    using ZornV2DspTestCore::Run;
    // Tests that don't restart the core run with version 2, the divide option on and accumulator
    // shifts limited to 8. Rows that count on a longer shift must start the core again with
    // Options(2).
    void SetUp() override { StartWith(2, Options(1)); }
    // Returns a callable that StartWith applies to the options. It captures accshift by value,
    // since it is used after this function has returned.
    static Tweak Options(uint8_t accshift) {
        return [=](arch::conf::SimOptions&, IsaOptions& isa) {
            isa.dsp_divsqrt_option = 1;
            isa.dsp_accshift_option = accshift;
        };
    }
};

// Ownership depends on both the DSP version and the options, so the same question is put to three
// configurations. After a restart the unit is fetched again through core_ and not through dsp,
// which was bound under the earlier configuration.
TEST_F(ZornV2DspExtensionV2Test, ClaimsItsOperationsFromTheSecondVersionOn) {
    const Dsp& dsp = *core_->dsp();
    for (Op op : {Op::mpyw, Op::mpyhu, Op::div, Op::remu, Op::mpyf, Op::msubdf, Op::mpywhflr, Op::cmpyhnfr,
                  Op::cbflyhf1r, Op::setacc, Op::getacc, Op::aslsacc, Op::vperm, Op::msubwhflr, Op::mpywhkul,
                  Op::adcs, Op::satf, Op::divf}) {
        EXPECT_EQ(dsp.Owner(op), Dsp::kZornV2DspExtensionV2) << DspContext::OperatorName(op);
    }
    // These stay with the first-version unit even when version 2 is configured, so the newer unit
    // adds to the older one and does not replace it.
    for (Op op : {Op::cmpyhfmr, Op::normacc, Op::sqrtacc, Op::flagacc, Op::vmpy2hf, Op::mac}) {
        EXPECT_EQ(dsp.Owner(op), Dsp::kZornV2DspExtension) << DspContext::OperatorName(op);
    }
    EXPECT_EQ(dsp.Owner(Op::modif), Dsp::kNoUnit);
    // Division and remainder need the divide option as well.
    StartWith(2);
    // Only the integer division depends on the divide option here; the fractional divf is claimed
    // without it.
    EXPECT_NE(core_->dsp()->Owner(Op::div), Dsp::kZornV2DspExtensionV2);
    EXPECT_EQ(core_->dsp()->Owner(Op::divf), Dsp::kZornV2DspExtensionV2);
    StartWith(1);
    EXPECT_EQ(core_->dsp()->Owner(Op::getacc), Dsp::kZornV2DspExtension);
}

// A table row: operands, flags before and after, the destination; the accumulator (r59:r58)
// starts as kAccIn and ends as `acc`.
constexpr uint64_t kAccIn = 0x11111111'22222222;
// Flags are listed in the order Z, N, C, V: a zero result with overflow reads {1, 0, 0, 1}. Rows
// often start with flags opposite to the expected ones, so that an operation which forgets to
// write a flag is noticed.
struct ScalarCase {
    const char* name;
    Op op;
    uint32_t b, c;
    Flags in;
    uint32_t expected;
    uint64_t acc;
    Flags out;
    bool sticky;
};
// Rows that expect kSentinel are divisions without a result: they leave destination and
// accumulator alone and set V. One is 0x80000000 by -1, whose quotient +2^31 does not fit. With a
// result, -7 by 2 gives quotient -3 and remainder -1, so the remainder takes the dividend's sign.
// The roots keep root high and remainder low as well: 0xFFFF squared is 0xFFFE0001, which leaves
// 0x1FFFE of 0xFFFFFFFF. They change only Z. For satf, V selects saturation and N the side: N
// clear gives 0xFFFFFFFF, N set gives 0.
const ScalarCase kScalarCases[] = {
    // The multiplies leave the accumulator alone.
    {"mpy of -1.0 squared", Op::mpy, 0x80000000, 0x80000000, {0, 1, 0, 0}, 0, kAccIn, {1, 0, 0, 1}, false},
    {"mpy negative in range", Op::mpy, 0xFFFFFFFF, 5, {0, 0, 0, 1}, 0xFFFFFFFB, kAccIn, {0, 1, 0, 0}, false},
    {"mpyw", Op::mpyw, 0x1234FFFF, 2, {0, 0, 0, 1}, 0xFFFFFFFE, kAccIn, {0, 1, 0, 0}, false},
    {"mpyuw", Op::mpyuw, 0x1234FFFF, 2, {0, 1, 0, 1}, 0x1FFFE, kAccIn, {0, 0, 0, 0}, false},
    {"mpyu overflows", Op::mpyu, 0x40000000, 4, {0, 1, 0, 0}, 0, kAccIn, {1, 0, 0, 1}, false},
    {"mpyh", Op::mpyh, 0x7FFFFFFF, 0x7FFFFFFF, {1, 1, 0, 1}, 0x3FFFFFFF, kAccIn, {0, 0, 0, 0}, false},
    {"mpyhu", Op::mpyhu, 0xFFFFFFFF, 1, {0, 1, 0, 1}, 0, kAccIn, {1, 0, 0, 0}, false},
    // Division: quotient high, remainder low.
    {"div", Op::div, 7, 2, {1, 1, 1, 1}, 3, 0x00000003'00000001, {0, 0, 1, 0}, false},
    {"rem of -7 by 2",
     Op::rem,
     0xFFFFFFF9,
     2,
     {1, 0, 0, 1},
     0xFFFFFFFF,
     0xFFFFFFFD'FFFFFFFF,
     {0, 1, 0, 0},
     false},
    {"divu is unsigned",
     Op::divu,
     0xFFFFFFFE,
     2,
     {1, 1, 0, 1},
     0x7FFFFFFF,
     0x7FFFFFFF'00000000,
     {0, 0, 0, 0},
     false},
    {"remu", Op::remu, 7, 7, {0, 1, 0, 1}, 0, 0x00000001'00000000, {1, 0, 0, 0}, false},
    {"div of the overflowing pair",
     Op::div,
     0x80000000,
     0xFFFFFFFF,
     {1, 1, 1, 0},
     kSentinel,
     kAccIn,
     {0, 0, 1, 1},
     false},
    {"rem of the overflowing pair",
     Op::rem,
     0x80000000,
     0xFFFFFFFF,
     {1, 1, 1, 0},
     kSentinel,
     kAccIn,
     {0, 0, 1, 1},
     false},
    {"divu by zero without DZ", Op::divu, 7, 0, {1, 1, 0, 0}, kSentinel, kAccIn, {0, 0, 0, 1}, false},
    {"divf of 0.5 by -1.0",
     Op::divf,
     0x40000000,
     0x80000000,
     {1, 0, 0, 1},
     0xC0000000,
     0xC0000000'00000000,
     {0, 1, 0, 0},
     false},
    {"divf of 0.5 by 0.5 saturates without V",
     Op::divf,
     0x40000000,
     0x40000000,
     {0, 1, 0, 1},
     0x7FFFFFFF,
     0x7FFFFFFF'40000000,
     {0, 0, 0, 0},
     false},
    {"divf of -v by v is -1.0",
     Op::divf,
     0xC0000000,
     0x40000000,
     {0, 0, 0, 1},
     0x80000000,
     0x80000000'00000000,
     {0, 1, 0, 0},
     false},
    {"divf by zero without DZ", Op::divf, 1, 0, {0, 0, 0, 0}, kSentinel, kAccIn, {0, 0, 0, 1}, false},
    {"sqrt", Op::sqrt, 0, 0xFFFFFFFF, {1, 1, 1, 1}, 0xFFFF, 0x0000FFFF'0001FFFE, {0, 1, 1, 1}, false},
    {"sqrt of 0", Op::sqrt, 0, 0, {0, 0, 0, 0}, 0, 0, {1, 0, 0, 0}, false},
    {"sqrtf of 0.5",
     Op::sqrtf,
     0,
     0x40000000,
     {1, 0, 0, 0},
     0x5A827999,
     0x5A827999'B2DA028F,
     {0, 0, 0, 0},
     false},
    // Saturation from the flags, and add and subtract with carry.
    {"satf with V and N clear", Op::satf, 0, 5, {0, 0, 0, 1}, 0xFFFFFFFF, kAccIn, {0, 0, 0, 1}, false},
    {"satf with V and N", Op::satf, 0, 5, {0, 1, 0, 1}, 0, kAccIn, {0, 1, 0, 1}, false},
    {"satf without V", Op::satf, 0, 5, {0, 1, 0, 0}, 5, kAccIn, {0, 1, 0, 0}, false},
    {"adcs adds the carry and clears it", Op::adcs, 5, 6, {1, 1, 1, 1}, 12, kAccIn, {0, 0, 0, 0}, false},
    {"adcs saturates", Op::adcs, 0x7FFFFFFF, 0, {0, 0, 1, 0}, 0x7FFFFFFF, kAccIn, {0, 0, 0, 1}, true},
    {"sbcs saturates low", Op::sbcs, 0x80000000, 0, {0, 0, 1, 0}, 0x80000000, kAccIn, {0, 1, 0, 1}, true},
    {"sbcs to zero", Op::sbcs, 5, 4, {0, 1, 1, 1}, 0, kAccIn, {1, 0, 0, 0}, false},
};

TEST_F(ZornV2DspExtensionV2Test, MultipliesDivisionsRootsAndSaturation) {
    for (const ScalarCase& t : kScalarCases) {
        SCOPED_TRACE(t.name);
        // Control, accumulator and flags are written again for each row, because the row before
        // may have changed them. A row after a saturating one expects the sticky mark clear, so it
        // must not carry over.
        Aux(kDspCtrl) = 0;
        SetAcc(kAccIn);
        SetFlags(t.in);
        EXPECT_EQ(Run(t.op, t.b, t.c), t.expected);
        EXPECT_EQ(Acc(), t.acc);
        ExpectFlags(t.out);
        EXPECT_EQ(Sticky(), t.sticky);
    }
}

// The last argument replaces the default instruction flags, and 0 leaves out the write bit. The
// multiply still delivers 12, while the division leaves its destination at kSentinel and yet
// updates the accumulator with quotient 3 and remainder 0.
TEST_F(ZornV2DspExtensionV2Test, MultipliesWriteWhateverTheWriteBitSays) {
    EXPECT_EQ(Run(Op::mpy, 3, 4, 0), 12u);
    EXPECT_EQ(Run(Op::div, 12, 4, 0), kSentinel);
    EXPECT_EQ(Acc(), 0x00000003'00000000u);
}

// With DZ set, a zero divisor raises an exception instead of just setting V. The core is restarted
// for each operation because the exception leaves AE set and the exception registers filled.
TEST_F(ZornV2DspExtensionV2Test, ZeroDivisorWithDzRaisesTheDivisionException) {
    for (Op op : {Op::divu, Op::rem, Op::divf}) {
        SCOPED_TRACE(DspContext::OperatorName(op));
        StartWith(2, Options(1));
        S().DZ = 1;
        SetAcc(kAccIn);
        SetFlags({1, 0, 1, 0});
        // Must be read after DZ and the flags are set and before Run, since ERSTATUS is compared
        // with exactly this value.
        const uint32_t status32 = core_->status32().GetValue();
        EXPECT_EQ(Run(op, 7, 0), kSentinel);
        EXPECT_EQ(S().AE, 1);
        EXPECT_EQ(Aux(aux::ECR), Ecr(exc::ExceptionVectorEnum::DivideByZero, exc::ExceptionCauseEnum::Zero));
        // Both the return address and the fault address are those of the division itself, so a
        // handler that returns runs it again.
        EXPECT_EQ(Aux(aux::ERET), kCode);
        EXPECT_EQ(Aux(aux::EFA), kCode);
        EXPECT_EQ(Acc(), kAccIn);
        // The flags the handler saved are those before the instruction.
        EXPECT_EQ(Aux(aux::ERSTATUS), status32);
    }
}

// While tracing, a division without result clears the instruction's write-back mark, and one
// with a result traces the accumulator pair.
TEST_F(ZornV2DspExtensionV2Test, DivisionTracesTheAccumulatorOrNoWriteBack) {
    // Needs its own start because SetUp leaves trace_flags alone.
    StartWith(2, [](arch::conf::SimOptions& sim, IsaOptions& isa) {
        sim.trace_flags = 1;
        isa.dsp_divsqrt_option = 1;
    });
    Aux(kDspCtrl) = 0;
    isa::trace::Tracer& tracer = *core_->tracer();
    Run(Op::div, 0x80000000, 0xFFFFFFFF);
    EXPECT_EQ(tracer.write_back.enabled, 0);
    // Set again by hand, because the failed division just cleared it. The next division has a
    // result and must leave the mark as it finds it.
    tracer.write_back.enabled = 1;
    Run(Op::divu, 7, 2);
    EXPECT_EQ(tracer.write_back.enabled, 1);
    tracer.FormatAndEmit(false);
    EXPECT_STREQ(tracer.GetEmittedSideEffects(), " : r58 <= 0x00000001 : r59 <= 0x00000003");
}

TEST_F(ZornV2DspExtensionV2Test, PackingAndPermutation) {
    // The vperm control has a 3-bit selector per result byte, lowest byte first: 0 to 3 pick a
    // byte of b, 4 gives zero. Bits 13:12 and 15:14 hold a mode for the low and the high half,
    // where 2 replaces the upper byte with the sign of the lower. So 0x0688 holds selectors 0, 1,
    // 2, 3 and is the identity, while 0x200A holds 2, 1, 0, 0 with mode 2 in the low half, giving
    // 0xFF80 from the byte 0x80.
    const struct {
        Op op;
        uint32_t b, c, expected;
    } cases[] = {
        {Op::vpack2hl, 0x11112222, 0x33334444, 0x22224444},
        {Op::vpack2hm, 0x11112222, 0x33334444, 0x11113333},
        {Op::vpack2hbl, 0, 0x44332211, 0x00003311},
        {Op::vpack2hbm, 0, 0x44332211, 0x33110000},
        {Op::vpack2hblf, 0, 0x44332211, 0x00004422},
        {Op::vpack2hbmf, 0, 0x44332211, 0x44220000},
        {Op::vext2bhlf, 0, 0x44332211, 0x22001100},
        {Op::vext2bhmf, 0, 0x44332211, 0x44003300},
        // Byte 0 takes byte 2 of b, byte 1 repeats its sign, bytes 2 and 3 take byte 0.
        {Op::vperm, 0x00800000, 0x200A, 0x0000FF80},
        // Zero bytes; sign bytes of positive bytes; the identity.
        {Op::vperm, 0x44332211, 0x00E4, 0x11440000},
        {Op::vperm, 0x44332211, 0xA28B, 0x00330044},
        {Op::vperm, 0x44332211, 0x0688, 0x44332211},
    };
    // None of these operations may touch the flags, so they start all set and are checked once
    // after the loop. Run gets 0 as its last argument, which shows that these write their result
    // without the write bit.
    SetFlags({1, 1, 1, 1});
    for (const auto& t : cases) {
        SCOPED_TRACE(DspContext::OperatorName(t.op));
        EXPECT_EQ(Run(t.op, t.b, t.c, 0), t.expected);
    }
    ExpectFlags({1, 1, 1, 1});
}

const WideFractionCase kWideCases[] = {
    {"mpyf a quarter",
     Op::mpyf,
     0x40000000,
     0x40000000,
     0,
     0,
     0,
     0x20000000,
     0x10000000'00000000,
     0,
     {0, 0, 0, 0},
     false},
    {"mpyf a quarter, aligned",
     Op::mpyf,
     0x40000000,
     0x40000000,
     kAlign,
     0,
     0,
     0x20000000,
     0x20000000'00000000,
     0,
     {0, 0, 0, 0},
     false},
    {"mpyf -1.0 squared clamps the aligned product",
     Op::mpyf,
     0x80000000,
     0x80000000,
     kAlign,
     0,
     0,
     0x7FFFFFFF,
     kMaxAcc,
     0,
     {0, 0, 0, 0},
     true},
    {"mpyf -1.0 squared fits the guarded accumulator",
     Op::mpyf,
     0x80000000,
     0x80000000,
     kAlign | kGuard,
     0,
     0,
     0x7FFFFFFF,
     0x80000000'00000000,
     kStatusWide,
     {0, 0, 0, 1},
     true},
    {"bit 20 follows the value without guard bits",
     Op::mpyf,
     1,
     1,
     0,
     0,
     kStatusWide | 0x12,
     0,
     1,
     0x12,
     {1, 0, 0, 0},
     false},
    {"macf wraps at 72 bits with guard bits",
     Op::macf,
     0x40000000,
     0x40000000,
     kGuard,
     ~uint64_t{0},
     0x7F,
     0x80000000,
     0x0FFFFFFF'FFFFFFFF,
     kStatusNegative | kStatusWide | 0x80,
     {0, 1, 0, 1},
     true},
    {"macf saturates without guard bits",
     Op::macf,
     0x40000000,
     0x40000000,
     0,
     kMaxAcc,
     0,
     0x7FFFFFFF,
     kMaxAcc,
     kStatusSaturated,
     {0, 0, 0, 1},
     true},
    {"msubwhfl",
     Op::msubwhfl,
     0x40000000,
     0x12344000,
     0,
     0,
     0,
     0xE0000000,
     0xF0000000'00000000,
     kStatusNegative,
     {0, 1, 0, 0},
     false},
    {"macwhflr rounds", Op::macwhflr, 1, 0x4000, 2, 0, 0, 1, 0x40000000, 0, {0, 0, 0, 0}, false},
    {"msubwhfmr",
     Op::msubwhfmr,
     0x40000000,
     0x40000000,
     0,
     0x20000000'00000000,
     0,
     0x20000000,
     0x10000000'00000000,
     0,
     {0, 0, 0, 0},
     false},
};

TEST_F(ZornV2DspExtensionV2Test, FractionalMultipliesOnTheWideAccumulator) {
    for (const WideFractionCase& t : kWideCases) {
        CheckWideFraction(t);
    }
}

// The destination pair r5:r4 gets 0.25 as a 64-bit fraction, twice the plain product in the
// accumulator. This counts on the control register having no alignment after SetUp.
TEST_F(ZornV2DspExtensionV2Test, PairFormsDoubleTheAccumulatorWithoutAlignment) {
    RunPair(Op::mpydf, 0x40000000, 0x40000000, 4);
    EXPECT_EQ(S().R[4], 0u);
    EXPECT_EQ(S().R[5], 0x20000000u);
    EXPECT_EQ(Acc(), 0x10000000'00000000u);
}

// The fields hi and ghi are r59 and the high guard register before the operation, and the _out
// fields are the same two after it.
struct HighHalfCase {
    const char* name;
    Op op;
    uint32_t b, c, ctrl, hi, ghi;
    Flags in;
    uint32_t expected, hi_out, ghi_out;
    Flags out;
};
// The 48-bit product loses its low 16 bits and goes to, or is added to, r59. Dropping bits rounds
// down: 3 x -0x8000 is -1.5 x 0x10000 and gives -2. The accumulating forms don't saturate:
// 0x7FFFFFFF + 1 wraps to 0x80000000 and sets V. They also leave Z as it was, even when the sum is
// 0, and macwhkl updates N where macwhkul does not. The unsigned mpywhkul clears N although bit 31
// of its result is set.
const HighHalfCase kHighHalfCases[] = {
    {"mpywhkl floors",
     Op::mpywhkl,
     3,
     0x8000,
     0,
     9,
     0,
     {1, 0, 0, 1},
     0xFFFFFFFE,
     0xFFFFFFFE,
     0,
     {0, 1, 0, 0}},
    {"mpywhkul",
     Op::mpywhkul,
     0xFFFFFFFF,
     0xFFFF,
     0,
     9,
     0,
     {1, 1, 0, 1},
     0xFFFEFFFF,
     0xFFFEFFFF,
     0,
     {0, 0, 0, 0}},
    {"macwhkl overflows into V",
     Op::macwhkl,
     0x10000,
     1,
     0,
     0x7FFFFFFF,
     0,
     {1, 0, 0, 0},
     0x80000000,
     0x80000000,
     0,
     {1, 1, 0, 1}},
    {"macwhkl never clears V", Op::macwhkl, 0x10000, 1, 0, 5, 0, {0, 1, 0, 1}, 6, 6, 0, {0, 0, 0, 1}},
    {"macwhkul leaves N and Z", Op::macwhkul, 0x10000, 1, 0, 5, 0, {1, 1, 0, 0}, 6, 6, 0, {1, 1, 0, 0}},
    {"macwhkl carries into the guard byte",
     Op::macwhkl,
     0x10000,
     1,
     kGuard,
     0xFFFFFFFF,
     0,
     {0, 0, 0, 0},
     0,
     0,
     1,
     {0, 0, 0, 0}},
};

TEST_F(ZornV2DspExtensionV2Test, IntegerWordByHalfProductsOnTheHighHalf) {
    for (const HighHalfCase& t : kHighHalfCases) {
        SCOPED_TRACE(t.name);
        Aux(kDspCtrl) = t.ctrl;
        // Marks the low half, so that a write to r58 by an operation meant for the high half shows
        // up.
        S().R[58] = kSentinel;
        S().R[59] = t.hi;
        Aux(kAccGhi) = t.ghi;
        SetFlags(t.in);
        EXPECT_EQ(Run(t.op, t.b, t.c), t.expected);
        EXPECT_EQ(S().R[59], t.hi_out);
        EXPECT_EQ(S().R[58], kSentinel);
        EXPECT_EQ(Aux(kAccGhi), t.ghi_out);
        ExpectFlags(t.out);
        // Holds for the overflowing row too: wrapping sets V but not the sticky mark.
        EXPECT_FALSE(Sticky());
    }
}

// (2 + 1i)(4 + 3i) = 5 + 10i on a little-endian core; a big-endian core reads the same words as
// (1 + 2i)(3 + 4i) = -5 + 10i and keeps the real part in the high half, which is r58 there.
TEST_F(ZornV2DspExtensionV2Test, ComplexLanesFollowTheByteOrder) {
    // The same operand words are used for both byte orders, so only the lane assignment differs
    // between the two passes.
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        StartWith(2, [=](arch::conf::SimOptions& sim, IsaOptions&) { sim.big_endian = big_endian; });
        Aux(kDspCtrl) = 0;
        // Below one lsb: only the sign of -5 shows.
        EXPECT_EQ(Run(Op::cmpyhnfr, 0x00010002, 0x00030004), big_endian ? 0xFFFF0000u : 0u);
        EXPECT_EQ(S().R[58], big_endian ? 0xFFFFFFFBu : 5u);
        EXPECT_EQ(S().R[59], 10u);
        EXPECT_EQ(Aux(kAccGlo), 0u);
        // The high guard register describes the high half. On the big-endian core that is the real
        // part -5, so it is marked negative; on the little-endian one it is the imaginary part 10.
        EXPECT_EQ(Aux(kAccGhi), big_endian ? kStatusNegative : 0u);
        // Accumulating the conjugate: (2 + 1i)(4 - 3i) = 11 - 2i, or (1 + 2i)(3 - 4i) = 11 + 2i.
        Run(Op::cmacchnfr, 0x00010002, 0x00030004);
        // Adds to the product already there: 5 + 11 and 10 - 2 on the little-endian core, -5 + 11
        // and 10 + 2 on the big-endian one.
        EXPECT_EQ(S().R[58], big_endian ? 6u : 16u);
        EXPECT_EQ(S().R[59], big_endian ? 12u : 8u);
    }
}

TEST_F(ZornV2DspExtensionV2Test, ComplexFractionalRoundsAndSaturatesEachHalf) {
    Aux(kDspCtrl) = kAlign;
    // -1.0 x -1.0 on the real part: the aligned product clamps.
    EXPECT_EQ(Run(Op::cmpyhfr, 0x00008000, 0x00008000), 0x00007FFFu);
    EXPECT_EQ(S().R[58], 0x7FFFFFFFu);
    // The clamp happens to the product, before it reaches the accumulator, so it shows in the
    // sticky mark and not in the status bits.
    EXPECT_EQ(Aux(kAccGlo), 0u);
    EXPECT_TRUE(Sticky());
    Aux(kDspCtrl) = 0;
    // Real part 0x2000 x 0x200 - 0x1000 x 0x100 = 0x300000, imaginary part 0x2000 x 0x100 + 0x1000
    // x 0x200 = 0x400000. Taken from bit 15 these are 0x60 and 0x80.
    EXPECT_EQ(Run(Op::cmpyhfr, 0x10002000, 0x01000200), 0x00800060u);
}

// The two butterflies form a sequence. The first leaves X + W.Y in r58 and r59, and the second
// gets no W or Y, so it depends on that sum and on the X register still being in place. The
// difference can be had as 2X minus the sum: 0.5 - 0.5 = 0 for the real part and 0.25 - 0.125 =
// 0.125 for the imaginary one.
TEST_F(ZornV2DspExtensionV2Test, ButterfliesUseTheXRegisterAndReloadIt) {
    struct Case {
        const char* name;
        uint32_t scale;
        uint32_t expected0, expected1;
    };
    // X = 0.25 + 0.125i, W = Y = 0.5: X + W.Y = 0.5 + 0.125i, X - W.Y = 0 + 0.125i.
    const Case cases[] = {
        {"from bit 15", 0, 0x10004000, 0x10000000},
        {"from bit 16", 1, 0x08002000, 0x08000000},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Aux(kDspCtrl) = 0;
        Aux(kButterflyX) = 0x10002000;
        Aux(kButterflyScale) = t.scale;
        // Starts both guard registers with status bits and a guard byte set, so that it can be
        // seen which of them the butterflies clear and which they keep.
        Aux(kAccGlo) = Aux(kAccGhi) = kStatusWide | kStatusSaturated | 0x55;
        EXPECT_EQ(Run(Op::cbflyhf0r, 0x00004000, 0x00004000), t.expected0);
        EXPECT_EQ(S().R[58], 0x20000000u);
        EXPECT_EQ(S().R[59], 0x08000000u);
        // Bit 20 and the guard byte stay; bit 19 follows the sums.
        EXPECT_EQ(Aux(kAccGlo), kStatusWide | 0x55);
        // The third operand is the X value for the next butterfly. It goes into the X register
        // only after the old X has been used for this result.
        EXPECT_EQ(Run(Op::cbflyhf1r, 0, 0x12345678), t.expected1);
        EXPECT_EQ(S().R[58], 0u);
        EXPECT_EQ(Aux(kAccGlo), kStatusWide | kStatusZero | 0x55);
        EXPECT_EQ(Aux(kButterflyX), 0x12345678u);
    }
    EXPECT_FALSE(Sticky());
}

// In the control word c, bits 7:0 are a signed left shift (0xFC is 4 to the right) and bits 9:8
// the view: whole accumulator, low half, high half or both packed. Bit 10 saturates and bit 11
// makes the value signed. Bit 12 rounds, by the mode in the control register, and bit 13
// right-aligns. Bits 15:14 cut the width to 24, 16 or 8 bits, and bit 16 shifts one further left
// when alignment is off. So 0xAFC reads the high half signed, shifted right by 4: 0x12345678 gives
// 0x01234567.
struct GetAccCase {
    const char* name;
    uint8_t accshift;
    uint64_t acc;
    uint32_t ctrl, c;
    uint32_t expected;
    bool sticky;
};
constexpr uint64_t kGetAcc = 0x01234567'89ABCDEF;
constexpr uint64_t kNegative = 0xF0000000'00000001;
constexpr uint64_t kDual = 0x12345678'9ABCDEF0;
// Rounding acts where the result is cut: the low half 0x9ABCDEF0 of kDual goes up to 0x9ABD at bit
// 16, but rounded at bit 8 its upper 16 bits stay 0x9ABC. A shift counts as well: 3 shifted right
// by 1 is 1.5 and becomes 2. Unsigned saturation takes kNegative as a large positive number and so
// gives 0xFFFFFFFF.
const GetAccCase kGetAccCases[] = {
    {"wide", 2, kGetAcc, 0, 0, 0x01234567, false},
    {"shift left 4", 2, kGetAcc, 0, 4, 0x12345678, false},
    {"shift left 32", 2, kGetAcc, 0, 0x20, 0x89ABCDEF, false},
    {"limited shift: 32 acts as 8", 1, kGetAcc, 0, 0x20, 0x23456789, false},
    {"limited shift: 40 acts as 8", 1, kGetAcc, 0, 0x28, 0x23456789, false},
    {"shift right 4", 2, kGetAcc, 0, 0xFC, 0x00123456, false},
    {"one more without alignment", 2, kGetAcc, 0, 0x10000, 0x02468ACF, false},
    {"no more with alignment", 2, kGetAcc, kAlign, 0x10000, 0x01234567, false},
    {"24 bits", 2, kGetAcc, 0, 0x4000, 0x01234500, false},
    {"16 bits", 2, kGetAcc, 0, 0x8000, 0x01230000, false},
    {"16 bits right-aligned", 2, kGetAcc, 0, 0xA000, 0x00000123, false},
    {"16 signed bits right-aligned", 2, kNegative, 0, 0xA800, 0xFFFFF000, false},
    {"unsigned saturation", 2, kGetAcc, 0, 0x420, 0xFFFFFFFF, true},
    {"signed saturation", 2, kGetAcc, 0, 0xC20, 0x7FFFFFFF, true},
    {"signed saturation of a negative", 2, kNegative, 0, 0xC20, 0x80000000, true},
    {"unsigned saturation of a negative", 2, kNegative, 0, 0x420, 0xFFFFFFFF, true},
    {"rounding, mode 2", 2, kDual, 2, 0x1000, 0x12345679, false},
    {"rounding, mode 0", 2, kDual, 0, 0x1000, 0x12345678, false},
    {"rounding what a right shift loses", 2, 0x3, 2, 0x11FF, 2, false},
    {"low half", 2, kDual, 0, 0x100, 0x9ABCDEF0, false},
    {"high half signed, right 4", 2, kDual, 0, 0xAFC, 0x01234567, false},
    {"dual", 2, kDual, 0, 0x300, 0x12349ABC, false},
    {"dual, 24 bits right-aligned", 2, kDual, 0, 0x6300, 0x0012349A, false},
    {"dual, 8 bits", 2, kDual, 0, 0xC300, 0x12009A00, false},
    {"dual rounded at bit 16", 2, kDual, 2, 0x9300, 0x12349ABD, false},
    {"dual rounded at bit 8", 2, kDual, 2, 0x5300, 0x12349ABC, false},
    {"dual saturated", 2, kDual, 0, 0xF04, 0x7FFF8000, true},
};

TEST_F(ZornV2DspExtensionV2Test, GetAccControlWords) {
    for (const GetAccCase& t : kGetAccCases) {
        SCOPED_TRACE(t.name);
        // The shift option belongs to the core's configuration and not to a register, so every row
        // starts a new core.
        StartWith(2, Options(t.accshift));
        Aux(kDspCtrl) = t.ctrl;
        SetAcc(t.acc);
        EXPECT_EQ(Run(Op::getacc, 0, t.c), t.expected);
        // Shifting, rounding and saturation apply to the value read, never to the accumulator
        // itself.
        EXPECT_EQ(Acc(), t.acc);
        EXPECT_EQ(Sticky(), t.sticky);
    }
    // With kSetFlags in place of the default instruction flags, the destination keeps its
    // sentinel.
    EXPECT_EQ(Run(Op::getacc, 0, 0, DspContext::kSetFlags), kSentinel);
}

// Bit 0 of c chooses between a raw write and a formatted one, and bits 9:8 mean different things
// in the two. Raw targets 0 to 3 are r58, r59 and the low and high guard bytes; formatted ones are
// the whole accumulator, the low half, the high half and both halves. Bits 11:10 give the format:
// signed, fraction, unsigned, or 3, which writes nothing. An unaligned fraction is halved on the
// way in, so 0x12345678 is stored as 0x091A2B3C.
struct SetAccCase {
    const char* name;
    uint32_t ctrl, b, c;
    uint64_t acc;
    uint32_t glo, ghi;
};
// Each has bits above the guard byte, so the rows show that only the low byte is replaced.
// Formatted writes change it only with kGuard, raw guard writes even without.
constexpr uint32_t kGloIn = 0x00120033;
constexpr uint32_t kGhiIn = 0x00090044;
const SetAccCase kSetAccCases[] = {
    {"raw low register", 0, 7, 0x000, 0x11111111'00000007, kGloIn, kGhiIn},
    {"raw high register", 0, 7, 0x100, 0x00000007'22222222, kGloIn, kGhiIn},
    {"accglo guard byte", 0, 0x123456C7, 0x200, kAccIn, 0x001200C7, kGhiIn},
    {"accghi guard byte", 0, 0x123456C7, 0x300, kAccIn, kGloIn, 0x000900C7},
    {"wide signed", 0, 0xFFFFFFFE, 0x001, 0xFFFFFFFF'FFFFFFFE, kGloIn, kGhiIn},
    {"wide signed, guarded", kGuard, 0xFFFFFFFE, 0x001, 0xFFFFFFFF'FFFFFFFE, kGloIn, 0x000900FF},
    {"wide fraction", 0, 0x12345678, 0x401, 0x091A2B3C'00000000, kGloIn, kGhiIn},
    {"wide fraction, aligned", kAlign, 0x12345678, 0x401, 0x12345678'00000000, kGloIn, kGhiIn},
    {"wide unsigned, guarded", kGuard, 0xFFFFFFFF, 0x801, 0x00000000'FFFFFFFF, kGloIn, 0x00090000},
    {"format 3 does nothing", kGuard, 0x12345678, 0xC01, kAccIn, kGloIn, kGhiIn},
    {"low half fraction", kGuard, 0x80000000, 0x501, 0x11111111'C0000000, 0x001200FF, kGhiIn},
    {"high half signed", 0, 5, 0x201, 0x00000005'22222222, kGloIn, kGhiIn},
    {"both halves", kGuard, 0xFFFFFFFF, 0x301, 0xFFFFFFFF'FFFFFFFF, 0x001200FF, 0x000900FF},
};

TEST_F(ZornV2DspExtensionV2Test, SetAccTargetsAndFormats) {
    for (const SetAccCase& t : kSetAccCases) {
        SCOPED_TRACE(t.name);
        Aux(kDspCtrl) = t.ctrl;
        SetAcc(kAccIn);
        Aux(kAccGlo) = kGloIn;
        Aux(kAccGhi) = kGhiIn;
        SetFlags({1, 1, 1, 1});
        // There is no destination to write, so the sentinel must survive, and the flags set above
        // must too.
        EXPECT_EQ(Run(Op::setacc, t.b, t.c), kSentinel);
        EXPECT_EQ(Acc(), t.acc);
        EXPECT_EQ(Aux(kAccGlo), t.glo);
        EXPECT_EQ(Aux(kAccGhi), t.ghi);
        ExpectFlags({1, 1, 1, 1});
    }
}

// The views are chosen by bits 9:8 of c, with a signed shift count in bits 7:0.
struct ShiftCase {
    const char* name;
    Op op;
    uint32_t ctrl, c;
    uint64_t acc;
    uint32_t ghi;
    uint64_t acc_out;
    uint32_t ghi_out;
    bool sticky;
};
// Both halves have bits near the top, so a shift by 4 pushes some out of either half. The whole
// value then loses its leading 4, which lands in the guard byte when kGuard is set.
constexpr uint64_t kShiftIn = 0x40000003'80000001;
// SetUp limits the shift to 8, so a count of 40 moves 1 to 0x100. Shifts of one half leave the
// other alone: the low half 0x80000001 moved by 4 keeps only 0x10, and nothing carries into r59.
const ShiftCase kShiftCases[] = {
    {"aslacc wraps", Op::aslacc, 0, 4, kShiftIn, 0, 0x00000038'00000010, 0, false},
    {"aslsacc saturates", Op::aslsacc, 0, 4, kShiftIn, 0, kMaxAcc, 0, true},
    {"aslacc into the guard byte", Op::aslacc, kGuard, 4, kShiftIn, 0, 0x00000038'00000010, 4, false},
    {"aslacc right, arithmetic", Op::aslacc, 0, 0xFC, 0x80000000'00000000, 0, 0xF8000000'00000000, 0, false},
    {"aslacc limited to 8", Op::aslacc, 0, 40, 1, 0, 0x100, 0, false},
    {"aslacc of the low half", Op::aslacc, 0, 0x104, kShiftIn, 0, 0x40000003'00000010, 0, false},
    {"aslacc of view 3 is the low half", Op::aslacc, 0, 0x304, kShiftIn, 0, 0x40000003'00000010, 0, false},
    {"aslsacc of the high half", Op::aslsacc, 0, 0x202, kShiftIn, 0, 0x7FFFFFFF'80000001, 0, true},
};

TEST_F(ZornV2DspExtensionV2Test, AccumulatorShifts) {
    for (const ShiftCase& t : kShiftCases) {
        SCOPED_TRACE(t.name);
        Aux(kDspCtrl) = t.ctrl;
        SetAcc(t.acc);
        Aux(kAccGhi) = t.ghi;
        EXPECT_EQ(Run(t.op, 0, t.c), kSentinel);
        EXPECT_EQ(Acc(), t.acc_out);
        EXPECT_EQ(Aux(kAccGhi), t.ghi_out);
        EXPECT_EQ(Sticky(), t.sticky);
    }
}

// A program on a Wren11 core with the second DSP version: a fractional division and square root,
// saturating add with carry, a pack, and the accumulator read back through GETACC.
TEST_F(ZornV2DspExtensionV2Test, ProgramRunsSecondVersionOperations) {
    S().R[1] = 0x40000000; // 0.5
    S().R[2] = 0x80000000; // -1.0
    S().R[3] = 0x7FFFFFFF;
    S().R[4] = 0x100; // getacc of the low half
    // Used up by adcs, which adds it to the sum and then leaves C clear.
    S().C = 1;
    // The order matters because these operations share the accumulator and flags. The getacc must
    // directly follow the sqrtf to read the low half of its remainder, and mpyf comes last because
    // it overwrites the accumulator. The instructions after adcs don't ask for flags, so its V is
    // still there at the end.
    const std::initializer_list<uint32_t> program = {
        enc::Rrr(enc::x6::kDivf, 10, 1, 2, true),              // -0.5
        enc::Rrr(enc::x5::kAdcs, 11, 3, 3, true),              // saturates, sets V
        enc::Rrr(enc::x5::kVpack2hl, 12, 1, 3),                // 0x0000FFFF
        enc::Sop(enc::x5::kSingle, enc::x5sop::kSqrtf, 13, 1), // sqrt(0.5)
        enc::Sop(enc::x5::kSingle, enc::x5sop::kGetacc, 14, 4),
        enc::Rrr(enc::x6::kMpyf, 15, 1, 1), // 0.25
    };
    Program(program);
    Step(static_cast<int>(program.size()));
    EXPECT_EQ(S().R[10], 0xC0000000u);
    EXPECT_EQ(S().R[11], 0x7FFFFFFFu);
    EXPECT_EQ(S().V, 1);
    EXPECT_EQ(S().C, 0);
    EXPECT_EQ(S().R[12], 0x0000FFFFu);
    EXPECT_EQ(S().R[13], 0x5A827999u);
    EXPECT_EQ(S().R[14], 0xB2DA028Fu);
    EXPECT_EQ(S().R[15], 0x20000000u);
    EXPECT_TRUE(Sticky());
    // The program counter stands just behind the last of the 4-byte instructions, so none of them
    // trapped or branched away.
    EXPECT_EQ(S().pc, kCode + 4 * program.size());
}

} // namespace
} // namespace kestro::sys::cpu::zorn_v2_dsp_extension_v2_test
