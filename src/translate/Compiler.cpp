#include "translate/Compiler.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ipt/IPTManager.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "translate/StateCache.h"
#include "translate/TranslationContext.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationRuntime.h"
#include "translate/TranslationTimingInterface.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/CodeBuffer.h"
#include "util/Thread.h"

namespace kestro::translate {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

constexpr const char* kCtx = "s->ctx";
constexpr uint32_t kLoopCounter = 60;
// Performance counters that generated code keeps: instructions run natively, the cycle count
// under Metron, and delayed branches when profiling.
constexpr uint32_t kNativeInstructions = 1;
constexpr uint32_t kInterpretedInstructions = 0;
constexpr uint32_t kCycles = 3;
constexpr uint32_t kDelayedBranches = 5;
// Profiling histograms, as the runtime's cpuHistInc numbers them.
constexpr uint32_t kHistOpcode = 0;
constexpr uint32_t kHistPc = 1;
constexpr uint32_t kHistCall = 2;
constexpr uint32_t kHistLimm = 3;
constexpr uint32_t kHistDelaySlotKilled = 4;
constexpr uint32_t kHistKilled = 5;
constexpr uint32_t kMultiHistCallGraph = 0;
// The delayed-watchpoint bit of the pending-action word.
constexpr uint32_t kPendingWatchpoint = 0x10;
// Destination words of cpuTraceWriteBack.
constexpr uint32_t kWriteBackEnabled = 0x80000000;
constexpr uint32_t kWriteBackPair = 0x40000000;
constexpr uint32_t kWriteBackRegisterMask = 0x3fffffff;

// The bits LP_COUNT keeps, as the core sizes its counter (a width outside 1 to 32 is 32). The
// text masks the counter only where it is narrower, so that a full-width counter costs nothing.
uint32_t CounterMask(const TranslationContext& ctx) {
    const uint32_t width = ctx.GetIsaOptions().lpc_size;
    return width == 0 || width >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (32 - width);
}

bool WritesCounter(const Dcode& d) {
    return ((d.dst_flags & Dcode::kDst1) != 0 && d.dst1_reg == kLoopCounter) ||
           ((d.dst_flags & Dcode::kDst2) != 0 && d.dst2_reg == kLoopCounter);
}

uint32_t InstructionError(const TranslationContext& ctx, sys::cpu::exc::ExceptionCauseEnum cause) {
    const sys::cpu::exc::Exception exception(ctx.GetIsaOptions());
    return exception.GetEcrEncoding(sys::cpu::exc::ExceptionVectorEnum::InstructionError, cause,
                                    sys::cpu::exc::ExceptionParamEnum::Zero);
}

// The opcodes that the interpreter keeps whatever the opcode groups translate.
bool IsLeftToInterpreter(uint8_t opcode) {
    return opcode == OpCode::lsl8 || opcode == OpCode::ext_inst || opcode > OpCode::zornext_dsp_inst;
}

// The block ends where a zero-overhead loop ends: the run loop marked it so, or the loop
// registry knows the address after its last instruction as a loop end.
bool BlockEndsLoop(TranslationContext& ctx, uint32_t next_pc) {
    const BasicBlock* block = ctx.GetCurrentBlock();
    return block != nullptr &&
           ((block->flags() & profile::BlockEntry::kFlagLoopEnd) != 0 || ctx.IsInstAtLoopEnd(next_pc));
}

// The pipeline model's emitters when Metron is on and the core has one, else null.
TranslationTimingInterface* Pipeline(const TranslationContext& ctx) {
    TranslationTimingInterface* timing = ctx.core().GetTimingEmitters();
    return ctx.IsMetronEnabled() && timing != nullptr && timing->HasPipelineModel() ? timing : nullptr;
}

// The memory map model's emitters when memory timing is on and the core has one, else null.
TranslationTimingInterface* MemoryModel(const TranslationContext& ctx) {
    TranslationTimingInterface* timing = ctx.core().GetTimingEmitters();
    return ctx.IsMemoryModelEnabled() && timing != nullptr && timing->HasMemoryMapModel() ? timing : nullptr;
}

uint32_t ActiveIptKinds(const TranslationContext& ctx) {
    const ipt::IPTManager* ipts = ctx.core().GetIptManager();
    return ipts != nullptr ? ipts->active_kinds() : 0;
}

bool IsLastInstructionEndingLoop(TranslationContext& ctx) {
    return ctx.IsCurrentInstLastBlockInstr() && BlockEndsLoop(ctx, ctx.next_pc);
}

// The instructions that may write LP_START, LP_END or STATUS32 (so L): the loop end's own test
// reads those registers as they were before the instruction.
bool MayMoveLoop(const Dcode& d) {
    return d.opcode == OpCode::sr || d.opcode == OpCode::aex || d.opcode == OpCode::lpcc;
}

// Whether the loop at the block's end is armed there, as its test reads the core.
const char* LoopArmedTest(const TranslationContext& ctx) {
    const arch::conf::IsaOptions& isa = ctx.GetIsaOptions();
    return isa.IsWren() && isa.version >= 2 ? "!s->L && !s->ES" : "!s->L";
}

void EmitHistogramIncrement(TranslationContext& ctx, uint32_t histogram, uint32_t key) {
    // The runtime finds the counter: a module never holds a host address that could outlive it.
    ctx.code_buffer()->Add("\tcpuHistInc(%s,%u,0x%08x);\n", kCtx, histogram, key);
}

uint32_t XyDescriptor(const Dcode::XyOperand& op) {
    return uint32_t{op.pointer} << 16 | uint32_t{op.modifier} << 8 | op.reg;
}

bool HasXyOperands(const Dcode& d) {
    return (d.flags & Dcode::kFlagExtCoreReg) != 0 &&
           (d.xy_ops[0].reg | d.xy_ops[1].reg | d.xy_ops[2].reg | d.xy_ops[3].reg) != 0;
}

// The XY functions address memory as the first-generation unit does. The second-generation
// unit describes each access by its register's own modifier, which they cannot follow, so its
// XY instructions stay in the interpreter.
bool IsSecondGenerationXy(const TranslationContext& ctx) {
    return ctx.GetIsaOptions().IsWren() || ctx.GetIsaOptions().IsHeron();
}

bool HasTranslatedXyOperands(const TranslationContext& ctx, const Dcode& d) {
    return ctx.GetIsaOptions().xy_option && !IsSecondGenerationXy(ctx) && HasXyOperands(d);
}

// The text of a failed extension synchronisation: the instruction error, then the abandon.
void EmitEiaSync(TranslationContext& ctx, const char* function, uint32_t r1, uint32_t r2, uint32_t field) {
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\tif (!%s(%s,%u,%u,%u)) {\n", function, kCtx, r1, r2, field);
    out->Add("\t\tcpuExcEnter(%s,0x%08x,0x%08x,0x%08x);\n", kCtx,
             InstructionError(ctx, sys::cpu::exc::ExceptionCauseEnum::IllegalInstruction), ctx.current_pc,
             ctx.current_pc);
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kException);
}

// Chained blocks keep their instruction counts in the function's locals: `left`, the budget,
// and `left0`, the budget when the counts were last written back, so that the instructions run
// since are left0 - left; unless something in the unit may watch the counts between blocks: the timing
// models, tracing, profiling and instrumentation points all call out at every instruction or block.
bool CanKeepCountsLocal(const TranslationContext& ctx) {
    return !ctx.IsTracingEnabled() && !ctx.IsMetronEnabled() && !ctx.IsMemoryModelEnabled() &&
           !ctx.IsProfilingEnabled() && ActiveIptKinds(ctx) == 0;
}

// Writes the locals back, where the code leaves or before a call that may read or change them.
void EmitStoreCounts(TranslationContext& ctx) {
    static_assert(kNativeInstructions == 1, "the counts' write-back text names counter 1");
    if (ctx.local_counts) {
        ctx.code_buffer()->Add("\t%.*s\n", static_cast<int>(kCountsWriteBack.size()),
                               kCountsWriteBack.data());
    }
}

// Whether generated text calls a function: a parenthesis right after a name.
bool CallsOut(std::string_view text) {
    for (size_t i = 1; i < text.size(); ++i) {
        const unsigned char before = static_cast<unsigned char>(text[i - 1]);
        if (text[i] == '(' && (std::isalnum(before) != 0 || before == '_')) {
            return true;
        }
    }
    return false;
}

// Whether the current block's text from `begin` on neither calls out, nor returns, nor counts in
// State, outside the sections that write the locals back first: only then can its exit count in
// the locals.
bool LeavesCountsAlone(const TranslationContext& ctx, uint32_t begin) {
    const std::string_view text(ctx.code_buffer()->text(), ctx.code_buffer()->length());
    auto plain = [&](uint32_t from, uint32_t to) {
        const std::string_view part = text.substr(from, to - from);
        for (const char* word : {"return", "s->pct", "s->iterations"}) {
            if (part.find(word) != std::string_view::npos) {
                return false;
            }
        }
        return !CallsOut(part);
    };
    // The accesses' failures count in State like the sections; their misses, which call out,
    // write the counts back in the rewrite of the function.
    std::vector<std::pair<uint32_t, uint32_t>> sections = ctx.counted_sections;
    sections.insert(sections.end(), ctx.access_sections.begin(), ctx.access_sections.end());
    std::sort(sections.begin(), sections.end());
    uint32_t at = begin;
    for (const auto& [from, to] : sections) {
        if (from < at) {
            continue;
        }
        if (!plain(at, from)) {
            return false;
        }
        at = to;
    }
    return plain(at, static_cast<uint32_t>(text.size()));
}

// Whether `text`, the buffer's text from `begin` on, calls out outside the current block's
// sections that write the locals back. Those end in a return, so that a call in one (the
// guard's exception entry) never comes back to the exit.
bool CallsOutPastSections(const TranslationContext& ctx, std::string_view text, uint32_t begin) {
    uint32_t at = begin;
    for (const auto& [from, to] : ctx.counted_sections) {
        if (from < at) {
            continue;
        }
        if (CallsOut(text.substr(at - begin, from - at))) {
            return true;
        }
        at = to;
    }
    return CallsOut(text.substr(at - begin));
}

// Whether the current block's text from `begin` on calls out where its code may go on to the
// block's exit.
bool CallsOutBeforeExit(const TranslationContext& ctx, uint32_t begin) {
    const std::string_view text(ctx.code_buffer()->text(), ctx.code_buffer()->length());
    return CallsOutPastSections(ctx, text.substr(begin), begin);
}

// As CallsOutBeforeExit, but not counting the calls of accesses whose miss leaves native code
// (in a module whose accesses may count in the locals): they come back only on a hit, which calls
// nothing.
bool CallsOutBeforeExitPastLeavingAccesses(const TranslationContext& ctx, uint32_t begin) {
    if (!ctx.local_accesses) {
        return CallsOutBeforeExit(ctx, begin);
    }
    std::string masked(ctx.code_buffer()->text() + begin, ctx.code_buffer()->length() - begin);
    for (uint32_t name : ctx.leaving_accesses) {
        const size_t open = name >= begin ? masked.find('(', name - begin) : std::string::npos;
        if (open != std::string::npos) {
            masked[open] = ' ';
        }
    }
    return CallsOutPastSections(ctx, masked, begin);
}

bool EmitOpcode(TranslationContext& ctx) {
    return Compiler::EmitAluInst(ctx) || Compiler::EmitControlFlowInst(ctx) ||
           Compiler::EmitMemorySystemInst(ctx) || Compiler::EmitMultiplyDspInst(ctx) ||
           Compiler::EmitExtensionInst(ctx);
}

void EmitInstrumentationPointsBefore(TranslationContext& ctx, const Dcode& d) {
    const uint32_t kinds = ActiveIptKinds(ctx);
    if (kinds == 0) {
        return;
    }
    util::CodeBuffer* out = ctx.code_buffer();
    const uint32_t pc = ctx.current_pc;
    const bool debug = ctx.IsFastDebugModeEnabled();
    if ((kinds & ipt::IPTManager::kAboutToExecuteActive) != 0 &&
        ctx.core().GetIptManager()->has_about_to_execute_ipt(pc)) {
        if (debug) {
            out->Add("\t// -- AboutToExecuteInstructionIPT\n");
        }
        out->Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), pc);
        out->Add("\tif (cpuIptAboutToExecuteInstr(%s) || s->pending_actions) {\n", kCtx);
        if (ctx.IsCurrentInstFirstBlockInstr()) {
            out->Add("\t\tcpuRegisterTranslationForRemoval(%s,0x%08x);\n", kCtx, pc);
        }
        Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
    }
    if ((kinds & ipt::IPTManager::kBeginInstructionActive) != 0) {
        if (debug) {
            out->Add("\t// -- BeginInstructionExecutionIPT\n");
        }
        out->Add("\tcpuIptNotifyBeginInstrExecution(%s,0x%08x,%d);\n", kCtx, pc, d.size);
    }
    if (ctx.IsMetronEnabled() && (kinds & ipt::IPTManager::kEndInstructionActive) != 0) {
        if (debug) {
            out->Add("\t// -- EndInstructionExecutionIPT\n");
        }
        out->Add("\tpcycle = s->pct[%d];\n", kCycles);
    }
}

void EmitInstrumentationPointsAfter(TranslationContext& ctx) {
    if ((ActiveIptKinds(ctx) & ipt::IPTManager::kEndInstructionActive) == 0) {
        return;
    }
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\t{\n");
    if (ctx.IsFastDebugModeEnabled()) {
        out->Add("\t\t// -- EndInstructionExecutionIPT\n");
    }
    out->Add("\t\tuint64 cycle_count = 1;\n");
    if (ctx.IsMetronEnabled()) {
        out->Add("\t\tcycle_count = s->pct[%d] - pcycle;\n", kCycles);
    }
    out->Add("\t\tcpuIptNotifyEndInstrExecution(%s,0x%08x,(uint32)cycle_count);\n", kCtx, ctx.current_pc);
    out->Add("\t}\n");
}

void EmitBeforeOpcode(TranslationContext& ctx, Dcode& d) {
    util::CodeBuffer* out = ctx.code_buffer();
    const uint32_t pc = ctx.current_pc;
    if (ctx.IsStandAloneHostLinkEnabled() && ctx.IsCurrentPcEarlyHostLinkTarget()) {
        out->Add("\tcpuProcessHostlink(%s);\n", kCtx);
    } else if (ctx.IsEarlyHostLinkEnabled() && ctx.IsCurrentPcEarlyHostLinkTarget()) {
        out->Add("\tif (cpuHaltSimulation(%s, 0x%08x)) {\n", kCtx, pc);
        out->Add("\treturn;\n");
        out->Add("\t}\n");
    }
    ++ctx.instruction_count;
    const uint32_t limm = (d.imm_flags & Dcode::kImmLimm) != 0 ? d.imm1 : 0;
    if (ctx.IsTracingEnabled()) {
        out->Add("\tcpuTraceInstruction(%s, 0x%08x, 0x%08x, 0x%08x);\n", kCtx, pc, d.inst, limm);
    }
    if (ctx.IsFastDebugModeEnabled()) {
        isa::zorn::Disasm disasm(ctx.GetIsaOptions(), ctx.core().GetExtensionLookup(), d.inst, limm);
        out->Add("\t// -- [%08x] %s\n", pc, disasm.Disassemble());
    }
    EmitInstrumentationPointsBefore(ctx, d);
    if (ctx.IsProfilingEnabled()) {
        if (ctx.IsFastDebugModeEnabled()) {
            out->Add("\t// -- OPCODE FREQUENCY HIST UPDATE\n");
        }
        EmitHistogramIncrement(ctx, kHistOpcode, d.opcode);
    }
    if (ctx.IsPcFreqRecordingEnabled()) {
        if (ctx.IsFastDebugModeEnabled()) {
            out->Add("\t// -- PC FREQUENCY HIST UPDATE\n");
        }
        EmitHistogramIncrement(ctx, kHistPc, pc);
    }
    if (ctx.IsLimmFreqRecordingEnabled() && (d.imm_flags & Dcode::kImmLimm) != 0) {
        if (ctx.IsFastDebugModeEnabled()) {
            out->Add("\t// -- LIMM FREQUENCY HIST UPDATE\n");
        }
        EmitHistogramIncrement(ctx, kHistLimm, pc);
    }
    if (ctx.IsInstructionHistoryRecordingEnabled()) {
        out->Add("\n\tcpuInstrHistoryPush(%s, 0x%08x);\n", kCtx, pc);
    }
    ctx.WireUpTargetSym(d);
    ctx.WireUpSrc1Sym(d);
    ctx.WireUpSrc2Sym(d);
    if (WritesCounter(d) && IsLastInstructionEndingLoop(ctx)) {
        out->Add("\ts->lpc_next = %s; commit = 1;\n", Compiler::GetRegisterSymbol(kLoopCounter));
        ctx.loop_counter_pending = true;
        ctx.commit_tracked = true;
    }
    if (MayMoveLoop(d) && IsLastInstructionEndingLoop(ctx)) {
        // Two of the block's scratch words that these instructions' own text leaves alone.
        out->Add("\tmask = %s && (s->lp_end == 0x%08x); wdata1 = s->lp_start;\n", LoopArmedTest(ctx),
                 ctx.next_pc);
        ctx.loop_bounds_before = true;
    }
    Compiler::EmitInstFetchAccess(ctx);
    if (TranslationTimingInterface* pipeline = Pipeline(ctx)) {
        pipeline->EmitPipelineInstructionBegin(*out, d, ctx.current_pc);
    }
    // A kernel-only extension without a protection group marks the record without a mask bit.
    if (d.xpu_perms != 0 || d.kernel_only != 0) {
        Compiler::EmitEIAPermsCheck(ctx);
    }
    if ((d.ext_regs & 0x3) != 0) {
        EmitEiaSync(ctx, "cpuEiaSyncSrcs", d.src1_reg, d.src2_reg, d.ext_regs);
    }
    if (HasTranslatedXyOperands(ctx, d)) {
        // A source whose load raised leaves the instruction undone, at its own address.
        for (uint32_t slot = 0; slot < 2; ++slot) {
            if (d.xy_ops[slot].reg != 0) {
                out->Add("\tif (!%s(s,0x%08x,%u)) {\n", "XySyncSrcWinReg", pc, XyDescriptor(d.xy_ops[slot]));
                Compiler::EmitAbandonSequence(ctx, AbandonTrace::kException);
            }
        }
    }
}

// The XY destinations and pointer updates after the opcode. A store that raised comes after
// the instruction committed, as in the interpreter: the other destination and the pointers are
// still updated, the instruction counts, and the function leaves at the exception vector.
void EmitXyAfterOpcode(TranslationContext& ctx, const Dcode& d) {
    util::CodeBuffer* out = ctx.code_buffer();
    const bool destination = d.xy_ops[2].reg != 0 || d.xy_ops[3].reg != 0;
    if (destination) {
        out->Add("\t{\n");
        out->Add("\tint xy_done = 1;\n");
        if (ctx.conditional) {
            out->Add("\tif (commit) {\n");
        }
        for (uint32_t slot = 2; slot < 4; ++slot) {
            if (d.xy_ops[slot].reg != 0) {
                // The interpreter's store runs after the commit, from the next address.
                out->Add("\txy_done &= %s(s,0x%08x,0x%08x,%s);\n", "XyComDstWinReg", ctx.next_pc,
                         XyDescriptor(d.xy_ops[slot]), Compiler::GetRegisterSymbol(d.xy_ops[slot].reg));
            }
        }
        if (ctx.conditional) {
            out->Add("\t}\n");
        }
    }
    if (d.xy_mask != 0) {
        uint32_t modifiers = 0;
        uint32_t pointers = 0;
        for (uint32_t slot = 0; slot < 4; ++slot) {
            modifiers |= uint32_t{d.xy_ops[slot].modifier} << (8 * slot);
            pointers |= uint32_t{d.xy_ops[slot].pointer} << (8 * slot);
        }
        out->Add("\tcpuXY_UpdateXyPtrReg(%s,0x%08x,0x%08x,0x%02x);\n", kCtx, modifiers, pointers, d.xy_mask);
    }
    if (destination) {
        out->Add("\tif (!xy_done) {\n");
        if (ctx.IsTracingEnabled()) {
            out->Add("\t\tcpuTraceException(%s);\n", kCtx);
        }
        Compiler::EmitPipelineCommit(ctx);
        out->Add("\ts->pct[%d] += %u;\n", kNativeInstructions, ctx.instruction_count);
        out->Add("\treturn;\n");
        out->Add("\t}\n");
        out->Add("\t}\n");
    }
}

void EmitAfterOpcode(TranslationContext& ctx, Dcode& d, bool translated) {
    util::CodeBuffer* out = ctx.code_buffer();
    const uint32_t pc = ctx.current_pc;
    // A narrow LP_COUNT keeps the low bits of a write, as the interpreter commits it, before
    // anything (the loop end, a trace) reads it.
    if (translated && WritesCounter(d) && CounterMask(ctx) != 0xFFFFFFFFu) {
        out->Add("\t%s &= 0x%08x;\n", Compiler::GetRegisterSymbol(kLoopCounter), CounterMask(ctx));
    }
    if (TranslationTimingInterface* pipeline = Pipeline(ctx)) {
        if (!ctx.model_update_emitted) {
            Compiler::EmitPipelineUpdate(ctx);
        }
        pipeline->EmitPipelineInstructionEnd(*out, d, pc);
    }
    if (ctx.IsKilledPredicatedRecordingEnabled() && ctx.conditional) {
        out->Add("\tif (!commit) { cpuHistInc(%s,%u,0x%08x); };\n", kCtx, kHistKilled, pc);
    }
    if ((d.ext_regs & 0x300) != 0) {
        EmitEiaSync(ctx, "cpuEiaSyncDsts", d.dst1_reg, d.dst2_reg, d.ext_regs);
    }
    if (HasTranslatedXyOperands(ctx, d)) {
        EmitXyAfterOpcode(ctx, d);
    }
    EmitInstrumentationPointsAfter(ctx);
    if (ctx.IsFastDebugModeEnabled()) {
        out->Add("\t// -- END INSTRUCTION\n");
    }
    if (ctx.IsTracingEnabled()) {
        Compiler::EmitPipelineCommit(ctx);
        if (ctx.conditional) {
            out->Add("\tif (commit)");
        }
        auto word = [&](uint32_t valid, uint32_t pair, uint8_t reg) {
            if ((d.dst_flags & valid) == 0) {
                return 0u;
            }
            return (reg & kWriteBackRegisterMask) | kWriteBackEnabled |
                   ((d.dst_flags & pair) != 0 ? kWriteBackPair : 0u);
        };
        out->Add("\tcpuTraceWriteBack(%s,0x%08x,0x%08x);\n", kCtx,
                 word(Dcode::kDst1, Dcode::kDst1Pair, d.dst1_reg),
                 word(Dcode::kDst2, Dcode::kDst2Pair, d.dst2_reg));
        if (!ctx.IsCurrentInstLastBlockInstr()) {
            out->Add(ctx.conditional ? "\tcpuTraceCommit(%s,commit);\n" : "\tcpuTraceCommit(%s,1);\n", kCtx);
        }
    }
    ctx.current_pc = ctx.next_pc;
    // After a watched access: the block's last instruction needs no check of its own, as the
    // block's exit sets the next PC (a loop's start, a branch target) and then looks at the
    // pending actions before it goes on.
    const bool last = ctx.IsCurrentInstLastBlockInstr();
    const bool watched_access = ctx.pending_action_check && !last;
    if (translated && (watched_access || ctx.core().IsEveryInstructionWatched())) {
        out->Add("\tif (s->pending_actions & 0x%08x) {\n", kPendingWatchpoint);
        if (!last) {
            // The instruction completed: the core goes on after it, as the interpreter does.
            out->Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), ctx.next_pc);
        }
        if (ctx.instruction_count != 0) {
            out->Add("\ts->pct[%d] += %u;\n", kNativeInstructions, ctx.instruction_count);
        }
        out->Add("\treturn;\n");
        out->Add("\t}\n");
    }
}

// One instruction in its frame; false when it has no translation.
bool EmitInstruction(TranslationContext& ctx, Dcode& d) {
    ctx.SetCurrentInst(&d);
    ctx.commit_tracked =
        ctx.IsTracingEnabled() || ctx.GetIsaOptions().xy_option || ctx.IsKilledPredicatedRecordingEnabled();
    ctx.next_pc = ctx.GetAlignedPc(ctx.current_pc + d.size);
    EmitBeforeOpcode(ctx, d);
    const bool xy_left = ctx.GetIsaOptions().xy_option && IsSecondGenerationXy(ctx) && HasXyOperands(d);
    const bool translated = !IsLeftToInterpreter(d.opcode) && !xy_left && EmitOpcode(ctx);
    if (!translated) {
        KLOG_WARN("[CODE-GEN] PC = '0x%08x', OPCODE = '%s', IR = '0x%08x'", ctx.current_pc,
                  d.GetOpcodeAsString(), d.inst);
    }
    EmitAfterOpcode(ctx, d, translated);
    return translated;
}

// `local`: the budget is in the local `left` and the counts are written back on the way out.
// `known_pc`: the next PC when the exit's text set it to a constant that nothing changed since;
// the way to its block is then chosen here rather than by a test or a switch in the text.
void EmitSuccessorExit(TranslationContext& ctx, const std::vector<uint32_t>& successors, uint32_t next_block,
                       bool local, std::optional<uint32_t> known_pc = std::nullopt) {
    util::CodeBuffer* out = ctx.code_buffer();
    const char* budget = local ? "left" : "s->iterations";
    // A loop of blocks that never calls out must still see actions that other threads post.
    const char* pending = local ? "*(volatile uint32*)&s->pending_actions" : "s->pending_actions";
    auto leave = [&] {
        if (local) {
            // One way out for all chained blocks, at the end of the function.
            out->Add("\tgoto LEAVE;\n");
            return;
        }
        Compiler::EmitPipelineCommit(ctx);
        out->Add("\treturn;\n");
    };
    if (successors.empty()) {
        leave();
        return;
    }
    // Every block spends the budget, but the actions that other threads post are looked at only
    // where a loop of chained blocks may close, on an edge to a block at or below its source; a
    // block that calls out on its way to the exit, or a core whose timers count instructions,
    // looks at them on every edge.
    const uint32_t source = ctx.block() != nullptr ? ctx.block()->virtual_address() : 0;
    bool plain = local && !ctx.core().HasInstructionCountTimer() && !CallsOutBeforeExit(ctx, ctx.block_text);
    if (local && !plain && !ctx.core().HasInstructionCountTimer() &&
        !CallsOutBeforeExitPastLeavingAccesses(ctx, ctx.block_text)) {
        plain = true;
        ctx.exits_past_leaving_accesses = true;
    }
    auto condition = [&](uint32_t successor) {
        return !plain || successor <= source ? std::string("(") + budget + "<1) || " + pending
                                             : std::string("(") + budget + "<1)";
    };
    if (known_pc.has_value()) {
        // The tests that the dispatch below would make on this PC, made now: a successor still
        // spends the budget and looks at the actions as on its edge; any other PC leaves.
        if (std::find(successors.begin(), successors.end(), *known_pc) == successors.end()) {
            leave();
            return;
        }
        out->Add("\tif (%s)\n", condition(*known_pc).c_str());
        out->Add("\t{\n");
        leave();
        out->Add("\t}\n");
        if (*known_pc != next_block) {
            out->Add("\tgoto BLK_0x%08x;\n", *known_pc);
        }
        return;
    }
    if (successors.size() == 1) {
        out->Add("\tif (%s || %s != 0x%08x)\n", condition(successors[0]).c_str(), Compiler::GetPcSymbol(),
                 successors[0]);
        out->Add("\t{\n");
        leave();
        out->Add("\t}\n");
        if (successors[0] != next_block) {
            out->Add("\tgoto BLK_0x%08x;\n", successors[0]);
        }
        return;
    }
    if (!plain) {
        out->Add("\tif ((%s<1) || %s)\n", budget, pending);
        out->Add("\t{\n");
        leave();
        out->Add("\t}\n");
    }
    out->Add("\tswitch (%s) {\n", Compiler::GetPcSymbol());
    for (uint32_t successor : successors) {
        if (plain) {
            out->Add("\t\tcase 0x%08x: if (%s) goto LEAVE; goto BLK_0x%08x;\n", successor,
                     condition(successor).c_str(), successor);
        } else {
            out->Add("\t\tcase 0x%08x: goto BLK_0x%08x;\n", successor, successor);
        }
    }
    out->Add("\t}\n");
    leave();
}

// The in-unit successors of the current block, in exit order and without repeats.
std::vector<uint32_t> CollectSuccessors(TranslationContext& ctx) {
    std::vector<uint32_t> successors;
    const std::set<uint32_t>& entries = ctx.unit_entry_addresses();
    auto add = [&](uint32_t address) {
        if (entries.count(address) != 0 &&
            std::find(successors.begin(), successors.end(), address) == successors.end()) {
            successors.push_back(address);
        }
    };
    if (ctx.IsDirectBlockControlTransfer()) {
        add(ctx.fall_through_address);
        add(ctx.taken_address);
    }
    if (ctx.IsIndirectBlockControlTransfer()) {
        for (uint32_t successor : ctx.GetCurrentBlock()->successors()) {
            add(successor);
        }
    }
    if (ctx.loop_back_registered) {
        profile::ImplicitControlFlow& loops = ctx.core().GetLoopRegistry();
        uint32_t start = 1;
        bool found = false;
        {
            concurrent::ScopedLock lock(loops.mutex());
            auto it = loops.loop_ends().find(ctx.registered_loop_end);
            if (it != loops.loop_ends().end()) {
                start = it->second;
                found = true;
            }
        }
        if (found) {
            add(start);
        }
    }
    return successors;
}

// Whether the delay slot, the block's last instruction, leaves the branch target as the branch
// set it: its text neither calls out, nor returns, nor names an auxiliary register. An access
// whose page-cache miss leaves native code before the slot counts as none of these: it comes back
// only on a hit, which touches guest memory alone. The module then holds only if the rewrite makes
// every noted access leave (`exits_past_leaving_accesses`).
bool SlotKeepsTarget(TranslationContext& ctx) {
    const std::string_view text(ctx.code_buffer()->text(), ctx.code_buffer()->length());
    const uint32_t begin = std::min<uint32_t>(ctx.last_instruction_text, static_cast<uint32_t>(text.size()));
    auto keeps = [](std::string_view slot) {
        return slot.find("return") == std::string_view::npos && slot.find("auxs") == std::string_view::npos &&
               !CallsOut(slot);
    };
    if (keeps(text.substr(begin))) {
        return true;
    }
    if (!ctx.local_accesses) {
        return false;
    }
    std::string masked(text.substr(begin));
    // An access's section runs from its test to the end of its failure block.
    for (const auto& [from, to] : ctx.access_sections) {
        const bool leaving = std::any_of(ctx.leaving_accesses.begin(), ctx.leaving_accesses.end(),
                                         [&](uint32_t name) { return name >= from && name < to; });
        if (leaving && from >= begin && to <= text.size()) {
            std::fill(masked.begin() + (from - begin), masked.begin() + (to - begin), ' ');
        }
    }
    if (!keeps(masked)) {
        return false;
    }
    ctx.exits_past_leaving_accesses = true;
    return true;
}

// Whether the block ends in a conditional direct transfer whose two sides may each make the
// block's exit: the last text is that transfer, neither side calls out, and the exit counts in
// the locals with nothing recorded between blocks (traces, instrumentation points, timers). The
// guard of a block's first instruction, which raises its exception and leaves, comes before both
// sides: a block of one transfer has its two sides too.
bool TwoSidedExit(const TranslationContext& ctx, bool counts_in_state) {
    if (!ctx.two_sided_end.has_value() || !ctx.pc_assigned || !ctx.local_counts || counts_in_state ||
        ctx.IsTracingEnabled() || (ActiveIptKinds(ctx) & ipt::IPTManager::kBeginBasicBlockActive) != 0 ||
        ctx.core().HasInstructionCountTimer()) {
        return false;
    }
    const std::string_view text(ctx.code_buffer()->text(), ctx.code_buffer()->length());
    const TranslationContext::TwoSidedEnd& end = *ctx.two_sided_end;
    return end.close >= end.taken_close && end.taken_close >= ctx.last_instruction_text &&
           text.substr(end.close) == "\t}\n" &&
           !CallsOutPastSections(ctx, text.substr(ctx.last_instruction_text), ctx.last_instruction_text);
}

// `counts_in_state`: the block started with the counts written back, because it calls out or
// returns on its own; it then counts in State like a unit without local counts.
void EmitBlockExit(TranslationContext& ctx, uint32_t next_block, bool counts_in_state) {
    util::CodeBuffer* out = ctx.code_buffer();
    const uint32_t next_pc = ctx.current_pc;
    const bool ends_loop = BlockEndsLoop(ctx, next_pc);
    // The loop-back code reads the block's next PC.
    ctx.next_pc = next_pc;
    // What follows the choice of the next PC: counts, budget and the way to the successor.
    // `known_pc`: the constant the side set the PC to, if it did.
    auto tail = [&](std::optional<uint32_t> known_pc) {
        if (ctx.IsTracingEnabled()) {
            out->Add(ctx.conditional ? "\tcpuTraceCommit(%s,commit);\n" : "\tcpuTraceCommit(%s,1);\n", kCtx);
        }
        if ((ActiveIptKinds(ctx) & ipt::IPTManager::kBeginBasicBlockActive) != 0) {
            if (ctx.IsFastDebugModeEnabled()) {
                out->Add("\t// -- kIPTBeginBasicBlockInstruction\n");
            }
            out->Add("\tcpuIptNotifyBeginBasicBlockExecution(%s,%s);\n", kCtx, Compiler::GetPcSymbol());
        }
        const std::vector<uint32_t> successors = CollectSuccessors(ctx);
        const bool local = ctx.local_counts && !counts_in_state;
        // The runtime calls below may move the PC (a trace, an instrumentation point, a timer).
        if (ctx.IsTracingEnabled() || (ActiveIptKinds(ctx) & ipt::IPTManager::kBeginBasicBlockActive) != 0 ||
            ctx.core().HasInstructionCountTimer()) {
            known_pc.reset();
        }
        if (local) {
            out->Add("\tleft -= %d;\n", ctx.instruction_count);
            if (ctx.core().HasInstructionCountTimer()) {
                out->Add("\tif ((s->pct[%d] + (uint32)(left0 - left) + s->pct[%d]) >= s->timer_expiry) {\n",
                         kNativeInstructions, kInterpretedInstructions);
                EmitStoreCounts(ctx);
                out->Add("\tcpuTimerSync(%s);\n\tleft = left0 = s->iterations;\n\t}\n", kCtx);
            }
        } else {
            out->Add("\ts->pct[%d] += %u;\n", kNativeInstructions, ctx.instruction_count);
            if (ctx.core().HasInstructionCountTimer()) {
                out->Add("\tif ((s->pct[%d] + s->pct[%d]) >= s->timer_expiry) cpuTimerSync(%s);\n",
                         kNativeInstructions, kInterpretedInstructions, kCtx);
            }
            out->Add("\ts->iterations -= %d;\n", ctx.instruction_count);
            if (ctx.local_counts && !successors.empty()) {
                // The runtime may have changed the budget while the block ran.
                out->Add("\tleft = left0 = s->iterations;\n");
            }
        }
        EmitSuccessorExit(ctx, successors, next_block, local, known_pc);
    };
    if (ctx.delay_slot_pending) {
        // Each side has its own way out: on the taken side the next PC is the branch target
        // that the branch set, so the compiler can go to its block directly. The side not taken
        // comes first, as its loop-back code registers the loop that both sides may go to.
        out->Add("\tif (!s->D)");
        out->Add("\t{\n");
        if (ends_loop) {
            Compiler::EmitZolLoopBack(ctx, true);
        } else {
            out->Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), next_pc);
        }
        tail(ends_loop ? std::nullopt : std::optional<uint32_t>(next_pc));
        out->Add("\t}\n");
        out->Add(" else ");
        out->Add("\t{\n");
        std::optional<uint32_t> taken;
        if (ctx.IsDirectBlockControlTransfer() && SlotKeepsTarget(ctx)) {
            out->Add("\ts->D = 0; %s = 0x%08x;\n", Compiler::GetPcSymbol(), ctx.taken_address);
            taken = ctx.taken_address;
        } else {
            out->Add("\ts->D = 0; %s = %s;\n", Compiler::GetPcSymbol(), Compiler::GetBtaSymbol());
        }
        if (ends_loop && ctx.loop_counter_pending) {
            // The slot wrote LP_COUNT: where it ran its value stays, else the count goes down.
            out->Add("\t--(s->lpc_next);\n");
            if (CounterMask(ctx) != 0xFFFFFFFFu) {
                out->Add("\ts->lpc_next &= 0x%08x;\n", CounterMask(ctx));
            }
            out->Add("\tif (!commit) %s = s->lpc_next;\n", Compiler::GetRegisterSymbol(kLoopCounter));
        } else if (ends_loop) {
            out->Add("\t--(s->lpc_next); --(%s);\n", Compiler::GetRegisterSymbol(kLoopCounter));
            if (CounterMask(ctx) != 0xFFFFFFFFu) {
                // A narrow counter wraps at its width.
                out->Add("\ts->lpc_next &= 0x%08x; %s &= 0x%08x;\n", CounterMask(ctx),
                         Compiler::GetRegisterSymbol(kLoopCounter), CounterMask(ctx));
            }
            if (ctx.IsTracingEnabled()) {
                out->Add("\tcpuTraceLpCount(%s);\n", kCtx);
            }
        }
        // The loop counter's update leaves the PC as it is.
        tail(taken);
        out->Add("\t}\n");
        return;
    }
    if (!ends_loop && TwoSidedExit(ctx, counts_in_state)) {
        // Each side of the block's last transfer spends the budget and goes on by itself, with its
        // PC known: no join of the two PCs that the way out would need on the way on (the
        // compiler kept both and chose between them on every pass).
        const TranslationContext::TwoSidedEnd end = *ctx.two_sided_end;
        const std::string not_taken(out->text() + end.taken_close, end.close - end.taken_close);
        out->Truncate(end.taken_close);
        tail(end.taken);
        out->Add("%s", not_taken.c_str());
        tail(end.not_taken);
        out->Add("\t}\n");
        return;
    }
    std::optional<uint32_t> known_pc;
    if (ends_loop && !ctx.loop_back_registered) {
        Compiler::EmitZolLoopBack(ctx, true);
    } else if (!ctx.pc_assigned) {
        out->Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), next_pc);
        known_pc = next_pc;
    }
    tail(known_pc);
}

// The block's label and instructions; false when an instruction has no translation.
bool EmitBlockBody(TranslationContext& ctx, BasicBlock& block, bool store_counts) {
    util::CodeBuffer* buffer = ctx.code_buffer();
    ctx.SetCurrentBlock(&block);
    ctx.block_text = buffer->length();
    buffer->Add("BLK_0x%08x:\n", block.virtual_address());
    if (ctx.IsFastDebugModeEnabled()) {
        buffer->Add("\t// -- BEGIN BLOCK BLK_0x%08x\n", block.virtual_address());
    }
    if (store_counts) {
        EmitStoreCounts(ctx);
    }
    bool translated = true;
    for (Instruction* instruction : block.instructions()) {
        ctx.last_instruction_text = buffer->length();
        // An untranslated instruction still lets the block's text run to its end.
        translated = EmitInstruction(ctx, *instruction->dcode()) && translated;
    }
    return translated;
}

// The function that starts at `function` keeps the state it uses most in locals, where the
// rewrite can keep it exact; false when the rewrite refused it.
bool KeepFunctionStateInLocals(util::CodeBuffer* buffer, uint32_t function,
                               const std::vector<uint32_t>& leaving_accesses, bool* all_leave) {
    if (!buffer->ok()) {
        return false;
    }
    const std::string_view text(buffer->text(), buffer->length());
    std::string rewritten(text.substr(function));
    std::vector<uint32_t> leaving;
    for (uint32_t at : leaving_accesses) {
        if (at >= function) {
            leaving.push_back(at - function);
        }
    }
    if (!KeepStateInLocals(ReadModuleFunctions(text.substr(0, function)), rewritten, leaving, all_leave)) {
        return false;
    }
    FoldCompareFlags(rewritten);
    buffer->Truncate(function);
    buffer->Add("%s", rewritten.c_str());
    return true;
}

// The prologue defines every accessor and helper a function might call, and parsing the ones
// it does not call is a good part of compiling a small module: only those it uses stay.
void DropUnusedFunctions(util::CodeBuffer* buffer) {
    const std::string text = DropUnusedStaticFunctions(std::string_view(buffer->text(), buffer->length()));
    buffer->Truncate(0);
    buffer->Add("%s", text.c_str());
}

} // namespace

namespace {

// The module of `blocks`, a part of the unit's blocks: its one function is named after `entry`,
// the unit's first block, whichever blocks it holds. The blocks with an instruction that has no
// translation go into `untranslated`; false when there is one, or when the text did not fit.
// `local_accesses`: blocks with memory accesses may count in the locals; `*again` is set when
// one did and the rewrite that makes that exact refused the function.
bool EmitModule(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                util::CodeBuffer* buffer, const std::vector<BasicBlock*>& blocks, uint32_t entry,
                std::vector<BasicBlock*>* untranslated, bool local_accesses, bool* again) {
    TranslationContext ctx(buffer, options, unit);
    Compiler::EmitCompilationUnitPrologue(ctx);
    ctx.local_counts = !blocks.empty() && CanKeepCountsLocal(ctx);
    // With memory devices an access has more ways out than its failure (EmitStopAfterDeviceAccess).
    ctx.local_accesses = local_accesses && ctx.local_counts && !ctx.IsAnyMemoryModelledExternally();
    *again = false;
    const uint32_t function = buffer->length();
    if (blocks.empty()) {
        buffer->Add("\nvoid L_0x%08x(State* s) {\n", 0u);
        buffer->Add("}\n");
    } else {
        buffer->Add("\nvoid ");
        Compiler::GetBlockLabelForPcAddress(buffer, entry);
        buffer->Add("(State* s) {\n");
        Compiler::EmitBlockVariables(ctx);
        if (TranslationTimingInterface* pipeline = Pipeline(ctx)) {
            pipeline->EmitPipelineBlockBegin(*buffer);
        }
        ctx.unit_entry_addresses().insert(blocks.front()->virtual_address());
        if (blocks.size() > 1) {
            buffer->Add("\tswitch (%s)\n", Compiler::GetPcSymbol());
            buffer->Add("\t{\n");
            for (const BasicBlock* block : blocks) {
                buffer->Add("\t\tcase 0x%08x: goto BLK_0x%08x;\n", block->virtual_address(),
                            block->virtual_address());
                ctx.unit_entry_addresses().insert(block->virtual_address());
            }
            buffer->Add("\t}\n");
        }
    }
    bool success = true;
    for (size_t i = 0; i < blocks.size(); ++i) {
        BasicBlock* block = blocks[i];
        const uint32_t begin = buffer->length();
        const bool translated = EmitBlockBody(ctx, *block, false);
        bool counts_in_state = false;
        if (ctx.local_counts && (!translated || !LeavesCountsAlone(ctx, begin))) {
            // Written again, starting with the counts in State. A module that failed is not
            // compiled, so its block is left as it is.
            if (translated) {
                buffer->Truncate(begin);
                std::erase_if(ctx.leaving_accesses, [&](uint32_t at) { return at >= begin; });
                EmitBlockBody(ctx, *block, true);
            }
            counts_in_state = true;
        } else if (ctx.local_counts && !ctx.access_sections.empty()) {
            ctx.used_local_accesses = true;
        }
        if (!translated) {
            untranslated->push_back(block);
        }
        success = translated && success;
        const uint32_t next_block = i + 1 < blocks.size() ? blocks[i + 1]->virtual_address() : 1;
        EmitBlockExit(ctx, next_block, counts_in_state);
    }
    const std::string_view text(buffer->text(), buffer->length());
    if (ctx.local_counts && text.find("\tgoto LEAVE;\n", function) != std::string_view::npos) {
        buffer->Add("LEAVE:\n");
        EmitStoreCounts(ctx);
        buffer->Add("\treturn;\n");
    }
    if (!blocks.empty()) {
        buffer->Add("}\n");
        // A module that failed is not compiled.
        bool all_leave = true;
        const bool kept =
            success && KeepFunctionStateInLocals(buffer, function, ctx.leaving_accesses, &all_leave);
        if (success && ((!kept && ctx.used_local_accesses) ||
                        (ctx.exits_past_leaving_accesses && (!kept || !all_leave)))) {
            *again = true;
        }
    }
    return success && buffer->ok();
}

} // namespace

bool Compiler::Compile(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                       util::CodeBuffer* buffer) {
    std::vector<BasicBlock*> blocks(unit.blocks().begin(), unit.blocks().end());
    const uint32_t entry = blocks.empty() ? 0u : blocks.front()->virtual_address();
    // A module whose blocks with accesses count in the locals only where the rewrite keeps
    // state in locals: where it refuses, the module is generated again with them counting in
    // State.
    auto emit = [&](std::vector<BasicBlock*>* untranslated_blocks) {
        bool again = false;
        bool emitted = EmitModule(unit, options, buffer, blocks, entry, untranslated_blocks, true, &again);
        if (again) {
            buffer->Reset();
            untranslated_blocks->clear();
            emitted = EmitModule(unit, options, buffer, blocks, entry, untranslated_blocks, false, &again);
        }
        return emitted;
    };
    std::vector<BasicBlock*> untranslated;
    bool success = emit(&untranslated);
    if (!success && buffer->ok() && !untranslated.empty() && untranslated.size() < blocks.size()) {
        // A block with an instruction that has no translation stays in the interpreter, and the
        // unit is compiled without it: its address is no entry of the module, and the blocks
        // that go to it leave native code there.
        for (const BasicBlock* block : untranslated) {
            blocks.erase(std::find(blocks.begin(), blocks.end(), block));
        }
        buffer->Reset();
        std::vector<BasicBlock*> again;
        success = emit(&again);
        if (success && unit.module() != nullptr) {
            for (const BasicBlock* block : untranslated) {
                unit.module()->LeaveOut(block->physical_address());
            }
        }
    }
    if (!buffer->ok()) {
        KLOG_INFO("[JIT] Maximum compilation buffer size of '%d' bytes exceeded, skipping JIT compilation of "
                  "region.",
                  static_cast<int>(buffer->capacity()));
        return false;
    }
    if (success) {
        DropUnusedFunctions(buffer);
    }
    return success;
}

void Compiler::EmitCompilationUnitPrologue(TranslationContext& ctx) {
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("%s", sys::cpu::GetStateDeclarationText());
    TranslationRuntime::GetRuntimeApiDefinitions(ctx);
    EmitWriteAccessors(ctx);
    EmitReadAccessors(ctx);
    if (ctx.GetIsaOptions().xy_option) {
        EmitXyCommitDst(ctx.GetIsaOptions(), ctx.GetSimOptions(), out);
        EmitXySyncSrc(ctx.GetIsaOptions(), ctx.GetSimOptions(), out);
    }
    TranslationTimingInterface* timing = ctx.core().GetTimingEmitters();
    if ((ctx.IsMemoryModelEnabled() || ctx.IsMetronEnabled()) && timing != nullptr &&
        timing->HasMemoryMapModel()) {
        timing->EmitMemoryModuleBegin(*out);
    }
    if (TranslationTimingInterface* pipeline = Pipeline(ctx)) {
        pipeline->EmitPipelineModuleBegin(*out);
    }
}

void Compiler::GetBlockLabelForPcAddress(util::CodeBuffer* buffer, uint32_t address) {
    buffer->Add("L_0x%08x", address);
}

void Compiler::EmitBlockVariables(TranslationContext& ctx) {
    ctx.code_buffer()->Add("\tuint32 t1,t2,reg1,maddr,wdata0,wdata1,mask,commit;uint8 shift;");
    ctx.code_buffer()->Add(ctx.IsMetronEnabled() ? "uint64 data64,pcycle;\n" : "uint64 data64;\n");
    if (ctx.local_counts) {
        ctx.code_buffer()->Add("\t%.*s\n", static_cast<int>(kCountsDeclaration.size()),
                               kCountsDeclaration.data());
    }
}

void Compiler::EmitInstCommit(TranslationContext& ctx) {
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\tif (s->D) { s->D = 0; %s = %s; }\n", GetPcSymbol(), GetBtaSymbol());
    if (IsLastInstructionEndingLoop(ctx)) {
        // The instruction ends the loop: it goes back or on as at the block's own exit.
        out->Add("\telse {\n");
        EmitZolLoopBack(ctx, true, false);
        out->Add("\t}\n");
    } else {
        out->Add("\telse { %s = 0x%08x; }\n", GetPcSymbol(), ctx.next_pc);
    }
    if (ctx.IsTracingEnabled()) {
        out->Add("\tcpuTraceCommit(%s,1);\n", kCtx);
    }
}

void Compiler::EmitInstCommitAndReturnToInterpreter(TranslationContext& ctx) {
    EmitInstCommit(ctx);
    EmitPipelineCommit(ctx);
    if (ctx.instruction_count != 0) {
        ctx.code_buffer()->Add("\ts->pct[%d] += %u;\n", kNativeInstructions, ctx.instruction_count);
    }
    ctx.code_buffer()->Add("\treturn;\n");
}

void Compiler::EmitDelaySlotUpdate(TranslationContext& ctx, uint32_t, uint32_t fall_through) {
    EmitDelaySlotUpdate(ctx, static_cast<const char*>(nullptr), fall_through);
}

void Compiler::EmitDelaySlotUpdate(TranslationContext& ctx, const char*, uint32_t fall_through) {
    const Dcode* d = ctx.GetCurrentInst();
    if (d == nullptr || (d->flags & Dcode::kFlagDelaySlot) == 0) {
        return;
    }
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\ts->D = 1;\n");
    out->Add("\t%s = 0x%08x;\n", GetPcSymbol(), ctx.GetAlignedPc(fall_through));
    if (ctx.IsProfilingEnabled()) {
        out->Add("\t++s->pct[%d];\n", kDelayedBranches);
    }
    ctx.delay_slot_pending = true;
}

void Compiler::EmitIllegalInstSeqCheck(TranslationContext& ctx) {
    if (!ctx.delay_slot_pending && !ctx.IsCurrentInstFirstBlockInstr()) {
        return;
    }
    util::CodeBuffer* out = ctx.code_buffer();
    const uint32_t begin = out->length();
    out->Add("\tif (s->D)");
    out->Add("\t{\n");
    // The guard of nearly every block's first instruction: it counts in State on its own, so
    // that it leaves the block's counts in the locals.
    EmitStoreCounts(ctx);
    out->Add("\tcpuExcEnter(%s,0x%08x,0x%08x,0x%08x);\n", kCtx,
             InstructionError(ctx, sys::cpu::exc::ExceptionCauseEnum::IllegalSequence), ctx.current_pc,
             ctx.current_pc);
    if (ctx.IsTracingEnabled()) {
        out->Add("\tcpuTraceException(%s);\n", kCtx);
    }
    EmitAbandonSequence(ctx, AbandonTrace::kNone);
    if (ctx.local_counts) {
        ctx.counted_sections.emplace_back(begin, out->length());
    }
}

bool Compiler::EndsLoop(TranslationContext& ctx) {
    return IsLastInstructionEndingLoop(ctx);
}

void Compiler::EmitZolLoopBack(TranslationContext& ctx, bool with_else, bool registers) {
    util::CodeBuffer* out = ctx.code_buffer();
    const arch::conf::IsaOptions& isa = ctx.GetIsaOptions();
    if (ctx.loop_bounds_before) {
        out->Add("\tif (mask)");
    } else {
        out->Add("\tif (%s && (s->lp_end == 0x%08x))", LoopArmedTest(ctx), ctx.next_pc);
    }
    out->Add("\t{\n");
    const char* counter = ctx.loop_counter_pending ? "s->lpc_next" : GetRegisterSymbol(kLoopCounter);
    char test[64];
    if (isa.family == arch::conf::IsaOptions::kFamilyFinch) {
        snprintf(test, sizeof(test), "%s-- && %s", counter, counter);
    } else {
        snprintf(test, sizeof(test), "--%s", counter);
    }
    if (ctx.loop_bounds_before) {
        // The loop's end was the block's next PC.
        out->Add("\t%s = (%s) ? wdata1 : 0x%08x;\n", GetPcSymbol(), test, ctx.next_pc);
    } else {
        out->Add("\t%s = (%s) ? s->lp_start : s->lp_end;\n", GetPcSymbol(), test);
    }
    if (CounterMask(ctx) != 0xFFFFFFFFu) {
        // A narrow counter wraps at its width: from 0 it goes on at its largest count.
        out->Add("\t%s &= 0x%08x;\n", counter, CounterMask(ctx));
    }
    if (ctx.IsTracingEnabled()) {
        out->Add("\tif (%s == %s) cpuTraceLpBack(%s);\n", GetPcSymbol(),
                 ctx.loop_bounds_before ? "wdata1" : "s->lp_start", kCtx);
        out->Add("\tcpuTraceLpCount(%s);\n", kCtx);
    }
    if (ctx.loop_counter_pending) {
        out->Add("\tif (!commit) %s = s->lpc_next;\n", GetRegisterSymbol(kLoopCounter));
    }
    out->Add("\t}\n");
    if (with_else) {
        out->Add("\telse");
        out->Add("\t{\n");
        out->Add("\t%s = 0x%08x;\n", GetPcSymbol(), ctx.next_pc);
        out->Add("\t}\n");
    }
    if (registers) {
        ctx.RegisterZolLoopBackCheck();
    }
}

void Compiler::EmitPipelineUpdate(TranslationContext& ctx) {
    TranslationTimingInterface* pipeline = Pipeline(ctx);
    if (pipeline == nullptr) {
        return;
    }
    const Dcode& d = *ctx.GetCurrentInst();
    auto source = [&](uint8_t flag, uint8_t reg) {
        return (d.src_flags & flag) != 0 ? GetRegisterTimeMetronSymbol(reg) : GetZeroSymbol();
    };
    auto destination = [&](uint8_t flag, uint8_t reg) {
        return (d.dst_flags & flag) != 0 ? GetRegisterTimeMetronSymbol(reg) : "s->ignore";
    };
    pipeline->EmitPipelineModelUpdate(*ctx.code_buffer(), d, source(Dcode::kSrc1, d.src1_reg),
                                      source(Dcode::kSrc2, d.src2_reg), destination(Dcode::kDst1, d.dst1_reg),
                                      destination(Dcode::kDst2, d.dst2_reg));
    ctx.model_update_emitted = true;
}

void Compiler::EmitPipelineCommit(TranslationContext& ctx) {
    if (TranslationTimingInterface* pipeline = Pipeline(ctx)) {
        pipeline->EmitPipelineBlockEnd(*ctx.code_buffer());
    }
}

void Compiler::EmitInstFetchAccess(TranslationContext& ctx) {
    if (TranslationTimingInterface* memory = MemoryModel(ctx)) {
        if (ctx.IsMetronEnabled()) {
            ctx.code_buffer()->Add("\ts->cyc_fet =");
        }
        memory->EmitMemoryFetch(*ctx.code_buffer(), *ctx.GetCurrentInst(), ctx.current_pc);
    }
}

void Compiler::EmitInstMemoryAccess(TranslationContext& ctx, const char* address) {
    if (TranslationTimingInterface* memory = MemoryModel(ctx)) {
        if (ctx.IsMetronEnabled()) {
            ctx.code_buffer()->Add("\ts->cyc_mem =");
        }
        memory->EmitMemoryAccess(*ctx.code_buffer(), *ctx.GetCurrentInst(), address);
    }
}

namespace {

bool Links(const TranslationContext& ctx) {
    const Dcode* d = ctx.GetCurrentInst();
    return d != nullptr && (d->flags & Dcode::kFlagLink) != 0;
}

} // namespace

void Compiler::EmitProfCallFreqUpdate(TranslationContext& ctx, uint32_t target) {
    if (ctx.IsCallFreqRecordingEnabled() && Links(ctx)) {
        EmitHistogramIncrement(ctx, kHistCall, target);
    }
}

void Compiler::EmitProfCallFreqUpdate(TranslationContext& ctx, const char* target) {
    if (ctx.IsCallFreqRecordingEnabled() && Links(ctx)) {
        ctx.code_buffer()->Add("\tcpuHistInc(%s,%u,%s);\n", kCtx, kHistCall, target);
    }
}

void Compiler::EmitProfCallGraphUpdate(TranslationContext& ctx, uint32_t target) {
    if (ctx.IsCallGraphRecordingEnabled() && Links(ctx)) {
        ctx.code_buffer()->Add("\t\tcpuMultiHistInc(%s,%u,0x%08x,0x%08x);\n", kCtx, kMultiHistCallGraph,
                               ctx.current_pc, target);
    }
}

void Compiler::EmitProfCallGraphUpdate(TranslationContext& ctx, const char* target) {
    if (ctx.IsCallGraphRecordingEnabled() && Links(ctx)) {
        ctx.code_buffer()->Add("\t\tcpuMultiHistInc(%s,%u,0x%08x,%s);\n", kCtx, kMultiHistCallGraph,
                               ctx.current_pc, target);
    }
}

void Compiler::EmitProfDkilledUpdate(TranslationContext& ctx, uint32_t fall_through) {
    const Dcode* d = ctx.GetCurrentInst();
    if (ctx.IsDelaySlotKilledRecordingEnabled() && d != nullptr && (d->flags & Dcode::kFlagDelaySlot) == 0) {
        EmitHistogramIncrement(ctx, kHistDelaySlotKilled, fall_through);
    }
}

void Compiler::EmitMemorySideEffectTrace(TranslationContext& ctx, int kind, int bitset, const char* address,
                                         const char* data) {
    if (!ctx.IsTracingEnabled()) {
        return;
    }
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\ts->t_kind = %d; s->t_addr = %s;\n", kind, address);
    out->Add("\ts->t_data = %s; s->t_bitset = %d;\n", data, bitset);
    out->Add("\tcpuTraceMemSideEffect(%s);\n", kCtx);
}

void Compiler::EmitCustomMemRegSideEffectTrace(TranslationContext& ctx, int kind, const char* address,
                                               int offset, uint32_t reg) {
    if (!ctx.IsTracingEnabled()) {
        return;
    }
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\ts->t_kind = %d; ", kind);
    if (offset != 0) {
        out->Add(" s->t_addr = %s + %d;\n", address, offset);
    } else {
        out->Add(" s->t_addr = %s;\n", address);
    }
    const bool pair = kind == 1 || kind == 3;
    out->Add("\ts->t_data = %s; s->t_bitset = %d;\n",
             pair ? ctx.GetRegisterPairSym(reg) : GetRegisterSymbol(reg), static_cast<int>(reg));
    out->Add("\tcpuTraceCustomMemRegSideEffect(%s);\n", kCtx);
}

namespace {

void EmitRegisterWriteTrace(TranslationContext& ctx, int kind, const char* data, uint32_t reg) {
    if (!ctx.IsTracingEnabled()) {
        return;
    }
    util::CodeBuffer* out = ctx.code_buffer();
    out->Add("\ts->t_kind = %d; \n", kind);
    out->Add("\ts->t_data = %s; s->t_bitset = %d;\n", data, static_cast<int>(reg));
    out->Add("\tcpuTraceCustomMemRegSideEffect(%s);\n", kCtx);
}

} // namespace

void Compiler::EmitCustomRegSideEffectTrace(TranslationContext& ctx, uint32_t reg) {
    EmitRegisterWriteTrace(ctx, 4, GetRegisterSymbol(reg), reg);
}

void Compiler::EmitCustomRegPairSideEffectTrace(TranslationContext& ctx, uint32_t reg) {
    EmitRegisterWriteTrace(ctx, 5, TranslationContext::GetRegisterRawPairSym(reg), reg);
}

void Compiler::EmitRegisterPairAssignment(TranslationContext& ctx, uint32_t reg, const char* expr) {
    const char* pair = TranslationContext::GetRegisterRawPairSym(reg);
    if (ctx.core().IsBigEndian()) {
        ctx.code_buffer()->Add("\t%s = ((uint64)(%s)>>32)|((uint64)(%s)<<32);\n", pair, expr, expr);
    } else {
        ctx.code_buffer()->Add("\t%s = %s;\n", pair, expr);
    }
}

void Compiler::EmitRegisterPairSwapIfBigEndian(TranslationContext& ctx, uint32_t reg) {
    if (ctx.core().IsBigEndian()) {
        ctx.code_buffer()->Add("\t%s = %s;\n", TranslationContext::GetRegisterRawPairSym(reg),
                               GetRegisterPairBeSymbol(reg));
    }
}

void Compiler::EmitAbandonSequence(TranslationContext& ctx, AbandonTrace trace, bool pipeline_end) {
    util::CodeBuffer* out = ctx.code_buffer();
    if (ctx.IsTracingEnabled()) {
        if (trace == AbandonTrace::kException) {
            out->Add("\t\tcpuTraceException(%s);\n", kCtx);
        } else if (trace == AbandonTrace::kCommit) {
            out->Add("\tcpuTraceCommit(%s,0);\n", kCtx);
        }
    }
    if (pipeline_end) {
        EmitPipelineCommit(ctx);
    }
    if (ctx.instruction_count > 1) {
        out->Add("\ts->pct[%d] += %u;\n", kNativeInstructions, ctx.instruction_count - 1);
    }
    out->Add("\treturn;\n");
    out->Add("\t}\n");
}

} // namespace kestro::translate
