// The system and special instructions of the interpreter engines: auxiliary-register access,
// the status word, interrupt enables, sleep and wait, traps, software interrupts, breaks and the
// return from an exception; and the commit-time branch-history push, trace items and
// co-simulation record.
#include <atomic>
#include <cstring>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/cpu/memory/InstOperationKind.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/xy/XyMemoryInterface.h"

namespace kestro::sys::cpu::exu {

namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using isa::trace::Tracer;
using isa::zorn::Dcode;
using isa::zorn::OpCode;
using Counter = pct::PerformanceCounters;

// kFeatureJotter is a mask to test against the core's feature_mask(), while kRegLpCount is an
// index into the core register array R, so the two are used in different ways although they share
// one enum.
enum : uint32_t {
    kFeatureJotter = 0x02,
    kRegLpCount = 60,
    // The 16-bit and 32-bit no-ops.
    kNop16 = 0x78E0,
    kNop32 = 642412544,
};

// The instruction ends the basic block.
constexpr uint8_t kBlockEndHere = 0x1;

// The actionpoint lines, at debug level 4 on the core's logger.
template <typename... Args> void ActionpointLog(Processor* core, const char* format, Args... args) {
    // The level is tested before a logger is looked up, so a quiet run pays only for the
    // comparison. The arguments are evaluated by the caller either way and should have no side
    // effects.
    if (log::Logger::level_ >= log::kLevelDebug4) {
        log::Logger* logger = core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
        logger->LogMsgEvent<log::kLevelDebug4>(format, args...);
    }
}

// The branch-history lines, at debug level 1 on the core's logger.
void JotterLog(Processor* core, const char* message) {
    if (log::Logger::level_ >= log::kLevelDebug1) {
        log::Logger* logger = core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
        logger->LogMsgEvent<log::kLevelDebug1>("%s", message);
    }
}

} // namespace

// Takes an exception at once on the current instruction. Both the fault address and the return
// address are its own pc, so returning from the handler runs it again. EnterException() gets no
// arguments, so exception_ has to be complete before the call.
template <InterpreterMode kMode>
void InterpreterEngine<kMode>::RaiseException(ExceptionVectorEnum vector, ExceptionCauseEnum cause) {
    exception_.Vector(vector)->Cause(cause)->ParamValue(0);
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    core_->EnterException();
}

// The result tells whether the opcode is handled here, not whether the instruction succeeded:
// refused accesses, raised exceptions and halts also return true, and false comes only from the
// default case. What else happened is left in context_ (flags, block_end, a pending exception) and
// in state_.
template <InterpreterMode kMode> bool InterpreterEngine<kMode>::ExecuteSystemInstruction(const Dcode& d) {
    State& s = state_;
    // An absent operand reads as 0. For lr and sr, b is the auxiliary register number and a is the
    // value to store; the other cases that take an operand use b.
    const uint32_t a = d.src1 != nullptr ? *d.src1 : 0;
    const uint32_t b = d.src2 != nullptr ? *d.src2 : 0;
    constexpr bool kDebug = kMode == kDebugInterpreterMode;
    // kDebug is a compile-time constant, so in the fast engine this is false without looking at
    // the core's trace flag.
    const bool tracing = kDebug && core_->trace_flag();
    auto count = [this](uint32_t id) {
        if (counters_ != nullptr) {
            counters_->IncIfEnabled(id);
        }
    };
    // In user mode an instruction naming a link register that user code may not use is refused:
    // a privilege violation for a register that exists for this access, else an illegal
    // instruction. True when the instruction may go on.
    auto link_register_allowed = [&](bool read) {
        // Outside user mode, or when the instruction names no restricted link register, nothing is
        // raised. After a false result the exception has already been entered, so the caller must
        // return without touching registers or counters.
        if (s.U == 0 || !d.IsLinkRegAccessInst(isa_options_)) {
            return true;
        }
        // The check is made for the direction of this access alone, read for lr and write for sr,
        // so the same register can give a privilege violation for one and an illegal instruction
        // for the other.
        if (core_->IsAuxRegAddrValid(b, read, !read)) {
            RaiseException(ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::PrivilegeViolation);
        } else {
            RaiseException(ExceptionVectorEnum::InstructionError, ExceptionCauseEnum::IllegalInstruction);
        }
        return false;
    };
    auto wait = [&] {
        // One helper serves sleep, wait, wevt and wlfc; the opcode tells the core which of them it
        // is, and only the low eight bits of the operand are passed on. A false result marks the
        // instruction as not completed.
        if (!core_->SleepOrWaitInst(b & 0xFF, d.opcode)) {
            context_.flags |= kInstNotCompleted;
        }
    };

    switch (d.opcode) {
    case OpCode::lr: {
        if (!link_register_allowed(true)) {
            return true;
        }
        count(Counter::kLoadAux);
        uint32_t value = 0;
        // A failed read leaves the destination register as it was, because the store below depends
        // on ok. The trace line is still written and carries ok, whereas the co-simulation record
        // takes successful reads only.
        const bool ok = core_->AuxRegRead(b, &value, kAuxAccessProgram);
        if (ok && d.dst1 != nullptr) {
            *d.dst1 = value;
        }
        if constexpr (kDebug) {
            if (tracing) {
                core_->TraceLR(b, value, ok);
            }
            if (ok && sim_options_.cosim && core_->delta() != nullptr) {
                core_->delta()->AssignUopAtFront(
                    cosim::MemUop<uint32_t>{cosim::delta::kUopAuxRead, 4, b, value});
            }
        }
        return true;
    }
    case OpCode::sr: {
        // Set before the access check, so the block ends even when the write is refused. An
        // auxiliary write can change the state that the following instructions run under.
        context_.block_end |= kBlockEndHere;
        if (!link_register_allowed(false)) {
            return true;
        }
        count(Counter::kStoreAux);
        const bool ok = core_->AuxRegWrite(b, a, kAuxAccessProgram);
        if constexpr (kDebug) {
            if (tracing) {
                core_->TraceSR(b, a, ok);
            }
            if (ok && sim_options_.cosim && core_->delta() != nullptr) {
                core_->delta()->AssignUopAtFront(
                    cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, b, a});
            }
        }
        return true;
    }
    case OpCode::aex:
        context_.block_end |= kBlockEndHere;
        // A false condition skips both the swap and its count, but the block has been ended
        // already.
        if (!ConditionHolds(d)) {
            return true;
        }
        count(Counter::kLoadAux);
        // Unlike lr and sr, the swap does not go through link_register_allowed; the result of the
        // link register test is handed to AuxRegSwap instead.
        core_->AuxRegSwap<kInstOperation>(b, d.dst1_reg, d.IsLinkRegAccessInst(isa_options_));
        return true;
    case OpCode::flag:
        context_.block_end |= kBlockEndHere;
        if (!ConditionHolds(d)) {
            return true;
        }
        core_->FlagInst(b, d.set_flags != 0);
        return true;
    case OpCode::seti:
        // With bit 5 set the operand gives both fields: 0x33 sets E to 3 and IE to 1, and 0x23
        // sets E to 3 and IE to 0. With bit 5 clear interrupts are switched on, and E changes only
        // if bit 4 is set: 0x13 sets E to 3, while 0 keeps the old level.
        if ((b & 0x20) != 0) {
            s.E = b & 0xF;
            s.IE = (b >> 4) & 1;
        } else {
            s.IE = 1;
            if ((b & 0x10) != 0) {
                s.E = b & 0xF;
            }
        }
        // An interrupt may already be waiting from the time when interrupts were off. Posting the
        // action makes the engine look again under the new IE and E.
        if (s.IE != 0) {
            PostPendingAction(&s, kPendingInterrupt);
        }
        return true;
    case OpCode::clri:
        // The result is in seti's operand form, so it can be handed back unchanged.
        if ((d.dst_flags & Dcode::kDst1) != 0 && d.dst1 != nullptr) {
            *d.dst1 = static_cast<uint32_t>(s.E) | 0x20u | static_cast<uint32_t>(s.IE) << 4;
        }
        // Cleared only after the result has been built, which needs the old IE. With E at 3 and IE
        // at 1 the result is 0x33, and a later seti with 0x33 restores both.
        s.IE = 0;
        return true;
    case OpCode::sleep:
        context_.block_end |= kBlockEndHere;
        count(Counter::kSleep);
        wait();
        return true;
    case OpCode::wait:
        context_.block_end |= kBlockEndHere;
        wait();
        return true;
    case OpCode::wevt:
        context_.block_end |= kBlockEndHere;
        // User mode without US set may not wait for events and gets a privilege violation. The
        // wlfc case tests the same two bits but raises nothing there and simply goes on.
        if (s.U != 0 && s.US == 0) {
            RaiseException(ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::PrivilegeViolation);
            return true;
        }
        wait();
        return true;
    case OpCode::wlfc: {
        context_.block_end |= kBlockEndHere;
        const bool reserved =
            s.LPA != nullptr && (std::atomic_ref<uint64_t>(*s.LPA).load(std::memory_order_acquire) & 1) != 0;
        // Bit 0 of the word at LPA stands for the reservation. With no LPA or with the bit clear
        // there is nothing to wait for, so the instruction completes at once. The acquire load
        // makes writes that came before a release store of that word visible here.
        if (!reserved || (s.U != 0 && s.US == 0)) {
            return true;
        }
        wait();
        return true;
    }
    case OpCode::trap0:
        context_.block_end |= kBlockEndHere;
        count(Counter::kTrap);
        if (s.AE != 0) {
            // Already in an exception: taken at once, returning to the trap itself.
            EnterEcr(b, s.pc);
            return true;
        }
        // Taken after the commit, returning to the next instruction.
        context_.exception = b;
        context_.fault_address = s.pc;
        return true;
    case OpCode::swi:
        context_.block_end |= kBlockEndHere;
        count(Counter::kSoftwareInterrupt);
        if (cpu_options_.emt) {
            // System-call emulation: the GNU hostlink serves the call and the program goes on
            // with the next instruction.
            if (hostlink::HostlinkInterface* gnu = core_->hostlink(hostlink::HostlinkInterface::kGnu)) {
                gnu->ProcessRequest();
            }
            // Reached without a GNU hostlink as well; the swi is then counted and ends the block
            // but does nothing else.
            return true;
        }
        // On Finch the swi is reported as an illegal instruction, with the fault address at the
        // swi but the return address after it, so a returning handler does not repeat it. On the
        // other cores the operand b supplies the exception code and the swi's own pc is passed
        // along.
        if (isa_options_.IsFinch()) {
            exception_.Vector(ExceptionVectorEnum::InstructionError)
                ->Cause(ExceptionCauseEnum::IllegalInstruction)
                ->ParamValue(0);
            exception_.efa = s.pc;
            exception_.eret = s.next_pc;
            core_->EnterException();
            return true;
        }
        EnterEcr(b, s.pc);
        return true;
    case OpCode::rtie: {
        // An rtie that itself sits in a delay slot or execution slot is refused before any state
        // is restored.
        if (s.D != 0 || s.ES != 0) {
            TakeIllegalSequenceException();
            return true;
        }
        context_.block_end |= kBlockEndHere;
        const int kind = core_->ExitException();
        // ExitException() has replaced the status by now, so D and ES describe the code being
        // returned to. The slot flags are rebuilt from them: a program interrupted between a
        // branch and its delay slot must go on with the slot still pending.
        context_.flags =
            static_cast<uint16_t>(context_.flags & ~(kInstDelaySlotFollows | kInstExecutionSlotFollows));
        if (s.D != 0) {
            context_.flags |= kInstDelaySlotFollows;
        }
        if (s.ES != 0) {
            context_.flags |= kInstExecutionSlotFollows;
        }
        if constexpr (kDebug) {
            if (tracing) {
                core_->TraceRTIE();
            }
        }
        Jotter* jotter = core_->jotter();
        // This has to come after ExitException(), because the target pushed is the next_pc of the
        // resumed program. Only return kinds 2 and 8 are pushed, and only for an instruction
        // flagged for the history.
        if ((core_->feature_mask() & kFeatureJotter) != 0 && jotter != nullptr &&
            (context_.flags & kInstJotter) != 0 && (kind == 2 || kind == 8)) {
            JotterLog(core_, "JOT enabled on RTIE control flow instruction");
            jotter->push_branch(s.pc, s.next_pc & s.pc_mask);
        }
        return true;
    }
    case OpCode::Break: {
        context_.block_end |= kBlockEndHere;
        // With breaks ignored the break is replaced in memory by a no-op of its size, which
        // then runs in its place, in the same slot state.
        const bool replace = sim_options_.ignore_brk_sleep;
        // A false result means that the break leads to an exception instead of a halt. The
        // executed flag is then taken back, so FinaliseDelta and FinaliseTrace record no register
        // write-backs for it.
        if (!core_->BreakInst(!replace, false)) {
            core_->EnterException();
            context_.flags &= ~kInstExecuted;
            return true;
        }
        if (replace) {
            const bool is16 = (d.flags & Dcode::kFlag16Bit) != 0;
            core_->ReplaceBreakInst(s.pc, is16 ? kNop16 : kNop32, is16);
            // Pointing next_pc back at the break makes the no-op just written run from the same
            // address. lpc_next is set to the current LP_COUNT, so a break on the last instruction
            // of a loop does not use up an iteration before the no-op has run.
            s.next_pc = s.pc;
            s.lpc_next = s.R[kRegLpCount];
            context_.flags =
                static_cast<uint16_t>(context_.flags & ~(kInstDelaySlotFollows | kInstExecutionSlotFollows));
            if (s.D != 0) {
                context_.flags |= kInstDelaySlotFollows;
            }
            if (s.ES != 0) {
                context_.flags |= kInstExecutionSlotFollows;
            }
            // D and ES may be cleared only after the two tests above have copied them into the
            // flags, which now carry the slot state to the rerun.
            s.D = 0;
            s.ES = 0;
            return true;
        }
        if (!isa_options_.IsFinch()) {
            // Not completed: the core halts at the break and runs it again when restarted.
            context_.flags |= kInstNotCompleted;
            if constexpr (kDebug) {
                // The halt is recorded as the break itself; BreakInst added STATUS32.
                if (sim_options_.cosim && core_->delta() != nullptr) {
                    const bool limm = (d.imm_flags & Dcode::kImmLimm) != 0;
                    core_->delta()
                        ->SetPc(s.pc)
                        .SetInstWord(d.inst)
                        .SetIs16Bit((d.flags & Dcode::kFlag16Bit) != 0)
                        .SetLimm(limm ? d.imm1 : 0)
                        .SetHasLimm(limm);
                }
            }
        }
        return true;
    }
    case OpCode::ap_break: {
        // The record the fetch unit made of an instruction that instruction actionpoints
        // matched; the action they asked for is in the record's second immediate.
        context_.block_end |= kBlockEndHere;
        // The interface may be null. It is tested wherever it is used below, and without it the
        // exception parameter is 0.
        exc::ActionpointsInterface* ap = core_->units().actionpoints;
        // The value matched at fetch: the 16-bit encoding of a 16-bit instruction.
        const uint32_t value = (d.flags & Dcode::kFlag16Bit) != 0 ? d.inst >> 16 : d.inst;
        if (FetchUnit* fetch = core_->fetch_unit()) {
            fetch->TakeBreakpoint(s.pc, value, d.ap_matches);
        }
        // For example, with AE set, an exception action and two triggered actionpoints, the core
        // halts if a triggered primary one asks for a halt. With a single triggered actionpoint,
        // or with AE clear, the exception is raised.
        const uint32_t action = d.imm2;
        // Inside an exception handler an exception action gives way to the halt of another
        // primary actionpoint that triggered with it.
        const bool halt = action == exc::kActionpointHalt ||
                          (action == exc::kActionpointException && s.AE != 0 && ap != nullptr &&
                           ap->GetTriggeredCount() > 1 && ap->AnyTriggeredPrimaryHasHaltAction());
        if (halt) {
            if (!core_->BreakInst(false, true)) {
                core_->EnterException();
                context_.flags &= ~kInstExecuted;
            } else {
                context_.flags |= kInstNotCompleted;
            }
            return true;
        }
        ActionpointLog(core_, "[APS] Raising BRK exception with aps_inst_matches=0x%08x", d.ap_matches);
        if (isa_options_.IsFinch()) {
            exception_.Vector(ExceptionVectorEnum::InstructionError)
                ->Cause(ExceptionCauseEnum::IllegalInstruction)
                ->ParamValue(0);
        } else {
            exception_.Vector(ExceptionVectorEnum::PrivilegeViolation)
                ->Cause(ExceptionCauseEnum::ActionPointHit)
                ->ParamValue(ap != nullptr ? ap->GetExceptionParameterValueForHit(d.ap_matches) : 0);
        }
        // The logged word packs vector, cause and parameter from the top down: vector 2, cause 1
        // and parameter 0 print as 0x00020100. It is read back from exception_, so it must follow
        // the setup above.
        ActionpointLog(core_, "[APS] Raising exception with ECR 0x%08x",
                       exception_.vector_number << 16 | exception_.cause_number << 8 |
                           exception_.param_number);
        // Only Heron, and Wren from version 2 on, report the matching address; elsewhere the fault
        // address is 0. The return address is the matched instruction in either case, so it is
        // what runs after the handler.
        const bool reports_address =
            isa_options_.IsHeron() || (isa_options_.IsWren() && isa_options_.version >= 2);
        exception_.efa = reports_address ? s.pc : 0;
        exception_.eret = s.pc;
        core_->EnterException();
        return true;
    }
    // Nothing is done for these, but they must still return true, or the caller would take them
    // for opcodes that are not handled here.
    case OpCode::nop:
    case OpCode::sync:
    case OpCode::dsync:
    case OpCode::dmb:
        return true;
    default:
        return false;
    }
}

// Pushes at most one entry per commit, choosing the first case that applies. A taken branch with a
// delay slot is not pushed as a taken branch: its entry is made when the slot instruction commits,
// with D set, and then has the slot's pc as its source.
template <InterpreterMode kMode> void InterpreterEngine<kMode>::JotterPushBranchHelper() {
    const State& s = state_;
    Jotter* jotter = core_->jotter();
    if (jotter == nullptr) {
        return;
    }
    const uint32_t target = s.next_pc & s.pc_mask;
    const char* message = nullptr;
    uint32_t source = s.pc;
    if ((context_.flags & kInstTaken) != 0 && (context_.flags & kInstDelaySlotFollows) == 0) {
        message = "JOT enabled on taken branch without dslot";
    } else if (s.D != 0 || s.ES != 0) {
        message = "JOT enabled on delayed slot branch";
    } else if ((context_.flags & kInstLoopEnd) != 0 && target != s.lp_end) {
        // A loop end is a jump only if it goes back. With lp_end at 0x120 and the last instruction
        // at 0x11C, a target of 0x100 is pushed, while a target of 0x120 means that the loop is
        // finished. On Wren and Heron the source pushed is 0x120 instead of 0x11C.
        message = "JOT enabled on zero-overhead loop-back";
        if (isa_options_.IsWren() || isa_options_.IsHeron()) {
            source = s.lp_end;
        }
    } else {
        return;
    }
    JotterLog(core_, message);
    jotter->push_branch(source, target);
}

// Fills the co-simulation record of the committed instruction; in the fast engine the body is
// empty. Neither the delta nor the decoded instruction is tested for null here, so the caller has
// to make sure that both exist.
template <InterpreterMode kMode> void InterpreterEngine<kMode>::FinaliseDelta() {
    if constexpr (kMode == kDebugInterpreterMode) {
        cosim::Delta& delta = *core_->delta();
        const Dcode& d = *context_.dcode;
        const State& s = state_;
        // An exception or interrupt entry or exit being recorded owns PC and STATUS32; `pc` is
        // still the committed instruction's.
        if (!delta.IsExceptionOrInterruptPrologueEpilogueActive()) {
            delta.SetPc(s.pc).SetStatus32(core_->status32().GetValue()).CommitPcAndStatus32();
        }
        const bool limm = (d.imm_flags & Dcode::kImmLimm) != 0;
        delta.SetInstWord(d.inst)
            .SetLimm(limm ? d.imm1 : 0)
            .SetHasLimm(limm)
            .SetIs16Bit((d.flags & Dcode::kFlag16Bit) != 0)
            .SetIsLoopEnd((context_.flags & kInstLoopEnd) != 0);
        // The instruction word and its attributes are recorded in every case, but register results
        // only for an instruction that really executed and while write-back recording is on.
        if ((context_.flags & kInstExecuted) == 0 || !delta.IsWriteBackEnabled()) {
            return;
        }
        // Entry 0 also carries the instruction's register write-backs, by operand slot.
        auto record = [&](uint32_t slot, uint32_t reg, bool pair, const uint32_t* value) {
            if ((d.flags & Dcode::kFlagExtCoreReg) != 0 && reg >= Dcode::kRegFirstXy &&
                reg <= Dcode::kRegLastXy) {
                // XY operand registers are the XY unit's to record; the second destination is
                // marked by the top bit.
                if (xy::XyMemoryInterface* xy = core_->xy_memory()) {
                    xy->DoCustomAction(
                        {xy::XyMemoryInterface::kActionRecordResult, reg | (slot != 0 ? 0x80000000u : 0u)});
                }
                return;
            }
            // A pair's words in the order the register file holds them.
            const uint32_t data[2] = {pair ? s.R[reg & 63] : (value != nullptr ? *value : 0),
                                      pair ? s.R[(reg + 1) & 63] : 0};
            // A pair is taken from the register file, 8 bytes in all: register 4 gives R[4] and
            // R[5], so the results must have been written before this runs. The index is masked
            // with 63 to stay inside the array. A single result is read through its operand
            // pointer, and a null pointer records 0.
            const uint32_t words = pair ? 2 : 1;
            delta.wrapper().SetRegUop(0, {reg, slot, words});
            if (uint8_t* out = delta.GetRegUopDataPtr(slot, 0, 4 * words)) {
                memcpy(out, data, 4 * words);
            }
        };
        if ((d.dst_flags & Dcode::kDst1) != 0) {
            record(0, d.dst1_reg, (d.dst_flags & Dcode::kDst1Pair) != 0, d.dst1);
        }
        if ((d.dst_flags & Dcode::kDst2) != 0) {
            record(1, d.dst2_reg, (d.dst_flags & Dcode::kDst2Pair) != 0, d.dst2);
        }
    }
}

// Adds the trace items and loop records of a committed instruction. Tracing and co-simulation are
// independent, so each step below tests the one it serves.
template <InterpreterMode kMode> void InterpreterEngine<kMode>::FinaliseTrace() {
    if constexpr (kMode == kDebugInterpreterMode) {
        const bool tracing = core_->trace_flag();
        cosim::Delta* delta = sim_options_.cosim ? core_->delta() : nullptr;
        if ((!tracing && delta == nullptr) || context_.dcode == nullptr) {
            return;
        }
        const Dcode& d = *context_.dcode;
        if (tracing && (context_.flags & kInstExecuted) != 0) {
            // A result of 0 means that there is no destination. A real one always has the enable
            // bit set, so a write to register 0 can be told from no write at all.
            auto word = [](bool valid, uint32_t reg, bool pair) {
                if (!valid) {
                    return 0u;
                }
                return (reg & Tracer::kTraceWriteBackRegisterNumberMask) |
                       Tracer::kTraceWriteBackIsDestinationEnabled |
                       (pair ? Tracer::kTraceWriteBackIsDestinationRegisterPair : 0u);
            };
            core_->TraceWriteBack(
                word((d.dst_flags & Dcode::kDst1) != 0, d.dst1_reg, (d.dst_flags & Dcode::kDst1Pair) != 0),
                word((d.dst_flags & Dcode::kDst2) != 0, d.dst2_reg, (d.dst_flags & Dcode::kDst2Pair) != 0));
        }
        if ((context_.flags & kInstLoopEnd) != 0) {
            const uint32_t lp_count = state_.R[kRegLpCount];
            // The count is read after the commit, so 0 means that the loop has just run out and no
            // loop-back is traced. The co-simulation record is added for 0 too, since LP_COUNT was
            // written on that pass as well.
            if (tracing && lp_count != 0) {
                core_->TraceLoopBack();
            }
            if (delta != nullptr) {
                // The loop end's own write of LP_COUNT, committed already.
                delta->AddUop(cosim::RegUop<uint32_t>{kRegLpCount, lp_count, 0, 1});
            }
        }
        if (tracing && (context_.flags & kInstLoopDecrement) != 0) {
            core_->TraceLoopCount();
        }
    }
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::TraceRaisedException() {
    if constexpr (kMode == kDebugInterpreterMode) {
        // Exceptions are traced only while raise_exception is set, so calling this after an
        // ordinary instruction adds nothing.
        if (core_->trace_flag() && state_.raise_exception != 0) {
            core_->TraceException();
        }
    }
}

// These member templates are defined in this source file, so other translation units can link to
// them only through explicit instantiations. A member that is added here and called from elsewhere
// needs its own line, which then covers both engine modes.
#define KESTRO_SYSTEM_INSTRUCTIONS(mode)                                                                     \
    template void InterpreterEngine<mode>::RaiseException(ExceptionVectorEnum, ExceptionCauseEnum);          \
    template bool InterpreterEngine<mode>::ExecuteSystemInstruction(const Dcode&);                           \
    template void InterpreterEngine<mode>::JotterPushBranchHelper();                                         \
    template void InterpreterEngine<mode>::FinaliseTrace();                                                  \
    template void InterpreterEngine<mode>::FinaliseDelta();                                                  \
    template void InterpreterEngine<mode>::TraceRaisedException();
KESTRO_SYSTEM_INSTRUCTIONS(kDebugInterpreterMode)
KESTRO_SYSTEM_INSTRUCTIONS(kFastInterpreterMode)
#undef KESTRO_SYSTEM_INSTRUCTIONS

} // namespace kestro::sys::cpu::exu
