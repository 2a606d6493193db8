/*
 * Checks the 64-bit real-time counter by moving time by hand and reading the result through
 * auxiliary registers. At sets the instruction counts that serve as time; Read and Write make
 * program accesses and fail the test if one is refused. The high word is not captured with the low
 * one, so status bits in the control register tell whether a pair fits together.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "support/TestCore.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {
namespace {

using Counter = pct::PerformanceCounters;

constexpr uint32_t kCtrl = 0x103, kLow = 0x104, kHigh = 0x105;
// Control status: bit 30 is set by reading the low word, bit 31 when the high word is then read
// with no carry between.
constexpr uint32_t kLowRead = 0x40000000, kAtomic = 0x80000000;

// A Heron core with the real-time counter, its time base (the instruction counters) set by hand.
class RealTimeCounterTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override {
        Build(test::FamilyNamed("Heron10"),
              [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.rtc_option = true; });
    }
    void At(uint64_t ticks) {
        uint64_t* c = core_->performance_counters()->counters();
        c[Counter::kInterpretedInstructions] = ticks;
        c[Counter::kNativeInstructions] = 0;
    }
    uint32_t Read(uint32_t aux) {
        uint32_t value = 0;
        EXPECT_TRUE(core_->AuxRegRead(aux, &value, kAuxAccessProgram));
        return value;
    }
    void Write(uint32_t aux, uint32_t value) {
        EXPECT_TRUE(core_->AuxRegWrite(aux, value, kAuxAccessProgram));
    }
    uint64_t Read64() {
        // A separate statement fixes the order, since the operands of | may be evaluated in either
        // order.
        const uint32_t low = Read(kLow);
        return uint64_t{Read(kHigh)} << 32 | low;
    }
};

TEST_F(RealTimeCounterTest, CountsFromItsEnableAndStandsStillWhileDisabled) {
    At(100);
    EXPECT_EQ(Read64(), 0u); // disabled since reset
    Write(kCtrl, 1);
    At(150);
    EXPECT_EQ(Read64(), 50u);
    At(200);
    Write(kCtrl, 0);
    for (uint64_t t : {500u, 700u}) {
        At(t);
        EXPECT_EQ(Read64(), 100u);
    }
    // Counting resumes from the held 100, so 850 reads 100 + (850 - 800) = 150.
    At(800);
    Write(kCtrl, 1);
    At(850);
    EXPECT_EQ(Read64(), 150u);
    // Clearing restarts from 0 and empties the captured words.
    At(1000);
    Write(kCtrl, 3);
    EXPECT_EQ(core_->state().auxs[kLow], 0u);
    EXPECT_EQ(core_->state().auxs[kHigh], 0u);
    At(1010);
    EXPECT_EQ(Read64(), 10u);
}

TEST_F(RealTimeCounterTest, ControlShowsWhetherTheTwoHalvesBelongTogether) {
    Write(kCtrl, 1);
    At(0xFFFFFFF0);
    EXPECT_EQ(Read(kLow), 0xFFFFFFF0u);
    EXPECT_EQ(Read(kCtrl), kLowRead | 1);
    EXPECT_EQ(Read(kHigh), 0u);
    EXPECT_EQ(Read(kCtrl), kAtomic | kLowRead | 1);
    // The low word carries before the high word is read.
    EXPECT_EQ(Read(kLow), 0xFFFFFFF0u);
    // 18 ticks later the low word has wrapped to 2; high 1 with the old low would give
    // 0x1FFFFFFF0.
    At(0x100000002);
    EXPECT_EQ(Read(kHigh), 1u);
    EXPECT_EQ(Read(kCtrl), 1u);
}

TEST_F(RealTimeCounterTest, TheTimeBaseIsCyclesWithCycleCountingAndIncludesSleep) {
    Build(test::FamilyNamed("Heron10"), [](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
        isa.rtc_option = true;
        sim.cycle = true;
    });
    Write(kCtrl, 1);
    uint64_t* c = core_->performance_counters()->counters();
    // Left out of the sum: 40 + 2 = 42.
    c[Counter::kInterpretedInstructions] = 7;
    c[Counter::kCycles] = 40;
    c[Counter::kOtherInstructions] = 2; // cycles asleep
    EXPECT_EQ(Read64(), 42u);
}

} // namespace
} // namespace kestro::sys::cpu
