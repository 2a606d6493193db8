// Vector loads and stores: every access is translated and then served by the core's vector
// memory, piece by piece, each piece inside one page of that memory.
#include <algorithm>
#include <cstring>
#include <memory>

#include "arch/Components.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/Memory.h"

namespace kestro::sys::cpu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

template <MemoryInstanceKind K>
bool Memory<K>::RaiseVectorMisalignedException(AlignmentKind kind, uint32_t address, uint32_t pc) {
    if (kind == kAlignNone) {
        return false;
    }
    exception_->Vector(ExceptionVectorEnum::VectorUnit)
        ->Cause(ExceptionCauseEnum::MisalignedVectorAccess)
        ->ParamValue(0);
    exception_->efa = address;
    exception_->eret = pc;
    return true;
}

template <MemoryInstanceKind K>
template <typename T>
bool Memory<K>::IsVectorAddressMisalignedExceptionRaised(uint32_t address) {
    constexpr AlignmentKind kKind = sizeof(T) == 1   ? kAlignNone
                                    : sizeof(T) == 2 ? kAlignHalfword
                                                     : kAlignWord;
    if ((address & kKind) == 0 || !IsVectorAddressAlignmentCheckEnabled()) {
        return false;
    }
    return RaiseVectorMisalignedException(kKind, address, state_->pc);
}

template <MemoryInstanceKind K>
template <bool Write>
bool Memory<K>::MoveVectorPiece(uint64_t paddr, uint8_t* bytes, uint32_t size) {
    auto fail = [&] {
        Write ? RaiseWriteBusError(paddr) : RaiseBusError(false, paddr);
        return false;
    };
    map::MappedBlock mapped;
    mapped.physical_address = paddr;
    mapped.kind = Write ? Translation::kWrite : Translation::kRead;
    mapped.mode = state_->U != 0 ? Translation::kModeUser : 0;
    mapped.size = size;
    mapped.cache_mode = kCacheModeUncached;
    if (!core_->GetVectorMemoryBlock(&mapped) || mapped.block == nullptr) {
        // No vector memory behind the map: the access fails and records nothing.
        return false;
    }
    // The access owns the page it was given, whatever becomes of the move.
    const std::unique_ptr<mem::BlockData> block(mapped.block);
    const uint32_t offset = static_cast<uint32_t>(paddr) & PageOffsetMask();
    uint8_t* host = nullptr;
    switch (block->kind) {
    case mem::BlockData::kHostMemory:
        // A host page of the vector memory holds the whole page; the caller keeps the piece in it.
        host = block->backing.host != nullptr && uint64_t{offset} + size <= uint64_t{PageOffsetMask()} + 1
                   ? block->backing.host + offset
                   : nullptr;
        break;
    case mem::BlockData::kDirectDevice: {
        // A page that runs past the device's buffer: both ends of the piece must be its bytes,
        // in one run.
        host = block->GetHostAddress(offset);
        if (host != nullptr && size != 0 && block->GetHostAddress(offset + size - 1) != host + size - 1) {
            host = nullptr;
        }
        break;
    }
    case mem::BlockData::kMemoryDevice: {
        DeviceTransaction transaction;
        transaction.flags = 0;
        transaction.address = paddr;
        transaction.size = size;
        transaction.data = bytes;
        transaction.agent_id = 0;
        return size == 0 || (Write ? HandleBlockDevWrite(block->backing.device, transaction)
                                   : HandleBlockDevRead(block->backing.device, transaction));
    }
    default:
        break;
    }
    if (host == nullptr) {
        return fail();
    }
    // No lanes move nothing (and may come without a register to move).
    if (size != 0) {
        Write ? memcpy(host, bytes, size) : memcpy(bytes, host, size);
    }
    return true;
}

template <MemoryInstanceKind K>
template <bool Write, typename T>
MemoryAccessOutcome Memory<K>::VectorAccess(uint32_t address, uint8_t* bytes, uint32_t size) {
    const uint32_t a = address & state_->addr_mask;
    if (IsVectorAddressMisalignedExceptionRaised<T>(a)) {
        return kMemoryAccessFailed;
    }
    Translation translation;
    translation.virtual_address = a;
    translation.kind = Write ? Translation::kWrite : Translation::kRead;
    translation.mode = state_->U != 0 ? Translation::kModeUser : 0;
    if (core_->Translate(&translation) == kMemoryAccessFailed) {
        return kMemoryAccessFailed;
    }
    const uint64_t paddr = translation.physical_address;
    const uint32_t memory_size = vector_memory_arch_ != nullptr ? vector_memory_arch_->size : 0;
    if (memory_size == 0) {
        // A core without vector memory: the map has no target, and nothing is recorded.
        return kMemoryAccessFailed;
    }
    if (size == 0) {
        // No lanes: the target is still looked up, and nothing is moved.
        return MoveVectorPiece<Write>(paddr, bytes, 0) ? kMemoryAccessDone : kMemoryAccessFailed;
    }
    if (size > memory_size) {
        // An access that would meet its own first bytes again.
        Write ? RaiseWriteBusError(paddr) : RaiseBusError(false, paddr);
        return kMemoryAccessFailed;
    }
    // The vector memory is a ring of `memory_size` bytes: past its end the access goes on at its
    // start. Each piece stays inside one page and inside the ring.
    const uint64_t page_size = uint64_t{PageOffsetMask()} + 1;
    const uint64_t ring_base = paddr - paddr % memory_size;
    uint32_t offset = static_cast<uint32_t>(paddr % memory_size);
    uint32_t done = 0;
    do {
        const uint64_t piece_address = ring_base + offset;
        const uint64_t page_left = page_size - (piece_address & PageOffsetMask());
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>({size - done, page_left, memory_size - offset}));
        if (!MoveVectorPiece<Write>(piece_address, bytes + done, length)) {
            return kMemoryAccessFailed;
        }
        done += length;
        offset = (offset + length) % memory_size;
    } while (done < size);
    return kMemoryAccessDone;
}

template <MemoryInstanceKind K>
template <bool Write, typename T>
MemoryAccessOutcome Memory<K>::VectorLanes(const reg::Vector<T, reg::vec::Reg>& addresses, T* lanes) {
    for (uint32_t i = 0; i < addresses.lanes; ++i) {
        if (VectorAccess<Write, T>(addresses.elements[i], reinterpret_cast<uint8_t*>(lanes + i), sizeof(T)) ==
            kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
    }
    return kMemoryAccessDone;
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::VectorLoad(const reg::Vector<T, reg::vec::Reg>& addresses,
                                          reg::Vector<T, reg::vec::Reg> dest) {
    const reg::Vector<T, reg::vec::Reg> walk{addresses.elements, std::min(addresses.lanes, dest.lanes)};
    return VectorLanes<false, T>(walk, dest.elements);
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::VectorStore(const reg::Vector<T, reg::vec::Reg>& addresses,
                                           const reg::Vector<T, reg::vec::Reg>& source) {
    const reg::Vector<T, reg::vec::Reg> walk{addresses.elements, std::min(addresses.lanes, source.lanes)};
    return VectorLanes<true, T>(walk, source.elements);
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::VectorLoad(uint32_t address, reg::Vector<T, reg::vec::Reg> dest) {
    return VectorAccess<false, T>(address, reinterpret_cast<uint8_t*>(dest.elements),
                                  uint32_t{dest.lanes} * sizeof(T));
}

template <MemoryInstanceKind K>
template <typename T>
MemoryAccessOutcome Memory<K>::VectorStore(uint32_t address, const reg::Vector<T, reg::vec::Reg>& source) {
    return VectorAccess<true, T>(address, reinterpret_cast<uint8_t*>(source.elements),
                                 uint32_t{source.lanes} * sizeof(T));
}

#define KESTRO_VECTOR_MEMBERS(K, T)                                                                          \
    template MemoryAccessOutcome Memory<K>::VectorLoad<T>(const reg::Vector<T, reg::vec::Reg>&,              \
                                                          reg::Vector<T, reg::vec::Reg>);                    \
    template MemoryAccessOutcome Memory<K>::VectorStore<T>(const reg::Vector<T, reg::vec::Reg>&,             \
                                                           const reg::Vector<T, reg::vec::Reg>&);            \
    template MemoryAccessOutcome Memory<K>::VectorLoad<T>(uint32_t, reg::Vector<T, reg::vec::Reg>);          \
    template MemoryAccessOutcome Memory<K>::VectorStore<T>(uint32_t, const reg::Vector<T, reg::vec::Reg>&);  \
    template bool Memory<K>::IsVectorAddressMisalignedExceptionRaised<T>(uint32_t);
#define KESTRO_VECTOR_INSTANCE(K)                                                                            \
    KESTRO_VECTOR_MEMBERS(K, uint8_t)                                                                        \
    KESTRO_VECTOR_MEMBERS(K, uint16_t)                                                                       \
    KESTRO_VECTOR_MEMBERS(K, uint32_t)                                                                       \
    template bool Memory<K>::RaiseVectorMisalignedException(AlignmentKind, uint32_t, uint32_t);
KESTRO_VECTOR_INSTANCE(kMemoryWithCacheModel)
KESTRO_VECTOR_INSTANCE(kMemoryWithoutCacheModel)
#undef KESTRO_VECTOR_INSTANCE
#undef KESTRO_VECTOR_MEMBERS

} // namespace kestro::sys::cpu
