// The per-core memo of recent cache-model hits.
#include "sys/cpu/uarch/memory/LatencyCache.h"

#include <algorithm>

namespace kestro::uarch::mem {

void LatencyCache::Init(sys::cpu::State* state) {
    state_ = state;
    Flush();
}

void LatencyCache::Flush() {
    if (state_ == nullptr) {
        return;
    }
    sys::cpu::State& s = *state_;
    std::fill(std::begin(s.lat_cache_i_tag), std::end(s.lat_cache_i_tag), kInvalidTag);
    std::fill(std::begin(s.lat_cache_d_tag), std::end(s.lat_cache_d_tag), kInvalidTag);
    // Nothing else changes the hit latencies: a latency-cache hit costs one cycle.
    s.lat_cache_fetch_val = 1;
    s.lat_cache_read_val = 1;
    s.lat_cache_write_val = 1;
    s.lat_cache_fetch_hit = 0;
    s.lat_cache_read_hit = 0;
    s.lat_cache_write_hit = 0;
}

} // namespace kestro::uarch::mem
