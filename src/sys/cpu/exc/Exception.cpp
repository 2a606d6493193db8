/*
 * Turns symbolic exception vectors, causes and parameters into the numbers one core family uses,
 * and holds those of the exception being raised. The constructor picks a table column from the ISA
 * options, and number look-ups then read that column in the row of the enumerator. The setters
 * store their result and return the object, so a raiser can chain them. EnterException in the
 * basic handler later packs the stored numbers into the cause register and copies efa and eret
 * beside them.
 */
#include "sys/cpu/exc/Exception.h"

#include "arch/conf/IsaOptions.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::exc {

namespace {

using kestro::arch::conf::IsaOptions;

// Row n of each table is the enumerator of value n; raisers sit on hot paths, so every look-up
// is one load indexed by row and column.
constexpr ExceptionTableRow kVectorTable[] = {
#define KESTRO_EXC_VECTOR(name, finch, plover, wren10, wren11, heron10)                                      \
    {#name, {finch, plover, wren10, wren11, heron10}},
#include "sys/cpu/exc/ExceptionVectors.inc"
#undef KESTRO_EXC_VECTOR
};

constexpr ExceptionTableRow kCauseTable[] = {
#define KESTRO_EXC_CAUSE(name, finch, plover, wren10, wren11, heron10)                                       \
    {#name, {finch, plover, wren10, wren11, heron10}},
#include "sys/cpu/exc/ExceptionCauses.inc"
#undef KESTRO_EXC_CAUSE
};

constexpr ExceptionTableRow kParamTable[] = {
#define KESTRO_EXC_PARAM(name, finch, plover, wren10, wren11, heron10)                                       \
    {#name, {finch, plover, wren10, wren11, heron10}},
#include "sys/cpu/exc/ExceptionParams.inc"
#undef KESTRO_EXC_PARAM
};

// The row counts catch an added or dropped entry but not a changed order, so keep the .inc rows
// and the enumerators in step.
static_assert(sizeof(kVectorTable) / sizeof(kVectorTable[0]) == 16);
static_assert(sizeof(kCauseTable) / sizeof(kCauseTable[0]) == 30);
static_assert(sizeof(kParamTable) / sizeof(kParamTable[0]) == 6);
// Values other subsystems rely on.
static_assert(static_cast<int>(ExceptionVectorEnum::MemoryError) == 1);
static_assert(static_cast<int>(ExceptionVectorEnum::InstructionError) == 2);
static_assert(static_cast<int>(ExceptionVectorEnum::PrivilegeViolation) == 7);
static_assert(static_cast<int>(ExceptionVectorEnum::Trap) == 9);
static_assert(static_cast<int>(ExceptionCauseEnum::IllegalInstruction) == 10);
static_assert(static_cast<int>(ExceptionCauseEnum::PrivilegeViolation) == 12);
static_assert(static_cast<int>(ExceptionCauseEnum::ActionPointHit) == 22);
static_assert(static_cast<int>(ExceptionCauseEnum::BusErrorFromInstMemory) == 23);
static_assert(static_cast<int>(ExceptionCauseEnum::BusErrorFromDataMemory) == 24);

uint8_t ColumnFor(const IsaOptions& options) {
    switch (options.family) {
    case IsaOptions::kFamilyFinch:
        return kColumnFinch;
    case IsaOptions::kFamilyPlover:
        return kColumnPlover;
    case IsaOptions::kFamilyWren:
        // Wren is the one family split by version: 1 or lower reads the wren10 column, 2 and up
        // wren11.
        return options.version <= 1 ? kColumnWren10 : kColumnWren11;
    case IsaOptions::kFamilyHeron:
        return kColumnHeron10;
    default:
        // A new family needs its own case here and a column in all three tables.
        KESTRO_UNREACHABLE_MSG("Missing EXC Cause, Vector, Param values for ISA.");
    }
}

} // namespace

Exception::Exception(const IsaOptions& options) : isa_column_(ColumnFor(options)) {}

Exception* Exception::Vector(ExceptionVectorEnum vector) {
    vector_number = GetVectorNumber(vector);
    return this;
}

Exception* Exception::Cause(ExceptionCauseEnum cause) {
    cause_number = GetCauseNumber(cause);
    return this;
}

Exception* Exception::Param(ExceptionParamEnum param) {
    param_number = GetParamNumber(param);
    return this;
}

Exception* Exception::ParamValue(uint32_t value) {
    // The parameter has the low eight bits of the ECR; without the mask, 0x1FF would spill into
    // the cause field at bit 8. Here it becomes 0xFF.
    param_number = value & 0xFF;
    return this;
}

Exception* Exception::OrParam(ExceptionParamEnum param) {
    // Bits are only added: 0x02 followed by 0x05 gives 0x07. Start from Param, ParamValue or
    // Clear, or bits of an earlier exception stay in.
    param_number |= GetParamNumber(param);
    return this;
}

Exception* Exception::OrParamValue(uint32_t value) {
    param_number |= value & 0xFF;
    return this;
}

uint32_t Exception::GetVectorNumber(ExceptionVectorEnum vector) const {
    return kVectorTable[static_cast<uint8_t>(vector)].numbers[isa_column_];
}

uint32_t Exception::GetCauseNumber(ExceptionCauseEnum cause) const {
    return kCauseTable[static_cast<uint8_t>(cause)].numbers[isa_column_];
}

uint32_t Exception::GetParamNumber(ExceptionParamEnum param) const {
    return kParamTable[static_cast<uint8_t>(param)].numbers[isa_column_];
}

const char* Exception::GetVectorName(ExceptionVectorEnum vector) {
    return kVectorTable[static_cast<uint8_t>(vector)].name;
}

const char* Exception::GetCauseName(ExceptionCauseEnum cause) {
    return kCauseTable[static_cast<uint8_t>(cause)].name;
}

const char* Exception::GetParamName(ExceptionParamEnum param) {
    return kParamTable[static_cast<uint8_t>(param)].name;
}

// Reads the vector from bits 16 to 23, so 0x00210500 looks for 0x21, and only in this core's
// column.
const char* Exception::GetVectorNameForEcr(uint32_t ecr) const {
    const uint32_t number = (ecr >> 16) & 0xFF;
    // Numbers repeat within a column (0 stands for "none of its own"), so the first row wins.
    for (const ExceptionTableRow& row : kVectorTable) {
        if (row.numbers[isa_column_] == number) {
            return row.name;
        }
    }
    return "UNKNOWN";
}

// Packs without touching the stored fields: vector 0x07, cause 0x02 and parameter 0x10 give
// 0x00070210.
uint32_t Exception::GetEcrEncoding(ExceptionVectorEnum vector, ExceptionCauseEnum cause,
                                   ExceptionParamEnum param) const {
    return GetVectorNumber(vector) << 16 | GetCauseNumber(cause) << 8 | GetParamNumber(param);
}

// Keeps the ISA column, so the object can be used for the next exception at once.
void Exception::Clear() {
    vector_number = 0;
    cause_number = 0;
    param_number = 0;
    efa = 0;
    eret = 0;
}

} // namespace kestro::sys::cpu::exc
