#ifndef KESTRO_SRC_SYS_CPU_MEMORY_MEMORYMISS_H
#define KESTRO_SRC_SYS_CPU_MEMORY_MEMORYMISS_H

// The one miss body that loads, stores, fetches, load-locked and store-conditional share, and
// the access kinds it is instantiated over. Included by the files that hold the entry points of
// each kind; the steps it is made of live in MemoryMiss.cpp.
#include <type_traits>

#include "log/Logger.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu::miss {

enum class Kind { kRead, kLockedRead, kWrite, kConditionalWrite, kFetch };

constexpr bool IsStore(Kind kind) {
    return kind == Kind::kWrite || kind == Kind::kConditionalWrite;
}
constexpr bool IsExclusive(Kind kind) {
    return kind == Kind::kLockedRead || kind == Kind::kConditionalWrite;
}

// The live fetch paths use no agent; the side-effect-free fetches name themselves as agent 42.
constexpr uint32_t kTraceAgentId = 42;

// The exception record's five numbers, kept across a probe that must not change them.
class SavedException {
public:
    explicit SavedException(exc::Exception* record)
        : record_(record), vector_(record->vector_number), cause_(record->cause_number),
          param_(record->param_number), efa_(record->efa), eret_(record->eret) {}
    ~SavedException() {
        record_->vector_number = vector_;
        record_->cause_number = cause_;
        record_->param_number = param_;
        record_->efa = efa_;
        record_->eret = eret_;
    }
    SavedException(const SavedException&) = delete;
    SavedException& operator=(const SavedException&) = delete;

private:
    exc::Exception* record_;
    uint32_t vector_, cause_, param_, efa_, eret_;
};

// A T-sized load into the low bytes of *dest, in memory order.
template <Kind K, InstOperationKind Op, typename T, typename R> struct Load {
    static constexpr Kind kKind = K;
    static constexpr InstOperationKind kOp = Op;
    static constexpr bool kFollowUp = false;
    static constexpr bool kMasked = false;
    using Value = T;
    using Dest = R;
    R* dest;
};

// A store of a container (a value with a byte mask, the value in memory order); unmasked, the
// whole value is written.
template <Kind K, InstOperationKind Op, typename C, bool Masked> struct Store {
    static constexpr Kind kKind = K;
    static constexpr InstOperationKind kOp = Op;
    static constexpr bool kFollowUp = false;
    static constexpr bool kMasked = Masked;
    using Value = decltype(C::value);
    const C& data;
};

// An instruction parcel or word into *dest, in memory order.
template <FetchProperty P, typename T> struct Fetch {
    static constexpr Kind kKind = Kind::kFetch;
    static constexpr InstOperationKind kOp = kInstOperation;
    static constexpr bool kFollowUp = P == kFetchFollowUp;
    static constexpr bool kMasked = false;
    using Value = T;
    using Dest = T;
    T* dest;
};

} // namespace kestro::sys::cpu::miss

// The families the miss paths are instantiated for: F(K, Op) per instance and operation kind,
// F(K, Op, T, R) per load width and signedness into its result type, F(K, Op, T) per store
// width.
#define KESTRO_MISS_INSTANCES(F)                                                                             \
    F(kMemoryWithCacheModel, kInstOperation)                                                                 \
    F(kMemoryWithCacheModel, kInternalOperation)                                                             \
    F(kMemoryWithoutCacheModel, kInstOperation)                                                              \
    F(kMemoryWithoutCacheModel, kInternalOperation)
#define KESTRO_MISS_LOAD_WIDTHS(F, K, Op)                                                                    \
    F(K, Op, uint8_t, uint32_t)                                                                              \
    F(K, Op, int8_t, uint32_t)                                                                               \
    F(K, Op, uint16_t, uint32_t)                                                                             \
    F(K, Op, int16_t, uint32_t)                                                                              \
    F(K, Op, uint32_t, uint32_t)                                                                             \
    F(K, Op, uint64_t, uint64_t)
#define KESTRO_MISS_STORE_WIDTHS(F, K, Op)                                                                   \
    F(K, Op, uint8_t)                                                                                        \
    F(K, Op, uint16_t)                                                                                       \
    F(K, Op, uint32_t)                                                                                       \
    F(K, Op, uint64_t)

namespace kestro::sys::cpu {

template <MemoryInstanceKind K>
template <PageCacheKind Table, typename T>
mem::BlockData* Memory<K>::DevicePage(uint32_t a) const {
    const PTCEntry& entry = page_cache_->EntryOf<Table>(a);
    if (PageCache::LoadTag(entry) == (page_cache_->TagOf(a) | kBlockTagMemoryDevice) && FitsInPage<T>(a) &&
        entry.blk_ != nullptr) {
        return reinterpret_cast<mem::BlockData*>(entry.blk_);
    }
    return nullptr;
}

template <MemoryInstanceKind K> template <InstOperationKind Op> uint8_t Memory<K>::TranslationMode() const {
    return static_cast<uint8_t>((state_->U != 0 ? Translation::kModeUser : 0) |
                                (Op == kInternalOperation ? Translation::kModeCoreAccess : 0));
}

template <MemoryInstanceKind K>
template <InstOperationKind Op>
void Memory<K>::MatchLoadAddress(uint32_t address, bool* no_caching) {
    if (core_->HasLoadAddressActionpoints()) {
        core_->MatchLoadAddr(Op, address, no_caching);
    } else {
        core_->ClearLoadAddressHit();
    }
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T>
void Memory<K>::MatchStoreIfWatched(uint32_t address, bool* no_caching, T value,
                                    const MemoryContext& context) {
    if (context.Has(MemoryContext::kActionpoints) && core_->HasStoreActionpoints()) {
        MatchStore<Op, T>(address, no_caching, value,
                          is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue));
    }
}

template <MemoryInstanceKind K>
template <miss::Kind Kind, InstOperationKind Op, typename T>
MemoryAccessOutcome Memory<K>::StoreWhole(uint32_t address, CacheMode mode, T value) {
    const Container<T> data{value, static_cast<T>(~T{0})};
    return Miss(address, mode, miss::Store<Kind, Op, Container<T>, false>{data}, MemoryContext::Plain());
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, bool Masked, bool Conditional>
void Memory<K>::WriteEncrypted(uint32_t a, CacheMode mode, const Container<T>& data,
                               const MemoryContext& context) {
    if (Masked && !context.Has(MemoryContext::kPerformWrite)) {
        return;
    }
    T value = data.value;
    if (Masked && data.mask != static_cast<T>(~T{0})) {
        // The crypt unit sees whole values: the bytes outside the mask keep what they hold.
        T old = 0;
        HandleEncryptedRead<Op>(a, mode, reinterpret_cast<uint8_t*>(&old), sizeof(T));
        value = data.MergeInto(old);
    }
    HandleEncryptedWrite<Op, Conditional>(a, mode, reinterpret_cast<const uint8_t*>(&value), sizeof(T));
}

// The steps in their order: the device entry, translation, the page-end check, the look-up, the
// actionpoints, the page lock and reservations, the refill, code coherence, then the bytes. Where
// the kinds differ they keep their own order: a store matches its actionpoints before it takes
// the page lock, and marks its page after the refill, a fetch before it.
template <MemoryInstanceKind K>
template <class Access>
MemoryAccessOutcome Memory<K>::Miss(uint32_t address, CacheMode mode, const Access& access,
                                    const MemoryContext& context) {
    using T = typename Access::Value;
    using Unsigned = std::make_unsigned_t<T>;
    constexpr miss::Kind kKind = Access::kKind;
    constexpr bool kFetch = kKind == miss::Kind::kFetch;
    constexpr bool kStore = miss::IsStore(kKind);
    constexpr PageCacheKind kTable = kFetch ? kPageCacheFetch : kStore ? kPageCacheWrite : kPageCacheRead;
    const uint32_t a = address & (kFetch ? state_->pc_mask : state_->addr_mask);

    // A device page keeps an entry that no inline probe hits; serve it without translating. An
    // exclusive access always translates, so that its reservation names the physical page.
    if constexpr (!miss::IsExclusive(kKind)) {
        if (mem::BlockData* device = DevicePage<kTable, T>(a)) {
            if constexpr (kKind == miss::Kind::kRead) {
                return HandleBlockDevicePTCRead<Access::kOp, T>(device, a, mode, access.dest, context);
            } else if constexpr (kStore) {
                return DevicePTCWrite<Access::kOp, T, Access::kMasked>(device, a, access.data, context);
            } else {
                *access.dest = 0;
                return ReadDevice(device->backing.device, device->address | (a & PageOffsetMask()),
                                  access.dest, sizeof(T), true)
                           ? kMemoryAccessDoneCacheable
                           : kMemoryAccessFailed;
            }
        }
    }

    PagePart part;
    Translation& translation = part.translation;
    translation.virtual_address = a;
    translation.kind = kFetch ? Translation::kFetch : kStore ? Translation::kWrite : Translation::kRead;
    translation.mode = static_cast<uint8_t>(TranslationMode<Access::kOp>() |
                                            (Access::kFollowUp ? Translation::kModeFollowUp : 0));
    part.translated = kMemoryAccessDone;
    if (context.Has(MemoryContext::kTranslate)) {
        part.translated = core_->Translate(&translation);
        // A fetch that violates protection still reads its parcel, so that the fetch unit can
        // decode the instruction; its result stays failed.
        if (part.translated == kMemoryAccessFailed &&
            (!kFetch || exception_->vector_number !=
                            exception_->GetVectorNumber(exc::ExceptionVectorEnum::ProtectionViolation))) {
            return kMemoryAccessFailed;
        }
    } else {
        translation.physical_address = a;
    }
    const uint64_t paddr = translation.physical_address;

    // The bytes lie in two pages; only the page-straddling path may split them. Going on would
    // run past the host page into whatever lies behind it. An exclusive access is aligned.
    if (!miss::IsExclusive(kKind) && !FitsInPage<T>(a)) {
        if constexpr (!kFetch) {
            KLOG_TO(logger_, log::kLevelError, "%s of %u bytes at 0x%08x crosses a page end",
                    kStore ? "store" : "load", unsigned(sizeof(T)), a);
        }
        RaiseAccessBusError(translation.kind, paddr);
        return kMemoryAccessFailed;
    }
    if (!LookUp(&part, sizeof(T), mode, kFetch ? kInitiatorFetch : kInitiatorData)) {
        return kMemoryAccessFailed;
    }
    mem::BlockData* block = part.mapped.block;

    // Some data-value actionpoint forbids every refill; a watched page keeps coming here.
    bool no_caching = false;
    if constexpr (kKind == miss::Kind::kLockedRead) {
        no_caching = true; // a locked read refills nothing
    } else if constexpr (!kFetch) {
        no_caching = core_->HasDataValueActionpoints();
    }
    if constexpr (kStore) {
        MatchStoreIfWatched<Access::kOp, T>(a, &no_caching, access.data.value, context);
    } else if constexpr (!kFetch) {
        if (context.Has(MemoryContext::kActionpoints)) {
            MatchLoadAddress<Access::kOp>(a, &no_caching);
        } else {
            core_->ClearLoadAddressHit();
        }
    }

    if constexpr (kStore) {
        // The encrypted write locks, checks reservations and keeps code coherent per granule.
        if (is_data_crypt_enabled_ && context.Has(MemoryContext::kCrypt)) {
            WriteEncrypted<Access::kOp, T, Access::kMasked, kKind == miss::Kind::kConditionalWrite>(
                a, mode, access.data, context);
            return part.translated;
        }
    }

    // Held to the end by a store: the reservation check, the refill, the code coherence, the page
    // mark and the write are one step for a load-locked of the same block on another core.
    ConditionalScopedPageLock lock(kStore && is_page_locking_ != 0, paddr,
                                   kStore ? core_->GetPageLock() : nullptr);
    if constexpr (kKind == miss::Kind::kRead) {
        // A page with a live reservation keeps coming here, so that no store hides behind the PTC.
        if (core_->IsPageLocked(paddr)) {
            no_caching = true;
        }
    } else if constexpr (kKind == miss::Kind::kLockedRead) {
        RecordReservation(paddr, sizeof(T));
    } else if constexpr (kStore) {
        if constexpr (kKind == miss::Kind::kConditionalWrite) {
            if (!IsReservationHeld(paddr, sizeof(T))) {
                return kMemoryAccessDone;
            }
            // With the functional cache the reserved line must still be in the data cache: an
            // eviction since the load-locked loses the reservation.
            if (kHasCacheModel && ServesFromCacheModel(part, mode) &&
                !block->backing.cache->HoldsLine(a, page_cache_->PageOf(paddr))) {
                RefuseConditional();
                return kMemoryAccessDone;
            }
        }
        if (IsReservationMissed(paddr, sizeof(T))) {
            no_caching = true;
        }
    }

    if constexpr (kFetch) {
        MarkFetched(block, a);
    }
    if (MayRefill(no_caching, part, mode)) {
        Refill<kTable>(a, paddr, *block);
    }
    if constexpr (kStore) {
        MarkWritten(block, a, paddr, no_caching);
        if (Access::kMasked && !context.Has(MemoryContext::kPerformWrite)) {
            return part.translated;
        }
    }

    const bool match_data =
        !kFetch && !kStore && context.Has(MemoryContext::kActionpoints) && core_->HasLoadDataActionpoints();
    if constexpr (kFetch) {
        if (is_code_crypt_enabled_) {
            *access.dest = 0;
            HandleEncryptedFetch(a, reinterpret_cast<uint8_t*>(access.dest), sizeof(T));
            return part.translated;
        }
    } else if constexpr (!kStore) {
        if (is_data_crypt_enabled_ && context.Has(MemoryContext::kCrypt)) {
            Unsigned value = 0;
            HandleEncryptedRead<Access::kOp>(a, mode, reinterpret_cast<uint8_t*>(&value), sizeof(T));
            *access.dest = static_cast<typename Access::Dest>(value);
            if (match_data) {
                MatchLoadData<Access::kOp, T>(
                    access.dest, is_big_endian_ && context.Has(MemoryContext::kSwapActionpointValue));
            }
            return part.translated;
        }
    }
    bool done = false;
    if (ServesFromCacheModel(part, mode)) {
        const uint64_t page = page_cache_->PageOf(paddr);
        if constexpr (kFetch) {
            done = block->backing.cache->Fetch(a, page, access.dest);
        } else if constexpr (kStore) {
            done = Access::kMasked ? block->backing.cache->Write(a, page, sizeof(T), &access.data.value,
                                                                 &access.data.mask)
                                   : block->backing.cache->Write(a, page, sizeof(T), &access.data.value);
        } else {
            Unsigned value = 0;
            if (block->backing.cache->Read(a, page, sizeof(T), &value)) {
                *access.dest = static_cast<typename Access::Dest>(value);
                done = true;
            }
        }
    }
    if (!done) {
        // The model did not serve the access: the memory behind the cache does. The PTC entry
        // keeps the cache-model page.
        if (block->kind == mem::BlockData::kCacheModel &&
            (block = LookUpBehindCache(&part.mapped)) == nullptr) {
            return kMemoryAccessFailed;
        }
        if constexpr (kStore) {
            if (!WriteBytes(*block, paddr, &access.data.value, Access::kMasked ? &access.data.mask : nullptr,
                            sizeof(T), context)) {
                return kMemoryAccessFailed;
            }
        } else if (kKind == miss::Kind::kLockedRead || block->kind != mem::BlockData::kMemoryDevice) {
            // Into a value first: a failed read leaves the destination as it was.
            Unsigned value = 0;
            if (!ReadBytes(*block, paddr, &value, sizeof(T), kFetch)) {
                return kMemoryAccessFailed;
            }
            *access.dest = static_cast<typename Access::Dest>(value);
        } else {
            // A device writes only the T-sized low bytes of the destination.
            if constexpr (kFetch) {
                *access.dest = 0;
            }
            if (!ReadBytes(*block, paddr, access.dest, sizeof(T), kFetch)) {
                return kMemoryAccessFailed;
            }
        }
    }
    if constexpr (!kFetch && !kStore) {
        if (match_data) {
            MatchLoadData<Access::kOp, T>(access.dest, is_big_endian_ &&
                                                           context.Has(MemoryContext::kSwapActionpointValue));
        }
    }
    if constexpr (kKind == miss::Kind::kConditionalWrite) {
        EndReservations(paddr);
    }
    return part.translated;
}

} // namespace kestro::sys::cpu

#endif
