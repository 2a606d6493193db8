/*
 * Completes the decoding of extension operations that exist only with certain core options. A task
 * checks its options, reports an instruction error when they are missing, and otherwise records
 * the opcode, kind, flag writes and, for shared opcodes, the operation number in `sub_op`. The
 * tasks expect the operands to be wired already, because several of them then change that wiring:
 * they repeat an immediate across lanes, or move, drop or add a destination. `group6` differs in
 * that it selects the operation itself from the instruction fields.
 */
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/DecodeOperations.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"

// The option-gated multiply, saturation, DSP, bit-manipulation, bitstream and floating-point
// operations of the extension majors, and the first-generation extension group.
namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;
using Isa = arch::conf::IsaOptions;
using Dsp = OpCode::ExtDspOp;

using namespace ops;

// `mpy_options` is a bit mask, so each multiplier feature is tested on its own and not as a level.
bool HasMultiplier(const Dcode::Context& context, uint32_t bit) {
    return (context.isa.mpy_options & bit) != 0;
}

// A DSP operation that passed its gate: `zornext_dsp_inst` with the operation as `sub_op`.
void SetDspOperation(Dcode& d, Dsp op, uint32_t kind, uint8_t writes) {
    // All DSP operations share this opcode, so `sub_op` alone tells them apart.
    SetOperation(d, OpCode::zornext_dsp_inst, kind, writes);
    d.sub_op = static_cast<uint32_t>(op);
}

// The packed half-word and byte operations take an immediate in every lane.
void ReplicateHalfword(Dcode& d) {
    // Only an immediate in the second source is repeated; a register operand is left alone.
    if ((d.imm_flags & Dcode::kImmSrc2) != 0) {
        // 0xABCD1234 is cut to 0x1234 and becomes 0x12341234. The mask keeps the product within 32
        // bits.
        d.imm2 = (d.imm2 & 0xFFFF) * 0x10001u;
    }
}
void ReplicateByte(Dcode& d) {
    if ((d.imm_flags & Dcode::kImmSrc2) != 0) {
        // The low byte fills all four lanes: 0x5A becomes 0x5A5A5A5A.
        d.imm2 = (d.imm2 & 0xFF) * 0x01010101u;
    }
}

// setacc writes the accumulator only, whatever its encoding names as first destination.
void DropSetaccDestination(Dcode& d) {
    // Reads `sub_op`, so it must run after `SetDspOperation`.
    if (d.sub_op == static_cast<uint32_t>(Dsp::setacc)) {
        d.dst_flags &= ~Dcode::kDst1;
        // Bit n of `xy_mask` belongs to `xy_ops[n]`. Mask bit 0x4 and entry 2 describe the first
        // destination and have to be cleared together.
        d.xy_mask &= ~0x4;
        d.xy_ops[2].reg = 0;
    }
}

// Operand modes 2 and 3 are reserved for the single-operand bit operations.
void CheckReservedMode(Dcode& d) {
    // Both reserved modes have bit 23 set, so one bit covers them. The error is added to those
    // already recorded.
    if (fields::Bits(d.inst, 23, 23) != 0) {
        d.errors |= Dcode::kErrorReservedEncoding;
    }
}

// The gated multiply-accumulate family: gate, then the shared effects.
void MultiplyAccumulate(Dcode::Context& context, bool present, Dsp op, bool halfwords) {
    Dcode& d = *context.dcode;
    // The gate comes first, so a rejected instruction keeps its immediate as it was decoded.
    if (!present) {
        Tasks::inst_error(context);
        return;
    }
    if (halfwords) {
        ReplicateHalfword(d);
    }
    SetDspOperation(d, op, Dcode::kKindMultiplyAccumulate, kZNV);
    CheckLpCountDestination(d);
}

// The arithmetic DSP family: gate, then the LP_COUNT check and, where asked, the setacc rule.
void DspArithmetic(Dcode::Context& context, bool present, Dsp op, bool setacc_rule) {
    Dcode& d = *context.dcode;
    if (!present) {
        Tasks::inst_error(context);
        return;
    }
    SetDspOperation(d, op, Dcode::kKindArithmetic, kNone);
    // Runs before the setacc rule, so the check still sees the destination that the encoding
    // names.
    CheckLpCountDestination(d);
    if (setacc_rule) {
        DropSetaccDestination(d);
    }
}

// An operation with an opcode of its own, present with its option.
void OwnOpcode(Dcode::Context& context, bool present, OpCode::Op op, uint32_t kind, uint8_t writes) {
    if (!present) {
        Tasks::inst_error(context);
        return;
    }
    SetOperation(*context.dcode, op, kind, writes);
}

// Adds the reserved-mode check to `OwnOpcode`. An instruction that already has an exception skips
// it, so a missing option is not also reported as a reserved encoding.
void BitOperation(Dcode::Context& context, bool present, OpCode::Op op, uint32_t kind) {
    OwnOpcode(context, present, op, kind, kZN);
    if (!context.dcode->IsException()) {
        CheckReservedMode(*context.dcode);
    }
}

// A floating-point unit operation: `bit15_set` is what bit 15 must be for this operation.
void FpuOperation(Dcode::Context& context, bool present, uint32_t op, bool bit15_set) {
    Dcode& d = *context.dcode;
    // Bit 15 is part of the operation's encoding here. A compare with the bit clear is rejected,
    // and so is an addition or any other non-compare with the bit set.
    if (!present || (fields::F(d.inst) != 0) != bit15_set) {
        Tasks::inst_error(context);
        return;
    }
    SetOperation(d, OpCode::zornext_fpu_inst, Dcode::kKindExtension, kNone);
    d.sub_op = op;
}

// Floating-point operation numbers with a rule of their own.
constexpr uint32_t kFsCmp = 3, kFsCmpf = 4, kFsMadd = 5, kFsMsub = 6, kFsDiv = 7, kFdCmp = 13, kFdCmpf = 14,
                   kFdMadd = 15, kFdMsub = 16, kFsSqrt = 20;

// Records the permission twice, on the decoded instruction and on the context, and adds to what
// either already holds. Without an extension interface there is nothing to ask, and both stay
// unchanged.
void AddPermission(Dcode::Context& context, uint32_t kind) {
    if (context.extensions == nullptr) {
        return;
    }
    const uint32_t permission = context.extensions->GetExtensionPermission(kind);
    context.dcode->xpu_perms |= permission;
    context.inst_perms |= permission;
}

// The counterpart of `SetDspOperation` for `group6`: the opcode is `zornext_inst` and `sub_op`
// follows the numbering of `OpCode::ExtOp`.
void SetExtOperation(Dcode& d, uint32_t sub_op) {
    SetOperation(d, OpCode::zornext_inst, Dcode::kKindExtension, kNone);
    d.sub_op = sub_op;
}

// The single-precision operations of the Wren floating-point group, by sub-operation.
void WrenFloatingPoint(Dcode::Context& context, uint32_t s) {
    Dcode& d = *context.dcode;
    const uint32_t a = fields::A(d.inst);
    // The numbers accepted here are passed on unchanged as floating-point operation numbers. The
    // option checks happen in `fpus` and `fpus_div`, so a listed number can still end as an
    // instruction error.
    switch (s) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 6:
    case 8:
        Tasks::fpus(context, s);
        break;
    case kFsDiv:
        Tasks::fpus_div(context, kFsDiv);
        break;
    case kFsCmp:
    case kFsCmpf:
        Tasks::fpus(context, s);
        // `fpus` may have rejected the instruction, and then its destination must not be rewired.
        if (d.IsException()) {
            break;
        }
        // A compare writes the flags only: its destination is discarded.
        Wiring::Wire<Slot::Destination, 0>(context, Dcode::kRegLimm);
        d.xy_ops[2].reg = 0;
        // With bit 23 clear, field A must be 0 for a compare. With bit 23 set, the field is not
        // checked.
        if (fields::Bits(d.inst, 23, 23) == 0 && a != 0) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        }
        break;
    case fields::kSubOpSingleOperand:
        // In the single-operand form, field A selects the operation, and 0, the square root, is
        // the only one defined. It needs the divide option, not the basic one.
        a == 0 ? Tasks::fpus_div(context, kFsSqrt) : Tasks::inst_error(context);
        break;
    default:
        Tasks::inst_error(context);
        break;
    }
}

} // namespace

// Accepts either the multiplier feature or a DSP option of any level. The half-word variants below
// use the same gate but also repeat an immediate in both halves.
void Tasks::mac(Context& context, OpCode::ExtDspOp op) {
    MultiplyAccumulate(context, HasMultiplier(context, Isa::kMac) || context.isa.dsp_option != 0, op, false);
}

void Tasks::mach(Context& context, OpCode::ExtDspOp op) {
    MultiplyAccumulate(context, HasMultiplier(context, Isa::kMac) || context.isa.dsp_option != 0, op, true);
}

void Tasks::macah(Context& context, OpCode::ExtDspOp op) {
    MultiplyAccumulate(context, HasMultiplier(context, Isa::kMac) || context.isa.dsp_option != 0, op, true);
}

// Same scheme as `mac`, but the multiplier bit is `kMacd`; having only `kMac` and no DSP option is
// not enough.
void Tasks::macd(Context& context, OpCode::ExtDspOp op) {
    MultiplyAccumulate(context, HasMultiplier(context, Isa::kMacd) || context.isa.dsp_option != 0, op, false);
}

void Tasks::macdh(Context& context, OpCode::ExtDspOp op) {
    MultiplyAccumulate(context, HasMultiplier(context, Isa::kMacd) || context.isa.dsp_option != 0, op, true);
}

void Tasks::qmpy(Context& context, OpCode::ExtDspOp op) {
    // The quad multiplier has no DSP alternative.
    MultiplyAccumulate(context, HasMultiplier(context, Isa::kQmpyh), op, false);
}

void Tasks::qmpyh(Context& context, OpCode::ExtDspOp op) {
    MultiplyAccumulate(context, HasMultiplier(context, Isa::kQmpyh), op, true);
}

// Records writes to all four flags, whereas `sat_znv` leaves the carry out.
void Tasks::sat_alu(Context& context, OpCode::ExtDspOp op) {
    if (!context.isa.sat) {
        inst_error(context);
        return;
    }
    SetDspOperation(*context.dcode, op, Dcode::kKindArithmetic, kZNCV);
}

void Tasks::sat_znv(Context& context, OpCode::ExtDspOp op) {
    if (!context.isa.sat) {
        inst_error(context);
        return;
    }
    SetDspOperation(*context.dcode, op, Dcode::kKindArithmetic, kZNV);
}

// Decodes as a normal operation first and then turns the first destination into the second. With
// r7 as destination, `dst2_reg` ends as 7, `dst1_reg` as 0, and `kDst1` is replaced by `kDst2`.
void Tasks::div_rem(Context& context, OpCode::ExtDspOp op) {
    Dcode& d = *context.dcode;
    if (context.isa.div_rem_option == 0) {
        inst_error(context);
        return;
    }
    SetDspOperation(d, op, Dcode::kKindArithmetic, kNone);
    // The divider delivers its result late, through the second destination; what the wiring
    // recorded for the first destination (extension-register bit, XY descriptor) moves with it.
    d.dst2_reg = d.dst1_reg;
    d.dst2 = d.dst1;
    // The flag moves only if it was set, so a discarded result stays discarded.
    if ((d.dst_flags & Dcode::kDst1) != 0) {
        d.dst_flags = (d.dst_flags & ~Dcode::kDst1) | Dcode::kDst2;
    }
    if ((d.ext_regs & 0x100) != 0) {
        d.ext_regs = (d.ext_regs & ~0x100) | 0x200;
    }
    if ((d.xy_mask & 0x4) != 0) {
        d.xy_mask = (d.xy_mask & ~0x4) | 0x8;
        // Entry 2 has to be copied before it is cleared, or the descriptor would be lost.
        d.xy_ops[3] = d.xy_ops[2];
        d.xy_ops[2] = {};
    }
    d.dst1_reg = 0;
    d.dst1 = nullptr;
    // Must follow the move, so that the check sees the destination in its final place.
    CheckLpCountDestination(d);
}

void Tasks::dsp(Context& context, OpCode::ExtDspOp op) {
    DspArithmetic(context, context.isa.dsp_option != 0, op, true);
}

// `dsp_option` is a level: 0 means no DSP, and this gate needs 2 or more.
void Tasks::dsp_v2(Context& context, OpCode::ExtDspOp op) {
    DspArithmetic(context, context.isa.dsp_option >= 2, op, false);
}

void Tasks::dsp_zop(Context& context, OpCode::ExtDspOp op) {
    Dcode& d = *context.dcode;
    if (context.isa.dsp_option == 0) {
        inst_error(context);
        return;
    }
    SetDspOperation(d, op, Dcode::kKindArithmetic, kNone);
    // The LP_COUNT check applies at level 1 only; from level 2 on these operations skip it.
    if (context.isa.dsp_option == 1) {
        CheckLpCountDestination(d);
    }
}

// The test is for equality, so a core at level 2 rejects these operations although it has more DSP
// features.
void Tasks::dsp_v1_only_zop(Context& context, OpCode::ExtDspOp op) {
    DspArithmetic(context, context.isa.dsp_option == 1, op, false);
}

void Tasks::dspb(Context& context, OpCode::ExtDspOp op) {
    // The immediate is repeated before the gate is tested. If the gate fails, the instruction is
    // an error anyway and the changed immediate has no use.
    ReplicateByte(*context.dcode);
    DspArithmetic(context, context.isa.dsp_option != 0, op, true);
}

void Tasks::dsph(Context& context, OpCode::ExtDspOp op) {
    ReplicateHalfword(*context.dcode);
    DspArithmetic(context, context.isa.dsp_option != 0, op, true);
}

void Tasks::dsph_v2(Context& context, OpCode::ExtDspOp op) {
    ReplicateHalfword(*context.dcode);
    DspArithmetic(context, context.isa.dsp_option >= 2, op, false);
}

// From level 2 the complex operations are included. Level 1 also needs `dsp_complex_option`, and
// at level 0 that option alone does not help.
void Tasks::dsp_complex(Context& context, OpCode::ExtDspOp op) {
    const Isa& isa = context.isa;
    ReplicateHalfword(*context.dcode);
    DspArithmetic(context, isa.dsp_option != 0 && (isa.dsp_option >= 2 || isa.dsp_complex_option), op, true);
}

// Needs the complex option at every level, unlike `dsp_complex`. The test for a DSP option and the
// setacc rule come from `dsp`.
void Tasks::dsp_cbfly(Context& context, OpCode::ExtDspOp op) {
    if (!context.isa.dsp_complex_option) {
        inst_error(context);
        return;
    }
    ReplicateHalfword(*context.dcode);
    dsp(context, op);
}

void Tasks::dsp_or_sat(Context& context, OpCode::ExtDspOp op) {
    DspArithmetic(context, context.isa.dsp_option != 0 || context.isa.sat, op, false);
}

void Tasks::dsp_v2_divsqrt(Context& context, OpCode::ExtDspOp op) {
    DspArithmetic(context, context.isa.dsp_divsqrt_option != 0 && context.isa.dsp_option >= 2, op, false);
}

// This and the next three tasks set an opcode of their own, so they leave `sub_op` alone. Each
// depends on a single option.
void Tasks::dsp_packa(Context& context, OpCode::Op op) {
    OwnOpcode(context, context.isa.dsp_packa, op, Dcode::kKindArithmetic, kNone);
}

void Tasks::xmac_24(Context& context, OpCode::Op op) {
    OwnOpcode(context, context.isa.xmac_24, op, Dcode::kKindArithmetic, kNone);
}

void Tasks::xmac_d16(Context& context, OpCode::Op op) {
    OwnOpcode(context, context.isa.xmac_d16, op, Dcode::kKindArithmetic, kNone);
}

void Tasks::mul32x16(Context& context, OpCode::Op op) {
    OwnOpcode(context, context.isa.mul32x16, op, Dcode::kKindArithmetic, kNone);
}

// Needs the XY option as well as its own, and may wire a second destination. That step is skipped
// after a failed gate or when the first destination is not written.
void Tasks::dmulpf(Context& context, OpCode::Op op) {
    Dcode& d = *context.dcode;
    OwnOpcode(context, context.isa.dmulpf && context.isa.xy_option, op, Dcode::kKindArithmetic, kNone);
    if (d.IsException() || (d.dst_flags & Dcode::kDst1) == 0) {
        return;
    }
    // The XY memory unit pairs the first destination with the register that receives the
    // second half of the result; r0 means the destination has no partner.
    constexpr uint32_t kPartnerMap = 0;
    // Without an XY unit the partner is 0, which ends the task with one destination.
    const uint32_t partner = context.xy != nullptr ? context.xy->MapRegisterTo(kPartnerMap, d.dst1_reg) : 0;
    if (partner == 0) {
        return;
    }
    // The range is checked before the cast to eight bits; a value such as 261 would otherwise turn
    // into register 5.
    if (partner >= 64) {
        d.errors |= Dcode::kErrorIllegalOperand;
        return;
    }
    Wiring::Wire<Slot::Destination, 1>(context, static_cast<uint8_t>(partner));
}

void Tasks::swap(Context& context, OpCode::Op op) {
    BitOperation(context, context.isa.swap_option, op, Dcode::kKindLogical);
}

// Needs two things at once: the shift option and a core that `IsZornv2` accepts. `norm_wren` is
// gated the same way with its own option.
void Tasks::shas_wren(Context& context, OpCode::Op op) {
    BitOperation(context, context.isa.shift_assist && fields::IsZornv2(context.isa), op, Dcode::kKindLogical);
}

void Tasks::norm(Context& context, OpCode::Op op) {
    BitOperation(context, context.isa.norm, op, Dcode::kKindArithmetic);
}

void Tasks::norm_wren(Context& context, OpCode::Op op) {
    BitOperation(context, context.isa.ffs_fls && fields::IsZornv2(context.isa), op, Dcode::kKindLogical);
}

void Tasks::bitstream(Context& context, uint32_t op) {
    Dcode& d = *context.dcode;
    if (!context.isa.bitstream_option) {
        inst_error(context);
        return;
    }
    SetOperation(d, OpCode::zornext_bitstream_inst, Dcode::kKindExtension, kNone);
    d.sub_op = op;
}

// The multiply-add operations, 5 and 6, need `fpu_mac_option` in addition to `fpus_option`. The
// compares, 3 and 4, are the ones that must have bit 15 set.
void Tasks::fpus(Context& context, uint32_t op) {
    const Isa& isa = context.isa;
    const bool mac = op == kFsMadd || op == kFsMsub;
    FpuOperation(context, isa.fpus_option && (!mac || isa.fpu_mac_option), op, op == kFsCmp || op == kFsCmpf);
}

void Tasks::fpus_div(Context& context, uint32_t op) {
    FpuOperation(context, context.isa.fpus_div_option, op, false);
}

// Follows the same rules as `fpus` with the double-precision numbers: 15 and 16 need the
// multiply-add option, 13 and 14 need bit 15 set.
void Tasks::fpud(Context& context, uint32_t op) {
    const Isa& isa = context.isa;
    const bool mac = op == kFdMadd || op == kFdMsub;
    FpuOperation(context, isa.fpud_option && (!mac || isa.fpu_mac_option), op, op == kFdCmp || op == kFdCmpf);
}

void Tasks::fpud_div(Context& context, uint32_t op) {
    FpuOperation(context, context.isa.fpud_div_option, op, false);
}

// Selects by the first branch that matches, so the order matters. With `dpfp`, sub-operations 8 to
// 25 are taken before the Wren encodings are considered, and with `spfp` the same holds for 0 to
// 2. A branch whose option is off falls through to the next, and whatever is left is an
// instruction error.
void Tasks::group6(Context& context) {
    Dcode& d = *context.dcode;
    const Isa& isa = context.isa;
    const uint32_t s = fields::SubOp(d.inst);
    const uint32_t a = fields::A(d.inst);
    // The first-generation extension operations keep their numbering in `OpCode::ExtOp`.
    constexpr uint32_t kFirstDpfp = 8, kLastDpfp = 25, kDpfpBase = 5;
    constexpr uint32_t kFirstUix = 32, kLastUix = 42, kUixBase = 11;
    constexpr uint32_t kRtscA = 26;
    // The offsets map onto the numbers of the `dpfp` range. Sub-operations 48 to 59 become 3 to
    // 14, the same as 8 to 19 there, and 60 and 61 become 19 and 20, the same as 24 and 25.
    constexpr uint32_t kFirstAssist = 48, kLastAssist = 59, kAssistBase = 45;
    constexpr uint32_t kFirstAssistExcl = 60, kLastAssistExcl = 61, kAssistExclBase = 41;
    if (isa.spfp && s <= 2) {
        SetExtOperation(d, s);
        AddPermission(context, kExtensionPermissionSpfp);
    } else if (isa.dpfp && s >= kFirstDpfp && s <= kLastDpfp) {
        // 8 to 25 become 3 to 20, directly after the numbers 0 to 2 of the `spfp` branch.
        SetExtOperation(d, s - kDpfpBase);
        AddPermission(context, kExtensionPermissionDpfp);
    } else if (isa.IsPlover() && s == fields::kSubOpSingleOperand && a == kRtscA && isa.rtsc) {
        SetExtOperation(d, static_cast<uint32_t>(OpCode::ExtOp::rtsc));
    } else if (isa.IsPlover() && s >= kFirstUix && s <= kLastUix && isa.uix) {
        // 32 to 42 become 21 to 31, following on from the `dpfp` numbers.
        SetExtOperation(d, s - kUixBase);
    } else if (isa.traits().wren_fpu_encodings) {
        if (isa.fpuda_option && s >= kFirstAssist && s <= kLastAssist) {
            SetExtOperation(d, s - kAssistBase);
        } else if (isa.fpuda_option && s >= kFirstAssistExcl && s <= kLastAssistExcl) {
            SetExtOperation(d, s - kAssistExclBase);
        } else if (isa.fpus_option || isa.fpus_div_option) {
            // Either option opens this path, and the exact one is tested further down. A core with
            // only the divide option thus gets division and square root, and the other operations
            // are rejected.
            WrenFloatingPoint(context, s);
        } else {
            inst_error(context);
        }
    } else {
        inst_error(context);
    }
}

} // namespace kestro::isa::zorn
