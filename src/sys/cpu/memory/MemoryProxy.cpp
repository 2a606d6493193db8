/*
 * Serves word and stack-frame accesses on a memory instance whose type carries its kind as the
 * template parameter K. Each public method passes a generic lambda to Dispatch, and the memory
 * argument the lambda receives fixes K for the helper it calls. Read32 and Write32 take the
 * uncached path at any alignment, while ReadStack and WriteStack take the normal cache mode and
 * put a misaligned address to the exception check first. The bool of the chosen path is returned
 * unchanged.
 */
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu {

// Both memory members are built from the same binding whichever kind is selected. They receive
// this before construction ends, so their constructors may rely only on proxy members declared
// ahead of them.
MemoryProxy::MemoryProxy(const MemoryBinding& binding)
    : instance_kind_(binding.cache_model ? kMemoryWithCacheModel : kMemoryWithoutCacheModel),
      processor_(binding.processor), performance_counters_(binding.performance_counters),
      current_dcode_(binding.current_dcode), memory_1_(binding, this), memory_0_(binding, this) {}

namespace {

template <MemoryInstanceKind K> bool ReadWord(Memory<K>& memory, uint32_t address, uint32_t* out) {
    using Path = impl::R<K, kInternalOperation, kCacheModeUncached, uint32_t, uint32_t>;
    // Alignment is a template argument, so the run-time test picks between two instantiations:
    // 0x1002 & 3 is 2 and takes the false one.
    return (address & 3) == 0 ? Path::template HandleRead<true>(memory, address, out)
                              : Path::template HandleRead<false>(memory, address, out);
}

template <MemoryInstanceKind K> bool WriteWord(Memory<K>& memory, uint32_t address, uint32_t value) {
    using Path = impl::W<K, kInternalOperation, kCacheModeUncached, uint32_t>;
    return (address & 3) == 0 ? Path::template HandleWrite<true>(memory, address, value)
                              : Path::template HandleWrite<false>(memory, address, value);
}

// A stack-frame item: the misalignment rule of a word, then the cached data path, unaligned
// only where the extension MMU accepted the address.
template <MemoryInstanceKind K, typename T> bool ReadStackItem(Memory<K>& memory, uint32_t address, T* out) {
    using Path = impl::R<K, kInternalOperation, kCacheModeNormal, T, T>;
    // The word rule holds for 8-byte items too: 0x1004 counts as aligned here.
    if ((address & 3) == 0) {
        return Path::template HandleRead<true>(memory, address, out);
    }
    // True means the access must be abandoned, and out is then left untouched.
    if (memory.RaiseMisalignedException(kAlignWord, address, memory.state()->pc)) {
        return false;
    }
    return Path::template HandleRead<false>(memory, address, out);
}

template <MemoryInstanceKind K, typename T>
bool WriteStackItem(Memory<K>& memory, uint32_t address, T value) {
    using Path = impl::W<K, kInternalOperation, kCacheModeNormal, T>;
    if ((address & 3) == 0) {
        return Path::template HandleWrite<true>(memory, address, value);
    }
    if (memory.RaiseMisalignedException(kAlignWord, address, memory.state()->pc)) {
        return false;
    }
    return Path::template HandleWrite<false>(memory, address, value);
}

} // namespace

bool MemoryProxy::ReadStack(uint32_t address, uint32_t size, uint64_t* out) {
    return Dispatch([&](auto& memory) {
        if (size == 8) {
            return ReadStackItem(memory, address, out);
        }
        // Zeroed because it is copied out even when the read fails; a 4-byte item also clears the
        // upper half of *out.
        uint32_t word = 0;
        const bool done = ReadStackItem(memory, address, &word);
        *out = word;
        return done;
    });
}

bool MemoryProxy::WriteStack(uint32_t address, uint32_t size, uint64_t value) {
    return Dispatch([&](auto& memory) {
        // The cast selects the 32-bit helper and keeps the low half: 0x1122334455667788 stores
        // 0x55667788.
        return size == 8 ? WriteStackItem(memory, address, value)
                         : WriteStackItem(memory, address, static_cast<uint32_t>(value));
    });
}

bool MemoryProxy::Read32(uint32_t address, uint32_t* out) {
    return Dispatch([&](auto& memory) { return ReadWord(memory, address, out); });
}

bool MemoryProxy::Write32(uint32_t address, uint32_t value) {
    return Dispatch([&](auto& memory) { return WriteWord(memory, address, value); });
}

} // namespace kestro::sys::cpu
