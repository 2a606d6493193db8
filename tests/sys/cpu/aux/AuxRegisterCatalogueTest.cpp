/*
 * Checks the fixed tables behind the auxiliary registers: the catalogue of register descriptions,
 * the per-family lists of register numbers, the build-register ranges and the routing of reads and
 * writes to their owners. The tables are constant and shared by all cores, so no core is built
 * here. Lookup by number ties them together: the lists hold bare numbers, and each must lead to a
 * catalogue row.
 */
#include <gtest/gtest.h>

#include <set>

#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::sys::cpu::aux {
namespace {

// The order is checked pair by pair. Strictly rising numbers also rule out duplicates, so each
// number can lead to just one row.
TEST(AuxRegisterCatalogueTest, RowsAreSortedUniqueInsideTheSpaceAndNeverPresent) {
    EXPECT_EQ(kAuxRegInfoCount, 539u);
    for (size_t i = 0; i < kAuxRegInfoCount; ++i) {
        const AuxRegInfo& row = kAuxRegInfo[i];
        EXPECT_LT(row.number, kAuxRegCount);
        // Whether a register exists depends on the core's configuration, so the shared table must
        // not say so. IDENTITY, for example, has 0x05 here and 0x85 once a core has it.
        EXPECT_EQ(row.attributes & kAuxPresent, 0u) << std::hex << row.number;
        EXPECT_NE(row.attributes, 0u) << std::hex << row.number;
        if (i > 0) {
            EXPECT_LT(kAuxRegInfo[i - 1].number, row.number);
        }
        // Compares addresses, so the lookup must return this very row and not a copy.
        EXPECT_EQ(FindAuxRegInfo(row.number), &row);
    }
    // Two numbers in gaps of the catalogue, then the first number outside the space: each gives
    // null.
    EXPECT_EQ(FindAuxRegInfo(0x008), nullptr);
    EXPECT_EQ(FindAuxRegInfo(0x902), nullptr);
    EXPECT_EQ(FindAuxRegInfo(kAuxRegCount), nullptr);
}

struct CatalogueRow {
    uint32_t number;
    const char* name;
    uint32_t reset;
    uint32_t mask;
    uint32_t attributes;
};

// Rows with a reset value, rows whose number has several descriptions (the last one counts) and
// rows with the odd attribute bits.
TEST(AuxRegisterCatalogueTest, TellingRows) {
    const CatalogueRow rows[] = {
        {0x000, "STATUS", 0, 0xFEFFFFFF, 0x01},
        {0x004, "IDENTITY", 0x31, 0xFFFFFFFF, 0x05},
        {0x005, "DEBUG", 0, 0xF0C00803, 0x31},
        {0x006, "PC", 0, 0xFFFFFFFE, 0x35},
        {0x00A, "STATUS32", 0, 0x3FFF, 0x35},
        {0x010, "IC_IVIC", 0, 0, 0x02},
        {0x012, "MULHI", 0, 0xFF, 0x0F},
        {0x018, "DCCM", 0x80000000, 0xFFFFFFFF, 0x03},
        {0x023, "LIMIT0", 0xFFFFFF, 0xFFFFFFFF, 0x03},
        {0x048, "DC_CTRL", 0xC2, 0x1FD, 0x03},
        {0x05F, "AUX_05F", 0, 0xFF, 0x0F},
        {0x06A, "DATA_UNCACHED", 0xC0000602, 0xFFFFFFFF, 0x01},
        {0x079, "AUX_079", 0, 0xFFFFFFFF, 0x05},
        {0x0C6, "UIX_BUILD", 0x1, 0x7F, 0x05},
        {0x200, "AUX_IRQ_LEVEL", 0xC0000002, 0xFFFFFFF8, 0x03},
        {0x209, "CACHE_LIMIT", 0, 0xFFFFFFFF, 0x03},
        {0x409, "PID", 0, 0xA00000FF, 0x03},
        {0x40C, "AUX_IENABLE", 0xFFFFFFFF, 0xFFFFFFFF, 0x03},
        {0x546, "AUX_546", 0x4100000B, 0xFFFFFFFF, 0x0F},
        {0x682, "AUX_682", 0, 0xFFFF, 0x32},
        {0x935, "AUX_935", 0, 0xFFFFFFFF, 0x03},
    };
    for (const CatalogueRow& expected : rows) {
        const AuxRegInfo* row = FindAuxRegInfo(expected.number);
        // Ends the test on a missing row, since the checks below read through the pointer.
        ASSERT_NE(row, nullptr) << std::hex << expected.number;
        // Compares the characters; a plain equality check would compare the two pointers.
        EXPECT_STREQ(row->name, expected.name);
        EXPECT_EQ(row->reset, expected.reset) << expected.name;
        EXPECT_EQ(row->mask, expected.mask) << expected.name;
        EXPECT_EQ(row->attributes, expected.attributes) << expected.name;
    }
    // The named constants must agree with the numbers in the catalogue.
    EXPECT_EQ(IDENTITY, 0x004u);
    EXPECT_EQ(XFLAGS, 0x44Fu);
}

TEST(AuxRegisterCatalogueTest, RegisterSetsNameOnlyCataloguedRegistersOnce) {
    const uint16_t* lists[] = {baseline_aux_regs_finch,         baseline_aux_regs_plover,
                               baseline_aux_regs_wren10,        baseline_aux_regs_wren11,
                               baseline_aux_regs_heron10,       aux_regs_xy_extension,
                               aux_regs_general_dmac_extension, aux_regs_bitstream};
    // Matched to the lists by position, and the closing zero is not counted. A register added to a
    // list needs its length raised here.
    const size_t lengths[] = {19, 28, 27, 16, 17, 32, 11, 5};
    for (size_t i = 0; i < sizeof(lists) / sizeof(lists[0]); ++i) {
        std::set<uint16_t> seen;
        size_t length = 0;
        // A zero ends each list, so register 0x000, STATUS, can never be named in one.
        for (const uint16_t* n = lists[i]; *n != 0; ++n, ++length) {
            EXPECT_NE(FindAuxRegInfo(*n), nullptr) << "list " << i << " register " << std::hex << *n;
            // insert reports false when the number is already in the set, which reveals a repeat.
            EXPECT_TRUE(seen.insert(*n).second) << "list " << i << " repeats " << std::hex << *n;
        }
        EXPECT_EQ(length, lengths[i]) << "list " << i;
    }
}

// Tests both sides of each edge: the ranges are 0x60 to 0x7F and 0xC0 to 0xFF, ends included.
TEST(AuxRegisterCatalogueTest, BuildConfigurationRanges) {
    const struct {
        uint32_t number;
        bool build;
    } cases[] = {{0x5F, false}, {0x60, true}, {0x7F, true}, {0x80, false},
                 {0xBF, false}, {0xC0, true}, {0xFF, true}, {0x100, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsBuildConfigurationRegister(c.number), c.build) << std::hex << c.number;
    }
}

// The owner column decides where reads and writes go; a unit that only computes a value (build
// registers, ZornLink's read-back word) or only reacts to stores is routed one way.
TEST(AuxRegisterCatalogueTest, OwnersOfReadsAndWrites) {
    // Reads and writes are listed apart because they may differ. Register 0x00E is read from the
    // core but written through the interrupt unit, and 0x200 is the other way round. The last two
    // rows, a number without a description and one outside the space, fall back to the core.
    const struct {
        uint32_t number;
        AuxOwner read;
        AuxOwner write;
    } cases[] = {
        {0x000, AuxOwner::kCore, AuxOwner::kCore},
        {0x00E, AuxOwner::kCore, AuxOwner::kInterrupts},
        {0x080, AuxOwner::kXyMemory, AuxOwner::kXyMemory},
        {0x0CC, AuxOwner::kXyMemory, AuxOwner::kCore},
        {0x0CB, AuxOwner::kBitstream, AuxOwner::kBitstream},
        {0x0D0, AuxOwner::kZornLink, AuxOwner::kCore},
        {0x600, AuxOwner::kZornLink, AuxOwner::kZornLink},
        {0x601, AuxOwner::kZornLink, AuxOwner::kZornLink},
        {0x602, AuxOwner::kZornLink, AuxOwner::kCore},
        {0x0D8, AuxOwner::kNvm, AuxOwner::kNvm},
        {0x351, AuxOwner::kNvm, AuxOwner::kNvm},
        {0x352, AuxOwner::kNvm, AuxOwner::kNvm},
        {0x0FF, AuxOwner::kJotter, AuxOwner::kCore},
        {0x700, AuxOwner::kJotter, AuxOwner::kJotter},
        {0x103, AuxOwner::kRealTimeCounter, AuxOwner::kRealTimeCounter},
        {0x104, AuxOwner::kRealTimeCounter, AuxOwner::kCore},
        {0x200, AuxOwner::kInterrupts, AuxOwner::kCore},
        {0x206, AuxOwner::kInterrupts, AuxOwner::kInterrupts},
        {0x220, AuxOwner::kActionpoints, AuxOwner::kActionpoints},
        {0x250, AuxOwner::kHwCounters, AuxOwner::kHwCounters},
        {0x300, AuxOwner::kCore, AuxOwner::kFpu},
        {0x405, AuxOwner::kCore, AuxOwner::kMemoryUnit},
        {0x540, AuxOwner::kVectorFile, AuxOwner::kCore},
        {0x54A, AuxOwner::kVectorFile, AuxOwner::kVectorFile},
        {0x546, AuxOwner::kVecCtrl, AuxOwner::kVecCtrl},
        {0x682, AuxOwner::kDma, AuxOwner::kDma},
        {0x686, AuxOwner::kDma, AuxOwner::kDma},
        {0x008, AuxOwner::kCore, AuxOwner::kCore},
        {kAuxRegCount, AuxOwner::kCore, AuxOwner::kCore},
    };
    for (const auto& c : cases) {
        // The second argument chooses the direction: false for a read, true for a write.
        EXPECT_EQ(AuxOwnerOf(c.number, false), c.read) << std::hex << c.number;
        EXPECT_EQ(AuxOwnerOf(c.number, true), c.write) << std::hex << c.number;
    }
}

} // namespace
} // namespace kestro::sys::cpu::aux
