#ifndef KESTRO_UTIL_NUMBER_H
#define KESTRO_UTIL_NUMBER_H

#include <cstddef>
#include <cstdint>

namespace kestro::util {

// The one reader of every numeric option value. Besides the C forms (0x hexadecimal, leading 0
// octal, decimal) it accepts "_" as a digit separator anywhere and, in a hexadecimal number of
// at most eight characters, a lower-case "z" that stands for as many zeros as make eight digits
// (0x1z is 0x10000000, 0xz1 is 1). A leading "-" negates the 32-bit result; a value beyond 32
// bits reads as 0xFFFFFFFF; text that is not a number reads as 0. Nothing is reported.
uint32_t strtoul(const char* text);

// The same, also setting `*end` (when not null) to the first character of `text` after the
// number, skipping underscores. After a "z" fill the rest of the text belongs to the number.
// When no digit is read, `*end` is `text`.
uint32_t strtoul(const char* text, const char** end);

// A number as strtoul reads it, scaled by the character after its digits: "K" or "k" multiply
// by 1024, "M" or "m" by 1024 * 1024, anything else leaves it unchanged. A scaled value beyond
// 32 bits reads as 0xFFFFFFFF, before a leading "-" negates it.
uint32_t strtoul_size(const char* text);

// Bit index 0 to 31 of the lowest / highest set bit; 0 gives 0.
uint32_t IndexOfLowestSetBit(uint32_t x);
uint32_t IndexOfHighestSetBit(uint32_t x);
// A cyclic search starting just above `from`: the lowest set bit above `from`, else the lowest
// set bit at or below it. 0 when `mask` is 0 or `from` is 32 or more.
uint32_t IndexOfNextSetBit(uint32_t mask, uint32_t from);
// Population count, 0 to 32.
uint32_t NumberOfBitsSet(uint32_t x);
// The offset of the first NUL within `limit` bytes, or `limit` when there is none (0 for null).
size_t StrNLen(const char* text, size_t limit);

// Values of the precision-control field (bits 8 and 9) of the host x87 control word.
enum HostFpPrecision : uint32_t {
    kHostFpSingle = 0x000,
    kHostFpDouble = 0x200,
    kHostFpExtended = 0x300,
};

// Replaces the precision-control field of the host x87 control word, leaving its other bits,
// and returns the previous field value so that the caller can restore it. On a host without
// an x87 unit nothing changes and the result is 0.
HostFpPrecision SetHostFpPrecision(HostFpPrecision precision);

} // namespace kestro::util

#endif
