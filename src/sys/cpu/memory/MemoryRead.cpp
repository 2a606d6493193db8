// The data load miss path and the load of a memory-device page through its read-table entry.
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryMiss.h"

namespace kestro::sys::cpu {

using mem::BlockData;

// Hands the core the loaded value for data matching, rebuilt from the result register type: cut to
// the access width, byte-swapped on request, then widened to 64 bits.
template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
void Memory<K>::MatchLoadData(const R* dest, bool swap) {
    using U = std::make_unsigned_t<T>;
    // R may be wider than T, so extension bits are dropped before swapping: 0xFFFF8034 from a
    // 16-bit load becomes 0x8034, and swapped 0x3480.
    U raw = static_cast<U>(*dest);
    if (swap) {
        // Single bytes match no branch, as they have no order to reverse.
        if constexpr (sizeof(T) == 2) {
            raw = __builtin_bswap16(raw);
        } else if constexpr (sizeof(T) == 4) {
            raw = __builtin_bswap32(raw);
        } else if constexpr (sizeof(T) == 8) {
            // The register file orders pairs by the same option, so each word of the pair ends
            // byte-reversed in place.
            const uint64_t reversed = __builtin_bswap64(raw);
            // Swapping the halves back keeps each word in its place: 0x1122334455667788 reverses
            // to 0x8877665544332211 and ends as 0x4433221188776655.
            raw = reversed << 32 | reversed >> 32;
        }
    }
    // The signedness of T decides the upper bits: 0x8034 widens to 0xFFFFFFFFFFFF8034 when signed
    // and to 0x8034 when unsigned.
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
    // Instantiating with Locked set stops the build instead of performing a load without its
    // reservation.
    static_assert(!Locked, "the load-locked form is the exclusive-access path's");
    // Operation, width and result type travel in the type of the Load object, which carries dest
    // to where the miss is resolved.
    return Miss(address, mode, miss::Load<miss::Kind::kRead, Op, T, R>{dest}, context);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCRead(BlockData* block, uint32_t address, CacheMode mode,
                                                        R* dest) {
    return HandleBlockDevicePTCRead<Op, T, R>(block, address, mode, dest, MemoryContext::Plain());
}

// The steps run in a fixed order: stack check, device read, actionpoint match. The cache mode is
// unnamed because it has no influence here.
template <MemoryInstanceKind K>
template <InstOperationKind Op, typename T, typename R>
MemoryAccessOutcome Memory<K>::HandleBlockDevicePTCRead(BlockData* block, uint32_t address, CacheMode,
                                                        R* dest, const MemoryContext& context) {
    // Checked ahead of the read so that a load failing the check never reaches the device.
    if (state_->SC != 0 && context.SelectsStackCheck() &&
        IsStackCheckException<Op, kStackCheckLoad>(address)) {
        RaiseStackCheckException(kStackCheckLoad, address, state_->pc);
        return kMemoryAccessFailed;
    }
    // The block supplies the page and the access the offset: with an offset mask of 0xFFF, block
    // 0x80001000 and address 0x5234 give 0x80001234.
    if (!ReadDevice(block->backing.device, block->address | (address & PageOffsetMask()), dest, sizeof(T),
                    false)) {
        return kMemoryAccessFailed;
    }
    // Matching follows the read because the data match needs the value in dest; a failed read has
    // already returned and matches nothing. Either kind of actionpoint leads to both match calls.
    if (context.Has(MemoryContext::kActionpoints) &&
        (core_->HasLoadAddressActionpoints() || core_->HasLoadDataActionpoints())) {
        // Needed only as an argument; what the match leaves in it is not used afterwards.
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
#define KESTRO_READ_FAMILY(K, Op) KESTRO_MISS_LOAD_WIDTHS(KESTRO_READ_MISS, K, Op)

// The template bodies live in this source file, so these explicit instantiations are what other
// sources link against. A width or operation kind absent from the lists ends as an unresolved
// symbol there.
KESTRO_MISS_INSTANCES(KESTRO_READ_FAMILY)
#undef KESTRO_READ_FAMILY
#undef KESTRO_READ_MISS

} // namespace kestro::sys::cpu
