/*
 * Exercises a core's performance counter block through the ioc context that other code uses to
 * find it. The fixture tests let the context create the block, then check that its histograms are
 * registered by name, that a mask decides which counters count, that Clear carries totals forward,
 * and that Configure turns simulation options into masks. Two further tests construct the block
 * directly, once without a context and once with a context in which one histogram name is already
 * taken. The id enums tie these parts together: an id indexes the counter array, the name lists
 * and, shifted by one, the mask bits.
 */
#include "sys/cpu/pct/PerformanceCounters.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "arch/conf/SimOptions.h"
#include "ioc/Context.h"
#include "ioc/Counter.h"
#include "ioc/Histogram.h"

namespace kestro::sys::cpu::pct {
namespace {

using PC = PerformanceCounters;

class PerformanceCountersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ioc::ContextItemInterface* item = context.create_item(
            ioc::ContextItemInterface::kTypePerformanceCounters, ioc::ContextItemId::kPerformanceCounters);
        // Both checks must come before the static_cast, which verifies nothing itself. A fatal
        // failure in SetUp also makes gtest skip the test body, so no test runs with a null
        // counters pointer.
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(item->get_type(), ioc::ContextItemInterface::kTypePerformanceCounters);
        counters = static_cast<PC*>(item);
    }

    // The context hands out the item as a raw pointer and the fixture never deletes it, so
    // counters is used only while this context lives.
    ioc::Context context{nullptr, ioc::Context::kProcessor, 0, ioc::Context::kNProcessor};
    PC* counters = nullptr;
};

TEST_F(PerformanceCountersTest, RegistersItselfAndItsHistogramsByName) {
    EXPECT_STREQ(counters->get_name(), "pct.counters");
    // The position in this list is the HistogramId the loop casts to, so the order must follow the
    // enum. The loop is bounded by kHistogramCount, not by the list, so a new id needs a name here
    // or the loop reads past the end.
    const char* const histograms[] = {
        "histogram.opcode-frequency",       "histogram.pc-frequency",
        "histogram.call-frequency",         "histogram.limm-frequency",
        "histogram.dkilled-frequency",      "histogram.killed-frequency",
        "histogram.cycles-per-instruction", "histogram.icache.miss-frequency",
        "histogram.dcache.miss-frequency",  "histogram.icache.miss-cycles",
        "histogram.dcache.miss-cycles",
    };
    for (uint32_t i = 0; i < PC::kHistogramCount; ++i) {
        SCOPED_TRACE(histograms[i]);
        ioc::ContextItemInterface* item = context.get_item(histograms[i]);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->get_type(), ioc::ContextItemInterface::kTypeHistogram);
        // Comparing pointers shows that the lookup by name and the accessor by id reach the same
        // object, not two histograms of one name.
        EXPECT_EQ(item, counters->histogram(static_cast<PC::HistogramId>(i)));
    }
    const char* const multi[] = {
        "multi-histogram.call-graph",
        "multi-histogram.opcode-latency-frequency-distribution",
        "multi-histogram.opcode-pc-latency-distribution",
        "multi-histogram.bpu.branch-pc-distribution",
        "multi-histogram.bpu.branch-pred-distribution",
    };
    for (uint32_t i = 0; i < PC::kMultiHistogramCount; ++i) {
        SCOPED_TRACE(multi[i]);
        ioc::ContextItemInterface* item = context.get_item(multi[i]);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->get_type(), ioc::ContextItemInterface::kTypeMultiHistogram);
        EXPECT_EQ(item, counters->multi_histogram(static_cast<PC::MultiHistogramId>(i)));
    }
}

TEST_F(PerformanceCountersTest, OnlyEnabledCountersCount) {
    // Goes four ids past the last counter: IncIfEnabled has to ignore them. The loop below then
    // expects a count of one for ids 0 to 5, which count without any EnableCounters call.
    for (uint32_t id = 0; id < PC::kCounterCount + 4; ++id) {
        counters->IncIfEnabled(id);
    }
    for (uint32_t id = 0; id < PC::kCounterCount; ++id) {
        EXPECT_EQ(counters->counters()[id], id <= 5 ? 1u : 0u) << id;
    }
    // A counter's mask bit is its id plus one, so the shift has to add one. Using the bare id
    // would enable the neighbour below instead.
    counters->EnableCounters(uint64_t{1} << (PC::kMemoryReadCode + 1));
    counters->IncIfEnabled(PC::kMemoryReadCode);
    EXPECT_EQ(counters->counters()[PC::kMemoryReadCode], 1u);
    EXPECT_EQ(counters->counters()[PC::kMemoryRead], 0u);
}

TEST_F(PerformanceCountersTest, ClearKeepsTheTotalsOfEarlierPeriods) {
    uint64_t* c = counters->counters();
    // Interpreted and native instructions merge into one earlier total, 100 + 50 = 150, while the
    // 300 cycles are carried over alone. The memory read count has no earlier total checked here
    // and simply returns to zero.
    c[PC::kInterpretedInstructions] = 100;
    c[PC::kNativeInstructions] = 50;
    c[PC::kCycles] = 300;
    c[PC::kMemoryRead] = 9;
    counters->histogram(PC::kPcFrequency)->inc(0x100, 7);
    counters->multi_histogram(PC::kCallGraph)->inc(1, 2, 3);
    counters->Clear();
    EXPECT_EQ(c[PC::kEarlierInstructions], 150u);
    EXPECT_EQ(c[PC::kEarlierCycles], 300u);
    EXPECT_EQ(c[PC::kInterpretedInstructions], 0u);
    EXPECT_EQ(c[PC::kNativeInstructions], 0u);
    EXPECT_EQ(c[PC::kCycles], 0u);
    EXPECT_EQ(c[PC::kMemoryRead], 0u);
    EXPECT_EQ(counters->histogram(PC::kPcFrequency)->get_total(), 0u);
    // Index 1 is the first argument of the inc call above, which selects the inner histogram.
    EXPECT_EQ(counters->multi_histogram(PC::kCallGraph)->get_hist_ptr_at_index(1)->get_total(), 0u);

    // A second period shows that Clear adds to the earlier totals and does not replace them: 150 +
    // 10 = 160 and 300 + 5 = 305.
    c[PC::kInterpretedInstructions] = 10;
    c[PC::kCycles] = 5;
    counters->Clear();
    EXPECT_EQ(c[PC::kEarlierInstructions], 160u);
    EXPECT_EQ(c[PC::kEarlierCycles], 305u);
}

TEST_F(PerformanceCountersTest, ConfigureFollowsTheProfilingSwitches) {
    struct Case {
        const char* name;
        // Pointer to the one switch a row turns on; null in the first row, which leaves the
        // options at their defaults.
        bool arch::conf::SimOptions::*option;
        uint64_t histogram_mask;
        uint64_t multi_histogram_mask;
        bool profiling;
        bool call_profiling;
    };
    using SO = arch::conf::SimOptions;
    // Mask bits are again the id plus one. For example, pc_freq_recording gives 1 << 2 for the
    // histogram at index 1 of the name list and 1 << 3 for the multi-histogram at index 2.
    const Case cases[] = {
        {"none", nullptr, 0, 0, false, false},
        {"profile", &SO::profile, 1u << 1, 0, true, false},
        {"pc_freq_recording", &SO::pc_freq_recording, 1u << 2, 1u << 3, true, false},
        {"call_freq_recording", &SO::call_freq_recording, 1u << 3, 0, false, true},
        {"limm_freq_recording", &SO::limm_freq_recording, 1u << 4, 0, true, false},
        {"dkilled_recording", &SO::dkilled_recording, 1u << 5, 0, false, true},
        {"killed_recording", &SO::killed_recording, 1u << 6, 0, true, false},
        {"call_graph_recording", &SO::call_graph_recording, 0, 1u << 1, false, true},
        {"control_flow_recording", &SO::control_flow_recording, 0, (1u << 4) | (1u << 5), true, true},
        {"inst_cycle_recording", &SO::inst_cycle_recording, 0, 0, true, false},
    };
    // Bits of the hardware counters survive every configuration.
    counters->EnableCounters(uint64_t{1} << 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options are new for each row but the counter block is not, so a bit left over from
        // the previous row's Configure would fail the comparison.
        SO options;
        if (c.option != nullptr) {
            options.*c.option = true;
        }
        counters->Configure(options);
        EXPECT_EQ(counters->histogram_mask(), c.histogram_mask);
        EXPECT_EQ(counters->multi_histogram_mask(), c.multi_histogram_mask);
        EXPECT_EQ(counters->profiling(), c.profiling);
        EXPECT_EQ(counters->call_profiling(), c.call_profiling);
        EXPECT_EQ(counters->counter_mask(), PC::kAlwaysCounting | uint64_t{1} << 30);
    }
}

TEST(PerformanceCountersNameTest, LongNamesAreCutTo254) {
    const std::string name(300, 'n');
    PC counters(nullptr, name.c_str());
    EXPECT_EQ(std::string(counters.get_name()), name.substr(0, 254));
    // Without a context the histograms are private, and usable.
    counters.histogram(PC::kOpcodeFrequency)->inc(3);
    EXPECT_EQ(counters.histogram(PC::kOpcodeFrequency)->get_total(), 1u);
}

// A histogram name already held by another kind of item must not be used as a histogram.
TEST(PerformanceCountersNameTest, ForeignItemUnderAHistogramNameIsNotUsed) {
    ioc::Context context(nullptr, ioc::Context::kProcessor, 1, ioc::Context::kNProcessor);
    // The counter has to take the name before the block is constructed, because construction is
    // when the block settles which histograms it uses.
    ioc::ContextItemInterface* foreign = context.create_item(ioc::ContextItemInterface::kTypeCounter,
                                                             ioc::ContextItemId::kPcFrequencyHistogram);
    ASSERT_NE(foreign, nullptr);
    PC counters(&context, "pct.counters");
    util::Histogram* histogram = counters.histogram(PC::kPcFrequency);
    EXPECT_NE(static_cast<ioc::ContextItemInterface*>(histogram), foreign);
    EXPECT_EQ(histogram->get_type(), ioc::ContextItemInterface::kTypeHistogram);
    histogram->inc(0x40);
    // The increment must land in the block's own histogram and leave the foreign counter at zero.
    EXPECT_EQ(static_cast<util::Counter*>(foreign)->value, 0u);
    // The clash affects just the one name: another histogram is still found through the context.
    EXPECT_EQ(context.get_item(ioc::ContextItemId::kOpcodeFrequencyHistogram),
              counters.histogram(PC::kOpcodeFrequency));
}

} // namespace
} // namespace kestro::sys::cpu::pct
