// Block stepping in fast mode runs a block's plain instructions on the fast engine's lean path
// and looks at the others one by one. Whatever the block's shape, it must leave the core, the
// instruction counts, the block profile and the dispatched units as they are when the loop
// steps every instruction through the engine's full cycle.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <valarray>
#include <vector>

#include "../../SystemFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::sys::testing {
namespace {

namespace enc = kestro::test;
using enc::brcc::kNe;
using translate::TranslationWorkUnit;

// The fast engine reached only through Execute: the mixed-mode loop then steps every
// instruction of a block itself.
class StepOnlyEngine : public cpu::exu::ExecutionEngineInterface {
public:
    explicit StepOnlyEngine(cpu::Processor* core) : engine_(core) {}
    bool Execute() override { return engine_.Execute(); }

private:
    cpu::exu::InterpreterEngine<cpu::exu::kFastInterpreterMode> engine_;
};

// Keeps what each dispatch hands over, as (virtual address, instructions, successors) per block.
class RecordingDispatcher : public translate::TranslationDispatchInterface {
public:
    using Block = std::tuple<uint32_t, size_t, std::set<uint32_t>>;
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override {
        for (uint32_t i = 0; i < n; ++i) {
            std::unique_ptr<TranslationWorkUnit> unit(units[i]);
            std::vector<Block> blocks;
            for (const translate::BasicBlock* block : unit->blocks()) {
                blocks.emplace_back(block->virtual_address(), block->instructions().size(),
                                    block->successors());
            }
            dispatched.push_back(blocks);
        }
        return true;
    }
    uint32_t GetQueueLength() const override { return 0; }

    std::vector<std::vector<Block>> dispatched;
};

// Everything a run leaves that block stepping may change.
struct Outcome {
    std::vector<uint32_t> registers;
    uint32_t pc = 0;
    uint32_t halted = 0;
    uint64_t instructions = 0;
    // (physical address, virtual address, size, count, state, flags) of every profiled block.
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> blocks;
    std::vector<std::vector<RecordingDispatcher::Block>> dispatched;
};

// The words of a program, each placed from `at`.
struct Piece {
    uint32_t at;
    std::vector<uint32_t> words;
};

struct Case {
    std::string name;
    std::vector<Piece> pieces;
    // Registers set before the run.
    std::vector<std::pair<uint32_t, uint32_t>> registers;
    // The budget of each call of the mixed-mode loop.
    uint32_t budget;
};

uint32_t Inc(uint32_t reg) {
    return enc::Rru6(enc::op::kAdd, reg, reg, 1);
}
uint32_t Halt() {
    return enc::Rru6(enc::op::kFlag, 0, 0, 1);
}

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kData = 0x6000;
// Every block is hot after a few iterations; a dispatch follows every 40 profiled blocks.
constexpr uint32_t kTraceSize = 40;

class BlockSteppingTest : public ::testing::Test, public SystemFixture {
protected:
    Outcome Run(const Case& c, bool step_only) {
        Outcome out;
        Build(Description(1, 1), [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = true;
            sim.fast_trace_size = kTraceSize;
        });
        cpu::Processor& core = Core(0);
        if (step_only) {
            core.SetExecutionEngine(cpu::exu::ExecutionEngineInterface::kFastInterpreter,
                                    new StepOnlyEngine(&core));
        }
        EXPECT_NE(core.translation(), nullptr);
        if (core.translation() == nullptr) {
            return out;
        }
        RecordingDispatcher dispatcher;
        core.translation()->SetDispatcher(&dispatcher);
        for (const Piece& piece : c.pieces) {
            for (size_t i = 0; i < piece.words.size(); ++i) {
                Program(piece.at + static_cast<uint32_t>(4 * i), {piece.words[i]});
            }
        }
        for (const auto& [reg, value] : c.registers) {
            S().R[reg] = value;
        }
        StartAt(0, kCode);
        for (int call = 0; call < 100000 && S().H == 0; ++call) {
            core.RunInMixedMode(c.budget);
        }
        out.registers.assign(S().R, S().R + 64);
        out.pc = S().pc;
        out.halted = S().H;
        out.instructions =
            core.performance_counters()->counters()[cpu::pct::PerformanceCounters::kInterpretedInstructions];
        for (const auto& [key, page] : core.translation()->profile().pages()) {
            for (const auto& [pa, e] : page->entries()) {
                out.blocks.emplace_back(pa, e->virtual_address, e->size, e->count, e->state, e->flags);
            }
        }
        out.dispatched = dispatcher.dispatched;
        return out;
    }

    void RunAll(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Outcome stepped = Run(c, true);
            const Outcome lean = Run(c, false);
            ASSERT_NE(stepped.halted, 0u) << "the program halts";
            EXPECT_FALSE(stepped.blocks.empty());
            EXPECT_EQ(lean.registers, stepped.registers);
            EXPECT_EQ(lean.pc, stepped.pc);
            EXPECT_EQ(lean.halted, stepped.halted);
            EXPECT_EQ(lean.instructions, stepped.instructions);
            EXPECT_EQ(lean.blocks, stepped.blocks);
            EXPECT_EQ(lean.dispatched, stepped.dispatched);
        }
    }
};

TEST_F(BlockSteppingTest, BlocksOfEveryShapeLeaveWhatSteppingLeaves) {
    // ld r5, [r7]; add r5, 1; st r5, [r7]: a load and a store on host memory.
    const std::vector<uint32_t> memory = {enc::Ld(enc::Access{}, 5, 7, 0), Inc(5),
                                          enc::St(enc::Access{}, 5, 7, 0)};
    std::vector<uint32_t> accesses = memory;
    accesses.push_back(Inc(1));
    accesses.push_back(enc::Brcc(kNe, 1, 3, -16));
    accesses.push_back(Halt());
    const std::vector<Case> cases = {
        {"a counted loop of data processing",
         {{kCode, {Inc(1), enc::Rrr(enc::op::kAdd, 2, 2, 1), enc::Brcc(kNe, 1, 3, -8), Halt()}}},
         {{3, 200}},
         1000},
        {"loads and stores in the loop", {{kCode, accesses}}, {{3, 150}, {7, kData}}, 1000},
        {"a delayed branch taken with its slot, then not taken",
         {{kCode, {Inc(1), enc::Brcc(kNe, 1, 3, -4, true), Inc(2), Inc(4), Halt()}}},
         {{3, 120}},
         1000},
        {"a delayed branch in the slot of one never taken",
         {{kCode,
           {Inc(1), enc::Brcc(kNe, 1, 1, 0x40, true), enc::Brcc(kNe, 1, 3, -8, true), Inc(6), Halt()}}},
         {{3, 90}},
         1000},
        {"a call and its return",
         {{kCode, {Inc(1), enc::Bl(0x40 - 4), enc::Brcc(kNe, 1, 3, -8), Halt()}},
          {kCode + 0x40, {Inc(2), enc::Rrr(enc::op::kJ, 0, 0, 31)}}},
         {{3, 100}},
         1000},
        {"a zero-overhead loop",
         {{kCode,
           {enc::Rru6(enc::op::kMov, 0, 60, 7), enc::Rs12(enc::op::kLpcc, 0, 6), Inc(5), Inc(6), Inc(1),
            enc::Brcc(kNe, 1, 3, -20), Halt()}}},
         {{3, 20}},
         1000},
        {"an auxiliary-register read left to the full cycle within a block",
         {{kCode, {Inc(1), enc::Rrr(enc::op::kLr, 0, 8, 11), Inc(2), enc::Brcc(kNe, 1, 3, -12), Halt()}}},
         {{3, 100}, {11, 4}},
         1000},
        {"small budgets that end blocks early",
         {{kCode, {Inc(1), Inc(2), Inc(4), Inc(6), enc::Brcc(kNe, 1, 3, -16, true), Inc(2), Halt()}}},
         {{3, 100}},
         3},
    };
    RunAll(cases);
}

TEST_F(BlockSteppingTest, BlocksAtThePageEndAreCountedToIt) {
    // A loop whose last block ends at the page's last byte, then goes on in the next page; and one
    // with an instruction (a long immediate) that straddles the boundary, which is not profiled.
    Build(Description(1, 1));
    const uint32_t page = Core(0).page_cache().GetPageOffsetMask() + 1;
    const uint32_t end = kCode + page - (kCode & (page - 1));
    const uint32_t to_start = end - 8;
    const std::vector<Case> cases = {
        {"a block that ends at the page end",
         {{kCode, {enc::B(static_cast<int32_t>(to_start - kCode))}},
          {to_start, {Inc(1), Inc(2)}},
          {end, {enc::Brcc(kNe, 1, 3, static_cast<int32_t>(to_start - end)), Halt()}}},
         {{3, 100}},
         1000},
        {"an instruction across the page end",
         {{kCode, {enc::B(static_cast<int32_t>(to_start - kCode))}},
          {to_start, {Inc(1), enc::Rrr(enc::op::kAdd, 2, 2, 62), 0x12345678}},
          {end + 4, {enc::Brcc(kNe, 1, 3, static_cast<int32_t>(to_start - (end + 4))), Halt()}}},
         {{3, 100}},
         1000},
    };
    RunAll(cases);
}

} // namespace
} // namespace kestro::sys::testing
