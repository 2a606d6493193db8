// The data store miss path, the store to a memory-device page through its write-table entry, and
// the self-modifying-code detection that keeps decoded and translated code coherent with stores.
#include <atomic>
#include <cstring>

#include "log/Logger.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu {

using mem::BlockData;

namespace {

// The value of a store in logical order: callers pass it in target memory order, so a
// big-endian core's value is reversed back for the actionpoints.
template <typename T> T LogicalValue(T value, bool swap) {
    if (swap) {
        if constexpr (sizeof(T) == 2) {
            return __builtin_bswap16(value);
        } else if constexpr (sizeof(T) == 4) {
            return __builtin_bswap32(value);
        } else if constexpr (sizeof(T) == 8) {
            return __builtin_bswap64(value);
        }
    }
    return value;
}

} // namespace

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
void Memory<K>::MatchStore(uint32_t address, bool* no_caching, T value, bool swap) {
    core_->MatchStore(Op, address, no_caching, LogicalValue(value, swap), sizeof(T));
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleWritePTCMiss(uint32_t address, CacheMode mode, T value) {
    const Container<T> data{value, static_cast<T>(~T{0})};
    return WriteMiss<Op, T, false>(address, mode, data, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleWritePTCMiss(uint32_t address, CacheMode mode, const Container<T>* data,
                                                  const MemoryContext& context) {
    return WriteMiss<Op, T, true>(address, mode, *data, context);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, bool Masked>
MemoryAccessOutcome Memory<K>::WriteMiss(uint32_t address, CacheMode mode, const Container<T>& data,
                                         const MemoryContext& context) {
    const uint32_t a = address & state_->addr_mask;

    // A device page keeps an entry that no inline probe hits; serve it without translating.
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheWrite>(a);
    if (PageCache::LoadTag(entry) == (page_cache_->TagOf(a) | kBlockTagMemoryDevice) && FitsInPage<T>(a) &&
        entry.blk_ != nullptr) {
        return DevicePTCWrite<Op, T, Masked>(reinterpret_cast<BlockData*>(entry.blk_), a, data, context);
    }

    Translation translation;
    translation.virtual_address = a;
    translation.kind = Translation::kWrite;
    translation.mode = static_cast<uint8_t>((state_->U != 0 ? Translation::kModeUser : 0) |
                                            (Op == kInternalOperation ? Translation::kModeCoreAccess : 0));
    MemoryAccessOutcome translated = kMemoryAccessDone;
    if (context.Has(MemoryContext::kTranslate)) {
        translated = core_->Translate(&translation);
        if (translated == kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
    } else {
        translation.physical_address = a;
    }
    const uint64_t paddr = translation.physical_address;

    if (!FitsInPage<T>(a)) {
        // Only the page-straddling path may split the bytes; writing on would run past the
        // host page into whatever lies behind it.
        KLOG_TO(logger_, log::kLevelError, "store of %u bytes at 0x%08x crosses a page end",
                unsigned(sizeof(T)), a);
        RaiseWriteBusError(paddr);
        return kMemoryAccessFailed;
    }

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
    if (context.Has(MemoryContext::kActionpoints) && core_->HasStoreActionpoints()) {
        MatchStore<Op, T>(a, &no_caching, data.value,
                          is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue));
    }

    // Held to the end: the reservation check, the refill, the code coherence, the page mark and
    // the write are one step for a load-locked of the same block on another core.
    ConditionalScopedPageLock lock(is_page_locking_ != 0, paddr, core_->GetPageLock());
    // A reservation that this store does not hit must keep meeting later stores here.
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

    if (Masked && !context.Has(MemoryContext::kPerformWrite)) {
        return translated;
    }
    if constexpr (kHasCacheModel) {
        if (mode == kCacheModeNormal && block->kind == BlockData::kCacheModel &&
            (translation.mode & Translation::kModeCacheable) != 0 && found == kMemoryAccessDoneCacheable &&
            block->backing.cache != nullptr) {
            const uint64_t page = page_cache_->PageOf(paddr);
            const bool taken = Masked
                                   ? block->backing.cache->Write(a, page, sizeof(T), &data.value, &data.mask)
                                   : block->backing.cache->Write(a, page, sizeof(T), &data.value);
            if (taken) {
                return translated;
            }
        }
    }
    if (block->kind == BlockData::kCacheModel) {
        // The model did not take the store: write the memory behind the cache.
        mapped.cache_mode = kCacheModeUncached;
        mapped.block = nullptr;
        if (core_->GetBlockData(kInitiatorData, &mapped) == kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
        block = mapped.block;
        if (block == nullptr || block->kind == BlockData::kCacheModel) {
            RaiseWriteBusError(paddr);
            return kMemoryAccessFailed;
        }
    }
    return WriteToBlock<T, Masked>(*block, paddr, data, context) ? translated : kMemoryAccessFailed;
}

template <MemoryInstanceKind K>
template <typename T, bool Masked>
bool Memory<K>::WriteToBlock(const BlockData& block, uint64_t paddr, const Container<T>& data,
                             const MemoryContext& context) {
    const uint32_t offset = static_cast<uint32_t>(paddr) & PageOffsetMask();
    uint8_t* host = nullptr;
    switch (block.kind) {
    case BlockData::kHostMemory:
        host = block.backing.host != nullptr ? block.backing.host + offset : nullptr;
        break;
    case BlockData::kDirectDevice:
        host = block.GetHostAddress(offset);
        break;
    case BlockData::kMemoryDevice:
        if constexpr (Masked) {
            MaskedDeviceTransaction transaction;
            transaction.address = paddr;
            transaction.size = sizeof(T);
            // The container starts with the value's bytes.
            transaction.data = reinterpret_cast<uint8_t*>(const_cast<Container<T>*>(&data));
            transaction.mask = data.mask;
            transaction.bits = static_cast<uint8_t>(8 * sizeof(T));
            return HandleBlockDevWrite(block.backing.device, transaction, context);
        } else {
            T value = data.value;
            DeviceTransaction transaction;
            transaction.address = paddr;
            transaction.size = sizeof(T);
            transaction.data = reinterpret_cast<uint8_t*>(&value);
            return HandleBlockDevWrite(block.backing.device, transaction);
        }
    default:
        break;
    }
    if (host == nullptr) {
        // No host storage behind the page: a bus error, and nothing is written anywhere.
        RaiseWriteBusError(paddr);
        return false;
    }
    T value = data.value;
    if constexpr (Masked) {
        T old;
        memcpy(&old, host, sizeof(T));
        value = data.MergeInto(old);
    }
    memcpy(host, &value, sizeof(T));
    return true;
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCWrite(BlockData* block, uint32_t address, CacheMode,
                                                         T value) {
    const Container<T> data{value, static_cast<T>(~T{0})};
    return DevicePTCWrite<Op, T, false>(block, address, data, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCWrite(BlockData* block, uint32_t address, CacheMode,
                                                         const Container<T>* data,
                                                         const MemoryContext& context) {
    return DevicePTCWrite<Op, T, true>(block, address, *data, context);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, bool Masked>
MemoryAccessOutcome Memory<K>::DevicePTCWrite(BlockData* block, uint32_t address, const Container<T>& data,
                                              const MemoryContext& context) {
    // The check translation would have made: the store rule for an instruction's own store, the
    // stack region for one the core makes itself.
    if (state_->SC != 0 && (!Masked || context.SelectsStackCheck()) &&
        IsStackCheckException<Op, kStackCheckStore>(address)) {
        RaiseStackCheckException(kStackCheckStore, address, state_->pc);
        return kMemoryAccessFailed;
    }
    const uint64_t paddr = block->address | (address & PageOffsetMask());
    bool written;
    if constexpr (Masked) {
        MaskedDeviceTransaction transaction;
        transaction.address = paddr;
        transaction.size = sizeof(T);
        transaction.data = reinterpret_cast<uint8_t*>(const_cast<Container<T>*>(&data));
        transaction.mask = data.mask;
        transaction.bits = static_cast<uint8_t>(8 * sizeof(T));
        written = HandleBlockDevWrite(block->backing.device, transaction, context);
    } else {
        T value = data.value;
        DeviceTransaction transaction;
        transaction.address = paddr;
        transaction.size = sizeof(T);
        transaction.data = reinterpret_cast<uint8_t*>(&value);
        written = HandleBlockDevWrite(block->backing.device, transaction);
    }
    if (!written) {
        return kMemoryAccessFailed;
    }
    // After the device took the write; the page is a device page whatever is watched, so the
    // no-caching answer has nothing to change.
    if (context.Has(MemoryContext::kActionpoints) && core_->HasStoreActionpoints()) {
        bool no_caching = true;
        MatchStore<kInstOperation, T>(address, &no_caching, data.value,
                                      is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue));
    }
    return kMemoryAccessDoneCacheable;
}

template <MemoryInstanceKind K>
bool Memory<K>::DetectAndHandleWriteToExecBlockData(BlockData* block, uint32_t address, uint64_t paddr) {
    const uint32_t page_size = PageOffsetMask() + 1;
    core_->InvalidateDecodedPage(address, page_size);
    // Only an entry that still maps this very page goes: the fetch table may hold another page
    // under the same virtual page by now.
    page_cache_->Purge(kPageCacheFetch, static_cast<vaddr_t>(address), PointerForCaching(*block));
    core_->RemoveTranslation(paddr);
    std::atomic_ref<uint8_t>(block->access_state).store(BlockData::kAccessNone, std::memory_order_relaxed);
    return true;
}

// The store family: every width, plain and with a container, per instance and operation kind.
#define KESTRO_WRITE_MISS(K, Op, T)                                                                          \
    template MemoryAccessOutcome Memory<K>::HandleWritePTCMiss<Op, T>(uint32_t, CacheMode, T);               \
    template void Memory<K>::MatchStore<Op, T>(uint32_t, bool*, T, bool);                                    \
    template MemoryAccessOutcome Memory<K>::HandleWritePTCMiss<Op, T>(                                       \
        uint32_t, CacheMode, const Container<T>*, const MemoryContext&);                                     \
    template MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCWrite<Op, T>(BlockData*, uint32_t,           \
                                                                             CacheMode, T);                  \
    template MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCWrite<Op, T>(                                \
        BlockData*, uint32_t, CacheMode, const Container<T>*, const MemoryContext&);
#define KESTRO_WRITE_FAMILY(K, Op)                                                                           \
    KESTRO_WRITE_MISS(K, Op, uint8_t)                                                                        \
    KESTRO_WRITE_MISS(K, Op, uint16_t)                                                                       \
    KESTRO_WRITE_MISS(K, Op, uint32_t)                                                                       \
    KESTRO_WRITE_MISS(K, Op, uint64_t)

KESTRO_WRITE_FAMILY(kMemoryWithCacheModel, kInstOperation)
KESTRO_WRITE_FAMILY(kMemoryWithCacheModel, kInternalOperation)
KESTRO_WRITE_FAMILY(kMemoryWithoutCacheModel, kInstOperation)
KESTRO_WRITE_FAMILY(kMemoryWithoutCacheModel, kInternalOperation)
#undef KESTRO_WRITE_FAMILY
#undef KESTRO_WRITE_MISS

template bool Memory<kMemoryWithCacheModel>::DetectAndHandleWriteToExecBlockData(BlockData*, uint32_t,
                                                                                 uint64_t);
template bool Memory<kMemoryWithoutCacheModel>::DetectAndHandleWriteToExecBlockData(BlockData*, uint32_t,
                                                                                    uint64_t);

} // namespace kestro::sys::cpu
