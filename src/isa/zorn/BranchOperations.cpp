/*
 * Decodes the branch and jump instructions into the Dcode held by a Context. A task sets opcode
 * and kind through SetControlTransfer, then adds the delay slot, condition, link register and
 * target as its form needs. Relative branches mostly get their target here, from the PC and an
 * offset gathered by an OffsetForm row; jumps leave the address to a source operand. The tasks
 * that test src1_reg, src2_reg or src_flags do not fill them, so those operands must already be
 * wired when they run. Refused encodings end up as bits in errors, or go through inst_error and
 * privilege_violation.
 */
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/DecodeOperations.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"

namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;
using fields::Bits;
using fields::SignExtend;

// The relative branch offsets, one row per form: the offset bits (from bit `low` of the offset)
// taken from the instruction, and the offset's width for the sign.
struct OffsetPiece {
    uint8_t high; // bits of `inst`
    uint8_t low;
    uint8_t at; // lowest offset bit they fill
};
struct OffsetForm {
    OffsetPiece pieces[3];
    uint8_t width;
};

// clang-format off
constexpr OffsetForm kOffsetBcc   = {{{26, 17, 1}, {15, 6, 11}, {0, 0, 0}}, 21};
// The first piece starts at bit 18 and fills from offset bit 2, so linked branches move in steps
// of 4 bytes where kOffsetBcc moves in steps of 2. Instruction bit 17 takes no part in the offset.
constexpr OffsetForm kOffsetBlcc  = {{{26, 18, 2}, {15, 6, 11}, {0, 0, 0}}, 21};
constexpr OffsetForm kOffsetB     = {{{26, 17, 1}, {15, 6, 11}, {3, 0, 21}}, 25};
constexpr OffsetForm kOffsetBl    = {{{26, 18, 2}, {15, 6, 11}, {3, 0, 21}}, 25};
// Bits 23..17 fill offset bits 7..1 and bit 15 fills bit 8, the sign, which gives a reach of -256
// to +254 bytes.
constexpr OffsetForm kOffsetBrcc  = {{{23, 17, 1}, {15, 15, 8}, {0, 0, 0}}, 9};
// clang-format on

uint32_t Offset(uint32_t inst, const OffsetForm& form) {
    uint32_t offset = 0;
    for (const OffsetPiece& piece : form.pieces) {
        // An all-zero piece is padding for a form with fewer than three. Without this test it
        // would copy instruction bit 0 into offset bit 0.
        if (piece.high != 0 || piece.low != 0 || piece.at != 0) {
            offset |= Bits(inst, piece.high, piece.low) << piece.at;
        }
    }
    return SignExtend(offset, form.width);
}

// Relative targets count from the PC with bits 1..0 cleared.
void SetRelativeTarget(Dcode::Context& context, uint32_t offset) {
    Dcode& d = *context.dcode;
    // The offset is a two's complement value in an unsigned word, so a backward branch works by
    // wrapping, and pc_mask then trims the sum. From PC 0x1002 an offset of 4 leads to 0x1004, not
    // 0x1006.
    d.target = ((context.pc & ~3u) + offset) & context.state.pc_mask;
    d.imm_flags |= Dcode::kImmTarget;
}

void SetControlTransfer(Dcode& d, OpCode::Op opcode, uint32_t kind) {
    d.opcode = opcode;
    d.kind = kind;
    // ORed in, so errors noted earlier in the decode survive; opcode and kind are overwritten.
    d.errors |= Dcode::kErrorControlTransfer;
}

// The .d bit marks a delay slot (kFlagDelaySlot). kFlagExecuteIndexed is the ei_s mark and
// stays clear here.
bool SetDelaySlot(Dcode& d, unsigned bit) {
    const bool delay = Bits(d.inst, bit, bit) != 0;
    if (delay) {
        d.flags |= Dcode::kFlagDelaySlot;
    }
    return delay;
}

// A delay-slot instruction follows the long immediate, which the fetch unit cannot place.
void RefuseDelaySlotLimm(Dcode& d, bool delay) {
    if (delay && (d.imm_flags & Dcode::kImmLimm) != 0) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
}

void SetLink(Dcode::Context& context) {
    context.dcode->flags |= Dcode::kFlagLink;
    Wiring::WireFixed<Slot::Destination, 0>(context, Dcode::kRegBlink);
}

// Writes the flag both ways, so a mark left from before cannot survive on a jump through another
// register.
void SetReturnMark(Dcode& d, bool through_blink) {
    if (through_blink) {
        d.flags |= Dcode::kFlagJumpThroughBlink;
    } else {
        d.flags &= ~Dcode::kFlagJumpThroughBlink;
    }
}

bool SecondSourceIsLinkRegister(const Dcode& d) {
    // src2_reg counts as a register number only while kSrc2 is set, hence the flag test first.
    return (d.src_flags & Dcode::kSrc2) != 0 &&
           (d.src2_reg == Dcode::kRegIlink1 || d.src2_reg == Dcode::kRegIlink2);
}

// jeq_s, jne_s and j_s [blink]: the jump address is BLINK.
void WireBlinkSource(Dcode::Context& context) {
    Wiring::WireFixed<Slot::Source, 1>(context, Dcode::kRegBlink);
    context.dcode->flags |= Dcode::kFlagJumpThroughBlink;
}

} // namespace

void Tasks::br_cond(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::bcc, Dcode::kKindBranch);
    SetDelaySlot(d, 5);
    regs_q_32(context);
    SetRelativeTarget(context, Offset(d.inst, kOffsetBcc));
}

void Tasks::bl_cond(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::bcc, Dcode::kKindBranch);
    SetDelaySlot(d, 5);
    regs_q_32(context);
    SetRelativeTarget(context, Offset(d.inst, kOffsetBlcc));
    SetLink(context);
}

void Tasks::br_ucond(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::br, Dcode::kKindBranch);
    SetDelaySlot(d, 5);
    SetRelativeTarget(context, Offset(d.inst, kOffsetB));
}

void Tasks::bl_ucond(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::br, Dcode::kKindBranch);
    SetDelaySlot(d, 5);
    SetRelativeTarget(context, Offset(d.inst, kOffsetBl));
    SetLink(context);
}

void Tasks::bcc_s(Context& context, int32_t offset_halfwords, uint8_t condition) {
    Dcode& d = *context.dcode;
    // Condition 0 means no condition, so it becomes the plain br opcode instead of a bcc.
    SetControlTransfer(d, condition != 0 ? OpCode::bcc : OpCode::br, Dcode::kKindBranch);
    d.cc = condition;
    // Converting before doubling keeps the arithmetic unsigned: -3 halfwords becomes 0xFFFFFFFA,
    // which is -6 bytes.
    SetRelativeTarget(context, static_cast<uint32_t>(offset_halfwords) * 2);
}

void Tasks::brcc_bbit(Context& context, OpCode::Op op, uint8_t condition) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, op, Dcode::kKindBranch);
    d.cc = condition;
    RefuseDelaySlotLimm(d, SetDelaySlot(d, 5));
    SetRelativeTarget(context, Offset(d.inst, kOffsetBrcc));
    if (context.state.U != 0) {
        // Unlike the final step's test this one is unconditional: the compare itself reads the
        // interrupt link register.
        const bool ilink2_too = !fields::IsWren11(context.isa);
        // All four register slots are compared, destinations included. A match ends the decode at
        // once, so the XY operand check below is skipped.
        const uint8_t regs[4] = {d.src1_reg, d.src2_reg, d.dst1_reg, d.dst2_reg};
        for (uint8_t reg : regs) {
            if (reg == Dcode::kRegIlink1 || (ilink2_too && reg == Dcode::kRegIlink2)) {
                privilege_violation(context);
                return;
            }
        }
    }
    disallow_xy_operands(context);
}

void Tasks::brcc_s(Context& context, uint8_t condition) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::brcc, Dcode::kKindBranch);
    d.cc = condition;
    // Seven bits counted in halfwords: a field of 0x7F extends to -1 and doubles to -2 bytes.
    SetRelativeTarget(context, SignExtend(Bits(d.inst, 22, 16), 7) * 2);
}

void Tasks::bi(Context& context) {
    Dcode& d = *context.dcode;
    // Tested before anything is written, so without the code density option the Dcode fields are
    // left as they were.
    if (context.isa.code_density_option == 0) {
        inst_error(context);
        return;
    }
    // Bit 16 picks between the two indexed forms. No target is set, unlike in the other branch
    // tasks.
    SetControlTransfer(d, Bits(d.inst, 16, 16) != 0 ? OpCode::bih : OpCode::bi, Dcode::kKindBranch);
    if (fields::F(d.inst) != 0) {
        d.errors |= Dcode::kErrorReservedEncoding;
    }
    disallow_xy_operands(context);
}

void Tasks::jcc(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::jcc_src2, Dcode::kKindJump);
    const bool delay = SetDelaySlot(d, 16);
    d.set_flags = fields::F(d.inst);
    SetReturnMark(d, (d.src_flags & Dcode::kSrc2) != 0 && d.src2_reg == Dcode::kRegBlink);
    RefuseDelaySlotLimm(d, delay);
    // Must follow SetControlTransfer, which would otherwise overwrite the special opcode. With no
    // delay slot and F set, kRegIlink1 gives j_f_ilink1 and kRegIlink2 gives j_f_ilink2; any other
    // mix is illegal. Second-generation cores keep jcc_src2.
    if (SecondSourceIsLinkRegister(d) && !fields::IsZornv2(context.isa)) {
        // A first-generation return from interrupt: j.f [ilink1] or [ilink2], no delay slot.
        if (delay || d.set_flags == 0) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else {
            d.opcode = d.src2_reg == Dcode::kRegIlink1 ? OpCode::j_f_ilink1 : OpCode::j_f_ilink2;
        }
    }
    disallow_xy_operands(context);
}

void Tasks::jlcc(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::jcc_src2, Dcode::kKindJump);
    const bool delay = SetDelaySlot(d, 16);
    d.set_flags = fields::F(d.inst);
    RefuseDelaySlotLimm(d, delay);
    // Same refusal as in jcc, but an accepted form keeps the jcc_src2 opcode, because the jump
    // also links.
    if (SecondSourceIsLinkRegister(d) && !fields::IsZornv2(context.isa) && (delay || d.set_flags == 0)) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    SetLink(context);
    disallow_xy_operands(context);
}

void Tasks::j_s(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::jcc_src1, Dcode::kKindJump);
    SetDelaySlot(d, 21);
    // This form takes its address from the first source, so the return mark looks at src1_reg
    // where jcc looks at src2_reg.
    SetReturnMark(d, (d.src_flags & Dcode::kSrc1) != 0 && d.src1_reg == Dcode::kRegBlink);
}

void Tasks::jl_s(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::jcc_src1, Dcode::kKindJump);
    SetDelaySlot(d, 21);
    SetLink(context);
}

void Tasks::jeq_s(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::jcc_src2, Dcode::kKindJump);
    WireBlinkSource(context);
    // The condition is fixed by the instruction itself: 1 here and 2 in jne_s, with no field read
    // for it.
    d.cc = 1;
}

void Tasks::jne_s(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::jcc_src2, Dcode::kKindJump);
    WireBlinkSource(context);
    d.cc = 2;
}

void Tasks::j_blink(Context& context) {
    Dcode& d = *context.dcode;
    SetControlTransfer(d, OpCode::jcc_src2, Dcode::kKindJump);
    SetDelaySlot(d, 24);
    WireBlinkSource(context);
}

} // namespace kestro::isa::zorn
