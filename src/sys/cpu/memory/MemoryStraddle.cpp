// Loads and stores that may cross the end of a page: every 64-bit access and every unaligned
// 16- or 32-bit one. An access inside one page goes to the aligned miss path; one across the end
// is served in two parts, split at the page end.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu {

using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using mem::BlockData;

template <MemoryInstanceKind K>
bool Memory<K>::ReadBytes(const BlockData& block, uint64_t paddr, uint8_t* dest, uint32_t size) {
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
        transaction.size = size;
        transaction.data = dest;
        return HandleBlockDevRead(block.backing.device, transaction);
    }
    default:
        break;
    }
    if (host == nullptr) {
        RaiseBusError(false, paddr);
        return false;
    }
    memcpy(dest, host, size);
    return true;
}

template <MemoryInstanceKind K>
bool Memory<K>::WriteBytes(const BlockData& block, uint64_t paddr, const uint8_t* bytes, const uint8_t* mask,
                           uint32_t size, const MemoryContext& context) {
    const uint32_t offset = static_cast<uint32_t>(paddr) & PageOffsetMask();
    uint8_t* host = nullptr;
    switch (block.kind) {
    case BlockData::kHostMemory:
        host = block.backing.host != nullptr ? block.backing.host + offset : nullptr;
        break;
    case BlockData::kDirectDevice:
        host = block.GetHostAddress(offset);
        break;
    case BlockData::kMemoryDevice: {
        if (mask != nullptr) {
            MaskedDeviceTransaction transaction;
            transaction.address = paddr;
            transaction.size = size;
            transaction.data = const_cast<uint8_t*>(bytes);
            uint64_t wide = 0;
            memcpy(&wide, mask, size);
            transaction.mask = wide;
            transaction.bits = static_cast<uint8_t>(8 * size);
            return HandleBlockDevWrite(block.backing.device, transaction, context);
        }
        DeviceTransaction transaction;
        transaction.address = paddr;
        transaction.size = size;
        transaction.data = const_cast<uint8_t*>(bytes);
        return HandleBlockDevWrite(block.backing.device, transaction);
    }
    default:
        break;
    }
    if (host == nullptr) {
        RaiseWriteBusError(paddr);
        return false;
    }
    if (mask == nullptr) {
        memcpy(host, bytes, size);
        return true;
    }
    for (uint32_t i = 0; i < size; ++i) {
        host[i] = static_cast<uint8_t>((host[i] & ~mask[i]) | (bytes[i] & mask[i]));
    }
    return true;
}

template <MemoryInstanceKind K>
BlockData* Memory<K>::LookUpBehindCache(map::MappedBlock* mapped, bool write, MemoryAccessOutcome* found) {
    mapped->cache_mode = kCacheModeUncached;
    mapped->block = nullptr;
    const MemoryAccessOutcome outcome = core_->GetBlockData(kInitiatorData, mapped);
    if (found != nullptr) {
        *found = outcome;
    }
    if (outcome == kMemoryAccessFailed) {
        return nullptr;
    }
    if (mapped->block == nullptr || mapped->block->kind == BlockData::kCacheModel) {
        if (write) {
            RaiseWriteBusError(mapped->physical_address);
        } else {
            RaiseBusError(false, mapped->physical_address);
        }
        return nullptr;
    }
    return mapped->block;
}

template <MemoryInstanceKind K>
template <InstOperationKind Op>
bool Memory<K>::SplitAndLookUp(uint32_t a, uint32_t size, CacheMode mode, Translation::Kind kind,
                               const MemoryContext& context, StraddlingPart (&parts)[2]) {
    const uint32_t page_size = PageOffsetMask() + 1;
    const uint32_t first = std::min<uint32_t>(size, page_size - (a & PageOffsetMask()));
    const uint8_t mode_byte =
        static_cast<uint8_t>((state_->U != 0 ? Translation::kModeUser : 0) |
                             (Op == kInternalOperation ? Translation::kModeCoreAccess : 0));
    parts[0].offset = 0;
    parts[0].size = first;
    parts[1].offset = first;
    parts[1].size = size - first;
    for (int i = 0; i < 2; ++i) {
        parts[i].translation.virtual_address = a + parts[i].offset; // wraps, not masked again
        parts[i].translation.kind = kind;
        parts[i].translation.mode = mode_byte;
    }
    if (context.Has(MemoryContext::kTranslate)) {
        TranslationPair pair;
        pair.cache_mode = mode;
        pair.first = parts[0].translation;
        pair.second = parts[1].translation;
        core_->Translate(&pair);
        parts[0].translation = pair.first;
        parts[1].translation = pair.second;
        parts[0].translated = static_cast<MemoryAccessOutcome>(pair.outcome[0]);
        parts[1].translated = static_cast<MemoryAccessOutcome>(pair.outcome[1]);
    } else {
        for (StraddlingPart& part : parts) {
            part.translation.physical_address = part.translation.virtual_address;
            part.translated = kMemoryAccessDone;
        }
    }
    const bool translated =
        parts[0].translated != kMemoryAccessFailed && parts[1].translated != kMemoryAccessFailed;
    if (!translated) {
        // Only an MMU protection violation goes on to the look-ups, whose fault may replace it;
        // on cores without that parameter bit the test never passes.
        const uint32_t mmu = exception_->GetParamNumber(ExceptionParamEnum::MemoryManagementUnit);
        if (exception_->vector_number !=
                exception_->GetVectorNumber(ExceptionVectorEnum::ProtectionViolation) ||
            mmu == 0 || (exception_->param_number & mmu) == 0) {
            return false;
        }
    }
    for (int i = 0; i < 2; ++i) {
        // The first look-up is asked for the whole width.
        parts[i].mapped = map::MappedBlock::Of(parts[i].translation, i == 0 ? size : parts[i].size, mode);
        parts[i].found = core_->GetBlockData(kInitiatorData, &parts[i].mapped);
        if (parts[i].found == kMemoryAccessFailed) {
            return false;
        }
        if (parts[i].mapped.block == nullptr) {
            if (kind == Translation::kRead) {
                RaiseBusError(false, parts[i].translation.physical_address);
            } else {
                RaiseWriteBusError(parts[i].translation.physical_address);
            }
            return false;
        }
    }
    return translated;
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleUnalignedReadPTCMiss(uint32_t address, CacheMode mode, R* dest) {
    return UnalignedReadMiss<Op, T, R>(address, mode, dest, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleUnalignedReadPTCMiss(uint32_t address, CacheMode mode, R* dest,
                                                          const MemoryContext& context) {
    return UnalignedReadMiss<Op, T, R>(address, mode, dest, context);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
MemoryAccessOutcome Memory<K>::UnalignedReadMiss(uint32_t address, CacheMode mode, R* dest,
                                                 const MemoryContext& context) {
    if (FitsInPage<T>(address)) {
        return HandleReadPTCMiss<Op, T, R>(address, mode, dest, context);
    }
    const uint32_t a = address & state_->addr_mask;
    StraddlingPart parts[2];
    if (!SplitAndLookUp<Op>(a, sizeof(T), mode, Translation::kRead, context, parts)) {
        return kMemoryAccessFailed;
    }
    bool no_caching = core_->HasDataValueActionpoints();
    if (context.Has(MemoryContext::kActionpoints)) {
        if (core_->HasLoadAddressActionpoints()) {
            core_->MatchLoadAddr(Op, a, &no_caching);
        } else {
            core_->ClearLoadAddressHit();
        }
    }
    uint8_t bytes[sizeof(T)] = {};
    for (StraddlingPart& part : parts) {
        const uint64_t paddr = part.translation.physical_address;
        BlockData* block = part.mapped.block;
        if (!no_caching && part.translated == kMemoryAccessDoneCacheable &&
            part.found == kMemoryAccessDoneCacheable && !(kHasCacheModel && mode == kCacheModeUncached) &&
            !page_cache_->IsDisabled()) {
            Refill<kPageCacheRead>(part.translation.virtual_address, paddr, *block);
        }
        uint8_t* piece = bytes + part.offset;
        if constexpr (kHasCacheModel) {
            if (mode == kCacheModeNormal && block->kind == BlockData::kCacheModel &&
                (part.translation.mode & Translation::kModeCacheable) != 0 &&
                part.found == kMemoryAccessDoneCacheable && block->backing.cache != nullptr &&
                block->backing.cache->Read(part.translation.virtual_address, page_cache_->PageOf(paddr),
                                           part.size, piece)) {
                continue;
            }
        }
        if (block->kind == BlockData::kCacheModel &&
            (block = LookUpBehindCache(&part.mapped, false)) == nullptr) {
            return kMemoryAccessFailed;
        }
        if (!ReadBytes(*block, paddr, piece, part.size)) {
            return kMemoryAccessFailed;
        }
    }
    // The loaded bytes in address order in the result's first bytes; the caller forms the value.
    memcpy(dest, bytes, sizeof(T));
    if (context.Has(MemoryContext::kActionpoints) && core_->HasLoadDataActionpoints()) {
        MatchLoadData<Op, T, R>(dest, is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue));
    }
    return parts[1].translated;
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleUnalignedWritePTCMiss(uint32_t address, CacheMode mode, T value) {
    if (FitsInPage<T>(address)) {
        return HandleWritePTCMiss<Op, T>(address, mode, value);
    }
    const Container<T> data{value, static_cast<T>(~T{0})};
    return UnalignedWriteMiss<Op, T, false>(address, mode, data, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleUnalignedWritePTCMiss(uint32_t address, CacheMode mode,
                                                           const Container<T>* data,
                                                           const MemoryContext& context) {
    if (FitsInPage<T>(address)) {
        return HandleWritePTCMiss<Op, T>(address, mode, data, context);
    }
    return UnalignedWriteMiss<Op, T, true>(address, mode, *data, context);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, bool Masked>
MemoryAccessOutcome Memory<K>::UnalignedWriteMiss(uint32_t address, CacheMode mode, const Container<T>& data,
                                                  const MemoryContext& context) {
    const uint32_t a = address & state_->addr_mask;
    bool no_caching = core_->HasDataValueActionpoints();
    // Matched once for the whole value, before translation: a store that then fails still hits.
    if (context.Has(MemoryContext::kActionpoints) && core_->HasStoreActionpoints()) {
        MatchStore<Op, T>(a, &no_caching, data.value,
                          is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue));
    }
    StraddlingPart parts[2];
    if (!SplitAndLookUp<Op>(a, sizeof(T), mode, Translation::kWrite, context, parts)) {
        return kMemoryAccessFailed;
    }
    uint8_t bytes[sizeof(T)];
    uint8_t mask[sizeof(T)];
    memcpy(bytes, &data.value, sizeof(T));
    memcpy(mask, &data.mask, sizeof(T));

    // Both pages stay locked until both parts are written, so that a part given up after the
    // other failed never leaves a half-written value for a load-locked to reserve.
    ConditionalScopedPageLockPair lock(is_page_locking_ != 0, parts[0].translation.physical_address,
                                       parts[1].translation.physical_address, core_->GetPageLock());
    // Where each part goes: the cache model (with the memory behind it should the model
    // decline), or a block resolved before anything is written.
    BlockData* targets[2] = {};
    bool to_cache[2] = {};
    for (int i = 0; i < 2; ++i) {
        StraddlingPart& part = parts[i];
        const uint64_t paddr = part.translation.physical_address;
        BlockData* block = part.mapped.block;
        if (core_->IsPageLocked(paddr) && !core_->IsAnyHitLockFlagCleared(paddr, part.size)) {
            no_caching = true; // carries over to the second part
        }
        if (!no_caching && part.translated == kMemoryAccessDoneCacheable &&
            part.found == kMemoryAccessDoneCacheable && !(kHasCacheModel && mode == kCacheModeUncached) &&
            !page_cache_->IsDisabled()) {
            Refill<kPageCacheWrite>(part.translation.virtual_address, paddr, *block);
        }
        std::atomic_ref<uint8_t> access_state(block->access_state);
        if (access_state.load(std::memory_order_relaxed) == BlockData::kAccessFetched) {
            DetectAndHandleWriteToExecBlockData(block, part.translation.virtual_address, paddr);
        }
        access_state.store(no_caching ? BlockData::kAccessNone : BlockData::kAccessWritten,
                           std::memory_order_relaxed);
        if constexpr (kHasCacheModel) {
            if (mode == kCacheModeNormal && block->kind == BlockData::kCacheModel &&
                (part.translation.mode & Translation::kModeCacheable) != 0 &&
                part.found == kMemoryAccessDoneCacheable && block->backing.cache != nullptr) {
                to_cache[i] = true;
                targets[i] = block;
                continue;
            }
        }
        if (block->kind == BlockData::kCacheModel &&
            (block = LookUpBehindCache(&part.mapped, true)) == nullptr) {
            return kMemoryAccessFailed;
        }
        targets[i] = block;
    }
    if (Masked && !context.Has(MemoryContext::kPerformWrite)) {
        return parts[1].translated;
    }

    // A part on a device or in the cache model can still fail once written to; the other
    // cannot. Writing the one that can fail first leaves memory unchanged when it does.
    const auto may_fail = [&](int i) { return to_cache[i] || targets[i]->kind == BlockData::kMemoryDevice; };
    const int order[2] = {may_fail(1) && !may_fail(0) ? 1 : 0, may_fail(1) && !may_fail(0) ? 0 : 1};
    for (const int i : order) {
        StraddlingPart& part = parts[i];
        const uint64_t paddr = part.translation.physical_address;
        const uint8_t* piece = bytes + part.offset;
        const uint8_t* piece_mask = Masked ? mask + part.offset : nullptr;
        BlockData* block = targets[i];
        if (to_cache[i]) {
            const uint64_t page = page_cache_->PageOf(paddr);
            const uint32_t vaddr = part.translation.virtual_address;
            if (Masked ? block->backing.cache->Write(vaddr, page, part.size, piece, piece_mask)
                       : block->backing.cache->Write(vaddr, page, part.size, piece)) {
                continue;
            }
            if ((block = LookUpBehindCache(&part.mapped, true)) == nullptr) {
                return kMemoryAccessFailed;
            }
        }
        if (!WriteBytes(*block, paddr, piece, piece_mask, part.size, context)) {
            return kMemoryAccessFailed;
        }
    }
    return parts[1].translated;
}

// The page-straddling family: every width, plain and with a context, per instance and
// operation kind.
#define KESTRO_UNALIGNED_READ(K, Op, T, R)                                                                   \
    template MemoryAccessOutcome Memory<K>::HandleUnalignedReadPTCMiss<Op, T, R>(uint32_t, CacheMode, R*);   \
    template MemoryAccessOutcome Memory<K>::HandleUnalignedReadPTCMiss<Op, T, R>(uint32_t, CacheMode, R*,    \
                                                                                 const MemoryContext&);
#define KESTRO_UNALIGNED_WRITE(K, Op, T)                                                                     \
    template MemoryAccessOutcome Memory<K>::HandleUnalignedWritePTCMiss<Op, T>(uint32_t, CacheMode, T);      \
    template MemoryAccessOutcome Memory<K>::HandleUnalignedWritePTCMiss<Op, T>(                              \
        uint32_t, CacheMode, const Container<T>*, const MemoryContext&);
#define KESTRO_UNALIGNED_FAMILY(K, Op)                                                                       \
    KESTRO_UNALIGNED_READ(K, Op, uint8_t, uint32_t)                                                          \
    KESTRO_UNALIGNED_READ(K, Op, int8_t, uint32_t)                                                           \
    KESTRO_UNALIGNED_READ(K, Op, uint16_t, uint32_t)                                                         \
    KESTRO_UNALIGNED_READ(K, Op, int16_t, uint32_t)                                                          \
    KESTRO_UNALIGNED_READ(K, Op, uint32_t, uint32_t)                                                         \
    KESTRO_UNALIGNED_READ(K, Op, uint64_t, uint64_t)                                                         \
    KESTRO_UNALIGNED_WRITE(K, Op, uint8_t)                                                                   \
    KESTRO_UNALIGNED_WRITE(K, Op, uint16_t)                                                                  \
    KESTRO_UNALIGNED_WRITE(K, Op, uint32_t)                                                                  \
    KESTRO_UNALIGNED_WRITE(K, Op, uint64_t)

KESTRO_UNALIGNED_FAMILY(kMemoryWithCacheModel, kInstOperation)
KESTRO_UNALIGNED_FAMILY(kMemoryWithCacheModel, kInternalOperation)
KESTRO_UNALIGNED_FAMILY(kMemoryWithoutCacheModel, kInstOperation)
KESTRO_UNALIGNED_FAMILY(kMemoryWithoutCacheModel, kInternalOperation)
#undef KESTRO_UNALIGNED_FAMILY
#undef KESTRO_UNALIGNED_WRITE
#undef KESTRO_UNALIGNED_READ

#define KESTRO_PART_HELPERS(K)                                                                               \
    template bool Memory<K>::ReadBytes(const BlockData&, uint64_t, uint8_t*, uint32_t);                      \
    template bool Memory<K>::WriteBytes(const BlockData&, uint64_t, const uint8_t*, const uint8_t*,          \
                                        uint32_t, const MemoryContext&);                                     \
    template BlockData* Memory<K>::LookUpBehindCache(map::MappedBlock*, bool, MemoryAccessOutcome*);
KESTRO_PART_HELPERS(kMemoryWithCacheModel)
KESTRO_PART_HELPERS(kMemoryWithoutCacheModel)
#undef KESTRO_PART_HELPERS

} // namespace kestro::sys::cpu
