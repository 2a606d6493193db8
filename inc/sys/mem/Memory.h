#ifndef KESTRO_SYS_MEM_MEMORY_H
#define KESTRO_SYS_MEM_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "sys/cpu/memory/MemoryCoreInterface.h"
#include "sys/mem/BlockData.h"
#include "util/Thread.h"

namespace kestro::sys::mem {

// The system's shared physical memory, in blocks of 2^n bytes allocated on first touch and
// filled with the initialisation value. The page map has one mutex, so cores on several threads
// create each block once; a block's descriptor and bytes stay where they are for the life of
// the memory, which lets the cores keep pointers to them.
class Memory final : public cpu::SharedMemoryInterface {
public:
    explicit Memory(uint32_t block_size_log2 = 13, uint8_t fill = 0);
    ~Memory() override;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    BlockData* GetBlockData(uint64_t paddr) override;

    // Copies bytes at a physical address, across blocks; blocks are created as they are
    // touched.
    void Read(uint64_t paddr, void* dest, size_t size);
    void Write(uint64_t paddr, const void* src, size_t size);

    uint32_t block_size() const { return block_size_; }
    size_t GetBlockCount();

private:
    struct Block;

    uint32_t block_size_log2_;
    uint32_t block_size_;
    uint8_t fill_;
    concurrent::Mutex mutex_;
    std::unordered_map<uint64_t, std::unique_ptr<Block>> blocks_;
};

} // namespace kestro::sys::mem

#endif
