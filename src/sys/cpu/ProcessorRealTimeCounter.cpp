// The real-time counter: a 64-bit count of the core's time base behind auxiliary registers
// 0x103 (control), 0x104 (low word) and 0x105 (high word). Disabling it freezes the value it
// shows; the ticks that pass meanwhile are remembered and left out once it runs again.
#include "ProcessorLog.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/regs/AuxRegisterInterface.h"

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

// The auxiliary-register face of the counter.
class RealTimeCounterRegisters final : public aux::AuxRegisterInterface {
public:
    explicit RealTimeCounterRegisters(Processor* core) : core_(core) {}
    bool AuxRead(aux::Register* reg) override {
        switch (reg->number) {
        case aux::AUX_103:
            reg->value = core_->state().auxs[aux::AUX_103];
            return true;
        case aux::AUX_104:
            reg->value = core_->get_rtc_low();
            return true;
        case aux::AUX_105:
            reg->value = core_->get_rtc_high();
            return true;
        default:
            return false;
        }
    }
    bool AuxWrite(const aux::Register& reg) override {
        if (reg.number != aux::AUX_103) {
            return false;
        }
        core_->set_rtc_ctrl(reg.value);
        return true;
    }

private:
    Processor* core_;
};

} // namespace

void Processor::BuildRealTimeCounter() {
    real_time_counter_ = std::make_unique<RealTimeCounterRegisters>(this);
    units_.real_time_counter = real_time_counter_.get();
}

void Processor::ResetRealTimeCounter() {
    rtc_disabled_ticks_ = RtcTimeBase();
    rtc_last_ = rtc_disabled_ticks_;
}

uint64_t Processor::RtcTimeBase() const {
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
void Processor::RtcCatchUp() {
    if ((state_.auxs[aux::AUX_103] & kRtcEnable) != 0) {
        return;
    }
    const uint64_t now = RtcTimeBase();
    CORE_LOG(::kestro::log::kLevelDebug3,
             "[RTC] Offsetting RTC by disabled ticks (%d) since last read/disable)",
             static_cast<int>(static_cast<uint32_t>(now - rtc_last_)));
    rtc_disabled_ticks_ += now - rtc_last_;
    CORE_LOG(::kestro::log::kLevelDebug3, "[RTC] Total disabled ticks: %d",
             static_cast<int>(static_cast<uint32_t>(rtc_disabled_ticks_)));
    rtc_last_ = now;
}

void Processor::set_rtc_ctrl(uint32_t value) {
    uint32_t& control = state_.auxs[aux::AUX_103];
    const uint64_t now = RtcTimeBase();
    if ((value & kRtcClear) != 0) {
        rtc_disabled_ticks_ = now;
        rtc_last_ = now;
        state_.auxs[aux::AUX_104] = 0;
        state_.auxs[aux::AUX_105] = 0;
    }
    if ((value & kRtcEnable) != 0) {
        if ((control & kRtcEnable) == 0) {
            rtc_disabled_ticks_ += now - rtc_last_;
        }
        control = kRtcEnable;
    } else {
        if ((control & kRtcEnable) != 0) {
            rtc_last_ = now;
        }
        control = 0;
    }
}

uint32_t Processor::get_rtc_low() {
    RtcCatchUp();
    const uint64_t value = RtcTimeBase() - rtc_disabled_ticks_;
    // The high word is captured with the low one, so that a read of the high word can tell
    // whether the low word carried in between.
    state_.auxs[aux::AUX_105] = High(value);
    uint32_t& control = state_.auxs[aux::AUX_103];
    control = (control & ~kRtcStatusBits) | kRtcLowRead;
    return static_cast<uint32_t>(value);
}

uint32_t Processor::get_rtc_high() {
    RtcCatchUp();
    const uint32_t high = High(RtcTimeBase() - rtc_disabled_ticks_);
    uint32_t& control = state_.auxs[aux::AUX_103];
    if (high == state_.auxs[aux::AUX_105]) {
        control |= kRtcAtomic;
    } else {
        control &= ~kRtcStatusBits;
    }
    return high;
}

} // namespace kestro::sys::cpu
