// What the runtime functions of generated code do to a core: the slow-path accessors, halts,
// waits and auxiliary-register writes.
#include <gtest/gtest.h>

#include "../../SystemFixture.h"
#include "api/zorn/InstrHistory.h"
#include "sys/cpu/LoopRegistryInterface.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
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

// What a translated lp calls, in both makers' code: the loop's record, then LP_START and LP_END.
// The registry's knowledge of a loop must not hide what the writes still owe: the registers, an
// actionpoint on the register written, the record of a loop end no lp announced.
class LoopSetupWritesTest : public ::testing::Test, public SystemFixture {
protected:
    // A fast-mode core with two actionpoints; the first watches writes of `watched` (0: none).
    void Begin(uint32_t watched) {
        Build(
            Description(1, 1), [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.fast = true; },
            [](arch::Configuration& config) { config.isa_options->num_actionpoints = 2; });
        StartAt(0, 0x1000);
        if (watched != 0) {
            constexpr uint32_t kAmv = 0x220, kAmm = 0x221, kCtrl = 0x222, kAuxWrite = 0x14;
            cpu::exc::ActionpointsInterface* aps = Core(0).units().actionpoints;
            ASSERT_NE(aps, nullptr);
            aps->AuxRegWrite(kAmv, watched);
            aps->AuxRegWrite(kAmm, 0);
            aps->AuxRegWrite(kCtrl, kAuxWrite);
            ASSERT_TRUE(aps->IsSrArmed());
        }
        cpu::StorePendingActions(&S(), 0);
    }
    // The calls of one lp; `announced` false leaves the record out, as a program's own sr
    // LP_END does. The answers of the LP_START and LP_END writes.
    std::pair<int, int> SetUpLoop(uint32_t end, uint32_t start, bool announced = true) {
        cpu::Processor* core = &Core(0);
        if (announced) {
            cpu::cpuW_LP_END(core, end, start);
        }
        const int first = cpu::cpuW_AUX(core, cpu::aux::LP_START, start);
        return {first, cpu::cpuW_AUX(core, cpu::aux::LP_END, end)};
    }
};

TEST_F(LoopSetupWritesTest, AKnownLoopStillWritesItsRegistersAndMeetsItsActionpoints) {
    constexpr uint32_t kEnd = 0x1100, kStart = 0x1000, kOtherEnd = 0x1180;
    constexpr uint32_t kUnknown = cpu::LoopRegistryInterface::kUnknownLoopStart;
    constexpr uint32_t kLpStart = cpu::aux::LP_START, kLpEnd = cpu::aux::LP_END;
    struct Row {
        const char* name;
        uint32_t watched;
        // Loops set up before the one of the row, as (end, start).
        std::vector<std::pair<uint32_t, uint32_t>> before;
        uint32_t end, start;
        bool announced;
        // 1: the write left pending actions (an actionpoint hit).
        int start_answer, end_answer;
        // The start the registry holds for the row's loop end.
        uint32_t recorded;
    };
    const Row rows[] = {
        {"a new loop", 0, {}, kEnd, kStart, true, 0, 0, kStart},
        {"the same loop again", 0, {{kEnd, kStart}}, kEnd, kStart, true, 0, 0, kStart},
        {"a changed loop end", 0, {{kEnd, kStart}}, kOtherEnd, kStart, true, 0, 0, kStart},
        {"a known loop end with another start", 0, {{kEnd, kStart}}, kEnd, 0x1040, true, 0, 0, kStart},
        {"a loop end no lp announced", 0, {{kEnd, kStart}}, kOtherEnd, kStart, false, 0, 0, kUnknown},
        {"an actionpoint on LP_END, the loop known",
         kLpEnd,
         {{kEnd, kStart}},
         kEnd,
         kStart,
         true,
         0,
         1,
         kStart},
        {"an actionpoint on LP_END, the loop new", kLpEnd, {}, kEnd, kStart, true, 0, 1, kStart},
        {"an actionpoint on LP_START, the loop known",
         kLpStart,
         {{kEnd, kStart}},
         kEnd,
         kStart,
         true,
         1,
         1,
         kStart},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Begin(r.watched);
        for (const auto& [end, start] : r.before) {
            EXPECT_EQ(SetUpLoop(end, start).second, r.watched != 0 ? 1 : 0);
        }
        cpu::StorePendingActions(&S(), 0);
        EXPECT_EQ(SetUpLoop(r.end, r.start, r.announced), std::make_pair(r.start_answer, r.end_answer));
        EXPECT_EQ(S().auxs[cpu::aux::LP_START], r.start);
        EXPECT_EQ(S().auxs[cpu::aux::LP_END], r.end);
        EXPECT_EQ(S().lp_start, r.start);
        EXPECT_EQ(S().lp_end, r.end);
        const auto& loops = Core(0).translation()->profile().loops().loop_ends();
        ASSERT_EQ(loops.count(r.end), 1u);
        EXPECT_EQ(loops.at(r.end), r.recorded);
        EXPECT_EQ(Core(0).units().actionpoints->GetPrimaryHits() != 0, r.watched != 0);
    }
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
