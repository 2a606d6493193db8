// The 16-bit instructions, major opcodes 8 to 31, held in bits 31..16 of `inst`.

#include "DisasmTables.h"
#include "arch/conf/IsaOptions.h"

namespace kestro::isa::zorn::disasm {

namespace {

using arch::conf::IsaOptions;

constexpr uint32_t kGp = 26;
constexpr uint32_t kFp = 27;
constexpr uint32_t kSp = 28;
constexpr uint32_t kBlink = 31;
constexpr uint32_t kPcl = 63;
// Number 62 is no real register but the long-immediate marker: when ToString recognises the
// marker's name, it prints the long immediate's text for a source and 0 for a destination.
constexpr uint32_t kLimm = 62;

// The register codes of the 3-bit fields: r0 to r3 and r12 to r15.
constexpr uint8_t kRegisterCode[8] = {0, 1, 2, 3, 12, 13, 14, 15};

const char* Reg(const Disasm::Context& c, uint32_t number) {
    return c.reg_names[number & 63];
}
const char* Code(const Disasm::Context& c, uint32_t code) {
    // Three-bit codes skip r4 to r11: code 3 gives r3, code 4 gives r12.
    return Reg(c, kRegisterCode[code & 7]);
}
const char* FieldB16(const Disasm::Context& c) {
    return Code(c, Bits(c.inst, 26, 24));
}
const char* FieldC16(const Disasm::Context& c) {
    return Code(c, Bits(c.inst, 23, 21));
}
const char* FieldA16(const Disasm::Context& c) {
    return Code(c, Bits(c.inst, 18, 16));
}
uint32_t U5(uint32_t inst) {
    return Bits(inst, 20, 16);
}

// A 5-bit register number of the Zornv2 forms, where 30 stands for the long immediate.
const char* Reg5(const Disasm::Context& c, uint32_t number) {
    return Reg(c, number == 30 ? kLimm : number);
}

// The h register: 5 bits on Zornv2 cores, 6 bits on first-generation cores.
const char* FieldH(const Disasm::Context& c) {
    const uint32_t low = Bits(c.inst, 23, 21);
    if (IsZornV2(c.isa_options)) {
        // The high bits of h sit apart from the low three: bits 17..16 = 3 and bits 23..21 = 6
        // give 3 * 8 + 6 = 30, the long immediate. Bit 18 stays free to select operations in
        // Major8 and Major14.
        return Reg5(c, Bits(c.inst, 17, 16) << 3 | low);
    }
    return Reg(c, Bits(c.inst, 18, 16) << 3 | low);
}

// Chooses the mnemonic template and the index into kOperandFormats. It fills no operand, so the
// caller must also set the names, imm or disp that the chosen format reads.
void Set(Disasm::Context& c, OpName name, uint8_t format) {
    c.mnemonic = op_name[name];
    c.format = format;
}
// Keeps a signed value as its 32-bit two's complement pattern: -4 becomes 0xfffffffc, which hex
// formats print as it is and formats 40 to 42 turn back into -4.
void SetDisp(Disasm::Context& c, int32_t disp) {
    c.disp = static_cast<uint32_t>(disp);
}

void Major8(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const IsaOptions& options = c.isa_options;
    if ((inst >> 18 & 1) != 0) {
        Set(c, kOpLdS, 29);
        c.b_name = Reg(c, Bits(inst, 25, 24));
        c.c_name = FieldH(c);
        // The offset is put together from split bits: bit 26 set and bits 20..19 = 3 give 16 + 12
        // = 28, the largest value.
        c.disp = Bits(inst, 26, 26) * 16 + Bits(inst, 20, 19) * 4;
        return;
    }
    // mov_s g,h exists on every second-generation core: code built for version 1 Wren cores
    // uses it, mostly with h = 30 to load a long immediate.
    if (options.traits().second_generation) {
        Set(c, kOpMovS, 4);
        c.b_name = Reg5(c, Bits(inst, 20, 19) << 3 | Bits(inst, 26, 24));
        c.c_name = FieldH(c);
        return;
    }
    c.invalid = true;
}

void Major9(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    if ((inst >> 19 & 1) != 0) {
        Set(c, kOpAddS, 10);
        c.a_name = Reg(c, Bits(inst, 23, 23));
        c.b_name = FieldB16(c);
        // The immediate is split around bit 19, the form selector; its maximum is 7 * 8 + 7 = 63.
        c.imm = static_cast<int32_t>(Bits(inst, 22, 20) * 8 + Bits(inst, 18, 16));
        return;
    }
    const bool sub = (inst >> 20 & 1) != 0;
    Set(c, sub ? kOpSubS : kOpLdS, sub ? 9 : 26);
    c.a_name = FieldA16(c);
    c.b_name = FieldB16(c);
    c.c_name = FieldC16(c);
}

void Major10(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    if ((inst >> 19 & 1) != 0) {
        Set(c, kOpLdiS, 23);
        c.b_name = FieldB16(c);
        c.imm = static_cast<int32_t>(Bits(inst, 23, 20) * 8 + Bits(inst, 18, 16));
        return;
    }
    const bool store = (inst >> 20 & 1) != 0;
    Set(c, store ? kOpStS : kOpLdS, store ? 35 : 29);
    c.b_name = Reg(c, store ? 0 : 1);
    c.c_name = Reg(c, kGp);
    // Only the high part carries the sign and the low three bits are added on top: high field 63
    // is -1, so with low bits 7 the offset is -32 + 28 = -4. The range is -1024 to 1020.
    SetDisp(c, SignExtend(Bits(inst, 26, 21), 6) * 32 + static_cast<int32_t>(Bits(inst, 18, 16) * 4));
}

// Loads and adds of major 12 by bits 20..19.
void Major12(Disasm::Context& c) {
    static constexpr const char* kSize[4] = {"", "b", "w", ""};
    const uint32_t op = Bits(c.inst, 20, 19);
    if (op == 3) {
        Set(c, kOpAddS, 9);
    } else {
        Set(c, kOpLdS, 26);
        c.size_suffix = kSize[op];
    }
    c.a_name = FieldA16(c);
    c.b_name = FieldB16(c);
    c.c_name = FieldC16(c);
}

void Major13(Disasm::Context& c) {
    static constexpr OpName kNames[4] = {kOpAddS, kOpSubS, kOpAslS, kOpAsrS};
    Set(c, kNames[Bits(c.inst, 20, 19)], 21);
    c.c_name = FieldC16(c);
    c.b_name = FieldB16(c);
    c.imm = static_cast<int32_t>(Bits(c.inst, 18, 16));
}

// Moves, adds and compares with the h register, by selector.
void Major14(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    uint32_t selector = Bits(inst, 20, 19);
    // On first-generation cores bit 18 is part of h.
    if (IsZornV2(c.isa_options) && c.isa_options.zornv2 && (inst >> 18 & 1) != 0) {
        // Here h needs only bits 17..16, so bit 18 extends the selector: bits 20..19 = 1 with bit
        // 18 set give 5, mov_s of a signed immediate to h.
        selector += 4;
    }
    // Selectors 0 to 3 and 7 name b and h; 4 to 6 name h and a 3-bit signed immediate.
    struct Form {
        OpName name;
        uint8_t format;
        bool with_s3;
    };
    static constexpr Form kForms[8] = {
        {kOpAddS, 13, false}, {kOpMovS, 4, false}, {kOpCmpS, 5, false}, {kOpMovS, 18, false},
        {kOpAddS, 40, true},  {kOpMovS, 41, true}, {kOpCmpS, 42, true}, {kOpMovS, 4, false},
    };
    const Form& form = kForms[selector];
    Set(c, form.name, form.format);
    c.c_name = FieldH(c);
    if (form.with_s3) {
        // The immediate takes the place of the b field: 7 means -1 and 4 means -4. Formats 40 to
        // 42 do not read b_name.
        SetDisp(c, SignExtend(Bits(inst, 26, 24), 3));
        return;
    }
    c.b_name = FieldB16(c);
    // The last selector is mov_s.ne.
    if (selector == 7) {
        c.cond = cc_names[2];
    }
}

// Register operations of major 15 by u5 (1 to 31); format 13 prints b, b, c.
struct Major15Row {
    OpName name;
    uint8_t format;
};
// Marks u5 values without an operation; Major15 has to test for it before Set uses the name as an
// index.
constexpr OpName kNoName = kOpNameCount;
// clang-format off
constexpr Major15Row kMajor15[32] = {
    {kNoName,   0}, {kNoName,   0}, {kOpSubS,  13}, {kNoName,   0}, // 0
    {kOpAndS,  13}, {kOpOrS,   13}, {kOpBicS,  13}, {kOpXorS,  13}, // 4
    {kNoName,   0}, {kOpMpywS, 13}, {kOpMpyuwS,13}, {kOpTstS,   4}, // 8
    {kOpMpyS,  13}, {kOpSexbS, 13}, {kOpSexwS, 13}, {kOpExtbS, 13}, // 12
    {kOpExtwS, 13}, {kOpAbsS,  13}, {kOpNotS,  13}, {kOpNegS,  13}, // 16
    {kOpAdd1S, 13}, {kOpAdd2S, 13}, {kOpAdd3S, 13}, {kNoName,   0}, // 20
    {kOpAslS,  13}, {kOpLsrS,  13}, {kOpAsrS,  13}, {kOpAslS,  13}, // 24
    {kOpAsrS,  13}, {kOpLsrS,  13}, {kOpTrapS,  2}, {kOpSwiS,   2}, // 28
};
// clang-format on

// Jumps of major 15 with u5 0, by the c field; sub_s.ne and the blink forms are apart.
void Major15Jumps(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const uint32_t cfield = Bits(inst, 23, 21);
    const uint32_t bfield = Bits(inst, 26, 24);
    if (cfield == 7) {
        // With c field 7 the b field picks an operation instead of a register, so the pieces are
        // cleared and the flags put back before a case fills in what it prints.
        ClearPieces(c);
        c.invalid = false;
        c.limm_used = false;
        switch (bfield) {
        case 0:
            Set(c, kOpNopS, 24);
            return;
        case 1:
            Set(c, kOpUnimpS, 24);
            return;
        case 2:
            Set(c, kOpSwiS, 24);
            return;
        case 3:
            c.invalid = true;
            return;
        case 4:
        case 5:
            Set(c, bfield == 4 ? kOpJS2 : kOpJS3, 0);
            c.cond = br_cond_names[bfield == 4 ? 1 : 2];
            c.b_name = Reg(c, kBlink);
            return;
        default:
            Set(c, kOpJS, 0);
            c.b_name = Reg(c, kBlink);
            // Only b fields 6 and 7 get here, so bit 24, the lowest bit of that field, is the
            // delay-slot flag: 7 prints ".d".
            c.delay_suffix = (inst >> 24 & 1) != 0 ? ".d" : "";
            return;
        }
    }
    c.b_name = FieldB16(c);
    switch (cfield) {
    case 0:
    case 1:
        Set(c, kOpJS, 0);
        break;
    case 2:
    case 3:
        Set(c, kOpJlS, 0);
        break;
    case 6:
        Set(c, kOpSubS, 14);
        c.cond = cc_names[2];
        return;
    default:
        c.invalid = true;
        return;
    }
    // Reached with c fields 0 to 3 alone, where bit 21 is the low bit: 1 and 3 carry ".d".
    c.delay_suffix = (inst >> 21 & 1) != 0 ? ".d" : "";
}

void Major15(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const uint32_t op = U5(inst);
    if (op == 0) {
        Major15Jumps(c);
        return;
    }
    const Major15Row& row = kMajor15[op];
    if (row.name == kNoName) {
        c.invalid = true;
        return;
    }
    Set(c, row.name, row.format);
    c.b_name = FieldB16(c);
    c.c_name = FieldC16(c);
    // trap_s and swi_s read the b and c fields as one 6-bit number: b = 1 and c = 2 give 10. The
    // register names stored above stay unprinted there, since format 2 does not read them.
    const uint32_t number = Bits(inst, 26, 21);
    if (op == 12 && !IsZornV2(c.isa_options)) {
        c.mnemonic = op_name[kOpMulS];
    } else if (op == 30) {
        c.imm = static_cast<int32_t>(number);
    } else if (op == 31) {
        const IsaOptions& options = c.isa_options;
        // Only Heron cores above version 1 have swi_s here, and even there 63 remains brk_s, whose
        // format 24 prints no operand.
        if (options.family == IsaOptions::kFamilyHeron && options.version > 1 && number != 63) {
            c.imm = static_cast<int32_t>(number);
        } else {
            Set(c, kOpBrkS, 24);
        }
    }
}

// Loads and stores of majors 16 to 22 with a scaled u5 offset.
struct OffsetRow {
    OpName name;
    const char* size;
    const char* ext;
    uint8_t scale;
    bool store;
};
constexpr OffsetRow kOffsetAccess[7] = {
    {kOpLdS, "", "", 4, false},    {kOpLdS, "b", "", 1, false}, {kOpLdS, "w", "", 2, false},
    {kOpLdS, "w", ".x", 2, false}, {kOpStS, "", "", 4, true},   {kOpStS, "b", "", 1, true},
    {kOpStS, "w", "", 2, true},
};

void OffsetAccess(Disasm::Context& c, uint32_t major) {
    // The subtraction needs a major from 16 to 22, which is what Disassemble16 passes; another
    // value would read outside the seven rows.
    const OffsetRow& row = kOffsetAccess[major - 16];
    const uint32_t offset = U5(c.inst) * row.scale;
    c.mnemonic = op_name[row.name];
    c.size_suffix = row.size;
    c.ext_suffix = row.ext;
    c.c_name = FieldC16(c);
    c.b_name = FieldB16(c);
    // The offset goes to disp for a store and to imm for a load because formats 36 and 30 read
    // different fields. The largest word offset is 31 * 4 = 124.
    if (row.store) {
        c.format = 36;
        c.disp = offset;
    } else {
        c.format = 30;
        c.imm = static_cast<int32_t>(offset);
    }
}

void Major23(Disasm::Context& c) {
    static constexpr OpName kNames[8] = {kOpAslS,  kOpLsrS,  kOpAsrS,  kOpSubS,
                                         kOpBsetS, kOpBclrS, kOpBmskS, kOpBtstS};
    Set(c, kNames[Bits(c.inst, 23, 21)], 8);
    c.b_name = FieldB16(c);
    c.imm = static_cast<int32_t>(U5(c.inst));
}

// push_s and pop_s take one register, or blink.
void PushPop(Disasm::Context& c, OpName name) {
    const uint32_t op = U5(c.inst);
    // The caller has already seen bit 16 set, so u5 is odd: 1 takes the b field, 17 is blink, and
    // other values, such as 3, are invalid.
    if (op != 1 && op != 17) {
        c.invalid = true;
        return;
    }
    Set(c, name, 3);
    c.b_name = op == 1 ? FieldB16(c) : Reg(c, kBlink);
}

// enter_s and leave_s: the run of callee-saved registers, with blink and fp by their own bits.
void EnterLeave(Disasm::Context& c, OpName name) {
    const uint32_t inst = c.inst;
    // Format 39 prints no operands, so the register texts travel in the suffix slots of the
    // mnemonic template: blink, the callee-saved run, then fp. The fourth slot is left for Major24
    // to fill with pcl.
    Set(c, name, 39);
    c.size_suffix = (inst >> 25 & 1) != 0 ? Reg(c, kBlink) : "";
    c.ext_suffix = enter_leave_regs_str[Bits(inst, 20, 17)];
    c.di_suffix = (inst >> 24 & 1) != 0 ? Reg(c, kFp) : "";
}

// The stack-pointer group, by the c field.
void Major24(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const uint32_t offset = U5(inst) * 4;
    const bool bit16 = (inst >> 16 & 1) != 0;
    switch (Bits(inst, 23, 21)) {
    case 0:
    case 1:
    case 2:
    case 3: {
        // Bit 22 tells a store and bit 21 a byte access: c field 1 is a byte load, 2 a word store,
        // 3 a byte store.
        const bool store = (inst >> 22 & 1) != 0;
        Set(c, store ? kOpStS : kOpLdS, store ? 35 : 29);
        c.size_suffix = (inst >> 21 & 1) != 0 ? "b" : "";
        c.b_name = FieldB16(c);
        c.c_name = Reg(c, kSp);
        c.disp = offset;
        return;
    }
    case 4:
        // The b field names r0 to r7 here, not a register code.
        Set(c, kOpAddS, 10);
        c.a_name = Reg(c, Bits(inst, 26, 24));
        c.b_name = Reg(c, kSp);
        c.imm = static_cast<int32_t>(offset);
        return;
    case 5:
        Set(c, (inst >> 24 & 1) != 0 ? kOpSubS : kOpAddS, 8);
        c.b_name = Reg(c, kSp);
        c.imm = static_cast<int32_t>(offset);
        return;
    case 6:
        // Bit 16 splits this c field between pop_s and leave_s, so EnterLeave finds its register
        // run in bits 20..17.
        if (bit16) {
            PushPop(c, kOpPopS);
            return;
        }
        EnterLeave(c, kOpLeaveS);
        // Only leave_s can return: through pcl.
        c.wb_suffix = (inst >> 26 & 1) != 0 ? Reg(c, kPcl) : "";
        return;
    default:
        if (bit16) {
            PushPop(c, kOpPushS);
            return;
        }
        EnterLeave(c, kOpEnterS);
        return;
    }
}

// gp-relative loads and add of major 25, by bits 26..25.
void Major25(Disasm::Context& c) {
    static constexpr const char* kSize[3] = {"", "b", "w"};
    static constexpr int32_t kScale[3] = {4, 1, 2};
    const uint32_t op = Bits(c.inst, 26, 25);
    const int32_t s9 = SignExtend(Bits(c.inst, 24, 16), 9);
    c.a_name = Reg(c, 0);
    c.b_name = Reg(c, kGp);
    // The size and scale tables have three entries, so the add must return before they are read.
    if (op == 3) {
        Set(c, kOpAddS, 10);
        c.imm = s9 * 4;
        return;
    }
    Set(c, kOpLdS, 27);
    c.size_suffix = kSize[op];
    // The offset counts units of the access size: s9 = -1 is -4 for a word and -2 for "w".
    SetDisp(c, s9 * kScale[op]);
}

// Conditional short branches: the condition names by bits 24..22.
constexpr uint8_t kShortBranchCondition[8] = {9, 10, 11, 12, 13, 6, 5, 14};

void Major30(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    Set(c, kOpBS, 20);
    // The field values themselves: these displacements are printed unscaled.
    switch (Bits(inst, 26, 25)) {
    case 0:
        SetDisp(c, SignExtend(Bits(inst, 24, 16), 9));
        return;
    case 1:
    case 2:
        c.cond = br_cond_names[Bits(inst, 26, 25)];
        SetDisp(c, SignExtend(Bits(inst, 24, 16), 9));
        return;
    default:
        // Three bits go to the condition, which leaves six for the displacement: -32 to 31 in
        // place of -256 to 255.
        c.cond = br_cond_names[kShortBranchCondition[Bits(inst, 24, 22)]];
        SetDisp(c, SignExtend(Bits(inst, 21, 16), 6));
        return;
    }
}

} // namespace

// Passes the word to the handler of its major opcode, or marks the context invalid. Handlers set
// only some suffixes and leave the others alone, so the context must be reset before each word: a
// cond left by mov_s.ne would otherwise show up in the next short mnemonic.
void Disassemble16(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const uint32_t major = fields::Major(inst);
    c.is16 = true;
    // With the vector option, majors 18 and 19 go to DisassembleVector and 17, 21, 22 and 31 are
    // invalid. This has to be settled before the general switch, which would read them as offset
    // accesses or bl_s; 16 and 20 keep their usual meaning.
    if (c.isa_options.vec_option) {
        switch (major) {
        case 18:
        case 19:
            DisassembleVector(c);
            return;
        case 17:
        case 21:
        case 22:
        case 31:
            c.invalid = true;
            return;
        default:
            break;
        }
    }
    switch (major) {
    case 8:
        Major8(c);
        return;
    case 9:
        Major9(c);
        return;
    case 10:
        Major10(c);
        return;
    case 11:
        Set(c, (inst >> 26 & 1) != 0 ? kOpEiS : kOpJliS, 2);
        c.imm = static_cast<int32_t>(Bits(inst, 25, 16));
        return;
    case 12:
        Major12(c);
        return;
    case 13:
        Major13(c);
        return;
    case 14:
        Major14(c);
        return;
    case 15:
        Major15(c);
        return;
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
        OffsetAccess(c, major);
        return;
    case 23:
        Major23(c);
        return;
    case 24:
        Major24(c);
        return;
    case 25:
        Major25(c);
        return;
    case 26:
        Set(c, kOpLdS, 29);
        c.b_name = FieldB16(c);
        c.c_name = Reg(c, kPcl);
        c.disp = Bits(inst, 23, 16) * 4;
        return;
    case 27:
        Set(c, kOpMovS, 6);
        c.b_name = FieldB16(c);
        c.imm = static_cast<int32_t>(Bits(inst, 23, 16));
        return;
    case 28: {
        const bool compare = (inst >> 23 & 1) != 0;
        // Both read b and a 7-bit immediate, but format 7 prints b once and format 8 prints it as
        // destination and source.
        Set(c, compare ? kOpCmpS : kOpAddS, compare ? 7 : 8);
        c.b_name = FieldB16(c);
        c.imm = static_cast<int32_t>(Bits(inst, 22, 16));
        return;
    }
    case 29:
        Set(c, kOpBrS, 17);
        c.cond = br_cond_names[(inst >> 23 & 1) != 0 ? 2 : 1];
        c.b_name = FieldB16(c);
        // The field counts units of two: 127 is -1 and becomes -2, printed as 0xfffffffe. The
        // range is -128 to 126.
        SetDisp(c, SignExtend(Bits(inst, 22, 16), 7) * 2);
        return;
    case 30:
        Major30(c);
        return;
    case 31:
        Set(c, kOpBlS, 20);
        SetDisp(c, SignExtend(Bits(inst, 26, 16), 11) * 4);
        return;
    default:
        c.invalid = true;
        return;
    }
}

} // namespace kestro::isa::zorn::disasm
