/*
 * Decodes the trap, system and extension instructions and turns records that may not run into
 * exception records. The tasks share the record behind `context.dcode`: they set its opcode, kind
 * and operands and note many faults as bits in `errors`. FinaliseTask has to run after them,
 * because it turns fatal bits into an instruction error, applies the user-mode check on link
 * registers and lets a plug-in claim a word that ended as an instruction error. Exception records
 * carry their ECR in `imm2`, and FinaliseTask compares that value to recognise an instruction
 * error.
 */
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;
using sys::cpu::exc::ExceptionCauseEnum;
using sys::cpu::exc::ExceptionParamEnum;
using sys::cpu::exc::ExceptionVectorEnum;

// FinaliseTask compares `imm2` with this value, so an instruction error must be built and
// recognised through the same function.
uint32_t InstructionErrorEcr(const Dcode::Context& context) {
    return context.exception.GetEcrEncoding(ExceptionVectorEnum::InstructionError,
                                            ExceptionCauseEnum::IllegalInstruction, ExceptionParamEnum::Zero);
}

// The exception record keeps what was decoded (registers, `cc`, `size`) and carries its ECR as
// the second operand.
void MakeExceptionRecord(Dcode& d, uint32_t ecr) {
    d.kind = Dcode::kKindException;
    d.opcode = OpCode::exception;
    d.imm2 = ecr;
    d.imm_flags |= Dcode::kImmSrc2;
    // `src2` points into the record itself, so a plain member-by-member copy would still point at
    // the old record's `imm2`.
    d.src2 = &d.imm2;
}

bool InUserMode(const Dcode::Context& context) {
    return context.state.U != 0;
}

// The 32-bit forms of brk and swi must have operand mode 1 and bit 15 clear.
void CheckTrapReservedBits(Dcode& d) {
    // 16-bit forms skip the test. A 32-bit word in mode 0, or in mode 1 with F set, gets the error
    // bit, and the caller still finishes the trap.
    if ((d.flags & Dcode::kFlag16Bit) == 0 && (fields::Mode(d.inst) != 1 || fields::F(d.inst) != 0)) {
        d.errors |= Dcode::kErrorReservedEncoding;
    }
}

void CheckSystemReservedBit(Dcode& d) {
    if (fields::F(d.inst) != 0) {
        d.errors |= Dcode::kErrorReservedEncoding;
    }
}

bool HasInterruptControl(const arch::conf::IsaOptions& isa) {
    return fields::IsWren11(isa) && isa.has_interrupts;
}

// The end of sleep, seti and clri: system operations that user mode may not run.
void SetKernelSystemOperation(Dcode::Context& context, OpCode::Op opcode) {
    Dcode& d = *context.dcode;
    // Opcode and kind are set before the user-mode check, because privilege_violation reads both
    // and then replaces them.
    d.opcode = opcode;
    d.kind = Dcode::kKindSystem;
    Tasks::disallow_xy_operands(context);
    // A record that is already an exception here keeps its own ECR.
    if (!d.IsException() && InUserMode(context)) {
        Tasks::cond_privilege_violation(context);
    }
}

// seti and clri are reserved encodings on cores without interrupt control.
bool RefuseWithoutInterruptControl(Dcode::Context& context) {
    if (HasInterruptControl(context.isa)) {
        return false;
    }
    // No ECR is written here: the error bit waits for FinaliseTask, and the true result tells the
    // caller to stop.
    context.dcode->opcode = OpCode::exception;
    context.dcode->errors |= Dcode::kErrorReservedEncoding;
    return true;
}

// Scans both sources and both destinations. ilink2 counts only on request, which FinaliseTask
// makes on cores other than Wren11.
bool NamesLinkRegister(const Dcode& d, bool ilink2_too) {
    const uint8_t regs[4] = {d.src1_reg, d.src2_reg, d.dst1_reg, d.dst2_reg};
    // A vector instruction's register fields name vector and predicate registers too; only its
    // core-register operands can be a link register.
    const bool vector = d.opcode == OpCode::vec_inst;
    // For other opcodes all four entries are true. For a vector instruction the second destination
    // never counts as a core register.
    const bool core[4] = {!vector || (d.src_flags & Dcode::kSrc1) != 0,
                          !vector || (d.src_flags & Dcode::kSrc2) != 0,
                          !vector || (d.dst_flags & Dcode::kDst1) != 0, !vector};
    for (unsigned i = 0; i < 4; ++i) {
        const uint8_t reg = regs[i];
        if (core[i] && (reg == Dcode::kRegIlink1 || (ilink2_too && reg == Dcode::kRegIlink2))) {
            return true;
        }
    }
    return false;
}

} // namespace

void Tasks::inst_error(Context& context) {
    Dcode& d = *context.dcode;
    MakeExceptionRecord(d, InstructionErrorEcr(context));
    d.flags &= ~Dcode::kFlagExtCoreReg;
}

void Tasks::privilege_violation(Context& context) {
    Dcode& d = *context.dcode;
    // True when bit 12 or 13 of the kind is set and bits 14 and 15 are clear: 0x1000 passes,
    // 0x5000 does not.
    const bool branch_or_jump = (d.kind & 0xF000) != 0 && (d.kind & 0xC000) == 0;
    // This has to come before MakeExceptionRecord, which overwrites the kind and opcode tested
    // here.
    if (branch_or_jump || d.opcode == OpCode::lpcc || d.opcode == OpCode::enter ||
        d.opcode == OpCode::leave) {
        d.flags |= Dcode::kFlagWasControlTransfer;
    }
    MakeExceptionRecord(d, context.exception.GetEcrEncoding(ExceptionVectorEnum::PrivilegeViolation,
                                                            ExceptionCauseEnum::PrivilegeViolation,
                                                            ExceptionParamEnum::Zero));
}

void Tasks::cond_privilege_violation(Context& context) {
    privilege_violation(context);
    // FinaliseTask reads this flag: a conditional exception keeps `ext` and is not offered to the
    // plug-ins.
    context.dcode->flags |= Dcode::kFlagConditionalException;
}

void Tasks::brk(Context& context) {
    Dcode& d = *context.dcode;
    CheckTrapReservedBits(d);
    d.opcode = OpCode::Break;
    d.kind = Dcode::kKindTrap;
}

void Tasks::swi(Context& context) {
    Dcode& d = *context.dcode;
    CheckTrapReservedBits(d);
    d.opcode = OpCode::swi;
    d.kind = Dcode::kKindTrap;
    // The record stays a trap with its ECR wired as an immediate operand; brk wires no operand.
    Wiring::WireImmediate(context, context.exception.GetEcrEncoding(ExceptionVectorEnum::SoftwareInterrupt,
                                                                    ExceptionCauseEnum::SoftwareInterrupt,
                                                                    ExceptionParamEnum::Zero));
}

void Tasks::sleep(Context& context) {
    Dcode& d = *context.dcode;
    CheckSystemReservedBit(d);
    SetKernelSystemOperation(context, OpCode::sleep);
}

void Tasks::wevt(Context& context) {
    Dcode& d = *context.dcode;
    // Without the trait the record keeps the opcode it came with. Unlike sleep, seti and clri,
    // wevt has no user-mode check.
    if (!context.isa.traits().wait_for_event) {
        d.errors |= Dcode::kErrorIllegalInstruction;
        return;
    }
    CheckSystemReservedBit(d);
    d.opcode = OpCode::wevt;
    d.kind = Dcode::kKindSystem;
    disallow_xy_operands(context);
}

void Tasks::seti(Context& context) {
    if (RefuseWithoutInterruptControl(context)) {
        return;
    }
    CheckSystemReservedBit(*context.dcode);
    SetKernelSystemOperation(context, OpCode::seti);
}

void Tasks::clri(Context& context) {
    if (RefuseWithoutInterruptControl(context)) {
        return;
    }
    Dcode& d = *context.dcode;
    CheckSystemReservedBit(d);
    // On cores with this trait, a destination field that names the long immediate with no
    // destination operand flagged is illegal.
    if (context.isa.traits().clri_needs_register && (d.dst_flags & Dcode::kDst1) == 0 &&
        d.dst1_reg == Dcode::kRegLimm) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    SetKernelSystemOperation(context, OpCode::clri);
}

void Tasks::extension_instruction(Context& context) {
    if (context.extensions == nullptr || !context.extensions->HasInstructionApis()) {
        return;
    }
    const void* plugin = nullptr;
    uint32_t answer[7] = {};
    // The record is rewritten only when a plug-in accepts the word; otherwise it stays as it was.
    if (context.extensions->DecodeByInstructionApis(context.pc, context.avail, context.dcode->inst, &plugin,
                                                    answer)) {
        ApplyPluginDecode(context, plugin, answer);
    }
}

void Tasks::ApplyPluginDecode(Context& context, const void* plugin, const uint32_t result[7]) {
    Dcode& d = *context.dcode;
    // The word is saved first because Reset starts the record over, and it is put back below.
    const uint32_t inst = d.inst;
    d.Reset();
    d.ext = plugin;
    d.opcode = OpCode::ext_inst;
    d.inst = inst;
    if (result[0] == 2) {
        d.flags |= Dcode::kFlag16Bit;
        d.size = 2;
    } else {
        d.size = 4;
    }
    // A length above eight is cut, so an answer of 12 is stored as 8.
    if (result[2] != 0) {
        d.imm_flags |= Dcode::kImmPluginLimm;
        // imm1 and imm2 hold at most eight bytes of long immediate.
        d.limm_size = result[2] > 8 ? 8 : static_cast<uint8_t>(result[2]);
    }
    d.sub_op = result[6];
    // The plug-in names one kind by a single bit; any other answer leaves the plain extension kind.
    constexpr uint32_t kPluginKinds[] = {Dcode::kKindArithmetic, Dcode::kKindLogical, Dcode::kKindMove,
                                         Dcode::kKindLoad,       Dcode::kKindStore,   Dcode::kKindJump};
    d.kind = Dcode::kKindExtension;
    for (uint32_t bit = 0; bit < sizeof(kPluginKinds) / sizeof(kPluginKinds[0]); ++bit) {
        // An answer of 8 is 1 << 3 and adds the load kind; 0 or 3 equals no single bit of the list
        // and adds nothing.
        if (result[5] == 1u << bit)
            d.kind = Dcode::kKindExtension | kPluginKinds[bit];
    }
}

namespace {

// The operands of an extension instruction by operand mode and width code (0 all 32-bit, 1
// 64-bit destination, 2 64-bit sources, 3 all 64-bit).
void WireEiaOperands(Dcode::Context& context, EiaOperandKind kind, uint32_t width) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint8_t a = fields::A(inst);
    const uint8_t b = fields::B(inst);
    const uint8_t c = fields::C(inst);
    // Width 1 makes only the destination a pair, 2 only the sources, 3 both.
    const bool wide_dst = width == 1 || width == 3;
    const bool wide_src = width >= 2;
    auto wire_b_dst = [&](bool pair) {
        pair ? Wiring::WirePair<Slot::Destination, 0>(context, b)
             : Wiring::Wire<Slot::Destination, 0>(context, b);
    };
    auto wire_b_src = [&](bool pair) {
        pair ? Wiring::WirePair<Slot::Source, 0>(context, b) : Wiring::Wire<Slot::Source, 0>(context, b);
    };
    auto wire_c = [&](bool pair) {
        pair ? Wiring::WirePair<Slot::Source, 1>(context, c) : Wiring::Wire<Slot::Source, 1>(context, c);
    };
    // In modes 2 and 3, b is both destination and first source whatever the kind; `kind` matters
    // only in the default case.
    switch (fields::Mode(inst)) {
    case 2:
        wire_b_dst(wide_dst);
        wire_b_src(wide_src);
        Wiring::WireImmediate(context, fields::S12(inst));
        break;
    case 3:
        if (fields::Bits(inst, 5, 5) != 0) {
            Wiring::WireImmediate(context, fields::U6(inst));
        } else {
            wire_c(wide_src);
        }
        wire_b_dst(wide_dst);
        wire_b_src(wide_src);
        Tasks::regs_q_32(context);
        break;
    default: {
        const bool immediate = fields::Mode(inst) == 1;
        auto wire_second = [&](bool pair) {
            immediate ? Wiring::WireImmediate(context, fields::U6(inst)) : wire_c(pair);
        };
        if (kind == kEiaDualOperand) {
            wide_dst ? Wiring::WirePair<Slot::Destination, 0>(context, a)
                     : Wiring::Wire<Slot::Destination, 0>(context, a);
            wire_b_src(wide_src);
            // The c operand of a two-operand form is a pair only when every operand is 64-bit
            // or the sources are; an immediate is never a pair.
            wire_second(wide_src);
        } else if (kind == kEiaZeroOperand) {
            // The b-field holds the operation code in this form, so it must not be wired as a
            // register.
            wire_second(wide_src);
        } else {
            wire_b_dst(wide_dst);
            wire_second(wide_src);
        }
        break;
    }
    }
    d.set_flags = fields::F(inst);
}

} // namespace

void Tasks::eia(Context& context, uint32_t group) {
    const ExtensionLookupInterface* extensions = context.extensions;
    // The group limit is tested before the shift, since shifting a 32-bit mask by 32 or more is
    // undefined. A group that is not claimed leaves the record untouched.
    if (extensions == nullptr || !extensions->HasEiaInstructions() || group >= 32 ||
        (extensions->GetEiaMajorOpcodeMask() >> group & 1) == 0) {
        return;
    }
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    EiaOperandKind kind;
    uint32_t code;
    OpCode::Op opcode;
    // The code moves to the next free field: the sub-operation for two operands, the a-field for
    // one, and the b-field once the a-field marks the zero-operand form.
    if (fields::SubOp(inst) != fields::kSubOpSingleOperand) {
        kind = kEiaDualOperand;
        code = fields::SubOp(inst);
        opcode = OpCode::eia_dop;
    } else if (fields::A(inst) == fields::kSingleOpZeroOperand) {
        kind = kEiaZeroOperand;
        code = fields::B(inst);
        opcode = OpCode::eia_zop;
    } else {
        kind = kEiaSingleOperand;
        code = fields::A(inst);
        opcode = OpCode::eia_sop;
    }
    const EiaInstruction* record =
        extensions->FindEiaInstruction(kind, ExtensionLookupInterface::MakeEiaKey(group, code));
    if (record == nullptr) {
        // The operands are wired before inst_error, so the record keeps its registers while the
        // ECR takes over `imm2` and `src2`.
        WireEiaOperands(context, kind, 0);
        inst_error(context);
        return;
    }
    d.opcode = opcode;
    d.sub_op = record->id;
    d.kind = Dcode::kKindExtension;
    // `operand_width` counts only when the record supports 64-bit operands; otherwise all operands
    // are wired as 32-bit.
    WireEiaOperands(context, kind, record->supports_64bit_operands ? record->operand_width : 0);
    if (extensions->KeepsRecords()) {
        // Bit 3 gives the mask 0x8, added to both the record and the context, so the context
        // gathers permissions beyond this one record.
        if (record->protection.HasPermissionBit()) {
            const uint32_t permission = 1u << record->protection.permission_bit;
            d.xpu_perms |= permission;
            context.inst_perms |= permission;
        }
        if (record->protection.kernel_only) {
            d.kernel_only = 1;
            context.inst_kernel_only = 1;
        }
    }
    // Clears bits 8, 9, 12 and 13 after the wiring and leaves the other bits as they were.
    d.ext_regs &= ~0x3300;
}

void Tasks::FinaliseTask(Context& context) {
    Dcode& d = *context.dcode;
    const arch::conf::IsaOptions& isa = context.isa;
    // An instruction that does not set flags must not be reported as writing any of them.
    if (d.set_flags != 1) {
        d.writes_z = d.writes_n = d.writes_c = d.writes_v = 0;
    }
    if (d.dst1_reg == Dcode::kRegPcl || d.dst2_reg == Dcode::kRegPcl) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    if (d.src1_reg == Dcode::kRegReserved || d.src2_reg == Dcode::kRegReserved ||
        d.dst1_reg == Dcode::kRegReserved || d.dst2_reg == Dcode::kRegReserved) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    if (d.dst1_reg == Dcode::kRegLpCount || d.dst2_reg == Dcode::kRegLpCount) {
        // The loop counter is refused as a destination for multi-cycle instructions on Zornv2, and
        // with `spfp` for zornext_inst sub-operations 0 to 2.
        const bool fpx = isa.spfp && d.opcode == OpCode::zornext_inst && d.sub_op <= 2;
        if ((fields::IsZornv2(isa) && d.IsMultiCycleInst(isa, context.extensions)) || fpx) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        }
    }
    // The checks above only add bits, so their order does not matter; here a fatal bit becomes the
    // instruction error.
    if ((d.errors & Dcode::kErrorFatalMask) != 0) {
        inst_error(context);
    } else if (InUserMode(context)) {
        const bool conditional = (d.flags & Dcode::kFlagConditionalException) != 0;
        // An unconditional exception and an auxiliary access skip the link register check, while a
        // conditional exception still goes through it.
        if (!(d.IsException() && !conditional) && (d.flags & Dcode::kFlagAuxAccess) == 0 &&
            NamesLinkRegister(d, !fields::IsWren11(isa))) {
            cond_privilege_violation(context);
        }
        if (!d.IsException()) {
            return;
        }
    } else if (!d.IsException()) {
        return;
    }
    const bool conditional = (d.flags & Dcode::kFlagConditionalException) != 0;
    // Only an unconditional instruction error is offered to the plug-ins; a privilege violation
    // must not be decoded away.
    if (!conditional && d.imm2 == InstructionErrorEcr(context) && context.extensions != nullptr &&
        context.extensions->HasInstructionApis() && !isa.extensions.always_check_ext_dcode) {
        extension_instruction(context);
    }
    // Tested again because a plug-in may have replaced the record. An unconditional exception also
    // drops its extension pointer.
    if (d.IsException()) {
        d.sub_op = 0;
        d.ext_regs = 0;
        if ((d.flags & Dcode::kFlagConditionalException) == 0) {
            d.ext = nullptr;
        }
    }
}

} // namespace kestro::isa::zorn
