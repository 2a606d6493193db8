/*
 * Tests the timer unit that advances with the host's clock and not with the work of the core. The
 * fixture replaces the core's own unit with a ZornHostTimer on a StepClock, so time moves when a
 * test calls Tick. An expiry then takes two steps: the tick raises the interrupt line and posts a
 * pending action, and the core updates the timer registers when it handles that action at an
 * instruction boundary. The last test uses the real clock and a running core.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "support/Encoder.h"
#include "support/StepClock.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/timer/ZornTimers.h"
#include "util/Timer.h"

namespace kestro::sys::cpu::timer {
namespace {

using test::FamilyNamed;
using test::StepClock;
using test::TestCore;

// A Wren10 core whose timers are a host-clock unit on a clock the test steps.
class HostTimerTest : public ::testing::Test, public TestCore {
protected:
    void SetUp() override {
        Start(FamilyNamed("Wren10"), [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.enable_timer_0 = true;
            isa.host_timer_mhz = 50;
        });
        timer_ = std::make_unique<ZornHostTimer>(&clock_);
        // The core refers to its timer by raw pointer, so the original is kept here and put back
        // in TearDown; otherwise the core would be left pointing at the destroyed test unit.
        own_ = core_->units().timer;
        core_->units().timer = timer_.get();
        ASSERT_TRUE(timer_->Configure(core_));
        ASSERT_TRUE(timer_->Init());
        // At 50 MHz, 50000 counts per tick make one tick a millisecond. The limits below are
        // chosen in these units.
        ASSERT_EQ(timer_->increment(), 50000u);
    }
    void TearDown() override {
        // The clock is opened before the timer that runs on it goes away; keep this order.
        clock_.Open();
        timer_.reset();
        core_->units().timer = own_;
    }
    void Write(uint32_t aux, uint32_t value) { core_->AuxRegWrite(aux, value, 0); }
    uint32_t Aux(uint32_t aux) { return S().auxs[aux]; }
    bool Pending(uint32_t line) { return (Aux(aux::AUX_IRQ_PENDING) >> line & 1) != 0; }
    // The next instruction boundary.
    void Boundary() { core_->HandlePendingActions(); }

    StepClock clock_;
    std::unique_ptr<ZornHostTimer> timer_;
    TimerInterface* own_ = nullptr;
};

TEST_F(HostTimerTest, TimerZeroExpiresOnTheSecondTickWhateverTheCoreDid) {
    // Two ticks of 50000 reach this limit exactly, which is why the count restarts at 0 after the
    // second one.
    Write(kLimit0Register, 100000);
    Write(kControl0Register, kControlInterruptEnable);
    clock_.Tick();
    Boundary();
    EXPECT_FALSE(Pending(3));
    EXPECT_EQ(timer_->GetTimerSyncTime(), 50000u);
    clock_.Tick();
    // The line is up at once; the registers wait for the core's boundary.
    EXPECT_TRUE(Pending(3));
    EXPECT_NE(LoadPendingActions(&S()) & kPendingTimerExpiry, 0u);
    EXPECT_EQ(Aux(kControl0Register), kControlInterruptEnable);
    Boundary();
    EXPECT_EQ(Aux(kControl0Register), kControlInterruptEnable | kControlPending);
    EXPECT_EQ(Aux(kCount0Register), 0u);
}

TEST_F(HostTimerTest, AfterStopTicksCountNothingButStillSignalAnExpiryDue) {
    clock_.Tick();
    ASSERT_TRUE(timer_->Stop());
    // The tick before Stop was not yet in the register; synchronising stores its 50000 counts.
    timer_->Synchronise();
    EXPECT_EQ(Aux(kCount0Register), 50000u);
    clock_.Tick(2);
    timer_->Synchronise();
    EXPECT_EQ(Aux(kCount0Register), 50000u);
    // A limit below the count is an expiry due: the next tick takes it.
    Write(kLimit0Register, 20000);
    EXPECT_EQ(Aux(kCount0Register), 50000u);
    clock_.Tick();
    Boundary();
    // The expiry takes the limit off the count and keeps the rest: 50000 - 20000 = 30000.
    EXPECT_EQ(Aux(kCount0Register), 30000u);
}

TEST_F(HostTimerTest, ACountWrittenAtItsLimitExpiresAtOnce) {
    Write(kLimit0Register, 7);
    Write(kControl0Register, kControlInterruptEnable);
    // No tick and no boundary follows: the write itself has to find the count at its limit and
    // carry out the whole expiry.
    Write(kCount0Register, 7);
    EXPECT_TRUE(Pending(3));
    EXPECT_EQ(Aux(kControl0Register), kControlInterruptEnable | kControlPending);
    EXPECT_EQ(Aux(kCount0Register), 0u);
}

TEST_F(HostTimerTest, TheRunLoopsAreNotCutForHostTime) {
    // An arbitrary mark; the query must return 0 without overwriting it.
    S().timer_expiry = 1234;
    EXPECT_EQ(timer_->GetTimeToExpiry(), 0u);
    EXPECT_EQ(S().timer_expiry, 1234u);
}

TEST_F(HostTimerTest, AWatchdogModeResetWaitsForTheCoresBoundary) {
    // A non-zero register shows when the reset happens: it survives the tick and is cleared at the
    // boundary.
    S().R[5] = 0x1234;
    Write(kLimit0Register, 50000);
    Write(kControl0Register, kControlWatchdogReset);
    clock_.Tick();
    EXPECT_EQ(S().R[5], 0x1234u);
    Boundary();
    EXPECT_EQ(S().R[5], 0u);
    EXPECT_EQ(Aux(kControl0Register), 0u);
}

// The real host clock drives the timer thread while the core runs: the thread raises the line
// and posts its expiries, the core enters the interrupt. The thread-sanitizer build runs this.
TEST(HostTimerThreads, TheHostClockInterruptsARunningCore) {
    TestCore core;
    core.Start(FamilyNamed("Wren10"), [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
        isa.enable_timer_0 = true;
        isa.host_timer = true;
    });
    TimerInterface* timer = core.core_->units().timer;
    ASSERT_TRUE(timer->IsTimerKind(kHostClock));
    using namespace test;
    const uint32_t vector = core.S().auxs[aux::INT_VECTOR_BASE] + 8 * 3;
    // Both the handler and the main program are a branch to itself, so the final pc tells whether
    // the interrupt was entered.
    core.Program({B(0)}, vector);
    core.Program({B(0)});
    core.core_->AuxRegWrite(kLimit0Register, 50000, 0);
    core.core_->AuxRegWrite(kControl0Register, kControlInterruptEnable, 0);
    core.S().E1 = 1;
    core.core_->SimulationContinued();
    // The sleep has to be long enough for at least one expiry, or the core is still in its main
    // loop when stopped.
    EXPECT_TRUE(core.RunStoppedFromOutside(
        false, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }));
    core.core_->SimulationStopped();
    EXPECT_EQ(core.S().pc, vector);
    EXPECT_EQ(core.S().auxs[aux::ICAUSE1], 3u);
}

} // namespace
} // namespace kestro::sys::cpu::timer
