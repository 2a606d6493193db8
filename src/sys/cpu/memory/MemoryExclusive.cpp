// Exclusive access (load-locked and store-conditional), the atomic exchange, and the raw
// physical accesses of DMA and program loading.
#include <atomic>
#include <cstring>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryMiss.h"
#include "util/Thread.h"

namespace kestro::sys::cpu {

using mem::BlockData;

namespace {

// Reverses the byte order, so that 0x11223344 becomes 0x44332211. The else branch takes whatever
// is not four bytes wide as 64 bits; the callers here hold to that with a static_assert on 4 or 8
// bytes.
template <typename T> T ReverseBytes(T value) {
    if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(value);
    } else {
        return __builtin_bswap64(value);
    }
}

// Every core attached to the page locks drops its write-table entries of the physical page of
// `paddr`, so that its next store there takes the miss path and meets the reservation. Called
// under the page lock of `paddr`.
void RemoveWritePageCacheEntries(sys::PageLock& lock, uint64_t paddr) {
    // The tables of other cores are reached directly, which is why the page lock must be held.
    // Slots without a page cache are null and are skipped.
    for (uint32_t core = 0; core < lock.core_count(); ++core) {
        if (lock.page_caches[core] != nullptr) {
            lock.page_caches[core]->Purge(kPageCacheWrite, static_cast<paddr_t>(paddr));
        }
    }
}

} // namespace

// Finds the byte that holds the width of this core's reservation. With page locks and a
// reservation word it is the slot's own size entry, otherwise the local member. RecordReservation
// writes it and IsReservationHeld reads it through this one method, so both must resolve to the
// same place or a store-conditional would be judged by a stale width.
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
    // For a power-of-two size the mask keeps the bits that must be zero. Address 0x1004 passes as
    // a word (0x1004 & 3 is 0) but is misaligned as a double word (0x1004 & 7 is 4). The exception
    // is raised before any look-up, so no reservation is touched.
    if ((address & (sizeof(T) - 1)) != 0) {
        RaiseMisalignedException(sizeof(T) == 4 ? kAlignWord : kAlignDoubleWord, address, state_->pc);
        return kMemoryAccessFailed;
    }
    // The load goes straight to the miss handler, without trying the page tables here, and carries
    // the locked-read kind with it. The handler delivers the value in memory order.
    const MemoryAccessOutcome outcome = Miss(
        address, M, miss::Load<miss::Kind::kLockedRead, kInstOperation, T, T>{value}, MemoryContext::Plain());
    // The swap to numeric order is made only after a good load; after a failure the value is left
    // as the miss handler left it.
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
    // The value is put into memory order before the hand-over, the mirror of LoadLocked, so the
    // steps below need no knowledge of the core's endianness.
    return HandleConditionalWritePTCMiss<kInstOperation, T>(address, M,
                                                            is_big_endian_ ? ReverseBytes(value) : value);
}

// Sets this core's reservation in three steps: purge the write-table entries of the page, store
// the granule address with the lock flag, note the width. The purge forces later stores to the
// page through the miss path, where a reservation can be noticed; a store through a remaining
// entry would pass it by.
template <MemoryInstanceKind K> void Memory<K>::RecordReservation(uint64_t paddr, uint32_t size) {
    // Under the page lock, whatever page locking says: no store miss of this page may fall
    // between the purge of the write tables and the new reservation.
    sys::PageLock* lock = core_->GetPageLock();
    // Without page locks there are no other cores' tables to reach, so purging the core's own is
    // enough.
    if (lock != nullptr) {
        lock->Aquire(paddr);
        RemoveWritePageCacheEntries(*lock, paddr);
    } else {
        page_cache_->Purge(kPageCacheWrite, static_cast<paddr_t>(paddr));
    }
    // With no reservation word nothing is recorded, though the purge above has still been made.
    if (state_->LPA != nullptr) {
        std::atomic_ref<uint64_t>(*state_->LPA)
            .store(paddr | sys::PageLock::kLockFlag, std::memory_order_release);
        *OwnReservationSize() = static_cast<uint8_t>(size);
    }
    if (lock != nullptr) {
        lock->Release(paddr);
    }
}

// Decides whether a store-conditional may write. Three things must hold: the lock flag is set, the
// address lies in the reserved granule, and the reserved width covers the store. A reservation of
// 4 bytes refuses an 8-byte store, while one of 8 bytes admits a 4-byte store in the same granule.
// A refusal also updates the state, through RefuseConditional, so the caller need not.
template <MemoryInstanceKind K> bool Memory<K>::IsReservationHeld(uint64_t paddr, uint32_t size) {
    uint64_t* word = OwnReservation();
    // A missing word reads as 0, which has no lock flag and so leads to refusal.
    const uint64_t reservation =
        word != nullptr ? std::atomic_ref<uint64_t>(*word).load(std::memory_order_acquire) : 0;
    if ((reservation & sys::PageLock::kLockFlag) != 0 &&
        ((reservation ^ paddr) & sys::PageLock::kGranuleMask) == 0 && *OwnReservationSize() >= size) {
        return true;
    }
    RefuseConditional();
    return false;
}

// Reports a failed store-conditional with Z = 0 and drops the core's own reservation, so a second
// attempt without a new load-locked is refused too.
template <MemoryInstanceKind K> void Memory<K>::RefuseConditional() {
    state_->Z = 0;
    if (uint64_t* word = OwnReservation()) {
        // The mask clears the lock flag and keeps the granule address. An atomic and is used
        // because the word is shared state that may change between a separate load and store.
        std::atomic_ref<uint64_t>(*word).fetch_and(sys::PageLock::kGranuleMask, std::memory_order_acq_rel);
    }
}

// The counterpart of RefuseConditional for a store-conditional that goes through: Z = 1. With page
// locks the address is handed to them, so that matching reservations are ended there and not just
// this core's; without them only the own word needs clearing.
template <MemoryInstanceKind K> void Memory<K>::EndReservations(uint64_t paddr) {
    state_->Z = 1;
    if (sys::PageLock* page_lock = core_->GetPageLock()) {
        page_lock->ClearMatchingLockFlags(paddr);
    } else if (uint64_t* word = OwnReservation()) {
        std::atomic_ref<uint64_t>(*word).fetch_and(sys::PageLock::kGranuleMask, std::memory_order_acq_rel);
    }
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::HandleConditionalWritePTCMiss(uint32_t address, CacheMode mode, T value) {
    // A store-conditional that the reservation check then refuses still hits its actionpoints.
    return StoreWhole<miss::Kind::kConditionalWrite, Op>(address, mode, value);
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
    // Any load or store actionpoint sends the exchange to the slow path, since only there are the
    // matches made.
    const bool watched = core_->HasLoadAddressActionpoints() || core_->HasLoadDataActionpoints() ||
                         core_->HasStoreActionpoints();
    // Memory order in, memory order out: the register holds numeric values. With data
    // encryption memory holds the word as the crypt unit made it.
    const auto to_memory = [&](uint32_t value) {
        // The swap comes first and the encryption second, so the crypt unit sees the bytes as
        // memory lays them out. from_memory undoes the two in the opposite order; changing one
        // without the other would corrupt the word.
        uint32_t in = is_big_endian_ ? __builtin_bswap32(value) : value;
        if (is_data_crypt_enabled_) {
            core_->Crypt(a, reinterpret_cast<uint8_t*>(&in), 4, 3);
        }
        return in;
    };
    const auto from_memory = [&](uint32_t old) {
        if (is_data_crypt_enabled_) {
            core_->Crypt(a, reinterpret_cast<uint8_t*>(&old), 4, 2);
        }
        return is_big_endian_ ? __builtin_bswap32(old) : old;
    };
    // The new word is computed from the register before the register is overwritten with the old
    // one. The host exchange is one atomic operation, so no other core can write between its read
    // and its write.
    const auto exchange_host = [&](uint8_t* word) {
        const uint32_t old =
            util::Atomic::AtomicExchange(reinterpret_cast<volatile uint32_t*>(word), to_memory(*reg));
        *reg = from_memory(old);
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
        // The outgoing word must be taken from the register here, before the line below replaces
        // it with the word just read.
        uint32_t in = to_memory(*reg);
        DeviceTransaction write;
        write.address = paddr;
        write.size = 4;
        write.data = reinterpret_cast<uint8_t*>(&in);
        const bool write_ok = HandleBlockDevWrite(block.backing.device, write);
        *reg = from_memory(old);
        return write_ok;
    };

    // Fast path: the page sits in both tables under the same tag.
    // Each tag is read once: another core may drop the write entry meanwhile, and the decision
    // must rest on one view of it.
    const PTCEntry& write_entry = page_cache_->EntryOf<kPageCacheWrite>(a);
    // Equal tags in both tables mean that the page may be both read and written without a miss,
    // which an exchange needs. A page present only for reading, or with a tag that carries other
    // flags, falls through to the slow path.
    const uint32_t read_tag = PageCache::LoadTag(page_cache_->EntryOf<kPageCacheRead>(a));
    const uint32_t write_tag = PageCache::LoadTag(write_entry);
    const uint32_t tag = page_cache_->TagOf(a);
    constexpr bool kCacheModelPages = kHasCacheModel && M == kCacheModeNormal;
    // A cache-model page qualifies only in normal cache mode. An uncached exchange on such a page
    // finds this false and takes the slow path.
    const bool cache_model_page = kCacheModelPages && read_tag == (tag | BlockData::kCacheModel);
    if (!watched && read_tag != PageCache::kInvalidTag && read_tag == write_tag &&
        write_entry.blk_ != nullptr &&
        (read_tag == tag || read_tag == (tag | BlockData::kDirectDevice) ||
         read_tag == (tag | BlockData::kMemoryDevice) || cache_model_page)) {
        // The stack check precedes every access, so a raised exception leaves both memory and
        // register unchanged.
        if (IsStackCheckExceptionRaised<kInstOperation, kStackCheckExchange>(a)) {
            return kMemoryAccessFailed;
        }
        // For a device page the entry's pointer leads to a BlockData and not to host bytes, so
        // adding the offset to it would be wrong. The physical address is joined from the block's
        // address and the offset: 0x80001000 and 0x24 give 0x80001024.
        if (read_tag == (tag | BlockData::kMemoryDevice)) {
            const auto* block = reinterpret_cast<const BlockData*>(write_entry.blk_);
            return exchange_device(*block, block->address | offset) ? kMemoryAccessDoneCacheable
                                                                    : kMemoryAccessFailed;
        }
        if (!cache_model_page) {
            exchange_host(write_entry.blk_ + offset);
            return kMemoryAccessDoneCacheable;
        }
        // A line of the data cache: the exchange is made in the line, as a store's write look-up
        // finds it; a line that cannot be brought in leaves it to the slow path.
        const auto* block = reinterpret_cast<const BlockData*>(write_entry.blk_);
        if (uint8_t* word = block->backing.cache->WritePointer(a, write_entry.frame_)) {
            exchange_host(word);
            return kMemoryAccessDoneCacheable;
        }
    }

    // Slow path.
    PagePart part;
    // One translation of the exchange kind serves both the read and the write, so a refused
    // translation or look-up returns before either has happened.
    part.translation.virtual_address = a;
    part.translation.kind = Translation::kExchange;
    part.translation.mode = TranslationMode<kInstOperation>();
    part.translated = core_->Translate(&part.translation);
    if (part.translated == kMemoryAccessFailed || !LookUp(&part, 4, M, kInitiatorData)) {
        return kMemoryAccessFailed;
    }
    const uint64_t paddr = part.translation.physical_address;
    BlockData* block = part.mapped.block;
    bool no_caching = core_->HasDataValueActionpoints();
    // The lock is held to the end of the method, covering the reservation check, the exchange and
    // the refill of the tables. Were it released sooner, another core could record a reservation
    // and purge its page just before this core refills a write entry.
    ConditionalScopedPageLock lock(is_page_locking_ != 0, paddr, core_->GetPageLock());
    // This check does not stop the exchange; it only keeps the page out of the tables.
    if (IsReservationMissed(paddr, 4)) {
        no_caching = true;
    }
    // Kept because the exchange overwrites the register, while the store actionpoints below need
    // the value that was written.
    const uint32_t stored = *reg;
    bool done = false;
    bool ok = true;
    // Translated code of the page remains after the code coherence.
    bool holds_code = false;
    if constexpr (kHasCacheModel) {
        if (ServesFromCacheModel(part, M)) {
            // The word is exchanged in its line in one host operation, as in host memory. The
            // line is looked up again after the code coherence, which may have moved it.
            const uint64_t page = page_cache_->PageOf(paddr);
            if (block->backing.cache->WritePointer(a, page) != nullptr) {
                if (BlockData::MayHoldCode(
                        std::atomic_ref<uint8_t>(block->access_state).load(std::memory_order_relaxed))) {
                    holds_code = DetectAndHandleWriteToExecBlockData(block, a, paddr);
                }
                if (uint8_t* word = block->backing.cache->WritePointer(a, page)) {
                    exchange_host(word);
                    done = true;
                }
            }
        }
    }
    // Reached when the cache model does not serve the access, or when it has no line to offer
    // before or after the code coherence.
    if (!done) {
        if (block->kind == BlockData::kCacheModel) {
            // A normal access that had to go behind the cache model enters nothing in the tables,
            // so it does not set up a shortcut around the cache for later accesses.
            no_caching = no_caching || (kHasCacheModel && M == kCacheModeNormal);
            // From here on the block is the one behind the cache, and the access state updated at
            // the end is that block's.
            if ((block = LookUpBehindCache(&part.mapped, &part.found)) == nullptr) {
                return kMemoryAccessFailed;
            }
        }
        if (BlockData::MayHoldCode(
                std::atomic_ref<uint8_t>(block->access_state).load(std::memory_order_relaxed))) {
            // Translated code is dealt with before the word changes. The result tells whether some
            // remains, which later decides about the write entry and the access mark.
            holds_code = DetectAndHandleWriteToExecBlockData(block, a, paddr);
        }
        if (block->kind == BlockData::kMemoryDevice) {
            ok = exchange_device(*block, paddr);
        } else {
            uint8_t* word = HostBytes(*block, static_cast<uint32_t>(paddr) & PageOffsetMask());
            // Without host bytes the write bus error is raised before anything is exchanged, and
            // the register keeps its value.
            if (word == nullptr) {
                RaiseWriteBusError(paddr);
                return kMemoryAccessFailed;
            }
            exchange_host(word);
        }
    }
    // The load matches see the old word, now in the register, and the store match sees the saved
    // one. They must run before no_caching is tested, because two of them can change it.
    if (watched) {
        core_->MatchLoadAddr(kInstOperation, a, &no_caching);
        core_->MatchLoadData(kInstOperation, *reg, 4, false);
        core_->MatchStore(kInstOperation, a, &no_caching, stored, 4);
    }
    std::atomic_ref<uint8_t> access_state(block->access_state);
    // A page that still holds code keeps its access mark in both branches, so later stores go on
    // meeting the code detection. Otherwise the mark becomes none when the page stays out of the
    // tables, and written when it may enter them.
    if (no_caching) {
        if (!holds_code) {
            access_state.store(BlockData::kAccessNone, std::memory_order_relaxed);
        }
    } else {
        if (MayRefill(false, part, M)) {
            Refill<kPageCacheRead>(a, paddr, *block);
            // A page that still holds translated code keeps its mark and gets no write entry.
            if (!page_cache_->IsDisabled() && !holds_code) {
                Refill<kPageCacheWrite>(a, paddr, *block);
            }
        }
        if (!holds_code) {
            access_state.store(BlockData::kAccessWritten, std::memory_order_relaxed);
        }
    }
    return ok ? part.found : kMemoryAccessFailed;
}

// Raw physical accesses.

template <MemoryInstanceKind K> void Memory<K>::KeepCodeCoherentForRaw(BlockData* block, uint32_t a) {
    std::atomic_ref<uint8_t> access_state(block->access_state);
    if (!BlockData::MayHoldCode(access_state.load(std::memory_order_relaxed))) {
        return;
    }
    if (core_->HasMmu()) {
        // A physical address names no virtual page of an MMU: everything that may hold code of
        // the page goes.
        core_->InvalidateAllDecoded();
        page_cache_->Purge(kPageCacheAll);
        core_->RemoveTranslation(a);
    } else {
        // Without an MMU the raw address serves as both virtual and physical address, so the
        // ordinary detection can be used.
        DetectAndHandleWriteToExecBlockData(block, a, a);
    }
    // The page still holds code: later stores into it must keep meeting the detection.
    access_state.store(BlockData::kAccessFetched, std::memory_order_relaxed);
}

// Looks up a block with no translation: the address is entered as both virtual and physical, in
// uncached mode. On success the block is neither null nor a cache-model page, a rule the raw
// readers and writers rely on when they dereference it unchecked.
template <MemoryInstanceKind K>
MemoryAccessOutcome Memory<K>::RawLookUp(uint32_t a, uint32_t size, Translation::Kind kind,
                                         map::MappedBlock* mapped) {
    mapped->virtual_address = a;
    mapped->physical_address = a;
    mapped->kind = kind;
    mapped->mode = TranslationMode<kInstOperation>();
    mapped->size = size;
    mapped->cache_mode = kCacheModeUncached;
    mapped->block = nullptr;
    const MemoryAccessOutcome found = core_->GetBlockData(kInitiatorRaw, mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    if (mapped->block == nullptr || mapped->block->kind == BlockData::kCacheModel) {
        RaiseAccessBusError(kind, a);
        return kMemoryAccessFailed;
    }
    return found;
}

// Cuts an access at the page end and looks up both pieces. With 4 KB pages, 8 bytes at 0x1FFD
// become 3 bytes at 0x1FFD and 5 at 0x2000; the look-ups are asked for 8 and 5 bytes. It stops at
// the first failure, so the second piece may then not be filled in.
template <MemoryInstanceKind K>
bool Memory<K>::RawSplitLookUp(uint32_t a, uint32_t size, Translation::Kind kind, PagePart (&parts)[2]) {
    SplitAtPageEnd(a, size, parts);
    for (int i = 0; i < 2; ++i) {
        // The first look-up is asked for the whole width.
        parts[i].found = RawLookUp(parts[i].translation.virtual_address, i == 0 ? size : parts[i].size, kind,
                                   &parts[i].mapped);
        if (parts[i].found == kMemoryAccessFailed) {
            return false;
        }
    }
    return true;
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::HandleWriteRawPTCMiss(uint32_t address, T value) {
    const uint32_t a = address & state_->addr_mask;
    // A device page already in the write table is written through its block at once, without the
    // look-up below.
    if (BlockData* device = DevicePage<kPageCacheWrite, T>(a)) {
        return HandleBlockDevicePTCWrite<kInternalOperation, T>(device, a, kCacheModeUncached, value);
    }
    map::MappedBlock mapped;
    const MemoryAccessOutcome found = RawLookUp(a, sizeof(T), Translation::kWrite, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    // The code coherence comes after the look-up, so a failed look-up discards no translated code,
    // and before the write, so no old translation outlives the new bytes.
    KeepCodeCoherentForRaw(mapped.block, a);
    return WriteBytes(*mapped.block, a, &value, nullptr, sizeof(T), MemoryContext::Plain())
               ? found
               : kMemoryAccessFailed;
}

template <MemoryInstanceKind K>
template <typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleReadRawPTCMiss(uint32_t address, R* dest) {
    *dest = 0;
    const uint32_t a = address & state_->addr_mask;
    if (BlockData* device = DevicePage<kPageCacheRead, T>(a)) {
        return HandleBlockDevicePTCRead<kInternalOperation, T, R>(device, a, kCacheModeUncached, dest);
    }
    map::MappedBlock mapped;
    const MemoryAccessOutcome found = RawLookUp(a, sizeof(T), Translation::kRead, &mapped);
    if (found == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    return ReadBytes(*mapped.block, a, dest, sizeof(T)) ? found : kMemoryAccessFailed;
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::HandleUnalignedWriteRawPTCMiss(uint32_t address, T value) {
    // An access that fits in one page needs no split, even when its address is not aligned.
    if (FitsInPage<T>(address)) {
        return HandleWriteRawPTCMiss<T>(address, value);
    }
    // Both pieces are found before either is written, so a missing page writes nothing.
    PagePart parts[2];
    if (!RawSplitLookUp(address & state_->addr_mask, sizeof(T), Translation::kWrite, parts)) {
        return kMemoryAccessFailed;
    }
    for (PagePart& part : parts) {
        BlockData* block = part.mapped.block;
        const uint32_t start = part.translation.virtual_address;
        std::atomic_ref<uint8_t> access_state(block->access_state);
        if (BlockData::MayHoldCode(access_state.load(std::memory_order_relaxed))) {
            // No write entry for a page of code, so that later stores into it meet the detection.
            KeepCodeCoherentForRaw(block, start);
            continue;
        }
        // Only cacheable pieces get a table entry, and only while the tables are enabled. The raw
        // address stands for both the virtual and the physical one.
        if (part.found == kMemoryAccessDoneCacheable && !page_cache_->IsDisabled()) {
            Refill<kPageCacheWrite>(start, start, *block);
        }
        access_state.store(BlockData::kAccessWritten, std::memory_order_relaxed);
    }
    uint8_t bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    // A device piece is the only one that can still fail: it goes first when the other cannot.
    const bool device_second = parts[1].mapped.block->kind == BlockData::kMemoryDevice &&
                               parts[0].mapped.block->kind != BlockData::kMemoryDevice;
    // With host memory first and a device second the order is {1, 0}: if the device refuses, the
    // memory piece has not been written. In the other cases it is {0, 1}.
    const int order[2] = {device_second ? 1 : 0, device_second ? 0 : 1};
    for (const int i : order) {
        const PagePart& part = parts[i];
        // The piece's offset picks its share of the value. For a 4-byte value split 3 and 1, the
        // first piece takes bytes 0 to 2 and the second takes byte 3, whichever is written first.
        if (!WriteBytes(*part.mapped.block, part.translation.virtual_address, bytes + part.offset, nullptr,
                        part.size, MemoryContext::Plain())) {
            return kMemoryAccessFailed;
        }
    }
    return parts[1].found;
}

template <MemoryInstanceKind K>
template <typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleUnalignedReadRawPTCMiss(uint32_t address, R* dest) {
    if (FitsInPage<T>(address)) {
        return HandleReadRawPTCMiss<T, R>(address, dest);
    }
    *dest = 0;
    PagePart parts[2];
    if (!RawSplitLookUp(address & state_->addr_mask, sizeof(T), Translation::kRead, parts)) {
        return kMemoryAccessFailed;
    }
    // The pieces are gathered in a local buffer, so a failure of the second leaves the destination
    // at 0 and not half filled.
    uint8_t bytes[sizeof(T)] = {};
    for (const PagePart& part : parts) {
        const uint32_t start = part.translation.virtual_address;
        if (part.found == kMemoryAccessDoneCacheable && !page_cache_->IsDisabled()) {
            Refill<kPageCacheRead>(start, start, *part.mapped.block);
        }
        if (!ReadBytes(*part.mapped.block, start, bytes + part.offset, part.size)) {
            return kMemoryAccessFailed;
        }
    }
    memcpy(dest, bytes, sizeof(T));
    return parts[1].found;
}

// The template bodies live in a source file, so each combination used elsewhere must be
// instantiated explicitly. A new width or cache mode needs its line here, or its callers fail to
// link.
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
// Raw reads deliver into a 32-bit destination, so they are instantiated for 8, 16 and 32 bits
// only, while raw writes also have a 64-bit form.
#define KESTRO_RAW_READ(K, T)                                                                                \
    template MemoryAccessOutcome Memory<K>::HandleReadRawPTCMiss<T, uint32_t>(uint32_t, uint32_t*);          \
    template MemoryAccessOutcome Memory<K>::HandleUnalignedReadRawPTCMiss<T, uint32_t>(uint32_t, uint32_t*);
// Joins the macros above for one memory kind, so a new kind needs one line for this family and one
// for the steps below.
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
// These members take no template parameters of their own, so one instantiation per memory kind is
// enough.
#define KESTRO_EXCLUSIVE_STEPS(K)                                                                            \
    template void Memory<K>::RecordReservation(uint64_t, uint32_t);                                          \
    template bool Memory<K>::IsReservationHeld(uint64_t, uint32_t);                                          \
    template void Memory<K>::RefuseConditional();                                                            \
    template void Memory<K>::EndReservations(uint64_t);                                                      \
    template bool Memory<K>::RawSplitLookUp(uint32_t, uint32_t, Translation::Kind, PagePart(&)[2]);
KESTRO_EXCLUSIVE_STEPS(kMemoryWithCacheModel)
KESTRO_EXCLUSIVE_STEPS(kMemoryWithoutCacheModel)
#undef KESTRO_EXCLUSIVE_STEPS
KESTRO_EXCLUSIVE_FAMILY(kMemoryWithCacheModel)
KESTRO_EXCLUSIVE_FAMILY(kMemoryWithoutCacheModel)
#undef KESTRO_EXCLUSIVE_FAMILY
#undef KESTRO_RAW_READ
#undef KESTRO_RAW
#undef KESTRO_EXCLUSIVE

} // namespace kestro::sys::cpu
