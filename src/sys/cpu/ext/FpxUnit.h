// One body for both FPX units, on the software layer or on the host. NaN operands pass through
// unchanged, and an invalid operation gives the unit's own NaN rather than the layer's.
#ifndef KESTRO_SRC_SYS_CPU_EXT_FPXUNIT_H
#define KESTRO_SRC_SYS_CPU_EXT_FPXUNIT_H

#include <type_traits>

#include "FloatKits.h"
#include "arch/conf/IsaOptions.h"
#include "isa/trace/Tracer.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::fp {

// The operation of an FPX instruction as written: x op y.
enum class FpxOperation : uint8_t { kMul, kAdd, kSub, kReverseSub };

// The sign of the NaN an invalid operation of x and y produces.
inline bool GeneratedNaNSign(FpxOperation op, bool x, bool y) {
    switch (op) {
    case FpxOperation::kMul:
        return x != y;
    case FpxOperation::kAdd:
        return x == y && x;
    case FpxOperation::kSub:
        return x != y && x;
    case FpxOperation::kReverseSub:
        return x != y && y;
    }
    KESTRO_UNREACHABLE();
}

inline bool IsNaN32(uint32_t v) {
    return (v & 0x7FFFFFFFu) > 0x7F800000u;
}
inline bool IsNaN64(uint64_t v) {
    return (v & ~(uint64_t(1) << 63)) > (uint64_t(0x7FF00000) << 32);
}

template <class Kit> class FpxUnit final : public FpxExtensionInterface {
    static constexpr bool kHost = std::is_same_v<Kit, HostKit>;

public:
    void Init(Processor* core, State* state) override {
        core_ = core;
        state_ = state;
        // The double-precision assist moves the window up by one register.
        const uint32_t first = core->isa_options().fpuda_option ? 0x302 : 0x301;
        for (uint32_t i = 0; i < 4; ++i) {
            numbers_[i] = first + i;
            window_[i] = &state->auxs[first + i];
        }
    }

    void SPFPInst(uint32_t op, uint32_t* dst, uint32_t a, uint32_t b, bool set_flags) override {
        static constexpr Binary kOps[] = {Binary::kMul, Binary::kAdd, Binary::kSub};
        if (op > 2)
            KESTRO_UNREACHABLE();
        uint32_t result;
        if (IsNaN32(a)) {
            result = a;
        } else if (IsNaN32(b)) {
            result = b;
        } else {
            kit_.Begin(kHost);
            result = kit_.Binary32(kOps[op], a, b);
            kit_.End();
            if (IsNaN32(result)) {
                const bool sign = GeneratedNaNSign(FpxOperation(op), a >> 31, b >> 31);
                result = 0x7FC00000u | uint32_t(sign) << 31;
            }
        }
        *dst = result;
        if (set_flags) {
            state_->Z = (result & 0x7FFFFFFFu) == 0;
            state_->N = result >> 31;
            state_->C = IsNaN32(result);
            state_->V = (result & 0x7FFFFFFFu) == 0x7F800000u;
        }
    }

    void DPFPInst(uint32_t op, uint32_t* dst, uint32_t a, uint32_t b, bool set_flags) override {
        if (op < 3 || op > 18)
            KESTRO_UNREACHABLE();
        const uint32_t selector = (op - 3) % 4;
        const FpxOperation kind = FpxOperation((op - 3) / 4);
        // Selector 0 reads and writes pair 1, 1 reads 2 and writes 1, 2 reads 1 and writes 2,
        // 3 reads and writes pair 2.
        const uint32_t source = (selector & 1) * 2;
        const uint32_t target = (selector >> 1) * 2;
        const uint64_t p = uint64_t(*window_[source + 1]) << 32 | *window_[source];
        const uint64_t q = uint64_t(a) << 32 | b;
        uint64_t result;
        if (IsNaN64(p)) {
            result = p;
        } else if (IsNaN64(q)) {
            result = q;
        } else {
            static constexpr Binary kOps[] = {Binary::kMul, Binary::kAdd, Binary::kSub, Binary::kSub};
            kit_.Begin(kHost);
            result = kind == FpxOperation::kReverseSub ? kit_.Binary64(Binary::kSub, q, p)
                                                       : kit_.Binary64(kOps[uint32_t(kind)], p, q);
            kit_.End();
            if (IsNaN64(result)) {
                const bool sign = GeneratedNaNSign(kind, p >> 63, q >> 63);
                result = uint64_t(0x7FF00000u | uint32_t(sign) << 31) << 32 | 0x80000000u;
            }
        }
        const uint32_t high = uint32_t(result >> 32);
        *window_[target] = uint32_t(result);
        *window_[target + 1] = high;
        *dst = high;
        if (set_flags) {
            state_->Z = (result & ~(uint64_t(1) << 63)) == 0;
            state_->N = high >> 31;
            state_->C = IsNaN64(result);
            state_->V = (high & 0x7FFFFFFFu) == 0x7FF00000u && uint32_t(result) == 0;
        }
    }

    void DEXCLInst(uint32_t op, uint32_t* dst, uint32_t a, uint32_t b) override {
        if (op != 19 && op != 20)
            KESTRO_UNREACHABLE();
        const uint32_t pair = op == 19 ? 0 : 2;
        *dst = *window_[pair];
        *window_[pair + 1] = a;
        *window_[pair] = b;
    }

    void TraceInst(uint32_t op) override {
        isa::trace::Tracer* tracer = core_->tracer();
        if (op < 3 || op > 20 || tracer == nullptr)
            return;
        const bool second = op == 20 || (op <= 18 && ((op - 3) % 4) >= 2);
        const uint32_t pair = second ? 2 : 0;
        for (uint32_t i = pair; i < pair + 2; ++i) {
            tracer->custom.reg = numbers_[i];
            tracer->custom.value[0] = *window_[i];
            tracer->AddCustomAuxRegSideEffect();
        }
        // Queued, the items are printed with this line and leave the buffer empty.
        tracer->TraceFormatCustomSideEffect();
    }

private:
    Processor* core_ = nullptr;
    State* state_ = nullptr;
    uint32_t* window_[4] = {};
    uint32_t numbers_[4] = {};
    // Rounds to nearest even for ever; the flags are never read.
    Kit kit_{1};
};

} // namespace kestro::sys::cpu::fp

#endif
