/*
 * Runs the operations of UIXExtension one at a time and compares each 32-bit result with a table
 * of expected words. A sub-opcode goes through the static MapCallback, and Execute applies the
 * returned value to the operands a and b, writing through a result pointer. Sub-opcodes 20 and 32,
 * just outside the 21..31 that the table covers, must abort the process.
 */
#include "sys/cpu/ext/UIXExtension.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kestro::sys::cpu {
namespace {

struct Row {
    const char* name;
    uint32_t sub_opcode;
    uint32_t a, b;
    uint32_t result;
};

// For mpyqb, 0xFF * 0x1FF is 0x1FD01; dropping the low byte and keeping eight bits gives 0xFD, so
// a lane wraps and does not saturate.
constexpr Row kRows[] = {
    {"pkqb takes bits 15..11 into every lane", 21, 0xF800, 0x8F8F8F8F, 0xF8F8F8F8},
    {"pkqb with p < w gives a zero lane", 21, 0xF800, 0x8F8F8F83, 0xF8F8F800},
    {"upkqb places the top bits back", 22, 0xF8F8F8F8, 0x202020AF, 0x0000F800},
    {"xpkqb repeats the field below itself", 23, 0xF800, 0x8F8F8F8F, 0xFFFFFFFF},
    {"avgqb", 24, 0x000000FF, 0x00000001, 0x00000080},
    {"addqbs saturates", 25, 0x10F0, 0x2020, 0x30FF},
    {"mpyqb by 256 keeps the lanes", 26, 0x12345678, 0x100, 0x12345678},
    {"mpyqb by 0x1FF", 26, 0xFF, 0x1FF, 0xFD},
    {"fxtr wraps past bit 31", 27, 0xC0000001, 0x1F, 0x7},
    {"iaddr", 28, 0x1FF, 0x1000, 0x1000 + 0xFF * 64},
    {"acm rounds the top byte up", 29, 0x80000000, 0, 129},
    {"acm complements", 29, 0x80000000, 1, 127},
    {"sfxtr moves a field up", 30, 0x0000000F, (4u << 10) | (0u << 5) | 3u, 0x10},
    {"clamp of a negative value", 31, 0xFFFFFFFF, 5, 0},
    {"clamp below the bound", 31, 7, 0xFFFFFFFF, 7},
    {"clamp above the bound", 31, 7, 5, 5},
};

TEST(UIXExtension, OperationsByTheirSubOpcodes) {
    UIXExtension uix;
    for (const Row& r : kRows) {
        uint32_t result = 0;
        uix.Execute(UIXExtension::MapCallback(r.sub_opcode), &result, r.a, r.b);
        EXPECT_EQ(result, r.result) << r.name;
    }
}

TEST(UIXExtensionDeathTest, SubOpcodesOutsideTheTableAreImpossible) {
    EXPECT_DEATH(UIXExtension::MapCallback(20), "UNREACHABLE CODE");
    EXPECT_DEATH(UIXExtension::MapCallback(32), "UNREACHABLE CODE");
}

} // namespace
} // namespace kestro::sys::cpu
