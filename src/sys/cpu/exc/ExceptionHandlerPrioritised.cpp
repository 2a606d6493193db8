/*
 * Takes a core into an exception and back, with a stack switch for user mode. Entry saves the
 * state of the interrupted code in ERET, EFA, ERSTATUS, ERBTA and ECR, sets AE in kernel mode and
 * jumps through the vector; return reads those registers back, or hands an active interrupt to
 * ExitInterrupt. Entry pushes a context on the processor's nesting stack and return pops it. AE
 * has to be set before the vector is fetched, because a failed fetch enters again and is
 * recognised by that flag. Configure must run before either.
 */
#include <bit>

#include "ExceptionHandlerLog.h"
#include "ExceptionHandlers.h"
#include "arch/conf/IsaOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/RegisterBanks.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::exc {

namespace {

constexpr uint32_t kSp = 28;
constexpr uint32_t kRtcClear = 0xC0000000u;
constexpr uint32_t kUserBit = 1u << 7;
constexpr uint32_t kInPrologue = 1u << 31;
constexpr uint32_t kPrologueUser = 1u << 30;
constexpr uint32_t kActiveMask = 0xFFFF;
constexpr uint32_t kPidLowBits = 0xFF;

} // namespace

void ExceptionHandlerPrioritised::Configure(Processor* core) {
    processor_ = core;
    exception_ = &core->exception();
}

// Swaps r28 with AUX_USER_SP, so the same call serves entry from user mode and return to it. The
// log comes first because it prints both values as they are about to change places.
void ExceptionHandlerPrioritised::ExchangeStackPointers() {
    State& s = processor_->state();
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2,
            "[EXC] AEX r28,[AUX_USER_SP] : r28 <= 0x%08x [AUX_USER_SP] <= 0x%08x", s.auxs[aux::AUX_USER_SP],
            s.R[kSp]);
    processor_->AuxRegSwap<kInternalOperation>(aux::AUX_USER_SP, kSp, false);
}

void ExceptionHandlerPrioritised::EnterException() {
    State& s = processor_->state();
    Exception& record = *exception_;
    s.auxs[aux::AUX_103] &= ~kRtcClear;
    const bool nested = s.AE != 0;
    // With AE still set the exception came from inside a handler: once the original is logged, the
    // record is rewritten as a machine check whose fault address is the current pc.
    if (nested) {
        const uint32_t raised = record.vector_number << 16 | record.cause_number << 8 | record.param_number;
        KLOG_TO(LoggerOf(processor_), log::kLevelDebug2,
                "RAISED EXCEPTION .U:%d .AE:%d .IE:%d .E:%d ECR:0x%08x:%s", s.U, s.AE, s.IE, s.E, raised,
                record.GetVectorNameForEcr(raised));
        record.Vector(ExceptionVectorEnum::MachineCheck)->Cause(ExceptionCauseEnum::Zero)->ParamValue(0);
        record.efa = s.pc;
    }
    uint32_t ecr = record.vector_number << 16 | record.cause_number << 8 | record.param_number;
    const uint8_t entry_u = static_cast<uint8_t>(s.U);
    const uint8_t entry_ae = static_cast<uint8_t>(s.AE);
    const uint8_t entry_ie = static_cast<uint8_t>(s.IE);
    const int entry_e = s.E;
    if (s.U != 0) {
        ExchangeStackPointers();
    }
    s.auxs[aux::ERET] = record.eret & ~1u;
    s.auxs[aux::EFA] = record.efa & s.addr_mask;
    // Bit 7 of the saved status comes from irq_arch_U, not from the live status, and ExitException
    // restores irq_arch_U from the same bit.
    s.auxs[aux::ERSTATUS] =
        (processor_->status32().GetValue() & ~kUserBit) | (s.irq_arch_U != 0 ? kUserBit : 0);
    const bool arch_u = s.irq_arch_U != 0;
    const bool u = entry_u != 0;
    // With irq_arch_U clear and U set, heron_ sets the bit and the other form does not; with
    // irq_arch_U set and U clear, both set it.
    const bool bit30 = heron_ ? arch_u != u : arch_u && !u;
    ecr = (ecr & 0x3FFFFFFFu) | (!nested && s.irq_in_prologue != 0 ? kInPrologue : 0) |
          (bit30 ? kPrologueUser : 0);
    s.auxs[aux::ECR] = ecr;
    s.auxs[aux::ERBTA] = s.auxs[aux::BTA];
    if (heron_ && processor_->isa_options().vec_option &&
        record.vector_number == record.GetVectorNumber(ExceptionVectorEnum::VectorUnit)) {
        s.auxs[aux::AUX_547] = record.eret & ~1u;
    }
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2,
            "ENTER EXCEPTION .U:%d .AE:%d .IE:%d .E:%d ECR:0x%08x:%s", entry_u, entry_ae, entry_ie, entry_e,
            ecr, record.GetVectorNameForEcr(ecr));
    // Z takes over irq_arch_U, so this must come before that flag is cleared.
    s.Z = s.irq_arch_U;
    processor_->SetOperatingMode(s.U, kKernelMode);
    s.irq_arch_U = 0;
    s.AE = 1;
    s.L = 1;
    s.D = 0;
    s.IE = 0;
    s.ES = 0;
    s.DZ = 0;
    s.SC = 0;
    const uint32_t vector = record.vector_number;
    if (vector == record.GetVectorNumber(ExceptionVectorEnum::MachineCheck)) {
        // Bit 31 of the value is clear: an MMU stops translating before the vector is fetched,
        // so a fault of the translation itself cannot repeat on the way to its handler. The
        // other units receive the value too; its clear bit 30 changes nothing for an MPU.
        if (mmu::MemoryUnitInterface* unit = processor_->units().memory_unit) {
            unit->Control(s.auxs[aux::PID] & kPidLowBits);
        }
        // A machine check whose own vector cannot be fetched halts the core, so a failed fetch
        // leads to at most one further entry.
        if (!processor_->JumpToVector(vector)) {
            KLOG_TO(LoggerOf(processor_), log::kLevelWarn, "EXCEPTION raised while handling '%s' EXCEPTION.",
                    "MachineCheck");
            processor_->Halt(false);
            return;
        }
    } else if (!processor_->JumpToVector(vector)) {
        // The vector fetch recorded its own fault; with AE now set it is entered as a machine
        // check, which pushes the one nesting entry of this exception.
        record.eret = s.pc;
        EnterException();
        return;
    }
    processor_->nesting_stack().push_back(kExceptionContext);
    s.raise_exception = 1;
}

int ExceptionHandlerPrioritised::ExitException() {
    State& s = processor_->state();
    s.auxs[aux::AUX_103] &= ~kRtcClear;
    const uint32_t active = s.auxs[aux::AUX_IRQ_ACT] & kActiveMask;
    if (processor_->isa_options().has_interrupts && s.AE == 0 && active != 0) {
        // The lowest set bit names the interrupt to leave: 0x0014 gives 2.
        return processor_->ExitInterrupt(std::countr_zero(active));
    }
    const uint32_t eret = s.auxs[aux::ERET];
    // Read before SetValue replaces U, since SetOperatingMode needs the mode being left.
    const uint8_t old_mode = s.U;
    const uint32_t erstatus = s.auxs[aux::ERSTATUS];
    processor_->status32().SetValue(erstatus);
    s.irq_arch_U = (erstatus & kUserBit) != 0 ? 1 : 0;
    s.auxs[aux::BTA] = s.auxs[aux::ERBTA];
    RegisterBanks& banks = processor_->register_banks();
    if (processor_->isa_options().rgf_num_banks != 0 && static_cast<uint32_t>(s.RB) != banks.current_bank()) {
        // A bank the core lacks is refused and logged: the return stays on the current bank.
        processor_->SelectRegisterBank(static_cast<uint8_t>(s.RB), 0);
        s.RB = static_cast<char>(banks.current_bank());
    }
    if (s.U != 0) {
        ExchangeStackPointers();
        processor_->SetOperatingMode(old_mode, kUserMode);
    }
    s.next_pc = eret;
    std::vector<uint8_t>& nesting = processor_->nesting_stack();
    // An empty stack or another context on top is left alone, so a return without a matching entry
    // pops nothing.
    if (!nesting.empty() && nesting.back() == kExceptionContext) {
        nesting.pop_back();
    }
    s.irq_in_prologue = 0;
    if (!heron_) {
        PostPendingAction(&s, kPendingInterrupt);
    }
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "EXIT EXCEPTION .U:%d .AE:%d .IE:%d .E:%d", s.U, s.AE,
            s.IE, s.E);
    if (heron_) {
        PostPendingAction(&s, kPendingInterrupt);
    }
    return kExceptionContextLeft;
}

} // namespace kestro::sys::cpu::exc
