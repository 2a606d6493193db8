#ifndef KESTRO_TRANSLATE_TRANSLATIONMANAGER_H
#define KESTRO_TRANSLATE_TRANSLATIONMANAGER_H

#include <cstdint>

namespace kestro::arch::conf {
class SimOptions;
}

namespace kestro::translate {

// The translation workers and their queue of hot pages. The system configures it once per
// build, starts the workers after its cores exist and stops them before anything they use is
// torn down. Until native translation exists no worker threads are made: the manager only
// keeps its configuration and its started state.
class TranslationManager {
public:
    TranslationManager();
    ~TranslationManager();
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

    bool configured() const { return options_ != nullptr; }
    bool started() const { return started_; }
    uint32_t requested_workers() const { return requested_workers_; }
    // Worker threads that run now.
    uint32_t running_workers() const { return 0; }

private:
    const arch::conf::SimOptions* options_ = nullptr;
    uint32_t requested_workers_ = 0;
    bool started_ = false;
};

} // namespace kestro::translate

#endif
