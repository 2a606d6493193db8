// The data store miss path, the store to a memory-device page through its write-table entry, and
// the self-modifying-code detection that keeps decoded and translated code coherent with stores.
#include <algorithm>
#include <atomic>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryMiss.h"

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
    return StoreWhole<miss::Kind::kWrite, Op>(address, mode, value);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleWritePTCMiss(uint32_t address, CacheMode mode, const Container<T>* data,
                                                  const MemoryContext& context) {
    return Miss(address, mode, miss::Store<miss::Kind::kWrite, Op, Container<T>, true>{*data}, context);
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
    if (!WriteDevice(block->backing.device, block->address | (address & PageOffsetMask()), &data.value,
                     Masked ? &data.mask : nullptr, sizeof(T), context)) {
        return kMemoryAccessFailed;
    }
    // After the device took the write; the page is a device page whatever is watched, so the
    // no-caching answer has nothing to change.
    bool no_caching = true;
    MatchStoreIfWatched<kInstOperation, T>(address, &no_caching, data.value, context);
    return kMemoryAccessDoneCacheable;
}

template <MemoryInstanceKind K>
bool Memory<K>::DetectAndHandleWriteToExecBlockData(BlockData* block, uint32_t address, uint64_t paddr,
                                                    uint32_t size) {
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (access_state.load(std::memory_order_relaxed) == BlockData::kAccessFetched) {
        const uint32_t page_size = PageOffsetMask() + 1;
        core_->InvalidateDecodedPage(address, page_size);
        // Only an entry that still maps this very page goes: the fetch table may hold another
        // page under the same virtual page by now.
        page_cache_->Purge(kPageCacheFetch, static_cast<vaddr_t>(address), PointerForCaching(*block));
    }
    // Since the page was last fetched from, neither the fetch table nor the decoded
    // instructions hold it; its other translated blocks may still run, and each later store
    // into them must find them.
    const bool holds_code = core_->RemoveStoredTranslation(paddr, size);
    access_state.store(holds_code ? BlockData::kAccessWrittenCode : BlockData::kAccessNone,
                       std::memory_order_relaxed);
    return holds_code;
}

template <MemoryInstanceKind K> bool Memory<K>::DropWrittenCode(uint64_t paddr, uint32_t length) {
    const uint64_t page_size = uint64_t{PageOffsetMask()} + 1;
    const uint64_t end = paddr + std::max<uint32_t>(length, 1);
    for (uint64_t page = paddr & ~(page_size - 1); page < end; page += page_size) {
        // Without an MMU a core fetches a page at its physical address; with one, the virtual
        // pages that map it are not known here.
        if (core_->HasMmu()) {
            core_->InvalidateAllDecoded();
        } else {
            core_->InvalidateDecodedPage(static_cast<uint32_t>(page), static_cast<uint32_t>(page_size));
        }
        page_cache_->Purge(kPageCacheFetch, static_cast<paddr_t>(page));
    }
    return core_->RemoveStoredTranslation(paddr, length);
}

template <MemoryInstanceKind K> void Memory<K>::MarkTranslatedPage(uint32_t vaddr, uint64_t paddr) {
    map::MappedBlock mapped;
    mapped.virtual_address = vaddr;
    mapped.physical_address = paddr;
    mapped.kind = Translation::kFetch;
    mapped.mode = TranslationMode<kInstOperation>();
    mapped.size = 1;
    mapped.cache_mode = kCacheModeUncached;
    mapped.block = nullptr;
    if (core_->GetBlockData(kInitiatorFetch, &mapped) != kMemoryAccessFailed && mapped.block != nullptr) {
        MarkFetched(mapped.block, vaddr);
    }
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
#define KESTRO_WRITE_FAMILY(K, Op) KESTRO_MISS_STORE_WIDTHS(KESTRO_WRITE_MISS, K, Op)

KESTRO_MISS_INSTANCES(KESTRO_WRITE_FAMILY)
#undef KESTRO_WRITE_FAMILY
#undef KESTRO_WRITE_MISS

template bool Memory<kMemoryWithCacheModel>::DetectAndHandleWriteToExecBlockData(BlockData*, uint32_t,
                                                                                 uint64_t, uint32_t);
template bool Memory<kMemoryWithoutCacheModel>::DetectAndHandleWriteToExecBlockData(BlockData*, uint32_t,
                                                                                    uint64_t, uint32_t);
template bool Memory<kMemoryWithCacheModel>::DropWrittenCode(uint64_t, uint32_t);
template bool Memory<kMemoryWithoutCacheModel>::DropWrittenCode(uint64_t, uint32_t);
template void Memory<kMemoryWithCacheModel>::MarkTranslatedPage(uint32_t, uint64_t);
template void Memory<kMemoryWithoutCacheModel>::MarkTranslatedPage(uint32_t, uint64_t);

} // namespace kestro::sys::cpu
