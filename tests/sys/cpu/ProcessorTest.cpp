/*
 * Runs a whole simulated core through reset, byte order changes, vector jumps, exceptions,
 * halting, sleeping and mode switches, and checks the resulting architectural state. TestCore
 * supplies the core, its context, configuration and memory; each test builds a core first, then
 * sets state or memory, calls one Processor operation and reads the registers, counters and log
 * output back. The parameterised tests run once per processor family, and the others pick the
 * family whose behaviour they need. Option changes made after the build go through config_ and
 * take effect with a Configure call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipt/IPTManager.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/Registers.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu {
namespace {

using test::Family;
using test::FamilyNamed;
using test::TestCore;
namespace enc = kestro::test;

class ProcessorFamilyTest : public ::testing::TestWithParam<Family>, public TestCore {};

TEST_P(ProcessorFamilyTest, BuiltFromTheDefaultArchitectureResetsToItsInitialPc) {
    Build(GetParam());
    ASSERT_NE(core_, nullptr);
    EXPECT_EQ(core_->state().auxs[aux::INT_VECTOR_BASE], 0x1000u);
    // Without memory the vector table reads as zeros; the other families start at the base.
    const uint32_t initial = GetParam().vector_table_of_addresses ? 0u : 0x1000u;
    // A value that no reset produces, so a Reset that left the PC alone would be noticed.
    core_->state().pc = 0x4444;
    EXPECT_TRUE(core_->Reset());
    EXPECT_EQ(core_->state().pc, initial);
    EXPECT_EQ(core_->state().H, 1) << "a core comes out of reset halted";
    EXPECT_EQ(core_->HasVectorTableOfAddresses(), GetParam().vector_table_of_addresses);
}

TEST_P(ProcessorFamilyTest, ReadsTheResetVectorThroughTheAttachedMemory) {
    Build(GetParam());
    memory_.PutWord(0x1000, 0x2345);
    AttachProgramMemory();
    ASSERT_TRUE(core_->Reset());
    if (GetParam().vector_table_of_addresses) {
        EXPECT_EQ(core_->state().pc, 0x2344u) << "bit 0 is dropped by the PC mask";
        // The single miss is the read of the vector at 0x1000. Families that start at the base
        // itself do not touch memory during reset.
        EXPECT_EQ(memory_.misses, 1);
    } else {
        EXPECT_EQ(core_->state().pc, 0x1000u);
        EXPECT_EQ(memory_.misses, 0);
    }

    // An unreadable reset vector enters the memory error and starts from 0.
    memory_.FailFrom(0);
    ::testing::internal::CaptureStderr();
    // The error text goes to stderr, so the capture has to be active before this call.
    const bool ok = core_->Reset();
    const std::string output = ::testing::internal::GetCapturedStderr();
    if (GetParam().vector_table_of_addresses) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(core_->state().pc, 0u);
        EXPECT_NE(output.find("Fetching Initial PC from ADDR:0x00001000"), std::string::npos) << output;
        EXPECT_EQ(core_->state().AE, 1) << "the exception was entered";
    } else {
        // With no vector to fetch, failing memory cannot make the reset fail.
        EXPECT_TRUE(ok);
    }
}

TEST_P(ProcessorFamilyTest, RegistersItselfAndItsItemsInItsContext) {
    Build(GetParam());
    EXPECT_EQ(context_->get_item(ioc::ContextItemId::kProcessor), core_);
    EXPECT_EQ(core_->get_type(), ioc::ContextItemInterface::kTypeProcessor);
    for (const char* name : {ioc::ContextItemId::kPerformanceCounters, ioc::ContextItemId::kIPTManager,
                             ioc::ContextItemId::kExecutionTime, ioc::ContextItemId::kProfileTime,
                             ioc::ContextItemId::kHostlinkTime, ioc::ContextItemId::kLogger}) {
        EXPECT_NE(context_->get_item(name), nullptr) << name;
    }
    EXPECT_STREQ(core_->logger()->prefix(), "[CPU0] ");
    // The state points at the counters' own array, so a count is visible through either path.
    EXPECT_EQ(core_->state().pct, core_->performance_counters()->counters());
    EXPECT_EQ(core_->state().ctx, core_);
}

TEST_P(ProcessorFamilyTest, DeletedDirectlyLeavesItsContextIntact) {
    Build(GetParam());
    delete core_;
    // The pointer is dangling after the delete and must not be used again. The lookup below shows
    // that the destructor took the core out of its context.
    core_ = nullptr;
    EXPECT_EQ(context_->get_item(ioc::ContextItemId::kProcessor), nullptr);
    // The context still owns and later deletes the core's other items.
    EXPECT_NE(context_->get_item(ioc::ContextItemId::kIPTManager), nullptr);
}

// A program of the other byte order may be loaded into a core built for one: the core then
// fetches, decodes, loads and shows the new order, and runs nothing it decoded under the old.
TEST_P(ProcessorFamilyTest, TakesANewByteOrderAndDropsWhatItDecodedUnderTheOldOne) {
    Start(GetParam());
    constexpr uint32_t kData = 0x8000;
    // The bytes are given in memory order, so the same four can be loaded under both byte orders.
    Fill(kData, {0x12, 0x34, 0x56, 0x78});
    S().R[2] = kData;
    const bool second_generation = core_->isa_options().traits().second_generation;

    for (const bool big_endian : {true, false}) {
        SCOPED_TRACE(big_endian ? "to big-endian" : "back to little-endian");
        // mov r1, 1 decoded in the old order, then mov r1, 2 written in the new order behind
        // the core's back: only a fresh decode sees it.
        Exec(enc::Rs12(enc::op::kMov, 1, 1));
        ASSERT_EQ(S().R[1], 1u);
        const uint32_t word = enc::Rs12(enc::op::kMov, 1, 2);
        std::vector<uint8_t> bytes;
        // An instruction is stored as two 16-bit parcels, upper half first in either order, and
        // only the bytes within a parcel swap. A word 0xAABBCCDD becomes AA BB CC DD in big-endian
        // and BB AA DD CC in little-endian memory.
        for (const uint32_t parcel : {word >> 16, word & 0xFFFFu}) {
            bytes.push_back(static_cast<uint8_t>(big_endian ? parcel >> 8 : parcel));
            bytes.push_back(static_cast<uint8_t>(big_endian ? parcel : parcel >> 8));
        }
        ASSERT_TRUE(shared_->WriteBlock(kCode, static_cast<uint32_t>(bytes.size()), bytes.data()));

        // The option has to be set first, as ConfigureByteOrder takes no argument.
        config_->sim_options->big_endian = big_endian;
        core_->ConfigureByteOrder();
        SetPc(kCode);
        Step();
        EXPECT_EQ(S().R[1], 2u);

        EXPECT_EQ(core_->big_endian(), big_endian);
        // Only second-generation cores show the byte order in ISA_CONFIG; on the others the bit
        // has to stay clear even in big-endian mode.
        EXPECT_EQ((S().auxs[aux::ISA_CONFIG] & aux::kIsaConfigBigEndian) != 0,
                  big_endian && second_generation);
        // The two accumulator registers trade places with the byte order, so code that caches the
        // number must ask again after a switch.
        EXPECT_EQ(core_->registers().AccumulatorRegister(true), big_endian ? 59u : 58u);
        // The same data bytes load in the new order.
        Exec(enc::Ld({enc::mem::kWord}, 3, 2, 0));
        EXPECT_EQ(S().R[3], big_endian ? 0x12345678u : 0x78563412u);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ProcessorFamilyTest, ::testing::ValuesIn(test::kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             // The family name becomes part of the test name, so it may contain
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

class ProcessorTest : public ::testing::Test, public TestCore {
protected:
    void BuildHeron(const Tweak& tweak = nullptr) { Build(FamilyNamed("Heron10"), tweak); }
};

TEST_F(ProcessorTest, ANameOfThreeHundredCharactersKeepsItsFirst255) {
    BuildHeron();
    arch::ModuleArch* module = config_->system->modules.begin()->second;
    const std::string name(300, 'n');
    // A second context with number 1, so that this core stays apart from the one BuildHeron made,
    // which only provides the configuration.
    ioc::Context context(nullptr, ioc::Context::kProcessor, 1, ioc::Context::kNProcessor);
    auto* core = new Processor(nullptr, *config_, *config_->system, *module, *module->cores.begin()->second,
                               &context, 1, name.c_str());
    EXPECT_EQ(std::string(core->get_name()), name.substr(0, 255));
}

TEST_F(ProcessorTest, TheTraceFlagSelectsTheDebugEngine) {
    Build(FamilyNamed("Plover"),
          [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.trace_flags = 1; });
    EXPECT_TRUE(core_->trace_flag());
    exu::ExecutionEngineInterface* debug = core_->current_engine();
    // Changing the option does not switch the engine by itself; the ConfigureOptions call does.
    // Setting it back must select the same engine object as before.
    config_->sim_options->trace_flags = 0;
    core_->ConfigureOptions();
    EXPECT_NE(core_->current_engine(), debug);
    config_->sim_options->trace_flags = 1;
    core_->ConfigureOptions();
    EXPECT_EQ(core_->current_engine(), debug);
}

TEST_F(ProcessorTest, VectorEntriesJumpOrHaltAtTheEntry) {
    BuildHeron();
    // Entries are four bytes wide: vector 3 is read from 0x100C and vector 5 from 0x1014.
    memory_.PutWord(0x1000 + 4 * 3, 0x8000);
    memory_.PutWord(0x1000 + 4 * 5, 0x9001);
    AttachProgramMemory();
    ASSERT_TRUE(core_->JumpToVector(3));
    EXPECT_EQ(core_->state().pc, 0x8000u);
    EXPECT_EQ(core_->state().next_pc, 0x8000u);

    // Bit 0 of the entry only halts while bit 0 of the control register (0x0F on Heron) is set.
    core_->state().H = 0;
    ASSERT_TRUE(core_->JumpToVector(5));
    // Bit 0 of 0x9001 is dropped from the target even when it does not halt.
    EXPECT_EQ(core_->state().pc, 0x9000u);
    EXPECT_EQ(core_->state().H, 0);
    core_->state().auxs[0x00F] = 1;
    ASSERT_TRUE(core_->JumpToVector(5));
    // When the entry halts, the PC stays at the entry's own address, 0x1000 + 4 * 5, and does not
    // move to the handler.
    EXPECT_EQ(core_->state().pc, 0x1014u);
    EXPECT_EQ(core_->state().H, 1);
    EXPECT_NE(core_->state().auxs[aux::DEBUG] & 0x40000000u, 0u);

    memory_.FailFrom(0x1000);
    EXPECT_FALSE(core_->JumpToVector(2));
    // The failed read leaves the address of the entry, 0x1000 + 4 * 2, in the exception record.
    EXPECT_EQ(core_->exception().efa, 0x1008u);
}

TEST_F(ProcessorTest, ExceptionEntryDropsTheReservationCountsAndHaltsWhenDisabled) {
    struct Case {
        const char* name;
        // Selects which of the two halt options is on; the other one is off.
        bool memory_only;
        exc::ExceptionVectorEnum vector;
        bool halts;
    };
    // The first two cases share the same options and differ only in the vector, which shows that
    // the memory option does not catch an instruction error.
    const Case cases[] = {
        {"instruction error enters", true, exc::ExceptionVectorEnum::InstructionError, false},
        {"memory error halts", true, exc::ExceptionVectorEnum::MemoryError, true},
        {"every exception halts", false, exc::ExceptionVectorEnum::InstructionError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildHeron([&](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
            sim.halt_on_memory_exception = c.memory_only;
            sim.halt_on_other_exception = !c.memory_only;
        });
        core_->state().H = 0;
        *core_->state().LPA = 0x1001;
        // The enable mask is shifted by one: bit n + 1 enables counter n.
        core_->performance_counters()->EnableCounters(uint64_t{1}
                                                      << (pct::PerformanceCounters::kExceptionTaken + 1));
        const uint64_t entered = core_->state().pct[pct::PerformanceCounters::kExceptionTaken];
        // The cause and address are recorded before EnterException, which acts on the record and
        // then clears it.
        core_->exception().Vector(c.vector)->Cause(exc::ExceptionCauseEnum::IllegalInstruction);
        core_->exception().efa = 0x40;
        ::testing::internal::CaptureStderr();
        core_->EnterException();
        const std::string output = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(core_->state().H, c.halts ? 1 : 0);
        EXPECT_EQ(output.find("halting") != std::string::npos, c.halts) << output;
        // Bit 0 marked the reservation as held. Entering an exception must clear it, so that a
        // later conditional store cannot succeed on it.
        EXPECT_EQ(*core_->state().LPA & 1, 0u);
        EXPECT_EQ(core_->state().AE, 1) << "the handler ran also when halting";
        EXPECT_EQ(core_->state().pct[pct::PerformanceCounters::kExceptionTaken], entered + 1);
        EXPECT_EQ(core_->exception().vector_number, 0u) << "the record is cleared";
    }
}

TEST_F(ProcessorTest, FlagAndBreakFollowTheOperatingMode) {
    BuildHeron();
    State& s = core_->state();
    s.H = 0;
    core_->SetRunning(true);

    // User mode: only Z, N, C and V change, and the halt bit is ignored.
    s.U = 1;
    // The bits 0xF00 set the four condition flags and bit 0 asks for a halt, which user mode may
    // not do.
    core_->FlagInst(0xF01, false);
    EXPECT_EQ(s.H, 0);
    EXPECT_EQ(s.Z + s.N + s.C + s.V, 4);
    // A break in user mode without DEBUG bit 28 is refused with a privilege violation.
    EXPECT_FALSE(core_->BreakInst(true, false));
    EXPECT_EQ(s.H, 0);
    // The refused break only records the violation, and nothing has entered it yet. It is cleared
    // below so that it does not carry over into the kernel mode part.
    EXPECT_EQ(core_->exception().vector_number,
              core_->exception().GetVectorNumber(exc::ExceptionVectorEnum::PrivilegeViolation));
    core_->exception().Clear();

    // Kernel mode: flag with bit 0 halts the core itself.
    s.U = 0;
    core_->FlagInst(0x1, false);
    EXPECT_EQ(s.H, 1);
    // Halting through flag also stops the run, unlike the break further down, which sets H but
    // leaves the core running.
    EXPECT_FALSE(core_->IsRunning());
    EXPECT_NE(s.auxs[aux::DEBUG] & 0x40000000u, 0u);

    core_->RestartFromHalted();
    EXPECT_EQ(s.H, 0);
    EXPECT_TRUE(core_->IsRunning());
    EXPECT_TRUE(core_->BreakInst(true, false));
    EXPECT_EQ(s.H, 1);
    EXPECT_TRUE(core_->IsRunning()) << "without exit-on-brk the simulation goes on";
    // A break sets DEBUG bit 29, whereas the halt by flag above set bit 30, so the cause of a halt
    // can be told apart.
    EXPECT_NE(s.auxs[aux::DEBUG] & 0x20000000u, 0u);
    EXPECT_NE(core_->status32().GetValue() & 1u, 0u) << "STATUS32 shows the halt";
}

TEST_F(ProcessorTest, SleepWithoutTimersEndsTheRunAndCountsTheRemainingBudget) {
    Build(FamilyNamed("Plover"));
    State& s = core_->state();
    s.H = 0;
    s.iterations = 50;
    // The counter may not start at zero, so the check uses the difference.
    const uint64_t before = s.pct[6];
    EXPECT_FALSE(core_->SleepOrWaitInst(0, isa::zorn::OpCode::sleep));
    // Nothing can wake the core, so sleeping uses up the budget: the 50 iterations are added to
    // the counter and one is left in the state.
    EXPECT_EQ(s.iterations, 1);
    EXPECT_EQ(s.pct[6], before + 50);
    EXPECT_NE(s.auxs[aux::DEBUG] & (1u << 23), 0u) << "ZZ while asleep";
    // wlfc completes as soon as the reservation is gone.
    EXPECT_TRUE(core_->SleepOrWaitInst(0, isa::zorn::OpCode::wlfc));
    // Completing the wait also clears the sleep bit that the previous instruction left set.
    EXPECT_EQ(s.auxs[aux::DEBUG] & (1u << 23), 0u);
}

TEST_F(ProcessorTest, ModeChangesSwitchTheDecodeBankAndKeepTheDirectMapPageCache) {
    BuildHeron([](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.stack_checking = true; });
    State& s = core_->state();
    // Different values for the two limits make it visible that the switch exchanges them: user
    // mode must see the 2 from sstack_top.
    s.stack_top = 1;
    s.sstack_top = 2;
    // A null host block is enough, because the check below only asks whether the entry's tag is
    // valid.
    core_->page_cache().ReplaceEntry<kPageCacheRead>(0x100, 0x100, 0, nullptr);
    core_->SetOperatingMode(0, kUserMode);
    EXPECT_EQ(s.U, 1);
    EXPECT_EQ(s.stack_top, 2u);
    EXPECT_TRUE(PageCache::IsValid(core_->page_cache().EntryOf<kPageCacheRead>(0x100)));
}

} // namespace
} // namespace kestro::sys::cpu
