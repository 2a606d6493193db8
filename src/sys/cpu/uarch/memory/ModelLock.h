#ifndef KESTRO_SRC_SYS_CPU_UARCH_MEMORY_MODELLOCK_H
#define KESTRO_SRC_SYS_CPU_UARCH_MEMORY_MODELLOCK_H

#include "util/Thread.h"

namespace kestro::uarch::mem {

// Holds a shared model's mutex for one access while cores run on their own threads; without
// threads it takes nothing. Models lock only outwards (a cache holds its own mutex while it asks
// the next level), so the order is always core caches, module caches, system caches, memory.
class ModelLock {
public:
    ModelLock(concurrent::Mutex& mutex, bool threaded) : mutex_(threaded ? &mutex : nullptr) {
        if (mutex_ != nullptr) {
            mutex_->acquire();
        }
    }
    ~ModelLock() {
        if (mutex_ != nullptr) {
            mutex_->release();
        }
    }
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

private:
    concurrent::Mutex* mutex_;
};

} // namespace kestro::uarch::mem

#endif
