// The fast engine's run of many instructions: its lean cycle (no optional feature on) and its
// full cycle give the same results, the fetch-page check of a decoded-cache hit is never fooled
// by the page it checked last, and a run ends when another thread stops the core.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using test::FamilyNamed;
using test::TestCore;
using FastEngine = exu::InterpreterEngine<exu::kFastInterpreterMode>;

const test::Family& kHeron10 = FamilyNamed("Heron10");
constexpr uint32_t kMultipliers = IsaOptions::kMpy16 | IsaOptions::kMpy32;

// Collatz steps of r1 counted in r2, with a multiply in a delay slot and delayed branches, as
// compiled code has them; it ends spinning on a branch to itself.
std::vector<uint32_t> CollatzProgram() {
    using namespace enc::op;
    return {
        enc::BrccU6(enc::brcc::kEq, 1, 1, 36),          // 0: r1 == 1: done
        enc::BrccU6(enc::brcc::kBbit1, 1, 0, 20, true), // 4: odd r1: to 24, after the slot
        enc::Rru6(kMpy, 3, 1, 3),                       // 8: r3 = 3 * r1 (slot, always)
        enc::Sop(enc::sop::kLsr, 1, 1),                 // 12: r1 >>= 1
        enc::B(-16, true),                              // 16: back to 0, after the slot
        enc::Rru6(kAdd, 2, 2, 1),                       // 20: ++r2 (slot)
        enc::Rru6(kAdd, 1, 3, 1),                       // 24: r1 = r3 + 1
        enc::B(-28, true),                              // 28: back to 0, after the slot
        enc::Rru6(kAdd, 2, 2, 1),                       // 32: ++r2 (slot)
        enc::B(0),                                      // 36: done
    };
}

class EngineRunTest : public ::testing::Test, public TestCore {
protected:
    void StartHeron(bool profiling) {
        Start(kHeron10, [profiling](arch::conf::SimOptions& sim, IsaOptions& isa) {
            isa.mpy_options = kMultipliers;
            sim.profile = profiling;
        });
    }
    void Load(const std::vector<uint32_t>& words, uint32_t at = kCode) {
        for (uint32_t w : words) {
            // Parcels in little-endian order, first parcel first.
            Fill(at, {static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w),
                      static_cast<uint8_t>(w >> 8)});
            at += 4;
        }
        S().pc = kCode;
        S().R[63] = kCode;
    }
    FastEngine* Engine() {
        auto* engine = dynamic_cast<FastEngine*>(core_->current_engine());
        EXPECT_NE(engine, nullptr) << "the fast engine is current";
        return engine;
    }
    uint64_t Instructions() {
        return core_->performance_counters()->counters()[pct::PerformanceCounters::kInterpretedInstructions];
    }
};

TEST_F(EngineRunTest, LeanAndFullCyclesRunAProgramAlike) {
    struct Outcome {
        uint32_t r1, r2, r3, pc;
        uint64_t instructions;
    };
    Outcome outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        StartHeron(profiling);
        FastEngine* engine = Engine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->IsLean(), !profiling);
        Load(CollatzProgram());
        S().R[1] = 27;
        S().R[2] = 0;
        const uint64_t before = Instructions();
        EXPECT_TRUE(core_->RunInInterpreter(5000));
        outcomes[profiling] = {S().R[1], S().R[2], S().R[3], S().pc, Instructions() - before};
        // 27 reaches 1 after 111 steps, the last of them an even one.
        EXPECT_EQ(S().R[1], 1u);
        EXPECT_EQ(S().R[2], 111u);
        EXPECT_EQ(S().R[3], 3u * 2u);
        EXPECT_EQ(S().pc, kCode + 36);
        EXPECT_EQ(outcomes[profiling].instructions, 5000u);
        EXPECT_EQ(S().D, 0);
    }
}

TEST_F(EngineRunTest, TheFetchCheckTellsApartNeighbouringPages) {
    StartHeron(false);
    const uint32_t next_page = kCode + PageSize();
    Load({enc::B(0)}, next_page);
    Load({enc::B(0)});
    // One instruction in each page maps both in the fetch table.
    for (uint32_t pc : {kCode, next_page}) {
        S().pc = pc;
        S().R[63] = pc;
        ASSERT_TRUE(core_->RunInInterpreter(1));
    }
    FastEngine* engine = Engine();
    ASSERT_NE(engine, nullptr);
    PageCache& cache = core_->page_cache();
    ASSERT_EQ(cache.TagOf(kCode), cache.TagOf(next_page)) << "the two pages share a tag";
    EXPECT_TRUE(engine->IsFetchPageCached(kCode));
    EXPECT_TRUE(engine->IsFetchPageCached(next_page));

    // A dropped page is seen right after a look-up of its neighbour, and after one of itself.
    cache.Purge(kPageCacheFetch, static_cast<vaddr_t>(next_page));
    EXPECT_TRUE(engine->IsFetchPageCached(kCode + 8));
    EXPECT_FALSE(engine->IsFetchPageCached(next_page));
    cache.Purge(kPageCacheFetch, static_cast<vaddr_t>(kCode));
    EXPECT_FALSE(engine->IsFetchPageCached(kCode + 8));
}

TEST_F(EngineRunTest, AnotherThreadStopsAnEndlessRun) {
    // Both ways of stopping from outside: the pending stop bit and the running word.
    for (bool use_flag : {false, true}) {
        SCOPED_TRACE(use_flag ? "running word" : "pending stop");
        StartHeron(false);
        Load({enc::B(0)});
        core_->SetRunning(true);
        const uint64_t before = Instructions();
        EXPECT_TRUE(RunStoppedFromOutside(
            use_flag, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
        EXPECT_FALSE(core_->IsRunning());
        EXPECT_LT(Instructions() - before, uint64_t{Processor::kUnlimitedBudget});
    }
}

} // namespace
} // namespace kestro::sys::cpu
