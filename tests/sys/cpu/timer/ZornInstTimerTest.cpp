/*
 * Tests the timers that advance with the number of executed instructions. Most tests execute
 * nothing: they raise the interpreted-instruction counter in the core's State, and the timer picks
 * up the difference at the next Synchronise or register access. A typical test therefore writes
 * limit and control, calls Execute, synchronises and then reads the registers and the interrupt
 * line. The last test runs a real program to check the exact instruction at which the interrupt is
 * entered.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/irq/InterruptPrioritised.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/timer/ZornTimers.h"

namespace kestro::sys::cpu::timer {
namespace {

using test::Family;
using test::FamilyNamed;
using test::TestCore;

// These two values tell the core who makes a register access. The difference matters for the
// watchdog, whose registers take a program's write only after a guard value.
constexpr uint8_t kDebugger = 0;
constexpr uint8_t kProgram = 1;

// A core whose timers count the instructions the test says it executed.
class InstTimerTest : public ::testing::Test, public TestCore {
protected:
    // Stands in for SetUp because the tests need different families, and is called again inside
    // loops to give each row a newly started core. A failed ASSERT in here leaves just this
    // helper, not the calling test.
    void StartWith(const Family& family, bool watchdog = false) {
        Start(family, [&](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.enable_timer_0 = true;
            isa.enable_timer_1 = true;
            isa.watchdog = watchdog;
            // Sixteen bits make the watchdog's full count 0xFFFF.
            isa.watchdog_size = 16;
        });
        timer_ = core_->units().timer;
        ASSERT_TRUE(timer_->IsTimerKind(kInstructionCount));
        ASSERT_TRUE(timer_->Init());
        ASSERT_TRUE(timer_->Start());
    }
    // `n` more instructions executed since the last look.
    void Execute(uint64_t n) { S().pct[pct::PerformanceCounters::kInterpretedInstructions] += n; }
    void Write(uint32_t aux, uint32_t value, uint8_t kind = kDebugger) {
        core_->AuxRegWrite(aux, value, kind);
    }
    uint32_t Aux(uint32_t aux) { return S().auxs[aux]; }
    // Line `line` of the two-level interrupt units is pending.
    bool Pending(uint32_t line) { return (Aux(aux::AUX_IRQ_PENDING) >> line & 1) != 0; }

    TimerInterface* timer_ = nullptr;
};

TEST_F(InstTimerTest, TimerZeroExpiresAtItsLimitAndCountsOnFromTheOvershoot) {
    StartWith(FamilyNamed("Wren10"));
    Write(kLimit0Register, 10);
    Write(kControl0Register, kControlInterruptEnable);
    EXPECT_EQ(timer_->GetTimeToExpiry(), 10u);
    Execute(10);
    timer_->Synchronise();
    EXPECT_EQ(Aux(kCount0Register), 0u);
    // 9 is the interrupt enable bit, 1, plus the pending bit, 8.
    EXPECT_EQ(Aux(kControl0Register), 9u);
    EXPECT_TRUE(Pending(3));
    // The pending bit is still set, yet the timer goes on counting from 0.
    Execute(3);
    timer_->Synchronise();
    EXPECT_EQ(timer_->GetValue(TimerInterface::kCount0), 3u);
}

TEST_F(InstTimerTest, ControlDecidesWhatAnExpiryDoes) {
    struct Case {
        uint32_t control;
        uint32_t control_after;
        bool line;
        bool reset;
    } cases[] = {
        {0, 0, false, false},
        {kControlInterruptEnable, 9, true, false},
        // The reset puts the registers back to their reset values.
        {kControlWatchdogReset, 0, false, true},
    };
    for (const Case& c : cases) {
        StartWith(FamilyNamed("Plover"));
        S().R[5] = 0x1234;
        Write(kLimit0Register, 100);
        Write(kControl0Register, c.control);
        Execute(150);
        timer_->Synchronise();
        EXPECT_EQ(Aux(kControl0Register), c.control_after) << c.control;
        EXPECT_EQ(Pending(3), c.line) << c.control;
        // The marker in the register must survive exactly when the row expects no reset.
        EXPECT_EQ(S().R[5] == 0x1234, !c.reset) << c.control;
        EXPECT_EQ(Aux(kCount0Register), 50u) << c.control;
    }
}

TEST_F(InstTimerTest, ClearingThePendingBitRescindsTheLine) {
    StartWith(FamilyNamed("Wren10"));
    Write(kLimit0Register, 5);
    Write(kControl0Register, kControlInterruptEnable);
    Execute(5);
    timer_->Synchronise();
    ASSERT_TRUE(Pending(3));
    // Writing the pending bit back as 1 leaves the line up; the write after it, with the bit at 0,
    // is what takes the line down.
    Write(kControl0Register, kControlInterruptEnable | kControlPending);
    EXPECT_TRUE(Pending(3));
    Write(kControl0Register, kControlInterruptEnable);
    EXPECT_FALSE(Pending(3));
}

TEST_F(InstTimerTest, TakingTheInterruptClearsThePendingBitOnFinchOnly) {
    struct Case {
        const char* family;
        uint32_t line;
        // The line drops in both families, but on Plover the control stays at 9, while on Finch
        // the acknowledge also removes the pending bit: 9 - 8 = 1.
        uint32_t control_after;
    } cases[] = {{"Plover", 4, 9}, {"Finch", 7, 1}};
    for (const Case& c : cases) {
        StartWith(FamilyNamed(c.family));
        Write(kLimit1Register, 5);
        Write(kControl1Register, kControlInterruptEnable);
        Execute(5);
        timer_->Synchronise();
        ASSERT_TRUE(Pending(c.line)) << c.family;
        EXPECT_TRUE(timer_->DoAction(TimerAction{TimerAction::kAcknowledgeTimer1, 0, true}));
        EXPECT_FALSE(Pending(c.line)) << c.family;
        EXPECT_EQ(Aux(kControl1Register), c.control_after) << c.family;
    }
}

TEST_F(InstTimerTest, TheWatchdogRunsDownFromItsMaskAndRestartsThere) {
    StartWith(FamilyNamed("Heron10"), true);
    EXPECT_EQ(Aux(kWdtCountRegister), 0xFFFFu);
    // Mode 1 raises line 18; the debugger's write needs no permission.
    Write(kWdtCtrlRegister, 1u << 1);
    EXPECT_EQ(Aux(kWdtCtrlRegister), 2u);
    EXPECT_EQ(timer_->GetTimeToExpiry(), 0xFFFFu);
    Execute(0xFFFF);
    timer_->Synchronise();
    // The expiry adds bit 3 to the mode: 2 + 8 = 0xA. The count is back at its start value at the
    // same moment.
    EXPECT_EQ(Aux(kWdtCtrlRegister), 0xAu);
    EXPECT_EQ(Aux(kWdtCountRegister), 0xFFFFu);
    // This family has the prioritised interrupt unit, so the line is asked of the unit itself and
    // not of the register the Pending helper reads. The cast gives null if the core has another
    // unit.
    auto* unit = dynamic_cast<irq::InterruptPrioritised*>(core_->units().interrupts);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(unit->is_interrupt_pending(18));
}

TEST_F(InstTimerTest, TheWatchdogControlTakesOneProgramWriteAfterItsGuard) {
    StartWith(FamilyNamed("Heron10"), true);
    Write(kWdtCtrlRegister, 4, kProgram);
    EXPECT_EQ(Aux(kWdtCtrlRegister), 0u);
    // The guard admits a single write. The 4 uses it up, so the 6 that follows is ignored and the
    // control stays at 4.
    Write(kWdtPasswdRegister, kWatchdogControlGuard, kProgram);
    Write(kWdtCtrlRegister, 4, kProgram);
    EXPECT_EQ(Aux(kWdtCtrlRegister), 4u);
    Write(kWdtCtrlRegister, 6, kProgram);
    EXPECT_EQ(Aux(kWdtCtrlRegister), 4u);
    // The period has its own guard; the reload guard copies it into the count.
    Write(kWdtPeriodRegister, 0x300, kProgram);
    EXPECT_EQ(Aux(kWdtPeriodRegister), 0u);
    Write(kWdtPasswdRegister, kWatchdogPeriodGuard, kProgram);
    Write(kWdtPeriodRegister, 0x300, kProgram);
    EXPECT_EQ(Aux(kWdtPeriodRegister), 0x300u);
    // Puts executed instructions between the period write and the reload, so a result of exactly
    // 0x300 shows that the reload replaces the count with the period.
    Execute(0x100);
    Write(kWdtPasswdRegister, kWatchdogReloadGuard, kProgram);
    EXPECT_EQ(Aux(kWdtCountRegister), 0x300u);
}

TEST_F(InstTimerTest, DistanceAndUnhandledActions) {
    StartWith(FamilyNamed("Plover"));
    Write(kLimit0Register, 0);
    // COUNT0 equals LIMIT0 and timer 1 raises nothing: no expiry ahead.
    EXPECT_EQ(timer_->GetTimeToExpiry(), 0xFFFFFFFFu);
    Write(kLimit1Register, 40);
    EXPECT_EQ(timer_->GetTimeToExpiry(), 0xFFFFFFFFu);
    Write(kControl1Register, kControlInterruptEnable);
    EXPECT_EQ(timer_->GetTimeToExpiry(), 40u);
    for (uint32_t type : {0u, 3u, 4u, 14u}) {
        // Leaves seven instructions not yet accounted for. A refused action must not synchronise,
        // so the sync time has to stay where it was.
        Execute(7);
        const uint64_t before = timer_->GetTimerSyncTime();
        EXPECT_FALSE(timer_->DoAction(TimerAction{type, 0, true})) << type;
        EXPECT_EQ(timer_->GetTimerSyncTime(), before) << type;
    }
}

TEST_F(InstTimerTest, AWrittenCountStartsFromTheWrittenValue) {
    StartWith(FamilyNamed("Wren10"));
    // These 500 instructions must be settled before the write takes effect; otherwise they would
    // be added to the new value and the read below would give 520. That read also synchronises by
    // itself, with no explicit call.
    Execute(500);
    Write(kCount0Register, 0, kProgram);
    EXPECT_EQ(Aux(kCount0Register), 0u);
    Execute(20);
    uint32_t value = 0;
    ASSERT_TRUE(core_->AuxRegRead(kCount0Register, &value, kProgram));
    EXPECT_EQ(value, 20u);
}

// A running program: the interrupt is entered right after the instruction that reaches the
// limit, however the budget is cut.
TEST_F(InstTimerTest, TheInterruptIsTakenAtTheInstructionWhereTheLimitFalls) {
    // Both budgets exceed the limit of 25, so the interrupt has to cut the run short by itself;
    // the rest of the budget is spent in the handler.
    for (uint32_t budget : {30u, 1000u}) {
        StartWith(FamilyNamed("Wren10"));
        using namespace test;
        // add r1, r1, 1 over and over
        const uint32_t add = test::Word({{Field::Major, op::kAdd.major},
                                         {Field::SubOp, op::kAdd.sub_op},
                                         {Field::Mode, 1},
                                         {Field::A, 1},
                                         {Field::B, 1},
                                         {Field::C, 1}});
        // Lays out 64 four-byte instructions, more than the 25 that run before the interrupt.
        for (uint32_t i = 0; i < 64; ++i) {
            Program({add}, kCode + 4 * i);
        }
        // The handler holds the core where it lands.
        const uint32_t vector = Aux(aux::INT_VECTOR_BASE) + 8 * 3;
        Program({B(0)}, vector);
        Write(kLimit0Register, 25);
        Write(kControl0Register, kControlInterruptEnable);
        S().E1 = 1;
        ASSERT_TRUE(timer_->Start());
        core_->RunInInterpreter(budget);
        // Each instruction adds 1 to this register, so it holds the number completed.
        EXPECT_EQ(S().R[1], 25u) << budget;
        // The return address is that of the first instruction not executed, 25 * 4 = 100 bytes
        // past the start.
        EXPECT_EQ(S().R[29], kCode + 4 * 25) << budget;
        EXPECT_EQ(S().pc, vector) << budget;
    }
}

} // namespace
} // namespace kestro::sys::cpu::timer
