// Loads and stores that may cross the end of a page: every 64-bit access and every unaligned
// 16- or 32-bit one. An access inside one page goes to the aligned miss path; one across the end
// is served in two parts, split at the page end.
#include <cstring>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryMiss.h"

namespace kestro::sys::cpu {

using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using mem::BlockData;

template <MemoryInstanceKind K>
template <InstOperationKind Op>
bool Memory<K>::SplitAndLookUp(uint32_t a, uint32_t size, CacheMode mode, Translation::Kind kind,
                               const MemoryContext& context, PagePart (&parts)[2]) {
    SplitAtPageEnd(a, size, parts);
    for (PagePart& part : parts) {
        part.translation.kind = kind;
        part.translation.mode = TranslationMode<Op>();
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
        for (PagePart& part : parts) {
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
        if (!LookUp(&parts[i], i == 0 ? size : parts[i].size, mode, kInitiatorData)) {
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
    PagePart parts[2];
    if (!SplitAndLookUp<Op>(a, sizeof(T), mode, Translation::kRead, context, parts)) {
        return kMemoryAccessFailed;
    }
    bool no_caching = core_->HasDataValueActionpoints();
    if (context.Has(MemoryContext::kActionpoints)) {
        MatchLoadAddress<Op>(a, &no_caching);
    }
    uint8_t bytes[sizeof(T)] = {};
    // The encrypted read takes the whole value at once, granules of both pages alike.
    const bool encrypted = is_data_crypt_enabled_ && context.Has(MemoryContext::kCrypt);
    if (encrypted) {
        HandleEncryptedRead<Op>(a, mode, bytes, sizeof(T));
    }
    for (PagePart& part : parts) {
        if (encrypted) {
            break;
        }
        const uint64_t paddr = part.translation.physical_address;
        const uint32_t vaddr = part.translation.virtual_address;
        BlockData* block = part.mapped.block;
        if (MayRefill(no_caching, part, mode)) {
            Refill<kPageCacheRead>(vaddr, paddr, *block);
        }
        uint8_t* piece = bytes + part.offset;
        if (ServesFromCacheModel(part, mode) &&
            block->backing.cache->Read(vaddr, page_cache_->PageOf(paddr), part.size, piece)) {
            continue;
        }
        if (block->kind == BlockData::kCacheModel && (block = LookUpBehindCache(&part.mapped)) == nullptr) {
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
    MatchStoreIfWatched<Op, T>(a, &no_caching, data.value, context);
    PagePart parts[2];
    if (!SplitAndLookUp<Op>(a, sizeof(T), mode, Translation::kWrite, context, parts)) {
        return kMemoryAccessFailed;
    }
    if (is_data_crypt_enabled_ && context.Has(MemoryContext::kCrypt)) {
        WriteEncrypted<Op, T, Masked, false>(a, mode, data, context);
        return parts[1].translated;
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
        PagePart& part = parts[i];
        const uint64_t paddr = part.translation.physical_address;
        BlockData* block = part.mapped.block;
        if (IsReservationMissed(paddr, part.size)) {
            no_caching = true; // carries over to the second part
        }
        if (MayRefill(no_caching, part, mode)) {
            Refill<kPageCacheWrite>(part.translation.virtual_address, paddr, *block);
        }
        MarkWritten(block, part.translation.virtual_address, paddr, no_caching);
        if (ServesFromCacheModel(part, mode)) {
            to_cache[i] = true;
            targets[i] = block;
            continue;
        }
        if (block->kind == BlockData::kCacheModel && (block = LookUpBehindCache(&part.mapped)) == nullptr) {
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
        PagePart& part = parts[i];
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
            if ((block = LookUpBehindCache(&part.mapped)) == nullptr) {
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
    KESTRO_MISS_LOAD_WIDTHS(KESTRO_UNALIGNED_READ, K, Op)                                                    \
    KESTRO_MISS_STORE_WIDTHS(KESTRO_UNALIGNED_WRITE, K, Op)

KESTRO_MISS_INSTANCES(KESTRO_UNALIGNED_FAMILY)
#undef KESTRO_UNALIGNED_FAMILY
#undef KESTRO_UNALIGNED_WRITE
#undef KESTRO_UNALIGNED_READ

} // namespace kestro::sys::cpu
