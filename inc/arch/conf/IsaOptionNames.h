#ifndef KESTRO_ARCH_CONF_ISAOPTIONNAMES_H
#define KESTRO_ARCH_CONF_ISAOPTIONNAMES_H

#include <cstdint>

namespace kestro::arch::conf {

class IsaOptions;

// The names by which ISA options take values, shared by the command line and the properties.
struct NamedValue {
    const char* text;
    uint32_t value;
};

inline constexpr NamedValue agu_size_names[] = {{"small", 0}, {"medium", 1}, {"large", 2}};
inline constexpr NamedValue dmac_int_config_names[] = {
    {"none", 0},
    {"None", 0},
    {"single_internal", 1},
    {"multiple_internal", 2},
    {"single_external", 3},
    {"multiple_external", 4},
};
inline constexpr NamedValue xy_config_names[] = {{"dccm", 0}, {"dccm_y", 1}, {"dccm_x_y", 2}};
// The multiplier levels that have names; the others are given by number.
inline constexpr NamedValue multiplier_level_names[] = {{"none", 0}, {"w", 1},    {"wlh1", 2}, {"wlh2", 3},
                                                        {"wlh3", 4}, {"wlh4", 5}, {"wlh5", 6}};

// By multiplier level 0 to 9: the groups of `mpy_options` it brings and its latency.
struct MultiplierLevel {
    uint32_t groups;
    uint32_t latency;
};
inline constexpr MultiplierLevel multiplier_levels[10] = {{0x00, 9}, {0x01, 1}, {0x09, 1}, {0x09, 2},
                                                          {0x09, 3}, {0x09, 4}, {0x09, 9}, {0x19, 9},
                                                          {0x39, 9}, {0x79, 9}};

// Adds the groups of a multiplier level to `isa` (a level above 9 brings none); the first level
// added decides the latency.
void AddMultiplierLevel(IsaOptions& isa, uint32_t level);

} // namespace kestro::arch::conf

#endif
