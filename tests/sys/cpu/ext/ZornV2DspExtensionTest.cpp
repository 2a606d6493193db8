/*
 * Checks scalar, packed and accumulator operations of the Zorn DSP extension against tables of
 * expected values. A typical case loads the control register, the accumulator and its guard words,
 * runs one operation through the helpers inherited from ZornV2DspTestCore, then compares the
 * destination, accumulator, condition flags and sticky saturation bit. r58 and r59 serve both as
 * the low and high words of one wide accumulator and as two separate halves. Square root, division
 * and butterfly results build up over successive runs, so their order matters. The last tests
 * reach the operations through encoded programs.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "arch/conf/IsaOptions.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/ext/Dsp.h"
#include "sys/cpu/ext/ZornV2DspTestCore.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using isa::zorn::OpCode;

using namespace zv2dsp_test;

// Joins the gtest fixture to the core helper, so test bodies can use Run, Aux, S and core_
// directly. Both bases have a Run; the using-declaration settles which one an unqualified call
// means.
class ZornV2DspExtensionTest : public ::testing::Test, public ZornV2DspTestCore {
protected:
    // Not the test's own Run.
    using ZornV2DspTestCore::Run;
    // Tests begin with version 1 of the extension. A test that needs another version or other
    // options calls StartWith again in its body, before it sets up registers.
    void SetUp() override { StartWith(1); }
};

// Owner tells which unit serves an operator. After StartWith the checks ask core_->dsp() again
// instead of using the reference taken here, so they look at the core now in place. With version
// 2, getacc and aslacc move to the V2 unit while normacc stays with the first one; with version 0
// even sat16 has no owner.
TEST_F(ZornV2DspExtensionTest, ClaimsOnlyTheOperationsOfItsVersionThatItServes) {
    const Dsp& dsp = *core_->dsp();
    for (Op op : {Op::sat16, Op::asrsr, Op::vnorm2h, Op::normacc, Op::sqrtacc, Op::flagacc, Op::setacc,
                  Op::aslsacc}) {
        EXPECT_EQ(dsp.Owner(op), Dsp::kZornV2DspExtension) << DspContext::OperatorName(op);
    }
    // Outside the first version's set: the error row.
    for (Op op : {Op::divaw, Op::addsdw, Op::div, Op::qmpyh, Op::vperm, Op::modif}) {
        EXPECT_EQ(dsp.Owner(op), Dsp::kNoUnit) << DspContext::OperatorName(op);
    }
    // With the second version the first keeps the shared operations only.
    StartWith(2);
    EXPECT_EQ(core_->dsp()->Owner(Op::getacc), Dsp::kZornV2DspExtensionV2);
    EXPECT_EQ(core_->dsp()->Owner(Op::aslacc), Dsp::kZornV2DspExtensionV2);
    EXPECT_EQ(core_->dsp()->Owner(Op::normacc), Dsp::kZornV2DspExtension);
    StartWith(0);
    EXPECT_EQ(core_->dsp()->Owner(Op::sat16), Dsp::kNoUnit);
}

struct ScalarCase {
    const char* name;
    Op op;
    // c holds the shift amount, or the operand of one-operand forms such as abss and rnd16, whose
    // b is 0. Shift amounts are signed: asls by -40 shifts right until sign copies remain, and
    // asrs by -40 shifts left and clamps.
    uint32_t b, c, ctrl;
    uint32_t expected;
    // Expected flags after the run, in the order Z, N, C, V.
    Flags flags; // flags in: all clear except C
    bool sticky;
};
// N does not always follow the result: abss of -5 gives 5 with N set, since N reports the
// operand's sign. rnd16 reads its operand as 16.16, so 0x00028000 is 2.5: mode 2 rounds the tie up
// to 3 and mode 3 goes to the even 2. Modes 0 and 1 cut the fraction off toward minus infinity,
// which turns 0xFFFF8000 (-0.5) into -1. 0x7FFF8000 rounds to 0x8000, which no longer fits a
// signed 16-bit value and is clamped. asrsr applies the same modes to 0x28 / 16 = 2.5.
const ScalarCase kScalarCases[] = {
    {"abss of the most negative", Op::abss, 0, 0x80000000, 0, 0x7FFFFFFF, {0, 1, 1, 1}, true},
    {"abss of -5", Op::abss, 0, 0xFFFFFFFB, 0, 5, {0, 1, 1, 0}, false},
    {"abss of 0", Op::abss, 0, 0, 0, 0, {1, 0, 1, 0}, false},
    {"abssw ignores the high lane", Op::abssw, 0, 0x12348000, 0, 0x7FFF, {0, 1, 1, 1}, true},
    {"negsw of 5 zero-fills", Op::negsw, 0, 5, 0, 0xFFFB, {0, 1, 1, 0}, false},
    {"negs of the most negative", Op::negs, 0, 0x80000000, 0, 0x7FFFFFFF, {0, 0, 1, 1}, true},
    {"sat16 clamps", Op::sat16, 0, 0x12345, 0, 0x7FFF, {0, 0, 1, 1}, true},
    {"sat16 in range", Op::sat16, 0, 0xFFFF8000, 0, 0xFFFF8000, {0, 1, 1, 0}, false},
    {"rnd16 mode 0", Op::rnd16, 0, 0x7FFF8000, 0, 0x7FFF, {0, 0, 1, 0}, false},
    {"rnd16 mode 1", Op::rnd16, 0, 0x7FFF8000, 1, 0x7FFF, {0, 0, 1, 0}, false},
    {"rnd16 mode 2 saturates", Op::rnd16, 0, 0x7FFF8000, 2, 0x7FFF, {0, 0, 1, 1}, true},
    {"rnd16 mode 3 saturates", Op::rnd16, 0, 0x7FFF8000, 3, 0x7FFF, {0, 0, 1, 1}, true},
    {"rnd16 tie to even", Op::rnd16, 0, 0x00028000, 3, 2, {0, 0, 1, 0}, false},
    {"rnd16 tie up", Op::rnd16, 0, 0x00028000, 2, 3, {0, 0, 1, 0}, false},
    {"rnd16 -0.5 truncated", Op::rnd16, 0, 0xFFFF8000, 1, 0xFFFFFFFF, {0, 1, 1, 0}, false},
    {"rnd16 -0.5 rounded", Op::rnd16, 0, 0xFFFF8000, 2, 0, {1, 0, 1, 0}, false},
    {"rnd16 -0.5 to even", Op::rnd16, 0, 0xFFFF8000, 3, 0, {1, 0, 1, 0}, false},
    {"adds saturates and clears C", Op::adds, 0x7FFFFFFF, 1, 0, 0x7FFFFFFF, {0, 0, 0, 1}, true},
    {"subs without overflow", Op::subs, 0x80000000, 0xFFFFFFFF, 0, 0x80000001, {0, 1, 0, 0}, false},
    {"subs saturates", Op::subs, 0x80000000, 1, 0, 0x80000000, {0, 1, 0, 1}, true},
    {"asls by 31", Op::asls, 1, 31, 0, 0x7FFFFFFF, {0, 0, 1, 1}, true},
    {"asls by 32", Op::asls, 1, 32, 0, 0x7FFFFFFF, {0, 0, 1, 1}, true},
    {"asls by 33", Op::asls, 1, 33, 0, 0x7FFFFFFF, {0, 0, 1, 1}, true},
    {"asls in range", Op::asls, 0xFFFFFFFF, 31, 0, 0x80000000, {0, 1, 1, 0}, false},
    {"asls by -40 shifts right",
     Op::asls,
     0x80000001,
     static_cast<uint32_t>(-40),
     0,
     0xFFFFFFFF,
     {0, 1, 1, 0},
     false},
    {"asrs by -40 shifts left",
     Op::asrs,
     0x7FFFFFFF,
     static_cast<uint32_t>(-40),
     0,
     0x7FFFFFFF,
     {0, 0, 1, 1},
     true},
    {"asrs by 4", Op::asrs, 0x80000000, 4, 0, 0xF8000000, {0, 1, 1, 0}, false},
    {"asrsr mode 0", Op::asrsr, 0x28, 4, 0, 2, {0, 0, 1, 0}, false},
    {"asrsr mode 1", Op::asrsr, 0x28, 4, 1, 2, {0, 0, 1, 0}, false},
    {"asrsr mode 2", Op::asrsr, 0x28, 4, 2, 3, {0, 0, 1, 0}, false},
    {"asrsr mode 3", Op::asrsr, 0x28, 4, 3, 2, {0, 0, 1, 0}, false},
    {"asrsr far, mode 0", Op::asrsr, 0x80000000, 1000, 0, 0xFFFFFFFF, {0, 1, 1, 0}, false},
    {"asrsr far, mode 1", Op::asrsr, 0x80000000, 1000, 1, 0xFFFFFFFF, {0, 1, 1, 0}, false},
    {"asrsr far, mode 2", Op::asrsr, 0x80000000, 1000, 2, 0, {1, 0, 1, 0}, false},
    {"asrsr far, mode 3", Op::asrsr, 0x80000000, 1000, 3, 0, {1, 0, 1, 0}, false},
    {"asrsr negative saturates",
     Op::asrsr,
     0x40000000,
     static_cast<uint32_t>(-1),
     0,
     0x7FFFFFFF,
     {0, 0, 1, 1},
     true},
};

TEST_F(ZornV2DspExtensionTest, ScalarSaturatingOperations) {
    for (const ScalarCase& t : kScalarCases) {
        SCOPED_TRACE(t.name);
        // C goes in set so that its clearing by adds and subs shows, and so that the other
        // operations can be seen to leave it alone.
        SetFlags({0, 0, 1, 0});
        // Replaces the whole register. It selects the rounding mode, and since the routines do not
        // clear the sticky bit, this write is what lets a row expecting false follow one that
        // saturated.
        Aux(kDspCtrl) = t.ctrl;
        EXPECT_EQ(Run(t.op, t.b, t.c), t.expected);
        ExpectFlags(t.flags);
        EXPECT_EQ(Sticky(), t.sticky);
    }
}

// Run returns the destination, and kSentinel means that it was not written. abss of 0x80000000
// would otherwise clear Z and set V, so the unchanged {1, 1, 1, 0} shows that the flag update is
// held back too.
TEST_F(ZornV2DspExtensionTest, ScalarFlagsAndDestinationOnlyWhenAskedButStickyAlways) {
    SetFlags({1, 1, 1, 0});
    EXPECT_EQ(Run(Op::abss, 0, 0x80000000, 0), kSentinel);
    ExpectFlags({1, 1, 1, 0});
    EXPECT_TRUE(Sticky());
    // No routine clears the sticky bit.
    EXPECT_EQ(Run(Op::abss, 0, 3, kAll), 3u);
    EXPECT_TRUE(Sticky());
}

struct PackedCase {
    const char* name;
    Op op;
    // flags holds the request bits passed to Run, such as kWrite, and not condition flags.
    uint32_t b, c, ctrl, flags;
    uint32_t expected;
    bool sticky;
};
// Lanes are computed separately. vaddsub2h subtracts in the high lane and adds in the low one (5 -
// 1 = 4 and 5 + 1 = 6); vsubadd2h does the reverse. valgn2h joins b's low half to c's high half.
// vnorm2h counts redundant sign bits: 15 for 0xFFFF, 14 for 1. vasl2h takes amounts modulo 16, so
// 17 shifts by 1, whereas vasls2h clamps 17 to 16 and then saturates. The amount 0xFFFF is -1 and
// makes vasrs2h shift left: 0x4000 becomes 0x8000 and clamps to 0x7FFF.
const PackedCase kPackedCases[] = {
    // Without saturation: the destination is written whatever the flags say.
    {"vadd2h wraps per lane", Op::vadd2h, 0x7FFF0001, 0x00010001, 0, 0, 0x80000002, false},
    {"vaddsub2h", Op::vaddsub2h, 0x00050005, 0x00010001, 0, 0, 0x00040006, false},
    {"vsubadd2h", Op::vsubadd2h, 0x00050005, 0x00010001, 0, 0, 0x00060004, false},
    {"vsub4b wraps per byte", Op::vsub4b, 0x00010203, 0x01010101, 0, 0, 0xFF000102, false},
    {"vadd4b", Op::vadd4b, 0xFF7F0102, 0x01010101, 0, 0, 0x00800203, false},
    {"valgn2h", Op::valgn2h, 0x11112222, 0x33334444, 0, 0, 0x22223333, false},
    {"vasl2h by lanes modulo 16", Op::vasl2h, 0x00010001, 0x00110004, 0, 0, 0x00020010, false},
    {"vasr2h", Op::vasr2h, 0x8000FFF0, 0x000F0004, 0, 0, 0xFFFFFFFF, false},
    {"vlsr2h", Op::vlsr2h, 0x8000FFFF, 0x000F0004, 0, 0, 0x00010FFF, false},
    {"vmax2h signed", Op::vmax2h, 0x7FFF8000, 0x80007FFF, 0, 0, 0x7FFF7FFF, false},
    {"vmin2h signed", Op::vmin2h, 0x7FFF8000, 0x80007FFF, 0, 0, 0x80008000, false},
    {"vrep2hl", Op::vrep2hl, 0, 0x1234ABCD, 0, 0, 0xABCDABCD, false},
    {"vrep2hm", Op::vrep2hm, 0, 0x1234ABCD, 0, 0, 0x12341234, false},
    {"vext2bhl", Op::vext2bhl, 0, 0x000080FF, 0, 0, 0x008000FF, false},
    {"vext2bhm", Op::vext2bhm, 0, 0x80FF0000, 0, 0, 0x008000FF, false},
    {"vsext2bhl", Op::vsext2bhl, 0, 0x0000807F, 0, 0, 0xFF80007F, false},
    {"vsext2bhm", Op::vsext2bhm, 0, 0x80FF0000, 0, 0, 0xFF80FFFF, false},
    {"vnorm2h", Op::vnorm2h, 0, 0xFFFF0001, 0, 0, 0x000F000E, false},
    {"vnorm2h at the limits", Op::vnorm2h, 0, 0x80007FFF, 0, 0, 0, false},
    {"vneg2h wraps", Op::vneg2h, 0, 0x80000001, 0, 0, 0x8000FFFF, false},
    {"vnegs2h saturates, always written", Op::vnegs2h, 0, 0x80000001, 0, 0, 0x7FFFFFFF, true},
    // With saturation: written when asked.
    {"vadds2h", Op::vadds2h, 0x7FFF8000, 0x0001FFFF, 0, DspContext::kWrite, 0x7FFF8000, true},
    {"vsubs2h", Op::vsubs2h, 0x00058000, 0x00020001, 0, DspContext::kWrite, 0x00038000, true},
    {"vaddsubs2h", Op::vaddsubs2h, 0x7FFF7FFF, 0x00010001, 0, DspContext::kWrite, 0x7FFE7FFF, true},
    {"vsubadds2h", Op::vsubadds2h, 0x7FFF8000, 0x00010001, 0, DspContext::kWrite, 0x7FFF8000, true},
    {"vsubadds2h in range", Op::vsubadds2h, 0x00010003, 0x00010001, 0, DspContext::kWrite, 0x00020002, false},
    {"vasls2h amounts clamp to 16", Op::vasls2h, 0x0001FFFF, 0x00110064, 0, DspContext::kWrite, 0x7FFF8000,
     true},
    {"vasls2h negative shifts right", Op::vasls2h, 0x8000FFF0, 0xFFF0FFFC, 0, DspContext::kWrite, 0xFFFFFFFF,
     false},
    {"vasrs2h both directions", Op::vasrs2h, 0x4000C000, 0xFFFF0001, 0, DspContext::kWrite, 0x7FFFE000, true},
    {"vasrsr2h mode 0", Op::vasrsr2h, 0x00280028, 0x00040004, 0, DspContext::kWrite, 0x00020002, false},
    {"vasrsr2h mode 2", Op::vasrsr2h, 0x00280028, 0x00040004, 2, DspContext::kWrite, 0x00030003, false},
    {"vasrsr2h by 16 rounds", Op::vasrsr2h, 0x80008000, 0x00100010, 2, DspContext::kWrite, 0, false},
    {"vabs2h keeps 0x8000", Op::vabs2h, 0, 0x8000FFFF, 0, DspContext::kWrite, 0x80000001, false},
    {"vabss2h saturates", Op::vabss2h, 0, 0x8000FFFF, 0, DspContext::kWrite, 0x7FFF0001, true},
    {"vadds2h not asked", Op::vadds2h, 1, 1, 0, 0, kSentinel, false},
};

TEST_F(ZornV2DspExtensionTest, PackedOperations) {
    for (const PackedCase& t : kPackedCases) {
        SCOPED_TRACE(t.name);
        // The flags start set and each row asks for kSetFlags, so a packed operation that cleared
        // one of them would be noticed.
        SetFlags({1, 1, 1, 1});
        Aux(kDspCtrl) = t.ctrl;
        EXPECT_EQ(Run(t.op, t.b, t.c, t.flags | DspContext::kSetFlags), t.expected);
        ExpectFlags({1, 1, 1, 1});
        EXPECT_EQ(Sticky(), t.sticky);
    }
}

// acc, ghi and in are the state before the run; acc_out, ghi_out and out are the state after it.
// kGuard in ctrl widens the accumulator from 64 to 72 bits, with the extra byte in the low bits of
// ghi.
struct MultiplyCase {
    const char* name;
    Op op;
    uint32_t b, c, ctrl;
    uint64_t acc;
    uint32_t ghi;
    Flags in;
    uint32_t expected;
    uint64_t acc_out;
    uint32_t ghi_out;
    Flags out;
};
constexpr uint64_t kOnes = ~uint64_t{0};
// For mpy, V tells whether the product fits a signed word: 0x10000 * 0x8000 = 2^31 does not,
// -0x10000 * 0x8000 = -2^31 does. Its Z looks at the low word, so 2^32 sets Z although the
// accumulator is not zero. mac leaves Z as it was and does not clear an earlier V; there V means
// that the accumulator itself wrapped. With 72 bits, kMaxAcc + 1 is still positive and N and V
// stay clear, but a guard byte of 0x7F over 64 ones becomes 0x80 over zeros and sets both.
const MultiplyCase kMultiplyCases[] = {
    {"mpy 2^16 squared",
     Op::mpy,
     0x10000,
     0x10000,
     0,
     0,
     0,
     {0, 1, 0, 0},
     0,
     0x00000001'00000000,
     0,
     {1, 0, 0, 1}},
    {"mpy fits the signed word",
     Op::mpy,
     0xFFFF0000,
     0x8000,
     0,
     0,
     0,
     {0, 0, 0, 1},
     0x80000000,
     0xFFFFFFFF'80000000,
     0,
     {0, 1, 0, 0}},
    {"mpy leaves the signed word",
     Op::mpy,
     0x10000,
     0x8000,
     0,
     0,
     0,
     {0, 1, 0, 0},
     0x80000000,
     0x00000000'80000000,
     0,
     {0, 0, 0, 1}},
    {"mpyu", Op::mpyu, 0x40000000, 4, 0, 0, 0, {0, 1, 0, 0}, 0, 0x00000001'00000000, 0, {1, 0, 0, 1}},
    {"mpyh",
     Op::mpyh,
     0x7FFFFFFF,
     0x7FFFFFFF,
     0,
     0,
     0,
     {1, 1, 0, 1},
     0x3FFFFFFF,
     0x3FFFFFFF'00000001,
     0,
     {0, 0, 0, 0}},
    {"mpyh negative", Op::mpyh, 0xFFFFFFFF, 1, 0, 0, 0, {0, 0, 0, 0}, 0xFFFFFFFF, kOnes, 0, {0, 1, 0, 0}},
    {"mpyhu", Op::mpyhu, 0xFFFFFFFF, 1, 0, 0, 0, {0, 1, 0, 1}, 0, 0x00000000'FFFFFFFF, 0, {1, 0, 0, 0}},
    {"mpyw guarded negative",
     Op::mpyw,
     0xABCDFFFF,
     2,
     kGuard,
     0,
     0x50000,
     {0, 0, 0, 1},
     0xFFFFFFFE,
     0xFFFFFFFF'FFFFFFFE,
     0x500FF,
     {0, 1, 0, 0}},
    {"mpyuw",
     Op::mpyuw,
     0xFFFF,
     0xFFFF,
     kGuard,
     kOnes,
     0xFF,
     {1, 1, 0, 1},
     0xFFFE0001,
     0xFFFE0001,
     0,
     {0, 0, 0, 0}},
    {"mpywhl",
     Op::mpywhl,
     0x7FFFFFFF,
     0x12340002,
     0,
     0,
     0,
     {0, 0, 0, 0},
     0xFFFFFFFE,
     0x00000000'FFFFFFFE,
     0,
     {0, 0, 0, 1}},
    {"mpywhul",
     Op::mpywhul,
     0xFFFFFFFF,
     0xFFFF,
     0,
     0,
     0,
     {0, 0, 0, 0},
     0xFFFF0001,
     0x0000FFFE'FFFF0001,
     0,
     {0, 0, 0, 1}},
    {"dmpyh keeps Z", Op::dmpyh, 0x00020003, 0x00040005, 0, 0, 0, {1, 1, 0, 1}, 23, 23, 0, {1, 0, 0, 0}},
    {"dmpyhbm uses bytes 3 and 2",
     Op::dmpyhbm,
     0x12345678,
     0x9ABCDEF0,
     0,
     0,
     0,
     {0, 0, 0, 0},
     0xFFE1C768,
     0xFFFFFFFF'FFE1C768,
     0,
     {0, 1, 0, 0}},
    {"dmpyhbl uses bytes 1 and 0",
     Op::dmpyhbl,
     0x00010001,
     0x000002FF,
     0,
     0,
     0,
     {0, 0, 0, 0},
     1,
     1,
     0,
     {0, 0, 0, 0}},
    {"mac wraps at 64 bits",
     Op::mac,
     1,
     1,
     0,
     kMaxAcc,
     0,
     {1, 0, 0, 0},
     0,
     0x80000000'00000000,
     0,
     {1, 1, 0, 1}},
    {"mac grows into the guard byte",
     Op::mac,
     1,
     1,
     kGuard,
     kMaxAcc,
     0,
     {0, 0, 0, 0},
     0,
     0x80000000'00000000,
     0,
     {0, 0, 0, 0}},
    {"mac wraps at 72 bits", Op::mac, 1, 1, kGuard, kOnes, 0x7F, {0, 0, 0, 0}, 0, 0, 0x80, {0, 1, 0, 1}},
    {"mac keeps an earlier overflow", Op::mac, 2, 3, 0, 0, 0, {0, 0, 0, 1}, 6, 6, 0, {0, 0, 0, 1}},
    {"macu overflows 64 bits",
     Op::macu,
     0xFFFFFFFF,
     0xFFFFFFFF,
     0,
     kOnes,
     0,
     {0, 0, 0, 0},
     0,
     0xFFFFFFFE'00000000,
     0,
     {0, 0, 0, 1}},
    {"macu overflows 72 bits",
     Op::macu,
     0xFFFFFFFF,
     0xFFFFFFFF,
     kGuard,
     kOnes,
     0xFF,
     {0, 0, 0, 0},
     0,
     0xFFFFFFFE'00000000,
     0,
     {0, 0, 0, 1}},
    {"dmach", Op::dmach, 0x00010001, 0x0001FFFF, 0, 10, 0, {0, 0, 0, 0}, 10, 10, 0, {0, 0, 0, 0}},
    {"macwhul", Op::macwhul, 2, 0x00010003, 0, 1, 0, {0, 0, 0, 0}, 7, 7, 0, {0, 0, 0, 0}},
};

TEST_F(ZornV2DspExtensionTest, IntegerMultipliesAndAccumulations) {
    for (const MultiplyCase& t : kMultiplyCases) {
        SCOPED_TRACE(t.name);
        Aux(kDspCtrl) = t.ctrl;
        SetAcc(t.acc);
        // With guard bits on, the product's sign fills the guard byte and the status bits above it
        // stay: -1 * 2 turns 0x50000 into 0x500FF.
        Aux(kAccGhi) = t.ghi;
        SetFlags(t.in);
        EXPECT_EQ(Run(t.op, t.b, t.c), t.expected);
        EXPECT_EQ(Acc(), t.acc_out);
        EXPECT_EQ(Aux(kAccGhi), t.ghi_out);
        ExpectFlags(t.out);
        // Integer forms wrap and do not clamp, so even the rows that end with V set leave the
        // sticky bit clear.
        EXPECT_FALSE(Sticky());
    }
}

// A pair result puts the low word in the named register and the high word in the next one. -1 * 2
// sets N and clears V, but keeps the Z that was set beforehand although the product is not zero.
TEST_F(ZornV2DspExtensionTest, RegisterPairResults) {
    SetFlags({1, 0, 0, 1});
    RunPair(Op::mpyd, 0xFFFFFFFF, 2, 4);
    EXPECT_EQ(S().R[4], 0xFFFFFFFEu);
    EXPECT_EQ(S().R[5], 0xFFFFFFFFu);
    EXPECT_EQ(Acc(), 0xFFFFFFFF'FFFFFFFE);
    ExpectFlags({1, 1, 0, 0});

    // Without the write bit only the accumulator changes.
    S().R[4] = S().R[5] = kSentinel;
    // The accumulator still holds -2 from the multiply above, and -2 + 1 * 3 = 1; these steps
    // depend on one another.
    RunPair(Op::macd, 1, 3, 4, DspContext::kSetFlags);
    EXPECT_EQ(S().R[4], kSentinel);
    EXPECT_EQ(S().R[5], kSentinel);
    EXPECT_EQ(Acc(), 1u);

    // The low lanes give -1 * 2 = -2 for r6 and r58, the high lanes 2 * 3 = 6 for r7 and r59. The
    // vmac2h that follows adds 1 to each half, giving -1 and 7.
    RunPair(Op::vmpy2h, 0x0002FFFF, 0x00030002, 6);
    EXPECT_EQ(S().R[6], 0xFFFFFFFEu);
    EXPECT_EQ(S().R[7], 6u);
    EXPECT_EQ(S().R[58], 0xFFFFFFFEu);
    EXPECT_EQ(S().R[59], 6u);
    RunPair(Op::vmac2h, 0x00010001, 0x00010001, 6);
    EXPECT_EQ(S().R[6], 0xFFFFFFFFu);
    EXPECT_EQ(S().R[7], 7u);

    // A guarded low half of all ones wraps to zero, without any flag.
    Aux(kDspCtrl) = kGuard;
    // The guard byte and r58 form one 40-bit number, so both must be loaded with ones for the
    // carry to run through r58 and out of the byte.
    Aux(kAccGlo) = 0xFF;
    S().R[58] = 0xFFFFFFFF;
    SetFlags({0, 0, 0, 0});
    RunPair(Op::vmac2hu, 1, 1, 6);
    EXPECT_EQ(S().R[58], 0u);
    EXPECT_EQ(Aux(kAccGlo), 0u);
    ExpectFlags({0, 0, 0, 0});
}

struct GetAccCase {
    const char* name;
    uint64_t acc;
    // c is a control word. Its low byte is a signed shift amount (0xFF is one to the right), 0x100
    // and 0x300 choose other views than the high word, 0x400 saturates, 0x800 makes the view
    // signed and 0x1000 rounds; adding 0x4000 to that moves the rounding point to bit 8 of the
    // result. So 0x9F8 reads the low half, signed, shifted right by 8: 0x9ABCDEF0 becomes
    // 0xFF9ABCDE.
    uint32_t ctrl, c;
    uint32_t expected;
    bool sticky;
};
// Shifted left by 1, the high word takes in the top bit of the low word: 0x12345678 * 2 + 1 =
// 0x2468ACF1.
constexpr uint64_t kAcc = 0x12345678'9ABCDEF0;
// The low word 0x80008000 is slightly more than half a unit of the high word, so this is no exact
// tie, and modes 2 and 3 both round 0x00010001 up. Rounded at bit 8 instead, 0x00010001 + 0x80
// loses its low byte and becomes 0x00010000.
constexpr uint64_t kHalfway = 0x00010001'80008000;
const GetAccCase kGetAccCases[] = {
    {"high word", kAcc, 0, 0, 0x12345678, false},
    {"low half", kAcc, 0, 0x100, 0x9ABCDEF0, false},
    {"both halves' upper lanes", kAcc, 0, 0x300, 0x12349ABC, false},
    {"shift left 1", kAcc, 0, 1, 0x2468ACF1, false},
    {"shift right 1", kAcc, 0, 0xFF, 0x091A2B3C, false},
    {"low half, signed, right 8", kAcc, 0, 0x9F8, 0xFF9ABCDE, false},
    {"low half, unsigned, right 8", kAcc, 0, 0x1F8, 0x009ABCDE, false},
    {"saturate unsigned", kAcc, 0, 0x404, 0xFFFFFFFF, true},
    {"saturate signed", 0x80000000'00000000, 0, 0xC01, 0x80000000, true},
    {"saturate signed in range", kAcc, 0, 0xC00, 0x12345678, false},
    {"round mode 0", kHalfway, 0, 0x1000, 0x00010001, false},
    {"round mode 2", kHalfway, 2, 0x1000, 0x00010002, false},
    {"round mode 3", kHalfway, 3, 0x1000, 0x00010002, false},
    {"round at bit 8 mode 2", kHalfway, 2, 0x5000, 0x00010000, false},
    {"round at bit 8 mode 3", kHalfway, 3, 0x5000, 0x00010000, false},
    {"round bit clear", kHalfway, 2, 0, 0x00010001, false},
};

TEST_F(ZornV2DspExtensionTest, GetAccControlWords) {
    for (const GetAccCase& t : kGetAccCases) {
        SCOPED_TRACE(t.name);
        SetAcc(t.acc);
        Aux(kDspCtrl) = t.ctrl;
        EXPECT_EQ(Run(Op::getacc, 0, t.c), t.expected);
        EXPECT_EQ(Sticky(), t.sticky);
        // Shifting, rounding and saturating apply to the value read; the accumulator must stay as
        // loaded.
        EXPECT_EQ(Acc(), t.acc);
    }
}

struct SetAccCase {
    const char* name;
    // Bit 0 of c asks for extension and changes what bits 8 and 9 select. Without it, 0, 0x100,
    // 0x200 and 0x300 write r58, r59, the low guard byte and the high guard byte. With it, they
    // write the wide accumulator, the low half, the high half, and b times 2^32.
    uint32_t ctrl, b, c;
    uint32_t r58, r59, glo, ghi;
};
constexpr uint32_t kOld = 0x55555555;
// -2 written wide gives r58 = 0xFFFFFFFE and r59 = 0xFFFFFFFF, and the sign reaches accghi as 0xFF
// only under kGuard. A direct write to a guard byte works without kGuard and takes the low eight
// bits of b, so 0x1AB stores 0xAB.
const SetAccCase kSetAccCases[] = {
    {"low half extended, guarded", kGuard, 0xFFFFFFFF, 0x101, 0xFFFFFFFF, kOld, 0xFF, 0},
    {"high word only", kGuard, 0xFFFFFFFF, 0x100, kOld, 0xFFFFFFFF, 0, 0},
    {"wide extended, guarded", kGuard, 0xFFFFFFFE, 1, 0xFFFFFFFE, 0xFFFFFFFF, 0, 0xFF},
    {"wide extended, unguarded", 0, 0xFFFFFFFE, 1, 0xFFFFFFFE, 0xFFFFFFFF, 0, 0},
    {"high half extended", kGuard, 0x80000000, 0x201, kOld, 0x80000000, 0, 0xFF},
    {"b times 2^32", 0, 5, 0x301, 0, 5, 0, 0},
    {"low word only", kGuard, 7, 0, 7, kOld, 0, 0},
    {"low guard byte, unguarded", 0, 0x1AB, 0x200, kOld, kOld, 0xAB, 0},
    {"high guard byte, unguarded", 0, 0x7F, 0x300, kOld, kOld, 0, 0x7F},
};

TEST_F(ZornV2DspExtensionTest, SetAccViews) {
    for (const SetAccCase& t : kSetAccCases) {
        SCOPED_TRACE(t.name);
        // Words that the chosen view does not cover must still read kOld afterwards.
        S().R[58] = S().R[59] = kOld;
        Aux(kAccGlo) = 0x00030000;
        Aux(kAccGhi) = 0x00050000;
        Aux(kDspCtrl) = t.ctrl;
        // The empty request mask does not hold back setacc, whose target is the accumulator.
        Run(Op::setacc, t.b, t.c, 0);
        EXPECT_EQ(S().R[58], t.r58);
        EXPECT_EQ(S().R[59], t.r59);
        // The status bits above the guard bytes are kept.
        EXPECT_EQ(Aux(kAccGlo), 0x00030000 | t.glo);
        EXPECT_EQ(Aux(kAccGhi), 0x00050000 | t.ghi);
    }
}

struct NormCase {
    const char* name;
    uint64_t acc;
    uint32_t ctrl, c;
    uint32_t expected;
};
// The count is the number of redundant sign bits minus one. Zero has 63 of them in 64 bits, hence
// 62; one has 62, hence 61; the largest positive value has none, hence -1 as the byte 0xFF. The
// pre-shift control adds one. Under a zero guard byte, 64 ones need a 65th bit for the sign, which
// gives -2, or 0xFE. With both halves, 0x00000001 gives 30 - 1 = 29 in the upper lane and
// 0x00008000 gives 15 - 1 = 14 in the lower.
const NormCase kNormCases[] = {
    {"zero wide", 0, 0, 0, 62},
    {"zero half", 0, 0, 0x100, 30},
    {"zero both", 0, 0, 0x300, 0x001E001E},
    {"one", 1, 0, 0, 61},
    {"minus one", ~uint64_t{0}, 0, 0, 62},
    {"largest positive", 0x7FFFFFFF'FFFFFFFF, 0, 0, 0xFF},
    {"pre-shift zero wide", 0, 8, 0, 63},
    {"pre-shift zero half", 0, 8, 0x200, 31},
    {"pre-shift one", 1, 8, 0, 62},
    {"guarded all ones under a zero guard", ~uint64_t{0}, kGuard, 0, 0xFE},
    {"high and low counts", 0x00000001'00008000, 0, 0x300, 0x001D000E},
};

TEST_F(ZornV2DspExtensionTest, NormAccCounts) {
    for (const NormCase& t : kNormCases) {
        SCOPED_TRACE(t.name);
        SetAcc(t.acc);
        // The 0xFE row needs a zero byte above its 64 ones. Without kGuard the byte is ignored, as
        // the minus-one row shows by still giving 62.
        Aux(kAccGlo) = Aux(kAccGhi) = 0;
        Aux(kDspCtrl) = t.ctrl;
        EXPECT_EQ(Run(Op::normacc, 0, t.c), t.expected);
    }
}

struct ShiftCase {
    const char* name;
    Op op;
    uint64_t acc;
    uint32_t ctrl, c;
    uint64_t expected;
    uint32_t ghi;
    bool sticky;
};
// The low byte of c is a signed amount: 4 shifts left, 0xFC shifts right by four. With 0x300 the
// halves shift separately, the high one by bits 16..23: 0x00FC0301 turns 0x12345678 into
// 0x01234567 and 0x9ABCDEF0 into 0x3579BDE0. kAcc shifted left by 4 pushes a 1 into bit 64. The
// guard byte takes it if guard bits are on; otherwise aslacc loses it and aslsacc clamps.
const ShiftCase kShiftCases[] = {
    {"left into the guard byte", Op::aslacc, kAcc, kGuard, 4, 0x23456789'ABCDEF00, 0x01, false},
    {"left loses bits unguarded", Op::aslacc, kAcc, 0, 4, 0x23456789'ABCDEF00, 0, false},
    {"right arithmetic", Op::aslacc, 0x80000000'00000000, 0, 0xFC, 0xF8000000'00000000, 0, false},
    {"halves apart", Op::aslacc, kAcc, 0, 0x00FC0301, 0x01234567'3579BDE0, 0, false},
    {"saturating, unguarded", Op::aslsacc, kAcc, 0, 4, 0x7FFFFFFF'FFFFFFFF, 0, true},
    {"saturating, guarded fits", Op::aslsacc, kAcc, kGuard, 4, 0x23456789'ABCDEF00, 0x01, false},
    {"saturating negative", Op::aslsacc, 0x80000000'00000000, 0, 1, 0x80000000'00000000, 0, true},
};

TEST_F(ZornV2DspExtensionTest, AccumulatorShifts) {
    for (const ShiftCase& t : kShiftCases) {
        SCOPED_TRACE(t.name);
        SetAcc(t.acc);
        Aux(kAccGhi) = 0;
        Aux(kDspCtrl) = t.ctrl;
        // The shift works on the accumulator even though nothing is asked for, while the
        // destination keeps its sentinel.
        EXPECT_EQ(Run(t.op, 0, t.c, 0), kSentinel);
        EXPECT_EQ(Acc(), t.expected);
        EXPECT_EQ(Aux(kAccGhi), t.ghi);
        EXPECT_EQ(Sticky(), t.sticky);
    }
}

// c = 1 starts a new root and c = 0 continues it; sixteen steps give the 16-bit root. r59 then
// holds the root and r58 the remainder: 99 = 9 * 9 + 18, and 0xFFFFFFFF = 0xFFFF * 0xFFFF +
// 0x1FFFE, whose remainder takes 17 bits.
TEST_F(ZornV2DspExtensionTest, SquareRootSteps) {
    struct Case {
        uint32_t radicand, root, remainder, ctrl;
    };
    for (const Case& t : {Case{1000000, 1000, 0, 0}, Case{0xFFFFFFFF, 0xFFFF, 0x1FFFE, kGuard},
                          Case{99, 9, 18, 0}, Case{0, 0, 0, 0}}) {
        SCOPED_TRACE(t.radicand);
        Aux(kDspCtrl) = t.ctrl;
        // The radicand is the low word. The high word starts with unrelated bits, which must not
        // disturb the result.
        SetAcc(0x12345678'00000000 | t.radicand);
        Run(Op::sqrtacc, 0, 1);
        // The step counter lives in the high guard byte even without guard bits.
        EXPECT_EQ(Aux(kAccGhi) & 0xFF, 14u);
        for (int step = 1; step < 16; ++step) {
            Run(Op::sqrtacc, 0, 0);
        }
        EXPECT_EQ(S().R[59], t.root);
        EXPECT_EQ(S().R[58], t.remainder);
    }
}

// divacc does long division, one quotient bit per step, on the 64-bit value in r59:r58 order
// reversed: r58 starts as the upper word and ends as the remainder, r59 starts as the lower word
// and ends as the quotient. The quotient fits 32 bits because the upper word is below the divisor
// in each row.
TEST_F(ZornV2DspExtensionTest, DivisionSteps) {
    struct Case {
        uint32_t high, dividend, divisor, quotient, remainder;
    };
    // The last row needs the remainder's 33rd bit.
    for (const Case& t : {Case{0, 100, 7, 14, 2}, Case{0, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0}, Case{0, 5, 9, 0, 5},
                          Case{0x80000000, 0, 0xC0000000, 0xAAAAAAAA, 0x80000000}}) {
        SCOPED_TRACE(t.dividend);
        // In the last row, doubling 0x80000000 gives 2^32; subtracting 0xC0000000 leaves
        // 0x40000000 and a quotient bit of 1. Doubling that gives 0x80000000, which is too small,
        // so the next bit is 0. The pattern repeats up to 0xAAAAAAAA. Cut to 32 bits, the first
        // doubling would read as zero.
        S().R[58] = t.high;
        S().R[59] = t.dividend;
        for (int step = 0; step < 32; ++step) {
            Run(Op::divacc, 0, t.divisor);
        }
        EXPECT_EQ(S().R[59], t.quotient);
        EXPECT_EQ(S().R[58], t.remainder);
    }
}

// Bit 8 of c chooses the source: 0x100 reads accglo, 0 reads accghi. The status starts at bit 16,
// above the guard byte. 0x000F0000 sets the four flags; 0x00050000, bits 16 and 18, sets Z and C
// and clears N and V.
TEST_F(ZornV2DspExtensionTest, FlagAccCopiesStatusEvenWithoutSetFlags) {
    Aux(kAccGlo) = 0x000F0000;
    Aux(kAccGhi) = 0x00050000;
    SetFlags({0, 0, 0, 0});
    Run(Op::flagacc, 0, 0x100, 0);
    ExpectFlags({1, 1, 1, 1});
    Run(Op::flagacc, 0, 0, 0);
    ExpectFlags({1, 0, 1, 0});
}

// The accumulator keeps the raw product and the destination is the high word of its double. 5 *
// 0x40000000 = 0x1'40000000 doubles to 0x2'80000000, or 2.5 units: mode 2 gives 3, the others 2. Z
// follows the rounded destination, so it can be set over a nonzero accumulator. -1 x -1 is 2^62
// and overflows when doubled for the destination; with kAlign the doubling happens before the
// accumulator, which clamps to kMaxAcc and leaves V clear. With guard bits, kMaxAcc + 2^60 is kept
// in full and the destination alone clamps.
const WideFractionCase kWideFractionCases[] = {
    {"mpyf -1 x -1",
     Op::mpyf,
     0x80000000,
     0x80000000,
     0,
     0,
     0,
     0x7FFFFFFF,
     0x40000000'00000000,
     0,
     {0, 0, 0, 1},
     true},
    {"mpyf -1 x -1 pre-shifted clamps the product",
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
    {"mpyfr half an lsb, mode 0", Op::mpyfr, 1, 0x40000000, 0, 0, 0, 0, 0x40000000, 0, {1, 0, 0, 0}, false},
    {"mpyfr half an lsb, mode 1", Op::mpyfr, 1, 0x40000000, 1, 0, 0, 0, 0x40000000, 0, {1, 0, 0, 0}, false},
    {"mpyfr half an lsb, mode 2", Op::mpyfr, 1, 0x40000000, 2, 0, 0, 1, 0x40000000, 0, {0, 0, 0, 0}, false},
    {"mpyfr half an lsb, mode 3", Op::mpyfr, 1, 0x40000000, 3, 0, 0, 0, 0x40000000, 0, {1, 0, 0, 0}, false},
    {"mpyfr 2.5, mode 0", Op::mpyfr, 5, 0x40000000, 0, 0, 0, 2, 0x1'40000000, 0, {0, 0, 0, 0}, false},
    {"mpyfr 2.5, mode 1", Op::mpyfr, 5, 0x40000000, 1, 0, 0, 2, 0x1'40000000, 0, {0, 0, 0, 0}, false},
    {"mpyfr 2.5, mode 2", Op::mpyfr, 5, 0x40000000, 2, 0, 0, 3, 0x1'40000000, 0, {0, 0, 0, 0}, false},
    {"mpyfr 2.5, mode 3", Op::mpyfr, 5, 0x40000000, 3, 0, 0, 2, 0x1'40000000, 0, {0, 0, 0, 0}, false},
    {"macf saturates the unguarded accumulator",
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
    {"macf grows into the guard byte",
     Op::macf,
     0x40000000,
     0x40000000,
     kGuard,
     kMaxAcc,
     0,
     0x7FFFFFFF,
     0x8FFFFFFF'FFFFFFFF,
     kStatusWide,
     {0, 0, 0, 1},
     true},
    {"msubf below zero",
     Op::msubf,
     0x40000000,
     0x40000000,
     0,
     0,
     0,
     0xE0000000,
     0xF0000000'00000000,
     kStatusNegative,
     {0, 1, 0, 0},
     false},
    {"mpyf keeps bit 20 without guard bits",
     Op::mpyf,
     0,
     5,
     0,
     7,
     kStatusWide | 0x12,
     0,
     0,
     kStatusWide | kStatusZero | 0x12,
     {1, 0, 0, 0},
     false},
    {"mpywhfm takes c.hi",
     Op::mpywhfm,
     0x40000000,
     0x40001234,
     0,
     0,
     0,
     0x20000000,
     0x10000000'00000000,
     0,
     {0, 0, 0, 0},
     false},
    {"mpywhfl takes c.lo",
     Op::mpywhfl,
     0x40000000,
     0x12344000,
     0,
     0,
     0,
     0x20000000,
     0x10000000'00000000,
     0,
     {0, 0, 0, 0},
     false},
    {"macwhfmr accumulates and rounds",
     Op::macwhfmr,
     1,
     0x40000000,
     2,
     0x40000000'00000000,
     0,
     0x7FFFFFFF,
     0x40000000'40000000,
     0,
     {0, 0, 0, 1},
     true},
};

TEST_F(ZornV2DspExtensionTest, FractionalMultipliesOnTheWideAccumulator) {
    for (const WideFractionCase& t : kWideFractionCases) {
        CheckWideFraction(t);
    }
}

TEST_F(ZornV2DspExtensionTest, FractionalPairResultsAreDoubledButNeverRounded) {
    // Mode 2 would round a single-word result up at a tie; here 0x1000 - 3 * 0x10 = 0xFD0 must
    // come back as exactly twice that, 0x1FA0.
    Aux(kDspCtrl) = 2;
    SetAcc(0x1000);
    SetFlags({1, 1, 0, 1});
    RunPair(Op::msubdf, 3, 0x10, 4);
    EXPECT_EQ(Acc(), 0xFD0u);
    EXPECT_EQ(S().R[4], 0x1FA0u);
    EXPECT_EQ(S().R[5], 0u);
    ExpectFlags({0, 0, 0, 0});
    // Z looks at both words.
    RunPair(Op::mpydf, 0x40000000, 0x40000000, 4);
    EXPECT_EQ(S().R[4], 0u);
    EXPECT_EQ(S().R[5], 0x20000000u);
    ExpectFlags({0, 0, 0, 0});
}

// The half-accumulator forms: the destination, both halves with their status, V (clear before)
// and the sticky bit.
struct HalfFractionCase {
    const char* name;
    Op op;
    uint32_t b, c, ctrl;
    uint32_t lo, hi; // r58, r59 before
    uint32_t expected;
    uint32_t lo_out, hi_out, glo_out, ghi_out;
    // The dual form dmpyhf sets V when it clamps. The lane-wise and complex forms do not: vmpy2hf
    // and cmachfr clamp with V clear and record it in the sticky bit.
    bool v;
    bool sticky;
};
// A destination lane is the upper 16 bits of twice its half; the nf forms skip the doubling. For
// 0x4000 * 0x4000 = 0x10000000, vmac2hf returns 0x2000 and vmac2hnfr 0x1000. Complex operands have
// the real part in the low half: (0x2000 + 0x1000i)(0x200 + 0x100i) puts 0x400000 - 0x100000 =
// 0x300000 in r58 and 0x200000 + 0x200000 = 0x400000 in r59, so the lanes are 0x0060 and 0x0080.
// cmpychfr conjugates c, which turns the two parts into 0x500000 and 0.
const HalfFractionCase kHalfFractionCases[] = {
    {"dmpyhf of -1 x -1 twice saturates", Op::dmpyhf, 0x80008000, 0x80008000, 0, 5, 0, 0x7FFF0000, 5,
     0x7FFFFFFF, 0, kStatusSaturated, true, true},
    {"dmpyhwf keeps the whole word", Op::dmpyhwf, 0x00020003, 0x00040005, 0, 0, 0, 0x2E, 0, 0x17, 0, 0, false,
     false},
    {"dmachfr rounds at bit 16", Op::dmachfr, 0x00010000, 0x00010000, 2, 0, 0x3FFF, 0x10000, 0, 0x4000, 0, 0,
     false, false},
    {"vmac2hnfr is not doubled", Op::vmac2hnfr, 0x40004000, 0x40002000, 0, 0, 0, 0x10000800, 0x08000000,
     0x10000000, 0, 0, false, false},
    {"vmac2hf is doubled", Op::vmac2hf, 0x40004000, 0x40002000, 0, 0, 0, 0x20001000, 0x08000000, 0x10000000,
     0, 0, false, false},
    {"vmsub2hf below zero", Op::vmsub2hf, 0x40004000, 0x40002000, 0, 0, 0, 0xE000F000, 0xF8000000, 0xF0000000,
     kStatusNegative, kStatusNegative, false, false},
    {"vmpy2hf saturates one lane", Op::vmpy2hf, 0x80004000, 0x80004000, 0, 0, 0, 0x7FFF2000, 0x10000000,
     0x40000000, 0, 0, false, true},
    {"cmpyhfmr scales both lanes by c.hi", Op::cmpyhfmr, 0x40002000, 0x40000000, 0, 0, 0, 0x20001000,
     0x08000000, 0x10000000, 0, 0, false, false},
    {"cmpyhfr", Op::cmpyhfr, 0x10002000, 0x01000200, 0, 0, 0, 0x00800060, 0x300000, 0x400000, 0, 0, false,
     false},
    {"cmpychfr", Op::cmpychfr, 0x10002000, 0x01000200, 0, 0, 0, 0x000000A0, 0x500000, 0, 0, kStatusZero,
     false, false},
    {"cmpyhnfr is not doubled", Op::cmpyhnfr, 0x00010002, 0x00030004, 0x2, 0, 0, 0, 5, 10, 0, 0, false,
     false},
    {"cmachfr accumulates", Op::cmachfr, 0x10002000, 0x01000200, 0, 0x100000, 0x7FFFFFFF, 0x7FFF0080,
     0x400000, 0x7FFFFFFF, 0, kStatusSaturated, false, true},
};

TEST_F(ZornV2DspExtensionTest, FractionalMultipliesOnTheAccumulatorHalves) {
    for (const HalfFractionCase& t : kHalfFractionCases) {
        SCOPED_TRACE(t.name);
        Aux(kDspCtrl) = t.ctrl;
        S().R[58] = t.lo;
        S().R[59] = t.hi;
        // Bit 20 goes in set in both words, so that a form which clears it can be told from one
        // that leaves the word alone.
        Aux(kAccGlo) = Aux(kAccGhi) = kStatusWide;
        SetFlags({0, 0, 0, 0});
        EXPECT_EQ(Run(t.op, t.b, t.c), t.expected);
        EXPECT_EQ(S().R[58], t.lo_out);
        EXPECT_EQ(S().R[59], t.hi_out);
        // The half forms without guard bits clear bit 20; dmpyhf leaves accglo alone.
        EXPECT_EQ(Aux(kAccGlo),
                  t.op == Op::dmpyhf || t.op == Op::dmpyhwf || t.op == Op::dmachfr ? kStatusWide : t.glo_out);
        EXPECT_EQ(Aux(kAccGhi), t.ghi_out);
        EXPECT_EQ(S().V, t.v);
        EXPECT_EQ(Sticky(), t.sticky);
    }
}

TEST_F(ZornV2DspExtensionTest, GuardedHalvesRecordTheirWidthAndVectorFormsSetNoFlags) {
    Aux(kDspCtrl) = kGuard;
    // A value close to the 32-bit limit makes an unwanted accumulation visible in the pair result
    // below.
    S().R[58] = 0x7FFFFFFF;
    Aux(kAccGlo) = 0;
    SetFlags({1, 1, 1, 1});
    RunPair(Op::vmpy2hwf, 0x00004000, 0x00004000, 6);
    // Not accumulating: the low half is the product alone, doubled in the pair.
    EXPECT_EQ(S().R[6], 0x20000000u);
    EXPECT_EQ(S().R[7], 0u);
    ExpectFlags({1, 1, 1, 1});
    // vmpy2hwf left one raw product of 2^28 in r58, so these three runs bring the sum to four
    // products.
    Run(Op::vmac2hf, 0x00004000, 0x00004000);
    Run(Op::vmac2hf, 0x00004000, 0x00004000);
    Run(Op::vmac2hf, 0x00004000, 0x00004000);
    // 4 x 2^28 = 2^30 fits 32 bits; four more make 2^31, which fits only the 40 guarded bits: bit 20
    // without saturation.
    EXPECT_EQ(Aux(kAccGlo) & kStatusWide, 0u);
    Run(Op::vmac2hf, 0x00004000, 0x00004000);
    Run(Op::vmac2hf, 0x00004000, 0x00004000);
    Run(Op::vmac2hf, 0x00004000, 0x00004000);
    Run(Op::vmac2hf, 0x00004000, 0x00004000);
    EXPECT_EQ(S().R[58], 0x80000000u);
    EXPECT_EQ(Aux(kAccGlo), kStatusWide);
    ExpectFlags({1, 1, 1, 1});
}

struct ButterflyCase {
    const char* name;
    // Goes to auxiliary register 0x59E; the row with 1 gets back half of y.
    uint32_t scale;
    uint32_t x, w;
    uint32_t expected0, expected1;
};
const ButterflyCase kButterflyCases[] = {
    {"y alone", 0, 0, 0, 0x10002000, 0x10002000},
    {"y halved", 1, 0, 0, 0x08001000, 0x08001000},
    // x = 0.5, w = 0.5: y + x.w and y - x.w on the real parts.
    {"y plus and minus a quarter", 0, 0x00004000, 0x00004000, 0x10004000, 0x10000000},
};

// cbflyhf0r returns y + x * w. cbflyhf1r, run next with zero operands, returns y - x * w from what
// the first left behind, so the two must stay in this order. With x = w = 0x4000 in the real lane
// the product is a quarter, 0x2000: the real lane of y, 0x2000, becomes 0x4000 and then 0, while
// the imaginary 0x1000 stays.
TEST_F(ZornV2DspExtensionTest, ButterfliesCompleteYPlusAndMinusXTimesW) {
    for (const ButterflyCase& t : kButterflyCases) {
        SCOPED_TRACE(t.name);
        Aux(0x59D) = 0x10002000;
        Aux(0x59E) = t.scale;
        // The saturation status goes in set to show that a butterfly without overflow clears it,
        // unlike the sticky bit.
        Aux(kAccGlo) = Aux(kAccGhi) = kStatusWide | kStatusSaturated;
        EXPECT_EQ(Run(Op::cbflyhf0r, t.x, t.w), t.expected0);
        // Bit 20 is never touched; bit 19 follows the sums.
        EXPECT_EQ(Aux(kAccGlo), kStatusWide);
        EXPECT_EQ(Run(Op::cbflyhf1r, 0, 0), t.expected1);
    }
    EXPECT_FALSE(Sticky());
    // The sums saturate to 32 bits: y = -1 - 1i and x.w = -1.0.
    Aux(0x59D) = 0x80008000;
    Aux(0x59E) = 0;
    // Real part: y contributes -0x40000000 and the raw product -0x7FFF8000; their sum is below the
    // 32-bit range and clamps to 0x80000000, which gives the low lane 0x8000. Imaginary part:
    // -0x40000000 + 0x8000 = -0x3FFF8000, doubled -0x7FFF0000, whose upper half is 0x8001.
    EXPECT_EQ(Run(Op::cbflyhf0r, 0x80008000, 0x80007FFF), 0x80018000u);
    EXPECT_EQ(S().R[58], 0x80000000u);
    EXPECT_EQ(Aux(kAccGlo), kStatusWide | kStatusSaturated | kStatusNegative);
    EXPECT_TRUE(Sticky());
}

// With instruction tracing on, a routine that writes the accumulator adds its guard bytes and
// registers to the trace line.
TEST_F(ZornV2DspExtensionTest, AccumulatorWritesAreTraced) {
    StartWith(1, [](arch::conf::SimOptions& sim, IsaOptions&) { sim.trace_flags = 1; });
    Aux(kDspCtrl) = kGuard;
    SetAcc(0);
    Aux(kAccGlo) = Aux(kAccGhi) = 0;
    Run(Op::macf, 0x40000000, 0x40000000);
    // Closes the trace line of the run before it. Each string below lists the side effects of one
    // run, so each run needs its own call.
    core_->tracer()->FormatAndEmit(false);
    EXPECT_STREQ(core_->tracer()->GetEmittedSideEffects(),
                 " : accghi <= 0x00 : r58 <= 0x00000000 : r59 <= 0x10000000");
    // 0x200 without the extension bit writes the low guard byte alone, so r58 and r59 do not
    // appear, and 0x1FF shows as 0xff.
    Run(Op::setacc, 0x1FF, 0x200);
    core_->tracer()->FormatAndEmit(false);
    EXPECT_STREQ(core_->tracer()->GetEmittedSideEffects(), " : accglo <= 0xff");
    // Builds on the two runs before: the low half 0xFF:00000000 and the high half 0x00:10000000
    // each grow by 1.
    Run(Op::vmac2hf, 0x00010001, 0x00010001);
    core_->tracer()->FormatAndEmit(false);
    EXPECT_STREQ(core_->tracer()->GetEmittedSideEffects(),
                 " : accglo <= 0xff : accghi <= 0x00 : r58 <= 0x00000001 : r59 <= 0x10000001");
}

// On a Wren core with XY memory, a pair result for r32..r55 keeps the low word in the register
// and puts the high word in the XY high-word latch; other registers take the pair.
TEST_F(ZornV2DspExtensionTest, PairResultsToXyRegistersUseTheHighWordLatch) {
    StartWith(1, [](arch::conf::SimOptions&, IsaOptions& isa) { isa.xy_option = true; });
    // The sentinel must survive: with r32 as the target, r33 is passed over and the high word goes
    // to xy_msw.
    S().R[33] = kSentinel;
    RunPair(Op::mpyd, 0xFFFFFFFF, 2, 32);
    EXPECT_EQ(S().R[32], 0xFFFFFFFEu);
    EXPECT_EQ(S().xy_msw, 0xFFFFFFFFu);
    EXPECT_EQ(S().R[33], kSentinel);
    // r56 lies just past the range, so r57 takes the high word and xy_msw still holds the value of
    // the previous run.
    RunPair(Op::mpydf, 0x40000000, 0x40000000, 56);
    EXPECT_EQ(S().R[56], 0u);
    EXPECT_EQ(S().R[57], 0x20000000u);
    EXPECT_EQ(S().xy_msw, 0xFFFFFFFFu);
}

// A program on a Wren11 core with the DSP option: the square root of 1000000 and 100 / 7, with
// the results read back through GETACC.
TEST_F(ZornV2DspExtensionTest, ProgramComputesSquareRootAndQuotient) {
    namespace x5 = enc::x5;
    // Address of the next word. At the end it gives both the number of instructions to step and
    // the expected pc.
    uint32_t at = kCode;
    const auto emit = [&](uint32_t word) {
        Program({word}, at);
        at += 4;
    };
    S().R[1] = 1000000;
    S().R[2] = 1;     // setacc: wide accumulator := r1; sqrtacc: first step
    S().R[3] = 0;     // later sqrtacc steps; getacc of the high word
    S().R[4] = 0x100; // getacc of the low word; setacc of r59
    S().R[5] = 100;
    S().R[6] = 7;
    emit(enc::Rrr(x5::kSetacc, 0, 1, 2, true));
    // r2 = 1 starts the root; the loop passes r3 = 0 for the fifteen steps that continue it.
    emit(enc::Zop(x5::kSingle, enc::x5zop::kSqrtacc, 0, 2));
    for (int step = 1; step < 16; ++step) {
        emit(enc::Zop(x5::kSingle, enc::x5zop::kSqrtacc, 0, 3));
    }
    // Root and remainder must be read here, before the division reuses r58 and r59.
    emit(enc::Sop(x5::kSingle, enc::x5sop::kGetacc, 10, 3));
    emit(enc::Sop(x5::kSingle, enc::x5sop::kGetacc, 11, 4));
    // r58 := 0 and r59 := 100, then 32 steps.
    emit(enc::Rrr(x5::kSetacc, 0, 3, 3, true));
    // 0x100 without the extension bit writes r59 alone, so the zero just put in r58 stays as the
    // starting remainder.
    emit(enc::Rrr(x5::kSetacc, 0, 5, 4, true));
    for (int step = 0; step < 32; ++step) {
        emit(enc::Zop(x5::kSingle, enc::x5zop::kDivacc, 0, 6));
    }
    // 100 = 7 * 14 + 2: the quotient comes from the high word and the remainder from the low word.
    emit(enc::Sop(x5::kSingle, enc::x5sop::kGetacc, 12, 3));
    emit(enc::Sop(x5::kSingle, enc::x5sop::kGetacc, 13, 4));
    // Three setacc, sixteen sqrtacc, thirty-two divacc and four getacc make 55 steps.
    Step(static_cast<int>((at - kCode) / 4));
    EXPECT_EQ(core_->instruction_context().dcode->opcode, OpCode::zornext_dsp_inst);
    EXPECT_EQ(S().R[10], 1000u);
    EXPECT_EQ(S().R[11], 0u);
    EXPECT_EQ(S().R[12], 14u);
    EXPECT_EQ(S().R[13], 2u);
    EXPECT_EQ(S().pc, at);
}

// A program on a Wren11 core with the DSP option and its complex part: fractional multiplies on
// the wide accumulator and a complex multiply on its halves.
TEST_F(ZornV2DspExtensionTest, ProgramRunsFractionalAndComplexMultiplies) {
    StartWith(1, [](arch::conf::SimOptions&, IsaOptions& isa) { isa.dsp_complex_option = true; });
    Aux(kDspCtrl) = 0;
    S().R[1] = 0x40000000; // one half
    S().R[2] = 0x10002000; // 0.25 + 0.125i
    S().R[3] = 0x01000200; // 1/64 + 1/128 i
    // The order matters. mpyfr leaves the raw product 2^60 in the accumulator and macf adds
    // another 2^60; the sum 2^61, doubled, has the high word 0x40000000, one half. cmpyhfr then
    // replaces both accumulator words.
    const std::initializer_list<uint32_t> program = {
        enc::Rrr(enc::x6::kMpyfr, 10, 1, 1),      // 0.25
        enc::Rrr(enc::x6::kMacf, 11, 1, 1, true), // 0.5, flags
        enc::Rrr(enc::x6::kCmpyhfr, 12, 2, 3, true),
    };
    Program(program);
    Step(static_cast<int>(program.size()));
    EXPECT_EQ(S().R[10], 0x20000000u);
    EXPECT_EQ(S().R[11], 0x40000000u);
    EXPECT_EQ(S().Z, 0);
    // (0.25 + 0.125i)(1/64 + 1/128 i) = 3/1024 + 1/256 i.
    EXPECT_EQ(S().R[12], 0x00800060u);
    // The halves keep the raw sums. Twice 0x300000 and twice 0x400000, cut to their upper 16 bits,
    // are the lanes 0x0060 and 0x0080 of r12.
    EXPECT_EQ(S().R[58], 0x300000u);
    EXPECT_EQ(S().R[59], 0x400000u);
    EXPECT_EQ(S().pc, kCode + 4 * program.size());
}

} // namespace
} // namespace kestro::sys::cpu
