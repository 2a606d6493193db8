// The instruction-count timer.
#include "ZornTimers.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::timer {

namespace {

using Counter = pct::PerformanceCounters;
// The counter a sleeping core advances.
constexpr uint32_t kSleepCounter = 6;

TimerInterface* CreateInstTimer(Processor*) {
    return new ZornInstTimer();
}

[[maybe_unused]] const bool registered = (RegisterInstTimer(), true);

} // namespace

// Without counters the time stays at 0, so Count sees no time pass.
uint64_t ZornInstTimer::TimeNow() const {
    const uint64_t* c = processor_->state().pct;
    if (c == nullptr) {
        return 0;
    }
    return c[Counter::kInterpretedInstructions] + c[Counter::kNativeInstructions] + c[kSleepCounter];
}

// Leaves the running flags clear, so the counts stand still until Start; the host timer's Init
// calls Start itself.
bool ZornInstTimer::Init() {
    KLOG_TO(logger_, log::kLevelDebug1, "[TIMER] INST TIMER - INIT");
    InitCounting();
    return true;
}

bool ZornInstTimer::Start() {
    if (!AnyEnabled()) {
        return false;
    }
    KLOG_TO(logger_, log::kLevelDebug4, "[TIMER] START TIMERS");
    timer0_running_ = timer0_enabled_;
    timer1_running_ = timer1_enabled_;
    watchdog_running_ = watchdog_enabled_;
    return true;
}

bool ZornInstTimer::Stop() {
    if (AnyEnabled()) {
        KLOG_TO(logger_, log::kLevelDebug4, "[TIMER] STOP TIMERS");
        // Time up to this point is still counted, because Count skips a timer whose running flag
        // is clear.
        Synchronise();
    }
    timer0_running_ = timer1_running_ = watchdog_running_ = false;
    return true;
}

// Charges the time since the last call to each running unit. With sync_time_ 1200 and now 1500, a
// timer count of 100 becomes 400 and a watchdog count of 1000 becomes 700.
void ZornInstTimer::Count() {
    const uint64_t now = TimeNow();
    const uint64_t elapsed = now - sync_time_;
    // Moves on even when nothing runs, so time seen here while a timer is stopped is not added to
    // it later.
    sync_time_ = now;
    if (timer0_running_) {
        count0_ += static_cast<int64_t>(elapsed);
        Aux(kCount0Register) = static_cast<uint32_t>(count0_);
    }
    if (timer1_running_) {
        count1_ += static_cast<int64_t>(elapsed);
        Aux(kCount1Register) = static_cast<uint32_t>(count1_);
    }
    if (watchdog_running_) {
        watchdog_count_ -= static_cast<int64_t>(elapsed);
        // Only the register is masked. watchdog_count_ keeps its sign, which lets CheckExpiry
        // recognise a count that went below zero.
        Aux(kWdtCountRegister) = static_cast<uint32_t>(watchdog_count_) & watchdog_mask_;
    }
}

void ZornInstTimer::Synchronise() {
    if (!AnyEnabled()) {
        return;
    }
    const uint32_t old0 = Aux(kCount0Register);
    const uint32_t old1 = Aux(kCount1Register);
    const uint32_t oldw = Aux(kWdtCountRegister);
    // The counts have to be brought up to date before they are compared with their limits.
    Count();
    CheckExpiry();
    KLOG_TO(logger_, log::kLevelDebug3,
            "[TIMER] SYNC - COUNT0:0x%08x->0x%08x COUNT1:0x%08x->0x%08x COUNTWDT:0x%08x->0x%08x", old0,
            Aux(kCount0Register), old1, Aux(kCount1Register), oldw, Aux(kWdtCountRegister));
}

void ZornInstTimer::WatchdogExpired() {
    uint32_t& control = Aux(kWdtCtrlRegister);
    const uint32_t now = static_cast<uint32_t>(sync_time_);
    control |= kControlPending;
    // The count is reloaded before the mode is acted on, so the reload cannot overwrite what a
    // reset leaves behind. The reload value is the full mask, not the period register.
    Aux(kWdtCountRegister) = watchdog_mask_;
    watchdog_count_ = watchdog_mask_;
    // Bits 1 and 2 select the effect: 1 raises the line, 2 resets the core, and the other modes
    // only leave the pending bit set.
    switch ((control >> 1) & 3) {
    case 1:
        KLOG_TO(logger_, log::kLevelDebug3, "[TIMER] WDT EXPIRED@%u - RAISE IRQ %d - WDTCTRL=0x%08x", now,
                watchdog_line_, control);
        AssertLine(watchdog_line_);
        break;
    case 2:
        control &= ~kControlPending;
        KLOG_TO(logger_, log::kLevelDebug3, "[TIMER] WDT EXPIRED@%u - ASSERT RESET", now);
        // The reset mode resets the core, as a timer in watchdog mode does.
        ResetCore();
        break;
    default:
        KLOG_TO(logger_, log::kLevelDebug3, "[TIMER] WDT EXPIRED@%u", now);
        break;
    }
}

// Expects the count to be wrapped already. It sets the pending bit before raising the line, so the
// control register already shows the cause when the interrupt unit is told.
void ZornInstTimer::TimerExpired(int which) {
    const bool first = which == 0;
    uint32_t& control = Aux(first ? kControl0Register : kControl1Register);
    const uint32_t line = first ? timer0_line_ : timer1_line_;
    const uint32_t now = static_cast<uint32_t>(sync_time_);
    if ((control & kControlInterruptEnable) != 0) {
        KLOG_TO(logger_, log::kLevelDebug3,
                first ? "[TIMER] T0 EXPIRED@%u - RAISE IRQ %d - CONTROL0=0x%08x"
                      : "[TIMER] T1 EXPIRED@%u - RAISE IRQ %d - CONTROL1=0x%08x",
                now, line, control);
        control |= kControlPending;
        AssertLine(line);
    } else {
        KLOG_TO(logger_, log::kLevelDebug3,
                first ? "[TIMER] T0 EXPIRED@%u - IRQ DISABLED - CONTROL0=0x%08x"
                      : "[TIMER] T1 EXPIRED@%u - IRQ DISABLED - CONTROL1=0x%08x",
                now, control);
    }
    // Checked apart from the interrupt bit, so a control value of 5 raises the line and then
    // resets the core, and 4 resets without an interrupt.
    if ((control & kControlWatchdogReset) != 0) {
        KLOG_TO(logger_, log::kLevelDebug3,
                first ? "[TIMER] T0 EXPIRED@%u - ASSERT T0 WATCHDOG RESET"
                      : "[TIMER] T1 EXPIRED@%u - ASSERT T1 WATCHDOG RESET",
                now);
        ResetCore();
    }
}

// Handles the watchdog first, then timer 0, then timer 1. Each unit expires at most once per call.
void ZornInstTimer::CheckExpiry() {
    // The cycle-model timer publishes its next expiry only after a timer expired.
    const bool metron = kind_ == kCycleModel;
    if (watchdog_enabled_ && watchdog_count_ <= 0) {
        WatchdogExpired();
    }
    for (int which = 0; which < 2; ++which) {
        const bool enabled = which == 0 ? timer0_enabled_ : timer1_enabled_;
        int64_t& count = which == 0 ? count0_ : count1_;
        // Read inside the loop, so that timer 1 is compared with the limit in force after timer
        // 0's expiry, which may have reset the core.
        const uint32_t limit = Aux(which == 0 ? kLimit0Register : kLimit1Register);
        if (!enabled || count < static_cast<int64_t>(limit)) {
            continue;
        }
        // The overshoot carries into the next period: count 103 with limit 100 restarts at 3.
        count -= limit;
        Aux(which == 0 ? kCount0Register : kCount1Register) = static_cast<uint32_t>(count);
        TimerExpired(which);
        if (metron) {
            Count();
            GetTimeToExpiry();
        }
    }
    // Time spent in a reset is counted; the next expiry is published for the run loops.
    if (!metron) {
        Count();
        GetTimeToExpiry();
    }
}

// Despite being const, it also stores the expiry as an absolute time in the core's state: at clock
// 1000 with count 200 and limit 500, it returns 300 and publishes 1300. The distance comes from
// the registers, so they have to be synchronised first.
uint32_t ZornInstTimer::GetTimeToExpiry() const {
    const uint32_t d = DistanceToExpiry();
    processor_->state().timer_expiry = ExpiryClock() + d;
    return d;
}

bool ZornInstTimer::DoAction(const TimerAction& action) {
    if (!IsHandled(action.type)) {
        return false;
    }
    // The action applies to the counts as of this instruction: the time before it belongs to
    // the old settings, and a count written now starts from the written value.
    Synchronise();
    ApplyAction(action);
    // Lets the new settings take effect at once: writing limit 100 over a count of 120 expires an
    // enabled timer here and leaves 20.
    Synchronise();
    if (kind_ != kCycleModel) {
        // The running chunk ends after this instruction, so that it is sized anew.
        processor_->state().iterations = 1;
    }
    // Needed for the cycle model, where CheckExpiry publishes only after an expiry and a new limit
    // would otherwise go unnoticed.
    GetTimeToExpiry();
    return true;
}

void RegisterInstTimer() {
    TimerInterface::GetFactory()->Register(kInstructionCount, CreateInstTimer);
}

} // namespace kestro::sys::cpu::timer
