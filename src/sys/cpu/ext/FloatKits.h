// The two ways the floating-point units compute: the software IEEE layer, whose results do not
// depend on the host, and the host's own unit under <fenv.h>. Both answer with the flags that
// the operation raised, in the layout of the FPU status register.
#ifndef KESTRO_SRC_SYS_CPU_EXT_FLOATKITS_H
#define KESTRO_SRC_SYS_CPU_EXT_FLOATKITS_H

#include <cfenv>
#include <cstdint>

#include "util/SoftFloat.h"

namespace kestro::sys::cpu::fp {

// Status bits of the FPU and vector FPU status registers.
enum StatusBit : uint32_t {
    kInvalid = 0x01,
    kDivideByZero = 0x02,
    kOverflow = 0x04,
    kUnderflow = 0x08,
    kInexact = 0x10,
};
constexpr uint32_t kStatusMask = 0x1F;

enum class Binary : uint8_t { kAdd, kSub, kMul, kDiv };

// Conversion keys, as the FPU's mode operand selects them.
enum ConversionKey : uint32_t {
    kFromUnsigned = 0,
    kToUnsigned = 1,
    kFromSigned = 2,
    kToSigned = 3,
    kToOtherWidth = 4,
    kToUnsignedTruncating = 9,
    kToSignedTruncating = 11,
};

// The rounding field of the FPU control register (bits 8-9) and of the vector control register
// (bits 31-30): 0 toward zero, 1 to nearest even, 2 upward, 3 downward.
constexpr softfloat::RoundingMode kSoftRounding[4] = {
    softfloat::kRoundTowardZero, softfloat::kRoundNearestEven, softfloat::kRoundUp, softfloat::kRoundDown};

class SoftKit {
public:
    explicit SoftKit(uint32_t rounding_field) { SetRounding(rounding_field); }

    void SetRounding(uint32_t field) { status_.rounding = kSoftRounding[field & 3]; }
    // The software layer never reads the host's rounding mode, so `keep_thread_rounding` changes nothing.
    void Begin(bool keep_thread_rounding = false) {
        (void)keep_thread_rounding;
        status_.flags = 0;
    }
    // The flags of the operations since Begin. The layer's flag bits are the status layout.
    uint32_t End() const { return status_.flags & kStatusMask; }

    uint32_t Binary32(Binary op, uint32_t a, uint32_t b);
    uint64_t Binary64(Binary op, uint64_t a, uint64_t b);
    uint32_t Sqrt32(uint32_t a) { return softfloat::F32Sqrt(a, status_); }
    uint64_t Sqrt64(uint64_t a) { return softfloat::F64Sqrt(a, status_); }
    uint32_t MulAdd32(uint32_t a, uint32_t b, uint32_t c, bool negate) {
        return softfloat::F32MulAdd(a, b, c, negate, status_);
    }
    uint64_t MulAdd64(uint64_t a, uint64_t b, uint64_t c, bool negate) {
        return softfloat::F64MulAdd(a, b, c, negate, status_);
    }
    softfloat::Relation Compare32(uint32_t a, uint32_t b, bool signalling) {
        return softfloat::F32Compare(a, b, signalling, status_);
    }
    softfloat::Relation Compare64(uint64_t a, uint64_t b, bool signalling) {
        return softfloat::F64Compare(a, b, signalling, status_);
    }
    // Converts `a` of `from_width` bits by `key` into a value of `to_width` bits.
    uint64_t Convert(uint32_t key, uint64_t a, int from_width, int to_width);

private:
    softfloat::Status status_;
};

// Computes on the host's unit: Begin saves the host environment, sets the rounding field (or
// keeps the thread's mode when asked to) and clears the flags with every trap masked; End reads
// the flags and restores the environment.
class HostKit {
public:
    explicit HostKit(uint32_t rounding_field) : rounding_field_(rounding_field) {}

    void SetRounding(uint32_t field) { rounding_field_ = field & 3; }
    void Begin(bool keep_thread_rounding = false);
    uint32_t End();

    uint32_t Binary32(Binary op, uint32_t a, uint32_t b);
    uint64_t Binary64(Binary op, uint64_t a, uint64_t b);
    uint32_t Sqrt32(uint32_t a);
    uint64_t Sqrt64(uint64_t a);
    uint32_t MulAdd32(uint32_t a, uint32_t b, uint32_t c, bool negate);
    uint64_t MulAdd64(uint64_t a, uint64_t b, uint64_t c, bool negate);
    // Both comparisons are quiet on the host.
    softfloat::Relation Compare32(uint32_t a, uint32_t b, bool signalling);
    softfloat::Relation Compare64(uint64_t a, uint64_t b, bool signalling);
    uint64_t Convert(uint32_t key, uint64_t a, int from_width, int to_width);

private:
    uint32_t rounding_field_;
    fenv_t saved_{};
};

} // namespace kestro::sys::cpu::fp

#endif
