/*
 * Decodes the 32-bit general-operation group into the Dcode record held by the Context. general_32
 * hands sub-operations 0x30 to 0x37 to load_rr_32, wires the operands of the others by addressing
 * mode, then finds opcode, kind and flag mask through a table, the set-on-condition array or a
 * switch. Sub-operation 0x2F nests further: its a-field selects a single-operand operation, and
 * one a-field value passes the choice on to the b-field. Encoding problems are OR-ed into the
 * record's errors while decoding continues, so a record can hold wired operands, an opcode and
 * several error bits at once. Operations gated by a build option call inst_error instead.
 */
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/DecodeOperations.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;
using Dsp = OpCode::ExtDspOp;

using namespace ops;

// One operation of the general group: opcode, class and the flags it can write.
struct GeneralOperation {
    // Must not repeat a number that general_32 handles in its switch: the table is searched first,
    // so a row would hide the case.
    uint8_t sub_op;
    OpCode::Op opcode;
    uint32_t kind;
    // Mask handed to SetOperation as the flags the operation can write; whether this instruction
    // asked for a flag update is kept apart, in set_flags.
    uint8_t writes;
};

constexpr uint32_t kArith = Dcode::kKindArithmetic;
constexpr uint32_t kLogic = Dcode::kKindLogical;

// The operations of the general group that need nothing but their row.
constexpr GeneralOperation kGeneralOperations[] = {
    {0x01, OpCode::adc, kArith, kZNCV},  {0x03, OpCode::sbc, kArith, kZNCV},
    {0x06, OpCode::bic, kLogic, kNone},  {0x07, OpCode::Xor, kLogic, kZN},
    {0x08, OpCode::max, kArith, kZNCV},  {0x09, OpCode::min, kArith, kZNCV},
    {0x0E, OpCode::rsub, kArith, kZNCV}, {0x0F, OpCode::bset, kLogic, kNone},
    {0x10, OpCode::bclr, kLogic, kNone}, {0x12, OpCode::bxor, kLogic, kNone},
    {0x13, OpCode::bmsk, kLogic, kNone}, {0x14, OpCode::add1, kArith, kNone},
    {0x15, OpCode::add2, kArith, kNone}, {0x16, OpCode::add3, kArith, kNone},
    {0x17, OpCode::sub1, kArith, kNone}, {0x18, OpCode::sub2, kArith, kNone},
    {0x19, OpCode::sub3, kArith, kNone},
};

// The single-operand group (sub-operation 0x2F) by its a-field.
struct SingleOperation {
    uint8_t a_field;
    OpCode::Op opcode;
    uint32_t kind;
    uint8_t writes;
    // Rows with this set are rejected unless IsZornv2 holds, before any opcode is stored in the
    // record.
    bool zornv2_only;
};

// Searched by a_field, not indexed, so gaps are allowed. Value 12 has no row because
// DecodeSingleOperand sends it to the ex task.
constexpr SingleOperation kSingleOperations[] = {
    {0, OpCode::asl, kArith, kZNC, false}, {1, OpCode::asr, kArith, kZNC, false},
    {2, OpCode::lsr, kLogic, kZNC, false}, {3, OpCode::ror, kLogic, kZNC, false},
    {4, OpCode::rrc, kLogic, kZNC, false}, {5, OpCode::sexb, kLogic, kZN, false},
    {6, OpCode::sexw, kLogic, kZN, false}, {7, OpCode::extb, kLogic, kZN, false},
    {8, OpCode::extw, kLogic, kZN, false}, {9, OpCode::abs, kArith, kZNCV, false},
    {10, OpCode::Not, kLogic, kZN, false}, {11, OpCode::rlc, kLogic, kZNC, false},
    {13, OpCode::rol, kLogic, kZNC, true},
};

// Indexed by sub-operation minus kFirstSetcc, so the order is part of the encoding: 0x38 gives
// seteq, 0x3A gives setlt and 0x3F gives setgt.
constexpr OpCode::Op kSetOnCondition[8] = {OpCode::seteq, OpCode::setne, OpCode::setlt, OpCode::setge,
                                           OpCode::setlo, OpCode::seths, OpCode::setle, OpCode::setgt};

// Sub-operations with their own operand wiring.
enum SubOp : uint32_t {
    kAdd = 0x00,
    kSub = 0x02,
    kAnd = 0x04,
    kOr = 0x05,
    kMov = 0x0A,
    kTst = 0x0B,
    kCmp = 0x0C,
    kRcmp = 0x0D,
    kBtst = 0x11,
    kMpy = 0x1A,
    kMpyh = 0x1B,
    kMpyhu = 0x1C,
    kMpyu = 0x1D,
    kMpyw = 0x1E,
    kMpyuw = 0x1F,
    kJ = 0x20,
    kJD = 0x21,
    kJl = 0x22,
    kJlD = 0x23,
    kBi = 0x24,
    kBih = 0x25,
    kLdi = 0x26,
    kAex = 0x27,
    kLpcc = 0x28,
    kFlag = 0x29,
    kLr = 0x2A,
    kSr = 0x2B,
    kBmskn = 0x2C,
    kXbfu = 0x2D,
    kSingle = 0x2F,
    // The bounds of this range are inclusive and end right below kFirstSetcc; general_32 relies on
    // that when it tests only the lower bound for the set-on-condition operations.
    kFirstLoadRr = 0x30,
    kLastLoadRr = 0x37,
    kFirstSetcc = 0x38,
};

bool IsJump(uint32_t s) {
    return s >= kJ && s <= kJlD;
}
bool IsBi(uint32_t s) {
    return s == kBi || s == kBih;
}
// Selects the b,c and b,u6 wiring in modes 0 and 1, where the a-field is not wired as a
// destination. Modes 2 and 3 spell out their own lists, because aex takes the b,b wiring there and
// sr is refused in mode 3.
bool IsCompareForm(uint32_t s) {
    return s == kTst || s == kCmp || s == kRcmp || s == kBtst || s == kAex || s == kSr;
}

// The exclusive-access a-fields of the single-operand group (llock, scond, llockd, scondd).
bool IsExclusive(uint32_t a) {
    return a >= 0x10 && a <= 0x13;
}

// The base is the pc rounded down to a 4-byte boundary, and the offset counts 2-byte units. With
// pc 0x1006 and offset 5 the sum is 0x1004 + 10 = 0x100E, which is then cut to pc_mask. The
// arithmetic is unsigned, so a sign-extended negative offset wraps around and yields an address
// before the base.
uint32_t LoopTarget(const Dcode::Context& context, uint32_t offset_halfwords) {
    return ((context.pc & ~3u) + 2 * offset_halfwords) & context.state.pc_mask;
}

// The target is computed once at decode time from the current pc, so the record is tied to the
// address it was decoded at. kImmTarget marks the target field as filled.
void WireLoopTarget(Dcode::Context& context, uint32_t offset_halfwords) {
    Dcode& d = *context.dcode;
    d.target = LoopTarget(context, offset_halfwords);
    d.imm_flags |= Dcode::kImmTarget;
}

// Register b and c of an exclusive access: b receives (llock) or provides (scond) the value,
// c is the address; the 64-bit forms take b as a pair.
void WireExclusive(Dcode::Context& context, uint32_t a, bool immediate_address) {
    const uint32_t inst = context.dcode->inst;
    const uint8_t b = fields::B(inst);
    // These tests fix the meaning of the four a-fields: 0x10 loads one register, 0x11 stores one,
    // 0x12 loads a pair and 0x13 stores a pair. The kExclusive array in DecodeSingleOperand has to
    // keep the same order.
    const bool pair = a == 0x12 || a == 0x13;
    const bool is_load = a == 0x10 || a == 0x12;
    if (is_load) {
        pair ? Wiring::WirePair<Slot::Destination, 1>(context, b)
             : Wiring::Wire<Slot::Destination, 1>(context, b);
    } else {
        pair ? Wiring::WirePair<Slot::Source, 1>(context, b) : Wiring::Wire<Slot::Source, 1>(context, b);
    }
    if (immediate_address) {
        // The u6 address is placed in target and source 0 stays unwired here, whereas the register
        // form leaves target alone and wires c as source 0.
        context.dcode->target = fields::U6(inst);
    } else {
        Wiring::Wire<Slot::Source, 0>(context, fields::C(inst));
    }
}

// The second operand of the conditional mode: u6 when bit 5 is set, else register c.
void WireConditionalSecond(Dcode::Context& context) {
    // In mode 3 the same instruction bit separates the two forms for mov and lpcc as well, so all
    // three places have to agree on bit 5.
    const uint32_t inst = context.dcode->inst;
    if (fields::Bits(inst, 5, 5) != 0) {
        Wiring::WireImmediate(context, fields::U6(inst));
    } else {
        Wiring::Wire<Slot::Source, 1>(context, fields::C(inst));
    }
}

// Chooses operand wiring from mode and sub-operation alone, before the opcode is known. Mode 0
// takes register c, mode 1 an unsigned u6, mode 2 a signed s12, and the remaining mode is
// conditional with either c or u6. Combinations that don't exist get an error bit here, and the
// caller still goes on to set the opcode.
void WireGeneralOperands(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint32_t s = fields::SubOp(inst);
    const uint32_t a = fields::A(inst);
    switch (fields::Mode(inst)) {
    case 0:
        if (s == kMov || s == kLr) {
            Tasks::regs_mov_bc(context);
        } else if (IsCompareForm(s)) {
            Tasks::regs_bc_32(context);
        } else if (s == kLpcc) {
            // The loop setup takes its end address from an immediate offset, so a register form
            // has nothing to compute a target from.
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else if (s == kSingle) {
            // The exclusive test has to come before the generic single-operand wiring, which would
            // not know that b may be a source or a register pair.
            if (IsExclusive(a)) {
                WireExclusive(context, a, false);
            } else if (a == fields::kSingleOpZeroOperand) {
                // Zero-operand instructions have their b-field taken as a selector, so only c is
                // wired, as a possible operand.
                Wiring::Wire<Slot::Source, 1>(context, fields::C(inst));
            } else {
                Tasks::regs_sop_bc_32(context);
            }
        } else if (IsJump(s) || IsBi(s) || s == kLdi || s == kFlag) {
            Wiring::Wire<Slot::Source, 1>(context, fields::C(inst));
        } else {
            Tasks::regs_abc_32(context);
        }
        break;
    case 1:
        if (s == kMov || s == kLr) {
            Tasks::regs_mov_bu6(context);
        } else if (IsCompareForm(s)) {
            Tasks::regs_bu6_32(context);
        } else if (IsJump(s) || s == kLdi || s == kFlag) {
            Wiring::WireImmediate(context, fields::U6(inst));
        } else if (IsBi(s)) {
            // Indexed branches are marked reserved in the u6 mode but illegal in modes 2 and 3;
            // the two error bits are distinct, so keep them apart when merging cases.
            d.errors |= Dcode::kErrorReservedEncoding;
        } else if (s == kLpcc) {
            WireLoopTarget(context, fields::U6(inst));
        } else if (s == kSingle) {
            if (IsExclusive(a)) {
                WireExclusive(context, a, true);
            } else if (a == fields::kSingleOpZeroOperand) {
                Wiring::WireImmediate(context, fields::U6(inst));
            } else {
                Tasks::regs_sop_bu6_32(context);
            }
        } else {
            Tasks::regs_abu6_32(context);
        }
        break;
    case 2:
        if (s == kMov || s == kLr) {
            // Wired by hand rather than through a regs_ task: b is purely a destination here,
            // unlike the b,b,s12 fallback below, which serves operations such as add that also
            // read b.
            Wiring::Wire<Slot::Destination, 0>(context, fields::B(inst));
            Wiring::WireImmediate(context, fields::S12(inst));
        } else if (s == kTst || s == kCmp || s == kRcmp || s == kBtst || s == kSr) {
            Tasks::regs_bs12_32(context);
        } else if (IsJump(s) || s == kLdi) {
            d.target = fields::S12(inst);
            // The source pointer refers to the target field of this same record. If the record is
            // copied bytewise, the copy's src2 still points into the original.
            d.src2 = &d.target;
        } else if (IsBi(s) || s == kSingle) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else if (s == kLpcc) {
            WireLoopTarget(context, fields::S12(inst));
        } else if (s == kFlag) {
            Wiring::WireImmediate(context, fields::S12(inst));
        } else {
            Tasks::regs_bbs12_32(context);
        }
        break;
    default:
        if (s == kMov) {
            // mov wires its condition and operands completely in this branch, so it must not reach
            // WireConditionalSecond at the end of the mode.
            Tasks::regs_q_32(context);
            fields::Bits(inst, 5, 5) != 0 ? Tasks::regs_mov_bu6(context) : Tasks::regs_mov_bc(context);
        } else if (IsBi(s) || s == kLr || s == kSr || s == kSingle) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else if (s == kLpcc) {
            // Only the u6 form has a conditional loop setup; with bit 5 clear the instruction
            // would name a register, which is refused here as reserved.
            if (fields::Bits(inst, 5, 5) != 0) {
                WireLoopTarget(context, fields::U6(inst));
                Tasks::regs_q_32(context);
            } else {
                d.errors |= Dcode::kErrorReservedEncoding;
            }
        } else {
            if (s == kTst || s == kCmp || s == kRcmp || s == kBtst) {
                // Compares only read b, so it becomes source 0 with no destination. The b,b
                // fallback below is for operations that write their result back to b.
                Wiring::Wire<Slot::Source, 0>(context, fields::B(inst));
                Tasks::regs_q_32(context);
            } else if (IsJump(s) || s == kFlag) {
                Tasks::regs_q_32(context);
            } else if (s == kLdi) {
                // The conditional form of ldi exists only on Wren; elsewhere the error bit is set
                // and the second operand is still wired afterwards, which leaves the error in
                // place.
                if (context.isa.IsWren()) {
                    Tasks::regs_q_32(context);
                } else {
                    d.errors |= Dcode::kErrorIllegalInstruction;
                }
            } else {
                Tasks::regs_bbq_32(context);
            }
            // Shared tail for every branch above: each has dealt with the condition or b, and this
            // adds the c or u6 operand. Jumps and flag use it as their sole operand.
            WireConditionalSecond(context);
        }
        break;
    }
}

bool ModeIsRegisterOrU6(uint32_t inst) {
    return fields::Mode(inst) <= 1;
}
// The strict form that several synchronising operations require: mode 1 with the .f bit clear. A
// u6 encoding with .f set fails this test but still passes ModeIsRegisterOrU6.
bool IsPlainU6Form(uint32_t inst) {
    return fields::Mode(inst) == 1 && fields::F(inst) == 0;
}

// Builds the exception cause value for trap0 at decode time, with a zero parameter, so it can be
// carried as an ordinary immediate operand.
uint32_t TrapEcr(const Dcode::Context& context) {
    using namespace sys::cpu::exc;
    return context.exception.GetEcrEncoding(ExceptionVectorEnum::Trap, ExceptionCauseEnum::Trap,
                                            ExceptionParamEnum::Zero);
}

// The zero-operand group (single-operand a-field 0x3F) by its b-field.
void DecodeZeroOperand(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const arch::conf::IsaOptions& isa = context.isa;
    // Modes 2 and 3 already received an illegal-instruction error during wiring; this flag
    // additionally keeps some cases below from running their task for such an encoding.
    const bool mode_ok = ModeIsRegisterOrU6(inst);
    switch (fields::B(inst)) {
    case 1:
        mode_ok ? Tasks::sleep(context) : void(d.errors |= Dcode::kErrorIllegalInstruction);
        break;
    case 2:
        // The same b-field value is two instructions: trap0 on Plover, with the cause value as its
        // immediate, and swi on the other cores.
        if (isa.IsPlover()) {
            Tasks::zero_operand(context);
            d.opcode = OpCode::trap0;
            d.kind = Dcode::kKindTrap;
            Wiring::WireImmediate(context, TrapEcr(context));
        } else {
            Tasks::swi(context);
        }
        break;
    case 3:
        Tasks::zero_operand(context);
        d.opcode = OpCode::sync;
        d.kind = Dcode::kKindSystem;
        if (!IsPlainU6Form(inst)) {
            d.errors |= Dcode::kErrorReservedEncoding;
        }
        break;
    case 4:
        Tasks::zero_operand(context);
        d.opcode = OpCode::rtie;
        d.kind = Dcode::kKindJump;
        // Set on each rtie, including well-formed ones, so this bit alone does not mean that the
        // encoding is bad. lpcc in general_32 sets it in the same way.
        d.errors |= Dcode::kErrorControlTransfer;
        if (!isa.IsPlover() && !IsPlainU6Form(inst)) {
            d.errors |= Dcode::kErrorReservedEncoding;
        }
        // The U bit is read while decoding, so the resulting record depends on processor state as
        // well as on the instruction word.
        if (context.state.U != 0) {
            Tasks::cond_privilege_violation(context);
        }
        break;
    case 5:
        Tasks::brk(context);
        break;
    case 6:
        mode_ok ? Tasks::seti(context) : void(d.errors |= Dcode::kErrorIllegalInstruction);
        break;
    case 7:
        Tasks::zero_operand(context);
        // Only the register form delivers a result, into c. The u6 form is accepted without a
        // destination, and other modes are marked illegal though clri still runs.
        if (fields::Mode(inst) == 0) {
            Wiring::Wire<Slot::Destination, 0>(context, fields::C(inst));
        } else if (!mode_ok) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        }
        Tasks::clri(context);
        break;
    case 8:
        if (!mode_ok) {
            // One b-field value has three outcomes: wait on Plover, wevt on cores with the
            // wait_for_event trait, and illegal otherwise. Only the Plover branch checks the .f
            // bit here.
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else if (isa.IsPlover()) {
            d.opcode = OpCode::wait;
            d.kind = Dcode::kKindSystem;
            if (fields::F(inst) != 0) {
                d.errors |= Dcode::kErrorReservedEncoding;
            }
        } else if (isa.traits().wait_for_event) {
            Tasks::wevt(context);
        } else {
            d.errors |= Dcode::kErrorIllegalInstruction;
        }
        break;
    case 9:
        // Needs both the synchronisation trait and the atomic option; having just one of them
        // makes the instruction illegal.
        if (isa.traits().heron_synchronisation && isa.atomic_option) {
            d.opcode = OpCode::wlfc;
            d.kind = Dcode::kKindSystem;
            if (fields::F(inst) != 0) {
                d.errors |= Dcode::kErrorReservedEncoding;
            }
        } else {
            d.errors |= Dcode::kErrorIllegalInstruction;
        }
        break;
    case 10:
    case 11: {
        const bool dmb = fields::B(inst) == 11;
        if (!isa.traits().heron_synchronisation) {
            d.errors |= Dcode::kErrorIllegalInstruction;
            // Leaves the switch before an opcode is stored, so without the trait neither dmb nor
            // dsync is recorded.
            break;
        }
        d.opcode = dmb ? OpCode::dmb : OpCode::dsync;
        d.kind = Dcode::kKindSystem;
        // The two barriers report a wrong form differently. In mode 0, dmb is illegal while dsync
        // is reserved; in mode 1 with .f set, both are reserved.
        if (dmb && fields::Mode(inst) != 1) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else if (!IsPlainU6Form(inst)) {
            d.errors |= Dcode::kErrorReservedEncoding;
        }
        break;
    }
    default:
        Tasks::zero_operand(context);
        d.errors |= Dcode::kErrorIllegalInstruction;
        break;
    }
}

void DecodeSingleOperand(Dcode::Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint32_t a = fields::A(inst);
    const bool register_or_u6 = ModeIsRegisterOrU6(inst);
    // The error is recorded without returning, so the lookup below still stores the opcode of the
    // rejected form.
    if (!register_or_u6 && ((a >= 3 && a <= 8) || (a >= 11 && a <= 13))) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    for (const SingleOperation& row : kSingleOperations) {
        if (row.a_field == a) {
            if (row.zornv2_only && !fields::IsZornv2(context.isa)) {
                d.errors |= Dcode::kErrorIllegalInstruction;
                return;
            }
            SetOperation(d, row.opcode, row.kind, row.writes);
            return;
        }
    }
    if (a == 12) {
        Tasks::ex(context);
    } else if (IsExclusive(a)) {
        if (!register_or_u6) {
            d.errors |= Dcode::kErrorIllegalInstruction;
            return;
        }
        // Indexed by a minus 0x10, which IsExclusive keeps within 0 to 3. For example a = 0x12
        // selects llockd, matching the pair load wired by WireExclusive.
        static constexpr void (*kExclusive[4])(Dcode::Context&) = {Tasks::llock, Tasks::scond, Tasks::llockd,
                                                                   Tasks::scondd};
        kExclusive[a - 0x10](context);
    } else if (a == fields::kSingleOpZeroOperand) {
        DecodeZeroOperand(context);
    } else {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
}

} // namespace

// GeneralForm gets the record together with the plain and the _f opcode, so set_flags should
// already hold the .f bit when this is called; general_32 stores it first. The same goes for And
// and Or.
void Tasks::sub(Context& context) {
    Dcode& d = *context.dcode;
    SetOperation(d, GeneralForm(d, OpCode::sub, OpCode::sub_f), Dcode::kKindArithmetic, kZNCV);
}

void Tasks::And(Context& context) {
    Dcode& d = *context.dcode;
    SetOperation(d, GeneralForm(d, OpCode::And, OpCode::and_f), Dcode::kKindLogical, kZN);
}

void Tasks::Or(Context& context) {
    Dcode& d = *context.dcode;
    SetOperation(d, GeneralForm(d, OpCode::Or, OpCode::or_f), Dcode::kKindLogical, kZN);
}

void Tasks::tst(Context& context) {
    Dcode& d = *context.dcode;
    SetOperation(d, OpCode::tst, Dcode::kKindLogical, kZN);
    // Forced to 1 because tst exists only for its flags. A 32-bit encoding with .f clear is still
    // decoded as a flag-setting tst but carries the reserved error; 16-bit encodings have no such
    // bit to check and skip the test.
    d.set_flags = 1;
    if ((d.flags & Dcode::kFlag16Bit) == 0 && fields::F(d.inst) == 0) {
        d.errors |= Dcode::kErrorReservedEncoding;
    }
}

// Available when either the kMpy32 option bit or a nonzero dsp_option is configured. All these
// multiplies share one opcode, and sub_op tells them apart, so both fields must be set together.
// The destination check comes last, after the operation has been stored.
void Tasks::mpy32(Context& context, OpCode::ExtDspOp op) {
    Dcode& d = *context.dcode;
    if ((context.isa.mpy_options & arch::conf::IsaOptions::kMpy32) == 0 && context.isa.dsp_option == 0) {
        inst_error(context);
        return;
    }
    SetOperation(d, OpCode::zornext_dsp_inst, Dcode::kKindMultiply32, kZN | kV);
    d.sub_op = static_cast<uint32_t>(op);
    CheckLpCountDestination(d);
}

// Same scheme as mpy32 but gated by kMpy16, so a build may have one width without the other. The
// kind also differs, which keeps the two multiply widths distinguishable.
void Tasks::mpy16(Context& context, OpCode::ExtDspOp op) {
    Dcode& d = *context.dcode;
    if ((context.isa.mpy_options & arch::conf::IsaOptions::kMpy16) == 0 && context.isa.dsp_option == 0) {
        inst_error(context);
        return;
    }
    SetOperation(d, OpCode::zornext_dsp_inst, Dcode::kKindMultiply16, kZN | kV);
    d.sub_op = static_cast<uint32_t>(op);
    CheckLpCountDestination(d);
}

// Adds a core restriction on top of the option check in mpy16; both must pass.
void Tasks::mpy16_wren11(Context& context, OpCode::ExtDspOp op) {
    if (!fields::IsWren11(context.isa)) {
        inst_error(context);
        return;
    }
    mpy16(context, op);
}

void Tasks::mul64(Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t mpy = context.isa.mpy_options;
    // The DSP variant is tested first, so it wins when both option bits are set. Neither variant
    // writes flags.
    if ((mpy & arch::conf::IsaOptions::kMult32Dsp) != 0) {
        SetOperation(d, OpCode::mul64_dsp, Dcode::kKindMultiplyAccumulate, kNone);
    } else if ((mpy & arch::conf::IsaOptions::kMult32) != 0) {
        SetOperation(d, OpCode::mul64, Dcode::kKindMultiplyAccumulate, kNone);
    } else {
        inst_error(context);
    }
}

// Requires the barrel shifter option. The single-bit asl, asr, lsr and ror rows of the
// single-operand table go through no such check.
void Tasks::shift(Context& context, OpCode::Op op) {
    if (!context.isa.barrel_shifter) {
        inst_error(context);
        return;
    }
    SetOperation(*context.dcode, op, Dcode::kKindLogical, kZNC);
}

void Tasks::setcc(Context& context, OpCode::Op op) {
    // Both conditions are needed: a nonzero code density option and a Zornv2 core.
    if (context.isa.code_density_option == 0 || !fields::IsZornv2(context.isa)) {
        inst_error(context);
        return;
    }
    SetOperation(*context.dcode, op, Dcode::kKindLogical, kZNCV);
}

void Tasks::general_32(Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint32_t s = fields::SubOp(inst);
    const arch::conf::IsaOptions& isa = context.isa;
    // Leaves before any wiring or flag setup, so load_rr_32 receives a record that this function
    // has not modified.
    if (s >= kFirstLoadRr && s <= kLastLoadRr) {
        load_rr_32(context);
        return;
    }
    WireGeneralOperands(context);
    // Every operation of the group takes .f from bit 15 unless it always sets flags.
    d.set_flags = fields::F(inst);
    for (const GeneralOperation& row : kGeneralOperations) {
        if (row.sub_op == s) {
            SetOperation(d, row.opcode, row.kind, row.writes);
            return;
        }
    }
    // Loads have already returned, so whatever is left at or above 0x38 is a set-on-condition
    // operation. The array has eight entries, so the index relies on SubOp never exceeding 0x3F.
    if (s >= kFirstSetcc) {
        setcc(context, kSetOnCondition[s - kFirstSetcc]);
        return;
    }
    switch (s) {
    case kAdd:
        SetOperation(d, GeneralForm(d, OpCode::add, OpCode::add_f), Dcode::kKindArithmetic, kZNCV);
        break;
    case kSub:
        sub(context);
        break;
    case kAnd:
        And(context);
        break;
    case kOr:
        Or(context);
        break;
    case kMov:
        // The canonical no-operation word is mov 0,0 with flags from a long-immediate form.
        if (inst == 0x264A7000) {
            // Replaces the mov decoding for this exact word; the break skips the source and flag
            // setup that an ordinary mov needs.
            zero_operand(context);
            d.opcode = OpCode::nop;
            d.kind = Dcode::kKindSystem;
            break;
        }
        // A move reads a single operand, so the first-source bit is dropped. This has to follow
        // WireGeneralOperands, which runs the wiring tasks.
        d.src_flags &= ~Dcode::kSrc1;
        SetOperation(d, GeneralForm(d, OpCode::mov, OpCode::mov_f), Dcode::kKindMove, kZN);
        break;
    case kTst:
        tst(context);
        break;
    case kCmp:
    case kRcmp:
        SetOperation(d, s == kCmp ? OpCode::cmp : OpCode::rcmp, Dcode::kKindLogical, kZNCV);
        // Stored after the general .f assignment above, so compares update flags even with .f
        // clear. Unlike tst and btst, they raise no error for that encoding.
        d.set_flags = 1;
        break;
    case kBtst:
        SetOperation(d, OpCode::btst, Dcode::kKindLogical, kZN);
        if (fields::F(inst) == 0) {
            d.errors |= Dcode::kErrorReservedEncoding;
        }
        d.set_flags = 1;
        break;
    case kMpy:
        mpy32(context, Dsp::mpy);
        break;
    case kMpyh:
        mpy32(context, Dsp::mpyh);
        break;
    case kMpyhu:
        mpy32(context, Dsp::mpyhu);
        break;
    case kMpyu:
        mpy32(context, Dsp::mpyu);
        break;
    case kMpyw:
        mpy16(context, Dsp::mpyw);
        break;
    case kMpyuw:
        mpy16(context, Dsp::mpyuw);
        break;
    // Plain and D forms share one task and the sub-operation is not passed along, so jcc can tell
    // them apart only through the context. The linking pair below works the same way.
    case kJ:
    case kJD:
        jcc(context);
        break;
    case kJl:
    case kJlD:
        jlcc(context);
        break;
    case kBi:
    case kBih:
        bi(context);
        break;
    case kLdi:
        ldi(context);
        break;
    case kAex:
        aex(context);
        break;
    case kLpcc:
        // Only opcode and kind are missing here: the target was filled during wiring, and the
        // register form already carries its error from there.
        d.opcode = OpCode::lpcc;
        d.kind = Dcode::kKindMove;
        d.errors |= Dcode::kErrorControlTransfer;
        break;
    case kFlag:
        d.opcode = OpCode::flag;
        d.kind = Dcode::kKindFlag;
        // The .f bit is meaningful for flag only on Zornv2 cores; on others a set bit is a
        // reserved encoding.
        if (fields::IsZornv2(isa)) {
            d.set_flags = fields::F(inst);
            disallow_xy_operands(context);
        } else if (fields::F(inst) != 0) {
            d.errors |= Dcode::kErrorReservedEncoding;
        }
        break;
    case kLr:
    case kSr:
        d.opcode = s == kLr ? OpCode::lr : OpCode::sr;
        d.kind = Dcode::kKindMove;
        d.flags |= Dcode::kFlagAuxAccess;
        // Wiring has already marked mode 3 as illegal for both operations, so such a word ends up
        // with both error bits.
        if (fields::Mode(inst) == 3) {
            d.errors |= Dcode::kErrorReservedEncoding;
        }
        break;
    case kBmskn:
        // The operands are wired by now, so on older cores the record keeps them but gets no bmskn
        // opcode.
        if (!fields::IsZornv2(isa)) {
            d.errors |= Dcode::kErrorIllegalInstruction;
            break;
        }
        SetOperation(d, OpCode::bmskn, Dcode::kKindLogical, kNone);
        break;
    case kXbfu:
        // Either shift option (shift assist or barrel shifter) provides xbfu on Heron.
        if (!isa.IsHeron() || !(isa.shift_assist || isa.barrel_shifter)) {
            d.errors |= Dcode::kErrorIllegalInstruction;
            break;
        }
        SetOperation(d, OpCode::xbfu, Dcode::kKindLogical, kNone);
        break;
    case kSingle:
        DecodeSingleOperand(context);
        break;
    default:
        // Reached by sub-operation 0x2E, which has no table row and no case; it was wired as a
        // three-operand form before being marked illegal.
        d.errors |= Dcode::kErrorIllegalInstruction;
        break;
    }
}

} // namespace kestro::isa::zorn
