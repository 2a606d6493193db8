// The data-processing instructions of the base instruction set, the condition prefix of a
// predicated instruction and the flag updates that every opcode group shares.
//
// The emitted C never relies on undefined behaviour: sources may be int-typed literals, so a
// left shift goes through uint32, shift counts are masked, and negation and rotation by zero
// are written so that no signed type overflows.
#include <cinttypes>
#include <cstdint>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/OpCode.h"
#include "translate/Compiler.h"
#include "translate/TranslationContext.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

constexpr uint32_t kFirstExtensionCondition = 16;
constexpr uint32_t kConditionCount = 32;
constexpr uint32_t kAuxMacMode = 65;

// Row 0 is never used: code 0 emits no prefix.
constexpr const char* kConditionTexts[kFirstExtensionCondition] = {
    "",
    "s->Z",
    "!s->Z",
    "!s->N",
    "s->N",
    "s->C",
    "!s->C",
    "s->V",
    "!s->V",
    "!s->Z && !(s->N ^ s->V)",
    "!(s->N ^ s->V)",
    "s->N != s->V",
    "s->Z || (s->N != s->V)",
    "!s->C && !s->Z",
    "s->C || s->Z",
    "!s->N && !s->Z",
};

// The AUX_MACMODE bits that an extension condition without a plug-in tests, per pair of codes
// from 16: the even code holds when any bit is set, the odd one when none is. A pair without
// bits names no condition.
constexpr uint32_t kMacModeMasks[(kConditionCount - kFirstExtensionCondition) / 2] = {
    0x210, 0x2100, 0, 0, 0x1080, 0x840, 0x420, 0,
};

// The operands of the current instruction: the destination, the first and the second source.
struct Operands {
    const char* d;
    const char* s1;
    const char* s2;

    // The symbol that a pattern letter names: 'D', '1' or '2'.
    const char* Of(char letter) const { return letter == 'D' ? d : letter == '1' ? s1 : s2; }
};

// Appends `format` with its conversions filled in the order that `pattern` names them.
void Put(TranslationContext& ctx, const char* format, const char* pattern, const Operands& ops) {
    const char* args[5] = {"", "", "", "", ""};
    for (uint32_t i = 0; i < 5 && pattern[i] != '\0'; ++i) {
        args[i] = ops.Of(pattern[i]);
    }
    ctx.code_buffer()->Add(format, args[0], args[1], args[2], args[3], args[4]);
}

void PutPlainZN(TranslationContext& ctx, const char* e) {
    ctx.code_buffer()->Add("\ts->Z = !(%s);\n", e);
    ctx.code_buffer()->Add("\ts->N = ((sint32)(%s) < 0);\n", e);
}

void PutEmitterZN(TranslationContext& ctx, const char* e) {
    Compiler::EmitSetZ(ctx, e);
    Compiler::EmitSetN(ctx, e);
}

// Z, N, V and, unless the caller decides it, C of the 64-bit difference (or sum) in data64 of
// `a` and `b`.
void PutWideFlags(TranslationContext& ctx, const char* a, const char* b, bool subtract, bool carry = true) {
    PutEmitterZN(ctx, "data64");
    Compiler::EmitSetV(ctx, "data64", a, b, subtract);
    if (carry) {
        Compiler::EmitSetC(ctx, "data64");
    }
}

// The flags of a comparison of `a` with `b`, from data64.
void PutCompare(TranslationContext& ctx, const char* format, const char* a, const char* b) {
    ctx.code_buffer()->Add(format, a, b);
    PutWideFlags(ctx, a, b, true);
}

// ---- The set-flags forms that are more than their plain statement and a few flag lines.

void FlaggedRsub(TranslationContext& ctx, const Operands& o) {
    PutCompare(ctx, "\t\tdata64 = (uint64)%s - %s;\n", o.s2, o.s1);
    ctx.code_buffer()->Add("\t%s = (uint32)data64;\n", o.d);
}

// max and min: the flags of the comparison, then C to whether the second source was chosen.
// `relation` compares S2 with S1 and picks `chosen` (1 first source, 2 second) when it holds.
void PutMinMax(TranslationContext& ctx, const Operands& o, const char* relation, char chosen) {
    util::CodeBuffer& b = *ctx.code_buffer();
    b.Add("\t\tdata64 = (uint64)%s - %s;\n", o.s1, o.s2);
    PutWideFlags(ctx, o.s1, o.s2, true, false);
    const char other = chosen == '1' ? '2' : '1';
    b.Add("\tif ((sint32)%s %s ((sint32)%s)) {\n", o.s2, relation, o.s1);
    b.Add("\t%s = %s;\n", o.d, o.Of(chosen));
    b.Add("\ts->C=%d;\n", chosen == '2' ? 1 : 0);
    b.Add("\t} else {\n");
    b.Add("\t%s = %s;\n", o.d, o.Of(other));
    b.Add("\ts->C=%d;\n", other == '2' ? 1 : 0);
    b.Add("\t}\n");
}

void FlaggedMax(TranslationContext& ctx, const Operands& o) {
    PutMinMax(ctx, o, ">=", '2');
}

void FlaggedMin(TranslationContext& ctx, const Operands& o) {
    PutMinMax(ctx, o, ">", '1');
}

// add1..add3 and sub1..sub3 write all four flags whatever the write bits say.
template <uint32_t kScale, bool kSubtract> void FlaggedScaled(TranslationContext& ctx, const Operands& o) {
    util::CodeBuffer& b = *ctx.code_buffer();
    b.Add("\t\twdata0 = (uint32)(%s) << %u;\n", o.s2, kScale);
    b.Add(kSubtract ? "\t\tdata64 = (uint64)(%s) - wdata0;\n" : "\t\tdata64 = (uint64)(%s) + wdata0;\n",
          o.s1);
    PutWideFlags(ctx, o.s1, "wdata0", kSubtract);
    b.Add("\t\t%s = (uint32)data64;\n", o.d);
}

void FlaggedAsl(TranslationContext& ctx, const Operands& o) {
    ctx.code_buffer()->Add("\t\tdata64 = (uint64)%s + %s;\n", o.s2, o.s2);
    PutWideFlags(ctx, o.s2, o.s2, false);
    ctx.code_buffer()->Add("\t\t%s = (uint32)data64;\n", o.d);
}

// aslm, lsrm and asrm: the last bit shifted out goes to C; a zero amount keeps the value and
// clears C.
void FlaggedShift(TranslationContext& ctx, const Operands& o, const char* carry, const char* shift,
                  const char* indent) {
    util::CodeBuffer& b = *ctx.code_buffer();
    b.Add("\tif ((shift = (%s & 0x1f))) {\n", o.s2);
    b.Add(carry, o.s1);
    b.Add(shift, o.d, o.s1);
    PutEmitterZN(ctx, o.d);
    b.Add("\t} else {\n");
    b.Add("%s%s = %s;\n", indent, o.d, o.s1);
    b.Add("%ss->C = 0;\n", indent);
    b.Add("%ss->N = ((sint32)%s < 0);\n", indent, o.d);
    b.Add("%ss->Z = ((sint32)%s == 0 );\n", indent, o.d);
    b.Add("\t}\n");
}

void FlaggedAslm(TranslationContext& ctx, const Operands& o) {
    FlaggedShift(ctx, o, "\ts->C = (%s >> (32-shift)) & 1;\n", "\t%s = (uint32)%s << shift;\n", "\t\t");
}

void FlaggedLsrm(TranslationContext& ctx, const Operands& o) {
    FlaggedShift(ctx, o, "\ts->C = (%s >> (shift-1)) & 1;\n", "\t%s = ((uint32)%s) >> shift;\n", "\t\t");
}

void FlaggedAsrm(TranslationContext& ctx, const Operands& o) {
    FlaggedShift(ctx, o, "\ts->C = (%s >> (shift-1)) & 1;\n", "\t%s = ((sint32)%s) >> shift;\n", "\t");
}

// adc and sbc: the 64-bit form when C or V is written, else the plain statement with Z and N.
template <bool kSubtract> void CarryForm(TranslationContext& ctx, const Operands& o) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& b = *ctx.code_buffer();
    const bool flags = d.set_flags != 0;
    if (flags && (d.writes_c != 0 || d.writes_v != 0)) {
        b.Add(kSubtract ? "\tdata64 = ((uint64)%s - %s) - s->C;\n" : "\tdata64 = (uint64)%s + %s + s->C;\n",
              o.s1, o.s2);
        if (d.writes_v != 0) {
            Compiler::EmitSetV(ctx, "data64", o.s1, o.s2, kSubtract);
        }
        if (d.writes_c != 0) {
            Compiler::EmitSetC(ctx, "data64");
        }
        if (d.writes_z != 0) {
            Compiler::EmitSetZ(ctx, "data64");
        }
        if (d.writes_n != 0) {
            Compiler::EmitSetN(ctx, "data64");
        }
        b.Add("\t%s = (uint32)data64;\n", o.d);
        return;
    }
    b.Add(kSubtract ? "\t%s = (%s - %s) - s->C;\n" : "\t%s = %s + %s + s->C;\n", o.d, o.s1, o.s2);
    if (flags && d.writes_z != 0) {
        Compiler::EmitSetZ(ctx, o.d);
    }
    if (flags && d.writes_n != 0) {
        Compiler::EmitSetN(ctx, o.d);
    }
}

void EmitAdc(TranslationContext& ctx, const Operands& o) {
    CarryForm<false>(ctx, o);
}

void EmitSbc(TranslationContext& ctx, const Operands& o) {
    CarryForm<true>(ctx, o);
}

void EmitAddF(TranslationContext& ctx, const Operands&) {
    Compiler::EmitCommutativeInst(ctx, '+', ctx.inst()->set_flags != 0);
}

void EmitAndF(TranslationContext& ctx, const Operands&) {
    Compiler::EmitCommutativeInst(ctx, '&', ctx.inst()->set_flags != 0);
}

void EmitOrF(TranslationContext& ctx, const Operands&) {
    Compiler::EmitCommutativeInst(ctx, '|', ctx.inst()->set_flags != 0);
}

void EmitXor(TranslationContext& ctx, const Operands&) {
    Compiler::EmitCommutativeInst(ctx, '^', ctx.inst()->set_flags != 0);
}

void EmitSubF(TranslationContext& ctx, const Operands&) {
    Compiler::EmitNonCommutativeInst(ctx, '-', ctx.inst()->set_flags != 0);
}

void EmitCmp(TranslationContext& ctx, const Operands& o) {
    PutCompare(ctx, "\tdata64 = (uint64)%s - %s;\n", o.s1, o.s2);
}

void EmitRcmp(TranslationContext& ctx, const Operands& o) {
    PutCompare(ctx, "\tdata64 = (uint64)%s - %s;\n", o.s2, o.s1);
}

void EmitAbs(TranslationContext& ctx, const Operands& o) {
    util::CodeBuffer& b = *ctx.code_buffer();
    if (ctx.inst()->set_flags != 0) {
        b.Add("\ts->Z = !(%s);\n", o.s2);
        b.Add("\ts->V = s->N = (%s == 0x80000000);\n", o.s2);
        b.Add("\ts->C = (%s & 0x80000000) != 0;\n", o.s2);
    }
    b.Add("\t%s = ((sint32)(%s) < 0) ? -(%s) : %s;\n", o.d, o.s2, o.s2, o.s2);
}

// The rotation by a register. A zero amount keeps the value and clears C; the left half of the
// rotation is then masked to a shift by 0 instead of one by 32.
void EmitRorm(TranslationContext& ctx, const Operands& o) {
    util::CodeBuffer& b = *ctx.code_buffer();
    const bool flags = ctx.inst()->set_flags != 0;
    b.Add("\tshift = (%s & 0x1f);\n", o.s2);
    if (flags) {
        b.Add("\ts->C = shift ? ((uint32)%s >> (shift-1)) & 1 : 0;\n", o.s1);
    }
    b.Add("\t%s = ((uint32)%s>>shift) | ((uint32)%s << ((32-shift) & 0x1f));\n", o.d, o.s1, o.s1);
    if (flags) {
        PutEmitterZN(ctx, o.d);
    }
}

// The flags of norm, normw, ffs and fls describe the source value, held in t2.
void PutSourceFlags(TranslationContext& ctx) {
    if (ctx.inst()->set_flags != 0) {
        ctx.code_buffer()->Add("\ts->Z = !t2;\n");
        ctx.code_buffer()->Add("\ts->N = ((sint32)t2 < 0);\n");
    }
}

// The count of redundant sign bits; `t2` is non-zero with bit 31 clear when the loop starts, so
// the loop always ends.
void PutNormLoop(TranslationContext& ctx, const Operands& o) {
    util::CodeBuffer& b = *ctx.code_buffer();
    b.Add("\t} else {\n");
    b.Add("\t\tt1 = 31;\n");
    b.Add("\t\twhile (t1 <= 31) {\n");
    b.Add("\t\t\tif (t2 & 0x80000000) break;\n");
    b.Add("\t\t\tt1--; t2 <<= 1;\n");
    b.Add("\t\t}\n");
    b.Add("\t\t%s = 30 - t1;\n", o.d);
    b.Add("\t}\n");
}

void EmitNorm(TranslationContext& ctx, const Operands& o) {
    util::CodeBuffer& b = *ctx.code_buffer();
    b.Add("\tt2 = (sint32)%s;\n", o.s2);
    PutSourceFlags(ctx);
    b.Add("\tif ((sint32)t2 < 0) t2 = ~(sint32)t2;\n");
    b.Add("\tif (t2 == 0) {\n");
    b.Add("\t\t%s = 31;\n", o.d);
    PutNormLoop(ctx, o);
}

void EmitNormw(TranslationContext& ctx, const Operands& o) {
    util::CodeBuffer& b = *ctx.code_buffer();
    b.Add("\tt2 = (uint32)%s << 16;\n", o.s2);
    PutSourceFlags(ctx);
    b.Add("\tif ((sint32)t2 < 0) t2 = ~t2;\n");
    b.Add("\tif ((t2 == 0) || (t2 == 0x0000FFFF)) {\n");
    b.Add("\t\t%s = 15;\n", o.d);
    PutNormLoop(ctx, o);
}

void PutBitSearch(TranslationContext& ctx, const Operands& o, bool first) {
    util::CodeBuffer& b = *ctx.code_buffer();
    b.Add("\tt2 = (sint32)%s;\n", o.s2);
    PutSourceFlags(ctx);
    b.Add(first ? "\tt1 = 0;\n" : "\tt1 = 31;\n");
    b.Add(first ? "\twhile (t1 < 31) {\n" : "\twhile (t1 > 0) {\n");
    b.Add(first ? "\t\tif (t2 & 0x1) break;\n" : "\t\tif (t2 & 0x80000000) break;\n");
    b.Add(first ? "\t\tt1++; t2 >>= 1;\n" : "\t\tt1--; t2 <<= 1;\n");
    b.Add("\t}\n");
    b.Add("\t%s = t1;\n", o.d);
}

void EmitFfs(TranslationContext& ctx, const Operands& o) {
    PutBitSearch(ctx, o, true);
}

void EmitFls(TranslationContext& ctx, const Operands& o) {
    PutBitSearch(ctx, o, false);
}

// What set-flags adds after the body of a table row.
enum class FlagLines : uint8_t {
    kNone,
    kEmitterZN,   // EmitSetZ and EmitSetN with D
    kPlainZN,     // the plain Z and N lines with D
    kPlainZNOfS2, // the plain Z and N lines with S2
    kPlainZZeroN, // the plain Z line with D, N cleared
    kEmitterZ,    // EmitSetZ with D alone
    kCompare,     // the flags of cmp, before the body
};

using Special = void (*)(TranslationContext&, const Operands&);

// One opcode: whether it is predicated, its body with the operand letters of its conversions,
// and the flag lines of its set-flags form. `flagged` replaces the body and the flag lines in
// the set-flags form; `special` replaces the whole row. `before` and `after` are set-flags text
// around the body and its flag lines.
struct AluForm {
    uint8_t opcode;
    bool cond;
    const char* body;
    const char* args;
    FlagLines flags;
    Special flagged;
    Special special;
    const char* before;
    const char* before_args;
    const char* after;
    const char* after_args;
};

// The row of a body with flag lines after it.
constexpr AluForm Body(uint8_t opcode, bool cond, const char* body, const char* args,
                       FlagLines flags = FlagLines::kNone) {
    return {opcode, cond, body, args, flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// A predicated row whose set-flags form is `flagged`.
constexpr AluForm Flagged(uint8_t opcode, const char* body, const char* args, Special flagged) {
    return {opcode, true, body, args, FlagLines::kNone, flagged, nullptr, nullptr, nullptr, nullptr, nullptr};
}

constexpr AluForm Whole(uint8_t opcode, bool cond, Special special) {
    return {opcode,  cond,    nullptr, nullptr, FlagLines::kNone, nullptr,
            special, nullptr, nullptr, nullptr, nullptr};
}

// A predicated shift or rotate by one: set-flags text before the body and after its Z and N.
constexpr AluForm Around(uint8_t opcode, const char* body, const char* args, const char* before,
                         const char* before_args, const char* after = nullptr,
                         const char* after_args = nullptr) {
    return {opcode, true,        body,  args,      FlagLines::kEmitterZN, nullptr, nullptr,
            before, before_args, after, after_args};
}

constexpr AluForm kAluForms[] = {
    // Moves and the unflagged two-operand forms.
    Body(OpCode::mov, false, "\t%s = %s;\n", "D2"),
    Body(OpCode::add, false, "\t%s = %s + %s;\n", "D12"),
    Body(OpCode::sub, false, "\t%s = %s - %s;\n", "D12"),
    Body(OpCode::And, false, "\t%s = %s & %s;\n", "D12"),
    Body(OpCode::Or, false, "\t%s = %s | %s;\n", "D12"),
    // Predicated and flag-setting forms.
    Body(OpCode::mov_f, true, "\t%s = %s;\n", "D2", FlagLines::kPlainZNOfS2),
    Whole(OpCode::add_f, true, EmitAddF),
    Whole(OpCode::sub_f, true, EmitSubF),
    Whole(OpCode::and_f, true, EmitAndF),
    Whole(OpCode::or_f, true, EmitOrF),
    Whole(OpCode::Xor, true, EmitXor),
    // Comparisons and tests: the flags are always written.
    Whole(OpCode::cmp, true, EmitCmp),
    Whole(OpCode::rcmp, true, EmitRcmp),
    Body(OpCode::tst, true, "\twdata0 = %s & %s;\n\ts->Z = !wdata0;\n\ts->N = ((sint32)wdata0 < 0);\n", "12"),
    Body(OpCode::btst, true,
         "\twdata0 = %s & (1U << (%s & 0x1f));\n\ts->Z = !wdata0;\n\ts->N = ((sint32)wdata0 < 0);\n", "12"),
    // Reverse subtraction and the carry forms.
    Flagged(OpCode::rsub, "\t%s = %s - %s;\n", "D21", FlaggedRsub),
    Whole(OpCode::adc, true, EmitAdc),
    Whole(OpCode::sbc, true, EmitSbc),
    // Logic, minimum and maximum.
    Body(OpCode::bic, true, "\t%s = %s & ~(%s);\n", "D12", FlagLines::kEmitterZN),
    Flagged(OpCode::max, "\t%s = ((sint32)%s > (sint32)%s) ? %s : %s;\n", "D1212", FlaggedMax),
    Flagged(OpCode::min, "\t%s = ((sint32)%s < (sint32)%s) ? %s : %s;\n", "D1212", FlaggedMin),
    // Single bits and masks.
    Body(OpCode::bset, true, "\t%s = %s | (1U << (%s & 0x1f));\n", "D12", FlagLines::kEmitterZN),
    Body(OpCode::bclr, true, "\t%s = %s & ~(1U << (%s & 0x1f));\n", "D12", FlagLines::kEmitterZN),
    Body(OpCode::bxor, true, "\t%s = %s ^ (1U << (%s & 0x1f));\n", "D12", FlagLines::kEmitterZN),
    Body(OpCode::bmsk, true, "\tmask = (~((uint32)0)) >> (31 - (%s & 0x1f));\n\t%s = mask & %s;\n", "2D1",
         FlagLines::kEmitterZN),
    Body(OpCode::bmskn, true, "\tmask = ~((~((uint32)0)) >> (31 - (%s & 0x1f)));\n\t%s = mask & %s;\n", "2D1",
         FlagLines::kEmitterZN),
    // Scaled addition and subtraction.
    Flagged(OpCode::add1, "\t%s = %s + ((uint32)(%s) << 1);\n", "D12", FlaggedScaled<1, false>),
    Flagged(OpCode::add2, "\t%s = %s + ((uint32)(%s) << 2);\n", "D12", FlaggedScaled<2, false>),
    Flagged(OpCode::add3, "\t%s = %s + ((uint32)(%s) << 3);\n", "D12", FlaggedScaled<3, false>),
    Flagged(OpCode::sub1, "\t%s = %s - ((uint32)(%s) << 1);\n", "D12", FlaggedScaled<1, true>),
    Flagged(OpCode::sub2, "\t%s = %s - ((uint32)(%s) << 2);\n", "D12", FlaggedScaled<2, true>),
    Flagged(OpCode::sub3, "\t%s = %s - ((uint32)(%s) << 3);\n", "D12", FlaggedScaled<3, true>),
    // Shifts and rotates by one.
    Flagged(OpCode::asl, "\t%s = (uint32)%s << 1;\n", "D2", FlaggedAsl),
    Around(OpCode::asr, "\t%s = (sint32)(%s) >> 1;\n", "D2", "\ts->C = %s & 1;\n", "2"),
    Around(OpCode::lsr, "\t%s = (uint32)(%s) >> 1;\n", "D2", "\ts->C = %s & 1;\n", "2"),
    Around(OpCode::ror, "\t%s = ((uint32)%s>>1) | ((uint32)%s<<31);\n", "D22", "\ts->C = %s & 1;\n", "2"),
    Around(OpCode::rrc, "\t%s = ((uint32)%s >> 1) | ((uint32)s->C << 31);\n", "D2",
           "\tt1 = (uint32)%s & 1;\n", "2", "\ts->C = t1;\n", ""),
    Around(OpCode::rlc, "\t%s = ((uint32)%s << 1) | (uint32)s->C;\n", "D2",
           "\tt1 = ((uint32)%s >> 31) & 1;\n", "2", "\ts->C = t1;\n", ""),
    Around(OpCode::rol, "\t%s = ((uint32)%s>>31) | ((uint32)%s<<1);\n", "D22",
           "\ts->C = ((uint32)%s >> 31) & 1;\n", "2"),
    // Shifts by a register.
    Flagged(OpCode::aslm, "\t%s = (uint32)%s << (%s & 0x1f);\n", "D12", FlaggedAslm),
    Flagged(OpCode::lsrm, "\t%s = ((uint32)%s) >> (%s & 0x1f);\n", "D12", FlaggedLsrm),
    Flagged(OpCode::asrm, "\t%s = ((sint32)%s) >> (%s & 0x1f);\n", "D12", FlaggedAsrm),
    Whole(OpCode::rorm, true, EmitRorm),
    // Unary operations, extensions and fixed shifts.
    Body(OpCode::sexb, false, "\t%s = (char)(%s);\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::sexw, false, "\t%s = (sint16)(%s);\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::extb, false, "\t%s = (uint8)(%s);\n", "D2", FlagLines::kPlainZZeroN),
    Body(OpCode::extw, false, "\t%s = (uint16)(%s);\n", "D2", FlagLines::kPlainZZeroN),
    Whole(OpCode::abs, false, EmitAbs),
    Body(OpCode::Not, false, "\t%s = ~(%s);\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::swap, false, "\t%s = ((uint32)%s >> 16) | ((uint32)%s << 16);\n", "D22",
         FlagLines::kPlainZN),
    Body(OpCode::neg, false, "\t%s = 0U - (uint32)(%s);\n", "D2"),
    Body(OpCode::swape, false,
         "\twdata0 = ((%s & 0x00FF00FFU) << 8) | ((%s & 0xFF00FF00U) >> 8);\n"
         "\t%s = (wdata0 >> 16) | (wdata0 << 16);\n",
         "22D", FlagLines::kPlainZN),
    Body(OpCode::lsl16, false, "\t%s = ((uint32)%s << 16);\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::lsr16, false, "\t%s = (%s >> 16);\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::asr16, false, "\t%s = ((sint32)%s) >> 16;\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::asr8, false, "\t%s = ((sint32)%s) >> 8;\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::lsr8, false, "\t%s = (%s >> 8);\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::lsl8, false, "\t%s = ((uint32)%s << 8);\n", "D2", FlagLines::kPlainZN),
    Body(OpCode::rol8, false, "\t%s = (((uint32)%s << 8) | ((uint32)%s >> 24));\n", "D22",
         FlagLines::kPlainZN),
    Body(OpCode::ror8, false, "\t%s = (((uint32)%s >> 8) | ((uint32)%s << 24));\n", "D22",
         FlagLines::kPlainZN),
    // Counting operations.
    Whole(OpCode::norm, false, EmitNorm),
    Whole(OpCode::normw, false, EmitNormw),
    Whole(OpCode::ffs, false, EmitFfs),
    Whole(OpCode::fls, false, EmitFls),
    // Bit-field extraction: a width of 32 is a 64-bit mask, so its shift stays below 64.
    Body(OpCode::xbfu, true,
         "\tshift = %s & 0x1F;\n"
         "\tmask = ((%s >> 5) & 0x1F) + 1;\n"
         "\t%s = (%s >> shift) & ((1ULL << mask) - 1);\n",
         "22D1", FlagLines::kEmitterZ),
    // Set on condition: the flags describe the sources as read before the result is written.
    Body(OpCode::seteq, true, "\t%s = ((%s) == (%s));\n", "D12", FlagLines::kCompare),
    Body(OpCode::setne, true, "\t%s = ((%s) != (%s));\n", "D12", FlagLines::kCompare),
    Body(OpCode::setlt, true, "\t%s = (((sint32)%s) < ((sint32)%s));\n", "D12", FlagLines::kCompare),
    Body(OpCode::setge, true, "\t%s = (((sint32)%s) >= ((sint32)%s));\n", "D12", FlagLines::kCompare),
    Body(OpCode::setlo, true, "\t%s = (((uint32)%s) < ((uint32)%s));\n", "D12", FlagLines::kCompare),
    Body(OpCode::seths, true, "\t%s = (((uint32)%s) >= ((uint32)%s));\n", "D12", FlagLines::kCompare),
    Body(OpCode::setle, true, "\t%s = (((sint32)%s) <= ((sint32)%s));\n", "D12", FlagLines::kCompare),
    Body(OpCode::setgt, true, "\t%s = (((sint32)%s) > ((sint32)%s));\n", "D12", FlagLines::kCompare),
};

// The rows by opcode; null for an opcode this group does not translate.
struct AluFormIndex {
    const AluForm* rows[256] = {};

    constexpr AluFormIndex() {
        for (const AluForm& form : kAluForms) {
            rows[form.opcode] = &form;
        }
    }
};

constexpr AluFormIndex kAluFormIndex;

void PutFlagLines(TranslationContext& ctx, FlagLines lines, const Operands& o) {
    switch (lines) {
    case FlagLines::kNone:
    case FlagLines::kCompare:
        break;
    case FlagLines::kEmitterZN:
        PutEmitterZN(ctx, o.d);
        break;
    case FlagLines::kPlainZN:
        PutPlainZN(ctx, o.d);
        break;
    case FlagLines::kPlainZNOfS2:
        PutPlainZN(ctx, o.s2);
        break;
    case FlagLines::kPlainZZeroN:
        ctx.code_buffer()->Add("\ts->Z = !(%s);\n", o.d);
        ctx.code_buffer()->Add("\ts->N = 0;\n");
        break;
    case FlagLines::kEmitterZ:
        Compiler::EmitSetZ(ctx, o.d);
        break;
    }
}

void EmitForm(TranslationContext& ctx, const AluForm& form, const Operands& o) {
    if (form.special != nullptr) {
        form.special(ctx, o);
        return;
    }
    const bool flags = ctx.inst()->set_flags != 0;
    if (flags && form.flagged != nullptr) {
        form.flagged(ctx, o);
        return;
    }
    if (flags && form.flags == FlagLines::kCompare) {
        PutCompare(ctx, "\t\tdata64 = (uint64)%s - %s;\n", o.s1, o.s2);
    }
    if (flags && form.before != nullptr) {
        Put(ctx, form.before, form.before_args, o);
    }
    Put(ctx, form.body, form.args, o);
    if (!flags) {
        return;
    }
    PutFlagLines(ctx, form.flags, o);
    if (form.after != nullptr) {
        Put(ctx, form.after, form.after_args, o);
    }
    // Only the first generation's rlc sets V, to whether the sign changed.
    if (form.opcode == OpCode::rlc && ctx.GetIsaOptions().IsFinch()) {
        ctx.code_buffer()->Add("\ts->V = (((%s >> 31) & 1) != t1);\n", o.d);
    }
}

Operands CurrentOperands(const TranslationContext& ctx) {
    return Operands{Compiler::GetRegisterSymbol(ctx.inst()->dst1_reg),
                    ctx.src1_sym != nullptr ? ctx.src1_sym : Compiler::GetZeroSymbol(),
                    ctx.src2_sym != nullptr ? ctx.src2_sym : Compiler::GetZeroSymbol()};
}

// The shared body of the two-operand flag-setting operations.
void EmitTwoOperandInst(TranslationContext& ctx, char op, bool set_flags, bool subtract) {
    const Dcode& d = *ctx.inst();
    const Operands o = CurrentOperands(ctx);
    util::CodeBuffer& b = *ctx.code_buffer();
    if (!set_flags) {
        b.Add("\t%s = %s %c %s;\n", o.d, o.s1, op, o.s2);
        return;
    }
    if (d.writes_c != 0) {
        b.Add("\tdata64 = (uint64)%s %c %s;\n", o.s1, op, o.s2);
    } else {
        b.Add("\t%s = %s %c %s;\n", o.d, o.s1, op, o.s2);
    }
    const char* result = d.writes_c != 0 ? "data64" : o.d;
    if (d.writes_z != 0) {
        Compiler::EmitSetZ(ctx, result);
    }
    if (d.writes_n != 0) {
        Compiler::EmitSetN(ctx, result);
    }
    if (d.writes_v != 0) {
        Compiler::EmitSetV(ctx, result, o.s1, o.s2, subtract);
    }
    if (d.writes_c != 0) {
        Compiler::EmitSetC(ctx, "data64");
        b.Add("\t%s = (uint32)data64;\n", o.d);
    }
}

} // namespace

void Compiler::EmitFlagCc(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const uint32_t cc = d.cc;
    if (cc == 0) {
        return;
    }
    util::CodeBuffer& b = *ctx.code_buffer();
    const bool tracked = ctx.commit_tracked;
    if (cc < kFirstExtensionCondition) {
        b.Add(tracked ? "\tif ((commit=(%s))) " : "\tif (%s) ", kConditionTexts[cc]);
        return;
    }
    const char* open = tracked ? "((commit=" : "";
    const char* close = tracked ? "))" : "";
    // The plug-in that defines the code evaluates it, as the core does.
    const isa::zorn::ExtensionLookupInterface& extensions = ctx.core().GetExtensionLookup();
    const isa::zorn::EiaCondition* condition = cc < kConditionCount && extensions.HasExtensionConditions()
                                                   ? extensions.GetExtensionCondition(cc)
                                                   : nullptr;
    if (condition != nullptr) {
        b.Add("\tif %s(cpuEiaCond(%s, (void*)0x%" PRIxPTR ", %u))%s ", open, "s->ctx",
              reinterpret_cast<uintptr_t>(condition), cc, close);
        return;
    }
    const uint32_t mask = cc < kConditionCount ? kMacModeMasks[(cc - kFirstExtensionCondition) / 2] : 0;
    if (mask == 0) {
        // A code that names no condition never holds: the instruction behaves as not executed.
        b.Add("\tif %s(0)%s ", open, close);
        return;
    }
    b.Add("\tif %s((s->auxs[%u] & (0x%08x)) %s 0)%s ", open, kAuxMacMode, mask,
          cc % 2 == 0 ? "!=" : "==", close);
}

bool Compiler::EmitIfConditionCodeSet(TranslationContext& ctx) {
    if (ctx.inst()->cc == 0) {
        return false;
    }
    ctx.conditional = true;
    EmitFlagCc(ctx);
    return true;
}

bool Compiler::EmitElseConditionCodeSet(TranslationContext& ctx) {
    if (ctx.inst()->cc == 0) {
        return false;
    }
    ctx.code_buffer()->Add("\telse\n");
    return true;
}

void Compiler::EmitSetConditionalResultOutcome(TranslationContext& ctx, uint32_t outcome) {
    ctx.conditional = true;
    if (ctx.commit_tracked) {
        ctx.code_buffer()->Add("\tcommit = %u;\n", outcome);
    }
}

void Compiler::EmitSetZ(TranslationContext& ctx, const char* e) {
    ctx.code_buffer()->Add("\ts->Z = (!(uint32)%s);\n", e);
}

void Compiler::EmitSetN(TranslationContext& ctx, const char* e) {
    ctx.code_buffer()->Add("\ts->N = ((sint32)%s<0);\n", e);
}

void Compiler::EmitSetV(TranslationContext& ctx, const char* r, const char* a, const char* b, bool subtract) {
    ctx.code_buffer()->Add(subtract ? "\ts->V = (((%s)^(%s))&((%s)^~(%s))&(1U<<31))!=0;\n"
                                    : "\ts->V = (((%s)^(%s))&((%s)^(%s))&(1U<<31))!=0;\n",
                           r, a, r, b);
}

void Compiler::EmitSetC(TranslationContext& ctx, const char* wide) {
    ctx.code_buffer()->Add("\ts->C = ((%s>>32)!=0);\n", wide);
}

void Compiler::EmitCommutativeInst(TranslationContext& ctx, char op, bool set_flags) {
    EmitTwoOperandInst(ctx, op, set_flags, false);
}

void Compiler::EmitNonCommutativeInst(TranslationContext& ctx, char op, bool set_flags) {
    EmitTwoOperandInst(ctx, op, set_flags, true);
}

bool Compiler::EmitAluInst(TranslationContext& ctx) {
    const AluForm* form = kAluFormIndex.rows[ctx.inst()->opcode];
    if (form == nullptr) {
        return false;
    }
    const Operands o = CurrentOperands(ctx);
    const bool wrapped = form->cond && EmitIfConditionCodeSet(ctx);
    if (wrapped) {
        ctx.code_buffer()->Add("\t{\n");
    }
    EmitForm(ctx, *form, o);
    if (wrapped) {
        ctx.code_buffer()->Add("\t}\n");
    }
    return true;
}

} // namespace kestro::translate
