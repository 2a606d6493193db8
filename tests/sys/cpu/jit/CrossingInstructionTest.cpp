// An instruction that crosses the end of its page is never profiled, so it never gets native
// code: where the code of the pages on either side has, the run loop runs that one instruction
// between the two native functions itself. It must leave the core, the budget and the counts
// as the loop's own block stepping leaves them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../SystemFixture.h"
#include "ioc/Histogram.h"
#include "isa/trace/Tracer.h"
#include "support/DroppingDispatcher.h"
#include "support/Encoder.h"
#include "support/FetchTable.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing::crossing_instruction_test {

namespace enc = kestro::test;
using enc::brcc::kNe;

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kLimm = 0x00012345;
constexpr uint32_t kIterations = 40;

using enc::DroppingDispatcher;
using enc::Halt;
using enc::Inc;

uint64_t InterpretedInstructions(const cpu::Processor& core) {
    return core.performance_counters()->counters()[cpu::pct::PerformanceCounters::kInterpretedInstructions];
}

// Where a stand-in for native code was entered: which one, the budget left, the instructions
// interpreted so far, whether the core was in native code, the mixed-mode call, and whether the
// fetch table mapped its page.
struct Entry {
    int function;
    int32_t iterations;
    uint64_t interpreted;
    bool native_running;
    int call;
    bool page_mapped;
};

// What the stand-in before the crossing instruction does to the fetch table on every second
// entry: to the page of the crossing instruction (its own) or to the page after it.
using Drop = kestro::test::FetchDrop;
using kestro::test::MapsPage;

// The stand-ins are plain functions: what they share with the test.
struct Shared {
    cpu::Processor* core = nullptr;
    uint32_t before = 0; // the block before the crossing instruction
    uint32_t after = 0;  // the block after it
    Drop drop = Drop::kNothing;
    uint32_t dropped = 0; // the PC whose page is dropped
    int befores = 0;
    int call = 0;
    std::vector<Entry> entries;
};
Shared shared;

void Record(int function, const cpu::State& s) {
    shared.entries.push_back({function, s.iterations, InterpretedInstructions(*shared.core),
                              shared.core->IsNativeCodeRunning(), shared.call,
                              MapsPage(shared.core->page_cache(), s.pc)});
}

void DropFetchPage() {
    kestro::test::DropFetchEntry(shared.core->page_cache(), shared.dropped, shared.drop);
}

// Stands for "add r4, r4, 1" at `before`, which goes on to the crossing instruction.
void Before(cpu::State* s) {
    Record(0, *s);
    s->R[4] += 1;
    s->pc = shared.before + 4;
    s->iterations -= 1;
    if (++shared.befores % 2 == 0) {
        DropFetchPage();
    }
}

// Stands for "add r1, r1, 1; brne r1, r3, before" at `after`.
void After(cpu::State* s) {
    Record(1, *s);
    s->R[1] += 1;
    s->pc = s->R[1] != s->R[3] ? shared.before : shared.after + 8;
    s->iterations -= 2;
}

class CrossingInstructionTest : public ::testing::Test, public SystemFixture {
protected:
    // The loop: "add r4, r4, 1" 8 bytes before the page end, the crossing "add r2, r2, limm"
    // with its long immediate in the next page, then "add r1, r1, 1; brne r1, r3" back, and a
    // halt. In fast mode with `natives`, the jump cache holds the stand-ins for the blocks on
    // either side. Budgets of `budget` instructions per mixed-mode call.
    // With `store`, the first instruction is "st r1, [r6]" instead, with r6 the address of the long
    // immediate: each pass rewrites the crossing instruction's second page before it runs.
    void Run(bool fast, bool natives, uint32_t budget, Drop drop = Drop::kNothing, bool drop_after = false,
             bool store = false) {
        Build(Description(1, 1), [this, fast](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_trace_size = 40;
            sim.pc_freq_recording = pc_frequency_;
            if (trace_ != nullptr) {
                sim.trace_flags = arch::conf::SimOptions::kTraceInstructions;
            }
        });
        cpu::Processor& core = Core(0);
        if (trace_ != nullptr) {
            core.tracer()->SetOutHandle(trace_);
        }
        const uint32_t page = core.page_cache().GetPageOffsetMask() + 1;
        const uint32_t end = kCode + page - (kCode & (page - 1));
        shared = Shared{};
        shared.core = &core;
        shared.before = end - 8;
        shared.after = end + 4;
        shared.drop = drop;
        shared.dropped = drop_after ? shared.after : shared.before;
        Program(kCode, {enc::B(static_cast<int32_t>(shared.before - kCode))});
        Program(shared.before,
                {store ? enc::St(enc::Access{}, 1, 6, 0) : Inc(4), enc::Rrr(enc::op::kAdd, 2, 2, 62), kLimm,
                 Inc(1), enc::Brcc(kNe, 1, 3, static_cast<int32_t>(shared.before - (end + 8))), Halt()});
        S().R[3] = kIterations;
        S().R[6] = end;
        if (fast) {
            core.translation()->SetDispatcher(&dispatcher_);
        }
        if (natives) {
            core.InstallNativeEntry(shared.before, &Before);
            core.InstallNativeEntry(shared.after, &After);
        }
        StartAt(0, kCode);
        for (shared.call = 0; shared.call < 100000 && S().H == 0; ++shared.call) {
            if (fast) {
                core.RunInMixedMode(budget);
            } else {
                core.RunInInterpreter(budget);
            }
        }
    }
    DroppingDispatcher dispatcher_;
    bool pc_frequency_ = false;
    // Where the core traces every instruction, if set.
    FILE* trace_ = nullptr;
};

TEST_F(CrossingInstructionTest, BetweenTwoNativeFunctionsItRunsAsBlockSteppingRunsIt) {
    Run(false, false, 1000);
    ASSERT_NE(S().H, 0u);
    const std::vector<uint32_t> expected(S().R, S().R + 64);
    const uint32_t expected_pc = S().pc;
    ASSERT_EQ(expected[2], kIterations * kLimm);

    // Budgets that end anywhere: after the block before, on the crossing instruction, after it.
    for (const uint32_t budget : {1000u, 7u, 3u, 2u, 1u}) {
        SCOPED_TRACE(::testing::Message() << "budget " << budget);
        Run(true, true, budget);
        ASSERT_NE(S().H, 0u) << "the program halts";
        EXPECT_EQ(std::vector<uint32_t>(S().R, S().R + 64), expected);
        EXPECT_EQ(S().pc, expected_pc);
        const std::vector<Entry>& entries = shared.entries;
        ASSERT_EQ(entries.size(), 2 * kIterations);
        // The crossing instruction and the jump from the start and the halt are interpreted.
        EXPECT_EQ(InterpretedInstructions(Core(0)), kIterations + 2);
        uint32_t chained = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "entry " << i);
            const Entry& e = entries[i];
            EXPECT_EQ(e.function, static_cast<int>(i % 2));
            EXPECT_TRUE(e.native_running);
            EXPECT_GT(e.iterations, 0);
            if (e.function == 1) {
                const Entry& before = entries[i - 1];
                // The crossing instruction ran in between, once.
                EXPECT_EQ(e.interpreted, before.interpreted + 1);
                if (e.call == before.call) {
                    // One instruction of the budget for the block before, one for the crossing one.
                    EXPECT_EQ(e.iterations, before.iterations - 2);
                    ++chained;
                }
            }
        }
        if (budget > 2) {
            EXPECT_GT(chained, 0u);
        }
        // Never profiled, whichever way it ran.
        const profile::PageProfile* page = Core(0).translation()->profile().FindPage(shared.before);
        if (page != nullptr) {
            EXPECT_EQ(page->Find(shared.before + 4), nullptr);
        }
    }
}

// The run loop takes the crossing instruction, and the function after it, only while the fetch
// table maps their pages, however an entry was dropped since the last crossing.
TEST_F(CrossingInstructionTest, ItAndTheFunctionAfterItAreTakenOnlyWhileTheFetchTableMapsTheirPages) {
    Run(false, false, 1000);
    ASSERT_NE(S().H, 0u);
    const std::vector<uint32_t> expected(S().R, S().R + 64);
    const uint32_t expected_pc = S().pc;

    const struct {
        Drop drop;
        bool after;
    } cases[] = {{Drop::kNothing, false},
                 {Drop::kWholeTable, false},
                 {Drop::kItsPage, false},
                 {Drop::kItsPage, true},
                 {Drop::kEntryTakenByAnotherPage, false},
                 {Drop::kEntryTakenByAnotherPage, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "drop " << static_cast<int>(c.drop) << (c.after ? " after" : " own"));
        Run(true, true, 1000, c.drop, c.after);
        ASSERT_NE(S().H, 0u) << "the program halts";
        EXPECT_EQ(std::vector<uint32_t>(S().R, S().R + 64), expected);
        EXPECT_EQ(S().pc, expected_pc);
        // A block whose page was dropped is interpreted after the fetch that maps it again.
        EXPECT_GE(InterpretedInstructions(Core(0)), kIterations + 2);
        const std::vector<Entry>& entries = shared.entries;
        uint32_t afters = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "entry " << i);
            EXPECT_TRUE(entries[i].page_mapped);
            afters += entries[i].function == 1 ? 1 : 0;
        }
        // The crossing instruction maps the page after it again as it fetches its long immediate.
        if (c.drop == Drop::kNothing || !c.after) {
            EXPECT_EQ(afters, kIterations);
        } else {
            EXPECT_GE(afters, kIterations / 2) << "only the dropped half is interpreted";
            EXPECT_LT(afters, kIterations);
        }
    }
}

// A store into the page after the crossing instruction changes the instruction: every pass adds
// the long immediate its store has just written, never one decoded before.
TEST_F(CrossingInstructionTest, AStoreIntoItsSecondPageIsSeenByItsNextRun) {
    // The stored word read back as a long immediate: its parcel at the lower address is the upper
    // half.
    uint32_t expected = 0;
    for (uint32_t i = 0; i < kIterations; ++i) {
        expected += i << 16 | i >> 16;
    }
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (fast ? "fast mode" : "interpreter"));
        Run(fast, false, 1000, Drop::kNothing, false, true);
        ASSERT_NE(S().H, 0u) << "the program halts";
        EXPECT_EQ(S().R[2], expected);
        EXPECT_EQ(S().R[1], kIterations);
    }
}

// With an optional feature of the commit on, the instruction goes through the full cycle: the
// instruction counts by address see it as often as the interpreter's do.
TEST_F(CrossingInstructionTest, WithInstructionCountsByAddressItIsCountedAsInTheInterpreter) {
    pc_frequency_ = true;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (fast ? "fast mode" : "interpreter"));
        Run(fast, fast, 1000);
        ASSERT_NE(S().H, 0u);
        util::Histogram* counts =
            Core(0).performance_counters()->histogram(cpu::pct::PerformanceCounters::kPcFrequency);
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(counts->get_value_at_index(shared.before + 4), kIterations);
        if (fast) {
            EXPECT_EQ(shared.entries.size(), 2 * kIterations) << "both sides ran as native code";
        }
    }
}

// Traced, the instruction has the line the interpreter gives it on every pass, however fast mode
// comes to run it, and the budget may end at it.
TEST_F(CrossingInstructionTest, TracedItHasTheInterpretersLines) {
    const auto traced = [this](bool fast, uint32_t budget) {
        trace_ = std::tmpfile();
        EXPECT_NE(trace_, nullptr);
        std::string text;
        if (trace_ == nullptr) {
            return text;
        }
        Run(fast, false, budget);
        EXPECT_NE(S().H, 0u) << "the program halts";
        std::fflush(trace_);
        std::rewind(trace_);
        for (int c = std::fgetc(trace_); c != EOF; c = std::fgetc(trace_)) {
            text.push_back(static_cast<char>(c));
        }
        std::fclose(trace_);
        trace_ = nullptr;
        return text;
    };
    const std::string expected = traced(false, 1000);
    ASSERT_FALSE(expected.empty());
    for (const uint32_t budget : {1000u, 3u, 1u}) {
        SCOPED_TRACE(::testing::Message() << "budget " << budget);
        EXPECT_EQ(traced(true, budget), expected);
    }
}

} // namespace kestro::sys::testing::crossing_instruction_test
