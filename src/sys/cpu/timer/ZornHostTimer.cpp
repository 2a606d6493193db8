// The host-clock timer.
#include <atomic>

#include "ZornTimers.h"
#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu::timer {

namespace {

TimerInterface* CreateHostTimer(Processor*) {
    return new ZornHostTimer();
}

// Registers the kind during static initialisation; the comma expression gives the void call a
// value to initialise with. RegisterTimers can repeat the registration with the same creator.
[[maybe_unused]] const bool registered = (RegisterHostTimer(), true);

// Gives atomic access to a plain word. Both threads use posted_, so each access to it has to go
// through here.
std::atomic_ref<uint32_t> Word(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word);
}

} // namespace

// The timer thread's messages, on the core's logger.
class ZornHostTimer::LogSink final : public util::system::TimerLogInterface {
public:
    explicit LogSink(log::Logger* logger) : logger_(logger) {}
    bool IsLogged(int level) const override { return log::Logger::IsEnabled(level); }
    void Log(int level, const char* text) override { logger_->LogDiag(level, "%s", text); }

private:
    log::Logger* logger_;
};

ZornHostTimer::ZornHostTimer(util::system::TimerClockInterface* clock)
    : ZornTimer(kHostClock), clock_(clock) {}

ZornHostTimer::~ZornHostTimer() {
    // The thread is joined before the counts, the mutex and the sink go.
    host_timer_.reset();
}

// The base runs first because it sets the logger and the core used below. A repeated call
// refreshes the base settings but keeps the existing sink and thread object.
bool ZornHostTimer::Configure(Processor* core) {
    if (!ZornTimer::Configure(core)) {
        return false;
    }
    if (host_timer_ == nullptr) {
        log_sink_ = std::make_unique<LogSink>(logger_);
        host_timer_ = std::make_unique<util::system::Timer>(
            this, log_sink_.get(), util::system::Timer::kDefaultTimeSlice, true, core->core_number(), clock_);
    }
    return true;
}

// The timer thread compares against these copies, not the registers, so a changed limit or control
// register reaches it only once this has run.
void ZornHostTimer::CopyRegisters() {
    limit0_ = Aux(kLimit0Register);
    limit1_ = Aux(kLimit1Register);
    control0_ = Aux(kControl0Register);
    control1_ = Aux(kControl1Register);
    watchdog_control_ = Aux(kWdtCtrlRegister);
}

bool ZornHostTimer::Init() {
    {
        // The thread may already be ticking from an earlier start, so the counts are reset under
        // the mutex.
        concurrent::ScopedLock lock(count_mutex_);
        InitCounting();
        CopyRegisters();
    }
    // Expiries of the time before the initialisation are void.
    Word(posted_).store(0, std::memory_order_release);
    // Megahertz times 1000 gives the counts per millisecond tick: 50 MHz adds 50,000 each time.
    increment_ = processor_->isa_options().host_timer_mhz * 1000;
    KLOG_TO(logger_, log::kLevelDebug1, "[TIMER] HOST TIMER - INIT: HOST USEC INTERVAL=%d INCREMENT=%d",
            util::system::Timer::kDefaultTimeSlice * 1000, increment_);
    return Start();
}

bool ZornHostTimer::Start() {
    if (!AnyEnabled()) {
        return false;
    }
    KLOG_TO(logger_, log::kLevelDebug4, "[TIMER] START TIMERS");
    {
        concurrent::ScopedLock lock(count_mutex_);
        timer0_running_ = timer0_enabled_;
        timer1_running_ = timer1_enabled_;
        watchdog_running_ = watchdog_enabled_;
    }
    // Only the first start starts the thread; it then ticks until the unit is destroyed.
    if (host_timer_ != nullptr) {
        host_timer_->start();
    }
    return true;
}

// The registers get the final counts before the running flags drop. The thread keeps ticking
// afterwards, so sync_time_ still advances while the counts stand still.
bool ZornHostTimer::Stop() {
    if (AnyEnabled()) {
        KLOG_TO(logger_, log::kLevelDebug4, "[TIMER] STOP TIMERS");
        Synchronise();
    }
    concurrent::ScopedLock lock(count_mutex_);
    timer0_running_ = timer1_running_ = watchdog_running_ = false;
    return true;
}

uint64_t ZornHostTimer::GetTimerSyncTime() const {
    concurrent::ScopedLock lock(count_mutex_);
    return sync_time_;
}

// Runs on the timer thread. The timers count up and the watchdog counts down by the same
// increment.
void ZornHostTimer::on_timer(util::system::Timer*) {
    if (!AnyEnabled()) {
        return;
    }
    {
        concurrent::ScopedLock lock(count_mutex_);
        KLOG_TO(logger_, log::kLevelDebug4, "[TIMER] CALLBACK - ZornHostTimer::on_timer()");
        sync_time_ += increment_;
        if (timer0_running_) {
            count0_ += increment_;
        }
        if (timer1_running_) {
            count1_ += increment_;
        }
        if (watchdog_running_) {
            watchdog_count_ -= increment_;
        }
    }
    // Called after the lock is released, because CheckCounts takes the same mutex.
    CheckExpiry(false);
}

// Returns every expiry found, while lines receives only those that also raise an interrupt. Bits
// are only added to lines, so the caller has to clear it first.
uint32_t ZornHostTimer::CheckCounts(uint32_t* lines) {
    concurrent::ScopedLock lock(count_mutex_);
    uint32_t expired = 0;
    if (watchdog_enabled_ && watchdog_count_ <= 0) {
        // The watchdog restarts from the full mask, and what it ran past zero is dropped.
        watchdog_count_ = watchdog_mask_;
        expired |= kExpiredWatchdog;
        // Bits 1 and 2 hold the mode, and mode 1 asks for an interrupt. A control value of 3 gives
        // (3 >> 1) & 3 = 1 and raises the line; a value of 5 gives mode 2, whose reset
        // TakePostedExpiries handles.
        if (((watchdog_control_ >> 1) & 3) == 1) {
            *lines |= kExpiredWatchdog;
        }
    }
    if (timer0_enabled_ && count0_ >= static_cast<int64_t>(limit0_)) {
        // Subtracting the limit keeps the overshoot. With limit 0x00FFFFFF (16,777,215) and 50,000
        // per tick, tick 336 reaches 16,800,000 and leaves 22,785. One limit is taken off per
        // check, however far the count has run.
        count0_ -= limit0_;
        expired |= kExpiredTimer0;
        if ((control0_ & kControlInterruptEnable) != 0) {
            *lines |= kExpiredTimer0;
        }
    }
    if (timer1_enabled_ && count1_ >= static_cast<int64_t>(limit1_)) {
        count1_ -= limit1_;
        expired |= kExpiredTimer1;
        if ((control1_ & kControlInterruptEnable) != 0) {
            *lines |= kExpiredTimer1;
        }
    }
    return expired;
}

void ZornHostTimer::CheckExpiry(bool on_core_thread) {
    uint32_t lines = 0;
    const uint32_t expired = CheckCounts(&lines);
    if (expired == 0) {
        return;
    }
    // The registers are posted before the lines rise: a core that sees a line also finds the
    // expiry it belongs to, and takes it first.
    Word(posted_).fetch_or(expired, std::memory_order_acq_rel);
    // Only the timer thread needs to notify the core; on the core's own thread the expiry is taken
    // at the end of this call.
    if (!on_core_thread) {
        PostPendingAction(&processor_->state(), kPendingTimerExpiry);
    }
    if ((lines & kExpiredWatchdog) != 0) {
        AssertLine(watchdog_line_);
    }
    if ((lines & kExpiredTimer0) != 0) {
        AssertLine(timer0_line_);
    }
    if ((lines & kExpiredTimer1) != 0) {
        AssertLine(timer1_line_);
    }
    if (on_core_thread) {
        TakePostedExpiries();
    }
}

// Runs on the core's thread, which owns the registers. The counts are read together under the
// mutex and stored after it is released.
void ZornHostTimer::Publish() {
    int64_t count0;
    int64_t count1;
    int64_t watchdog;
    {
        concurrent::ScopedLock lock(count_mutex_);
        count0 = count0_;
        count1 = count1_;
        watchdog = watchdog_count_;
    }
    Aux(kCount0Register) = count0 < 0 ? 0 : static_cast<uint32_t>(count0);
    Aux(kCount1Register) = count1 < 0 ? 0 : static_cast<uint32_t>(count1);
    if (watchdog_enabled_) {
        // The mask keeps the value within the watchdog's width; a count of -1 with a 16-bit mask
        // reads 0xFFFF.
        Aux(kWdtCountRegister) = static_cast<uint32_t>(watchdog) & watchdog_mask_;
    }
}

// The exchange takes and clears all posted bits in one step, so an expiry posted meanwhile stays
// for the next call. Several expiries of one timer before a call merge into one.
void ZornHostTimer::TakePostedExpiries() {
    const uint32_t expired = Word(posted_).exchange(0, std::memory_order_acq_rel);
    if (expired == 0) {
        return;
    }
    Publish();
    bool reset = false;
    if ((expired & kExpiredWatchdog) != 0) {
        uint32_t& control = Aux(kWdtCtrlRegister);
        control |= kControlPending;
        // Mode 1 keeps the pending bit, its line having been raised by CheckExpiry. Mode 2 clears
        // the bit again and asks for a reset instead.
        switch ((control >> 1) & 3) {
        case 1:
            break;
        case 2:
            control &= ~kControlPending;
            KLOG_TO(logger_, log::kLevelDebug3, "[TIMER] WDT - ASSERT RESET");
            reset = true;
            break;
        default:
            KLOG_TO(logger_, log::kLevelDebug3, "[TIMER] WDT EXPIRED");
            break;
        }
    }
    for (int which = 0; which < 2; ++which) {
        const bool first = which == 0;
        if ((expired & (first ? kExpiredTimer0 : kExpiredTimer1)) == 0) {
            continue;
        }
        // The live register decides here, whereas the line was decided from the copy at the time
        // of the check.
        uint32_t& control = Aux(first ? kControl0Register : kControl1Register);
        if ((control & kControlInterruptEnable) != 0) {
            KLOG_TO(logger_, log::kLevelDebug3,
                    first ? "[TIMER] T0 EXPIRED - RAISE IRQ %d - CONTROL0=0x%08x"
                          : "[TIMER] T1 EXPIRED - RAISE IRQ %d - CONTROL1=0x%08x",
                    first ? timer0_line_ : timer1_line_, control);
            control |= kControlPending;
        } else {
            KLOG_TO(logger_, log::kLevelDebug3,
                    first ? "[TIMER] T0 EXPIRED - IRQ DISABLED - CONTROL0=0x%08x"
                          : "[TIMER] T1 EXPIRED - IRQ DISABLED - CONTROL1=0x%08x",
                    control);
        }
        // Independent of the interrupt bit: a control value of 5 sets the pending bit and resets,
        // and 4 only resets.
        if ((control & kControlWatchdogReset) != 0) {
            KLOG_TO(logger_, log::kLevelDebug3,
                    first ? "[TIMER] T0 EXPIRED - ASSERT T0 WATCHDOG RESET"
                          : "[TIMER] T1 EXPIRED - ASSERT T1 WATCHDOG RESET");
            reset = true;
        }
    }
    {
        // The pending bits set above changed the control registers, so the copies are renewed.
        concurrent::ScopedLock lock(count_mutex_);
        CopyRegisters();
    }
    // The reset waits until both timers are handled, so expiries taken together cause a single
    // reset.
    if (reset) {
        // At an instruction boundary on the core's own thread; the reset's register values
        // become the timer thread's copies.
        ResetCore();
        concurrent::ScopedLock lock(count_mutex_);
        CopyRegisters();
    }
}

// Adds no time, since only on_timer advances the counts. It hands the registers to the timer
// thread and the counts to the registers.
void ZornHostTimer::Synchronise() {
    if (!AnyEnabled()) {
        return;
    }
    const uint32_t old0 = Aux(kCount0Register);
    const uint32_t old1 = Aux(kCount1Register);
    const uint32_t oldw = Aux(kWdtCountRegister);
    {
        concurrent::ScopedLock lock(count_mutex_);
        CopyRegisters();
    }
    Publish();
    KLOG_TO(logger_, log::kLevelDebug3,
            "[TIMER] SYNC - COUNT0:0x%08x->0x%08x COUNT1:0x%08x->0x%08x COUNTWDT:0x%08x->0x%08x", old0,
            Aux(kCount0Register), old1, Aux(kCount1Register), oldw, Aux(kWdtCountRegister));
}

bool ZornHostTimer::DoAction(const TimerAction& action) {
    if (!IsHandled(action.type)) {
        return false;
    }
    {
        // One lock spans the action and the copying, so a tick cannot see a new count with an old
        // limit.
        concurrent::ScopedLock lock(count_mutex_);
        ApplyAction(action);
        CopyRegisters();
    }
    Synchronise();
    // Only a unit that is there counts: an absent watchdog's count reads 0.
    if ((timer0_enabled_ && Aux(kCount0Register) == Aux(kLimit0Register)) ||
        (timer1_enabled_ && Aux(kCount1Register) == Aux(kLimit1Register)) ||
        (watchdog_enabled_ && Aux(kWdtCountRegister) == 0)) {
        // Takes an expiry that the write itself caused, such as limit 100 written while the count
        // reads 100, without waiting for a tick. A count already past its limit does not trigger
        // this and is found by the next tick.
        CheckExpiry(true);
    }
    return true;
}

void RegisterHostTimer() {
    TimerInterface::GetFactory()->Register(kHostClock, CreateHostTimer);
}

} // namespace kestro::sys::cpu::timer
