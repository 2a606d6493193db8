// Timers that never fire: the registers keep what the program writes, and time is the count of
// executed instructions, so the run loops see it advance and no expiry ever cuts a budget.
#include "../BuiltinUnits.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/timer/TimerInterface.h"

namespace kestro::sys::cpu::timer {

namespace {

// Indices into the core's auxiliary register array.
enum : uint32_t {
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

// One class stands in for every timer kind, and the kind it was created with matters only to
// IsTimerKind.
class IdleTimer final : public TimerInterface {
public:
    IdleTimer(Processor* core, Kind kind) : core_(core), kind_(kind) {}

    void Configure(Processor* core) override { core_ = core; }
    bool IsTimerKind(uint32_t kind) const override { return kind == kind_; }
    void Init() override {}
    void Start() override {}
    void Stop() override {}
    void Synchronise() override {}
    // Stores the value without comparing a count with its limit. A password write neither reloads
    // the watchdog nor changes write permissions, and an action without a case here, such as an
    // acknowledge, has no effect.
    void DoAction(const TimerAction& action) override {
        uint32_t* auxs = core_->state().auxs;
        switch (action.kind) {
        case TimerAction::kWriteCount0:
            auxs[kCount0Register] = action.value;
            break;
        case TimerAction::kWriteCount1:
            auxs[kCount1Register] = action.value;
            break;
        case TimerAction::kWriteLimit0:
            auxs[kLimit0Register] = action.value;
            break;
        case TimerAction::kWriteLimit1:
            auxs[kLimit1Register] = action.value;
            break;
        case TimerAction::kWriteControl0:
            auxs[kControl0Register] = action.value;
            break;
        case TimerAction::kWriteControl1:
            auxs[kControl1Register] = action.value;
            break;
        case TimerAction::kWriteWatchdogControl:
            auxs[kWdtCtrlRegister] = action.value;
            break;
        case TimerAction::kWriteWatchdogPeriod:
            auxs[kWdtPeriodRegister] = action.value;
            break;
        case TimerAction::kWriteWatchdogPassword:
            auxs[kWdtPasswdRegister] = action.value;
            break;
        }
    }
    // The largest 32-bit distance, so a run loop that takes the minimum of its budget and this
    // value keeps its budget.
    uint32_t GetTimeToExpiry() override { return 0xFFFFFFFF; }
    // A count reads back as it was last stored, because elapsed instructions are not added to it.
    // No action of this class writes the watchdog count.
    uint32_t GetValue(uint32_t which) override {
        const uint32_t* auxs = core_->state().auxs;
        switch (which) {
        case kCount0:
            return auxs[kCount0Register];
        case kCount1:
            return auxs[kCount1Register];
        case kWatchdogCount:
            return auxs[kWdtCountRegister];
        default:
            return 0;
        }
    }
    // Adds the interpreted and native counters, so 1000 and 500 give 1500. Without counters the
    // time stays at 0. Sleep time is not part of the sum, unlike in ZornInstTimer.
    uint64_t GetTimerSyncTime() override {
        const uint64_t* counters = core_->state().pct;
        if (counters == nullptr) {
            return 0;
        }
        return counters[pct::PerformanceCounters::kInterpretedInstructions] +
               counters[pct::PerformanceCounters::kNativeInstructions];
    }

private:
    // Not owned. DoAction, GetValue and GetTimerSyncTime dereference it unchecked, so the
    // constructor or Configure must have set a live core before they run.
    Processor* core_;
    Kind kind_;
};

// The kind is a template argument because the factory's creators receive only the core; each
// instantiation is a plain function that remembers its kind.
template <TimerInterface::Kind K> TimerInterface* Create(Processor* core) {
    return new IdleTimer(core, K);
}

} // namespace

void RegisterIdleTimer() {
    TimerInterface::Factory* factory = TimerInterface::GetFactory();
    factory->Register(TimerInterface::kInstructionCount, Create<TimerInterface::kInstructionCount>);
    factory->Register(TimerInterface::kHostClock, Create<TimerInterface::kHostClock>);
    factory->Register(TimerInterface::kCycleModel, Create<TimerInterface::kCycleModel>);
}

} // namespace kestro::sys::cpu::timer
