#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "isa/zorn/Dcode.h"
#include "support/DroppingDispatcher.h"
#include "support/TestCore.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/jit/TranslationRuntimeApi.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/timer/ZornTimers.h"

namespace kestro::sys::cpu {
namespace {

using test::FamilyNamed;
using test::TestCore;

// Counts its calls, advances the PC and runs a per-call action of the test.
class CountingEngine : public exu::ExecutionEngineInterface {
public:
    explicit CountingEngine(Processor* core) : core_(core) {}
    bool Execute() override {
        if (core_->state().H != 0) {
            return false;
        }
        const uint64_t call = calls.fetch_add(1) + 1;
        core_->state().pc += 4;
        if (on_call) {
            on_call(call);
        }
        return core_->state().H == 0;
    }
    std::atomic<uint64_t> calls{0};
    std::function<void(uint64_t)> on_call;

private:
    Processor* core_;
};

class RunLoopTest : public ::testing::Test, public TestCore {
protected:
    void SetUp() override { BuildWith(nullptr); }
    void BuildWith(const Tweak& tweak) {
        Build(FamilyNamed("Plover"), tweak);
        engine_ = new CountingEngine(core_);
        core_->SetExecutionEngine(exu::ExecutionEngineInterface::kFastInterpreter, engine_);
        core_->Reset();
        core_->RestartFromHalted();
    }
    CountingEngine* engine_ = nullptr;
};

TEST_F(RunLoopTest, TheEngineIsCalledOncePerInstructionOfTheBudget) {
    for (uint32_t budget : {1u, 7u, 1000u}) {
        engine_->calls = 0;
        EXPECT_TRUE(core_->RunInInterpreter(budget));
        EXPECT_EQ(engine_->calls.load(), budget);
    }
    // No budget runs nothing (a zero budget must not count down through the whole word).
    engine_->calls = 0;
    EXPECT_TRUE(core_->RunInInterpreter(0));
    EXPECT_EQ(engine_->calls.load(), 0u);
}

TEST_F(RunLoopTest, TimersWhoseTimeDoesNotMoveStillEndTheBudget) {
    // Both loops run the same chunks between the timers' expiries.
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "mixed mode" : "interpreter");
        BuildWith([fast](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            isa.enable_timer_0 = true;
            sim.fast = fast;
        });
        ASSERT_TRUE(core_->instruction_count_timing());
        EXPECT_TRUE(fast ? core_->RunInMixedMode(25) : core_->RunInInterpreter(25));
        EXPECT_EQ(engine_->calls.load(), 25u);
    }
}

TEST_F(RunLoopTest, PendingActionsAreServedBetweenInstructions) {
    struct Case {
        const char* name;
        uint32_t bits;
        bool stops;
        uint32_t left; // bits still pending afterwards
        bool exception_active;
    };
    const Case cases[] = {
        {"stop", kPendingStop, true, 0, false},
        {"instrumentation stop", kPendingIptStop, true, 0, false},
        {"MMU return", kPendingMmuReturn, false, 0, false},
        {"debugger return", kPendingDebugReturn, false, 0, false},
        {"interrupt", kPendingInterrupt, false, 0, false},
        {"interrupt during an exception", kPendingInterrupt, false, kPendingInterrupt, true},
        {"purge all", kPendingPurgeAll, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_->SetRunning(true);
        core_->state().AE = c.exception_active ? 1 : 0;
        engine_->calls = 0;
        engine_->on_call = [&](uint64_t call) {
            if (call == 3) {
                core_->PostPendingActions(c.bits);
            }
        };
        core_->RunInInterpreter(10);
        EXPECT_EQ(engine_->calls.load(), c.stops ? 3u : 10u);
        EXPECT_EQ(core_->IsRunning(), !c.stops);
        EXPECT_EQ(LoadPendingActions(&core_->state()), c.left);
        StorePendingActions(&core_->state(), 0);
    }
}

TEST_F(RunLoopTest, AStopRequestFromAnotherThreadEndsARunningLoop) {
    // Both ways of stopping from outside: the pending stop bit and the running flag.
    for (bool use_flag : {false, true}) {
        SCOPED_TRACE(use_flag ? "running flag" : "pending stop");
        core_->SetRunning(true);
        engine_->calls = 0;
        engine_->on_call = nullptr;
        EXPECT_TRUE(RunStoppedFromOutside(use_flag, [&] {
            for (int i = 0; i < 100000 && engine_->calls.load() < 1000; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }));
        EXPECT_GE(engine_->calls.load(), 1000u);
        EXPECT_LT(engine_->calls.load(), uint64_t{Processor::kUnlimitedBudget});
        EXPECT_FALSE(core_->IsRunning());
    }
}

TEST_F(RunLoopTest, AHaltEndsTheLoopWithTheHaltBitSet) {
    engine_->on_call = [&](uint64_t call) {
        if (call == 5) {
            core_->Halt(false);
        }
    };
    EXPECT_FALSE(core_->RunInInterpreter(100));
    EXPECT_EQ(engine_->calls.load(), 5u);
    EXPECT_EQ(core_->state().H, 1);
    // A halted core executes nothing until it is restarted.
    EXPECT_FALSE(core_->RunInInterpreter(100));
    EXPECT_EQ(engine_->calls.load(), 5u);
    core_->RestartFromHalted();
    engine_->on_call = nullptr;
    EXPECT_TRUE(core_->RunInInterpreter(3));
    EXPECT_EQ(engine_->calls.load(), 8u);
}

TEST_F(RunLoopTest, MixedModeInterpretsBlocksAndCallsInstalledNativeCode) {
    BuildWith([](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.fast = true; });
    ASSERT_FALSE(core_->UsesInterpreterLoop());
    EXPECT_TRUE(core_->RunInMixedMode(12));
    EXPECT_EQ(engine_->calls.load(), 12u);

    // Native code is entered only while the fetch table holds the PC's page.
    static int native_calls;
    native_calls = 0;
    const uint32_t pc = core_->state().pc;
    core_->InstallNativeEntry(pc, [](State* state) {
        ++native_calls;
        state->iterations = 0;
    });
    core_->page_cache().ReplaceEntry<kPageCacheFetch>(pc, pc, 0, nullptr);
    engine_->calls = 0;
    core_->RunInMixedMode(5);
    EXPECT_EQ(native_calls, 1);
    EXPECT_EQ(engine_->calls.load(), 0u);
    EXPECT_FALSE(core_->IsNativeCodeRunning());
}

TEST_F(RunLoopTest, MixedModeRunsAnOpenDelayOrExecutionSlotInTheInterpreter) {
    BuildWith([](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.fast = true; });
    static int native_calls;
    for (char State::*slot : {&State::D, &State::ES}) {
        native_calls = 0;
        engine_->calls = 0;
        const uint32_t pc = core_->state().pc;
        core_->InstallNativeEntry(pc, [](State* state) {
            ++native_calls;
            state->iterations = 0;
        });
        core_->page_cache().ReplaceEntry<kPageCacheFetch>(pc, pc, 0, nullptr);
        core_->state().*slot = 1;
        core_->RunInMixedMode(1);
        core_->state().*slot = 0;
        EXPECT_EQ(native_calls, 0);
        EXPECT_EQ(engine_->calls.load(), 1u);
    }
}

// Wants samples of where native code runs, as the manager does while full compiles wait.
class SamplingDispatcher : public test::DroppingDispatcher {
public:
    bool WantsHeat() const override { return true; }
};

TEST_F(RunLoopTest, NativeCodeOnASliceOfTheBudgetGetsTheRestUnlessATimerMovedItsExpiry) {
    BuildWith([](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.fast = true; });
    SamplingDispatcher sampling;
    core_->translation()->SetDispatcher(&sampling);
    static int native_calls;
    static bool moves_expiry;
    const uint32_t pc = core_->state().pc;
    core_->InstallNativeEntry(pc, [](State* state) {
        // Runs out of whatever it is lent; a timer write moves the next expiry first.
        ++native_calls;
        if (moves_expiry) {
            state->timer_expiry += 100;
        }
        state->iterations = 0;
    });
    core_->page_cache().ReplaceEntry<kPageCacheFetch>(pc, pc, 0, nullptr);
    for (bool moves : {false, true}) {
        SCOPED_TRACE(moves ? "a timer written" : "no timer written");
        moves_expiry = moves;
        native_calls = 0;
        engine_->calls = 0;
        core_->RunInMixedMode(4 * RunLoop::kHeatSlice);
        // The budget is four slices: native code gets the rest of it slice by slice, but a
        // budget sized to a timer's old expiry ends with the slice.
        EXPECT_EQ(native_calls, moves ? 1 : 4);
        EXPECT_EQ(engine_->calls.load(), 0u);
    }
    core_->translation()->SetDispatcher(nullptr);
}

// ---- While full compiles wait, native code runs on a slice of the budget and the run loop
// holds the rest: whatever native code does to the budget, the timers or the core in a slice,
// the run ends as it ends with the whole budget lent. Native code's stand-in runs blocks of
// `block` instructions, counted as generated code counts them, and leaves the timers to the
// chunk's end, which the run loop puts at their next expiry; the block that reaches instruction
// `at` ends there, with the row's runtime call as that instruction.

struct HeldBudgetRow {
    const char* name;
    uint32_t budget = 1u << 21;
    // Done by native code as instruction `at` of the run (within the budget's second slice).
    std::function<void(Processor&)> action = nullptr;
    uint64_t at = 700000;
    int32_t block = 1000;
    RunLoopTest::Tweak tweak = nullptr;
    // Before the run: the timers' registers, the interrupt enable.
    std::function<void(Processor&)> before = nullptr;
    // Nothing stops the run: it spends the whole budget, and no instruction more than a block.
    bool whole = false;
};

void PrintTo(const HeldBudgetRow& row, std::ostream* out) {
    *out << row.name;
}

struct HeldBudgetEnd {
    bool r = false;
    uint64_t instructions = 0;
    uint64_t sleep = 0;
    uint64_t native_calls = 0;
    uint64_t interpreted = 0;
    uint32_t pc = 0;
    uint32_t halted = 0;
    bool running = false;
    uint32_t pending = 0;
    uint64_t expiry = 0;
    bool operator==(const HeldBudgetEnd&) const = default;
};

void PrintTo(const HeldBudgetEnd& end, std::ostream* out) {
    *out << "r " << end.r << ", instructions " << end.instructions << ", sleep " << end.sleep
         << ", native calls " << end.native_calls << ", interpreted " << end.interpreted << ", pc 0x"
         << std::hex << end.pc << std::dec << ", H " << end.halted << ", running " << end.running
         << ", pending " << end.pending << ", expiry " << end.expiry;
}

struct HeldBudgetStandIn {
    static inline const HeldBudgetRow* row = nullptr;
    static inline uint64_t calls = 0;
    static inline bool done = false;
    static void Run(State* s) {
        using Counters = pct::PerformanceCounters;
        ++calls;
        const uint64_t counted =
            s->pct[Counters::kNativeInstructions] + s->pct[Counters::kInterpretedInstructions];
        const bool acts = !done && row->action && counted + static_cast<uint64_t>(row->block) > row->at;
        const uint64_t n = acts ? row->at - counted + 1 : static_cast<uint64_t>(row->block);
        s->pct[Counters::kNativeInstructions] += n;
        s->iterations -= static_cast<int32_t>(n);
        if (acts) {
            done = true;
            row->action(*s->ctx);
        }
    }
};

class HeldBudgetTest : public RunLoopTest, public ::testing::WithParamInterface<HeldBudgetRow> {
protected:
    void SetUp() override {}
    HeldBudgetEnd RunWithSamples(bool sampled) {
        const HeldBudgetRow& row = GetParam();
        BuildWith([&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.fast = true;
            if (row.tweak) {
                row.tweak(sim, isa);
            }
        });
        test::DroppingDispatcher unsampled;
        SamplingDispatcher sampling;
        core_->translation()->SetDispatcher(sampled ? &sampling : &unsampled);
        const uint32_t pc = core_->state().pc;
        core_->InstallNativeEntry(pc, HeldBudgetStandIn::Run);
        core_->page_cache().ReplaceEntry<kPageCacheFetch>(pc, pc, 0, nullptr);
        if (row.before) {
            row.before(*core_);
        }
        HeldBudgetStandIn::row = &row;
        HeldBudgetStandIn::calls = 0;
        HeldBudgetStandIn::done = false;
        State& s = core_->state();
        EXPECT_NE(s.pct, nullptr);
        HeldBudgetEnd end;
        end.r = core_->RunInMixedMode(row.budget);
        using Counters = pct::PerformanceCounters;
        end.instructions = s.pct[Counters::kNativeInstructions] + s.pct[Counters::kInterpretedInstructions];
        end.sleep = s.pct[6];
        end.native_calls = HeldBudgetStandIn::calls;
        end.interpreted = engine_->calls.load();
        end.pc = s.pc;
        end.halted = s.H;
        end.running = core_->IsRunning();
        end.pending = LoadPendingActions(&s);
        end.expiry = s.timer_expiry;
        EXPECT_EQ(HeldBudgetStandIn::done, row.action != nullptr) << "the action was done";
        core_->translation()->SetDispatcher(nullptr);
        return end;
    }
};

TEST_P(HeldBudgetTest, NativeCodeOnSlicesEndsTheRunAsWithTheWholeBudget) {
    const HeldBudgetEnd whole = RunWithSamples(false);
    const HeldBudgetEnd sliced = RunWithSamples(true);
    EXPECT_EQ(sliced, whole);
    if (GetParam().whole) {
        EXPECT_GE(sliced.instructions, GetParam().budget);
        EXPECT_LT(sliced.instructions, uint64_t{GetParam().budget} + static_cast<uint64_t>(GetParam().block));
    }
}

std::vector<HeldBudgetRow> HeldBudgetRows() {
    using timer::kControl0Register;
    using timer::kControlInterruptEnable;
    using timer::kLimit0Register;
    const auto timers = [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
        isa.enable_timer_0 = true;
    };
    const auto cycles = [](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
        isa.enable_timer_0 = true;
        sim.cycle = true;
    };
    // Timer 0 counting towards `limit`, its interrupt enabled or not.
    const auto counting = [](uint32_t limit, bool interrupt) {
        return [limit, interrupt](Processor& core) {
            core.AuxRegWrite(kLimit0Register, limit, kAuxAccessProgram);
            core.AuxRegWrite(kControl0Register, interrupt ? uint32_t{kControlInterruptEnable} : 0u,
                             kAuxAccessProgram);
            core.state().E1 = interrupt ? 1 : 0;
            core.units().timer->Start();
        };
    };
    const auto sleep = [](Processor& core) { cpuSleepOrWait(&core, 0, isa::zorn::OpCode::sleep); };
    const auto limit_written = [](Processor& core) {
        EXPECT_NE(cpuW_AUX(&core, kLimit0Register, 1500000), 2) << "the write taken";
    };
    return {
        {.name = "nothing in the way", .whole = true},
        {.name = "a budget of one slice and one instruction",
         .budget = (1u << 19) + 1,
         .block = 1,
         .whole = true},
        {.name = "a budget of two slices and three instructions",
         .budget = (1u << 20) + 3,
         .block = 7,
         .whole = true},
        // The reset a timer's reset mode makes, which leaves the budget, and that of a new
        // simulation (a device or the debugger), which ends it.
        {.name = "a reset", .action = [](Processor& core) { core.Reset(); }},
        {.name = "a reset to the initial state",
         .action = [](Processor& core) { core.ResetToInitialState(true); },
         .tweak = [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.halt_on_reset = false; }},
        {.name = "sleep without timers", .action = sleep},
        {.name = "sleep with a timer that does not wake it",
         .action = sleep,
         .tweak = timers,
         .before = counting(3000000, false)},
        {.name = "sleep woken by the timer's interrupt",
         .action = sleep,
         .tweak = timers,
         .before = counting(1500000, true)},
        {.name = "a timer's limit written",
         .action = limit_written,
         .tweak = timers,
         .before = counting(3000000, true)},
        {.name = "a timer's limit written, cycle timing",
         .action = limit_written,
         .tweak = cycles,
         .before = counting(3000000, true),
         .whole = true},
        {.name = "the timer's interrupt in the second slice",
         .tweak = timers,
         .before = counting(900000, true)},
        {.name = "an interrupt posted",
         .action = [](Processor& core) { core.PostPendingActions(kPendingInterrupt); },
         .whole = true},
        {.name = "a stop posted", .action = [](Processor& core) { core.PostPendingActions(kPendingStop); }},
        {.name = "the running flag cleared", .action = [](Processor& core) { core.SetRunning(false); }},
        {.name = "a halt", .action = [](Processor& core) { cpuHalt(&core); }},
        {.name = "a break", .action = [](Processor& core) { cpuBreak(&core); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldBudgetTest, ::testing::ValuesIn(HeldBudgetRows()),
                         [](const ::testing::TestParamInfo<HeldBudgetRow>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != 0; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
                             }
                             return name;
                         });

// ---- Until its compiler takes units, fast mode interprets on slices of the budget without
// profiling: a timer written there ends the budget where the interpreter's loop ends it.

// Takes no units yet, as the manager while its compiler loads.
class LoadingDispatcher : public test::DroppingDispatcher {
public:
    bool IsAcceptingUnits() const override { return false; }
};

TEST_F(RunLoopTest, UnprofiledSlicesEndTheBudgetWhereTheInterpreterEndsIt) {
    struct Row {
        const char* name;
        bool cycle;
    };
    constexpr uint32_t kBudget = 200000;
    for (const Row& row : {Row{"instruction-count timing", false}, Row{"cycle timing", true}}) {
        uint64_t calls[2] = {};
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (fast ? ", fast mode" : ", interpreter"));
            BuildWith([&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
                isa.enable_timer_0 = true;
                sim.cycle = row.cycle;
                sim.fast = fast;
            });
            LoadingDispatcher loading;
            if (fast) {
                core_->translation()->SetDispatcher(&loading);
            }
            core_->AuxRegWrite(timer::kLimit0Register, 3000000, kAuxAccessProgram);
            core_->units().timer->Start();
            // In the budget's second slice, the program moves the timer's next expiry.
            engine_->on_call = [&](uint64_t call) {
                // Counted as the interpreter counts, so that the timers' time moves.
                core_->state().pct[pct::PerformanceCounters::kInterpretedInstructions] += 1;
                if (call == 70000) {
                    core_->AuxRegWrite(timer::kLimit0Register, 1500000, kAuxAccessProgram);
                }
            };
            EXPECT_TRUE(fast ? core_->RunInMixedMode(kBudget) : core_->RunInInterpreter(kBudget));
            calls[fast] = engine_->calls.load();
            if (fast) {
                core_->translation()->SetDispatcher(nullptr);
            }
        }
        EXPECT_EQ(calls[1], calls[0]) << row.name;
        EXPECT_EQ(calls[0], kBudget) << row.name;
    }
}

// A system whose barriers pass at once and whose main thread answers every event at once.
class RecordingSystem : public SystemInterface {
public:
    uint32_t* GetRunningFlag() override { return &running; }
    uint64_t* GetReservation(uint32_t) override { return &reservation; }
    uint64_t GetReservationInvalidationMask() const override { return ~uint64_t{1}; }
    void WaitAtStartBarrier() override {}
    void WaitAtEndBarrier() override { ended = true; }
    void AddEvent(Event* event) override {
        std::lock_guard<std::mutex> lock(mutex);
        event->handled = 1;
        events.push_back(*event);
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    uint32_t running = 1;
    uint64_t reservation = 0;
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::vector<Event> events;
};

TEST(ProcessorThreadTest, TransitionsRunPauseAndStopTheCoreThread) {
    TestCore fixture;
    fixture.Build(FamilyNamed("Plover"));
    RecordingSystem system;
    arch::ModuleArch* module = fixture.config_->system->modules.begin()->second;
    ioc::Context context(nullptr, ioc::Context::kProcessor, 0, ioc::Context::kNProcessor);
    auto* core = new Processor(&system, *fixture.config_, *fixture.config_->system, *module,
                               *module->cores.begin()->second, &context, 0, ioc::ContextItemId::kProcessor);
    auto* engine = new CountingEngine(core);
    engine->on_call = [&](uint64_t call) {
        if (call == 50) {
            core->Halt(false);
        }
    };
    core->SetExecutionEngine(exu::ExecutionEngineInterface::kFastInterpreter, engine);
    core->Reset();

    // Pausing twice must not block: the second pause is served from the paused state.
    core->Start();
    Processor::StateHandler& handler = core->state_handler();
    handler.AddStateTransition(Processor::StateHandler::kPause);
    handler.AddStateTransition(Processor::StateHandler::kPause);
    handler.AddStateTransition(Processor::StateHandler::kRun);
    for (int i = 0; i < 10000 && system.Events().size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handler.AddStateTransition(Processor::StateHandler::kStop);
    core->Join();

    const std::vector<SystemInterface::Event> events = system.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, SystemInterface::Event::kTransitionDone);
    EXPECT_EQ(events[0].value, SystemInterface::Event::kPaused);
    EXPECT_EQ(events[1].value, SystemInterface::Event::kPaused);
    EXPECT_EQ(events[2].kind, SystemInterface::Event::kRunEnded) << "the halt ends the run";
    EXPECT_EQ(events[3].kind, SystemInterface::Event::kTransitionDone);
    EXPECT_EQ(events[3].value, SystemInterface::Event::kStopped);
    EXPECT_EQ(engine->calls.load(), 50u);
    EXPECT_TRUE(system.ended);
    EXPECT_EQ(handler.state(), Processor::StateHandler::kStopped);
}

} // namespace
} // namespace kestro::sys::cpu
