#ifndef KESTRO_SYS_CPU_EXC_EXCEPTION_H
#define KESTRO_SYS_CPU_EXC_EXCEPTION_H

#include <cstdint>

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu::exc {

// The system's names of exception vectors, causes and parameters; the value of an enumerator
// is its row in the family tables.
enum class ExceptionVectorEnum : uint8_t {
#define KESTRO_EXC_VECTOR(name, finch, plover, wren10, wren11, heron10) name,
#include "sys/cpu/exc/ExceptionVectors.inc"
#undef KESTRO_EXC_VECTOR
};

enum class ExceptionCauseEnum : uint8_t {
#define KESTRO_EXC_CAUSE(name, finch, plover, wren10, wren11, heron10) name,
#include "sys/cpu/exc/ExceptionCauses.inc"
#undef KESTRO_EXC_CAUSE
};

enum class ExceptionParamEnum : uint8_t {
#define KESTRO_EXC_PARAM(name, finch, plover, wren10, wren11, heron10) name,
#include "sys/cpu/exc/ExceptionParams.inc"
#undef KESTRO_EXC_PARAM
};

// Columns of the family tables.
enum ExceptionIsaColumn : uint8_t {
    kColumnFinch = 0,
    kColumnPlover = 1,
    kColumnWren10 = 2,
    kColumnWren11 = 3,
    kColumnHeron10 = 4,
    kColumnCount = 5,
};

// One row of a family table: the enumerator's name and its number in every column.
struct ExceptionTableRow {
    const char* name;
    uint32_t numbers[kColumnCount];
};

// The pending architectural exception of one core, numbered in the core family's column. A
// raiser names the exception by enumerators, e.g.
//   exception->Vector(ExceptionVectorEnum::Trap)->Cause(ExceptionCauseEnum::Trap)
//            ->Param(ExceptionParamEnum::Zero);
// and then sets `efa` and `eret`. All five numbers are 0 when nothing is pending.
class Exception {
public:
    // Chooses the column from the family and version of `options`; a family without a column
    // is fatal.
    explicit Exception(const arch::conf::IsaOptions& options);

    // Builders: each replaces one number with the enumerator's number in this column.
    Exception* Vector(ExceptionVectorEnum vector);
    Exception* Cause(ExceptionCauseEnum cause);
    Exception* Param(ExceptionParamEnum param);
    // A raw parameter (an actionpoint hit mask, a DSP or XY-memory code); only its low byte is kept.
    Exception* ParamValue(uint32_t value);
    Exception* OrParam(ExceptionParamEnum param);
    Exception* OrParamValue(uint32_t value);

    uint32_t GetVectorNumber(ExceptionVectorEnum vector) const;
    uint32_t GetCauseNumber(ExceptionCauseEnum cause) const;
    uint32_t GetParamNumber(ExceptionParamEnum param) const;

    static const char* GetVectorName(ExceptionVectorEnum vector);
    static const char* GetCauseName(ExceptionCauseEnum cause);
    static const char* GetParamName(ExceptionParamEnum param);
    // The name of the first vector row whose number in this column is bits 23..16 of `ecr`;
    // "UNKNOWN" when none is.
    const char* GetVectorNameForEcr(uint32_t ecr) const;

    // vector << 16 | cause << 8 | parameter in this column; the record is not touched.
    uint32_t GetEcrEncoding(ExceptionVectorEnum vector, ExceptionCauseEnum cause,
                            ExceptionParamEnum param) const;

    // True when the pending exception is a bus error reported after the access that caused it
    // (only execution unit 0 has such errors).
    template <int Unit> bool IsImpreciseException() const {
        static_assert(Unit == 0, "only execution unit 0 reports imprecise bus errors");
        return vector_number == GetVectorNumber(ExceptionVectorEnum::MemoryError) &&
               (cause_number == GetCauseNumber(ExceptionCauseEnum::BusErrorFromDataMemory) ||
                cause_number == GetCauseNumber(ExceptionCauseEnum::BusErrorFromInstMemory));
    }

    // Sets the five numbers back to 0 once the exception has been entered or forwarded.
    void Clear();

    uint8_t GetIsaColumn() const { return isa_column_; }

private:
    uint8_t isa_column_;

public:
    // Read, saved, restored and cleared directly by the handlers and the fetch unit.
    uint32_t vector_number = 0;
    uint32_t cause_number = 0;
    uint32_t param_number = 0;
    uint32_t efa = 0;
    uint32_t eret = 0;
};

} // namespace kestro::sys::cpu::exc

#endif
