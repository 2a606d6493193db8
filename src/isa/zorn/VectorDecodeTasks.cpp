// The vector instructions: one row per encoding in the tables below, wired by one body.
#include "VectorDecodeTasks.h"

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"

namespace kestro::isa::zorn {

namespace {

using fields::Bits;
using Op = OpCode::VectorOp;
using Wiring = Dcode::ScalarOperandWiring;
using Tasks = Dcode::ScalarDecodeTasks;

// The predicate file has eight registers, whatever the width of the fields that name them.
constexpr uint32_t kPredicateRegisters = 8;

// Classes of the vector records.
constexpr uint32_t kArith = Dcode::kKindArithmetic;
constexpr uint32_t kLogic = Dcode::kKindLogical;
constexpr uint32_t kMove = Dcode::kKindMove;
constexpr uint32_t kExt = Dcode::kKindExtension;
constexpr uint32_t kLoad = Dcode::kKindLoad;
constexpr uint32_t kStore = Dcode::kKindStore;
constexpr uint32_t kSystem = Dcode::kKindSystem;

// The element-size codes an operation accepts, one bit per code; code 3 is never legal.
enum LegalSize : uint8_t {
    // Binary 111: size codes 0, 1 and 2 pass.
    kAny = 7,
    // Only bit 2 is set, so size code 2 is the single one accepted.
    k32 = 4,
    k8 = 1,
};

// What one operand slot is wired to.
enum class Operand : uint8_t {
    kNone,
    kVecA,
    kVecB,
    kVecC,
    kPredA,
    kPredB,
    kPredC,
    kCoreB,
    kCoreC,
    // Used where the second source may be kU5. That operand occupies `imm2`, so the B value needs
    // a different field or one would overwrite the other.
    kFieldTarget, // the value of the B field, in `target`
    // Fits only beside a second source that leaves `imm2` alone, such as a core register or kImm,
    // which uses `imm1`.
    kFieldImm2,   // the value of the B field, in `imm2`
    kU5,          // the C field as an immediate applied to every element
    kImm,         // the 16-bit or 32-bit immediate after a long-format word
};

// Destination, first source, second source.
struct Pattern {
    // The destination is written first here, whereas the slots are numbered with the sources
    // first; DecodeRow does the reordering.
    Operand dst, src1, src2;
};

using enum Operand;
constexpr Pattern kNoOperands{kNone, kNone, kNone};
constexpr Pattern ABC{kVecA, kVecB, kVecC};
constexpr Pattern ABr{kVecA, kVecB, kCoreC};
constexpr Pattern ABu{kVecA, kVecB, kU5};
constexpr Pattern ABi{kVecA, kVecB, kImm};
// In the BB patterns the B register is both first source and destination, which leaves the A field
// free. The long format's register forms depend on that, since they keep operation bits there.
constexpr Pattern BBC{kVecB, kVecB, kVecC};
constexpr Pattern BBr{kVecB, kVecB, kCoreC};
constexpr Pattern BBu{kVecB, kVecB, kU5};
constexpr Pattern BBi{kVecB, kVecB, kImm};
constexpr Pattern kPredicates{kPredA, kPredB, kPredC};
constexpr Pattern kPredicatePair{kPredB, kPredB, kPredC};
constexpr Pattern kPredicateSelf{kPredB, kPredB, kNone};
// The one pattern with a core register as destination; B is read and written, and C names a
// predicate register.
constexpr Pattern kPredicateCount{kCoreB, kCoreB, kPredC};

// Options a row needs beyond the vector unit.
enum Needs : uint8_t {
    kNeedsNothing = 0,
    // These values are bits that can be combined, and DecodeRow tests each one separately.
    kNeedsFpu = 1,     // the ISA option vec_fpu_option
    kNeedsWideImm = 2, // a 32-bit immediate (long format)
};

// `e` is the key within a group and has to be unique there, because Find stops at the first match.
// `legal` is a LegalSize mask tested against the size code of the instruction word.
struct Row {
    uint8_t e;
    Op op;
    uint32_t kind;
    Pattern pattern;
    uint8_t legal;
    uint8_t needs = kNeedsNothing;
};

struct Group {
    const Row* rows;
    size_t count;
};

// Takes the row count from the array type, so adding a row needs no other edit. The group keeps a
// pointer to the rows, which therefore must have static storage, as these tables do.
template <size_t N> constexpr Group Of(const Row (&rows)[N]) {
    return {rows, N};
}

// ---- The 32-bit format (major 18), by group.
// clang-format off
constexpr Row kGroup0[] = {
    {0, Op::vvnop, kSystem, kNoOperands, kAny},
    {1, Op::vvadd, kArith, ABC, kAny},    {2, Op::vvsub, kArith, ABC, kAny},   {3, Op::vvrsub, kArith, ABC, kAny},
    {6, Op::vvadd1, kArith, ABC, k32},    {9, Op::vvadd2, kArith, ABC, k32},   {12, Op::vvadd3, kArith, ABC, k32},
    {17, Op::vvsub1, kArith, ABC, k32},   {20, Op::vvsub2, kArith, ABC, k32},  {23, Op::vvsub3, kArith, ABC, k32},
    {26, Op::vvand, kLogic, ABC, kAny},   {27, Op::vvslm, kLogic, ABC, k32},   {30, Op::vvasrm, kArith, ABC, k32},
    {31, Op::vvbclr, kLogic, ABC, k32},   {32, Op::vvbic, kLogic, ABC, kAny},  {33, Op::vvbmsk, kLogic, ABC, k32},
    {34, Op::vvbmskn, kLogic, ABC, k32},  {35, Op::vvbset, kLogic, ABC, k32},  {36, Op::vvbxor, kLogic, ABC, kAny},
    {39, Op::vvlsrm, kLogic, ABC, k32},   {40, Op::vvmax, kArith, ABC, kAny},  {41, Op::vvmin, kArith, ABC, kAny},
    {42, Op::vvor, kLogic, ABC, kAny},    {56, Op::vvrorm, kLogic, ABC, kAny}, {58, Op::vvxbfu, kLogic, ABC, k32},
    {59, Op::vvxor, kLogic, ABC, kAny},
};
// Group 1 takes its second source from a core register. The two vvmov1 rows differ in the first
// source: a core register for 51, the B field's own value for 53.
constexpr Row kGroup1[] = {
    {0, Op::vvadd, kArith, ABr, kAny},    {1, Op::vvsub, kArith, ABr, kAny},   {2, Op::vvrsub, kArith, ABr, kAny},
    {7, Op::vvand, kLogic, ABr, kAny},    {8, Op::vvslm, kLogic, ABr, k32},    {11, Op::vvasrm, kArith, ABr, k32},
    {12, Op::vvbclr, kLogic, ABr, k32},   {13, Op::vvbic, kLogic, ABr, kAny},  {14, Op::vvbmsk, kLogic, ABr, k32},
    {15, Op::vvbmskn, kLogic, ABr, k32},  {16, Op::vvbset, kLogic, ABr, k32},  {17, Op::vvbxor, kLogic, ABr, kAny},
    {20, Op::vvfsadd, kExt, ABr, k32, kNeedsFpu},  {21, Op::vvfsmadd, kExt, ABr, k32, kNeedsFpu},
    {23, Op::vvfsmsub, kExt, ABr, k32, kNeedsFpu}, {25, Op::vvfsmul, kExt, ABr, k32, kNeedsFpu},
    {27, Op::vvfssub, kExt, ABr, k32, kNeedsFpu},
    {41, Op::vvlsrm, kLogic, ABr, k32},
    {51, Op::vvmov1, kMove, {kVecA, kCoreB, kCoreC}, kAny},
    {53, Op::vvmov1, kMove, {kVecA, kFieldTarget, kCoreC}, kAny},
    {55, Op::vvmpy, kArith, ABr, kAny},   {57, Op::vvmpy_uu, kArith, ABr, kAny},
};
// Group 2 uses the C field as a 5-bit immediate. Row 25 has two immediates at once, B in `target`
// and C in `imm2`.
constexpr Row kGroup2[] = {
    {1, Op::vvadd, kArith, ABu, kAny},    {2, Op::vvsub, kArith, ABu, kAny},   {3, Op::vvrsub, kArith, ABu, kAny},
    {8, Op::vvslm, kLogic, ABu, k32},     {11, Op::vvasrm, kArith, ABu, k32},  {12, Op::vvbclr, kLogic, ABu, k32},
    {13, Op::vvbmsk, kLogic, ABu, k32},   {14, Op::vvbmskn, kLogic, ABu, k32}, {15, Op::vvbset, kLogic, ABu, k32},
    {18, Op::vvfcvt32, kExt, ABu, kAny, kNeedsFpu},
    {19, Op::vvlsrm, kLogic, ABu, k32},   {20, Op::vvmax, kArith, ABu, kAny},  {21, Op::vvmin, kArith, ABu, kAny},
    {24, Op::vvmov1, kMove, {kVecA, kCoreB, kU5}, kAny},
    {25, Op::vvmov1, kMove, {kVecA, kFieldTarget, kU5}, kAny},
    {26, Op::vvmpy, kArith, ABu, kAny},   {27, Op::vvmpy_uu, kArith, ABu, kAny},
    {45, Op::vvrorm, kLogic, ABu, kAny},  {47, Op::vvmov, kMove, BBu, kAny},
};
// Every row uses BBC, so no row here needs the A field. That is what lets the long format's
// register table share this group.
constexpr Row kGroup4[] = {
    {1, Op::vvasr, kArith, BBC, k32},     {2, Op::vvasr16, kArith, BBC, k32},  {3, Op::vvasr8, kArith, BBC, k32},
    {5, Op::vvextb, kArith, BBC, k32},    {6, Op::vvexth, kArith, BBC, k32},   {7, Op::vvffs, kArith, BBC, k32},
    {8, Op::vvfls, kArith, BBC, k32},     {11, Op::vvsl, kLogic, BBC, k32},    {12, Op::vvsl16, kLogic, BBC, k32},
    {13, Op::vvsl8, kLogic, BBC, k32},    {14, Op::vvlsr, kLogic, BBC, k32},   {15, Op::vvlsr16, kLogic, BBC, k32},
    {16, Op::vvlsr8, kLogic, BBC, k32},   {17, Op::vvmov, kMove, BBC, kAny},   {18, Op::vvnorm, kArith, BBC, k32},
    {19, Op::vvnot, kLogic, BBC, k32},    {20, Op::vvrol, kLogic, BBC, k32},   {21, Op::vvrol8, kLogic, BBC, k32},
    {22, Op::vvror, kLogic, BBC, k32},    {23, Op::vvror8, kArith, BBC, k32},  {24, Op::vvsexb, kArith, BBC, k32},
    {25, Op::vvsexh, kArith, BBC, k32},
};
// Row 7 can keep the B value in `imm2` because its second source is a core register and needs no
// immediate field.
constexpr Row kGroup5[] = {
    {5, Op::vvor, kLogic, ABr, kAny},
    {6, Op::vvpmovsp, kMove, {kPredA, kCoreB, kCoreC}, kAny},
    {7, Op::vvpmovsp, kMove, {kPredA, kFieldImm2, kCoreC}, kAny},
    {28, Op::vvrorm, kLogic, ABr, kAny},  {29, Op::vvxbfu, kLogic, ABr, k32},  {30, Op::vvxor, kLogic, ABr, kAny},
    {32, Op::vvld, kLoad, BBr, kAny},     {34, Op::vvst, kStore, BBr, kAny},   {36, Op::vvmov, kMove, BBr, kAny},
};
constexpr Row kGroup6[] = {
    {0, Op::vvmpy, kArith, ABC, kAny},    {1, Op::vvmpy_uu, kArith, ABC, kAny},
};
// Loads and stores share a pattern, so a store also has its B register wired as destination;
// `kind` and `sub_op` tell the two apart. The predicate operations other than vvpnumset accept
// size code 0 alone.
constexpr Row kGroup7[] = {
    {0, Op::vvfsadd, kExt, ABC, k32, kNeedsFpu},  {1, Op::vvfsmadd, kExt, ABC, k32, kNeedsFpu},
    {2, Op::vvfsmsub, kExt, ABC, k32, kNeedsFpu}, {3, Op::vvfsmul, kExt, ABC, k32, kNeedsFpu},
    {4, Op::vvfssub, kExt, ABC, k32, kNeedsFpu},
    {7, Op::vvpand, kExt, kPredicates, k8},       {8, Op::vvpor, kExt, kPredicates, k8},
    {9, Op::vvpxor, kExt, kPredicates, k8},
    {16, Op::vvld, kLoad, BBC, kAny},             {18, Op::vvst, kStore, BBC, kAny},
    {20, Op::vvpnumset, kExt, kPredicateCount, kAny},
    {21, Op::vvpsetall, kExt, kPredicateSelf, k8}, {22, Op::vvpclrall, kExt, kPredicateSelf, k8},
    {25, Op::vvpnot, kExt, kPredicatePair, k8},   {26, Op::vvpmov, kExt, kPredicatePair, k8},
};
// Indexed by the 3-bit group field, so eight entries cover every value. The empty group 3 makes
// Find return null, which ends as an instruction error.
constexpr Group kFormat32[8] = {Of(kGroup0), Of(kGroup1), Of(kGroup2), {nullptr, 0},
                                Of(kGroup4), Of(kGroup5), Of(kGroup6), Of(kGroup7)};

// ---- The long format (major 19) with an immediate, by group.
constexpr Row kImmGroup0[] = {
    {1, Op::vvadd, kArith, ABi, kAny},    {2, Op::vvsub, kArith, ABi, kAny},   {3, Op::vvrsub, kArith, ABi, kAny},
    {26, Op::vvand, kLogic, ABi, kAny},   {32, Op::vvbic, kLogic, ABi, kAny},  {36, Op::vvbxor, kLogic, ABi, kAny},
    {42, Op::vvor, kLogic, ABi, kAny},    {58, Op::vvxbfu, kLogic, ABi, k32},  {59, Op::vvxor, kLogic, ABi, kAny},
};
// No pattern in the immediate tables may name the C field, because vec1X_task reads operation bits
// and the element size from it.
constexpr Row kImmGroup1[] = {
    {51, Op::vvmov1, kMove, {kVecA, kCoreB, kImm}, kAny},
    {53, Op::vvmov1, kMove, {kVecA, kFieldTarget, kImm}, kAny},
    {55, Op::vvmpy, kArith, ABi, kAny},   {57, Op::vvmpy_uu, kArith, ABi, kAny},
};
constexpr Row kImmGroup4[] = {
    {17, Op::vvmov, kMove, BBi, kAny},
};
constexpr Row kImmGroup5[] = {
    {6, Op::vvpmovsp, kMove, {kPredA, kCoreB, kImm}, kAny},
    {7, Op::vvpmovsp, kMove, {kPredA, kFieldImm2, kImm}, kAny},
};
// Both conditions must hold: the floating-point option is present and the immediate is 4 bytes
// long. The same operation followed by a 2-byte immediate is rejected.
constexpr uint8_t kWideFpu = kNeedsFpu | kNeedsWideImm;
constexpr Row kImmGroup7[] = {
    {0, Op::vvfsadd, kExt, ABi, k32, kWideFpu},   {1, Op::vvfsmadd, kExt, ABi, k32, kWideFpu},
    {2, Op::vvfsmsub, kExt, ABi, k32, kWideFpu},  {3, Op::vvfsmul, kExt, ABi, k32, kWideFpu},
    {4, Op::vvfssub, kExt, ABi, k32, kWideFpu},
    {16, Op::vvld, kLoad, BBi, kAny},             {18, Op::vvst, kStore, BBi, kAny},
};
// Serves both immediate lengths; rows that need the 4-byte one say so through kNeedsWideImm.
constexpr Group kFormatImmediate[8] = {Of(kImmGroup0), Of(kImmGroup1), {nullptr, 0}, {nullptr, 0},
                                       Of(kImmGroup4), Of(kImmGroup5), {nullptr, 0}, Of(kImmGroup7)};

// ---- The long format's register forms, by group; group 4 is the 32-bit format's.
constexpr Row kRegGroup2[] = {
    {47, Op::vvmov, kMove, BBu, kAny},
};
// Rows here may use B and C but not A, which carries part of `e` and the size in this form.
constexpr Row kRegGroup5[] = {
    {32, Op::vvld, kLoad, BBr, kAny},     {34, Op::vvst, kStore, BBr, kAny},   {36, Op::vvmov, kMove, BBr, kAny},
};
constexpr Row kRegGroup7[] = {
    {16, Op::vvld, kLoad, BBC, kAny},             {18, Op::vvst, kStore, BBC, kAny},
    {20, Op::vvpnumset, kExt, kPredicateCount, kAny},
    {21, Op::vvpsetall, kExt, kPredicateSelf, k8}, {22, Op::vvpclrall, kExt, kPredicateSelf, k8},
    {25, Op::vvpnot, kExt, kPredicatePair, k8},   {26, Op::vvpmov, kExt, kPredicatePair, k8},
};
// A row keeps the same `e` as in the 32-bit format although the bits sit elsewhere in the word, so
// kGroup4 can be used unchanged.
constexpr Group kFormatRegister[8] = {{nullptr, 0}, {nullptr, 0}, Of(kRegGroup2), {nullptr, 0},
                                      Of(kGroup4), Of(kRegGroup5), {nullptr, 0}, Of(kRegGroup7)};
// clang-format on

// The fields of one vector word.
struct Fields {
    // All three register fields are filled for every word, even when a form uses A or C for other
    // bits; the row's pattern decides which of them count.
    uint8_t a, b, c;
    uint32_t group, e, size;
    // Bytes of immediate after the word: 0, 2 or 4. It stays 0 for the 32-bit format.
    uint8_t limm_size;
};

uint8_t FieldA(uint32_t inst) {
    return Bits(inst, 4, 0);
}
// B is split: its low three bits are at 26..24 and its high two at 13..12. Register 19 (binary
// 10011) has 011 in the first part and 10 in the second, giving 3 + 16.
uint8_t FieldB(uint32_t inst) {
    return Bits(inst, 26, 24) | Bits(inst, 13, 12) << 3;
}
uint8_t FieldC(uint32_t inst) {
    return Bits(inst, 10, 6);
}

// A linear search; an empty group runs no iteration, so its null row pointer is not read. Null
// means that no such encoding exists.
const Row* Find(const Group& group, uint32_t e) {
    for (size_t i = 0; i < group.count; ++i) {
        if (group.rows[i].e == e) {
            return &group.rows[i];
        }
    }
    return nullptr;
}

// The slots of the record: first source, second source, first destination.
enum SlotIndex : unsigned { kFirstSource, kSecondSource, kDestination };

// Says where one slot lives in the record, so that WireFile can fill any of the three through
// member pointers.
struct SlotBits {
    uint8_t Dcode::*reg;
    uint8_t Dcode::*flags;
    uint32_t* Dcode::*pointer;
    uint8_t vector;
    uint8_t predicate;
    unsigned size_shift; // the slot's field of `elem_sizes`
};

// Ordered by SlotIndex. The shifts 2, 4 and 6 leave the lowest two bits of `elem_sizes` untouched.
constexpr SlotBits kSlotBits[3] = {
    {&Dcode::src1_reg, &Dcode::src_flags, &Dcode::src1, Dcode::kSrc1Vector, Dcode::kSrc1Predicate, 2},
    {&Dcode::src2_reg, &Dcode::src_flags, &Dcode::src2, Dcode::kSrc2Vector, Dcode::kSrc2Predicate, 4},
    {&Dcode::dst1_reg, &Dcode::dst_flags, &Dcode::dst1, Dcode::kDst1Vector, Dcode::kDst1Predicate, 6},
};

// A file of 32 or more registers is handled apart, because shifting a 32-bit value by 32 is
// undefined. With 16 registers the result is 0xFFFF.
uint32_t VectorRegisterMask(const arch::conf::IsaOptions& isa) {
    return isa.vec_rf_regs >= 32 ? 0xFFFFFFFFu : (1u << isa.vec_rf_regs) - 1;
}

// One register of the vector or predicate file; errors 0x1 when the file lacks it.
void WireFile(Dcode::Context& context, unsigned slot, uint8_t reg, bool predicate) {
    Dcode& d = *context.dcode;
    const SlotBits& bits = kSlotBits[slot];
    d.*bits.reg = reg;
    // Number and file are recorded before the check, so they are present in a record that fails it
    // too.
    d.*bits.flags |= predicate ? bits.predicate : bits.vector;
    uint8_t* base = predicate ? context.state.PR : context.state.VR;
    // The mask shift relies on `reg` being below 32, which the 5-bit fields guarantee. Those
    // fields can also name predicate registers 8 to 31, and these are refused.
    const bool present =
        predicate ? reg < kPredicateRegisters : (VectorRegisterMask(context.isa) >> reg & 1) != 0;
    // A null base means the state holds no such file; testing it here keeps the address arithmetic
    // below off a null pointer.
    if (base == nullptr || !present) {
        d.errors |= Dcode::kErrorIllegalOperand;
        return;
    }
    // Registers lie `vec_rf_width` bytes apart from the base: with a width of 16, register 3
    // starts at byte 48. The pointer type is the record's common one and does not limit the
    // operand to 32 bits.
    d.*bits.pointer = reinterpret_cast<uint32_t*>(base + size_t{reg} * context.isa.vec_rf_width);
}

// The slot is a run-time value but a template argument in the scalar wiring, hence the switch.
// Register numbers come from 5-bit fields and stay below 32, and the fixed variant skips XY
// handling.
void WireCore(Dcode::Context& context, unsigned slot, uint8_t reg) {
    using Slot = DcodeSourceDestinationEnumWrapper;
    switch (slot) {
    case kFirstSource:
        Wiring::WireFixed<Slot::Source, 0>(context, reg);
        break;
    case kSecondSource:
        Wiring::WireFixed<Slot::Source, 1>(context, reg);
        break;
    default:
        Wiring::WireFixed<Slot::Destination, 0>(context, reg);
        break;
    }
}

// Wires one slot; false when the slot takes no operand.
bool WireOperand(Dcode::Context& context, unsigned slot, Operand operand, const Fields& f) {
    Dcode& d = *context.dcode;
    switch (operand) {
    case kNone:
        return false;
    case kVecA:
    case kVecB:
    case kVecC:
        WireFile(context, slot, operand == kVecA ? f.a : operand == kVecB ? f.b : f.c, false);
        return true;
    case kPredA:
    case kPredB:
    case kPredC:
        WireFile(context, slot, operand == kPredA ? f.a : operand == kPredB ? f.b : f.c, true);
        return true;
    case kCoreB:
    case kCoreC:
        WireCore(context, slot, operand == kCoreB ? f.b : f.c);
        return true;
    case kFieldTarget:
        // The record keeps its own copy of the field and points at it, so `src1_reg` is not
        // written.
        d.target = f.b;
        d.src1 = &d.target;
        d.imm_flags |= Dcode::kImmTarget;
        d.src_flags |= Dcode::kSrc1Vector;
        return true;
    case kFieldImm2:
        // No immediate flag is set on this path, unlike for kFieldTarget. The wiring of the second
        // source runs later and must not write `imm2`.
        d.imm2 = f.b;
        d.src1 = &d.imm2;
        d.src_flags |= Dcode::kSrc1Vector;
        return true;
    case kU5:
        // Shares `imm2` with kFieldImm2, so a pattern may contain one of the two but not both.
        d.imm2 = f.c;
        d.src2 = &d.imm2;
        d.imm_flags |= Dcode::kImmSrc2;
        d.src_flags |= Dcode::kSrc2Vector;
        return true;
    case kImm:
        // Only the place and length are set up here; `imm1` itself is not filled by this code.
        d.src2 = &d.imm1;
        d.imm_flags |= Dcode::kImmLimm;
        d.limm_size = f.limm_size;
        d.src_flags |= Dcode::kSrc2Vector;
        return true;
    }
    return false;
}

// Shared end of both formats. All rejections come before the first write to the record, so an
// illegal word goes to the error task without half-wired operands.
void DecodeRow(Dcode::Context& context, const Row* row, const Fields& f, bool predicated, uint8_t predicate) {
    Dcode& d = *context.dcode;
    // The null test has to stay first, as the other conditions read the row. Size code 3 fails for
    // every row, since no LegalSize value has bit 3 set.
    if (row == nullptr || ((row->legal >> f.size) & 1) == 0 ||
        ((row->needs & kNeedsFpu) != 0 && context.isa.vec_fpu_option == 0) ||
        ((row->needs & kNeedsWideImm) != 0 && f.limm_size != 4)) {
        Tasks::inst_error(context);
        return;
    }
    d.opcode = OpCode::vec_inst;
    d.sub_op = static_cast<uint32_t>(row->op);
    d.kind = row->kind;
    // Reordered to match SlotIndex, so that the loop counter serves as slot number and as index
    // into kSlotBits.
    const Operand operands[3] = {row->pattern.src1, row->pattern.src2, row->pattern.dst};
    for (unsigned slot = kFirstSource; slot <= kDestination; ++slot) {
        if (WireOperand(context, slot, operands[slot], f)) {
            const unsigned shift = kSlotBits[slot].size_shift;
            // Replaces just this slot's two bits. Size code 2 in all three slots gives 8 + 32 +
            // 128 = 0xA8; a slot without an operand keeps what it had.
            d.elem_sizes = static_cast<uint8_t>((d.elem_sizes & ~(3u << shift)) | f.size << shift);
        }
    }
    // For the 32-bit format `cc` is left as it was, because that format carries no predicate
    // field.
    if (predicated) {
        d.cc = predicate;
    }
}

} // namespace

void VectorDecodeTasks::vec1_task(Dcode::Context& context) {
    const uint32_t inst = context.dcode->inst;
    Fields f{};
    f.a = FieldA(inst);
    f.b = FieldB(inst);
    f.c = FieldC(inst);
    f.group = Bits(inst, 18, 16);
    // The six bits of `e` come from three places. For 59 (binary 111011), bit 14 is 1, bits 22..19
    // are 1101 and bit 15 is 1: 32 + 26 + 1.
    f.e = Bits(inst, 14, 14) << 5 | Bits(inst, 22, 19) << 1 | Bits(inst, 15, 15);
    f.size = Bits(inst, 5, 5) << 1 | Bits(inst, 11, 11);
    DecodeRow(context, Find(kFormat32[f.group], f.e), f, false, 0);
}

void VectorDecodeTasks::vec1X_task(Dcode::Context& context) {
    const uint32_t inst = context.dcode->inst;
    // Bit 21 is the upper bit of `form`: 0 is the register form, 1 has a 2-byte immediate and 2 a
    // 4-byte one. Both bits set is no encoding.
    const uint32_t form = Bits(inst, 21, 21) << 1 | Bits(inst, 22, 22);
    if (form == 3) {
        Tasks::inst_error(context);
        return;
    }
    Fields f{};
    f.a = FieldA(inst);
    f.b = FieldB(inst);
    f.c = FieldC(inst);
    f.group = Bits(inst, 18, 16);
    const bool immediate = form != 0;
    // The field that carries the operation's high bits and the element size names no register.
    const uint32_t carrier = immediate ? inst >> 6 : inst;
    // For 47 the carrier's low bits are 101, bits 20..19 are 11 and bit 15 is 1: 40 + 6 + 1.
    // Shifting by 6 puts the C field where A would be, so one expression serves both forms.
    f.e = Bits(carrier, 2, 0) << 3 | Bits(inst, 20, 19) << 1 | Bits(inst, 15, 15);
    f.size = Bits(carrier, 4, 3);
    f.limm_size = form == 1 ? 2 : form == 2 ? 4 : 0;
    // Bits 14, 11 and 5 hold operation and size in the 32-bit format; here they form a predicate
    // number from 0 to 7. Set, clear and set gives 4 + 0 + 1 = 5.
    const uint8_t predicate = Bits(inst, 14, 14) << 2 | Bits(inst, 11, 11) << 1 | Bits(inst, 5, 5);
    const Group& group = (immediate ? kFormatImmediate : kFormatRegister)[f.group];
    // A missing row is passed on as null, so DecodeRow remains the one place that turns it into an
    // error.
    DecodeRow(context, Find(group, f.e), f, true, predicate);
}

} // namespace kestro::isa::zorn
