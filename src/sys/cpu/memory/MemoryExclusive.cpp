// Exclusive access (load-locked and store-conditional), the atomic exchange, and the raw
// physical accesses of DMA and program loading.
#include <atomic>
#include <cstring>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/mem/PageLock.h"
#include "util/Thread.h"

namespace kestro::sys::cpu {

using mem::BlockData;

namespace {

template <typename T> T ReverseBytes(T value) {
    if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(value);
    } else {
        return __builtin_bswap64(value);
    }
}

uint8_t ModeByte(const State& state) {
    return state.U != 0 ? Translation::kModeUser : 0;
}

// Every core attached to the page locks drops its write-table entries of the physical page of
// `paddr`, so that its next store there takes the miss path and meets the reservation. Called
// under the page lock of `paddr`.
void RemoveWritePageCacheEntries(sys::PageLock& lock, uint64_t paddr) {
    for (uint32_t core = 0; core < lock.core_count(); ++core) {
        if (lock.page_caches[core] != nullptr) {
            lock.page_caches[core]->Purge(kPageCacheWrite, static_cast<paddr_t>(paddr));
        }
    }
}

} // namespace

template <MemoryInstanceKind K> uint8_t* Memory<K>::OwnReservationSize() {
    sys::PageLock* lock = core_->GetPageLock();
    if (lock != nullptr && state_->LPA != nullptr) {
        if (uint8_t* size = lock->reservation_size(lock->SlotOf(state_->LPA))) {
            return size;
        }
    }
    return &local_reservation_size_;
}

// Load-locked and store-conditional.

template <MemoryInstanceKind K>
template <typename T, CacheMode M>
MemoryAccessOutcome Memory<K>::LoadLocked(uint32_t address, T* value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "exclusive accesses are 32 or 64 bits");
    if ((address & (sizeof(T) - 1)) != 0) {
        RaiseMisalignedException(sizeof(T) == 4 ? kAlignWord : kAlignDoubleWord, address, state_->pc);
        return kMemoryAccessFailed;
    }
    const MemoryAccessOutcome outcome = LockedReadMiss<T>(address, M, value);
    if (outcome != kMemoryAccessFailed && is_big_endian_) {
        *value = ReverseBytes(*value);
    }
    return outcome;
}

template <MemoryInstanceKind K>
template <typename T, CacheMode M>
MemoryAccessOutcome Memory<K>::StoreConditional(uint32_t address, T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "exclusive accesses are 32 or 64 bits");
    if ((address & (sizeof(T) - 1)) != 0) {
        RaiseMisalignedException(sizeof(T) == 4 ? kAlignWord : kAlignDoubleWord, address, state_->pc);
        return kMemoryAccessFailed;
    }
    return HandleConditionalWritePTCMiss<kInstOperation, T>(address, M,
                                                            is_big_endian_ ? ReverseBytes(value) : value);
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::LockedReadMiss(uint32_t address, CacheMode mode, T* dest) {
    const uint32_t a = address & state_->addr_mask;
    Translation translation;
    translation.virtual_address = a;
    translation.kind = Translation::kRead;
    translation.mode = ModeByte(*state_);
    const MemoryAccessOutcome translated = core_->Translate(&translation);
    if (translated == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    const uint64_t paddr = translation.physical_address;
    map::MappedBlock mapped = map::MappedBlock::Of(translation, sizeof(T), mode);
    const MemoryAccessOutcome found = core_->GetBlockData(kInitiatorData, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    if (mapped.block == nullptr) {
        RaiseBusError(false, paddr);
        return kMemoryAccessFailed;
    }
    bool no_caching = true; // a locked read refills nothing
    if (core_->HasLoadAddressActionpoints()) {
        core_->MatchLoadAddr(kInstOperation, a, &no_caching);
    } else {
        core_->ClearLoadAddressHit();
    }

    // Under the page lock, whatever page locking says: no store miss of this page may fall
    // between the purge of the write tables and the new reservation.
    sys::PageLock* lock = core_->GetPageLock();
    if (lock != nullptr) {
        lock->Aquire(paddr);
        RemoveWritePageCacheEntries(*lock, paddr);
    } else {
        page_cache_->Purge(kPageCacheWrite, static_cast<paddr_t>(paddr));
    }
    if (state_->LPA != nullptr) {
        std::atomic_ref<uint64_t>(*state_->LPA)
            .store(paddr | sys::PageLock::kLockFlag, std::memory_order_release);
        *OwnReservationSize() = sizeof(T);
    }
    if (lock != nullptr) {
        lock->Release(paddr);
    }

    BlockData* block = mapped.block;
    uint8_t bytes[sizeof(T)] = {};
    bool read = false;
    if constexpr (kHasCacheModel) {
        read = mode == kCacheModeNormal && block->kind == BlockData::kCacheModel &&
               (translation.mode & Translation::kModeCacheable) != 0 && found == kMemoryAccessDoneCacheable &&
               block->backing.cache != nullptr &&
               block->backing.cache->Read(a, page_cache_->PageOf(paddr), sizeof(T), bytes);
    }
    if (!read) {
        if (block->kind == BlockData::kCacheModel && (block = LookUpBehindCache(&mapped, false)) == nullptr) {
            return kMemoryAccessFailed;
        }
        if (!ReadBytes(*block, paddr, bytes, sizeof(T))) {
            return kMemoryAccessFailed; // the reservation stays recorded
        }
    }
    memcpy(dest, bytes, sizeof(T));
    if (core_->HasLoadDataActionpoints()) {
        MatchLoadData<kInstOperation, T, T>(dest, is_big_endian_);
    }
    return translated;
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleConditionalWritePTCMiss(uint32_t address, CacheMode mode, T value) {
    const uint32_t a = address & state_->addr_mask;
    Translation translation;
    translation.virtual_address = a;
    translation.kind = Translation::kWrite;
    translation.mode = static_cast<uint8_t>(ModeByte(*state_) |
                                            (Op == kInternalOperation ? Translation::kModeCoreAccess : 0));
    const MemoryAccessOutcome translated = core_->Translate(&translation);
    if (translated == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    const uint64_t paddr = translation.physical_address;
    map::MappedBlock mapped = map::MappedBlock::Of(translation, sizeof(T), mode);
    const MemoryAccessOutcome found = core_->GetBlockData(kInitiatorData, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    BlockData* block = mapped.block;
    if (block == nullptr) {
        RaiseWriteBusError(paddr);
        return kMemoryAccessFailed;
    }
    bool no_caching = core_->HasDataValueActionpoints();
    // Before the check: a store-conditional that then fails still hits.
    if (core_->HasStoreActionpoints()) {
        core_->MatchStore(Op, a, &no_caching, is_big_endian_ ? ReverseBytes(value) : value, sizeof(T));
    }

    // The check, the write and the clearing are one step for every core that takes page locks.
    ConditionalScopedPageLock lock(is_page_locking_ != 0, paddr, core_->GetPageLock());
    uint64_t* word = OwnReservation();
    const uint64_t reservation =
        word != nullptr ? std::atomic_ref<uint64_t>(*word).load(std::memory_order_acquire) : 0;
    const bool holds = (reservation & sys::PageLock::kLockFlag) != 0 &&
                       ((reservation ^ paddr) & sys::PageLock::kGranuleMask) == 0 &&
                       *OwnReservationSize() >= sizeof(T);
    if (!holds) {
        state_->Z = 0;
        if (word != nullptr) {
            std::atomic_ref<uint64_t>(*word).fetch_and(sys::PageLock::kGranuleMask,
                                                       std::memory_order_acq_rel);
        }
        return kMemoryAccessDone;
    }
    if (core_->IsPageLocked(paddr) && !core_->IsAnyHitLockFlagCleared(paddr, sizeof(T))) {
        no_caching = true;
    }
    if (!no_caching && translated == kMemoryAccessDoneCacheable && found == kMemoryAccessDoneCacheable &&
        !(kHasCacheModel && mode == kCacheModeUncached) && !page_cache_->IsDisabled()) {
        Refill<kPageCacheWrite>(a, paddr, *block);
    }
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (access_state.load(std::memory_order_relaxed) == BlockData::kAccessFetched) {
        DetectAndHandleWriteToExecBlockData(block, a, paddr);
    }
    access_state.store(no_caching ? BlockData::kAccessNone : BlockData::kAccessWritten,
                       std::memory_order_relaxed);

    uint8_t bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    bool written = false;
    if constexpr (kHasCacheModel) {
        written = mode == kCacheModeNormal && block->kind == BlockData::kCacheModel &&
                  (translation.mode & Translation::kModeCacheable) != 0 &&
                  found == kMemoryAccessDoneCacheable && block->backing.cache != nullptr &&
                  block->backing.cache->Write(a, page_cache_->PageOf(paddr), sizeof(T), bytes);
    }
    if (!written) {
        if (block->kind == BlockData::kCacheModel && (block = LookUpBehindCache(&mapped, true)) == nullptr) {
            return kMemoryAccessFailed;
        }
        if (!WriteBytes(*block, paddr, bytes, nullptr, sizeof(T), MemoryContext::Plain())) {
            return kMemoryAccessFailed; // Z untouched, no reservation cleared
        }
    }
    state_->Z = 1;
    if (sys::PageLock* page_lock = core_->GetPageLock()) {
        page_lock->ClearMatchingLockFlags(paddr);
    } else if (word != nullptr) {
        std::atomic_ref<uint64_t>(*word).fetch_and(sys::PageLock::kGranuleMask, std::memory_order_acq_rel);
    }
    return translated;
}

// The atomic exchange.

template <MemoryInstanceKind K>
template <CacheMode M>
MemoryAccessOutcome Memory<K>::AtomicExchange(uint32_t address, uint32_t* reg) {
    if ((address & 3) != 0) {
        RaiseMisalignedException(kAlignWord, address, state_->pc);
        return kMemoryAccessFailed;
    }
    const uint32_t a = address & state_->addr_mask;
    const uint32_t offset = a & PageOffsetMask();
    const bool watched = core_->HasLoadAddressActionpoints() || core_->HasLoadDataActionpoints() ||
                         core_->HasStoreActionpoints();
    // Memory order in, memory order out: the register holds numeric values.
    const auto exchange_host = [&](uint8_t* word) {
        const uint32_t in = is_big_endian_ ? __builtin_bswap32(*reg) : *reg;
        const uint32_t old = util::Atomic::AtomicExchange(reinterpret_cast<volatile uint32_t*>(word), in);
        *reg = is_big_endian_ ? __builtin_bswap32(old) : old;
    };
    // A device has no indivisible exchange: a read, then a write. A failed read writes nothing
    // and leaves the register; the bus error is recorded. After a good read the register takes
    // what it gave, even when the write then fails.
    const auto exchange_device = [&](const BlockData& block, uint64_t paddr) {
        uint32_t old = 0;
        DeviceTransaction read;
        read.flags = 1;
        read.address = paddr;
        read.size = 4;
        read.data = reinterpret_cast<uint8_t*>(&old);
        if (!HandleBlockDevRead(block.backing.device, read)) {
            return false;
        }
        uint32_t in = is_big_endian_ ? __builtin_bswap32(*reg) : *reg;
        DeviceTransaction write;
        write.address = paddr;
        write.size = 4;
        write.data = reinterpret_cast<uint8_t*>(&in);
        const bool write_ok = HandleBlockDevWrite(block.backing.device, write);
        *reg = is_big_endian_ ? __builtin_bswap32(old) : old;
        return write_ok;
    };

    // Fast path: the page sits in both tables under the same tag.
    // Each tag is read once: another core may drop the write entry meanwhile, and the decision
    // must rest on one view of it.
    const PTCEntry& write_entry = page_cache_->EntryOf<kPageCacheWrite>(a);
    const uint32_t read_tag = PageCache::LoadTag(page_cache_->EntryOf<kPageCacheRead>(a));
    const uint32_t write_tag = PageCache::LoadTag(write_entry);
    const uint32_t tag = page_cache_->TagOf(a);
    if (!watched && read_tag != PageCache::kInvalidTag && read_tag == write_tag &&
        write_entry.blk_ != nullptr &&
        (read_tag == tag || read_tag == (tag | BlockData::kDirectDevice) ||
         read_tag == (tag | BlockData::kMemoryDevice))) {
        if (IsStackCheckExceptionRaised<kInstOperation, kStackCheckExchange>(a)) {
            return kMemoryAccessFailed;
        }
        if (read_tag == (tag | BlockData::kMemoryDevice)) {
            const auto* block = reinterpret_cast<const BlockData*>(write_entry.blk_);
            return exchange_device(*block, block->address | offset) ? kMemoryAccessDoneCacheable
                                                                    : kMemoryAccessFailed;
        }
        exchange_host(write_entry.blk_ + offset);
        return kMemoryAccessDoneCacheable;
    }

    // Slow path.
    Translation translation;
    translation.virtual_address = a;
    translation.kind = Translation::kExchange;
    translation.mode = ModeByte(*state_);
    const MemoryAccessOutcome translated = core_->Translate(&translation);
    if (translated == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    const uint64_t paddr = translation.physical_address;
    map::MappedBlock mapped = map::MappedBlock::Of(translation, 4, M);
    MemoryAccessOutcome found = core_->GetBlockData(kInitiatorData, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    BlockData* block = mapped.block;
    if (block == nullptr) {
        RaiseWriteBusError(paddr);
        return kMemoryAccessFailed;
    }
    bool no_caching = core_->HasDataValueActionpoints();
    ConditionalScopedPageLock lock(is_page_locking_ != 0, paddr, core_->GetPageLock());
    if (core_->IsPageLocked(paddr) && !core_->IsAnyHitLockFlagCleared(paddr, 4)) {
        no_caching = true;
    }
    const uint32_t stored = *reg;
    bool done = false;
    bool ok = true;
    if constexpr (kHasCacheModel) {
        if (M == kCacheModeNormal && block->kind == BlockData::kCacheModel &&
            (translation.mode & Translation::kModeCacheable) != 0 && found == kMemoryAccessDoneCacheable &&
            block->backing.cache != nullptr) {
            // The model offers no host address of its line: the exchange is a read and a write
            // of the line under the page lock.
            const uint64_t page = page_cache_->PageOf(paddr);
            uint32_t old = 0;
            if (block->backing.cache->Read(a, page, 4, &old)) {
                if (block->access_state == BlockData::kAccessFetched) {
                    DetectAndHandleWriteToExecBlockData(block, a, paddr);
                }
                const uint32_t in = is_big_endian_ ? __builtin_bswap32(*reg) : *reg;
                if (block->backing.cache->Write(a, page, 4, &in)) {
                    *reg = is_big_endian_ ? __builtin_bswap32(old) : old;
                    done = true;
                }
            }
        }
    }
    if (!done) {
        if (block->kind == BlockData::kCacheModel) {
            no_caching = no_caching || (kHasCacheModel && M == kCacheModeNormal);
            if ((block = LookUpBehindCache(&mapped, true, &found)) == nullptr) {
                return kMemoryAccessFailed;
            }
        }
        if (std::atomic_ref<uint8_t>(block->access_state).load(std::memory_order_relaxed) ==
            BlockData::kAccessFetched) {
            DetectAndHandleWriteToExecBlockData(block, a, paddr);
        }
        if (block->kind == BlockData::kMemoryDevice) {
            ok = exchange_device(*block, paddr);
        } else {
            const uint32_t page_offset = static_cast<uint32_t>(paddr) & PageOffsetMask();
            uint8_t* word =
                block->kind == BlockData::kHostMemory
                    ? (block->backing.host != nullptr ? block->backing.host + page_offset : nullptr)
                    : block->GetHostAddress(page_offset);
            if (word == nullptr) {
                RaiseWriteBusError(paddr);
                return kMemoryAccessFailed;
            }
            exchange_host(word);
        }
    }
    if (watched) {
        core_->MatchLoadAddr(kInstOperation, a, &no_caching);
        core_->MatchLoadData(kInstOperation, *reg, 4, false);
        core_->MatchStore(kInstOperation, a, &no_caching, stored, 4);
    }
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (no_caching) {
        access_state.store(BlockData::kAccessNone, std::memory_order_relaxed);
    } else {
        if ((!kHasCacheModel || M == kCacheModeNormal) && translated == kMemoryAccessDoneCacheable &&
            found == kMemoryAccessDoneCacheable && !page_cache_->IsDisabled()) {
            Refill<kPageCacheRead>(a, paddr, *block);
            if (!page_cache_->IsDisabled()) {
                Refill<kPageCacheWrite>(a, paddr, *block);
            }
        }
        access_state.store(BlockData::kAccessWritten, std::memory_order_relaxed);
    }
    return ok ? found : kMemoryAccessFailed;
}

// Raw physical accesses.

template <MemoryInstanceKind K> void Memory<K>::KeepCodeCoherentForRaw(BlockData* block, uint32_t a) {
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (access_state.load(std::memory_order_relaxed) != BlockData::kAccessFetched) {
        return;
    }
    if (core_->HasMmu()) {
        // A physical address names no virtual page of an MMU: everything that may hold code of
        // the page goes.
        core_->InvalidateAllDecoded();
        page_cache_->Purge(kPageCacheAll);
        core_->RemoveTranslation(a);
    } else {
        DetectAndHandleWriteToExecBlockData(block, a, a);
    }
    // The page still holds code: later stores into it must keep meeting the detection.
    access_state.store(BlockData::kAccessFetched, std::memory_order_relaxed);
}

template <MemoryInstanceKind K>
MemoryAccessOutcome Memory<K>::RawLookUp(uint32_t a, uint32_t size, Translation::Kind kind,
                                         map::MappedBlock* mapped) {
    mapped->virtual_address = a;
    mapped->physical_address = a;
    mapped->kind = kind;
    mapped->mode = ModeByte(*state_);
    mapped->size = size;
    mapped->cache_mode = kCacheModeUncached;
    mapped->block = nullptr;
    const MemoryAccessOutcome found = core_->GetBlockData(kInitiatorRaw, mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    if (mapped->block == nullptr || mapped->block->kind == BlockData::kCacheModel) {
        if (kind == Translation::kRead) {
            RaiseBusError(false, a);
        } else {
            RaiseWriteBusError(a);
        }
        return kMemoryAccessFailed;
    }
    return found;
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::HandleWriteRawPTCMiss(uint32_t address, T value) {
    const uint32_t a = address & state_->addr_mask;
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheWrite>(a);
    if (PageCache::LoadTag(entry) == (page_cache_->TagOf(a) | kBlockTagMemoryDevice) && FitsInPage<T>(a) &&
        entry.blk_ != nullptr) {
        return HandleBlockDevicePTCWrite<kInternalOperation, T>(reinterpret_cast<BlockData*>(entry.blk_), a,
                                                                kCacheModeUncached, value);
    }
    map::MappedBlock mapped;
    const MemoryAccessOutcome found = RawLookUp(a, sizeof(T), Translation::kWrite, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    KeepCodeCoherentForRaw(mapped.block, a);
    uint8_t bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    return WriteBytes(*mapped.block, a, bytes, nullptr, sizeof(T), MemoryContext::Plain())
               ? found
               : kMemoryAccessFailed;
}

template <MemoryInstanceKind K>
template <typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleReadRawPTCMiss(uint32_t address, R* dest) {
    *dest = 0;
    const uint32_t a = address & state_->addr_mask;
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheRead>(a);
    if (PageCache::LoadTag(entry) == (page_cache_->TagOf(a) | kBlockTagMemoryDevice) && FitsInPage<T>(a) &&
        entry.blk_ != nullptr) {
        return HandleBlockDevicePTCRead<kInternalOperation, T, R>(reinterpret_cast<BlockData*>(entry.blk_), a,
                                                                  kCacheModeUncached, dest);
    }
    map::MappedBlock mapped;
    const MemoryAccessOutcome found = RawLookUp(a, sizeof(T), Translation::kRead, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    return ReadBytes(*mapped.block, a, reinterpret_cast<uint8_t*>(dest), sizeof(T)) ? found
                                                                                    : kMemoryAccessFailed;
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::HandleUnalignedWriteRawPTCMiss(uint32_t address, T value) {
    if (FitsInPage<T>(address)) {
        return HandleWriteRawPTCMiss<T>(address, value);
    }
    const uint32_t a = address & state_->addr_mask;
    const uint32_t first = PageOffsetMask() + 1 - (a & PageOffsetMask());
    const uint32_t starts[2] = {a, a + first};
    const uint32_t sizes[2] = {first, static_cast<uint32_t>(sizeof(T)) - first};
    // Both pieces are found before either is written, so a missing page writes nothing.
    map::MappedBlock mapped[2];
    MemoryAccessOutcome found[2] = {};
    for (int i = 0; i < 2; ++i) {
        found[i] = RawLookUp(starts[i], i == 0 ? sizeof(T) : sizes[i], Translation::kWrite, &mapped[i]);
        if (found[i] == kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
    }
    for (int i = 0; i < 2; ++i) {
        std::atomic_ref<uint8_t> access_state(mapped[i].block->access_state);
        if (access_state.load(std::memory_order_relaxed) == BlockData::kAccessFetched) {
            // No write entry for a page of code, so that later stores into it meet the detection.
            KeepCodeCoherentForRaw(mapped[i].block, starts[i]);
            continue;
        }
        if (found[i] == kMemoryAccessDoneCacheable && !page_cache_->IsDisabled()) {
            Refill<kPageCacheWrite>(starts[i], starts[i], *mapped[i].block);
        }
        access_state.store(BlockData::kAccessWritten, std::memory_order_relaxed);
    }
    uint8_t bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    // A device piece is the only one that can still fail: it goes first when the other cannot.
    const bool device_second = mapped[1].block->kind == BlockData::kMemoryDevice &&
                               mapped[0].block->kind != BlockData::kMemoryDevice;
    const int order[2] = {device_second ? 1 : 0, device_second ? 0 : 1};
    for (const int i : order) {
        if (!WriteBytes(*mapped[i].block, starts[i], bytes + (i == 0 ? 0 : first), nullptr, sizes[i],
                        MemoryContext::Plain())) {
            return kMemoryAccessFailed;
        }
    }
    return found[1];
}

template <MemoryInstanceKind K>
template <typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleUnalignedReadRawPTCMiss(uint32_t address, R* dest) {
    if (FitsInPage<T>(address)) {
        return HandleReadRawPTCMiss<T, R>(address, dest);
    }
    *dest = 0;
    const uint32_t a = address & state_->addr_mask;
    const uint32_t first = PageOffsetMask() + 1 - (a & PageOffsetMask());
    const uint32_t starts[2] = {a, a + first};
    const uint32_t sizes[2] = {first, static_cast<uint32_t>(sizeof(T)) - first};
    map::MappedBlock mapped[2];
    MemoryAccessOutcome found[2] = {};
    for (int i = 0; i < 2; ++i) {
        found[i] = RawLookUp(starts[i], i == 0 ? sizeof(T) : sizes[i], Translation::kRead, &mapped[i]);
        if (found[i] == kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
    }
    uint8_t bytes[sizeof(T)] = {};
    for (int i = 0; i < 2; ++i) {
        if (found[i] == kMemoryAccessDoneCacheable && !page_cache_->IsDisabled()) {
            Refill<kPageCacheRead>(starts[i], starts[i], *mapped[i].block);
        }
        if (!ReadBytes(*mapped[i].block, starts[i], bytes + (i == 0 ? 0 : first), sizes[i])) {
            return kMemoryAccessFailed;
        }
    }
    memcpy(dest, bytes, sizeof(T));
    return found[1];
}

#define KESTRO_EXCLUSIVE(K, T)                                                                               \
    template MemoryAccessOutcome Memory<K>::LoadLocked<T, kCacheModeNormal>(uint32_t, T*);                   \
    template MemoryAccessOutcome Memory<K>::LoadLocked<T, kCacheModeUncached>(uint32_t, T*);                 \
    template MemoryAccessOutcome Memory<K>::StoreConditional<T, kCacheModeNormal>(uint32_t, T);              \
    template MemoryAccessOutcome Memory<K>::StoreConditional<T, kCacheModeUncached>(uint32_t, T);            \
    template MemoryAccessOutcome Memory<K>::HandleConditionalWritePTCMiss<kInstOperation, T>(uint32_t,       \
                                                                                             CacheMode, T);
#define KESTRO_RAW(K, T)                                                                                     \
    template MemoryAccessOutcome Memory<K>::HandleWriteRawPTCMiss<T>(uint32_t, T);                           \
    template MemoryAccessOutcome Memory<K>::HandleUnalignedWriteRawPTCMiss<T>(uint32_t, T);
#define KESTRO_RAW_READ(K, T)                                                                                \
    template MemoryAccessOutcome Memory<K>::HandleReadRawPTCMiss<T, uint32_t>(uint32_t, uint32_t*);          \
    template MemoryAccessOutcome Memory<K>::HandleUnalignedReadRawPTCMiss<T, uint32_t>(uint32_t, uint32_t*);
#define KESTRO_EXCLUSIVE_FAMILY(K)                                                                           \
    KESTRO_EXCLUSIVE(K, uint32_t)                                                                            \
    KESTRO_EXCLUSIVE(K, uint64_t)                                                                            \
    template MemoryAccessOutcome Memory<K>::AtomicExchange<kCacheModeNormal>(uint32_t, uint32_t*);           \
    template MemoryAccessOutcome Memory<K>::AtomicExchange<kCacheModeUncached>(uint32_t, uint32_t*);         \
    KESTRO_RAW(K, uint8_t)                                                                                   \
    KESTRO_RAW(K, uint16_t)                                                                                  \
    KESTRO_RAW(K, uint32_t)                                                                                  \
    KESTRO_RAW(K, uint64_t)                                                                                  \
    KESTRO_RAW_READ(K, uint8_t)                                                                              \
    KESTRO_RAW_READ(K, uint16_t)                                                                             \
    KESTRO_RAW_READ(K, uint32_t)

template void Memory<kMemoryWithCacheModel>::KeepCodeCoherentForRaw(BlockData*, uint32_t);
template void Memory<kMemoryWithoutCacheModel>::KeepCodeCoherentForRaw(BlockData*, uint32_t);
template uint8_t* Memory<kMemoryWithCacheModel>::OwnReservationSize();
template uint8_t* Memory<kMemoryWithoutCacheModel>::OwnReservationSize();
template MemoryAccessOutcome Memory<kMemoryWithCacheModel>::RawLookUp(uint32_t, uint32_t, Translation::Kind,
                                                                      map::MappedBlock*);
template MemoryAccessOutcome
Memory<kMemoryWithoutCacheModel>::RawLookUp(uint32_t, uint32_t, Translation::Kind, map::MappedBlock*);
KESTRO_EXCLUSIVE_FAMILY(kMemoryWithCacheModel)
KESTRO_EXCLUSIVE_FAMILY(kMemoryWithoutCacheModel)
#undef KESTRO_EXCLUSIVE_FAMILY
#undef KESTRO_RAW_READ
#undef KESTRO_RAW
#undef KESTRO_EXCLUSIVE

} // namespace kestro::sys::cpu
