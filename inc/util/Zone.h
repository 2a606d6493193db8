#ifndef KESTRO_UTIL_ZONE_H
#define KESTRO_UTIL_ZONE_H

#include <cstddef>
#include <cstdint>

namespace kestro::util {

// An arena: allocations are carved from chunks and all released at once by Delete (or the
// destructor). A zone belongs to one owner at a time.
class Zone {
public:
    // Every allocation is aligned for any fundamental type, as malloc's results are.
    static constexpr size_t kAlignment = alignof(std::max_align_t);
    static constexpr size_t kMinimumChunkSize = 512;
    static constexpr size_t kMaximumChunkSize = 0x100000;

    Zone() = default;
    ~Zone() { Delete(); }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

    // size bytes, valid until Delete; running out of memory is fatal.
    void* New(size_t size);
    // Frees every chunk and empties the zone.
    void Delete();

    // The size in bytes of the newest chunk, header included; 0 when there is none.
    size_t head_size() const;

private:
    // Sixteen bytes, a multiple of kAlignment on x86_64, so the first allocation follows it.
    struct Chunk {
        Chunk* next;
        size_t size;
    };

    // Header plus the worst alignment gap after it: the bytes a chunk needs beyond a request.
    static constexpr size_t kChunkOverhead = sizeof(Chunk) + kAlignment;

    void* NewExpand(size_t size);

    uintptr_t position_ = 0;
    uintptr_t limit_ = 0;
    Chunk* head_ = nullptr;
};

} // namespace kestro::util

#endif
