/*
 * Answers which features and timer levels a core of a given family and version has. A lookup first
 * picks one column, the last one whose family matches and whose first version is not above the
 * version asked for. It then copies that column of each row into the result through member
 * pointers. Columns and row values are tied together by position alone, so they must be changed
 * together. The tables are constant and no state is kept between calls.
 */
#include "arch/conf/CoreTraits.h"

#include <cstddef>

#include "arch/conf/IsaOptions.h"

namespace kestro::arch::conf {

namespace {

using IO = IsaOptions;

// The table's columns: a family from its first version on (versions are 1 << isa_core). A
// family's first column starts at 0, so every version of a known family has one.
struct Column {
    uint32_t family;
    uint32_t from_version;
};
// The order counts twice: position i here is position i in each row's values, and the columns of
// one family must rise in from_version, because the lookup keeps the last match.
constexpr Column kColumns[] = {
    {IO::kFamilyFinch, 0}, {IO::kFamilyPlover, 0}, {IO::kFamilyWren, 0},  {IO::kFamilyWren, 2},
    {IO::kFamilyWren, 4},  {IO::kFamilyHeron, 0},  {IO::kFamilyHeron, 2},
};
constexpr size_t kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

template <typename T> struct TraitRow {
    T CoreTraits::*field;
    // A row with too few values still compiles and gets 0 for the rest, so a new column needs a
    // value added in every row.
    T values[kColumnCount];
};

// clang-format off
constexpr TraitRow<bool> kFlags[] = {
    // trait                                    Finch Plover Wren1 Wren2 Wren4 Heron1 Heron2
    {&CoreTraits::second_generation,           {0,    0,     1,    1,    1,    1,     1}},
    {&CoreTraits::single_interrupt_link,       {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::region_memory_map,           {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::vector_table_of_addresses,   {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::agu_xy_memory,               {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::sleep_mode_bits,             {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::efa_on_watchpoint,           {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::kernel_user_stack_limits,    {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::bank_state_register,         {0,    0,     0,    1,    1,    1,     1}},
    {&CoreTraits::status32_us_bit,             {0,    0,     0,    0,    1,    0,     1}},
    {&CoreTraits::wait_for_event,              {0,    0,     0,    0,    1,    0,     1}},
    {&CoreTraits::swi_s_operand,               {0,    0,     0,    0,    1,    0,     1}},
    {&CoreTraits::wren_fpu_encodings,          {0,    0,     0,    1,    1,    0,     0}},
    {&CoreTraits::heron_synchronisation,       {0,    0,     0,    0,    0,    0,     1}},
    {&CoreTraits::clri_needs_register,         {0,    0,     0,    1,    1,    0,     0}},
    {&CoreTraits::stack_checking_option,       {0,    1,     0,    1,    1,    1,     1}},
    {&CoreTraits::interrupt_unit_option,       {0,    0,     0,    1,    0,    1,     1}},
    {&CoreTraits::dsp_unit,                    {0,    0,     0,    1,    0,    0,     0}},
    {&CoreTraits::fpu_shares_fpx_encodings,    {0,    0,     0,    1,    0,    0,     0}},
    {&CoreTraits::second_generation_xy_layout, {0,    0,     0,    1,    0,    1,     1}},
};

// The element type is signed because the Wren4 column holds -1 for both timers.
constexpr TraitRow<int8_t> kLevels[] = {
    // trait                                    Finch Plover Wren1 Wren2 Wren4 Heron1 Heron2
    {&CoreTraits::timer_0_level,               {1,    1,     1,    1,    -1,   1,     1}},
    {&CoreTraits::timer_1_level,               {2,    1,     2,    0,    -1,   0,     0}},
};
// clang-format on

} // namespace

// Wren version 8 matches the columns from 0, 2 and 4 and takes the last; Heron version 1 matches
// only the first Heron column.
CoreTraits CoreTraitsOf(uint32_t family, uint32_t version) {
    CoreTraits traits;
    size_t column = kColumnCount;
    for (size_t i = 0; i < kColumnCount; ++i) {
        if (kColumns[i].family == family && version >= kColumns[i].from_version) {
            column = i;
        }
    }
    // kColumnCount is one past the last index and marks "no match". Returning the default traits
    // here keeps an unknown family from reading beyond values.
    if (column == kColumnCount) {
        return traits;
    }
    for (const TraitRow<bool>& row : kFlags) {
        // The dot binds tighter than .*, so this means traits.*(row.field).
        traits.*row.field = row.values[column];
    }
    for (const TraitRow<int8_t>& row : kLevels) {
        traits.*row.field = row.values[column];
    }
    return traits;
}

} // namespace kestro::arch::conf
