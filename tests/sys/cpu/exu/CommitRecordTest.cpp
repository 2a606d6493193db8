// What the commit leaves outside the core: the co-simulation update record, the instruction
// history, and the break of an instruction that instruction actionpoints matched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cosim/Delta.h"
#include "cosim/UpdateRecord.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/InstructionHistoryInterface.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/ActionpointsInterface.h"

namespace kestro::sys::cpu::commit_record_test {
namespace {

namespace enc = kestro::test;
namespace m = enc::mem;
using cosim::Delta;
using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;

// Address of the test data. It is a multiple of 8, so the double-word load is aligned, while kData
// + 2 misaligns a word access.
constexpr uint32_t kData = 0x8000;

// Gathers `n` record bytes into one integer by copying them in host order, so the expected
// constants hold on a little-endian host. `n` must not exceed 8, the size of `value`, which starts
// at 0 so that a shorter copy leaves the remaining bytes clear.
uint64_t DataOf(const uint8_t* bytes, uint32_t n) {
    uint64_t value = 0;
    memcpy(&value, bytes, n);
    return value;
}

// A core of a co-simulation, stepped in the debug engine as the co-simulation interface does.
class DeltaTest : public test::TestCore, public ::testing::Test {
protected:
    // The co-simulation switch is what the tests need for `delta()` to be non-null; the assertion
    // guards the dereference in D(). Engine 1 must be selected, because engine 0 leaves the record
    // empty. Each data byte is 0x80 plus its offset, so a loaded value shows where it came from:
    // the word at kData + 4 reads 0x87868584.
    void SetUp() override {
        Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.cosim = true;
            isa.ll64_option = true;
        });
        ASSERT_NE(core_->delta(), nullptr);
        core_->SelectExecutionEngine(1);
        Fill(kData, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87});
    }
    // Asks the core each time instead of keeping a reference, since some tests destroy the core
    // and start another one midway.
    Delta& D() { return *core_->delta(); }
    // Steps one instruction with an emptied record, which it copies out.
    void Step(uint32_t word) {
        // Without the clearing, entries of the previous step could pass for this one's. Checks
        // that expect a `mem_kind` of 0 rely on it.
        D().Clear();
        Exec(word);
        D().Clone(&record_);
    }
    // Entry 0 is the instruction's own front entry and is not counted in `uop_count`; appended
    // entries start at 1, so a count of 1 means that Entry(1) is the last one. The reference
    // points into `record_`, so the next Step changes what it shows.
    const Zv2UopEntry& Entry(uint32_t n) const { return record_.uops[n]; }
    Zv2UpdateInfo record_;
};

// With post-update the access uses the old base and the base moves afterwards: the load reads at
// 0x8000 and r2 ends as 0x8008. The record must therefore show two different addresses, one as the
// access and one as the base's new value.
TEST_F(DeltaTest, DoubleWordLoadWithWriteBackRecordsTheAccessAndBothDestinations) {
    S().R[2] = kData;
    const uint32_t word = enc::Ld({m::kDouble, m::kPostUpdate}, 4, 2, 8);
    Step(word);
    ASSERT_EQ(S().R[2], kData + 8);
    EXPECT_TRUE(D().IsPcAndStatus32Committed());
    EXPECT_EQ(record_.header.pc, kCode);
    EXPECT_EQ(record_.header.inst, word);
    EXPECT_EQ(record_.header.is_16bit, 0u);
    EXPECT_EQ(record_.header.is_loop_end, 0u);
    // Zero although Entry(0) is filled, because the count covers appended entries only.
    EXPECT_EQ(D().micro_operation_count(), 0u);
    EXPECT_EQ(record_.header.uop_count, 0u);

    const Zv2UopEntry& e = Entry(0);
    EXPECT_EQ(e.mem_kind, cosim::delta::kUopLoad);
    EXPECT_EQ(e.mem_size, 8u);
    EXPECT_EQ(e.mem_address, kData);
    EXPECT_EQ(DataOf(reinterpret_cast<const uint8_t*>(e.mem_data), 8), 0x8786858483828180ull);
    // The base through slot 0 as one word, the loaded pair through slot 1 as two.
    EXPECT_EQ(e.reg[0].reg, 2u);
    EXPECT_EQ(e.reg[0].words, 1u);
    EXPECT_EQ(e.reg[0].data[0], kData + 8);
    EXPECT_EQ(e.reg[1].reg, 4u);
    EXPECT_EQ(e.reg[1].words, 2u);
    EXPECT_EQ(DataOf(reinterpret_cast<const uint8_t*>(e.reg[1].data), 8), 0x8786858483828180ull);
}

// A half-word store keeps just the low 16 bits of r1, so 0xA1B2C3D4 is recorded as 0xC3D4. The
// second step then loads a word from kData + 2, which is not a multiple of 4.
TEST_F(DeltaTest, StoreRecordsItsValueAndAFaultRecordsNoAccess) {
    S().R[1] = 0xA1B2C3D4;
    S().R[2] = kData;
    Step(enc::St({m::kHalf}, 1, 2, 2));
    const Zv2UopEntry& e = Entry(0);
    EXPECT_EQ(e.mem_kind, cosim::delta::kUopStore);
    EXPECT_EQ(e.mem_size, 2u);
    EXPECT_EQ(e.mem_address, kData + 2);
    EXPECT_EQ(e.mem_data[0], 0xC3D4u);
    // A plain store writes no register, so both slots stay empty; a sum of 0 proves it for the two
    // at once.
    EXPECT_EQ(e.reg[0].words + e.reg[1].words, 0u);

    // A misaligned load enters its exception: no access of the instruction is recorded, only
    // the exception's entry with its cause and the committed PC and STATUS32.
    Step(enc::Ld({m::kWord}, 1, 2, 2));
    // The store before this had left a store kind in the same entry, so the 0 also shows that the
    // record was emptied between the steps.
    EXPECT_EQ(Entry(0).mem_kind, 0u);
    EXPECT_TRUE(D().IsPcAndStatus32Committed());
    EXPECT_EQ(record_.header.exc_phase, 1u);
    EXPECT_NE(record_.header.ecr, 0u);
}

// The 4-byte add at kCode ends exactly at `lp_end`, which makes it the last instruction of the
// loop. With a count of 3 the core goes back to LP_START and leaves 2 in r60. That write is not
// the add's own, so it lands in Entry(1) instead of the front entry.
TEST_F(DeltaTest, LoopEndAddsTheLpCountWrite) {
    S().auxs[0x002] = kCode; // LP_START
    S().lp_end = kCode + 4;
    S().L = 0;
    S().R[60] = 3;
    Step(enc::Rrr(enc::op::kAdd, 1, 1, 1));
    // LP_START is kCode, so this PC shows that the loop-back was taken; falling through would give
    // kCode + 4.
    ASSERT_EQ(S().pc, kCode);
    EXPECT_EQ(record_.header.is_loop_end, 1u);
    ASSERT_EQ(record_.header.uop_count, 1u);
    EXPECT_EQ(Entry(1).reg[0].reg, 60u);
    EXPECT_EQ(Entry(1).reg[0].words, 1u);
    EXPECT_EQ(Entry(1).reg[0].data[0], 2u);
}

// The auxiliary-register accesses an instruction makes itself are its front memory
// micro-operation: {kind, size 4, register number, value}.
TEST_F(DeltaTest, AuxiliaryAccessesAreTheFrontMicroOperation) {
    struct Row {
        const char* name;
        uint32_t word;
        uint32_t kind;
        // What the entry must carry: the value read for lr, the value written for sr, and for aex
        // the old register value, not the new one.
        uint32_t data;
    } rows[] = {
        {"lr reads LP_START", enc::Rrr(enc::op::kLr, 0, 2, 3), cosim::delta::kUopAuxRead, 0x2000},
        {"sr writes r1 to LP_START", enc::Rrr(enc::op::kSr, 0, 1, 3), cosim::delta::kUopAuxWrite, 0x2222},
        {"aex exchanges r1 with LP_START", enc::Rrr(enc::op::kAex, 0, 1, 3), cosim::delta::kUopAuxExchange,
         0x2000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // This row replaces the core, so the engine has to be selected again. It comes last
        // because the core is not changed back for later rows.
        if (row.kind == cosim::delta::kUopAuxExchange) {
            // The exchange is a second-generation instruction.
            Destroy();
            Start(enc::FamilyNamed("Wren11"),
                  [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.cosim = true; });
            core_->SelectExecutionEngine(1);
        }
        // Set up anew for each row, after a possible restart: sr leaves 0x2222 in LP_START, and a
        // new core knows nothing of the earlier values.
        S().R[1] = 0x2222;
        S().R[3] = aux::LP_START;
        S().auxs[aux::LP_START] = 0x2000;
        Step(row.word);
        const Zv2UopEntry& e = Entry(0);
        EXPECT_EQ(e.mem_kind, row.kind);
        EXPECT_EQ(e.mem_size, 4u);
        EXPECT_EQ(e.mem_address, aux::LP_START);
        EXPECT_EQ(e.mem_data[0], row.data);
    }
    // The exchange also carries what it read and what it wrote.
    EXPECT_EQ(S().R[1], 0x2000u);
    // Checks the core itself after the last row, the exchange: r1 and LP_START have swapped 0x2222
    // and 0x2000, although the entry's first data word holds only the old 0x2000.
    EXPECT_EQ(S().auxs[aux::LP_START], 0x2222u);
}

// Effects beside the instruction's own are appended: the loop registers of a loop set-up, the
// BTA of a taken delayed branch, and the count of a loop end that a taken branch leaves.
TEST_F(DeltaTest, LoopSetUpDelayedBranchAndLoopEndBypassAppendTheirWrites) {
    // The loop starts at the next instruction, kCode + 4. The operand 6 counts half-words from the
    // instruction, so the end is kCode + 6 * 2 = kCode + 12. The two registers are appended in
    // that order, start before end.
    Step(enc::Rs12(enc::op::kLpcc, 0, 6));
    ASSERT_EQ(record_.header.uop_count, 2u);
    EXPECT_EQ(Entry(1).mem_kind, cosim::delta::kUopAuxWrite);
    EXPECT_EQ(Entry(1).mem_address, aux::LP_START);
    EXPECT_EQ(Entry(1).mem_data[0], kCode + 4);
    EXPECT_EQ(Entry(2).mem_kind, cosim::delta::kUopAuxWrite);
    EXPECT_EQ(Entry(2).mem_address, aux::LP_END);
    EXPECT_EQ(Entry(2).mem_data[0], kCode + 12);

    // The delayed form has a delay slot to run first, so its target kCode + 0x40 is kept in BTA,
    // and that write is what gets appended.
    Step(enc::B(0x40, true));
    ASSERT_EQ(record_.header.uop_count, 1u);
    EXPECT_EQ(Entry(1).mem_kind, cosim::delta::kUopAuxWrite);
    EXPECT_EQ(Entry(1).mem_address, aux::BTA);
    EXPECT_EQ(Entry(1).mem_data[0], kCode + 0x40);

    // Drops the delay slot left pending by the delayed branch, so that the next branch runs as an
    // ordinary instruction.
    S().D = 0;
    // LP_START differs from the branch target on purpose: the PC then tells whether the loop-back
    // or the branch won. The branch is 4 bytes long and ends at `lp_end`, so the count still drops
    // from 3 to 2 even though the loop is left.
    S().auxs[aux::LP_START] = kCode + 0x100;
    S().lp_end = kCode + 4;
    S().L = 0;
    S().R[60] = 3;
    Step(enc::B(0x40));
    ASSERT_EQ(S().pc, kCode + 0x40) << "the branch wins over the loop-back";
    ASSERT_EQ(record_.header.uop_count, 1u);
    EXPECT_EQ(Entry(1).reg[0].reg, 60u);
    EXPECT_EQ(Entry(1).reg[0].words, 1u);
    EXPECT_EQ(Entry(1).reg[0].data[0], 2u);
}

// enter and leave record each word they move, in order, then the stack pointer they leave;
// leave's loads also carry the register each filled.
TEST_F(DeltaTest, EnterAndLeaveRecordEveryTransferAndTheStackPointer) {
    // enter_s and leave_s come with the code-density option.
    Destroy();
    Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
        sim.cosim = true;
        isa.code_density_option = 1;
    });
    core_->SelectExecutionEngine(1);
    // Two words are pushed, r31 and r13, so the stack pointer drops by 8 from kData + 0x40 to
    // kData + 0x38. r31 goes to the lower address and r13 above it.
    S().R[28] = kData + 0x40;
    S().R[13] = 0x1313;
    S().R[31] = 0xB1B1;
    const uint32_t enter = enc::EnterLeave16(true, 1, true);
    Step(enter);
    EXPECT_EQ(record_.header.pc, kCode);
    EXPECT_EQ(record_.header.inst, enter);
    // Two stores and one stack pointer write, all of them appended; the moves do not use the front
    // entry.
    ASSERT_EQ(record_.header.uop_count, 3u);
    const struct {
        uint32_t address;
        uint32_t data;
    } stored[] = {{kData + 0x38, 0xB1B1}, {kData + 0x3C, 0x1313}};
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Entry(1 + i).mem_kind, cosim::delta::kUopStore);
        EXPECT_EQ(Entry(1 + i).mem_size, 4u);
        EXPECT_EQ(Entry(1 + i).mem_address, stored[i].address);
        EXPECT_EQ(Entry(1 + i).mem_data[0], stored[i].data);
    }
    EXPECT_EQ(Entry(3).reg[0].reg, 28u);
    EXPECT_EQ(Entry(3).reg[0].data[0], kData + 0x38);

    // Zeroed so that the values recorded next can only have come from the stack.
    S().R[13] = 0;
    S().R[31] = 0;
    Step(enc::EnterLeave16(false, 1, true));
    ASSERT_EQ(record_.header.uop_count, 3u);
    EXPECT_EQ(Entry(1).mem_kind, cosim::delta::kUopLoad);
    // Loaded registers use slot 1, as with an ordinary load, while the stack pointer is reported
    // through slot 0 of its own entry.
    EXPECT_EQ(Entry(1).reg[1].reg, 31u);
    EXPECT_EQ(Entry(1).reg[1].data[0], 0xB1B1u);
    EXPECT_EQ(Entry(2).mem_address, kData + 0x3C);
    EXPECT_EQ(Entry(2).reg[1].reg, 13u);
    EXPECT_EQ(Entry(2).reg[1].data[0], 0x1313u);
    EXPECT_EQ(Entry(3).reg[0].reg, 28u);
    EXPECT_EQ(Entry(3).reg[0].data[0], kData + 0x40);
}

// A break halts the core without completing: its record is the break itself, the halted
// STATUS32 and the write of DEBUG with its break-halt bit.
TEST_F(DeltaTest, ABreakRecordsTheHaltAndTheDebugWrite) {
    // Starts from 0 so that the bits seen afterwards come from the break.
    S().auxs[aux::DEBUG] = 0;
    const uint32_t word = enc::Zop(enc::zop::kBrk, 1, 0);
    Step(word);
    ASSERT_NE(S().H, 0) << "halted at the break";
    EXPECT_EQ(record_.header.pc, kCode);
    EXPECT_EQ(record_.header.inst, word);
    EXPECT_NE(record_.header.status32 & 1u, 0u) << "STATUS32 shows the halt";
    ASSERT_EQ(record_.header.uop_count, 1u);
    EXPECT_EQ(Entry(1).mem_kind, cosim::delta::kUopAuxWrite);
    EXPECT_EQ(Entry(1).mem_size, 4u);
    EXPECT_EQ(Entry(1).mem_address, aux::DEBUG);
    // The record must match what the core holds after the halt, so the bit test below speaks for
    // both.
    EXPECT_EQ(Entry(1).mem_data[0], S().auxs[aux::DEBUG]);
    EXPECT_NE(Entry(1).mem_data[0] & 0x20000000u, 0u);
}

// SetUp selected engine 1, so this test switches back. The loaded value is asserted first: it
// proves that the load ran, and that the empty record is due to the engine and not to an
// instruction that failed.
TEST_F(DeltaTest, TheFastEngineRecordsNothing) {
    core_->SelectExecutionEngine(0);
    S().R[2] = kData;
    Step(enc::Ld({m::kWord}, 1, 2, 4));
    ASSERT_EQ(S().R[1], 0x87868584u);
    EXPECT_FALSE(D().IsPcAndStatus32Committed());
    EXPECT_EQ(Entry(0).mem_kind, 0u);
}

// Keeps the pushed PCs in order, the latest at the back. Pop takes back the latest one and
// tolerates an empty list, where `pop_back` would be undefined.
class RecordedHistory final : public InstructionHistoryInterface {
public:
    void Push(uint32_t pc) override { pcs.push_back(pc); }
    void Pop() override {
        if (!pcs.empty()) {
            pcs.pop_back();
        }
    }
    std::vector<uint32_t> pcs;
};

class HistoryTest : public test::TestCore, public ::testing::TestWithParam<uint32_t> {
protected:
    // The core holds a pointer to `history_`. Destroying it here, before the fixture's members go,
    // keeps that pointer from outliving its target.
    void TearDown() override { Destroy(); }
    RecordedHistory history_;
};

// Both engines push the PC of every committed instruction while the switch is on, and none of
// an instruction that faulted.
TEST_P(HistoryTest, CommittedInstructionsArePushed) {
    // The run with the switch off has the recorder attached as well, which shows that attaching it
    // is not enough to get pushes.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        Start([on](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.instr_history = on; });
        core_->SelectExecutionEngine(GetParam());
        core_->SetInstructionHistory(&history_);
        history_.pcs.clear();
        S().R[2] = kData;
        Exec(enc::Ld({m::kWord}, 1, 2, 4));
        Exec(enc::Ld({m::kWord}, 1, 2, 2)); // misaligned
        // Both loads run at kCode, so it is the number of entries, not their value, that tells
        // them apart: one entry means that the misaligned load left none. A push taken back by Pop
        // would pass too.
        EXPECT_EQ(history_.pcs, on ? std::vector<uint32_t>{kCode} : std::vector<uint32_t>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, HistoryTest, ::testing::Values(0u, 1u));

// Instruction actionpoints that match every instruction at kCode.
class MatchingActionpoints final : public exc::ActionpointsInterface {
public:
    // The action is read from the field at match time, so a test may change it after the core has
    // been built.
    bool MatchInstruction(uint32_t pc, uint32_t, uint32_t* hits, uint32_t* out) override {
        if (pc != test::TestCore::kCode) {
            return false;
        }
        *hits = kHits;
        *out = action;
        return true;
    }
    // Only logs the call, so that the tests can check how often it came and with what hits, PC and
    // instruction word.
    void TakeBreakpoint(uint32_t hits, uint32_t pc, uint32_t value) override {
        taken.push_back({hits, pc, value});
    }
    uint32_t GetActionPointStatusRegisterField(bool) const override { return kHits; }
    // With the hit mask 0x2 this gives 0x42, the parameter the tests look for in the low bits of
    // ECR.
    uint32_t GetExceptionParameterValueForHit(uint32_t hits) const override { return 0x40 | hits; }
    bool AnyTriggeredPrimaryHasHaltAction() const override { return primary_halts; }
    uint32_t GetTriggeredCount() const override { return triggered; }

    // From here on the overrides are inert: loads, stores and auxiliary accesses never match and
    // no watchpoint is pending, so only instruction matches can cause a break.
    void configure(Processor*, uint32_t, bool) override {}
    bool MatchLoadAddr(InstOperationKind, uint32_t, bool*) override { return false; }
    bool MatchLoadData(InstOperationKind, uint64_t, uint32_t) override { return false; }
    bool MatchStore(InstOperationKind, uint32_t, bool*, uint64_t, uint32_t) override { return false; }
    bool MatchLrAddress(uint32_t) override { return false; }
    bool MatchLrData(uint32_t, bool) override { return false; }
    bool MatchSr(uint32_t, uint32_t) override { return false; }
    void ClearAccessTriggered() override {}
    void BeginInstruction(uint32_t) override {}
    bool SetExtParam(int, uint32_t, uint32_t) override { return false; }
    bool AuxRegRead(uint32_t, uint32_t*) override { return false; }
    bool AuxRegWrite(uint32_t, uint32_t) override { return false; }
    uint32_t GetPendingWatchpointAction() const override { return kNoAction; }
    uint32_t GetPrimaryHits() const override { return 0; }
    uint32_t GetWatchpointPc() const override { return 0; }
    void CopyMatchingValues() override {}
    uint32_t GetCurrentMatchValuesSnapshot(cosim::delta::RawMemoryBuffer*) const override { return 0; }
    void SetMatchValuesFromSnapshot(uint32_t, const cosim::delta::RawMemoryBuffer*) override {}
    void RestorePendingWatchpoint(uint32_t, uint32_t, uint32_t) override {}

    // Bit 1, the second of the two actionpoints that Begin configures.
    static constexpr uint32_t kHits = 0x2;
    // These three fields steer the outcome. They live in the fixture and survive a restart of the
    // core within a test, so a test that changes them per row must set each one again.
    uint32_t action = exc::kActionpointException;
    uint32_t triggered = 1;
    bool primary_halts = false;
    struct Taken {
        uint32_t hits, pc, value;
    };
    std::vector<Taken> taken;
};

class ActionpointBreakTest : public test::TestCore, public ::testing::Test {
protected:
    // The core points to `actionpoints_`, so it has to go before the fixture's members do.
    void TearDown() override { Destroy(); }
    // A core with instruction actionpoints, its fetch unit rebuilt over `actionpoints_`.
    void Begin(const test::Family& family) {
        Start(family, [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.num_actionpoints = 2; });
        // The pointer must be replaced before AttachFetchMemory, which rebuilds the fetch unit
        // over the units as they are then. The memories and the selector passed in are the core's
        // own, so nothing else changes.
        core_->units().actionpoints = &actionpoints_;
        Processor::Units& u = core_->units();
        core_->AttachFetchMemory(u.fetch_memory[0], u.fetch_memory[1], u.memory_selector);
    }
    MatchingActionpoints actionpoints_;
};

const uint32_t kAdd = enc::Rrr(enc::op::kAdd, 1, 2, 3);

// Runs the same add on four families, which differ in how the hit is reported: Wren10 leaves EFA
// at 0, while Wren11 and Heron10 store the PC of the matched instruction there.
TEST_F(ActionpointBreakTest, AnExceptionActionRaisesActionPointHitBeforeTheInstruction) {
    struct Row {
        test::Family family;
        ExceptionVectorEnum vector;
        ExceptionCauseEnum cause;
        uint32_t param;
        bool efa_is_pc;
    };
    const Row rows[] = {
        {test::FamilyNamed("Finch"), ExceptionVectorEnum::InstructionError,
         ExceptionCauseEnum::IllegalInstruction, 0, false},
        {test::FamilyNamed("Wren10"), ExceptionVectorEnum::PrivilegeViolation,
         ExceptionCauseEnum::ActionPointHit, 0x42, false},
        {test::FamilyNamed("Wren11"), ExceptionVectorEnum::PrivilegeViolation,
         ExceptionCauseEnum::ActionPointHit, 0x42, true},
        {test::FamilyNamed("Heron10"), ExceptionVectorEnum::PrivilegeViolation,
         ExceptionCauseEnum::ActionPointHit, 0x42, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.family.name);
        // The log outlives each core, so without this the count of 1 below would fail from the
        // second row on.
        actionpoints_.taken.clear();
        Begin(row.family);
        // The add would leave 5 + 6 = 11, which is 0x0B, so an r1 still at 0x11 proves that it did
        // not run.
        S().R[1] = 0x11;
        S().R[2] = 5;
        S().R[3] = 6;
        Exec(kAdd);
        EXPECT_EQ(S().R[1], 0x11u); // the add did not run
        EXPECT_NE(S().raise_exception, 0);
        // Finch takes its exceptions as interrupts, without the exception registers.
        if (row.family.family != arch::conf::IsaOptions::kFamilyFinch) {
            EXPECT_EQ(S().auxs[aux::ECR], Ecr(row.vector, row.cause) | row.param);
            EXPECT_EQ(S().auxs[aux::ERET], kCode);
            EXPECT_EQ(S().auxs[aux::EFA], row.efa_is_pc ? kCode : 0u);
        }
        EXPECT_EQ(S().H, 0);
        ASSERT_EQ(actionpoints_.taken.size(), 1u);
        EXPECT_EQ(actionpoints_.taken[0].hits, MatchingActionpoints::kHits);
        EXPECT_EQ(actionpoints_.taken[0].pc, kCode);
        EXPECT_EQ(actionpoints_.taken[0].value, kAdd);
        // The hit mask sits in DEBUG from bit 3 upwards: 0x2 appears there as 0x10.
        EXPECT_EQ((S().auxs[aux::DEBUG] >> 3) & 0xFF, MatchingActionpoints::kHits);
    }
}

// Two ways to a halt: the action itself asks for it, or an exception action meets a core already
// in an exception (AE set) while a triggered primary has a halt action. In both cases the PC stays
// on the matched instruction and ECR does not report the hit.
TEST_F(ActionpointBreakTest, AHaltActionHaltsAtTheInstruction) {
    struct Row {
        const char* name;
        uint32_t action;
        bool in_exception;
        uint32_t triggered;
        bool primary_halts;
    };
    const Row rows[] = {
        {"halt action", exc::kActionpointHalt, false, 1, false},
        {"exception action in a handler, with a halting primary", exc::kActionpointException, true, 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Begin(test::FamilyNamed("Wren10"));
        // All three are set for each row, since the same object serves both cores.
        actionpoints_.action = row.action;
        actionpoints_.triggered = row.triggered;
        actionpoints_.primary_halts = row.primary_halts;
        S().AE = row.in_exception;
        S().R[1] = 0x11;
        Exec(kAdd);
        EXPECT_EQ(S().H, 1);
        EXPECT_EQ(S().pc, kCode);
        EXPECT_EQ(S().R[1], 0x11u);
        EXPECT_NE(S().auxs[aux::DEBUG] & 0x4, 0u); // halted by an actionpoint
        EXPECT_NE(S().auxs[aux::ECR],
                  Ecr(ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::ActionPointHit) | 0x42);
    }
}

// Attaches the same matching unit as Begin does, but leaves `num_actionpoints` unset. The add then
// completes with 5 + 6 = 11 and no breakpoint is taken, so the configured count decides, not the
// presence of the unit.
TEST_F(ActionpointBreakTest, WithoutActionpointsConfiguredNothingIsMatched) {
    Start([](arch::conf::SimOptions&, arch::conf::IsaOptions&) {});
    core_->units().actionpoints = &actionpoints_;
    Processor::Units& u = core_->units();
    core_->AttachFetchMemory(u.fetch_memory[0], u.fetch_memory[1], u.memory_selector);
    S().R[2] = 5;
    S().R[3] = 6;
    Exec(kAdd);
    EXPECT_EQ(S().R[1], 11u);
    EXPECT_TRUE(actionpoints_.taken.empty());
}

} // namespace
} // namespace kestro::sys::cpu::commit_record_test
