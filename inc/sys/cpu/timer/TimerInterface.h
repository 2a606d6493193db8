#ifndef KESTRO_SYS_CPU_TIMER_TIMERINTERFACE_H
#define KESTRO_SYS_CPU_TIMER_TIMERINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::timer {

// The message by which register writes and interrupt acknowledges reach a timer.
struct TimerAction {
    enum Type : uint32_t {
        kWriteCount0 = 1,
        kWriteCount1 = 2,
        kWriteLimit0 = 5,
        kWriteLimit1 = 6,
        kWriteControl0 = 7,
        kWriteControl1 = 8,
        // Sent by the interrupt unit when it takes a timer's line.
        kAcknowledgeTimer0 = 9,
        kAcknowledgeTimer1 = 10,
        kWriteWatchdogControl = 11,
        kWriteWatchdogPeriod = 12,
        kWriteWatchdogPassword = 13,
    };
    uint32_t type;
    // The written value, already masked by the register's valid bits; 0 for acknowledges.
    uint32_t value;
    // False only for a debugger's write of the watchdog's control or period.
    bool by_program;
};

// The factory keys of the timer kinds, also the kinds IsTimerKind answers for.
enum TimerKind : uint32_t {
    kInstructionCount = 0,
    kHostClock = 1,
    kCycleModel = 2,
};

// The core's two timers and watchdog. The registers live in the core's auxiliary-register
// array; the unit keeps the running counts beside them and raises the timer and watchdog lines
// on the core's interrupt unit.
class TimerInterface {
public:
    // Selectors of GetValue.
    enum Value : uint32_t {
        kCount0 = 3,
        kCount1 = 4,
        kWatchdogCount = 14,
    };
    using Kind = TimerKind;
    using Factory = util::ParametricFactory<TimerInterface, TimerKind, Processor>;
    static Factory* GetFactory();

    virtual ~TimerInterface() = default;
    // False only for a null core.
    virtual bool Configure(Processor* core) = 0;
    virtual bool IsTimerKind(TimerKind kind) const = 0;
    virtual bool Init() = 0;
    // False when no timer and no watchdog is enabled.
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // Brings the counts up to the core's current time and takes the expiries that fell due.
    virtual void Synchronise() = 0;
    // False, with nothing changed, for an action type the unit does not handle.
    virtual bool DoAction(const TimerAction& action) = 0;
    // Time-base units until the next expiry; the run loops never run past it.
    virtual uint32_t GetTimeToExpiry() const = 0;
    virtual uint32_t GetValue(uint32_t what) = 0;
    // The time base at the last synchronisation.
    virtual uint64_t GetTimerSyncTime() const = 0;
    // Takes, on the core's thread, the expiries that a timer thread of the unit's own posted
    // through the core's pending-action word. Nothing for a unit without such a thread.
    virtual void TakePostedExpiries() {}
};

} // namespace kestro::sys::cpu::timer

#endif
