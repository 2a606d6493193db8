/*
 * Keeps the event counters and profiling histograms of a simulated processor and decides which of
 * them record. The constructor takes each histogram from the registry by name or makes a private
 * one, and one bit per slot remembers which of them the destructor must free. Configure turns the
 * simulation options into bit masks and two summary flags. Clear starts a new measuring period but
 * carries the instruction and cycle totals over inside the same counter array.
 */
#include "sys/cpu/pct/PerformanceCounters.h"

#include <cstring>

#include "arch/conf/SimOptions.h"
#include "ioc/Histogram.h"
#include "log/Logger.h"
#include "util/Allocation.h"

namespace kestro::sys::cpu::pct {

using ioc::ContextItemId;

// Entry i names the histogram kept in histograms_[i], and bit i of private_histograms_ refers to
// the same slot, so reordering the names moves histograms to other slots.
const char* const PerformanceCounters::kHistogramNames[kHistogramCount] = {
    ContextItemId::kOpcodeFrequencyHistogram,         ContextItemId::kPcFrequencyHistogram,
    ContextItemId::kCallFrequencyHistogram,           ContextItemId::kLimmFrequencyHistogram,
    ContextItemId::kDkilledFrequencyHistogram,        ContextItemId::kKilledFrequencyHistogram,
    ContextItemId::kInstructionCyclesHistogram,       ContextItemId::kAddrIcacheMissFrequencyHistogram,
    ContextItemId::kAddrDcacheMissFrequencyHistogram, ContextItemId::kAddrIcacheMissCyclesHistogram,
    ContextItemId::kAddrDcacheMissCyclesHistogram,
};

const char* const PerformanceCounters::kMultiHistogramNames[kMultiHistogramCount] = {
    ContextItemId::kCallGraphMultiHistogram,
    ContextItemId::kOpcodeLatencyFrequencyDistributionMultiHistogram,
    ContextItemId::kOpcodePcLatencyDistributionMultiHistogram,
    ContextItemId::kBranchKindDistributionMultiHistogram,
    ContextItemId::kBranchPredDistributionMultiHistogram,
};

namespace {

ioc::ContextItemInterface* CreateCounters(ioc::Context* context, const char* name) {
    return new PerformanceCounters(context, name);
}

// The registry builds item type 2 through this creator; the registry itself knows nothing of
// this layer.
const bool registered = ioc::ContextItemInterfaceFactory::SetCreator(
    ioc::ContextItemInterface::kTypePerformanceCounters, CreateCounters);

// Leaves the other bits as they were, so a second Configure with an option turned off drops just
// that option's bit. The one being shifted is 64 bits wide so that bits 32 to 63 can be reached
// too.
void SetBit(uint64_t& mask, uint32_t bit, bool on) {
    if (on) {
        mask |= uint64_t{1} << bit;
    } else {
        mask &= ~(uint64_t{1} << bit);
    }
}

// The registry's item of `name` when it has the expected type; null otherwise, after one error
// line when the name is taken by something else.
template <typename Item>
Item* RegisteredItem(ioc::Context* context, ioc::ContextItemInterface::Type type, const char* name) {
    // Without a context there is no registry to ask, so the caller falls back to a private
    // histogram and no error is logged.
    if (context == nullptr) {
        return nullptr;
    }
    ioc::ContextItemInterface* item = context->create_item(type, name);
    // The static_cast below checks nothing itself, so the type has to be compared first.
    if (item != nullptr && item->get_type() == type) {
        return static_cast<Item*>(item);
    }
    KLOG_ERROR("[PCT] Registry item '%s' is not a histogram of type %d, using a private one.", name,
               static_cast<int>(type));
    return nullptr;
}

} // namespace

PerformanceCounters::PerformanceCounters(ioc::Context* context, const char* name)
    : counters_(util::NewArray<uint64_t>(kCounterCount)),
      histograms_(util::NewArray<util::Histogram*>(kHistogramCount)),
      multi_histograms_(util::NewArray<util::MultiHistogram*>(kMultiHistogramCount)) {
    (void)registered;
    if (name == nullptr) {
        name = "";
    }
    // strncpy writes no terminator when the name has kMaxNameLength or more characters, so the
    // next line sets one; name_ needs room for kMaxNameLength + 1 bytes.
    strncpy(name_, name, kMaxNameLength);
    name_[kMaxNameLength] = '\0';
    memset(counters_, 0, kCounterCount * sizeof(uint64_t));
    for (uint32_t i = 0; i < kHistogramCount; ++i) {
        histograms_[i] = RegisteredItem<util::Histogram>(context, kTypeHistogram, kHistogramNames[i]);
        if (histograms_[i] == nullptr) {
            histograms_[i] = new util::Histogram(kHistogramNames[i], util::Histogram::kDefaultPoolChunk);
            // Marks the slot as owned by this object: a private histogram in slot 2 sets 1u << 2 =
            // 4, and the destructor then deletes histograms_[2].
            private_histograms_ |= 1u << i;
        }
    }
    for (uint32_t i = 0; i < kMultiHistogramCount; ++i) {
        multi_histograms_[i] =
            RegisteredItem<util::MultiHistogram>(context, kTypeMultiHistogram, kMultiHistogramNames[i]);
        if (multi_histograms_[i] == nullptr) {
            multi_histograms_[i] =
                new util::MultiHistogram(kMultiHistogramNames[i], util::Histogram::kDefaultPoolChunk);
            private_multi_histograms_ |= 1u << i;
        }
    }
}

PerformanceCounters::~PerformanceCounters() {
    // Registered histograms belong to the registry; only the private ones are freed here.
    for (uint32_t i = 0; i < kHistogramCount; ++i) {
        if ((private_histograms_ >> i) & 1) {
            delete histograms_[i];
        }
    }
    for (uint32_t i = 0; i < kMultiHistogramCount; ++i) {
        if ((private_multi_histograms_ >> i) & 1) {
            delete multi_histograms_[i];
        }
    }
    // The arrays hold the pointers that the loops above read, so they are freed last.
    delete[] counters_;
    delete[] histograms_;
    delete[] multi_histograms_;
}

void PerformanceCounters::Configure(const arch::conf::SimOptions& options) {
    // `profile` drives the opcode profile, `call_graph_recording` the call graph and
    // `control_flow_recording` the branch distributions.
    const bool opcodes = options.profile;
    const bool call_graph = options.call_graph_recording;
    const bool branches = options.control_flow_recording;

    // A histogram's mask bit is its slot number plus one, so these calls never touch bit 0. Code
    // that tests the mask has to use the same offset.
    SetBit(histogram_mask_, kOpcodeFrequency + 1, opcodes);
    SetBit(histogram_mask_, kPcFrequency + 1, options.pc_freq_recording);
    SetBit(histogram_mask_, kCallFrequency + 1, options.call_freq_recording);
    SetBit(histogram_mask_, kLimmFrequency + 1, options.limm_freq_recording);
    SetBit(histogram_mask_, kDkilledFrequency + 1, options.dkilled_recording);
    SetBit(histogram_mask_, kKilledFrequency + 1, options.killed_recording);

    SetBit(multi_histogram_mask_, kCallGraph + 1, call_graph);
    SetBit(multi_histogram_mask_, kOpcodePcLatency + 1, options.pc_freq_recording);
    SetBit(multi_histogram_mask_, kBranchPc + 1, branches);
    SetBit(multi_histogram_mask_, kBranchPrediction + 1, branches);

    // Other counter bits belong to the hardware performance counters.
    counter_mask_ |= kAlwaysCounting;

    // The instruction history is recorded where the profile is, so it switches profiling on.
    profiling_ = options.killed_recording || options.pc_freq_recording || options.limm_freq_recording ||
                 branches || opcodes || options.inst_cycle_recording || options.instr_history;
    // Control flow recording is the one option that sets both flags; call frequency, call graph
    // and dkilled recording set this one alone.
    call_profiling_ = options.call_freq_recording || call_graph || options.dkilled_recording || branches;
}

void PerformanceCounters::Clear() {
    // The totals are summed before memset wipes their sources. They include the earlier totals, so
    // repeated clears lose nothing: 100 interpreted, 50 native and 30 earlier instructions become
    // 180 earlier ones, and a second clear straight away keeps 180.
    const uint64_t instructions = counters_[kInterpretedInstructions] + counters_[kNativeInstructions] +
                                  counters_[kEarlierInstructions];
    const uint64_t cycles = counters_[kCycles] + counters_[kEarlierCycles];
    memset(counters_, 0, kCounterCount * sizeof(uint64_t));
    for (uint32_t i = 0; i < kHistogramCount; ++i) {
        histograms_[i]->clear();
    }
    for (uint32_t i = 0; i < kMultiHistogramCount; ++i) {
        multi_histograms_[i]->clear();
    }
    counters_[kEarlierInstructions] = instructions;
    counters_[kEarlierCycles] = cycles;
}

} // namespace kestro::sys::cpu::pct
