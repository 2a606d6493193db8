#include "translate/TranslationManager.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "CompilerBackend.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/TranslationWorker.h"
#include "util/Os.h"

namespace kestro::translate {

namespace {

constexpr uint32_t kPollMicros = 100;

// What a full compile costs, in tenths of a millisecond: about 14 ms for the module and 0.6 ms
// per guest instruction.
uint64_t FullCompileCost(const TranslationWorkUnit& unit) {
    uint64_t instructions = 0;
    for (const BasicBlock* block : unit.blocks()) {
        instructions += block->instructions().size();
    }
    return 140 + 6 * instructions;
}

} // namespace

bool PrioritizeTranslationWorkUnit::operator()(const TranslationWorkUnit* a,
                                               const TranslationWorkUnit* b) const {
    if (a->upgrade() != b->upgrade()) {
        return a->upgrade();
    }
    // Among full compiles the code that grew hot first goes first: it has run its quick
    // translation longest.
    if (a->upgrade() && a->interval() != b->interval()) {
        return a->interval() > b->interval();
    }
    if (a->interval() != b->interval()) {
        return a->interval() < b->interval();
    }
    return a->hotness() < b->hotness();
}

TranslationManager::TranslationManager() {
    for (std::atomic<uint64_t>& sample : heat_) {
        sample.store(kNoModule, std::memory_order_relaxed);
    }
}

TranslationManager::~TranslationManager() {
    StopWorkers();
    // No worker will take what is still queued.
    for (TranslationWorkUnit* unit : heap_) {
        delete unit;
    }
    ReleaseWorkers();
}

void TranslationManager::Configure(const arch::conf::SimOptions& options, uint32_t workers) {
    options_ = &options;
    requested_workers_ = workers;
    synchronous_ = options.fast_disable_async_jit;
}

void TranslationManager::ReleaseWorkers() {
    workers_.clear();
}

bool TranslationManager::StartWorkers() {
    if (started_ || options_ == nullptr || requested_workers_ == 0 || !options_->fast ||
        options_->force_interpreter) {
        return false;
    }
    // Workers of an earlier start have stopped; what their modules handed back is freed now.
    ReleaseWorkers();
    {
        concurrent::ScopedLock lock(mutex_);
        switched_off_ = false;
    }
    KLOG_DEBUG(1, "[TM] Starting %d workers.", static_cast<int>(requested_workers_));
    accepting_.store(synchronous_ || BackendKindOf(*options_) != BackendKind::InProcess ||
                         TranslationWorker::FirstTierFirst(*options_, synchronous_),
                     std::memory_order_release);
    for (uint32_t i = 0; i < requested_workers_; ++i) {
        workers_.push_back(std::make_unique<TranslationWorker>(i, *this, *options_));
    }
    // Read by the threads, which start after this.
    load_deadline_ = concurrent::ConditionVariable::DeadlineAfter(TranslationWorker::kBackendLoadDelayMs);
    aside_load_deadline_ =
        concurrent::ConditionVariable::DeadlineAfter(TranslationWorker::kCompilerAsideDelayMs);
    aside_load_latest_ =
        concurrent::ConditionVariable::DeadlineAfter(TranslationWorker::kCompilerAsideLatestMs);
    aside_cpu_start_us_ = util::Os::GetProcessCpuMicros();
    threads_pending_.store(true, std::memory_order_release);
    started_ = true;
    // A dispatch of the synchronous mode waits for the threads.
    if (synchronous_) {
        StartThreads();
    }
    return true;
}

void TranslationManager::RequestCompiler() {
    if (threads_pending_.load(std::memory_order_acquire)) {
        StartThreads();
    }
}

void TranslationManager::StartThreads() {
    concurrent::ScopedLock lock(start_mutex_);
    if (!threads_pending_.load(std::memory_order_relaxed)) {
        return;
    }
    // A core thread starts them: on its processor a worker would wait for the core to yield it,
    // and then load and compile in the core's time.
    for (const std::unique_ptr<TranslationWorker>& worker : workers_) {
        worker->StartAwayFromCaller();
    }
    threads_pending_.store(false, std::memory_order_release);
}

void TranslationManager::WaitUntilDrained() {
    for (;;) {
        bool empty;
        {
            concurrent::ScopedLock lock(mutex_);
            empty = heap_.empty();
        }
        if (empty) {
            break;
        }
        util::Os::SleepMicros(kPollMicros);
    }
    while (!std::all_of(workers_.begin(), workers_.end(),
                        [](const std::unique_ptr<TranslationWorker>& worker) { return worker->idle(); })) {
        util::Os::SleepMicros(kPollMicros);
    }
}

bool TranslationManager::StopWorkers() {
    if (!started_) {
        return true;
    }
    KLOG_DEBUG(1, "[TM] Stopping workers.");
    {
        // Threads that never started have nothing to finish: a queued unit would have started
        // them.
        concurrent::ScopedLock lock(start_mutex_);
        if (threads_pending_.load(std::memory_order_relaxed)) {
            threads_pending_.store(false, std::memory_order_release);
            for (const std::unique_ptr<TranslationWorker>& worker : workers_) {
                worker->StopUnstarted();
            }
            started_ = false;
            KLOG_DEBUG(1, "[TM] Stopped workers.");
            return true;
        }
    }
    if (options_->keep) {
        // Every queued unit is compiled, so that its files are written.
        WaitUntilDrained();
    } else {
        std::vector<TranslationWorkUnit*> queued;
        {
            concurrent::ScopedLock lock(mutex_);
            queued.swap(heap_);
            upgrades_queued_ = 0;
            PublishLength();
        }
        for (TranslationWorkUnit* unit : queued) {
            delete unit;
        }
    }
    {
        // Under the mutex, so that no worker misses the wake-up between its test and its wait.
        concurrent::ScopedLock lock(mutex_);
        for (const std::unique_ptr<TranslationWorker>& worker : workers_) {
            worker->RequestStop();
        }
        condition_.broadcast();
    }
    for (const std::unique_ptr<TranslationWorker>& worker : workers_) {
        worker->Join();
    }
    started_ = false;
    KLOG_DEBUG(1, "[TM] Stopped workers.");
    return true;
}

void TranslationManager::SwitchOffTranslation(const std::string& reason) {
    std::vector<TranslationWorkUnit*> queued;
    {
        concurrent::ScopedLock lock(mutex_);
        if (switched_off_) {
            return;
        }
        switched_off_ = true;
        queued.swap(heap_);
        upgrades_queued_ = 0;
        PublishLength();
    }
    KLOG_ERROR("[JIT] Fast mode refused: %s.", reason.c_str());
    for (TranslationWorkUnit* unit : queued) {
        delete unit;
    }
}

void TranslationManager::PrintStatistics() {
    if (workers_.empty()) {
        return;
    }
    double times[4] = {0, 0, 0, 0};
    for (const std::unique_ptr<TranslationWorker>& worker : workers_) {
        for (uint32_t kind = 0; kind < 4; ++kind) {
            times[kind] += worker->GetTimeProfile(kind);
        }
    }
    util::Os::PrintErr("JIT Compilation Time Statistics [Seconds]\n");
    util::Os::PrintErr("-----------------------------------------------------\n");
    util::Os::PrintErr("       Profile->IR  Compile      Link    Total\n");
    util::Os::PrintErr(" Time:     %7.2f  %7.2f   %7.2f  %7.2f\n", times[TranslationWorker::kCodeGeneration],
                       times[TranslationWorker::kCompilation], times[TranslationWorker::kLink],
                       times[TranslationWorker::kTotal]);
    util::Os::PrintErr("-----------------------------------------------------\n\n");
}

bool TranslationManager::DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) {
    if (n == 0) {
        return true;
    }
    n = std::min<uint32_t>(n, static_cast<uint32_t>(units.size()));
    if (translation_switched_off()) {
        // Their blocks stay queued in the profile and are interpreted from now on. A unit that
        // slips in while translation is being switched off is released by its worker.
        for (uint32_t i = 0; i < n; ++i) {
            delete units[i];
        }
        return true;
    }
    // Queued work needs the threads, whatever asked for it.
    RequestCompiler();
    uint64_t interval;
    size_t length;
    {
        concurrent::ScopedLock lock(mutex_);
        interval = interval_.load(std::memory_order_relaxed) + 1;
        interval_.store(interval, std::memory_order_relaxed);
        for (uint32_t i = 0; i < n; ++i) {
            units[i]->set_interval(interval);
            heap_.push_back(units[i]);
            std::push_heap(heap_.begin(), heap_.end(), PrioritizeTranslationWorkUnit{});
        }
        length = heap_.size() - upgrades_queued_;
        queue_length_.store(static_cast<uint32_t>(length), std::memory_order_relaxed);
        condition_.broadcast();
    }
    // Code for these first: a full compile of code that runs already waits.
    for (const std::unique_ptr<TranslationWorker>& worker : workers_) {
        worker->PreemptFullCompile();
    }
    KLOG_DEBUG(0, "[TM] Disp Units:%d Disp Inter:%d Queue Len:%d", static_cast<int>(n),
               static_cast<int>(static_cast<uint32_t>(interval)), static_cast<int>(length));
    // Without running workers nothing would ever drain the queue.
    if (synchronous_ && started_) {
        KLOG_DEBUG(0, "[TM] -------- WAIT: JIT COMPILATION STARTED");
        WaitUntilDrained();
        KLOG_DEBUG(0, "[TM] -------- CONT: JIT COMPILATION FINISHED");
    }
    return true;
}

bool TranslationManager::Requeue(TranslationWorkUnit* unit) {
    concurrent::ScopedLock lock(mutex_);
    if (switched_off_) {
        return false;
    }
    heap_.push_back(unit);
    std::push_heap(heap_.begin(), heap_.end(), PrioritizeTranslationWorkUnit{});
    if (unit->upgrade()) {
        upgrades_queued_ += 1;
        heat_wanted_.store(true, std::memory_order_relaxed);
    }
    PublishLength();
    // Another thread (a worker's compiler loader) may queue it while the workers wait.
    condition_.broadcast();
    return true;
}

void TranslationManager::CountTaken(const TranslationWorkUnit& unit) {
    if (unit.upgrade()) {
        upgrades_queued_ -= 1;
    }
    PublishLength();
}

void TranslationManager::PublishLength() {
    queue_length_.store(static_cast<uint32_t>(heap_.size() - upgrades_queued_), std::memory_order_relaxed);
}

uint64_t TranslationManager::HeatKey(const TranslationModule& module) {
    // Module numbers are a core's own: with the page, which no module of another core shares
    // unless the code is the same, they tell the modules apart.
    return module.page_key() ^ (uint64_t{module.number()} << 40);
}

void TranslationManager::NoteHeat(const TranslationModule& module) {
    const uint32_t i = heat_next_.fetch_add(1, std::memory_order_relaxed) % kHeatSamples;
    heat_[i].store(HeatKey(module), std::memory_order_relaxed);
}

TranslationWorkUnit* TranslationManager::TakeTop() {
    std::pop_heap(heap_.begin(), heap_.end(), PrioritizeTranslationWorkUnit{});
    // The top ranks below every unit without code only when none is queued. Among full compiles
    // the heat at queue time says little of where the core spends its time later: what it runs
    // now does, and each compile costs the worker's time that every other waits.
    if (heap_.back()->upgrade()) {
        std::vector<uint64_t> samples;
        samples.reserve(kHeatSamples);
        for (const std::atomic<uint64_t>& sample : heat_) {
            if (const uint64_t key = sample.load(std::memory_order_relaxed); key != kNoModule) {
                samples.push_back(key);
            }
        }
        std::sort(samples.begin(), samples.end());
        // The top first, so that it wins a tie, and every unit without samples keeps its place.
        size_t best = heap_.size() - 1;
        uint64_t best_heat = 0;
        uint64_t best_cost = 1;
        for (size_t i = heap_.size(); i-- > 0;) {
            const auto [from, to] =
                std::equal_range(samples.begin(), samples.end(), HeatKey(*heap_[i]->module()));
            const auto heat = static_cast<uint64_t>(to - from);
            const uint64_t cost = heat != 0 ? FullCompileCost(*heap_[i]) : 1;
            if (heat * best_cost > best_heat * cost) {
                best = i;
                best_heat = heat;
                best_cost = cost;
            }
        }
        if (best != heap_.size() - 1) {
            std::swap(heap_[best], heap_.back());
            std::make_heap(heap_.begin(), heap_.end() - 1, PrioritizeTranslationWorkUnit{});
        }
    }
    TranslationWorkUnit* unit = heap_.back();
    heap_.pop_back();
    CountTaken(*unit);
    return unit;
}

TranslationWorkUnit* TranslationManager::PopWorkUnit() {
    concurrent::ScopedLock lock(mutex_);
    return heap_.empty() ? nullptr : TakeTop();
}

void TranslationManager::WaitUnlessStopped(TranslationWorker& worker, const timespec& deadline) {
    concurrent::ScopedLock lock(mutex_);
    while (worker.state() != TranslationWorker::kStopRequested) {
        if (!condition_.wait_until(&mutex_, deadline)) {
            return;
        }
    }
}

void TranslationManager::WaitForAsideLoad(TranslationWorker& worker) {
    constexpr uint64_t kDelayUs = uint64_t{TranslationWorker::kCompilerAsideDelayMs} * 1000;
    const auto earlier = [](const timespec& a, const timespec& b) {
        return std::make_pair(a.tv_sec, a.tv_nsec) < std::make_pair(b.tv_sec, b.tv_nsec);
    };
    // Under the mutex, under which the worker announces a unit that wants the compiler: no
    // announcement falls between the look and the wait.
    concurrent::ScopedLock lock(mutex_);
    while (worker.state() != TranslationWorker::kStopRequested) {
        // The cores' work: what the workers' threads use (the first tier's code) is not.
        uint64_t used = util::Os::GetProcessCpuMicros() - aside_cpu_start_us_;
        for (const std::unique_ptr<TranslationWorker>& other : workers_) {
            used -= std::min(used, other->thread_cpu_micros());
        }
        const timespec now = concurrent::ConditionVariable::DeadlineAfter(0);
        const bool wanted = worker.compiler_wanted();
        if (used >= kDelayUs || !earlier(now, aside_load_latest_) ||
            (wanted && !earlier(now, aside_load_deadline_))) {
            return;
        }
        // A core that works all the time uses the rest in as much wall time (several, sooner):
        // the time used is looked at again then, or at the next deadline that may end the wait.
        const auto rest_ms = static_cast<uint32_t>((kDelayUs - used + 999) / 1000);
        timespec next = concurrent::ConditionVariable::DeadlineAfter(rest_ms);
        for (const timespec* deadline : {&aside_load_latest_, wanted ? &aside_load_deadline_ : nullptr}) {
            if (deadline != nullptr && earlier(*deadline, next)) {
                next = *deadline;
            }
        }
        condition_.wait_until(&mutex_, next);
    }
}

void TranslationManager::WakeWorkers() {
    concurrent::ScopedLock lock(mutex_);
    condition_.broadcast();
}

TranslationWorkUnit* TranslationManager::TakeWork(TranslationWorker& worker) {
    concurrent::ScopedLock lock(mutex_);
    for (;;) {
        while (heap_.empty() && worker.state() != TranslationWorker::kStopRequested) {
            worker.set_idle(true);
            condition_.wait(&mutex_);
        }
        if (worker.state() == TranslationWorker::kStopRequested) {
            return nullptr;
        }
        // Busy from here, under the lock: a synchronous dispatch that sees the heap empty then
        // sees this worker busy.
        worker.set_idle(false);
        while (!heap_.empty()) {
            TranslationWorkUnit* unit = TakeTop();
            if ((unit->module()->flags() & TranslationModule::kDirty) == 0) {
                return unit;
            }
            KLOG_DEBUG(0, "[TW%d] Reset Module '%s'", static_cast<int>(worker.id()),
                       unit->module()->name().c_str());
            worker.MarkCompilationUnitForGC(unit);
        }
    }
}

} // namespace kestro::translate
