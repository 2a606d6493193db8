// The instructions that extension units execute: plug-in (EIA) instructions with their
// permission check and operand record, the built-in FPX and UIX group, the FPU group and the DSP
// extension instructions. Each becomes a runtime call into the same unit as the interpreter's,
// except the multiplies and divides of the multiply option, which are written inline.
#include <array>
#include <cinttypes>
#include <cstdio>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/exc/Exception.h"
#include "translate/Compiler.h"
#include "translate/TranslationContext.h"
#include "util/Assertion.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using ExtDspOp = OpCode::ExtDspOp;

constexpr uint32_t kAuxXpu = 1040;
constexpr uint8_t kRegLimm = 62;
// Dsp::DspExtensions of the owners whose multiplies are written inline.
constexpr int kMpyOptionExtension = 1;
constexpr int kZornV2DspExtensionV2 = 3;

const char* Register(uint32_t reg) {
    return Compiler::GetRegisterSymbol(reg);
}

bool HasDst1(const Dcode& d) {
    return (d.dst_flags & Dcode::kDst1) != 0;
}

bool HasDst2(const Dcode& d) {
    return (d.dst_flags & Dcode::kDst2) != 0;
}

bool HasLimm(const Dcode& d) {
    return (d.imm_flags & Dcode::kImmLimm) != 0;
}

// Where a unit's 32-bit result goes: the destination register, or a block local when the
// instruction has none, so that a unit that always writes its result clobbers no register.
const char* ResultTarget(const Dcode& d) {
    // When there is no destination, the emitted text still stores and reads back the result
    // through wdata1, so flag code can test the returned name either way. Like wdata0 and data64,
    // wdata1 is not declared by the code emitted here, so the surrounding generated function has
    // to declare it.
    return HasDst1(d) ? Register(d.dst1_reg) : "wdata1";
}

// A host address as the generated text writes it; a null one as 0, which "%#p" would not print.
struct PointerText {
    explicit PointerText(const void* p) {
        if (p == nullptr) {
            snprintf(text, sizeof(text), "0");
        } else {
            snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
        }
    }
    // Large enough for a 64-bit address: two characters of prefix, sixteen hex digits and the
    // terminator make 19.
    char text[32];
};

// The 64-bit value of a source register pair (an immediate stands in both halves).
struct PairText {
    PairText(const char* high, const char* low) {
        snprintf(text, sizeof(text), "((((uint64)%s) << 32) | %s)", high, low);
    }
    // The fixed characters of the expression take 23 bytes and the terminator one, which leaves
    // 104 for the two operand texts together. Anything longer is cut off by snprintf without an
    // error and would leave broken C in the generated code.
    char text[128];
};

// The text lives inside the returned object, so a caller may use .text only within the same full
// expression, as the Add calls below do. Keeping the pointer past that statement would leave it
// dangling.
PairText FirstSourcePair(const TranslationContext& ctx) {
    return PairText(ctx.GetSrc1PairHighSym(*ctx.inst()), ctx.GetSrc1PairLowSym(*ctx.inst()));
}

PairText SecondSourcePair(const TranslationContext& ctx) {
    return PairText(ctx.GetSrc2PairHighSym(*ctx.inst()), ctx.GetSrc2PairLowSym(*ctx.inst()));
}

// The result says whether a block was opened. It has to be handed unchanged to CloseCondition
// after the body, or the braces of the generated function no longer match.
bool OpenCondition(TranslationContext& ctx) {
    return Compiler::EmitOpenConditionalBlock(ctx);
}

void CloseCondition(TranslationContext& ctx, bool conditional) {
    Compiler::EmitCloseConditionalBlock(ctx, conditional);
}

// The failure branch of a call that may have entered an exception: the runtime has moved the PC
// to the vector, the earlier instructions of the block are counted and the function returns.
void EmitExceptionExit(TranslationContext& ctx, bool eia) {
    util::CodeBuffer* b = ctx.code_buffer();
    if (ctx.IsTracingEnabled()) {
        b->Add("\t\tcpuTraceException(%s);\n", "s->ctx");
        if (eia) {
            b->Add("\t\tcpuTraceCommit(%s,0);\n", "s->ctx");
        }
    }
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
}

// ---- EIA instructions.

bool EmitEiaInst(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const isa::zorn::EiaInstruction* record = ctx.core().GetExtensionLookup().GetEiaInstruction(d.sub_op);
    if (record == nullptr) {
        return false;
    }
    util::CodeBuffer* b = ctx.code_buffer();
    // The interpreter tests the condition of an EIA instruction; so does its translation.
    const bool conditional = OpenCondition(ctx);
    b->Add("\t%s = 0x%08x;\n", "s->pc", ctx.current_pc);
    // The address becomes a literal in the generated text, so that text is valid only in this
    // process and only while the record stays at the same place.
    const PointerText address(record);
    bool wide_call = false;
    // Without 64-bit support the operands are encoded with width 0 and the narrow call is used,
    // whatever operand_width and force_wide say. With it, a width of 2 or more selects both
    // register pairs and the wide call, while force_wide with a smaller width selects the wide
    // call but leaves single-register operands.
    if (!record->supports_64bit_operands) {
        Compiler::EmitEncodeEIAOperands(ctx, 0);
    } else {
        Compiler::EmitEncodeEIAOperands(ctx, record->operand_width);
        wide_call = record->force_wide || record->operand_width >= 2;
    }
    if (wide_call) {
        b->Add("\tif (!cpuEiaInstruction64(%s, (void*)%s)) {\n", "s->ctx", address.text);
    } else {
        b->Add("\tif (!cpuEiaInstruction(%s, (void*)%s)) {\n", "s->ctx", address.text);
    }
    EmitExceptionExit(ctx, true);
    CloseCondition(ctx, conditional);
    return true;
}

// ---- The built-in extension group: FPX and UIX.

constexpr uint32_t kLastSpfp = 2;
// Each constant is the last sub-opcode of its range, and the ranges are tested in ascending order:
// 0 to 2 go to SPFP, 3 to 18 to DPFP, 19 and 20 to DEXCL, and 21 to 31 to UIX. Changing one bound
// therefore moves the start of the next range too.
constexpr uint32_t kLastDpfp = 18;
constexpr uint32_t kLastDexcl = 20;
constexpr uint32_t kLastUix = 31;

bool EmitBuiltInExtensionInst(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const uint32_t op = d.sub_op & 0xFF;
    if (op > kLastUix) {
        // rtsc reads the core's counters: the interpreter runs it.
        return false;
    }
    util::CodeBuffer* b = ctx.code_buffer();
    const bool conditional = OpenCondition(ctx);
    // All four runtime calls take the address of the result, so something addressable is needed
    // even if the instruction has no destination.
    const char* dst = ResultTarget(d);
    const int set_flags = d.set_flags != 0 ? 1 : 0;
    if (op <= kLastSpfp) {
        b->Add("\tcpuFPX_SPFP(%s,%d,&(%s),%s,%s,%d);\n", "s->ctx", op, dst, ctx.src1_sym, ctx.src2_sym,
               set_flags);
    } else if (op <= kLastDpfp) {
        b->Add("\tcpuFPX_DPFP(%s,%d,&(%s),%s,%s,%d);\n", "s->ctx", op, dst, ctx.src1_sym, ctx.src2_sym,
               set_flags);
    } else if (op <= kLastDexcl) {
        b->Add("\tcpuFPX_DEXCL(%s,%d,&(%s),%s,%s);\n", "s->ctx", op, dst, ctx.src1_sym, ctx.src2_sym);
    } else {
        // UIX operations are called by slot and not by sub-opcode. The slot is looked up while
        // translating and written as a constant, so a later change of the slot assignment would
        // not reach code that is already generated.
        b->Add("\tcpuEXEC_UIX(%s,%d,&(%s),%s,%s);\n", "s->ctx", ctx.core().GetUixSlot(op), dst, ctx.src1_sym,
               ctx.src2_sym);
    }
    // Only sub-opcodes 3 to 20, the DPFP and DEXCL ranges, get this extra trace call. It stays
    // inside the conditional block, so an instruction whose condition fails does not emit the
    // trace.
    if (ctx.IsTracingEnabled() && op > kLastSpfp && op <= kLastDexcl) {
        b->Add("\tcpuFPX_TraceInst(%s,%d);\n", "s->ctx", op);
    }
    CloseCondition(ctx, conditional);
    return true;
}

// ---- The FPU group.

// The operands of an FPU call after the context and the PC.
enum class FpuOperands : uint8_t {
    kWords,       // S1, S2
    kPairs,       // pair b, pair c
    kPairAndWord, // pair b, S2
    kSecondWord,  // S2
    kSecondPair,  // pair c
};
enum class FpuResult : uint8_t { kSingle, kDouble, kFlags };

// One row describes a whole call. The result kind is used twice: it picks the pointer argument
// placed before the operands, and after the call it decides whether a register, a register pair or
// nothing is written. The table is indexed by sub-opcode, so rows must keep their position.
struct FpuRow {
    const char* function;
    FpuOperands operands;
    FpuResult result;
};

// clang-format off
constexpr FpuRow kFpuRows[] = {
    {"cpuFPU_FSMUL",     FpuOperands::kWords,       FpuResult::kSingle}, // 0
    {"cpuFPU_FSADD",     FpuOperands::kWords,       FpuResult::kSingle}, // 1
    {"cpuFPU_FSSUB",     FpuOperands::kWords,       FpuResult::kSingle}, // 2
    {"cpuFPU_FSCMP",     FpuOperands::kWords,       FpuResult::kFlags},  // 3
    {"cpuFPU_FSCMPF",    FpuOperands::kWords,       FpuResult::kFlags},  // 4
    {"cpuFPU_FSMADD",    FpuOperands::kWords,       FpuResult::kSingle}, // 5
    {"cpuFPU_FSMSUB",    FpuOperands::kWords,       FpuResult::kSingle}, // 6
    {"cpuFPU_FSDIV",     FpuOperands::kWords,       FpuResult::kSingle}, // 7
    {"cpuFPU_FCVT32",    FpuOperands::kWords,       FpuResult::kSingle}, // 8
    {"cpuFPU_FCVT32_64", FpuOperands::kWords,       FpuResult::kDouble}, // 9
    {"cpuFPU_FDMUL",     FpuOperands::kPairs,       FpuResult::kDouble}, // 10
    {"cpuFPU_FDADD",     FpuOperands::kPairs,       FpuResult::kDouble}, // 11
    {"cpuFPU_FDSUB",     FpuOperands::kPairs,       FpuResult::kDouble}, // 12
    {"cpuFPU_FDCMP",     FpuOperands::kPairs,       FpuResult::kFlags},  // 13
    {"cpuFPU_FDCMPF",    FpuOperands::kPairs,       FpuResult::kFlags},  // 14
    {"cpuFPU_FDMADD",    FpuOperands::kPairs,       FpuResult::kDouble}, // 15
    {"cpuFPU_FDMSUB",    FpuOperands::kPairs,       FpuResult::kDouble}, // 16
    {"cpuFPU_FDDIV",     FpuOperands::kPairs,       FpuResult::kDouble}, // 17
    {"cpuFPU_FCVT64",    FpuOperands::kPairAndWord, FpuResult::kDouble}, // 18
    {"cpuFPU_FCVT64_32", FpuOperands::kPairAndWord, FpuResult::kSingle}, // 19
    {"cpuFPU_FSSQRT",    FpuOperands::kSecondWord,  FpuResult::kSingle}, // 20
    {"cpuFPU_FDSQRT",    FpuOperands::kSecondPair,  FpuResult::kDouble}, // 21
};
// clang-format on

bool EmitFpuInst(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const uint32_t op = d.sub_op & 0xFF;
    if (op >= std::size(kFpuRows)) {
        return false;
    }
    const FpuRow& row = kFpuRows[op];
    util::CodeBuffer* b = ctx.code_buffer();
    const bool conditional = OpenCondition(ctx);
    // The comma belongs to the result text because a compare has no result argument at all. With
    // an empty string the operands follow the PC directly, and a comma in the shared format would
    // leave an empty argument.
    const char* result = row.result == FpuResult::kSingle   ? "&wdata0, "
                         : row.result == FpuResult::kDouble ? "&data64, "
                                                            : "";
    // The call is emitted in two parts: this one ends after the result argument, and the switch
    // adds the operands, the closing parentheses and the brace of the failure branch. Every
    // operand kind must add all of these, since EmitExceptionExit relies on the open brace.
    b->Add("if (!%s(%s, 0x%08x, %s", row.function, "s->ctx", ctx.current_pc, result);
    switch (row.operands) {
    case FpuOperands::kWords:
        b->Add("%s, %s)) {\n", ctx.src1_sym, ctx.src2_sym);
        break;
    case FpuOperands::kPairs:
        b->Add("%s, %s)) {\n", FirstSourcePair(ctx).text, SecondSourcePair(ctx).text);
        break;
    case FpuOperands::kPairAndWord:
        b->Add("%s, %s)) {\n", FirstSourcePair(ctx).text, ctx.src2_sym);
        break;
    case FpuOperands::kSecondWord:
        b->Add("%s)) {\n", ctx.src2_sym);
        break;
    case FpuOperands::kSecondPair:
        b->Add("%s)) {\n", SecondSourcePair(ctx).text);
        break;
    }
    EmitExceptionExit(ctx, false);
    // Only a completed operation writes its result; a trap has already left the function.
    if (HasDst1(d) && row.result == FpuResult::kSingle) {
        b->Add("\t%s = wdata0;\n", Register(d.dst1_reg));
    } else if (HasDst1(d) && row.result == FpuResult::kDouble) {
        Compiler::EmitRegisterPairAssignment(ctx, d.dst1_reg, "data64");
    }
    CloseCondition(ctx, conditional);
    return true;
}

// ---- DSP extension instructions.

// How an operation without an inline emitter calls the DSP dispatch through the runtime.
enum class DspCall : uint8_t {
    kNone,            // no translation
    kOneSource,       // cpuDSP(ctx, op, 0, S2, &D, F2)
    kAccumulatorOnly, // cpuDSP(ctx, op, 0, S2, 0, F2)
    kTwoSources,      // cpuDSP(ctx, op, S1, S2, &D, F2)
    kDivision,        // cpuDSP(ctx, op, S1, S2, &D2, F3), then the exception test
    kWideResult,      // cpuDSP_64__32_32(ctx, op, S1, S2, a, F2)
    kWideSources,     // cpuDSP_64__64_64(ctx, op, pair b, pair c, a, F2)
    kWideFirstSource, // cpuDSP_64__64_32(ctx, op, pair b, S2, a, F2)
    kSetAccumulator,  // cpuDSP(ctx, op, S1, S2, 0, F2)
    kFloatDivision,   // cpuDSP(ctx, op, S1, S2, &D, F2), then the exception test
};

// Later calls of set overwrite earlier ones, so the order matters: the first line marks 0 to 164
// as two-source operations and the following lines correct the exceptions. Operation 5 ends as
// kOneSource and 164 as kFloatDivision. Since the table is built at compile time, an index beyond
// kNumExtDspOps fails the build instead of writing past the array.
constexpr auto kDspCalls = [] {
    std::array<DspCall, OpCode::kNumExtDspOps> t{};
    auto set = [&t](uint32_t first, uint32_t last, DspCall call) {
        for (uint32_t op = first; op <= last; ++op) {
            t[op] = call;
        }
    };
    set(0, 164, DspCall::kTwoSources);
    set(0, 5, DspCall::kOneSource);
    set(19, 22, DspCall::kDivision);
    set(33, 40, DspCall::kWideResult);
    set(41, 42, DspCall::kWideSources);
    set(43, 44, DspCall::kWideFirstSource);
    set(45, 46, DspCall::kWideSources);
    set(47, 48, DspCall::kWideFirstSource);
    set(49, 56, DspCall::kWideSources);
    set(66, 71, DspCall::kOneSource);
    set(72, 72, DspCall::kWideResult);
    set(93, 97, DspCall::kOneSource);
    set(104, 106, DspCall::kWideResult);
    set(131, 131, DspCall::kOneSource);
    set(132, 132, DspCall::kSetAccumulator);
    set(133, 134, DspCall::kOneSource);
    set(135, 139, DspCall::kAccumulatorOnly);
    set(143, 148, DspCall::kOneSource);
    set(161, 163, DspCall::kOneSource);
    set(164, 164, DspCall::kFloatDivision);
    set(165, OpCode::kNumExtDspOps - 1, DspCall::kNone);
    return t;
}();

// Bit 0 set flags, bit 1 the destination (the second one for the division group) is written.
uint32_t DspFlags(const Dcode& d, bool second_destination) {
    const bool written = second_destination ? HasDst2(d) : HasDst1(d);
    return (d.set_flags != 0 ? 1u : 0u) | (written ? 2u : 0u);
}

void EmitDspCall(TranslationContext& ctx, uint32_t op, DspCall call) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    const char* s1 = ctx.src1_sym;
    const char* s2 = ctx.src2_sym;
    const uint32_t f2 = DspFlags(d, false);
    switch (call) {
    case DspCall::kNone:
        break;
    case DspCall::kOneSource:
        b->Add("\tcpuDSP(%s,%d,0,%s,&(%s),%d);\n", "s->ctx", op, s2, ResultTarget(d), f2);
        break;
    case DspCall::kAccumulatorOnly:
        b->Add("\tcpuDSP(%s,%d,0,%s,0,%d);\n", "s->ctx", op, s2, f2);
        break;
    case DspCall::kTwoSources:
        b->Add("\tcpuDSP(%s,%d,%s,%s,&(%s),%d);\n", "s->ctx", op, s1, s2, ResultTarget(d), f2);
        break;
    case DspCall::kDivision:
        // This call takes no PC argument, so the PC is stored in the state first; an exception
        // entered inside cpuDSP would otherwise find whatever value was there before. The emitted
        // code does not test a return value but s->raise_exception, and the brace of that test is
        // closed by the exit sequence.
        b->Add("\t%s = 0x%08x;\n", "s->pc", ctx.current_pc);
        b->Add("\tcpuDSP(%s,%d,%s,%s,&(%s),%d);\n", "s->ctx", op, s1, s2,
               HasDst2(d) ? Register(d.dst2_reg) : "wdata1", DspFlags(d, true));
        b->Add("if (s->raise_exception) {\n");
        EmitExceptionExit(ctx, false);
        break;
    case DspCall::kWideResult:
        // The 64-bit forms take the number of the destination register instead of an address,
        // because the result can span a pair. Whether that number means anything is told by bit 1
        // of the flags, so the two arguments have to come from the same destination.
        b->Add("\tcpuDSP_64__32_32(%s,%d,%s,%s,%d,%d);\n", "s->ctx", op, s1, s2, d.dst1_reg, f2);
        break;
    case DspCall::kWideSources:
        b->Add("\tcpuDSP_64__64_64(%s,%d,%s,%s,%d,%d);\n", "s->ctx", op, FirstSourcePair(ctx).text,
               SecondSourcePair(ctx).text, d.dst1_reg, f2);
        break;
    case DspCall::kWideFirstSource:
        b->Add("\tcpuDSP_64__64_32(%s,%d,%s,%s,%d,%d);\n", "s->ctx", op, FirstSourcePair(ctx).text, s2,
               d.dst1_reg, f2);
        break;
    case DspCall::kSetAccumulator:
        b->Add("\tcpuDSP(%s,%d,%s,%s,0,%d);\n", "s->ctx", op, s1, s2, f2);
        break;
    case DspCall::kFloatDivision:
        b->Add("\t%s = 0x%08x;\n", "s->pc", ctx.current_pc);
        b->Add("\tcpuDSP(%s,%d,%s,%s,&(%s),%d);\n", "s->ctx", op, s1, s2, ResultTarget(d), f2);
        b->Add("if (s->raise_exception) {\n");
        EmitExceptionExit(ctx, false);
        break;
    }
}

bool EmitDspExtensionInst(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const uint32_t op = d.sub_op & 0xFF;
    // The bound is checked before the table is read, as the masked sub-opcode can be as high as
    // 255. Returning here, before anything is emitted, leaves the buffer untouched for the caller.
    if (op >= OpCode::kNumExtDspOps || kDspCalls[op] == DspCall::kNone) {
        return false;
    }
    const DspCall call = kDspCalls[op];
    // One-source and accumulator-only operations carry no condition.
    const bool tested = call != DspCall::kOneSource && call != DspCall::kAccumulatorOnly;
    // The short circuit matters: for operations without a condition OpenCondition must not run at
    // all, since it would emit the opening of a block that CloseCondition, given false, is not
    // told about.
    const bool conditional = tested && OpenCondition(ctx);
    // The inline emitter is tried first and depends on which extension owns the operation in this
    // core. If it declines it has emitted nothing, so the runtime call can follow in the same
    // conditional block.
    if (!Compiler::EmitDspInst(ctx, static_cast<ExtDspOp>(op))) {
        EmitDspCall(ctx, op, call);
    }
    CloseCondition(ctx, conditional);
    return true;
}

// ---- Inline multiply-option operations.

void EmitMultiplyFlags(util::CodeBuffer* b, const char* v, const char* n, const char* dst) {
    b->Add("\ts->V = %s;\n", v);
    b->Add("\ts->N = %s;\n", n);
    b->Add("\ts->Z = !(%s);\n", dst);
}

// div, divu, rem, remu: the result goes to the second destination. A zero divisor raises the
// divide-by-zero exception when it is enabled; it and the signed overflow are otherwise
// reported in V.
void EmitDivision(TranslationContext& ctx, ExtDspOp op) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    const bool is_signed = op == ExtDspOp::div || op == ExtDspOp::rem;
    const bool remainder = op == ExtDspOp::rem || op == ExtDspOp::remu;
    const char* s1 = ctx.src1_sym;
    const char* s2 = ctx.src2_sym;
    const bool set_flags = d.set_flags != 0;
    b->Add("\t{\n");
    if (is_signed) {
        // Besides zero, this guards the one signed quotient that does not fit: 0x80000000 divided
        // by -1 would be 2147483648. In C both the division and the remainder of that pair are
        // undefined, and on common hosts they trap, so the emitted code must not reach the
        // operator with these values.
        b->Add("\tif ((sint32)(%s) && (((sint32)(%s) != -1) || ((sint32)(%s)) != 0x80000000)) {\n", s2, s2,
               s1);
        b->Add(remainder ? "\t\twdata0 = (sint32)(%s) %% (sint32)(%s);\n"
                         : "\t\twdata0 = (sint32)(%s)/(sint32)(%s);\n",
               s1, s2);
    } else {
        b->Add("\tif (%s) {\n", s2);
        b->Add(remainder ? "\t\twdata0 = (%s) %% (%s);\n" : "\t\twdata0 = (%s)/(%s);\n", s1, s2);
    }
    if (HasDst2(d)) {
        b->Add(is_signed ? "\t\t%s = (sint32)wdata0;\n" : "\t\t%s = wdata0;\n", Register(d.dst2_reg));
    }
    // The flags are taken from wdata0, not from the destination or the sources. That works without
    // a destination and also when the destination is one of the source registers. Signed -7 by 2
    // gives -3 and a remainder of -1, so N is set for both.
    if (set_flags) {
        b->Add("\t\t\ts->V = 0;\n");
        if (is_signed) {
            b->Add("\t\t\ts->N = ((sint32)(wdata0) < 0);\n");
            b->Add("\t\t\ts->Z = ((sint32)(wdata0) == 0);\n");
        } else {
            b->Add("\t\t\ts->N = 0;\n");
            b->Add("\t\t\ts->Z = (wdata0 == 0);\n");
        }
    }
    b->Add("\t} else {\n");
    if (is_signed) {
        // The signed else branch is reached by a zero divisor and by the overflow pair, so the
        // divisor is tested again: 0x80000000 by -1 must not raise divide-by-zero even with DZ
        // set. The unsigned branch is reached by zero alone and needs only DZ.
        b->Add("\t\tif (((sint32)(%s) == 0) && s->DZ) {\n", s2);
    } else {
        b->Add("\t\tif (s->DZ) {\n");
    }
    const sys::cpu::exc::Exception exception(ctx.GetIsaOptions());
    // The cause code depends on the ISA options, which are known while translating, so it goes
    // into the generated text as a constant. The PC is passed to the runtime as a constant too, so
    // s->pc need not be stored before.
    const uint32_t ecr = exception.GetEcrEncoding(sys::cpu::exc::ExceptionVectorEnum::DivideByZero,
                                                  sys::cpu::exc::ExceptionCauseEnum::Zero,
                                                  sys::cpu::exc::ExceptionParamEnum::Zero);
    b->Add(op == ExtDspOp::div ? "\t\tcpuExcEnter(%s, 0x%08x, 0x%08x, 0x%08x);\n"
                               : "\t\tcpuExcEnter (%s, 0x%08x, 0x%08x, 0x%08x);\n",
           "s->ctx", ecr, ctx.current_pc, ctx.current_pc);
    if (ctx.IsTracingEnabled()) {
        b->Add("\tcpuTraceException(%s);\n", "s->ctx");
    }
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
    // When no exception is taken, a Heron core gets 0 in the second destination, with or without
    // flags; for other cores no write is emitted and the register keeps its value. This covers
    // both a zero divisor with DZ clear and the signed overflow.
    const bool heron_write = ctx.GetIsaOptions().IsHeron() && HasDst2(d);
    if (set_flags || heron_write) {
        // This else pairs with the DZ test above, whose brace the abandon sequence has just
        // closed. Text emitted between the two would break the generated code.
        b->Add("\telse {\n");
        if (heron_write) {
            b->Add("\t%s = 0;\n", Register(d.dst2_reg));
        } else if (ctx.IsTracingEnabled()) {
            // The instruction wrote no register: no write-back is reported.
            b->Add("\tcpuTraceSetWriteBackEnabled(%s, 0);\n", "s->ctx");
        }
        if (set_flags) {
            b->Add("\t\ts->V = 1;\n");
            b->Add("\t\ts->N = 0;\n");
            b->Add("\t\ts->Z = 0;\n");
        }
        b->Add("\t}\n");
    }
    b->Add("\t}\n");
    b->Add("\t}\n");
}

} // namespace

// The key is the operation together with its owning extension. Owner 1 has multiplies and divides
// inline, owner 3 only the multiplies, so its divides go through the runtime call, as does any
// pair not listed. A new entry here also needs a case in EmitDspMpyOption, whose default is
// unreachable.
const std::map<std::pair<ExtDspOp, int>, Compiler::DspEmitter> Compiler::dsp_trans_map = [] {
    std::map<std::pair<ExtDspOp, int>, DspEmitter> map;
    for (ExtDspOp op : {ExtDspOp::mpyw, ExtDspOp::mpyuw, ExtDspOp::mpy, ExtDspOp::mpyu, ExtDspOp::mpyh,
                        ExtDspOp::mpyhu, ExtDspOp::div, ExtDspOp::divu, ExtDspOp::rem, ExtDspOp::remu}) {
        map.emplace(std::make_pair(op, kMpyOptionExtension), &Compiler::EmitDspMpyOption);
    }
    for (ExtDspOp op :
         {ExtDspOp::mpyw, ExtDspOp::mpyuw, ExtDspOp::mpy, ExtDspOp::mpyu, ExtDspOp::mpyh, ExtDspOp::mpyhu}) {
        map.emplace(std::make_pair(op, kZornV2DspExtensionV2), &Compiler::EmitDspMpyOption);
    }
    return map;
}();

bool Compiler::EmitDspInst(TranslationContext& ctx, ExtDspOp op) {
    const int owner = ctx.core().GetDspOperationOwner(static_cast<uint32_t>(op));
    const auto entry = dsp_trans_map.find(std::make_pair(op, owner));
    if (entry == dsp_trans_map.end()) {
        return false;
    }
    entry->second(ctx, op);
    return true;
}

void Compiler::EmitDspMpyOption(TranslationContext& ctx, ExtDspOp op) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    const char* dst = ResultTarget(d);
    const char* s1 = ctx.src1_sym;
    const char* s2 = ctx.src2_sym;
    const bool set_flags = d.set_flags != 0;
    switch (op) {
    case ExtDspOp::mpyw:
        // The halves are moved up as unsigned: a signed shift could overflow.
        b->Add("\t{\n");
        // Shifting up and then arithmetically down sign-extends the low half: 0x0000FFFF becomes
        // -1. The product of two such halves is at most -32768 * -32768 = 1073741824, which fits
        // in 32 signed bits, so V can be a constant 0.
        b->Add("\tsint32 x = ((sint32)((uint32)(%s) << 16)) >> 16;\n", s1);
        b->Add("\tx *= (((sint32)((uint32)(%s) << 16)) >> 16);\n", s2);
        b->Add("\t%s = (sint32)x;\n", dst);
        if (set_flags) {
            EmitMultiplyFlags(b, "0", "(x < 0)", dst);
        }
        b->Add("\t}\n");
        break;
    case ExtDspOp::mpyuw:
        b->Add("\t{\n");
        // The largest product, 65535 * 65535 = 0xFFFE0001, still fits in 32 unsigned bits, so V is
        // always 0. N is 0 as well, although bit 31 of the result may be set.
        b->Add("\tuint32 x = (uint32)((%s) & 0x0000FFFFU);\n", s1);
        b->Add("\tx *= (uint32)((%s) & 0x0000FFFFU);\n", s2);
        b->Add("\t%s = (uint32)x;\n", dst);
        if (set_flags) {
            EmitMultiplyFlags(b, "0", "0", dst);
        }
        b->Add("\t}\n");
        break;
    case ExtDspOp::mpy:
        if (!set_flags) {
            // The product is formed in 64 bits because a 32-bit signed overflow is undefined in C;
            // the assignment then keeps the low word.
            b->Add("\t%s = (sint64)((sint32)%s) * (sint64)((sint32)%s);\n", dst, s1, s2);
            break;
        }
        // The full product is kept in data64 because V and N describe it and not the stored word.
        // For 0x10000 * 0x8000 the register receives 0x80000000, yet N is 0 and V is 1, as bits 31
        // and up are not all equal to the sign. A product of -2147483648 gives 0xFFFFFFFF after
        // the shift by 31 and leaves V clear.
        b->Add("\tdata64 = (sint64)((sint32)%s) * (sint64)((sint32)%s);\n", s1, s2);
        b->Add("\t%s = data64;\n", dst);
        // V: the product does not fit in 32 signed bits.
        EmitMultiplyFlags(
            b,
            "((((uint32)(data64>>31)) && !(data64>>63)) || (((uint32)(data64>>31)) != 0xFFFFFFFF && "
            "(data64>>63)))",
            "((sint64)(data64) < 0)", dst);
        break;
    case ExtDspOp::mpyu:
        if (!set_flags) {
            // As unsigned: two immediates would be signed constants in C.
            b->Add("\t%s = (uint32)(%s) * (uint32)(%s);\n", dst, s1, s2);
            break;
        }
        b->Add("\tdata64 = (uint64)(%s) * (uint64)(%s);\n", s1, s2);
        b->Add("\t%s = data64;\n", dst);
        // V is set when widening the stored word does not give back the full product. For 0x10000
        // * 0x10000 the word is 0 and the product 0x100000000, so V and Z are both 1.
        b->Add("\ts->V = ((uint64)(%s) != data64);\n", dst);
        b->Add("\ts->N = 0;\n");
        b->Add("\ts->Z = !(%s);\n", dst);
        break;
    case ExtDspOp::mpyh:
        // N and Z describe only the high word that is stored: 2 * 3 stores 0 and sets Z, while -1
        // * 1 stores 0xFFFFFFFF and sets N. The high word always fits, hence the constant V.
        b->Add("\tdata64 = (sint64)((sint32)%s) * (sint64)((sint32)%s);\n", s1, s2);
        b->Add("\t%s = (sint32)(data64>>32);\n", dst);
        if (set_flags) {
            b->Add("\ts->V = 0;\n");
            b->Add("\ts->N = (((sint32)%s) < 0);\n", dst);
            b->Add("\ts->Z = !(%s);\n", dst);
        }
        break;
    case ExtDspOp::mpyhu:
        b->Add("\tdata64 = (uint64)(%s) * (uint64)(%s);\n", s1, s2);
        b->Add("\t%s = (data64>>32);\n", dst);
        if (set_flags) {
            EmitMultiplyFlags(b, "0", "0", dst);
        }
        break;
    case ExtDspOp::div:
    case ExtDspOp::divu:
    case ExtDspOp::rem:
    case ExtDspOp::remu:
        EmitDivision(ctx, op);
        break;
    default:
        KESTRO_UNREACHABLE();
    }
}

// ---- The permission check and the EIA operand record.

void Compiler::EmitEIAPermsCheck(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    // A kernel-only instruction asks the runtime on every execution in user mode. Otherwise the
    // runtime is asked only if a required bit is missing: with required bits 0x6 and 0x2 granted,
    // the masked value 0x2 differs from 0x6. The runtime has the last word, and a zero return lets
    // the instruction continue.
    if (d.kernel_only != 0) {
        b->Add("\tif (s->U) {");
    } else {
        // Kernel mode, or user mode with every permission granted, never calls the runtime.
        b->Add("\tif (s->U && ((0x%08x & s->auxs[%d]) != 0x%08x)) {\n", d.xpu_perms, kAuxXpu, d.xpu_perms);
    }
    b->Add("\tif (cpuEiaMissingPerms(%s, 0x%08x, 0x%08x, %d, 0x%08x)) {\n", "s->ctx", ctx.current_pc, d.inst,
           HasLimm(d) ? 1 : 0, HasLimm(d) ? d.imm1 : 0);
    // The runtime traces the exception itself.
    EmitAbandonSequence(ctx, AbandonTrace::kNone);
    // Two blocks are open at this point in the emitted text. The abandon sequence closes the inner
    // one around the runtime call, and this brace closes the user-mode test.
    b->Add("\t}\n");
}

void Compiler::EmitEncodeEIAOperands(TranslationContext& ctx, uint8_t width_code) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer* b = ctx.code_buffer();
    uint32_t dests = 0;
    if (HasDst1(d)) {
        b->Add("\ts->eia_opds.dests[0].operand = %d;\n", d.dst1_reg);
        b->Add("\ts->eia_opds.dests[0].description = kOperandDescription_CORE_REG;\n");
        dests = 1;
    }
    b->Add("\ts->eia_opds.num_dests = %d;\n", dests);
    // The limit of 2 has to agree with the one EmitEiaInst uses for the wide call, or the runtime
    // entry and the recorded operand widths would no longer match.
    const bool wide = width_code >= 2;
    // An identity test, not a comparison of values: src2 points into the decoded instruction
    // itself. It works only because d is a reference; on a copy, src2 would still point at the
    // imm2 of the original.
    const bool second_immediate = d.src2 == &d.imm2;
    const bool first =
        (d.src_flags & (wide ? Dcode::kSrc1Pair : Dcode::kSrc1)) != 0 || d.src1_reg == kRegLimm;
    const bool second = (d.src_flags & (wide ? Dcode::kSrc2Pair : Dcode::kSrc2)) != 0 ||
                        d.src2_reg == kRegLimm || second_immediate;
    uint32_t sources = 0;
    // Sources are packed in order without gaps. If the instruction has only a second source, that
    // one becomes sources[0] and num_sources is 1, so the index in the record does not tell which
    // instruction field it came from.
    auto add = [&](bool is_first) {
        if (wide) {
            const char* high = is_first ? ctx.GetSrc1PairHighSym(d) : ctx.GetSrc2PairHighSym(d);
            const char* low = is_first ? ctx.GetSrc1PairLowSym(d) : ctx.GetSrc2PairLowSym(d);
            b->Add("\ts->eia_opds.sources[%d].operand = ((((uint64)%s) << 32) | %s);\n", sources, high, low);
        } else {
            b->Add("\ts->eia_opds.sources[%d].operand = %s;\n", sources,
                   is_first ? ctx.src1_sym : ctx.src2_sym);
        }
        ++sources;
    };
    if (first) {
        add(true);
    }
    if (second) {
        add(false);
    }
    for (uint32_t i = 0; i < sources; ++i) {
        // The record carries source values, read from the registers when the generated code runs,
        // so even register sources are described as immediates. The destination is recorded as a
        // register number and described as a core register.
        b->Add("\ts->eia_opds.sources[%d].description = kOperandDescription_IMM;\n", i);
    }
    b->Add("\ts->eia_opds.num_sources = %d;\n", sources);
    b->Add("\ts->eia_opds.set_flags = %d;\n", d.set_flags != 0 ? 1 : 0);
    b->Add("\ts->eia_opds.instruction_word = 0x%08x;\n", d.inst);
}

// False means that there is no translation and that nothing was added to the code buffer: each of
// the four emitters makes its refusal before it writes any text. New refusals must keep to that,
// or a half-written instruction would remain in the generated function.
bool Compiler::EmitExtensionInst(TranslationContext& ctx) {
    switch (ctx.inst()->opcode) {
    case OpCode::eia_zop:
    case OpCode::eia_sop:
    case OpCode::eia_dop:
        return EmitEiaInst(ctx);
    case OpCode::zornext_inst:
        return EmitBuiltInExtensionInst(ctx);
    case OpCode::zornext_fpu_inst:
        return EmitFpuInst(ctx);
    case OpCode::zornext_dsp_inst:
        return EmitDspExtensionInst(ctx);
    default:
        return false;
    }
}

} // namespace kestro::translate
