// The instruction fetch miss path, with the page marking that self-modifying-code detection
// relies on, and the side-effect-free fetch that tracing and disassembly use.
#include <cstring>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryMiss.h"

namespace kestro::sys::cpu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using mem::BlockData;

namespace {

// Gets instruction parcels and words along two routes. The live route tries the fetch entry of the
// page cache and then goes through Miss, which translates, marks the page and may raise
// exceptions; a word over a page end becomes two parcel fetches whose failures are recorded per
// part in the FetchWord. The trace route is given the physical address it must find, never refills
// the page cache, and reports trouble by a nonzero return. Bytes stay in memory order on the way
// up, and each Fetch16 swaps its parcel as its last step.
uint16_t SwapParcel(uint16_t parcel, bool big_endian) {
    return big_endian ? __builtin_bswap16(parcel) : parcel;
}

// A word read as one host value in memory order becomes the instruction word: its parcel at
// the lower address is the upper half.
uint32_t InstructionWordOf(uint32_t memory_order, bool big_endian) {
    // Both byte orders give the same word on a little-endian host. Bytes 12 34 56 78 of a
    // big-endian guest read as 0x78563412 and swap to 0x12345678; bytes 34 12 78 56 of a
    // little-endian guest read as 0x56781234, and exchanging the halves gives 0x12345678 too.
    return big_endian ? __builtin_bswap32(memory_order) : (memory_order << 16 | memory_order >> 16);
}

} // namespace

template <MemoryInstanceKind K>
template <FetchProperty P, typename T>
MemoryAccessOutcome Memory<K>::FetchMiss(uint32_t vaddr, T* dest) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "a fetch reads a parcel or a word");
    return Miss(vaddr, kCacheModeNormal, miss::Fetch<P, T>{dest}, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <FetchProperty P>
MemoryAccessOutcome Memory<K>::FetchWordMiss(FetchWord* word) {
    // PackedException() takes no argument, so this must run before another fetch can replace the
    // current exception. The flags add up over the parts, while failing_part names the part
    // recorded last.
    const auto record_failure = [&](uint32_t part) {
        word->flags |= part == 1 ? FetchWord::kPart1Failed : FetchWord::kPart2Failed;
        word->failing_part = part;
        (part == 1 ? word->exception1 : word->exception2) = PackedException();
    };
    if (FitsInPage<uint32_t>(word->address)) {
        // Starts at zero for a fetch that fails before it reads. After a protection violation the
        // value is real, which is why it is copied out before the outcome is checked.
        uint32_t value = 0;
        const MemoryAccessOutcome outcome = FetchMiss<P, uint32_t>(word->address, &value);
        memcpy(word->dest, &value, 4);
        if (outcome != kMemoryAccessFailed) {
            return outcome;
        }
        record_failure(1);
        return kMemoryAccessFailed;
    }

    // The word straddles the page end: two parcels, the second always a follow-up fetch.
    word->address &= state_->pc_mask;
    // With a page offset mask of 0xfff, a word at 0x1ffe takes this parcel from 0x1ffe and the
    // other from 0x2000, each through its own translation.
    uint16_t first = 0;
    const MemoryAccessOutcome first_outcome = FetchMiss<P, uint16_t>(word->address, &first);
    memcpy(word->dest, &first, 2);
    uint16_t second = 0;
    if (first_outcome != kMemoryAccessFailed) {
        const MemoryAccessOutcome outcome = FetchMiss<kFetchFollowUp, uint16_t>(word->address + 2, &second);
        memcpy(word->dest + 2, &second, 2);
        if (outcome != kMemoryAccessFailed) {
            return outcome;
        }
        record_failure(2);
        return kMemoryAccessFailed;
    }

    // Recorded before the second fetch can overwrite the exception. If that fetch then fails with
    // another vector, both flags are set and failing_part ends as 2.
    record_failure(1);
    const uint32_t protection = exception_->GetVectorNumber(ExceptionVectorEnum::ProtectionViolation);
    if (exception_->vector_number != protection) {
        return kMemoryAccessFailed;
    }
    // The first parcel was read despite the violation; the second may fail differently, and
    // then its fault is the one that counts.
    const MemoryAccessOutcome outcome = FetchMiss<kFetchFollowUp, uint16_t>(word->address + 2, &second);
    memcpy(word->dest + 2, &second, 2);
    if (outcome == kMemoryAccessFailed && exception_->vector_number != protection) {
        record_failure(2);
    }
    // Failed even when the second parcel was read, because the violation on the first still
    // stands.
    return kMemoryAccessFailed;
}

// The live parcel fetch: a page cache hit avoids translation, anything else takes the miss path as
// a follow-up fetch.
template <MemoryInstanceKind K> MemoryAccessOutcome Memory<K>::Fetch16(uint32_t vaddr, uint16_t* dest) {
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheFetch>(vaddr);
    const uint32_t tag = page_cache_->TagOf(vaddr);
    bool hit = false;
    if constexpr (kHasCacheModel) {
        if (PageCache::LoadTag(entry) == (tag | kBlockTagCacheModel) && FitsInPage<uint16_t>(vaddr) &&
            entry.blk_ != nullptr) {
            // In this instance the entry points to a block descriptor, not to page bytes, so the
            // model has to supply the parcel. If it returns false, the miss path takes over.
            const auto* block = reinterpret_cast<const BlockData*>(entry.blk_);
            hit = block->backing.cache != nullptr && block->backing.cache->Fetch(vaddr, entry.frame_, dest);
        }
    } else {
        if (PageCache::LoadTag(entry) == tag && entry.blk_ != nullptr) {
            // Clearing bit 0 makes the offset even, so two bytes cannot run past the page end and
            // no FitsInPage check is needed.
            memcpy(dest, entry.blk_ + ((vaddr & PageOffsetMask()) & ~1u), 2);
            hit = true;
        }
    }
    if (hit) {
        *dest = SwapParcel(*dest, is_big_endian_);
        // A hit can report cacheable without asking, since MayRefill admits a page only when both
        // translation and look-up said so.
        return kMemoryAccessDoneCacheable;
    }
    // The parcel is swapped whatever the outcome, because a protection violation still delivers
    // one.
    const MemoryAccessOutcome outcome = FetchMiss<kFetchFollowUp, uint16_t>(vaddr, dest);
    *dest = SwapParcel(*dest, is_big_endian_);
    return outcome;
}

// Returns 0 with the bytes in memory order, or a nonzero reason. The address is looked up once as
// user and once as kernel, so the result does not depend on the current mode.
template <MemoryInstanceKind K>
template <typename T>
uint32_t Memory<K>::TraceFetch(uint32_t vaddr, uint64_t paddr, T* dest) const {
    Translation user;
    user.virtual_address = vaddr;
    user.kind = Translation::kFetch;
    user.mode = Translation::kModeUser;
    Translation kernel = user;
    kernel.mode = 0;
    const uint32_t user_answer = core_->Lookup(&user);
    const uint32_t kernel_answer = core_->Lookup(&kernel);
    if (user_answer != 0 && kernel_answer != 0) {
        return user_answer;
    }
    // Each translation that succeeds must agree with paddr. If user gives 0x5000 and kernel gives
    // 0x7000, a paddr of 0x5000 is still refused with 1.
    if ((user_answer == 0 && user.physical_address != paddr) ||
        (kernel_answer == 0 && kernel.physical_address != paddr)) {
        return 1;
    }
    const Translation& chosen = user_answer == 0 ? user : kernel;
    // Uncached, so that a cache-model page gives the memory behind it.
    map::MappedBlock mapped = map::MappedBlock::Of(chosen, sizeof(T), kCacheModeUncached);
    {
        // A refusing memory map records its exception; this fetch must leave a pending one
        // intact.
        miss::SavedException saved(exception_);
        if (core_->GetBlockData(kInitiatorFetch, &mapped) == kMemoryAccessFailed || mapped.block == nullptr) {
            return kTraceNoBlock;
        }
    }
    // Encrypted code is not copied from the block below; the crypt handler fills the zeroed
    // destination and is told whether the user translation succeeded.
    if (is_code_crypt_enabled_) {
        *dest = 0;
        HandleEncryptedFetchTrace(vaddr, reinterpret_cast<uint8_t*>(dest), sizeof(T), user_answer == 0);
        return 0;
    }
    const BlockData& block = *mapped.block;
    const uint32_t offset = static_cast<uint32_t>(paddr) & PageOffsetMask();
    const uint32_t device_failure = exception_->GetEcrEncoding(
        ExceptionVectorEnum::InstructionTlbMiss, ExceptionCauseEnum::FetchTlbMiss, ExceptionParamEnum::Zero);
    switch (block.kind) {
    case BlockData::kHostMemory:
    case BlockData::kDirectDevice: {
        const uint8_t* host = HostBytes(block, offset);
        if (host == nullptr) {
            return device_failure;
        }
        memcpy(dest, host, sizeof(T));
        return 0;
    }
    // The device is addressed by the full physical address, not by the page offset that host
    // memory uses.
    case BlockData::kMemoryDevice: {
        *dest = 0;
        DeviceTransaction transaction;
        transaction.flags = DeviceTransaction::kAgentValid;
        transaction.address = paddr;
        transaction.size = sizeof(T);
        transaction.data = reinterpret_cast<uint8_t*>(dest);
        transaction.agent_id = miss::kTraceAgentId;
        return HandleTraceBlockDevFetch(block.backing.device, transaction) ? 0 : device_failure;
    }
    default:
        return kTraceNoBlock;
    }
}

template <MemoryInstanceKind K>
uint32_t Memory<K>::Fetch16(uint32_t vaddr, uint64_t paddr, uint16_t* dest) const {
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheFetch>(vaddr);
    uint32_t answer = 0;
    // The plain tag leaves out cache-model and device entries, whose blk_ is a descriptor. The
    // frame must match as well, since the entry may map vaddr to another physical page than the
    // one being traced.
    if (PageCache::LoadTag(entry) == page_cache_->TagOf(vaddr) && entry.blk_ != nullptr &&
        entry.frame_ == page_cache_->PageOf(paddr)) {
        memcpy(dest, entry.blk_ + ((vaddr & PageOffsetMask()) & ~1u), 2);
    } else {
        answer = TraceFetch<uint16_t>(vaddr, paddr, dest);
    }
    *dest = SwapParcel(*dest, is_big_endian_);
    return answer;
}

// On failure *dest keeps its old value and *failing_address names the parcel that failed; on
// success *failing_address is not written.
template <MemoryInstanceKind K>
uint32_t Memory<K>::Fetch32(uint32_t vaddr, uint64_t paddr, uint32_t* dest, uint32_t* failing_address) const {
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheFetch>(vaddr);
    if (PageCache::LoadTag(entry) == page_cache_->TagOf(vaddr) && entry.blk_ != nullptr &&
        entry.frame_ == page_cache_->PageOf(paddr) && FitsInPage<uint32_t>(vaddr)) {
        uint32_t word;
        memcpy(&word, entry.blk_ + (vaddr & PageOffsetMask()), 4);
        *dest = InstructionWordOf(word, is_big_endian_);
        return 0;
    }
    // Used for a page cache miss or a word over the page end. Fetch16 has already swapped each
    // parcel, so 0x1234 and 0x5678 simply join to 0x12345678.
    uint16_t parcels[2] = {};
    for (uint32_t k = 0; k < 2; ++k) {
        if (const uint32_t answer = Fetch16(vaddr + 2 * k, paddr + 2 * k, &parcels[k])) {
            *failing_address = vaddr + 2 * k;
            return answer;
        }
    }
    *dest = static_cast<uint32_t>(parcels[0]) << 16 | parcels[1];
    return 0;
}

// Null tells the caller that the model offers no direct pointer: the descriptor is null or of
// another kind, it has no cache, or the instance has no cache model.
template <MemoryInstanceKind K>
const uint8_t* Memory<K>::FetchFromCacheModel(uint8_t* descriptor, uint32_t vaddr) {
    if constexpr (kHasCacheModel) {
        const auto* block = reinterpret_cast<const BlockData*>(descriptor);
        if (block != nullptr && block->kind == BlockData::kCacheModel && block->backing.cache != nullptr) {
            return block->backing.cache->FetchPointer(vaddr, block->address);
        }
    }
    (void)descriptor;
    (void)vaddr;
    return nullptr;
}

// The template bodies live in this file, so other files can link only to the forms listed here. A
// new width or fetch property needs its own line.
#define KESTRO_FETCH_FAMILY(K)                                                                               \
    template MemoryAccessOutcome Memory<K>::FetchMiss<kFetchFirst, uint16_t>(uint32_t, uint16_t*);           \
    template MemoryAccessOutcome Memory<K>::FetchMiss<kFetchFirst, uint32_t>(uint32_t, uint32_t*);           \
    template MemoryAccessOutcome Memory<K>::FetchMiss<kFetchFollowUp, uint16_t>(uint32_t, uint16_t*);        \
    template MemoryAccessOutcome Memory<K>::FetchMiss<kFetchFollowUp, uint32_t>(uint32_t, uint32_t*);        \
    template MemoryAccessOutcome Memory<K>::FetchWordMiss<kFetchFirst>(FetchWord*);                          \
    template MemoryAccessOutcome Memory<K>::FetchWordMiss<kFetchFollowUp>(FetchWord*);                       \
    template uint32_t Memory<K>::TraceFetch<uint16_t>(uint32_t, uint64_t, uint16_t*) const;                  \
    template MemoryAccessOutcome Memory<K>::Fetch16(uint32_t, uint16_t*);                                    \
    template uint32_t Memory<K>::Fetch16(uint32_t, uint64_t, uint16_t*) const;                               \
    template uint32_t Memory<K>::Fetch32(uint32_t, uint64_t, uint32_t*, uint32_t*) const;                    \
    template const uint8_t* Memory<K>::FetchFromCacheModel(uint8_t*, uint32_t);

KESTRO_FETCH_FAMILY(kMemoryWithCacheModel)
KESTRO_FETCH_FAMILY(kMemoryWithoutCacheModel)
#undef KESTRO_FETCH_FAMILY

} // namespace kestro::sys::cpu
