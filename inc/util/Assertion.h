#ifndef KESTRO_UTIL_ASSERTION_H
#define KESTRO_UTIL_ASSERTION_H

#include <cstdint>

namespace kestro {

// The one fatal check: Fail prints "<file>:<line>: error: <message>" to the standard error
// stream and aborts. Nothing returns after a failure and nothing throws.
struct Assertion {
    const char* file;
    int32_t line;

    [[noreturn]] void Fail(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

} // namespace kestro

// __FILE__ is relative to the source tree (the build maps the prefix away).
#define KESTRO_UNREACHABLE() (::kestro::Assertion{__FILE__, __LINE__}.Fail("%s", "UNREACHABLE CODE"))
#define KESTRO_UNREACHABLE_MSG(reason)                                                                       \
    (::kestro::Assertion{__FILE__, __LINE__}.Fail("UNREACHABLE CODE: %s", (reason)))
#define KESTRO_UNIMPLEMENTED(reason)                                                                         \
    (::kestro::Assertion{__FILE__, __LINE__}.Fail("UNIMPLEMENTED CODE: %s", (reason)))

#endif
