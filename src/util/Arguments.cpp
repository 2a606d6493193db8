/*
 * Keeps its own deep copy of an argument list, optionally with a program name put in front. Both
 * constructors hand over to Fill, which sets the count and the array together, and the destructor
 * releases what Fill allocated.
 */
#include "util/Arguments.h"

#include <cstdlib>
#include <cstring>

#include "util/Allocation.h"

namespace kestro::util {

namespace {

// Like strdup, but running out of memory is fatal rather than a null entry.
char* Copy(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strlen(text);
    char* copy = static_cast<char*>(Malloced::New(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

} // namespace

Arguments::Arguments(int32_t argc, const char* const* argv) : argv(nullptr), count(0) {
    Fill(false, nullptr, argc, argv);
}

Arguments::Arguments(const char* program, int32_t argc, const char* const* argv) : argv(nullptr), count(0) {
    Fill(true, program, argc, argv);
}

void Arguments::Fill(bool with_program, const char* program, int32_t argc, const char* const* source) {
    // A negative count or a missing source is taken as an empty list.
    if (argc < 0 || source == nullptr) {
        argc = 0;
    }
    int32_t first = with_program ? 1 : 0;
    if (argc > INT32_MAX - first) {
        // Keeps the sum below within int32_t: with a program name, INT32_MAX becomes INT32_MAX -
        // 1.
        argc = INT32_MAX - first;
    }
    count = argc + first;
    argv = NewArray<char*>(static_cast<size_t>(count));
    if (first != 0) {
        argv[0] = Copy(program);
    }
    for (int32_t i = 0; i < argc; ++i) {
        argv[first + i] = Copy(source[i]);
    }
}

Arguments::~Arguments() {
    if (argv == nullptr) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        // The strings come from malloc, the array does not. Null entries are harmless to free.
        free(argv[i]);
    }
    delete[] argv;
}

} // namespace kestro::util
