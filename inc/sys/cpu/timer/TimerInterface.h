#ifndef KESTRO_SYS_CPU_TIMER_TIMERINTERFACE_H
#define KESTRO_SYS_CPU_TIMER_TIMERINTERFACE_H

#include <cstdint>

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

// What the auxiliary-register paths need of the core's timer unit.
class TimerInterface {
public:
    // Selectors of GetValue.
    enum Value : uint32_t {
        kCount0 = 3,
        kCount1 = 4,
        kWatchdogCount = 14,
    };

    virtual ~TimerInterface() = default;
    // Brings the counts up to the core's current time before a program reads them.
    virtual void Synchronise() = 0;
    virtual uint32_t GetValue(uint32_t which) = 0;
    virtual void DoAction(const TimerAction& action) = 0;
};

} // namespace kestro::sys::cpu::timer

#endif
