#ifndef KESTRO_TRANSLATE_COMPILER_H
#define KESTRO_TRANSLATE_COMPILER_H

#include <cstdint>
#include <map>
#include <utility>

#include "isa/zorn/OpCode.h"

namespace kestro::arch::conf {
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf
namespace kestro::util {
class CodeBuffer;
}

namespace kestro::translate {

class TranslationContext;
class TranslationWorkUnit;

// Memory access kinds of generated code: 0 to 7 stores, 8 to 19 loads (the DI forms bypass the
// data cache), 20 and 21 the two XY functions. The value indexes the accessor table.
enum MemoryAccessKind : uint32_t {
    kAccessWU8 = 0,
    kAccessWU16,
    kAccessWU32,
    kAccessWU64,
    kAccessWU8DI,
    kAccessWU16DI,
    kAccessWU32DI,
    kAccessWU64DI,
    kAccessRU8,
    kAccessRS8,
    kAccessRU16,
    kAccessRS16,
    kAccessRU32,
    kAccessRU64,
    kAccessRU8DI,
    kAccessRS8DI,
    kAccessRU16DI,
    kAccessRS16DI,
    kAccessRU32DI,
    kAccessRU64DI,
    kAccessXyComDstWinReg,
    kAccessXySyncSrcWinReg,
};

// What the abandon sequence traces before it leaves the generated function.
enum class AbandonTrace { kNone, kException, kCommit };

// The code generator: turns one work unit into the C text of one module. Every emitter appends
// to the context's buffer.
class Compiler {
public:
    // ---- The fixed C expressions of generated code.
    static const char* GetT1Symbol() { return "t1"; }
    static const char* GetT2Symbol() { return "t2"; }
    static const char* GetZeroSymbol() { return "0"; }
    static const char* GetPcSymbol() { return "s->pc"; }
    static const char* GetReg1Symbol() { return "reg1"; }
    static const char* GetBtaSymbol() { return "s->auxs[0x412]"; }
    // Register i (0..63) as "s->R[i]", and its Metron availability time as "s->R_avail[i]".
    static const char* GetRegisterSymbol(uint32_t i);
    static const char* GetRegisterTimeMetronSymbol(uint32_t i);
    // The pair that holds register i: "s->RPAIR[i / 2]", and the same with its halves swapped.
    static const char* GetRegisterPairLeSymbol(uint32_t i);
    static const char* GetRegisterPairBeSymbol(uint32_t i);

    // ---- The module (Compiler.cpp).
    // True when every instruction of the emitted blocks had a translation and the buffer held it.
    static bool Compile(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                        util::CodeBuffer* buffer);
    static void EmitCompilationUnitPrologue(TranslationContext& ctx);
    static void GetBlockLabelForPcAddress(util::CodeBuffer* buffer, uint32_t address);
    static void EmitBlockVariables(TranslationContext& ctx);

    // ---- The per-instruction frame and its shared emitters (Compiler.cpp).
    static void EmitInstCommit(TranslationContext& ctx);
    static void EmitInstCommitAndReturnToInterpreter(TranslationContext& ctx);
    static void EmitDelaySlotUpdate(TranslationContext& ctx, uint32_t target, uint32_t fall_through);
    static void EmitDelaySlotUpdate(TranslationContext& ctx, const char* target, uint32_t fall_through);
    static void EmitIllegalInstSeqCheck(TranslationContext& ctx);
    // `registers`: the block's loop-back check is recorded (the block exit's); an instruction
    // that commits and leaves on its own emits the same text without it.
    static void EmitZolLoopBack(TranslationContext& ctx, bool with_else, bool registers = true);
    // The current instruction is its block's last, and the block ends a zero-overhead loop.
    static bool EndsLoop(TranslationContext& ctx);
    static void EmitPipelineUpdate(TranslationContext& ctx);
    static void EmitPipelineCommit(TranslationContext& ctx);
    static void EmitInstFetchAccess(TranslationContext& ctx);
    static void EmitInstMemoryAccess(TranslationContext& ctx, const char* address);
    static void EmitProfCallFreqUpdate(TranslationContext& ctx, uint32_t target);
    static void EmitProfCallFreqUpdate(TranslationContext& ctx, const char* target);
    static void EmitProfCallGraphUpdate(TranslationContext& ctx, uint32_t target);
    static void EmitProfCallGraphUpdate(TranslationContext& ctx, const char* target);
    static void EmitProfDkilledUpdate(TranslationContext& ctx, uint32_t fall_through);
    static void EmitMemorySideEffectTrace(TranslationContext& ctx, int kind, int bitset, const char* address,
                                          const char* data);
    static void EmitCustomMemRegSideEffectTrace(TranslationContext& ctx, int kind, const char* address,
                                                int offset, uint32_t reg);
    static void EmitCustomRegSideEffectTrace(TranslationContext& ctx, uint32_t reg);
    static void EmitCustomRegPairSideEffectTrace(TranslationContext& ctx, uint32_t reg);
    static void EmitRegisterPairAssignment(TranslationContext& ctx, uint32_t reg, const char* expr);
    static void EmitRegisterPairSwapIfBigEndian(TranslationContext& ctx, uint32_t reg);
    // The abandon sequence: the optional trace line, the pipeline's block-end text (unless
    // `pipeline_end` is false), the count of the block's earlier instructions, "\treturn;\n" and
    // the closing brace of the guarding `if`.
    static void EmitAbandonSequence(TranslationContext& ctx, AbandonTrace trace, bool pipeline_end = true);

    // ---- Memory accessors (CompilerMemory.cpp).
    static void EmitWriteAccessors(TranslationContext& ctx);
    static void EmitReadAccessors(TranslationContext& ctx);
    static MemoryAccessKind GetMemoryAccessKindForOpCode(uint16_t opcode, uint32_t cache_mode);
    static int GetMemoryAccessTraceCallbackIndex(uint16_t opcode);
    // The accessor's name ("RU32_") and the C type of its data ("uint32").
    static const char* GetMemoryAccessorName(MemoryAccessKind kind);
    static const char* GetMemoryAccessorDataType(MemoryAccessKind kind);
    static void EmitXyCommitDst(const arch::conf::IsaOptions& isa, const arch::conf::SimOptions& options,
                                util::CodeBuffer* buffer);
    static void EmitXySyncSrc(const arch::conf::IsaOptions& isa, const arch::conf::SimOptions& options,
                              util::CodeBuffer* buffer);

    // ---- Conditions and flags shared by the opcode emitters (CompilerAlu.cpp).
    static void EmitFlagCc(TranslationContext& ctx);
    static bool EmitIfConditionCodeSet(TranslationContext& ctx);
    static bool EmitElseConditionCodeSet(TranslationContext& ctx);
    static void EmitSetConditionalResultOutcome(TranslationContext& ctx, uint32_t outcome);
    static void EmitSetZ(TranslationContext& ctx, const char* e);
    static void EmitSetN(TranslationContext& ctx, const char* e);
    static void EmitSetV(TranslationContext& ctx, const char* r, const char* a, const char* b, bool subtract);
    static void EmitSetC(TranslationContext& ctx, const char* wide);
    static void EmitCommutativeInst(TranslationContext& ctx, char op, bool set_flags);
    static void EmitNonCommutativeInst(TranslationContext& ctx, char op, bool set_flags);

    // ---- The conditional block of a predicated multiply, DSP or extension instruction: the
    // condition prefix and "\t{\n"; true when it was opened and must be closed with "\t}\n"
    // (CompilerMultiply.cpp).
    static bool EmitOpenConditionalBlock(TranslationContext& ctx);
    static void EmitCloseConditionalBlock(TranslationContext& ctx, bool opened);

    // ---- Extension permissions, checked by the frame, and the extension and DSP extension
    // instructions (CompilerExtension.cpp).
    static void EmitEIAPermsCheck(TranslationContext& ctx);
    // The operand record `eia_opds` of the current EIA instruction; a width code of 2 or more
    // passes the sources as register pairs.
    static void EmitEncodeEIAOperands(TranslationContext& ctx, uint8_t width_code);
    using ExtDspOp = isa::zorn::OpCode::ExtDspOp;
    using DspEmitter = void (*)(TranslationContext&, ExtDspOp);
    // The DSP operations emitted inline, keyed by (operation, owning unit of the core's DSP
    // dispatch table); built before main and only read afterwards.
    static const std::map<std::pair<ExtDspOp, int>, DspEmitter> dsp_trans_map;
    // True when `dsp_trans_map` holds an emitter for the operation as the unit's core owns it.
    static bool EmitDspInst(TranslationContext& ctx, ExtDspOp op);
    static void EmitDspMpyOption(TranslationContext& ctx, ExtDspOp op);

    // ---- The opcode dispatch: each group emits the current instruction's own code and answers
    // true, or answers false when the opcode is not one it translates.
    static bool EmitAluInst(TranslationContext& ctx);          // CompilerAlu.cpp
    static bool EmitControlFlowInst(TranslationContext& ctx);  // CompilerControlFlow.cpp
    static bool EmitMemorySystemInst(TranslationContext& ctx); // CompilerSystem.cpp
    static bool EmitMultiplyDspInst(TranslationContext& ctx);  // CompilerMultiply.cpp
    static bool EmitExtensionInst(TranslationContext& ctx);    // CompilerExtension.cpp
};

} // namespace kestro::translate

#endif
