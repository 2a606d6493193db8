// Translated branches, jumps, loops, loads and stores, auxiliary-register and system
// instructions against the interpreter: each program runs once interpreted and once through
// its compiled unit, and both cores agree at every block exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DifferentialFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::translate::control_flow_system_differential_test {
namespace {

namespace enc = kestro::test;
using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
using testing::LockstepRunner;

constexpr uint32_t kCode = 0x2000;
constexpr uint32_t kData = 0x8000;
constexpr uint32_t kStack = 0x9000;

// ld.a r9, [reg, 4]: a marker that the instruction ran, counting in steps of 4 from kData.
uint32_t Inc(uint32_t reg) {
    return enc::Ld({enc::mem::kWord, enc::mem::kPreUpdate}, 9, reg, 4);
}
using enc::Halt;
// A 16-bit instruction followed by nop_s, as one word.
uint32_t Short(uint32_t word16) {
    return word16 | enc::Zop16(enc::s16::kNop) >> 16;
}

// One program: its words at kCode (and optional words elsewhere), the registers both cores
// start with, and the blocks of the unit.
struct Case {
    const char* name;
    std::vector<uint32_t> code;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> elsewhere;
    std::vector<std::pair<uint32_t, uint32_t>> registers;
    Blocks blocks;
    // Loops that the core learnt before the unit was compiled: (loop end, loop start).
    std::vector<std::pair<uint32_t, uint32_t>> loops = {};
    // The Z flag both cores start with.
    uint8_t z = 0;
};

// The registers that the markers count in.
constexpr uint32_t kMarkers[] = {3, 4, 5, 6};

class ControlFlowSystemDifferentialTest : public ::testing::Test, public testing::DifferentialFixture {
protected:
    void SetUp() override { Fresh(false); }

    // Both systems built anew, with the data bytes at kData; `optional` gives the cores the code
    // density, atomic, 64-bit load and store and interrupt options.
    void Fresh(bool ignore_brk_sleep, bool optional = false) {
        Build([=](arch::conf::SimOptions& sim,
                  arch::conf::CpuOptions&) { sim.ignore_brk_sleep = ignore_brk_sleep; },
              [=](arch::Configuration& config) {
                  if (optional) {
                      arch::conf::IsaOptions& isa = *config.isa_options;
                      isa.code_density_option = 2;
                      isa.atomic_option = true;
                      isa.ll64_option = true;
                      isa.has_interrupts = true;
                  }
              });
        const uint8_t bytes[16] = {0x11, 0x22, 0x33, 0x44, 0x85, 0x96, 0xA7, 0xB8,
                                   0x01, 0x80, 0xF0, 0x7F, 0x99, 0xAA, 0xBB, 0xCC};
        for (uint32_t side = 0; side < 2; ++side) {
            ASSERT_TRUE(Memory(side).WriteBlock(kData, sizeof(bytes), bytes));
        }
    }

    void Load(const Case& c) {
        for (uint32_t i = 0; i < c.code.size(); ++i) {
            Program(kCode + 4 * i, {c.code[i]});
        }
        for (const auto& [at, words] : c.elsewhere) {
            for (uint32_t i = 0; i < words.size(); ++i) {
                Program(at + 4 * static_cast<uint32_t>(i), {words[i]});
            }
        }
        SetRegister(28, kStack);
        for (uint32_t reg : kMarkers) {
            SetRegister(reg, kData);
        }
        S(0).Z = S(1).Z = c.z;
        for (const auto& [reg, value] : c.registers) {
            SetRegister(reg, value);
        }
        for (const auto& [end, start] : c.loops) {
            Core(1).translation()->GetLoopRegistry().Add(end, start);
        }
    }

    // Puts the data page in both cores' page caches, as a program's earlier accesses would:
    // native code run on its own, outside the run loop, then makes the accesses of its first
    // instruction rather than leave it to the interpreter with nothing run. Only the page
    // caches keep anything of it.
    void WarmDataPage() {
        constexpr uint32_t kWarm = kCode + 0x800;
        Program(kWarm, {enc::Ld({}, 9, 3, 0), enc::St({}, 9, 3, 0)});
        for (uint32_t side = 0; side < 2; ++side) {
            const sys::cpu::State saved = S(side);
            StartAt(side, kWarm);
            S(side).R[3] = kData;
            Core(side).RunInInterpreter(2);
            S(side) = saved;
        }
    }

    // Runs the case and expects both cores to agree at every block exit, with at least one
    // native run. A `profiled` case's blocks are the lengths the run loop measured, and its unit
    // is the one the core's profile builds from them.
    LockstepRunner::Outcome Check(const Case& c, uint64_t max_steps = 2000, bool profiled = false) {
        Load(c);
        const std::unique_ptr<TranslationWorkUnit> unit = profiled ? ProfiledUnit(c.blocks) : Unit(c.blocks);
        if (unit == nullptr) {
            return {};
        }
        const LockstepRunner::Outcome outcome = RunUnit(kCode, *unit, max_steps);
        EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
        EXPECT_GT(outcome.checks, 0u) << "the unit never ran";
        return outcome;
    }

    // Runs the case in lockstep, then through the run loop, which takes the interpreter from
    // where native code left and enters native code again at block starts; each run on systems
    // built anew and given their data by `prepare`, and each to the program's end.
    // One native run of the case's unit from its first block on fresh cores, with `budget`,
    // compared with the interpreter: some instructions ran natively, and the budget lost them.
    void RunOnceNatively(const Case& c, int32_t budget) {
        Fresh(false);
        Load(c);
        native_budget = budget;
        const uint64_t before = S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions];
        const LockstepRunner::Outcome outcome = RunUnit(kCode, c.blocks, 1);
        EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
        const uint64_t ran = S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions] - before;
        EXPECT_GT(ran, 0u);
        EXPECT_EQ(S(1).iterations, budget - static_cast<int32_t>(ran));
    }

    template <class Prepare> void CheckLockstepAndMixed(const Case& c, bool optional, Prepare prepare) {
        Fresh(false, optional);
        prepare();
        Check(c);
        EXPECT_EQ(S(1).H, 1) << "the program ran to its end";
        Fresh(false, optional);
        prepare();
        Load(c);
        const std::unique_ptr<TranslationWorkUnit> unit = Unit(c.blocks);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(RunMixed(kCode, *unit, 200), "") << emitted.text;
        EXPECT_EQ(S(1).H, 1) << "the program ran to its end in mixed mode";
    }

    void RunAll(const std::vector<Case>& cases, uint64_t max_steps = 2000, bool optional = false,
                bool profiled = false) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Fresh(false, optional);
            Check(c, max_steps, profiled);
        }
    }
};

TEST_F(ControlFlowSystemDifferentialTest, ABlockProfiledUpToADelayedBranchRunsItsSlot) {
    // The run loop ends a block at a delayed branch when its budget runs out there.
    const std::vector<Case> cases = {
        {"beq.d taken",
         {enc::Bcc(0x10, 1, true), Inc(5), Halt(), 0, Inc(6), Halt()},
         {},
         {},
         {{kCode, 4}, {kCode + 0x10, 8}},
         {},
         1},
        {"beq.d not taken",
         {enc::Bcc(0x10, 1, true), Inc(5), Halt(), 0, Inc(6), Halt()},
         {},
         {},
         {{kCode, 4}, {kCode + 8, 4}},
         {},
         0},
        {"b.d after another instruction",
         {Inc(4), enc::B(0x20, true), Inc(3)},
         {{kCode + 0x24, {Inc(5), Halt()}}},
         {},
         {{kCode, 8}, {kCode + 0x24, 8}}},
    };
    RunAll(cases, 2000, false, true);
}

TEST_F(ControlFlowSystemDifferentialTest, TheMixedLoopRunsAnOpenSlotInTheInterpreter) {
    // A delayed branch at a page's last word ends its interpreted block before the slot, which
    // starts the next page; a not-taken pass (or a jump there) made the slot a block of its own.
    // With the branch taken, the slot must run and the branch go, as in the interpreter.
    constexpr uint32_t kPage = 0x4000;
    constexpr uint32_t kBranch = kPage - 4;
    for (const uint8_t z : {1, 0}) {
        SCOPED_TRACE(z != 0 ? "taken" : "not taken");
        Fresh(false);
        Load({"",
              {},
              {{kBranch, {enc::Bcc(0x10, 1, true), Inc(5), Halt(), Inc(4), Inc(6), Halt()}}},
              {},
              {},
              {},
              z});
        const std::unique_ptr<TranslationWorkUnit> unit = Unit({{kPage, 8}});
        EXPECT_EQ(RunMixed(kBranch, *unit, 20), "") << emitted.text;
        EXPECT_EQ(S(1).H, 1);
    }
}

TEST_F(ControlFlowSystemDifferentialTest, BranchesAndJumps) {
    const std::vector<Case> cases = {
        {"beq taken",
         {enc::Bcc(0x10, 1), Inc(5), Halt(), 0, Inc(6), Halt()},
         {},
         {},
         {{kCode, 4}, {kCode + 4, 8}, {kCode + 0x10, 8}},
         {},
         1},
        {"beq not taken",
         {enc::Bcc(0x10, 1), Inc(5), Halt(), 0, Inc(6), Halt()},
         {},
         {},
         {{kCode, 4}, {kCode + 4, 8}, {kCode + 0x10, 8}},
         {},
         0},
        {"beq.d taken runs its slot",
         {enc::Bcc(0x10, 1, true), Inc(5), Halt(), 0, Inc(6), Halt()},
         {},
         {},
         {{kCode, 8}, {kCode + 8, 4}, {kCode + 0x10, 8}},
         {},
         1},
        {"beq.d not taken runs its slot",
         {enc::Bcc(0x10, 1, true), Inc(5), Halt(), 0, Inc(6), Halt()},
         {},
         {},
         {{kCode, 8}, {kCode + 8, 4}, {kCode + 0x10, 8}},
         {},
         0},
        {"b.d to another block of the unit",
         {enc::B(0x20, true), Inc(3)},
         {{kCode + 0x20, {Inc(4), Halt()}}},
         {},
         {{kCode, 8}, {kCode + 0x20, 8}}},
        {"bl and a jump through blink",
         {enc::Bl(0x20), Halt()},
         {{kCode + 0x20, {Inc(5), enc::Rrr(enc::op::kJ, 0, 0, 31)}}},
         {},
         {{kCode, 4}, {kCode + 0x20, 8}}},
        {"jl.d through a register",
         {enc::Rrr(enc::op::kJlD, 0, 0, 7), Inc(3), Halt()},
         {{kCode + 0x40, {Inc(4), enc::Rrr(enc::op::kJ, 0, 0, 31)}}},
         {{7, kCode + 0x40}},
         {{kCode, 8}, {kCode + 0x40, 8}}},
        {"jeq not taken",
         {enc::Cond(enc::op::kJ, 0, 7, 1), Inc(3), Halt()},
         {},
         {{7, kCode + 0x40}},
         {{kCode, 4}},
         {},
         0},
        {"jeq taken",
         {enc::Cond(enc::op::kJ, 0, 7, 1), Inc(3), Halt()},
         {{kCode + 0x40, {Halt()}}},
         {{7, kCode + 0x40}},
         {{kCode, 4}},
         {},
         1},
    };
    RunAll(cases);
}

TEST_F(ControlFlowSystemDifferentialTest, CompareAndBranch) {
    namespace brcc = enc::brcc;
    struct Row {
        const char* name;
        uint32_t row;
        uint32_t a, b;
    };
    const Row rows[] = {
        {"eq equal", brcc::kEq, 7, 7},
        {"eq unequal", brcc::kEq, 7, 8},
        {"ne", brcc::kNe, 7, 8},
        {"lt is signed", brcc::kLt, 0xFFFFFFFF, 1},
        {"ge is signed", brcc::kGe, 0xFFFFFFFF, 1},
        {"lo is unsigned", brcc::kLo, 0xFFFFFFFF, 1},
        {"hs is unsigned", brcc::kHs, 0xFFFFFFFF, 1},
        {"bbit0 of a clear bit", brcc::kBbit0, 0xFFFFFFEF, 4},
        {"bbit1 of bit 31", brcc::kBbit1, 0x80000000, 63},
        {"bbit1 of a clear bit", brcc::kBbit1, 0x7FFFFFFF, 31},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        cases.push_back({row.name,
                         {enc::Brcc(row.row, 1, 2, 0x10), Inc(5), Halt(), 0, Inc(6), Halt()},
                         {},
                         {{1, row.a}, {2, row.b}},
                         {{kCode, 4}, {kCode + 4, 8}, {kCode + 0x10, 8}}});
    }
    cases.push_back({"brlt.d loop with its slot",
                     {Inc(3), enc::Brcc(brcc::kLt, 3, 7, -4, true), Inc(5), Halt()},
                     {},
                     {{7, kData + 20}},
                     {{kCode, 12}}});
    RunAll(cases);
}

// A block that ends in a delay slot goes on to the block its branch chose, with the budget spent
// and the actions looked at as on that edge: taken and not taken in turn, reached from two
// blocks, with a slot that leaves nothing to change the target (the taken side then goes to it
// directly), a slot whose access may leave (the target then comes from the branch-target
// register), a slot that faults, and a slot that ends a zero-overhead loop. The budget lets the
// native code chain its blocks, or runs out on the way.
TEST_F(ControlFlowSystemDifferentialTest, ADelaySlotBlockGoesOnTheWayItsBranchWent) {
    using enc::op::kAdd;
    using enc::op::kAnd;
    // and.f r8,r1,1 ; beq 0xc | inc r5 | add r1,r1,1 ; brlt.d r1,r7,back ; <slot> | halt: the
    // block at 0xc is entered from the branch on even passes and from inc r5 on odd ones.
    auto two_ways_in = [](const char* name, uint32_t slot, std::vector<std::pair<uint32_t, uint32_t>> regs) {
        return Case{name,
                    {enc::Rru6(kAnd, 8, 1, 1, true), enc::Bcc(8, 1), Inc(5), enc::Rru6(kAdd, 1, 1, 1),
                     enc::Brcc(enc::brcc::kLt, 1, 7, -0x10, true), slot, Halt()},
                    {},
                    std::move(regs),
                    {{kCode, 8}, {kCode + 8, 4}, {kCode + 0xc, 12}, {kCode + 0x18, 4}}};
    };
    struct Row {
        Case c;
        int32_t budget;
    };
    const std::vector<Row> rows = {
        {two_ways_in("an ALU slot: the taken side goes to a constant target", enc::Rru6(kAdd, 2, 2, 1),
                     {{1, 0}, {2, 0}, {7, 6}}),
         1000},
        {two_ways_in("a load slot: the taken side goes to the branch's target", Inc(6), {{1, 0}, {7, 6}}),
         1000},
        // A slot access whose miss leaves finds the target in the branch-target register, and
        // one that hits comes back to the taken side with the target the branch set.
        {two_ways_in("a store slot", enc::St({}, 1, 3, 0), {{1, 0}, {7, 6}}), 1000},
        {two_ways_in("a store slot, the budget spent on either side", enc::St({}, 1, 3, 0), {{1, 0}, {7, 6}}),
         3},
        {two_ways_in("a store slot whose page misses on every pass", enc::St({}, 1, 10, 0),
                     {{1, 0}, {7, 6}, {10, 0xA000}}),
         2},
        {two_ways_in("a slot whose load misses on every pass", enc::Ld({}, 9, 10, 0),
                     {{1, 0}, {7, 6}, {10, 0xA000}}),
         1000},
        // r10 walks by 3 from kData: the second pass's load is misaligned and faults in the slot,
        // with the branch taken.
        {two_ways_in("a slot that faults on a later pass",
                     enc::Ld({enc::mem::kWord, enc::mem::kPreUpdate}, 9, 10, 3),
                     {{1, 0}, {7, 6}, {10, kData - 3}}),
         1000},
        // lp over inc r5 ; bne.d 8 ; add r2,r2,1 (the loop's last instruction): the slot closes
        // the loop while the branch is not taken.
        {{"a slot that ends a zero-overhead loop",
          {enc::Rs12(enc::op::kLpcc, 0, 8), Inc(5), enc::Bcc(8, 2, true), enc::Rru6(kAdd, 2, 2, 1), Halt(),
           Halt()},
          {},
          {{60, 4}, {2, 0}},
          {{kCode, 4}, {kCode + 4, 12}, {kCode + 0x10, 4}},
          {{kCode + 0x10, kCode + 4}},
          1},
         1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.c.name);
        Fresh(false);
        native_budget = row.budget;
        Check(row.c);
    }
    // A budget of 4 runs out in the delay slot's block, after the first block went to it: the
    // native run ends there with 5 instructions done (2 + 3), not at the halt.
    Fresh(false);
    Load(rows[0].c);
    native_budget = 4;
    const uint64_t before = S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions];
    const LockstepRunner::Outcome outcome = RunUnit(kCode, rows[0].c.blocks, 1);
    EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
    ASSERT_EQ(outcome.checks, 1u);
    EXPECT_EQ(S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions] - before, 5u);
    EXPECT_EQ(S(1).iterations, -1);
}

// Native code that chains blocks counts each of them, in the instruction counter and in the
// budget. Both blocks keep their counts in locals: the ALU block calls nothing, and the load
// block's access writes them back only on a page-cache miss.
TEST_F(ControlFlowSystemDifferentialTest, ChainedBlocksCountEveryBlockTheyRan) {
    const Case loop = {"an ALU block and a load block looping through each other",
                       {enc::Rru6(enc::op::kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kLt, 1, 7, 0xc, true),
                        enc::Rru6(enc::op::kAdd, 2, 2, 1), Halt(), Inc(5), enc::B(-0x14)},
                       {},
                       {{1, 0}, {2, 0}, {7, 6}},
                       {{kCode, 12}, {kCode + 0x10, 8}}};
    struct Row {
        int32_t budget;
        // Instructions of the native run: whole blocks until the budget is spent or the loop
        // leaves the unit (6 passes of 3 and 5 of 2).
        uint64_t first_run;
    };
    const Row rows[] = {{1, 3}, {3, 3}, {4, 5}, {5, 5}, {6, 8}, {1000, 28}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.budget);
        Fresh(false);
        Load(loop);
        WarmDataPage();
        native_budget = row.budget;
        const uint64_t before = S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions];
        // One step: the native run from the first block, compared with the interpreter.
        const LockstepRunner::Outcome outcome = RunUnit(kCode, loop.blocks, 1);
        EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
        ASSERT_EQ(outcome.checks, 1u);
        const uint64_t ran = S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions] - before;
        EXPECT_EQ(ran, row.first_run);
        EXPECT_EQ(S(1).iterations, row.budget - static_cast<int32_t>(ran));
    }
    EXPECT_NE(emitted.text.find("\tleft -= 3;\n"), std::string::npos) << emitted.text;
    EXPECT_NE(emitted.text.find("\tleft -= 2;\n"), std::string::npos) << emitted.text;
    EXPECT_EQ(emitted.text.find("BLK_0x00002010:\n\ts->pct[1]"), std::string::npos) << emitted.text;
    EXPECT_NE(emitted.text.find("if (left0 != left) { s->pct[1] += (uint32)(left0 - left);"),
              std::string::npos)
        << emitted.text;
}

// A block that ends in a conditional transfer with no delay slot goes on from each side by
// itself: each side spends the budget, looks at the pending actions where its edge may close a
// loop, and leaves with its own PC when the budget runs out there, or goes to its block, or
// leaves where its target is outside the unit. The budgets end the native run on either side
// of each form's transfer, after some passes, or let the loop run to its end.
TEST_F(ControlFlowSystemDifferentialTest, BothSidesOfABlocksLastTransferGoOnOrLeaveWithTheirOwnPc) {
    using enc::op::kAdd;
    using enc::op::kSub;
    const std::vector<Case> cases = {
        {"brcc back to the block, else on to the next",
         {enc::Rru6(kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kLt, 1, 7, -4), enc::Rru6(kAdd, 2, 2, 1), Halt()},
         {},
         {{1, 0}, {7, 6}},
         {{kCode, 8}, {kCode + 8, 4}}},
        {"bne after a flag-setting sub, back to the block",
         {enc::Rru6(kAdd, 1, 1, 1), enc::Rru6(kSub, 11, 11, 1, true), enc::Bcc(-8, 2),
          enc::Rru6(kAdd, 2, 2, 1), Halt()},
         {},
         {{1, 0}, {11, 5}},
         {{kCode, 12}, {kCode + 12, 4}}},
        {"brcc out of the unit, else on to a block that loops back",
         {enc::Rru6(kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kGe, 1, 7, 8), enc::B(-8), enc::Rru6(kAdd, 2, 2, 1),
          Halt()},
         {},
         {{1, 0}, {7, 4}},
         {{kCode, 8}, {kCode + 8, 4}}},
        {"bbit0 on to a block further on, else back",
         {enc::Rru6(kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kBbit0, 1, 7, 8), enc::B(-8),
          enc::Rru6(kAdd, 2, 2, 1), enc::Rru6(kSub, 11, 11, 1, true), enc::Bcc(-20, 2), Halt()},
         {},
         {{1, 0}, {7, 0}, {11, 3}},
         {{kCode, 8}, {kCode + 8, 4}, {kCode + 12, 12}}},
        // A block of the transfer alone starts with its guard against a transfer in a delay slot.
        {"a block of one brcc, back to the block before it, else on",
         {enc::Rru6(kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kLt, 1, 7, -4), enc::Rru6(kAdd, 2, 2, 1), Halt()},
         {},
         {{1, 0}, {7, 6}},
         {{kCode, 4}, {kCode + 4, 4}, {kCode + 8, 4}}},
        {"a block of one brcc, out of the unit, else on to a block that loops back",
         {enc::Rru6(kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kGe, 1, 7, 8), enc::B(-8), enc::Rru6(kAdd, 2, 2, 1),
          Halt()},
         {},
         {{1, 0}, {7, 4}},
         {{kCode, 4}, {kCode + 4, 4}, {kCode + 8, 4}}},
        {"a block of one beq, on to a block further on, else back",
         {enc::Rru6(kSub, 11, 11, 1, true), enc::Bcc(8, 1), enc::B(-8), enc::Rru6(kAdd, 2, 2, 1), Halt()},
         {},
         {{11, 4}},
         {{kCode, 4}, {kCode + 4, 4}, {kCode + 8, 4}, {kCode + 12, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int32_t budget : {1, 2, 3, 4, 5, 7, 1000}) {
            SCOPED_TRACE(budget);
            RunOnceNatively(c, budget);
        }
        Fresh(false);
        Check(c);
        EXPECT_EQ(S(1).H, 1) << "the program ran to its end";
    }
}

// A load that faults after blocks that kept their counts in locals: the miss writes those
// counts back before the runtime enters the exception, so that the instruction counter holds
// every instruction before the faulting one, as in the interpreter, and the budget what is left.
TEST_F(ControlFlowSystemDifferentialTest, AFaultAfterChainedBlocksCountsEveryInstructionBeforeIt) {
    // add r1,r1,1 ; brlt.d r1,r7 ; add r2,r2,1 | halt | ld r9,[r1] ; b back: the second pass's
    // load is misaligned.
    const Case loop = {"a load block whose second pass faults",
                       {enc::Rru6(enc::op::kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kLt, 1, 7, 0xc, true),
                        enc::Rru6(enc::op::kAdd, 2, 2, 1), Halt(), enc::Ld({}, 9, 1, 0), enc::B(-0x14)},
                       {},
                       {{1, kData - 1}, {2, 0}, {7, kData + 0x100}},
                       {{kCode, 12}, {kCode + 0x10, 8}}};
    Fresh(false);
    Load(loop);
    WarmDataPage();
    native_budget = 1000;
    const uint64_t before = S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions];
    const LockstepRunner::Outcome outcome = RunUnit(kCode, loop.blocks, 1);
    EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
    const uint64_t ran = S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions] - before;
    // Three, two and three instructions; the faulting load is not counted.
    EXPECT_EQ(ran, 8u);
    EXPECT_EQ(S(1).iterations, 1000 - 8);
    // The misaligned access misses the page cache, so native code left the load to the
    // interpreter, which raises its exception without counting it.
    const uint64_t interpreted = S(1).pct[sys::cpu::pct::PerformanceCounters::kInterpretedInstructions];
    EXPECT_EQ(S(1).pc, kCode + 0x10);
    EXPECT_EQ(S(1).AE, 0);
    Core(1).RunInInterpreter(1);
    EXPECT_EQ(S(1).pct[sys::cpu::pct::PerformanceCounters::kInterpretedInstructions], interpreted);
    EXPECT_EQ(S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions] - before, 8u);
    EXPECT_EQ(S(1).AE, 1);
    EXPECT_EQ(S(1).auxs[sys::cpu::aux::ERET], kCode + 0x10);
    EXPECT_EQ(S(1).R[2], 2u);
}

// A module whose function keeps its state in State (ex takes a register's address, which the
// rewrite into locals refuses) cannot write counts back on a miss: it is generated again with
// its load block counting in State, and still counts every block it ran.
TEST_F(ControlFlowSystemDifferentialTest, AModuleLeftInStateCountsItsLoadBlocksInState) {
    // ex r3,[r4] ; add r1,r1,1 ; brlt.d r1,r7 ; add r2,r2,1 | halt | ld.a r9,[r5,4] ; b back
    const Case loop = {"an exchange block and a load block looping through each other",
                       {enc::Sop(enc::sop::kEx, 3, 4), enc::Rru6(enc::op::kAdd, 1, 1, 1),
                        enc::Brcc(enc::brcc::kLt, 1, 7, 0xc, true), enc::Rru6(enc::op::kAdd, 2, 2, 1), Halt(),
                        Inc(5), enc::B(-0x18)},
                       {},
                       {{1, 0}, {2, 0}, {3, 0x5A5A5A5A}, {4, kData + 0x40}, {5, kData}, {7, 6}},
                       {{kCode, 16}, {kCode + 0x14, 8}}};
    for (const int32_t budget : {1, 5, 1000}) {
        SCOPED_TRACE(budget);
        RunOnceNatively(loop, budget);
    }
    EXPECT_EQ(emitted.text.find("left0 != left"), std::string::npos) << emitted.text;
    EXPECT_NE(
        emitted.text.find(
            "BLK_0x00002014:\n\ts->pct[1] += (uint32)(left0 - left); left0 = left; s->iterations = left;\n"),
        std::string::npos)
        << emitted.text;
}

TEST_F(ControlFlowSystemDifferentialTest, ZeroOverheadLoops) {
    const uint32_t end = kCode + 12;
    const std::vector<Case> cases = {
        {"lp runs its body lp_count times",
         {enc::Rs12(enc::op::kLpcc, 0, 6), Inc(5), Inc(6), Halt()},
         {},
         {{60, 3}},
         {{kCode, 4}, {kCode + 4, 8}},
         {{end, kCode + 4}}},
        {"a conditional branch at the loop end that is not taken loops back",
         {enc::Rs12(enc::op::kLpcc, 0, 6), Inc(5), enc::Bcc(0x40, 1), Halt()},
         {},
         {{60, 3}},
         {{kCode, 4}, {kCode + 4, 8}},
         {{end, kCode + 4}}},
        {"lp.eq not taken skips the loop",
         {enc::CondU6(enc::op::kLpcc, 0, 3, 1), Inc(5), Inc(6), Halt()},
         {},
         {{60, 3}},
         {{kCode, 4}},
         {{end, kCode + 4}},
         0},
        // The trap commits as the loop's last instruction: it returns to the loop's start, one
        // pass counted. swi is taken in place of it: it returns to itself, nothing counted. The
        // body adds, so that native code runs it (a load would leave at its first miss).
        {"trap_s as the loop's last instruction returns to the loop's start",
         {enc::Rs12(enc::op::kLpcc, 0, 5), enc::Rru6(enc::op::kAdd, 5, 5, 1),
          Short(enc::Trap16(enc::s16::kTrap, 0)), Halt()},
         {},
         {{60, 3}},
         {{kCode, 4}, {kCode + 4, 6}},
         {{kCode + 10, kCode + 4}}},
        {"swi as the loop's last instruction returns to itself",
         {enc::Rs12(enc::op::kLpcc, 0, 6), enc::Rru6(enc::op::kAdd, 5, 5, 1), enc::Zop(enc::zop::kSwi, 1, 0),
          Halt()},
         {},
         {{60, 3}},
         {{kCode, 4}, {kCode + 4, 8}},
         {{end, kCode + 4}}},
    };
    RunAll(cases);
}

// A sleep that nothing wakes does not commit: it stays at itself, uncounted, and at a loop's end
// the loop neither goes back nor on, its count kept. A sleep that commits (here because sleeps
// are ignored) lets the loop go back as any other last instruction does.
TEST_F(ControlFlowSystemDifferentialTest, ASleepCommitsOnlyWhenTheCoreWakes) {
    const uint32_t add = enc::Rru6(enc::op::kAdd, 5, 5, 1);
    const uint32_t sleep = enc::Zop(enc::zop::kSleep, 1, 0);
    const Blocks at_end{{kCode, 4}, {kCode + 4, 8}};
    struct Row {
        const char* name;
        // The loop's body, after the lp at kCode, and the unit's blocks.
        std::vector<uint32_t> body;
        Blocks blocks;
        bool ignore_brk_sleep;
        uint32_t pc;
        uint32_t lp_count;
        uint32_t passes;
    };
    const Row rows[] = {
        {"sleep at the loop's end that nothing wakes", {add, sleep}, at_end, false, kCode + 8, 3, 1},
        {"sleep enabling interrupts at the loop's end that nothing wakes",
         {add, enc::Zop(enc::zop::kSleep, 1, 3)},
         at_end,
         false,
         kCode + 8,
         3,
         1},
        {"sleep at the loop's end ignored", {add, sleep}, at_end, true, kCode + 16, 0, 3},
        {"sleep inside the loop that nothing wakes",
         {add, sleep, add},
         {{kCode, 4}, {kCode + 4, 8}, {kCode + 12, 4}},
         false,
         kCode + 8,
         3,
         1},
    };
    using sys::cpu::pct::PerformanceCounters;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint32_t> code{
            enc::Rs12(enc::op::kLpcc, 0, 2 + 2 * static_cast<uint32_t>(row.body.size()))};
        code.insert(code.end(), row.body.begin(), row.body.end());
        code.push_back(Halt());
        const uint32_t end = kCode + 4 + 4 * static_cast<uint32_t>(row.body.size());
        const Case c{row.name, code, {}, {{60, 3}}, row.blocks, {{end, kCode + 4}}};
        Fresh(row.ignore_brk_sleep);
        Load(c);
        const std::unique_ptr<TranslationWorkUnit> unit = Unit(c.blocks);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(RunMixed(kCode, *unit, 200), "") << emitted.text;
        EXPECT_GT(S(1).pct[PerformanceCounters::kNativeInstructions], 0u) << "the unit never ran";
        EXPECT_EQ(S(1).pct[PerformanceCounters::kNativeInstructions] +
                      S(1).pct[PerformanceCounters::kInterpretedInstructions],
                  S(0).pct[PerformanceCounters::kInterpretedInstructions])
            << "both cores counted the same instructions";
        EXPECT_EQ(S(1).pc, row.pc);
        EXPECT_EQ(S(1).R[60], row.lp_count);
        EXPECT_EQ(S(1).R[5], kData + row.passes);
    }
}

TEST_F(ControlFlowSystemDifferentialTest, LoadsAndStoresOfEveryWidth) {
    using enc::Access;
    namespace mem = enc::mem;
    struct Row {
        const char* name;
        uint32_t word;
    };
    const Row rows[] = {
        {"ld", enc::Ld({}, 1, 2, 4)},
        {"ldb", enc::Ld({mem::kByte}, 1, 2, 5)},
        {"ldb.x", enc::Ld({mem::kByte, mem::kNoUpdate, true}, 1, 2, 5)},
        {"ldw", enc::Ld({mem::kHalf}, 1, 2, 8)},
        {"ldw.x", enc::Ld({mem::kHalf, mem::kNoUpdate, true}, 1, 2, 8)},
        {"ld.a pre-update", enc::Ld({mem::kWord, mem::kPreUpdate}, 1, 2, 4)},
        {"ld.ab post-update", enc::Ld({mem::kWord, mem::kPostUpdate}, 1, 2, 4)},
        {"ldw.as scaled", enc::Ld({mem::kHalf, mem::kScaled}, 1, 2, 2)},
        {"ld.ab into its own base", enc::Ld({mem::kWord, mem::kPostUpdate}, 2, 2, 4)},
        {"ld [b, c]", enc::LdRr({}, 1, 2, 3)},
        {"ld.di", enc::Ld({mem::kWord, mem::kNoUpdate, false, true}, 1, 2, 4)},
        {"st", enc::St({}, 7, 2, 4)},
        {"stb", enc::St({mem::kByte}, 7, 2, 3)},
        {"stw.ab", enc::St({mem::kHalf, mem::kPostUpdate}, 7, 2, 6)},
        {"st.as", enc::St({mem::kWord, mem::kScaled}, 7, 2, 2)},
        {"st.a of an immediate", enc::StImm({mem::kWord, mem::kPreUpdate}, 5, 2, -4)},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        cases.push_back({row.name,
                         {Inc(5), row.word, Inc(6), Halt()},
                         {},
                         {{2, kData}, {3, 12}, {6, 0x01234567}, {7, 0x89ABCDEF}},
                         {{kCode, 16}}});
    }
    RunAll(cases);
}

// The page-cache probe of translated code tests alignment within its tag comparison: an access
// whose page has just hit, misaligned for its width, must still take the miss path
// (where the core's alignment rules apply) and never the host access, as the interpreter does.
TEST_F(ControlFlowSystemDifferentialTest, AMisalignedAccessToAPageThatHitTakesTheMissPath) {
    struct Row {
        const char* name;
        uint32_t word;   // the access through r3
        uint32_t offset; // r3's distance from the page's first, aligned, accesses
    };
    const enc::Access half{enc::mem::kHalf};
    const enc::Access dbl{enc::mem::kDouble};
    const Row rows[] = {
        {"ld at +2", enc::Ld({}, 1, 3, 0), 2},
        {"ldh at +1", enc::Ld(half, 1, 3, 0), 1},
        {"st at +3", enc::St({}, 7, 3, 0), 3},
        {"std at +2", enc::St(dbl, 6, 3, 0), 2},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        // ld r9,[r2] and st r9,[r2,8] put the page in both tables; then the access; inc r5.
        cases.push_back({row.name,
                         {enc::Ld({}, 9, 2, 0), enc::St({}, 9, 2, 8), row.word, Inc(5), Halt()},
                         {},
                         {{2, kData}, {3, kData + row.offset}, {6, 0x01234567}, {7, 0x89ABCDEF}},
                         {{kCode, 20}}});
    }
    RunAll(cases, 3, true);
}

// Loads of translated code remember the page of their last hit until the page cache may have
// changed. Each row's loop loads from one base at the end of a page, from the next page through
// the same base, and from the first page again around an instruction that may change what the
// remembered page means: nothing, a load from a far page, a store into the code page, an
// auxiliary write. Every load must read its own page on every pass, as the interpreter does.
TEST_F(ControlFlowSystemDifferentialTest, LoadsOfOnePageAroundAnotherPageOrACallReadTheirOwnPage) {
    using enc::op::kAdd;
    using enc::op::kSr;
    using enc::op::kSub;
    constexpr uint32_t kPageEnd = kData + 0x1ffc; // the next page starts 4 bytes on
    constexpr uint32_t kFar = kData + 0x6000;
    constexpr uint32_t kLoopStart = 0x002; // an auxiliary register the loop may write
    struct Row {
        const char* name;
        uint32_t between;
    };
    const Row rows[] = {
        {"nothing", enc::Rru6(kAdd, 16, 16, 1)},
        {"a load from a far page", enc::Ld({}, 16, 18, 0)},
        {"a store into the code page", enc::St({}, 7, 17, 0)},
        {"an auxiliary write", enc::Rrr(kSr, 0, 7, 19)},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        cases.push_back(
            {row.name,
             {enc::Ld({}, 1, 2, 0), enc::Ld({}, 12, 2, -8), enc::Ld({}, 13, 2, 4), enc::Ld({}, 14, 2, -4),
              row.between, enc::Ld({}, 15, 2, -12), enc::Ld({}, 21, 2, 8), enc::Rrr(kAdd, 22, 1, 13),
              enc::Rru6(kSub, 11, 11, 1, true), enc::Bcc(-36, 2), Halt()},
             {},
             {{2, kPageEnd}, {7, 0x5a5a5a5a}, {11, 4}, {17, kCode + 0x100}, {18, kFar}, {19, kLoopStart}},
             {{kCode, 40}, {kCode + 40, 4}}});
    }
    // A word of its own at each address the loops read, on both sides.
    auto fill = [&] {
        for (uint32_t side = 0; side < 2; ++side) {
            for (const uint32_t at :
                 {kPageEnd - 12, kPageEnd - 8, kPageEnd - 4, kPageEnd, kPageEnd + 4, kPageEnd + 8, kFar}) {
                const uint32_t word = 0x01020304u ^ (at * 0x9e3779b9u);
                ASSERT_TRUE(
                    Memory(side).WriteBlock(at, sizeof(word), reinterpret_cast<const uint8_t*>(&word)));
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckLockstepAndMixed(c, false, fill);
        EXPECT_EQ(S(1).R[13], S(0).R[13]) << "the next page's word";
        EXPECT_GT(S(1).pct[1], 0u) << "no instruction ran natively";
    }
}

// An access whose page is not in the page cache leaves native code before its instruction,
// with the registers that the function keeps in locals written back; the interpreter makes the
// access and the instruction, and the next block start enters native code again. Each case
// touches pages that nothing touched before, so its accesses miss: in the middle of a block
// whose later instructions use the loaded value and the locals, in a delay slot, and on every
// pass of a loop.
TEST_F(ControlFlowSystemDifferentialTest, AnAccessThatMissesIsMadeByTheInterpreterBeforeTheRest) {
    using enc::op::kAdd;
    using enc::op::kSub;
    constexpr uint32_t kPages = 0xA000;
    constexpr uint32_t kPageStride = 0x2000;
    const std::vector<Case> cases = {
        {"a load in the middle of a block",
         {Inc(5), enc::Ld({}, 1, 10, 0), enc::Rrr(kAdd, 2, 1, 5), enc::St({}, 2, 10, 8), Inc(5), Halt()},
         {},
         {{10, kPages}},
         {{kCode, 20}}},
        {"a store in the middle of a block",
         {Inc(5), enc::St({}, 5, 10, 4), enc::Ld({}, 6, 10, 4), enc::Rrr(kAdd, 2, 6, 5), Halt()},
         {},
         {{10, kPages + kPageStride}},
         {{kCode, 16}}},
        {"a load in a delay slot",
         {Inc(4), enc::B(0x20, true), enc::Ld({}, 1, 10, 0)},
         {{kCode + 0x24, {enc::Rrr(kAdd, 2, 1, 4), Halt()}}},
         {{10, kPages}},
         {{kCode, 12}, {kCode + 0x24, 8}}},
        {"a loop whose load misses on every pass",
         {enc::Rrr(kAdd, 10, 10, 11), enc::Ld({}, 1, 10, 0), enc::Rrr(kAdd, 2, 2, 1),
          enc::Rru6(kSub, 7, 7, 1, true), enc::Bcc(-16, 2), Halt()},
         {},
         {{2, 0}, {7, 3}, {10, kPages - kPageStride}, {11, kPageStride}},
         {{kCode, 20}, {kCode + 20, 4}}},
        {"a loop that starts with a load that misses on every pass",
         {enc::Ld({}, 1, 10, 0), enc::Rrr(kAdd, 2, 2, 1), enc::Rrr(kAdd, 10, 10, 11),
          enc::Rru6(kSub, 7, 7, 1, true), enc::Bcc(-16, 2), Halt()},
         {},
         {{2, 0}, {7, 3}, {10, kPages}, {11, kPageStride}},
         {{kCode, 20}, {kCode + 20, 4}}},
        // Accesses of one function that miss at different places leave each with its own pc and
        // count: the store misses on the first pass only, the second load on every later one.
        {"accesses of one function that miss at different places",
         {enc::Ld({}, 1, 12, 0), enc::St({}, 1, 14, 4), enc::Rrr(kAdd, 2, 2, 1), enc::Rrr(kAdd, 13, 13, 11),
          enc::Ld({}, 3, 13, 0), enc::Rrr(kAdd, 2, 2, 3), enc::Rru6(kSub, 7, 7, 1, true), enc::Bcc(-28, 2),
          Halt()},
         {},
         {{2, 0},
          {7, 3},
          {11, kPageStride},
          {12, kPages},
          {13, kPages + kPageStride},
          {14, kPages + kPageStride}},
         {{kCode, 32}, {kCode + 32, 4}}},
    };
    // A word of its own at the start of each page, on both sides.
    auto fill_pages = [&] {
        for (uint32_t side = 0; side < 2; ++side) {
            for (uint32_t page = 0; page < 3; ++page) {
                const uint32_t word = 0x10203040u * (page + 1);
                ASSERT_TRUE(Memory(side).WriteBlock(kPages + page * kPageStride, sizeof(word),
                                                    reinterpret_cast<const uint8_t*>(&word)));
            }
        }
    };
    // 64-bit loads need the cores' optional instructions: the pair's two words must reach their
    // registers in order on a hit, and a miss must leave before the pair is written.
    const std::vector<Case> pair_cases = {
        {"a 64-bit load that misses on the first pass and hits on the next",
         {Inc(5), enc::Ld({enc::mem::kDouble}, 2, 10, 0), enc::Rrr(kSub, 1, 3, 2), enc::Rrr(kAdd, 6, 6, 1),
          enc::Rru6(kSub, 7, 7, 1, true), enc::Bcc(-20, 2), Halt()},
         {},
         {{6, 0}, {7, 3}, {10, kPages}},
         {{kCode, 24}, {kCode + 24, 4}}},
        {"a 64-bit load that misses on every pass",
         {enc::Rrr(kAdd, 10, 10, 11), enc::Ld({enc::mem::kDouble}, 2, 10, 0), enc::Rrr(kSub, 1, 3, 2),
          enc::Rrr(kAdd, 6, 6, 1), enc::Rru6(kSub, 7, 7, 1, true), enc::Bcc(-20, 2), Halt()},
         {},
         {{6, 0}, {7, 3}, {10, kPages - kPageStride}, {11, kPageStride}},
         {{kCode, 24}, {kCode + 24, 4}}},
    };
    for (const bool pairs : {false, true}) {
        for (const Case& c : pairs ? pair_cases : cases) {
            SCOPED_TRACE(c.name);
            CheckLockstepAndMixed(c, pairs, fill_pages);
            EXPECT_EQ(S(1).pct[0] + S(1).pct[1], S(0).pct[0] + S(0).pct[1])
                << "every instruction counted once";
        }
    }
}

// A loop whose first block starts with an access that misses on every pass: native code
// entered there comes back at once with nothing run, entered through the chain from the loop's
// other block or from the pass. The run loop must run that instruction in the interpreter before
// it enters native code again, or it would enter the same function at the same PC without end.
TEST_F(ControlFlowSystemDifferentialTest, AnAccessThatMissesAtABlockStartIsRunOnceByTheInterpreter) {
    using enc::op::kAdd;
    using enc::op::kXor;
    constexpr uint32_t kPages = 0xA000;
    constexpr uint32_t kPasses = 4;
    const sys::cpu::PageCache& pages = Core(1).page_cache();
    const uint32_t page_size = pages.GetPageOffsetMask() + 1;
    // Two pages that take the same entry of each page-cache table: each pass evicts the other.
    const uint32_t alias = pages.GetEntryCount() * page_size;
    struct Row {
        const char* name;
        uint32_t access; // through r10, at the loop's start
        enc::Op32 step;  // r10 = r10 step r11, after it
        uint32_t r11;
        std::vector<uint32_t> touched;
    };
    const Row rows[] = {
        {"a load from a new page on every pass",
         enc::Ld({}, 1, 10, 0),
         kAdd,
         page_size,
         {kPages, kPages + page_size, kPages + 2 * page_size, kPages + 3 * page_size}},
        {"a load from two pages that share a page-cache entry",
         enc::Ld({}, 1, 10, 0),
         kXor,
         alias,
         {kPages, kPages + alias}},
        {"a store to a new page on every pass",
         enc::St({}, 2, 10, 0),
         kAdd,
         page_size,
         {kPages, kPages + page_size, kPages + 2 * page_size, kPages + 3 * page_size}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh(false);
        for (uint32_t side = 0; side < 2; ++side) {
            for (uint32_t i = 0; i < row.touched.size(); ++i) {
                const uint32_t word = 0x01020304u * (i + 1);
                ASSERT_TRUE(Memory(side).WriteBlock(row.touched[i], sizeof(word),
                                                    reinterpret_cast<const uint8_t*>(&word)));
            }
        }
        // access ; add r2,r2,r1 ; r10 = r10 step r11 ; b next | sub.f r7,r7,1 ; bne start | halt
        const Case c{row.name,
                     {row.access, enc::Rrr(kAdd, 2, 2, 1), enc::Rrr(row.step, 10, 10, 11), enc::B(4),
                      enc::Rru6(enc::op::kSub, 7, 7, 1, true), enc::Bcc(-0x14, 2), Halt()},
                     {},
                     {{1, 5}, {2, 1}, {7, kPasses}, {10, kPages}, {11, row.r11}},
                     {{kCode, 16}, {kCode + 0x10, 8}, {kCode + 0x18, 4}}};
        Load(c);
        const std::unique_ptr<TranslationWorkUnit> unit = Unit(c.blocks);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(RunMixed(kCode, *unit, 200), "") << emitted.text;
        EXPECT_EQ(S(1).H, 1) << "the program ran to its end in mixed mode";
        EXPECT_GT(S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions], 0u) << "native code ran";
        EXPECT_EQ(S(1).pct[0] + S(1).pct[1], S(0).pct[0] + S(0).pct[1]) << "every instruction counted once";
        for (const uint32_t at : row.touched) {
            uint32_t words[2] = {};
            for (uint32_t side = 0; side < 2; ++side) {
                ASSERT_TRUE(
                    Memory(side).ReadBlock(at, sizeof(uint32_t), reinterpret_cast<uint8_t*>(&words[side])));
            }
            EXPECT_EQ(words[1], words[0]) << "the word at 0x" << std::hex << at;
        }
    }
}

TEST_F(ControlFlowSystemDifferentialTest, AFaultingLoadAbandonsItsInstructionOnce) {
    // inc r5 ; ld r1, [r2, 0] with r2 misaligned ; inc r6: the exception is entered, r5 counted
    // once, r6 never.
    const Case c{"misaligned load",
                 {Inc(5), enc::Ld({}, 1, 2, 0), Inc(6), Halt()},
                 {},
                 {{2, kData + 1}},
                 {{kCode, 16}}};
    Load(c);
    WarmDataPage();
    const LockstepRunner::Outcome outcome = Check(c, 3);
    EXPECT_EQ(outcome.first_mismatch, "");
    EXPECT_EQ(S(1).R[5], kData + 4) << "the instruction before the fault ran once";
    EXPECT_EQ(S(1).R[6], kData);
    EXPECT_EQ(S(1).AE, 1);
    EXPECT_EQ(S(1).auxs[sys::cpu::aux::ERET], kCode + 4);
}

TEST_F(ControlFlowSystemDifferentialTest, AuxiliaryRegisterAccess) {
    using sys::cpu::aux::LP_START;
    const std::vector<Case> cases = {
        {"lr of STATUS32 in line", {enc::Rru6(enc::op::kLr, 0, 1, 0xa), Halt()}, {}, {}, {{kCode, 8}}, {}, 1},
        {"lr and sr through the core",
         {enc::Rrr(enc::op::kSr, 0, 1, 2), enc::Rrr(enc::op::kLr, 0, 3, 2), Halt()},
         {},
         {{1, 0x3000}, {2, LP_START}},
         {{kCode, 4}, {kCode + 4, 8}}},
        {"sr of an auxiliary register that does not exist",
         {Inc(5), enc::Rrr(enc::op::kSr, 0, 1, 2), Inc(6), Halt()},
         {},
         {{1, 0x3000}, {2, 0x7ff}},
         {{kCode, 8}}},
    };
    RunAll(cases, 3);
}

// The unit of `blocks` run natively once on the native side from kCode.
void RunNativelyOnce(testing::DifferentialFixture& fixture, const Blocks& blocks) {
    std::unique_ptr<TranslationWorkUnit> unit = fixture.Unit(blocks);
    const testing::EmittedModule emitted =
        testing::EmitModule(*unit, fixture.Core(1).translation()->GetSimOptions());
    ASSERT_TRUE(emitted.translated);
    std::string error;
    const std::unique_ptr<testing::NativeModule> module = testing::NativeModule::Build(emitted, &error);
    ASSERT_NE(module, nullptr) << error;
    sys::cpu::State& s = fixture.S(1);
    s.pc = kCode;
    s.iterations = 100;
    EnterNative(module->entry(), &s);
}

TEST_F(ControlFlowSystemDifferentialTest, AnAuxiliaryWriteThatLeavesPendingActionsCommitsOnce) {
    // inc r5 ; sr r1, [lp_start] ; inc r6 with an action already pending: the write completes
    // (cpuW_AUX answers 1), so the sr counts once, the PC goes past it and the block stops.
    Load({"sr with an action pending",
          {Inc(5), enc::Rru6(enc::op::kSr, 0, 1, sys::cpu::aux::LP_START), Inc(6), Halt()},
          {},
          {{1, 0x3000}},
          {{kCode, 16}}});
    WarmDataPage();
    sys::cpu::State& s = S(1);
    s.pending_actions = sys::cpu::kPendingPurgeListedTranslations;
    const uint64_t before = s.pct[1];
    RunNativelyOnce(*this, {{kCode, 16}});
    EXPECT_EQ(s.R[5], kData + 4);
    EXPECT_EQ(s.R[6], kData) << "the block stopped behind the write";
    EXPECT_EQ(s.auxs[sys::cpu::aux::LP_START], 0x3000u);
    EXPECT_EQ(s.pc, kCode + 8);
    EXPECT_EQ(s.pct[1] - before, 2u) << "both instructions counted once";
}

TEST_F(ControlFlowSystemDifferentialTest, AWriteThatLeavesPendingActionsAtALoopEndStillEndsThePass) {
    // lp over inc r5 ; sr r1, [lp_start], the loop's last instruction, with an action already
    // pending: the write completes and the block stops, at the loop's start with the count
    // down while the count was above 1, past the loop's end on the last pass.
    const uint32_t end = kCode + 12;
    struct Row {
        uint32_t count;
        uint32_t pc;
    };
    for (const Row& row : {Row{3, kCode + 4}, Row{1, end}}) {
        SCOPED_TRACE(::testing::Message() << "lp_count " << row.count);
        Fresh(false);
        Load({"sr at a loop end with an action pending",
              {enc::Rs12(enc::op::kLpcc, 0, 6), Inc(5),
               enc::Rru6(enc::op::kSr, 0, 1, sys::cpu::aux::LP_START), Halt()},
              {},
              {{1, kCode + 4}, {60, row.count}},
              {{kCode + 4, 8}},
              {{end, kCode + 4}}});
        WarmDataPage();
        sys::cpu::State& s = S(1);
        s.lp_start = s.auxs[sys::cpu::aux::LP_START] = kCode + 4;
        s.lp_end = s.auxs[sys::cpu::aux::LP_END] = end;
        s.L = 0;
        s.pending_actions = sys::cpu::kPendingPurgeListedTranslations;
        s.pc = kCode + 4;
        std::unique_ptr<TranslationWorkUnit> unit = Unit({{kCode + 4, 8}});
        const testing::EmittedModule emitted =
            testing::EmitModule(*unit, Core(1).translation()->GetSimOptions());
        ASSERT_TRUE(emitted.translated);
        std::string error;
        const std::unique_ptr<testing::NativeModule> module = testing::NativeModule::Build(emitted, &error);
        ASSERT_NE(module, nullptr) << error;
        s.iterations = 100;
        EnterNative(module->entry(), &s);
        EXPECT_EQ(s.R[5], kData + 4);
        EXPECT_EQ(s.pc, row.pc) << emitted.text;
        EXPECT_EQ(s.R[60], row.count - 1);
    }
}

TEST_F(ControlFlowSystemDifferentialTest, ChainedBlocksSeeAPostedActionWhereTheirLoopCloses) {
    // Each first block goes forward to the Inc block without looking at actions; the Inc block's
    // branch back to the first block is where a posted action stops the loop. A block that
    // starts with a branch is guarded against a branch in a delay slot: the guard enters an
    // exception and returns, so the block's way to its exit still calls nothing.
    struct Loop {
        Case program;
        uint64_t counted;
        std::vector<std::pair<uint32_t, uint32_t>> registers;
    };
    const std::vector<Loop> loops = {
        {{"an ALU block and an Inc block looping through each other",
          {enc::Rru6(enc::op::kAdd, 1, 1, 1), enc::Brcc(enc::brcc::kLt, 1, 7, 0xc, true),
           enc::Rru6(enc::op::kAdd, 2, 2, 1), Halt(), Inc(5), enc::B(-0x14)},
          {},
          {{1, 0}, {2, 0}, {7, 6}},
          {{kCode, 12}, {kCode + 0x10, 8}}},
         5,
         {{1, 1}, {2, 1}, {5, kData + 4}}},
        {{"a branch block and an Inc block looping through each other",
          {enc::Brcc(enc::brcc::kLt, 1, 7, 0xc, true), enc::Rru6(enc::op::kAdd, 1, 1, 1), Halt(), Inc(5),
           enc::B(-0x10)},
          {},
          {{1, 0}, {7, 6}},
          {{kCode, 8}, {kCode + 0xc, 8}}},
         4,
         {{1, 1}, {5, kData + 4}}},
    };
    for (const Loop& loop : loops) {
        SCOPED_TRACE(loop.program.name);
        Fresh(false);
        Load(loop.program);
        WarmDataPage();
        sys::cpu::State& s = S(1);
        s.pending_actions = sys::cpu::kPendingPurgeListedTranslations;
        const uint64_t before = s.pct[1];
        RunNativelyOnce(*this, loop.program.blocks);
        EXPECT_EQ(s.pct[1] - before, loop.counted) << "one pass of each block";
        EXPECT_EQ(s.pc, kCode);
        for (const auto& [reg, value] : loop.registers) {
            EXPECT_EQ(s.R[reg], value) << "r" << reg;
        }
        // Without an action the unit runs the loop to its end, in lockstep with the interpreter.
        Fresh(false);
        Check(loop.program);
    }
}

TEST_F(ControlFlowSystemDifferentialTest, AFailedAuxiliaryWriteAbandonsItsInstruction) {
    // sr of a register that does not exist: cpuW_AUX answers 2, the exception is entered and
    // only the instruction before counts.
    Load({"sr of nothing",
          {Inc(5), enc::Rrr(enc::op::kSr, 0, 1, 2), Inc(6), Halt()},
          {},
          {{1, 1}, {2, 0x7ff}},
          {{kCode, 16}}});
    WarmDataPage();
    sys::cpu::State& s = S(1);
    const uint64_t before = s.pct[1];
    RunNativelyOnce(*this, {{kCode, 16}});
    EXPECT_EQ(s.R[5], kData + 4);
    EXPECT_EQ(s.R[6], kData);
    EXPECT_EQ(s.AE, 1);
    EXPECT_EQ(s.auxs[sys::cpu::aux::ERET], kCode + 4);
    EXPECT_EQ(s.pct[1] - before, 1u);
}

TEST_F(ControlFlowSystemDifferentialTest, AnExchangeSwapsRegisterAndMemory) {
    const std::vector<Case> cases = {
        {"ex", {enc::Sop(enc::sop::kEx, 1, 2), Halt()}, {}, {{1, 0x5A5A5A5A}, {2, kData}}, {{kCode, 8}}},
    };
    RunAll(cases);
}

TEST_F(ControlFlowSystemDifferentialTest, SystemInstructions) {
    namespace zop = enc::zop;
    const std::vector<Case> cases = {
        {"flag of the condition flags",
         {enc::Rrr(enc::op::kFlag, 0, 0, 1), Halt()},
         {},
         {{1, 0xF00}},
         {{kCode, 4}}},
        {"trap_s enters its exception",
         {Inc(5), Short(enc::Trap16(enc::s16::kTrap, 0)), Inc(6)},
         {},
         {},
         {{kCode, 8}}},

    };
    RunAll(cases, 4);
}

TEST_F(ControlFlowSystemDifferentialTest, OptionalInstructions) {
    namespace mem = enc::mem;
    const std::vector<Case> cases = {
        {"ldd", {Inc(5), enc::Ld({mem::kDouble}, 10, 2, 8), Halt()}, {}, {{2, kData}}, {{kCode, 12}}},
        {"std",
         {Inc(5), enc::St({mem::kDouble}, 6, 2, 8), Halt()},
         {},
         {{2, kData}, {6, 1}, {7, 2}},
         {{kCode, 12}}},
        {"std of an immediate",
         {Inc(5), enc::StImm({mem::kDouble}, -3, 2, 8), Halt()},
         {},
         {{2, kData}},
         {{kCode, 12}}},
        {"llock then scond",
         {enc::Sop(enc::sop::kLlock, 1, 2), enc::Sop(enc::sop::kScond, 7, 2), Halt()},
         {},
         {{2, kData + 4}, {7, 0x77}},
         {{kCode, 12}}},
        {"scond without a reservation",
         {enc::Sop(enc::sop::kScond, 7, 2), Halt()},
         {},
         {{2, kData + 4}, {7, 0x77}},
         {{kCode, 8}}},
        {"enter_s blink alone",
         {Short(enc::EnterLeave16(true, 0, true)), Halt()},
         {},
         {{31, 0x1234}},
         {{kCode, 8}}},
        {"enter_s and leave_s of three registers, blink and fp",
         {Short(enc::EnterLeaveFp16(true, 3, true, true)), enc::Ld({}, 13, 2, 0), enc::Ld({}, 14, 2, 4),
          Short(enc::EnterLeaveFp16(false, 3, true, true)), Halt()},
         {},
         {{2, kData}, {13, 0x13}, {14, 0x14}, {15, 0x15}, {27, 0x27}, {31, 0x31}},
         {{kCode, 20}}},
        {"leave_s with the jump through blink",
         {Short(enc::EnterLeave16(true, 2, true)), Short(enc::EnterLeaveFp16(false, 2, true, false, true))},
         {{kCode + 0x40, {Halt()}}},
         {{13, 0x13}, {14, 0x14}, {31, kCode + 0x40}},
         {{kCode, 6}}},
        {"bi into a table of branches",
         {enc::Rrr(enc::op::kBi, 0, 0, 7), enc::B(0x20), enc::B(0x20), enc::B(0x20)},
         {{kCode + 0x2c, {Inc(4), Halt()}}},
         {{7, 2}},
         {{kCode, 4}, {kCode + 12, 4}, {kCode + 0x2c, 8}}},
    };
    RunAll(cases, 2000, true);
}

TEST_F(ControlFlowSystemDifferentialTest, ABreakHaltsAtItselfWithoutCounting) {
    // As the interpreter does: the core halts with the PC at the break, which runs again when
    // the core is restarted, so only the instruction before it counts.
    Load({"brk", {Inc(5), enc::Zop(enc::zop::kBrk, 1, 0)}, {}, {}, {{kCode, 8}}});
    WarmDataPage();
    sys::cpu::State& s = S(1);
    const uint64_t before = s.pct[1];
    RunNativelyOnce(*this, {{kCode, 8}});
    EXPECT_EQ(s.R[5], kData + 4);
    EXPECT_EQ(s.H, 1);
    EXPECT_EQ(s.pc, kCode + 4);
    EXPECT_EQ(s.pct[1] - before, 1u);
}

TEST_F(ControlFlowSystemDifferentialTest, SleepWithBreaksAndSleepsIgnored) {
    Fresh(true);
    const Case c{"sleep", {Inc(5), enc::Zop(enc::zop::kSleep, 1, 0), Inc(6), Halt()}, {}, {}, {{kCode, 8}}};
    Check(c, 6);
}

} // namespace
} // namespace kestro::translate::control_flow_system_differential_test
