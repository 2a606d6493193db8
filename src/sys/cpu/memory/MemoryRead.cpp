// The data load miss path and the load of a memory-device page through its read-table entry.
#include <cstring>

#include "log/Logger.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/Memory.h"

namespace kestro::sys::cpu {

using mem::BlockData;

template <MemoryInstanceKind K>
template <typename T>
bool Memory<K>::ReadFromBlock(bool fetch, const BlockData& block, uint64_t paddr, void* dest) {
    const uint32_t offset = static_cast<uint32_t>(paddr) & PageOffsetMask();
    const uint8_t* host = nullptr;
    switch (block.kind) {
    case BlockData::kHostMemory:
        host = block.backing.host != nullptr ? block.backing.host + offset : nullptr;
        break;
    case BlockData::kDirectDevice:
        host = block.GetHostAddress(offset);
        break;
    case BlockData::kMemoryDevice: {
        DeviceTransaction transaction;
        transaction.address = paddr;
        transaction.size = sizeof(T);
        transaction.data = static_cast<uint8_t*>(dest);
        return fetch ? HandleBlockDevFetch(block.backing.device, transaction)
                     : HandleBlockDevRead(block.backing.device, transaction);
    }
    default:
        break;
    }
    if (host == nullptr) {
        // A page without host storage (or of a kind no access serves here) is a bus error:
        // nothing is read and nothing is dereferenced.
        RaiseBusError(fetch, paddr);
        return false;
    }
    memcpy(dest, host, sizeof(T));
    return true;
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
void Memory<K>::MatchLoadData(const R* dest, bool swap) {
    using U = std::make_unsigned_t<T>;
    U raw = static_cast<U>(*dest);
    if (swap) {
        if constexpr (sizeof(T) == 2) {
            raw = __builtin_bswap16(raw);
        } else if constexpr (sizeof(T) == 4) {
            raw = __builtin_bswap32(raw);
        } else if constexpr (sizeof(T) == 8) {
            // The register file orders pairs by the same option, so each word of the pair ends
            // byte-reversed in place.
            const uint64_t reversed = __builtin_bswap64(raw);
            raw = reversed << 32 | reversed >> 32;
        }
    }
    const uint64_t value = std::is_signed_v<T>
                               ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<T>(raw)))
                               : static_cast<uint64_t>(raw);
    core_->MatchLoadData(Op, value, sizeof(T), std::is_signed_v<T>);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R, bool Locked>
MemoryAccessOutcome Memory<K>::HandleReadPTCMiss(uint32_t address, CacheMode mode, R* dest) {
    return HandleReadPTCMiss<Op, T, R, Locked>(address, mode, dest, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R, bool Locked>
MemoryAccessOutcome Memory<K>::HandleReadPTCMiss(uint32_t address, CacheMode mode, R* dest,
                                                 const MemoryContext& context) {
    static_assert(!Locked, "the load-locked form is the exclusive-access path's");
    const uint32_t a = address & state_->addr_mask;

    // A device page keeps an entry that no inline probe hits; serve it without translating.
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheRead>(a);
    if (PageCache::LoadTag(entry) == (page_cache_->TagOf(a) | kBlockTagMemoryDevice) && FitsInPage<T>(a) &&
        entry.blk_ != nullptr) {
        return HandleBlockDevicePTCRead<Op, T, R>(reinterpret_cast<BlockData*>(entry.blk_), a, mode, dest,
                                                  context);
    }

    Translation translation;
    translation.virtual_address = a;
    translation.kind = Translation::kRead;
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
        // The bytes lie in two pages; only the page-straddling path may serve them. Reading on
        // would run past the host page.
        KLOG_TO(logger_, log::kLevelError, "load of %u bytes at 0x%08x crosses a page end",
                unsigned(sizeof(T)), a);
        RaiseBusError(false, paddr);
        return kMemoryAccessFailed;
    }

    map::MappedBlock mapped = map::MappedBlock::Of(translation, sizeof(T), mode);
    const MemoryAccessOutcome found = core_->GetBlockData(kInitiatorData, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    if (mapped.block == nullptr) {
        RaiseBusError(false, paddr);
        return kMemoryAccessFailed;
    }

    bool no_caching = core_->HasDataValueActionpoints();
    if (context.Has(MemoryContext::kActionpoints) && core_->HasLoadAddressActionpoints()) {
        core_->MatchLoadAddr(Op, a, &no_caching);
    } else {
        core_->ClearLoadAddressHit();
    }
    // A page with a live reservation keeps coming here, so that no store hides behind the PTC.
    if (core_->IsPageLocked(paddr)) {
        no_caching = true;
    }
    if (!no_caching && translated == kMemoryAccessDoneCacheable && found == kMemoryAccessDoneCacheable &&
        !(kHasCacheModel && mode == kCacheModeUncached) && !page_cache_->IsDisabled()) {
        Refill<kPageCacheRead>(a, paddr, *mapped.block);
    }

    const bool match_data = context.Has(MemoryContext::kActionpoints) && core_->HasLoadDataActionpoints();
    const bool swap = is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue);
    BlockData* block = mapped.block;
    if constexpr (kHasCacheModel) {
        if (mode == kCacheModeNormal && block->kind == BlockData::kCacheModel &&
            (translation.mode & Translation::kModeCacheable) != 0 && found == kMemoryAccessDoneCacheable) {
            std::make_unsigned_t<T> value = 0;
            if (block->backing.cache != nullptr &&
                block->backing.cache->Read(a, page_cache_->PageOf(paddr), sizeof(T), &value)) {
                *dest = static_cast<R>(value);
                if (match_data) {
                    MatchLoadData<Op, T, R>(dest, swap);
                }
                return translated;
            }
        }
    }
    if (block->kind == BlockData::kCacheModel) {
        // The model did not serve the load: read the memory behind the cache. The PTC entry
        // keeps the cache-model page.
        mapped.cache_mode = kCacheModeUncached;
        mapped.block = nullptr;
        if (core_->GetBlockData(kInitiatorData, &mapped) == kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
        block = mapped.block;
        if (block == nullptr || block->kind == BlockData::kCacheModel) {
            RaiseBusError(false, paddr);
            return kMemoryAccessFailed;
        }
    }

    if (block->kind == BlockData::kMemoryDevice) {
        // A device writes only the T-sized low bytes of the destination.
        if (!ReadFromBlock<T>(false, *block, paddr, dest)) {
            return kMemoryAccessFailed;
        }
    } else {
        std::make_unsigned_t<T> value;
        if (!ReadFromBlock<T>(false, *block, paddr, &value)) {
            return kMemoryAccessFailed;
        }
        *dest = static_cast<R>(value);
    }
    if (match_data) {
        MatchLoadData<Op, T, R>(dest, swap);
    }
    return translated;
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCRead(BlockData* block, uint32_t address, CacheMode mode,
                                                        R* dest) {
    return HandleBlockDevicePTCRead<Op, T, R>(block, address, mode, dest, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCRead(BlockData* block, uint32_t address, CacheMode,
                                                        R* dest, const MemoryContext& context) {
    if (state_->SC != 0 && context.SelectsStackCheck() &&
        IsStackCheckException<Op, kStackCheckLoad>(address)) {
        RaiseStackCheckException(kStackCheckLoad, address, state_->pc);
        return kMemoryAccessFailed;
    }
    DeviceTransaction transaction;
    transaction.address = (address & PageOffsetMask()) | block->address;
    transaction.size = sizeof(T);
    transaction.data = reinterpret_cast<uint8_t*>(dest);
    if (!HandleBlockDevRead(block->backing.device, transaction)) {
        return kMemoryAccessFailed;
    }
    if (context.Has(MemoryContext::kActionpoints) &&
        (core_->HasLoadAddressActionpoints() || core_->HasLoadDataActionpoints())) {
        bool no_caching = true;
        core_->MatchLoadAddr(Op, address, &no_caching);
        MatchLoadData<Op, T, R>(dest, is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue));
    }
    return kMemoryAccessDoneCacheable;
}

// The load family: every width and signedness into its result type, per instance and operation
// kind.
#define KESTRO_READ_MISS(K, Op, T, R)                                                                        \
    template MemoryAccessOutcome Memory<K>::HandleReadPTCMiss<Op, T, R, false>(uint32_t, CacheMode, R*);     \
    template MemoryAccessOutcome Memory<K>::HandleReadPTCMiss<Op, T, R, false>(uint32_t, CacheMode, R*,      \
                                                                               const MemoryContext&);        \
    template void Memory<K>::MatchLoadData<Op, T, R>(const R*, bool);                                        \
    template MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCRead<Op, T, R>(BlockData*, uint32_t,         \
                                                                               CacheMode, R*);               \
    template MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCRead<Op, T, R>(                              \
        BlockData*, uint32_t, CacheMode, R*, const MemoryContext&);
#define KESTRO_READ_FAMILY(K, Op)                                                                            \
    KESTRO_READ_MISS(K, Op, uint8_t, uint32_t)                                                               \
    KESTRO_READ_MISS(K, Op, int8_t, uint32_t)                                                                \
    KESTRO_READ_MISS(K, Op, uint16_t, uint32_t)                                                              \
    KESTRO_READ_MISS(K, Op, int16_t, uint32_t)                                                               \
    KESTRO_READ_MISS(K, Op, uint32_t, uint32_t)                                                              \
    KESTRO_READ_MISS(K, Op, uint64_t, uint64_t)

KESTRO_READ_FAMILY(kMemoryWithCacheModel, kInstOperation)
KESTRO_READ_FAMILY(kMemoryWithCacheModel, kInternalOperation)
KESTRO_READ_FAMILY(kMemoryWithoutCacheModel, kInstOperation)
KESTRO_READ_FAMILY(kMemoryWithoutCacheModel, kInternalOperation)
#undef KESTRO_READ_FAMILY
#undef KESTRO_READ_MISS

template bool Memory<kMemoryWithCacheModel>::ReadFromBlock<uint16_t>(bool, const BlockData&, uint64_t, void*);
template bool Memory<kMemoryWithCacheModel>::ReadFromBlock<uint32_t>(bool, const BlockData&, uint64_t, void*);
template bool Memory<kMemoryWithoutCacheModel>::ReadFromBlock<uint16_t>(bool, const BlockData&, uint64_t,
                                                                        void*);
template bool Memory<kMemoryWithoutCacheModel>::ReadFromBlock<uint32_t>(bool, const BlockData&, uint64_t,
                                                                        void*);

} // namespace kestro::sys::cpu
