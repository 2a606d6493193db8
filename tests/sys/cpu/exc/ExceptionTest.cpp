/*
 * Tests the exception record on its own, without a core: how family and version select a table
 * column, how symbolic vectors, causes and parameters become ECR numbers, and how the chained
 * setters change the stored fields. Most tests loop over kFamilies, build a record with Make and
 * use the family's column to pick the expected value from a local table. The rest cover looking up
 * a vector name from an ECR, classifying imprecise bus errors and the fatal exit for an unknown
 * family.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "arch/conf/IsaOptions.h"
#include "support/Families.h"
#include "sys/cpu/exc/Exception.h"

namespace exception_test {
namespace {

using kestro::arch::conf::IsaOptions;
using kestro::test::FamilyNamed;
using namespace kestro::sys::cpu::exc;
using V = ExceptionVectorEnum;
using C = ExceptionCauseEnum;
using P = ExceptionParamEnum;

// Each family with the column of the exception tables it reads; a later Wren version reads
// Wren11's.
struct Family {
    kestro::test::Family core;
    // Index into the expected arrays. The position in kFamilies cannot serve for this, because two
    // entries share Wren11's column and shift Heron10 by one.
    uint8_t column;
};

// Being constexpr, the array needs FamilyNamed to work at compile time. The entry written out by
// hand has a version with no named family, and checks that it falls back on the Wren11 numbers.
constexpr Family kFamilies[] = {
    {FamilyNamed("Finch"), kColumnFinch},
    {FamilyNamed("Plover"), kColumnPlover},
    {FamilyNamed("Wren10"), kColumnWren10},
    {FamilyNamed("Wren11"), kColumnWren11},
    {{"Wren11 later version", IsaOptions::kFamilyWren, 8, true}, kColumnWren11},
    {FamilyNamed("Heron10"), kColumnHeron10},
};

Exception Make(const kestro::test::Family& family) {
    IsaOptions options;
    options.family = family.family;
    options.version = family.version;
    return Exception(options);
}

TEST(ExceptionTest, FamilyAndVersionChooseTheColumn) {
    for (const Family& family : kFamilies) {
        const Exception exception = Make(family.core);
        EXPECT_EQ(exception.GetIsaColumn(), family.column) << family.core.name;
        // OR-ing the fields gives 0 only if every one of them is 0, so a single check covers the
        // whole fresh record.
        EXPECT_EQ(exception.vector_number | exception.cause_number | exception.param_number, 0u);
        EXPECT_EQ(exception.efa | exception.eret, 0u);
    }
}

// The ECRs that decoding stores in exception records, per column Finch, Plover, Wren10,
// Wren11, Heron10.
TEST(ExceptionTest, EcrEncodingsOfDecodeExceptionsPerFamily) {
    struct Row {
        const char* name;
        V vector;
        C cause;
        P param;
        uint32_t ecr[kColumnCount];
    };
    // The last row fills all three bytes: on Wren11 0x050208 is vector 0x05, cause 0x02, param
    // 0x08. Finch numbers the same store fault as cause 1 and has no parameter bit for it, hence
    // 0x220100. SoftwareInterrupt has no vector of its own on Finch and Plover and encodes as 0.
    const Row rows[] = {
        {"illegal instruction",
         V::InstructionError,
         C::IllegalInstruction,
         P::Zero,
         {0x20000, 0x20000, 0x20000, 0x20000, 0x20000}},
        {"privilege violation",
         V::PrivilegeViolation,
         C::PrivilegeViolation,
         P::Zero,
         {0x240000, 0x240000, 0x240000, 0x70000, 0x70000}},
        {"trap", V::Trap, C::Trap, P::Zero, {0x250000, 0x250000, 0x260000, 0x90000, 0x90000}},
        {"software interrupt",
         V::SoftwareInterrupt,
         C::SoftwareInterrupt,
         P::Zero,
         {0x000000, 0x000000, 0x250000, 0x80000, 0x80000}},
        {"machine check",
         V::MachineCheck,
         C::Zero,
         P::Zero,
         {0x200000, 0x200000, 0x200000, 0x30000, 0x30000}},
        {"all three fields",
         V::DataTlbMiss,
         C::StoreTLBfault,
         P::MemoryManagementUnit,
         {0x220100, 0x220200, 0x220200, 0x050208, 0x050208}},
    };
    for (const Family& family : kFamilies) {
        const Exception exception = Make(family.core);
        for (const Row& row : rows) {
            EXPECT_EQ(exception.GetEcrEncoding(row.vector, row.cause, row.param), row.ecr[family.column])
                << family.core.name << ": " << row.name;
        }
        EXPECT_EQ(exception.vector_number | exception.cause_number | exception.param_number, 0u)
            << "GetEcrEncoding must not touch the record";
    }
}

TEST(ExceptionTest, BuildersChainAndSetOneFieldEach) {
    IsaOptions options;
    options.family = IsaOptions::kFamilyHeron;
    Exception exception(options);

    // Each setter returns the record itself, which is what makes the chain work; the pointer
    // comparison makes sure that no copy is handed back.
    Exception* self = exception.Vector(V::ProtectionViolation)->Cause(C::LoadTLBfault)->Param(P::StackCheck);
    EXPECT_EQ(self, &exception);
    EXPECT_EQ(exception.vector_number, 0x06u);
    EXPECT_EQ(exception.cause_number, 0x01u);
    EXPECT_EQ(exception.param_number, 0x02u);

    // OrParam adds bits to the stored ones, 0x02 | 0x01 = 0x03, whereas Param and ParamValue
    // replace them.
    exception.OrParam(P::CodeProtect);
    EXPECT_EQ(exception.param_number, 0x03u);
    // The parameter is one byte of the ECR, so only the low 8 bits count: 0x100 adds nothing, and
    // 0x1FF below is stored as 0xFF.
    exception.OrParamValue(0x100);
    EXPECT_EQ(exception.param_number, 0x03u);
    exception.ParamValue(0x1FF);
    EXPECT_EQ(exception.param_number, 0xFFu);

    // A builder left out keeps what the field held.
    exception.Vector(V::Trap);
    EXPECT_EQ(exception.vector_number, 0x09u);
    EXPECT_EQ(exception.cause_number, 0x01u);

    // Both addresses are made nonzero first, so the check after Clear proves that they are reset
    // along with the three numbers.
    exception.efa = 4;
    exception.eret = 8;
    exception.Clear();
    EXPECT_EQ(exception.vector_number | exception.cause_number | exception.param_number | exception.efa |
                  exception.eret,
              0u);
}

TEST(ExceptionTest, ParamBitsCombineOnlyWhereTheFamilyHasThem) {
    for (const Family& family : kFamilies) {
        Exception exception = Make(family.core);
        // On the columns without parameter bits both names translate to 0, so the OR leaves 0
        // instead of 0x02 | 0x01.
        exception.Param(P::StackCheck)->OrParam(P::CodeProtect);
        const bool has_bits = family.column == kColumnWren11 || family.column == kColumnHeron10;
        EXPECT_EQ(exception.param_number, has_bits ? 0x03u : 0x00u) << family.core.name;
    }
}

TEST(ExceptionTest, VectorNameForEcrTakesTheFirstMatchingRow) {
    struct Row {
        const char* family;
        uint32_t ecr;
        const char* name;
    };
    // Only bits 16 to 23 select the name: 0xFF090000 gives vector 0x09 and 0x0002FFFF gives 0x02.
    // Several Finch vectors encode as 0, SoftwareInterrupt among them, and Reset wins because it
    // comes first. 0x27 exists on Finch but not on Plover, where the lookup yields UNKNOWN.
    const Row rows[] = {
        {"Finch", 0x00000000, "Reset"},
        {"Wren10", 0x002A0000, "MisalignedAccess"},
        {"Wren11", 0x000D0000, "MisalignedAccess"},
        {"Heron10", 0x000E0000, "VectorUnit"},
        {"Finch", 0x00250000, "Trap"},
        {"Finch", 0x00270000, "MemoryProtectionViolation"},
        {"Plover", 0x00270000, "UNKNOWN"},
        {"Wren11", 0x00300000, "UNKNOWN"},
        {"Wren11", 0xFF090000, "Trap"},
        {"Heron10", 0x0002FFFF, "InstructionError"},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(Make(FamilyNamed(row.family)).GetVectorNameForEcr(row.ecr), row.name)
            << row.family << " ecr 0x" << std::hex << row.ecr;
    }
    EXPECT_STREQ(Exception::GetCauseName(C::AddressOutOfRange), "AddressOutOfRange");
    EXPECT_STREQ(Exception::GetParamName(P::NonVolatileMemory), "NonVolatileMemory");
}

TEST(ExceptionTest, ImpreciseBusErrorsPerFamily) {
    struct Row {
        C cause;
        bool imprecise[kColumnCount];
    };
    // AddressOutOfRange follows its encoding: it counts as imprecise on the columns where its
    // cause number is 0, and not on Wren11, where it has a number of its own.
    const Row rows[] = {
        {C::BusErrorFromDataMemory, {true, true, true, true, true}},
        {C::BusErrorFromInstMemory, {true, true, true, true, true}},
        {C::FetchMemoryError, {false, false, false, false, false}},
        {C::AddressOutOfRange, {true, true, true, false, true}},
    };
    for (const Family& family : kFamilies) {
        Exception exception = Make(family.core);
        for (const Row& row : rows) {
            // The record is reused across rows, so both fields are set each time; the parameter
            // stays 0 from construction.
            exception.Vector(V::MemoryError)->Cause(row.cause);
            EXPECT_EQ(exception.IsImpreciseException<0>(), row.imprecise[family.column]) << family.core.name;
        }
        // The cause alone is not enough: the same bus error cause under another vector must not
        // count as imprecise.
        exception.Vector(V::InstructionError)->Cause(C::BusErrorFromDataMemory);
        EXPECT_FALSE(exception.IsImpreciseException<0>()) << family.core.name;
    }
}

TEST(ExceptionDeathTest, FamilyWithoutColumnIsFatal) {
    IsaOptions options;
    options.family = 16;
    // Constructing the record is enough to abort, since that is where the column is chosen. The
    // statement runs in a child process and its error output is matched against the pattern, which
    // accepts any source line number but fixes the rest of the message.
    EXPECT_DEATH(Exception{options},
                 "^src/sys/cpu/exc/Exception.cpp:[0-9]+: error: UNREACHABLE CODE: Missing EXC "
                 "Cause, Vector, Param values for ISA.\n$");
}

} // namespace

} // namespace exception_test
