#include "util/Zone.h"

#include "util/Allocation.h"

namespace kestro::util {

namespace {

constexpr uintptr_t AlignUp(uintptr_t value, size_t alignment) {
    return (value + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
}

// Requests beyond this cannot be rounded and given a chunk header without overflowing.
constexpr size_t kLargestRequest = SIZE_MAX / 4;

} // namespace

void* Zone::New(size_t size) {
    if (size > kLargestRequest) {
        Malloced::FatalProcessOutOfMemory("Zone::New");
    }
    size = AlignUp(size, kAlignment);
    // An empty zone has no room at all, not even for an empty request.
    if (head_ != nullptr && limit_ - position_ >= size) {
        void* result = reinterpret_cast<void*>(position_);
        position_ += size;
        return result;
    }
    return NewExpand(size);
}

void* Zone::NewExpand(size_t size) {
    // Chunks double in size to keep the count of mallocs low, within [512 bytes, 1 MiB] unless
    // one request needs more.
    size_t chunk_size = 2 * head_size() + size + kChunkOverhead;
    if (chunk_size < kMinimumChunkSize) {
        chunk_size = kMinimumChunkSize;
    } else if (chunk_size > kMaximumChunkSize) {
        chunk_size = kMaximumChunkSize;
        if (size + kChunkOverhead > chunk_size) {
            chunk_size = size + kChunkOverhead;
        }
    }
    Chunk* chunk = static_cast<Chunk*>(Malloced::New(chunk_size));
    chunk->next = head_;
    chunk->size = chunk_size;
    head_ = chunk;
    uintptr_t start = reinterpret_cast<uintptr_t>(chunk);
    uintptr_t result = AlignUp(start + sizeof(Chunk), kAlignment);
    position_ = result + size;
    limit_ = start + chunk_size;
    return reinterpret_cast<void*>(result);
}

void Zone::Delete() {
    Chunk* chunk = head_;
    while (chunk != nullptr) {
        Chunk* next = chunk->next;
        Malloced::Delete(chunk);
        chunk = next;
    }
    head_ = nullptr;
    position_ = 0;
    limit_ = 0;
}

size_t Zone::head_size() const {
    return head_ == nullptr ? 0 : head_->size;
}

} // namespace kestro::util
