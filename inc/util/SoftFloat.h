#ifndef KESTRO_UTIL_SOFTFLOAT_H
#define KESTRO_UTIL_SOFTFLOAT_H

#include <cstdint>

// IEEE 754 binary32 and binary64 arithmetic in software, for the floating-point units whose
// results must not depend on the host. Values travel as their bit patterns.
//
// Fixed behaviour: subnormals are computed in full (no flushing of inputs or results), tininess
// is detected after rounding, and underflow is signalled only for a tiny result that is also
// inexact.
//
// NaN rule, the one of x86 SSE so that the host can check these routines bit for bit:
// - an operation with a NaN operand returns its first NaN operand (in argument order) with the
//   quiet bit set; a signalling NaN operand also raises invalid (a fused multiply-add whose
//   product is 0 * inf and whose addend is a quiet NaN raises nothing);
// - an invalid operation without a NaN operand (0 * inf, inf - inf, 0 / 0, inf / inf, the square
//   root of a negative number) returns the default NaN, 0xFFC00000 or 0xFFF8000000000000;
// - conversions between the formats keep sign and the top payload bits and set the quiet bit;
// - a conversion to an integer of a NaN, an infinity or a value out of range raises invalid and
//   returns the smallest signed integer (0x80000000, 0x8000000000000000) or, for unsigned
//   results, all ones.
namespace kestro::softfloat {

enum RoundingMode : uint8_t {
    kRoundNearestEven = 0,
    kRoundTowardZero = 1,
    kRoundDown = 2, // toward -infinity
    kRoundUp = 3,   // toward +infinity
};

// Sticky exception flags, one bit each.
enum Flag : uint8_t {
    kFlagInvalid = 0x01,
    kFlagDivideByZero = 0x02,
    kFlagOverflow = 0x04,
    kFlagUnderflow = 0x08,
    kFlagInexact = 0x10,
};

// The state every operation reads and updates: the rounding mode and the flags raised so far.
struct Status {
    RoundingMode rounding = kRoundNearestEven;
    uint8_t flags = 0;
};

enum class Relation : uint8_t { kLess, kEqual, kGreater, kUnordered };

using Float32 = uint32_t;
using Float64 = uint64_t;

Float32 F32Add(Float32 a, Float32 b, Status& status);
Float32 F32Sub(Float32 a, Float32 b, Status& status);
Float32 F32Mul(Float32 a, Float32 b, Status& status);
Float32 F32Div(Float32 a, Float32 b, Status& status);
Float32 F32Sqrt(Float32 a, Status& status);
// a * b + c with one rounding; `negate_product` computes c - a * b.
Float32 F32MulAdd(Float32 a, Float32 b, Float32 c, bool negate_product, Status& status);
// A quiet comparison raises invalid for a signalling NaN only, a signalling one for any NaN.
Relation F32Compare(Float32 a, Float32 b, bool signalling, Status& status);

Float64 F64Add(Float64 a, Float64 b, Status& status);
Float64 F64Sub(Float64 a, Float64 b, Status& status);
Float64 F64Mul(Float64 a, Float64 b, Status& status);
Float64 F64Div(Float64 a, Float64 b, Status& status);
Float64 F64Sqrt(Float64 a, Status& status);
Float64 F64MulAdd(Float64 a, Float64 b, Float64 c, bool negate_product, Status& status);
Relation F64Compare(Float64 a, Float64 b, bool signalling, Status& status);

Float64 F32ToF64(Float32 a, Status& status);
Float32 F64ToF32(Float64 a, Status& status);

// Conversions to integers round by `rounding` (not the status's mode, so that truncating forms
// need no change of mode) and return the integer's bits.
uint32_t F32ToI32(Float32 a, RoundingMode rounding, Status& status);
uint32_t F32ToU32(Float32 a, RoundingMode rounding, Status& status);
uint64_t F32ToI64(Float32 a, RoundingMode rounding, Status& status);
uint64_t F32ToU64(Float32 a, RoundingMode rounding, Status& status);
uint32_t F64ToI32(Float64 a, RoundingMode rounding, Status& status);
uint32_t F64ToU32(Float64 a, RoundingMode rounding, Status& status);
uint64_t F64ToI64(Float64 a, RoundingMode rounding, Status& status);
uint64_t F64ToU64(Float64 a, RoundingMode rounding, Status& status);

Float32 I32ToF32(int32_t a, Status& status);
Float32 U32ToF32(uint32_t a, Status& status);
Float32 I64ToF32(int64_t a, Status& status);
Float32 U64ToF32(uint64_t a, Status& status);
Float64 I32ToF64(int32_t a, Status& status);
Float64 U32ToF64(uint32_t a, Status& status);
Float64 I64ToF64(int64_t a, Status& status);
Float64 U64ToF64(uint64_t a, Status& status);

bool F32IsNaN(Float32 a);
bool F64IsNaN(Float64 a);

} // namespace kestro::softfloat

#endif
