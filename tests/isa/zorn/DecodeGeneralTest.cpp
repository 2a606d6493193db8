/*
 * Decodes single instruction words on configured cores and compares the resulting Dcode record
 * with hand-written expectations. A test builds a DecodeBench for a core, adjusts its options if
 * the case needs them, passes a word from the encoder helpers to Decode, and then reads the
 * record. Both the register numbers and the pointers in the record are checked, because an operand
 * may lead to a core register, to an immediate stored in the record itself, or nowhere. Refused
 * words are expected to turn into an exception record that carries the instruction-error code in
 * imm2. Options must be set before Decode, since the same word can decode or be refused depending
 * on them.
 */
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "support/Encoder.h"

namespace kestro::isa::zorn::testing::decode_general_test {
namespace {

namespace op = enc::op;
namespace sop = enc::sop;
namespace zop = enc::zop;

// One bit per status flag, so that the sets add up by OR: kZN is 3, kZNC is 7 and kZNCV is 15. The
// values are local to these tables and Writes() must use the same ones.
constexpr uint8_t kZ = 1, kN = 2, kC = 4, kV = 8, kZN = kZ | kN, kZNC = kZN | kC, kZNCV = kZNC | kV;
constexpr uint8_t kNo = kAbsent;

// Packs the four separate writes_* fields into one mask so that a row can state its flag effect as
// a single value. A record with writes_z and writes_n set gives 1 | 2 = 3, which equals kZN.
uint8_t Writes(const Dcode& d) {
    return (d.writes_z ? kZ : 0) | (d.writes_n ? kN : 0) | (d.writes_c ? kC : 0) | (d.writes_v ? kV : 0);
}

// A row is one word on one core together with the record it must produce. Operand fields hold
// register numbers, and kNo asks for the matching flag in dst_flags or src_flags to be clear.
struct GeneralCase {
    const char* name;
    Core core;
    uint32_t word;
    // The opcode does not by itself tell whether flags are requested. The add.eq row expects add_f
    // with set_flags 0, while adc.f expects plain adc with set_flags 1, so opcode and set_flags
    // have to be stated separately.
    uint8_t opcode;
    uint32_t kind;
    uint8_t dst1; // kNo when the first destination is not written
    uint8_t src1; // kNo when the first source is not a register
    uint8_t src2; // kNo when the second source is not a register
    // Compared only when src2 is kNo. In rows with a register as second source the 0 here is a
    // filler and checks nothing.
    uint32_t imm2;
    // Whether the record asks for a flag update. The cmp rows expect 1 although their words are
    // built without the .f argument.
    uint8_t set_flags;
    // Which flags the record says it changes, as a mask of the constants above. It is kept apart
    // from set_flags because the same request covers different sets: tst.f changes kZN, asl.f kZNC
    // and cmp kZNCV.
    uint8_t writes;
    // Condition number as encoded in the word, 0 for the unconditional forms. The rows use 1 for
    // eq, 2 for ne and 11 for lt. In the conditional add rows the destination is also the first
    // source, so add.eq on r2 and r3 expects dst1 2, src1 2 and src2 3.
    uint8_t cc;
};

constexpr uint32_t kArith = Dcode::kKindArithmetic, kLogic = Dcode::kKindLogical, kMove = Dcode::kKindMove;

// clang-format off
const GeneralCase kGeneralCases[] = {
    {"add",          kPlover,  enc::Rrr(op::kAdd, 1, 2, 3),          OpCode::add,   kArith, 1,   2,   3,   0,          0, 0,     0},
    {"add.f",        kPlover,  enc::Rrr(op::kAdd, 1, 2, 3, true),    OpCode::add_f, kArith, 1,   2,   3,   0,          1, kZNCV, 0},
    {"add.eq",       kHeron2,  enc::Cond(op::kAdd, 2, 3, 1),         OpCode::add_f, kArith, 2,   2,   3,   0,          0, 0,     1},
    {"add u6",       kWren11,  enc::Rru6(op::kAdd, 1, 2, 5),         OpCode::add,   kArith, 1,   2,   kNo, 5,          0, 0,     0},
    {"add.ne u6",    kFinch,   enc::CondU6(op::kAdd, 4, 9, 2, true), OpCode::add_f, kArith, 4,   4,   kNo, 9,          1, kZNCV, 2},
    {"sub s12",      kHeron1,  enc::Rs12(op::kSub, 1, -8),           OpCode::sub,   kArith, 1,   1,   kNo, 0xFFFFFFF8, 0, 0,     0},
    {"sub.f",        kWren10,  enc::Rrr(op::kSub, 0, 1, 2, true),    OpCode::sub_f, kArith, 0,   1,   2,   0,          1, kZNCV, 0},
    {"adc.f",        kPlover,  enc::Rrr(op::kAdc, 1, 2, 3, true),    OpCode::adc,   kArith, 1,   2,   3,   0,          1, kZNCV, 0},
    {"and.f",        kHeron2,  enc::Rrr(op::kAnd, 1, 2, 3, true),    OpCode::and_f, kLogic, 1,   2,   3,   0,          1, kZN,   0},
    {"or",           kHeron2,  enc::Rrr(op::kOr, 1, 2, 3),           OpCode::Or,    kLogic, 1,   2,   3,   0,          0, 0,     0},
    {"bic.f",        kPlover,  enc::Rrr(op::kBic, 1, 2, 3, true),    OpCode::bic,   kLogic, 1,   2,   3,   0,          1, 0,     0},
    {"xor.f",        kFinch,   enc::Rrr(op::kXor, 1, 2, 3, true),    OpCode::Xor,   kLogic, 1,   2,   3,   0,          1, kZN,   0},
    {"rsub.f",       kWren11,  enc::Rru6(op::kRsub, 1, 2, 1, true),  OpCode::rsub,  kArith, 1,   2,   kNo, 1,          1, kZNCV, 0},
    {"add2",         kPlover,  enc::Rrr(op::kAdd2, 1, 2, 3, true),   OpCode::add2,  kArith, 1,   2,   3,   0,          1, 0,     0},
    {"cmp",          kPlover,  enc::Rrr(op::kCmp, 0, 2, 3),          OpCode::cmp,   kLogic, kNo, 2,   3,   0,          1, kZNCV, 0},
    {"cmp s12",      kHeron2,  enc::Rs12(op::kCmp, 7, 100),          OpCode::cmp,   kLogic, kNo, 7,   kNo, 100,        1, kZNCV, 0},
    {"cmp.lt",       kHeron2,  enc::Cond(op::kCmp, 7, 8, 11),        OpCode::cmp,   kLogic, kNo, 7,   8,   0,          1, kZNCV, 11},
    {"tst.f",        kPlover,  enc::Rrr(op::kTst, 0, 2, 3, true),    OpCode::tst,   kLogic, kNo, 2,   3,   0,          1, kZN,   0},
    {"btst.f u6",    kPlover,  enc::Rru6(op::kBtst, 0, 2, 31, true), OpCode::btst,  kLogic, kNo, 2,   kNo, 31,         1, kZN,   0},
    {"mov",          kPlover,  enc::Rrr(op::kMov, 0, 5, 6),          OpCode::mov,   kMove,  5,   kNo, 6,   0,          0, 0,     0},
    {"mov.f u6",     kHeron2,  enc::Rru6(op::kMov, 0, 5, 7, true),   OpCode::mov_f, kMove,  5,   kNo, kNo, 7,          1, kZN,   0},
    {"mov s12",      kWren11,  enc::Rs12(op::kMov, 5, -1),           OpCode::mov,   kMove,  5,   kNo, kNo, 0xFFFFFFFF, 0, 0,     0},
    {"mov.ne",       kPlover,  enc::Cond(op::kMov, 5, 6, 2),         OpCode::mov_f, kMove,  5,   kNo, 6,   0,          0, 0,     2},
    {"asl.f",        kPlover,  enc::Sop(sop::kAsl, 1, 2, 0, true),   OpCode::asl,   kArith, 1,   kNo, 2,   0,          1, kZNC,  0},
    {"lsr u6",       kHeron2,  enc::Sop(sop::kLsr, 1, 3, 1),         OpCode::lsr,   kLogic, 1,   kNo, kNo, 3,          0, 0,     0},
    {"sexb.f",       kWren10,  enc::Sop(sop::kSexb, 4, 5, 0, true),  OpCode::sexb,  kLogic, 4,   kNo, 5,   0,          1, kZN,   0},
    {"abs.f",        kFinch,   enc::Sop(sop::kAbs, 4, 5, 0, true),   OpCode::abs,   kArith, 4,   kNo, 5,   0,          1, kZNCV, 0},
    {"not.f",        kPlover,  enc::Sop(sop::kNot, 4, 5, 0, true),   OpCode::Not,   kLogic, 4,   kNo, 5,   0,          1, kZN,   0},
    {"rol.f",        kHeron2,  enc::Sop(sop::kRol, 4, 5, 0, true),   OpCode::rol,   kLogic, 4,   kNo, 5,   0,          1, kZNC,  0},
    {"setlt",        kHeron2,  enc::Rrr(op::kSetlt, 1, 2, 3, true),  OpCode::setlt, kLogic, 1,   2,   3,   0,          1, kZNCV, 0},
    {"bmskn",        kWren11,  enc::Rrr(op::kBmskn, 1, 2, 3),        OpCode::bmskn, kLogic, 1,   2,   3,   0,          0, 0,     0},
    {"xbfu",         kHeron2,  enc::Rrr(op::kXbfu, 1, 2, 3),         OpCode::xbfu,  kLogic, 1,   2,   3,   0,          0, 0,     0},
    {"add to LP_COUNT", kPlover, enc::Rrr(op::kAdd, 60, 2, 3),       OpCode::add,   kArith, 60,  2,   3,   0,          0, 0,     0},
};
// clang-format on

TEST(DecodeGeneral, OperationsOperandsAndFlagEffects) {
    // Tries each row on a bench and a record of its own, so options or operands left by one row
    // cannot influence the next.
    for (const GeneralCase& c : kGeneralCases) {
        // The rows share the same assertions, so the trace is what tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        Dcode d;
        bench.Decode(d, c.word);
        // A wrong opcode ends the whole test, not just this row, because the remaining fields
        // would be compared against a different instruction. Rows further down are then not run.
        ASSERT_EQ(d.opcode, c.opcode) << OpCode::ToString(static_cast<OpCode::Op>(d.opcode));
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.size, 4);
        // Demands an entirely empty error field. That is stricter than the system instruction test
        // below, which looks at the fatal bits alone.
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.set_flags, c.set_flags);
        EXPECT_EQ(Writes(d), c.writes);
        EXPECT_EQ(d.cc, c.cc);
        // The flag has to agree in both directions: set when the row names a destination, clear
        // when it holds kNo, as for cmp and tst, which produce no register result.
        EXPECT_EQ((d.dst_flags & Dcode::kDst1) != 0, c.dst1 != kNo);
        if (c.dst1 != kNo) {
            EXPECT_EQ(d.dst1_reg, c.dst1);
            // Register 60 is the exception to the plain register mapping. Its destination pointer
            // must lead to lpc_next instead of R[60], which the "add to LP_COUNT" row exercises.
            // For other numbers, such as 1, the pointer is &R[1].
            EXPECT_EQ(d.dst1, c.dst1 == 60 ? &bench.state().lpc_next : &bench.state().R[c.dst1]);
        }
        // Moves and single-operand instructions leave the first source empty and take their input
        // as the second one: "mov" on r5 and r6 expects dst1 5, src1 kNo and src2 6.
        EXPECT_EQ((d.src_flags & Dcode::kSrc1) != 0, c.src1 != kNo);
        if (c.src1 != kNo) {
            EXPECT_EQ(d.src1_reg, c.src1);
            EXPECT_EQ(d.src1, &bench.state().R[c.src1]);
        }
        EXPECT_EQ((d.src_flags & Dcode::kSrc2) != 0, c.src2 != kNo);
        if (c.src2 != kNo) {
            EXPECT_EQ(d.src2_reg, c.src2);
            EXPECT_EQ(d.src2, &bench.state().R[c.src2]);
        } else {
            // Without a register the second source must still be readable through its pointer, so
            // it has to point at imm2 inside this same record. Code that follows src2 then needs
            // no separate path for immediates.
            EXPECT_EQ(d.src2, &d.imm2);
            EXPECT_NE(d.imm_flags & Dcode::kImmSrc2, 0);
            // Signed 12-bit values must arrive extended to 32 bits: -8 is expected as 0xFFFFFFF8
            // and -1 as 0xFFFFFFFF. The unsigned 6-bit forms keep their value, so 31 in the btst
            // row stays 31.
            EXPECT_EQ(d.imm2, c.imm2);
        }
    }
}

// Register number kRegLimm in a source field stands for a long immediate that accompanies the
// word. As first source it is reached through imm1, whereas the short immediates in the table
// above sit in imm2.
TEST(DecodeGeneral, LongImmediateOperandPointsAtImm1) {
    DecodeBench bench(kPlover);
    Dcode d;
    bench.Decode(d, enc::Rrr(op::kAdd, 1, Dcode::kRegLimm, 3));
    ASSERT_EQ(d.opcode, OpCode::add);
    EXPECT_EQ(d.src1, &d.imm1);
    // The pointer is set but the register flag is clear. A reader that wants to know whether a
    // register is involved must test the flag and not the pointer.
    EXPECT_EQ(d.src_flags & Dcode::kSrc1, 0);
    // The long immediate is counted here, in limm_size, as 4 bytes of its own.
    EXPECT_EQ(d.limm_size, 4);
    EXPECT_NE(d.imm_flags & Dcode::kImmLimm, 0);
    // A discarded result: r62 as destination is not written.
    bench.Decode(d, enc::Rrr(op::kAdd, Dcode::kRegLimm, 1, 3));
    // The same record is decoded into a second time, so the opcode is checked again before the
    // destination flag is read.
    ASSERT_EQ(d.opcode, OpCode::add);
    EXPECT_EQ(d.dst_flags & Dcode::kDst1, 0);
}

// An instruction without operands must leave the operand pointers null. This differs from an
// immediate operand, where the register flag is clear as well but src2 points into the record.
TEST(DecodeGeneral, NopWordHasNoOperands) {
    DecodeBench bench(kHeron2);
    Dcode d;
    bench.Decode(d, 0x264A7000);
    EXPECT_EQ(d.opcode, OpCode::nop);
    EXPECT_EQ(d.kind, Dcode::kKindSystem);
    // The OR is zero only if both flag fields are zero, so one comparison covers sources and
    // destinations.
    EXPECT_EQ(d.src_flags | d.dst_flags, 0);
    EXPECT_EQ(d.src1, nullptr);
    EXPECT_EQ(d.src2, nullptr);
    EXPECT_EQ(d.dst1, nullptr);
}

// The target is the program counter rounded down to a multiple of 4, plus twice the signed
// operand. Both a misaligned start with a positive offset and an aligned start with a negative
// offset are tried.
TEST(DecodeGeneral, LoopSetUpTargetIsHalfwordOffsetFromAlignedPc) {
    DecodeBench bench(kPlover);
    Dcode d;
    bench.Decode(d, enc::Rru6(op::kLpcc, 0, 0, 5), 0x1002);
    EXPECT_EQ(d.opcode, OpCode::lpcc);
    EXPECT_EQ(d.kind, Dcode::kKindMove);
    // 0x1002 rounds down to 0x1000, and 5 halfwords are 10 bytes, giving 0x100A. Without the
    // rounding the result would be 0x100C.
    EXPECT_EQ(d.target, 0x100Au);
    // The instruction decodes normally although an error bit is set. A non-zero errors field
    // therefore does not mean that the word was refused; the bit that is set matters.
    EXPECT_EQ(d.errors, Dcode::kErrorControlTransfer);
    bench.Decode(d, enc::Rs12(op::kLpcc, 0, -2), 0x1000);
    // -2 halfwords are -4 bytes, so the target lies before the instruction: 0x1000 - 4 = 0x0FFC.
    EXPECT_EQ(d.target, 0x0FFCu);
}

// An option-gated operation on a configured and an unconfigured core.
struct GatedCase {
    const char* name;
    Core core;
    // Copied with dsp_option into the bench before decoding. Either of the two can enable mpy: one
    // row passes with kMpy32 and no DSP option, another with DSP option 1 and no multiply option.
    uint32_t mpy_options;
    uint8_t dsp_option;
    uint32_t word;
    uint8_t opcode; // OpCode::exception when the option is missing
    // Compared only when the word decodes. The multiplies share the opcode zornext_dsp_inst, so
    // sub_op is what tells mpy from mpyw.
    uint32_t sub_op;
};

// Checks that availability depends on the width: kMpy16 is enough for mpyw but not for mpy. The
// last row has the right option and is still refused, because register 60 is not accepted as a
// multiply destination, although add accepts it.
TEST(DecodeGeneral, MultipliesNeedTheirOption) {
    using Dsp = OpCode::ExtDspOp;
    const uint32_t kMpy32 = kestro::arch::conf::IsaOptions::kMpy32;
    const uint32_t kMpy16 = kestro::arch::conf::IsaOptions::kMpy16;
    // clang-format off
    const GatedCase cases[] = {
        {"mpy with mpy32",  kHeron2, kMpy32, 0, enc::Rrr(op::kMpy, 1, 2, 3, true),  OpCode::zornext_dsp_inst, uint32_t(Dsp::mpy)},
        {"mpy with dsp",    kWren11, 0,      1, enc::Rrr(op::kMpy, 1, 2, 3),        OpCode::zornext_dsp_inst, uint32_t(Dsp::mpy)},
        {"mpy with mpy16",  kHeron2, kMpy16, 0, enc::Rrr(op::kMpy, 1, 2, 3),        OpCode::exception,        0},
        {"mpyw with mpy16", kPlover, kMpy16, 0, enc::Rrr(op::kMpyw, 1, 2, 3),       OpCode::zornext_dsp_inst, uint32_t(Dsp::mpyw)},
        {"mpyw without",    kPlover, 0,      0, enc::Rrr(op::kMpyw, 1, 2, 3),       OpCode::exception,        0},
        {"mpy to LP_COUNT", kHeron2, kMpy32, 0, enc::Rrr(op::kMpy, 60, 2, 3),       OpCode::exception,        0},
    };
    // clang-format on
    for (const GatedCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        // The options are changed on the finished bench, so they have to be in place before Decode
        // is called below.
        bench.isa.mpy_options = c.mpy_options;
        bench.isa.dsp_option = c.dsp_option;
        Dcode d;
        bench.Decode(d, c.word);
        ASSERT_EQ(d.opcode, c.opcode);
        if (c.opcode == OpCode::exception) {
            // A refused multiply is reported like other illegal instructions: the record's second
            // operand carries the instruction-error code.
            EXPECT_EQ(d.imm2, bench.IllegalInstructionEcr());
        } else {
            EXPECT_EQ(d.sub_op, c.sub_op);
            // Masking leaves kind unchanged only if it has no bit outside the two multiply kinds,
            // so a row need not say which width applies.
            EXPECT_EQ(d.kind & (Dcode::kKindMultiply16 | Dcode::kKindMultiply32), d.kind);
        }
    }
}

// Encodings that must become the instruction-error record, with the error bit that says why.
struct IllegalCase {
    const char* name;
    // The core is often the reason for the refusal. bmskn is refused here on kPlover, while the
    // general table decodes the same operation on kWren11; xbfu is refused on kWren11 and decodes
    // on kHeron2.
    Core core;
    uint32_t word;
    uint8_t error; // 0 when the task refuses the instruction directly
};

// clang-format off
const IllegalCase kIllegalCases[] = {
    {"PCL destination",         kPlover,  enc::Rrr(op::kAdd, 63, 1, 2),            Dcode::kErrorIllegalInstruction},
    {"r61 source",              kHeron2,  enc::Rrr(op::kAdd, 1, 61, 2),            Dcode::kErrorIllegalInstruction},
    {"r61 second source",       kWren11,  enc::Rrr(op::kMov, 0, 1, 61),            Dcode::kErrorIllegalInstruction},
    {"absent register",         kPlover,  enc::Rrr(op::kAdd, 1, 40, 2),            Dcode::kErrorIllegalOperand},
    {"absent destination",      kPlover,  enc::Rrr(op::kAdd, 33, 1, 2),            Dcode::kErrorIllegalOperand},
    {"btst without .f",         kPlover,  enc::Rrr(op::kBtst, 0, 1, 2),            Dcode::kErrorReservedEncoding},
    {"tst without .f",          kHeron2,  enc::Rrr(op::kTst, 0, 1, 2),             Dcode::kErrorReservedEncoding},
    {"unused sub-operation",    kHeron2,  enc::Rrr(op::kUnused, 1, 2, 3),          Dcode::kErrorIllegalInstruction},
    {"bmskn first generation",  kPlover,  enc::Rrr(op::kBmskn, 1, 2, 3),           Dcode::kErrorIllegalInstruction},
    {"xbfu on Wren",            kWren11,  enc::Rrr(op::kXbfu, 1, 2, 3),            Dcode::kErrorIllegalInstruction},
    {"rol first generation",    kPlover,  enc::Sop(sop::kRol, 1, 2),               Dcode::kErrorIllegalInstruction},
    {"setcc first generation",  kPlover,  enc::Rrr(op::kSetlt, 1, 2, 3),           0},
    {"lpcc register form",      kPlover,  enc::Rrr(op::kLpcc, 0, 0, 1),            Dcode::kErrorIllegalInstruction},
    {"lpcc conditional reg",    kPlover,  enc::Cond(op::kLpcc, 0, 1, 1),           Dcode::kErrorReservedEncoding},
    {"lr conditional",          kPlover,  enc::Cond(op::kLr, 1, 2, 1),             Dcode::kErrorIllegalInstruction},
    {"single-op s12 form",      kHeron2,  enc::Sop(sop::kAsl, 1, 2, 2),            Dcode::kErrorIllegalInstruction},
    {"sexb conditional",        kHeron2,  enc::Sop(sop::kSexb, 1, 2, 3),           Dcode::kErrorIllegalInstruction},
    {"unused single-op",        kPlover,  enc::Sop(0x20, 1, 2),                    Dcode::kErrorIllegalInstruction},
    {"unavailable condition",   kHeron2,  enc::Cond(op::kAdd, 1, 2, 20),           Dcode::kErrorIllegalOperand},
    {"saturation condition",    kPlover,  enc::Cond(op::kAdd, 1, 2, 16),           Dcode::kErrorIllegalOperand},
    {"flag.f first generation", kPlover,  enc::Rrr(op::kFlag, 0, 0, 1, true),      Dcode::kErrorReservedEncoding},
    {"sleep.f",                 kPlover,  enc::Zop(zop::kSleep, 0, 1, true),       Dcode::kErrorReservedEncoding},
    {"sleep s12 form",          kPlover,  enc::Zop(zop::kSleep, 2, 1),             Dcode::kErrorIllegalInstruction},
    {"sync register form",      kHeron2,  enc::Zop(zop::kSync, 0, 0),              Dcode::kErrorReservedEncoding},
    {"brk register form",       kHeron2,  enc::Zop(zop::kBrk, 0, 0),               Dcode::kErrorReservedEncoding},
    {"swi.f",                   kHeron2,  enc::Zop(zop::kSwi, 1, 0, true),         Dcode::kErrorReservedEncoding},
    {"rtie register form Heron",kHeron2,  enc::Zop(zop::kRtie, 0, 0),              Dcode::kErrorReservedEncoding},
    {"seti without interrupts", kHeron2,  enc::Zop(zop::kSeti, 1, 0),              Dcode::kErrorReservedEncoding},
    {"seti on Plover",          kPlover,  enc::Zop(zop::kSeti, 1, 0),              Dcode::kErrorReservedEncoding},
    {"wevt on Wren version 2",  kWren11,  enc::Zop(zop::kWevt, 1, 0),              Dcode::kErrorIllegalInstruction},
    {"wevt on Finch",           kFinch,   enc::Zop(zop::kWevt, 1, 0),              Dcode::kErrorIllegalInstruction},
    {"wlfc without atomics",    kHeron2,  enc::Zop(zop::kWlfc, 1, 0),              Dcode::kErrorIllegalInstruction},
    {"dsync on Heron 1",        kHeron1,  enc::Zop(zop::kDsync, 1, 0),             Dcode::kErrorIllegalInstruction},
    {"dmb register form",       kHeron2,  enc::Zop(zop::kDmb, 0, 0),               Dcode::kErrorIllegalInstruction},
    {"unused zero-op",          kHeron2,  enc::Zop(zop::kUnused, 1, 0),            Dcode::kErrorIllegalInstruction},
    {"major 7 unclaimed",       kHeron2,  enc::Rrr({7, 0}, 1, 2, 3),               0},
};
// clang-format on

TEST(DecodeGeneral, IllegalEncodingsBecomeTheInstructionErrorRecord) {
    // Uses one fixed set of checks for all rows, since the record must look the same whatever made
    // the word illegal. The rows differ only in the error bit they require.
    for (const IllegalCase& c : kIllegalCases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        Dcode d;
        bench.Decode(d, c.word);
        ASSERT_EQ(d.opcode, OpCode::exception);
        EXPECT_EQ(d.kind, Dcode::kKindException);
        EXPECT_EQ(d.imm2, bench.IllegalInstructionEcr());
        // The error code is delivered as an ordinary immediate second operand, so both the pointer
        // and the kImmSrc2 flag must be in place for it to be found.
        EXPECT_EQ(d.src2, &d.imm2);
        EXPECT_NE(d.imm_flags & Dcode::kImmSrc2, 0);
        // The record keeps the length of the word that was refused, 4 bytes, and not a length of
        // zero.
        EXPECT_EQ(d.size, 4);
        // Requires the named bit but tolerates others beside it. For rows with error 0, such as
        // "major 7 unclaimed", the comparison is always true and the shape of the record is what
        // is tested.
        EXPECT_EQ(d.errors & c.error, c.error);
        // Nothing of a partly decoded instruction may remain in the record, so the sub-operation
        // and the extension pointer have to be empty.
        EXPECT_EQ(d.sub_op, 0u);
        EXPECT_EQ(d.ext, nullptr);
        // The exception must not depend on a condition, even where the word has a condition field,
        // as in "unavailable condition" with number 20.
        EXPECT_EQ(d.flags & Dcode::kFlagConditionalException, 0);
    }
}

// Trap and system instructions that decode.
struct SystemCase {
    const char* name;
    Core core;
    uint32_t word;
    uint8_t opcode;
    uint32_t kind;
};

// The same encoding can mean different instructions: kWevt becomes wait on kPlover but wevt on
// kWren4 and kHeron2, and the illegal table refuses it on kWren11 and kFinch. Likewise rtie in
// register form decodes on kPlover and is refused on kHeron2.
TEST(DecodeGeneral, SystemInstructions) {
    // clang-format off
    const SystemCase cases[] = {
        {"sleep",          kPlover,  enc::Zop(zop::kSleep, 1, 3), OpCode::sleep, Dcode::kKindSystem},
        {"brk",            kHeron2,  enc::Zop(zop::kBrk, 1, 0),   OpCode::Break, Dcode::kKindTrap},
        {"sync",           kPlover,  enc::Zop(zop::kSync, 1, 0),  OpCode::sync,  Dcode::kKindSystem},
        {"rtie",           kHeron2,  enc::Zop(zop::kRtie, 1, 0),  OpCode::rtie,  Dcode::kKindJump},
        {"rtie any form",  kPlover,  enc::Zop(zop::kRtie, 0, 0),  OpCode::rtie,  Dcode::kKindJump},
        {"wait",           kPlover,  enc::Zop(zop::kWevt, 1, 0),  OpCode::wait,  Dcode::kKindSystem},
        {"wevt",           kWren4,   enc::Zop(zop::kWevt, 1, 0),  OpCode::wevt,  Dcode::kKindSystem},
        {"wevt Heron 2",   kHeron2,  enc::Zop(zop::kWevt, 0, 1),  OpCode::wevt,  Dcode::kKindSystem},
        {"dsync",          kHeron2,  enc::Zop(zop::kDsync, 1, 0), OpCode::dsync, Dcode::kKindSystem},
        {"dmb",            kHeron2,  enc::Zop(zop::kDmb, 1, 1),   OpCode::dmb,   Dcode::kKindSystem},
        {"flag",           kHeron2,  enc::Rru6(op::kFlag, 0, 0, 1), OpCode::flag, Dcode::kKindFlag},
    };
    // clang-format on
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        Dcode d;
        bench.Decode(d, c.word);
        ASSERT_EQ(d.opcode, c.opcode);
        EXPECT_EQ(d.kind, c.kind);
        // Looks at the fatal bits only. Other bits in errors may be set without failing the row.
        EXPECT_EQ(d.errors & Dcode::kErrorFatalMask, 0);
    }
}

// One swi word gives trap0 on kPlover and swi on kHeron2. In both cases the exception code is
// worked out at decode time and placed in imm2, but it is built from a different vector and cause.
TEST(DecodeGeneral, TrapsCarryTheirEcrAsSecondOperand) {
    DecodeBench plover(kPlover);
    Dcode d;
    plover.Decode(d, enc::Zop(zop::kSwi, 1, 0));
    ASSERT_EQ(d.opcode, OpCode::trap0);
    EXPECT_EQ(d.kind, Dcode::kKindTrap);
    EXPECT_EQ(d.imm2, plover.Ecr(ExceptionVectorEnum::Trap, ExceptionCauseEnum::Trap));
    EXPECT_EQ(d.src2, &d.imm2);

    // The record from the first core is reused. The pointer check at the end therefore has to hold
    // for the second decode on its own, with imm2 already holding the new code.
    DecodeBench heron(kHeron2);
    heron.Decode(d, enc::Zop(zop::kSwi, 1, 0));
    ASSERT_EQ(d.opcode, OpCode::swi);
    EXPECT_EQ(d.imm2,
              heron.Ecr(ExceptionVectorEnum::SoftwareInterrupt, ExceptionCauseEnum::SoftwareInterrupt));
    EXPECT_EQ(d.src2, &d.imm2);
}

TEST(DecodeGeneral, InterruptControlNeedsInterruptsAndClriDiscardRule) {
    DecodeBench heron(kHeron2);
    // Without this option the illegal table expects seti to be refused on this same core.
    heron.isa.has_interrupts = true;
    Dcode d;
    heron.Decode(d, enc::Zop(zop::kSeti, 1, 5));
    EXPECT_EQ(d.opcode, OpCode::seti);
    heron.Decode(d, enc::Zop(zop::kClri, 0, 7));
    ASSERT_EQ(d.opcode, OpCode::clri);
    // The operand field of clri names a destination, not a source: 7 must come back as dst1,
    // pointing at R[7].
    EXPECT_EQ(d.dst1_reg, 7);
    EXPECT_EQ(d.dst1, &heron.state().R[7]);

    DecodeBench wren(kWren11);
    wren.isa.has_interrupts = true;
    // kRegLimm as destination means that the result is discarded. On this core clri refuses that
    // form even with interrupts configured, whereas add accepts such a destination and merely
    // writes nothing.
    wren.Decode(d, enc::Zop(zop::kClri, 0, Dcode::kRegLimm));
    EXPECT_EQ(d.opcode, OpCode::exception);
    EXPECT_NE(d.errors & Dcode::kErrorIllegalInstruction, 0);
}

TEST(DecodeGeneral, FlagRefusesXyOperandsOnCoresWithXyMemory) {
    DecodeBench bench(kHeron2);
    bench.isa.xy_option = true;
    // Marks r32 to r39 as readable: 0xFF shifted by 32 covers bits 32 to 39. Otherwise r33 could
    // be refused as an absent register, and the test would not show that the XY rule is the cause.
    // The ull suffix keeps the shift within a 64-bit type.
    bench.regs.readable |= 0xFFull << 32;
    Dcode d;
    bench.Decode(d, enc::Rrr(op::kFlag, 0, 0, 33));
    EXPECT_EQ(d.opcode, OpCode::exception);
    // Counterpart to the refusal above: with the same options an ordinary register is accepted, so
    // the refusal is tied to the operand and not to flag itself.
    bench.Decode(d, enc::Rrr(op::kFlag, 0, 0, 3));
    EXPECT_EQ(d.opcode, OpCode::flag);
}

} // namespace
} // namespace kestro::isa::zorn::testing::decode_general_test
