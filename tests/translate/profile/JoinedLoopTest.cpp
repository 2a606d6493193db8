// A zero-overhead loop whose end block first runs after its start block was translated (the
// loop left early in its first passes): the page's later unit takes the start's module over.
// While that unit waits for its compile the start's first code keeps running; the unit may get
// its code, lose it to a removal of the start's code first, or never get it. Every way the
// program ends as in the interpreter, with either compiler back end.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <valarray>
#include <vector>

#include "CutLoopSystem.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::sys::testing::joined_loop_test {
namespace {

using namespace cut_loop;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kPasses = 300;           // r21, each with a loop of 8 passes
constexpr uint32_t kPassesWithoutEnd = 100; // r22: these leave the loop before its end block

// Hands the core's units to the system's manager, but holds the one that holds the loop's end
// block (the unit that joins the start's module) until the test lets it go or drops it.
class HoldingDispatcher : public translate::TranslationDispatchInterface {
public:
    // The core stops at the end of its block when the unit is held, as at the end of its budget.
    HoldingDispatcher(translate::TranslationDispatchInterface* next, cpu::State* state)
        : next_(next), state_(state) {}
    ~HoldingDispatcher() override { Drop(); }

    bool DispatchCompilationUnits(uint32_t n,
                                  std::valarray<translate::TranslationWorkUnit*>& units) override {
        std::valarray<translate::TranslationWorkUnit*> passed(
            static_cast<translate::TranslationWorkUnit*>(nullptr), n);
        uint32_t m = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (held_ == nullptr && Holds(*units[i], kEndBlock)) {
                held_ = units[i];
                state_->iterations = 0;
            } else {
                passed[m++] = units[i];
            }
        }
        return m == 0 || next_->DispatchCompilationUnits(m, passed);
    }
    uint32_t GetQueueLength() const override { return next_->GetQueueLength(); }
    bool IsAcceptingUnits() const override { return next_->IsAcceptingUnits(); }
    void RequestCompiler() override { next_->RequestCompiler(); }

    translate::TranslationWorkUnit* held() const { return held_; }
    void Release() {
        if (held_ != nullptr) {
            std::valarray<translate::TranslationWorkUnit*> units(held_, 1);
            held_ = nullptr;
            next_->DispatchCompilationUnits(1, units);
        }
    }
    // As a dispatcher without a compiler would: the unit goes without code.
    void Drop() {
        delete held_;
        held_ = nullptr;
    }

private:
    static bool Holds(const translate::TranslationWorkUnit& unit, uint32_t va) {
        for (const translate::BasicBlock* block : unit.blocks()) {
            if (block->virtual_address() == va) {
                return true;
            }
        }
        return false;
    }

    translate::TranslationDispatchInterface* next_;
    cpu::State* state_;
    translate::TranslationWorkUnit* held_ = nullptr;
};

enum class Event { kNone, kInstalled, kStoreIntoStart, kDropped };

struct Outcome : LoopOutcome {
    // Native instructions while the end block's unit was held.
    uint64_t native_while_held = 0;
    bool held = false;
    bool dirty = false;
};

class JoinedLoopTest : public ::testing::TestWithParam<bool>, public CutLoopSystem {
protected:
    JoinedLoopTest() : CutLoopSystem("kestro-joinedloop") {}
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    void TearDown() override {
        dispatcher_.reset();
        system_.reset();
    }

    Outcome Run(bool fast, Event event) {
        BuildAndLoad(fast, GetParam(), kPasses, kPassesWithoutEnd);
        Outcome outcome;
        if (!fast) {
            Core(0).RunInInterpreter(1000000);
        } else {
            cpu::jit::TranslationPort* port = Core(0).translation();
            dispatcher_ = std::make_unique<HoldingDispatcher>(system_->GetTranslationDispatcher(), &S());
            port->SetDispatcher(dispatcher_.get());
            // Up to the end block's unit (a budget that ends inside a block would cut the block), then a
            // while with it held.
            Core(0).RunInMixedMode(1000000);
            outcome.held = dispatcher_->held() != nullptr;
            const uint64_t native = S().pct[PerformanceCounters::kNativeInstructions];
            Core(0).RunInMixedMode(3000);
            outcome.native_while_held = S().pct[PerformanceCounters::kNativeInstructions] - native;
            translate::TranslationModule* joining =
                dispatcher_->held() != nullptr ? dispatcher_->held()->module() : nullptr;
            switch (event) {
            case Event::kNone:
                break;
            case Event::kInstalled:
                dispatcher_->Release();
                break;
            case Event::kStoreIntoStart:
                // What a write into the start's code does: both modules lose their code.
                Core(0).RemoveTranslation(static_cast<uint64_t>(kStart));
                outcome.dirty =
                    joining != nullptr && (joining->flags() & translate::TranslationModule::kDirty) != 0;
                dispatcher_->Release();
                break;
            case Event::kDropped:
                dispatcher_->Drop();
                break;
            }
            while (S().H == 0) {
                Core(0).RunInMixedMode(1000000);
            }
        }
        static_cast<LoopOutcome&>(outcome) = Collect(fast);
        return outcome;
    }

    std::unique_ptr<HoldingDispatcher> dispatcher_;
};

TEST_P(JoinedLoopTest, TheEarlierCodeRunsUntilTheJoinedUnitIsInAndTheProgramEndsAsInTheInterpreter) {
    const Outcome interpreted = Run(false, Event::kNone);
    EXPECT_EQ(interpreted.r6, (kPasses - kPassesWithoutEnd) * 8);
    const struct {
        const char* what;
        Event event;
        bool joined;
    } cases[] = {
        {"the joined unit gets its code", Event::kInstalled, true},
        // Both profiled again, start and end then grow hot in one interval and go into one unit.
        {"a store into the loop start while the unit waits", Event::kStoreIntoStart, true},
        {"the unit goes without code", Event::kDropped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome fast = Run(true, c.event);
        ExpectSameRun(fast, interpreted);
        ASSERT_TRUE(fast.held) << "the end block's unit joins the start's module";
        EXPECT_GT(fast.native_while_held, 0u) << "the start's first code runs while the unit waits";
        EXPECT_EQ(fast.joined, c.joined);
        if (c.event == Event::kStoreIntoStart) {
            EXPECT_TRUE(fast.dirty) << "the waiting unit's module is dropped with the start's";
        }
        if (c.event == Event::kInstalled) {
            EXPECT_GT(fast.native, fast.instructions / 2) << "the joined loop runs translated";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, JoinedLoopTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InProcess" : "External";
                         });

} // namespace
} // namespace kestro::sys::testing::joined_loop_test
