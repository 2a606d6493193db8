// Fast mode's block profile on a running core: a hot loop over two pages gives one work unit per
// hot page with every block it touched, a store into queued code marks the module dirty, and the
// program computes what the interpreter computes.
#include <gtest/gtest.h>

#include <memory>
#include <valarray>
#include <vector>

#include "../../SystemFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::sys::testing::hot_page_dispatch_test {
namespace {

namespace enc = kestro::test;
using profile::BlockEntry;
using translate::TranslationModule;
using translate::TranslationWorkUnit;

// Stands in for the translation manager: keeps every dispatch's units.
class RecordingDispatcher : public translate::TranslationDispatchInterface {
public:
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override {
        std::vector<TranslationWorkUnit*> dispatch;
        for (uint32_t i = 0; i < n; ++i) {
            dispatch.push_back(units[i]);
            owned_.emplace_back(units[i]);
        }
        dispatches.push_back(dispatch);
        return true;
    }
    uint32_t GetQueueLength() const override { return 0; }
    bool IsAcceptingUnits() const override { return accepting; }
    void RequestCompiler() override { compiler_requests += 1; }

    std::vector<std::vector<TranslationWorkUnit*>> dispatches;
    uint32_t compiler_requests = 0;
    // As a manager whose compiler is still loading, when false.
    bool accepting = true;

private:
    std::vector<std::unique_ptr<TranslationWorkUnit>> owned_;
};

constexpr uint32_t kLoop = 0x1000;  // A: add r20; b kOther
constexpr uint32_t kOther = 0x3000; // D: add r25; b kBack (another page)
constexpr uint32_t kBack = 0x100c;  // C: brne r20, r21, kLoop
constexpr uint32_t kIterations = 3000;

class HotPageDispatchTest : public ::testing::Test, public SystemFixture {
protected:
    void BuildAndRun(bool fast) {
        Load(fast);
        const bool ok = fast ? Core(0).RunInMixedMode(1000000) : Core(0).RunInInterpreter(1000000);
        ASSERT_TRUE(ok || S().H != 0);
        ASSERT_NE(S().H, 0) << "the program halts";
    }

    void Load(bool fast) {
        Build(Description(1, 1), [fast](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_trace_size = 100;
        });
        Program(kLoop,
                {enc::Rru6(enc::op::kAdd, 20, 20, 1), enc::B(static_cast<int32_t>(kOther - (kLoop + 4)))});
        Program(kBack, {enc::Brcc(enc::brcc::kNe, 20, 21, static_cast<int32_t>(kLoop - kBack)),
                        // Rewrites D's first word with itself: a store into queued code.
                        enc::Ld(enc::Access{}, 26, 27, 0), enc::St(enc::Access{}, 26, 27, 0),
                        enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        Program(kOther,
                {enc::Rru6(enc::op::kAdd, 25, 25, 1), enc::B(static_cast<int32_t>(kBack - (kOther + 4)))});
        if (fast) {
            ASSERT_NE(Core(0).translation(), nullptr);
            Core(0).translation()->SetDispatcher(&recorder_);
        } else {
            ASSERT_EQ(Core(0).translation(), nullptr) << "nothing of fast mode without it";
        }
        S().R[21] = kIterations;
        S().R[27] = kOther;
        StartAt(0, kLoop);
    }

    uint64_t Interpreted() {
        return Core(0)
            .performance_counters()
            ->counters()[cpu::pct::PerformanceCounters::kInterpretedInstructions];
    }

    RecordingDispatcher recorder_;
};

TEST_F(HotPageDispatchTest, HotPagesBecomeUnitsWithEveryTouchedBlock) {
    BuildAndRun(false);
    const uint32_t r20 = S().R[20], r25 = S().R[25];
    EXPECT_EQ(r20, kIterations);
    BuildAndRun(true);
    EXPECT_EQ(S().R[20], r20) << "fast mode computes what the interpreter computes";
    EXPECT_EQ(S().R[25], r25);

    ASSERT_FALSE(recorder_.dispatches.empty());
    // The first dispatch: both pages are hot, one unit each, every block of the interval in it.
    const std::vector<TranslationWorkUnit*>& first = recorder_.dispatches.front();
    ASSERT_EQ(first.size(), 2u);
    const TranslationWorkUnit& home = *first[0];
    const TranslationWorkUnit& other = *first[1];
    profile::PhysicalProfile& profile = Core(0).translation()->profile();
    ASSERT_NE(profile.PageKeyOf(kLoop), profile.PageKeyOf(kOther));
    EXPECT_EQ(home.module()->page_key(), profile.PageKeyOf(kLoop));
    EXPECT_EQ(other.module()->page_key(), profile.PageKeyOf(kOther));
    ASSERT_EQ(home.blocks().size(), 2u);
    ASSERT_EQ(other.blocks().size(), 1u);
    auto block = home.blocks().begin();
    EXPECT_EQ((*block)->virtual_address(), kLoop);
    EXPECT_EQ((*block)->instructions().size(), 2u);
    ++block;
    EXPECT_EQ((*block)->virtual_address(), kBack);
    EXPECT_EQ((*block)->successors(), (std::set<uint32_t>{kLoop}));
    // Edges stay within a page: A and C follow one another only through D.
    EXPECT_TRUE((*home.blocks().begin())->successors().empty());
    // More than a trace's worth of blocks ran before the dispatch, split over the three blocks.
    EXPECT_GE(home.hotness() + other.hotness(), 100u);
    EXPECT_GT(other.hotness(), 4u);
    // Later dispatches find nothing new: queued blocks are no longer profiled.
    for (size_t i = 1; i < recorder_.dispatches.size(); ++i) {
        EXPECT_TRUE(recorder_.dispatches[i].empty());
    }

    // The store into D at the end dropped D's module, and only D's.
    EXPECT_NE(other.module()->flags() & TranslationModule::kDirty, 0);
    EXPECT_EQ(home.module()->flags() & TranslationModule::kDirty, 0);
    EXPECT_EQ(profile.FindPage(kOther)->Find(kOther)->state, BlockEntry::kProfiling);
    EXPECT_EQ(profile.FindPage(kLoop)->Find(kLoop)->state, BlockEntry::kQueued);
}

// While the dispatcher takes no units (its compiler still loading) the core interprets without
// profiling, to the instruction its budgets allow, and asks for the compiler once it has run a
// slice of them; from the first budget after it accepts them on, the core profiles and
// dispatches, and the program ends as in the interpreter.
TEST_F(HotPageDispatchTest, NothingIsProfiledUntilTheDispatcherAcceptsUnits) {
    // Long enough for budgets of several slices of the interpreter loop.
    constexpr uint32_t kLongRun = 40000;
    Load(false);
    S().R[21] = kLongRun;
    Core(0).RunInInterpreter(10000000);
    ASSERT_NE(S().H, 0);
    const uint32_t r20 = S().R[20], r25 = S().R[25];
    const uint64_t instructions = Interpreted();
    recorder_.accepting = false;
    Load(true);
    S().R[21] = kLongRun;
    profile::PhysicalProfile& profile = Core(0).translation()->profile();
    uint64_t run = 0;
    // Budgets of less than a slice, of one and of more than one; the request comes once the
    // budgets add up to a slice, and only once.
    struct Budget {
        uint32_t instructions;
        uint32_t requests;
    };
    for (const Budget budget :
         {Budget{1, 0}, Budget{7, 0}, Budget{65527, 0}, Budget{1, 1}, Budget{70001, 1}}) {
        SCOPED_TRACE(budget.instructions);
        ASSERT_TRUE(Core(0).RunInMixedMode(budget.instructions));
        run += budget.instructions;
        EXPECT_EQ(Interpreted(), run);
        EXPECT_EQ(profile.FindPage(kLoop), nullptr) << "no block profiled";
        EXPECT_TRUE(recorder_.dispatches.empty());
        EXPECT_EQ(recorder_.compiler_requests, budget.requests);
    }
    ASSERT_EQ(S().H, 0) << "the loop runs on";
    recorder_.accepting = true;
    const bool ok = Core(0).RunInMixedMode(10000000);
    ASSERT_TRUE(ok || S().H != 0);
    ASSERT_NE(S().H, 0);
    EXPECT_EQ(S().R[20], r20);
    EXPECT_EQ(S().R[25], r25);
    EXPECT_EQ(Interpreted(), instructions);
    EXPECT_FALSE(recorder_.dispatches.empty());
    EXPECT_NE(profile.FindPage(kLoop), nullptr);
    EXPECT_EQ(recorder_.compiler_requests, 1u);
}

// A program that ends within its first slice never asks for the compiler.
TEST_F(HotPageDispatchTest, AShortProgramNeverAsksForTheCompiler) {
    recorder_.accepting = false;
    BuildAndRun(true);
    EXPECT_LT(Interpreted(), uint64_t{1} << 16);
    EXPECT_EQ(recorder_.compiler_requests, 0u);
    EXPECT_TRUE(recorder_.dispatches.empty());
}

} // namespace
} // namespace kestro::sys::testing::hot_page_dispatch_test
