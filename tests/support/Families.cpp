/*
 * Records a test failure for an unmatched name, then returns row 0.
 */
#include "support/Families.h"

#include <gtest/gtest.h>

namespace kestro::test {

const Family& UnknownFamily(std::string_view name) {
    ADD_FAILURE() << "no family named " << name;
    return kFamilies[0];
}

} // namespace kestro::test
