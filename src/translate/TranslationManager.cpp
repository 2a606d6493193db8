#include "translate/TranslationManager.h"

#include <algorithm>

#include "log/Logger.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::translate {

bool PrioritizeTranslationWorkUnit::operator()(const TranslationWorkUnit* a,
                                               const TranslationWorkUnit* b) const {
    if (a->interval() != b->interval()) {
        return a->interval() < b->interval();
    }
    return a->hotness() < b->hotness();
}

TranslationManager::TranslationManager() = default;

TranslationManager::~TranslationManager() {
    StopWorkers();
    // No worker will take what is still queued.
    for (TranslationWorkUnit* unit : heap_) {
        delete unit;
    }
}

void TranslationManager::Configure(const arch::conf::SimOptions& options, uint32_t workers) {
    options_ = &options;
    requested_workers_ = workers;
}

void TranslationManager::StartWorkers() {
    if (started_ || options_ == nullptr) {
        return;
    }
    started_ = true;
}

void TranslationManager::StopWorkers() {
    started_ = false;
}

void TranslationManager::PrintStatistics() {}

bool TranslationManager::DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) {
    if (n == 0) {
        return true;
    }
    n = std::min<uint32_t>(n, static_cast<uint32_t>(units.size()));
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
        length = heap_.size();
        queue_length_.store(static_cast<uint32_t>(length), std::memory_order_relaxed);
    }
    KLOG_DEBUG(0, "[TM] Disp Units:%d Disp Inter:%d Queue Len:%d", static_cast<int>(n),
               static_cast<int>(static_cast<uint32_t>(interval)), static_cast<int>(length));
    condition_.broadcast();
    return true;
}

TranslationWorkUnit* TranslationManager::PopWorkUnit() {
    concurrent::ScopedLock lock(mutex_);
    if (heap_.empty()) {
        return nullptr;
    }
    std::pop_heap(heap_.begin(), heap_.end(), PrioritizeTranslationWorkUnit{});
    TranslationWorkUnit* unit = heap_.back();
    heap_.pop_back();
    queue_length_.store(static_cast<uint32_t>(heap_.size()), std::memory_order_relaxed);
    return unit;
}

} // namespace kestro::translate
