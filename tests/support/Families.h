#ifndef KESTRO_TESTS_SUPPORT_FAMILIES_H
#define KESTRO_TESTS_SUPPORT_FAMILIES_H

#include <cstdint>
#include <string_view>

#include "arch/conf/IsaOptions.h"

namespace kestro::test {

// A core family as the options name it.
struct Family {
    const char* name;
    uint32_t family;
    uint32_t version;
    // The vectors hold handler addresses (read from memory) rather than jumps.
    bool vector_table_of_addresses;
};

// The one family table of the tests; tests pick rows by name, so a row added here never shifts
// what another test builds.
inline constexpr Family kFamilies[] = {
    {"Finch", arch::conf::IsaOptions::kFamilyFinch, 1, false},
    {"Plover", arch::conf::IsaOptions::kFamilyPlover, 1, false},
    {"Wren10", arch::conf::IsaOptions::kFamilyWren, 1, false},
    {"Wren11", arch::conf::IsaOptions::kFamilyWren, 2, true},
    {"Heron10", arch::conf::IsaOptions::kFamilyHeron, 1, true},
};

// Fails the test over a name the table lacks and answers the first row.
const Family& UnknownFamily(std::string_view name);

// The row of `name`; in a constant expression an unknown name does not compile.
constexpr const Family& FamilyNamed(std::string_view name) {
    for (const Family& family : kFamilies) {
        if (name == family.name) {
            return family;
        }
    }
    return UnknownFamily(name);
}

} // namespace kestro::test

#endif
