/*
 * Decodes branches and jumps in their 32-bit and 16-bit forms and checks where they go, under
 * which condition, and whether they link, have a delay slot or return through BLINK. Each table
 * row supplies a core, its options, a word and the address it is decoded at, since relative
 * targets depend on that address. Accepted rows pass through a common set of checks, while refused
 * ones stop at the instruction error. A second test switches to user mode, where comparing an
 * interrupt link register must turn the branch into a privilege violation.
 */
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "support/Encoder.h"

namespace kestro::isa::zorn::testing {
namespace {

namespace op = enc::op;
namespace brcc = enc::brcc;
namespace s16 = enc::s16;

constexpr uint32_t kBranch = Dcode::kKindBranch, kJump = Dcode::kKindJump;
constexpr uint16_t kDelay = Dcode::kFlagDelaySlot, kLink = Dcode::kFlagLink,
                   kReturn = Dcode::kFlagJumpThroughBlink, kIndexed = Dcode::kFlagExecuteIndexed;
// Limits the comparison to these four marks. Other bits, such as the one that marks 16-bit
// instructions, may be set as well and would otherwise have to be listed in the rows.
constexpr uint16_t kFlagMask = kDelay | kLink | kReturn | kIndexed;
// An odd value, so it can't collide with the targets in the table, which are all even. Zero would
// not do, because the branch back by 0x1000000 really lands on 0.
constexpr uint32_t kNoTarget = 0xFFFFFFFF;

struct BranchCase {
    const char* name;
    Core core;
    uint32_t options;
    uint32_t word;
    // Targets count from this address rounded down to a multiple of 4: beq +0x100 at 0x1002 goes
    // to 0x1000 + 0x100 = 0x1100. The short forms pass a scaled offset to the encoder, so b_s with
    // 3 means 6 bytes and reaches 0x1006 from 0x1002, while bl_s with -2 means -8 bytes and
    // reaches 0xFF8.
    uint32_t pc;
    uint8_t opcode; // kRefused: the instruction-error record
    uint32_t kind;
    uint32_t target; // kNoTarget: not a relative target
    // Holds the decoded condition number, which may differ from the encoded one: the short forms
    // encode bgt_s as 0 and bls_s as 7, yet they must come out as 9 and 14. Unconditional rows
    // expect 0.
    uint8_t cc;
    uint16_t flags; // of kFlagMask
};

// clang-format off
const BranchCase kBranchCases[] = {
    {"beq +0x100",            kPlover, 0, enc::Bcc(0x100, 1),             0x1002, OpCode::bcc,        kBranch, 0x1100,    1, 0},
    {"bne -0x20",             kHeron1, 0, enc::Bcc(-0x20, 2),             0x1000, OpCode::bcc,        kBranch, 0xFE0,     2, 0},
    {"bal.d +0x1FFFFE",        kWren10, 0, enc::B(0x1FFFFE, true),          0x1000, OpCode::br,         kBranch, 0x200FFE, 0, kDelay},
    {"b -0x1000000",          kWren10, 0, enc::B(-0x1000000, false),      0x1000000, OpCode::br,      kBranch, 0,         0, 0},
    {"bl -4 from 0x1002",     kPlover, 0, enc::Bl(-4),                    0x1002, OpCode::br,         kBranch, 0xFFC,     0, kLink},
    {"blne.d +8",             kHeron1, 0, enc::Blcc(8, 2, true),          0x1000, OpCode::bcc,        kBranch, 0x1008,    2, kLink | kDelay},
    {"brne r1,r2,+8",         kPlover, 0, enc::Brcc(brcc::kNe, 1, 2, 8),  0x1000, OpCode::brcc,       kBranch, 0x1008,    2, 0},
    {"brlo.d r1,r2,-256",     kPlover, 0, enc::Brcc(brcc::kLo, 1, 2, -256, true), 0x1000, OpCode::brcc, kBranch, 0xF00,   5, kDelay},
    {"bbit1 r1,5,+2",         kWren10, 0, enc::BrccU6(brcc::kBbit1, 1, 5, 2), 0x1000, OpCode::bbit1,  kBranch, 0x1002,    2, 0},
    {"brcc.d with limm",      kHeron1, 0, enc::Brcc(brcc::kEq, 1, 62, 8, true), 0x1000, kRefused,     0,       0,         0, 0},
    {"j [blink]",             kPlover, 0, enc::Rrr(op::kJ, 0, 0, 31),     0x1000, OpCode::jcc_src2,   kJump, kNoTarget,   0, kReturn},
    {"j.d [r3]",              kHeron1, 0, enc::Rrr(op::kJD, 0, 0, 3),     0x1000, OpCode::jcc_src2,   kJump, kNoTarget,   0, kDelay},
    {"j.d limm",              kHeron1, 0, enc::Rrr(op::kJD, 0, 0, 62),    0x1000, kRefused,           0,     0,           0, 0},
    {"j.f [ilink1] on Plover", kPlover, 0, enc::Rrr(op::kJ, 0, 0, 29, true), 0x1000, OpCode::j_f_ilink1, kJump, kNoTarget, 0, 0},
    {"j.f [ilink2] on Plover", kPlover, 0, enc::Rrr(op::kJ, 0, 0, 30, true), 0x1000, OpCode::j_f_ilink2, kJump, kNoTarget, 0, 0},
    {"j [ilink1] without .f", kPlover, 0, enc::Rrr(op::kJ, 0, 0, 29),     0x1000, kRefused,           0,     0,           0, 0},
    {"j.d.f [ilink1]",        kPlover, 0, enc::Rrr(op::kJD, 0, 0, 29, true), 0x1000, kRefused,        0,     0,           0, 0},
    {"j [r29] on Heron",      kHeron1, 0, enc::Rrr(op::kJ, 0, 0, 29),     0x1000, OpCode::jcc_src2,   kJump, kNoTarget,   0, 0},
    {"jl [r3]",               kWren10, 0, enc::Rrr(op::kJl, 0, 0, 3),     0x1000, OpCode::jcc_src2,   kJump, kNoTarget,   0, kLink},
    {"jl [ilink2] on Plover", kPlover, 0, enc::Rrr(op::kJl, 0, 0, 30),    0x1000, kRefused,           0,     0,           0, 0},
    {"bi [r3]",               kHeron1, 0, enc::Rrr(op::kBi, 0, 0, 3),     0x1000, OpCode::bi,         kBranch, kNoTarget, 0, 0},
    {"bih [r3]",              kHeron1, 0, enc::Rrr(op::kBih, 0, 0, 3),    0x1000, OpCode::bih,        kBranch, kNoTarget, 0, 0},
    {"bi with bit 15",        kHeron1, 0, enc::Rrr(op::kBi, 0, 0, 3, true), 0x1000, kRefused,         0,     0,           0, 0},
    {"bi without code density", kWren10, 0, enc::Rrr(op::kBi, 0, 0, 3),   0x1000, kRefused,           0,     0,           0, 0},
    // 16-bit forms
    {"b_s +6",                kPlover, 0, enc::Bcc16(0, 3),               0x1002, OpCode::br,         kBranch, 0x1006,    0, 0},
    {"beq_s -2",              kPlover, 0, enc::Bcc16(1, -1),              0x1000, OpCode::bcc,        kBranch, 0xFFE,     1, 0},
    {"bgt_s +8",              kWren10, 0, enc::BccShort16(0, 4),          0x1000, OpCode::bcc,        kBranch, 0x1008,    9, 0},
    {"bls_s -4",              kWren10, 0, enc::BccShort16(7, -2),         0x1000, OpCode::bcc,        kBranch, 0xFFC,    14, 0},
    {"bl_s -8",               kHeron1, 0, enc::Bl16(-2),                  0x1002, OpCode::br,         kBranch, 0xFF8,     0, kLink},
    {"brne_s r1,0,+4",        kPlover, 0, enc::Brcc16(true, 1, 2),        0x1000, OpCode::brcc,       kBranch, 0x1004,    2, 0},
    {"j_s.d [r2]",            kPlover, 0, enc::Jump16(s16::kJD, 2),       0x1000, OpCode::jcc_src1,   kJump, kNoTarget,   0, kDelay},
    {"jl_s [r13]",            kHeron1, 0, enc::Jump16(s16::kJl, 13),      0x1000, OpCode::jcc_src1,   kJump, kNoTarget,   0, kLink},
    {"jeq_s [blink]",         kWren10, 0, enc::Zop16(s16::kJeq),          0x1000, OpCode::jcc_src2,   kJump, kNoTarget,   1, kReturn},
    {"jne_s [blink]",         kWren10, 0, enc::Zop16(s16::kJne),          0x1000, OpCode::jcc_src2,   kJump, kNoTarget,   2, kReturn},
    {"j_s.d [blink]",         kPlover, 0, enc::Zop16(s16::kJBlinkD),      0x1000, OpCode::jcc_src2,   kJump, kNoTarget,   0, kReturn | kDelay},
    {"jli_s 4",               kWren10, kOptDensity1, enc::Jli16(false, 4), 0x1000, OpCode::jli_s,     kJump, kNoTarget,   0, kLink},
    {"ei_s 4",                kWren10, kOptDensity2, enc::Jli16(true, 4),  0x1000, OpCode::ei_s,      kJump, kNoTarget,   0, kIndexed},
    {"ei_s needs code density 2", kWren10, kOptDensity1, enc::Jli16(true, 4), 0x1000, kRefused,       0,     0,           0, 0},
};
// clang-format on

TEST(DecodeBranch, TargetsConditionsAndMarks) {
    for (const BranchCase& c : kBranchCases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        ApplyOptions(bench, c.options);
        Dcode d;
        bench.Decode(d, c.word, c.pc);
        // The refused rows cover combinations as well as missing options. The delayed forms of
        // brcc and j are refused with register 62, and on kPlover a jump through register 29 needs
        // the flag bit and no delay slot, while kHeron1 takes register 29 as an ordinary jump
        // source.
        if (bench.Refused(d, c.opcode)) {
            continue;
        }
        ASSERT_EQ(d.opcode, c.opcode) << d.GetOpcodeAsString();
        EXPECT_EQ(d.kind, c.kind);
        // A nonzero errors field doesn't mean that decoding failed: every accepted row must carry
        // this bit.
        EXPECT_NE(d.errors & Dcode::kErrorControlTransfer, 0);
        EXPECT_EQ(d.cc, c.cc);
        EXPECT_EQ(d.flags & kFlagMask, c.flags);
        // The kind can't tell whether target is meaningful, because bi and bih are of the branch
        // kind but take their destination from a register. Those rows skip this check.
        if (c.target != kNoTarget) {
            EXPECT_NE(d.imm_flags & Dcode::kImmTarget, 0);
            EXPECT_EQ(d.target, c.target);
        }
        // Every link writes BLINK through the first destination.
        if ((c.flags & kLink) != 0) {
            EXPECT_EQ(SlotsOf(d).dst1, Dcode::kRegBlink);
            // Comparing addresses shows that the destination is bound to this bench's own register
            // file and not just numbered correctly.
            EXPECT_EQ(d.dst1, &bench.state().R[Dcode::kRegBlink]);
        }
    }
}

// The compare of brcc reads the interrupt link register itself, so in user mode the violation
// is unconditional; which registers count depends on the core.
TEST(DecodeBranch, UserModeCompareOfLinkRegister) {
    struct Row {
        const char* name;
        Core core;
        uint32_t c;
        bool violation;
    };
    const Row rows[] = {
        {"r30 on Plover", kPlover, 30, true},
        {"r30 on Heron", kHeron1, 30, false},
        {"r29 on Heron", kHeron1, 29, true},
        {"r2 on Plover", kPlover, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeBench bench(row.core, true);
        // Makes both registers readable before decoding, so that a violation comes from the link
        // register rule and not from a missing read permission. It also lets register 30 pass on
        // kHeron1, where it is not a link register.
        bench.regs.readable |= 1ull << 29 | 1ull << 30;
        Dcode d;
        bench.Decode(d, enc::Brcc(brcc::kEq, 1, row.c, 8));
        if (!row.violation) {
            EXPECT_EQ(d.opcode, OpCode::brcc);
            continue;
        }
        ASSERT_TRUE(d.IsException());
        // Unlike the trap codes, this one has no operand merged in, so the bare vector and cause
        // value must match exactly.
        EXPECT_EQ(d.imm2, bench.Ecr(kestro::sys::cpu::exc::ExceptionVectorEnum::PrivilegeViolation,
                                    kestro::sys::cpu::exc::ExceptionCauseEnum::PrivilegeViolation));
        // The compare reads its operands whether or not the branch is taken, so the exception must
        // not be marked as conditional.
        EXPECT_EQ(d.flags & Dcode::kFlagConditionalException, 0);
        // The opcode no longer says brcc once the record has become an exception, so this flag is
        // what still shows that the word was a control transfer.
        EXPECT_NE(d.flags & Dcode::kFlagWasControlTransfer, 0);
    }
}

} // namespace
} // namespace kestro::isa::zorn::testing
