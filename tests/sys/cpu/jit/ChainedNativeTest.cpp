// Native functions that follow each other are entered one after another without the way back
// through the mixed-mode pass, but only while the fetch table still maps the next one's page:
// a function that drops or replaces its page's entry on the way must send the chain back to
// the pass, which fetches the page again before anything of it runs.
#include <gtest/gtest.h>

#include <vector>

#include "../../SystemFixture.h"
#include "support/DroppingDispatcher.h"
#include "support/Encoder.h"
#include "support/FetchTable.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/jit/TranslationPort.h"

namespace kestro::sys::testing::chained_native_test {

namespace enc = kestro::test;
using enc::brcc::kNe;

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kIterations = 30;

using enc::DroppingDispatcher;
using enc::Halt;
using enc::Inc;

// What a stand-in does to the fetch table on every second entry of the first one.
using Drop = kestro::test::FetchDrop;
using kestro::test::MapsPage;

// Where the second stand-in was entered: whether the fetch table mapped its page then, and
// in which mixed-mode call.
struct Entry {
    bool page_mapped;
    int call;
};

// The stand-ins are plain functions: what they share with the test.
struct Shared {
    cpu::Processor* core = nullptr;
    Drop drop = Drop::kNothing;
    uint32_t first = 0;
    int first_entries = 0;
    int call = 0;
    std::vector<int> first_calls;
    std::vector<Entry> seconds;
};
Shared shared;

// Stands for "add r4, r4, 1" at `first`, which goes on to the second block.
void First(cpu::State* s) {
    shared.first_calls.push_back(shared.call);
    s->R[4] += 1;
    s->pc = shared.first + 4;
    s->iterations -= 1;
    if (++shared.first_entries % 2 != 0) {
        return;
    }
    kestro::test::DropFetchEntry(shared.core->page_cache(), shared.first, shared.drop);
}

// Stands for "add r1, r1, 1; brne r1, r3, first" after it.
void Second(cpu::State* s) {
    shared.seconds.push_back({MapsPage(shared.core->page_cache(), s->pc), shared.call});
    s->R[1] += 1;
    s->pc = s->R[1] != s->R[3] ? shared.first : shared.first + 12;
    s->iterations -= 2;
}

class ChainedNativeTest : public ::testing::Test, public SystemFixture {
protected:
    // The loop "add r4, r4, 1; add r1, r1, 1; brne r1, r3" and a halt; in fast mode the jump
    // cache holds the stand-ins of its two blocks, in one page.
    void Run(bool fast, Drop drop) {
        Build(Description(1, 1), [fast](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_trace_size = 1000000;
        });
        cpu::Processor& core = Core(0);
        shared = Shared{};
        shared.core = &core;
        shared.drop = drop;
        shared.first = kCode + 0x40;
        Program(kCode, {enc::B(0x40)});
        Program(shared.first, {Inc(4), Inc(1), enc::Brcc(kNe, 1, 3, -8), Halt()});
        S().R[3] = kIterations;
        if (fast) {
            core.translation()->SetDispatcher(&dispatcher_);
            core.InstallNativeEntry(shared.first, &First);
            core.InstallNativeEntry(shared.first + 4, &Second);
        }
        StartAt(0, kCode);
        for (shared.call = 0; shared.call < 1000 && S().H == 0; ++shared.call) {
            if (fast) {
                core.RunInMixedMode(1000);
            } else {
                core.RunInInterpreter(1000);
            }
        }
    }
    DroppingDispatcher dispatcher_;
};

TEST_F(ChainedNativeTest, NextFunctionIsEnteredOnlyWhileTheFetchTableMapsItsPage) {
    Run(false, Drop::kNothing);
    ASSERT_NE(S().H, 0u);
    const std::vector<uint32_t> expected(S().R, S().R + 64);
    const uint32_t expected_pc = S().pc;

    struct Row {
        const char* name;
        Drop drop;
    };
    for (const Row& row : {Row{"nothing dropped", Drop::kNothing}, Row{"whole table", Drop::kWholeTable},
                           Row{"its page", Drop::kItsPage},
                           Row{"entry taken by another page", Drop::kEntryTakenByAnotherPage}}) {
        SCOPED_TRACE(row.name);
        Run(true, row.drop);
        ASSERT_NE(S().H, 0u) << "the program halts";
        EXPECT_EQ(std::vector<uint32_t>(S().R, S().R + 64), expected);
        EXPECT_EQ(S().pc, expected_pc);
        ASSERT_FALSE(shared.seconds.empty());
        for (size_t i = 0; i < shared.seconds.size(); ++i) {
            EXPECT_TRUE(shared.seconds[i].page_mapped) << "second function entered " << i;
        }
        // Every first function's block runs native code; the second one's in native code
        // where its page was still mapped, else in the interpreter after the page was fetched.
        EXPECT_EQ(shared.first_calls.size(), kIterations);
        if (row.drop == Drop::kNothing) {
            // Nothing stands in the way: the whole loop runs in one mixed-mode call.
            EXPECT_EQ(shared.seconds.size(), kIterations);
            EXPECT_EQ(shared.seconds.back().call, shared.first_calls.front());
        } else {
            EXPECT_EQ(shared.seconds.size(), kIterations / 2);
        }
    }
}

} // namespace kestro::sys::testing::chained_native_test
