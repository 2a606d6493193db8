// The register model and the action effects that the three timer kinds share.
#include "ZornTimers.h"

#include "../irq/InterruptTwoLevel.h"

#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/irq/InterruptInterface.h"

namespace kestro::sys::cpu::timer {

// A null core is refused before anything changes, so an earlier configuration stays in force.
bool ZornTimer::Configure(Processor* core) {
    if (core == nullptr) {
        return false;
    }
    processor_ = core;
    logger_ = core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
    const arch::conf::IsaOptions& o = core->isa_options();
    timer0_enabled_ = o.enable_timer_0;
    timer1_enabled_ = o.enable_timer_1;
    watchdog_enabled_ = o.watchdog;
    // The lines the core's interrupt unit knows as the timers' own.
    uint32_t xy_line = 0;
    // The call also yields a third line, which the timers do not use.
    irq::GetFixedInterruptLines(o, &timer0_line_, &timer1_line_, &xy_line);
    watchdog_line_ = 18;
    // The mask serves both as the watchdog's width and as its reload value: size 32 gives all 32
    // bits, and any other size gives 16 bits, or 65,535.
    watchdog_mask_ = o.watchdog_size == 32 ? 0xFFFFFFFFu : 0xFFFFu;
    return true;
}

// Returns a reference into the core's live registers, so writing through it changes the core
// without permission checks or action effects. Configure must have set the core.
uint32_t& ZornTimer::Aux(uint32_t number) const {
    return processor_->state().auxs[number];
}

// Reads the register without synchronising, so the value is as old as the last update. Before
// Configure and for an unknown selector the answer is 0.
uint32_t ZornTimer::GetValue(uint32_t what) {
    if (processor_ == nullptr) {
        return 0;
    }
    switch (what) {
    case kCount0:
        return Aux(kCount0Register);
    case kCount1:
        return Aux(kCount1Register);
    case kWatchdogCount:
        return Aux(kWdtCountRegister);
    default:
        return 0;
    }
}

void ZornTimer::InitRegisters() {
    Aux(kCount0Register) = 0;
    Aux(kCount1Register) = 0;
    Aux(kLimit0Register) = 0x00FFFFFF;
    Aux(kLimit1Register) = 0x00FFFFFF;
    Aux(kControl0Register) = 0;
    Aux(kControl1Register) = 0;
    sync_time_ = 0;
    // Without a watchdog its registers are left untouched. With one, the count starts at the mask
    // because it runs down.
    if (watchdog_enabled_) {
        Aux(kWdtCtrlRegister) = 0;
        Aux(kWdtPeriodRegister) = 0;
        Aux(kWdtPasswdRegister) = 0;
        Aux(kWdtCountRegister) = watchdog_mask_;
    }
}

// The wide counts have to match the registers just written, since later updates derive the
// registers from these counts.
void ZornTimer::InitCounting() {
    InitRegisters();
    timer0_running_ = timer1_running_ = watchdog_running_ = false;
    count0_ = count1_ = 0;
    watchdog_count_ = watchdog_mask_;
}

// The range test relies on the enumerators from kWriteLimit0 to kWriteWatchdogPassword being
// consecutive. A type accepted here that has no case in ApplyAction changes nothing.
bool ZornTimer::IsHandled(uint32_t type) {
    return type == TimerAction::kWriteCount0 || type == TimerAction::kWriteCount1 ||
           (type >= TimerAction::kWriteLimit0 && type <= TimerAction::kWriteWatchdogPassword);
}

// A core without an interrupt unit ignores this, while the pending bit in the control register is
// still set by the caller.
void ZornTimer::AssertLine(uint32_t line) const {
    if (irq::InterruptInterface* unit = processor_->units().interrupts) {
        unit->AssertInterrupt(line);
    }
}

void ZornTimer::RescindLine(uint32_t line) const {
    if (irq::InterruptInterface* unit = processor_->units().interrupts) {
        unit->RescindInterrupt(line);
    }
}

void ZornTimer::ResetCore() const {
    processor_->Reset();
}

// Changes only the kernel-write attribute and preserves the register's others.
void ZornTimer::SetWritePermission(uint32_t number, bool granted) const {
    aux::AuxRegisterTable& table = processor_->aux_registers();
    const uint8_t attributes = table.attributes(number);
    table.set_attributes(number, granted ? attributes | aux::kAuxKernelWrite
                                         : attributes & static_cast<uint8_t>(~aux::kAuxKernelWrite));
}

// Changes registers and counts but checks no expiry; the callers do that afterwards. The host
// timer calls this with count_mutex_ held.
void ZornTimer::ApplyAction(const TimerAction& action) {
    const uint32_t value = action.value;
    switch (action.type) {
    case TimerAction::kWriteCount0:
        // Both copies are written, because the next update overwrites the register from count0_.
        count0_ = value;
        Aux(kCount0Register) = value;
        break;
    case TimerAction::kWriteCount1:
        count1_ = value;
        Aux(kCount1Register) = value;
        break;
    case TimerAction::kWriteLimit0:
        Aux(kLimit0Register) = value;
        break;
    case TimerAction::kWriteLimit1:
        Aux(kLimit1Register) = value;
        break;
    case TimerAction::kWriteControl0:
    case TimerAction::kWriteControl1: {
        const bool first = action.type == TimerAction::kWriteControl0;
        uint32_t& control = Aux(first ? kControl0Register : kControl1Register);
        // Clearing the pending bit drops the line; a write that keeps it set leaves it raised.
        if ((control & kControlPending) != 0 && (value & kControlPending) == 0) {
            RescindLine(first ? timer0_line_ : timer1_line_);
        }
        // The value is stored whole, so a write that sets the pending bit shows it without raising
        // the line.
        control = value;
        break;
    }
    case TimerAction::kAcknowledgeTimer0:
    case TimerAction::kAcknowledgeTimer1: {
        const bool first = action.type == TimerAction::kAcknowledgeTimer0;
        // Only Finch clears the pending bit when the interrupt is taken.
        if (processor_->isa_options().IsFinch()) {
            // Keeps bits 0 to 2 and clears the pending bit, so 0xB becomes 0x3.
            Aux(first ? kControl0Register : kControl1Register) &= 7;
        }
        RescindLine(first ? timer0_line_ : timer1_line_);
        break;
    }
    case TimerAction::kWriteWatchdogControl:
        Aux(kWdtCtrlRegister) = value;
        // A write by the program uses up its permission, and the next one needs the password
        // again. Other writers leave the permission as it is.
        if (action.by_program) {
            SetWritePermission(kWdtCtrlRegister, false);
        }
        break;
    case TimerAction::kWriteWatchdogPeriod:
        Aux(kWdtPeriodRegister) = value;
        // A new period also restarts the running count, without waiting for a reload.
        watchdog_count_ = value;
        Aux(kWdtCountRegister) = value;
        if (action.by_program) {
            SetWritePermission(kWdtPeriodRegister, false);
        }
        break;
    case TimerAction::kWriteWatchdogPassword:
        // Only the low byte selects an effect, though the whole word is stored below. Each unlock
        // locks the other register, so these cases leave at most one of the two writable.
        switch (value & 0xFF) {
        case kWatchdogReloadGuard:
            watchdog_count_ = Aux(kWdtPeriodRegister);
            Aux(kWdtCountRegister) = Aux(kWdtPeriodRegister);
            SetWritePermission(kWdtCtrlRegister, false);
            SetWritePermission(kWdtPeriodRegister, false);
            break;
        case kWatchdogControlGuard:
            SetWritePermission(kWdtCtrlRegister, true);
            SetWritePermission(kWdtPeriodRegister, false);
            break;
        case kWatchdogPeriodGuard:
            SetWritePermission(kWdtPeriodRegister, true);
            SetWritePermission(kWdtCtrlRegister, false);
            break;
        default:
            break;
        }
        Aux(kWdtPasswdRegister) = value;
        break;
    default:
        break;
    }
}

// Returns the smallest distance, and never 0. With timer 0 at 400 of 1000, timer 1 at 300 of 500
// with its interrupt enabled, and the watchdog at 150, the candidates are 600, 200 and 150, and
// the result is 150.
uint32_t ZornTimer::DistanceToExpiry() const {
    const uint32_t count0 = Aux(kCount0Register);
    const uint32_t limit0 = Aux(kLimit0Register);
    // A count equal to its limit gives the largest distance instead of 0, so a run loop is not
    // handed an empty chunk. Timer 0 is considered whatever its control bits say.
    uint32_t d = limit0 != count0 ? limit0 - count0 : 0xFFFFFFFFu;
    // Timer 1 counts when its expiry has an effect, an interrupt or a reset, so that a reset
    // too falls on its own instruction.
    const uint32_t count1 = Aux(kCount1Register);
    const uint32_t limit1 = Aux(kLimit1Register);
    const uint32_t control1 = Aux(kControl1Register);
    if (limit1 != count1 && limit1 - count1 < d &&
        (control1 & (kControlInterruptEnable | kControlWatchdogReset)) != 0) {
        d = limit1 - count1;
    }
    if (watchdog_enabled_) {
        const uint32_t w = Aux(kWdtCountRegister);
        // A watchdog count of 0 likewise sets no bound.
        const uint32_t wd = w != 0 ? w : 0xFFFFFFFFu;
        if (wd < d) {
            d = wd;
        }
    }
    return d;
}

} // namespace kestro::sys::cpu::timer
