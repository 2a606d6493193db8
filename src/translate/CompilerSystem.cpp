// The C text of the loads and stores, the exchange, exclusive-access and indexed-load
// instructions, enter and leave, the auxiliary-register instructions, the interrupt-enable and
// flag instructions, sleep and wait, traps, breaks and the no-operations. Every runtime call
// that can fail is tested and followed by the abandon sequence: the instruction does not count
// and native code returns with the PC the runtime left.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ipt/IPTManager.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/exc/Exception.h"
#include "translate/Compiler.h"
#include "translate/TranslationContext.h"
#include "translate/TranslationCoreInterface.h"
#include "util/Assertion.h"
#include "util/CodeBuffer.h"
#include "util/StringAllocator.h"

namespace kestro::translate {

namespace {

using arch::conf::IsaOptions;
using isa::zorn::Dcode;
using isa::zorn::OpCode;
using sys::cpu::exc::ExceptionCauseEnum;
using sys::cpu::exc::ExceptionParamEnum;
using sys::cpu::exc::ExceptionVectorEnum;

constexpr const char* kCtx = "s->ctx";
constexpr const char* kMaddr = "maddr";
constexpr const char* kLdiBase = "s->auxs[0x291]";
constexpr uint32_t kStatus32 = 0xa;
constexpr uint32_t kRegFp = 27;
constexpr uint32_t kPendingInterrupt = 1;
// The performance counter of the instructions native code ran.
constexpr uint32_t kNativeInstructions = 1;

// The trace callbacks of the accesses that have no accessor of their own.
constexpr int kTraceLoadWord = 5;
constexpr int kTraceStoreWord = 9;
constexpr int kTraceExchange = 11;

// Kinds of the custom side-effect traces of enter and leave.
constexpr int kCustomRegLoaded = 0;
constexpr int kCustomPairLoaded = 1;
constexpr int kCustomRegStored = 2;
constexpr int kCustomPairStored = 3;

const char* R(uint32_t reg) {
    return Compiler::GetRegisterSymbol(reg);
}

bool IsImmediate(const Dcode& d, const uint32_t* operand) {
    return operand == &d.imm1 || operand == &d.imm2 || operand == &d.target;
}

uint32_t CacheMode(const Dcode& d) {
    return (d.flags & Dcode::kFlagDirectAccess) != 0 ? 1 : 0;
}

bool PostUpdate(const Dcode& d) {
    return (d.flags & Dcode::kFlagPostUpdate) != 0;
}

// The ECR word of the core family for an exception with parameter 0.
uint32_t Ecr(const TranslationContext& ctx, ExceptionVectorEnum vector, ExceptionCauseEnum cause) {
    return sys::cpu::exc::Exception(ctx.GetIsaOptions())
        .GetEcrEncoding(vector, cause, ExceptionParamEnum::Zero);
}

// Enters the exception of a constant ECR at this instruction and abandons it.
void EmitRaise(TranslationContext& ctx, uint32_t ecr) {
    util::CodeBuffer& out = *ctx.code_buffer();
    out.Add("\t\tcpuExcEnter(%s,0x%08x,0x%08x,0x%08x);\n", kCtx, ecr, ctx.current_pc, ctx.current_pc);
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kException);
}

void EmitTraceException(TranslationContext& ctx) {
    if (ctx.IsTracingEnabled()) {
        ctx.code_buffer()->Add("\tcpuTraceException(%s);\n", kCtx);
    }
}

void EmitPcAssignment(TranslationContext& ctx, uint32_t pc) {
    ctx.code_buffer()->Add("\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), pc);
}

// The block a failed access leaves through. The access already set the PC and the runtime
// entered the exception; the pipeline's block end is not part of it.
void EmitAccessErrorBlock(TranslationContext& ctx, const char* address, int callback) {
    util::CodeBuffer& out = *ctx.code_buffer();
    out.Add("\t{\n");
    if (ctx.IsTracingEnabled()) {
        out.Add("\t\tcpuHandleMemoryError(%s,%s,%d);\n", kCtx, address, callback);
    }
    // The faulting instruction's line is written before native code leaves, as the
    // interpreter writes it: not committed.
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kCommit, false);
}

// Whether a page-cache miss of the instruction's access may leave native code before the
// instruction, for the interpreter to make all of it: so where nothing before the access has
// been done or recorded that the interpreter would do or record again (traces, counts of
// instructions or addresses, instrumentation points, timing models, host links, the loop
// counter's pending value, extension and XY synchronisation), and where a device page cannot
// answer the access in native code. A miss in an instruction that has made earlier accesses
// (enter, leave) leaves too: they are made again, with the same registers and addresses.
// At a block start too: the leave marks the PC (bit 0), and the run loop runs that instruction
// before it enters native code again, which there would make the same miss without end.
bool MissMayLeaveBeforeInstruction(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const ipt::IPTManager* ipts = ctx.core().GetIptManager();
    const bool host_link = (ctx.IsStandAloneHostLinkEnabled() || ctx.IsEarlyHostLinkEnabled()) &&
                           ctx.IsCurrentPcEarlyHostLinkTarget();
    return !ctx.IsTracingEnabled() && !ctx.IsMetronEnabled() && !ctx.IsMemoryModelEnabled() &&
           !ctx.IsProfilingEnabled() && !ctx.IsPcFreqRecordingEnabled() &&
           !ctx.IsLimmFreqRecordingEnabled() && !ctx.IsInstructionHistoryRecordingEnabled() &&
           (ipts == nullptr || ipts->active_kinds() == 0) && !host_link && !ctx.loop_counter_pending &&
           !ctx.IsAnyMemoryModelledExternally() && !ctx.GetIsaOptions().xy_option && d.ext_regs == 0 &&
           d.xpu_perms == 0 && d.kernel_only == 0;
}

// Notes the accessor call whose name starts at `name_at` as one whose miss leaves before the
// instruction, where it may.
void NoteLeavingAccess(TranslationContext& ctx, uint32_t name_at) {
    if (MissMayLeaveBeforeInstruction(ctx)) {
        ctx.leaving_accesses.push_back(name_at);
    }
}

// With memory devices an access may reach a device or plug-in that halts or resets the core.
// The accessor's answer is kept so that native code stops after the instruction, as the
// interpreter does: 2 commits the instruction and leaves, 3 (a reset) leaves with the reset's
// state and the instruction counted. Without devices the accessor only answers 0 or 1.
void EmitAccessCall(TranslationContext& ctx, const char* call) {
    if (!ctx.IsAnyMemoryModelledExternally()) {
        NoteLeavingAccess(ctx, ctx.code_buffer()->length() + static_cast<uint32_t>(strlen("\tif (!")));
    }
    ctx.code_buffer()->Add(ctx.IsAnyMemoryModelledExternally() ? "\tif (!(t1 = %s))" : "\tif (!%s)", call);
}

// The access from `begin` on, its test and failure block, counts in State on its own where the
// module may keep the counts of its blocks with accesses in locals.
void NoteAccessSection(TranslationContext& ctx, uint32_t begin) {
    if (ctx.local_accesses) {
        ctx.access_sections.emplace_back(begin, ctx.code_buffer()->length());
    }
}

void EmitStopAfterDeviceAccess(TranslationContext& ctx) {
    if (!ctx.IsAnyMemoryModelledExternally()) {
        return;
    }
    util::CodeBuffer& out = *ctx.code_buffer();
    out.Add("\tif (t1 != 1) {\n");
    out.Add("\t\tif (t1 == 3) { ++s->pct[%d]; return; }\n", kNativeInstructions);
    Compiler::EmitInstCommitAndReturnToInterpreter(ctx);
    out.Add("\t}\n");
}

// The address register written back after the access, when the instruction has one.
void EmitAddressWriteBack(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    if ((d.dst_flags & Dcode::kDst1) != 0) {
        ctx.code_buffer()->Add("\t%s = %s;\n", R(d.dst1_reg), kMaddr);
    }
}

// The effective address of a load-form access: base plus the index, scaled when the record
// says so. The index is made unsigned so that scaling an immediate never overflows.
void EmitIndexedAddress(TranslationContext& ctx, const char* base) {
    const Dcode& d = *ctx.inst();
    if (d.addr_shift != 0) {
        ctx.code_buffer()->Add("\t%s = %s + ((uint32)%s << %d);\n", kMaddr, base, ctx.src2_sym, d.addr_shift);
    } else {
        ctx.code_buffer()->Add("\t%s = %s + %s;\n", kMaddr, base, ctx.src2_sym);
    }
}

// The body of a load through the accessor of its opcode, from the address computed already.
void EmitLoadAccess(TranslationContext& ctx, const char* address, int callback) {
    const Dcode& d = *ctx.inst();
    const MemoryAccessKind kind = Compiler::GetMemoryAccessKindForOpCode(d.opcode, CacheMode(d));
    char call[160];
    snprintf(call, sizeof(call), "%s(s,0x%08x,%s,%d)", Compiler::GetMemoryAccessorName(kind), ctx.current_pc,
             address, d.dst2_reg);
    const uint32_t access_begin = ctx.code_buffer()->length();
    EmitAccessCall(ctx, call);
    EmitAccessErrorBlock(ctx, address, callback);
    NoteAccessSection(ctx, access_begin);
    Compiler::EmitInstMemoryAccess(ctx, address);
    Compiler::EmitPipelineUpdate(ctx);
}

// Whether the core's actionpoints watch the accesses of `kind` (a WatchedAccess bit).
bool Watches(const TranslationContext& ctx, uint32_t kind) {
    return (ctx.core().GetWatchedAccesses() & kind) != 0;
}

// A watched access may fire a watchpoint, which the interpreter serves right after the
// instruction: native code leaves there too.
void AskForWatchpointCheck(TranslationContext& ctx, uint32_t kind) {
    if (Watches(ctx, kind)) {
        ctx.pending_action_check = true;
    }
}

// Loads 16 to 21.
void EmitLoad(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    const char* address = PostUpdate(d) ? ctx.src1_sym : kMaddr;
    const int callback = Compiler::GetMemoryAccessTraceCallbackIndex(d.opcode);
    EmitIndexedAddress(ctx, ctx.src1_sym);
    EmitLoadAccess(ctx, address, callback);
    if (ctx.IsTracingEnabled()) {
        const char* data = d.opcode == OpCode::ld_dword ? ctx.GetRegisterPairSym(d.dst2_reg) : R(d.dst2_reg);
        const char* traced = address;
        char before[96];
        if (PostUpdate(d) && d.dst2_reg == d.src1_reg) {
            // The load replaced the base: the address before the update is rebuilt from maddr.
            if (d.addr_shift != 0) {
                snprintf(before, sizeof(before), "%s-(%s<<%d)", kMaddr, ctx.src2_sym, d.addr_shift);
            } else {
                snprintf(before, sizeof(before), "%s - %s", kMaddr, ctx.src2_sym);
            }
            traced = before;
        }
        Compiler::EmitMemorySideEffectTrace(ctx, callback, 0, traced, data);
    }
    EmitAddressWriteBack(ctx);
    EmitStopAfterDeviceAccess(ctx);
}

// Stores 22 to 25.
void EmitStore(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const char* address = PostUpdate(d) ? ctx.src1_sym : kMaddr;
    const int callback = Compiler::GetMemoryAccessTraceCallbackIndex(d.opcode);
    const MemoryAccessKind kind = Compiler::GetMemoryAccessKindForOpCode(d.opcode, CacheMode(d));
    out.Add("\t%s = %s + %d;\n", kMaddr, ctx.src1_sym, static_cast<int32_t>(d.target << d.addr_shift));
    char pair[128];
    util::NoAllocationStringAllocator allocator(pair, sizeof(pair));
    const char* data = d.opcode == OpCode::st_dword ? ctx.GetStoreDoubleDataSym(d, &allocator) : ctx.src2_sym;
    char call[256];
    snprintf(call, sizeof(call), "%s(s,0x%08x,%s,(%s)%s)", Compiler::GetMemoryAccessorName(kind),
             ctx.current_pc, address, Compiler::GetMemoryAccessorDataType(kind), data);
    const uint32_t access_begin = ctx.code_buffer()->length();
    EmitAccessCall(ctx, call);
    EmitAccessErrorBlock(ctx, address, callback);
    NoteAccessSection(ctx, access_begin);
    Compiler::EmitInstMemoryAccess(ctx, address);
    Compiler::EmitPipelineUpdate(ctx);
    Compiler::EmitMemorySideEffectTrace(ctx, callback, 0, address, data);
    EmitAddressWriteBack(ctx);
    EmitStopAfterDeviceAccess(ctx);
}

// ldi and ldi_s: a word from the table at the LDI base.
void EmitIndexedLoad(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const bool conditional = d.opcode == OpCode::ldi && Compiler::EmitIfConditionCodeSet(ctx);
    if (conditional) {
        out.Add("\t{\n");
    }
    EmitIndexedAddress(ctx, kLdiBase);
    const char* address = PostUpdate(d) ? kLdiBase : kMaddr;
    char call[160];
    snprintf(call, sizeof(call), "%s(s,0x%08x,%s,%d)", Compiler::GetMemoryAccessorName(kAccessRU32),
             ctx.current_pc, address, d.dst2_reg);
    const uint32_t access_begin = ctx.code_buffer()->length();
    EmitAccessCall(ctx, call);
    EmitAccessErrorBlock(ctx, address, kTraceLoadWord);
    NoteAccessSection(ctx, access_begin);
    Compiler::EmitInstMemoryAccess(ctx, address);
    Compiler::EmitPipelineUpdate(ctx);
    Compiler::EmitMemorySideEffectTrace(ctx, kTraceLoadWord, 0, address, R(d.dst2_reg));
    EmitAddressWriteBack(ctx);
    EmitStopAfterDeviceAccess(ctx);
    if (conditional) {
        out.Add("\t}\n");
    }
}

// prefetch and prealloc are hints that never fault; only the address write-back is visible.
void EmitHint(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    if ((d.dst_flags & Dcode::kDst1) == 0) {
        return;
    }
    EmitIndexedAddress(ctx, ctx.src1_sym);
    EmitAddressWriteBack(ctx);
}

// ex: the register's value goes to memory and the word there comes back into it.
void EmitExchange(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const char* reg = R(d.dst2_reg);
    EmitPcAssignment(ctx, ctx.current_pc);
    out.Add("\t%s = %s;\n", kMaddr, ctx.src2_sym);
    Compiler::EmitInstMemoryAccess(ctx, kMaddr);
    Compiler::EmitPipelineUpdate(ctx);
    if (ctx.src1_sym != reg) {
        // The value stored is the first source; the word loaded goes to the destination.
        out.Add("\t%s = %s;\n", reg, ctx.src1_sym);
    }
    if (ctx.IsTracingEnabled()) {
        out.Add("\t%s = %s;\n", Compiler::GetT1Symbol(), reg);
    }
    out.Add("\tif (!cpuAtomicExchange(%s,%s,&(%s),%d))", kCtx, kMaddr, reg, CacheMode(d));
    out.Add("\t{\n");
    Compiler::EmitMemorySideEffectTrace(ctx, kTraceExchange, 1, kMaddr, reg);
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kCommit);
    if (ctx.IsTracingEnabled()) {
        char data[96];
        snprintf(data, sizeof(data), "(((uint64)(%s)<<32)|%s)", reg, Compiler::GetT1Symbol());
        Compiler::EmitMemorySideEffectTrace(ctx, kTraceExchange, 0, kMaddr, data);
    }
}

// llock, llockd, scond and scondd: the runtime keeps the reservation.
void EmitExclusive(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const bool load = d.opcode == OpCode::llock || d.opcode == OpCode::llockd;
    const bool wide = d.opcode == OpCode::llockd || d.opcode == OpCode::scondd;
    EmitPcAssignment(ctx, ctx.current_pc);
    out.Add("\t%s = %s;\n", kMaddr, ctx.src1_sym);
    Compiler::EmitInstMemoryAccess(ctx, kMaddr);
    Compiler::EmitPipelineUpdate(ctx);
    const char* traced;
    int callback;
    if (load) {
        out.Add("\ts->m_addr = %s; s->m_reg = %d;\n", kMaddr, d.dst2_reg);
        out.Add("\tif (!%s(%s,%d))", wide ? "cpuLLOCKD" : "cpuLLOCK", kCtx, CacheMode(d));
        traced = R(d.dst2_reg);
        callback = kTraceLoadWord;
    } else {
        out.Add("\ts->m_addr = %s;\n", kMaddr);
        if (wide) {
            out.Add("\t*((uint64*)(s->m_data)) = %s;\n", ctx.GetRegisterPairSym(d.src2_reg));
        } else {
            out.Add("\ts->m_data[0] = %s;\n", ctx.src2_sym);
        }
        out.Add("\tif (!%s(%s,%d)) ", wide ? "cpuSCONDD" : "cpuSCOND", kCtx, CacheMode(d));
        traced = R(d.src2_reg);
        callback = kTraceStoreWord;
    }
    out.Add("\t{\n");
    Compiler::EmitMemorySideEffectTrace(ctx, callback, 1, kMaddr, traced);
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kCommit);
    Compiler::EmitMemorySideEffectTrace(ctx, callback, 0, kMaddr, traced);
}

// The registers of an enter or leave after blink, grouped as the core moves them: with the
// 64-bit option r13 alone, then pairs from r14, then a last register without a partner alone;
// without it every register in one group of words.
struct Transfer {
    uint32_t reg;
    bool pair;
};

struct TransferGroup {
    Transfer items[32];
    uint32_t count = 0;
    bool chained = false;
};

uint32_t GroupRegisters(uint32_t n, bool ll64, TransferGroup* groups) {
    uint32_t count = 0;
    if (n == 0) {
        return 0;
    }
    if (!ll64) {
        TransferGroup& g = groups[count++];
        g.chained = true;
        for (uint32_t i = 0; i < n && i < 32; ++i) {
            g.items[g.count++] = {13 + i, false};
        }
        return count;
    }
    groups[count++].items[0] = {13, false};
    groups[count - 1].count = 1;
    if (n >= 3) {
        TransferGroup& g = groups[count++];
        g.chained = true;
        for (uint32_t k = 0; k < ((n - 1) >> 1) && k < 32; ++k) {
            g.items[g.count++] = {14 + 2 * k, true};
        }
    }
    if (n >= 2 && (n & 1) == 0) {
        groups[count].items[0] = {12 + n, false};
        groups[count++].count = 1;
    }
    return count;
}

// One test of a group of stack transfers: single transfers as "if (!...)", a chain as one
// condition, then the abandon with the commit trace and the side-effect traces.
void EmitStackTransfers(TranslationContext& ctx, const Transfer* items, uint32_t count, bool chained,
                        bool store, int* offset) {
    util::CodeBuffer& out = *ctx.code_buffer();
    const uint32_t pc = ctx.current_pc;
    int at = *offset;
    for (uint32_t i = 0; i < count; ++i) {
        const Transfer& t = items[i];
        const char* name = Compiler::GetMemoryAccessorName(store ? (t.pair ? kAccessWU64 : kAccessWU32)
                                                                 : (t.pair ? kAccessRU64 : kAccessRU32));
        const char* lead =
            i == 0 ? "\tif (!" : (store || ctx.GetIsaOptions().ll64_option ? "||!" : "\n\t    || !");
        if (i == 0) {
            NoteLeavingAccess(ctx, out.length() + static_cast<uint32_t>(strlen(lead)));
        }
        if (store) {
            const char* data = t.pair ? ctx.GetRegisterPairSym(t.reg) : R(t.reg);
            out.Add("%s%s(s,0x%08x,maddr+%d,%s)", lead, name, pc, at, data);
        } else if (at == 0 && i == 0 && t.reg == Dcode::kRegBlink) {
            out.Add("%s%s(s,0x%08x,maddr,%d)", lead, name, pc, t.reg);
        } else {
            out.Add("%s%s(s,0x%08x,maddr+%d,%d)", lead, name, pc, at, t.reg);
        }
        at += t.pair ? 8 : 4;
    }
    out.Add(")");
    out.Add("\t{\n");
    if (chained) {
        Compiler::EmitAbandonSequence(ctx, AbandonTrace::kCommit);
    } else {
        // A single transfer traces the commit after the pipeline's block end.
        Compiler::EmitPipelineCommit(ctx);
        if (ctx.IsTracingEnabled()) {
            out.Add("\tcpuTraceCommit(%s,0);\n", kCtx);
        }
        Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone, false);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Transfer& t = items[i];
        const int kind = store ? (t.pair ? kCustomPairStored : kCustomRegStored)
                               : (t.pair ? kCustomPairLoaded : kCustomRegLoaded);
        Compiler::EmitCustomMemRegSideEffectTrace(ctx, kind, kMaddr, *offset, t.reg);
        *offset += t.pair ? 8 : 4;
    }
}

void EmitSingleStackTransfer(TranslationContext& ctx, uint32_t reg, bool store, int* offset) {
    const Transfer t{reg, false};
    EmitStackTransfers(ctx, &t, 1, false, store, offset);
}

// enter and leave: the frame below the stack pointer holds blink lowest, then r13 upward,
// then fp. A fault part-way keeps what was moved; sp and fp change only after all of it.
void EmitEnterLeave(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    constexpr uint32_t kFpBit = 1u << 24;
    const uint32_t n = d.imm2;
    const bool blink = (d.flags & Dcode::kFlagLink) != 0;
    const bool fp = (d.inst & kFpBit) != 0;
    const uint32_t total = n + (blink ? 1 : 0) + (fp ? 1 : 0);
    const bool store = d.opcode == OpCode::enter;
    const char* sp = R(Dcode::kRegSp);
    Compiler::EmitIllegalInstSeqCheck(ctx);
    if (total != 0) {
        if (!store && fp) {
            out.Add("\t%s = %s;\n", sp, R(kRegFp));
            Compiler::EmitCustomRegSideEffectTrace(ctx, Dcode::kRegSp);
        }
        out.Add("\tmaddr = %s;\n", sp);
        int offset = store ? -4 * static_cast<int>(total) : 0;
        if (blink) {
            EmitSingleStackTransfer(ctx, Dcode::kRegBlink, store, &offset);
        }
        TransferGroup groups[3];
        const uint32_t count = GroupRegisters(n, ctx.GetIsaOptions().ll64_option, groups);
        for (uint32_t g = 0; g < count; ++g) {
            EmitStackTransfers(ctx, groups[g].items, groups[g].count, groups[g].chained, store, &offset);
        }
        if (fp) {
            EmitSingleStackTransfer(ctx, kRegFp, store, &offset);
        }
        out.Add(store ? "\t%s -= %d;\n" : "\t%s += %d;\n", sp, (4 * total) & 0x7f);
        Compiler::EmitCustomRegSideEffectTrace(ctx, Dcode::kRegSp);
        if (store && fp) {
            out.Add("\t%s = %s;\n", R(kRegFp), sp);
            Compiler::EmitCustomRegSideEffectTrace(ctx, kRegFp);
        }
    }
    if (!store && (d.flags & Dcode::kFlagJumpThroughBlink) != 0) {
        Compiler::EmitPipelineUpdate(ctx);
        out.Add("\t%s = %s = %s & %s;\n", Compiler::GetPcSymbol(), Compiler::GetBtaSymbol(),
                R(Dcode::kRegBlink), "s->pc_mask");
        ctx.pc_assigned = true;
        ctx.SetIndirectBlockControlTransfer();
    }
}

// The kernel bits of STATUS32 above the flags, in the layout of the core's family.
void EmitStatus32KernelBits(TranslationContext& ctx) {
    const IsaOptions& isa = ctx.GetIsaOptions();
    util::CodeBuffer& out = *ctx.code_buffer();
    auto second_generation_parts = [&] {
        if (isa.rgf_num_banks != 0) {
            out.Add("|(s->RB << %u)", static_cast<unsigned>(isa.rgf_bank_field_lsb));
        }
        if (isa.has_interrupts) {
            out.Add("|(s->IE << 31)|(s->E << 1)");
        }
        if (isa.traits().status32_us_bit) {
            out.Add("|(s->US << 20)");
        }
    };
    switch (isa.family) {
    case IsaOptions::kFamilyFinch:
        out.Add("(s->E2 << 2)|(s->E1 << 1)|s->H");
        return;
    case IsaOptions::kFamilyPlover:
        out.Add(
            "(s->SC << 14)|(s->L << 12)|(s->U  << 7)|(s->D  << 6)|(s->AE << 5)                    |(s->A2 "
            "<< 4) |(s->A1 << 3)|(s->E2 << 2)|(s->E1 << 1)|s->H");
        return;
    case IsaOptions::kFamilyWren:
        if (isa.version >= 2) {
            out.Add(
                "(s->ES << 15)|(s->SC << 14)|(s->DZ << 13)                      |(s->L << 12) |(s->U  << 7) "
                "|(s->D  << 6)|(s->AE << 5)|s->H");
            if (isa.unaligned_option) {
                out.Add("|(s->AD << 19)");
            }
            second_generation_parts();
        } else {
            out.Add("(s->DZ << 13)|(s->L << 12)|(s->U  << 7)|(s->D  << 6)|(s->AE << 5)                    "
                    "|(s->A2 "
                    "<< 4) |(s->A1 << 3)|(s->E2 << 2)|(s->E1 << 1)|s->H");
        }
        return;
    case IsaOptions::kFamilyHeron:
        out.Add("(s->AD << 19)|(s->ES << 15)|(s->SC << 14)|(s->DZ << 13)                    |(s->L << 12) "
                "|(s->U  "
                "<< 7) |(s->D  << 6)|(s->AE << 5)|s->H");
        second_generation_parts();
        return;
    default:
        KESTRO_UNREACHABLE();
    }
}

// lr: STATUS32 from the flag bytes in line, any other register through the core.
void EmitLoadAux(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const char* dst = R(d.dst1_reg);
    const char* number = ctx.src2_sym;
    const bool tracing = ctx.IsTracingEnabled();
    // In line only while no actionpoint watches auxiliary reads: a watched read of STATUS32 must
    // reach the matcher.
    if (IsImmediate(d, d.src2) && *d.src2 == kStatus32 &&
        !Watches(ctx, TranslationCoreInterface::kWatchAuxReads)) {
        out.Add("\t%s = (s->Z << 11)|(s->N << 10)|(s->C << 9)|(s->V << 8);\n", dst);
        out.Add("\tif (!s->U)\t{\n\t%s |= ", dst);
        EmitStatus32KernelBits(ctx);
        out.Add(";\n\t}\n");
    } else {
        EmitPcAssignment(ctx, ctx.current_pc);
        if (tracing && std::strcmp(number, dst) == 0) {
            // The read replaces the register that named the auxiliary register; the trace
            // shows the number read.
            out.Add("\twdata1 = %s;\n", number);
            number = "wdata1";
        }
        out.Add("\tif (!cpuR_AUX(%s,%s,&(%s)))\t{\n", kCtx, ctx.src2_sym, dst);
        if (tracing) {
            out.Add("\t\tcpuTraceLR(%s,%s,%s,0);\n", kCtx, number, dst);
        }
        Compiler::EmitAbandonSequence(ctx, AbandonTrace::kCommit);
    }
    if (tracing) {
        out.Add("\tcpuTraceLR(%s, %s, %s, 1);\n", kCtx, number, dst);
    }
    Compiler::EmitPipelineUpdate(ctx);
}

// sr: a write that completed but left pending actions (1) commits the instruction and leaves;
// only a failed write (2) abandons it, so that the write never runs twice.
void EmitStoreAux(TranslationContext& ctx) {
    util::CodeBuffer& out = *ctx.code_buffer();
    const bool tracing = ctx.IsTracingEnabled();
    const char* reg = ctx.src2_sym;
    const char* value = ctx.src1_sym;
    EmitPcAssignment(ctx, ctx.current_pc);
    out.Add("\tif ((t1 = cpuW_AUX(%s,%s,%s)))", kCtx, reg, value);
    out.Add("\t{\n\t\tif (t1 == %d)\t{\n", 1);
    if (tracing) {
        out.Add("\tcpuTraceSR(%s,%s,%s,1);\n", kCtx, reg, value);
    }
    Compiler::EmitPipelineUpdate(ctx);
    Compiler::EmitInstCommit(ctx);
    out.Add("\t++s->pct[%d];\n\t}\n", 1);
    if (tracing) {
        out.Add("\t\telse\t{\n\t\tcpuTraceSR(%s,%s,%s,0);\n\t\tcpuTraceCommit(%s,0);\n\t}\n", kCtx, reg,
                value, kCtx);
    }
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
    if (tracing) {
        out.Add("\tcpuTraceSR(%s,%s,%s,1);\n", kCtx, reg, value);
    }
    Compiler::EmitPipelineUpdate(ctx);
}

// aex: the auxiliary register and the core register trade values.
void EmitExchangeAux(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const bool tracing = ctx.IsTracingEnabled();
    const char* reg = ctx.src2_sym;
    const char* core = (d.dst_flags & Dcode::kDst1) != 0 ? R(d.dst1_reg) : ctx.src1_sym;
    const bool conditional = Compiler::EmitIfConditionCodeSet(ctx);
    if (conditional) {
        out.Add("\t{\n");
    }
    out.Add("\t\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), ctx.current_pc);
    out.Add("\tif (!cpuR_AUX(%s,%s,&(wdata0))) {\n", kCtx, reg);
    out.Add("\t\t%s = 0x%08x;\n", Compiler::GetPcSymbol(), ctx.current_pc);
    if (tracing) {
        out.Add("\tcpuTraceLR(%s,%s,wdata0,0);\n", kCtx, reg);
    }
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kCommit);
    if (tracing) {
        out.Add("\tcpuTraceLR(%s, %s, wdata0, 1);\n", kCtx, reg);
    }
    // A write that left pending actions completed: the check below commits and leaves.
    out.Add("\tif (cpuW_AUX(%s,%s,%s) == 2) {\n", kCtx, reg, ctx.src1_sym);
    if (tracing) {
        out.Add("\tcpuTraceSR(%s,%s,%s,0);\n", kCtx, reg, ctx.src1_sym);
    }
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kCommit);
    if (tracing) {
        out.Add("\tcpuTraceSR(%s,%s,%s,1);\n", kCtx, reg, ctx.src1_sym);
    }
    out.Add("\t%s = wdata0;\n", core);
    Compiler::EmitPipelineUpdate(ctx);
    out.Add("\tif (s->pending_actions)\n\t{\n");
    Compiler::EmitInstCommitAndReturnToInterpreter(ctx);
    out.Add("\t}\n");
    if (conditional) {
        out.Add("\t}\n");
    }
}

// seti and clri, in the operand form that clri hands back.
void EmitInterruptEnable(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    if (d.opcode == OpCode::clri) {
        if ((d.dst_flags & Dcode::kDst1) != 0) {
            out.Add("\t%s = s->E | (s->IE << 4) | 0x20;\n", R(d.dst1_reg));
        }
        out.Add("\ts->IE = 0;\n");
        return;
    }
    const char* b = ctx.src2_sym;
    out.Add("\tif ((%s) & 0x20) {\n\t\ts->E = (%s) & 0xF;\n\t\ts->IE = ((%s) & 0x10) != 0;\n", b, b, b);
    out.Add("\t} else {\n\t\ts->IE = 1;\n\t\tif ((%s) & 0x10) s->E = (%s) & 0xF;\n\t}\n", b, b);
    out.Add("\tif (s->IE)\n\t{\n\t\ts->pending_actions |= 0x%08x;\n", kPendingInterrupt);
    Compiler::EmitPipelineUpdate(ctx);
    Compiler::EmitInstCommitAndReturnToInterpreter(ctx);
    out.Add("\t}\n");
}

void EmitFlag(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const bool conditional = Compiler::EmitIfConditionCodeSet(ctx);
    if (conditional) {
        out.Add("\t{\n");
    }
    if (d.set_flags != 0) {
        // kflag naming a register bank the core lacks raises an instruction error at this PC.
        EmitPcAssignment(ctx, ctx.current_pc);
        out.Add("\tcpuFlag(%s,%s,1);\n", kCtx, ctx.src2_sym);
        out.Add("\tif (s->raise_exception) {\n");
        EmitTraceException(ctx);
        Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
    } else {
        out.Add("\tcpuFlag(%s,%s,0);\n", kCtx, ctx.src2_sym);
    }
    if (conditional) {
        out.Add("\t}\n");
    }
}

// sleep, wait, wevt and wlfc. While the core has not woken the instruction does not commit: the
// block leaves with the PC at it, the instruction uncounted, so that the run loop comes back to
// it rather than to the start of the block, and a loop it ends neither goes back nor on. A
// wake-up commits it.
void EmitSleepOrWait(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    if (d.opcode == OpCode::wevt) {
        out.Add("\tif (s->U && !s->US)\t{\n");
        EmitPcAssignment(ctx, ctx.current_pc);
        EmitRaise(ctx,
                  Ecr(ctx, ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::PrivilegeViolation));
    }
    EmitPcAssignment(ctx, ctx.current_pc);
    out.Add("\tif (!cpuSleepOrWait(%s,%s,%d))\t{\n", kCtx, ctx.src2_sym, d.opcode);
    // The attempt spends the budget as the block's exit would, which ends the slice that the
    // sleep handed back.
    out.Add("\ts->iterations -= %d;\n", ctx.instruction_count);
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
    if (Compiler::EndsLoop(ctx)) {
        Compiler::EmitZolLoopBack(ctx, true);
    } else {
        EmitPcAssignment(ctx, ctx.next_pc);
    }
    ctx.pc_assigned = true;
}

// trap0: inside an exception handler it is taken at once and returns to itself; otherwise it
// commits and returns to the next instruction: at a loop's end, where the loop goes back (its
// count taken) or on, so that the block's exit does not run the loop end again from the vector.
void EmitTrap(TranslationContext& ctx) {
    util::CodeBuffer& out = *ctx.code_buffer();
    out.Add("\tif (s->AE)\t{\n");
    EmitPcAssignment(ctx, ctx.current_pc);
    out.Add("\t\tcpuExcEnter(%s,%s,0x%08x,0x%08x);\n", kCtx, ctx.src2_sym, ctx.current_pc, ctx.current_pc);
    Compiler::EmitAbandonSequence(ctx, AbandonTrace::kException);
    if (Compiler::EndsLoop(ctx)) {
        Compiler::EmitZolLoopBack(ctx, true);
    } else {
        EmitPcAssignment(ctx, ctx.next_pc);
    }
    if (ctx.IsTrapEmulationEnabled()) {
        out.Add("\tcpuEmulateTrap(%s);\n", kCtx);
    } else {
        out.Add("\tcpuExcEnter(%s,%s,0x%08x,%s);\n", kCtx, ctx.src2_sym, ctx.current_pc,
                Compiler::GetPcSymbol());
        EmitTraceException(ctx);
    }
    ctx.pc_assigned = true;
}

// An exception taken in place of the block's last instruction at a loop's end: the block ends
// there, before its exit would go back or on from the vector.
void EndAtLoopEnd(TranslationContext& ctx) {
    if (Compiler::EndsLoop(ctx)) {
        ctx.code_buffer()->Add("\t{\n");
        Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
    }
}

// break, swi and ap_break.
void EmitBreakOrSoftwareInterrupt(TranslationContext& ctx) {
    const Dcode& d = *ctx.inst();
    util::CodeBuffer& out = *ctx.code_buffer();
    const uint32_t pc = ctx.current_pc;
    switch (d.opcode) {
    case OpCode::Break:
        // The frame pushed this instruction into the history; the core runs it again when it
        // is restarted.
        if (ctx.IsInstructionHistoryRecordingEnabled()) {
            out.Add("\n\tcpuInstrHistoryPop(%s);\n", kCtx);
        }
        ctx.model_update_emitted = true;
        if (ctx.GetIsaOptions().IsFinch()) {
            // The first generation completes the break: the core goes on behind it.
            out.Add("\tcpuBreak(%s);\n", kCtx);
            return;
        }
        // The core halts at the break and runs it again when restarted, so it does not count,
        // and neither does a break that raised its exception.
        EmitPcAssignment(ctx, pc);
        out.Add("\tcpuBreak(%s);\n", kCtx);
        out.Add("\t{\n");
        Compiler::EmitAbandonSequence(ctx, AbandonTrace::kNone);
        ctx.pc_assigned = true;
        return;
    case OpCode::swi:
        if (ctx.IsTrapEmulationEnabled()) {
            EmitPcAssignment(ctx, pc);
            out.Add("\tcpuEmulateTrap(%s);\n", kCtx);
            return;
        }
        if (ctx.GetIsaOptions().IsFinch()) {
            out.Add("\tcpuExcEnter(%s,0x%08x,0x%08x,0x%08x);\n", kCtx,
                    Ecr(ctx, ExceptionVectorEnum::InstructionError, ExceptionCauseEnum::IllegalInstruction),
                    pc, pc);
        } else {
            out.Add("\tcpuExcEnter(%s,%s,0x%08x,0x%08x);\n", kCtx, ctx.src2_sym, pc, pc);
        }
        EmitTraceException(ctx);
        EndAtLoopEnd(ctx);
        ctx.pc_assigned = true;
        return;
    case OpCode::ap_break:
        EmitPcAssignment(ctx, pc);
        if (d.imm2 != 0) {
            out.Add("\tcpuExcEnter(%s,0x%08x,0x%08x,0x%08x);\n", kCtx,
                    Ecr(ctx, ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::ActionPointHit), pc,
                    pc);
            EmitTraceException(ctx);
        } else {
            out.Add("\tcpuBreak(%s);\n", kCtx);
        }
        ctx.pc_assigned = true;
        return;
    default:
        KESTRO_UNREACHABLE();
    }
}

} // namespace

bool Compiler::EmitMemorySystemInst(TranslationContext& ctx) {
    switch (ctx.inst()->opcode) {
    case OpCode::ld_dword:
    case OpCode::ld_word:
    case OpCode::ld_half_s:
    case OpCode::ld_byte_s:
    case OpCode::ld_half_u:
    case OpCode::ld_byte_u:
        EmitLoad(ctx);
        AskForWatchpointCheck(ctx, TranslationCoreInterface::kWatchLoads);
        return true;
    case OpCode::st_dword:
    case OpCode::st_word:
    case OpCode::st_half:
    case OpCode::st_byte:
        EmitStore(ctx);
        AskForWatchpointCheck(ctx, TranslationCoreInterface::kWatchStores);
        return true;
    case OpCode::ldi:
    case OpCode::ldi_s:
        EmitIndexedLoad(ctx);
        AskForWatchpointCheck(ctx, TranslationCoreInterface::kWatchLoads);
        return true;
    case OpCode::lr:
        EmitLoadAux(ctx);
        AskForWatchpointCheck(ctx, TranslationCoreInterface::kWatchAuxReads);
        return true;
    case OpCode::sr:
        EmitStoreAux(ctx);
        AskForWatchpointCheck(ctx, TranslationCoreInterface::kWatchAuxWrites);
        return true;
    case OpCode::aex:
        EmitExchangeAux(ctx);
        return true;
    case OpCode::prefetch:
    case OpCode::prealloc:
        // With the functional cache the hints fill and allocate lines: the interpreter runs them.
        if (ctx.GetSimOptions().cache_model) {
            return false;
        }
        EmitHint(ctx);
        return true;
    case OpCode::nop:
    case OpCode::sync:
    case OpCode::dsync:
    case OpCode::dmb:
        return true;
    case OpCode::ex:
        EmitExchange(ctx);
        return true;
    case OpCode::llock:
    case OpCode::llockd:
    case OpCode::scond:
    case OpCode::scondd:
        EmitExclusive(ctx);
        return true;
    case OpCode::enter:
    case OpCode::leave:
        EmitEnterLeave(ctx);
        return true;
    case OpCode::seti:
    case OpCode::clri:
        EmitInterruptEnable(ctx);
        return true;
    case OpCode::flag:
        EmitFlag(ctx);
        return true;
    case OpCode::sleep:
    case OpCode::wait:
    case OpCode::wevt:
    case OpCode::wlfc:
        EmitSleepOrWait(ctx);
        return true;
    case OpCode::trap0:
        EmitTrap(ctx);
        return true;
    case OpCode::Break:
        // A break that replaces itself by a no-op runs in the interpreter.
        if (ctx.GetSimOptions().ignore_brk_sleep) {
            return false;
        }
        EmitBreakOrSoftwareInterrupt(ctx);
        return true;
    case OpCode::swi:
    case OpCode::ap_break:
        EmitBreakOrSoftwareInterrupt(ctx);
        return true;
    default:
        return false;
    }
}

} // namespace kestro::translate
