// The cycle-model timer: the instruction-count timer on the timing model's cycles.
#include "ZornTimers.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::timer {

namespace {

using Counter = pct::PerformanceCounters;
constexpr uint32_t kSleepCounter = 6;

TimerInterface* CreateMetronTimer(Processor*) {
    return new ZornMetronTimer();
}

[[maybe_unused]] const bool registered = (RegisterMetronTimer(), true);

} // namespace

// Time skipped while sleeping counts towards the timers but not towards the published expiry,
// which the pipeline model compares with the cycle counter alone.
uint64_t ZornMetronTimer::TimeNow() const {
    const uint64_t* c = processor_->state().pct;
    return c != nullptr ? c[Counter::kCycles] + c[kSleepCounter] : 0;
}

uint64_t ZornMetronTimer::ExpiryClock() const {
    const uint64_t* c = processor_->state().pct;
    return c != nullptr ? c[Counter::kCycles] : 0;
}

bool ZornMetronTimer::Init() {
    KLOG_TO(logger_, log::kLevelDebug1, "[TIMER] METRON TIMER - INIT");
    InitCounting();
    return true;
}

void RegisterMetronTimer() {
    TimerInterface::GetFactory()->Register(kCycleModel, CreateMetronTimer);
}

} // namespace kestro::sys::cpu::timer
