#ifndef KESTRO_SYS_CPU_EXT_MPYOPTIONEXTENSION_H
#define KESTRO_SYS_CPU_EXT_MPYOPTIONEXTENSION_H

#include <cstdint>

#include "sys/cpu/State.h"
#include "sys/cpu/ext/DspDispatcheable.h"

namespace kestro::sys::cpu {

// The second-generation multiply option without a DSP option: 16- and 32-bit multiplies,
// integer divide and remainder, the multiply-accumulates on the 64-bit accumulator r58/r59 (no
// guard bits), the dual and quad 16-bit multiplies and the lane adds and subtracts.
class MpyOptionExtension final : public DspProvider<MpyOptionExtension> {
public:
    void Init(Processor* core, State* state) override;
    const char* Id() const override { return "MpyOptionExtension"; }
    bool IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const override;

    // mpy (signed) and mpyu on plain values, for a caller that holds the operands and would
    // otherwise build a DspContext for them: the routines of the unit are these.
    static void Multiply(State& state, bool is_signed, uint32_t b, uint32_t c, uint32_t* dst,
                         bool set_flags) {
        const uint64_t p =
            is_signed
                ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(b)} * int64_t{static_cast<int32_t>(c)})
                : uint64_t{b} * c;
        const auto d = static_cast<uint32_t>(p);
        *dst = d;
        if (set_flags) {
            state.Z = d == 0;
            state.N = is_signed && static_cast<int64_t>(p) < 0;
            state.V =
                is_signed ? static_cast<int64_t>(p) != int64_t{static_cast<int32_t>(d)} : (p >> 32) != 0;
        }
    }
    // div, divu, rem and remu (by `op`) whenever the quotient is defined; false, with nothing
    // changed, for a zero divisor or the overflowing signed pair, which Divide takes.
    static bool DivideDefined(State& state, ExtDspOp op, uint32_t b, uint32_t c, uint32_t* dst, bool write,
                              bool set_flags) {
        const bool is_signed = op == ExtDspOp::div || op == ExtDspOp::rem;
        const bool remainder = op == ExtDspOp::rem || op == ExtDspOp::remu;
        if (c == 0 || (is_signed && b == 0x80000000u && c == 0xFFFFFFFFu)) {
            return false;
        }
        uint32_t result;
        if (is_signed) {
            // In 64 bits the quotient of every remaining signed pair is representable.
            const int64_t x = static_cast<int32_t>(b);
            const int64_t y = static_cast<int32_t>(c);
            result = static_cast<uint32_t>(remainder ? x % y : x / y);
        } else {
            result = remainder ? b % c : b / c;
        }
        if (write) {
            *dst = result;
        }
        if (set_flags) {
            state.Z = result == 0;
            state.N = is_signed && (result >> 31) != 0;
            state.V = 0;
        }
        return true;
    }

private:
    void MPYW(const DspContext& c);
    void MPYUW(const DspContext& c);
    void MPY(const DspContext& c);
    void MPYU(const DspContext& c);
    void MPYH(const DspContext& c);
    void MPYHU(const DspContext& c);
    // div, divu, rem and remu, by the context's op.
    void Divide(const DspContext& c);
    // The accumulating forms, by the context's op: mac to dmachu, macd to mpydu, qmpyh to
    // dmacwhu.
    void Accumulate(const DspContext& c);
    // vmpy2h to vmac2hu.
    void DualMultiply(const DspContext& c);
    // vadd2h to vsubadd2h on 32 bits, vadd4h to vsubadd on 64 bits.
    void LaneAddSubtract32(const DspContext& c);
    void LaneAddSubtract64(const DspContext& c);

    uint64_t ReadAcc() const;
    void WriteAcc(uint64_t value);
    // While tracing: the accumulator's two registers as one pair item of the line.
    void TraceAcc();
    // A division that writes nothing reports no register write in the trace or the record.
    void SuppressWriteBack();
    void SetZN(uint32_t value, bool negative, const DspContext& c);
    // The sticky V of an accumulation from `old` by `addend` to `result`.
    bool Overflows(ExtDspOp op, uint64_t old, uint64_t addend, uint64_t result) const;

    // The accumulator pair's order follows the core's byte order, which a loaded program may
    // change.
    bool BigEndian() const;
    bool heron_ = false;
    // Heron of ISA version 2 or later: exact overflow tests, and the dual multiplies write acc.
    bool heron_v2_ = false;
};

} // namespace kestro::sys::cpu

#endif
