#ifndef KESTRO_ARCH_CONF_OPTIONVALUES_H
#define KESTRO_ARCH_CONF_OPTIONVALUES_H

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// How the command-line items read their values.
namespace kestro::arch::conf::values {

// The value as a signed decimal number, leading digits only ("8K" reads 8, text 0); values
// beyond 32 bits saturate instead of wrapping into an unrelated setting.
inline int32_t Decimal(const char* text) {
    const long long value = ::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// An unsigned number in C notation (decimal, 0x hexadecimal, leading-0 octal) that must fit in
// 32 bits; false when it does not (a negative number does not either).
inline bool CWord(const char* text, uint32_t* value) {
    errno = 0;
    const unsigned long long number = ::strtoull(text, nullptr, 0);
    if (errno == ERANGE || number > UINT32_MAX) {
        *value = 0;
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

// The name column of an item table, in table order.
template <typename Row, size_t N> constexpr std::array<const char*, N> NamesOf(const Row (&rows)[N]) {
    std::array<const char*, N> names{};
    for (size_t i = 0; i < N; ++i)
        names[i] = rows[i].name;
    return names;
}

} // namespace kestro::arch::conf::values

#endif
