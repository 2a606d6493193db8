#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu {

MemoryProxy::MemoryProxy(const MemoryBinding& binding)
    : instance_kind_(binding.cache_model ? kMemoryWithCacheModel : kMemoryWithoutCacheModel),
      processor_(binding.processor), performance_counters_(binding.performance_counters),
      current_dcode_(binding.current_dcode), memory_1_(binding, this), memory_0_(binding, this) {}

} // namespace kestro::sys::cpu
