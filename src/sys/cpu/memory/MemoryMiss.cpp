// The steps that every miss path is made of: the look-up of a translated page, the reservation
// check, the refill rule, code coherence, the memory behind the cache model and the bytes of a
// resolved page.
#include "sys/cpu/memory/MemoryMiss.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kestro::sys::cpu {

using mem::BlockData;

// Carries an access from a translated address to its bytes, with a PagePart collecting the
// translation, the block and both outcomes on the way. LookUp has to fill the part first, because
// MayRefill and ServesFromCacheModel read what it found. MarkWritten and MarkFetched share the
// block's access_state byte, which ties stores and fetches of one page together. ReadBytes and
// WriteBytes come last and choose between a device transaction and a host copy. A missing block or
// missing host storage raises its bus error here, so Miss only has to pass the failure on.
template <MemoryInstanceKind K> void Memory<K>::RaiseAccessBusError(Translation::Kind kind, uint64_t paddr) {
    switch (kind) {
    case Translation::kFetch:
        RaiseBusError(true, paddr);
        break;
    case Translation::kRead:
        RaiseBusError(false, paddr);
        break;
    default:
        RaiseWriteBusError(paddr);
        break;
    }
}

template <MemoryInstanceKind K>
bool Memory<K>::LookUp(PagePart* part, uint32_t size, CacheMode mode, MemoryAccessInitiatorKind initiator) {
    part->mapped = map::MappedBlock::Of(part->translation, size, mode);
    part->found = core_->GetBlockData(initiator, &part->mapped);
    // No bus error is raised for this case, because a memory map that refuses has recorded its own
    // exception. The check below is for a look-up that succeeds without giving a block.
    if (part->found == kMemoryAccessFailed) {
        return false;
    }
    if (part->mapped.block == nullptr) {
        RaiseAccessBusError(part->translation.kind, part->translation.physical_address);
        return false;
    }
    return true;
}

// True when the page is locked and the lock flag check reports nothing cleared for these bytes.
// Miss then refills nothing for the store, so that later stores to the page come back to this
// check.
template <MemoryInstanceKind K> bool Memory<K>::IsReservationMissed(uint64_t paddr, uint32_t size) {
    return core_->IsPageLocked(paddr) && !core_->IsAnyHitLockFlagCleared(paddr, size);
}

template <MemoryInstanceKind K>
bool Memory<K>::MayRefill(bool no_caching, const PagePart& part, CacheMode mode) const {
    // Both outcomes must be cacheable: a cacheable translation of a page that the look-up reports
    // as merely done is not entered. An access without translation starts as kMemoryAccessDone and
    // so never refills. Uncached mode blocks the refill only in the instance with a cache model.
    return !no_caching && part.translated == kMemoryAccessDoneCacheable &&
           part.found == kMemoryAccessDoneCacheable && !(kHasCacheModel && mode == kCacheModeUncached) &&
           !page_cache_->IsDisabled();
}

template <MemoryInstanceKind K>
void Memory<K>::MarkWritten(BlockData* block, uint32_t vaddr, uint64_t paddr, bool no_caching) {
    // The byte is reached through atomic_ref so that concurrent marks of one block are not a data
    // race. Relaxed order is enough for the byte itself but orders no other memory.
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (BlockData::MayHoldCode(access_state.load(std::memory_order_relaxed))) {
        MarkWrittenCode(block, vaddr, paddr, no_caching);
        return;
    }
    // kAccessWritten tells the next MarkFetched that a write entry may exist and has to be purged.
    // With no_caching this store refilled none, so the page is marked kAccessNone.
    access_state.store(no_caching ? BlockData::kAccessNone : BlockData::kAccessWritten,
                       std::memory_order_relaxed);
}

// Handles a store to a page whose state says it may hold code. When the detection reports a hit,
// access_state is not changed here; otherwise the page is marked like any other written page.
template <MemoryInstanceKind K>
void Memory<K>::MarkWrittenCode(BlockData* block, uint32_t vaddr, uint64_t paddr, bool no_caching) {
    if (DetectAndHandleWriteToExecBlockData(block, vaddr, paddr)) {
        // The entry the miss may have refilled goes again: the next store comes back here.
        page_cache_->Purge(kPageCacheWrite, static_cast<vaddr_t>(vaddr), PointerForCaching(*block));
        return;
    }
    std::atomic_ref<uint8_t>(block->access_state)
        .store(no_caching ? BlockData::kAccessNone : BlockData::kAccessWritten, std::memory_order_relaxed);
}

// Makes later stores to a fetched page visible. After a store has left kAccessWritten, a fetch
// purges the write entry and sets kAccessFetched, so the next store misses and MarkWritten sees
// the new state. Without the purge that store could hit its old entry and bypass the check.
template <MemoryInstanceKind K> void Memory<K>::MarkFetched(BlockData* block, uint32_t vaddr) {
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (access_state.load(std::memory_order_relaxed) == BlockData::kAccessWritten) {
        page_cache_->Purge(kPageCacheWrite, static_cast<vaddr_t>(vaddr), PointerForCaching(*block));
    }
    access_state.store(BlockData::kAccessFetched, std::memory_order_relaxed);
}

template <MemoryInstanceKind K>
bool Memory<K>::ServesFromCacheModel(const PagePart& part, CacheMode mode) const {
    const BlockData* block = part.mapped.block;
    // Needs a part whose look-up succeeded, as the block is not checked for null. False sends the
    // access to the memory behind the cache.
    if (!kHasCacheModel || block->kind != BlockData::kCacheModel || block->backing.cache == nullptr) {
        return false;
    }
    // A fetch goes through the instruction-cache model whatever the translation says.
    return part.translation.kind == Translation::kFetch ||
           (mode == kCacheModeNormal && (part.translation.mode & Translation::kModeCacheable) != 0 &&
            part.found == kMemoryAccessDoneCacheable);
}

// Repeats the look-up in uncached mode for an access the model did not serve. It changes *mapped
// in place, so the caller's earlier block is gone from it afterwards.
template <MemoryInstanceKind K>
BlockData* Memory<K>::LookUpBehindCache(map::MappedBlock* mapped, MemoryAccessOutcome* found) {
    mapped->cache_mode = kCacheModeUncached;
    // Cleared so that a look-up that sets no block cannot leave the cache-model page standing as
    // its answer.
    mapped->block = nullptr;
    const MemoryAccessOutcome outcome =
        core_->GetBlockData(mapped->kind == Translation::kFetch ? kInitiatorFetch : kInitiatorData, mapped);
    // Stored before the checks, so a caller that asks for the outcome also sees a failed one.
    if (found != nullptr) {
        *found = outcome;
    }
    if (outcome == kMemoryAccessFailed) {
        return nullptr;
    }
    // Getting a cache-model page again would give the caller no memory to read or write, so it
    // counts as a bus error like a missing block.
    if (mapped->block == nullptr || mapped->block->kind == BlockData::kCacheModel) {
        RaiseAccessBusError(mapped->kind, mapped->physical_address);
        return nullptr;
    }
    return mapped->block;
}

// Null means the page has no bytes the host can address, which includes memory devices and
// cache-model pages. Callers must test for it before copying.
template <MemoryInstanceKind K> uint8_t* Memory<K>::HostBytes(const BlockData& block, uint32_t offset) {
    switch (block.kind) {
    case BlockData::kHostMemory:
        return block.backing.host != nullptr ? block.backing.host + offset : nullptr;
    case BlockData::kDirectDevice:
        return block.GetHostAddress(offset);
    default:
        return nullptr;
    }
}

template <MemoryInstanceKind K>
bool Memory<K>::ReadDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t paddr, void* dest,
                           uint32_t size, bool fetch) {
    // The device writes straight into dest, so dest must have room for size bytes. No agent is
    // set, unlike in the trace fetch.
    DeviceTransaction transaction;
    transaction.address = paddr;
    transaction.size = size;
    transaction.data = static_cast<uint8_t*>(dest);
    return fetch ? HandleBlockDevFetch(device, transaction) : HandleBlockDevRead(device, transaction);
}

template <MemoryInstanceKind K>
bool Memory<K>::WriteDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t paddr, const void* bytes,
                            const void* mask, uint32_t size, const MemoryContext& context) {
    if (mask != nullptr) {
        MaskedDeviceTransaction transaction;
        transaction.address = paddr;
        transaction.size = size;
        transaction.data = static_cast<uint8_t*>(const_cast<void*>(bytes));
        // The mask is widened to 64 bits, so size must not exceed 8. For a 4-byte store the upper
        // half stays zero and bits becomes 32.
        uint64_t wide = 0;
        memcpy(&wide, mask, size);
        transaction.mask = wide;
        transaction.bits = static_cast<uint8_t>(8 * size);
        return HandleBlockDevWrite(device, transaction, context);
    }
    DeviceTransaction transaction;
    transaction.address = paddr;
    transaction.size = size;
    // The cast is needed because reads and writes share one transaction type with a writable data
    // pointer.
    transaction.data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    return HandleBlockDevWrite(device, transaction);
}

template <MemoryInstanceKind K>
bool Memory<K>::ReadBytes(const BlockData& block, uint64_t paddr, void* dest, uint32_t size, bool fetch) {
    // Devices take the whole physical address, while host pages need only the offset within the
    // page.
    if (block.kind == BlockData::kMemoryDevice) {
        return ReadDevice(block.backing.device, paddr, dest, size, fetch);
    }
    const uint8_t* host = HostBytes(block, static_cast<uint32_t>(paddr) & PageOffsetMask());
    if (host == nullptr) {
        // A page without host storage (or of a kind no access serves here) is a bus error:
        // nothing is read and nothing is dereferenced.
        RaiseBusError(fetch, paddr);
        return false;
    }
    // Copies without a page check; the caller must have made sure that the bytes end within this
    // page.
    memcpy(dest, host, size);
    return true;
}

// A null mask writes every byte. Otherwise only bits set in the mask change, and a device gets the
// mask with the transaction instead of a merged value.
template <MemoryInstanceKind K>
bool Memory<K>::WriteBytes(const BlockData& block, uint64_t paddr, const void* bytes, const void* mask,
                           uint32_t size, const MemoryContext& context) {
    if (block.kind == BlockData::kMemoryDevice) {
        return WriteDevice(block.backing.device, paddr, bytes, mask, size, context);
    }
    uint8_t* host = HostBytes(block, static_cast<uint32_t>(paddr) & PageOffsetMask());
    if (host == nullptr) {
        // No host storage behind the page: a bus error, and nothing is written anywhere.
        RaiseWriteBusError(paddr);
        return false;
    }
    if (mask == nullptr) {
        memcpy(host, bytes, size);
        return true;
    }
    const auto* value = static_cast<const uint8_t*>(bytes);
    const auto* keep = static_cast<const uint8_t*>(mask);
    for (uint32_t i = 0; i < size; ++i) {
        // A host byte 0xab, a value 0xcd and a mask 0x0f give 0xa0 | 0x0d, which is 0xad.
        host[i] = static_cast<uint8_t>((host[i] & ~keep[i]) | (value[i] & keep[i]));
    }
    return true;
}

template <MemoryInstanceKind K>
void Memory<K>::SplitAtPageEnd(uint32_t a, uint32_t size, PagePart (&parts)[2]) const {
    // With an offset mask of 0xfff, 8 bytes at 0x1ffe have 2 left in the page, so the parts are 2
    // bytes at 0x1ffe and 6 at 0x2000.
    const uint32_t first = std::min<uint32_t>(size, PageOffsetMask() + 1 - (a & PageOffsetMask()));
    parts[0].offset = 0;
    parts[0].size = first;
    parts[1].offset = first;
    // Zero when the access fits in one page, yet the part still gets an address, so callers must
    // look at the size. The rest is not split again and must fit in the second page.
    parts[1].size = size - first;
    for (PagePart& part : parts) {
        part.translation.virtual_address = a + part.offset; // wraps, not masked again
    }
}

// Miss is a template in the header and is instantiated in other files, which find these steps only
// through the explicit instantiations here. A changed signature has to be changed in this list
// too.
#define KESTRO_MISS_STEPS(K)                                                                                 \
    template void Memory<K>::RaiseAccessBusError(Translation::Kind, uint64_t);                               \
    template bool Memory<K>::LookUp(PagePart*, uint32_t, CacheMode, MemoryAccessInitiatorKind);              \
    template bool Memory<K>::IsReservationMissed(uint64_t, uint32_t);                                        \
    template bool Memory<K>::MayRefill(bool, const PagePart&, CacheMode) const;                              \
    template void Memory<K>::MarkWritten(BlockData*, uint32_t, uint64_t, bool);                              \
    template void Memory<K>::MarkWrittenCode(BlockData*, uint32_t, uint64_t, bool);                          \
    template void Memory<K>::MarkFetched(BlockData*, uint32_t);                                              \
    template bool Memory<K>::ServesFromCacheModel(const PagePart&, CacheMode) const;                         \
    template BlockData* Memory<K>::LookUpBehindCache(map::MappedBlock*, MemoryAccessOutcome*);               \
    template uint8_t* Memory<K>::HostBytes(const BlockData&, uint32_t);                                      \
    template bool Memory<K>::ReadDevice(kestro::mem::MemoryDeviceInterface*, uint64_t, void*, uint32_t,      \
                                        bool);                                                               \
    template bool Memory<K>::WriteDevice(kestro::mem::MemoryDeviceInterface*, uint64_t, const void*,         \
                                         const void*, uint32_t, const MemoryContext&);                       \
    template bool Memory<K>::ReadBytes(const BlockData&, uint64_t, void*, uint32_t, bool);                   \
    template bool Memory<K>::WriteBytes(const BlockData&, uint64_t, const void*, const void*, uint32_t,      \
                                        const MemoryContext&);                                               \
    template void Memory<K>::SplitAtPageEnd(uint32_t, uint32_t, PagePart(&)[2]) const;

// One set for each memory instance, since kHasCacheModel makes some of the steps behave
// differently.
KESTRO_MISS_STEPS(kMemoryWithCacheModel)
KESTRO_MISS_STEPS(kMemoryWithoutCacheModel)
#undef KESTRO_MISS_STEPS

} // namespace kestro::sys::cpu
