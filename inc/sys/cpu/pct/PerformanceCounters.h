#ifndef KESTRO_SYS_CPU_PCT_PERFORMANCECOUNTERS_H
#define KESTRO_SYS_CPU_PCT_PERFORMANCECOUNTERS_H

#include <cstdint>

#include "ioc/Context.h"

namespace kestro::arch::conf {
class SimOptions;
}

namespace kestro::util {
class Histogram;
class MultiHistogram;
} // namespace kestro::util

namespace kestro::sys::cpu::pct {

// The per-core event counters and profiling histograms (item type 2, "pct.counters").
// Counters are plain 64-bit additions made on the owning core's thread, directly on the array
// (generated code adds through the `pct` pointer of the core's state); readers on other
// threads read without locking.
class PerformanceCounters : public ioc::ContextItemInterface {
public:
    // Counter ids. From kSleep on, each id counts the event of the countable condition it is
    // named after.
    enum CounterId : uint32_t {
        kInterpretedInstructions = 0, // also the conditions "IALL" and "ALWAYS"
        kNativeInstructions = 1,
        kEarlierInstructions = 2, // instructions of earlier measurement periods, kept by Clear
        kCycles = 3,
        kEarlierCycles = 4, // cycles of earlier measurement periods, kept by Clear
        kDelaySlotInstructions = 5,
        kOtherInstructions = 6,
        kSleep = 7,
        kJump = 8,
        kJumpConditional = 9,
        kJumpUnconditional = 10,
        kJumpDelaySlot = 11,
        kJumpTaken = 12,
        kCall = 13,
        kMemoryRead = 14,
        kMemoryWrite = 15,
        kMemoryReadCode = 16,
        kMemoryWriteCode = 17,
        kCacheBypassMemory = 18,
        kBranchIndexed = 19,
        kJumpLinkIndexed = 20,
        kLoadAux = 21,
        kStoreAux = 22,
        kSoftwareInterrupt = 23,
        kTrap = 24,
        kLoop = 25,
        kLoopEnd = 26,
        kLoopInside = 27,
        kTwoByte = 28,
        kFourByte = 29,
        kTwoByteLimm = 30,
        kFourByteLimm = 31,
        kExceptionTaken = 32,
        kInterruptTaken = 33,
        kUnused34 = 34,
        kLoadLocked = 35,
        kStoreConditional = 36,
        kUser = 37,
    };
    static constexpr uint32_t kCounterCount = 38;
    static constexpr uint32_t kHistogramCount = 11;
    static constexpr uint32_t kMultiHistogramCount = 5;
    // Names are stored with at most this many characters.
    static constexpr uint32_t kMaxNameLength = 254;
    // Bits 0..6: counters 0..5 always count.
    static constexpr uint64_t kAlwaysCounting = 127;

    // Histogram and multi-histogram indexes.
    enum HistogramId : uint32_t {
        kOpcodeFrequency = 0,
        kPcFrequency = 1,
        kCallFrequency = 2,
        kLimmFrequency = 3,
        kDkilledFrequency = 4,
        kKilledFrequency = 5,
        kCyclesPerInstruction = 6,
        kIcacheMissFrequency = 7,
        kDcacheMissFrequency = 8,
        kIcacheMissCycles = 9,
        kDcacheMissCycles = 10,
    };
    enum MultiHistogramId : uint32_t {
        kCallGraph = 0,
        kOpcodeLatencyFrequency = 1,
        kOpcodePcLatency = 2,
        kBranchPc = 3,
        kBranchPrediction = 4,
    };
    static const char* const kHistogramNames[kHistogramCount];
    static const char* const kMultiHistogramNames[kMultiHistogramCount];

    // Creates the 16 histogram items in `context` under their well-known names. A name held
    // by an item of another type leaves this object a private histogram of its own instead,
    // so every slot is usable.
    PerformanceCounters(ioc::Context* context, const char* name);
    ~PerformanceCounters() override;
    PerformanceCounters(const PerformanceCounters&) = delete;
    PerformanceCounters& operator=(const PerformanceCounters&) = delete;

    const char* get_name() const override { return name_; }
    Type get_type() const override { return kTypePerformanceCounters; }

    // Adds 1 when counter `id` is enabled (bit id + 1 of the counter mask); an id outside the
    // array counts nothing.
    void IncIfEnabled(uint32_t id) {
        if (id < kCounterCount && ((counter_mask_ >> (id + 1)) & 1) != 0) {
            counters_[id] += 1;
        }
    }
    // Derives the masks and the two profiling flags from the profiling switches.
    void Configure(const arch::conf::SimOptions& options);
    // Zeroes the counters and histograms, keeping the instruction and cycle totals of all
    // earlier periods in counters 2 and 4.
    void Clear();

    // The array of kCounterCount counters; the core's state points at it.
    uint64_t* counters() { return counters_; }
    const uint64_t* counters() const { return counters_; }
    util::Histogram* histogram(HistogramId id) const { return histograms_[id]; }
    util::MultiHistogram* multi_histogram(MultiHistogramId id) const { return multi_histograms_[id]; }

    bool IsCounterEnabled(uint32_t id) const {
        return id < kCounterCount && ((counter_mask_ >> (id + 1)) & 1);
    }
    bool IsHistogramEnabled(HistogramId id) const { return (histogram_mask_ >> (id + 1)) & 1; }
    bool IsMultiHistogramEnabled(MultiHistogramId id) const {
        return (multi_histogram_mask_ >> (id + 1)) & 1;
    }
    // Bit id + 1 enables counter id.
    void EnableCounters(uint64_t bits) { counter_mask_ |= bits; }
    uint64_t counter_mask() const { return counter_mask_; }
    uint64_t histogram_mask() const { return histogram_mask_; }
    uint64_t multi_histogram_mask() const { return multi_histogram_mask_; }
    bool profiling() const { return profiling_ != 0; }
    bool call_profiling() const { return call_profiling_ != 0; }

private:
    char name_[kMaxNameLength + 1];
    uint8_t profiling_ = 0;
    uint8_t call_profiling_ = 0;
    uint64_t* counters_;
    util::Histogram** histograms_;
    util::MultiHistogram** multi_histograms_;
    uint64_t counter_mask_ = kAlwaysCounting;
    uint64_t histogram_mask_ = 0;
    uint64_t multi_histogram_mask_ = 0;
    // Bit per slot whose item is private (not owned by the registry) and freed here.
    uint32_t private_histograms_ = 0;
    uint32_t private_multi_histograms_ = 0;
};

} // namespace kestro::sys::cpu::pct

#endif
