#ifndef KESTRO_SYS_CPU_UARCH_MEMORY_LATENCYCACHE_H
#define KESTRO_SYS_CPU_UARCH_MEMORY_LATENCYCACHE_H

#include <cstdint>

#include "sys/cpu/State.h"

namespace kestro::uarch::mem {

// A direct-mapped memo of lines a cache model holds, so that repeated accesses to a line cost
// its hit latency without consulting the model. The arrays live in the core's State, where
// generated code probes them too; every model of one core shares them. Bit 31 of a data tag
// marks a line that has been written.
class LatencyCache {
public:
    enum AccessKind : uint32_t {
        kFetch = 0,
        kRead = 1,
        kWrite = 2,
    };
    static constexpr uint32_t kEntries = 4096;
    static constexpr uint32_t kIndexMask = kEntries - 1;
    static constexpr uint32_t kInvalidTag = 0xFFFFFFFF;
    static constexpr uint32_t kWrittenMark = 0x80000000;

    // Binds to the core's State and flushes it.
    void Init(sys::cpu::State* state);
    // Every tag invalid, every hit latency 1, every hit counter 0.
    void Flush();

    // The hit latency, or 0 on a miss; writes always miss.
    template <AccessKind K> uint16_t Lookup(uint64_t address, uint16_t shift) {
        if (state_ == nullptr || K == kWrite) {
            return 0;
        }
        const uint32_t block = static_cast<uint32_t>(address >> shift);
        const uint32_t* tags = K == kFetch ? state_->lat_cache_i_tag : state_->lat_cache_d_tag;
        if (block != (tags[block & kIndexMask] & ~kWrittenMark)) {
            return 0;
        }
        if constexpr (K == kFetch) {
            ++state_->lat_cache_fetch_hit;
            return state_->lat_cache_fetch_val;
        } else {
            ++state_->lat_cache_read_hit;
            return state_->lat_cache_read_val;
        }
    }
    template <AccessKind K> void Update(uint64_t address, uint16_t shift) {
        if (state_ != nullptr) {
            const uint32_t block = static_cast<uint32_t>(address >> shift);
            Tags<K>()[block & kIndexMask] = K == kWrite ? (block | kWrittenMark) : block;
        }
    }
    template <AccessKind K> void Purge(uint64_t address, uint16_t shift) {
        if (state_ != nullptr) {
            Tags<K>()[static_cast<uint32_t>(address >> shift) & kIndexMask] = kInvalidTag;
        }
    }
    template <AccessKind K> uint64_t Get() const {
        if (state_ == nullptr) {
            return 0;
        }
        return K == kFetch ? state_->lat_cache_fetch_hit
                           : (K == kRead ? state_->lat_cache_read_hit : state_->lat_cache_write_hit);
    }

private:
    template <AccessKind K> uint32_t* Tags() {
        return K == kFetch ? state_->lat_cache_i_tag : state_->lat_cache_d_tag;
    }

    sys::cpu::State* state_ = nullptr;
};

} // namespace kestro::uarch::mem

#endif
