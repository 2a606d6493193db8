#ifndef KESTRO_SYS_CPU_PCT_PERFORMANCECOUNTERSHW_H
#define KESTRO_SYS_CPU_PCT_PERFORMANCECOUNTERSHW_H

#include <cstdint>

#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu::pct {

class PerformanceCounters;

// The architectural performance-counter registers a target program programs through auxiliary
// registers. Each hardware counter counts one countable condition, and every condition names
// one of the core's event counters: a hardware counter's value is the difference of that
// counter between start and stop, added to its own count register. Nothing here counts events
// itself.
class PerformanceCountersHW {
public:
    static constexpr uint32_t kMaxCounters = 32;
    static constexpr uint32_t kMaxConditions = 32;
    // The counter id of the "NEVER" condition: it names no counter and adds nothing.
    static constexpr uint32_t kNoCounter = 39;
    static constexpr uint32_t kNameLength = 8;

    // Auxiliary registers served here.
    static constexpr uint32_t kBuild = aux::AUX_0F5;
    static constexpr uint32_t kConditionBuild = aux::AUX_0F6;
    static constexpr uint32_t kConditionIndex = aux::AUX_240;
    static constexpr uint32_t kConditionName0 = aux::AUX_241;
    static constexpr uint32_t kConditionName1 = aux::AUX_242;
    static constexpr uint32_t kCountLow = aux::AUX_250;
    static constexpr uint32_t kCountHigh = aux::AUX_251;
    static constexpr uint32_t kSnapshotLow = aux::AUX_252;
    static constexpr uint32_t kSnapshotHigh = aux::AUX_253;
    static constexpr uint32_t kConfiguration = aux::AUX_254;
    static constexpr uint32_t kControl = aux::AUX_255;
    static constexpr uint32_t kCounterIndex = aux::AUX_256;

    struct CountableCondition {
        uint32_t counter;           // an event-counter id, kNoCounter for none
        char name[kNameLength + 1]; // lower case, zero-terminated
    };

    // One family's list of conditions; the index is what software writes to select one.
    struct ConditionTable {
        const CountableCondition* conditions;
        uint32_t count;
        uint32_t build_version;
        uint32_t condition_build_version;
    };

    enum CopyAction { kCopyToStart = 0, kCopyToLatest = 1 };

    // The number of hardware counters indexes every per-counter array through the index mask
    // (count - 1), so it must be 0 or a power of two of at most kMaxCounters. Any other value
    // is logged as an error and replaced by 0 (no hardware counters).
    static uint32_t CheckCounterCount(uint32_t requested);
    // The condition table of a core family: Wren and Heron have their own, every other family
    // uses the Heron list with the version fields of entry 0.
    static const ConditionTable& TableOf(uint32_t family);

    // Takes the family, `pm_size`, `pm_counters` and `pm_interrupts` from the core's options.
    // With hardware counters it enables, in `counters`, every event counter a condition names.
    PerformanceCountersHW(const arch::conf::IsaOptions& options, PerformanceCounters* counters);

    // Both always answer true; a number not served here leaves the value untouched (read) or
    // changes nothing (write).
    bool AuxRegRead(uint32_t number, uint32_t* value);
    bool AuxRegWrite(uint32_t number, uint32_t value);

    // snapshot := latest - start for every assigned counter.
    void Snapshot();
    // Stops: adds latest - start to every assigned counter's count register.
    void Commit();
    // Start or latest values := the event counters, for the conditions from index 1 on.
    template <CopyAction kAction> void CopyCounters();
    void ClearCounts();

    uint32_t counter_count() const { return counter_count_; }
    uint32_t build() const { return build_; }
    uint32_t condition_build() const { return condition_build_; }
    bool running() const { return running_ != 0; }
    // The value software reads from hardware counter `index` (count plus the events since
    // start while running).
    uint64_t CounterValue(uint32_t index);

private:
    static constexpr int32_t kUnassigned = -1;

    // The event counter of condition `condition` now; 0 for a condition that names none.
    uint64_t EventCount(uint32_t condition) const;
    bool CountsEvents(int32_t condition) const;
    void StartCounting();
    void SelectCondition(uint32_t index);
    void Assign(uint32_t value);
    void Control(uint32_t value);
    void WriteCountWord(bool high, uint32_t value);

    PerformanceCounters* counters_;
    const ConditionTable* table_;
    uint32_t first_copied_ = 1; // the "NEVER" row is never copied
    uint32_t build_ = 0;
    uint32_t condition_build_ = 0;
    uint32_t counter_count_ = 0;
    uint32_t index_mask_ = 0;
    uint64_t snapshots_[kMaxCounters] = {};
    uint64_t start_[kMaxConditions] = {};
    uint64_t latest_[kMaxConditions] = {};
    uint64_t counts_[kMaxCounters] = {};
    int32_t assigned_[kMaxCounters];
    uint32_t configuration_[kMaxCounters] = {};
    uint8_t running_ = 0;
    uint32_t name_words_[2] = {};
    uint32_t condition_index_ = 0;
    uint32_t counter_index_ = 0;
};

} // namespace kestro::sys::cpu::pct

#endif
