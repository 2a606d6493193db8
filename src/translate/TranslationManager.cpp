#include "translate/TranslationManager.h"

namespace kestro::translate {

TranslationManager::TranslationManager() = default;

TranslationManager::~TranslationManager() {
    StopWorkers();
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

} // namespace kestro::translate
