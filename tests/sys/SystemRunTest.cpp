#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "SystemFixture.h"
#include "arch/conf/DefaultArchitecture.h"
#include "support/Encoder.h"
#include "sys/cpu/jit/TranslationPort.h"

namespace kestro::sys::testing::system_run_test {
namespace {

namespace enc = kestro::test;

constexpr uint32_t kCode = 0x4000;
constexpr uint32_t kOtherCode = 0x6000;

using enc::Halt;
using enc::Inc;

class SystemRunTest : public ::testing::Test, public SystemFixture {};

// With a per-call budget one pass of that many instructions is made and the run flag is left
// clear.
TEST_F(SystemRunTest, SimulateWithABudgetMakesOnePass) {
    Build(arch::conf::kDefaultArchitectureText,
          [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.sim_period = 100; });
    Program(kCode, {Inc(0), enc::B(-4)});
    StartAt(0, kCode);
    S().R[0] = 0;
    EXPECT_TRUE(system_->Simulate(0));
    EXPECT_FALSE(system_->running());
    EXPECT_EQ(S().R[0], 50u);
    EXPECT_EQ(S().H, 0);
    EXPECT_TRUE(system_->Simulate(0));
    EXPECT_EQ(S().R[0], 100u);
}

// A halt ends the run with false; the next Simulate restarts the core where it stopped.
TEST_F(SystemRunTest, SimulateOnAHaltingCoreReturnsFalse) {
    Build(arch::conf::kDefaultArchitectureText);
    Program(kCode, {Inc(0), Halt(), Inc(0), Halt()});
    StartAt(0, kCode);
    S().R[0] = 0;
    EXPECT_FALSE(system_->Simulate(0));
    EXPECT_FALSE(system_->running());
    EXPECT_NE(S().H, 0);
    EXPECT_EQ(S().R[0], 1u);
    EXPECT_FALSE(system_->Simulate(0));
    EXPECT_EQ(S().R[0], 2u);
}

// One instruction in the debug engine; the core is halted afterwards and keeps its engine.
TEST_F(SystemRunTest, StepRunsOneInstructionAndHalts) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        Build(arch::conf::kDefaultArchitectureText,
              [fast](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.fast = fast; });
        Program(kCode, {Inc(0), Inc(0), Inc(0)});
        StartAt(0, kCode);
        S().R[0] = 0;
        const uint32_t engine = Core(0).current_engine_kind();
        EXPECT_TRUE(system_->Step(0));
        EXPECT_EQ(S().R[0], 1u);
        EXPECT_EQ(S().pc, kCode + 4);
        EXPECT_NE(S().H, 0);
        EXPECT_EQ(Core(0).current_engine_kind(), engine);
        EXPECT_TRUE(system_->StepCosim(0));
        EXPECT_EQ(S().R[0], 2u);
        EXPECT_EQ(S().H, 0);
    }
}

// An interrupted core stops at its next instruction boundary, also in a loop that never ends
// by itself and without a budget.
TEST_F(SystemRunTest, InterruptSimulationStopsTheRunningCore) {
    Build(arch::conf::kDefaultArchitectureText);
    Program(kCode, {enc::B(0)});
    StartAt(0, kCode);
    system_->InterruptSimulation();
    EXPECT_TRUE(system_->Simulate(0));
    EXPECT_FALSE(system_->running());
    EXPECT_EQ(S().pc, kCode);
    EXPECT_EQ(S().H, 0);
}

// A program that cannot be loaded, or of no known kind, runs nothing.
TEST_F(SystemRunTest, StartSimulationRefusesAProgramItCannotLoad) {
    struct Row {
        const char* name;
        uint32_t kind;
    };
    for (const Row& row :
         {Row{"missing ELF file", arch::conf::SimOptions::kProgramElf}, Row{"unknown kind", 7}}) {
        SCOPED_TRACE(row.name);
        Build(arch::conf::kDefaultArchitectureText,
              [&row](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                  sim.program = "/nonexistent/kestro/program.elf";
                  sim.program_kind = row.kind;
              });
        Program(kCode, {Inc(0), Halt()});
        StartAt(0, kCode);
        S().R[0] = 0;
        char program[] = "program";
        char* argv[] = {program, nullptr};
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(system_->StartSimulation(1, argv));
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(S().R[0], 0u);
    }
}

TEST_F(SystemRunTest, OperationsOnAMissingCoreAreRefused) {
    Build(Description(1, 2));
    for (uint32_t index : {2u, 5u}) {
        SCOPED_TRACE(index);
        const std::string expected = "[SYSTEM] CORE with ID-" + std::to_string(index) + " not configured.";
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(system_->Simulate(index));
        EXPECT_FALSE(system_->Step(index));
        EXPECT_FALSE(system_->StepCosim(index));
        const std::string log = ::testing::internal::GetCapturedStderr();
        size_t count = 0;
        for (size_t at = log.find(expected); at != std::string::npos; at = log.find(expected, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 3u) << log;
    }
}

// Threaded runs of two cores. A core that halts alone is stopped and the run goes on until the
// other core stops too; with "exit-system-on-cpu-halt" the first halt stops both. A second run
// on the same system counts its stops afresh.
TEST_F(SystemRunTest, ThreadedMultiCoreRunsUntilEveryCoreHasStopped) {
    struct Row {
        const char* name;
        bool exit_on_halt;
    };
    for (const Row& row : {Row{"each core halts", false}, Row{"the first halt stops all", true}}) {
        SCOPED_TRACE(row.name);
        Build(Description(1, 2), [&row](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.exit_system_on_cpu_halt = row.exit_on_halt;
        });
        Program(kCode, {Halt(), Halt()});
        if (row.exit_on_halt) {
            // Never halts by itself.
            Program(kOtherCode, {enc::B(0)});
        } else {
            Program(kOtherCode, {Inc(0), enc::BrccU6(enc::brcc::kNe, 0, 40, -4), Halt(), Halt()});
        }
        StartAt(0, kCode);
        StartAt(1, kOtherCode);
        S(1).R[0] = 0;
        system_->set_running(true);
        EXPECT_TRUE(system_->SimulateMultiCore());
        EXPECT_EQ(system_->event_handler().stopped_count, 2u);
        EXPECT_NE(S(0).H, 0);
        if (row.exit_on_halt) {
            EXPECT_EQ(S(1).H, 0);
            EXPECT_EQ(S(1).pc, kOtherCode);
        } else {
            EXPECT_NE(S(1).H, 0);
            EXPECT_EQ(S(1).R[0], 40u);
        }
        EXPECT_TRUE(system_->SimulateMultiCore());
        EXPECT_EQ(system_->event_handler().stopped_count, 2u);
        EXPECT_EQ(S(0).pc, kCode + 8);
    }
}

// A load-locked drops the write-table entries of its page on every core that shares the page
// lock: native code keeps no write page of its own then. A core alone shares nothing.
TEST_F(SystemRunTest, TheWriteTablesAreSharedOnlyWithAnotherCore) {
    for (const uint32_t cores : {1u, 2u}) {
        Build(Description(1, cores),
              [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.fast = true; });
        for (uint32_t i = 0; i < cores; ++i) {
            ASSERT_NE(Core(i).translation(), nullptr);
            EXPECT_EQ(Core(i).SharesWriteTables(), cores > 1) << cores << " cores, core " << i;
            EXPECT_EQ(Core(i).translation()->SharesWriteTables(), cores > 1) << cores << " cores, core " << i;
        }
    }
}

// Threaded runs of two cores: while core 1 counts towards a bound, storing each count, another
// thread writes a halt over its count in the system's memory, as a plug-in or a debugger does.
// Core 1 must run the halt, in the interpreter and in fast mode, before its count reaches the
// bound.
TEST_F(SystemRunTest, ThreadedCoreRunsWhatAnotherThreadWritesIntoItsCode) {
    constexpr uint32_t kBound = 200000000;
    constexpr uint32_t kWrittenAt = 200000;
    constexpr uint32_t kCount = 0x8000;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast mode" : "interpreter");
        Build(Description(1, 2), [fast](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_disable_async_jit = true;
        });
        Program(kCode, {Halt(), Halt()});
        // add r20, r20, 1 ; st r20, [r10] ; brne r20, r21 back ; halt
        Program(kOtherCode, {enc::Rru6(enc::op::kAdd, 20, 20, 1), enc::St(enc::Access{}, 20, 10, 0),
                             enc::Brcc(enc::brcc::kNe, 20, 21, -8), Halt(), Halt()});
        StartAt(0, kCode);
        StartAt(1, kOtherCode);
        S(1).R[10] = kCount;
        S(1).R[20] = 0;
        S(1).R[21] = kBound;
        system_->set_running(true);
        std::thread run([this] { EXPECT_TRUE(system_->SimulateMultiCore()); });
        // The core's own stores reach memory at once, also from native code.
        uint32_t count = 0;
        while (count < kWrittenAt &&
               system_->shared_memory()->ReadBlock(kCount, 4, reinterpret_cast<uint8_t*>(&count))) {
            std::this_thread::yield();
        }
        Program(kOtherCode, {Halt()});
        run.join();
        EXPECT_NE(S(1).H, 0);
        EXPECT_EQ(S(1).pc, kOtherCode + 4);
        EXPECT_LT(S(1).R[20], kBound);
        if (fast) {
            EXPECT_GT(S(1).pct[1], 0u) << "no native code ran";
        }
    }
}

} // namespace
} // namespace kestro::sys::testing::system_run_test
