#ifndef KESTRO_SYS_MEM_PAGELOCK_H
#define KESTRO_SYS_MEM_PAGELOCK_H

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "util/Allocation.h"

namespace kestro::sys::cpu {
class PageCache;
}

namespace kestro::sys {

// The system's page locks and its table of LLOCK reservations. A store, exchange or
// store-conditional miss that may meet another core's reservation holds the lock of its memory
// block while it checks and clears the table, so that it never interleaves with a load-locked of
// the same block. There are 4096 mutexes, chosen by memory block number; two blocks may share
// one.
//
// Each core owns one reservation word: the reserved physical address in bits 63 to 1 and the
// core's lock flag in bit 0. The cores' own load-locked paths write their words; a store clears
// the lock flags it hits.
class PageLock {
public:
    static constexpr uint32_t kLockCount = 4096;
    // ANDing a reservation word with it clears the lock flag and keeps the reserved word.
    static constexpr uint64_t kGranuleMask = 0xFFFFFFFFFFFFFFFCull;
    static constexpr uint64_t kLockFlag = 0x1;

    // `reservations_active`: the exclusive-access option is configured somewhere in the system;
    // without it the reservation table is never consulted.
    PageLock(uint32_t core_count, uint32_t block_size_log2, bool reservations_active,
             bool purge_by_physical_page = false);
    PageLock(const PageLock&) = delete;
    PageLock& operator=(const PageLock&) = delete;

    // Locks and unlocks the mutex of the memory block of `paddr`.
    void Aquire(uint64_t paddr);
    void Release(uint64_t paddr);

    // Some core holds a live reservation in the memory block of `paddr`.
    bool IsPageLocked(uint64_t paddr) const;
    // Clears the lock flag of every live reservation whose reserved bytes an access of `size`
    // bytes at `paddr` overlaps; true when one was cleared. Any shared byte counts, so a wide
    // store over a narrower reservation beside its start clears it too.
    bool IsAnyHitLockFlagCleared(uint64_t paddr, uint8_t size);
    // Clears the lock flag of every live reservation of exactly this granule.
    void ClearMatchingLockFlags(uint64_t paddr);

    // A core's reservation word and size (4 or 8 bytes); null beyond the table.
    uint64_t* reservation(uint32_t core) { return core < core_count_ ? &reservations[core] : nullptr; }
    uint8_t* reservation_size(uint32_t core) {
        return core < core_count_ ? &reservation_sizes[core] : nullptr;
    }
    uint32_t core_count() const { return core_count_; }
    // The slot of a core's reservation word (the core's State::LPA); core_count() when the word
    // is not in this table.
    uint32_t SlotOf(const uint64_t* word) const;

    // The page translation cache of the core owning `word`, whose write-table entries a
    // load-locked anywhere in the system must drop (the load-locked path does that; the table
    // only keeps the caches). A word outside the table is ignored.
    void AttachPageCache(const uint64_t* word, cpu::PageCache* page_cache);
    // Both locks of two addresses in mutex order, one lock when they share a mutex; never
    // deadlocks against another pair or a single holder.
    void AquirePair(uint64_t first, uint64_t second);
    void ReleasePair(uint64_t first, uint64_t second);
    uint64_t block_mask() const { return block_mask_; }

    std::unique_ptr<uint64_t[]> reservations;
    std::unique_ptr<uint8_t[]> reservation_sizes;
    std::unique_ptr<cpu::PageCache*[]> page_caches;
    bool reservations_active;
    bool purge_by_physical_page;

private:
    uint32_t IndexOf(uint64_t paddr) const {
        return static_cast<uint32_t>(paddr >> block_size_log2_) & (kLockCount - 1);
    }

    uint32_t core_count_;
    uint32_t block_size_log2_;
    uint64_t block_mask_;
    // Zero bytes are an unlocked mutex of the default kind (PTHREAD_MUTEX_INITIALIZER), so the
    // pages of locks that no store takes are never touched; nothing is to release at the end.
    util::ZeroedArray<pthread_mutex_t> locks_{kLockCount};
    // The address that each mutex was last taken for, for diagnostics.
    util::ZeroedArray<uint64_t> holders_{kLockCount};
};

// The scope guard of a store path: with `taken` set it holds the page lock of `paddr` from
// construction to destruction; with it clear it does nothing.
class ConditionalScopedPageLock {
public:
    ConditionalScopedPageLock(bool taken, uint64_t paddr, PageLock* lock)
        : taken_(taken && lock != nullptr), paddr_(paddr), lock_(lock) {
        if (taken_) {
            lock_->Aquire(paddr_);
        }
    }
    ~ConditionalScopedPageLock() {
        if (taken_) {
            lock_->Release(paddr_);
        }
    }
    ConditionalScopedPageLock(const ConditionalScopedPageLock&) = delete;
    ConditionalScopedPageLock& operator=(const ConditionalScopedPageLock&) = delete;

private:
    uint8_t taken_;
    uint64_t paddr_;
    PageLock* lock_;
};

// The scope guard of a page-straddling store: both pages stay locked from the reservation
// checks to the last write, so that a part can still be given up when the other fails.
class ConditionalScopedPageLockPair {
public:
    ConditionalScopedPageLockPair(bool taken, uint64_t first, uint64_t second, PageLock* lock)
        : taken_(taken && lock != nullptr), first_(first), second_(second), lock_(lock) {
        if (taken_) {
            lock_->AquirePair(first_, second_);
        }
    }
    ~ConditionalScopedPageLockPair() {
        if (taken_) {
            lock_->ReleasePair(first_, second_);
        }
    }
    ConditionalScopedPageLockPair(const ConditionalScopedPageLockPair&) = delete;
    ConditionalScopedPageLockPair& operator=(const ConditionalScopedPageLockPair&) = delete;

private:
    bool taken_;
    uint64_t first_;
    uint64_t second_;
    PageLock* lock_;
};

} // namespace kestro::sys

#endif
