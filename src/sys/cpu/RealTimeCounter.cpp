// The real-time counter: a 64-bit count of the core's time base behind auxiliary registers
// 0x103 (control), 0x104 (low word) and 0x105 (high word). Disabling it freezes the value it
// shows; the ticks that pass meanwhile are remembered and left out once it runs again.
#include "sys/cpu/RealTimeCounter.h"

#include "ProcessorLog.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {

namespace {

using Counter = pct::PerformanceCounters;

// Bits of the control register.
enum : uint32_t {
    kRtcEnable = 0x1,
    kRtcClear = 0x2,
    // Set by a read of the low word.
    kRtcLowRead = 0x40000000,
    // Set by a read of the high word that matches the high word captured with the low word.
    kRtcAtomic = 0x80000000,
    kRtcStatusBits = kRtcLowRead | kRtcAtomic,
};

uint32_t High(uint64_t value) {
    return static_cast<uint32_t>(value >> 32);
}

} // namespace

RealTimeCounter::RealTimeCounter(State* state, const arch::conf::SimOptions& sim_options)
    : state_(state), sim_options_(sim_options) {}

void RealTimeCounter::Bind(pct::PerformanceCounters* counters, log::Logger* logger) {
    counters_ = counters;
    logger_ = logger;
}

void RealTimeCounter::Reset() {
    disabled_ticks_ = TimeBase();
    last_ = disabled_ticks_;
}

bool RealTimeCounter::AuxRead(aux::Register* reg) {
    switch (reg->number) {
    case aux::AUX_103:
        reg->value = state_->auxs[aux::AUX_103];
        return true;
    case aux::AUX_104:
        reg->value = get_rtc_low();
        return true;
    case aux::AUX_105:
        reg->value = get_rtc_high();
        return true;
    default:
        return false;
    }
}

bool RealTimeCounter::AuxWrite(const aux::Register& reg) {
    if (reg.number != aux::AUX_103) {
        return false;
    }
    set_rtc_ctrl(reg.value);
    return true;
}

uint64_t RealTimeCounter::TimeBase() const {
    if (counters_ == nullptr) {
        return 0;
    }
    const uint64_t* c = counters_->counters();
    const uint64_t base = sim_options_.cycle
                              ? c[Counter::kCycles]
                              : c[Counter::kInterpretedInstructions] + c[Counter::kNativeInstructions];
    // Counter 6 holds the cycles spent asleep.
    return base + c[Counter::kOtherInstructions];
}

// While disabled the ticks since the last look are added to those left out.
void RealTimeCounter::CatchUp() {
    if ((state_->auxs[aux::AUX_103] & kRtcEnable) != 0) {
        return;
    }
    const uint64_t now = TimeBase();
    CORE_LOG(::kestro::log::kLevelDebug3,
             "[RTC] Offsetting RTC by disabled ticks (%d) since last read/disable)",
             static_cast<int>(static_cast<uint32_t>(now - last_)));
    disabled_ticks_ += now - last_;
    CORE_LOG(::kestro::log::kLevelDebug3, "[RTC] Total disabled ticks: %d",
             static_cast<int>(static_cast<uint32_t>(disabled_ticks_)));
    last_ = now;
}

void RealTimeCounter::set_rtc_ctrl(uint32_t value) {
    uint32_t& control = state_->auxs[aux::AUX_103];
    const uint64_t now = TimeBase();
    if ((value & kRtcClear) != 0) {
        disabled_ticks_ = now;
        last_ = now;
        state_->auxs[aux::AUX_104] = 0;
        state_->auxs[aux::AUX_105] = 0;
    }
    if ((value & kRtcEnable) != 0) {
        if ((control & kRtcEnable) == 0) {
            disabled_ticks_ += now - last_;
        }
        control = kRtcEnable;
    } else {
        if ((control & kRtcEnable) != 0) {
            last_ = now;
        }
        control = 0;
    }
}

uint32_t RealTimeCounter::get_rtc_low() {
    CatchUp();
    const uint64_t value = TimeBase() - disabled_ticks_;
    // The high word is captured with the low one, so that a read of the high word can tell
    // whether the low word carried in between.
    state_->auxs[aux::AUX_105] = High(value);
    uint32_t& control = state_->auxs[aux::AUX_103];
    control = (control & ~kRtcStatusBits) | kRtcLowRead;
    return static_cast<uint32_t>(value);
}

uint32_t RealTimeCounter::get_rtc_high() {
    CatchUp();
    const uint32_t high = High(TimeBase() - disabled_ticks_);
    uint32_t& control = state_->auxs[aux::AUX_103];
    if (high == state_->auxs[aux::AUX_105]) {
        control |= kRtcAtomic;
    } else {
        control &= ~kRtcStatusBits;
    }
    return high;
}

} // namespace kestro::sys::cpu
