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

// Hands a container's nodes out of a zone. Freeing one is a no-op: the zone releases them all at
// once, so a container using it is emptied (or gone) before its zone is deleted.
template <typename T> class ZoneAllocator {
public:
    using value_type = T;

    explicit ZoneAllocator(Zone* zone) : zone_(zone) {}
    template <typename U> ZoneAllocator(const ZoneAllocator<U>& other) : zone_(other.zone()) {}

    T* allocate(size_t n) { return static_cast<T*>(zone_->New(n * sizeof(T))); }
    void deallocate(T*, size_t) {}

    Zone* zone() const { return zone_; }
    template <typename U> bool operator==(const ZoneAllocator<U>& other) const {
        return zone_ == other.zone();
    }

private:
    Zone* zone_;
};

} // namespace kestro::util

#endif
