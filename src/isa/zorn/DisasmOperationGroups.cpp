// Built-in operation groups of majors 5 and 6 and the alternative wait of major 7.
//
// Which operations these majors carry depends on the core family and the ISA options, so the
// names come from several tables, each one a list of (field value, name) rows: the major 5
// operations of Zornv2 and of first-generation cores, and for major 6 the chain of DSP, FPX,
// FPU and packed-byte tables that is tried in order until one names the word.

#include <span>

#include "DisasmTables.h"
#include "arch/conf/IsaOptions.h"

namespace kestro::isa::zorn::disasm {

namespace {

using arch::conf::IsaOptions;

// How a row turns into a mnemonic.
enum class Rule : uint8_t {
    kName,         // the template as it is
    kNorm,         // norm_task, only on cores with the norm option
    kSwap,         // swap_wren_task: no conditional form
    kShiftAssist,  // shas_wren_task: Zornv2 cores with shift assist
    kNormWren,     // norm_wren_task: Zornv2 cores with the norm option
    kCompare,      // fpu_cmp_task: a compare writes no destination
    kRegisterOnly, // a name in operand modes 0 and 1 only
};

struct Row {
    uint8_t code;
    OpName name;
    Rule rule = Rule::kName;
};

// The rows of one group: by sub-opcode, the single-operand group (sub-opcode 47) by the a field,
// and its zero-operand group (a field 63) by the b field.
struct Group {
    std::span<const Row> by_sub;
    std::span<const Row> single = {};
    std::span<const Row> zero = {};
};

constexpr uint32_t kSingleOperand = 47;
constexpr uint32_t kZeroOperand = 63;

const Row* FindRow(std::span<const Row> rows, uint32_t code) {
    for (const Row& row : rows) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

// The row that names `c.inst` in `group`, or null.
const Row* Find(const Disasm::Context& c, const Group& group) {
    const uint32_t inst = c.inst;
    const Row* row = nullptr;
    if (fields::SubOp(inst) != kSingleOperand) {
        row = FindRow(group.by_sub, fields::SubOp(inst));
    } else if (fields::A(inst) != kZeroOperand) {
        row = FindRow(group.single, fields::A(inst));
    } else {
        row = FindRow(group.zero, fields::B(inst));
    }
    if (row != nullptr && row->rule == Rule::kRegisterOnly && fields::Mode(inst) >= 2) {
        return nullptr;
    }
    return row;
}

void Apply(Disasm::Context& c, const Row& row) {
    switch (row.rule) {
    case Rule::kName:
    case Rule::kRegisterOnly:
        c.mnemonic = op_name[row.name];
        return;
    case Rule::kNorm:
        if (c.isa_options.norm) {
            norm_task(c, row.name);
        } else {
            c.invalid = true;
        }
        return;
    case Rule::kSwap:
        swap_wren_task(c, row.name);
        return;
    case Rule::kShiftAssist:
        shas_wren_task(c, row.name);
        return;
    case Rule::kNormWren:
        norm_wren_task(c, row.name);
        return;
    case Rule::kCompare:
        fpu_cmp_task(c, row.name);
        return;
    }
}

// Names the word from `group`; false when the group has no row for it.
bool Name(Disasm::Context& c, const Group& group) {
    const Row* row = Find(c, group);
    if (row == nullptr) {
        return false;
    }
    Apply(c, *row);
    return true;
}

// clang-format off

// ---------------------------------------------------------------------------------------------
// Major 5 on Zornv2 cores.

// Sub-opcodes whose F bit is a plain flag-setting bit.
constexpr Row kMajor5V2[] = {
    {0, kOpAsl},       {1, kOpLsr},       {2, kOpAsr},        {3, kOpRor},
    {4, kOpDiv},       {5, kOpDivu},      {6, kOpAdds},       {7, kOpSubs},
    {8, kOpRem},       {9, kOpRemu},      {10, kOpAsls},      {11, kOpAsrs},
    {12, kOpAsrsr},    {14, kOpMac},      {15, kOpMacu},      {16, kOpDmpyh},
    {17, kOpDmpyhu},   {18, kOpDmach},    {19, kOpDmachu},    {24, kOpMpyd},
    {25, kOpMpydu},    {26, kOpMacd},     {27, kOpMacdu},     {38, kOpAdcs},
    {39, kOpSbcs},     {40, kOpDmpyhwf},  {42, kOpDmpyhf},    {43, kOpDmpyhfr},
    {44, kOpDmachf},   {45, kOpDmachfr},  {48, kOpQmpyh},     {49, kOpQmpyhu},
    {50, kOpDmpywh},   {51, kOpDmpywhu},  {52, kOpQmach},     {53, kOpQmachu},
    {54, kOpDmacwh},   {55, kOpDmacwhu},  {56, kOpVadd4h},    {57, kOpVsub4h},
    {58, kOpVaddsub4h}, {59, kOpVsubadd4h}, {60, kOpVadd2},   {61, kOpVsub2},
    {62, kOpVaddsub},  {63, kOpVsubadd},
};

// Sub-opcodes that read F as part of the operation: the saturating or fractional forms with F
// set on a core with DSP or bitstream support (32 has none), the plain forms otherwise.
constexpr Row kMajor5V2Fractional[] = {
    {13, kOpSetacc},   {20, kOpVadds2h},  {21, kOpVsubs2h},   {22, kOpVaddsubs2h},
    {23, kOpVsubadds2h}, {28, kOpVmpy2hf}, {29, kOpVmpy2hfr}, {30, kOpVmac2hf},
    {31, kOpVmac2hfr}, {33, kOpVasls2h},  {34, kOpVasrs2h},   {35, kOpVasrsr2h},
    {36, kOpVmax2h},   {37, kOpVmin2h},   {41, kOpVpack2hm},  {46, kOpBspush},
};
constexpr Row kMajor5V2Integer[] = {
    {13, kOpValgn2h},  {20, kOpVadd2h},   {21, kOpVsub2h},    {22, kOpVaddsub2h},
    {23, kOpVsubadd2h}, {28, kOpVmpy2h},  {29, kOpVmpy2hu},   {30, kOpVmac2h},
    {31, kOpVmac2hu},  {32, kOpVmpy2hwf}, {33, kOpVasl2h},    {34, kOpVasr2h},
    {35, kOpVlsr2h},   {36, kOpVadd4b},   {37, kOpVsub4b},    {41, kOpVpack2hl},
    {46, kOpVperm},
};

constexpr Row kMajor5V2Single[] = {
    {0, kOpSwap, Rule::kSwap},          {1, kOpNorm, Rule::kNorm},
    {2, kOpSath},                       {3, kOpRndh},
    {4, kOpAbssh},                      {5, kOpAbss},
    {6, kOpNegsh},                      {7, kOpNegs},
    {8, kOpNormw, Rule::kNorm},         {9, kOpSwape, Rule::kSwap},
    {10, kOpLsl16, Rule::kSwap},        {11, kOpLsr16, Rule::kSwap},
    {12, kOpAsr16},                     {13, kOpAsr8, Rule::kShiftAssist},
    {14, kOpLsr8, Rule::kShiftAssist},  {15, kOpLsl8, Rule::kShiftAssist},
    {16, kOpRol8, Rule::kShiftAssist},  {17, kOpRor8, Rule::kShiftAssist},
    {18, kOpFfs, Rule::kNormWren},      {19, kOpFls, Rule::kNormWren},
    {24, kOpGetacc},                    {25, kOpNormacc},
    {26, kOpSatf},                      {28, kOpVpack2hbl},
    {29, kOpVpack2hbm},                 {30, kOpVpack2hblf},
    {31, kOpVpack2hbmf},                {32, kOpVext2bhlf},
    {33, kOpVext2bhmf},                 {34, kOpVrep2hl},
    {35, kOpVrep2hm},                   {36, kOpVext2bhl},
    {37, kOpVext2bhm},                  {38, kOpVsext2bhl},
    {39, kOpVsext2bhm},                 {40, kOpVabs2h},
    {41, kOpVabss2h},                   {42, kOpVneg2h},
    {43, kOpVnegs2h},                   {44, kOpVnorm2h},
    {46, kOpBspeek},                    {47, kOpBspop},
    {48, kOpSqrt},                      {49, kOpSqrtf},
};

constexpr Row kMajor5V2Zero[] = {
    {0, kOpAslacc}, {1, kOpAslsacc}, {2, kOpSqrtacc}, {3, kOpDivacc}, {4, kOpFlagacc}, {5, kOpModif},
};

constexpr Group kMajor5V2Group = {kMajor5V2, kMajor5V2Single, kMajor5V2Zero};

// ---------------------------------------------------------------------------------------------
// Major 5 on first-generation cores. Sub-opcodes 4 and 5 both print mul64.

constexpr Row kMajor5FirstGen[] = {
    {0, kOpAsl},       {1, kOpLsr},       {2, kOpAsr},        {3, kOpRor},
    {4, kOpMul64},     {5, kOpMul64},     {6, kOpAdds},       {7, kOpSubs},
    {8, kOpDivaw},     {10, kOpAsls},     {11, kOpAsrs},      {12, kOpMuldw},
    {13, kOpMuludw},   {14, kOpMulrdw},   {15, kOpMaxidl},    {16, kOpMacdw},
    {17, kOpMacudw},   {18, kOpMacrdw},   {20, kOpMsubdw},    {24, kOpMult},
    {25, kOpMulut},    {26, kOpMulrt},    {28, kOpMact},      {29, kOpMacut},
    {30, kOpMacrt},    {32, kOpMsubt},    {33, kOpAsldw},     {34, kOpAsrdw},
    {35, kOpLsrdw},    {36, kOpAslsdw},   {37, kOpAsrsdw},    {38, kOpCmacrdw},
    {40, kOpAddsdw},   {41, kOpSubsdw},   {43, kOpMaxabss},   {44, kOpCrc},
    {48, kOpMululw},   {49, kOpMullw},    {50, kOpMulflw},    {51, kOpMaclw},
    {52, kOpMacflw},   {53, kOpMachulw},  {54, kOpMachlw},    {55, kOpMachflw},
    {56, kOpMulhlw},   {57, kOpMulhflw},  {58, kOpDmulpf},    {59, kOpDmacpf},
};

// The Zornv2 shifts of a fields 12 to 19 do not exist here; neither does any zero-operand form.
constexpr Row kMajor5FirstGenSingle[] = {
    {1, kOpNorm, Rule::kNorm},  {2, kOpSat16},  {3, kOpRnd16},  {4, kOpAbssw},
    {5, kOpAbss},               {6, kOpNegsw},  {7, kOpNegs},   {8, kOpNormw, Rule::kNorm},
    {9, kOpSwape, Rule::kSwap}, {10, kOpVbfdw}, {11, kOpFbfdw},
};

constexpr Group kMajor5FirstGenGroup = {kMajor5FirstGen, kMajor5FirstGenSingle};

// ---------------------------------------------------------------------------------------------
// Major 6, tried in the order of the tables below.

// DSP operations of Zornv2 cores whose F bit is a plain flag-setting bit.
constexpr Row kDspV2[] = {
    {10, kOpMpyf},     {11, kOpMpyfr},    {12, kOpMacf},      {13, kOpMacfr},
    {14, kOpMsubf},    {15, kOpMsubfr},   {16, kOpDivf},      {18, kOpMpydf},
    {19, kOpMacdf},    {20, kOpMsubwhfl}, {21, kOpMsubdf},    {22, kOpDmpyhbl},
    {23, kOpDmpyhbm},  {24, kOpDmachbl},  {25, kOpDmachbm},   {26, kOpMsubwhflr},
    {28, kOpMpywhl},   {29, kOpMacwhl},   {30, kOpMpywhul},   {31, kOpMacwhul},
    {32, kOpMpywhfm},  {33, kOpMpywhfmr}, {34, kOpMacwhfm},   {35, kOpMacwhfmr},
    {36, kOpMpywhfl},  {37, kOpMpywhflr}, {38, kOpMacwhfl},   {39, kOpMacwhflr},
    {40, kOpMacwhkl},  {41, kOpMacwhkul}, {42, kOpMpywhkl},   {43, kOpMpywhkul},
    {44, kOpMsubwhfm}, {45, kOpMsubwhfmr},
};
constexpr Row kDspV2Single[] = {
    {25, kOpCbflyhf1r, Rule::kRegisterOnly},
};
constexpr Group kDspV2Group = {kDspV2, kDspV2Single};

// DSP operations of Zornv2 cores that read F as part of the operation.
constexpr Row kDspV2FlagSet[] = {
    {0, kOpCmpyhnfr},  {1, kOpCmpyhfr},   {2, kOpCmpychnfr},  {5, kOpCmpychfr},
    {6, kOpCmachnfr},  {7, kOpCmachfr},   {8, kOpCmacchnfr},  {9, kOpCmacchfr},
    {17, kOpVmsub2hnfr}, {27, kOpCbflyhf0r},
};
constexpr Row kDspV2FlagClear[] = {
    {3, kOpVmsub2hfr}, {4, kOpVmsub2hf},  {17, kOpVmac2hnfr}, {27, kOpCmpyhfmr},
};

// Single-precision FPX.
constexpr Row kSingleFpx[] = {
    {0, kOpFmul}, {1, kOpFadd}, {2, kOpFsub},
};

// The floating-point unit of cores without FPX and without the Wren FPU options.
constexpr Row kFpu[] = {
    {0, kOpFsmul},     {1, kOpFsadd},     {2, kOpFssub},
    {3, kOpFscmp, Rule::kCompare},        {4, kOpFscmpf, Rule::kCompare},
    {5, kOpFsmadd},    {6, kOpFsmsub},    {7, kOpFsdiv},      {8, kOpFcvt32},
    {9, kOpFcvt3264},  {48, kOpFdmul},    {49, kOpFdadd},     {50, kOpFdsub},
    {51, kOpFdcmp, Rule::kCompare},       {52, kOpFdcmpf, Rule::kCompare},
    {53, kOpFdmadd},   {54, kOpFdmsub},   {55, kOpFddiv},     {56, kOpFcvt64},
    {57, kOpFcvt6432},
};
constexpr Row kFpuSingle[] = {
    {0, kOpFssqrt}, {1, kOpFdsqrt},
};
constexpr Group kFpuGroup = {kFpu, kFpuSingle};

// Double-precision FPX.
constexpr Row kDoubleFpx[] = {
    {8, kOpDmulh11},   {9, kOpDmulh12},   {10, kOpDmulh21},   {11, kOpDmulh22},
    {12, kOpDaddh11},  {13, kOpDaddh12},  {14, kOpDaddh21},   {15, kOpDaddh22},
    {16, kOpDsubh11},  {17, kOpDsubh12},  {18, kOpDsubh21},   {19, kOpDsubh22},
    {20, kOpDrsubh11}, {21, kOpDrsubh12}, {22, kOpDrsubh21},  {23, kOpDrsubh22},
    {24, kOpDexcl1},   {25, kOpDexcl2},
};

// Packed-byte operations of Plover cores.
constexpr Row kPlover[] = {
    {32, kOpPkqb},     {33, kOpUpkqb},    {34, kOpXpkqb},     {35, kOpAvgqb},
    {36, kOpAddqbs},   {37, kOpMpyqb},    {38, kOpFxtr},      {39, kOpIaddr},
    {40, kOpAcm},      {41, kOpSfxtr},    {42, kOpClamp},
};
constexpr Row kPloverSingle[] = {
    {26, kOpRtsc},
};
constexpr Group kPloverGroup = {kPlover, kPloverSingle};

// Double-precision assist of version 2 Wren cores.
constexpr Row kWrenDoubleAssist[] = {
    {48, kOpDmulh11},  {49, kOpDmulh12},  {50, kOpDmulh21},   {51, kOpDmulh22},
    {52, kOpDaddh11},  {53, kOpDaddh12},  {54, kOpDaddh21},   {55, kOpDaddh22},
    {56, kOpDsubh11},  {57, kOpDsubh12},  {58, kOpDsubh21},   {59, kOpDsubh22},
    {60, kOpDexcl1},   {61, kOpDexcl2},
};

// Single-precision unit of version 2 Wren cores.
constexpr Row kWrenFpu[] = {
    {0, kOpFsmul},     {1, kOpFsadd},     {2, kOpFssub},
    {3, kOpFscmp, Rule::kCompare},        {4, kOpFscmpf, Rule::kCompare},
    {5, kOpFsmadd},    {6, kOpFsmsub},    {7, kOpFsdiv},      {8, kOpFcvt32},
};
constexpr Row kWrenFpuSingle[] = {
    {0, kOpFssqrt},
};
constexpr Group kWrenFpuGroup = {kWrenFpu, kWrenFpuSingle};

// clang-format on

// ---------------------------------------------------------------------------------------------

const char* Reg(const Disasm::Context& c, uint32_t number) {
    return c.reg_names[number & 63];
}

// Operands of major 5. Sub-opcode 13 with F set is the two-source accumulator form: it writes
// no destination and its F bit selects the operation rather than a flag update.
void Major5Operands(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const uint32_t sub = fields::SubOp(inst);
    const bool accumulator = sub == 13 && fields::F(inst);
    const bool single = sub == kSingleOperand;
    const bool zero = single && fields::A(inst) == kZeroOperand;
    switch (fields::Mode(inst)) {
    case 0:
        if (accumulator) {
            regs_bc_32_task(c);
            c.format = 5;
        } else if (zero) {
            c.c_name = Reg(c, fields::C(inst));
            c.format = 25;
        } else if (single) {
            regs_sop_bc_32_task(c);
            c.format = 4;
        } else {
            regs_abc_32_task(c);
            c.format = 9;
        }
        return;
    case 1:
        if (accumulator) {
            c.b_name = Reg(c, fields::B(inst));
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 7;
        } else if (zero) {
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 2;
        } else if (single) {
            regs_sop_bu6_32_task(c);
            c.format = 6;
        } else {
            regs_abu6_32_task(c);
            c.format = 10;
        }
        return;
    case 2:
        regs_mov_bs12_task(c);
        if (accumulator) {
            c.flag_suffix = "";
        }
        c.format = accumulator ? 7 : 8;
        return;
    default:
        regs_q_32_task(c);
        c.b_name = Reg(c, fields::B(inst));
        c.flag_suffix = fields::F(inst) && sub != 13 ? ".f" : "";
        if ((inst >> 5 & 1) != 0) {
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = accumulator ? 7 : 8;
        } else {
            c.c_name = Reg(c, fields::C(inst));
            c.format = accumulator ? 5 : 13;
        }
        return;
    }
}

// Operands of major 6: the three-operand layout, two operands for the single-operand group.
void Major6Operands(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    const bool single = fields::SubOp(inst) == kSingleOperand;
    switch (fields::Mode(inst)) {
    case 0:
        if (single) {
            regs_sop_bc_32_task(c);
            c.format = 4;
        } else {
            regs_abc_32_task(c);
            c.format = 9;
        }
        return;
    case 1:
        if (single) {
            regs_sop_bu6_32_task(c);
            c.format = 6;
        } else {
            regs_abu6_32_task(c);
            c.format = 10;
        }
        return;
    case 2:
        regs_mov_bs12_task(c);
        c.format = 8;
        return;
    default:
        regs_q_32_task(c);
        c.b_name = Reg(c, fields::B(inst));
        c.flag_suffix = fields::F(inst) ? ".f" : "";
        if ((inst >> 5 & 1) != 0) {
            c.imm = static_cast<int32_t>(fields::C(inst));
            c.format = 8;
        } else {
            c.c_name = Reg(c, fields::C(inst));
            c.format = 13;
        }
        return;
    }
}

void Major5ZornV2(Disasm::Context& c) {
    if (Name(c, kMajor5V2Group)) {
        return;
    }
    const IsaOptions& options = c.isa_options;
    const Group integer = {kMajor5V2Integer};
    if (Find(c, integer) == nullptr) {
        c.invalid = true;
        return;
    }
    if (fields::F(c.inst) && (options.dsp_option != 0 || options.bitstream_option)) {
        // Sub-opcode 32 has no saturating form: the word names no operation.
        if (!Name(c, Group{kMajor5V2Fractional})) {
            c.invalid = true;
            return;
        }
        c.flag_suffix = "";
        return;
    }
    Name(c, integer);
}

void Major5(Disasm::Context& c) {
    Major5Operands(c);
    if (IsZornV2(c.isa_options)) {
        Major5ZornV2(c);
    } else if (!Name(c, kMajor5FirstGenGroup)) {
        c.invalid = true;
    }
}

// The DSP operations of Zornv2 cores; false when the word is none of them. An F-reading name
// consumes the F bit, so ".f" goes only when one of those names is chosen.
bool DspZornV2(Disasm::Context& c) {
    if (Name(c, kDspV2Group)) {
        return true;
    }
    if (fields::F(c.inst)) {
        if (!Name(c, Group{kDspV2FlagSet})) {
            return false;
        }
        c.flag_suffix = "";
        return true;
    }
    return Name(c, Group{kDspV2FlagClear});
}

// Major 6: a chain of tables by core family and options; each step either names the word,
// declares it invalid, or hands it to the next step.
void Major6(Disasm::Context& c) {
    Major6Operands(c);
    const IsaOptions& options = c.isa_options;
    if (IsZornV2(options) && options.dsp_option != 0 && DspZornV2(c)) {
        return;
    }
    bool double_fpx = false;
    if (options.spfp) {
        if (Name(c, Group{kSingleFpx})) {
            return;
        }
        double_fpx = options.dpfp;
    } else if (options.dpfp) {
        double_fpx = true;
    } else {
        const bool wren_fpu = options.traits().wren_fpu_encodings &&
                              (options.fpus_option || options.fpus_div_option || options.fpuda_option);
        if (options.family != IsaOptions::kFamilyPlover && !wren_fpu) {
            if (!Name(c, kFpuGroup)) {
                c.invalid = true;
            }
            return;
        }
    }
    if (double_fpx && Name(c, Group{kDoubleFpx})) {
        return;
    }
    if (options.family == IsaOptions::kFamilyPlover && Name(c, kPloverGroup)) {
        return;
    }
    if (!options.traits().wren_fpu_encodings) {
        c.invalid = true;
        return;
    }
    if (options.fpuda_option && Name(c, Group{kWrenDoubleAssist})) {
        return;
    }
    if (!(options.fpus_option || options.fpus_div_option) || !Name(c, kWrenFpuGroup)) {
        c.invalid = true;
    }
}

// The word of the alternative wait instruction when the core configures one.
constexpr uint32_t kAlternativeWaitWord = 0x3E6F7044;

} // namespace

void DisassembleOperationGroup(Disasm::Context& c, uint32_t major) {
    if (major == 5) {
        Major5(c);
    } else {
        Major6(c);
    }
}

bool DisassembleAlternativeWait(Disasm::Context& c) {
    const IsaOptions& options = c.isa_options;
    if (!options.wait_ex || c.inst != kAlternativeWaitWord) {
        return false;
    }
    // Only the mnemonic prints: its fields are no operands.
    ClearPieces(c);
    c.invalid = false;
    c.limm_used = false;
    c.is16 = false;
    c.format = 24;
    if (options.wait_ex_mnemonic != nullptr) {
        // A configured name is printed as it is, never used as a template.
        c.mnemonic = options.wait_ex_mnemonic;
        c.plain_mnemonic = true;
    } else {
        c.mnemonic = op_name[kOpWait];
    }
    return true;
}

} // namespace kestro::isa::zorn::disasm
