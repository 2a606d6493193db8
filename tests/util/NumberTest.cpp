/*
 * Checks number parsing, bit searches, bounded string length and the x87 precision setting of the
 * host. Most tests run tables of inputs with exact 32-bit results, and the bit functions are also
 * compared with compiler builtins over a repeatable sequence. The tests sit inside kestro::util,
 * so the unqualified strtoul calls find that namespace's function and not the C library's. The
 * precision test changes state of the running thread and puts it back before it ends.
 */
#include "util/Number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace kestro::util {
namespace {

// Shared by the plain and the suffix-scaling parser tables.
struct NumberCase {
    const char* text;
    uint32_t expected;
};

TEST(NumberTest, StrtoulReadsEveryForm) {
    // A z stands for as many zeros as bring the hexadecimal digits to eight: in 0x12z34 four
    // digits are given, so four zeros go between them, giving 0x12000034. Saturation comes before
    // a leading minus is applied: -4294967296 is first held at 0xFFFFFFFF and then negated to 1.
    // Underscores between digits are skipped, and a leading 0 selects octal, so 010 is 8.
    const NumberCase cases[] = {
        {"0", 0},
        {"123", 123},
        {"0x1f", 0x1F},
        {"0X1F", 0x1F},
        {"010", 8},
        {"12abc", 12},
        {"0x", 0},
        {"0xg", 0},
        {"garbage", 0},
        {"", 0},
        {"-", 0},
        {"-1", 0xFFFFFFFF},
        {"-0x10", 0xFFFFFFF0},
        {"4294967295", 0xFFFFFFFF},
        // Beyond 32 bits saturates, although the host's unsigned long would hold it.
        {"4294967296", 0xFFFFFFFF},
        {"0x123456789", 0xFFFFFFFF},
        {"99999999999999999999999", 0xFFFFFFFF},
        {"-4294967296", 1},
        // A sign of the C syntax after blanks negates in 32 bits rather than saturating.
        {" -5", 0xFFFFFFFB},
        {"--5", 5},
        {"- 5", 0xFFFFFFFB},
        {"1_000_000", 1000000},
        {"0x8000_0000", 0x80000000},
        {"_1_", 1},
        // The z fill.
        {"0x1z", 0x10000000},
        {"0xz1", 0x00000001},
        {"0x12z34", 0x12000034},
        {"0xz", 0},
        {"0X1z", 0x10000000},
        {"0x1_z", 0x10000000},
        {"-0xz1", 0xFFFFFFFF},
        {"0x1234567z", 0x12345670},
        // More than eight characters after 0x: no fill, the number ends at the z.
        {"0x12345678z", 0x12345678},
        {"0x12z3456789", 0x12},
        // Only a lower-case z fills.
        {"0x1Z", 1},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(strtoul(c.text), c.expected) << "text \"" << c.text << "\"";
    EXPECT_EQ(strtoul(nullptr), 0u);
}

TEST(NumberTest, StrtoulReportsWhereTheNumberEnded) {
    struct EndCase {
        const char* text;
        uint32_t expected;
        size_t end;
    };
    // The end is the offset of the first character not used. Without any digit it stays at 0, even
    // after a minus. In "0x" the zero counts as the number and the end falls on the x, while a
    // trailing underscore is consumed, so "64_K" ends at 3, on the suffix.
    const EndCase cases[] = {
        {"12abc", 12, 2},
        {"-12", 0xFFFFFFF4, 3},
        {"1_2_x", 12, 4},
        {"64_K", 64, 3},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-x", 0, 0},
        {"0x", 0, 1},
        {"0x1z", 0x10000000, 4},
        {"0x1_z", 0x10000000, 5},
        {"0x10 K", 16, 4},
        {"0x12345678z", 0x12345678, 10},
    };
    for (const EndCase& c : cases) {
        // Starting from null means the subtraction below is meaningful only if the parser sets the
        // pointer, which it must do even for text without a number.
        const char* end = nullptr;
        EXPECT_EQ(strtoul(c.text, &end), c.expected) << "text \"" << c.text << "\"";
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << "text \"" << c.text << "\"";
    }
}

TEST(NumberTest, StrtoulSizeScalesByTheSuffix) {
    // K multiplies by 1024 and M by 1048576, in either case, while G is ignored. The suffix must
    // follow the number directly, so "64 K" stays 64. 4095M is 0xFFF00000 and still fits, but
    // 4096M is 2^32 and saturates. A negative number scales by magnitude: -1K is -1024, or
    // 0xFFFFFC00, rather than saturating.
    const NumberCase cases[] = {
        {"64K", 65536},
        {"64k", 65536},
        {"2m", 2097152},
        {"2M", 2097152},
        {"64G", 64},
        {"64", 64},
        {"64_K", 65536},
        {"6_4K", 65536},
        {"0x10K", 0x4000},
        {"010K", 8192},
        {"K", 0},
        {"garbage", 0},
        {"64 K", 64},
        {"4095M", 0xFFF00000},
        // Saturated instead of wrapping to 0.
        {"4096M", 0xFFFFFFFF},
        {"4194304K", 0xFFFFFFFF},
        {"-1K", 0xFFFFFC00},
        {"0x1z", 0x10000000},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(strtoul_size(c.text), c.expected) << "text \"" << c.text << "\"";
    EXPECT_EQ(strtoul_size(nullptr), 0u);
}

TEST(NumberTest, LowestAndHighestSetBitAgreeWithTheHost) {
    // Zero gives index 0, the same answer as a mask with only bit 0 set, so callers that care must
    // test for zero themselves.
    EXPECT_EQ(IndexOfLowestSetBit(0), 0u);
    EXPECT_EQ(IndexOfHighestSetBit(0), 0u);
    for (uint32_t bit = 0; bit < 32; ++bit) {
        uint32_t single = 1u << bit;
        EXPECT_EQ(IndexOfLowestSetBit(single), bit);
        EXPECT_EQ(IndexOfHighestSetBit(single), bit);
        // Runs of ones check that the other set bits don't disturb the result: for bit 5 the
        // lowest index is 5 in 0xFFFFFFE0, and the highest is 26 in 0x07FFFFFF.
        EXPECT_EQ(IndexOfLowestSetBit(~0u << bit), bit);
        EXPECT_EQ(IndexOfHighestSetBit(~0u >> bit), 31 - bit);
    }
    uint32_t x = 0x12345678;
    for (int i = 0; i < 1000; ++i) {
        x = x * 1664525u + 1013904223u;
        // The ctz and clz builtins are undefined for zero, so they can't serve as the reference
        // for that input.
        EXPECT_EQ(IndexOfLowestSetBit(x), static_cast<uint32_t>(__builtin_ctz(x))) << std::hex << x;
        EXPECT_EQ(IndexOfHighestSetBit(x), static_cast<uint32_t>(31 - __builtin_clz(x))) << std::hex << x;
        EXPECT_EQ(NumberOfBitsSet(x), static_cast<uint32_t>(__builtin_popcount(x))) << std::hex << x;
    }
    EXPECT_EQ(NumberOfBitsSet(0), 0u);
    EXPECT_EQ(NumberOfBitsSet(0xFFFFFFFF), 32u);
    EXPECT_EQ(NumberOfBitsSet(0x80000001), 2u);
}

TEST(NumberTest, NextSetBitSearchesCyclically) {
    struct NextCase {
        uint32_t mask;
        uint32_t from;
        uint32_t expected;
    };
    // The search begins just above from and wraps round, so the starting bit itself is considered
    // last. Mask 9 has bits 0 and 3: from 0 it gives 3, and from 3 it wraps to 0. A lone bit finds
    // itself, as 0x10 from 4 does. An empty mask gives 0, and so do the starting points 32 and 100
    // with mask 9.
    const NextCase cases[] = {
        {9, 3, 0},
        {9, 0, 3},
        {9, 1, 3},
        {9, 2, 3},
        {0, 5, 0},
        {9, 32, 0},
        {9, 100, 0},
        {0x80000000, 0, 31},
        {0x80000000, 31, 31},
        {0x80000001, 31, 0},
        {0x80000001, 30, 31},
        {1, 0, 0},
        {0x10, 4, 4},
        {0x30, 4, 5},
    };
    for (const NextCase& c : cases)
        EXPECT_EQ(IndexOfNextSetBit(c.mask, c.from), c.expected)
            << "mask 0x" << std::hex << c.mask << " from " << std::dec << c.from;
}

TEST(NumberTest, StrNLenStopsAtNulOrLimit) {
    const char text[] = {'a', 'b', 'c', '\0', 'd'};
    EXPECT_EQ(StrNLen(text, 5), 3u);
    EXPECT_EQ(StrNLen(text, 3), 3u);
    EXPECT_EQ(StrNLen(text, 2), 2u);
    EXPECT_EQ(StrNLen(text, 0), 0u);
    const char unterminated[] = {'x', 'y'};
    // There is no NUL in this array, so the limit alone must stop the scan before it reads past
    // the end.
    EXPECT_EQ(StrNLen(unterminated, sizeof unterminated), 2u);
    EXPECT_EQ(StrNLen(nullptr, 10), 0u);
}

#if defined(__i386__) || defined(__x86_64__)
// Reads the 16-bit x87 control word. The volatile qualifier keeps the compiler from reusing an
// earlier reading after the precision has been changed.
uint16_t ControlWord() {
    uint16_t control = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(control));
    return control;
}

TEST(NumberTest, HostFpPrecisionRoundsExtendedArithmetic) {
    const uint16_t before = ControlWord();
    HostFpPrecision original = SetHostFpPrecision(kHostFpSingle);
    // The mask 0x300 selects the precision-control field. The enum values are already in that bit
    // position, so they compare with the masked word without a shift.
    EXPECT_EQ(original, static_cast<HostFpPrecision>(before & 0x300));
    // Only the precision field changes.
    EXPECT_EQ(ControlWord() & ~0x300, before & ~0x300);
    EXPECT_EQ(ControlWord() & 0x300, kHostFpSingle);

    // Volatile operands force each division to happen at run time under the precision then in
    // force; constants could be folded once at compile time.
    volatile long double one = 1.0L;
    volatile long double three = 3.0L;
    long double single = one / three;
    // Each call returns the setting it replaces, so the chain of results also confirms that the
    // previous call took effect.
    EXPECT_EQ(SetHostFpPrecision(kHostFpDouble), kHostFpSingle);
    long double dbl = one / three;
    EXPECT_EQ(SetHostFpPrecision(kHostFpExtended), kHostFpDouble);
    long double extended = one / three;
    // The original setting must be restored, since later long double arithmetic on this thread
    // would otherwise be rounded differently.
    EXPECT_EQ(SetHostFpPrecision(original), kHostFpExtended);
    EXPECT_EQ(ControlWord(), before);

    // One third has no finite binary form, so each precision rounds it to a different value.
    // Widening the float and double quotients to long double is exact, which makes equality a
    // valid test.
    EXPECT_EQ(single, static_cast<long double>(1.0f / 3.0f));
    EXPECT_EQ(dbl, static_cast<long double>(1.0 / 3.0));
    EXPECT_NE(extended, dbl);
}
#endif

} // namespace
} // namespace kestro::util
