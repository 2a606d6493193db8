/*
 * Reports a failed check with its file, line and formatted message, then aborts, so Fail does not
 * return to its caller.
 */
#include "util/Assertion.h"

#include <cstdarg>
#include <cstdlib>

#include "util/Allocation.h"
#include "util/Os.h"

namespace kestro {

void Assertion::Fail(const char* format, ...) const {
    constexpr int kBufferSize = 1024;
    // The nothrow form gives null instead of throwing, so a failed allocation reaches the fatal
    // exit below.
    char* header = new (std::nothrow) char[kBufferSize];
    char* message = new (std::nothrow) char[kBufferSize];
    if (header == nullptr || message == nullptr) {
        util::Malloced::FatalProcessOutOfMemory("NewArray failed");
    }
    util::Os::SNPrintF(util::Vector<char>(header, kBufferSize), "%s:%d: error: ", file, line);
    va_list args;
    va_start(args, format);
    util::Os::VSNPrintF(util::Vector<char>(message, kBufferSize), format, args);
    va_end(args);
    util::Os::PrintErr("%s%s\n", header, message);
    delete[] header;
    delete[] message;
    abort();
}

} // namespace kestro
