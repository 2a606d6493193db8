/*
 * Holds the name tables the disassembler prints from, and picks the core register table that fits
 * the core's options. The tables are constant and indexed directly by instruction field values, so
 * the position of an entry is its meaning. The two XY register tables are built at compile time
 * from the base table, with one bank of names replaced. Callers get plain pointers to static
 * storage, which they must not free.
 */
#include "DisasmTables.h"

#include "arch/conf/IsaOptions.h"

namespace kestro::isa::zorn {

namespace disasm {

// The enum in the header expands the same list, so a name's position here equals its `OpName`
// value and both change together.
const char* const op_name[kOpNameCount] = {
#define KESTRO_DISASM_OP(id, text) text,
#include "DisasmOpNames.inc"
#undef KESTRO_DISASM_OP
};

// A named array gives the marker one address. Writing the literal "limm" a second time need not
// yield the same pointer, and recognition by identity would then fail.
const char limm_reg[] = "limm";

// clang-format off
constexpr const char* base_reg_name[64] = {
    "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", // 0
    "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", // 8
    "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", // 16
    "r24", "r25", "gp", "fp", "sp", "ilink1", "ilink2", "blink", // 24
    "r32", "r33", "r34", "r35", "r36", "r37", "r38", "r39", // 32
    "r40", "r41", "r42", "r43", "r44", "r45", "r46", "r47", // 40
    "r48", "r49", "r50", "r51", "r52", "r53", "r54", "r55", // 48
    "r56", "r57", "r58", "r59", "r60", "r61", limm_reg, "pcl", // 56
};
// clang-format on

namespace {

// The XY option renames registers 32 to 55 only; every other register keeps its base name.
constexpr unsigned kXyBankFirst = 32;
// 32 + 24 = 56, so r56 to r61, the long immediate and pcl lie outside the bank.
constexpr unsigned kXyBankSize = 24;

// clang-format off
constexpr const char* kXyBank[kXyBankSize] = {
    "x0_u0", "x0_u1", "x1_u0", "x1_u1", "x2_u0", "x2_u1", "x3_u0", "x3_u1", // 32
    "y0_u0", "y0_u1", "y1_u0", "y1_u1", "y2_u0", "y2_u1", "y3_u0", "y3_u1", // 40
    "x0_nu", "x1_nu", "x2_nu", "x3_nu", "y0_nu", "y1_nu", "y2_nu", "y3_nu", // 48
};

constexpr const char* kAguBank[kXyBankSize] = {
    "agu_u0", "agu_u1", "agu_u2", "agu_u3", "agu_u4", "agu_u5", "agu_u6", "agu_u7", // 32
    "agu_u8", "agu_u9", "agu_u10", "agu_u11", "agu_u12", "agu_u13", "agu_u14", "agu_u15", // 40
    "agu_u16", "agu_u17", "agu_u18", "agu_u19", "agu_u20", "agu_u21", "agu_u22", "agu_u23", // 48
};
// clang-format on

constexpr RegNameTable WithXyBank(const char* const (&bank)[kXyBankSize]) {
    RegNameTable names{};
    for (unsigned i = 0; i < names.size(); ++i) {
        // Register 32 takes bank entry 0 and register 55 takes entry 23, while 56 is back on the
        // base name.
        const bool in_bank = i >= kXyBankFirst && i < kXyBankFirst + kXyBankSize;
        // Base entries are copied as pointers, so entry 62 stays identical to `limm_reg` in the XY
        // tables too.
        names[i] = in_bank ? bank[i - kXyBankFirst] : base_reg_name[i];
    }
    return names;
}

} // namespace

constexpr RegNameTable xy_reg_name = WithXyBank(kXyBank);
constexpr RegNameTable xyv2_reg_name = WithXyBank(kAguBank);

// clang-format off
const char* const base_vec_reg_name[32] = {
    "vr0", "vr1", "vr2", "vr3", "vr4", "vr5", "vr6", "vr7", // 0
    "vr8", "vr9", "vr10", "vr11", "vr12", "vr13", "vr14", "vr15", // 8
    "vr16", "vr17", "vr18", "vr19", "vr20", "vr21", "vr22", "vr23", // 16
    "vr24", "vr25", "vr26", "vr27", "vr28", "vr29", "vr30", "vr31", // 24
};

const char* const base_pred_reg_name[8] = {
    "pr0", "pr1", "pr2", "pr3", "pr4", "pr5", "pr6", "pr7", // 0
};

// Entry 0 is empty, so that condition prints no suffix. This table and `br_cond_names` must keep
// the same order, as they differ only in the leading dot.
const char* const cc_names[32] = {
    "", ".eq", ".ne", ".pl", ".mi", ".cs", ".cc", ".vs", // 0
    ".vc", ".gt", ".ge", ".lt", ".le", ".hi", ".ls", ".pnz", // 8
    ".ss", ".sc", ".as", ".asc", ".<c20>", ".<c21>", ".<c22>", ".<c23>", // 16
    ".az", ".azc", ".an", ".ap", ".ps", ".psc", ".<c30>", ".<c31>", // 24
};

const char* const br_cond_names[32] = {
    "", "eq", "ne", "pl", "mi", "cs", "cc", "vs", // 0
    "vc", "gt", "ge", "lt", "le", "hi", "ls", "pnz", // 8
    "ss", "sc", "as", "asc", "<c20>", "<c21>", "<c22>", "<c23>", // 16
    "az", "azc", "an", "ap", "ps", "psc", "<c30>", "<c31>", // 24
};

// Entry n above 0 covers n registers starting at r13, so the last one is r(12 + n): entry 3 gives
// r13-r15.
const char* const enter_leave_regs_str[16] = {
    "", "r13", "r13-r14", "r13-r15", // 0
    "r13-r16", "r13-r17", "r13-r18", "r13-r19", // 4
    "r13-r20", "r13-r21", "r13-r22", "r13-r23", // 8
    "r13-r24", "r13-r25", "r13-r26", "r13-r27", // 12
};
// clang-format on

} // namespace disasm

// The result points to 64 entries, so an index must stay below 64.
const char* const* GetRegNames(const arch::conf::IsaOptions& options) {
    if (!options.xy_option) {
        return disasm::base_reg_name;
    }
    return options.traits().agu_xy_memory ? disasm::xyv2_reg_name.data() : disasm::xy_reg_name.data();
}

// Uses the base names whatever the core options are: 40 gives "r40" even with the XY option, and
// 64 or more gives "X".
const char* Disasm::RegToString(unsigned number) {
    return number < 64 ? disasm::base_reg_name[number] : "X";
}

} // namespace kestro::isa::zorn
