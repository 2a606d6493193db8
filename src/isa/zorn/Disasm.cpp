/*
 * Turns an instruction word into assembly text. Disassemble picks a routine by major opcode; that
 * routine stores text pieces, immediates and a format number in the shared context, and ToString
 * builds the result from them. In the ALU group the operands are filled first and the mnemonic
 * step then corrects the format or suffixes, so that order matters. Encodings with no meaning set
 * the invalid mark, which later steps mostly leave alone; the name-only forms are the ones that
 * clear it.
 */
#include "isa/zorn/Disasm.h"

#include "DisasmTables.h"
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "util/Os.h"
#include "util/Vector.h"

namespace kestro::isa::zorn {

namespace disasm {

using arch::conf::IsaOptions;

bool IsZornV2(const IsaOptions& options) {
    return options.traits().second_generation;
}

// Leaves format, invalid, limm_used and is16 as they are, so a caller that needs those reset has
// to do it itself, as NameOnly does.
void ClearPieces(Disasm::Context& c) {
    c.mnemonic = "";
    c.cond = "";
    c.a_name = "";
    c.b_name = "";
    c.c_name = "";
    c.delay_suffix = "";
    c.wb_suffix = "";
    c.di_suffix = "";
    c.size_suffix = "";
    c.ext_suffix = "";
    c.flag_suffix = "";
    c.imm = 0;
    c.disp = 0;
}

namespace {

// Conditions 0 to 15 exist on every core, and the others depend on options. A number such as 20 is
// never built in and can only come from an extension.
bool IsBuiltinCondition(const IsaOptions& options, uint32_t q) {
    if (q < 16) {
        return true;
    }
    if (q == 16 || q == 17) {
        return options.sat;
    }
    if (q == 18 || q == 19 || (q >= 24 && q <= 29)) {
        return options.xmac_24 || options.xmac_group;
    }
    return false;
}

// Turns a null name from an extension into an empty string, so the condition piece is never null.
const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

void SetFlag(Disasm::Context& c) {
    c.flag_suffix = fields::F(c.inst) ? ".f" : "";
}
const char* Reg(const Disasm::Context& c, uint32_t number) {
    // The mask keeps the index within 0 to 63 whatever the caller passes.
    return c.reg_names[number & 63];
}

} // namespace

// Built-in conditions win over extension ones with the same number. If neither knows the number,
// the instruction is marked invalid and the condition text keeps its earlier value. The branch
// form selects a separate set of names, used by branches and loops.
void SetCondition(Disasm::Context& c, uint32_t q, bool branch_form) {
    q &= 31;
    if (IsBuiltinCondition(c.isa_options, q)) {
        c.cond = branch_form ? br_cond_names[q] : cc_names[q];
        return;
    }
    if (c.ext_manager.HasExtensionConditions() && c.ext_manager.GetExtensionCondition(q) != nullptr) {
        c.cond = Text(branch_form ? c.ext_manager.GetConditionName(q) : c.ext_manager.GetConditionSuffix(q));
        return;
    }
    c.invalid = true;
}

void regs_abc_32_task(Disasm::Context& c) {
    c.a_name = Reg(c, fields::A(c.inst));
    c.b_name = Reg(c, fields::B(c.inst));
    c.c_name = Reg(c, fields::C(c.inst));
    SetFlag(c);
}

void regs_abu6_32_task(Disasm::Context& c) {
    c.a_name = Reg(c, fields::A(c.inst));
    c.b_name = Reg(c, fields::B(c.inst));
    // The c field holds an unsigned immediate here, so the range is 0 to 63.
    c.imm = static_cast<int32_t>(fields::C(c.inst));
    SetFlag(c);
}

// Sets no flag suffix, because some callers use the flag bit differently or not at all; those that
// print it call SetFlag themselves.
void regs_bc_32_task(Disasm::Context& c) {
    c.b_name = Reg(c, fields::B(c.inst));
    c.c_name = Reg(c, fields::C(c.inst));
}

void regs_mov_bs12_task(Disasm::Context& c) {
    c.b_name = Reg(c, fields::B(c.inst));
    c.imm = FieldS12(c.inst);
    SetFlag(c);
}

void regs_sop_bc_32_task(Disasm::Context& c) {
    regs_bc_32_task(c);
    SetFlag(c);
}

void regs_sop_bu6_32_task(Disasm::Context& c) {
    c.b_name = Reg(c, fields::B(c.inst));
    c.imm = static_cast<int32_t>(fields::C(c.inst));
    SetFlag(c);
}

void regs_q_32_task(Disasm::Context& c) {
    SetCondition(c, fields::Q(c.inst), false);
}

// Expects the operand step to have run. A compare has no destination, so the three-operand formats
// are mapped to the two-operand ones: 8 and 10 (immediate) become 7, while 9 and 13 (register)
// become 5. Other formats are kept.
void fpu_cmp_task(Disasm::Context& c, OpName index) {
    c.mnemonic = op_name[index];
    c.flag_suffix = "";
    switch (c.format) {
    case 8:
    case 10:
        c.format = 7;
        break;
    case 9:
    case 13:
        c.format = 5;
        break;
    default:
        break;
    }
}

void norm_task(Disasm::Context& c, OpName index) {
    c.mnemonic = op_name[index];
    // Only the plain register and u6 modes exist for these operations. The mnemonic is set first,
    // so it is present even when the mode is refused.
    if (fields::Mode(c.inst) >= 2) {
        c.invalid = true;
    }
}

void swap_wren_task(Disasm::Context& c, OpName index) {
    c.mnemonic = op_name[index];
    // Looser than norm_task: mode 2 is accepted and only the conditional mode is refused.
    if (fields::Mode(c.inst) == 3) {
        c.invalid = true;
    }
}

// Needs both the second generation and the shift-assist option. Without them the mnemonic is left
// untouched and only the invalid mark is set.
void shas_wren_task(Disasm::Context& c, OpName index) {
    if (IsZornV2(c.isa_options) && c.isa_options.shift_assist) {
        norm_task(c, index);
    } else {
        c.invalid = true;
    }
}

void norm_wren_task(Disasm::Context& c, OpName index) {
    if (IsZornV2(c.isa_options) && c.isa_options.norm) {
        norm_task(c, index);
    } else {
        c.invalid = true;
    }
}

namespace {

// Both tables are indexed by two-bit fields, so four entries cover every value.
constexpr const char* kSizeSuffix[4] = {"", "b", "w", "d"};
constexpr const char* kWritebackSuffix[4] = {"", ".a", ".ab", ".as"};

bool PrefetchCore(const IsaOptions& options) {
    return options.family == IsaOptions::kFamilyHeron && options.version > 0;
}

// A load to the long-immediate marker on a core with cache hints is a prefetch or prealloc.
// `prealloc` and `wide` are the bits that select prealloc and prefetchw in the encoding at hand.
void PrefetchMnemonic(Disasm::Context& c, bool prealloc, bool wide) {
    // The size set by the load path is dropped, because on a prefetch a "w" stands for the write
    // variant and not for a data size.
    c.size_suffix = "";
    // Prealloc needs a version above 1. At version 1 the same bit is ignored and the word prints
    // as a prefetch.
    if (c.isa_options.version > 1 && prealloc) {
        c.mnemonic = op_name[kOpPrealloc];
    } else {
        c.mnemonic = op_name[kOpPrefetch];
        if (wide) {
            c.size_suffix = "w";
        }
    }
}

void Branch(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    c.format = 20;
    c.mnemonic = op_name[kOpB];
    c.delay_suffix = (inst >> 5 & 1) != 0 ? ".d" : "";
    // Bits 26..17 supply displacement bits 10..1 and bits 15..6 supply bits 20..11. Bit 0 stays
    // zero, so targets are halfword aligned: a value of 3 in bits 26..17 alone gives 6.
    const uint32_t low = Bits(inst, 26, 17) << 1 | Bits(inst, 15, 6) << 11;
    if ((inst >> 16 & 1) == 0) {
        SetCondition(c, fields::Q(inst), true);
        c.disp = static_cast<uint32_t>(SignExtend(low, 21));
    } else {
        // The unconditional form has no condition to store, so bits 3..0 extend the displacement
        // to 25 bits.
        c.disp = static_cast<uint32_t>(SignExtend(low | Bits(inst, 3, 0) << 21, 25));
    }
}

// Compare-and-branch conditions by bits 2..0: breq, brne, brlt, brge, brcs (lo), brcc (hs).
constexpr uint8_t kCompareBranchCondition[6] = {1, 2, 11, 10, 5, 6};

// Expects b_name to be set already, because the check at the end compares it with the
// long-immediate marker.
void brcc_bbit_task(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const bool delay = (inst >> 5 & 1) != 0;
    c.delay_suffix = delay ? ".d" : "";
    // Seven bits give displacement bits 7..1 and bit 15 gives the sign at bit 8. With all of them
    // set the value is 0x1FE, which sign-extends from 9 bits to -2.
    c.disp = static_cast<uint32_t>(SignExtend(Bits(inst, 23, 17) << 1 | Bits(inst, 15, 15) << 8, 9));
    const uint32_t kind = Bits(inst, 2, 0);
    if (kind < 6) {
        c.mnemonic = op_name[kOpBr];
        c.cond = br_cond_names[kCompareBranchCondition[kind]];
    } else {
        c.mnemonic = op_name[kind == 6 ? kOpBbit0 : kOpBbit1];
    }
    // The long immediate would sit in the delay slot.
    if (delay && c.b_name == limm_reg) {
        c.invalid = true;
    }
}

void BranchLink(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    // Bit 16 separates compare-and-branch from branch-and-link; with it set, the operands are
    // named before the shared task adds mnemonic, condition and displacement.
    if ((inst >> 16 & 1) != 0) {
        c.b_name = Reg(c, fields::B(inst));
        if ((inst >> 4 & 1) != 0) {
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 15;
        } else {
            c.c_name = Reg(c, fields::C(inst));
            c.format = 16;
        }
        brcc_bbit_task(c);
        return;
    }
    c.format = 20;
    c.mnemonic = op_name[kOpBl];
    c.delay_suffix = (inst >> 5 & 1) != 0 ? ".d" : "";
    // Bit 17 selects the form here, so the low part starts at bit 18 and is shifted by 2. Targets
    // are therefore word aligned: a value of 1 in bits 26..18 alone gives 4.
    const uint32_t low = Bits(inst, 26, 18) << 2 | Bits(inst, 15, 6) << 11;
    if ((inst >> 17 & 1) == 0) {
        SetCondition(c, fields::Q(inst), true);
        c.disp = static_cast<uint32_t>(SignExtend(low, 21));
    } else {
        c.disp = static_cast<uint32_t>(SignExtend(low | Bits(inst, 3, 0) << 21, 25));
    }
}

// The sign sits apart from the rest, in bit 15. For example, 0xFC in bits 23..16 with bit 15 set
// gives 0x1FC, which is -4.
int32_t OffsetS9(uint32_t inst) {
    return SignExtend(Bits(inst, 23, 16) | Bits(inst, 15, 15) << 8, 9);
}

void LoadOffset(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    c.mnemonic = op_name[kOpLd];
    c.a_name = Reg(c, fields::A(inst));
    c.b_name = Reg(c, fields::B(inst));
    c.disp = static_cast<uint32_t>(OffsetS9(inst));
    // A zero offset gets a format of its own; the prefetch forms below make the same distinction
    // with 33 and 34.
    c.format = c.disp == 0 ? 28 : 27;
    c.size_suffix = kSizeSuffix[Bits(inst, 8, 7)];
    c.wb_suffix = kWritebackSuffix[Bits(inst, 10, 9)];
    // This compares pointers, not text, so it relies on Reg returning the very pointer held in
    // limm_reg for the marker register.
    if (c.a_name == limm_reg && PrefetchCore(c.isa_options)) {
        c.format = c.disp == 0 ? 33 : 34;
        PrefetchMnemonic(c, (inst >> 6 & 1) != 0, (inst >> 11 & 1) != 0);
        // Returns before the suffixes below, because bits 6 and 11 have just been read as prealloc
        // and write and must not also print as ".x" and ".di".
        return;
    }
    c.di_suffix = (inst >> 11 & 1) != 0 ? ".di" : "";
    c.ext_suffix = (inst >> 6 & 1) != 0 ? ".x" : "";
}

void StoreOffset(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    c.mnemonic = op_name[kOpSt];
    c.b_name = Reg(c, fields::B(inst));
    c.c_name = Reg(c, fields::C(inst));
    c.disp = static_cast<uint32_t>(OffsetS9(inst));
    if ((inst & 1) != 0) {
        c.format = 38;
        // With bit 0 set the c field is a signed value to store instead of a register number, so
        // 63 means -1.
        c.imm = SignExtend(fields::C(inst), 6);
    } else {
        c.format = c.disp == 0 ? 37 : 36;
    }
    c.size_suffix = kSizeSuffix[Bits(inst, 2, 1)];
    c.wb_suffix = kWritebackSuffix[Bits(inst, 4, 3)];
    c.di_suffix = (inst >> 5 & 1) != 0 ? ".di" : "";
}

void LoadRegister(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    c.mnemonic = op_name[kOpLd];
    c.a_name = Reg(c, fields::A(inst));
    c.b_name = Reg(c, fields::B(inst));
    c.c_name = Reg(c, fields::C(inst));
    c.format = 26;
    c.size_suffix = kSizeSuffix[Bits(inst, 18, 17)];
    // The mode field holds the write-back kind in this encoding, which is why AluGroup sends these
    // words here before AluOperands could read it as an operand mode.
    c.wb_suffix = kWritebackSuffix[fields::Mode(inst)];
    if (c.a_name == limm_reg && PrefetchCore(c.isa_options)) {
        c.format = 32;
        PrefetchMnemonic(c, (inst >> 16 & 1) != 0, (inst >> 15 & 1) != 0);
        return;
    }
    c.di_suffix = fields::F(inst) ? ".di" : "";
    c.ext_suffix = (inst >> 16 & 1) != 0 ? ".x" : "";
}

// Operand rows of the base ALU group by sub-opcode class.
enum class AluClass { kMove, kCompare, kJump, kLoop, kFlag, kAuxLoad, kAuxStore, kSingle, kOther };

// Sub-opcodes 36, 37 and 38 fall into kOther and get three-operand formats at first; AluGroup
// replaces those afterwards.
AluClass ClassOf(uint32_t sub) {
    switch (sub) {
    case 10:
        return AluClass::kMove;
    case 11:
    case 12:
    case 13:
    case 17:
    case 39:
        return AluClass::kCompare;
    case 32:
    case 33:
    case 34:
    case 35:
        return AluClass::kJump;
    case 40:
        return AluClass::kLoop;
    case 41:
        return AluClass::kFlag;
    case 42:
        return AluClass::kAuxLoad;
    case 43:
        return AluClass::kAuxStore;
    case 47:
        return AluClass::kSingle;
    default:
        return AluClass::kOther;
    }
}

// Fills the operands of a base ALU instruction by operand mode and sub-opcode class.
void AluOperands(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const AluClass cls = ClassOf(fields::SubOp(inst));
    const bool u6 = (inst >> 5 & 1) != 0;
    const uint32_t mode = fields::Mode(inst);
    // Mode 0 takes c as a register, 1 as an unsigned six-bit value, 2 joins a and c into twelve
    // bits, and 3 is conditional with bit 5 choosing between register and six-bit value. Each
    // class returns with both its operands and its format set, or with the invalid mark.
    switch (mode) {
    case 0:
        switch (cls) {
        case AluClass::kMove:
            regs_bc_32_task(c);
            c.format = 4;
            return;
        case AluClass::kCompare:
        case AluClass::kAuxStore:
            regs_bc_32_task(c);
            c.format = 5;
            return;
        case AluClass::kJump:
            c.c_name = Reg(c, fields::C(inst));
            c.format = 1;
            return;
        case AluClass::kLoop:
            // A loop end is always a displacement, so the register mode has no meaning.
            c.invalid = true;
            return;
        case AluClass::kFlag:
            c.c_name = Reg(c, fields::C(inst));
            c.format = 25;
            return;
        case AluClass::kAuxLoad:
            regs_bc_32_task(c);
            c.format = 22;
            return;
        case AluClass::kSingle:
            regs_sop_bc_32_task(c);
            c.format = 4;
            return;
        case AluClass::kOther:
            regs_abc_32_task(c);
            c.format = 9;
            return;
        }
        return;
    case 1:
        switch (cls) {
        case AluClass::kMove:
            c.b_name = Reg(c, fields::B(inst));
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 6;
            return;
        case AluClass::kCompare:
        case AluClass::kAuxStore:
            c.b_name = Reg(c, fields::B(inst));
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 7;
            return;
        case AluClass::kJump:
        case AluClass::kFlag:
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 2;
            return;
        case AluClass::kLoop:
            // The loop end is counted in halfwords and is unsigned in this mode, so a field of 5
            // gives 10.
            c.disp = fields::C(inst) * 2;
            c.format = 20;
            return;
        case AluClass::kAuxLoad:
            c.b_name = Reg(c, fields::B(inst));
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 23;
            return;
        case AluClass::kSingle:
            regs_sop_bu6_32_task(c);
            c.format = 6;
            return;
        case AluClass::kOther:
            regs_abu6_32_task(c);
            c.format = 10;
            return;
        }
        return;
    case 2:
        switch (cls) {
        case AluClass::kMove:
            regs_mov_bs12_task(c);
            c.format = 6;
            return;
        case AluClass::kCompare:
        case AluClass::kAuxStore:
            regs_mov_bs12_task(c);
            c.format = 7;
            return;
        case AluClass::kJump:
        case AluClass::kFlag:
            // The 12 bits as an unsigned value: jump targets and flag values are not signed.
            c.imm = static_cast<int32_t>(fields::A(inst) << 6 | fields::C(inst));
            c.format = 2;
            return;
        case AluClass::kLoop:
            // Also in halfwords, but signed: a field of -3 gives -6.
            c.disp = static_cast<uint32_t>(FieldS12(inst) * 2);
            c.format = 20;
            return;
        case AluClass::kAuxLoad:
            regs_mov_bs12_task(c);
            c.format = 23;
            return;
        case AluClass::kSingle:
        case AluClass::kOther:
            // The a field is part of the immediate in this mode, so only b can be named.
            regs_mov_bs12_task(c);
            c.format = 8;
            return;
        }
        return;
    default:
        switch (cls) {
        case AluClass::kMove:
        case AluClass::kCompare:
            // The condition takes up the low bits of the word, so there is no room for a separate
            // destination and only b and c are read.
            regs_q_32_task(c);
            c.b_name = Reg(c, fields::B(inst));
            if (u6) {
                c.imm = static_cast<int32_t>(fields::C(inst));
            } else {
                c.c_name = Reg(c, fields::C(inst));
            }
            c.format = cls == AluClass::kMove ? (u6 ? 6 : 4) : (u6 ? 7 : 5);
            return;
        case AluClass::kJump:
        case AluClass::kFlag:
            regs_q_32_task(c);
            if (u6) {
                c.imm = static_cast<int32_t>(fields::C(inst));
                c.format = 2;
            } else {
                c.c_name = Reg(c, fields::C(inst));
                c.format = cls == AluClass::kJump ? 1 : 25;
            }
            return;
        case AluClass::kLoop:
            // Loops use the branch names for their conditions, unlike the other conditional ALU
            // forms.
            SetCondition(c, fields::Q(inst), true);
            c.disp = fields::C(inst) * 2;
            c.format = 20;
            return;
        case AluClass::kAuxLoad:
        case AluClass::kAuxStore:
            // The auxiliary register accesses have no conditional form.
            c.invalid = true;
            return;
        case AluClass::kSingle:
        case AluClass::kOther:
            regs_q_32_task(c);
            c.b_name = Reg(c, fields::B(inst));
            SetFlag(c);
            if (u6) {
                c.imm = static_cast<int32_t>(fields::C(inst));
                c.format = 8;
            } else {
                c.c_name = Reg(c, fields::C(inst));
                c.format = 13;
            }
            return;
        }
        return;
    }
}

// Zero-operand forms with a mnemonic only: every piece goes, and so does any mark of an invalid
// condition, since these words print regardless of their other fields.
void NameOnly(Disasm::Context& c, OpName name) {
    ClearPieces(c);
    c.invalid = false;
    c.limm_used = false;
    c.is16 = false;
    c.mnemonic = op_name[name];
    c.format = 24;
}

// seti, clri and dmb: an optional operand. Unlike the name-only forms they keep an earlier mark
// of an undefined condition.
void InterruptOperand(Disasm::Context& c, OpName name, bool register_form) {
    const uint32_t inst = c.inst;
    const uint32_t mode = fields::Mode(inst);
    // Saved first because NameOnly clears the mark; it is then joined with the flag bit, which
    // these operations do not allow.
    const bool invalid = c.invalid;
    NameOnly(c, name);
    c.invalid = invalid || fields::F(inst);
    if (mode == 0 && register_form) {
        c.c_name = Reg(c, fields::C(inst));
        c.format = 25;
    } else if (mode == 1) {
        c.imm = static_cast<int32_t>(fields::C(inst));
        c.format = 2;
    } else {
        // Reached by modes 2 and 3, and by mode 0 for operations without a register form. No
        // operand is set.
        c.format = 0;
    }
}

// sleep, wait and wlfc: an optional operand, read from the c field.
void SleepOperand(Disasm::Context& c, OpName name) {
    const uint32_t inst = c.inst;
    c.mnemonic = op_name[name];
    c.imm = static_cast<int32_t>(fields::C(inst));
    // Only mode 0 names a register; the other modes use the immediate read above.
    c.format = fields::Mode(inst) == 0 ? 25 : 2;
    if (c.format == 25) {
        c.c_name = Reg(c, fields::C(inst));
    }
    if (fields::F(inst)) {
        c.invalid = true;
    }
}

void ZeroOperand(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const IsaOptions& options = c.isa_options;
    const bool flag = fields::F(inst);
    // The a field has already selected this group, so the b field carries the operation number and
    // c is left for an operand.
    switch (fields::B(inst)) {
    case 1:
        SleepOperand(c, kOpSleep);
        return;
    case 2:
        NameOnly(c, options.family == IsaOptions::kFamilyPlover ? kOpTrap0 : kOpSwi);
        return;
    case 3:
        NameOnly(c, kOpSync);
        return;
    case 4:
        NameOnly(c, kOpRtie);
        return;
    case 5:
        NameOnly(c, kOpBrk);
        // NameOnly has just cleared the mark, so the flag bit alone decides whether this word is
        // valid.
        c.invalid = flag;
        return;
    case 6:
        InterruptOperand(c, kOpSeti, true);
        return;
    case 7:
        InterruptOperand(c, kOpClri, true);
        return;
    case 8:
        SleepOperand(c,
                     options.family == IsaOptions::kFamilyHeron && options.version > 1 ? kOpWevt : kOpWait);
        return;
    case 9:
        SleepOperand(c, kOpWlfc);
        return;
    case 10:
        // Does not go through NameOnly, so an invalid mark set while reading the operands
        // survives.
        c.mnemonic = op_name[kOpDsync];
        c.format = 24;
        if (flag) {
            c.invalid = true;
        }
        return;
    case 11:
        InterruptOperand(c, kOpDmb, false);
        return;
    default:
        // Drops the operands filled in earlier, so an undefined number leaves no stale text
        // behind.
        ClearPieces(c);
        c.format = 0;
        c.invalid = true;
        return;
    }
}

// Single-operand operations by the a field; kOpNameCount marks the rows handled apart.
constexpr OpName kNoName = kOpNameCount;
constexpr OpName kSingleOperandNames[14] = {kOpAsl,  kOpAsr,  kOpLsr, kOpRor, kOpRrc, kOpSexb, kOpSexw,
                                            kOpExtb, kOpExtw, kOpAbs, kOpNot, kOpRlc, kNoName, kOpRol};
constexpr OpName kLockedNames[4] = {kOpLlock, kOpScond, kOpLlockd, kOpScondd};

void SingleOperand(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const uint32_t op = fields::A(inst);
    // The range test has to come first, as the table has only 14 rows. Row 12 is empty and falls
    // through to the exchange case below.
    if (op < 14 && kSingleOperandNames[op] != kNoName) {
        c.mnemonic = op_name[kSingleOperandNames[op]];
    } else if (op == 12) {
        c.mnemonic = op_name[kOpEx];
        // AluOperands gave 6 for the immediate form and another format otherwise; these become 23
        // and 22, the pair also used for auxiliary loads.
        c.format = c.format == 6 ? 23 : 22;
        // The flag bit means cache bypass here, so ".di" replaces the ".f" that the operand step
        // may have stored.
        c.flag_suffix = fields::F(inst) ? ".di" : "";
    } else if (op >= 16 && op <= 19) {
        // Operations 16 to 19 map to rows 0 to 3, so 17 gives scond.
        c.mnemonic = op_name[kLockedNames[op - 16]];
        c.format = 22;
        c.di_suffix = fields::F(inst) ? ".di" : "";
        // The same bit was already printed as ".di", so the ".f" from the operand step has to go.
        c.flag_suffix = "";
    } else if (op == 63) {
        ZeroOperand(c);
    } else {
        c.invalid = true;
    }
}

// Mnemonics of the base ALU group by sub-opcode; kNoName rows need more than a name.
// clang-format off
constexpr OpName kAluNames[64] = {
    kOpAdd,   kOpAdc,   kOpSub,   kOpSbc,   kOpAnd,   kOpOr,    kOpBic,   kOpXor,   // 0
    kOpMax,   kOpMin,   kOpMov,   kOpTst,   kOpCmp,   kOpRcmp,  kOpRsub,  kOpBset,  // 8
    kOpBclr,  kOpBtst,  kOpBxor,  kOpBmsk,  kOpAdd1,  kOpAdd2,  kOpAdd3,  kOpSub1,  // 16
    kOpSub2,  kOpSub3,  kOpMpy,   kOpMpym,  kOpMpymu, kOpMpyu,  kOpMpyw,  kOpMpyuw, // 24
    kOpJ,     kOpJ,     kOpJl,    kOpJl,    kOpBi,    kOpBih,   kOpLdi,   kOpAex,   // 32
    kOpLp,    kOpFlag,  kOpLr,    kOpSr,    kOpBmskn, kOpXbfu,  kNoName,  kNoName,  // 40
    kNoName,  kNoName,  kNoName,  kNoName,  kNoName,  kNoName,  kNoName,  kNoName,  // 48
    kOpSeteq, kOpSetne, kOpSetlt, kOpSetge, kOpSetlo, kOpSeths, kOpSetle, kOpSetgt, // 56
};
// clang-format on

// The one encoding of nop: mov to the long-immediate marker of u6 0 without flags.
constexpr uint32_t kNopWord = 0x264A7000;

void AluGroup(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const uint32_t sub = fields::SubOp(inst);
    // True for sub-opcodes 48 to 55, which are register-offset loads and share no operand layout
    // with the rest of the group.
    if ((sub >> 3) == 6) {
        LoadRegister(c);
        return;
    }
    // Runs before the mnemonic is chosen, because SingleOperand and the cases below read or
    // override the format it sets.
    AluOperands(c);
    const uint32_t mode = fields::Mode(inst);
    const bool flag = fields::F(inst);
    if (sub == 47) {
        SingleOperand(c);
        return;
    }
    if (kAluNames[sub] == kNoName) {
        c.invalid = true;
        return;
    }
    c.mnemonic = op_name[kAluNames[sub]];
    switch (sub) {
    case 10:
        // The whole word is compared, so another mov to the marker register still prints as mov.
        // AluOperands gave this word format 6, which is replaced by the bare-name format.
        if (inst == kNopWord) {
            c.mnemonic = op_name[kOpNop];
            c.format = 24;
        }
        SetFlag(c);
        break;
    case 17:
        // This bit test writes no register, so with the flag bit clear it is refused; sub-opcodes
        // 11 to 13 are not checked this way.
        if (!flag) {
            c.invalid = true;
        }
        break;
    case 33:
    case 35:
        // Sub-opcodes 33 and 35 share their names with 32 and 34 in the table; the delay slot is
        // the only difference, and this suffix shows it.
        c.delay_suffix = ".d";
        break;
    case 36:
    case 37:
        // The operand step treated these as three-operand instructions; only the c register is
        // wanted, so the name and format are set again.
        c.c_name = Reg(c, fields::C(inst));
        c.format = 1;
        if (flag) {
            c.invalid = true;
        }
        break;
    case 38:
        // Replaces the three-operand format with the one used for auxiliary loads, by register in
        // mode 0 and by immediate otherwise.
        c.format = mode == 0 ? 22 : 23;
        break;
    case 39:
        c.flag_suffix = "";
        break;
    case 41:
        // On the second generation the flag bit selects a different instruction instead of adding
        // a suffix.
        if (IsZornV2(c.isa_options) && flag) {
            c.mnemonic = op_name[kOpKflag];
        }
        break;
    case 42:
    case 43:
        c.flag_suffix = "";
        if (mode == 3) {
            c.invalid = true;
        }
        break;
    default:
        break;
    }
}

// Extension instructions registered by plug-ins for `major`; the operands follow the generic
// three-operand layout, and the name is printed as it was registered.
void ExtensionInstruction(Disasm::Context& c, uint32_t major) {
    const uint32_t inst = c.inst;
    const uint32_t sub = fields::SubOp(inst);
    const uint32_t a = fields::A(inst);
    // Sub-opcode 47 means the a field holds an operation number, and 63 there moves the number on
    // to the b field.
    const bool single = sub == 47;
    const bool zero = single && a == 63;
    switch (fields::Mode(inst)) {
    case 2:
        c.b_name = Reg(c, fields::B(inst));
        c.imm = FieldS12(inst);
        c.format = 8;
        break;
    case 3:
        regs_q_32_task(c);
        c.b_name = Reg(c, fields::B(inst));
        if ((inst >> 5 & 1) != 0) {
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 8;
        } else {
            c.c_name = Reg(c, fields::C(inst));
            c.format = 13;
        }
        break;
    case 1:
        c.imm = static_cast<int32_t>(fields::C(inst));
        if (zero) {
            c.format = 2;
        } else {
            c.b_name = Reg(c, fields::B(inst));
            // For a single-operand instruction the a field is the operation number, so it must not
            // be printed as a destination register.
            c.a_name = single ? "" : Reg(c, a);
            c.format = single ? 6 : 10;
        }
        break;
    default:
        c.c_name = Reg(c, fields::C(inst));
        if (zero) {
            c.format = 25;
        } else {
            c.b_name = Reg(c, fields::B(inst));
            c.a_name = single ? "" : Reg(c, a);
            c.format = single ? 4 : 9;
        }
        break;
    }
    SetFlag(c);

    const EiaOperandKind kind = zero ? kEiaZeroOperand : single ? kEiaSingleOperand : kEiaDualOperand;
    // The key uses the field that numbers the operation at its level. Sub-opcode 5 gives dual code
    // 5, sub-opcode 47 with a = 5 gives single code 5, and with a = 63 and b = 3 it gives
    // zero-operand code 3.
    const uint32_t code = zero ? fields::B(inst) : single ? a : sub;
    const EiaInstruction* found =
        c.ext_manager.FindEiaInstruction(kind, ExtensionLookupInterface::MakeEiaKey(major, code));
    // A claimed major is no guarantee that this operation was registered, so a failed lookup marks
    // the word invalid and sets no mnemonic.
    if (found == nullptr) {
        c.invalid = true;
        return;
    }
    // A registration without a name still prints, using a generic word.
    c.mnemonic = found->name != nullptr ? found->name : "eia-instr";
    c.plain_mnemonic = true;
}

bool HasExtensionInstructions(const Disasm::Context& c, uint32_t major) {
    return c.ext_manager.HasEiaInstructions() && c.ext_manager.IsEiaMajorOpcode(major);
}

} // namespace

} // namespace disasm

// Decodes nothing yet; the context's instruction word and long immediate have to be set before
// Disassemble is called.
Disasm::Disasm(const arch::conf::IsaOptions& options, const ExtensionLookupInterface& extensions)
    : context_(options, extensions) {}

Disasm::Disasm(const arch::conf::IsaOptions& options, const ExtensionLookupInterface& extensions,
               uint32_t inst, uint32_t limm)
    : context_(options, extensions) {
    // Both words must be stored before the call below, which reads them from the context.
    context_.inst = inst;
    context_.limm = limm;
    Disassemble();
}

const char* Disasm::Disassemble() {
    using namespace disasm;
    Context& c = context_;
    // Formatted up front for every word, whether or not a long immediate is used, so the eight hex
    // digits are ready when an operand needs them.
    util::Os::SNPrintF(util::Vector<char>(c.limm_text, sizeof(c.limm_text)), "%08x", c.limm);
    const uint32_t major = fields::Major(c.inst);
    switch (major) {
    case 0:
        Branch(c);
        break;
    case 1:
        BranchLink(c);
        break;
    case 2:
        LoadOffset(c);
        break;
    case 3:
        StoreOffset(c);
        break;
    case 4:
        AluGroup(c);
        break;
    case 5:
    case 6:
        // A claim by an extension decides the path for the whole major; the built-in group is used
        // only when no extension claims it.
        if (HasExtensionInstructions(c, major)) {
            ExtensionInstruction(c, major);
        } else {
            DisassembleOperationGroup(c, major);
        }
        break;
    case 7:
        // The alternative wait encoding is tried before the extensions, so it is recognised even
        // when one of them claims major 7.
        if (DisassembleAlternativeWait(c)) {
            break;
        }
        if (HasExtensionInstructions(c, major)) {
            ExtensionInstruction(c, major);
        } else {
            c.invalid = true;
        }
        break;
    case 8:
        // On the first generation major 8 is extension space; from the second on it holds 16-bit
        // instructions like the majors above it.
        if (!IsZornV2(c.isa_options)) {
            if (HasExtensionInstructions(c, major)) {
                ExtensionInstruction(c, major);
            } else {
                c.invalid = true;
            }
            break;
        }
        Disassemble16(c);
        break;
    default:
        Disassemble16(c);
        break;
    }
    // Invalid words come through here as well, so the mark reaches ToString along with whatever
    // pieces were filled.
    return c.ToString();
}

} // namespace kestro::isa::zorn
