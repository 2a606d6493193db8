#include "util/Number.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestro::util {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// What the reader found: the 32-bit value before the leading "-" is applied, that sign, and
// the first character of the caller's text after the number.
struct Reading {
    uint32_t value;
    bool negative;
    const char* end;
};

// The C library conversion in base 0 with 32-bit unsigned long semantics, whatever the host's
// width: a magnitude beyond 32 bits reads as 0xFFFFFFFF, and a sign of the C syntax (after
// leading blanks) negates a magnitude that fits. Returns the offset after the number, or 0
// when no digit was read.
size_t Convert32(const char* text, uint32_t* value) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Checked here so that strtoull cannot accept a second run of blanks and a second sign.
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        *value = 0;
        return 0;
    }
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(p, &end, 0);
    if (magnitude > kMax32)
        *value = 0xFFFFFFFFu;
    else
        *value = negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
    return static_cast<size_t>(end - text);
}

Reading Read(const char* text) {
    Reading reading{0, false, text};
    if (text == nullptr)
        return reading;
    const char* p = text;
    if (*p == '-') {
        reading.negative = true;
        ++p;
    }
    // The text without underscores, and for each of its characters the offset in `text`, so
    // that the end of the number can be given in the caller's text.
    std::string body;
    std::vector<size_t> origin;
    for (const char* q = p; *q != '\0'; ++q) {
        if (*q == '_')
            continue;
        body.push_back(*q);
        origin.push_back(static_cast<size_t>(q - text));
    }
    const char* text_end = p + std::strlen(p);

    // The "z" fill: the characters before the z, zeros up to eight digits, then the hexadecimal
    // digits after the z. The count of zeros includes every character after "0x", so anything
    // that is dropped after the z still takes a digit's place.
    size_t fill_at = std::string::npos;
    std::string filled;
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X') && body.size() - 2 <= 8) {
        size_t z = body.find('z', 2);
        if (z != std::string::npos) {
            fill_at = z;
            filled.assign(body, 0, z);
            filled.append(9 - (body.size() - 2), '0');
            for (size_t i = z + 1; i < body.size(); ++i)
                if (std::isxdigit(static_cast<unsigned char>(body[i])))
                    filled.push_back(body[i]);
        }
    }
    const std::string& digits = fill_at == std::string::npos ? body : filled;

    size_t stop = Convert32(digits.c_str(), &reading.value);
    if (stop == 0)
        reading.end = text;
    else if (fill_at != std::string::npos && stop > fill_at)
        reading.end = text_end;
    else if (stop < origin.size())
        reading.end = text + origin[stop];
    else
        reading.end = text_end;
    return reading;
}

uint32_t Signed(uint32_t value, bool negative) {
    return negative ? 0u - value : value;
}

constexpr uint32_t kLowestBitPosition[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                             31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
constexpr uint32_t kHighestBitPosition[32] = {0, 9,  1,  10, 13, 21, 2,  29, 11, 14, 16, 18, 22, 25, 3, 30,
                                              8, 12, 20, 28, 15, 17, 24, 7,  19, 27, 23, 6,  26, 5,  4, 31};

} // namespace

uint32_t strtoul(const char* text) {
    return strtoul(text, nullptr);
}

uint32_t strtoul(const char* text, const char** end) {
    Reading reading = Read(text);
    if (end != nullptr)
        *end = reading.end;
    return Signed(reading.value, reading.negative);
}

uint32_t strtoul_size(const char* text) {
    Reading reading = Read(text);
    uint32_t shift = 0;
    switch (reading.end == nullptr ? '\0' : *reading.end) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    default:
        break;
    }
    // Saturated rather than truncated: 4096M must not read as 0.
    uint64_t scaled = static_cast<uint64_t>(reading.value) << shift;
    uint32_t value = scaled > kMax32 ? 0xFFFFFFFFu : static_cast<uint32_t>(scaled);
    return Signed(value, reading.negative);
}

uint32_t IndexOfLowestSetBit(uint32_t x) {
    uint32_t lowest = x & (0u - x);
    return kLowestBitPosition[static_cast<uint32_t>(lowest * 0x077CB531u) >> 27];
}

uint32_t IndexOfHighestSetBit(uint32_t x) {
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    return kHighestBitPosition[static_cast<uint32_t>(x * 0x07C4ACDDu) >> 27];
}

uint32_t IndexOfNextSetBit(uint32_t mask, uint32_t from) {
    if (mask == 0 || from >= 32)
        return 0;
    // 64-bit so that the bits above 31 shift out cleanly.
    uint32_t above = static_cast<uint32_t>(mask & ~((uint64_t{2} << from) - 1));
    return IndexOfLowestSetBit(above != 0 ? above : mask);
}

uint32_t NumberOfBitsSet(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
}

size_t StrNLen(const char* text, size_t limit) {
    if (text == nullptr)
        return 0;
    size_t length = 0;
    while (length < limit && text[length] != '\0')
        ++length;
    return length;
}

HostFpPrecision SetHostFpPrecision(HostFpPrecision precision) {
#if defined(__i386__) || defined(__x86_64__)
    uint16_t control = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(control));
    uint16_t previous = control & 0x300;
    control = static_cast<uint16_t>((control & ~0x300u) | (precision & 0x300u));
    __asm__ __volatile__("fldcw %0" : : "m"(control));
    return static_cast<HostFpPrecision>(previous);
#else
    (void)precision;
    return static_cast<HostFpPrecision>(0);
#endif
}

} // namespace kestro::util
