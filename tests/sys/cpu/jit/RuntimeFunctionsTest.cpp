// What the runtime functions of generated code do to a core: the slow-path accessors, halts,
// waits and auxiliary-register writes.
#include <gtest/gtest.h>

#include "../../SystemFixture.h"
#include "api/zorn/InstrHistory.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/jit/TranslationRuntimeApi.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing {
namespace {

class RuntimeFunctionsTest : public ::testing::Test, public SystemFixture {
protected:
    void SetUp() override {
        Build(Description(1, 1),
              [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.fast = true; });
        const uint8_t bytes[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x01, 0x80, 0x00, 0x00, 0x99, 0xAA, 0xBB, 0xCC};
        ASSERT_TRUE(system_->shared_memory()->WriteBlock(kData, sizeof(bytes), bytes));
        StartAt(0, 0x1000);
    }

    cpu::Processor* ctx() { return &Core(0); }

    static constexpr uint32_t kData = 0x4004;
};

TEST_F(RuntimeFunctionsTest, SlowPathAccessorsLoadAndStoreThroughTheCoreMemory) {
    cpu::State& s = S();
    const struct {
        const char* name;
        int (*accessor)(cpu::cpuContext);
        uint32_t address;
        uint32_t reg;
        uint32_t low;
        uint32_t high;
    } rows[] = {
        // 4-aligned, not 8-aligned: no alignment exception for 64 bits.
        {"64-bit load", cpu::cpuRead64U, kData, 4, 0x44332211, 0x88776655},
        {"32-bit load", cpu::cpuRead32U, kData + 4, 6, 0x88776655, 0},
        {"16-bit signed load", cpu::cpuRead16S, kData + 8, 6, 0xFFFF8001, 0},
        {"16-bit unsigned load", cpu::cpuRead16U, kData + 8, 6, 0x8001, 0},
        {"8-bit signed load", cpu::cpuRead8S, kData + 9, 6, 0xFFFFFF80, 0},
        {"uncached 8-bit load", cpu::cpuRead8UDI, kData + 9, 6, 0x80, 0},
    };
    for (const auto& row : rows) {
        s.m_addr = row.address;
        s.m_reg = row.reg;
        s.R[row.reg] = s.R[row.reg + 1] = 0xDEAD;
        ASSERT_EQ(row.accessor(ctx()), 1) << row.name;
        EXPECT_EQ(s.R[row.reg], row.low) << row.name;
        if (row.high != 0) {
            EXPECT_EQ(s.R[row.reg + 1], row.high) << row.name;
        }
    }
    s.m_addr = kData + 12;
    s.m_data[0] = 0x01020304;
    ASSERT_EQ(cpu::cpuWrite32U(ctx()), 1);
    s.m_reg = 9;
    ASSERT_EQ(cpu::cpuRead32U(ctx()), 1);
    EXPECT_EQ(s.R[9], 0x01020304u);
}

TEST_F(RuntimeFunctionsTest, AMisalignedLoadEntersItsExceptionAndAnswersZero) {
    cpu::State& s = S();
    s.m_addr = kData + 1;
    s.m_reg = 7;
    s.R[7] = 0x1234;
    EXPECT_EQ(cpu::cpuRead32U(ctx()), 0);
    EXPECT_EQ(s.R[7], 0x1234u);
    EXPECT_NE(s.pc, 0x1000u) << "the exception was entered";
}

TEST_F(RuntimeFunctionsTest, HaltSimulationStopsOnceAtOneInstruction) {
    EXPECT_EQ(cpu::cpuHaltSimulation(ctx(), 0x1234), 1);
    EXPECT_EQ(S().pc, 0x1234u);
    EXPECT_FALSE(Core(0).IsRunning());
    Core(0).SetRunning(true);
    EXPECT_EQ(cpu::cpuHaltSimulation(ctx(), 0x1234), 0) << "the same instruction count goes on";
    EXPECT_TRUE(Core(0).IsRunning());
    S().pct[cpu::pct::PerformanceCounters::kNativeInstructions] += 1;
    EXPECT_EQ(cpu::cpuHaltSimulation(ctx(), 0x1238), 1);
}

TEST_F(RuntimeFunctionsTest, AWaitForAReservationWithoutOneLeavesAtOnce) {
    const uint32_t debug = S().auxs[cpu::aux::DEBUG];
    EXPECT_EQ(cpu::cpuSleepOrWait(ctx(), 0, 'Z'), 1);
    EXPECT_EQ(S().auxs[cpu::aux::DEBUG], debug) << "not asleep";
}

TEST_F(RuntimeFunctionsTest, AuxiliaryWritesReportPendingActions) {
    EXPECT_EQ(cpu::cpuW_AUX(ctx(), cpu::aux::LP_START, 0x2000), 0);
    uint32_t value = 0;
    EXPECT_EQ(cpu::cpuR_AUX(ctx(), cpu::aux::LP_START, &value), 1);
    EXPECT_EQ(value, 0x2000u);
    Core(0).PostPendingActions(cpu::kPendingStop);
    EXPECT_EQ(cpu::cpuW_AUX(ctx(), cpu::aux::LP_START, 0x2004), 1);
}

TEST_F(RuntimeFunctionsTest, LoopEndsJoinTheRegistryOnce) {
    cpu::cpuW_LP_END(ctx(), 0x1100, 0x1000);
    cpu::cpuW_LP_END(ctx(), 0x1100, 0x1040);
    const auto& loops = Core(0).translation()->profile().loops().loop_ends();
    ASSERT_EQ(loops.count(0x1100), 1u);
    EXPECT_EQ(loops.at(0x1100), 0x1000u) << "an existing loop end keeps its start";
}

// A break that runs again when the core is restarted takes its own entry back out of the
// debugger's history.
TEST_F(RuntimeFunctionsTest, HistoryPopDropsTheNewestEntry) {
    zornint::Instr_history history(8);
    Core(0).SetInstructionHistory(&history);
    cpu::cpuInstrHistoryPush(ctx(), 0x1000);
    cpu::cpuInstrHistoryPush(ctx(), 0x1004);
    cpu::cpuInstrHistoryPop(ctx());
    ASSERT_EQ(history.get_count(), 1u);
    uint32_t pcs[8] = {};
    history.get_history(pcs);
    EXPECT_EQ(pcs[0], 0x1000u);
    Core(0).SetInstructionHistory(nullptr);
}

} // namespace
} // namespace kestro::sys::testing
