// The translation manager's heap, its start and stop rules, its synchronous mode and its
// statistics, with workers whose code generator is a stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <valarray>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "translate/TranslationManager.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/TranslationWorker.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/CodeBuffer.h"
#include "util/Os.h"

namespace kestro::translate {
namespace {

std::atomic<int> generated{0};

// Takes a while and writes nothing that compiles: every unit is released uncompiled.
bool SlowFailingGenerator(const TranslationWorkUnit&, const arch::conf::SimOptions&, util::CodeBuffer*) {
    util::Os::SleepMicros(20000);
    generated.fetch_add(1);
    return false;
}

class TranslationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        options_.fast = true;
        // No in-process compiler is needed for units that never compile.
        options_.default_jit = false;
        generated = 0;
    }
    void TearDown() override {
        manager_.reset();
        for (TranslationModule* module : modules_) {
            delete module;
        }
    }

    // A unit of `hotness` with a module of its own on `page`, which the test keeps.
    TranslationWorkUnit* Unit(uint32_t hotness, uint64_t page = 0x1000) {
        auto* unit = new TranslationWorkUnit(nullptr, 0);
        unit->AddHotness(hotness);
        modules_.push_back(new TranslationModule(static_cast<uint32_t>(modules_.size()), options_, page));
        unit->set_module(modules_.back());
        return unit;
    }
    void Dispatch(std::vector<uint32_t> hotness) {
        std::valarray<TranslationWorkUnit*> units(hotness.size());
        for (size_t i = 0; i < hotness.size(); ++i) {
            units[i] = Unit(hotness[i]);
        }
        ASSERT_TRUE(manager_->DispatchCompilationUnits(static_cast<uint32_t>(hotness.size()), units));
    }

    arch::conf::SimOptions options_;
    std::unique_ptr<TranslationManager> manager_ = std::make_unique<TranslationManager>();
    std::vector<TranslationModule*> modules_;
};

TEST_F(TranslationManagerTest, NewestDispatchFirstThenHottest) {
    manager_->Configure(options_, 1);
    Dispatch({5, 9, 7});
    Dispatch({1, 3});
    EXPECT_EQ(manager_->interval(), 2u);
    EXPECT_EQ(manager_->GetQueueLength(), 5u);
    std::vector<uint32_t> order;
    while (TranslationWorkUnit* unit = manager_->PopWorkUnit()) {
        order.push_back(unit->hotness());
        delete unit;
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 9, 7, 5}));
    EXPECT_EQ(manager_->GetQueueLength(), 0u);
}

// A unit back for the full compile of its quick code comes after every unit that has no code
// yet, however new or hot it is, and is not counted in the queue length that the hot threshold
// follows. Among such units the oldest dispatch comes first, however cold.
TEST_F(TranslationManagerTest, AUnitBackForItsFullCompileWaitsBehindEveryUnitWithoutCode) {
    manager_->Configure(options_, 1);
    Dispatch({5});
    TranslationWorkUnit* back = Unit(1000);
    back->set_interval(7);
    back->SetUpgrade("text");
    ASSERT_TRUE(manager_->Requeue(back));
    TranslationWorkUnit* older = Unit(1);
    older->set_interval(3);
    older->SetUpgrade("text");
    ASSERT_TRUE(manager_->Requeue(older));
    EXPECT_EQ(manager_->GetQueueLength(), 1u);
    Dispatch({2, 3});
    EXPECT_EQ(manager_->GetQueueLength(), 3u);
    std::vector<uint32_t> order;
    for (int i = 0; i < 3; ++i) {
        TranslationWorkUnit* unit = manager_->PopWorkUnit();
        ASSERT_NE(unit, nullptr);
        order.push_back(unit->hotness());
        delete unit;
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 5}));
    EXPECT_EQ(manager_->GetQueueLength(), 0u) << "only the units with code are left";
    EXPECT_EQ(manager_->PopWorkUnit(), older);
    delete older;
    EXPECT_EQ(manager_->PopWorkUnit(), back);
    delete back;
    EXPECT_EQ(manager_->PopWorkUnit(), nullptr);
}

// A unit without code that comes back (it waited for the compiler) is counted in the queue
// length again and keeps its dispatch's place: behind newer dispatches, before every unit back
// for its full compile.
TEST_F(TranslationManagerTest, AUnitWithoutCodeQueuedAgainCountsAndKeepsItsPlace) {
    manager_->Configure(options_, 1);
    Dispatch({4});
    TranslationWorkUnit* waited = manager_->PopWorkUnit();
    ASSERT_NE(waited, nullptr);
    TranslationWorkUnit* back = Unit(1000);
    back->set_interval(1);
    back->SetUpgrade("text");
    ASSERT_TRUE(manager_->Requeue(back));
    Dispatch({6});
    EXPECT_EQ(manager_->GetQueueLength(), 1u);
    ASSERT_TRUE(manager_->Requeue(waited));
    EXPECT_EQ(manager_->GetQueueLength(), 2u);
    std::vector<TranslationWorkUnit*> order;
    while (TranslationWorkUnit* unit = manager_->PopWorkUnit()) {
        order.push_back(unit);
        EXPECT_EQ(manager_->GetQueueLength(), unit == back ? 0u : 2u - order.size());
    }
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0]->hotness(), 6u);
    EXPECT_EQ(order[1], waited);
    EXPECT_EQ(order[2], back);
    for (TranslationWorkUnit* unit : order) {
        delete unit;
    }
}

// Among units back for their full compile the worker takes the one whose module has the most of
// the cores' recent samples per compile cost (a module's share plus its guest instructions);
// units without a sample keep the order of their dispatches, after the sampled ones. A unit
// without code still goes before them all.
TEST_F(TranslationManagerTest, FullCompilesGoByTheCoresSamplesPerCompileCost) {
    struct Upgrade {
        uint64_t interval;
        uint64_t page;
        uint32_t instructions;
    };
    // A sample of the queued unit of that index, or of a module with nothing queued (kOther).
    constexpr int kOther = -1;
    struct Case {
        const char* what;
        std::vector<Upgrade> queued;
        std::vector<int> samples;
        bool unit_without_code;
        // Indexes into `queued`; -1 for the unit without code.
        std::vector<int> order;
    };
    const Case cases[] = {
        {"no samples: the oldest dispatch first", {{1, 0x1000, 4}, {2, 0x2000, 4}}, {}, false, {0, 1}},
        {"a sampled unit before a colder one queued earlier",
         {{1, 0x1000, 4}, {2, 0x2000, 4}},
         {1},
         false,
         {1, 0}},
        {"samples of a module with nothing queued change nothing",
         {{1, 0x1000, 4}, {2, 0x2000, 4}},
         {kOther, kOther},
         false,
         {0, 1}},
        {"the samples of one module count for it alone, not for its page's other units",
         {{1, 0x1000, 4}, {2, 0x1000, 4}},
         {1},
         false,
         {1, 0}},
        {"fewer samples on a much cheaper compile go first",
         {{1, 0x1000, 200}, {2, 0x2000, 2}},
         {0, 0, 1},
         false,
         {1, 0}},
        {"more samples on a compile of about the same cost go first",
         {{1, 0x1000, 10}, {2, 0x2000, 12}, {3, 0x3000, 10}},
         {2, 1, 1, 1, 2, 2, 2},
         false,
         {2, 1, 0}},
        {"a unit without code before every sampled full compile",
         {{1, 0x1000, 4}, {2, 0x2000, 4}},
         {1},
         true,
         {-1, 1, 0}},
    };
    const TranslationModule other(999, options_, 0x5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager_ = std::make_unique<TranslationManager>();
        manager_->Configure(options_, 1);
        EXPECT_FALSE(manager_->WantsHeat()) << "no full compile has waited";
        std::vector<TranslationWorkUnit*> queued;
        for (const Upgrade& u : c.queued) {
            TranslationWorkUnit* unit = Unit(1, u.page);
            profile::BlockEntry entry(u.page, static_cast<uint32_t>(u.page));
            auto* block = new BasicBlock(entry, unit->zone());
            for (uint32_t i = 0; i < u.instructions; ++i) {
                block->Append();
            }
            ASSERT_TRUE(unit->Add(block));
            unit->set_interval(u.interval);
            unit->SetUpgrade("text");
            ASSERT_TRUE(manager_->Requeue(unit));
            queued.push_back(unit);
        }
        EXPECT_TRUE(manager_->WantsHeat()) << "a full compile waits";
        for (int sample : c.samples) {
            manager_->NoteHeat(sample == kOther ? other : *queued[sample]->module());
        }
        if (c.unit_without_code) {
            Dispatch({1});
        }
        std::vector<int> order;
        while (TranslationWorkUnit* unit = manager_->PopWorkUnit()) {
            const auto at = std::find(queued.begin(), queued.end(), unit);
            order.push_back(at == queued.end() ? -1 : static_cast<int>(at - queued.begin()));
            delete unit;
        }
        EXPECT_EQ(order, c.order);
    }
}

// The samples are a ring of the most recent ones: a module sampled long ago counts no more.
TEST_F(TranslationManagerTest, OnlyTheMostRecentSamplesOrderFullCompiles) {
    manager_->Configure(options_, 1);
    TranslationWorkUnit* older = Unit(1, 0x1000);
    older->set_interval(1);
    older->SetUpgrade("text");
    ASSERT_TRUE(manager_->Requeue(older));
    TranslationWorkUnit* newer = Unit(1, 0x2000);
    newer->set_interval(2);
    newer->SetUpgrade("text");
    ASSERT_TRUE(manager_->Requeue(newer));
    for (uint32_t i = 0; i < 3 * TranslationManager::kHeatSamples / 2; ++i) {
        manager_->NoteHeat(*(i < TranslationManager::kHeatSamples / 2 ? older : newer)->module());
    }
    EXPECT_EQ(manager_->PopWorkUnit(), newer);
    delete newer;
    EXPECT_EQ(manager_->PopWorkUnit(), older);
    delete older;
}

TEST_F(TranslationManagerTest, ADispatchOfNothingChangesNothing) {
    manager_->Configure(options_, 1);
    std::valarray<TranslationWorkUnit*> none(static_cast<TranslationWorkUnit*>(nullptr), 4);
    EXPECT_TRUE(manager_->DispatchCompilationUnits(0, none));
    EXPECT_EQ(manager_->interval(), 0u);
    EXPECT_EQ(manager_->GetQueueLength(), 0u);
}

TEST_F(TranslationManagerTest, StartsOnlyOnceWithWorkersInFastMode) {
    struct Case {
        const char* what;
        bool configure;
        bool fast;
        uint32_t workers;
        bool started;
    };
    const Case cases[] = {
        {"not configured", false, true, 1, false},
        {"interpreter mode", true, false, 1, false},
        {"no workers", true, true, 0, false},
        {"fast mode with two workers", true, true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager_ = std::make_unique<TranslationManager>();
        options_.fast = c.fast;
        if (c.configure) {
            manager_->Configure(options_, c.workers);
        }
        EXPECT_EQ(manager_->StartWorkers(), c.started);
        EXPECT_EQ(manager_->running_workers(), 0u) << "the threads wait for a request";
        manager_->RequestCompiler();
        EXPECT_EQ(manager_->running_workers(), c.started ? c.workers : 0u);
        EXPECT_FALSE(manager_->StartWorkers()) << "a second start";
        EXPECT_TRUE(manager_->StopWorkers());
        if (c.started) {
            for (uint32_t i = 0; i < c.workers; ++i) {
                EXPECT_EQ(manager_->worker(i)->state(), TranslationWorker::kStopped) << "joined";
            }
        }
    }
}

// A dispatch in synchronous mode returns once every unit went through a worker.
TEST_F(TranslationManagerTest, SynchronousDispatchReturnsWhenTheWorkersAreDone) {
    options_.fast_disable_async_jit = true;
    manager_->Configure(options_, 2);
    manager_->SetModuleGenerator(&SlowFailingGenerator);
    ASSERT_TRUE(manager_->StartWorkers());
    Dispatch({1, 2, 3, 4, 5});
    EXPECT_EQ(generated.load(), 5);
    EXPECT_EQ(manager_->GetQueueLength(), 0u);
    EXPECT_TRUE(manager_->worker(0)->idle());
    EXPECT_TRUE(manager_->worker(1)->idle());
}

// Stopping without kept files frees the queued units (each lets go of its module) and joins
// the worker; nothing queued is compiled afterwards.
TEST_F(TranslationManagerTest, StoppingFreesTheQueuedUnits) {
    manager_->Configure(options_, 1);
    manager_->SetModuleGenerator(&SlowFailingGenerator);
    ASSERT_TRUE(manager_->StartWorkers());
    Dispatch({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(manager_->StopWorkers());
    EXPECT_LT(generated.load(), 8) << "queued units were dropped, not compiled";
    EXPECT_EQ(manager_->GetQueueLength(), 0u);
    EXPECT_EQ(manager_->worker(0)->state(), TranslationWorker::kStopped);
    manager_.reset();
    for (TranslationModule* module : modules_) {
        EXPECT_NE(module->flags() & TranslationModule::kReleased, 0) << module->number() << " was let go";
    }
}

// With files kept every queued unit is compiled before the workers stop.
TEST_F(TranslationManagerTest, StoppingWithKeptFilesCompilesEveryQueuedUnit) {
    options_.keep = true;
    manager_->Configure(options_, 1);
    manager_->SetModuleGenerator(&SlowFailingGenerator);
    ASSERT_TRUE(manager_->StartWorkers());
    Dispatch({1, 2, 3, 4});
    ASSERT_TRUE(manager_->StopWorkers());
    EXPECT_EQ(generated.load(), 4);
}

// A run that ends at once leaves the in-process compiler unloaded: without a request no thread
// starts, and a started worker waits a moment before loading it, which the stop ends. With the
// first tier's own code the worker loads it only for a unit, so units are welcome at once.
TEST_F(TranslationManagerTest, AnAsynchronousWorkerStoppedBeforeItsLoadNeverLoadsTheCompiler) {
    options_.default_jit = true;
    for (const bool first_tier : {false, true}) {
        options_.fast_direct_native = first_tier;
        for (const bool requested : {false, true}) {
            SCOPED_TRACE(std::string(first_tier ? "first tier, " : "compiler only, ") +
                         (requested ? "requested" : "never requested"));
            manager_->Configure(options_, 1);
            ASSERT_TRUE(manager_->StartWorkers());
            if (requested) {
                manager_->RequestCompiler();
            }
            EXPECT_EQ(manager_->running_workers(), requested ? 1u : 0u);
            ASSERT_TRUE(manager_->StopWorkers());
            EXPECT_EQ(manager_->worker(0)->state(), TranslationWorker::kStopped);
            EXPECT_FALSE(manager_->worker(0)->has_backend());
            EXPECT_EQ(manager_->IsAcceptingUnits(), first_tier);
            manager_->RequestCompiler();
            EXPECT_EQ(manager_->running_workers(), 0u) << "no start after the stop";
        }
    }
}

// The threads of the asynchronous mode start with the first unit queued, if no core asked for
// the compiler before; the synchronous mode starts them at once, for its dispatches wait.
TEST_F(TranslationManagerTest, QueuedWorkStartsTheThreads) {
    manager_->Configure(options_, 2);
    manager_->SetModuleGenerator(&SlowFailingGenerator);
    ASSERT_TRUE(manager_->StartWorkers());
    EXPECT_EQ(manager_->running_workers(), 0u);
    Dispatch({1});
    EXPECT_EQ(manager_->running_workers(), 2u);
    for (int i = 0; i < 60000 && generated.load() == 0; ++i) {
        util::Os::SleepMicros(1000);
    }
    EXPECT_EQ(generated.load(), 1) << "the unit went through a worker";
    ASSERT_TRUE(manager_->StopWorkers());

    options_.fast_disable_async_jit = true;
    manager_ = std::make_unique<TranslationManager>();
    manager_->Configure(options_, 1);
    ASSERT_TRUE(manager_->StartWorkers());
    EXPECT_EQ(manager_->running_workers(), 1u);
    ASSERT_TRUE(manager_->StopWorkers());
}

// The cores profile only once what they dispatch could be compiled soon: at once with an
// external compiler, in the synchronous mode or where the first tier makes its own machine code;
// else with the in-process compiler in the asynchronous mode, once a worker has loaded it, which
// a stop before the load never does.
TEST_F(TranslationManagerTest, UnitsAreAcceptedOnceAWorkerHasItsCompiler) {
    struct Case {
        const char* name;
        bool in_process;
        bool synchronous;
        bool quick;
        bool native;
        bool keep;
        bool at_start;
    };
    for (const Case& row : {Case{"external", false, false, true, true, false, true},
                            Case{"synchronous", true, true, true, true, false, true},
                            Case{"asynchronous in process, first tier", true, false, true, true, false, true},
                            Case{"first tier through the compiler", true, false, true, false, false, false},
                            Case{"no quick code", true, false, false, true, false, false},
                            Case{"files kept", true, false, true, true, true, false},
                            Case{"asynchronous in process", true, false, false, false, false, false}}) {
        SCOPED_TRACE(row.name);
        options_.default_jit = row.in_process;
        options_.fast_disable_async_jit = row.synchronous;
        options_.fast_direct_quick = row.quick;
        options_.fast_direct_native = row.native;
        options_.keep = row.keep;
        manager_->Configure(options_, 1);
        ASSERT_TRUE(manager_->StartWorkers());
        ASSERT_TRUE(manager_->StopWorkers());
        EXPECT_EQ(manager_->IsAcceptingUnits(), row.at_start);
    }
    // Left to load, the worker makes the units welcome.
    ASSERT_TRUE(manager_->StartWorkers());
    manager_->RequestCompiler();
    for (int i = 0; i < 60000 && !manager_->IsAcceptingUnits(); ++i) {
        util::Os::SleepMicros(1000);
    }
    EXPECT_TRUE(manager_->IsAcceptingUnits());
    ASSERT_TRUE(manager_->StopWorkers());
    EXPECT_TRUE(manager_->worker(0)->has_backend());
}

TEST_F(TranslationManagerTest, StatisticsOnlyOnceWorkersStarted) {
    manager_->Configure(options_, 1);
    ::testing::internal::CaptureStderr();
    manager_->PrintStatistics();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(manager_->StartWorkers());
    ASSERT_TRUE(manager_->StopWorkers());
    ::testing::internal::CaptureStderr();
    manager_->PrintStatistics();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "JIT Compilation Time Statistics [Seconds]\n"
              "-----------------------------------------------------\n"
              "       Profile->IR  Compile      Link    Total\n"
              " Time:        0.00     0.00      0.00     0.00\n"
              "-----------------------------------------------------\n\n");
}

} // namespace
} // namespace kestro::translate
