#ifndef KESTRO_TRANSLATE_TRANSLATIONMANAGER_H
#define KESTRO_TRANSLATE_TRANSLATIONMANAGER_H

#include <atomic>
#include <cstdint>
#include <valarray>
#include <vector>

#include "translate/TranslationCoreInterface.h"
#include "util/Thread.h"

namespace kestro::arch::conf {
class SimOptions;
}

namespace kestro::translate {

// The translation workers and their queue of hot pages. The system configures it once per
// build, starts the workers after its cores exist and stops them before anything they use is
// torn down. The cores' run loops hand it their hot pages; it keeps them in a heap, newest
// dispatch first and hottest first within one, for the workers to take. No worker threads are
// made yet: queued units wait until the manager goes.
class TranslationManager : public TranslationDispatchInterface {
public:
    TranslationManager();
    ~TranslationManager() override;
    TranslationManager(const TranslationManager&) = delete;
    TranslationManager& operator=(const TranslationManager&) = delete;

    // Keeps the options and the number of workers asked for; the workers are made by
    // StartWorkers.
    void Configure(const arch::conf::SimOptions& options, uint32_t workers);
    // Idempotent: a second call while started does nothing.
    void StartWorkers();
    void StopWorkers();
    // The translation statistics of the run; nothing when nothing was translated.
    void PrintStatistics();

    // Queues the units under one new interval number. Any core thread may call it.
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override;
    uint32_t GetQueueLength() const override { return queue_length_.load(std::memory_order_relaxed); }
    uint64_t interval() const { return interval_.load(std::memory_order_relaxed); }
    // Takes the top unit off the heap; null when it is empty.
    TranslationWorkUnit* PopWorkUnit();

    bool configured() const { return options_ != nullptr; }
    bool started() const { return started_; }
    uint32_t requested_workers() const { return requested_workers_; }
    // Worker threads that run now.
    uint32_t running_workers() const { return 0; }

private:
    const arch::conf::SimOptions* options_ = nullptr;
    uint32_t requested_workers_ = 0;
    bool started_ = false;
    concurrent::Mutex mutex_;
    concurrent::ConditionVariable condition_;
    std::vector<TranslationWorkUnit*> heap_;
    // Published under the mutex for readers that take no lock.
    std::atomic<uint64_t> interval_{0};
    std::atomic<uint32_t> queue_length_{0};
};

// The heap order: a ranks below b when its interval is older, or equal and its hotness lower.
struct PrioritizeTranslationWorkUnit {
    bool operator()(const TranslationWorkUnit* a, const TranslationWorkUnit* b) const;
};

} // namespace kestro::translate

#endif
