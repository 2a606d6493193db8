#ifndef KESTRO_SYS_CPU_TIMER_TIMERINTERFACE_H
#define KESTRO_SYS_CPU_TIMER_TIMERINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::timer {

// A request to the timers and the watchdog, made by the auxiliary-register writes.
struct TimerAction {
    enum Kind : uint32_t {
        kWriteCount0 = 1,
        kWriteCount1 = 2,
        kWriteLimit0 = 5,
        kWriteLimit1 = 6,
        kWriteControl0 = 7,
        kWriteControl1 = 8,
        kWriteWatchdogControl = 11,
        kWriteWatchdogPeriod = 12,
        kWriteWatchdogPassword = 13,
    };
    Kind kind;
    uint32_t value;
    // 1 for the timer registers; the program-access bit for the watchdog's control and period.
    uint32_t flag;
};

// The core's timers and watchdog.
class TimerInterface {
public:
    // Factory keys, also the kinds of IsTimerKind.
    enum Kind : uint32_t {
        kInstructionCount = 0,
        kHostClock = 1,
        kCycleModel = 2,
    };
    // Selectors of GetValue.
    enum Value : uint32_t {
        kCount0 = 3,
        kCount1 = 4,
        kWatchdogCount = 14,
    };
    using Factory = util::ParametricFactory<TimerInterface, Kind, Processor>;
    static Factory* GetFactory();

    virtual ~TimerInterface() = default;
    virtual void Configure(Processor* core) = 0;
    virtual bool IsTimerKind(uint32_t kind) const = 0;
    virtual void Init() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Brings the counts up to the core's current time before a program reads them.
    virtual void Synchronise() = 0;
    virtual void DoAction(const TimerAction& action) = 0;
    // Time units until the next timer event; the run loops never run past it.
    virtual uint32_t GetTimeToExpiry() = 0;
    virtual uint32_t GetValue(uint32_t which) = 0;
    // The time the timers were last synchronised to.
    virtual uint64_t GetTimerSyncTime() = 0;
};

} // namespace kestro::sys::cpu::timer

#endif
