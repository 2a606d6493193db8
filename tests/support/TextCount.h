#ifndef KESTRO_TESTS_SUPPORT_TEXTCOUNT_H
#define KESTRO_TESTS_SUPPORT_TEXTCOUNT_H

#include <cstddef>
#include <string>

namespace kestro::test {

// How often `what` occurs in `text`, overlapping occurrences included.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace kestro::test

#endif
