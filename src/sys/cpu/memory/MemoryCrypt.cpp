// Encrypted memory: data reads and writes, instruction fetches and the breakpoint-instruction
// writes that go through an extension's crypt unit granule by granule, and the plain
// breakpoint-instruction write.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "log/Logger.h"
#include "sys/cpu/memory/MemoryMiss.h"

namespace kestro::sys::cpu {

using mem::BlockData;

namespace {

// The kinds the crypt unit is called with: bit 1 data, bit 0 encrypt.
constexpr uint32_t kCodeDecrypt = 0;
// The encrypt kinds are the decrypt kinds with bit 0 set, and must match the direction: a granule
// written with one pair is read back with the other kind of the same pair.
constexpr uint32_t kCodeEncrypt = 1;
constexpr uint32_t kDataDecrypt = 2;
constexpr uint32_t kDataEncrypt = 3;
// The granule query's flags.
constexpr uint32_t kCodeGranule = 0;
// The same bit as in the data kinds above; CryptGeometryOf tests it to choose the fallback
// granule.
constexpr uint32_t kDataGranule = 2;
// Every granule that an access of at most 8 bytes touches: 8 of 1 byte, 5 of 2 or 3 of 4.
constexpr uint32_t kCryptBufferSize = 12;

} // namespace

// Works out which whole granules cover an access. With a granule of 4, 8 bytes at 0x1003 give base
// 0x1000, start 3 and count (3 + 8 + 3) / 4 = 3, which is 12 bytes and fills the buffer exactly.
// The size must not be 0, since an aligned access makes it the granule and so the divisor.
template <MemoryInstanceKind K>
typename Memory<K>::CryptGeometry Memory<K>::CryptGeometryOf(uint32_t address, uint32_t size,
                                                             uint32_t flags) const {
    uint32_t granule = core_->GetCryptSize(address, flags);
    // The masks below need a power of two and the buffer is sized for these three, so any other
    // answer is replaced: 4 bytes for data, 2 for code.
    if (granule != 1 && granule != 2 && granule != 4) {
        granule = (flags & kDataGranule) != 0 ? 4 : 2;
    }
    const uint32_t a = address & state_->addr_mask;
    CryptGeometry geometry;
    geometry.base = a & ~(granule - 1);
    geometry.start = address & (granule - 1);
    // An aligned access of whole granules inside one page is handled as a single granule of its
    // own size: 8 bytes at 0x1000 become one step of 8, not two of 4. If it crosses a page the
    // granules stay separate, because each page needs its own translation: 8 bytes at 0x1FFC with
    // 0x1000-byte pages stay two steps of 4.
    if ((a & (granule - 1)) == 0 && size % granule == 0 &&
        (address & PageOffsetMask()) + size <= PageOffsetMask() + 1) {
        granule = size;
    }
    geometry.granule = granule;
    // Rounds up to whole granules. The upper bound keeps count times granule within the crypt
    // buffer, and the lower one guarantees at least one step.
    geometry.count = std::clamp<uint32_t>((geometry.start + size + granule - 1) / granule, 1,
                                          std::max<uint32_t>(kCryptBufferSize / granule, 1));
    return geometry;
}

// Shared by the read, write, fetch and breakpoint loops, which skip the granule on false and go on
// with the next. The address is cleared first, so that a value left in the translation cannot be
// taken for an answer.
template <MemoryInstanceKind K> bool Memory<K>::TranslateGranule(Translation* translation) const {
    // The caller has translated every page the access touches, so a refusal here is a rule of
    // the first byte (a stack check, say) that the direct map still answers with the address.
    // A granule left without any address is skipped rather than read at address 0.
    translation->physical_address = 0;
    return core_->Lookup(translation) == 0 || translation->physical_address != 0;
}

// Fetches the raw, still encrypted bytes of one granule; the caller decrypts once it has gathered
// them all. Nothing is reported on failure: dest keeps what the caller put there, which is zeros.
template <MemoryInstanceKind K>
template <bool Fetch>
void Memory<K>::ReadGranule(uint32_t vaddr, uint8_t translation_mode, CacheMode mode, uint32_t size,
                            uint8_t* dest) {
    PagePart part;
    part.translation.virtual_address = vaddr;
    part.translation.kind = Fetch ? Translation::kFetch : Translation::kRead;
    part.translation.mode = translation_mode;
    // The order is needed, since LookUp works from the physical address that TranslateGranule
    // stores. The granule must not cross a page, as one translation serves all of it.
    if (!TranslateGranule(&part.translation) ||
        !LookUp(&part, size, mode, Fetch ? kInitiatorFetch : kInitiatorData)) {
        return;
    }
    const uint64_t paddr = part.translation.physical_address;
    BlockData* block = part.mapped.block;
    // The cache model holds encrypted bytes too, because decryption comes after this read. If the
    // cache does not deliver, the granule is read from the memory behind it.
    if (ServesFromCacheModel(part, mode)) {
        const uint64_t page = page_cache_->PageOf(paddr);
        if (Fetch ? block->backing.cache->FetchBytes(vaddr, page, size, dest)
                  : block->backing.cache->Read(vaddr, page, size, dest)) {
            return;
        }
    }
    // A cache-model block has no bytes of its own to read, so it is exchanged for the block behind
    // it before ReadBytes.
    if (block->kind == BlockData::kCacheModel && (block = LookUpBehindCache(&part.mapped)) == nullptr) {
        return;
    }
    (void)ReadBytes(*block, paddr, dest, size, Fetch);
}

// Gathers every granule the access touches, decrypts them together and copies out just the bytes
// asked for. For 2 bytes at 0x1003 with a granule of 4, 8 bytes are read from 0x1000 and bytes 3
// and 4 of the buffer are returned.
template <MemoryInstanceKind K>
template <InstOperationKind Op>
void Memory<K>::HandleEncryptedRead(uint32_t address, CacheMode mode, uint8_t* dest, uint8_t size) {
    const CryptGeometry geometry = CryptGeometryOf(address, size, kDataGranule);
    // A granule that cannot be read contributes zeros.
    uint8_t buffer[kCryptBufferSize] = {};
    for (uint32_t i = 0; i < geometry.count; ++i) {
        ReadGranule<false>(GranuleAddress(geometry, i), TranslationMode<Op>(), mode, geometry.granule,
                           buffer + i * geometry.granule);
    }
    // Takes the base and not the caller's address, because the buffer begins at the first granule.
    core_->Crypt(geometry.base, buffer, geometry.Bytes(), kDataDecrypt);
    memcpy(dest, buffer + geometry.start, size);
}

// A store in three stages: complete the partly covered granules with their old plain bytes,
// encrypt the run, then write it granule by granule with the reservation and code checks each one
// needs. It returns nothing, and a granule that cannot be reached is skipped while the others are
// still written.
template <MemoryInstanceKind K>
template <InstOperationKind Op, bool Conditional>
void Memory<K>::HandleEncryptedWrite(uint32_t address, CacheMode mode, const uint8_t* source, uint8_t size) {
    const CryptGeometry geometry = CryptGeometryOf(address, size, kDataGranule);
    const uint32_t granule = geometry.granule;
    uint8_t buffer[kCryptBufferSize] = {};
    // With a granule of 4, a 2-byte store at 0x1001 covers one granule of 4 bytes, so the old 4
    // are read, bytes 1 and 2 are replaced and all 4 are written. If the run equals the store, no
    // old byte survives and the read is saved.
    if (geometry.Bytes() != size) {
        // Granules the store covers in part keep their other bytes: each is read and decrypted
        // on its own before the merge.
        for (uint32_t i = 0; i < geometry.count; ++i) {
            // The call uses an aligned address and a size of one granule, so it handles exactly
            // that granule and returns it decrypted. Merging into encrypted bytes would spoil the
            // granule.
            HandleEncryptedRead<Op>(GranuleAddress(geometry, i), mode, buffer + i * granule,
                                    static_cast<uint8_t>(granule));
        }
    }
    memcpy(buffer + geometry.start, source, size);
    // Must follow the merge and precede the loop: from here on the buffer holds what goes to
    // memory.
    core_->Crypt(geometry.base, buffer, geometry.Bytes(), kDataEncrypt);

    // Each granule is translated and looked up afresh, as the run may cover two pages with
    // different blocks behind them.
    for (uint32_t i = 0; i < geometry.count; ++i) {
        const uint32_t vaddr = GranuleAddress(geometry, i);
        PagePart part;
        part.translation.virtual_address = vaddr;
        part.translation.kind = Translation::kWrite;
        part.translation.mode = TranslationMode<Op>();
        if (!TranslateGranule(&part.translation)) {
            continue;
        }
        part.mapped = map::MappedBlock::Of(part.translation, granule, mode);
        part.found = core_->GetBlockData(kInitiatorData, &part.mapped);
        BlockData* block = part.mapped.block;
        if (part.found == kMemoryAccessFailed || block == nullptr) {
            continue;
        }
        const uint64_t paddr = part.translation.physical_address;
        // The granule's reservation work, code coherence and write are one step for a
        // load-locked of the same block on another core.
        ConditionalScopedPageLock lock(is_page_locking_ != 0, paddr, core_->GetPageLock());
        // Tested under the page lock, so that the reservation cannot be lost between the test and
        // the write.
        if constexpr (Conditional) {
            if (!IsReservationHeld(paddr, granule)) {
                return; // Z is 0; later granules stay as they were
            }
        }
        // Comes after the reservation test, which therefore sees the flags as they were before
        // this store. The answer is not needed; the call is made for what it does to the lock
        // flags.
        if (core_->IsPageLocked(paddr)) {
            (void)core_->IsAnyHitLockFlagCleared(paddr, granule);
        }
        // Bound to the block that the lookup returned. The variable block may later be changed to
        // the one behind the cache, but the mark belongs to this one.
        std::atomic_ref<uint8_t> access_state(block->access_state);
        // No write entry may serve the page: every store must come back through the crypt unit,
        // which keeps the page's mark while translated code of it remains.
        if (BlockData::MayHoldCode(access_state.load(std::memory_order_relaxed))) {
            DetectAndHandleWriteToExecBlockData(block, vaddr, paddr);
        } else {
            access_state.store(BlockData::kAccessNone, std::memory_order_relaxed);
        }

        const uint8_t* bytes = buffer + i * granule;
        bool written = false;
        // The cache model is tried first. When it does not take the bytes, written stays false and
        // the store goes to the memory behind it.
        if (ServesFromCacheModel(part, mode)) {
            written = block->backing.cache->Write(vaddr, page_cache_->PageOf(paddr), granule, bytes);
        }
        if (!written) {
            if (block->kind == BlockData::kCacheModel &&
                (block = LookUpBehindCache(&part.mapped)) == nullptr) {
                continue;
            }
            written = WriteBytes(*block, paddr, bytes, nullptr, granule, MemoryContext::Plain());
        }
        // A reservation ends only once its granule has really been written; a write that failed
        // leaves it standing.
        if (Conditional && written) {
            EndReservations(paddr);
        }
    }
}

// The instruction side of HandleEncryptedRead: code granule, code key kind and fetch translation,
// with the privilege taken from the core's current state. The breakpoint write below also uses it
// to get the plain bytes around a parcel.
template <MemoryInstanceKind K>
void Memory<K>::HandleEncryptedFetch(uint32_t address, uint8_t* dest, uint8_t size) {
    const CryptGeometry geometry = CryptGeometryOf(address, size, kCodeGranule);
    uint8_t buffer[kCryptBufferSize] = {};
    const uint8_t mode = state_->U != 0 ? Translation::kModeUser : 0;
    for (uint32_t i = 0; i < geometry.count; ++i) {
        ReadGranule<true>(GranuleAddress(geometry, i), mode, kCacheModeNormal, geometry.granule,
                          buffer + i * geometry.granule);
    }
    core_->Crypt(geometry.base, buffer, geometry.Bytes(), kCodeDecrypt);
    memcpy(dest, buffer + geometry.start, size);
}

// Gives the same plain bytes as HandleEncryptedFetch but for an observer: the caller chooses the
// privilege, pages are mapped uncached and devices see a trace agent. A granule that cannot be had
// goes into decryption as zeros.
template <MemoryInstanceKind K>
void Memory<K>::HandleEncryptedFetchTrace(uint32_t address, uint8_t* dest, uint8_t size,
                                          bool user_mode) const {
    const CryptGeometry geometry = CryptGeometryOf(address, size, kCodeGranule);
    uint8_t buffer[kCryptBufferSize] = {};
    // A refusing memory map records its exception; this fetch must leave a pending one intact.
    miss::SavedException saved(exception_);
    for (uint32_t i = 0; i < geometry.count; ++i) {
        Translation translation;
        translation.virtual_address = GranuleAddress(geometry, i);
        translation.kind = Translation::kFetch;
        translation.mode = user_mode ? Translation::kModeUser : 0;
        if (!TranslateGranule(&translation)) {
            continue;
        }
        // Uncached: a cache-model page gives the memory behind it, and the model stays untouched.
        map::MappedBlock mapped = map::MappedBlock::Of(translation, geometry.granule, kCacheModeUncached);
        if (core_->GetBlockData(kInitiatorFetch, &mapped) == kMemoryAccessFailed || mapped.block == nullptr) {
            continue;
        }
        const uint64_t paddr = translation.physical_address;
        uint8_t* at = buffer + i * geometry.granule;
        // A device has no host bytes to copy, so it is asked in a transaction marked as an
        // agent's. Its answer is ignored, since one refused granule must not stop the rest of the
        // trace.
        if (mapped.block->kind == BlockData::kMemoryDevice) {
            DeviceTransaction transaction;
            transaction.flags = DeviceTransaction::kAgentValid;
            transaction.address = paddr;
            transaction.size = geometry.granule;
            transaction.data = at;
            transaction.agent_id = miss::kTraceAgentId;
            (void)HandleTraceBlockDevFetch(mapped.block->backing.device, transaction);
        } else if (const uint8_t* host =
                       HostBytes(*mapped.block, static_cast<uint32_t>(paddr) & PageOffsetMask())) {
            memcpy(at, host, geometry.granule);
        }
    }
    // The decryption covers the whole run, as in the real fetch; decrypting only the requested
    // bytes would not line up with the granules.
    core_->Crypt(geometry.base, buffer, geometry.Bytes(), kCodeDecrypt);
    memcpy(dest, buffer + geometry.start, size);
}

// Writes bytes that are ready for memory, already in memory order and encrypted if need be. The
// caller must have found a block and dropped the code made from the old bytes, because neither is
// checked here.
template <MemoryInstanceKind K>
bool Memory<K>::WriteCode(map::MappedBlock* mapped, const uint8_t* bytes, uint32_t size) {
    BlockData* block = mapped->block;
    // Read before LookUpBehindCache gets the mapping to work on, so that the write and the line
    // invalidation use the address first found.
    const uint64_t paddr = mapped->physical_address;
    if (block->kind == BlockData::kMemoryDevice) {
        DeviceTransaction transaction;
        transaction.flags = DeviceTransaction::kAgentValid;
        transaction.address = paddr;
        transaction.size = size;
        // The transaction has one data pointer for both directions; a write only reads through it.
        transaction.data = const_cast<uint8_t*>(bytes);
        return HandleBlockDevWrite(block->backing.device, transaction);
    }
    if (block->kind == BlockData::kCacheModel) {
        // The write goes behind the instruction cache, which must not keep the old parcel.
        if (block->backing.cache != nullptr) {
            block->backing.cache->InvalidateLineOrAll(paddr);
        }
        if ((block = LookUpBehindCache(mapped)) == nullptr) {
            return false;
        }
    }
    return WriteBytes(*block, paddr, bytes, nullptr, size, MemoryContext::Plain());
}

// Puts a 16-bit instruction parcel where the core will fetch it, either directly or through the
// crypt unit. Each failure before the write is logged and returns false, without entering an
// exception.
template <MemoryInstanceKind K> bool Memory<K>::InstBreakPointWrite16U(uint32_t address, uint16_t parcel) {
    if ((address & 1) != 0) {
        KLOG_TO(logger_, log::kLevelError, "[BreakPointWrite] addr:0x%08x misaligned", address);
        return false;
    }
    // Translated as a fetch and not as a write, because the parcel must land at the address that
    // instruction fetches use.
    Translation translation;
    translation.virtual_address = address;
    translation.kind = Translation::kFetch;
    translation.mode = state_->U != 0 ? Translation::kModeUser : 0;
    if (core_->Lookup(&translation) != 0) {
        KLOG_TO(logger_, log::kLevelError, "[BreakPointWrite] addr:0x%08x TRANSLATION ERROR",
                static_cast<uint32_t>(translation.physical_address));
        return false;
    }
    map::MappedBlock mapped = map::MappedBlock::Of(translation, 2, kCacheModeNormal);
    if (core_->GetBlockData(kInitiatorFetch, &mapped) == kMemoryAccessFailed || mapped.block == nullptr) {
        KLOG_TO(logger_, log::kLevelError, "[BreakPointWrite] addr:0x%08x MEMORY MAP ERROR",
                static_cast<uint32_t>(translation.physical_address));
        return false;
    }
    // Decoded or translated code of this address must go before the parcel changes, or the core
    // would keep running the old instruction and miss the breakpoint.
    if (BlockData::MayHoldCode(
            std::atomic_ref<uint8_t>(mapped.block->access_state).load(std::memory_order_relaxed))) {
        DetectAndHandleWriteToExecBlockData(mapped.block, address, translation.physical_address);
    }
    // The parcel arrives as a number and is stored in the core's byte order. On a little-endian
    // host, 0x1234 gives the bytes 34 12 for a little-endian core and 12 34 for a big-endian one.
    const uint16_t in_memory = is_big_endian_ ? __builtin_bswap16(parcel) : parcel;
    uint8_t bytes[2];
    memcpy(bytes, &in_memory, 2);
    // The encrypted path maps its granules again by itself, as they can begin before this address.
    // True here means that the path was taken; it does not report on single granules.
    if (is_code_crypt_enabled_) {
        HandleEncryptedInstBreakPointWrite16U(address, bytes, 2);
        return true;
    }
    return WriteCode(&mapped, bytes, 2);
}

// The code counterpart of HandleEncryptedWrite, without reservations. The result is the number of
// granules covered, including any that were skipped.
template <MemoryInstanceKind K>
uint32_t Memory<K>::HandleEncryptedInstBreakPointWrite16U(uint32_t address, const uint8_t* source,
                                                          uint8_t size) {
    const CryptGeometry geometry = CryptGeometryOf(address, size, kCodeGranule);
    const uint32_t granule = geometry.granule;
    uint8_t buffer[kCryptBufferSize] = {};
    // With a granule of 4, a parcel at 0x1002 has base 0x1000 and start 2: the 4 old bytes are
    // fetched in plain form, bytes 2 and 3 are replaced and all 4 are encrypted again. With a
    // granule of 2 an aligned parcel is a whole granule and nothing is fetched.
    if (geometry.Bytes() != size) {
        for (uint32_t i = 0; i < geometry.count; ++i) {
            HandleEncryptedFetch(GranuleAddress(geometry, i), buffer + i * granule,
                                 static_cast<uint8_t>(granule));
        }
    }
    memcpy(buffer + geometry.start, source, size);
    core_->Crypt(geometry.base, buffer, geometry.Bytes(), kCodeEncrypt);
    const uint8_t mode = state_->U != 0 ? Translation::kModeUser : 0;
    for (uint32_t i = 0; i < geometry.count; ++i) {
        Translation translation;
        translation.virtual_address = GranuleAddress(geometry, i);
        translation.kind = Translation::kFetch;
        translation.mode = mode;
        if (!TranslateGranule(&translation)) {
            continue;
        }
        map::MappedBlock mapped = map::MappedBlock::Of(translation, granule, kCacheModeNormal);
        if (core_->GetBlockData(kInitiatorFetch, &mapped) == kMemoryAccessFailed || mapped.block == nullptr) {
            continue;
        }
        // Repeated for each granule, because rewriting one also touches the parcels beside the
        // breakpoint, and it may start at a lower address than the caller checked.
        if (BlockData::MayHoldCode(
                std::atomic_ref<uint8_t>(mapped.block->access_state).load(std::memory_order_relaxed))) {
            DetectAndHandleWriteToExecBlockData(mapped.block, translation.virtual_address,
                                                translation.physical_address);
        }
        (void)WriteCode(&mapped, buffer + i * granule, granule);
    }
    return geometry.count;
}

// Lists the template arguments that can be linked from other source files. The conditional write
// exists only for kInstOperation; using it with kInternalOperation elsewhere would need another
// line here.
#define KESTRO_CRYPT_FAMILY(K)                                                                               \
    template Memory<K>::CryptGeometry Memory<K>::CryptGeometryOf(uint32_t, uint32_t, uint32_t) const;        \
    template bool Memory<K>::TranslateGranule(Translation*) const;                                           \
    template void Memory<K>::ReadGranule<false>(uint32_t, uint8_t, CacheMode, uint32_t, uint8_t*);           \
    template void Memory<K>::ReadGranule<true>(uint32_t, uint8_t, CacheMode, uint32_t, uint8_t*);            \
    template void Memory<K>::HandleEncryptedRead<kInstOperation>(uint32_t, CacheMode, uint8_t*, uint8_t);    \
    template void Memory<K>::HandleEncryptedRead<kInternalOperation>(uint32_t, CacheMode, uint8_t*,          \
                                                                     uint8_t);                               \
    template void Memory<K>::HandleEncryptedWrite<kInstOperation, false>(uint32_t, CacheMode,                \
                                                                         const uint8_t*, uint8_t);           \
    template void Memory<K>::HandleEncryptedWrite<kInstOperation, true>(uint32_t, CacheMode, const uint8_t*, \
                                                                        uint8_t);                            \
    template void Memory<K>::HandleEncryptedWrite<kInternalOperation, false>(uint32_t, CacheMode,            \
                                                                             const uint8_t*, uint8_t);       \
    template void Memory<K>::HandleEncryptedFetch(uint32_t, uint8_t*, uint8_t);                              \
    template void Memory<K>::HandleEncryptedFetchTrace(uint32_t, uint8_t*, uint8_t, bool) const;             \
    template bool Memory<K>::WriteCode(map::MappedBlock*, const uint8_t*, uint32_t);                         \
    template bool Memory<K>::InstBreakPointWrite16U(uint32_t, uint16_t);                                     \
    template uint32_t Memory<K>::HandleEncryptedInstBreakPointWrite16U(uint32_t, const uint8_t*, uint8_t);

// Both memory kinds get the full set, so a member added to the list must compile with and without
// a cache model.
KESTRO_CRYPT_FAMILY(kMemoryWithCacheModel)
KESTRO_CRYPT_FAMILY(kMemoryWithoutCacheModel)
#undef KESTRO_CRYPT_FAMILY

} // namespace kestro::sys::cpu
