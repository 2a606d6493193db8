// The 64-bit multiplies and the first-generation DSP option instructions: the dual 16-bit
// operations are written inline, the accumulator-based ones call the XMAC unit through the runtime
// so that its rounding and accumulator logic exist once.
#include <iterator>

#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "translate/Compiler.h"
#include "translate/TranslationContext.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

// The auxiliary registers of minidl and maxidl: the running extremes of the second and first
// source, the index counter and the two 16-bit indices of the extremes.
constexpr uint32_t kAuxExtremeSrc2 = 164;
constexpr uint32_t kAuxExtremeSrc1 = 165;
constexpr uint32_t kAuxIndexCounter = 166;
constexpr uint32_t kAuxExtremeIndices = 167;
// AUX_MACMODE and its sticky saturation bits of the upper and the lower half.
constexpr uint32_t kAuxMacMode = 65;
constexpr uint32_t kLimmRegister = 62;
constexpr uint32_t kStickyUpper = 0x200;
constexpr uint32_t kStickyLower = 0x10;
constexpr uint32_t kHalf = 0xffff;

// The flags word of the XMAC runtime calls: destination present, set flags.
uint32_t XmacFlags(const Dcode& d) {
    return ((d.dst_flags & Dcode::kDst1) != 0 ? 1u : 0u) | (d.set_flags != 0 ? 2u : 0u);
}

bool HasDestination(const Dcode& d) {
    return (d.dst_flags & Dcode::kDst1) != 0;
}

const char* Destination(const Dcode& d) {
    return Compiler::GetRegisterSymbol(d.dst1_reg);
}

bool OpenCondition(TranslationContext& ctx) {
    return Compiler::EmitOpenConditionalBlock(ctx);
}

void CloseCondition(TranslationContext& ctx, bool conditional) {
    Compiler::EmitCloseConditionalBlock(ctx, conditional);
}

void EmitMultiply64(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    const bool is_signed = d.opcode == OpCode::mul64 || d.opcode == OpCode::mul64_dsp;
    const bool three_views = d.opcode == OpCode::mul64 || d.opcode == OpCode::mulu64;
    const bool conditional = OpenCondition(ctx);
    if (is_signed) {
        b->Add("\tdata64 = ((sint64)((sint32)(%s))) * ((sint64)((sint32)(%s)));\n", ctx.src1_sym,
               ctx.src2_sym);
    } else {
        b->Add("\tdata64 = ((uint64)(%s)) * ((uint64)(%s));\n", ctx.src1_sym, ctx.src2_sym);
    }
    if (three_views && is_signed) {
        b->Add("\t%s = (uint32)data64;\n", Compiler::GetRegisterSymbol(57));
        b->Add("\t%s = (uint32)(data64>>16);\n", Compiler::GetRegisterSymbol(58));
        b->Add("\t%s = (uint32)(data64>>32);\n", Compiler::GetRegisterSymbol(59));
    } else if (three_views) {
        b->Add("\t%s = data64;\n", Compiler::GetRegisterSymbol(57));
        b->Add("\t%s = (data64>>16);\n", Compiler::GetRegisterSymbol(58));
        b->Add("\t%s = (data64>>32);\n", Compiler::GetRegisterSymbol(59));
    } else {
        b->Add("\t%s = data64;\n", Compiler::GetRegisterSymbol(58));
        b->Add("\t%s = (data64>>32);\n", Compiler::GetRegisterSymbol(59));
    }
    if (ctx.IsTracingEnabled()) {
        b->Add("\tcpuTraceMul64Inst(%s);\n", "s->ctx");
    }
    CloseCondition(ctx, conditional);
}

void EmitRunningExtreme(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    const char* op = d.opcode == OpCode::minidl ? "<=" : ">=";
    const bool conditional = OpenCondition(ctx);
    b->Add("\twdata0 = (sint32)(%s) %s (sint32)s->auxs[%d];\n", ctx.src1_sym, op, kAuxExtremeSrc1);
    b->Add("\twdata1 = (sint32)(%s) %s (sint32)s->auxs[%d];\n", ctx.src2_sym, op, kAuxExtremeSrc2);
    b->Add("\tif (wdata0) s->auxs[%d] = %s;\n", kAuxExtremeSrc1, ctx.src1_sym);
    b->Add("\tif (wdata1) s->auxs[%d] = %s;\n", kAuxExtremeSrc2, ctx.src2_sym);
    b->Add("\ts->auxs[%d] = (wdata0 ? s->auxs[%d] : (s->auxs[%d] >> 16)) << 16 | ((wdata1 ? s->auxs[%d] : "
           "s->auxs[%d]) & 0x%08x);\n",
           kAuxExtremeIndices, kAuxIndexCounter, kAuxExtremeIndices, kAuxIndexCounter, kAuxExtremeIndices,
           kHalf);
    if (HasDestination(d)) {
        b->Add("\t%s = s->auxs[%d];\n", Destination(d), kAuxExtremeSrc2);
    }
    if (d.set_flags != 0) {
        b->Add("\ts->Z = ((sint32)s->auxs[%d]) == 0;\n", kAuxExtremeSrc2);
        b->Add("\ts->N = ((sint32)s->auxs[%d]) >> 31 & 1;\n", kAuxExtremeSrc2);
    }
    // The counter advances once per executed instruction, so it stays inside the condition.
    b->Add("\t++s->auxs[%d];\n", kAuxIndexCounter);
    CloseCondition(ctx, conditional);
}

// asldw, asrdw, lsrdw: both halves shifted by the low four bits of the second source.
void EmitDualShift(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    const bool conditional = OpenCondition(ctx);
    b->Add("\tshift = %s & 0xf;\n", ctx.src2_sym);
    // The masks keep the bits that stay within their half. The constants are unsigned, so that
    // no negative value is shifted.
    if (d.opcode == OpCode::asldw) {
        b->Add("\tmask = (~0x%08xU << shift) | 0x%08x;\n", kHalf, kHalf);
    } else if (d.opcode == OpCode::lsrdw) {
        b->Add("\tmask  = ~0x%08x | (0x%08x >> shift);\n", kHalf, kHalf);
    }
    const bool set_flags = d.set_flags != 0;
    const char* target = set_flags ? "wdata1" : (HasDestination(d) ? Destination(d) : nullptr);
    if (target != nullptr) {
        switch (d.opcode) {
        case OpCode::asldw:
            // An immediate source is a signed constant in C: shifted as unsigned.
            b->Add("\t%s = ((uint32)(%s) << shift) & mask;\n", target, ctx.src1_sym);
            break;
        case OpCode::lsrdw:
            b->Add("\t%s = (%s >> shift) & mask;\n", target, ctx.src1_sym);
            break;
        default:
            b->Add("\t%s = (((sint32)(%s) >> shift) & ~0x%08x) | (uint16)((sint16)(%s) >> shift);\n", target,
                   ctx.src1_sym, kHalf, ctx.src1_sym);
            break;
        }
    }
    if (set_flags) {
        if (d.opcode == OpCode::asldw) {
            b->Add("\tmask = ~((uint32)(~0) >> shift);\n");
            b->Add("\tmask = mask | mask >> 16;\n");
        } else {
            b->Add("\tmask = ~((uint32)(~0) << shift);\n");
            b->Add("\tmask = mask << 16 | mask;\n");
        }
        b->Add("\ts->Z = wdata1 == 0;\n");
        b->Add("\ts->N = (wdata1 >> 16 | wdata1) >> 15 & 1;\n");
        b->Add("\ts->C = (%s & mask) != 0;\n", ctx.src1_sym);
        if (HasDestination(d)) {
            b->Add("\t%s = wdata1;\n", Destination(d));
        }
    }
    CloseCondition(ctx, conditional);
}

// The flag lines that the saturating dual operations share: V and the sticky bits of the halves.
void EmitSaturationFlags(util::CodeBuffer* b) {
    b->Add("\ts->V = (wdata0 || wdata1);\n");
    b->Add("\tif (wdata0) s->auxs[%d] |= 0x%08x;\n", kAuxMacMode, kStickyUpper);
    b->Add("\tif (wdata1) s->auxs[%d] |= 0x%08x;\n", kAuxMacMode, kStickyLower);
}

// aslsdw and asrsdw: a left shift is a negated right shift, both clamped to 15 places; a half that
// leaves its range saturates.
void EmitSaturatingDualShift(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    Compiler::EmitIfConditionCodeSet(ctx);
    b->Add("\t{\n");
    b->Add("\tsint32 dst, src = %s, shift = %s;\n", ctx.src1_sym, ctx.src2_sym);
    if (d.opcode == OpCode::asrsdw) {
        b->Add("\tshift = (shift < -15) ? -15 : ((shift > 15) ? 15 : shift);\n");
    } else {
        b->Add("\tshift = (shift < -15) ? 15 : ((shift > 15) ? -15 : -shift);\n");
    }
    b->Add("\twdata0 = wdata1 = 0;\n");
    // aslsdw by 0 is a left shift, so that a half of 0x8000 counts as saturated.
    b->Add(d.opcode == OpCode::asrsdw ? "\tif (shift >= 0) {\n" : "\tif (shift > 0) {\n");
    b->Add("\t\tdst = ((src >> shift) & ~0x%08x) | (uint16)((sint16)src >> shift);\n", kHalf);
    b->Add("\t} else {\n");
    b->Add("\t\tshift = -shift;\n");
    // Shifted as unsigned: a negative source must not be shifted as a signed value.
    b->Add("\t\tdst = (sint32)(((uint32)src << shift) & ((~0x%08xU << shift) | 0x%08x));\n", kHalf, kHalf);
    b->Add("\t\tmask = ~((uint32)(0x7fffffff) >> shift);\n");
    b->Add("\t\tif (src & 0x80000000) {\n");
    b->Add("\t\t\tif ((~src & mask) != 0) {\n");
    b->Add("\t\t\t\tdst = 0x80000000 | (dst & 0x%08x);\n", kHalf);
    b->Add("\t\t\t\twdata0 = 1;\n");
    b->Add("\t\t\t} else if ((dst & ~0x%08x) == 0x80000000) {\n", kHalf);
    b->Add("\t\t\t\twdata0 = 1;\n");
    b->Add("\t\t\t}\n");
    b->Add("\t\t} else {\n");
    b->Add("\t\t\tif ((src & mask) != 0) {\n");
    b->Add("\t\t\t\tdst = 0x%08x | (dst & 0x%08x);\n", 0x7fff0000u, kHalf);
    b->Add("\t\t\t\twdata0 = 1;\n");
    b->Add("\t\t\t}\n");
    b->Add("\t\t}\n");
    b->Add("\t\tmask >>= 16;\n");
    b->Add("\t\tif (src & 0x8000) {\n");
    b->Add("\t\t\tif ((~src & mask) != 0) {\n");
    b->Add("\t\t\t\tdst = (dst & ~0x%08x) | 0x8000;\n", kHalf);
    b->Add("\t\t\t\twdata1 = 1;\n");
    b->Add("\t\t\t} else if ((dst & 0x%08x) == 0x8000) {\n", kHalf);
    b->Add("\t\t\t\twdata1 = 1;\n");
    b->Add("\t\t\t}\n");
    b->Add("\t\t} else {\n");
    b->Add("\t\t\tif ((src & mask) != 0) {\n");
    b->Add("\t\t\t\tdst = (dst & ~0x%08x) | 0x%08x;\n", kHalf, 0x7fffu);
    b->Add("\t\t\t\twdata1 = 1;\n");
    b->Add("\t\t\t}\n");
    b->Add("\t\t}\n");
    b->Add("\t}\n");
    if (HasDestination(d)) {
        b->Add("\t%s = dst;\n", Destination(d));
    }
    if (d.set_flags != 0) {
        b->Add("\ts->Z = dst == 0;\n");
        b->Add("\ts->N = (dst >> 16 | dst) >> 15 & 1;\n");
        EmitSaturationFlags(b);
    }
    b->Add("\t}\n");
}

// One half of maxabss: the operand of larger magnitude (src2 on a tie) into `dst`, its upper half
// taken, then its absolute value, saturated for the most negative half.
void EmitMaxAbsHalf(util::CodeBuffer* b, const char* dst, const char* saturated) {
    b->Add("\tif (src1 < 0) {\n");
    b->Add("\t\t%s = (src2 < 0) ? ((src1 <  src2) ? src1 : src2) : ((src1 < -src2) ? src1 : src2);\n", dst);
    b->Add("\t} else {\n");
    b->Add("\t\t%s = (src2 < 0) ? ((-src1 <  src2) ? src1 : src2) : ((-src1 < -src2) ? src1 : src2);\n", dst);
    b->Add("\t}\n");
    b->Add("\t%s >>= 16;\n", dst);
    b->Add("\tif (%s < 0) {\n", dst);
    b->Add("\t\tif (%s == 0x%08x) {\n", dst, 0xffff8000u);
    b->Add("\t\t\t%s = 0x%08x;\n", dst, 0x7fffu);
    b->Add("\t\t\t%s = 1;\n", saturated);
    b->Add("\t\t} else {\n");
    b->Add("\t\t\t%s = -%s;\n", dst, dst);
    b->Add("\t\t}\n");
    b->Add("\t}\n");
}

void EmitMaxAbs(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    Compiler::EmitIfConditionCodeSet(ctx);
    b->Add("\t{\n");
    b->Add("\tsint32 dst1, dst2, src1 = %s, src2 = %s;\n", ctx.src1_sym, ctx.src2_sym);
    b->Add("\twdata0 = wdata1 = 0;\n");
    EmitMaxAbsHalf(b, "dst1", "wdata0");
    // The lower halves moved up, as unsigned: a signed shift could overflow.
    b->Add("\tsrc1 = (sint32)((uint32)src1 << 16);\n");
    b->Add("\tsrc2 = (sint32)((uint32)src2 << 16);\n");
    EmitMaxAbsHalf(b, "dst2", "wdata1");
    if (HasDestination(d)) {
        b->Add("\t%s = dst1 << 16 | dst2;\n", Destination(d));
    }
    if (d.set_flags != 0) {
        b->Add("\ts->Z = (dst1 | dst2) == 0;\n");
        EmitSaturationFlags(b);
    }
    b->Add("\t}\n");
}

// How an XMAC instruction reaches the unit through the runtime.
enum class XmacForm : uint8_t {
    kSingleSource, // (ctx, &D, S2, F1): vbfdw, fbfdw
    kPartnered,    // (ctx, opcode, &D, &D2, b, c, F1): dmulpf, dmacpf read their registers
    kWithOpcode,   // (ctx, opcode, &D, S1, S2, F1)
    kCrc,          // (ctx, &D, S1, S2, F1)
};

enum class XmacTrace : uint8_t { kNone, kVbfdw, kDmulpf, kMul24, kMuld, kMull };

struct XmacRow {
    const char* function;
    XmacForm form;
    bool conditional;
    XmacTrace trace;
};

// One row per opcode from vbfdw to mulhflw.
// clang-format off
constexpr XmacRow kXmacRows[] = {
    {"cpuDSP_VBFDW",   XmacForm::kSingleSource, false, XmacTrace::kVbfdw},  // vbfdw
    {"cpuDSP_FBFDW",   XmacForm::kSingleSource, false, XmacTrace::kNone},   // fbfdw
    {"cpuDSP_MULPF",   XmacForm::kPartnered,    true,  XmacTrace::kDmulpf}, // dmulpf
    {"cpuDSP_MULPF",   XmacForm::kPartnered,    true,  XmacTrace::kDmulpf}, // dmacpf
    {"cpuDSP_MUL24_S", XmacForm::kWithOpcode,   true,  XmacTrace::kMul24},  // mult
    {"cpuDSP_MUL24_U", XmacForm::kWithOpcode,   true,  XmacTrace::kMul24},  // mulut
    {"cpuDSP_MUL24_S", XmacForm::kWithOpcode,   true,  XmacTrace::kMul24},  // mulrt
    {"cpuDSP_MUL24_S", XmacForm::kWithOpcode,   true,  XmacTrace::kMul24},  // mact
    {"cpuDSP_MUL24_U", XmacForm::kWithOpcode,   true,  XmacTrace::kMul24},  // macut
    {"cpuDSP_MUL24_S", XmacForm::kWithOpcode,   true,  XmacTrace::kMul24},  // macrt
    {"cpuDSP_MUL24_S", XmacForm::kWithOpcode,   true,  XmacTrace::kMul24},  // msubt
    {"cpuDSP_MULD_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // muldw
    {"cpuDSP_MULD_U",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // muludw
    {"cpuDSP_MULD_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // mulrdw
    {"cpuDSP_MULD_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // macdw
    {"cpuDSP_MULD_U",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // macudw
    {"cpuDSP_MULD_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // macrdw
    {"cpuDSP_MULD_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // msubdw
    {"cpuDSP_MULD_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMuld},   // cmacrdw
    {"cpuDSP_CRC",     XmacForm::kCrc,          true,  XmacTrace::kNone},   // crc
    {"cpuDSP_MULL_U",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // mululw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // mullw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // mulflw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // maclw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // macflw
    {"cpuDSP_MULL_U",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // machulw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // machlw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // machflw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // mulhlw
    {"cpuDSP_MULL_S",  XmacForm::kWithOpcode,   true,  XmacTrace::kMull},   // mulhflw
};
// clang-format on
static_assert(std::size(kXmacRows) == OpCode::mulhflw - OpCode::vbfdw + 1, "one row per XMAC opcode");

// dmulpf and dmacpf: the unit reads both operands, and the partner of the first, from the
// register file by number. An immediate operand has no register of its own: it is lent the
// long-immediate register 62, whose partner is itself (as the interpreter takes a long
// immediate's partner to be the immediate), or 61 for the second when the first holds 62; both
// hold no architectural value and get their old values back after the call.
void EmitPartneredCall(TranslationContext& ctx, const char* function, uint32_t flags) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    const bool b_register = (d.src_flags & Dcode::kSrc1) != 0;
    const bool c_register = (d.src_flags & Dcode::kSrc2) != 0;
    uint32_t b_number = d.src1_reg;
    uint32_t c_number = d.src2_reg;
    if (!b_register || !c_register) {
        b->Add("\t{\n\tconst uint32 r61 = s->R[61], r62 = s->R[62];\n");
        if (!b_register) {
            b->Add("\ts->R[62] = %s;\n", ctx.src1_sym);
            b_number = kLimmRegister;
        }
        if (!c_register) {
            c_number = b_register ? kLimmRegister : kLimmRegister - 1;
            b->Add("\ts->R[%u] = %s;\n", c_number, ctx.src2_sym);
        }
    }
    // A first destination without a partner has no second one: the unit writes none, as it does
    // for the interpreter (&*p is p in C, so the null pointer is never read).
    const char* second =
        (d.dst_flags & Dcode::kDst2) != 0 ? Compiler::GetRegisterSymbol(d.dst2_reg) : "*(uint32*)0";
    b->Add("\t%s(%s,%d,&(%s),&(%s),%d,%d,0x%08x);\n", function, "s->ctx", d.opcode, Destination(d), second,
           b_number, c_number, flags);
    if (!b_register || !c_register) {
        b->Add("\ts->R[61] = r61; s->R[62] = r62;\n\t}\n");
    }
}

bool EmitXmacInst(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const XmacRow& row = kXmacRows[d.opcode - OpCode::vbfdw];
    util::CodeBuffer* b = ctx.code_buffer();
    const bool conditional = row.conditional && OpenCondition(ctx);
    const uint32_t flags = XmacFlags(d);
    switch (row.form) {
    case XmacForm::kSingleSource:
        b->Add("\t%s(%s,&(%s),%s,0x%08x);\n", row.function, "s->ctx", Destination(d), ctx.src2_sym, flags);
        break;
    case XmacForm::kPartnered:
        EmitPartneredCall(ctx, row.function, flags);
        break;
    case XmacForm::kWithOpcode:
        b->Add("\t%s(%s,%d,&(%s),%s,%s,0x%08x);\n", row.function, "s->ctx", d.opcode, Destination(d),
               ctx.src1_sym, ctx.src2_sym, flags);
        break;
    case XmacForm::kCrc:
        b->Add("\t%s(%s,&(%s),%s,%s,0x%08x);\n", row.function, "s->ctx", Destination(d), ctx.src1_sym,
               ctx.src2_sym, flags);
        break;
    }
    if (ctx.IsTracingEnabled()) {
        switch (row.trace) {
        case XmacTrace::kNone:
            break;
        case XmacTrace::kVbfdw:
            b->Add("\tcpuDSP_TraceVbfdw(%s,%d);\n", "s->ctx", d.src2_reg);
            break;
        case XmacTrace::kDmulpf:
            b->Add("\tcpuDSP_TraceDmulpf(%s,%d,%d);\n", "s->ctx", d.src1_reg, d.src2_reg);
            break;
        case XmacTrace::kMul24:
            b->Add("\tcpuDSP_TraceMul24(%s);\n", "s->ctx");
            break;
        case XmacTrace::kMuld:
            b->Add("\tcpuDSP_TraceMuld(%s);\n", "s->ctx");
            break;
        case XmacTrace::kMull:
            b->Add("\tcpuDSP_TraceMull(%s);\n", "s->ctx");
            break;
        }
    }
    CloseCondition(ctx, conditional);
    return true;
}

} // namespace

bool Compiler::EmitOpenConditionalBlock(TranslationContext& ctx) {
    const bool conditional = EmitIfConditionCodeSet(ctx);
    if (conditional) {
        ctx.code_buffer()->Add("\t{\n");
    }
    return conditional;
}

void Compiler::EmitCloseConditionalBlock(TranslationContext& ctx, bool opened) {
    if (opened) {
        ctx.code_buffer()->Add("\t}\n");
    }
}

bool Compiler::EmitMultiplyDspInst(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    switch (d.opcode) {
    case OpCode::mul64:
    case OpCode::mulu64:
    case OpCode::mul64_dsp:
    case OpCode::mulu64_dsp:
        EmitMultiply64(ctx);
        return true;
    case OpCode::minidl:
    case OpCode::maxidl:
        EmitRunningExtreme(ctx);
        return true;
    case OpCode::asldw:
    case OpCode::asrdw:
    case OpCode::lsrdw:
        EmitDualShift(ctx);
        return true;
    case OpCode::aslsdw:
    case OpCode::asrsdw:
        EmitSaturatingDualShift(ctx);
        return true;
    case OpCode::maxabss:
        EmitMaxAbs(ctx);
        return true;
    default:
        if (d.opcode >= OpCode::vbfdw && d.opcode <= OpCode::mulhflw) {
            return EmitXmacInst(ctx);
        }
        return false;
    }
}

} // namespace kestro::translate
