// Block stepping in fast mode runs a block's plain instructions on the fast engine's lean path
// and looks at the others one by one; the engine goes on from one block to the next itself while
// the loop would only profile the block. Whatever the blocks' shapes, it must leave the core, the
// instruction counts, the block profile, the dispatches and the entries into native code as they
// are when the loop steps every instruction through the engine's full cycle.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <valarray>
#include <vector>

#include "../../SystemFixture.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/KestroZornIntf.h"
#include "support/Encoder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "translate/TranslationModule.h"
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

uint64_t InterpretedInstructions(const cpu::Processor& core) {
    return core.performance_counters()->counters()[cpu::pct::PerformanceCounters::kInterpretedInstructions];
}

// Keeps what each dispatch hands over, as (virtual address, instructions, successors) per block,
// and where the core stood: (PC, budget left, instructions interpreted).
class RecordingDispatcher : public translate::TranslationDispatchInterface {
public:
    using Block = std::tuple<uint32_t, size_t, std::set<uint32_t>>;
    using Point = std::tuple<uint32_t, int32_t, uint64_t>;
    explicit RecordingDispatcher(const cpu::Processor& core) : core_(core) {}
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override {
        const cpu::State& state = core_.state();
        points.emplace_back(state.pc, state.iterations, InterpretedInstructions(core_));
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
    std::vector<Point> points;

private:
    const cpu::Processor& core_;
};

// Stands in for the native code of a one-instruction block: adds 100 to r4 and goes on after the
// block's 4 bytes. Keeps where the core stood when it was entered, as RecordingDispatcher does.
std::vector<RecordingDispatcher::Point> native_entries;
const cpu::Processor* native_core = nullptr;
void NativeBlock(cpu::State* state) {
    native_entries.emplace_back(state->pc, state->iterations, InterpretedInstructions(*native_core));
    state->R[4] += 100;
    state->pc += 4;
    state->iterations -= 1;
}

// Everything a run leaves that block stepping may change.
struct Outcome {
    std::vector<uint32_t> registers;
    uint32_t pc = 0;
    uint32_t halted = 0;
    uint64_t instructions = 0;
    // (physical address, virtual address, size, count, state, flags) of every profiled block.
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> blocks;
    // The edges every block's memo holds, with their intervals, and the memo's next place: which
    // later profiles search the page's edges depends on them.
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint32_t>> memos;
    // Per page: its edges (key, block) and the last block of every context.
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    std::vector<uint64_t> last_addresses;
    uint32_t follow_bits = 0;
    std::vector<std::vector<RecordingDispatcher::Block>> dispatched;
    std::vector<RecordingDispatcher::Point> dispatch_points;
    std::vector<RecordingDispatcher::Point> native_entries;
    // Whether the module of Case::module_code got its code.
    bool module_coded = false;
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
    // Where the jump cache holds NativeBlock from the start, if anywhere.
    uint32_t native = 0;
    // Where every exception vector leads, if anywhere.
    uint32_t handler = 0;
    // Instructions the plain interpreter runs before the mixed-mode loop starts.
    uint32_t interpreted_first = 0;
    // The call of the mixed-mode loop before which NativeBlock is installed at `native`; 0: from
    // the start.
    int native_from_call = 0;
    // A block whose module gets NativeBlock as its code between two calls of the loop, two calls
    // after a dispatch queued it, as a compile worker would give it; 0: none.
    uint32_t module_code = 0;
    // What happens to the core between two calls of the loop, if anything.
    std::function<void(cpu::Processor&)> between_calls = nullptr;
};

using enc::Halt;
using enc::Inc;

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kData = 0x6000;
constexpr uint32_t kVectors = 0x8000;
constexpr uint32_t kHandler = 0x5000;
// Every block is hot after a few iterations; a dispatch follows every 40 profiled blocks.
constexpr uint32_t kTraceSize = 40;

// A loop that traps once per iteration into a handler of two blocks; the second returns with
// rtie, which serves pending actions and so is not profiled.
Case TrapCase(uint32_t iterations) {
    return {"a trap whose handler runs at the exception level and returns",
            {{kCode,
              {Inc(1), enc::Trap16(enc::s16::kTrap, 0) | enc::Zop16(enc::s16::kNop) >> 16,
               enc::Brcc(kNe, 1, 3, -8), Halt()}},
             {kHandler, {Inc(2), enc::B(4), Inc(6), enc::Zop(enc::zop::kRtie, 1, 0)}}},
            {{3, iterations}},
            1000,
            0,
            kHandler};
}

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
        RecordingDispatcher dispatcher(core);
        core.translation()->SetDispatcher(&dispatcher);
        native_entries.clear();
        native_core = &core;
        if (c.native != 0 && c.native_from_call == 0) {
            core.InstallNativeEntry(c.native, &NativeBlock);
        }
        for (const Piece& piece : c.pieces) {
            for (size_t i = 0; i < piece.words.size(); ++i) {
                Program(piece.at + static_cast<uint32_t>(4 * i), {piece.words[i]});
            }
        }
        for (const auto& [reg, value] : c.registers) {
            S().R[reg] = value;
        }
        if (c.handler != 0) {
            // The core enters a vector's code, eight bytes per vector: each one branches to
            // the handler.
            S().auxs[cpu::aux::INT_VECTOR_BASE] = kVectors;
            for (uint32_t at = kVectors; at < kVectors + 0x800; at += 8) {
                Program(at, {enc::B(static_cast<int32_t>(c.handler - at))});
            }
        }
        StartAt(0, kCode);
        if (c.interpreted_first != 0) {
            core.RunInInterpreter(c.interpreted_first);
        }
        int waited = 0;
        for (int call = 0; call < 100000 && S().H == 0; ++call) {
            if (c.native != 0 && c.native_from_call != 0 && call == c.native_from_call) {
                core.InstallNativeEntry(c.native, &NativeBlock);
            }
            core.RunInMixedMode(c.budget);
            if (c.between_calls) {
                c.between_calls(core);
            }
            if (c.module_code != 0 && !out.module_coded) {
                // Two calls after the dispatch, so that the block is linked to while it waits.
                waited = WaitingModule(core, c.module_code) != nullptr ? waited + 1 : 0;
                if (waited == 2) {
                    GiveCode(*WaitingModule(core, c.module_code));
                    out.module_coded = true;
                }
            }
        }
        out.registers.assign(S().R, S().R + 64);
        out.pc = S().pc;
        out.halted = S().H;
        out.instructions = InterpretedInstructions(core);
        const profile::PhysicalProfile& profile = core.translation()->profile();
        for (const auto& [key, page] : profile.pages()) {
            for (const auto& [pa, e] : page->entries()) {
                out.blocks.emplace_back(pa, e->virtual_address, e->size, e->count, e->state, e->flags);
                out.memos.emplace_back(e->memo.edge_sources[0], e->memo.edge_sources[1],
                                       e->memo.edge_intervals[0], e->memo.edge_intervals[1],
                                       e->memo.next_edge);
            }
            for (const auto& [edge, e] : page->edges()) {
                out.edges.emplace_back(edge, e->physical_address);
            }
            for (uint32_t context = 0; context < profile::kProfileContexts; ++context) {
                out.last_addresses.push_back(page->last_address(context));
            }
        }
        out.follow_bits = profile.follow_bits();
        out.dispatched = dispatcher.dispatched;
        out.dispatch_points = dispatcher.points;
        out.native_entries = native_entries;
        return out;
    }

    // The module that the block at `pc` waits for, or null.
    static translate::TranslationModule* WaitingModule(cpu::Processor& core, uint32_t pc) {
        profile::PageProfile* page = core.translation()->profile().FindPage(pc);
        profile::BlockEntry* entry = page != nullptr ? page->Find(pc) : nullptr;
        return entry != nullptr && entry->state == profile::BlockEntry::kQueued ? entry->module : nullptr;
    }
    // Installs NativeBlock as the module's code, as a compile worker installs a module's.
    static void GiveCode(translate::TranslationModule& module) {
        concurrent::ScopedLock lock(module.mutex());
        module.SetFlags(translate::TranslationModule::kTranslated);
        module.set_entry_point(&NativeBlock);
    }

    void RunAll(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Outcome stepped = Run(c, true);
            const Outcome lean = Run(c, false);
            ASSERT_NE(stepped.halted, 0u) << "the program halts";
            EXPECT_FALSE(stepped.blocks.empty());
            EXPECT_FALSE(stepped.dispatch_points.empty()) << "blocks turn hot during the run";
            EXPECT_EQ(lean.registers, stepped.registers);
            EXPECT_EQ(lean.pc, stepped.pc);
            EXPECT_EQ(lean.halted, stepped.halted);
            EXPECT_EQ(lean.instructions, stepped.instructions);
            EXPECT_EQ(lean.blocks, stepped.blocks);
            EXPECT_EQ(lean.memos, stepped.memos);
            EXPECT_EQ(lean.edges, stepped.edges);
            EXPECT_EQ(lean.last_addresses, stepped.last_addresses);
            EXPECT_EQ(lean.follow_bits, stepped.follow_bits);
            EXPECT_EQ(lean.dispatched, stepped.dispatched);
            EXPECT_EQ(lean.dispatch_points, stepped.dispatch_points);
            EXPECT_EQ(lean.native_entries, stepped.native_entries);
            if (c.native != 0) {
                EXPECT_FALSE(stepped.native_entries.empty()) << "the native code is entered";
            }
            if (c.handler != 0) {
                EXPECT_EQ(stepped.registers[2], stepped.registers[1]) << "the handler runs once per trap";
            }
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
        // tst r1, 1 sets Z on every other iteration: add.eq and sub.ne fail in turn.
        {"instructions whose condition fails within a block",
         {{kCode,
           {Inc(1), enc::Rru6(enc::op::kTst, 0, 1, 1, true), enc::CondU6(enc::op::kAdd, 2, 1, 1),
            enc::CondU6(enc::op::kSub, 4, 1, 2), enc::Brcc(kNe, 1, 3, -16), Halt()}}},
         {{3, 120}},
         1000},
        {"a slot instruction whose condition fails",
         {{kCode,
           {Inc(1), enc::Rru6(enc::op::kTst, 0, 1, 1, true), enc::Brcc(kNe, 1, 3, -8, true),
            enc::CondU6(enc::op::kSub, 2, 1, 1), Halt()}}},
         {{3, 120}},
         1000},
        TrapCase(40),
        {"small budgets that end blocks early",
         {{kCode, {Inc(1), Inc(2), Inc(4), Inc(6), enc::Brcc(kNe, 1, 3, -16, true), Inc(2), Halt()}}},
         {{3, 100}},
         3},
    };
    RunAll(cases);
}

TEST_F(BlockSteppingTest, LinksLeaveTheProfileSteppingLeavesWhereTheProfileChanges) {
    // A link may take what the profile knows of a block (its slot, its touched mark, the edge
    // into it in its memo) from the last time; each of these changes the profile under it: a
    // dispatch (every case has several), a block-cache slot taken by another block, native code
    // installed, a profile removed, the follow bits cleared, an exception level entered, and the
    // block's memo losing an edge to another one. J joins three blocks (N, X, Y), which its memo
    // of two edges cannot all hold.
    constexpr uint32_t kJ = kCode + 0x20;
    constexpr uint32_t kN = kCode + 0x30;
    const auto to = [](uint32_t target, uint32_t at) { return static_cast<int32_t>(target - at); };
    // Y is at kCode + 0x10, or reached from there when it lies elsewhere.
    const auto join = [&](uint32_t y) {
        std::vector<Piece> pieces = {
            {kCode, {Inc(1), enc::B(to(kN, kCode + 4)), Inc(2), enc::B(to(kJ, kCode + 12))}},
            {y, {Inc(6), enc::B(to(kJ, y + 4))}},
            {kJ,
             {enc::Brcc(kNe, 2, 1, to(kCode + 8, kJ)), enc::Brcc(kNe, 6, 1, to(kCode + 0x10, kJ + 4)),
              enc::Brcc(kNe, 1, 3, to(kCode, kJ + 8)), Halt()}},
            {kN, {Inc(4), enc::B(to(kJ, kN + 4))}}};
        if (y != kCode + 0x10) {
            pieces.push_back({kCode + 0x10, {enc::B(to(y, kCode + 0x10))}});
        }
        return pieces;
    };
    const std::vector<std::pair<uint32_t, uint32_t>> registers = {{3, 60}};
    // Y at 0x3000 takes the block-cache slot of A (0x1000) and gives it back on every pass.
    std::vector<Case> cases = {
        {"three blocks joining, dispatched", join(kCode + 0x10), registers, 23},
        {"a block that takes another's slot", join(0x3000), registers, 23},
        {"native code installed", join(kCode + 0x10), registers, 23, kN},
        {"a profile removed between calls", join(kCode + 0x10), registers, 23},
        {"the follow bits cleared between calls", join(kCode + 0x10), registers, 23},
        TrapCase(40),
    };
    cases[2].native_from_call = 9;
    cases[3].between_calls = [](cpu::Processor& core) {
        core.translation()->profile().RemoveProfileAndNativeCode(*core.translation(), kJ);
    };
    cases[4].between_calls = [](cpu::Processor& core) { core.translation()->profile().ClearFollowBits(); };
    RunAll(cases);
}

TEST_F(BlockSteppingTest, RunsOfBlocksStopWhereTheLoopTakesOver) {
    // The engine goes on from block to block until the loop has something else to do: native code
    // for the next block, a budget at its end, a block on a page of its own.
    constexpr uint32_t kOther = 0x3000;
    constexpr uint32_t kBack = kCode + 12;
    const std::vector<Piece> pages = {
        {kCode, {Inc(1), Inc(5), enc::B(static_cast<int32_t>(kOther - (kCode + 8)))}},
        {kOther, {Inc(2), enc::B(static_cast<int32_t>(kBack - (kOther + 4)))}},
        {kBack, {Inc(6), enc::Brcc(kNe, 1, 3, static_cast<int32_t>(kCode - (kBack + 4))), Halt()}}};
    const std::vector<Piece> native_after_loop = {
        {kCode, {Inc(1), enc::Brcc(kNe, 1, 3, -4), Inc(4), Inc(4), Halt()}}};
    const std::vector<Case> cases = {
        {"native code for the block after a loop", native_after_loop, {{3, 120}}, 1000, kCode + 8},
        {"native code after a loop, small budgets", native_after_loop, {{3, 120}}, 2, kCode + 8},
        {"blocks that alternate between two pages", pages, {{3, 150}}, 1000},
        {"two pages, one instruction per call", pages, {{3, 60}}, 1},
        {"two pages, budgets that end within blocks", pages, {{3, 60}}, 7},
    };
    RunAll(cases);
}

TEST_F(BlockSteppingTest, ALinkIntoAnotherPageTakesThatPagesFrame) {
    // The second page's fetch entry names a frame of its own (as a memory unit's mapping would),
    // set between the calls once the page is mapped: a block reached on it by a link is profiled
    // at that frame, not as far from the last block's frame as its address is from that block's.
    constexpr uint32_t kOther = 0x3000;
    constexpr uint32_t kBack = kCode + 12;
    constexpr uint32_t kFrame = 0x43000;
    const std::vector<Piece> pages = {
        {kCode, {Inc(1), Inc(5), enc::B(static_cast<int32_t>(kOther - (kCode + 8)))}},
        {kOther, {Inc(2), enc::B(static_cast<int32_t>(kBack - (kOther + 4)))}},
        {kBack, {Inc(6), enc::Brcc(kNe, 1, 3, static_cast<int32_t>(kCode - (kBack + 4))), Halt()}}};
    const auto remap = [](cpu::Processor& core) {
        cpu::PageCache& table = core.page_cache();
        const cpu::PTCEntry& entry = table.EntryOf<cpu::kPageCacheFetch>(kOther);
        const uint32_t tag = cpu::PageCache::LoadTag(entry);
        if (tag != cpu::PageCache::kInvalidTag && (tag & ~cpu::PageCache::kKindMask) == table.TagOf(kOther) &&
            entry.frame_ != kFrame) {
            table.ReplaceEntry<cpu::kPageCacheFetch>(kOther, kFrame, tag & cpu::PageCache::kKindMask,
                                                     entry.blk_);
        }
    };
    Case remapped{"a frame of its own for the second page", pages, {{3, 150}}, 40};
    remapped.between_calls = remap;
    RunAll({remapped});
    // The fixture compares the lean engine's profile with stepping's; that the frame was taken at
    // all is seen here.
    const Outcome lean = Run(remapped, false);
    bool at_frame = false;
    for (const auto& block : lean.blocks) {
        at_frame = at_frame || std::get<0>(block) == kFrame;
    }
    EXPECT_TRUE(at_frame) << "the second page's block is profiled at its frame";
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

TEST_F(BlockSteppingTest, BlocksAtThePageEndAreCountedToItAfterThePlainInterpreter) {
    // The plain interpreter runs a loop first and links its records, the page's last one too;
    // block stepping then finds those links, and a block still ends at the page's end where the
    // instruction there ends it, inside a loop body or at its last instruction.
    Build(Description(1, 1));
    const uint32_t page = Core(0).page_cache().GetPageOffsetMask() + 1;
    const uint32_t end = kCode + page - (kCode & (page - 1));
    const uint32_t to_start = end - 12;
    const std::vector<Piece> across = {
        {kCode, {enc::B(static_cast<int32_t>(to_start - kCode))}},
        {to_start, {Inc(1), Inc(2), Inc(4)}},
        {end, {Inc(6), enc::Brcc(kNe, 1, 3, static_cast<int32_t>(to_start - (end + 4))), Halt()}}};
    const std::vector<Piece> back = {{kCode, {enc::B(static_cast<int32_t>(to_start - kCode))}},
                                     {to_start, {Inc(1), Inc(2), enc::Brcc(kNe, 1, 3, -8)}},
                                     {end, {Halt()}}};
    std::vector<Case> cases;
    for (const uint32_t first : {31u, 200u}) {
        cases.push_back(
            {"the loop runs on into the next page, " + std::to_string(first) + " interpreted first",
             across,
             {{3, 100}},
             1000,
             0,
             0,
             first});
        cases.push_back(
            {"the loop branches back at the page end, " + std::to_string(first) + " interpreted first",
             back,
             {{3, 160}},
             1000,
             0,
             0,
             first});
    }
    RunAll(cases);
}

TEST_F(BlockSteppingTest, AHandlersBlocksFollowOneAnotherInTheExceptionLevelOnly) {
    // The handler's first block is profiled at the exception level (context 0), the loop's
    // blocks at none (context 19): each page's last block is recorded for its own context
    // alone.
    // Few enough blocks that no dispatch clears the interval's records.
    constexpr uint32_t kExceptionContext = 0;
    constexpr uint32_t kTraps = 8;
    const Outcome lean = Run(TrapCase(kTraps), false);
    ASSERT_NE(lean.halted, 0u);
    EXPECT_EQ(lean.registers[2], kTraps);
    EXPECT_TRUE(lean.dispatch_points.empty());
    const profile::PhysicalProfile& profile = Core(0).translation()->profile();
    const profile::PageProfile* handler = profile.FindPage(kHandler);
    const profile::PageProfile* loop = profile.FindPage(kCode);
    ASSERT_NE(handler, nullptr);
    ASSERT_NE(loop, nullptr);
    ASSERT_NE(handler, loop);
    EXPECT_EQ(handler->last_address(kExceptionContext), kHandler);
    EXPECT_EQ(handler->last_address(cpu::Processor::kNoInterruptContext), profile::PageProfile::kNoAddress);
    EXPECT_EQ(loop->last_address(kExceptionContext), profile::PageProfile::kNoAddress);
    EXPECT_NE(loop->last_address(cpu::Processor::kNoInterruptContext), profile::PageProfile::kNoAddress);
    const profile::BlockEntry* entry = handler->Find(kHandler);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, 8u);
}

TEST_F(BlockSteppingTest, ABlockKeepsTheShortestSizeItWasRunWith) {
    // A block of four instructions run whole, then ended early by budgets of two and three
    // instructions, then whole again: its size is the shortest run's, whichever way the loop
    // runs it.
    const std::vector<std::pair<uint32_t, uint32_t>> runs = {{1000, 16}, {2, 8}, {1000, 8}, {3, 8}, {1, 4}};
    for (const bool step_only : {true, false}) {
        SCOPED_TRACE(step_only ? "stepped" : "linked");
        Build(Description(1, 1),
              [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.fast = true; });
        cpu::Processor& core = Core(0);
        if (step_only) {
            core.SetExecutionEngine(cpu::exu::ExecutionEngineInterface::kFastInterpreter,
                                    new StepOnlyEngine(&core));
        }
        ASSERT_NE(core.translation(), nullptr);
        RecordingDispatcher dispatcher(core);
        core.translation()->SetDispatcher(&dispatcher);
        Program(kCode, {Inc(1), Inc(2), Inc(4), enc::B(0x40 - 12)});
        Program(kCode + 0x40, {Halt()});
        for (const auto& [budget, size] : runs) {
            StartAt(0, kCode);
            core.RunInMixedMode(budget);
            const profile::PageProfile* page = core.translation()->profile().FindPage(kCode);
            ASSERT_NE(page, nullptr);
            const profile::BlockEntry* entry = page->Find(kCode);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->size, size) << "after a budget of " << budget;
        }
    }
}

TEST_F(BlockSteppingTest, NativeCodeBetweenTwoBlocksJoinsNeither) {
    // A (interpreted) branches to N (native code from the jump cache), which goes on to C
    // (interpreted), which loops back to A. C is followed by A, but A is never followed by C
    // directly: native code in between clears the follow bits. Few enough blocks that no
    // dispatch clears the interval.
    constexpr uint32_t kNative = kCode + 0x10;
    constexpr uint32_t kJoin = kCode + 0x14;
    const Case c = {"native code between two blocks",
                    {{kCode, {Inc(1), enc::B(static_cast<int32_t>(kNative - (kCode + 4)))}},
                     {kNative, {Inc(4)}},
                     {kJoin, {enc::Brcc(kNe, 1, 3, static_cast<int32_t>(kCode - kJoin)), Halt()}}},
                    {{3, 12}},
                    1000,
                    kNative};
    for (const bool step_only : {true, false}) {
        SCOPED_TRACE(step_only ? "stepped" : "linked");
        const Outcome out = Run(c, step_only);
        ASSERT_NE(out.halted, 0u);
        EXPECT_EQ(out.native_entries.size(), 12u);
        EXPECT_TRUE(out.dispatch_points.empty());
        const std::set<std::pair<uint64_t, uint64_t>> edges(out.edges.begin(), out.edges.end());
        EXPECT_EQ(edges.count({kJoin, kCode}), 1u) << "C, then A";
        EXPECT_EQ(edges.count({kCode, kJoin}), 0u) << "A, native code, then C";
    }
}

TEST_F(BlockSteppingTest, NativeCodeInstalledBetweenRunsIsEnteredAtTheNextLink) {
    // A branches to N, which goes on to C, which loops back to A; the engine links A to N again
    // and again, then native code for N is installed between two calls of the loop. From the
    // next pass on, N's native code runs wherever the loop would enter it: a link that knew N as
    // A's successor before the install must look again. Few enough blocks that no dispatch
    // comes between.
    constexpr uint32_t kNative = kCode + 0x10;
    constexpr uint32_t kJoin = kCode + 0x14;
    const std::vector<Piece> pieces = {
        {kCode, {Inc(1), enc::B(static_cast<int32_t>(kNative - (kCode + 4)))}},
        {kNative, {Inc(4)}},
        {kJoin, {enc::Brcc(kNe, 1, 3, static_cast<int32_t>(kCode - kJoin)), Halt()}}};
    for (const auto& [budget, from_call] : {std::pair{8u, 2}, std::pair{20u, 1}, std::pair{5u, 5}}) {
        Case c = {"native code installed before call " + std::to_string(from_call) + " of budget " +
                      std::to_string(budget),
                  pieces,
                  {{3, 12}},
                  budget,
                  kNative};
        c.native_from_call = from_call;
        SCOPED_TRACE(c.name);
        const Outcome stepped = Run(c, true);
        const Outcome lean = Run(c, false);
        ASSERT_NE(stepped.halted, 0u);
        EXPECT_TRUE(stepped.dispatch_points.empty());
        const uint32_t interpreted = 12 - static_cast<uint32_t>(stepped.native_entries.size());
        EXPECT_GT(interpreted, 1u) << "N is interpreted, and linked to, before the install";
        EXPECT_EQ(stepped.registers[4], interpreted + 100 * (12 - interpreted));
        EXPECT_EQ(lean.registers, stepped.registers);
        EXPECT_EQ(lean.instructions, stepped.instructions);
        EXPECT_EQ(lean.native_entries, stepped.native_entries);
        EXPECT_EQ(lean.blocks, stepped.blocks);
        EXPECT_EQ(lean.edges, stepped.edges);
        EXPECT_EQ(lean.last_addresses, stepped.last_addresses);
        EXPECT_EQ(lean.follow_bits, stepped.follow_bits);
    }
}

TEST_F(BlockSteppingTest, AWaitingBlocksCodeIsEnteredAtTheNextLink) {
    // A branches to N, on a page of its own, which goes on to C, which loops back to A. A
    // dispatch queues N's page, whose compile never comes, while the engine links A to N again
    // and again: A's successor record names a block that waits for its code. Then N's module
    // gets its code between two calls of the loop; from the next pass on the loop enters it
    // wherever stepping does, so a link through the record must ask the module again.
    // Not 0x3000, whose block-cache slot is A's: each would drop the other's records.
    constexpr uint32_t kWaiting = 0x3040;
    constexpr uint32_t kJoin = kCode + 0x10;
    const std::vector<Piece> pieces = {
        {kCode, {Inc(1), enc::B(static_cast<int32_t>(kWaiting - (kCode + 4)))}},
        {kWaiting, {Inc(4), enc::B(static_cast<int32_t>(kJoin - (kWaiting + 4)))}},
        {kJoin, {enc::Brcc(kNe, 1, 3, static_cast<int32_t>(kCode - kJoin)), Halt()}}};
    constexpr uint32_t kPasses = 120;
    for (const uint32_t budget : {50u, 37u, 6u}) {
        Case c = {"calls of budget " + std::to_string(budget), pieces, {{3, kPasses}}, budget};
        c.module_code = kWaiting;
        SCOPED_TRACE(c.name);
        const Outcome stepped = Run(c, true);
        const Outcome lean = Run(c, false);
        ASSERT_NE(stepped.halted, 0u);
        ASSERT_TRUE(stepped.module_coded) << "N is queued during the run";
        const uint32_t native = static_cast<uint32_t>(stepped.native_entries.size());
        EXPECT_GT(native, 0u) << "N's code runs";
        EXPECT_LT(native, kPasses - 1) << "N is interpreted, and linked to, before its code";
        EXPECT_EQ(stepped.registers[4], (kPasses - native) + 100 * native);
        EXPECT_EQ(lean.registers, stepped.registers);
        EXPECT_EQ(lean.instructions, stepped.instructions);
        EXPECT_EQ(lean.native_entries, stepped.native_entries);
        EXPECT_EQ(lean.blocks, stepped.blocks);
        EXPECT_EQ(lean.edges, stepped.edges);
        EXPECT_EQ(lean.dispatch_points, stepped.dispatch_points);
        EXPECT_EQ(lean.follow_bits, stepped.follow_bits);
    }
}

TEST_F(BlockSteppingTest, ASingleSteppedSlotJoinsNoBlocks) {
    // A loop of an increment and a delayed branch back to it, one instruction per call: every
    // pass after the branch starts in its open slot, which the loop steps on its own. The branch's
    // block follows the increment's, but the increment's does not follow the branch's: the slot
    // between them clears the context's follow bit.
    constexpr uint32_t kBranch = kCode + 4;
    const Case c = {"a slot stepped on its own",
                    {{kCode, {Inc(1), enc::Brcc(kNe, 1, 3, -4, true), Inc(2), Halt()}}},
                    {{3, 12}},
                    1};
    for (const bool step_only : {true, false}) {
        SCOPED_TRACE(step_only ? "stepped" : "linked");
        const Outcome out = Run(c, step_only);
        ASSERT_NE(out.halted, 0u);
        EXPECT_EQ(out.registers[2], 12u) << "every slot runs";
        const std::set<std::pair<uint64_t, uint64_t>> edges(out.edges.begin(), out.edges.end());
        EXPECT_EQ(edges.count({kCode, kBranch}), 1u);
        EXPECT_EQ(edges.count({kBranch, kCode}), 0u) << "the slot lies between them";
    }
}

// Real programs, built by a real compiler, profiled as the driver runs them: the short path's
// linked blocks must be counted, measured and joined as stepping every instruction does, so
// that the same units, with the same blocks, successors and hotness, are dispatched at the same
// points of the run.
namespace real_programs {

std::string SharedProgs() {
    std::ifstream probe(std::string(KESTRO_SHARED_PROGS) + "/README.md");
    return probe.good() ? KESTRO_SHARED_PROGS : std::string();
}

uint64_t Interpreted(const cpu::Processor& core) {
    return core.state().pct[cpu::pct::PerformanceCounters::kInterpretedInstructions];
}

// Keeps what each dispatch hands over and where the core stood; nothing is compiled, so every
// dispatched block stays queued and interpreted.
class RecordingDispatcher : public translate::TranslationDispatchInterface {
public:
    // (virtual address, instructions, successors, flags) of a block; hotness of its unit.
    using Block = std::tuple<uint32_t, size_t, std::set<uint32_t>, uint8_t>;
    using Unit = std::pair<uint32_t, std::vector<Block>>;
    using Point = std::tuple<uint32_t, uint64_t>;

    explicit RecordingDispatcher(const cpu::Processor& core) : core_(core) {}
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override {
        points.emplace_back(core_.state().pc, Interpreted(core_));
        for (uint32_t i = 0; i < n; ++i) {
            std::unique_ptr<TranslationWorkUnit> unit(units[i]);
            Unit kept{unit->hotness(), {}};
            for (const translate::BasicBlock* block : unit->blocks()) {
                kept.second.emplace_back(block->virtual_address(), block->instructions().size(),
                                         block->successors(), block->flags());
            }
            dispatched.push_back(kept);
        }
        return true;
    }
    uint32_t GetQueueLength() const override { return 0; }

    std::vector<Unit> dispatched;
    std::vector<Point> points;

private:
    const cpu::Processor& core_;
};

// Everything the run leaves that profiling decides.
struct Outcome {
    bool halted = false;
    std::vector<uint32_t> registers;
    uint64_t instructions = 0;
    // (physical address, virtual address, size, count, state, flags) of every block.
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> blocks;
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    std::vector<uint64_t> last_addresses;
    uint32_t follow_bits = 0;
    uint32_t dispatches = 0;
    std::vector<RecordingDispatcher::Unit> dispatched;
    std::vector<RecordingDispatcher::Point> points;
};

// Loads the program as the driver does, with fast mode on and a dispatch every
// `trace_size` blocks, and runs it to its end in budgets of `budget` instructions.
Outcome RunProgram(const std::string& progs, const std::string& family, const std::string& program,
                   uint32_t trace_size, bool step_only) {
    Outcome out;
    static int next_id = 0x7E2A0000;
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(next_id++);
    ex->process_property("kestro_sc_mode", "0");
    ex->process_property("kestro_isa_halt_on_reset", "0");
    ::testing::internal::CaptureStdout();
    ex->init(0, (progs + "/" + family + ".props").c_str());
    ex->process_property("kestro_fast", "1");
    ex->process_property("kestro_fast-trace-size", std::to_string(trace_size).c_str());
    std::string elf = progs + "/elf/" + program + "-" + family + "-O2.elf";
    char* argv[] = {elf.data()};
    const bool ready = ex->prepare_for_simulation(0) == 1 && ex->download(1, argv, 0, 0) == 1;
    cpu::Processor* core =
        ready ? static_cast<zornint::KESTRO_ZORN_EX_impl*>(ex)->wrapped()->core() : nullptr;
    if (core == nullptr || core->translation() == nullptr) {
        ::testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "the program does not load in fast mode";
        ex->destroy();
        return out;
    }
    if (step_only) {
        core->SetExecutionEngine(cpu::exu::ExecutionEngineInterface::kFastInterpreter,
                                 new StepOnlyEngine(core));
    }
    RecordingDispatcher dispatcher(*core);
    core->translation()->SetDispatcher(&dispatcher);
    // A guard only: the programs end well within it.
    for (int pass = 0; pass < 40 && core->state().H == 0; ++pass) {
        uint32_t executed = 0;
        ex->simulate(10000000, &executed, 0);
    }
    ::testing::internal::GetCapturedStdout();
    out.halted = core->state().H != 0;
    out.registers.assign(core->state().R, core->state().R + 64);
    out.instructions = Interpreted(*core);
    const profile::PhysicalProfile& profile = core->translation()->profile();
    for (const auto& [key, page] : profile.pages()) {
        for (const auto& [pa, e] : page->entries()) {
            out.blocks.emplace_back(pa, e->virtual_address, e->size, e->count, e->state, e->flags);
        }
        for (const auto& [source, e] : page->edges()) {
            out.edges.emplace_back(source, e->physical_address);
        }
        for (uint32_t context = 0; context < profile::kProfileContexts; ++context) {
            out.last_addresses.push_back(page->last_address(context));
        }
    }
    out.follow_bits = profile.follow_bits();
    out.dispatches = core->translation()->GetDispatchCount();
    out.dispatched = dispatcher.dispatched;
    out.points = dispatcher.points;
    // The dispatcher goes before the system: nothing may dispatch to it afterwards.
    core->translation()->SetDispatcher(nullptr);
    ex->destroy();
    return out;
}

struct Case {
    std::string family;
    std::string program;
    uint32_t trace_size;
};

TEST(BlockSteppingProgramsTest, RealProgramsDispatchTheUnitsThatSteppingDispatches) {
    const std::string progs = SharedProgs();
    if (progs.empty()) {
        GTEST_SKIP() << "no shared programs at " << KESTRO_SHARED_PROGS;
    }
    // Second and first generation; the default trace size, and one small enough that intervals
    // end inside loops and calls.
    const std::vector<Case> cases = {
        {"heron", "primes", 1024},
        {"plover", "fletcher", 1024},
        {"heron", "strings", 16},
        {"finch", "strings", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family + " " + c.program + ", trace size " + std::to_string(c.trace_size));
        const Outcome stepped = RunProgram(progs, c.family, c.program, c.trace_size, true);
        const Outcome lean = RunProgram(progs, c.family, c.program, c.trace_size, false);
        ASSERT_TRUE(stepped.halted) << "the program ends";
        ASSERT_FALSE(stepped.dispatched.empty()) << "hot pages are dispatched";
        EXPECT_TRUE(lean.halted);
        EXPECT_EQ(lean.registers, stepped.registers);
        EXPECT_EQ(lean.instructions, stepped.instructions);
        EXPECT_EQ(lean.blocks, stepped.blocks);
        EXPECT_EQ(lean.edges, stepped.edges);
        EXPECT_EQ(lean.last_addresses, stepped.last_addresses);
        EXPECT_EQ(lean.follow_bits, stepped.follow_bits);
        EXPECT_EQ(lean.dispatches, stepped.dispatches);
        EXPECT_EQ(lean.points, stepped.points);
        EXPECT_EQ(lean.dispatched, stepped.dispatched);
    }
}

} // namespace real_programs
} // namespace
} // namespace kestro::sys::testing
