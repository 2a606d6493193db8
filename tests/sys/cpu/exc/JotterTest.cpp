// The branch-history stack.
#include <gtest/gtest.h>

#include "sys/cpu/exc/Jotter.h"

namespace kestro::sys::cpu {
namespace {

// The control write has to come first, since it chooses the entry and field that the data register
// then returns: lp goes in from bit 10, idx in bits 8-9, and bit 0 is set. LP 7, field 1 writes
// 0x1D01.
uint32_t ReadField(Jotter& j, uint32_t lp, uint32_t idx) {
    j.AuxRegWrite(Jotter::kControl, lp << 10 | idx << 8 | 1);
    uint32_t value = 0xDEAD;
    EXPECT_TRUE(j.AuxRegRead(Jotter::kData, &value));
    return value;
}

TEST(JotterTest, TheRingKeepsTheNewestEntriesAndMarksRepeats) {
    Jotter j;
    j.configure(nullptr, 8);
    ASSERT_TRUE(j.is_configured());
    // Nine pushes into a depth of 8 drop the pair from i = 1, so LP 7 holds i = 2: 0x200 and
    // 0x2000.
    for (uint32_t i = 1; i <= 9; ++i) {
        j.push_branch(0x100 * i, 0x1000 * i);
    }
    EXPECT_EQ(ReadField(j, 0, 0), 0x900u) << "LP 0 is the newest";
    EXPECT_EQ(ReadField(j, 7, 0), 0x200u) << "the oldest was overwritten";
    EXPECT_EQ(ReadField(j, 7, 1), 0x2000u);
    EXPECT_EQ(ReadField(j, 0, 3), 0u);

    // This is the pair already on top, so its flags change and LP 1 stays 0x800.
    j.push_branch(0x900, 0x9000);
    EXPECT_EQ(ReadField(j, 0, 2), Jotter::kValid | Jotter::kRepeated);
    EXPECT_EQ(ReadField(j, 1, 0), 0x800u) << "a repeat adds no entry";
    j.push_exception(0x40, 0x80);
    EXPECT_EQ(ReadField(j, 0, 2), Jotter::kValid | Jotter::kException);
}

TEST(JotterTest, ControlAndBuildRegisters) {
    Jotter j;
    j.configure(nullptr, 100);
    EXPECT_FALSE(j.is_configured()) << "an illegal depth is refused";
    j.configure(nullptr, 256);
    uint32_t value = 0;
    ASSERT_TRUE(j.AuxRegRead(Jotter::kBuild, &value));
    EXPECT_EQ(value, 0x40003u);
    ASSERT_TRUE(j.AuxRegWrite(Jotter::kControl, 0xFFFFFFFF));
    ASSERT_TRUE(j.AuxRegRead(Jotter::kControl, &value));
    // Bits 1-7 do not stick, and the LP this write leaves behind is far beyond 256 entries.
    EXPECT_EQ(value, 0xFFFFFF01u);
    EXPECT_TRUE(j.enabled());
    ASSERT_TRUE(j.AuxRegRead(Jotter::kData, &value));
    EXPECT_EQ(value, 0u) << "LP out of range reads 0";
    EXPECT_FALSE(j.AuxRegRead(0x702, &value));
    EXPECT_FALSE(j.AuxRegWrite(Jotter::kData, 1));
}

} // namespace
} // namespace kestro::sys::cpu
