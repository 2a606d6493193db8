/*
 * Checks the fixed-capacity text buffer and the two string allocators. CodeBuffer takes formatted
 * fragments through Add until one doesn't fit; from then on ok() is false and further text is
 * ignored until Reset. The heap allocator replaces its block with one of twice the size, while the
 * fixed one keeps handing out the caller's storage.
 */
#include "util/CodeBuffer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "util/StringAllocator.h"

namespace code_buffer_test {
namespace {

using kestro::util::CodeBuffer;
using kestro::util::HeapStringAllocator;
using kestro::util::NoAllocationStringAllocator;

TEST(CodeBufferTest, OverflowKeepsWhatFittedAndStopsAppending) {
    CodeBuffer buffer(16);
    EXPECT_EQ(buffer.capacity(), 16u);
    EXPECT_STREQ(buffer.text(), "");
    // Add returns the buffer, so calls chain and each fragment continues where the last one ended.
    buffer.Add("%s", "abc").Add("%d%d%d", 1, 2, 3);
    EXPECT_TRUE(buffer.ok());
    EXPECT_EQ(buffer.length(), 6u);
    EXPECT_STREQ(buffer.text(), "abc123");

    // Six of 16 bytes are used, which leaves room for nine characters and the NUL, so the text is
    // cut after the I.
    buffer.Add("%s", "ABCDEFGHIJKLMNOPQRST");
    EXPECT_FALSE(buffer.ok());
    // After an overflow the length equals the capacity, one more than the 15 characters of text
    // that are stored.
    EXPECT_EQ(buffer.length(), 16u);
    EXPECT_STREQ(buffer.text(), "abc123ABCDEFGHI");

    // Nothing more is appended, even a fragment that would have fitted before.
    buffer.Add("x");
    EXPECT_FALSE(buffer.ok());
    EXPECT_EQ(buffer.length(), 16u);
    EXPECT_STREQ(buffer.text(), "abc123ABCDEFGHI");
}

// The room includes the terminating NUL: capacity-1 characters fit, capacity do not.
TEST(CodeBufferTest, FragmentFitsOnlyWithRoomForTheTerminator) {
    struct Case {
        size_t fragment;
        bool ok;
        uint32_t length;
    };
    // Four characters are already in the buffer: 11 more make 15 and fit, while 12 would make 16
    // and leave no byte for the NUL.
    const Case cases[] = {{0, true, 4}, {11, true, 15}, {12, false, 16}, {40, false, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        CodeBuffer buffer(16);
        buffer.Add("head");
        std::string fragment(c.fragment, 'z');
        buffer.Add("%s", fragment.c_str());
        EXPECT_EQ(buffer.ok(), c.ok);
        EXPECT_EQ(buffer.length(), c.length);
        EXPECT_EQ(strlen(buffer.text()), c.ok ? c.length : 15u);
    }
}

TEST(CodeBufferTest, TruncateDropsTheTailButNeverMendsAnOverflow) {
    CodeBuffer buffer(16);
    buffer.Add("%s", "abcdef");
    buffer.Truncate(3);
    EXPECT_STREQ(buffer.text(), "abc");
    // Truncate can only shorten; 5 exceeds the current length of 3 and is ignored.
    buffer.Truncate(5);
    EXPECT_EQ(buffer.length(), 3u) << "a longer length keeps the text";
    buffer.Add("%s", "xy");
    EXPECT_STREQ(buffer.text(), "abcxy");

    buffer.Add("%s", "far too long for sixteen");
    ASSERT_FALSE(buffer.ok());
    // Shortening an overflowed buffer changes nothing, so code can't lose the record of an
    // overflow by trimming its output.
    buffer.Truncate(2);
    EXPECT_FALSE(buffer.ok());
    EXPECT_EQ(buffer.length(), 16u);
}

TEST(CodeBufferTest, ResetMakesAFullBufferReusable) {
    CodeBuffer buffer(8);
    buffer.Add("%s", "far too long for eight");
    ASSERT_FALSE(buffer.ok());
    buffer.Reset();
    EXPECT_TRUE(buffer.ok());
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_STREQ(buffer.text(), "");
    buffer.Add("u%d", 2);
    EXPECT_TRUE(buffer.ok());
    EXPECT_STREQ(buffer.text(), "u2");
}

TEST(CodeBufferTest, ZeroCapacityHoldsNothing) {
    CodeBuffer buffer(0);
    // There isn't even room for a terminator, yet text() must still return a readable empty
    // string.
    EXPECT_STREQ(buffer.text(), "");
    buffer.Add("a");
    EXPECT_FALSE(buffer.ok());
    // Length equals capacity after overflow here too, so with zero capacity only ok() tells a
    // failed Add from an untouched buffer.
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_STREQ(buffer.text(), "");
}

TEST(StringAllocatorTest, HeapGrowDoublesAndKeepsContents) {
    HeapStringAllocator allocator;
    uint32_t size = 8;
    char* buffer = allocator.Allocate(size);
    memcpy(buffer, "01234567", 8);
    // The size is both input and output, and the old pointer must not be used after the call
    // because the contents may have moved. The allocator keeps ownership, so nothing is freed
    // here.
    char* grown = allocator.Grow(&size);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(memcmp(grown, "01234567", 8), 0);
    grown[15] = 'x'; // the new tail is writable (checked under the sanitizers)

    // A size whose double does not fit 32 bits leaves buffer and size alone.
    uint32_t huge = 0x80000000u;
    // Doubling 0x80000000 gives 2^32, which would wrap to 0 in 32 bits.
    EXPECT_EQ(allocator.Grow(&huge), grown);
    EXPECT_EQ(huge, 0x80000000u);
}

// Grow never reads past the bytes it owns, whatever size it is handed or before Allocate.
TEST(StringAllocatorTest, HeapGrowCopiesOnlyOwnedBytes) {
    HeapStringAllocator empty;
    uint32_t size = 4;
    EXPECT_NE(empty.Grow(&size), nullptr);
    EXPECT_EQ(size, 8u);

    HeapStringAllocator small;
    memcpy(small.Allocate(2), "ab", 2);
    // The stated size is deliberately larger than the two bytes owned. It sets the new size, 128,
    // but must not set how much is copied.
    size = 64;
    char* grown = small.Grow(&size);
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(memcmp(grown, "ab", 2), 0);
}

TEST(StringAllocatorTest, FixedBufferNeverGrows) {
    char storage[32];
    NoAllocationStringAllocator allocator(storage, sizeof(storage));
    EXPECT_EQ(allocator.Allocate(32), storage);
    EXPECT_EQ(allocator.Allocate(1), storage);
    uint32_t size = 32;
    EXPECT_EQ(allocator.Grow(&size), storage);
    EXPECT_EQ(size, 32u);
    // Grow reports the real capacity whatever it is given, so 5 becomes 32. A caller sees that
    // nothing grew when a full size comes back unchanged.
    size = 5;
    allocator.Grow(&size);
    EXPECT_EQ(size, 32u);
    // A request the fixed buffer cannot hold is refused rather than overrun.
    testing::internal::CaptureStderr();
    EXPECT_EQ(allocator.Allocate(33), nullptr);
    // Fetching the text also ends the capture, so the two calls must stay paired.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error:"), std::string::npos);
}

} // namespace

} // namespace code_buffer_test
