/*
 * Exercises the performance counter registers as a program sees them, on top of the simulator's
 * own event counters. A test builds the register model for a core family, selects a counter,
 * assigns it a condition, and starts and stops it through the control register, while Interpret
 * feeds events into the shared PerformanceCounters object. The model derives its counts from that
 * object, so the values checked depend on when events arrive relative to the control writes.
 */
#include "sys/cpu/pct/PerformanceCountersHW.h"

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "arch/conf/IsaOptions.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::pct {
namespace {

using HW = PerformanceCountersHW;
using PC = PerformanceCounters;
using arch::conf::IsaOptions;

// Four little-endian name bytes.
constexpr uint32_t Word(const char (&text)[5]) {
    // The casts to uint8_t keep a character above 0x7F from sign-extending into the higher bytes.
    // "ijmp" becomes 0x706D6A69. The parameter type takes exactly four characters plus the
    // terminator, so shorter names are padded with \0.
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

class PerformanceCountersHWTest : public ::testing::Test {
protected:
    // Sets only the family and the counter count; other options must be set before the call, as
    // the constructor gets the options here. A second call replaces hw but keeps the same counters
    // object, with the events it has already counted.
    void Build(uint32_t family, uint32_t pm_counters) {
        options.family = family;
        options.pm_counters = pm_counters;
        hw = std::make_unique<HW>(options, &counters);
    }
    uint32_t Read(uint32_t number) {
        // The marker survives when AuxRegRead reports success without storing a value, which is
        // how the tests recognise a register that is not served.
        uint32_t value = 0xDEADBEEF;
        EXPECT_TRUE(hw->AuxRegRead(number, &value));
        return value;
    }
    void Write(uint32_t number, uint32_t value) { EXPECT_TRUE(hw->AuxRegWrite(number, value)); }
    // The two halves may be read in either order. The result is the same, because no event is
    // counted between the reads.
    uint64_t Value() { return uint64_t{Read(HW::kCountHigh)} << 32 | Read(HW::kCountLow); }
    uint64_t Snapshot() { return uint64_t{Read(HW::kSnapshotHigh)} << 32 | Read(HW::kSnapshotLow); }
    // Runs `n` interpreted instructions.
    void Interpret(int n) {
        for (int i = 0; i < n; ++i) {
            counters.IncIfEnabled(PC::kInterpretedInstructions);
        }
    }

    IsaOptions options;
    // Declared before hw, which holds a pointer to it, so that it is destroyed after hw.
    PC counters{nullptr, "pct.counters"};
    std::unique_ptr<HW> hw;
};

TEST_F(PerformanceCountersHWTest, BuildRegistersDescribeTheConfiguration) {
    struct Case {
        uint32_t family;
        uint32_t pm_size;
        uint32_t pm_counters;
        bool pm_interrupts;
        uint32_t build;
        uint32_t condition_build;
    };
    // Bits 16 to 23 of the build word hold the counter count, bits 8 and 9 the size and bit 10 the
    // interrupt option. In 0x08080604 these are 8 counters, size 2 and interrupts present. The
    // condition build word carries the number of condition rows in its upper half, 30 on Wren and
    // 29 on the others.
    const Case cases[] = {
        {IsaOptions::kFamilyWren, 1, 8, false, 0x08080104, 30 << 16 | 4},
        {IsaOptions::kFamilyWren, 2, 8, true, 0x08080604, 30 << 16 | 4},
        {IsaOptions::kFamilyWren, 1, 32, false, 0x08200104, 30 << 16 | 4},
        {IsaOptions::kFamilyHeron, 2, 4, false, 0x00040203, 29 << 16 | 2},
        {IsaOptions::kFamilyPlover, 7, 2, true, 0x00020701, 29 << 16 | 1},
        {IsaOptions::kFamilyFinch, 1, 0, false, 0x00000101, 29 << 16 | 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "family " << c.family << " counters " << c.pm_counters);
        options.pm_size = c.pm_size;
        options.pm_interrupts = c.pm_interrupts;
        Build(c.family, c.pm_counters);
        EXPECT_EQ(Read(HW::kBuild), c.build);
        EXPECT_EQ(Read(HW::kConditionBuild), c.condition_build);
    }
}

TEST_F(PerformanceCountersHWTest, ConditionNamesAreReadLowerCase) {
    struct Case {
        uint32_t family;
        uint32_t index;
        uint32_t name0;
        uint32_t name1;
    };
    // A name is spread over two words and padded with zero bytes. Index 20 names different
    // conditions on Heron and Wren, so the list depends on the family. An index past the list
    // still reads back as written, but both name words are 0.
    const Case cases[] = {
        {IsaOptions::kFamilyHeron, 4, Word("ijmp"), 0},
        {IsaOptions::kFamilyHeron, 8, Word("ijmp"), Word("tak\0")},
        {IsaOptions::kFamilyHeron, 20, Word("imem"), Word("wr\0\0")},
        {IsaOptions::kFamilyWren, 20, Word("imem"), Word("rdc\0")},
        {IsaOptions::kFamilyWren, 29, Word("qtak"), Word("en\0\0")},
        {IsaOptions::kFamilyHeron, 29, 0, 0}, // past the 29 Heron rows
        {IsaOptions::kFamilyWren, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "family " << c.family << " index " << c.index);
        Build(c.family, 8);
        Write(HW::kConditionIndex, c.index);
        EXPECT_EQ(Read(HW::kConditionIndex), c.index);
        EXPECT_EQ(Read(HW::kConditionName0), c.name0);
        EXPECT_EQ(Read(HW::kConditionName1), c.name1);
    }
}

TEST_F(PerformanceCountersHWTest, ConstructionEnablesTheCountersConditionsName) {
    // The build without counters comes first, so that the mask is checked before a construction
    // with counters has enabled more of them in the shared object.
    Build(IsaOptions::kFamilyWren, 0);
    EXPECT_EQ(counters.counter_mask(), PC::kAlwaysCounting);
    Build(IsaOptions::kFamilyWren, 4);
    for (uint32_t id :
         {PC::kSleep, PC::kMemoryRead, PC::kCacheBypassMemory, PC::kUser, PC::kInterruptTaken}) {
        EXPECT_TRUE(counters.IsCounterEnabled(id)) << id;
    }
    // Neither list names these.
    EXPECT_FALSE(counters.IsCounterEnabled(PC::kOtherInstructions));
    EXPECT_FALSE(counters.IsCounterEnabled(PC::kUnused34));
}

TEST_F(PerformanceCountersHWTest, CountsTheEventsBetweenStartAndStop) {
    Build(IsaOptions::kFamilyHeron, 8);
    // Configuration and count accesses reach the counter selected here. Using 3 rather than 0 lets
    // the end of the test show that counter 0 was left untouched.
    Write(HW::kCounterIndex, 3);
    Write(HW::kConfiguration, 2); // "IALL"
    EXPECT_EQ(Read(HW::kConfiguration), 2u);
    Interpret(4); // before the start: not counted
    Write(HW::kControl, 1);
    EXPECT_EQ(Read(HW::kControl), 1u);
    Interpret(10);
    EXPECT_EQ(Value(), 10u);
    Write(HW::kControl, 0);
    EXPECT_EQ(Read(HW::kControl), 0u);
    Interpret(7); // after the stop: not counted
    EXPECT_EQ(Value(), 10u);
    // The repeated read shows that reading a stopped counter does not add to it.
    EXPECT_EQ(Value(), 10u);
    // A restart adds to the count register.
    Write(HW::kControl, 2);
    // Control value 2 starts counting just as 1 does. The 5 new events join the 10 kept from the
    // first run.
    Interpret(5);
    EXPECT_EQ(Value(), 15u);
    Write(HW::kControl, 0);
    EXPECT_EQ(Value(), 15u);
    // Another counter was never assigned.
    Write(HW::kCounterIndex, 0);
    EXPECT_EQ(Read(HW::kConfiguration), 0u);
    EXPECT_EQ(Value(), 0u);
}

TEST_F(PerformanceCountersHWTest, NeverConditionReadsTheCountRegister) {
    Build(IsaOptions::kFamilyWren, 2);
    // The low bits hold condition index 0 and bit 31 must read back with them. As this condition
    // counts no event, the 20 instructions change nothing and the value stays at the written 2^32
    // + 7.
    Write(HW::kConfiguration, 0x80000000); // "NEVER" with a configuration bit
    EXPECT_EQ(Read(HW::kConfiguration), 0x80000000u);
    Write(HW::kCountLow, 7);
    Write(HW::kCountHigh, 1);
    Write(HW::kControl, 1);
    Interpret(20);
    EXPECT_EQ(Value(), uint64_t{1} << 32 | 7);
    Write(HW::kControl, 0x20001);
    EXPECT_EQ(Snapshot(), 0u);
    Write(HW::kControl, 0);
    EXPECT_EQ(Value(), uint64_t{1} << 32 | 7);
}

TEST_F(PerformanceCountersHWTest, SnapshotClearAndCountWritesWhileRunning) {
    Build(IsaOptions::kFamilyHeron, 4);
    Write(HW::kConfiguration, 1); // "ALWAYS"
    Write(HW::kCountLow, 100);
    Write(HW::kControl, 1);
    Interpret(3);
    // The snapshot holds the events since the start, without the count register.
    Write(HW::kControl, 0x20001);
    EXPECT_EQ(Snapshot(), 3u);
    // The value adds the 3 events to the written 100. The control register then reads 1, since the
    // snapshot bit 0x20000 is a command and is not kept.
    EXPECT_EQ(Value(), 103u);
    EXPECT_EQ(Read(HW::kControl), 1u);

    // A written count restarts counting from the written value.
    Write(HW::kCountLow, 0);
    Interpret(2);
    // Both the earlier 100 and the 3 events counted so far are gone; only the 2 events after the
    // write remain.
    EXPECT_EQ(Value(), 2u);

    // Clearing while running zeroes count and snapshot and restarts.
    Write(HW::kControl, 0x10001);
    EXPECT_EQ(Value(), 0u);
    EXPECT_EQ(Snapshot(), 0u);
    Interpret(6);
    // Without an enable bit beside the clear bit 0x10000, the write also stops the counter, and
    // the 6 events just counted are dropped.
    Write(HW::kControl, 0x10000); // clear, then stop
    EXPECT_EQ(Read(HW::kControl), 0u);
    EXPECT_EQ(Value(), 0u);

    // Clearing while stopped with the enable bits starts counting.
    Write(HW::kControl, 0x10003);
    Interpret(1);
    EXPECT_EQ(Value(), 1u);
}

TEST_F(PerformanceCountersHWTest, AssignmentsOutsideTheListAreIgnored) {
    Build(IsaOptions::kFamilyHeron, 4);
    // Heron has rows 0 to 28, so 29 is the first index outside the list, and 0x7fff is the largest
    // that fits below bit 15. A refused write still reports success and leaves the configuration
    // at 0.
    for (uint32_t value : {29u, 39u, 0x7fffu}) {
        Write(HW::kConfiguration, value);
        EXPECT_EQ(Read(HW::kConfiguration), 0u) << value;
    }
    // Bit 15 belongs to the configuration, not to the condition index.
    Write(HW::kConfiguration, 0x8000 | 3);
    EXPECT_EQ(Read(HW::kConfiguration), 0x8003u);
}

TEST_F(PerformanceCountersHWTest, UnservedRegistersAreLeftAlone) {
    Build(IsaOptions::kFamilyWren, 8);
    EXPECT_EQ(Read(0x257), 0xDEADBEEFu);
    EXPECT_EQ(Read(0x243), 0xDEADBEEFu);
    // The write is accepted but has no effect, as the build register keeps its value.
    Write(HW::kBuild, 0);
    EXPECT_EQ(Read(HW::kBuild), 0x08080104u);
    EXPECT_TRUE(hw->AuxRegRead(HW::kBuild, nullptr));
}

// The counter index selects an entry of every per-counter array, so only counts that the
// index mask covers exactly may be configured.
TEST_F(PerformanceCountersHWTest, CounterCountIsCheckedAndTheIndexStaysInside) {
    struct Case {
        uint32_t requested;
        uint32_t accepted;
        uint32_t index_after_writing_255;
    };
    // Powers of two up to 32 are accepted, and other requests fall back to 0 counters. The index
    // is masked with the count minus one, so with 8 counters writing 255 selects 7. With none, the
    // index stays 0.
    const Case cases[] = {
        {0, 0, 0}, {1, 1, 0}, {2, 2, 1},  {4, 4, 3},  {8, 8, 7},          {16, 16, 15},       {32, 32, 31},
        {3, 0, 0}, {6, 0, 0}, {33, 0, 0}, {64, 0, 0}, {0x80000000, 0, 0}, {0xFFFFFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(HW::CheckCounterCount(c.requested), c.accepted);
        Build(IsaOptions::kFamilyHeron, c.requested);
        EXPECT_EQ(hw->counter_count(), c.accepted);
        EXPECT_EQ((Read(HW::kBuild) >> 16) & 0xff, c.accepted);
        Write(HW::kCounterIndex, 255);
        EXPECT_EQ(Read(HW::kCounterIndex), c.index_after_writing_255);
        Write(HW::kCounterIndex, 0xFFFFFFFF);
        EXPECT_EQ(Read(HW::kCounterIndex), c.index_after_writing_255);
        // Every counter-select write lands on storage: the selected counter works when there
        // is one, and reads 0 when there is none.
        Write(HW::kConfiguration, 2);
        Write(HW::kCountLow, 5);
        Write(HW::kControl, 1);
        Interpret(1);
        Write(HW::kControl, 0);
        // The written 5 plus one event gives 6 in each case with counters, although the shared
        // counters object keeps its events from the cases before. Counting must therefore be
        // relative to the start.
        EXPECT_EQ(Value(), c.accepted != 0 ? 6u : 0u);
        EXPECT_EQ(Read(HW::kConfiguration), c.accepted != 0 ? 2u : 0u);
    }
}

} // namespace
} // namespace kestro::sys::cpu::pct
