#include "sys/mem/Memory.h"

#include <algorithm>
#include <cstring>

#include "arch/Components.h"
#include "util/Allocation.h"

namespace kestro::sys::mem {

struct Memory::Block {
    Block(uint64_t page, uint32_t size, uint8_t fill)
        : bytes(util::NewArray<uint8_t>(size)), data(page, bytes.get()) {
        memset(bytes.get(), fill, size);
    }
    std::unique_ptr<uint8_t[]> bytes;
    BlockData data;
};

Memory::Memory(uint32_t block_size_log2, uint8_t fill)
    : block_size_log2_(
          std::clamp(block_size_log2, arch::PageArch::kMinPageSizeLog2, arch::PageArch::kMaxPageSizeLog2)),
      block_size_(1u << block_size_log2_), fill_(fill) {}

Memory::~Memory() = default;

BlockData* Memory::GetBlockData(uint64_t paddr) {
    const uint64_t page = paddr & ~static_cast<uint64_t>(block_size_ - 1);
    concurrent::ScopedLock lock(mutex_);
    std::unique_ptr<Block>& slot = blocks_[page];
    if (!slot) {
        slot = std::make_unique<Block>(page, block_size_, fill_);
    }
    return &slot->data;
}

void Memory::Read(uint64_t paddr, void* dest, size_t size) {
    auto* out = static_cast<uint8_t*>(dest);
    while (size > 0) {
        const uint32_t offset = static_cast<uint32_t>(paddr) & (block_size_ - 1);
        const size_t chunk = std::min<size_t>(size, block_size_ - offset);
        memcpy(out, GetBlockData(paddr)->backing.host + offset, chunk);
        out += chunk;
        paddr += chunk;
        size -= chunk;
    }
}

void Memory::Write(uint64_t paddr, const void* src, size_t size) {
    const auto* in = static_cast<const uint8_t*>(src);
    while (size > 0) {
        const uint32_t offset = static_cast<uint32_t>(paddr) & (block_size_ - 1);
        const size_t chunk = std::min<size_t>(size, block_size_ - offset);
        memcpy(GetBlockData(paddr)->backing.host + offset, in, chunk);
        in += chunk;
        paddr += chunk;
        size -= chunk;
    }
}

size_t Memory::GetBlockCount() {
    concurrent::ScopedLock lock(mutex_);
    return blocks_.size();
}

} // namespace kestro::sys::mem
