/*
 * Decodes the 16-bit instruction formats, majors 8 to 31, into the Dcode held by the decode
 * context. The entry point range-checks the major and dispatches through a handler table, except
 * that majors 16 to 22 share one load/store handler. A handler picks the operation from selector
 * bits, wires registers and immediates, and records opcode, kind and flag writes, either itself or
 * through a Tasks function. Encodings that the configured core refuses end in inst_error. The
 * fields extracted here all lie in bits 26 to 16 of the instruction word.
 */
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/DecodeOperations.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;
using Dsp = OpCode::ExtDspOp;
using Task = void (*)(Dcode::Context&);
using fields::Bits;
using fields::SignExtend;
using namespace ops;

constexpr uint32_t kArith = Dcode::kKindArithmetic;
constexpr uint32_t kLogic = Dcode::kKindLogical;
constexpr uint32_t kMove = Dcode::kKindMove;

// The auxiliary registers of the code-density tables.
constexpr uint32_t kAuxJliBase = 0x290;
constexpr uint32_t kAuxLdiBase = 0x291;
constexpr uint32_t kAuxEiBase = 0x292;

// Yields 0 to 31. The same five bits serve as an unsigned immediate in some majors and as the
// operation selector i in major 15.
uint32_t U5(uint32_t inst) {
    return Bits(inst, 20, 16);
}
// The three-bit field is not a register number itself; RegisterCode maps it to one.
uint8_t A16(uint32_t inst) {
    return fields::RegisterCode(Bits(inst, 18, 16));
}

// The shift is a power of two, so 2 means units of four bytes. A shift of 0 leaves both the flag
// and addr_shift untouched, which is how byte accesses stay unscaled.
void SetScaled(Dcode& d, uint8_t shift) {
    if (shift != 0) {
        d.imm_flags |= Dcode::kImmScaled;
        d.addr_shift = shift;
    }
}

// Builds the cause word with a zero parameter, so that the callers can OR the instruction's u6
// into the low bits.
uint32_t Ecr(const Dcode::Context& context, sys::cpu::exc::ExceptionVectorEnum vector,
             sys::cpu::exc::ExceptionCauseEnum cause) {
    return context.exception.GetEcrEncoding(vector, cause, sys::cpu::exc::ExceptionParamEnum::Zero);
}

bool HasSwiS(const arch::conf::IsaOptions& isa) {
    return isa.traits().swi_s_operand;
}

// ---- Major 10: ldi_s and the GP-relative word accesses.
void Major10(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    // The whole major needs code density level 2, so the check comes before any operand is wired.
    if (context.isa.code_density_option < 2) {
        Tasks::inst_error(context);
        return;
    }
    if (Bits(inst, 19, 19) != 0) {
        SetOperation(d, OpCode::ldi_s, Dcode::kKindLoad, kNone);
        // src1 receives the address of the auxiliary register, not its present value, so the table
        // base is not frozen into the decoded instruction.
        d.src1 = &context.state.auxs[kAuxLdiBase];
        // The seven-bit table index is split around bit 19, the selector. Bits 23..20 = 2 and bits
        // 18..16 = 5 give 2 * 8 + 5 = 21, a byte offset of 84; the largest offset is 127 * 4 =
        // 508.
        Wiring::WireImmediate(context, 4 * (Bits(inst, 23, 20) << 3 | Bits(inst, 18, 16)));
        Wiring::Wire<Slot::Destination, 1>(context, fields::B16(inst));
        return;
    }
    Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegGp);
    // A signed nine-bit word offset, split around the two selector bits 20 and 19. It is scaled to
    // bytes here, giving -1024 to 1020, so SetScaled must not be applied as well. All ones, for
    // instance, is -1 and becomes -4.
    const uint32_t offset = SignExtend(Bits(inst, 26, 21) << 3 | Bits(inst, 18, 16), 9) * 4;
    if (Bits(inst, 20, 20) != 0) {
        SetOperation(d, OpCode::st_word, Dcode::kKindStore, kNone);
        // A store already uses both source slots, for the base and the data, so its offset travels
        // in target and kImmStoreOffset marks it as such.
        d.target = offset;
        d.imm_flags |= Dcode::kImmStoreOffset;
        // The registers are fixed by the encoding: the store takes its data from r0, while the
        // load below writes r1.
        Wiring::WireFixed<Slot::Source, 1>(context, 0);
    } else {
        SetOperation(d, OpCode::ld_word, Dcode::kKindLoad, kNone);
        Wiring::WireImmediate(context, offset);
        Wiring::WireFixed<Slot::Destination, 1>(context, 1);
    }
}

// ---- Major 11: jli_s and ei_s, jumps through a table whose base is an auxiliary register.
void Major11(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const bool ei = Bits(d.inst, 26, 26) != 0;
    // The two forms have different requirements: ei_s needs code density level 2, jli_s only level
    // 1.
    if (context.isa.code_density_option < (ei ? 2u : 1u)) {
        Tasks::inst_error(context);
        return;
    }
    SetOperation(d, ei ? OpCode::ei_s : OpCode::jli_s, Dcode::kKindJump, kNone);
    d.src1 = &context.state.auxs[ei ? kAuxEiBase : kAuxJliBase];
    // A ten-bit index of four-byte table entries, so the byte offset runs from 0 to 1023 * 4 =
    // 4092.
    d.target = Bits(d.inst, 25, 16) * 4;
    // src2 points into this same Dcode. A plain copy of the structure would still point at the
    // target of the original, so the pointer has to be set again if the Dcode moves.
    d.src2 = &d.target;
    d.errors |= Dcode::kErrorControlTransfer;
    // Only jli_s links through blink. ei_s is flagged as execute-indexed instead and gets no
    // destination here.
    if (ei) {
        d.flags |= Dcode::kFlagExecuteIndexed;
    } else {
        d.flags |= Dcode::kFlagLink;
        Wiring::WireFixed<Slot::Destination, 0>(context, Dcode::kRegBlink);
    }
}

// ---- Major 12: register + register loads and add_s a, b, c.
void Major12(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint32_t op = Bits(inst, 20, 19);
    // The add writes its result through destination slot 0, whereas the loads deliver through slot
    // 1, so the slot must be chosen before the a register is wired.
    if (op == 3) {
        Wiring::Wire<Slot::Destination, 0>(context, A16(inst));
    } else {
        Wiring::Wire<Slot::Destination, 1>(context, A16(inst));
    }
    Wiring::Wire<Slot::Source, 0>(context, fields::B16(inst));
    Wiring::Wire<Slot::Source, 1>(context, fields::C16(inst));
    // Indexed by op 0 to 2. The value 3 is the add and has to be kept away from this array, which
    // has no fourth entry.
    static constexpr Task kLoads[3] = {Tasks::ld_s_rr, Tasks::ldb_s_rr, Tasks::ldw_s_rr};
    if (op == 3) {
        SetOperation(d, OpCode::add, kArith, kZNCV);
    } else {
        kLoads[op](context);
    }
}

// ---- Major 13: add_s, sub_s, asl_s, asr_s c, b, u3.
void Major13(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    // All four operations share the operand layout c, b, u3, so it is wired once and the switch
    // only picks the operation.
    Tasks::regs_cbu3_16(context);
    switch (Bits(d.inst, 20, 19)) {
    case 0:
        SetOperation(d, OpCode::add, kArith, kZNCV);
        break;
    case 1:
        SetOperation(d, OpCode::sub, kArith, kZNCV);
        break;
    case 2:
        Tasks::shift(context, OpCode::aslm);
        break;
    default:
        Tasks::shift(context, OpCode::asrm);
        break;
    }
}

// ---- Major 14: the high-register forms, one row per selector.
struct HighRegisterForm {
    // Wires the operands; Major14 runs it before the operation is recorded.
    Task format;
    OpCode::Op opcode;
    uint32_t kind;
    uint8_t writes;
    bool compare;        // sets flags
    bool refused_wren11; // illegal on Heron and on Wren from version 2
    // Condition code copied to the Dcode. Only the last row has a nonzero one, 2, the same code
    // that sub_s.ne uses in General16Jumps.
    uint8_t cc;
};

// clang-format off
constexpr HighRegisterForm kHighRegisterForms[8] = {
    {Tasks::regs_bbh_16,     OpCode::add,   kArith, kZNCV, false, false, 0},
    {Tasks::regs_mov_bh_16,  OpCode::mov,   kMove,  kZN,   false, true,  0},
    {Tasks::regs_bh_16,      OpCode::cmp,   kLogic, kZNCV, true,  false, 0},
    {Tasks::regs_mov_hb_16,  OpCode::mov,   kMove,  kZN,   false, true,  0},
    {Tasks::regs_hhs3_16,    OpCode::add,   kArith, kZNCV, false, false, 0},
    {Tasks::regs_mov_hs3_16, OpCode::mov,   kMove,  kZN,   false, false, 0},
    {Tasks::regs_hs3_16,     OpCode::cmp,   kLogic, kZNCV, true,  false, 0},
    {Tasks::regs_mov_bh_16,  OpCode::mov_f, kMove,  kZN,   false, false, 2},
};
// clang-format on

void Major14(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const bool zornv2 = fields::IsZornv2(context.isa);
    // Bit 18 is a third selector bit on the second generation, part of h on the first.
    const uint32_t selector = Bits(d.inst, 20, 19) | (zornv2 ? Bits(d.inst, 18, 18) << 2 : 0);
    const HighRegisterForm& form = kHighRegisterForms[selector];
    // The refusal is tested before the format runs, so a refused encoding leaves no operands wired
    // by this handler.
    if (form.refused_wren11 && fields::IsWren11(context.isa)) {
        Tasks::inst_error(context);
        return;
    }
    form.format(context);
    SetOperation(d, form.opcode, form.kind, form.writes);
    if (form.compare) {
        // A compare has no destination to write; its flags are its whole result.
        d.set_flags = 1;
    }
    d.cc = form.cc;
}

// ---- Major 15: the general operations by i (bits 20..16).
enum GeneralRow : uint8_t {
    // Names the way a row is handled, not an opcode. Major 23 reuses part of this list for its own
    // table.
    kRowIllegal,
    kRowOperation, // opcode, kind and writes from the row
    kRowSub,
    kRowAnd,
    kRowOr,
    kRowTst,
    kRowMpyw,
    kRowMpyuw,
    kRowMpy,
    kRowShift, // `shift` with the row's opcode
    kRowJumps, // i = 0
    kRowTrap,
    kRowSwiBrk,
};

// The opcode is read for kRowOperation and kRowShift, and kind and writes for kRowOperation only.
// The other row types choose their operation in the Major15 switch, so a change to these columns
// has no effect for them.
struct General16 {
    GeneralRow row;
    OpCode::Op opcode;
    uint32_t kind;
    uint8_t writes;
};

// clang-format off
constexpr General16 kGeneral16[32] = {
    /*  0 */ {kRowJumps,     OpCode::exception, 0,      kNone},
    /*  1 */ {kRowIllegal,   OpCode::exception, 0,      kNone},
    /*  2 */ {kRowSub,       OpCode::sub,       kArith, kZNCV},
    /*  3 */ {kRowIllegal,   OpCode::exception, 0,      kNone},
    /*  4 */ {kRowAnd,       OpCode::And,       kLogic, kZN},
    /*  5 */ {kRowOr,        OpCode::Or,        kLogic, kZN},
    /*  6 */ {kRowOperation, OpCode::bic,       kLogic, kNone},
    /*  7 */ {kRowOperation, OpCode::Xor,       kLogic, kZN},
    /*  8 */ {kRowIllegal,   OpCode::exception, 0,      kNone},
    /*  9 */ {kRowMpyw,      OpCode::exception, 0,      kNone},
    /* 10 */ {kRowMpyuw,     OpCode::exception, 0,      kNone},
    /* 11 */ {kRowTst,       OpCode::tst,       kLogic, kZN},
    /* 12 */ {kRowMpy,       OpCode::exception, 0,      kNone},
    /* 13 */ {kRowOperation, OpCode::sexb,      kLogic, kZN},
    /* 14 */ {kRowOperation, OpCode::sexw,      kLogic, kZN},
    /* 15 */ {kRowOperation, OpCode::extb,      kLogic, kZN},
    /* 16 */ {kRowOperation, OpCode::extw,      kLogic, kZN},
    /* 17 */ {kRowOperation, OpCode::abs,       kArith, kZNCV},
    /* 18 */ {kRowOperation, OpCode::Not,       kLogic, kZN},
    /* 19 */ {kRowOperation, OpCode::neg,       kLogic, kNone},
    /* 20 */ {kRowOperation, OpCode::add1,      kArith, kNone},
    /* 21 */ {kRowOperation, OpCode::add2,      kArith, kNone},
    /* 22 */ {kRowOperation, OpCode::add3,      kArith, kNone},
    /* 23 */ {kRowIllegal,   OpCode::exception, 0,      kNone},
    /* 24 */ {kRowShift,     OpCode::aslm,      kLogic, kZNC},
    /* 25 */ {kRowShift,     OpCode::lsrm,      kLogic, kZNC},
    /* 26 */ {kRowShift,     OpCode::asrm,      kLogic, kZNC},
    /* 27 */ {kRowOperation, OpCode::asl,       kArith, kZNC},
    /* 28 */ {kRowOperation, OpCode::asr,       kArith, kZNC},
    /* 29 */ {kRowOperation, OpCode::lsr,       kLogic, kZNC},
    /* 30 */ {kRowTrap,      OpCode::trap0,     0,      kNone},
    /* 31 */ {kRowSwiBrk,    OpCode::exception, 0,      kNone},
};
// clang-format on

// i = 0: the jumps and, with c = 7, the operand-less forms selected by b.
void General16Jumps(Dcode::Context& context) {
    // Major15 has already wired operands: the b register for c = 0 to 6, none for c = 7. The cases
    // here add only what their own form needs.
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    switch (Bits(inst, 23, 21)) {
    case 0:
    case 1:
        Tasks::j_s(context);
        break;
    case 2:
    case 3:
        Tasks::jl_s(context);
        break;
    case 6: {
        // sub_s.ne b, b, b
        const uint8_t b = fields::B16(inst);
        // Both inputs are b, so the result is zero: the instruction clears b when the condition
        // holds. The destination and second source are added to the wiring that regs_b_16 has
        // done.
        Wiring::Wire<Slot::Destination, 0>(context, b);
        Wiring::Wire<Slot::Source, 1>(context, b);
        SetOperation(d, OpCode::sub_f, kArith, kZNCV);
        // Condition code 2 is "not equal", which makes the subtraction conditional.
        d.cc = 2;
        break;
    }
    case 7:
        switch (Bits(inst, 26, 24)) {
        case 0:
            SetOperation(d, OpCode::nop, Dcode::kKindSystem, kNone);
            break;
        case 2:
            // This form exists on the second generation only; elsewhere the same encoding is
            // illegal.
            fields::IsZornv2(context.isa) ? Tasks::swi(context) : Tasks::inst_error(context);
            break;
        case 4:
            Tasks::jeq_s(context);
            break;
        case 5:
            Tasks::jne_s(context);
            break;
        case 6:
        case 7:
            Tasks::j_blink(context);
            break;
        default:
            Tasks::inst_error(context);
            break;
        }
        break;
    default:
        Tasks::inst_error(context);
        break;
    }
}

void Major15(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint32_t i = U5(inst);
    const General16& row = kGeneral16[i];
    using sys::cpu::exc::ExceptionCauseEnum;
    using sys::cpu::exc::ExceptionVectorEnum;
    // Shares its bits with the b and c register fields. It is meaningful only for the trap and
    // swi/brk rows, which wire no registers.
    const uint32_t u6 = Bits(inst, 26, 21);
    // Operands first, by i.
    if (i == 0) {
        // With c = 7 the b field selects an operation and names no register, so it must not be
        // wired as one.
        Bits(inst, 23, 21) == 7 ? Tasks::zero_operand(context) : Tasks::regs_b_16(context);
    } else if (i == 11 || (i == 12 && context.isa.IsFinch())) {
        // tst and the Finch multiply have no destination, so only b and c are wired. The Finch
        // test must agree with the mul64 branch below; the second generation's mpy does write b
        // and takes the three-operand layout.
        Tasks::regs_bc_16(context);
    } else if (i == 31) {
        Tasks::zero_operand(context);
    } else if (i != 30) {
        // Illegal rows pass through here too and are rejected only in the switch.
        Tasks::regs_bbc_16(context);
    }
    switch (row.row) {
    case kRowOperation:
        SetOperation(d, row.opcode, row.kind, row.writes);
        break;
    case kRowSub:
        Tasks::sub(context);
        break;
    case kRowAnd:
        Tasks::And(context);
        break;
    case kRowOr:
        Tasks::Or(context);
        break;
    case kRowTst:
        Tasks::tst(context);
        break;
    case kRowMpyw:
        Tasks::mpy16_wren11(context, Dsp::mpyw);
        break;
    case kRowMpyuw:
        Tasks::mpy16_wren11(context, Dsp::mpyuw);
        break;
    case kRowMpy:
        // The second generation multiplies through the DSP operation set.
        if (fields::IsZornv2(context.isa)) {
            Tasks::mpy32(context, Dsp::mpy);
        } else if (context.isa.IsFinch()) {
            Tasks::mul64(context);
        } else {
            Tasks::inst_error(context);
        }
        break;
    case kRowShift:
        Tasks::shift(context, row.opcode);
        break;
    case kRowJumps:
        General16Jumps(context);
        break;
    case kRowTrap:
        // The operand chain above skips i = 30, so the trap sets up its own layout before the
        // immediate is wired.
        Tasks::zero_operand(context);
        SetOperation(d, OpCode::trap0, Dcode::kKindTrap, kNone);
        // The immediate is the complete cause word: the trap's vector and cause, with the six-bit
        // operand in the low bits.
        Wiring::WireImmediate(context,
                              Ecr(context, ExceptionVectorEnum::Trap, ExceptionCauseEnum::Trap) | u6);
        break;
    case kRowSwiBrk:
        // The operand value 63 is reserved for brk. On a core with the swi_s operand, 0 to 62
        // raise a software interrupt carrying that number; without the trait, all 64 values decode
        // as brk.
        if (HasSwiS(context.isa) && u6 != 63) {
            SetOperation(d, OpCode::swi, Dcode::kKindTrap, kNone);
            Wiring::WireImmediate(context, Ecr(context, ExceptionVectorEnum::SoftwareInterrupt,
                                               ExceptionCauseEnum::SoftwareInterrupt) |
                                               u6);
        } else {
            Tasks::brk(context);
        }
        break;
    default:
        Tasks::inst_error(context);
        break;
    }
}

// ---- Majors 16 to 22: loads and stores b, c, u5.
struct Memory16 {
    bool store;
    OpCode::Op opcode;
    // Log2 of the access size in bytes: 2 for words, 1 for halves, 0 for bytes.
    uint8_t shift;
};

// The order of rows is the encoding: entry n belongs to major 16 + n.
constexpr Memory16 kMemory16[7] = {
    {false, OpCode::ld_word, 2},   {false, OpCode::ld_byte_u, 0}, {false, OpCode::ld_half_u, 1},
    {false, OpCode::ld_half_s, 1}, {true, OpCode::st_word, 2},    {true, OpCode::st_byte, 0},
    {true, OpCode::st_half, 1},
};

// The major must be 16 to 22, which format_16 ensures, since it indexes the table without a check.
// Major 18, for instance, takes entry 2, an unsigned half load with shift 1, so a u5 of 5 stands
// for byte offset 10.
void Memory16Format(Dcode::Context& context, uint32_t major) {
    Dcode& d = *context.dcode;
    const Memory16& row = kMemory16[major - 16];
    row.store ? Tasks::store_16(context) : Tasks::load_16(context);
    SetOperation(d, row.opcode, row.store ? Dcode::kKindStore : Dcode::kKindLoad, kNone);
    SetScaled(d, row.shift);
}

// ---- Major 23: shifts and bit operations b, b, u5.
struct BitOperation16 {
    // Only kRowShift, kRowSub, kRowOperation and kRowTst occur in this table; a further kind would
    // fall into the default case of Major23.
    GeneralRow row;
    OpCode::Op opcode;
};

// Indexed by bits 23..21, whose eight values are all assigned, so this major has no illegal
// selector.
constexpr BitOperation16 kBitOperations16[8] = {
    {kRowShift, OpCode::aslm},     {kRowShift, OpCode::lsrm},     {kRowShift, OpCode::asrm},
    {kRowSub, OpCode::sub},        {kRowOperation, OpCode::bset}, {kRowOperation, OpCode::bclr},
    {kRowOperation, OpCode::bmsk}, {kRowTst, OpCode::btst},
};

void Major23(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const BitOperation16& row = kBitOperations16[Bits(inst, 23, 21)];
    const uint8_t b = fields::B16(inst);
    Wiring::Wire<Slot::Source, 0>(context, b);
    // btst only tests a bit, so b is read but must not become a destination.
    if (row.row != kRowTst) {
        Wiring::Wire<Slot::Destination, 0>(context, b);
    }
    Wiring::WireImmediate(context, U5(inst));
    switch (row.row) {
    case kRowShift:
        Tasks::shift(context, row.opcode);
        break;
    case kRowSub:
        Tasks::sub(context);
        break;
    case kRowTst:
        SetOperation(d, OpCode::btst, kLogic, kZN);
        d.set_flags = 1;
        break;
    default:
        // Reached by bset, bclr and bmsk, which leave the flags alone, unlike btst above.
        SetOperation(d, row.opcode, kLogic, kNone);
        break;
    }
}

// ---- Major 24: the stack-pointer forms.
void Major24(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint32_t op = Bits(inst, 23, 21);
    switch (op) {
    case 0:
    case 1:
        SetOperation(d, op == 0 ? OpCode::ld_word : OpCode::ld_byte_u, Dcode::kKindLoad, kNone);
        // The offset counts words even for the byte load, so the shift is 2 for both and not the
        // access size.
        SetScaled(d, 2);
        Tasks::mem_sp_16(context);
        Tasks::regs_b_ld_dest_16(context);
        Tasks::disallow_link_reg_dst(context);
        CheckLpCountDestination(d);
        CheckUpper32(context);
        break;
    case 2:
    case 3:
        SetOperation(d, op == 2 ? OpCode::st_word : OpCode::st_byte, Dcode::kKindStore, kNone);
        Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegSp);
        // The raw u5 is stored and SetScaled supplies the factor of four, in contrast to Major10,
        // which multiplies the offset itself. An encoded 3 therefore means sp + 12.
        d.target = U5(inst);
        d.imm_flags |= Dcode::kImmStoreOffset;
        SetScaled(d, 2);
        Tasks::regs_b_src2_16(context);
        break;
    case 4:
        SetOperation(d, OpCode::add, kArith, kZNCV);
        Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegSp);
        // An add takes its immediate as it stands, so the scaling is done here: the reach is 0 to
        // 31 * 4 = 124 bytes above sp.
        Wiring::WireImmediate(context, U5(inst) * 4);
        Wiring::Wire<Slot::Destination, 0>(context, fields::B16(inst));
        break;
    case 5:
        Tasks::arith_sp_sp(context);
        // Both operands are sp, so the b field is free to select add or subtract; values from 2 up
        // are illegal.
        switch (Bits(inst, 26, 24)) {
        case 0:
            SetOperation(d, OpCode::add, kArith, kZNCV);
            break;
        case 1:
            SetOperation(d, OpCode::sub, kArith, kZNCV);
            break;
        default:
            Tasks::inst_error(context);
            break;
        }
        break;
    case 6:
        // Bit 16 separates the single-register pop from leave_s, and likewise push from enter_s
        // below.
        Bits(inst, 16, 16) != 0 ? Tasks::pop_16(context) : Tasks::leave_s(context);
        break;
    default:
        if (Bits(inst, 16, 16) != 0) {
            Tasks::push_16(context);
        } else if (Bits(inst, 26, 26) != 0) {
            Tasks::inst_error(context);
        } else {
            Tasks::enter_s(context);
        }
        break;
    }
}

// ---- Major 25: the GP-relative loads into r0 and add_s r0, gp, s9.
void Major25(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    static constexpr Memory16 kGpLoads[3] = {
        {false, OpCode::ld_word, 2}, {false, OpCode::ld_byte_u, 0}, {false, OpCode::ld_half_u, 1}};
    const uint32_t op = Bits(inst, 26, 25);
    // Handled before the table is used, because kGpLoads has entries for op 0 to 2 only.
    if (op == 3) {
        SetOperation(d, OpCode::add, kArith, kZNCV);
        Wiring::WireFixed<Slot::Destination, 0>(context, 0);
        Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegGp);
        // Signed nine bits in units of four bytes: 0x100 becomes -256 and then -1024, and 0x0FF
        // gives the upper limit of 1020.
        Wiring::WireImmediate(context, SignExtend(Bits(inst, 24, 16), 9) * 4);
        return;
    }
    SetOperation(d, kGpLoads[op].opcode, Dcode::kKindLoad, kNone);
    Tasks::r0_gp_16(context);
    // Here the scale follows the access size, so byte loads reach the shortest distance from gp
    // and word loads the longest.
    SetScaled(d, kGpLoads[op].shift);
}

void Major27(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    SetOperation(d, OpCode::mov, kMove, kZN);
    Wiring::Wire<Slot::Destination, 0>(context, fields::B16(d.inst));
    // The eight-bit immediate is not sign-extended, so the range is 0 to 255.
    Wiring::WireImmediate(context, Bits(d.inst, 23, 16));
}

void Major28(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    // Bit 23 selects the compare, leaving seven bits for an unsigned immediate of 0 to 127. The
    // compare wires b as a source only, so b keeps its value.
    if (Bits(d.inst, 23, 23) != 0) {
        Wiring::Wire<Slot::Source, 0>(context, fields::B16(d.inst));
        Wiring::WireImmediate(context, Bits(d.inst, 22, 16));
        SetOperation(d, OpCode::cmp, kLogic, kZNCV);
        d.set_flags = 1;
    } else {
        Tasks::regs_bbu7_16(context);
        SetOperation(d, OpCode::add, kArith, kZNCV);
    }
}

void Major29(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    Tasks::regs_b_16(context);
    // The branch compares b with an implied zero, which is wired as the second operand. Bit 23
    // then chooses between condition codes 1 and 2, equal and not equal.
    Wiring::WireImmediate(context, 0);
    Tasks::brcc_s(context, Bits(d.inst, 23, 23) != 0 ? 2 : 1);
}

void Major30(Dcode::Context& context) {
    const uint32_t inst = context.dcode->inst;
    // The condition of the short-offset form by bits 24..22: gt ge lt le hi hs lo ls.
    static constexpr uint8_t kConditions[8] = {9, 10, 11, 12, 13, 6, 5, 14};
    // Values 0 to 2 are themselves the condition code and leave nine bits of offset, -256 to 255.
    // Value 3 gives three of those bits to a further condition, which leaves six, -32 to 31. Bits
    // 24..22 = 5, for example, select code 6, hs.
    const uint32_t op = Bits(inst, 26, 25);
    if (op == 3) {
        Tasks::bcc_s(context, static_cast<int32_t>(SignExtend(Bits(inst, 21, 16), 6)),
                     kConditions[Bits(inst, 24, 22)]);
    } else {
        Tasks::bcc_s(context, static_cast<int32_t>(SignExtend(Bits(inst, 24, 16), 9)),
                     static_cast<uint8_t>(op));
    }
}

void Major31(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    SetOperation(d, OpCode::br, Dcode::kKindBranch, kNone);
    // The offset is relative to the pc rounded down to four bytes, because targets are
    // word-aligned. With pc 0x1002 and all eleven offset bits set, the sum is 0x1000 - 4 = 0xFFC.
    // Negative offsets rely on unsigned wraparound, and the mask then keeps the result within the
    // core's pc width.
    d.target = ((context.pc & ~3u) + SignExtend(Bits(d.inst, 26, 16), 11) * 4) & context.state.pc_mask;
    d.imm_flags |= Dcode::kImmTarget;
    d.flags |= Dcode::kFlagLink;
    // The call leaves its return address in blink, so that register is the destination.
    Wiring::WireFixed<Slot::Destination, 0>(context, Dcode::kRegBlink);
    d.errors |= Dcode::kErrorControlTransfer;
}

// The dispatch of majors 8 to 31 (16 to 22 share one handler that takes the major).
constexpr Task kMajors[24] = {
    Tasks::group8,
    Tasks::group9,
    Major10,
    Major11,
    Major12,
    Major13,
    Major14,
    Major15,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Major23,
    Major24,
    Major25,
    Tasks::load_pcl_16,
    Major27,
    Major28,
    Major29,
    Major30,
    Major31,
};

} // namespace

void Tasks::format_16(Context& context, uint32_t major) {
    // Guards the table index below: a major under 8 would wrap around in the subtraction, and one
    // over 31 would run past the last entry.
    if (major < 8 || major > 31) {
        inst_error(context);
        return;
    }
    // These majors must leave here, since their table entries are null and calling one would
    // crash.
    if (major >= 16 && major <= 22) {
        Memory16Format(context, major);
        return;
    }
    // Entry 0 belongs to major 8, so major 26 reaches entry 18, load_pcl_16. A new handler has to
    // keep this offset.
    kMajors[major - 8](context);
}

} // namespace kestro::isa::zorn
