#include "sys/mem/PageLock.h"

#include <algorithm>
#include <atomic>

#include "util/Assertion.h"

namespace kestro::sys {

namespace {

// A failed lock is reported under this name, whatever the build layout.
constexpr const char* kPageLockFile = "../../dev/src/sys/PageLock.cpp";

// Whether zero bytes are a mutex as the static initialiser makes it, the default kind unlocked.
bool ZeroIsAnInitialMutex() {
    const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&initial);
    return std::all_of(bytes, bytes + sizeof(initial), [](unsigned char byte) { return byte == 0; });
}

} // namespace

PageLock::PageLock(uint32_t core_count, uint32_t block_size_log2, bool reservations_active,
                   bool purge_by_physical_page)
    : reservations(std::make_unique<uint64_t[]>(core_count)),
      reservation_sizes(std::make_unique<uint8_t[]>(core_count)),
      page_caches(std::make_unique<cpu::PageCache*[]>(core_count)), reservations_active(reservations_active),
      purge_by_physical_page(purge_by_physical_page), core_count_(core_count),
      block_size_log2_(std::min<uint32_t>(block_size_log2, 63)),
      block_mask_(~((uint64_t{1} << block_size_log2_) - 1)) {
    static const bool zero_is_initial = ZeroIsAnInitialMutex();
    if (!zero_is_initial) {
        for (uint32_t index = 0; index < kLockCount; ++index) {
            pthread_mutex_init(&locks_[index], nullptr);
        }
    }
}

void PageLock::Aquire(uint64_t paddr) {
    const uint32_t index = IndexOf(paddr);
    if (pthread_mutex_lock(&locks_[index]) != 0) {
        Assertion{kPageLockFile, __LINE__}.Fail("%s", "UNREACHABLE CODE");
    }
    holders_[index] = paddr;
}

void PageLock::Release(uint64_t paddr) {
    pthread_mutex_unlock(&locks_[IndexOf(paddr)]);
}

bool PageLock::IsPageLocked(uint64_t paddr) const {
    if (!reservations_active || core_count_ == 0) {
        return false;
    }
    for (uint32_t core = 0; core < core_count_; ++core) {
        // Other cores write their words under the page lock only; a plain read may be stale
        // but never torn.
        const uint64_t word = std::atomic_ref<uint64_t>(reservations[core]).load(std::memory_order_relaxed);
        if ((word & kLockFlag) != 0 && ((word ^ paddr) & block_mask_) == 0) {
            return true;
        }
    }
    return false;
}

bool PageLock::IsAnyHitLockFlagCleared(uint64_t paddr, uint8_t size) {
    bool cleared = false;
    const uint64_t end = paddr + (size > 0 ? size : 1);
    for (uint32_t core = 0; core < core_count_; ++core) {
        std::atomic_ref<uint64_t> word(reservations[core]);
        const uint64_t value = word.load(std::memory_order_relaxed);
        if ((value & kLockFlag) == 0) {
            continue;
        }
        // A reservation covers at least its word, also before its size was ever written.
        const uint64_t reserved = value & kGranuleMask;
        const uint64_t reserved_size = std::max<uint64_t>(reservation_sizes[core], 4);
        const uint64_t reserved_end = reserved + reserved_size;
        // The store hits the reservation when the first or the last of its bytes falls in the
        // granule of the larger of the two sizes at the reserved address, and also whenever
        // the two share a byte.
        const uint64_t granule = ~(std::max<uint64_t>(size, reserved_size) - 1) & kGranuleMask;
        const bool in_granule = (paddr & granule) == reserved || ((end - 1) & granule) == reserved;
        if (in_granule || (paddr < reserved_end && reserved < end)) {
            word.store(reserved, std::memory_order_relaxed);
            cleared = true;
        }
    }
    return cleared;
}

void PageLock::ClearMatchingLockFlags(uint64_t paddr) {
    for (uint32_t core = 0; core < core_count_; ++core) {
        std::atomic_ref<uint64_t> word(reservations[core]);
        const uint64_t value = word.load(std::memory_order_relaxed);
        if ((value & kLockFlag) != 0 && ((value ^ paddr) & kGranuleMask) == 0) {
            word.store(value & kGranuleMask, std::memory_order_relaxed);
        }
    }
}

uint32_t PageLock::SlotOf(const uint64_t* word) const {
    for (uint32_t core = 0; core < core_count_; ++core) {
        if (&reservations[core] == word) {
            return core;
        }
    }
    return core_count_;
}

void PageLock::AttachPageCache(const uint64_t* word, cpu::PageCache* page_cache) {
    const uint32_t slot = SlotOf(word);
    if (slot < core_count_) {
        page_caches[slot] = page_cache;
    }
}

void PageLock::AquirePair(uint64_t first, uint64_t second) {
    const uint32_t a = IndexOf(first);
    const uint32_t b = IndexOf(second);
    if (a == b) {
        Aquire(first);
    } else if (a < b) {
        Aquire(first);
        Aquire(second);
    } else {
        Aquire(second);
        Aquire(first);
    }
}

void PageLock::ReleasePair(uint64_t first, uint64_t second) {
    Release(first);
    if (IndexOf(first) != IndexOf(second)) {
        Release(second);
    }
}

} // namespace kestro::sys
