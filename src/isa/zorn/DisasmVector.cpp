// Vector instructions of majors 18 and 19 on cores with the vector option: one row per encoding,
// each naming its mnemonic and the operand layout that sets the context's pieces.

#include <span>

#include "DisasmTables.h"
#include "isa/zorn/OpCode.h"

namespace kestro::isa::zorn::disasm {

namespace {

using Op = OpCode::VectorOp;

// The instruction field an operand comes from.
enum class Src : uint8_t { kNo, kA, kB, kC };
// What a name slot prints: a vector, core or predicate register, or the long immediate.
enum class Kind : uint8_t { kNo, kVec, kCore, kPred, kLimm };

// `kind` chooses the table that `NameText` reads and `field` supplies the index. The long
// immediate and the empty name need no index, so they leave `field` at `kNo`.
struct Name {
    Kind kind = Kind::kNo;
    Src field = Src::kNo;
};

// The format and what goes into the a, b and c names, `imm` and `disp`.
struct Layout {
    // `Apply` copies this number to the context unchanged. Slots left at their defaults give an
    // empty name, or 0 for `imm` and `disp`.
    uint8_t format;
    Name a, b, c;
    Src imm = Src::kNo;
    Src disp = Src::kNo;
};

using enum Src;
// The small letter is the register kind (v vector, r core, p predicate) and the capital is the
// instruction field, so `rC` is the core register whose number stands in field C.
constexpr Name vA{Kind::kVec, kA}, vB{Kind::kVec, kB}, vC{Kind::kVec, kC};
constexpr Name rB{Kind::kCore, kB}, rC{Kind::kCore, kC};
constexpr Name pA{Kind::kPred, kA}, pB{Kind::kPred, kB}, pC{Kind::kPred, kC};
constexpr Name kLimmName{Kind::kLimm, kNo};
constexpr Name kNoName{};

// clang-format off
constexpr Layout kNone{24, kNoName, kNoName, kNoName};
constexpr Layout kVvv{9, vA, vB, vC};
constexpr Layout kVvr{9, vA, vB, rC};
constexpr Layout kVrr{9, vA, rB, rC};
// The initialisers run in the order format, a, b, c, imm, disp. The trailing `kB` therefore turns
// field B, a register number in `kVvr`, into an immediate.
constexpr Layout kVImmR{11, vA, kNoName, rC, kB};
constexpr Layout kVvImm{10, vA, vB, kNoName, kC};
constexpr Layout kVrImm{10, vA, rB, kNoName, kC};
// The only layout that fills both numbers: `imm` comes from field C and `disp` from field B.
constexpr Layout kVDispImm{12, vA, kNoName, kNoName, kC, kB};
constexpr Layout kBImm{6, kNoName, vB, kNoName, kC};
constexpr Layout kBv{4, kNoName, vB, vC};
constexpr Layout kBr{4, kNoName, vB, rC};
constexpr Layout kPrr{9, pA, rB, rC};
constexpr Layout kPImmR{11, pA, kNoName, rC, kB};
constexpr Layout kPpp{9, pA, pB, pC};
// The loaded or stored register prints before the bracket from the c name.
constexpr Layout kLoadR{31, kNoName, rC, vB};
constexpr Layout kStoreR{37, kNoName, rC, vB};
constexpr Layout kLoadV{31, kNoName, vC, vB};
constexpr Layout kStoreV{37, kNoName, vC, vB};
constexpr Layout kRp{4, kNoName, rB, pC};
constexpr Layout kP{3, kNoName, pB, kNoName};
constexpr Layout kPp{4, kNoName, pB, pC};
constexpr Layout kVvL{9, vA, vB, kLimmName};
constexpr Layout kVrL{9, vA, rB, kLimmName};
constexpr Layout kVImmL{11, vA, kNoName, kLimmName, kB};
constexpr Layout kBL{4, kNoName, vB, kLimmName};
constexpr Layout kPrL{9, pA, rB, kLimmName};
constexpr Layout kPImmL{11, pA, kNoName, kLimmName, kB};
// clang-format on

struct Row {
    // `group` and `y` together are the lookup key. `layout` points to a constant at namespace
    // scope, so the pointer stays valid for the whole run.
    uint8_t group;
    uint8_t y;
    Op op;
    const Layout* layout;
};

// clang-format off
// Group 4 is the same in the 32-bit format and in the register forms of the long format.
constexpr Row kGroup4Rows[] = {
    {4, 1, Op::vvasr, &kBv},     {4, 2, Op::vvasr16, &kBv},   {4, 3, Op::vvasr8, &kBv},    {4, 5, Op::vvextb, &kBv},
    {4, 6, Op::vvexth, &kBv},    {4, 7, Op::vvffs, &kBv},     {4, 8, Op::vvfls, &kBv},     {4, 11, Op::vvsl, &kBv},
    {4, 12, Op::vvsl16, &kBv},   {4, 13, Op::vvsl8, &kBv},    {4, 14, Op::vvlsr, &kBv},    {4, 15, Op::vvlsr16, &kBv},
    {4, 16, Op::vvlsr8, &kBv},   {4, 17, Op::vvmov, &kBv},    {4, 18, Op::vvnorm, &kBv},   {4, 19, Op::vvnot, &kBv},
    {4, 20, Op::vvrol, &kBv},    {4, 21, Op::vvrol8, &kBv},   {4, 22, Op::vvror, &kBv},    {4, 23, Op::vvror8, &kBv},
    {4, 24, Op::vvsexb, &kBv},   {4, 25, Op::vvsexh, &kBv},
};

// Rows of major 18. Group 4 is searched in `kGroup4Rows` instead, so a group 4 row added here
// would never be found. One operation can have several rows that differ in the last operand:
// `vvadd` is group 0, y 1 with a vector register, group 1, y 0 with a core register, and group 2,
// y 1 with an immediate.
constexpr Row kVec1Rows[] = {
    {0, 0, Op::vvnop, &kNone},
    {0, 1, Op::vvadd, &kVvv},    {0, 2, Op::vvsub, &kVvv},    {0, 3, Op::vvrsub, &kVvv},   {0, 6, Op::vvadd1, &kVvv},
    {0, 9, Op::vvadd2, &kVvv},   {0, 12, Op::vvadd3, &kVvv},  {0, 17, Op::vvsub1, &kVvv},  {0, 20, Op::vvsub2, &kVvv},
    {0, 23, Op::vvsub3, &kVvv},  {0, 26, Op::vvand, &kVvv},   {0, 27, Op::vvslm, &kVvv},   {0, 30, Op::vvasrm, &kVvv},
    {0, 31, Op::vvbclr, &kVvv},  {0, 32, Op::vvbic, &kVvv},   {0, 33, Op::vvbmsk, &kVvv},  {0, 34, Op::vvbmskn, &kVvv},
    {0, 35, Op::vvbset, &kVvv},  {0, 36, Op::vvbxor, &kVvv},  {0, 39, Op::vvlsrm, &kVvv},  {0, 40, Op::vvmax, &kVvv},
    {0, 41, Op::vvmin, &kVvv},   {0, 42, Op::vvor, &kVvv},    {0, 56, Op::vvrorm, &kVvv},  {0, 58, Op::vvxbfu, &kVvv},
    {0, 59, Op::vvxor, &kVvv},
    {1, 0, Op::vvadd, &kVvr},    {1, 1, Op::vvsub, &kVvr},    {1, 2, Op::vvrsub, &kVvr},   {1, 7, Op::vvand, &kVvr},
    {1, 8, Op::vvslm, &kVvr},    {1, 11, Op::vvasrm, &kVvr},  {1, 12, Op::vvbclr, &kVvr},  {1, 13, Op::vvbic, &kVvr},
    {1, 14, Op::vvbmsk, &kVvr},  {1, 15, Op::vvbmskn, &kVvr}, {1, 16, Op::vvbset, &kVvr},  {1, 17, Op::vvbxor, &kVvr},
    {1, 20, Op::vvfsadd, &kVvr}, {1, 21, Op::vvfsmadd, &kVvr}, {1, 23, Op::vvfsmsub, &kVvr}, {1, 25, Op::vvfsmul, &kVvr},
    {1, 27, Op::vvfssub, &kVvr}, {1, 41, Op::vvlsrm, &kVvr},  {1, 51, Op::vvmov1, &kVrr},  {1, 53, Op::vvmov1, &kVImmR},
    {1, 55, Op::vvmpy, &kVvr},   {1, 57, Op::vvmpy_uu, &kVvr},
    {2, 1, Op::vvadd, &kVvImm},  {2, 2, Op::vvsub, &kVvImm},  {2, 3, Op::vvrsub, &kVvImm}, {2, 8, Op::vvslm, &kVvImm},
    {2, 11, Op::vvasrm, &kVvImm}, {2, 12, Op::vvbclr, &kVvImm}, {2, 13, Op::vvbmsk, &kVvImm}, {2, 14, Op::vvbmskn, &kVvImm},
    {2, 15, Op::vvbset, &kVvImm}, {2, 18, Op::vvfcvt32, &kVvImm}, {2, 19, Op::vvlsrm, &kVvImm}, {2, 20, Op::vvmax, &kVvImm},
    {2, 21, Op::vvmin, &kVvImm}, {2, 24, Op::vvmov1, &kVrImm}, {2, 25, Op::vvmov1, &kVDispImm}, {2, 26, Op::vvmpy, &kVvImm},
    {2, 27, Op::vvmpy_uu, &kVvImm}, {2, 45, Op::vvrorm, &kVvImm}, {2, 47, Op::vvmov, &kBImm},
    {5, 5, Op::vvor, &kVvr},     {5, 6, Op::vvpmovsp, &kPrr}, {5, 7, Op::vvpmovsp, &kPImmR}, {5, 28, Op::vvrorm, &kVvr},
    {5, 29, Op::vvxbfu, &kVvr},  {5, 30, Op::vvxor, &kVvr},   {5, 32, Op::vvld, &kLoadR},  {5, 34, Op::vvst, &kStoreR},
    {5, 36, Op::vvmov, &kBr},
    {6, 0, Op::vvmpy, &kVvv},    {6, 1, Op::vvmpy_uu, &kVvv},
    {7, 0, Op::vvfsadd, &kVvv},  {7, 1, Op::vvfsmadd, &kVvv}, {7, 2, Op::vvfsmsub, &kVvv}, {7, 3, Op::vvfsmul, &kVvv},
    {7, 4, Op::vvfssub, &kVvv},  {7, 7, Op::vvpand, &kPpp},   {7, 8, Op::vvpor, &kPpp},    {7, 9, Op::vvpxor, &kPpp},
    {7, 16, Op::vvld, &kLoadV},  {7, 18, Op::vvst, &kStoreV}, {7, 20, Op::vvpnumset, &kRp}, {7, 21, Op::vvpsetall, &kP},
    {7, 22, Op::vvpclrall, &kP}, {7, 25, Op::vvpnot, &kPp},   {7, 26, Op::vvpmov, &kPp},
};

// Rows of major 19 without a long immediate. The low bits of field A carry part of y in this form,
// so no layout used here may read field A. A row that did would print operation bits as a register
// number.
constexpr Row kVec1XRegisterRows[] = {
    {2, 47, Op::vvmov, &kBImm},
    {5, 32, Op::vvld, &kLoadR},  {5, 34, Op::vvst, &kStoreR}, {5, 36, Op::vvmov, &kBr},
    {7, 16, Op::vvld, &kLoadV},  {7, 18, Op::vvst, &kStoreV}, {7, 20, Op::vvpnumset, &kRp}, {7, 21, Op::vvpsetall, &kP},
    {7, 22, Op::vvpclrall, &kP}, {7, 25, Op::vvpnot, &kPp},   {7, 26, Op::vvpmov, &kPp},
};

// Rows of major 19 with a long immediate. Here part of y sits in field C, so these layouts take
// nothing from field C and put the long immediate, where they have a c name, in its place.
constexpr Row kVec1XLimmRows[] = {
    {0, 1, Op::vvadd, &kVvL},    {0, 2, Op::vvsub, &kVvL},    {0, 3, Op::vvrsub, &kVvL},   {0, 26, Op::vvand, &kVvL},
    {0, 32, Op::vvbic, &kVvL},   {0, 36, Op::vvbxor, &kVvL},  {0, 42, Op::vvor, &kVvL},    {0, 58, Op::vvxbfu, &kVvL},
    {0, 59, Op::vvxor, &kVvL},
    {1, 51, Op::vvmov1, &kVrL},  {1, 53, Op::vvmov1, &kVImmL}, {1, 55, Op::vvmpy, &kVvL},  {1, 57, Op::vvmpy_uu, &kVvL},
    {4, 17, Op::vvmov, &kBL},
    {5, 6, Op::vvpmovsp, &kPrL}, {5, 7, Op::vvpmovsp, &kPImmL},
    {7, 0, Op::vvfsadd, &kVvL},  {7, 1, Op::vvfsmadd, &kVvL}, {7, 2, Op::vvfsmsub, &kVvL}, {7, 3, Op::vvfsmul, &kVvL},
    {7, 4, Op::vvfssub, &kVvL},  {7, 16, Op::vvld, &kBL},     {7, 18, Op::vvst, &kBL},
};
// clang-format on

const Row* Find(std::span<const Row> rows, uint32_t group, uint32_t y) {
    for (const Row& row : rows) {
        if (row.group == group && row.y == y) {
            return &row;
        }
    }
    // Null stands for an encoding without a row, which `Apply` turns into an invalid instruction.
    return nullptr;
}

// Each field is five bits wide, so the result is 0 to 31 and always fits the 32 vector names.
// `kNo` reads as 0.
uint32_t FieldValue(uint32_t inst, Src field) {
    switch (field) {
    case kA:
        return Bits(inst, 4, 0);
    case kB:
        // Field B is split: bits 26 to 24 are its low three bits and bits 13 to 12 its high two.
        // With 5 in the first part and 2 in the second, the value is 2 * 8 + 5 = 21.
        return Bits(inst, 26, 24) | Bits(inst, 13, 12) << 3;
    case kC:
        return Bits(inst, 10, 6);
    case kNo:
        break;
    }
    return 0;
}

// The text of one name slot; null for a predicate register the file does not have.
const char* NameText(const Disasm::Context& c, const Name& name) {
    const uint32_t reg = FieldValue(c.inst, name.field);
    switch (name.kind) {
    case Kind::kVec:
        return base_vec_reg_name[reg];
    case Kind::kCore:
        // The index ends at 31, so neither the bank renamed by the XY option (32 to 55) nor the
        // long-immediate entry 62 can be reached through a register field.
        return c.reg_names[reg];
    case Kind::kPred:
        return reg < 8 ? base_pred_reg_name[reg] : nullptr;
    case Kind::kLimm:
        // Returns the shared marker itself, since the long immediate is recognised by its address.
        return limm_reg;
    case Kind::kNo:
        break;
    }
    // An unused slot must be an empty string, because `Apply` takes null as an invalid operand.
    return "";
}

// Fills the context from a row. All three names are resolved before anything is written, so an
// invalid instruction sets only `invalid` and leaves the mnemonic, names and numbers as they were.
void Apply(Disasm::Context& c, const Row* row) {
    if (row == nullptr) {
        c.invalid = true;
        return;
    }
    const Layout& layout = *row->layout;
    const char* a = NameText(c, layout.a);
    const char* b = NameText(c, layout.b);
    const char* cn = NameText(c, layout.c);
    if (a == nullptr || b == nullptr || cn == nullptr) {
        // pr0 to pr7 are the only predicate registers: a larger field value names nothing.
        c.invalid = true;
        return;
    }
    c.mnemonic = OpCode::ToString(row->op);
    c.format = layout.format;
    c.a_name = a;
    c.b_name = b;
    c.c_name = cn;
    // The field is taken as unsigned, 0 to 31, with no sign extension.
    c.imm = static_cast<int32_t>(FieldValue(c.inst, layout.imm));
    c.disp = FieldValue(c.inst, layout.disp);
}

} // namespace

// Builds the key from group and y, then leaves the rest to `Find` and `Apply`. Major 18 is handled
// first; what remains is treated as major 19, so the caller must pass no other major.
void DisassembleVector(Disasm::Context& c) {
    const uint32_t inst = c.inst;
    c.is16 = false;
    const uint32_t group = Bits(inst, 18, 16);
    if (fields::Major(inst) == 18) {
        // y has six bits: bit 14 on top, bits 22 to 19 in the middle and bit 15 at the bottom.
        // With bit 14 set, 9 in the middle and bit 15 set, y is 32 + 18 + 1 = 51, which is
        // `vvmov1` in group 1.
        const uint32_t y = Bits(inst, 14, 14) << 5 | Bits(inst, 22, 19) << 1 | Bits(inst, 15, 15);
        Apply(c, Find(group == 4 ? std::span<const Row>(kGroup4Rows) : kVec1Rows, group, y));
        return;
    }
    const bool limm21 = Bits(inst, 21, 21) != 0;
    const bool limm22 = Bits(inst, 22, 22) != 0;
    // Either bit alone announces a long immediate; both together name no instruction.
    if (limm21 && limm22) {
        c.invalid = true;
        return;
    }
    const bool limm = limm21 || limm22;
    // Only the low three bits of the field that carries Y select the operation.
    const uint32_t carrier = limm ? Bits(inst, 8, 6) : Bits(inst, 2, 0);
    // A carrier of 5, 3 in bits 20 to 19 and bit 15 set give 40 + 6 + 1 = 47, the `vvmov` row of
    // group 2 in the register form.
    const uint32_t y = carrier << 3 | Bits(inst, 20, 19) << 1 | Bits(inst, 15, 15);
    const std::span<const Row> rows = limm         ? kVec1XLimmRows
                                      : group == 4 ? std::span<const Row>(kGroup4Rows)
                                                   : kVec1XRegisterRows;
    // The long-immediate test comes before the group 4 test, so group 4 with a long immediate
    // finds only `vvmov`.
    Apply(c, Find(rows, group, y));
}

} // namespace kestro::isa::zorn::disasm
