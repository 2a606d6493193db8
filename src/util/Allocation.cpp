#include "util/Allocation.h"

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

} // namespace kestro::util
