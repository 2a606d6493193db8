// The C text of the branch, jump, loop, indexed-jump and interrupt- and exception-return
// instructions. Each case runs inside the per-instruction frame and tells the block exit where
// control may go.
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "translate/Compiler.h"
#include "translate/TranslationContext.h"
#include "translate/TranslationTimingInterface.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/Assertion.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

constexpr uint32_t kAuxJliBase = 0x290;
constexpr uint32_t kAuxEiBase = 0x292;
constexpr uint32_t kAuxLpStart = 2;
constexpr uint32_t kAuxLpEnd = 3;

bool HasDelaySlot(const Dcode& d) {
    return (d.flags & Dcode::kFlagDelaySlot) != 0;
}

bool Links(const Dcode& d) {
    return (d.flags & Dcode::kFlagLink) != 0;
}

// The address after the instruction and its delay slot: the return address of the linking
// forms and the continuation of a branch that is not taken.
uint32_t LinkAddress(const TranslationContext& ctx) {
    return ctx.GetAlignedPc(ctx.current_pc + ctx.inst()->fetch_size);
}

// The block's last instruction is the end of a zero-overhead loop: a branch there that is not
// taken loops back.
bool EndsLoop(const TranslationContext& ctx) {
    const BasicBlock* block = ctx.block();
    return ctx.IsCurrentInstLastBlockInstr() && block != nullptr &&
           ((block->flags() & profile::BlockEntry::kFlagLoopEnd) != 0 || ctx.IsInstAtLoopEnd(ctx.next_pc));
}

// A taken branch at the end of a zero-overhead loop leaves the loop, but every core except
// Plover still counts the pass, as the interpreter does.
void EmitTakenLoopEndCount(TranslationContext& ctx) {
    const arch::conf::IsaOptions& isa = ctx.GetIsaOptions();
    if (HasDelaySlot(*ctx.inst()) || !EndsLoop(ctx) || isa.IsPlover()) {
        return;
    }
    const bool execution_slot = isa.IsWren() && isa.version >= 2;
    const char* condition = execution_slot ? "!s->L && !s->ES" : "!s->L";
    const char* counter = Compiler::GetRegisterSymbol(Dcode::kRegLpCount);
    // A narrow counter wraps at its width, as the interpreter commits it.
    const uint32_t width = isa.lpc_size;
    const uint32_t mask = width == 0 || width >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (32 - width);
    if (mask != 0xFFFFFFFFu) {
        ctx.code_buffer()->Add("\tif (%s && (s->lp_end == 0x%08x)) { --%s; %s &= 0x%08x;%s }\n", condition,
                               ctx.next_pc, counter, counter, mask,
                               ctx.IsTracingEnabled() ? " cpuTraceLpCount(s->ctx);" : "");
    } else if (ctx.IsTracingEnabled()) {
        // The trace shows the count the pass left, as the interpreter's loop end does.
        ctx.code_buffer()->Add("\tif (%s && (s->lp_end == 0x%08x)) { --%s; cpuTraceLpCount(s->ctx); }\n",
                               condition, ctx.next_pc, counter);
    } else {
        ctx.code_buffer()->Add("\tif (%s && (s->lp_end == 0x%08x)) --%s;\n", condition, ctx.next_pc, counter);
    }
}

// The pipeline model's view of the branch outcome, under Metron.
void EmitBranchModel(TranslationContext& ctx, bool taken) {
    TranslationTimingInterface* timing = ctx.core().GetTimingEmitters();
    if (!ctx.IsMetronEnabled() || timing == nullptr || !timing->HasPipelineModel()) {
        return;
    }
    if (taken) {
        timing->EmitPipelineBranchTaken(*ctx.code_buffer(), *ctx.inst(), ctx.current_pc);
    } else {
        timing->EmitPipelineBranchNotTaken(*ctx.code_buffer(), *ctx.inst(), ctx.current_pc);
    }
}

// Where a conditional transfer to `target` with no delay slot, not at a loop's end, has its taken
// side close (at `taken_close`) and itself (at the buffer's end, before its last "\t}\n").
void NoteTwoSidedEnd(TranslationContext& ctx, uint32_t taken_close, uint32_t target, uint32_t link) {
    if (!HasDelaySlot(*ctx.inst()) && !EndsLoop(ctx)) {
        ctx.two_sided_end =
            TranslationContext::TwoSidedEnd{taken_close, ctx.code_buffer()->length(), target, link};
    }
}

// The not-taken side of a conditional transfer, opened after its taken side; `direct`: the taken
// side goes to `target`.
void EmitNotTakenPart(TranslationContext& ctx, uint32_t link, bool direct, uint32_t target) {
    util::CodeBuffer& out = *ctx.code_buffer();
    const uint32_t taken_close = out.length();
    out.Add("\t}\n\telse\n\t{\n");
    EmitBranchModel(ctx, false);
    out.Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), link);
    if (!HasDelaySlot(*ctx.inst()) && EndsLoop(ctx)) {
        Compiler::EmitZolLoopBack(ctx, true);
    }
    if (direct) {
        NoteTwoSidedEnd(ctx, taken_close, target, link);
    }
    out.Add("\t}\n");
}

// The profiling of a taken branch with a target known at generation time.
void EmitTakenProfile(TranslationContext& ctx, uint32_t target, uint32_t link) {
    Compiler::EmitProfCallFreqUpdate(ctx, target);
    Compiler::EmitProfCallGraphUpdate(ctx, target);
    Compiler::EmitProfDkilledUpdate(ctx, link);
}

void EmitExitBookkeeping(TranslationContext& ctx, bool direct, uint32_t link, uint32_t target) {
    if (!HasDelaySlot(*ctx.inst())) {
        ctx.pc_assigned = true;
    }
    if (direct) {
        ctx.SetDirectBlockControlTransfer(link, target);
    } else {
        ctx.SetIndirectBlockControlTransfer();
    }
}

// bcc, br, jcc_src1 and jcc_src2: an optional condition around the taken part.
void EmitBranchOrJump(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    Compiler::EmitIllegalInstSeqCheck(ctx);
    const uint32_t link = LinkAddress(ctx);
    Compiler::EmitPipelineUpdate(ctx);
    const bool conditional = d.opcode != OpCode::br && Compiler::EmitIfConditionCodeSet(ctx);
    if (conditional) {
        out.Add("\t{\n");
    }
    EmitBranchModel(ctx, true);
    const bool jump = d.opcode == OpCode::jcc_src1 || d.opcode == OpCode::jcc_src2;
    if (jump) {
        const char* source = d.opcode == OpCode::jcc_src1 ? ctx.src1_sym : ctx.src2_sym;
        out.Add("\t%s = %s & %s;\n", ctx.target_sym, source, "s->pc_mask");
        Compiler::EmitDelaySlotUpdate(ctx, ctx.target_sym, ctx.next_pc);
    } else {
        out.Add("\t%s = 0x%08x;\n", ctx.target_sym, d.target);
        Compiler::EmitDelaySlotUpdate(ctx, d.target, ctx.next_pc);
    }
    if (Links(d)) {
        out.Add("\t%s = 0x%08x;\n", Compiler::GetRegisterSymbol(Dcode::kRegBlink), link);
    }
    EmitTakenLoopEndCount(ctx);
    if (jump) {
        // The target symbol holds the destination whether or not a delay slot follows.
        Compiler::EmitProfCallFreqUpdate(ctx, ctx.target_sym);
        Compiler::EmitProfCallGraphUpdate(ctx, ctx.target_sym);
        Compiler::EmitProfDkilledUpdate(ctx, link);
    } else {
        EmitTakenProfile(ctx, d.target, link);
    }
    if (conditional) {
        EmitNotTakenPart(ctx, link, !jump, d.target);
    }
    EmitExitBookkeeping(ctx, !jump, link, d.target);
    if (jump && conditional) {
        ctx.pc_assigned = true;
    }
}

// The comparison that opens the taken part of brcc, bbit0 and bbit1.
void EmitCompareTest(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const char* a = ctx.src1_sym;
    const char* b = ctx.src2_sym;
    if (d.opcode != OpCode::brcc) {
        // Unsigned, so that bit 31 is tested without shifting into the sign.
        out.Add("\tif ((%s & (1U<<(%s & 31))) %s 0) {\n", a, b, d.opcode == OpCode::bbit0 ? "==" : "!=");
        return;
    }
    struct Row {
        uint8_t cc;
        const char* format;
    };
    static constexpr Row kTests[] = {
        {1, "\tif (%s == %s) {\n"},
        {2, "\tif (%s != %s) {\n"},
        {5, "\tif ((unsigned)%s <  (unsigned)%s) {\n"},
        {6, "\tif ((unsigned)%s >= (unsigned)%s) {\n"},
        {10, "\tif ((signed)%s >= (signed)%s) {\n"},
        {11, "\tif ((signed)%s <  (signed)%s) {\n"},
    };
    for (const Row& row : kTests) {
        if (row.cc == d.cc) {
            out.Add(row.format, a, b);
            return;
        }
    }
    KESTRO_UNREACHABLE_MSG("[JIT] Unexpected BRCC condition)");
}

// brcc, bbit0 and bbit1: the comparison decides, and commit records which side ran.
void EmitCompareAndBranch(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    Compiler::EmitIllegalInstSeqCheck(ctx);
    const uint32_t link = LinkAddress(ctx);
    Compiler::EmitPipelineUpdate(ctx);
    EmitCompareTest(ctx);
    Compiler::EmitSetConditionalResultOutcome(ctx, 1);
    EmitBranchModel(ctx, true);
    out.Add("\t\t%s = 0x%08x;\n", ctx.target_sym, d.target);
    Compiler::EmitDelaySlotUpdate(ctx, d.target, ctx.next_pc);
    EmitTakenLoopEndCount(ctx);
    Compiler::EmitProfDkilledUpdate(ctx, link);
    const uint32_t taken_close = out.length();
    out.Add("\t} else {\n");
    Compiler::EmitSetConditionalResultOutcome(ctx, 0);
    EmitBranchModel(ctx, false);
    out.Add("\t\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), link);
    if (!HasDelaySlot(d) && EndsLoop(ctx)) {
        Compiler::EmitZolLoopBack(ctx, true);
    }
    NoteTwoSidedEnd(ctx, taken_close, d.target, link);
    out.Add("\t}\n");
    EmitExitBookkeeping(ctx, true, link, d.target);
}

// bi, bih, jli_s and ei_s: the target is computed from a table base and an index.
void EmitIndexedBranch(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    Compiler::EmitIllegalInstSeqCheck(ctx);
    Compiler::EmitPipelineUpdate(ctx);
    EmitBranchModel(ctx, true);
    const char* pc = Compiler::GetPcSymbol();
    switch (d.opcode) {
    case OpCode::bi:
    case OpCode::bih:
        out.Add("\t%s = (0x%08x + ((%s)<<%d)) & %s;\n", pc, ctx.next_pc, ctx.src2_sym,
                d.opcode == OpCode::bi ? 2 : 1, "s->pc_mask");
        break;
    case OpCode::jli_s:
        out.Add("\t%s = (s->auxs[%d] + %s) & %s;\n", pc, kAuxJliBase, ctx.src2_sym, "s->pc_mask");
        out.Add("\t%s = 0x%08x;\n", Compiler::GetRegisterSymbol(Dcode::kRegBlink), LinkAddress(ctx));
        Compiler::EmitProfCallFreqUpdate(ctx, pc);
        break;
    case OpCode::ei_s:
        out.Add("\t%s = (s->auxs[0x%03x] + %s) & %s;\n", pc, kAuxEiBase, ctx.src2_sym, "s->pc_mask");
        // The table entry runs in an execution slot and returns behind this 16-bit instruction.
        out.Add("\t%s = 0x%08x;\n", Compiler::GetBtaSymbol(), ctx.GetAlignedPc(ctx.current_pc + 2));
        out.Add("\ts->ES = 1;\n");
        break;
    default:
        KESTRO_UNREACHABLE();
    }
    EmitExitBookkeeping(ctx, false, 0, 0);
}

// lpcc: records the loop for the translator, then sets up the loop or skips it. A program sets
// its loops up again and again: when this lp's runtime writes were the last writes of the loop
// registers, which still hold its loop, and the writes are plain, the registry holds the loop
// and its end is learnt, so that doing it all again changes nothing and the lp skips the calls.
void EmitLoopSetup(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const uint32_t loop_end = ctx.GetAlignedPc(d.target);
    const uint32_t loop_start = ctx.next_pc;
    const bool tracing = ctx.IsTracingEnabled();
    Compiler::EmitIllegalInstSeqCheck(ctx);
    Compiler::EmitPipelineUpdate(ctx);
    out.Add("\t{\n\tconst int lp_known = s->loop_writes_plain && s->loop_set_up && "
            "s->lp_start == 0x%08x && s->lp_end == 0x%08x;\n",
            loop_start, loop_end);
    out.Add("\tif (!lp_known)\n");
    out.Add("\tcpuW_LP_END(%s,0x%08x,0x%08x);\n", "s->ctx", loop_end, loop_start);
    const bool conditional = Compiler::EmitIfConditionCodeSet(ctx);
    if (conditional) {
        out.Add("\t{\n");
    }
    out.Add("\tif (!lp_known) {\n");
    out.Add("\tcpuW_LP_AUX(%s,0x%08x,0x%08x);\n", "s->ctx", kAuxLpStart, loop_start);
    out.Add("\tcpuW_LP_AUX(%s,0x%08x,0x%08x);\n", "s->ctx", kAuxLpEnd, loop_end);
    out.Add("\ts->loop_set_up = s->loop_writes_plain;\n");
    out.Add("\t}\n");
    out.Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), loop_start);
    out.Add("\ts->L = 0;\n");
    if (tracing) {
        out.Add("\tcpuTraceLpInst(%s, 0, 0x%08x);\n", "s->ctx", loop_end);
    }
    if (conditional) {
        out.Add("\t}\n\telse\n\t{\n");
        EmitBranchModel(ctx, false);
        if (tracing) {
            out.Add("\tcpuTraceLpInst(%s, 1, 0x%08x);\n", "s->ctx", loop_end);
        }
        out.Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), loop_end);
        out.Add("\t}\n");
    }
    out.Add("\t}\n");
    ctx.pc_assigned = true;
    ctx.SetDirectBlockControlTransfer(loop_start, loop_end);
}

// rtie, j.f [ilink1] and j.f [ilink2]: the core restores the context and leaves the return
// address in next_pc.
void EmitContextReturn(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const char* pc = Compiler::GetPcSymbol();
    if (d.opcode == OpCode::rtie) {
        Compiler::EmitIllegalInstSeqCheck(ctx);
        out.Add("\t%s = 0x%08x;\n", pc, ctx.current_pc);
        out.Add("\tcpuExcExit(%s);\n", "s->ctx");
        out.Add("\t%s = %s & %s;\n", pc, "s->next_pc", "s->pc_mask");
        if (ctx.IsTracingEnabled()) {
            out.Add("\tcpuTraceRTIE (%s);\n", "s->ctx");
        }
        ctx.pc_assigned = true;
        return;
    }
    const bool conditional = Compiler::EmitIfConditionCodeSet(ctx);
    if (conditional) {
        out.Add("\t{\n");
    }
    out.Add("\t%s = 0x%08x;\n", pc, ctx.current_pc);
    out.Add("\tcpuIrqExit(%s,%u);\n", "s->ctx", d.opcode == OpCode::j_f_ilink1 ? 1u : 2u);
    out.Add("\t%s = %s & %s;\n", pc, "s->next_pc", "s->pc_mask");
    if (conditional) {
        // The exit PC is this case's: a return that is not taken goes on behind it.
        EmitNotTakenPart(ctx, ctx.next_pc, false, 0);
    }
    ctx.pc_assigned = true;
    ctx.SetIndirectBlockControlTransfer();
}

} // namespace

bool Compiler::EmitControlFlowInst(TranslationContext& ctx) {
    switch (ctx.inst()->opcode) {
    case OpCode::bcc:
    case OpCode::br:
    case OpCode::jcc_src1:
    case OpCode::jcc_src2:
        EmitBranchOrJump(ctx);
        return true;
    case OpCode::brcc:
    case OpCode::bbit0:
    case OpCode::bbit1:
        EmitCompareAndBranch(ctx);
        return true;
    case OpCode::lpcc:
        EmitLoopSetup(ctx);
        return true;
    case OpCode::bi:
    case OpCode::bih:
    case OpCode::jli_s:
    case OpCode::ei_s:
        EmitIndexedBranch(ctx);
        return true;
    case OpCode::rtie:
    case OpCode::j_f_ilink1:
    case OpCode::j_f_ilink2:
        EmitContextReturn(ctx);
        return true;
    default:
        return false;
    }
}

} // namespace kestro::translate
