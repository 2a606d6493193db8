/*
 * Gets memory from malloc and mmap and ends the process with a message when there is none, so
 * callers need no null check. NewPages and DeletePages both round up to whole pages, so a mapping
 * must be released with the byte count it was requested with.
 */
#include "util/Allocation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "util/Os.h"

namespace kestro::util {

void* Malloced::New(size_t size) {
    void* result = malloc(size);
    if (result == nullptr) {
        FatalProcessOutOfMemory("Malloced::New failed");
    }
    return result;
}

void Malloced::Delete(void* pointer) {
    free(pointer);
}

void Malloced::FatalProcessOutOfMemory(const char* location) {
    Os::PrintErr("Allocation failed - process out of memory: %s", location);
    abort();
}

namespace {

size_t WholePages(size_t bytes) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 1 gives 4096, 4096 stays as it is and 4097 gives 8192.
    return (bytes + page - 1) / page * page;
}

} // namespace

void* NewPages(size_t bytes) {
    // The upper bound keeps the sum in WholePages from wrapping round.
    if (bytes == 0 || bytes > static_cast<size_t>(PTRDIFF_MAX) / 2) {
        Malloced::FatalProcessOutOfMemory("NewPages failed");
    }
    void* pages =
        mmap(nullptr, WholePages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        Malloced::FatalProcessOutOfMemory("NewPages failed");
    }
    return pages;
}

void DeletePages(void* pages, size_t bytes) {
    if (pages != nullptr) {
        munmap(pages, WholePages(bytes));
    }
}

} // namespace kestro::util
