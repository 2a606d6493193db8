/*
 * Decodes the words of the two extension majors by table lookup in which the first matching row
 * wins. extension_5_32 and extension_6_32 choose the tables by core generation and options. A
 * dispatcher calls Wire, which picks a format task by operand mode, sub-operation and F, and then
 * runs the decode task found by sub-operation or, inside sub-operation 47, by a-field or b-field.
 * Wiring goes first because later steps read or overwrite what it leaves in the record. On Zornv2,
 * major 6 tries the DSP table first and starts the record again for the floating-point part if
 * that fails.
 */
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/DecodeOperations.h"
#include "isa/zorn/ScalarDecodeTasks.h"

// The decode tables of the extension majors 5 and 6: the DSP, multiply, saturation, shift and
// bit-field operations, the floating-point unit and the first-generation extension group. Each
// table is a list of rows: the wiring tables say which format task wires the operands for a
// range of sub-operations, the operation tables which task decodes one sub-operation (or one
// a-field or b-field of the single- and zero-operand groups) and with which operation number.
namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;
using Context = Dcode::Context;
using Dsp = OpCode::ExtDspOp;
using Op = OpCode;

// ---------------------------------------------------------------------------------------------
// Rows.

// Which value of bit 15 (F) a row applies to.
enum FSelect : uint8_t { kAnyF, kFSet, kFClear };

// With kFClear and F = 0 both sides of the comparison are false, so the row matches; with kFClear
// and F = 1 they differ and it does not.
bool Matches(FSelect select, uint32_t inst) {
    return select == kAnyF || (select == kFSet) == (fields::F(inst) != 0);
}

using WireTask = void (*)(Context&);

// Operands of the sub-operations `c_first`..`c_last` in one operand mode.
struct WiringRow {
    // As the tables use it, mode 0 takes register c, mode 1 the u6 immediate, mode 2 the s12
    // immediate, and mode 3 is the conditional form.
    uint8_t mode;
    uint8_t c_first;
    // Both ends belong to the range, so a row for a single sub-operation repeats its number, as in
    // 47, 47.
    uint8_t c_last;
    FSelect f;
    // A bare function pointer with no extra data, which is why variants such as Cond and CondPair
    // are templates: each instance is a function of its own that fits here.
    WireTask wire;
};

// A decode task with the operation number it receives; the tasks take an `OpCode::ExtDspOp`,
// an `OpCode::Op`, a unit operation number, or nothing.
class Operation {
public:
    using DspTask = void (*)(Context&, Dsp);
    using OpTask = void (*)(Context&, Op::Op);
    using NumberTask = void (*)(Context&, uint32_t);
    using PlainTask = void (*)(Context&);

    // The types of the row's two values pick the constructor. A Dsp number selects this one, an
    // `Op` number the next, and a plain unsigned such as `2u` the third. Each constructor sets one
    // task pointer and leaves the other three null, which is what Run relies on.
    constexpr Operation(DspTask task, Dsp op) : dsp_(task), number_(static_cast<uint32_t>(op)) {}
    constexpr Operation(OpTask task, Op::Op op) : op_(task), number_(op) {}
    constexpr Operation(NumberTask task, uint32_t op) : numbered_(task), number_(op) {}
    // Not explicit, so a row can give just a task, as `{Crc}` does. `number_` then stays 0 and is
    // not passed on.
    constexpr Operation(PlainTask task) : plain_(task) {}

    // Calls the one task whose pointer is set. The casts restore the enum type that the matching
    // constructor turned into a number, so a new kind of task needs its own pointer, constructor
    // and branch here.
    void Run(Context& context) const {
        if (dsp_ != nullptr) {
            dsp_(context, static_cast<Dsp>(number_));
        } else if (op_ != nullptr) {
            op_(context, static_cast<Op::Op>(number_));
        } else if (numbered_ != nullptr) {
            numbered_(context, number_);
        } else {
            plain_(context);
        }
    }

private:
    // The null defaults matter: a constructor sets only its own pointer, and Run finds the right
    // task by testing the others for null.
    DspTask dsp_ = nullptr;
    OpTask op_ = nullptr;
    NumberTask numbered_ = nullptr;
    PlainTask plain_ = nullptr;
    uint32_t number_ = 0;
};

// The operation selected by `key` (a sub-operation, an a-field or a b-field) and bit 15.
struct OperationRow {
    // What the key means depends on the caller: the same row type serves lookups by sub-operation,
    // a-field and b-field, so a row is only meaningful in its own table.
    uint8_t key;
    FSelect f;
    Operation operation;
};

// Rows are tried in table order and the first match wins, so narrow ranges must stand before the
// 0..63 rows that catch the rest. In kMajor5Gen2Wiring, mode 0 with sub-operation 28 and F clear
// hits the 28..32 row and gets a 64-bit destination. With F set that row is passed over and the
// 28..46 row wires three 32-bit operands. Sub-operation 48 matches none of the narrow rows and
// ends at the last one, regs_abc_64.
template <size_t N> const WiringRow* FindWiring(const WiringRow (&rows)[N], uint32_t inst) {
    const uint32_t mode = fields::Mode(inst);
    const uint32_t c = fields::SubOp(inst);
    for (const WiringRow& row : rows) {
        if (row.mode == mode && c >= row.c_first && c <= row.c_last && Matches(row.f, inst)) {
            return &row;
        }
    }
    return nullptr;
}

// A missing row only adds the error bit. The caller carries on to its operation step, so the bit
// has to survive until the record is finalised.
template <size_t N> void Wire(const WiringRow (&rows)[N], Context& context) {
    if (const WiringRow* row = FindWiring(rows, context.dcode->inst)) {
        row->wire(context);
    } else {
        context.dcode->errors |= Dcode::kErrorIllegalInstruction;
    }
}

// The key alone may not be enough: sub-operation 13 has two rows in kMajor5Gen2Operations, setacc
// for F set and valgn2h for F clear. A key whose rows cover just one value of F gives null for the
// other.
template <size_t N>
const OperationRow* FindOperation(const OperationRow (&rows)[N], uint32_t key, uint32_t inst) {
    for (const OperationRow& row : rows) {
        if (row.key == key && Matches(row.f, inst)) {
            return &row;
        }
    }
    return nullptr;
}

// Runs the operation of `key`; a key without a row is an illegal instruction.
template <size_t N> void Run(const OperationRow (&rows)[N], uint32_t key, Context& context) {
    // The word is read from the record at this point, so Run depends on the wiring step having
    // left `inst` unchanged.
    if (const OperationRow* row = FindOperation(rows, key, context.dcode->inst)) {
        row->operation.Run(context);
    } else {
        // Unlike Wire, which only notes an error bit, this turns the record into an exception at
        // once. It replaces the second operand with the ECR, so it has to follow the wiring.
        Tasks::inst_error(context);
    }
}

// ---------------------------------------------------------------------------------------------
// Wiring steps that are not a single format task.

// The second operand of the conditional mode: u6 when bit 5 is set, else register c, as a
// single register or as a pair.
template <bool pair> void WireConditionalSecond(Context& context) {
    const uint32_t inst = context.dcode->inst;
    // The template argument affects only the register case; an immediate is wired the same way for
    // both, since it is never a pair.
    if (fields::Bits(inst, 5, 5) != 0) {
        Wiring::WireImmediate(context, fields::U6(inst));
    } else if constexpr (pair) {
        Wiring::WirePair<Slot::Source, 1>(context, fields::C(inst));
    } else {
        Wiring::Wire<Slot::Source, 1>(context, fields::C(inst));
    }
}

// Conditional mode: the second operand first, then the format task.
template <WireTask format> void Cond(Context& context) {
    // The format task is a template argument, so each use in a table is a separate function
    // without parameters of its own. The `false` here wires c as a single register even when the
    // format task makes b a pair, as in the 24..27 rows of major 5.
    WireConditionalSecond<false>(context);
    format(context);
}
template <WireTask format> void CondPair(Context& context) {
    // Differs from Cond only in wiring c as a register pair, for operations whose second source is
    // 64-bit as well.
    WireConditionalSecond<true>(context);
    format(context);
}

// The single-operand group of the register modes, whose zero-operand a-field takes only the
// second operand.
void SopOrZop_c(Context& context) {
    const uint32_t inst = context.dcode->inst;
    // In the zero-operand form the b-field is the key into kMajor5Gen2Zero, not a register.
    // Running the ordinary single-operand format would wire that number as a register operand.
    fields::A(inst) == fields::kSingleOpZeroOperand ? Wiring::Wire<Slot::Source, 1>(context, fields::C(inst))
                                                    : Tasks::regs_sop_bc_32(context);
}
void SopOrZop_u6(Context& context) {
    const uint32_t inst = context.dcode->inst;
    // Makes the same choice as SopOrZop_c, with the u6 immediate as the one operand of the
    // zero-operand form.
    fields::A(inst) == fields::kSingleOpZeroOperand ? Wiring::WireImmediate(context, fields::U6(inst))
                                                    : Tasks::regs_sop_bu6_32(context);
}

// dmulpf and dmacpf write their first result to b in the s12 and conditional modes, to a in
// the register modes.
void BDestination(Context& context) {
    // Wires only the destination; the sources come from the format task that the callers run next.
    Wiring::Wire<Slot::Destination, 0>(context, fields::B(context.dcode->inst));
}
void ADestination(Context& context) {
    Wiring::Wire<Slot::Destination, 0>(context, fields::A(context.dcode->inst));
}
void Dmulpf_s12(Context& context) {
    // regs_bs12_32 serves forms without a destination of their own, such as sub-operations 4 and
    // 5, so the destination has to be added separately.
    BDestination(context);
    Tasks::regs_bs12_32(context);
}
void Dmulpf_q(Context& context) {
    // Three steps where Cond has two: the second operand, then b as the destination, then the
    // conditional format task. That is why the table names this function directly instead of a
    // Cond instance.
    WireConditionalSecond<false>(context);
    BDestination(context);
    Tasks::regs_bq_32(context);
}
void Dmulpf_u6(Context& context) {
    ADestination(context);
    Tasks::regs_bu6_32(context);
    // Stored after the format task, so the F bit of the word is the value that stays in the
    // record.
    context.dcode->set_flags = fields::F(context.dcode->inst);
}
void Dmulpf_c(Context& context) {
    // The same steps as Dmulpf_u6 with register c in place of the immediate; a change to one most
    // likely belongs in both.
    ADestination(context);
    Tasks::regs_bc_32(context);
    context.dcode->set_flags = fields::F(context.dcode->inst);
}

// An a-field that must be zero makes the encoding illegal.
void RequireAZero(Context& context) {
    // Only adds the error bit, so the callers can go on to set the flags and the operation step
    // still runs.
    if (fields::A(context.dcode->inst) != 0) {
        context.dcode->errors |= Dcode::kErrorIllegalInstruction;
    }
}
void SetFlagsFromF(Context& context) {
    context.dcode->set_flags = fields::F(context.dcode->inst);
}

// The floating-point compares write the flags only; .f is part of their encoding.
void FpCompare_c(Context& context) {
    // No destination is wired, so a nonzero a-field would name a result register that the compare
    // does not write. That is why the field is checked.
    Tasks::regs_bc_32(context);
    RequireAZero(context);
    SetFlagsFromF(context);
}
void FpCompare_u6(Context& context) {
    Tasks::regs_bu6_32(context);
    RequireAZero(context);
    SetFlagsFromF(context);
}
void FpCompare64_c(Context& context) {
    const uint32_t inst = context.dcode->inst;
    // Double precision needs both sources as pairs, so they are wired directly here instead of
    // through regs_bc_32, the format of the single-precision compare.
    Wiring::WirePair<Slot::Source, 0>(context, fields::B(inst));
    Wiring::WirePair<Slot::Source, 1>(context, fields::C(inst));
    RequireAZero(context);
    SetFlagsFromF(context);
}
void FpCompare64_u6(Context& context) {
    // Only b is a pair here; the u6 immediate is wired as it is in the single-precision form.
    Tasks::regs_b_64(context);
    Wiring::WireImmediate(context, fields::U6(context.dcode->inst));
    RequireAZero(context);
    SetFlagsFromF(context);
}
void FpCompare64_q(Context& context) {
    // Passes `true` so that a register c is taken as a pair, matching b. Unlike the c and u6
    // forms, this one makes no a-field check.
    WireConditionalSecond<true>(context);
    Wiring::WirePair<Slot::Source, 0>(context, fields::B(context.dcode->inst));
    Tasks::regs_q_32(context);
    SetFlagsFromF(context);
}
// The conversion of a double to a single: a 32-bit destination from a pair.
void FpNarrow_c(Context& context) {
    const uint32_t inst = context.dcode->inst;
    // The destination is the single register a, while b is read as a pair. Register c is still
    // wired as a single second source, so the record names it too.
    ADestination(context);
    Tasks::regs_b_64(context);
    Wiring::Wire<Slot::Source, 1>(context, fields::C(inst));
    SetFlagsFromF(context);
}
// The square roots of the single-operand group: a 0 single, a 1 double precision.
void FpSqrt_c(Context& context) {
    // The a-field is the operation number here and not a destination. Values 0 and 1 match the two
    // rows of kHeronFpSingle; a value such as 2 gets the error bit here and then finds no row
    // there either. A new square root needs a change in both places.
    switch (fields::A(context.dcode->inst)) {
    case 0:
        Tasks::regs_sop_bc_32(context);
        break;
    case 1:
        Tasks::regs_sop_bc_64(context);
        break;
    default:
        context.dcode->errors |= Dcode::kErrorIllegalInstruction;
        break;
    }
}
void FpSqrt_u6(Context& context) {
    const uint32_t inst = context.dcode->inst;
    switch (fields::A(inst)) {
    case 0:
        Tasks::regs_sop_bu6_32(context);
        break;
    case 1:
        // The double form is wired by hand: the result is a pair in b while the immediate stays
        // single, and the flags then come from F.
        Wiring::WirePair<Slot::Destination, 0>(context, fields::B(inst));
        Wiring::WireImmediate(context, fields::U6(inst));
        SetFlagsFromF(context);
        break;
    default:
        context.dcode->errors |= Dcode::kErrorIllegalInstruction;
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Operations that are not a single gated task.

// mulu64 of the first-generation 32x32 multiplier.
void Mulu64(Context& context) {
    // The DSP multiplier is tested first, so a core with both option bits set decodes as
    // mulu64_dsp. With neither bit the word is an instruction error.
    const uint32_t mpy = context.isa.mpy_options;
    if ((mpy & arch::conf::IsaOptions::kMult32Dsp) != 0) {
        ops::SetOperation(*context.dcode, Op::mulu64_dsp, Dcode::kKindMultiplyAccumulate, ops::kNone);
    } else if ((mpy & arch::conf::IsaOptions::kMult32) != 0) {
        ops::SetOperation(*context.dcode, Op::mulu64, Dcode::kKindMultiplyAccumulate, ops::kNone);
    } else {
        Tasks::inst_error(context);
    }
}

void Divaw(Context& context) {
    Dcode& d = *context.dcode;
    // Decoding depends on the saturation option; without it the record becomes an instruction
    // error before any operation is set.
    if (!context.isa.sat) {
        Tasks::inst_error(context);
        return;
    }
    ops::SetOperation(d, Op::zornext_dsp_inst, Dcode::kKindArithmetic, ops::kNone);
    // The opcode set above is shared by the DSP operations, so `sub_op` is what tells divaw from
    // the others.
    d.sub_op = static_cast<uint32_t>(Dsp::divaw);
}

void Crc(Context& context) {
    // Used as a statement: one of the two calls runs, depending on whether the core has the
    // option.
    context.isa.crc ? ops::SetOperation(*context.dcode, Op::crc, Dcode::kKindArithmetic, ops::kNone)
                    : Tasks::inst_error(context);
}

void SwapePlover(Context& context) {
    // In the first generation swape exists only on Plover. The second-generation table calls
    // Tasks::swap for it directly, without this core check.
    context.isa.IsPlover() ? Tasks::swap(context, Op::swape) : Tasks::inst_error(context);
}

void Vbfdw(Context& context) {
    // Both options are needed. The && binds tighter than the conditional operator, so either one
    // missing leads to the instruction error.
    context.isa.vbfdw&& context.isa.xy_option
        ? ops::SetOperation(*context.dcode, Op::vbfdw, Dcode::kKindArithmetic, ops::kNone)
        : Tasks::inst_error(context);
}

void ZeroOperandIllegal(Context& context) {
    // zero_operand runs first and inst_error last, so the record ends as an instruction error
    // whatever the first call set. In the other order zero_operand could write over the exception.
    Tasks::zero_operand(context);
    Tasks::inst_error(context);
}

// The XY-memory instruction of the zero-operand group; its operand is a long immediate.
void XyInstruction(Context& context) {
    Dcode& d = *context.dcode;
    if (!context.isa.xy_option) {
        Tasks::inst_error(context);
        return;
    }
    ops::SetOperation(d, Op::zornext_xy_inst, Dcode::kKindExtension, ops::kNone);
    d.sub_op = 0;
    // Reads `src2_reg`, which the wiring step filled in, so this task works only after Wire has
    // run. Any second operand other than the long immediate adds the error bit while the opcode
    // stays set.
    if (d.src2_reg != Dcode::kRegLimm) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
}

// cbflyhf1r lives in the single-operand sub-operation of major 6, register modes only.
void Cbflyhf1r(Context& context) {
    const uint32_t inst = context.dcode->inst;
    constexpr uint32_t kCbflyA = 0x19;
    // When the mode or the a-field does not fit, the function returns without touching the record.
    // Major6Dsp then sees no DSP opcode and reports failure, which leaves the other a-fields of
    // sub-operation 47, such as the square roots 0 and 1, to the floating-point part.
    if (fields::Mode(inst) <= 1 && fields::A(inst) == kCbflyA) {
        Tasks::dsp_cbfly(context, Dsp::cbflyhf1r);
    }
}

// ---------------------------------------------------------------------------------------------
// Major 5, second generation.

// clang-format off
constexpr WiringRow kMajor5Gen2Wiring[] = {
    {2, 28, 32, kFSet,   Tasks::regs_bbs12_32},
    {2, 24, 32, kAnyF,   Tasks::regs_b64_bs12_32},
    {2, 48, 63, kAnyF,   Tasks::regs_bb64_s12_32},
    {2,  0, 63, kAnyF,   Tasks::regs_bbs12_32},
    {3, 28, 32, kFClear, Cond<Tasks::regs_b_64_bq_32>},
    {3, 24, 27, kAnyF,   Cond<Tasks::regs_b_64_bq_32>},
    {3,  0, 23, kAnyF,   Cond<Tasks::regs_bbq_32>},
    {3, 28, 47, kAnyF,   Cond<Tasks::regs_bbq_32>},
    {3, 50, 51, kAnyF,   Cond<Tasks::regs_bb_64_q_32>},
    {3, 54, 55, kAnyF,   Cond<Tasks::regs_bb_64_q_32>},
    {3,  0, 63, kAnyF,   CondPair<Tasks::regs_b_64_bq_32>},
    {1, 28, 32, kFClear, Tasks::regs_a_64_bu6_32},
    {1, 24, 27, kAnyF,   Tasks::regs_a_64_bu6_32},
    {1,  0, 23, kAnyF,   Tasks::regs_abu6_32},
    {1, 28, 46, kAnyF,   Tasks::regs_abu6_32},
    {1, 47, 47, kAnyF,   SopOrZop_u6},
    {1, 50, 51, kAnyF,   Tasks::regs_ab_64_u6_32},
    {1, 54, 55, kAnyF,   Tasks::regs_ab_64_u6_32},
    {1,  0, 63, kAnyF,   Tasks::regs_abu6_64},
    {0, 28, 32, kFClear, Tasks::regs_a_64_bc_32},
    {0, 24, 27, kAnyF,   Tasks::regs_a_64_bc_32},
    {0,  0, 23, kAnyF,   Tasks::regs_abc_32},
    {0, 28, 46, kAnyF,   Tasks::regs_abc_32},
    {0, 47, 47, kAnyF,   SopOrZop_c},
    {0, 50, 51, kAnyF,   Tasks::regs_ab_64_c_32},
    {0, 54, 55, kAnyF,   Tasks::regs_ab_64_c_32},
    {0,  0, 63, kAnyF,   Tasks::regs_abc_64},
};

// By sub-operation. The rows that depend on F belong to sub-operations that never set flags.
constexpr OperationRow kMajor5Gen2Operations[] = {
    { 0, kAnyF,   {Tasks::shift,          Op::aslm}},
    { 1, kAnyF,   {Tasks::shift,          Op::lsrm}},
    { 2, kAnyF,   {Tasks::shift,          Op::asrm}},
    { 3, kAnyF,   {Tasks::shift,          Op::rorm}},
    { 4, kAnyF,   {Tasks::div_rem,        Dsp::div}},
    { 5, kAnyF,   {Tasks::div_rem,        Dsp::divu}},
    { 6, kAnyF,   {Tasks::dsp,            Dsp::adds}},
    { 7, kAnyF,   {Tasks::dsp,            Dsp::subs}},
    { 8, kAnyF,   {Tasks::div_rem,        Dsp::rem}},
    { 9, kAnyF,   {Tasks::div_rem,        Dsp::remu}},
    {10, kAnyF,   {Tasks::dsp,            Dsp::asls}},
    {11, kAnyF,   {Tasks::dsp,            Dsp::asrs}},
    {12, kAnyF,   {Tasks::dsp,            Dsp::asrsr}},
    {13, kFSet,   {Tasks::dsp,            Dsp::setacc}},
    {13, kFClear, {Tasks::dsph,           Dsp::valgn2h}},
    {14, kAnyF,   {Tasks::mac,            Dsp::mac}},
    {15, kAnyF,   {Tasks::mac,            Dsp::macu}},
    {16, kAnyF,   {Tasks::mach,           Dsp::dmpyh}},
    {17, kAnyF,   {Tasks::mach,           Dsp::dmpyhu}},
    {18, kAnyF,   {Tasks::mach,           Dsp::dmach}},
    {19, kAnyF,   {Tasks::mach,           Dsp::dmachu}},
    {20, kFSet,   {Tasks::dsph,           Dsp::vadds2h}},
    {21, kFSet,   {Tasks::dsph,           Dsp::vsubs2h}},
    {22, kFSet,   {Tasks::dsph,           Dsp::vaddsubs2h}},
    {23, kFSet,   {Tasks::dsph,           Dsp::vsubadds2h}},
    {20, kFClear, {Tasks::macah,          Dsp::vadd2h}},
    {21, kFClear, {Tasks::macah,          Dsp::vsub2h}},
    {22, kFClear, {Tasks::macah,          Dsp::vaddsub2h}},
    {23, kFClear, {Tasks::macah,          Dsp::vsubadd2h}},
    {24, kAnyF,   {Tasks::macd,           Dsp::mpyd}},
    {25, kAnyF,   {Tasks::macd,           Dsp::mpydu}},
    {26, kAnyF,   {Tasks::macd,           Dsp::macd}},
    {27, kAnyF,   {Tasks::macd,           Dsp::macdu}},
    {28, kFSet,   {Tasks::dsph,           Dsp::vmpy2hf}},
    {29, kFSet,   {Tasks::dsph,           Dsp::vmpy2hfr}},
    {30, kFSet,   {Tasks::dsph,           Dsp::vmac2hf}},
    {31, kFSet,   {Tasks::dsph,           Dsp::vmac2hfr}},
    {28, kFClear, {Tasks::macdh,          Dsp::vmpy2h}},
    {29, kFClear, {Tasks::macdh,          Dsp::vmpy2hu}},
    {30, kFClear, {Tasks::macdh,          Dsp::vmac2h}},
    {31, kFClear, {Tasks::macdh,          Dsp::vmac2hu}},
    {32, kFClear, {Tasks::dsph,           Dsp::vmpy2hwf}},
    {33, kFSet,   {Tasks::dsph,           Dsp::vasls2h}},
    {34, kFSet,   {Tasks::dsph,           Dsp::vasrs2h}},
    {35, kFSet,   {Tasks::dsph,           Dsp::vasrsr2h}},
    {33, kFClear, {Tasks::dsph,           Dsp::vasl2h}},
    {34, kFClear, {Tasks::dsph,           Dsp::vasr2h}},
    {35, kFClear, {Tasks::dsph,           Dsp::vlsr2h}},
    {36, kFSet,   {Tasks::dsph,           Dsp::vmax2h}},
    {37, kFSet,   {Tasks::dsph,           Dsp::vmin2h}},
    {36, kFClear, {Tasks::dspb,           Dsp::vadd4b}},
    {37, kFClear, {Tasks::dspb,           Dsp::vsub4b}},
    {38, kAnyF,   {Tasks::dsp_v2,         Dsp::adcs}},
    {39, kAnyF,   {Tasks::dsp_v2,         Dsp::sbcs}},
    {40, kAnyF,   {Tasks::dsph,           Dsp::dmpyhwf}},
    {41, kFSet,   {Tasks::dsph_v2,        Dsp::vpack2hm}},
    {41, kFClear, {Tasks::dsph_v2,        Dsp::vpack2hl}},
    {42, kAnyF,   {Tasks::dsph,           Dsp::dmpyhf}},
    {43, kAnyF,   {Tasks::dsph,           Dsp::dmpyhfr}},
    {44, kAnyF,   {Tasks::dsph,           Dsp::dmachf}},
    {45, kAnyF,   {Tasks::dsph,           Dsp::dmachfr}},
    {46, kFSet,   {Tasks::bitstream,      2u}},
    {46, kFClear, {Tasks::dsph_v2,        Dsp::vperm}},
    {48, kAnyF,   {Tasks::qmpyh,          Dsp::qmpyh}},
    {49, kAnyF,   {Tasks::qmpyh,          Dsp::qmpyhu}},
    {50, kAnyF,   {Tasks::qmpyh,          Dsp::dmpywh}},
    {51, kAnyF,   {Tasks::qmpyh,          Dsp::dmpywhu}},
    {52, kAnyF,   {Tasks::qmpyh,          Dsp::qmach}},
    {53, kAnyF,   {Tasks::qmpyh,          Dsp::qmachu}},
    {54, kAnyF,   {Tasks::qmpyh,          Dsp::dmacwh}},
    {55, kAnyF,   {Tasks::qmpyh,          Dsp::dmacwhu}},
    {56, kAnyF,   {Tasks::qmpyh,          Dsp::vadd4h}},
    {57, kAnyF,   {Tasks::qmpyh,          Dsp::vsub4h}},
    {58, kAnyF,   {Tasks::qmpyh,          Dsp::vaddsub4h}},
    {59, kAnyF,   {Tasks::qmpyh,          Dsp::vsubadd4h}},
    {60, kAnyF,   {Tasks::qmpy,           Dsp::vadd2}},
    {61, kAnyF,   {Tasks::qmpy,           Dsp::vsub2}},
    {62, kAnyF,   {Tasks::qmpy,           Dsp::vaddsub}},
    {63, kAnyF,   {Tasks::qmpy,           Dsp::vsubadd}},
};

// The single-operand group (sub-operation 47) by a-field.
constexpr OperationRow kMajor5Gen2Single[] = {
    { 0, kAnyF, {Tasks::swap,           Op::swap}},
    { 1, kAnyF, {Tasks::norm,           Op::norm}},
    { 2, kAnyF, {Tasks::dsp_or_sat,     Dsp::sat16}},
    { 3, kAnyF, {Tasks::dsp_or_sat,     Dsp::rnd16}},
    { 4, kAnyF, {Tasks::dsp_or_sat,     Dsp::abssw}},
    { 5, kAnyF, {Tasks::dsp_or_sat,     Dsp::abss}},
    { 6, kAnyF, {Tasks::dsp_or_sat,     Dsp::negsw}},
    { 7, kAnyF, {Tasks::dsp_or_sat,     Dsp::negs}},
    { 8, kAnyF, {Tasks::norm,           Op::normw}},
    { 9, kAnyF, {Tasks::swap,           Op::swape}},
    {10, kAnyF, {Tasks::swap,           Op::lsl16}},
    {11, kAnyF, {Tasks::swap,           Op::lsr16}},
    {12, kAnyF, {Tasks::shas_wren,      Op::asr16}},
    {13, kAnyF, {Tasks::shas_wren,      Op::asr8}},
    {14, kAnyF, {Tasks::shas_wren,      Op::lsr8}},
    {15, kAnyF, {Tasks::shas_wren,      Op::lsl8}},
    {16, kAnyF, {Tasks::shas_wren,      Op::rol8}},
    {17, kAnyF, {Tasks::shas_wren,      Op::ror8}},
    {18, kAnyF, {Tasks::norm_wren,      Op::ffs}},
    {19, kAnyF, {Tasks::norm_wren,      Op::fls}},
    {24, kAnyF, {Tasks::dsp,            Dsp::getacc}},
    {25, kAnyF, {Tasks::dsp,            Dsp::normacc}},
    {26, kAnyF, {Tasks::dsp_v2,         Dsp::satf}},
    {28, kAnyF, {Tasks::dsph_v2,        Dsp::vpack2hbl}},
    {29, kAnyF, {Tasks::dsph_v2,        Dsp::vpack2hbm}},
    {30, kAnyF, {Tasks::dsph_v2,        Dsp::vpack2hblf}},
    {31, kAnyF, {Tasks::dsph_v2,        Dsp::vpack2hbmf}},
    {32, kAnyF, {Tasks::dsph_v2,        Dsp::vext2bhlf}},
    {33, kAnyF, {Tasks::dsph_v2,        Dsp::vext2bhmf}},
    {34, kAnyF, {Tasks::dsph,           Dsp::vrep2hl}},
    {35, kAnyF, {Tasks::dsph,           Dsp::vrep2hm}},
    {36, kAnyF, {Tasks::dsph,           Dsp::vext2bhl}},
    {37, kAnyF, {Tasks::dsph,           Dsp::vext2bhm}},
    {38, kAnyF, {Tasks::dsph,           Dsp::vsext2bhl}},
    {39, kAnyF, {Tasks::dsph,           Dsp::vsext2bhm}},
    {40, kAnyF, {Tasks::dsph,           Dsp::vabs2h}},
    {41, kAnyF, {Tasks::dsph,           Dsp::vabss2h}},
    {42, kAnyF, {Tasks::dsph,           Dsp::vneg2h}},
    {43, kAnyF, {Tasks::dsph,           Dsp::vnegs2h}},
    {44, kAnyF, {Tasks::dsph,           Dsp::vnorm2h}},
    {46, kAnyF, {Tasks::bitstream,      0u}},
    {47, kAnyF, {Tasks::bitstream,      1u}},
    {48, kAnyF, {Tasks::dsp_v2_divsqrt, Dsp::sqrt}},
    {49, kAnyF, {Tasks::dsp_v2_divsqrt, Dsp::sqrtf}},
};

// The zero-operand group (a-field 0x3F) by b-field.
constexpr OperationRow kMajor5Gen2Zero[] = {
    {0, kAnyF, {Tasks::dsp_zop,         Dsp::aslacc}},
    {1, kAnyF, {Tasks::dsp_zop,         Dsp::aslsacc}},
    {2, kAnyF, {Tasks::dsp_v1_only_zop, Dsp::sqrtacc}},
    {3, kAnyF, {Tasks::dsp_v1_only_zop, Dsp::divacc}},
    {4, kAnyF, {Tasks::dsp_zop,         Dsp::flagacc}},
    {5, kAnyF, {XyInstruction}},
};

// ---------------------------------------------------------------------------------------------
// Major 5, first generation.

constexpr WiringRow kMajor5Gen1Wiring[] = {
    {2,  0,  3, kAnyF, Tasks::regs_bbs12_32},
    {2,  4,  5, kAnyF, Tasks::regs_bs12_32},
    {2, 58, 59, kAnyF, Dmulpf_s12},
    {2,  0, 63, kAnyF, Tasks::regs_bbs12_32},
    {3,  0,  3, kAnyF, Cond<Tasks::regs_bbq_32>},
    {3,  4,  5, kAnyF, Cond<Tasks::regs_bq_32>},
    {3, 58, 59, kAnyF, Dmulpf_q},
    {3,  0, 63, kAnyF, Cond<Tasks::regs_bbq_32>},
    {1, 47, 47, kAnyF, Tasks::regs_sop_bu6_32},
    {1,  4,  5, kAnyF, Tasks::regs_bu6_32},
    {1, 58, 59, kAnyF, Dmulpf_u6},
    {1,  0, 63, kAnyF, Tasks::regs_abu6_32},
    {0, 47, 47, kAnyF, Tasks::regs_sop_bc_32},
    {0,  4,  5, kAnyF, Tasks::regs_bc_32},
    {0, 58, 59, kAnyF, Dmulpf_c},
    {0,  0, 63, kAnyF, Tasks::regs_abc_32},
};

// No row depends on F here, so each sub-operation has a single meaning. Gaps are illegal: 19, for
// instance, has no row, and although the 0..63 wiring rows accept it, Run turns it into an
// instruction error. Sub-operation 47 is absent because Major5Gen1 sends it to kMajor5Gen1Single.
constexpr OperationRow kMajor5Gen1Operations[] = {
    { 0, kAnyF, {Tasks::shift,     Op::aslm}},
    { 1, kAnyF, {Tasks::shift,     Op::lsrm}},
    { 2, kAnyF, {Tasks::shift,     Op::asrm}},
    { 3, kAnyF, {Tasks::shift,     Op::rorm}},
    { 4, kAnyF, {Tasks::mul64}},
    { 5, kAnyF, {Mulu64}},
    { 6, kAnyF, {Tasks::sat_alu,   Dsp::adds}},
    { 7, kAnyF, {Tasks::sat_alu,   Dsp::subs}},
    { 8, kAnyF, {Divaw}},
    { 9, kAnyF, {Tasks::dsp_packa, Op::minidl}},
    {10, kAnyF, {Tasks::sat_znv,   Dsp::asls}},
    {11, kAnyF, {Tasks::sat_znv,   Dsp::asrs}},
    {12, kAnyF, {Tasks::xmac_d16,  Op::muldw}},
    {13, kAnyF, {Tasks::xmac_d16,  Op::muludw}},
    {14, kAnyF, {Tasks::xmac_d16,  Op::mulrdw}},
    {15, kAnyF, {Tasks::dsp_packa, Op::maxidl}},
    {16, kAnyF, {Tasks::xmac_d16,  Op::macdw}},
    {17, kAnyF, {Tasks::xmac_d16,  Op::macudw}},
    {18, kAnyF, {Tasks::xmac_d16,  Op::macrdw}},
    {20, kAnyF, {Tasks::xmac_d16,  Op::msubdw}},
    {24, kAnyF, {Tasks::xmac_24,   Op::mult}},
    {25, kAnyF, {Tasks::xmac_24,   Op::mulut}},
    {26, kAnyF, {Tasks::xmac_24,   Op::mulrt}},
    {28, kAnyF, {Tasks::xmac_24,   Op::mact}},
    {29, kAnyF, {Tasks::xmac_24,   Op::macut}},
    {30, kAnyF, {Tasks::xmac_24,   Op::macrt}},
    {32, kAnyF, {Tasks::xmac_24,   Op::msubt}},
    {33, kAnyF, {Tasks::dsp_packa, Op::asldw}},
    {34, kAnyF, {Tasks::dsp_packa, Op::asrdw}},
    {35, kAnyF, {Tasks::dsp_packa, Op::lsrdw}},
    {36, kAnyF, {Tasks::dsp_packa, Op::aslsdw}},
    {37, kAnyF, {Tasks::dsp_packa, Op::asrsdw}},
    {38, kAnyF, {Tasks::xmac_d16,  Op::cmacrdw}},
    {40, kAnyF, {Tasks::sat_alu,   Dsp::addsdw}},
    {41, kAnyF, {Tasks::sat_alu,   Dsp::subsdw}},
    {43, kAnyF, {Tasks::dsp_packa, Op::maxabss}},
    {44, kAnyF, {Crc}},
    {48, kAnyF, {Tasks::mul32x16,  Op::mululw}},
    {49, kAnyF, {Tasks::mul32x16,  Op::mullw}},
    {50, kAnyF, {Tasks::mul32x16,  Op::mulflw}},
    {51, kAnyF, {Tasks::mul32x16,  Op::maclw}},
    {52, kAnyF, {Tasks::mul32x16,  Op::macflw}},
    {53, kAnyF, {Tasks::mul32x16,  Op::machulw}},
    {54, kAnyF, {Tasks::mul32x16,  Op::machlw}},
    {55, kAnyF, {Tasks::mul32x16,  Op::machflw}},
    {56, kAnyF, {Tasks::mul32x16,  Op::mulhlw}},
    {57, kAnyF, {Tasks::mul32x16,  Op::mulhflw}},
    {58, kAnyF, {Tasks::dmulpf,    Op::dmulpf}},
    {59, kAnyF, {Tasks::dmulpf,    Op::dmacpf}},
};

// Keyed by the a-field. Values 12 to 62 have no row and become instruction errors through Run. The
// zero-operand value 0x3F has a row of its own that also ends as an instruction error, after
// zero_operand has handled the record; the second generation looks up a separate table there.
constexpr OperationRow kMajor5Gen1Single[] = {
    { 0, kAnyF, {Tasks::swap,     Op::swap}},
    { 1, kAnyF, {Tasks::norm,     Op::norm}},
    { 2, kAnyF, {Tasks::sat_znv,  Dsp::sat16}},
    { 3, kAnyF, {Tasks::sat_znv,  Dsp::rnd16}},
    { 4, kAnyF, {Tasks::sat_znv,  Dsp::abssw}},
    { 5, kAnyF, {Tasks::sat_znv,  Dsp::abss}},
    { 6, kAnyF, {Tasks::sat_znv,  Dsp::negsw}},
    { 7, kAnyF, {Tasks::sat_znv,  Dsp::negs}},
    { 8, kAnyF, {Tasks::norm,     Op::normw}},
    { 9, kAnyF, {SwapePlover}},
    {10, kAnyF, {Vbfdw}},
    {11, kAnyF, {Tasks::xmac_d16, Op::fbfdw}},
    {0x3F, kAnyF, {ZeroOperandIllegal}},
};

// ---------------------------------------------------------------------------------------------
// Major 6, second generation: the DSP part. Sub-operations 18, 19 and 21 produce pairs.

constexpr WiringRow kMajor6DspWiring[] = {
    {2, 18, 19, kAnyF, Tasks::regs_b64_bs12_32},
    {2, 21, 21, kAnyF, Tasks::regs_b64_bs12_32},
    {2,  0, 63, kAnyF, Tasks::regs_bbs12_32},
    {3, 18, 19, kAnyF, Cond<Tasks::regs_b_64_bq_32>},
    {3, 21, 21, kAnyF, Cond<Tasks::regs_b_64_bq_32>},
    {3,  0, 63, kAnyF, Cond<Tasks::regs_bbq_32>},
    {1, 18, 19, kAnyF, Tasks::regs_a_64_bu6_32},
    {1, 21, 21, kAnyF, Tasks::regs_a_64_bu6_32},
    {1, 47, 47, kAnyF, Tasks::regs_sop_bu6_32},
    {1,  0, 63, kAnyF, Tasks::regs_abu6_32},
    {0, 18, 19, kAnyF, Tasks::regs_a_64_bc_32},
    {0, 21, 21, kAnyF, Tasks::regs_a_64_bc_32},
    {0, 47, 47, kAnyF, Tasks::regs_sop_bc_32},
    {0,  0, 63, kAnyF, Tasks::regs_abc_32},
};

// Part of this number space is shared with the floating-point unit, and F decides between them.
// Sub-operation 3 with F clear is vmsub2hfr; with F set it has no row, Major6Dsp returns false,
// and the Heron tables take 3 as a compare. Making such a row kAnyF would hide the floating-point
// operation from cores whose DSP task accepts the word. Sub-operations 46 and 48 to 63 have no row
// at all.
constexpr OperationRow kMajor6DspOperations[] = {
    { 0, kFSet,   {Tasks::dsp_complex,    Dsp::cmpyhnfr}},
    { 1, kFSet,   {Tasks::dsp_complex,    Dsp::cmpyhfr}},
    { 2, kFSet,   {Tasks::dsp_complex,    Dsp::cmpychnfr}},
    { 3, kFClear, {Tasks::dsph,           Dsp::vmsub2hfr}},
    { 4, kFClear, {Tasks::dsph,           Dsp::vmsub2hf}},
    { 5, kFSet,   {Tasks::dsp_complex,    Dsp::cmpychfr}},
    { 6, kFSet,   {Tasks::dsp_complex,    Dsp::cmachnfr}},
    { 7, kFSet,   {Tasks::dsp_complex,    Dsp::cmachfr}},
    { 8, kFSet,   {Tasks::dsp_complex,    Dsp::cmacchnfr}},
    { 9, kFSet,   {Tasks::dsp_complex,    Dsp::cmacchfr}},
    {10, kAnyF,   {Tasks::dsp,            Dsp::mpyf}},
    {11, kAnyF,   {Tasks::dsp,            Dsp::mpyfr}},
    {12, kAnyF,   {Tasks::dsp,            Dsp::macf}},
    {13, kAnyF,   {Tasks::dsp,            Dsp::macfr}},
    {14, kAnyF,   {Tasks::dsp,            Dsp::msubf}},
    {15, kAnyF,   {Tasks::dsp,            Dsp::msubfr}},
    {16, kAnyF,   {Tasks::dsp_v2_divsqrt, Dsp::divf}},
    {17, kFSet,   {Tasks::dsph,           Dsp::vmsub2hnfr}},
    {17, kFClear, {Tasks::dsph,           Dsp::vmac2hnfr}},
    {18, kAnyF,   {Tasks::dsp,            Dsp::mpydf}},
    {19, kAnyF,   {Tasks::dsp,            Dsp::macdf}},
    {20, kAnyF,   {Tasks::dsp_v2,         Dsp::msubwhfl}},
    {21, kAnyF,   {Tasks::dsp,            Dsp::msubdf}},
    {22, kAnyF,   {Tasks::dspb,           Dsp::dmpyhbl}},
    {23, kAnyF,   {Tasks::dspb,           Dsp::dmpyhbm}},
    {24, kAnyF,   {Tasks::dspb,           Dsp::dmachbl}},
    {25, kAnyF,   {Tasks::dspb,           Dsp::dmachbm}},
    {26, kAnyF,   {Tasks::dsp_v2,         Dsp::msubwhflr}},
    {27, kFSet,   {Tasks::dsp_cbfly,      Dsp::cbflyhf0r}},
    {27, kFClear, {Tasks::dsp_complex,    Dsp::cmpyhfmr}},
    {28, kAnyF,   {Tasks::dsp,            Dsp::mpywhl}},
    {29, kAnyF,   {Tasks::dsp,            Dsp::macwhl}},
    {30, kAnyF,   {Tasks::dsp,            Dsp::mpywhul}},
    {31, kAnyF,   {Tasks::dsp,            Dsp::macwhul}},
    {32, kAnyF,   {Tasks::dsp,            Dsp::mpywhfm}},
    {33, kAnyF,   {Tasks::dsp,            Dsp::mpywhfmr}},
    {34, kAnyF,   {Tasks::dsp,            Dsp::macwhfm}},
    {35, kAnyF,   {Tasks::dsp,            Dsp::macwhfmr}},
    {36, kAnyF,   {Tasks::dsp,            Dsp::mpywhfl}},
    {37, kAnyF,   {Tasks::dsp,            Dsp::mpywhflr}},
    {38, kAnyF,   {Tasks::dsp_v2,         Dsp::macwhfl}},
    {39, kAnyF,   {Tasks::dsp_v2,         Dsp::macwhflr}},
    {40, kAnyF,   {Tasks::dsp_v2,         Dsp::macwhkl}},
    {41, kAnyF,   {Tasks::dsp_v2,         Dsp::macwhkul}},
    {42, kAnyF,   {Tasks::dsp_v2,         Dsp::mpywhkl}},
    {43, kAnyF,   {Tasks::dsp_v2,         Dsp::mpywhkul}},
    {44, kAnyF,   {Tasks::dsp_v2,         Dsp::msubwhfm}},
    {45, kAnyF,   {Tasks::dsp_v2,         Dsp::msubwhfmr}},
    {47, kAnyF,   {Cbflyhf1r}},
};

// ---------------------------------------------------------------------------------------------
// Major 6, the Heron floating-point unit: single precision in one register, double precision
// in register pairs.

constexpr WiringRow kHeronFpWiring[] = {
    {2,  0,  2, kAnyF, Tasks::regs_bbs12_32},
    {2,  5,  8, kAnyF, Tasks::regs_bbs12_32},
    {2,  3,  4, kAnyF, Tasks::regs_bs12_32},
    {2,  9,  9, kAnyF, Tasks::regs_b64_bs12_32},
    {2, 48, 50, kAnyF, Tasks::regs_bb64_s12_32},
    {2, 53, 56, kAnyF, Tasks::regs_bb64_s12_32},
    {2, 51, 52, kAnyF, Tasks::regs_b64_s12_32},
    {2, 57, 57, kAnyF, Tasks::regs_b32_b64_s12_32},
    {3,  0,  2, kAnyF, Cond<Tasks::regs_bbq_32>},
    {3,  5,  8, kAnyF, Cond<Tasks::regs_bbq_32>},
    {3,  3,  4, kAnyF, Cond<Tasks::regs_bq_32>},
    {3,  9,  9, kAnyF, Cond<Tasks::regs_b_64_bq_32>},
    {3, 51, 52, kAnyF, FpCompare64_q},
    {3, 56, 56, kAnyF, Cond<Tasks::regs_bb_64_q_32>},
    {3, 57, 57, kAnyF, Cond<Tasks::regs_b_32_bq_64>},
    {3, 48, 50, kAnyF, CondPair<Tasks::regs_bb_64_q_32>},
    {3, 53, 55, kAnyF, CondPair<Tasks::regs_bb_64_q_32>},
    {1,  0,  2, kAnyF, Tasks::regs_abu6_32},
    {1,  5,  8, kAnyF, Tasks::regs_abu6_32},
    {1,  3,  4, kAnyF, FpCompare_u6},
    {1,  9,  9, kAnyF, Tasks::regs_a_64_bu6_32},
    {1, 47, 47, kAnyF, FpSqrt_u6},
    {1, 51, 52, kAnyF, FpCompare64_u6},
    {1, 57, 57, kAnyF, Tasks::regs_a_32_bu6_64},
    {1, 48, 50, kAnyF, Tasks::regs_ab_64_u6_32},
    {1, 53, 56, kAnyF, Tasks::regs_ab_64_u6_32},
    {0,  0,  2, kAnyF, Tasks::regs_abc_32},
    {0,  5,  8, kAnyF, Tasks::regs_abc_32},
    {0,  3,  4, kAnyF, FpCompare_c},
    {0,  9,  9, kAnyF, Tasks::regs_a_64_bc_32},
    {0, 47, 47, kAnyF, FpSqrt_c},
    {0, 51, 52, kAnyF, FpCompare64_c},
    {0, 56, 56, kAnyF, Tasks::regs_ab_64_c_32},
    {0, 57, 57, kAnyF, FpNarrow_c},
    {0, 48, 50, kAnyF, Tasks::regs_abc_64},
    {0, 53, 55, kAnyF, Tasks::regs_abc_64},
};

// By sub-operation: the unit's operation number (FSMul .. FCvt64_32).
constexpr OperationRow kHeronFpOperations[] = {
    { 0, kAnyF, {Tasks::fpus,     0u}},
    { 1, kAnyF, {Tasks::fpus,     1u}},
    { 2, kAnyF, {Tasks::fpus,     2u}},
    { 3, kAnyF, {Tasks::fpus,     3u}},
    { 4, kAnyF, {Tasks::fpus,     4u}},
    { 5, kAnyF, {Tasks::fpus,     5u}},
    { 6, kAnyF, {Tasks::fpus,     6u}},
    { 7, kAnyF, {Tasks::fpus_div, 7u}},
    { 8, kAnyF, {Tasks::fpus,     8u}},
    { 9, kAnyF, {Tasks::fpud,     9u}},
    {48, kAnyF, {Tasks::fpud,     10u}},
    {49, kAnyF, {Tasks::fpud,     11u}},
    {50, kAnyF, {Tasks::fpud,     12u}},
    {51, kAnyF, {Tasks::fpud,     13u}},
    {52, kAnyF, {Tasks::fpud,     14u}},
    {53, kAnyF, {Tasks::fpud,     15u}},
    {54, kAnyF, {Tasks::fpud,     16u}},
    {55, kAnyF, {Tasks::fpud_div, 17u}},
    {56, kAnyF, {Tasks::fpud,     18u}},
    {57, kAnyF, {Tasks::fpud,     19u}},
};

// The square roots (sub-operation 47) by a-field.
constexpr OperationRow kHeronFpSingle[] = {
    {0, kAnyF, {Tasks::fpus_div, 20u}},
    {1, kAnyF, {Tasks::fpud_div, 21u}},
};
// clang-format on

// ---------------------------------------------------------------------------------------------
// Dispatch.

void Major5Gen2(Context& context) {
    const uint32_t inst = context.dcode->inst;
    // Must come before the operation step: the set_flags reset below has to override what the
    // wiring stored, and XyInstruction reads the wired second operand.
    Wire(kMajor5Gen2Wiring, context);
    const uint32_t c = fields::SubOp(inst);
    if (c != fields::kSubOpSingleOperand) {
        const OperationRow* row = FindOperation(kMajor5Gen2Operations, c, inst);
        // In these rows F chooses the operation and is not a request to set flags. Sub-operation
        // 20 with F set is vadds2h, and without the reset its F bit could be taken for a flag
        // update. An unknown sub-operation gives a null row, passes by here and becomes an
        // instruction error in Run.
        if (row != nullptr && row->f != kAnyF) {
            context.dcode->set_flags = 0;
        }
        Run(kMajor5Gen2Operations, c, context);
    } else if (fields::A(inst) == fields::kSingleOpZeroOperand) {
        // Here the a-field is already used to mark the zero-operand form, so the b-field carries
        // the operation number: 0 gives aslacc and 5 the XY-memory instruction.
        Run(kMajor5Gen2Zero, fields::B(inst), context);
    } else {
        Run(kMajor5Gen2Single, fields::A(inst), context);
    }
}

void Major5Gen1(Context& context) {
    const uint32_t inst = context.dcode->inst;
    Wire(kMajor5Gen1Wiring, context);
    const uint32_t c = fields::SubOp(inst);
    // Needs no set_flags step like the one in Major5Gen2, because no row of the first-generation
    // tables depends on F.
    c == fields::kSubOpSingleOperand ? Run(kMajor5Gen1Single, fields::A(inst), context)
                                     : Run(kMajor5Gen1Operations, c, context);
}

// The DSP part of major 6; true when it decoded a DSP operation.
bool Major6Dsp(Context& context) {
    const uint32_t inst = context.dcode->inst;
    // The operation is looked up before anything is wired. A word that has no DSP row therefore
    // leaves the record as it was and costs only the table search.
    const OperationRow* row = FindOperation(kMajor6DspOperations, fields::SubOp(inst), inst);
    if (row == nullptr) {
        return false;
    }
    Wire(kMajor6DspWiring, context);
    row->operation.Run(context);
    // A matching row is not enough, because its task may refuse the operation or leave the record
    // alone. The shared DSP opcode shows that the task accepted it; with any other opcode the
    // caller starts over with the floating-point part.
    return context.dcode->opcode == OpCode::zornext_dsp_inst;
}

void HeronFloatingPoint(Context& context) {
    const uint32_t inst = context.dcode->inst;
    const uint32_t c = fields::SubOp(inst);
    // The square roots have wiring rows only for modes 0 and 1. In modes 2 and 3, sub-operation 47
    // gets the illegal-instruction bit here, even when the a-field names a valid row in
    // kHeronFpSingle. Sub-operation 10 has neither a wiring nor an operation row, so it gets both
    // the bit and the instruction error.
    Wire(kHeronFpWiring, context);
    c == fields::kSubOpSingleOperand ? Run(kHeronFpSingle, fields::A(inst), context)
                                     : Run(kHeronFpOperations, c, context);
}

bool HasHeronFpu(const arch::conf::IsaOptions& isa) {
    // Any one of the four options is enough to enter the Heron tables, with single or double
    // precision. The number of the selected operation goes to the fpus or fpud task, or to their
    // divide variants.
    return isa.fpus_option || isa.fpus_div_option || isa.fpud_option || isa.fpud_div_option;
}

bool HasWrenFpu(const arch::conf::IsaOptions& isa) {
    // Needs the core trait as well as an option. The double-precision options tested for Heron do
    // not count here; `fpuda_option` takes their place.
    return isa.traits().wren_fpu_encodings && (isa.fpus_option || isa.fpus_div_option || isa.fpuda_option);
}

} // namespace

void Tasks::extension_5_32(Context& context) {
    // The generation decides the whole table set. The same number can mean different operations:
    // sub-operation 4 is div in the second generation and mul64 in the first.
    fields::IsZornv2(context.isa) ? Major5Gen2(context) : Major5Gen1(context);
}

void Tasks::extension_6_32(Context& context) {
    const arch::conf::IsaOptions& isa = context.isa;
    if (fields::IsZornv2(isa)) {
        // On failure the record is started again, because the DSP attempt may have wired operands,
        // added error bits or written an exception. Without that, its leftovers would mix with the
        // floating-point decode. First-generation cores skip the attempt and go straight to the
        // tests below.
        if (Major6Dsp(context)) {
            return;
        }
        // Not a DSP operation on this core: the floating-point part decodes the word afresh.
        ops::StartRecord(*context.dcode, 4);
    }
    // The order of these tests matters: a core with `spfp` or `dpfp` takes group6 even if it would
    // also pass a later test, and Plover takes it without either option. ext32_operands runs
    // before group6, in the same wiring-then-operation order as the table-driven paths.
    if (isa.spfp || isa.dpfp || isa.IsPlover()) {
        ext32_operands(context);
        group6(context);
    } else if (isa.IsHeron() && HasHeronFpu(isa)) {
        // The only branch that uses the tables above; HeronFloatingPoint wires its own operands,
        // so ext32_operands is not called.
        HeronFloatingPoint(context);
    } else if (isa.IsWren() && HasWrenFpu(isa)) {
        ext32_operands(context);
        group6(context);
    } else {
        // Reached when the core has none of these units, which also covers a word that the DSP
        // part has just turned down.
        inst_error(context);
    }
}

} // namespace kestro::isa::zorn
