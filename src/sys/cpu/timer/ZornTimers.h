#ifndef KESTRO_SRC_SYS_CPU_TIMER_ZORNTIMERS_H
#define KESTRO_SRC_SYS_CPU_TIMER_ZORNTIMERS_H

#include <cstdint>
#include <memory>

#include "sys/cpu/timer/TimerInterface.h"
#include "util/Thread.h"
#include "util/Timer.h"

namespace kestro::log {
class Logger;
}

namespace kestro::sys::cpu::timer {

// Registrations of the three kinds (TimerKind), and of all of them for the core, whose call
// also keeps every kind's object file in a static link.
void RegisterInstTimer();
void RegisterHostTimer();
void RegisterMetronTimer();

// The timer and watchdog registers.
enum TimerRegister : uint32_t {
    kCount0Register = 0x021,
    kControl0Register = 0x022,
    kLimit0Register = 0x023,
    kCount1Register = 0x100,
    kControl1Register = 0x101,
    kLimit1Register = 0x102,
    kWdtPasswdRegister = 0x238,
    kWdtCtrlRegister = 0x239,
    kWdtPeriodRegister = 0x23A,
    kWdtCountRegister = 0x23B,
};

// The byte values of WDT_PASSWD that reload the watchdog count, unlock WDT_CTRL for one program
// write and unlock WDT_PERIOD for one program write.
enum WatchdogGuard : uint32_t {
    kWatchdogReloadGuard = 0x5A,
    kWatchdogControlGuard = 0xC3,
    kWatchdogPeriodGuard = 0x3C,
};

// CONTROL0 and CONTROL1 bits.
enum TimerControl : uint32_t {
    kControlInterruptEnable = 0x1,
    kControlWatchdogReset = 0x4,
    kControlPending = 0x8,
};

// The expiries one check found, as bits.
enum Expired : uint32_t {
    kExpiredTimer0 = 0x1,
    kExpiredTimer1 = 0x2,
    kExpiredWatchdog = 0x4,
};

// What the three timer kinds share: the configuration, the register model and the effects of
// the actions on it. The time base and the expiry check are each kind's own.
class ZornTimer : public TimerInterface {
public:
    bool Configure(Processor* core) override;
    bool IsTimerKind(TimerKind kind) const override { return kind == kind_; }
    uint32_t GetValue(uint32_t what) override;

    uint32_t timer0_line() const { return timer0_line_; }
    uint32_t timer1_line() const { return timer1_line_; }
    uint32_t watchdog_line() const { return watchdog_line_; }
    uint32_t watchdog_mask() const { return watchdog_mask_; }

protected:
    explicit ZornTimer(TimerKind kind) : kind_(kind) {}

    bool AnyEnabled() const { return timer0_enabled_ || timer1_enabled_ || watchdog_enabled_; }
    uint32_t& Aux(uint32_t number) const;
    // The initialisation of Init: registers, counts and running flags.
    void InitRegisters();
    void InitCounting();
    // The register effects of `action` (without the synchronisation around it); false for a
    // type no timer handles.
    static bool IsHandled(uint32_t type);
    void ApplyAction(const TimerAction& action);
    // The distance to the next expiry as the counted kinds compute it, not yet published.
    uint32_t DistanceToExpiry() const;
    void AssertLine(uint32_t line) const;
    void RescindLine(uint32_t line) const;
    void ResetCore() const;
    void SetWritePermission(uint32_t number, bool granted) const;

    TimerKind kind_;
    Processor* processor_ = nullptr;
    log::Logger* logger_ = nullptr;
    bool timer0_enabled_ = false;
    bool timer1_enabled_ = false;
    bool watchdog_enabled_ = false;
    bool timer0_running_ = false;
    bool timer1_running_ = false;
    bool watchdog_running_ = false;
    int64_t count0_ = 0;
    int64_t count1_ = 0;
    int64_t watchdog_count_ = 0;
    uint64_t sync_time_ = 0;
    uint32_t timer0_line_ = 3;
    uint32_t timer1_line_ = 4;
    uint32_t watchdog_line_ = 18;
    uint32_t watchdog_mask_ = 0xFFFFFFFF;
};

// Counts executed instructions: the interpreted, translated and sleep counters of the core. It
// is never ticked: the run loops execute chunks no longer than GetTimeToExpiry and synchronise
// after each, so an expiry is taken at the instruction where it falls.
class ZornInstTimer : public ZornTimer {
public:
    ZornInstTimer() : ZornTimer(kInstructionCount) {}

    bool Init() override;
    bool Start() override;
    bool Stop() override;
    void Synchronise() override;
    bool DoAction(const TimerAction& action) override;
    uint32_t GetTimeToExpiry() const override;
    uint64_t GetTimerSyncTime() const override { return sync_time_; }

protected:
    explicit ZornInstTimer(TimerKind kind) : ZornTimer(kind) {}

    // The time base the counts advance with, and the one the published expiry is measured on.
    virtual uint64_t TimeNow() const;
    virtual uint64_t ExpiryClock() const { return TimeNow(); }
    // Adds the time since the last synchronisation to the running counts and publishes them.
    void Count();
    void CheckExpiry();
    // Handles an expired timer (0 or 1) after its count has been wrapped.
    void TimerExpired(int which);
    void WatchdogExpired();
};

// Counts the cycles of the timing model (cycle and sleep counters); the expiry it publishes is
// measured on the cycle counter alone, which the pipeline model compares after each instruction.
class ZornMetronTimer final : public ZornInstTimer {
public:
    ZornMetronTimer() : ZornInstTimer(kCycleModel) {}

    bool Init() override;

protected:
    uint64_t TimeNow() const override;
    uint64_t ExpiryClock() const override;
};

// Counts host time: its own timer thread adds `increment` to the running counts every host
// millisecond. That thread never touches the core: it changes only the counts (under
// `count_mutex_`), asserts lines through the interrupt unit's atomic pending words, and posts
// the rest of an expiry (the registers, a watchdog-mode reset) to the core's pending-action
// word, which the core takes at its next instruction boundary (TakePostedExpiries).
class ZornHostTimer final : public ZornTimer, public util::system::TimerCallbackInterface {
public:
    // `clock` (not owned, null for the host's) paces the timer thread.
    explicit ZornHostTimer(util::system::TimerClockInterface* clock = nullptr);
    ~ZornHostTimer() override;

    bool Configure(Processor* core) override;
    bool Init() override;
    bool Start() override;
    bool Stop() override;
    void Synchronise() override;
    bool DoAction(const TimerAction& action) override;
    uint32_t GetTimeToExpiry() const override { return 0; }
    uint64_t GetTimerSyncTime() const override;
    void TakePostedExpiries() override;

    // The timer thread's tick.
    void on_timer(util::system::Timer* timer) override;

    uint32_t increment() const { return increment_; }
    util::system::Timer* host_timer() const { return host_timer_.get(); }

private:
    class LogSink;

    // Wraps the expired counts and answers the expiries, under `count_mutex_`; the caller
    // then asserts the lines and has the expiries taken.
    uint32_t CheckCounts(uint32_t* lines);
    // The check of the timer thread (posting) and of the core's thread (taking at once).
    void CheckExpiry(bool on_core_thread);
    // Copies the registers the timer thread consults; under `count_mutex_`.
    void CopyRegisters();
    void Publish();

    util::system::TimerClockInterface* clock_;
    uint32_t increment_ = 50 * 1000;
    // Over the counts, `sync_time_`, the running flags and the register copies below.
    mutable concurrent::Mutex count_mutex_;
    uint32_t limit0_ = 0x00FFFFFF;
    uint32_t limit1_ = 0x00FFFFFF;
    uint32_t control0_ = 0;
    uint32_t control1_ = 0;
    uint32_t watchdog_control_ = 0;
    // The expiries the timer thread posted and the core has not taken yet; atomic.
    uint32_t posted_ = 0;
    std::unique_ptr<LogSink> log_sink_;
    // Destroyed first: its thread is joined before anything it reaches goes away.
    std::unique_ptr<util::system::Timer> host_timer_;
};

} // namespace kestro::sys::cpu::timer

#endif
