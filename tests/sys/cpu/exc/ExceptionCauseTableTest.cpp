/*
 * Checks that an exception record turns a vector, cause and parameter into the right ECR word for
 * each of five processor families. One table holds the expected words. Every row runs against an
 * Exception built for each family, first through GetEcrEncoding and then through the chained
 * setters, whose three stored numbers are packed by hand, so both routes are held to the same
 * expected value.
 */
#include <gtest/gtest.h>

#include "arch/conf/IsaOptions.h"
#include "support/Families.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::sys::cpu::exc {
namespace {

using V = ExceptionVectorEnum;
using C = ExceptionCauseEnum;
using P = ExceptionParamEnum;

// The ECR words of the memory faults the memory units and maps raise, per family: Finch,
// Plover, Wren10, Wren11, Heron10.
struct Row {
    V vector;
    C cause;
    P param;
    // Indexed by the same column number as kColumns in the test, so the two lists must keep one
    // order.
    uint32_t ecr[5];
};

// A word is vector << 16 | cause << 8 | param: Wren11's 0x060201 for StoreTLBfault with
// CodeProtect is vector 0x06, cause 0x02, param 0x01. Where a family has no separate number for a
// cause or parameter the byte is 0, as in Finch's 0x010000 for AddressOutOfRange.
constexpr Row kRows[] = {
    {V::ProtectionViolation,
     C::LoadTLBfault,
     P::StackCheck,
     {0x230200, 0x230100, 0x230100, 0x060102, 0x060102}},
    {V::ProtectionViolation,
     C::StoreTLBfault,
     P::CodeProtect,
     {0x230100, 0x230200, 0x230200, 0x060201, 0x060201}},
    {V::ProtectionViolation,
     C::ExTLBfault,
     P::NonVolatileMemory,
     {0x230300, 0x230300, 0x230300, 0x060310, 0x060310}},
    {V::MemoryError, C::BusErrorFromDataMemory, P::Zero, {0x010000, 0x010000, 0x010000, 0x011000, 0x011000}},
    {V::MemoryError,
     C::FetchFromUnpopulatedRegion,
     P::Zero,
     {0x010000, 0x010000, 0x010000, 0x010000, 0x010100}},
    {V::MemoryError,
     C::FetchSpanMultipleTargets,
     P::Zero,
     {0x010000, 0x010000, 0x010000, 0x010000, 0x010200}},
    {V::MemoryError,
     C::DataFromUnpopulatedRegion,
     P::Zero,
     {0x010000, 0x010000, 0x010000, 0x011100, 0x011100}},
    {V::MemoryError, C::DataSpanMultipleTargets, P::Zero, {0x010000, 0x010000, 0x010000, 0x011200, 0x011200}},
    {V::MemoryError, C::AddressOutOfRange, P::Zero, {0x010000, 0x010000, 0x010000, 0x012100, 0x010000}},
    {V::MemoryError, C::FetchMemoryError, P::Zero, {0x010600, 0x010600, 0x010600, 0x010600, 0x010600}},
    {V::MachineCheck,
     C::OverlappingTlbEntries,
     P::MemoryManagementUnit,
     {0x200100, 0x200100, 0x200100, 0x030108, 0x030108}},
    {V::ProtectionViolation,
     C::MisalignedAccess,
     P::MemoryProtectionUnit,
     {0x230400, 0x230400, 0x230400, 0x060404, 0x060404}},
    {V::MisalignedAccess,
     C::MisalignedVectorAccess,
     P::Zero,
     {0x000000, 0x000000, 0x2A0000, 0x0D0000, 0x0D0200}},
    {V::MemoryProtectionViolation, C::Zero, P::Zero, {0x270000, 0x000000, 0x000000, 0x000000, 0x000000}},
};

TEST(ExceptionCauseTableTest, MemoryFaultEcrPerFamily) {
    const char* const kColumns[] = {"Finch", "Plover", "Wren10", "Wren11", "Heron10"};
    for (int column = 0; column < 5; ++column) {
        const test::Family& family = test::FamilyNamed(kColumns[column]);
        arch::conf::IsaOptions options;
        options.family = family.family;
        options.version = family.version;
        // One record serves all rows of a column. Each row sets all three fields, so nothing
        // carries over from the row before.
        Exception e(options);
        for (const Row& row : kRows) {
            const uint32_t ecr = row.ecr[column];
            EXPECT_EQ(e.GetEcrEncoding(row.vector, row.cause, row.param), ecr)
                << "column " << column << " " << Exception::GetCauseName(row.cause);
            // The builder chain records the same numbers the encoding names.
            e.Vector(row.vector)->Cause(row.cause)->Param(row.param);
            EXPECT_EQ(e.vector_number << 16 | e.cause_number << 8 | e.param_number, ecr);
        }
    }
}

} // namespace
} // namespace kestro::sys::cpu::exc
