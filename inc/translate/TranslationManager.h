#ifndef KESTRO_TRANSLATE_TRANSLATIONMANAGER_H
#define KESTRO_TRANSLATE_TRANSLATIONMANAGER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <valarray>
#include <vector>

#include "translate/Compiler.h"
#include "translate/TranslationCoreInterface.h"
#include "util/Thread.h"

namespace kestro::arch::conf {
class SimOptions;
}
namespace kestro::util {
class CodeBuffer;
}

namespace kestro::translate {

class TranslationWorker;

// The translation workers and their queue of hot pages. The system configures it once per
// build, starts the workers after its devices and stops them before anything they use is torn
// down. The cores' run loops hand it their hot pages; it keeps them in a heap, newest dispatch
// first and hottest first within one, for the workers to take.
class TranslationManager : public TranslationDispatchInterface {
public:
    // Writes the C module of a unit into the buffer; false when the unit cannot be translated.
    using ModuleGenerator = bool (*)(const TranslationWorkUnit&, const arch::conf::SimOptions&,
                                     util::CodeBuffer*);

    TranslationManager();
    ~TranslationManager() override;
    TranslationManager(const TranslationManager&) = delete;
    TranslationManager& operator=(const TranslationManager&) = delete;

    // Keeps the options and the number of workers asked for; the workers are made by
    // StartWorkers.
    void Configure(const arch::conf::SimOptions& options, uint32_t workers);
    // False when already started, without workers or outside fast mode. In the asynchronous
    // mode the worker threads start later, when a core asks for the compiler or queues a unit:
    // a program that is over before that starts none.
    bool StartWorkers();
    // Joins every worker thread. With files kept every queued unit is compiled first; else the
    // queued units are freed.
    bool StopWorkers();
    // The workers' times, when workers were started.
    void PrintStatistics();

    // Queues the units under one new interval number. Any core thread may call it. In
    // synchronous mode it returns when the workers have compiled every queued unit.
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override;
    uint32_t GetQueueLength() const override { return queue_length_.load(std::memory_order_relaxed); }
    // In the asynchronous mode with the in-process compiler, only once a worker has loaded it
    // (a short program then never pays for profiling), unless the first tier makes its own
    // code. Otherwise at once.
    bool IsAcceptingUnits() const override { return accepting_.load(std::memory_order_acquire); }
    // A worker's compiler is ready.
    void SetAcceptingUnits() { accepting_.store(true, std::memory_order_release); }
    // Starts the worker threads of the asynchronous mode unless they run already.
    void RequestCompiler() override;
    // From the first unit back for its full compile on, the cores' last kHeatSamples samples
    // are kept: the worker takes the full compile whose module has the most of them per compile
    // cost, not the one that was hot when it was queued. They are kept while the first full
    // compiles wait for the compiler outside the heap, so that the first choice is informed.
    bool WantsHeat() const override { return heat_wanted_.load(std::memory_order_relaxed); }
    void NoteHeat(const TranslationModule& module) override;
    static constexpr uint32_t kHeatSamples = 512;
    uint64_t interval() const { return interval_.load(std::memory_order_relaxed); }
    // Queues a unit again, for the full compile of its module's quick translation or one that
    // waited for the compiler, from any thread; false (the unit stays the caller's) once
    // translation is switched off.
    bool Requeue(TranslationWorkUnit* unit);
    // Takes the top unit off the heap; null when it is empty.
    TranslationWorkUnit* PopWorkUnit();
    // A worker's wait for its next unit: the hottest of the newest dispatch, or null once the
    // worker is asked to stop. Units whose module was dropped while they waited go to the
    // worker's release pool.
    TranslationWorkUnit* TakeWork(TranslationWorker& worker);
    // Returns once the worker is asked to stop or the deadline (on the monotonic clock) has
    // passed, whichever comes first.
    void WaitUnlessStopped(TranslationWorker& worker, const timespec& deadline);
    // When the threads may load the in-process compiler: a moment after the workers' start,
    // however much later their threads first run.
    const timespec& load_deadline() const { return load_deadline_; }
    // Returns once the worker is asked to stop or the compiler may be loaded aside while the
    // first tier makes the code: the process, less the workers' threads, has used
    // TranslationWorker::kCompilerAsideDelayMs of processor time since the workers' start, or
    // as much wall time has passed and the worker keeps a unit that the first tier cannot take
    // (TranslationWorker::compiler_wanted), or kCompilerAsideLatestMs have passed.
    void WaitForAsideLoad(TranslationWorker& worker);
    // Wakes the threads that wait on the manager, so that they look again at what they wait for.
    void WakeWorkers();

    // Ends translation for this start of the workers when the compiler cannot be used (its
    // State layout differs): logs why once, drops what is queued and every later dispatch. The
    // cores go on running their code interpreted.
    void SwitchOffTranslation(const std::string& reason);
    bool translation_switched_off() {
        concurrent::ScopedLock lock(mutex_);
        return switched_off_;
    }

    // What writes the C modules (the code generator unless a test sets another); without one no
    // unit is translated.
    void SetModuleGenerator(ModuleGenerator generator) {
        generator_.store(generator, std::memory_order_release);
    }
    ModuleGenerator module_generator() const { return generator_.load(std::memory_order_acquire); }

    bool configured() const { return options_ != nullptr; }
    bool started() const { return started_; }
    bool synchronous() const { return synchronous_; }
    uint32_t requested_workers() const { return requested_workers_; }
    // Worker threads that run now.
    uint32_t running_workers() const {
        return started_ && !threads_pending_.load(std::memory_order_acquire)
                   ? static_cast<uint32_t>(workers_.size())
                   : 0;
    }
    TranslationWorker* worker(uint32_t i) const { return i < workers_.size() ? workers_[i].get() : nullptr; }

private:
    // Publishes the length of the heap after `unit` left it; under the mutex.
    void CountTaken(const TranslationWorkUnit& unit);
    // Publishes the queue length; under the mutex.
    void PublishLength();
    // Takes the next unit off the non-empty heap, under the mutex: the top, unless only full
    // compiles wait; then the one with the most samples per compile cost, or the top when no
    // page of theirs has any.
    TranslationWorkUnit* TakeTop();
    // Polls until the heap is empty and every worker waits.
    void WaitUntilDrained();
    // Frees stopped workers, with the code their modules handed back since.
    void ReleaseWorkers();
    // Starts the threads of the workers made by StartWorkers, unless they run already.
    void StartThreads();

    const arch::conf::SimOptions* options_ = nullptr;
    uint32_t requested_workers_ = 0;
    bool synchronous_ = false;
    bool started_ = false;
    std::atomic<bool> accepting_{true};
    // The workers exist but their threads have not been started; under start_mutex_, which
    // also keeps a late start from overlapping a stop.
    std::atomic<bool> threads_pending_{false};
    concurrent::Mutex start_mutex_;
    timespec load_deadline_{};
    // The aside load by the wall clock for code that only the compiler makes, the latest one,
    // and the process's processor time at the workers' start.
    timespec aside_load_deadline_{};
    timespec aside_load_latest_{};
    uint64_t aside_cpu_start_us_ = 0;
    std::vector<std::unique_ptr<TranslationWorker>> workers_;
    std::atomic<ModuleGenerator> generator_{&Compiler::Compile};
    concurrent::Mutex mutex_;
    concurrent::ConditionVariable condition_;
    std::vector<TranslationWorkUnit*> heap_;
    bool switched_off_ = false;
    // Published under the mutex for readers that take no lock.
    std::atomic<uint64_t> interval_{0};
    // The heap's units without code, which the hot threshold follows: the units back for their
    // full compile are not counted.
    std::atomic<uint32_t> queue_length_{0};
    // Units in the heap that came back for their full compile; under the mutex.
    size_t upgrades_queued_ = 0;
    // Set once the first unit came back for its full compile; the cores read it without a lock.
    std::atomic<bool> heat_wanted_{false};
    // The cores' samples, a ring that the worker reads under the mutex (a sample it misses or
    // sees twice only moves the order a little), by HeatKey. A slot not yet written holds
    // kNoModule.
    static uint64_t HeatKey(const TranslationModule& module);
    static constexpr uint64_t kNoModule = ~uint64_t{0};
    std::array<std::atomic<uint64_t>, kHeatSamples> heat_{};
    std::atomic<uint32_t> heat_next_{0};
};

// The heap order: a ranks below b when its interval is older, or equal and its hotness lower.
// A unit that comes back for its full compile ranks below every unit still without code.
struct PrioritizeTranslationWorkUnit {
    bool operator()(const TranslationWorkUnit* a, const TranslationWorkUnit* b) const;
};

} // namespace kestro::translate

#endif
