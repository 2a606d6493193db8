// Exception and interrupt entry and exit, the pending-action word and translation removal, and
// the instructions that change the run state: break, halt, sleep and wait, flag, and the
// operating-mode change of exception entry and exit.
#include <algorithm>
#include <atomic>

#include "ProcessorLog.h"
#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "ipt/IPTManager.h"
#include "isa/zorn/DcodeCache.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/TranslationPurgeInterface.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exc/ExceptionHandlerInterface.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

using isa::zorn::OpCode;

// Moves one core between running, halted, sleeping and handler states, and defers work that cannot
// be done in the middle of an instruction. Other code posts bits in the pending-action word;
// HandlePendingActions takes a snapshot of it at a boundary, does the work bit by bit and says
// whether to stop. Exceptions travel through the shared record exception_: it is filled in first,
// then EnterException passes control to the handler unit and clears it. Translation removals go
// straight through when no native code runs, and through the word and purge_queue_ when it does.
// Halts, sleeps and watchpoints meet in the H flag, the running flag and the DEBUG register, which
// later instructions read back.
enum : uint32_t {
    kDebugActionpointHalt = 1u << 2,
    kDebugActionpointField = 0xFFu << 3,
    kDebugSleeping = 1u << 23,
    kDebugSleepMode = 7u << 24,
    kDebugUserBreak = 1u << 28,
    kDebugBreakHalt = 1u << 29,
    kDebugSelfHalt = 1u << 30,
};

// The counter of sleep cycles.
constexpr uint32_t kSleepCycleCounter = 6;

// Subtracting one flips the lowest set bit and the zeros below it, so the AND is zero only when no
// higher bit is set: 4 & 3 is 0, but 6 & 5 is 4. Zero would pass that test too and is excluded
// first.
bool OneBit(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

// Exceptions and interrupts.

void Processor::CountEvent(uint32_t counter) {
    if (counters_ != nullptr) {
        counters_->IncIfEnabled(counter);
    }
}

// Bit 0 of the word behind LPA is the reservation flag that WakeFromSleepOrWait tests for wlfc.
// Without a system object the default mask clears that bit alone and leaves the other 63 as they
// are.
void Processor::ClearReservation() {
    if (state_.LPA == nullptr) {
        return;
    }
    // Other cores' stores clear reservations too: the entry is only changed atomically.
    const uint64_t mask = system_ != nullptr ? system_->GetReservationInvalidationMask() : ~uint64_t{1};
    std::atomic_ref<uint64_t>(*state_.LPA).fetch_and(mask, std::memory_order_acq_rel);
}

// The caller must have filled in exception_ beforehand. The record is cleared as the last step,
// after the handler unit and the second co-simulation update, so that the next exception starts
// from an empty one.
void Processor::EnterException() {
    UpdateCosimBeforeExceptionEntry();
    const uint32_t vector = exception_.vector_number;
    const bool instruction_error =
        vector == exception_.GetVectorNumber(exc::ExceptionVectorEnum::InstructionError);
    const bool memory_error = vector == exception_.GetVectorNumber(exc::ExceptionVectorEnum::MemoryError);
    // halt_on_other_exception applies to every vector, including the two that have options of
    // their own, which is why it is also tested first when the message is chosen.
    if (sim_options_.halt_on_other_exception ||
        (sim_options_.halt_on_invalid_instruction && instruction_error) ||
        (sim_options_.halt_on_memory_exception && memory_error)) {
        // The vector goes to bits 16 and up, the cause to bits 8 to 15 and the parameter to bits 0
        // to 7: vector 2, cause 1, parameter 0 give 0x00020100.
        const uint32_t ecr = vector << 16 | exception_.cause_number << 8 | exception_.param_number;
        const char* name = exception_.GetVectorNameForEcr(ecr);
        if (sim_options_.halt_on_other_exception) {
            CORE_LOG(log::kLevelError,
                     "Encountered '%s' exception while Kestro exceptions are disabled - halting. PC:0x%08x "
                     "EFA:0x%08x",
                     name, state_.pc, exception_.efa);
        } else {
            CORE_LOG(log::kLevelError,
                     "Encountered '%s' exception while this exception is disabled in Kestro - halting. "
                     "PC:0x%08x EFA:0x%08x",
                     name, state_.pc, exception_.efa);
        }
        // This sets the halt state without the self-halt mark in DEBUG and does not return early:
        // the entry below is still carried out, so the registers show the exception as entered.
        Halt(false);
    }
    ClearReservation();
    if (units_.exception_handler != nullptr) {
        units_.exception_handler->EnterException();
    }
    CountEvent(pct::PerformanceCounters::kExceptionTaken);
    UpdateCosimAfterExceptionEntry();
    exception_.Clear();
}

// Without a handler unit the result is 0, which the co-simulation update takes as no exception
// context left.
int Processor::ExitException() {
    // The handler's answer 8 says that an exception context was left.
    constexpr int kExceptionContextLeft = 8;
    UpdateCosimBeforeExceptionOrInterruptExit();
    const int left = units_.exception_handler != nullptr ? units_.exception_handler->ExitException() : 0;
    UpdateCosimAfterExceptionOrInterruptExit(left == kExceptionContextLeft);
    return left;
}

// The unit may decline. Then the reservation survives and nothing is counted, but the
// co-simulation update still runs and is told the outcome, so the before and after calls stay
// paired.
bool Processor::EnterInterrupt() {
    UpdateCosimBeforeInterruptEntry();
    const bool taken = units_.interrupts != nullptr && units_.interrupts->EnterInterrupt();
    if (taken) {
        CountEvent(pct::PerformanceCounters::kInterruptTaken);
        ClearReservation();
    }
    UpdateCosimAfterInterruptEntry(taken);
    return taken;
}

int Processor::ExitInterrupt(int level) {
    UpdateCosimBeforeInterruptExit();
    const int result = units_.interrupts != nullptr ? units_.interrupts->ExitInterrupt(level) : 0;
    UpdateCosimAfterInterruptExit();
    return result;
}

// Pending actions.

bool Processor::HandlePendingActions() {
    // All decisions below use this one snapshot. The result is true only if it held kPendingStop
    // or kPendingIptStop.
    const uint32_t word = LoadPendingActions(&state_);
    bool stop = false;
    uint32_t handled = 0;
    // Each bit is cleared on its own, atomically: a bit that another thread posts meanwhile
    // stays for the next call.
    auto finished = [&](uint32_t bit) {
        // Ends the call as soon as the snapshot holds no further work: with only the interrupt bit
        // set, handling it leaves word & ~handled at 0 and the later tests are skipped.
        handled |= bit;
        return (word & ~handled) == 0;
    };
    if ((word & kPendingTimerExpiry) != 0) {
        // Before the interrupt: the line a timer thread raised belongs to this expiry, whose
        // registers (the pending bit of CONTROL0, say) the handler reads.
        ClearPendingAction(&state_, kPendingTimerExpiry);
        if (units_.timer != nullptr) {
            units_.timer->TakePostedExpiries();
        }
        if (finished(kPendingTimerExpiry)) {
            return stop;
        }
    }
    if ((word & kPendingNativeEntriesReplaced) != 0) {
        // The old code stays valid until its module goes: the slots are dropped only so that
        // the next entries find the new code.
        ClearPendingAction(&state_, kPendingNativeEntriesReplaced);
        run_loop_.InvalidateJumpCache();
        if (finished(kPendingNativeEntriesReplaced)) {
            return stop;
        }
    }
    if ((word & kPendingInterrupt) != 0) {
        // While an exception is active the interrupt waits in the word.
        if (state_.AE == 0) {
            // Cleared before the entry, so that a request posted while the interrupt is being
            // entered is kept and not wiped out.
            ClearPendingAction(&state_, kPendingInterrupt);
            CORE_LOG(log::kLevelDebug3, "[HandlePendingActions] Handling Processor Action @ 0x%08x",
                     state_.pc);
            EnterInterrupt();
        }
        // The bit counts as handled even when an active exception held it back; that affects only
        // this pass, as the bit itself is still set in the state.
        if (finished(kPendingInterrupt)) {
            return stop;
        }
    }
    if ((word & kPendingDelayedWatchpoint) != 0) {
        ClearPendingAction(&state_, kPendingDelayedWatchpoint);
        TriggerWatchpoint();
        if (finished(kPendingDelayedWatchpoint)) {
            return stop;
        }
    }
    if ((word & kPendingPurgeListedTranslations) != 0) {
        // RemoveTranslation queues the address before it posts the bit, and here the bit goes
        // before the queue is emptied, so a queued address is not left behind without a bit.
        ClearPendingAction(&state_, kPendingPurgeListedTranslations);
        if (IsFastMode()) {
            while (!purge_queue_.empty()) {
                const uint64_t paddr = purge_queue_.back();
                purge_queue_.pop_back();
                CORE_LOG_REMOVAL("kPendingActionPurgeTranslation");
                if (units_.translations != nullptr) {
                    units_.translations->RemoveTranslations(paddr);
                }
            }
        }
        if (finished(kPendingPurgeListedTranslations)) {
            return stop;
        }
    }
    // Decoded instructions and the page cache are dropped in both modes and translations in fast
    // mode only, so DropWrittenCode can post this bit without knowing which mode the core is in.
    if ((word & kPendingPurgeAll) != 0) {
        ClearPendingAction(&state_, kPendingPurgeAll);
        InvalidateDecodedInstructions();
        page_cache_.Purge(kPageCacheAll);
        if (IsFastMode()) {
            CORE_LOG_REMOVAL("kPendingActionPurgeSoftwareCaches");
            if (units_.translations != nullptr) {
                units_.translations->RemoveAllTranslations();
            }
        }
        if (finished(kPendingPurgeAll)) {
            return stop;
        }
    }
    if ((word & kPendingStop) != 0) {
        ClearPendingAction(&state_, kPendingStop);
        // Only noted here, so that a kPendingIptStop in the same snapshot is still handled before
        // the call returns.
        stop = true;
        if (finished(kPendingStop)) {
            return stop;
        }
    }
    if ((word & kPendingIptStop) != 0) {
        ClearPendingAction(&state_, kPendingIptStop);
        if (IsFastMode() && !IsNativeCodeRunning()) {
            CORE_LOG(log::kLevelDebug0, "[IPT] Avoid double IPT activation - flush TRANSLATION @ 0x%08x",
                     state_.pc);
            if (units_.translations != nullptr) {
                units_.translations->RemoveTranslations(state_.pc);
            }
        }
        stop = true;
        if (finished(kPendingIptStop)) {
            return stop;
        }
    }
    // These two bits carry no work of their own. While either is in the snapshot, finished()
    // cannot report true, so control surely gets here to clear them. Bits that this function does
    // not know stay set.
    ClearPendingAction(&state_, word & (kPendingMmuReturn | kPendingDebugReturn));
    return stop;
}

// Native code that is running may be among the code to be removed, so the removal then waits for
// HandlePendingActions.
void Processor::RemoveTranslations() {
    if (!IsFastMode()) {
        return;
    }
    CORE_LOG_REMOVAL("REMOVE ALL TRANSLATIONS");
    if (IsNativeCodeRunning()) {
        PostPendingAction(&state_, kPendingPurgeAll);
    } else if (units_.translations != nullptr) {
        units_.translations->RemoveAllTranslations();
    }
}

// Takes a physical address. The same address may be queued more than once while native code runs;
// it is then simply removed again when the queue is emptied.
void Processor::RemoveTranslation(uint64_t paddr) {
    if (!IsFastMode()) {
        return;
    }
    if (IsNativeCodeRunning()) {
        purge_queue_.push_back(paddr);
        PostPendingAction(&state_, kPendingPurgeListedTranslations);
    } else if (units_.translations != nullptr) {
        units_.translations->RemoveTranslations(paddr);
    }
}

// The result tells whether translations are still held for the address. Removals that were merely
// queued have not happened yet, so while native code runs the answer can be true even though all
// the covering blocks are due to go.
bool Processor::RemoveStoredTranslation(uint64_t paddr, uint32_t size) {
    if (!IsFastMode() || units_.translations == nullptr) {
        return false;
    }
    // Nothing to remove, so nothing to queue: native code that stores into its page's data
    // goes on running.
    if (size <= 1) {
        if (units_.translations->CoversTranslation(paddr)) {
            RemoveTranslation(paddr);
        }
    } else {
        // The block starts are collected before the first removal, because RemoveTranslation may
        // change the very tables that the listing walks.
        std::vector<uint64_t> starts;
        units_.translations->ListCoveringBlocks(paddr, size, &starts);
        for (const uint64_t start : starts) {
            RemoveTranslation(start);
        }
    }
    return units_.translations->HoldsTranslations(paddr);
}

void Processor::MarkTranslatedPage(uint32_t vaddr, uint64_t paddr) {
    if (memory_proxy_ != nullptr) {
        memory_proxy_->Dispatch([&](auto& memory) { memory.MarkTranslatedPage(vaddr, paddr); });
    }
}

bool Processor::DropWrittenCode(uint64_t paddr, uint32_t length) {
    // An invalid handle, or one that equals the calling thread, means that the core's caches may
    // be changed directly from here.
    if (thread_handle().IsValid() && !thread_handle().IsEqual()) {
        // The core runs on a thread of its own (the threaded multi-core mode) and none of what it
        // holds may be touched from here: it drops everything at its next instruction boundary,
        // and until it has, its code counts as remaining.
        PostPendingActions(kPendingPurgeAll);
        return true;
    }
    return memory_proxy_ != nullptr &&
           memory_proxy_->Dispatch([&](auto& memory) { return memory.DropWrittenCode(paddr, length); });
}

void Processor::RemoveTranslation(uint32_t address) {
    // Without a memory unit the address is its own physical address. The variable must be 64 bits
    // wide: that selects the overload for physical addresses in the last call, where a uint32_t
    // would make this function call itself.
    uint64_t paddr = address;
    if (units_.memory_unit != nullptr && !units_.memory_unit->Translate(address, true, &paddr)) {
        // No page holds the address: nothing can have been translated from it.
        return;
    }
    RemoveTranslation(paddr);
}

// Drops the lookups that lead to code, not the translated code itself. Use RemoveTranslations for
// that.
void Processor::DropCachedTranslations() {
    InvalidateDecodedInstructions();
    if (IsFastMode()) {
        run_loop_.InvalidateJumpCache();
    }
    page_cache_.Purge(kPageCacheAll);
}

// The same address can be remembered in three places: the fetch side of the page cache, the
// decoded instructions and, in fast mode, the jump cache. Leaving out one of them would let the
// core go on fetching through the old entry.
void Processor::DropFetchRange(uint32_t page, uint32_t size) {
    page_cache_.Purge(kPageCacheFetch, static_cast<vaddr_t>(page), static_cast<vaddr_t>(page + size));
    if (units_.dcode_cache != nullptr) {
        units_.dcode_cache->InvalidatePage(page, size);
    }
    if (IsFastMode()) {
        run_loop_.InvalidateJumpCache(page, size);
    }
}

void Processor::InvalidateDecodedInstructions() {
    if (units_.dcode_cache != nullptr) {
        units_.dcode_cache->InvalidateAll();
    }
}

bool Processor::ReplaceBreakInst(uint32_t address, uint32_t instruction, bool is16) {
    CORE_LOG(log::kLevelDebug0, "[BREAK] Clearing breakpoint at: 0x%08x", address);
    if (memory_proxy_ == nullptr) {
        return false;
    }
    // Through the core's own memory path: translated, coherent with decoded code, and through
    // the crypt unit when code is encrypted.
    memory_proxy_->Dispatch([&](auto& memory) {
        if (is16) {
            memory.InstBreakPointWrite16U(address, static_cast<uint16_t>(instruction));
        } else {
            // The upper half goes to the lower address: 0x12345678 at 0x100 is written as 0x1234
            // at 0x100 and 0x5678 at 0x102.
            memory.InstBreakPointWrite16U(address, static_cast<uint16_t>(instruction >> 16));
            memory.InstBreakPointWrite16U(address + 2, static_cast<uint16_t>(instruction));
        }
    });
    if (is16) {
        CORE_LOG(log::kLevelDebug0, "[BREAK] brk_s replaced: 0x%08x", instruction);
    } else {
        CORE_LOG(log::kLevelDebug0, "[BREAK] brk replaced: 0x%08x", instruction);
    }
    // The break may still be held in decoded form. Without this the core could execute it again
    // although memory already holds the original instruction.
    InvalidateDecodedInstructions();
    if (IsFastMode()) {
        run_loop_.InvalidateJumpCache();
    }
    return false;
}

void Processor::TriggerWatchpoint() {
    exc::ActionpointsInterface* aps = units_.actionpoints;
    if (aps == nullptr) {
        return;
    }
    uint32_t action = aps->GetPendingWatchpointAction();
    uint32_t hits = aps->GetPrimaryHits();
    // The action and the hits are passed by address, so the co-simulation side can change them
    // even when it leaves the watchpoint to the code below.
    if (DeferWatchpointToCosim(&action, &hits)) {
        return;
    }
    const bool exception_active = state_.AE != 0;
    // An exception cannot be taken while another is active, but a halt can. With several hits, say
    // 0b101, one of which asks for a halt, the halt is done instead. A single hit that asks for an
    // exception is ignored in that state.
    const bool halt_instead = action == exc::ActionpointsInterface::kActionException && exception_active &&
                              !OneBit(hits) && hits != 0 && aps->AnyTriggeredPrimaryHasHaltAction();
    // Must run before EnterException or BreakInst: the latter copies DEBUG on entry and writes
    // that copy back, so a later update of the field would not be in it. The status lands in bits
    // 3 to 10, for example 0x05 becomes 0x28.
    auto record_hit = [&] {
        aps->CopyMatchingValues();
        state_.auxs[aux::DEBUG] =
            (state_.auxs[aux::DEBUG] & ~kDebugActionpointField) |
            ((aps->GetActionPointStatusRegisterField(exception_active) << 3) & kDebugActionpointField);
        state_.auxs[aux::AP_WP_PC] = aps->GetWatchpointPc();
    };
    if (action == exc::ActionpointsInterface::kActionException && !exception_active) {
        record_hit();
        if (isa_options_.IsFinch()) {
            exception_.Vector(exc::ExceptionVectorEnum::InstructionError)
                ->Cause(exc::ExceptionCauseEnum::IllegalInstruction)
                ->Param(exc::ExceptionParamEnum::Zero);
        } else {
            exception_.Vector(exc::ExceptionVectorEnum::PrivilegeViolation)
                ->Cause(exc::ExceptionCauseEnum::ActionPointHit)
                ->ParamValue(aps->GetExceptionParameterValueForHit(hits));
        }
        exception_.eret = state_.pc;
        exception_.efa = isa_options_.traits().efa_on_watchpoint ? state_.pc : 0;
        CORE_LOG(log::kLevelDebug4, "[APS] Trigger WP EXCEPTION: aps_hits=0x%08x, DEBUG=0x%08x", hits,
                 state_.auxs[aux::DEBUG]);
        // The exception is entered right here, as the watchpoint is handled between instructions
        // and no caller is told to do it.
        EnterException();
        return;
    }
    if (action == exc::ActionpointsInterface::kActionHalt || halt_instead) {
        record_hit();
        CORE_LOG(log::kLevelDebug4, "[APS] Trigger WP HALT: aps_hits=0x%08x, DEBUG=0x%08x", hits,
                 state_.auxs[aux::DEBUG]);
        BreakInst(false, true);
    }
}

// Break, halt, sleep, flag and operating mode.

bool Processor::BreakInst(bool brk_halt, bool actionpoint_halt) {
    uint32_t debug = state_.auxs[aux::DEBUG];
    // False means that exception_ has been filled in but not entered: that is left to the caller.
    // Nothing else has changed by then. The user-break bit in DEBUG lets user code break without
    // this exception.
    if (InUserMode() && (debug & kDebugUserBreak) == 0) {
        exception_.Vector(exc::ExceptionVectorEnum::PrivilegeViolation)
            ->Cause(exc::ExceptionCauseEnum::PrivilegeViolation)
            ->Param(exc::ExceptionParamEnum::Zero);
        exception_.efa = state_.pc;
        exception_.eret = state_.pc;
        return false;
    }
    // Running and H are separate. An ordinary break with no options set leaves the core marked as
    // running with H at 1; exit_on_brk also ends the run. An actionpoint halt always ends it
    // unless ignore_brk_sleep is set.
    const bool running = actionpoint_halt ? sim_options_.ignore_brk_sleep : !sim_options_.exit_on_brk;
    SetRunning(running);
    const bool was_halted = state_.H != 0;
    state_.H = sim_options_.ignore_brk_sleep ? 0 : 1;
    AuxRegWrite(aux::STATUS32, status32_->GetValue(), 0);
    if (brk_halt || actionpoint_halt) {
        if (brk_halt) {
            debug |= kDebugBreakHalt;
        }
        if (actionpoint_halt) {
            debug |= kDebugActionpointHalt;
        }
        state_.auxs[aux::DEBUG] = debug;
    }
    if (sim_options_.cosim && delta_ != nullptr) {
        delta_->SetStatus32(status32_->GetValue());
        if (brk_halt || actionpoint_halt) {
            // The co-simulator compares register writes, so the DEBUG update is reported with the
            // same value that was stored above.
            delta_->AddUop(cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, aux::DEBUG, debug});
        }
    }
    CORE_LOG(log::kLevelDebug4, "[BRK] at 0x%08x, state.H = %d, halt_simulation = %d", state_.pc, state_.H,
             running ? 1 : 0);
    // Subscribers are told of the change from running to halted only, so a second break on a
    // halted core stays silent.
    if (!was_halted && state_.H != 0) {
        NotifyHalted();
    }
    return true;
}

void Processor::NotifyHalted() {
    if (ipt_ != nullptr && ipt_->event_subscriber_count() != 0) {
        ipt_->notify_event_ipt_handlers(ipt::kEventIPTCoreHalted);
    }
}

// Unlike BreakInst, this obeys no simulation option: H is set and the run ends in each case.
void Processor::Halt(bool self_halt) {
    const bool was_halted = state_.H != 0;
    state_.H = 1;
    SetRunning(false);
    if (self_halt) {
        state_.auxs[aux::DEBUG] |= kDebugSelfHalt;
    }
    if (!was_halted) {
        NotifyHalted();
    }
}

// Under co-simulation STATUS32 is written even if H was already 0. The halt marks in DEBUG are
// left alone; FlagInst is what clears them.
void Processor::RestartFromHalted() {
    if (state_.H != 0 || sim_options_.cosim) {
        state_.H = 0;
        AuxRegWrite(aux::STATUS32, status32_->GetValue(), 0);
    }
    SetRunning(true);
}

void Processor::FlagInst(uint32_t value, bool kflag) {
    State& s = state_;
    const arch::conf::IsaOptions& o = isa_options_;
    auto condition_flags = [&] {
        // Bits 11 to 8 hold Z, N, C and V: a value of 0x900 sets Z and V and clears N and C. User
        // mode may change nothing but these four.
        s.Z = (value >> 11) & 1;
        s.N = (value >> 10) & 1;
        s.C = (value >> 9) & 1;
        s.V = (value >> 8) & 1;
    };
    if (InUserMode()) {
        condition_flags();
        return;
    }
    // Bit 0 halts and the rest of the value is ignored, so flags, enables and the halt marks in
    // DEBUG keep their contents.
    if ((value & 1) != 0) {
        Halt(true);
        return;
    }
    if (kflag) {
        if (o.rgf_num_banks > 0) {
            // A field from bit 16 to bit 18 is 3 bits wide, so 0x00050000 names bank 5. If the top
            // bit is below the low bit, the width falls back to 1.
            const uint32_t lsb = o.rgf_bank_field_lsb;
            const uint32_t width = o.rgf_bank_field_msb >= lsb ? o.rgf_bank_field_msb - lsb + 1 : 1;
            const uint32_t bank = (value >> lsb) & ((1u << width) - 1);
            // The field is wider than the banks it may name: a program that names a bank the
            // core lacks gets an instruction error, and the flag changes nothing.
            if (bank != register_banks_->current_bank()) {
                // Bank 0 is not among the extra banks, so with three of them banks 0 to 3 are
                // valid and 4 is refused. The check comes before the first state change, which
                // lets the instruction fail as a whole.
                if (bank > register_banks_->extra_banks()) {
                    KLOG_ERROR("kflag at 0x%08x selects register bank %u, but the core has %u banks.", s.pc,
                               bank, register_banks_->extra_banks() + 1);
                    RaiseIllegalInstruction();
                    return;
                }
                register_banks_->Select(bank);
            }
            s.RB = static_cast<char>(bank);
        }
        s.AE = (value >> 5) & 1;
        if (o.has_interrupts) {
            s.IE = (value >> 31) & 1;
            if (s.IE != 0) {
                // A request that could not be taken while interrupts were off has to be looked at
                // again. The bit is only acted on in HandlePendingActions, by which time the new
                // level in E below is in place as well.
                PostPendingAction(&s, kPendingInterrupt);
            }
        } else {
            s.A2 = (value >> 4) & 1;
            s.A1 = (value >> 3) & 1;
        }
    }
    // This and the next three bits are written only on cores that have them; elsewhere the state
    // keeps its value.
    if (o.traits().status32_us_bit) {
        s.US = (value >> 20) & 1;
    }
    if (o.IsHeron() || (o.IsWren() && o.version > 1 && o.unaligned_option)) {
        s.AD = (value >> 19) & 1;
    }
    if (o.traits().second_generation && o.div_rem_option != 0) {
        s.DZ = (value >> 13) & 1;
    }
    if (o.stack_checking) {
        s.SC = (value >> 14) & 1;
    }
    if (o.has_interrupts) {
        // Bits 1 to 4 are one level on these cores, so 0x1E gives 15. On the others the same bits
        // are the separate enables E1 and E2 and, for kflag, A1 and A2.
        s.E = (value >> 1) & 0xF;
    } else {
        s.E2 = (value >> 2) & 1;
        s.E1 = (value >> 1) & 1;
        if (s.E2 != 0 || s.E1 != 0) {
            PostPendingAction(&s, kPendingInterrupt);
        }
    }
    s.auxs[aux::DEBUG] &= ~(kDebugBreakHalt | kDebugSelfHalt);
    condition_flags();
}

// Only looks at the pending word and clears nothing, so whatever woke the core is still there for
// HandlePendingActions.
bool Processor::WakeFromSleepOrWait(uint8_t opcode) {
    const uint32_t pending = LoadPendingActions(&state_);
    // A pending interrupt that the unit would not take, for instance because of its level, does
    // not end the sleep.
    const bool taken = (pending & kPendingInterrupt) != 0 && units_.interrupts != nullptr &&
                       units_.interrupts->WillInterruptBeTaken();
    const bool event = (pending & kPendingDebugReturn) != 0;
    switch (opcode) {
    case OpCode::sleep:
        return taken;
    case OpCode::wait:
        return taken || event;
    case OpCode::wevt:
        return taken || event || state_.H != 0;
    case OpCode::wlfc: {
        // wlfc waits for as long as the reservation stands. With no reservation word there is
        // nothing to wait for, and it completes at once.
        const bool reserved =
            state_.LPA != nullptr &&
            (std::atomic_ref<uint64_t>(*state_.LPA).load(std::memory_order_acquire) & 1) != 0;
        return taken || !reserved || state_.H != 0;
    }
    default:
        // An opcode that is not one of the four never holds the core.
        return true;
    }
}

// Can take several calls: false means still asleep and to be called again, true means that the
// instruction is complete. The sleeping bit in DEBUG tells a repeated call to skip the set-up, and
// s.iterations is the budget of cycles that one call may sleep through.
bool Processor::SleepOrWaitInst(uint32_t operand, uint8_t opcode) {
    State& s = state_;
    const arch::conf::IsaOptions& o = isa_options_;
    const char* name = OpCode::ToString(static_cast<OpCode::Op>(opcode));
    CORE_LOG(log::kLevelDebug4, "[CPU%d] %s (re-entered: %d)", core_number_, name,
             (s.auxs[aux::DEBUG] & kDebugSleeping) != 0 ? 1 : 0);
    const bool sleep_mode_bits = o.traits().sleep_mode_bits;
    if ((s.auxs[aux::DEBUG] & kDebugSleeping) == 0) {
        if (!sim_options_.ignore_brk_sleep) {
            s.auxs[aux::DEBUG] |= kDebugSleeping;
            if (sleep_mode_bits) {
                // Operand bits 5 to 7 become DEBUG bits 24 to 26: an operand of 0x60 gives mode 3,
                // stored as 0x03000000.
                s.auxs[aux::DEBUG] = (s.auxs[aux::DEBUG] & ~kDebugSleepMode) | ((operand >> 5) & 7) << 24;
            }
        }
        if (!o.has_interrupts) {
            // Two zero bits leave both enables as they were, so a plain sleep does not switch
            // interrupts off.
            if ((operand & 3) != 0) {
                s.E1 = operand & 1;
                s.E2 = (operand >> 1) & 1;
            }
        } else if ((operand & 0x10) != 0) {
            // Bit 4 says whether the operand carries a level at all: 0x1F enables interrupts at
            // level 15, while 0x0F changes nothing.
            s.IE = 1;
            s.E = operand & 0xF;
        }
        if (sim_options_.ignore_brk_sleep) {
            PostPendingAction(&s, kPendingInterrupt);
            CORE_LOG(log::kLevelDebug4, "[CPU%d] %s commit", core_number_, name);
            return true;
        }
        SetRunning(!sim_options_.exit_on_sleep);
        if (sim_options_.cosim) {
            PostPendingAction(&s, kPendingInterrupt);
            CORE_LOG(log::kLevelDebug4, "[CPU%d] %s commit", core_number_, name);
            return true;
        }
        if (core_arch_ != nullptr) {
            core_arch_->sc_context.SetPort(sc::SCContext::kPortSleep, 1);
            if (sleep_mode_bits) {
                core_arch_->sc_context.SetPort(sc::SCContext::kPortSleepMode, (operand >> 5) & 7);
            }
        }
    }
    auto woken = [&] {
        // Without this the next sleep would be taken for a repeated call and skip its set-up.
        s.auxs[aux::DEBUG] &= ~kDebugSleeping;
        if (core_arch_ != nullptr) {
            core_arch_->sc_context.SetPort(sc::SCContext::kPortSleep, 0);
        }
        CORE_LOG(log::kLevelDebug4, "[CPU%d] %s commit", core_number_, name);
        s.iterations += 1;
        return true;
    };
    // Tested before time passes, so a condition that already holds costs no sleep cycles.
    if (WakeFromSleepOrWait(opcode)) {
        return woken();
    }
    uint64_t* counters = s.pct;
    auto count_sleep = [&](uint64_t cycles) {
        if (counters != nullptr) {
            counters[kSleepCycleCounter] += cycles;
        }
    };
    // With no timer to advance, the whole budget is slept away in one go: 500 iterations add 500
    // to the counter. One iteration is left over, as on the other paths that return false, so the
    // budget never comes back empty.
    if (!timers_present_ || units_.timer == nullptr) {
        count_sleep(s.iterations > 0 ? static_cast<uint64_t>(s.iterations) : 0);
        s.iterations = 1;
        return false;
    }
    timer::TimerInterface* t = units_.timer;
    int64_t remaining = s.iterations;
    uint64_t last = t->GetTimerSyncTime();
    for (;;) {
        int64_t elapsed;
        if (t->IsTimerKind(timer::kHostClock)) {
            const uint64_t now = t->GetTimerSyncTime();
            // If the host clock steps back, say from 100 to 90, the elapsed time counts as 0,
            // because a negative value would enlarge the budget and corrupt the unsigned counter.
            elapsed = now >= last ? static_cast<int64_t>(now - last) : -1;
            if (elapsed < 0) {
                elapsed = 0;
            }
            last = now;
            count_sleep(static_cast<uint64_t>(elapsed));
        } else {
            // Jumps straight to the next expiry but not past the budget: with 1000 left and an
            // expiry in 300, the first step is 300 and 700 remain.
            const uint64_t step = std::min<uint64_t>(remaining > 0 ? remaining : 0, t->GetTimeToExpiry());
            // A step of nothing would let a timer that never advances hold the core here forever.
            elapsed = static_cast<int64_t>(step == 0 ? 1 : step);
            // The sleep counter is part of the timer's time base: it advances before the
            // synchronisation, so that the expiry falls on the step that reaches it.
            count_sleep(static_cast<uint64_t>(elapsed));
            t->Synchronise();
            last = t->GetTimerSyncTime();
        }
        remaining -= elapsed;
        // Tested before the budget, so that an expiry falling on the very last step still wakes
        // the core in this call.
        const bool wake = WakeFromSleepOrWait(opcode);
        if (wake || !IsRunning()) {
            s.iterations = static_cast<int32_t>(remaining > 0 ? remaining : 0);
            if (wake) {
                return woken();
            }
            s.iterations += 1;
            return false;
        }
        // The budget is used up but the sleeping bit stays set, so the next call carries on
        // waiting.
        if (remaining <= 0) {
            s.iterations = 1;
            return false;
        }
    }
}

void Processor::SetOperatingMode(uint8_t old_mode, ProcessorOperatingMode mode) {
    CORE_LOG(log::kLevelDebug2, "CHANGE OPERATING MODE STATE.U: %d => %d", old_mode, mode);
    if (units_.dcode_cache != nullptr) {
        units_.dcode_cache->SelectMode(mode);
    }
    state_.U = mode;
    // The decode cache and U are brought up to date even if the mode is unchanged; the steps below
    // must run on a real change only.
    if (mode == old_mode) {
        return;
    }
    if (isa_options_.stack_checking && isa_options_.traits().kernel_user_stack_limits) {
        // The limits of the mode that is not active are parked in the sstack fields. A swap undoes
        // itself, so one without a mode change would leave the core checking against the wrong
        // stack.
        std::swap(state_.stack_top, state_.sstack_top);
        std::swap(state_.stack_base, state_.sstack_base);
    }
    // Cached pages may have been allowed under the old mode's access rights. Only a direct map
    // keeps its entries across the change; a core without a memory unit drops them too.
    if (units_.memory_unit == nullptr ||
        units_.memory_unit->GetKind() != mmu::MemoryUnitInterface::kDirectMap) {
        page_cache_.Purge(kPageCacheAll);
    }
}

} // namespace kestro::sys::cpu
