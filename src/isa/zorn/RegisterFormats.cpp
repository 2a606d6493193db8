/*
 * Connects the operand fields of an instruction to the source and destination slots of its Dcode.
 * Each row of the format list becomes a task that passes a constant RegisterFormat to ApplyFormat,
 * which wires the four slots through WireOperand and then handles the condition and the F bit. The
 * remaining tasks choose a format by the mode field, decode the condition, reset the operands or
 * refuse certain registers. The refusing tasks read the register numbers and flags that wiring
 * leaves behind, so they have to run after it.
 */
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"

namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;

// One row of the format list. A slot given as kNone is left as it was, so a caller can wire that
// slot itself.
struct RegisterFormat {
    Tasks::Operand dst1;
    Tasks::Operand dst2;
    Tasks::Operand src1;
    Tasks::Operand src2;
    bool condition;
    bool set_flags;
};

// Has to name the same operands as the switch in ImmediateValue. One missing here would fall
// through to RegisterField and be wired as register 0.
bool IsImmediate(Tasks::Operand operand) {
    return operand == Tasks::kU6 || operand == Tasks::kS12 || operand == Tasks::kU3 ||
           operand == Tasks::kU7 || operand == Tasks::kS3;
}

uint32_t ImmediateValue(Tasks::Operand operand, uint32_t inst) {
    switch (operand) {
    case Tasks::kU6:
        return fields::U6(inst);
    case Tasks::kS12:
        return fields::S12(inst);
    case Tasks::kU3:
        return fields::U3(inst);
    case Tasks::kU7:
        return fields::U7(inst);
    case Tasks::kS3:
        return fields::S3(inst);
    default:
        return 0;
    }
}

// The h field of a 16-bit second-generation format as a destination: 30 discards the result.
void WireHDestination(Dcode::Context& context, uint8_t h) {
    // The discard case clears kDst1 but still points dst1 at a register slot, so later checks that
    // test the flag pass over it. For an unwritable register the number and flag are set, yet dst1
    // keeps its earlier pointer.
    Dcode& d = *context.dcode;
    if (h == Dcode::kRegIlink2) {
        d.dst1_reg = Dcode::kRegLimm;
        d.dst_flags &= ~Dcode::kDst1;
        d.dst1 = &context.state.R[Dcode::kRegLimm];
        return;
    }
    d.dst1_reg = h;
    d.dst_flags |= Dcode::kDst1;
    if ((context.regs.writable >> h & 1) == 0) {
        d.errors |= Dcode::kErrorIllegalOperand;
        return;
    }
    d.dst1 = &context.state.R[h];
}

// The h field as the first source: 30 is the long immediate.
void WireHSource(Dcode::Context& context, uint8_t h) {
    Dcode& d = *context.dcode;
    d.src1_reg = h;
    if (h == Dcode::kRegIlink2) {
        d.src_flags &= ~Dcode::kSrc1;
        // The pointer goes to the imm1 field itself, so the operand reads whatever imm1 holds at
        // the time of use.
        d.src1 = &d.imm1;
        d.limm_size = 4;
        d.imm_flags |= Dcode::kImmLimm;
        return;
    }
    d.src_flags |= Dcode::kSrc1;
    if ((context.regs.readable >> h & 1) == 0) {
        d.errors |= Dcode::kErrorIllegalOperand;
        return;
    }
    d.src1 = &context.state.R[h];
}

// The default 0 is also a real register number, so kNone, kH16 and the immediates must be sorted
// out before the call, as WireOperand does.
uint8_t RegisterField(Tasks::Operand operand, uint32_t inst) {
    switch (operand) {
    case Tasks::kA:
    case Tasks::kAPair:
    case Tasks::kAPairXy:
        return fields::A(inst);
    case Tasks::kB:
    case Tasks::kBPair:
    case Tasks::kBPairXy:
        return fields::B(inst);
    case Tasks::kC:
    case Tasks::kCPair:
        return fields::C(inst);
    case Tasks::kB16:
        return fields::B16(inst);
    case Tasks::kC16:
        return fields::C16(inst);
    default:
        return 0;
    }
}

// The two Xy pair operands are absent on purpose: WireOperand decides between pair and single
// register for them by core options and register number.
bool IsPair(Tasks::Operand operand) {
    return operand == Tasks::kAPair || operand == Tasks::kBPair || operand == Tasks::kCPair;
}

// The slot is fixed at compile time, the operand kind is tested at run time. For kH16 the core
// generation decides first, since the h field is extracted differently; on second-generation cores
// each slot then has its own treatment of the special value 30.
template <Slot kind, unsigned index> void WireOperand(Dcode::Context& context, Tasks::Operand operand) {
    const uint32_t inst = context.dcode->inst;
    if (operand == Tasks::kNone) {
        return;
    }
    if (operand == Tasks::kH16) {
        const bool zornv2 = fields::IsZornv2(context.isa);
        if (!zornv2) {
            Wiring::Wire<kind, index>(context, fields::H16Gen1(inst));
        } else if constexpr (kind == Slot::Destination) {
            WireHDestination(context, fields::H16Zornv2(inst));
        } else if constexpr (index == 0) {
            WireHSource(context, fields::H16Zornv2(inst));
        } else {
            Wiring::WireH(context, fields::H16Zornv2(inst));
        }
        return;
    }
    if (IsImmediate(operand)) {
        // No slot is passed on, so the place of an immediate does not depend on which slot of the
        // format named it.
        Wiring::WireImmediate(context, ImmediateValue(operand, inst));
        return;
    }
    const uint8_t reg = RegisterField(operand, inst);
    if (operand == Tasks::kAPairXy || operand == Tasks::kBPairXy) {
        // With XY memory on these cores r32..r55 name single XY operands, not pairs.
        if (context.isa.xy_option && fields::IsWren11(context.isa) && fields::IsXyRegister(reg)) {
            Wiring::Wire<kind, index>(context, reg);
        } else {
            Wiring::WirePair<kind, index>(context, reg);
        }
    } else if (IsPair(operand)) {
        Wiring::WirePair<kind, index>(context, reg);
    } else {
        Wiring::Wire<kind, index>(context, reg);
    }
}

void ApplyFormat(Dcode::Context& context, const RegisterFormat& format) {
    WireOperand<Slot::Destination, 0>(context, format.dst1);
    WireOperand<Slot::Destination, 1>(context, format.dst2);
    WireOperand<Slot::Source, 0>(context, format.src1);
    WireOperand<Slot::Source, 1>(context, format.src2);
    if (format.condition) {
        Tasks::regs_q_32(context);
    }
    // When the format has no F bit, set_flags keeps the value it had before.
    if (format.set_flags) {
        context.dcode->set_flags = fields::F(context.dcode->inst);
    }
}

} // namespace

#define KESTRO_REG_FORMAT(task, dst1, dst2, src1, src2, condition, f)                                        \
    void Tasks::task(Context& context) {                                                                     \
        static constexpr RegisterFormat kFormat = {dst1, dst2, src1, src2, condition != 0, f != 0};          \
        ApplyFormat(context, kFormat);                                                                       \
    }
#include "isa/zorn/RegisterFormats.inc"
#undef KESTRO_REG_FORMAT

// Codes below 16 need no check. Higher ones are offered to the extensions first, so an extension
// record takes precedence over a built-in condition with the same number. A code that neither side
// accepts is an illegal operand.
void Tasks::regs_q_32(Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t q = fields::Q(d.inst);
    d.cc = q;
    if (q < 16) {
        return;
    }
    const ExtensionLookupInterface* extensions = context.extensions;
    if (extensions != nullptr && extensions->HasExtensionConditions()) {
        if (const EiaCondition* record = extensions->GetExtensionCondition(q)) {
            d.ext = record;
            if (extensions->KeepsRecords()) {
                // The shift is only meaningful once a permission bit is known to exist; bit 3
                // gives the mask 8. The requirement is noted both on the instruction and in the
                // context.
                if (record->protection.HasPermissionBit()) {
                    const uint32_t permission = 1u << record->protection.permission_bit;
                    d.xpu_perms |= permission;
                    context.cond_perms |= permission;
                }
                if (record->protection.kernel_only) {
                    d.kernel_only = 1;
                    context.cond_kernel_only = 1;
                }
            }
            return;
        }
    }
    // The built-in extended conditions of the multiply and saturation options.
    const uint32_t k = q - 16;
    // Bits 2, 3 and 8 to 13 are set, which means codes 18, 19 and 24 to 29. Code 18 gives k = 2
    // and needs a multiply option; code 20 gives k = 4, matches neither branch and is refused.
    constexpr uint32_t kMultiplyConditions = 0x3F0C;
    bool valid = false;
    if (k < 14 && (kMultiplyConditions >> k & 1) != 0) {
        valid = context.isa.xmac_24 ||
                (!fields::IsZornv2(context.isa) && (context.isa.xmac_d16 || context.isa.mul32x16));
    } else if (k < 2) {
        valid = context.isa.sat;
    }
    if (!valid) {
        d.errors |= Dcode::kErrorIllegalOperand;
    }
}

// The single-operand sub-opcode matters in modes 0 and 1 only.
void Tasks::ext32_operands(Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const bool single_operand = fields::SubOp(inst) == fields::kSubOpSingleOperand;
    switch (fields::Mode(inst)) {
    case 0:
        single_operand ? regs_sop_bc_32(context) : regs_abc_32(context);
        break;
    case 1:
        single_operand ? regs_sop_bu6_32(context) : regs_abu6_32(context);
        break;
    case 2:
        regs_bbs12_32(context);
        break;
    default:
        // In the remaining mode, bit 5 tells whether the second source is a u6 value or the c
        // register. It is wired here, before the shared conditional format runs.
        if (fields::Bits(inst, 5, 5) != 0) {
            Wiring::WireImmediate(context, fields::U6(inst));
        } else {
            Wiring::Wire<Slot::Source, 1>(context, fields::C(inst));
        }
        regs_bbq_32(context);
        break;
    }
}

// Each number counts only if its flag is set, so a slot that holds no core register cannot cause a
// refusal.
void Tasks::disallow_xy_operands(Context& context) {
    const Dcode& d = *context.dcode;
    if (!fields::RefusesXyOperands(context.isa)) {
        return;
    }
    const bool hit = ((d.src_flags & Dcode::kSrc1) && fields::IsXyRegister(d.src1_reg)) ||
                     ((d.src_flags & Dcode::kSrc2) && fields::IsXyRegister(d.src2_reg)) ||
                     ((d.dst_flags & Dcode::kDst1) && fields::IsXyRegister(d.dst1_reg)) ||
                     ((d.dst_flags & Dcode::kDst2) && fields::IsXyRegister(d.dst2_reg));
    if (hit) {
        inst_error(context);
    }
}

// Narrower form for callers that need just the first source checked, such as the base register of
// a load or store.
template <> void Tasks::disallow_xy<Slot::Source, 0>(Context& context) {
    const Dcode& d = *context.dcode;
    if (fields::RefusesXyOperands(context.isa) && (d.src_flags & Dcode::kSrc1) &&
        fields::IsXyRegister(d.src1_reg)) {
        inst_error(context);
    }
}

// Compares the numbers without looking at dst_flags, so an unused slot must not hold a link
// register number; zero_operand leaves 0 there.
void Tasks::disallow_link_reg_dst(Context& context) {
    Dcode& d = *context.dcode;
    auto is_link = [](uint8_t reg) { return reg == Dcode::kRegIlink1 || reg == Dcode::kRegIlink2; };
    if (is_link(d.dst1_reg) || is_link(d.dst2_reg)) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
}

// LP_COUNT is let through as the first destination but not as the second. A discarded result has
// its flag clear and is not tested.
void Tasks::disallow_upper32_dst(Context& context) {
    Dcode& d = *context.dcode;
    if (((d.dst_flags & Dcode::kDst1) && d.dst1_reg >= 32 && d.dst1_reg != Dcode::kRegLpCount) ||
        ((d.dst_flags & Dcode::kDst2) && d.dst2_reg >= 32)) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
}

// Also wipes the errors collected so far, so it has to come before any wiring or check whose
// outcome should count. Of imm_flags, just the long-immediate bit is cleared.
void Tasks::zero_operand(Context& context) {
    Dcode& d = *context.dcode;
    d.src1 = d.src2 = d.dst1 = d.dst2 = nullptr;
    d.ext_regs = 0;
    d.src1_reg = d.src2_reg = d.dst1_reg = d.dst2_reg = 0;
    d.src_flags = 0;
    d.dst_flags = 0;
    d.elem_sizes = 0xAA;
    d.errors = 0;
    d.imm_flags &= ~Dcode::kImmLimm;
}

} // namespace kestro::isa::zorn
