#ifndef KESTRO_UTIL_SANITIZER_H
#define KESTRO_UTIL_SANITIZER_H

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define KESTRO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRO_UNDER_TSAN 1
#endif
#endif

#ifdef KESTRO_UNDER_TSAN
// The thread sanitizer's runtime: reports of races inside the range are dropped.
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address, size_t size,
                                        const char* description);
#endif

namespace kestro::util {

// Declares host memory that holds simulated target memory. The cores of a system run on their
// own host threads and share this memory as the target's cores share theirs: their loads and
// stores race exactly as the target program lets them, ordered as the host orders them, and
// the target program's own locks (exclusive accesses, exchanges) decide what it sees. The
// simulator's own bookkeeping around them (page locks, reservations, page-cache tags, the host
// exchange) is locked or atomic. Under the thread sanitizer the range is declared racy by
// design, so that its reports speak of the simulator's data only; otherwise this is nothing.
// The sanitizer cannot withdraw a declaration, so it outlives the memory: declare only storage
// that lives as long as the simulation.
inline void DeclareTargetMemory(const void* address, size_t size) {
#ifdef KESTRO_UNDER_TSAN
    AnnotateBenignRaceSized(__FILE__, __LINE__, address, size, "simulated target memory");
#else
    (void)address;
    (void)size;
#endif
}

} // namespace kestro::util

#endif
