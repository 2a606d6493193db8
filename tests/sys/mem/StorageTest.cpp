/*
 * Checks the bounds and mask rules of CCM, Ram and Rom, each built over the same 256 bytes at
 * kBase. Transfers are judged by their return value and by the bytes left in the buffer or in
 * storage(). Each test builds its own stores, so none depends on another's order.
 */
#include "sys/mem/Storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestro::sys::mem {
namespace {

constexpr uint32_t kBase = 0x80000000;
constexpr uint32_t kSize = 0x100;

// Transfers must lie wholly inside [base, base + size); one that does not moves nothing.
TEST(StorageTest, TransfersOutsideTheStoreTouchNothing) {
    struct Row {
        const char* name;
        uint64_t address;
        uint32_t length;
        bool inside;
    };
    const Row rows[] = {
        {"first bytes", kBase, 4, true},
        {"last bytes", kBase + kSize - 4, 4, true},
        {"runs past the end", kBase + kSize - 2, 4, false},
        {"starts below the base", kBase - 1, 2, false},
        {"whole store", kBase, kSize, true},
        {"longer than the store", kBase, kSize + 1, false},
        {"far above", 0xFFFFFFFFFFFFFFF0ull, 8, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new store per row keeps bytes written by an accepted row out of the zero check below.
        CCM store(kBase, kSize, true);
        std::vector<uint8_t> in(row.length, 0xAB);
        // The 0x11 prefill differs from the written 0xAB, so a refused read that still touched the
        // buffer would show.
        std::vector<uint8_t> out(row.length, 0x11);
        EXPECT_EQ(store.WriteBlock(row.address, row.length, in.data()), row.inside);
        EXPECT_EQ(store.ReadBlock(row.address, row.length, out.data()), row.inside);
        EXPECT_EQ(out, std::vector<uint8_t>(row.length, row.inside ? 0xAB : 0x11));
        if (!row.inside) {
            for (uint32_t i = 0; i < kSize; ++i) {
                ASSERT_EQ(store.storage()[i], 0) << i;
            }
        }
    }
}

TEST(StorageTest, MaskedWriteIsAllOrNothing) {
    Ram store(kBase, kSize, true);
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(store.WriteBlock(kBase, 8, in, 0));
    EXPECT_EQ(store.storage()[0], 0);
    // Bit 0 alone lets all eight bytes through, so byte 7 becomes 8.
    EXPECT_TRUE(store.WriteBlock(kBase, 8, in, 0x1));
    EXPECT_EQ(store.storage()[7], 8);
    EXPECT_FALSE(store.WriteBlock(kBase + kSize - 4, 8, in, ~uint64_t{0}));
}

TEST(StorageTest, LastAddressesOfEachAccessWidth) {
    const Rom store(kBase, kSize, true);
    EXPECT_EQ(store.last_byte(), uint64_t{kBase} + kSize - 1);
    EXPECT_EQ(store.last_half(), uint64_t{kBase} + kSize - 2);
    // The last word starts at 0x80000100 - 4 = 0x800000FC.
    EXPECT_EQ(store.last_word(), uint64_t{kBase} + kSize - 4);
}

} // namespace
} // namespace kestro::sys::mem
