#include "DirectUnitDescription.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <set>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ipt/IPTManager.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "translate/Compiler.h"
#include "translate/TranslationCache.h"
#include "translate/TranslationContext.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

// The highest register whose operations have a direct form: the core registers without a
// role that the interpreter treats specially.
constexpr uint32_t kLastPlainRegister = Dcode::kRegBlink;
constexpr uint8_t kLastBaseCondition = 15;

bool Plain(const TranslationContext& ctx) {
    const ipt::IPTManager* ipts = ctx.core().GetIptManager();
    return !ctx.IsTracingEnabled() && !ctx.IsFastDebugModeEnabled() && !ctx.IsMetronEnabled() &&
           !ctx.IsMemoryModelEnabled() && !ctx.IsProfilingEnabled() && !ctx.IsPcFreqRecordingEnabled() &&
           !ctx.IsCallFreqRecordingEnabled() && !ctx.IsCallGraphRecordingEnabled() &&
           !ctx.IsLimmFreqRecordingEnabled() && !ctx.IsDelaySlotKilledRecordingEnabled() &&
           !ctx.IsKilledPredicatedRecordingEnabled() && !ctx.IsInstructionHistoryRecordingEnabled() &&
           !ctx.GetIsaOptions().xy_option && !ctx.IsAnyMemoryModelledExternally() &&
           (ipts == nullptr || ipts->active_kinds() == 0) && !ctx.core().HasInstructionCountTimer() &&
           !ctx.core().IsEveryInstructionWatched();
}

// The operands as the C path wires them: an immediate, a register, the PC as the word-aligned
// PCL, or zero for an operand the instruction does not have. False for an operand without a
// direct form.
bool First(const Dcode& d, uint32_t pc, DirectOperand* out) {
    if (d.src1 == &d.imm1) {
        *out = {d.imm1, true};
        return true;
    }
    if ((d.src_flags & Dcode::kSrc1) == 0) {
        *out = {0, true};
        return true;
    }
    if (d.src1_reg == Dcode::kRegPcl) {
        *out = {pc & ~3u, true};
        return true;
    }
    *out = {d.src1_reg, false};
    return d.src1_reg <= kLastPlainRegister;
}

bool Second(const Dcode& d, uint32_t pc, DirectOperand* out) {
    if (d.src2 == &d.imm1) {
        *out = {d.imm1, true};
        return true;
    }
    if (d.src2 == &d.imm2 || ((d.imm_flags & Dcode::kImmTarget) != 0 && d.src2 == &d.target)) {
        *out = {*d.src2, true};
        return true;
    }
    if ((d.src_flags & Dcode::kSrc2) == 0) {
        *out = {0, true};
        return true;
    }
    if (d.src2_reg == Dcode::kRegPcl) {
        *out = {pc & ~3u, true};
        return true;
    }
    *out = {d.src2_reg, false};
    return d.src2_reg <= kLastPlainRegister;
}

// The flags the set-flags form of `d` writes; false where its flags have no direct form.
bool Flags(const Dcode& d, DirectOperation::Kind kind, uint8_t* out) {
    *out = 0;
    if (kind == DirectOperation::kTest) {
        *out = DirectOperation::kZ | DirectOperation::kN;
        return true;
    }
    if (d.set_flags == 0) {
        return true;
    }
    const bool arithmetic = kind == DirectOperation::kAdd || kind == DirectOperation::kSub;
    const bool logic = kind == DirectOperation::kMove || kind == DirectOperation::kAnd ||
                       kind == DirectOperation::kOr || kind == DirectOperation::kXor;
    if (!arithmetic && !logic) {
        return false;
    }
    if (kind == DirectOperation::kMove) {
        // mov's flag lines are always Z and N of the value.
        *out = DirectOperation::kZ | DirectOperation::kN;
        return true;
    }
    if (!arithmetic && (d.writes_c != 0 || d.writes_v != 0)) {
        return false;
    }
    *out = (d.writes_z != 0 ? DirectOperation::kZ : 0) | (d.writes_n != 0 ? DirectOperation::kN : 0) |
           (d.writes_c != 0 ? DirectOperation::kC : 0) | (d.writes_v != 0 ? DirectOperation::kV : 0);
    return true;
}

// The opcodes whose C form runs under the instruction's condition code; the others ignore it.
bool Predicated(uint8_t opcode) {
    switch (opcode) {
    case OpCode::mov_f:
    case OpCode::add_f:
    case OpCode::sub_f:
    case OpCode::and_f:
    case OpCode::or_f:
    case OpCode::Xor:
    case OpCode::cmp:
    case OpCode::tst:
    case OpCode::rsub:
    case OpCode::bic:
    case OpCode::max:
    case OpCode::min:
    case OpCode::bset:
    case OpCode::bclr:
    case OpCode::bxor:
    case OpCode::bmsk:
    case OpCode::add1:
    case OpCode::add2:
    case OpCode::add3:
    case OpCode::sub1:
    case OpCode::sub2:
    case OpCode::sub3:
    case OpCode::asl:
    case OpCode::asr:
    case OpCode::lsr:
    case OpCode::aslm:
    case OpCode::lsrm:
    case OpCode::asrm:
    case OpCode::seteq:
    case OpCode::setne:
    case OpCode::setlt:
    case OpCode::setge:
    case OpCode::setlo:
    case OpCode::seths:
    case OpCode::setle:
    case OpCode::setgt:
        return true;
    default:
        return false;
    }
}

// The comparison a set-on-condition opcode writes, as the code of the same relation; 0 for
// another opcode.
uint8_t SetCondition(uint8_t opcode) {
    switch (opcode) {
    case OpCode::seteq:
        return 1;
    case OpCode::setne:
        return 2;
    case OpCode::setlo:
        return 5;
    case OpCode::seths:
        return 6;
    case OpCode::setgt:
        return 9;
    case OpCode::setge:
        return 10;
    case OpCode::setlt:
        return 11;
    case OpCode::setle:
        return 12;
    default:
        return 0;
    }
}

// The operation of a plain instruction; false when it has no direct form.
bool Operation(const Dcode& d, uint32_t pc, DirectOperation* out) {
    if ((d.cc != 0 && (d.cc > kLastBaseCondition || !Predicated(d.opcode))) ||
        (d.flags & Dcode::kFlagExtCoreReg) != 0 || d.ext_regs != 0 || d.xpu_perms != 0 ||
        d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    switch (d.opcode) {
    case OpCode::mov:
    case OpCode::mov_f:
        out->kind = DirectOperation::kMove;
        break;
    case OpCode::add:
    case OpCode::add_f:
        out->kind = DirectOperation::kAdd;
        break;
    case OpCode::sub:
    case OpCode::sub_f:
        out->kind = DirectOperation::kSub;
        break;
    case OpCode::And:
    case OpCode::and_f:
        out->kind = DirectOperation::kAnd;
        break;
    case OpCode::Or:
    case OpCode::or_f:
        out->kind = DirectOperation::kOr;
        break;
    case OpCode::Xor:
        out->kind = DirectOperation::kXor;
        break;
    case OpCode::tst:
        out->kind = DirectOperation::kTest;
        break;
    case OpCode::extb:
        out->kind = DirectOperation::kExtendByte;
        break;
    case OpCode::extw:
        out->kind = DirectOperation::kExtendHalf;
        break;
    case OpCode::sexb:
        out->kind = DirectOperation::kSignExtendByte;
        break;
    case OpCode::sexw:
        out->kind = DirectOperation::kSignExtendHalf;
        break;
    case OpCode::cmp:
        out->kind = DirectOperation::kCompare;
        break;
    case OpCode::seteq:
    case OpCode::setne:
    case OpCode::setlt:
    case OpCode::setge:
    case OpCode::setlo:
    case OpCode::seths:
    case OpCode::setle:
    case OpCode::setgt:
        out->kind = DirectOperation::kSetCondition;
        out->transfer.condition = SetCondition(d.opcode);
        // The set-flags form writes the flags of the comparison, as cmp does.
        out->flags = d.set_flags != 0 ? DirectOperation::kZ | DirectOperation::kN | DirectOperation::kC |
                                            DirectOperation::kV
                                      : 0;
        break;
    case OpCode::aslm:
        out->kind = DirectOperation::kShiftLeft;
        break;
    case OpCode::lsrm:
        out->kind = DirectOperation::kShiftRight;
        break;
    case OpCode::asrm:
        out->kind = DirectOperation::kShiftRightSigned;
        break;
    case OpCode::asl:
        out->kind = DirectOperation::kShiftLeftOne;
        break;
    case OpCode::lsr:
        out->kind = DirectOperation::kShiftRightOne;
        break;
    case OpCode::asr:
        out->kind = DirectOperation::kShiftRightSignedOne;
        break;
    case OpCode::add1:
    case OpCode::add2:
    case OpCode::add3:
        out->kind = DirectOperation::kAddScaled;
        out->shift = static_cast<uint8_t>(d.opcode - OpCode::add1 + 1);
        break;
    case OpCode::sub1:
    case OpCode::sub2:
    case OpCode::sub3:
        out->kind = DirectOperation::kSubScaled;
        out->shift = static_cast<uint8_t>(d.opcode - OpCode::sub1 + 1);
        break;
    case OpCode::rsub:
        out->kind = DirectOperation::kReverseSub;
        break;
    case OpCode::bic:
        out->kind = DirectOperation::kBitClearMask;
        break;
    case OpCode::bset:
        out->kind = DirectOperation::kBitSet;
        break;
    case OpCode::bclr:
        out->kind = DirectOperation::kBitClear;
        break;
    case OpCode::bxor:
        out->kind = DirectOperation::kBitFlip;
        break;
    case OpCode::bmsk:
        out->kind = DirectOperation::kBitMask;
        break;
    case OpCode::Not:
        out->kind = DirectOperation::kNot;
        break;
    case OpCode::max:
        out->kind = DirectOperation::kMax;
        break;
    case OpCode::min:
        out->kind = DirectOperation::kMin;
        break;
    default:
        return false;
    }
    out->predicate = d.cc;
    if (out->kind != DirectOperation::kCompare && out->kind != DirectOperation::kSetCondition &&
        !Flags(d, out->kind, &out->flags)) {
        return false;
    }
    if (out->kind != DirectOperation::kCompare && out->kind != DirectOperation::kTest) {
        if ((d.dst_flags & (Dcode::kDst1 | Dcode::kDst2)) != Dcode::kDst1 ||
            d.dst1_reg > kLastPlainRegister) {
            return false;
        }
        out->destination = d.dst1_reg;
    } else if (d.dst_flags != 0) {
        return false;
    }
    return First(d, pc, &out->first) && Second(d, pc, &out->second);
}

// The multiplication of a DSP instruction that the C path emits inline for the core's owner of
// the operation (the multiply option's forms); false for every other DSP operation, which the
// C path hands to the runtime.
bool Multiplication(const TranslationContext& ctx, const Dcode& d, DirectOperation::Kind* kind) {
    using ExtDspOp = OpCode::ExtDspOp;
    const uint32_t op = d.sub_op & 0xFF;
    if (op >= OpCode::kNumExtDspOps) {
        return false;
    }
    const auto entry = Compiler::dsp_trans_map.find(
        std::make_pair(static_cast<ExtDspOp>(op), ctx.core().GetDspOperationOwner(op)));
    if (entry == Compiler::dsp_trans_map.end() || entry->second != &Compiler::EmitDspMpyOption) {
        return false;
    }
    switch (static_cast<ExtDspOp>(op)) {
    case ExtDspOp::mpy:
        *kind = DirectOperation::kMultiply;
        return true;
    case ExtDspOp::mpyu:
        *kind = DirectOperation::kMultiplyUnsigned;
        return true;
    case ExtDspOp::mpyh:
        *kind = DirectOperation::kMultiplyHigh;
        return true;
    case ExtDspOp::mpyhu:
        *kind = DirectOperation::kMultiplyHighUnsigned;
        return true;
    case ExtDspOp::mpyw:
        *kind = DirectOperation::kMultiplyHalves;
        return true;
    case ExtDspOp::mpyuw:
        *kind = DirectOperation::kMultiplyHalvesUnsigned;
        return true;
    case ExtDspOp::div:
        *kind = DirectOperation::kDivide;
        return true;
    case ExtDspOp::divu:
        *kind = DirectOperation::kDivideUnsigned;
        return true;
    case ExtDspOp::rem:
        *kind = DirectOperation::kRemainder;
        return true;
    case ExtDspOp::remu:
        *kind = DirectOperation::kRemainderUnsigned;
        return true;
    default:
        return false;
    }
}

// The single destination register of `d`, where it has a direct form.
bool Destination(const Dcode& d, DirectOperation* out) {
    if ((d.dst_flags & (Dcode::kDst1 | Dcode::kDst2)) != Dcode::kDst1 || d.dst1_reg > kLastPlainRegister) {
        return false;
    }
    out->destination = d.dst1_reg;
    return true;
}

// The multiplications, the field extraction, the carry forms, the bit and counting operations
// and the rotations, and the set-flags forms of operations whose plain forms `Operation`
// builds; false when the instruction is none of them or has no direct form.
bool Arithmetic(const TranslationContext& ctx, const Dcode& d, uint32_t pc, DirectOperation* out) {
    *out = DirectOperation{};
    if (d.cc != 0 || (d.flags & Dcode::kFlagExtCoreReg) != 0 || d.ext_regs != 0 || d.xpu_perms != 0 ||
        d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    const bool flags = d.set_flags != 0;
    constexpr uint8_t kZN = DirectOperation::kZ | DirectOperation::kN;
    constexpr uint8_t kAll = kZN | DirectOperation::kC | DirectOperation::kV;
    // The flags the instruction's write bits name.
    const uint8_t written =
        (d.writes_z != 0 ? DirectOperation::kZ : 0) | (d.writes_n != 0 ? DirectOperation::kN : 0) |
        (d.writes_c != 0 ? DirectOperation::kC : 0) | (d.writes_v != 0 ? DirectOperation::kV : 0);
    bool result = true;
    switch (d.opcode) {
    case OpCode::adc:
    case OpCode::sbc:
        out->kind = d.opcode == OpCode::adc ? DirectOperation::kAddWithCarry : DirectOperation::kSubWithCarry;
        out->flags = flags ? written : 0;
        break;
    case OpCode::neg:
        out->kind = DirectOperation::kNegate;
        break;
    case OpCode::btst:
        out->kind = DirectOperation::kBitTest;
        out->flags = kZN;
        result = false;
        break;
    case OpCode::bmskn:
        out->kind = DirectOperation::kBitMaskInverse;
        out->flags = flags ? kZN : 0;
        break;
    case OpCode::ffs:
    case OpCode::fls:
    case OpCode::norm:
        out->kind = d.opcode == OpCode::ffs   ? DirectOperation::kFindFirstSet
                    : d.opcode == OpCode::fls ? DirectOperation::kFindLastSet
                                              : DirectOperation::kNormalize;
        out->flags = flags ? kZN : 0;
        break;
    case OpCode::abs:
        out->kind = DirectOperation::kAbsolute;
        out->flags = flags ? kAll : 0;
        break;
    case OpCode::swap:
        out->kind = DirectOperation::kSwapHalves;
        out->flags = flags ? kZN : 0;
        break;
    case OpCode::ror:
    case OpCode::rol:
    case OpCode::rrc:
        out->kind = d.opcode == OpCode::ror   ? DirectOperation::kRotateRightOne
                    : d.opcode == OpCode::rol ? DirectOperation::kRotateLeftOne
                                              : DirectOperation::kRotateRightThroughCarry;
        out->flags = flags ? kZN | DirectOperation::kC : 0;
        break;
    // The set-flags forms of operations whose plain forms are built elsewhere here.
    case OpCode::rsub:
        // The flags of second - first, all four whatever the write bits say: a subtraction with
        // the operands swapped.
        if (!flags || !First(d, pc, &out->second) || !Second(d, pc, &out->first)) {
            return false;
        }
        out->kind = DirectOperation::kSub;
        out->flags = kAll;
        return Destination(d, out);
    case OpCode::asl:
        // second + second, all four flags.
        if (!flags || !Second(d, pc, &out->first)) {
            return false;
        }
        out->kind = DirectOperation::kAdd;
        out->second = out->first;
        out->flags = kAll;
        return Destination(d, out);
    case OpCode::lsr:
    case OpCode::asr:
        if (!flags) {
            return false;
        }
        out->kind =
            d.opcode == OpCode::lsr ? DirectOperation::kShiftRightOne : DirectOperation::kShiftRightSignedOne;
        out->flags = kZN | DirectOperation::kC;
        break;
    case OpCode::add_f:
    case OpCode::sub_f:
    case OpCode::and_f:
    case OpCode::or_f:
    case OpCode::Xor: {
        // The set-flags forms without a destination, whose plain forms `Operation` builds: the
        // flags the write bits name, of a logic result only Z and N.
        const bool logic = d.opcode != OpCode::add_f && d.opcode != OpCode::sub_f;
        if (!flags || d.dst_flags != 0 || (logic && (d.writes_c != 0 || d.writes_v != 0))) {
            return false;
        }
        out->kind = d.opcode == OpCode::add_f   ? DirectOperation::kAdd
                    : d.opcode == OpCode::sub_f ? DirectOperation::kSub
                    : d.opcode == OpCode::and_f ? DirectOperation::kAnd
                    : d.opcode == OpCode::or_f  ? DirectOperation::kOr
                                                : DirectOperation::kXor;
        out->flags = written;
        out->discard = true;
        return First(d, pc, &out->first) && Second(d, pc, &out->second);
    }
    case OpCode::bic:
    case OpCode::bset:
    case OpCode::bclr:
    case OpCode::bxor:
    case OpCode::bmsk:
    case OpCode::Not:
    case OpCode::sexb:
    case OpCode::sexw:
    case OpCode::extb:
    case OpCode::extw:
        // Z and N of the result; the zero extensions' results are never negative, which gives
        // their cleared N.
        if (!flags) {
            return false;
        }
        out->kind = d.opcode == OpCode::bic    ? DirectOperation::kBitClearMask
                    : d.opcode == OpCode::bset ? DirectOperation::kBitSet
                    : d.opcode == OpCode::bclr ? DirectOperation::kBitClear
                    : d.opcode == OpCode::bxor ? DirectOperation::kBitFlip
                    : d.opcode == OpCode::bmsk ? DirectOperation::kBitMask
                    : d.opcode == OpCode::Not  ? DirectOperation::kNot
                    : d.opcode == OpCode::sexb ? DirectOperation::kSignExtendByte
                    : d.opcode == OpCode::sexw ? DirectOperation::kSignExtendHalf
                    : d.opcode == OpCode::extb ? DirectOperation::kExtendByte
                                               : DirectOperation::kExtendHalf;
        out->flags = kZN;
        out->discard = d.dst_flags == 0;
        break;
    case OpCode::zornext_dsp_inst:
        if (!Multiplication(ctx, d, &out->kind)) {
            return false;
        }
        out->flags = flags ? DirectOperation::kZ | DirectOperation::kN | DirectOperation::kV : 0;
        if (out->kind == DirectOperation::kDivide || out->kind == DirectOperation::kDivideUnsigned ||
            out->kind == DirectOperation::kRemainder || out->kind == DirectOperation::kRemainderUnsigned) {
            // The quotient or remainder goes to the second destination.
            if (d.dst_flags != Dcode::kDst2 || d.dst2_reg > kLastPlainRegister) {
                return false;
            }
            out->destination = d.dst2_reg;
            out->zero_on_failure = ctx.GetIsaOptions().IsHeron();
            out->pc = pc;
            return First(d, pc, &out->first) && Second(d, pc, &out->second);
        }
        break;
    case OpCode::xbfu:
        out->kind = DirectOperation::kExtractField;
        out->flags = flags ? DirectOperation::kZ : 0;
        break;
    default:
        return false;
    }
    if (!out->discard && (result ? !Destination(d, out) : d.dst_flags != 0)) {
        return false;
    }
    return First(d, pc, &out->first) && Second(d, pc, &out->second);
}

// The forms the first generation's programs need most: the no-operation, which compilers put
// in delay slots and as padding, and which the C path emits as nothing whatever its operands.
bool FirstGeneration(const Dcode& d, DirectOperation* out) {
    if (d.opcode != OpCode::nop || d.cc != 0) {
        return false;
    }
    *out = DirectOperation{};
    out->kind = DirectOperation::kNop;
    return true;
}

// The set-flags forms of aslm, lsrm and asrm and both forms of rorm, by a register or an
// immediate, under a base condition where the instruction has one (the C path runs them under
// it, as the plain shifts). The C path's set-flags forms write C, Z and N whatever the write bits
// name; without a destination, they only set the flags.
bool FlaggedShift(const Dcode& d, uint32_t pc, DirectOperation* out) {
    if ((d.set_flags == 0 && d.opcode != OpCode::rorm) || d.cc > kLastBaseCondition ||
        (d.flags & Dcode::kFlagExtCoreReg) != 0 || d.ext_regs != 0 || d.xpu_perms != 0 ||
        d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    *out = DirectOperation{};
    switch (d.opcode) {
    case OpCode::aslm:
        out->kind = DirectOperation::kShiftLeftFlagged;
        break;
    case OpCode::lsrm:
        out->kind = DirectOperation::kShiftRightFlagged;
        break;
    case OpCode::asrm:
        out->kind = DirectOperation::kShiftRightSignedFlagged;
        break;
    case OpCode::rorm:
        out->kind = DirectOperation::kRotateRight;
        break;
    default:
        return false;
    }
    out->flags = d.set_flags != 0 ? DirectOperation::kZ | DirectOperation::kN | DirectOperation::kC : 0;
    out->predicate = d.cc;
    out->discard = d.set_flags != 0 && d.dst_flags == 0;
    return (out->discard || Destination(d, out)) && First(d, pc, &out->first) && Second(d, pc, &out->second);
}

// A product of the multiply option under a base condition: the C path runs its inline form
// under the condition, as any two-source DSP operation. The divisions, which may leave before
// themselves, stay unconditional only.
bool PredicatedProduct(const TranslationContext& ctx, const Dcode& d, uint32_t pc, DirectOperation* out) {
    if (d.opcode != OpCode::zornext_dsp_inst || d.cc == 0 || d.cc > kLastBaseCondition ||
        (d.flags & Dcode::kFlagExtCoreReg) != 0 || d.ext_regs != 0 || d.xpu_perms != 0 ||
        d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    *out = DirectOperation{};
    if (!Multiplication(ctx, d, &out->kind) || out->kind == DirectOperation::kDivide ||
        out->kind == DirectOperation::kDivideUnsigned || out->kind == DirectOperation::kRemainder ||
        out->kind == DirectOperation::kRemainderUnsigned) {
        return false;
    }
    out->flags = d.set_flags != 0 ? DirectOperation::kZ | DirectOperation::kN | DirectOperation::kV : 0;
    out->predicate = d.cc;
    return Destination(d, out) && First(d, pc, &out->first) && Second(d, pc, &out->second);
}

// The forms of instructions that used to cut their blocks: the set-flags shifts, the rotation
// by a register or an immediate, and the predicated products.
bool CutForms(const TranslationContext& ctx, const Dcode& d, uint32_t pc, DirectOperation* out) {
    return FlaggedShift(d, pc, out) || PredicatedProduct(ctx, d, pc, out);
}

// A write of LP_COUNT by mov, plain or predicated, with or without flags: the value goes into
// the counter at its width, as the interpreter commits such a write.
bool LoopCounterWrite(const Dcode& d, uint32_t pc, DirectOperation* out) {
    if ((d.opcode != OpCode::mov && d.opcode != OpCode::mov_f) ||
        (d.dst_flags & (Dcode::kDst1 | Dcode::kDst2)) != Dcode::kDst1 || d.dst1_reg != Dcode::kRegLpCount ||
        d.cc > kLastBaseCondition || (d.flags & Dcode::kFlagExtCoreReg) != 0 || d.ext_regs != 0 ||
        d.xpu_perms != 0 || d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    *out = DirectOperation{};
    out->kind = DirectOperation::kWriteLoopCounter;
    out->predicate = d.cc;
    out->destination = Dcode::kRegLpCount;
    return Flags(d, DirectOperation::kMove, &out->flags) && First(d, pc, &out->first) &&
           Second(d, pc, &out->second);
}

// lp/lpcc under a base condition, at the block's end: its loop's end and start, and the guard of
// a block's first instruction.
bool LoopSetup(const TranslationContext& ctx, const Dcode& d, uint32_t pc, bool starts,
               DirectOperation* out) {
    if (d.opcode != OpCode::lpcc || d.cc > kLastBaseCondition || (d.flags & Dcode::kFlagExtCoreReg) != 0 ||
        d.ext_regs != 0 || d.xpu_perms != 0 || d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    *out = DirectOperation{};
    out->kind = DirectOperation::kLoopSetup;
    out->transfer.condition = d.cc;
    out->transfer.target = ctx.GetAlignedPc(d.target);
    out->transfer.fall_through = ctx.GetAlignedPc(pc + d.size);
    out->transfer.guarded = starts;
    const sys::cpu::exc::Exception exception(ctx.GetIsaOptions());
    out->transfer.error = exception.GetEcrEncoding(sys::cpu::exc::ExceptionVectorEnum::InstructionError,
                                                   sys::cpu::exc::ExceptionCauseEnum::IllegalSequence,
                                                   sys::cpu::exc::ExceptionParamEnum::Zero);
    out->pc = pc;
    return true;
}

// The loads and stores with a direct form, by opcode.
struct AccessForm {
    uint8_t opcode;
    DirectOperation::Kind kind;
    bool store;
    bool pair;
};

constexpr AccessForm kAccessForms[] = {
    {OpCode::ld_word, DirectOperation::kLoadWord, false, false},
    {OpCode::ld_byte_u, DirectOperation::kLoadByte, false, false},
    {OpCode::ld_byte_s, DirectOperation::kLoadByteSigned, false, false},
    {OpCode::ld_half_u, DirectOperation::kLoadHalf, false, false},
    {OpCode::ld_half_s, DirectOperation::kLoadHalfSigned, false, false},
    {OpCode::ld_dword, DirectOperation::kLoadPair, false, true},
    {OpCode::st_word, DirectOperation::kStoreWord, true, false},
    {OpCode::st_byte, DirectOperation::kStoreByte, true, false},
    {OpCode::st_half, DirectOperation::kStoreHalf, true, false},
    {OpCode::st_dword, DirectOperation::kStorePair, true, true},
};

// The first register of a pair, even, whose second is a plain register too.
bool PairStart(uint32_t reg) {
    return (reg & 1) == 0 && reg + 1 <= kLastPlainRegister;
}

// A pair store's data: a register pair, or an immediate, which the store writes as one signed
// value.
bool PairData(const Dcode& d, DirectOperand* out) {
    if (d.src2 == &d.imm1 || d.src2 == &d.imm2) {
        *out = {*d.src2, true};
        return true;
    }
    *out = {d.src2_reg, false};
    return (d.src_flags & Dcode::kSrc2) != 0 && PairStart(d.src2_reg);
}

// Whether the operation's runtime call may remove translations: a store's miss at a block start
// (into code), and the loop registers' writes of an lp (a loop end not known before). A load's
// miss posts at most what a device's read raises, which the next look at the actions serves.
bool MayRemoveTranslations(const DirectOperation& operation) {
    if (operation.kind == DirectOperation::kLoopSetup) {
        return true;
    }
    return !operation.leaves &&
           std::any_of(std::begin(kAccessForms), std::end(kAccessForms),
                       [&](const AccessForm& form) { return form.store && form.kind == operation.kind; });
}

// A load or store without a condition, of a word, half, byte or register pair, cached or not;
// its miss leaves before it unless it starts a block of the unit (`leaves` false).
bool Access(const TranslationContext& ctx, const Dcode& d, uint32_t pc, bool leaves, DirectOperation* out) {
    const AccessForm* form = nullptr;
    for (const AccessForm& row : kAccessForms) {
        if (row.opcode == d.opcode) {
            form = &row;
        }
    }
    if (form == nullptr || d.cc != 0 || d.errors != 0 || (d.flags & Dcode::kFlagExtCoreReg) != 0 ||
        d.ext_regs != 0 || d.xpu_perms != 0 || d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    const bool load = !form->store;
    // The probe's hit reads and writes host memory in the host's byte order.
    if (ctx.core().IsBigEndian()) {
        return false;
    }
    // A watched access is checked for a watchpoint after the instruction.
    const uint32_t watched =
        load ? TranslationCoreInterface::kWatchLoads : TranslationCoreInterface::kWatchStores;
    if ((ctx.core().GetWatchedAccesses() & watched) != 0) {
        return false;
    }
    const uint8_t written = load ? Dcode::kDst2 | Dcode::kDst2Pair : 0;
    if ((d.dst_flags & ~(Dcode::kDst1 | written)) != 0 || (load && (d.dst_flags & Dcode::kDst2) == 0) ||
        (load && d.dst2_reg > kLastPlainRegister) || (load && form->pair && !PairStart(d.dst2_reg)) ||
        ((d.dst_flags & Dcode::kDst1) != 0 && d.dst1_reg > kLastPlainRegister)) {
        return false;
    }
    out->kind = form->kind;
    out->post_update = (d.flags & Dcode::kFlagPostUpdate) != 0;
    out->write_back = (d.dst_flags & Dcode::kDst1) != 0;
    out->base = d.dst1_reg;
    out->leaves = leaves;
    out->uncached = (d.flags & Dcode::kFlagDirectAccess) != 0;
    out->pc = pc;
    if (!First(d, pc, &out->first)) {
        return false;
    }
    if (load) {
        out->destination = d.dst2_reg;
        out->shift = d.addr_shift;
        return Second(d, pc, &out->second);
    }
    out->second = {d.target << d.addr_shift, true};
    return form->pair ? PairData(d, &out->data) : Second(d, pc, &out->data);
}

// A branch to an address known here, without a delay slot or a link: the block's exit.
bool Branch(const Dcode& d, DirectBlock* out, uint32_t fall_through) {
    if (d.opcode != OpCode::bcc && d.opcode != OpCode::br) {
        return false;
    }
    if ((d.flags & (Dcode::kFlagDelaySlot | Dcode::kFlagLink)) != 0 || d.cc > kLastBaseCondition) {
        return false;
    }
    out->condition = d.opcode == OpCode::br ? 0 : d.cc;
    out->taken = d.target;
    out->fall_through = fall_through;
    return true;
}

// A branch or jump of the unit's own: a compare-and-branch, a branch or jump at a block's start
// (behind the delay-slot guard), with a delay slot, a link, or a target in a register. False
// where it has no direct form; the caller places it at the block's end, or before its slot.
bool Transfer(const TranslationContext& ctx, const Dcode& d, uint32_t pc, bool starts, DirectOperation* out) {
    if ((d.flags & Dcode::kFlagExtCoreReg) != 0 || d.ext_regs != 0 || d.xpu_perms != 0 ||
        d.kernel_only != 0 || d.xy_mask != 0) {
        return false;
    }
    DirectTransfer& transfer = out->transfer;
    transfer.delayed = (d.flags & Dcode::kFlagDelaySlot) != 0;
    transfer.links = (d.flags & Dcode::kFlagLink) != 0;
    switch (d.opcode) {
    case OpCode::br:
    case OpCode::bcc:
    case OpCode::jcc_src1:
    case OpCode::jcc_src2: {
        // br has no condition whatever its condition field holds; a jump that sets flags
        // restores state of the core's and has no form here.
        const uint8_t cc = d.opcode == OpCode::br ? 0 : d.cc;
        if (cc > kLastBaseCondition || d.set_flags != 0) {
            return false;
        }
        out->kind = DirectOperation::kBranch;
        transfer.condition = cc;
        transfer.computed = d.opcode == OpCode::jcc_src1 || d.opcode == OpCode::jcc_src2;
        if (d.opcode == OpCode::jcc_src1 && !First(d, pc, &out->second)) {
            return false;
        }
        if (d.opcode == OpCode::jcc_src2 && !Second(d, pc, &out->second)) {
            return false;
        }
        break;
    }
    case OpCode::brcc:
    case OpCode::bbit0:
    case OpCode::bbit1:
        if (transfer.links) {
            return false;
        }
        out->kind = DirectOperation::kCompareBranch;
        if (d.opcode == OpCode::brcc) {
            if (d.cc != 1 && d.cc != 2 && d.cc != 5 && d.cc != 6 && d.cc != 10 && d.cc != 11) {
                return false;
            }
            transfer.condition = d.cc;
        } else {
            transfer.condition =
                d.opcode == OpCode::bbit0 ? DirectTransfer::kBitClear : DirectTransfer::kBitSet;
        }
        if (!First(d, pc, &out->first) || !Second(d, pc, &out->second)) {
            return false;
        }
        break;
    default:
        return false;
    }
    transfer.target = d.target;
    // The address after the branch and its slot: the return address and the way not taken.
    transfer.link = ctx.GetAlignedPc(pc + d.fetch_size);
    transfer.fall_through = transfer.link;
    transfer.guarded = starts;
    const sys::cpu::exc::Exception exception(ctx.GetIsaOptions());
    transfer.error = exception.GetEcrEncoding(sys::cpu::exc::ExceptionVectorEnum::InstructionError,
                                              sys::cpu::exc::ExceptionCauseEnum::IllegalSequence,
                                              sys::cpu::exc::ExceptionParamEnum::Zero);
    out->pc = pc;
    return true;
}

// The loop state the loop-back exit reads, and how this core tests its counter.
void DescribeLoopState(const TranslationContext& ctx, DirectLoopOffsets* out) {
    using sys::cpu::State;
    static_assert(sizeof(State::L) == 1 && sizeof(State::ES) == 1 && sizeof(State::lp_start) == 4 &&
                      sizeof(State::lp_end) == 4 && sizeof(State::loop_writes_plain) == 1 &&
                      sizeof(State::loop_set_up) == 1,
                  "the loop-back exit's and the lp's widths");
    const arch::conf::IsaOptions& isa = ctx.GetIsaOptions();
    out->l = static_cast<uint32_t>(offsetof(State, L));
    out->es = static_cast<uint32_t>(offsetof(State, ES));
    out->lp_start = static_cast<uint32_t>(offsetof(State, lp_start));
    out->lp_end = static_cast<uint32_t>(offsetof(State, lp_end));
    out->writes_plain = static_cast<uint32_t>(offsetof(State, loop_writes_plain));
    out->set_up = static_cast<uint32_t>(offsetof(State, loop_set_up));
    out->counter = Dcode::kRegLpCount;
    out->execution_slot = isa.IsWren() && isa.version >= 2;
    out->test_before = isa.family == arch::conf::IsaOptions::kFamilyFinch;
    // As the core sizes its counter: a width outside 1 to 32 is taken as 32.
    const uint32_t width = isa.lpc_size == 0 || isa.lpc_size > 32 ? 32 : isa.lpc_size;
    out->counter_mask = 0xFFFFFFFFu >> (32 - width);
    out->taken_counts = !isa.IsPlover();
}

// A block whose last instruction, a branch or jump without a delay slot, ends a loop: the
// marker after its operations of the C path's own count of the taken side and of the loop-back
// exit on the side not taken. False on Heron, whose cores raise an illegal sequence for any
// transfer at an armed loop end (the interpreter raises it), for a delayed transfer and for
// lp/lpcc at a loop end: those blocks stay out.
bool TakenLoopEnd(const TranslationContext& ctx, DirectBlock* block, uint32_t loop_end) {
    if (ctx.GetIsaOptions().IsHeron() || block->delayed ||
        (!block->operations.empty() && block->operations.back().kind == DirectOperation::kLoopSetup)) {
        return false;
    }
    DirectOperation count;
    count.kind = DirectOperation::kLoopEndTransfer;
    count.transfer.condition = block->chosen ? 0 : block->condition;
    count.transfer.fall_through = loop_end;
    block->operations.push_back(count);
    block->loop_end = true;
    return true;
}

// The C path's loop-back check at a loop end `loop_end`: it registers the check with the core's
// loop registry (so that a later write of the loop end finds this block), and its successors are
// the block's profiled ones and the start of the loop the registry knows for that end.
std::vector<uint32_t> LoopEndSuccessors(const TranslationContext& ctx, const BasicBlock& block,
                                        uint32_t loop_end) {
    profile::ImplicitControlFlow& loops = ctx.core().GetLoopRegistry();
    loops.RegisterLoopBackCheck(block.physical_address(), loop_end);
    std::vector<uint32_t> successors(block.successors().begin(), block.successors().end());
    concurrent::ScopedLock lock(loops.mutex());
    auto it = loops.loop_ends().find(loop_end);
    if (it != loops.loop_ends().end() &&
        std::find(successors.begin(), successors.end(), it->second) == successors.end()) {
        successors.push_back(it->second);
    }
    return successors;
}

// The State fields and page geometry that the plug-in's IR reads.
void DescribeState(TranslationContext& ctx, DirectStateOffsets* out) {
    using sys::cpu::PTCEntry;
    using sys::cpu::State;
    *out = {static_cast<uint32_t>(offsetof(State, ctx)),
            static_cast<uint32_t>(offsetof(State, pc)),
            static_cast<uint32_t>(offsetof(State, iterations)),
            static_cast<uint32_t>(offsetof(State, pending_actions)),
            static_cast<uint32_t>(offsetof(State, m_addr)),
            static_cast<uint32_t>(offsetof(State, m_data)),
            static_cast<uint32_t>(offsetof(State, m_reg)),
            static_cast<uint32_t>(offsetof(State, pct)),
            static_cast<uint32_t>(offsetof(State, R)),
            static_cast<uint32_t>(offsetof(State, Z)),
            static_cast<uint32_t>(offsetof(State, N)),
            static_cast<uint32_t>(offsetof(State, C)),
            static_cast<uint32_t>(offsetof(State, V)),
            static_cast<uint32_t>(offsetof(State, ptc_R)),
            static_cast<uint32_t>(offsetof(State, ptc_W)),
            static_cast<uint32_t>(sizeof(PTCEntry)),
            static_cast<uint32_t>(offsetof(PTCEntry, tag_)),
            static_cast<uint32_t>(offsetof(PTCEntry, blk_)),
            0,
            0};
    // The cache is sized from the page alone, as the core sizes it.
    const arch::PageArch geometry(ctx.GetPageArch().page_size_log2);
    out->page_shift = geometry.page_size_log2;
    out->entries_log2 = static_cast<uint32_t>(std::countr_zero(geometry.level2_entries));
}

DirectOnward Onward(TranslationContext& ctx) {
    return {&ctx.core().GetTranslationCache().onward(), static_cast<uint32_t>(offsetof(sys::cpu::State, ES))};
}

// `describe(ctx)` in a context of the unit, where it has blocks and nothing is switched on that
// the direct forms leave out; else false.
template <typename Describe>
bool InPlainContext(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                    Describe&& describe) {
    if (unit.blocks().empty() || unit.core() == nullptr) {
        return false;
    }
    util::CodeBuffer scratch(64);
    TranslationContext ctx(&scratch, options, unit);
    return Plain(ctx) && describe(ctx);
}

// The instruction after `block` that reaches into the next page, where the first tier can find
// the page's fetch entry: its plain data operation, neither at nor before a loop end nor at the
// host link's address. False where there is none.
bool CrossingAfter(TranslationContext& ctx, const BasicBlock& block, DirectBlock::Crossing* out) {
    const BasicBlock::Crossing& crossing = block.crossing();
    if (crossing.instruction == nullptr) {
        return false;
    }
    const Dcode& d = *crossing.instruction->dcode();
    const uint32_t next = ctx.GetAlignedPc(crossing.pc + d.size);
    ctx.current_pc = crossing.pc;
    const bool host_link = (ctx.IsStandAloneHostLinkEnabled() || ctx.IsEarlyHostLinkEnabled()) &&
                           ctx.IsCurrentPcEarlyHostLinkTarget();
    DirectOperation operation;
    if (host_link || ctx.IsInstAtLoopEnd(crossing.pc) || ctx.IsInstAtLoopEnd(next) ||
        !Operation(d, crossing.pc, &operation)) {
        return false;
    }
    out->present = true;
    out->operation = operation;
    out->pc = crossing.pc;
    out->next = next;
    out->page = crossing.next_page;
    out->size = crossing.next_page_size;
    out->bytes = crossing.next_page_bytes;
    out->first_size = crossing.first_size;
    out->first_bytes = crossing.first_bytes;
    return true;
}

// That instruction where the block, neither cut nor ending a loop, may go on to it.
void DescribeCrossing(TranslationContext& ctx, const BasicBlock& block, bool onward, DirectBlock* out) {
    const uint32_t pc = block.crossing().pc;
    if (block.crossing().instruction != nullptr && onward && !out->cut && !out->loop_end &&
        (out->taken == pc || out->fall_through == pc)) {
        CrossingAfter(ctx, block, &out->crossing);
    }
}

bool DescribeUnit(TranslationContext& ctx, const TranslationWorkUnit& unit, DirectUnit* out,
                  std::vector<const BasicBlock*>* left_out) {
    char entry[32];
    snprintf(entry, sizeof(entry), "L_0x%08x", (*unit.blocks().begin())->virtual_address());
    out->entry = entry;
    DescribeState(ctx, &out->state);
    using sys::cpu::State;
    static_assert(sizeof(State::pc_mask) == 4 && sizeof(State::D) == 1, "the transfer builders' widths");
    out->transfer.delayed = static_cast<uint32_t>(offsetof(State, D));
    // The branch target register of the auxiliary file, which keeps a delayed branch's target.
    out->transfer.branch_target = static_cast<uint32_t>(offsetof(State, auxs) + 4 * 0x412);
    out->transfer.pc_mask = static_cast<uint32_t>(offsetof(State, pc_mask));
    out->state.dz = static_cast<uint32_t>(offsetof(State, DZ));
    out->onward = Onward(ctx);
    out->keeps_write_page = !ctx.core().SharesWriteTables();
    DescribeLoopState(ctx, &out->loop);
    std::vector<uint32_t> starts;
    for (const BasicBlock* block : unit.blocks()) {
        starts.push_back(block->virtual_address());
    }
    out->blocks.clear();
    left_out->clear();
    // The addresses each described block may go on to, which may be blocks of the unit.
    std::vector<std::vector<uint32_t>> exits;
    for (const BasicBlock* block : unit.blocks()) {
        const std::vector<Instruction*>& instructions = block->instructions();
        DirectBlock described;
        described.address = block->virtual_address();
        uint32_t pc = block->virtual_address();
        bool branch = false;
        std::vector<uint32_t> candidates;
        // Whether the block's transfer jumps through a register: its candidates are the block's
        // known successors.
        bool computed = false;
        for (size_t i = 0; i < instructions.size() && !described.cut; ++i) {
            const Dcode& d = *instructions[i]->dcode();
            const bool last = i + 1 == instructions.size();
            const uint32_t next = ctx.GetAlignedPc(pc + d.size);
            DirectOperation operation;
            // The host link's address runs the link before its instruction.
            ctx.current_pc = pc;
            const bool host_link = (ctx.IsStandAloneHostLinkEnabled() || ctx.IsEarlyHostLinkEnabled()) &&
                                   ctx.IsCurrentPcEarlyHostLinkTarget();
            // A miss never leaves at a block start of the unit, where native code would be entered
            // again at once.
            const bool leaves = std::find(starts.begin(), starts.end(), pc) == starts.end();
            DirectOperation transfer;
            if (!host_link && (Operation(d, pc, &operation) || Arithmetic(ctx, d, pc, &operation) ||
                               Access(ctx, d, pc, leaves, &operation) || FirstGeneration(d, &operation) ||
                               CutForms(ctx, d, pc, &operation) || LoopCounterWrite(d, pc, &operation))) {
                if (!last && MayRemoveTranslations(operation)) {
                    operation.next = next;
                }
                described.operations.push_back(operation);
                if (last && !described.chosen) {
                    described.taken = described.fall_through = next;
                }
            } else if (!host_link && last && i != 0 &&
                       Branch(d, &described, ctx.GetAlignedPc(pc + d.fetch_size))) {
                branch = true;
                candidates = {described.fall_through, described.taken};
            } else if (!host_link && !described.chosen && Transfer(ctx, d, pc, i == 0, &transfer) &&
                       (transfer.transfer.delayed ? i + 2 == instructions.size() : last)) {
                described.operations.push_back(transfer);
                described.chosen = true;
                described.delayed = transfer.transfer.delayed;
                described.taken = transfer.transfer.target;
                described.fall_through = transfer.transfer.fall_through;
                computed = transfer.transfer.computed;
                if (computed) {
                    const std::set<uint32_t>& known = block->successors();
                    candidates.assign(known.begin(), known.end());
                } else {
                    candidates = {transfer.transfer.fall_through, transfer.transfer.target};
                }
                branch = true;
            } else if (!host_link && last && !described.chosen && LoopSetup(ctx, d, pc, i == 0, &transfer)) {
                described.operations.push_back(transfer);
                described.chosen = true;
                described.taken = transfer.transfer.fall_through;
                described.fall_through = transfer.transfer.target;
                candidates = {transfer.transfer.fall_through, transfer.transfer.target};
                branch = true;
            } else {
                described.cut = true;
                described.cut_pc = pc;
            }
            pc = next;
        }
        if (described.delayed && !described.cut) {
            // The way not taken goes on after the slot.
            described.fall_through = pc;
            if (!computed) {
                candidates.front() = pc;
            }
        }
        // A cut at the block's own start is kept: it marks the PC as left, and the run loop runs
        // that instruction before it enters native code again. A block that ends a
        // zero-overhead loop, which loops back at its end, is no entry of the quick code, and
        // the blocks that go to it leave there.
        const bool ends_loop = !described.cut && ((block->flags() & profile::BlockEntry::kFlagLoopEnd) != 0 ||
                                                  ctx.IsInstAtLoopEnd(pc));
        // A loop end reached by falling through has the C path's loop-back exit; one that ends
        // in a branch or a jump, whose sides each count the pass their own way, has it on the
        // side not taken where `TakenLoopEnd` has a form for it, else stays out. A predicated
        // write of LP_COUNT that ends the block would make the loop-back exit's counter depend
        // on whether it ran: such a block stays out.
        const bool counter_under_condition =
            !described.operations.empty() &&
            described.operations.back().kind == DirectOperation::kWriteLoopCounter &&
            described.operations.back().predicate != 0;
        if (ends_loop && !branch && !instructions.empty() && !counter_under_condition) {
            described.loop_end = true;
            candidates = LoopEndSuccessors(ctx, *block, pc);
            branch = true;
        } else if (ends_loop && branch && TakenLoopEnd(ctx, &described, pc)) {
            // Both sides' ways on: the transfer's and the loop's.
            for (uint32_t successor : LoopEndSuccessors(ctx, *block, pc)) {
                if (std::find(candidates.begin(), candidates.end(), successor) == candidates.end()) {
                    candidates.push_back(successor);
                }
            }
        } else if (instructions.empty() || ends_loop) {
            left_out->push_back(block);
            continue;
        }
        described.count = static_cast<uint32_t>(instructions.size());
        DescribeCrossing(ctx, *block, out->onward.record != nullptr, &described);
        out->blocks.push_back(std::move(described));
        exits.push_back(branch ? candidates : std::vector<uint32_t>{});
    }
    if (out->blocks.empty()) {
        return false;
    }
    for (size_t b = 0; b < out->blocks.size(); ++b) {
        DirectBlock& described = out->blocks[b];
        // A block that only falls through names no successor: it leaves, as in the C path. A
        // branch names the address after it first, as the C path does, taken or not.
        if (described.cut || exits[b].empty()) {
            continue;
        }
        // The block's own runtime call may post the removal of translations, which waits for
        // native code to return: the code of a block it goes on to may be gone by then, forwards
        // too, where no loop of chained blocks can close.
        const bool removes =
            std::any_of(described.operations.begin(), described.operations.end(),
                        [](const DirectOperation& operation) { return MayRemoveTranslations(operation); });
        for (uint32_t successor : exits[b]) {
            const bool entry =
                std::any_of(out->blocks.begin(), out->blocks.end(),
                            [&](const DirectBlock& other) { return other.address == successor; });
            if (entry && std::find(described.successors.begin(), described.successors.end(), successor) ==
                             described.successors.end()) {
                described.successors.push_back(successor);
                // Where a loop of chained blocks may close, or a removal the block posted waits.
                described.pending.push_back(successor <= described.address || removes);
            }
        }
    }
    return true;
}

bool DescribeOnward(TranslationContext& ctx, const TranslationWorkUnit& unit, TextOnward* out) {
    DescribeState(ctx, &out->state);
    out->delayed = static_cast<uint32_t>(offsetof(sys::cpu::State, D));
    out->onward = Onward(ctx);
    using Record = TranslationCache::Onward;
    out->table = static_cast<uint32_t>(offsetof(Record, table));
    out->fetch_table = static_cast<uint32_t>(offsetof(Record, fetch_table));
    out->running = static_cast<uint32_t>(offsetof(Record, running));
    out->offsets = static_cast<uint32_t>(offsetof(Record, offsets));
    out->fetch_tag_mask = static_cast<uint32_t>(offsetof(Record, fetch_tag_mask));
    static_assert(offsetof(TranslationCache::Slot, pc) == 0 && sizeof(TranslationCache::Slot::pc) == 4);
    out->slot_function = static_cast<uint32_t>(offsetof(TranslationCache::Slot, function));
    // A page ends in one instruction that reaches past it: the first block's that finds one.
    for (const BasicBlock* block : unit.blocks()) {
        if (CrossingAfter(ctx, *block, &out->crossing)) {
            DirectLoopOffsets loop;
            DescribeLoopState(ctx, &loop);
            out->lp_end = loop.lp_end;
            break;
        }
    }
    return true;
}

} // namespace

bool DescribeDirectUnit(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                        DirectUnit* out, std::vector<const BasicBlock*>* left_out) {
    return InPlainContext(unit, options,
                          [&](TranslationContext& ctx) { return DescribeUnit(ctx, unit, out, left_out); });
}

bool DescribeTextOnward(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                        TextOnward* out) {
    return InPlainContext(unit, options,
                          [&](TranslationContext& ctx) { return DescribeOnward(ctx, unit, out); });
}

} // namespace kestro::translate
