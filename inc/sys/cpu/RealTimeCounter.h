#ifndef KESTRO_SYS_CPU_REALTIMECOUNTER_H
#define KESTRO_SYS_CPU_REALTIMECOUNTER_H

#include <cstdint>

#include "sys/cpu/regs/AuxRegisterInterface.h"

namespace kestro::arch::conf {
class SimOptions;
}
namespace kestro::log {
class Logger;
}

namespace kestro::sys::cpu {

struct State;
namespace pct {
class PerformanceCounters;
}

// The 64-bit real-time counter behind auxiliary registers 0x104 (low word), 0x105 (high word)
// and 0x103 (control), whose words live in the core's State. It counts the core's time base
// (cycles with cycle counting, else instructions, plus sleep cycles) while enabled and stands
// still while disabled. As an auxiliary-register unit it serves those three registers.
class RealTimeCounter final : public aux::AuxRegisterInterface {
public:
    RealTimeCounter(State* state, const arch::conf::SimOptions& sim_options);
    // The counters of the time base (null: the time base stays 0) and the logger of the debug
    // lines (null: the global one).
    void Bind(pct::PerformanceCounters* counters, log::Logger* logger);
    // A reset leaves the counter disabled at 0.
    void Reset();

    uint32_t get_rtc_low();
    uint32_t get_rtc_high();
    void set_rtc_ctrl(uint32_t value);

    bool AuxRead(aux::Register* reg) override;
    bool AuxWrite(const aux::Register& reg) override;

private:
    uint64_t TimeBase() const;
    void CatchUp();

    State* state_;
    const arch::conf::SimOptions& sim_options_;
    pct::PerformanceCounters* counters_ = nullptr;
    log::Logger* logger_ = nullptr;
    // The ticks that passed while disabled, and the time base when it was last disabled or read
    // while disabled.
    uint64_t disabled_ticks_ = 0;
    uint64_t last_ = 0;
};

} // namespace kestro::sys::cpu

#endif
