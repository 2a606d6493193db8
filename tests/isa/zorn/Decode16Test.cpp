/*
 * Feeds 16-bit instruction words to a decoder set up for one core and compares the resulting Dcode
 * with the expected operation, operands and immediate. The bulk is one table, run with a new bench
 * for each row so that options set for one case can't affect the next; options have to be applied
 * before the word is decoded. The same word may decode on one core and be refused on another, so
 * rows pair a word with a core. Moves to high registers and traps have their own tests, because
 * they check operand pointers and exception codes that the table has no columns for.
 */
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "support/Encoder.h"

namespace kestro::isa::zorn::testing {
namespace {

namespace s16 = enc::s16;
using Dsp = OpCode::ExtDspOp;

// Marks an operand slot that names no register. Slots are listed as first destination, second
// destination, first source, second source, so add_s r1,r2,r3 is {1, kNo, 2, 3} and tst_s r1,r2,
// which writes no result, is {kNo, kNo, 1, 2}.
constexpr uint8_t kNo = kAbsent;
constexpr uint32_t kArith = Dcode::kKindArithmetic, kLogic = Dcode::kKindLogical, kMove = Dcode::kKindMove;
constexpr uint32_t kMpy16 = Dcode::kKindMultiply16, kMpy32 = Dcode::kKindMultiply32;
constexpr uint32_t kAny = 0xFFFFFFFF; // imm2 not compared

struct Case16 {
    const char* name;
    Core core;
    uint32_t options;
    uint32_t word;
    uint8_t opcode; // kRefused: the instruction-error record
    uint32_t kind;
    Slots slots;
    uint32_t imm2;
    // Holds the DSP operation for rows that decode to zornext_dsp_inst. It is compared for the
    // other accepted rows too, which must leave it at 0.
    uint32_t sub_op;
};

// clang-format off
const Case16 kCases16[] = {
    {"add_s r1,r2,r3",        kPlover, 0,            enc::Rrr16(s16::kAddRr, 1, 2, 3), OpCode::add,  kArith, {1, kNo, 2, 3},     kAny, 0},
    {"sub_s r1,r1,r2",        kWren10, 0,            enc::Gen16(s16::kSub, 1, 2),  OpCode::sub,      kArith, {1, kNo, 1, 2},     kAny, 0},
    {"sub_s.ne r1,r1,r1",     kWren10, 0,            enc::Jump16(s16::kSubNe, 1),  OpCode::sub_f,    kArith, {1, kNo, 1, 1},     kAny, 0},
    {"and_s r12,r12,r13",     kHeron1, 0,            enc::Gen16(s16::kAnd, 12, 13), OpCode::And,     kLogic, {12, kNo, 12, 13},  kAny, 0},
    {"tst_s r1,r2",           kPlover, 0,            enc::Gen16(s16::kTst, 1, 2),  OpCode::tst,      kLogic, {kNo, kNo, 1, 2},   kAny, 0},
    {"neg_s r1,r2",           kPlover, 0,            enc::Gen16(s16::kNeg, 1, 2),  OpCode::neg,      kLogic, {1, kNo, 1, 2},     kAny, 0},
    {"asl_s r1,r1,r2",        kWren10, 0,            enc::Gen16(s16::kAslm, 1, 2), OpCode::aslm,     kLogic, {1, kNo, 1, 2},     kAny, 0},
    {"asl_s without barrel shifter", kWren10, kOptNoBarrel, enc::Gen16(s16::kAslm, 1, 2), kRefused, 0, {},                   0,    0},
    {"mpy_s on Wren is the DSP mpy", kWren10, kOptMpy, enc::Gen16(s16::kMpy, 1, 2), OpCode::zornext_dsp_inst, kMpy32, {1, kNo, 1, 2}, kAny, static_cast<uint32_t>(Dsp::mpy)},
    {"mpy_s without a multiplier", kWren10, 0,       enc::Gen16(s16::kMpy, 1, 2),  kRefused,         0,      {},                 0,    0},
    {"mpy_s on Plover",       kPlover, kOptMpy,      enc::Gen16(s16::kMpy, 1, 2),  kRefused,         0,      {},                 0,    0},
    {"mul64_s on Finch",      kFinch,  kOptMult32,   enc::Gen16(s16::kMpy, 1, 2),  OpCode::mul64,    Dcode::kKindMultiplyAccumulate, {kNo, kNo, 1, 2}, kAny, 0},
    {"mpyw_s on Heron",       kHeron1, kOptMpy,      enc::Gen16(s16::kMpyw, 1, 2), OpCode::zornext_dsp_inst, kMpy16, {1, kNo, 1, 2}, kAny, static_cast<uint32_t>(Dsp::mpyw)},
    {"mpyw_s on Wren 1",      kWren10, kOptMpy,      enc::Gen16(s16::kMpyw, 1, 2), kRefused,         0,      {},                 0,    0},
    {"nop_s",                 kPlover, 0,            enc::Zop16(s16::kNop),        OpCode::nop,      Dcode::kKindSystem, {kNo, kNo, kNo, kNo}, kAny, 0},
    {"swi_s on Plover",       kPlover, 0,            enc::Zop16(s16::kSwi),        kRefused,         0,      {},                 0,    0},
    {"mov_s r1,r30 (h) on Plover", kPlover, 0,       enc::Hreg16(1, 1, 30),        OpCode::mov,      kMove,  {1, kNo, kNo, 30},  kAny, 0},
    {"mov_s h,b on Heron",    kHeron1, 0,            enc::Hreg16(3, 1, 5),         kRefused,         0,      {},                 0,    0},
    {"add_s r1,r1,r20",       kHeron1, 0,            enc::Hreg16(0, 1, 20),        OpCode::add,      kArith, {1, kNo, 1, 20},    kAny, 0},
    {"cmp_s r20,-1",          kWren10, 0,            enc::Hreg16(6, 7, 20),        OpCode::cmp,      kLogic, {kNo, kNo, 20, kNo}, 0xFFFFFFFF, 0},
    {"mov_s.ne r1,r20",       kWren10, 0,            enc::Hreg16(7, 1, 20),        OpCode::mov_f,    kMove,  {1, kNo, kNo, 20},  kAny, 0},
    {"mov_s r3,200",          kFinch,  0,            enc::Word({{enc::Field::Major, 27}, {enc::Field::B16, 3}, {enc::Field::Imm8, 200}}), OpCode::mov, kMove, {3, kNo, kNo, kNo}, 200, 0},
    {"add_s r0,gp,-8",        kWren10, 0,            enc::Word({{enc::Field::Major, 25}, {enc::Field::Op2Hi, 3}, {enc::Field::Off9, static_cast<uint32_t>(-2)}}), OpCode::add, kArith, {0, kNo, 26, kNo}, 0xFFFFFFF8, 0},
    {"sub_s sp,sp,16",        kPlover, 0,            enc::Word({{enc::Field::Major, 24}, {enc::Field::C16, s16::kArithSp}, {enc::Field::B16, 1}, {enc::Field::U5, 4}}), OpCode::sub, kArith, {28, kNo, 28, kNo}, 16, 0},
    {"bclr_s r2,r2,7",        kPlover, 0,            enc::Word({{enc::Field::Major, 23}, {enc::Field::C16, 5}, {enc::Field::B16, 2}, {enc::Field::U5, 7}}), OpCode::bclr, kLogic, {2, kNo, 2, kNo}, 7, 0},
    {"btst_s r2,7",           kPlover, 0,            enc::Word({{enc::Field::Major, 23}, {enc::Field::C16, 7}, {enc::Field::B16, 2}, {enc::Field::U5, 7}}), OpCode::btst, kLogic, {kNo, kNo, 2, kNo}, 7, 0},
    {"add_s r1,r2,u6 (group9)", kWren10, kOptDensity2, enc::Word({{enc::Field::Major, 9}, {enc::Field::Bit19, 1}, {enc::Field::B16, 2}, {enc::Field::Bit23, 1}, {enc::Field::A16, 5}}), OpCode::add, kArith, {1, kNo, 2, kNo}, 5, 0},
};
// clang-format on

TEST(Decode16, FormatsOperationsAndOptionGates) {
    // Encoded offsets may be scaled, and imm2 is expected to hold the final byte value: add_s
    // r0,gp,-8 encodes -2, which times 4 is -8, or 0xFFFFFFF8 as an unsigned word, and sub_s
    // sp,sp,16 encodes 4. Bit numbers are not scaled, so bclr_s r2,r2,7 keeps 7.
    for (const Case16& c : kCases16) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        ApplyOptions(bench, c.options);
        Dcode d;
        bench.Decode(d, c.word);
        // Length and the 16-bit mark are checked before the refusal test, so a refused word must
        // report them as well.
        EXPECT_EQ(d.size, 2);
        EXPECT_NE(d.flags & Dcode::kFlag16Bit, 0);
        // A refused row ends here; its kind, slots and immediate columns are not read.
        if (bench.Refused(d, c.opcode)) {
            continue;
        }
        // A failed ASSERT_EQ leaves the whole test, so the rows after a wrong opcode don't run;
        // the EXPECT checks below let the loop go on.
        ASSERT_EQ(d.opcode, c.opcode) << d.GetOpcodeAsString();
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(SlotsOf(d), c.slots);
        if (c.imm2 != kAny) {
            EXPECT_EQ(d.imm2, c.imm2);
        }
        EXPECT_EQ(d.sub_op, c.sub_op);
    }
}

// mov_s g, h is accepted on every second-generation core, Wren version 1 included (compiled
// Wren version 1 code uses it throughout, mostly with the long immediate); g 30 discards.
TEST(Decode16, MovGHOnEverySecondGenerationCore) {
    const Core cores[] = {kWren10, kWren11, kWren4, kHeron1, kHeron2};
    for (const Core& core : cores) {
        SCOPED_TRACE(core.family * 100 + core.version);
        DecodeBench bench(core);
        Dcode limm;
        bench.Decode(limm, enc::MovGH16(13, 30));
        ASSERT_EQ(limm.opcode, OpCode::mov);
        EXPECT_EQ(limm.kind, Dcode::kKindMove);
        EXPECT_EQ(SlotsOf(limm), (Slots{13, kNo, kNo, kNo}));
        // Source register 30 in this encoding selects the long immediate, so no source register is
        // reported and the operand points at imm1 inside the same record. That pointer is good
        // only as long as the record lives.
        EXPECT_EQ(limm.src2, &limm.imm1);
        EXPECT_EQ(limm.limm_size, 4);
        Dcode discard;
        bench.Decode(discard, enc::MovGH16(30, 5));
        ASSERT_EQ(discard.opcode, OpCode::mov);
        EXPECT_EQ(SlotsOf(discard), (Slots{kNo, kNo, kNo, 5}));
        // A discarded result is still recorded as kRegLimm in dst1_reg, although SlotsOf reports
        // no destination. Code that reads dst1_reg directly has to know this value.
        EXPECT_EQ(discard.dst1_reg, Dcode::kRegLimm);
    }
    DecodeBench plover(kPlover);
    Dcode d;
    // The very word that the loop accepts on five cores must raise an exception on this one.
    plover.Decode(d, enc::MovGH16(13, 30));
    EXPECT_TRUE(d.IsException());
}

TEST(Decode16, TrapAndSoftwareInterruptCarryTheirOperandInTheEcr) {
    struct Row {
        const char* name;
        Core core;
        uint32_t word;
        uint8_t opcode;
        ExceptionVectorEnum vector;
        ExceptionCauseEnum cause;
        uint32_t param;
    };
    const Row rows[] = {
        {"trap_s 5", kWren10, enc::Trap16(s16::kTrap, 5), OpCode::trap0, ExceptionVectorEnum::Trap,
         ExceptionCauseEnum::Trap, 5},
        {"swi_s 3 on Heron 2", kHeron2, enc::Trap16(s16::kSwiBrk, 3), OpCode::swi,
         ExceptionVectorEnum::SoftwareInterrupt, ExceptionCauseEnum::SoftwareInterrupt, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeBench bench(row.core);
        Dcode d;
        bench.Decode(d, row.word);
        ASSERT_EQ(d.opcode, row.opcode);
        EXPECT_EQ(d.kind, Dcode::kKindTrap);
        // imm2 carries the complete exception code: the value for the vector and cause, with the
        // instruction's operand in the bits that value leaves clear. For trap_s 5 that is the trap
        // code combined with 5.
        EXPECT_EQ(d.imm2, bench.Ecr(row.vector, row.cause) | row.param);
    }
    // brk_s: u6 63 on the cores with swi_s, every operand elsewhere.
    const std::pair<Core, uint32_t> breaks[] = {{kHeron2, 63}, {kPlover, 3}, {kWren10, 3}};
    // Operand 3 gives swi on kHeron2 in the rows above but Break on kPlover and kWren10 here, so
    // the core alone changes the meaning of the same word.
    for (const auto& [core, u6] : breaks) {
        DecodeBench bench(core);
        Dcode d;
        bench.Decode(d, enc::Trap16(s16::kSwiBrk, u6));
        EXPECT_EQ(d.opcode, OpCode::Break) << core.family << " u6 " << u6;
    }
}

} // namespace
} // namespace kestro::isa::zorn::testing
