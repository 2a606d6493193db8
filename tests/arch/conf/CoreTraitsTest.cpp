/*
 * Pins the table of core traits that is looked up by family and version. One test compares whole
 * rows around the versions where a trait changes; the other checks that an options record looks up
 * its row with its current fields.
 */
#include <gtest/gtest.h>

#include "arch/conf/CoreTraits.h"
#include "arch/conf/IsaOptions.h"

namespace kestro::arch::conf {
namespace {

// A row per family and version on either side of a threshold; versions are 1 << isa_core.
TEST(CoreTraitsTest, FamilyAndVersionRows) {
    using IO = IsaOptions;
    // Columns follow the order of the fields. The version where a trait starts depends on the
    // family: status32_us_bit is off for Wren 2 and on for Wren 4, but already on for Heron 2. The
    // last row uses a family of 0, which gets no traits and a timer level of -1.
    const struct {
        uint32_t family;
        uint32_t version;
        bool second_generation;
        bool region_memory_map;
        bool status32_us_bit;
        bool wren_fpu_encodings;
        bool heron_synchronisation;
        bool clri_needs_register;
        bool interrupt_unit_option;
        int timer_1_level;
    } cases[] = {
        {IO::kFamilyFinch, 8, false, false, false, false, false, false, false, 2},
        {IO::kFamilyPlover, 1, false, false, false, false, false, false, false, 1},
        {IO::kFamilyWren, 1, true, false, false, false, false, false, false, 2},
        {IO::kFamilyWren, 2, true, true, false, true, false, true, true, 0},
        {IO::kFamilyWren, 4, true, true, true, true, false, true, false, -1},
        {IO::kFamilyWren, 16, true, true, true, true, false, true, false, -1},
        {IO::kFamilyHeron, 1, true, true, false, false, false, false, true, 0},
        {IO::kFamilyHeron, 2, true, true, true, false, true, false, true, 0},
        {IO::kFamilyHeron, 8, true, true, true, false, true, false, true, 0},
        {0, 4, false, false, false, false, false, false, false, -1},
    };
    for (const auto& c : cases) {
        // The family and version are streamed into each message because the rows have no label.
        const CoreTraits t = CoreTraitsOf(c.family, c.version);
        EXPECT_EQ(t.second_generation, c.second_generation) << c.family << " v" << c.version;
        EXPECT_EQ(t.region_memory_map, c.region_memory_map) << c.family << " v" << c.version;
        EXPECT_EQ(t.status32_us_bit, c.status32_us_bit) << c.family << " v" << c.version;
        EXPECT_EQ(t.wren_fpu_encodings, c.wren_fpu_encodings) << c.family << " v" << c.version;
        EXPECT_EQ(t.heron_synchronisation, c.heron_synchronisation) << c.family << " v" << c.version;
        EXPECT_EQ(t.clri_needs_register, c.clri_needs_register) << c.family << " v" << c.version;
        EXPECT_EQ(t.interrupt_unit_option, c.interrupt_unit_option) << c.family << " v" << c.version;
        EXPECT_EQ(t.timer_1_level, c.timer_1_level) << c.family << " v" << c.version;
    }
}

// The record reads the table with its own family and version, sanitized or not.
TEST(CoreTraitsTest, OptionsReadTheirRow) {
    // The same record is asked again after its version changes from 2 to 1, so a result kept from
    // the first call would fail here.
    IsaOptions options;
    options.family = IsaOptions::kFamilyHeron;
    options.version = 2;
    EXPECT_TRUE(options.traits().wait_for_event);
    options.version = 1;
    EXPECT_FALSE(options.traits().wait_for_event);
    EXPECT_TRUE(options.traits().single_interrupt_link);
}

} // namespace
} // namespace kestro::arch::conf
