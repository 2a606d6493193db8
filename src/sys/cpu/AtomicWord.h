#ifndef KESTRO_SRC_SYS_CPU_ATOMICWORD_H
#define KESTRO_SRC_SYS_CPU_ATOMICWORD_H

#include <atomic>

namespace kestro::sys::cpu {

// The words a core shares with other threads are plain members that are only ever accessed
// through these, so that a write on one thread is seen whole and in order on another.
template <typename T> T AtomicLoad(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <typename T> void AtomicStore(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

} // namespace kestro::sys::cpu

#endif
