/*
 * Checks single arithmetic, shift and bit instructions against tables of hand-worked results. Each
 * table row holds an encoded word, its inputs and the expected r3 and flags, and Run carries it
 * through a fresh Start, one Step and the comparisons. The last two tests set up the core
 * themselves, because they need a condition on the instruction or a choice of family.
 */
#include <gtest/gtest.h>

#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/TestCore.h"

namespace kestro::sys::cpu::data_processing_test {
namespace {

namespace enc = kestro::test;
using isa::zorn::OpCode;
using test::FamilyNamed;
using test::TestCore;

// Preloaded into r3, so a row that expects this value proves that the instruction wrote no result,
// as for cmp and btst.
constexpr uint32_t kSentinel = 0xDEADBEEF;
const test::Family& kHeron = FamilyNamed("Heron10");

// One instruction on r1 and r2 (and the carry in), checked against r3 and the four flags.
struct Case {
    const char* name;
    uint32_t word;
    uint8_t opcode; // the decoded opcode, to catch a wrong encoding
    uint32_t r1, r2;
    // Also the borrow in for sbc, and the bit shifted in by rrc and rlc.
    uint8_t c_in;
    uint32_t r3;
    // Expected flags after the step. Z, N and V always start at 0 and C at c_in, so a row for an
    // instruction that leaves the flags alone expects 0, 0, c_in, 0.
    uint8_t z, n, c, v;
};

class DataProcessingTest : public ::testing::Test, public TestCore {
protected:
    DataProcessingTest() : TestCore(kProgramMemory) {}
    // Start comes first so that no state passes from row to row, and the registers are set after
    // it.
    void Run(const Case& c) {
        SCOPED_TRACE(c.name);
        Start(kHeron);
        Program({c.word});
        State& s = S();
        s.R[1] = c.r1;
        s.R[2] = c.r2;
        s.R[3] = kSentinel;
        s.Z = s.N = s.V = 0;
        s.C = static_cast<char>(c.c_in);
        Step();
        // A failed ASSERT leaves only Run, so the caller's loop goes on with the next row.
        ASSERT_EQ(core_->instruction_context().dcode->opcode, c.opcode);
        EXPECT_EQ(s.AE, 0) << "no exception";
        EXPECT_EQ(s.R[3], c.r3);
        EXPECT_EQ(s.Z, c.z);
        EXPECT_EQ(s.N, c.n);
        EXPECT_EQ(s.C, c.c);
        EXPECT_EQ(s.V, c.v);
        EXPECT_EQ(s.pc, kCode + 4);
    }
};

// After a subtraction C means borrow: 0 - 1 gives 0xFFFFFFFF with C set, and sbc of 5 and 5 with C
// in gives 5 - 5 - 1, also a borrow. The rows for cmp, max, min and setlt take their flags from
// the comparison, not from the value written: setlt of -1 and 1 writes 1 but sets N, as -1 - 1 is
// negative.
TEST_F(DataProcessingTest, ArithmeticWithCarryAndOverflowEdges) {
    using namespace enc::op;
    // The scaled forms shift src2 first. For add3, 0x1FFFFFFE << 3 is 0xFFFFFFF0, and adding 0x10
    // gives 0 with a carry. For add1, 0x80000000 << 1 loses its only bit, so the sum is 1 and C
    // stays clear. Adding 0x80000000 to itself sets Z, C and V together.
    const Case cases[] = {
        {"add carry out", enc::Rrr(kAdd, 3, 1, 2, true), OpCode::add_f, 0xFFFFFFFF, 1, 0, 0, 1, 0, 1, 0},
        {"add overflow", enc::Rrr(kAdd, 3, 1, 2, true), OpCode::add_f, 0x7FFFFFFF, 1, 0, 0x80000000, 0, 1, 0,
         1},
        {"add carry and overflow", enc::Rrr(kAdd, 3, 1, 2, true), OpCode::add_f, 0x80000000, 0x80000000, 0, 0,
         1, 0, 1, 1},
        {"sub borrow", enc::Rrr(kSub, 3, 1, 2, true), OpCode::sub_f, 0, 1, 0, 0xFFFFFFFF, 0, 1, 1, 0},
        {"sub overflow", enc::Rrr(kSub, 3, 1, 2, true), OpCode::sub_f, 0x80000000, 1, 0, 0x7FFFFFFF, 0, 0, 0,
         1},
        {"adc carry in wraps", enc::Rrr(kAdc, 3, 1, 2, true), OpCode::adc, 0xFFFFFFFF, 0, 1, 0, 1, 0, 1, 0},
        {"adc carry in overflows", enc::Rrr(kAdc, 3, 1, 2, true), OpCode::adc, 0x7FFFFFFF, 0, 1, 0x80000000,
         0, 1, 0, 1},
        {"sbc equal operands with borrow", enc::Rrr(kSbc, 3, 1, 2, true), OpCode::sbc, 5, 5, 1, 0xFFFFFFFF, 0,
         1, 1, 0},
        {"sbc borrow overflows", enc::Rrr(kSbc, 3, 1, 2, true), OpCode::sbc, 0x80000000, 0, 1, 0x7FFFFFFF, 0,
         0, 0, 1},
        {"rsub", enc::Rrr(kRsub, 3, 1, 2, true), OpCode::rsub, 1, 0, 0, 0xFFFFFFFF, 0, 1, 1, 0},
        {"max of equal operands chooses src2", enc::Rrr(kMax, 3, 1, 2, true), OpCode::max, 5, 5, 0, 5, 1, 0,
         1, 0},
        {"min signed", enc::Rrr(kMin, 3, 1, 2, true), OpCode::min, 0xFFFFFFFF, 1, 1, 0xFFFFFFFF, 0, 1, 0, 0},
        {"add1 drops the shifted-out bit", enc::Rrr(kAdd1, 3, 1, 2, true), OpCode::add1, 1, 0x80000000, 0, 1,
         0, 0, 0, 0},
        {"add3 carries out of the scaled sum", enc::Rrr(kAdd3, 3, 1, 2, true), OpCode::add3, 0x10, 0x1FFFFFFE,
         0, 0, 1, 0, 1, 0},
        {"sub3", enc::Rrr(kSub3, 3, 1, 2, true), OpCode::sub3, 0, 1, 0, 0xFFFFFFF8, 0, 1, 1, 0},
        {"cmp writes no result", enc::Rrr(kCmp, 0, 1, 2, true), OpCode::cmp, 0x80000000, 1, 0, kSentinel, 0,
         0, 0, 1},
        {"without .f the flags stay", enc::Rrr(kAdd, 3, 1, 2), OpCode::add, 0xFFFFFFFF, 1, 1, 0, 0, 0, 1, 0},
        {"setlt", enc::Rrr(kSetlt, 3, 1, 2, true), OpCode::setlt, 0xFFFFFFFF, 1, 0, 1, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

// C receives the last bit shifted out, and V is set by asl when the sign changes: 0x40000000
// becomes 0x80000000 with V, while 0xC0000000 keeps its sign and sets only C.
TEST_F(DataProcessingTest, ShiftsAndRotates) {
    using enc::Sop;
    namespace sop = enc::sop;
    // The multi-bit shifts use the amount modulo 32: 33 shifts 3 right by one, giving 1 with C
    // set. An effective amount of 0 shifts nothing out and clears C, which is why "aslm by 0" and
    // "rorm by 32" come in with C set. For rrc, 2 >> 1 is 1 and the old carry enters at bit 31,
    // giving 0x80000001.
    const Case cases[] = {
        {"asl carry", Sop(sop::kAsl, 3, 1, 0, true), OpCode::asl, 0xC0000000, 0, 0, 0x80000000, 0, 1, 1, 0},
        {"asl overflow", Sop(sop::kAsl, 3, 1, 0, true), OpCode::asl, 0x40000000, 0, 0, 0x80000000, 0, 1, 0,
         1},
        {"asr keeps the sign", Sop(sop::kAsr, 3, 1, 0, true), OpCode::asr, 0x80000001, 0, 0, 0xC0000000, 0, 1,
         1, 0},
        {"lsr", Sop(sop::kLsr, 3, 1, 0, true), OpCode::lsr, 0x80000001, 0, 0, 0x40000000, 0, 0, 1, 0},
        {"ror", Sop(sop::kRor, 3, 1, 0, true), OpCode::ror, 1, 0, 0, 0x80000000, 0, 1, 1, 0},
        {"rrc takes the old carry", Sop(sop::kRrc, 3, 1, 0, true), OpCode::rrc, 2, 0, 1, 0x80000001, 0, 1, 0,
         0},
        {"rlc takes the old carry", Sop(sop::kRlc, 3, 1, 0, true), OpCode::rlc, 0x80000000, 0, 1, 1, 0, 0, 1,
         0},
        {"rol", Sop(sop::kRol, 3, 1, 0, true), OpCode::rol, 0x80000001, 0, 0, 3, 0, 0, 1, 0},
        {"aslm by 0 clears C", enc::Rrr(enc::x5::kAslm, 3, 1, 2, true), OpCode::aslm, 0x80000001, 0, 1,
         0x80000001, 0, 1, 0, 0},
        {"aslm by 31", enc::Rrr(enc::x5::kAslm, 3, 1, 2, true), OpCode::aslm, 3, 31, 0, 0x80000000, 0, 1, 1,
         0},
        {"lsrm by 31", enc::Rrr(enc::x5::kLsrm, 3, 1, 2, true), OpCode::lsrm, 0x80000000, 31, 1, 1, 0, 0, 0,
         0},
        {"lsrm amount modulo 32", enc::Rrr(enc::x5::kLsrm, 3, 1, 2, true), OpCode::lsrm, 3, 33, 0, 1, 0, 0, 1,
         0},
        {"asrm by 31", enc::Rrr(enc::x5::kAsrm, 3, 1, 2, true), OpCode::asrm, 0x80000000, 31, 1, 0xFFFFFFFF,
         0, 1, 0, 0},
        {"rorm by 1 sets C from bit 31", enc::Rrr(enc::x5::kRorm, 3, 1, 2, true), OpCode::rorm, 1, 1, 0,
         0x80000000, 0, 1, 1, 0},
        {"rorm by 32 clears C", enc::Rrr(enc::x5::kRorm, 3, 1, 2, true), OpCode::rorm, 0x80000001, 32, 1,
         0x80000001, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(DataProcessingTest, BitOperations) {
    using namespace enc::op;
    using enc::Sop;
    // Encodes a one-operand instruction of the second extension group with r3 as destination, r1
    // as source and .f set.
    const auto single5 = [](uint8_t a_op) { return Sop(enc::x5::kSingle, a_op, 3, 1, 0, true); };
    // For xbfu, src2 holds the start bit in its low five bits and the width minus one in the next
    // five: 8 | 7 << 5 takes 8 bits from bit 8 of 0xABCD1234, which is 0x12. For norm and ffs, Z
    // and N describe the source, so norm of 0 gives 31 with Z set. bmsk 3 keeps bits 0 to 3, that
    // is 0xF.
    const Case cases[] = {
        {"bset sets N and clears Z", enc::Rrr(kBset, 3, 1, 2, true), OpCode::bset, 0, 31, 0, 0x80000000, 0, 1,
         0, 0},
        {"bclr bit number modulo 32", enc::Rrr(kBclr, 3, 1, 2, true), OpCode::bclr, 0x80000000, 63, 0, 0, 1,
         0, 0, 0},
        {"bxor", enc::Rrr(kBxor, 3, 1, 2, true), OpCode::bxor, 0, 4, 0, 0x10, 0, 0, 0, 0},
        {"bmsk", enc::Rrr(kBmsk, 3, 1, 2, true), OpCode::bmsk, 0xFFFFFFFF, 3, 0, 0xF, 0, 0, 0, 0},
        {"bmskn", enc::Rrr(kBmskn, 3, 1, 2, true), OpCode::bmskn, 0xFFFFFFFF, 31, 0, 0, 1, 0, 0, 0},
        {"btst clear bit", enc::Rrr(kBtst, 0, 1, 2, true), OpCode::btst, 0x10, 3, 0, kSentinel, 1, 0, 0, 0},
        {"xbfu width 8", enc::Rrr(kXbfu, 3, 1, 2, true), OpCode::xbfu, 0xABCD1234, 8 | 7 << 5, 0, 0x12, 0, 0,
         0, 0},
        {"xbfu width 32 does not mask", enc::Rrr(kXbfu, 3, 1, 2, true), OpCode::xbfu, 0xABCD1234, 4 | 31 << 5,
         0, 0x0ABCD123, 0, 0, 0, 0},
        {"abs of INT_MIN", Sop(enc::sop::kAbs, 3, 1, 0, true), OpCode::abs, 0x80000000, 0, 0, 0x80000000, 0,
         1, 1, 1},
        {"not", Sop(enc::sop::kNot, 3, 1, 0, true), OpCode::Not, 0xFFFFFFFF, 0, 0, 0, 1, 0, 0, 0},
        {"norm of 0", single5(enc::x5sop::kNorm), OpCode::norm, 0, 0, 0, 31, 1, 0, 0, 0},
        {"norm of -1", single5(enc::x5sop::kNorm), OpCode::norm, 0xFFFFFFFF, 0, 0, 31, 0, 1, 0, 0},
        {"norm of 1", single5(enc::x5sop::kNorm), OpCode::norm, 1, 0, 0, 30, 0, 0, 0, 0},
        {"ffs of 0", single5(enc::x5sop::kFfs), OpCode::ffs, 0, 0, 0, 31, 1, 0, 0, 0},
        {"ffs", single5(enc::x5sop::kFfs), OpCode::ffs, 0x80000008, 0, 0, 3, 0, 1, 0, 0},
        {"swap", single5(enc::x5sop::kSwap), OpCode::swap, 0x12345678, 0, 0, 0x56781234, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

// The sum 0xFFFFFFF0 + 0xF is 0xFFFFFFFF, so an add that runs changes r1, sets N and clears Z, and
// each of these betrays an add that should have been skipped.
TEST_F(DataProcessingTest, AFalseConditionChangesNothingButTheExecutedBit) {
    struct Cond {
        const char* name;
        uint8_t z_in;
        bool executes;
    };
    const Cond rows[] = {{"eq with Z clear", 0, false}, {"eq with Z set", 1, true}};
    for (const Cond& row : rows) {
        SCOPED_TRACE(row.name);
        Start(kHeron);
        // add.eq.f r1, r1, r2 with an all-ones sum that would set N.
        Program({enc::Cond(enc::op::kAdd, 1, 2, 1, true)});
        State& s = S();
        s.R[1] = 0xFFFFFFF0;
        s.R[2] = 0xF;
        s.Z = static_cast<char>(row.z_in);
        s.N = s.C = s.V = 0;
        Step();
        EXPECT_EQ(s.R[1], row.executes ? 0xFFFFFFFFu : 0xFFFFFFF0u);
        EXPECT_EQ(s.N, row.executes ? 1 : 0);
        // With Z set the add runs and clears it, as its result is not 0; with Z clear nothing
        // touches it.
        EXPECT_EQ(s.Z, row.executes ? 0 : row.z_in);
        EXPECT_EQ(core_->instruction_context().flags & 1, row.executes ? 1 : 0);
        EXPECT_EQ(s.pc, kCode + 4) << "a skipped instruction still advances";
    }
}

// Rotating 0x80000000 left moves the sign bit out and leaves bit 31 clear whatever the carry in,
// so the sign always changes. Finch reports that in V; Plover leaves V at 0.
TEST_F(DataProcessingTest, RlcSetsOverflowOnlyOnFinch) {
    for (const test::Family& family : {FamilyNamed("Finch"), FamilyNamed("Plover")}) {
        SCOPED_TRACE(family.name);
        Start(family);
        Program({enc::Sop(enc::sop::kRlc, 3, 1, 0, true)});
        S().R[1] = 0x80000000;
        S().V = 0;
        Step();
        EXPECT_EQ(S().V, family.family == arch::conf::IsaOptions::kFamilyFinch ? 1 : 0);
    }
}

} // namespace
} // namespace kestro::sys::cpu::data_processing_test
