#include <gtest/gtest.h>

#include <atomic>

#include "support/TestCore.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"

// When a translated function returns, the run loop enters the next one straight from the jump
// cache only where its mixed-mode pass would have: these are the cases in which it must not.
namespace kestro::sys::cpu::native_chain_test {

using test::FamilyNamed;
using test::TestCore;

class StepEngine : public exu::ExecutionEngineInterface {
public:
    explicit StepEngine(Processor* core) : core_(core) {}
    bool Execute() override {
        calls.fetch_add(1);
        core_->state().pc += 4;
        return true;
    }
    std::atomic<uint64_t> calls{0};

private:
    Processor* core_;
};

// What the first function does besides going on to the second one's PC.
enum class Leaves {
    kPlainly,
    kEntriesReplaced,
    kDelaySlotOpen,
    kExecutionSlotOpen,
    kBudgetUsed,
    kCoreStopped,
    kToAnUnmappedPage
};

// Native entries are plain functions: what they share with the test lives here.
struct Shared {
    Processor* core = nullptr;
    Leaves leaves = Leaves::kPlainly;
    uint32_t next = 0;
    int first = 0;
    int second = 0;
    bool second_saw_native_running = false;
};
Shared shared;

void First(State* state) {
    ++shared.first;
    state->iterations -= 1;
    state->pc = shared.next;
    switch (shared.leaves) {
    case Leaves::kPlainly:
    case Leaves::kToAnUnmappedPage:
        break;
    case Leaves::kEntriesReplaced:
        shared.core->PostPendingActions(kPendingNativeEntriesReplaced);
        break;
    case Leaves::kDelaySlotOpen:
        state->D = 1;
        break;
    case Leaves::kExecutionSlotOpen:
        state->ES = 1;
        break;
    case Leaves::kBudgetUsed:
        state->iterations = 0;
        break;
    case Leaves::kCoreStopped:
        shared.core->SetRunning(false);
        break;
    }
}

void Second(State* state) {
    ++shared.second;
    shared.second_saw_native_running = shared.core->IsNativeCodeRunning();
    state->iterations = 0;
}

class NativeChainTest : public ::testing::Test, public TestCore {
protected:
    void SetUp() override {
        Build(FamilyNamed("Plover"),
              [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.fast = true; });
        engine_ = new StepEngine(core_);
        core_->SetExecutionEngine(exu::ExecutionEngineInterface::kFastInterpreter, engine_);
        core_->Reset();
        core_->RestartFromHalted();
        shared = Shared{};
        shared.core = core_;
    }
    StepEngine* engine_ = nullptr;
};

TEST_F(NativeChainTest, TheNextFunctionIsEnteredOnlyWhereTheMixedModePassWouldEnterIt) {
    struct Case {
        const char* name;
        Leaves leaves;
        int second;           // calls of the second function
        uint64_t interpreted; // instructions the engine ran of the budget of 3
    };
    const Case cases[] = {
        {"nothing in the way", Leaves::kPlainly, 1, 0},
        // The second function's code may be gone: the run loop serves the action first, and it
        // empties the jump cache.
        {"entries replaced", Leaves::kEntriesReplaced, 0, 2},
        {"delay slot open", Leaves::kDelaySlotOpen, 0, 2},
        {"execution slot open", Leaves::kExecutionSlotOpen, 0, 2},
        {"budget used", Leaves::kBudgetUsed, 0, 0},
        {"core stopped", Leaves::kCoreStopped, 0, 0},
        {"next page not in the fetch table", Leaves::kToAnUnmappedPage, 0, 2},
    };
    const uint32_t start = core_->state().pc;
    const uint32_t page = core_->page_cache().GetPageOffsetMask() + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared.leaves = c.leaves;
        shared.first = 0;
        shared.second = 0;
        shared.next = (c.leaves == Leaves::kToAnUnmappedPage ? start + page : start) + 0x40;
        engine_->calls = 0;
        core_->SetRunning(true);
        core_->state().pc = start;
        core_->state().D = 0;
        core_->state().ES = 0;
        core_->InstallNativeEntry(start, &First);
        core_->InstallNativeEntry(shared.next, &Second);
        core_->page_cache().ReplaceEntry<kPageCacheFetch>(start, start, 0, nullptr);

        core_->RunInMixedMode(3);
        EXPECT_EQ(shared.first, 1);
        EXPECT_EQ(shared.second, c.second);
        EXPECT_EQ(engine_->calls.load(), c.interpreted);
        EXPECT_FALSE(core_->IsNativeCodeRunning());
        if (c.second != 0) {
            // Both run as one stretch of native code.
            EXPECT_TRUE(shared.second_saw_native_running);
        }
    }
}

} // namespace kestro::sys::cpu::native_chain_test
