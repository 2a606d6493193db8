// One body for the three FPUs: the scalar unit on the software layer or on the host, and the
// vector unit, which keeps its rounding and flags in the vector registers and never traps.
#ifndef KESTRO_SRC_SYS_CPU_EXT_FPUUNIT_H
#define KESTRO_SRC_SYS_CPU_EXT_FPUUNIT_H

#include <type_traits>

#include "FloatKits.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::fp {

// The scalar FPU's registers: build, control (trap enables in bits 0-1, rounding in bits 8-9)
// and sticky status.
constexpr uint32_t kFpuBuild = 0xC8;
constexpr uint32_t kFpuControl = 0x300;
constexpr uint32_t kFpuStatus = 0x301;
// The vector unit's: rounding in bits 31-30 of the vector control register, sticky status.
constexpr uint32_t kVectorControl = 0x546;
constexpr uint32_t kVectorStatus = 0x548;

// Each instruction method wraps one kit call in a lambda and hands it to Run, which brackets it
// with Begin and End and passes the flags to Finish. The bool that comes back is false only when
// an enabled trap entered the exception. Kit supplies the arithmetic; kVector selects the register
// pair and compiles the trap path out.
template <class Kit, bool kVector> class FpuUnit final : public FpuExtensionInterface {
    static constexpr bool kHost = std::is_same_v<Kit, HostKit>;

public:
    // Created rounding toward zero; Init makes the unit follow the control register.
    FpuUnit() = default;

    // Must run before any other method, since they all work through state_ or core_. The unit
    // keeps both pointers and does not delete them.
    void Init(Processor* core, State* state) override {
        core_ = core;
        state_ = state;
        taken_ = false;
        const uint32_t control = kVector ? kVectorControl : kFpuControl;
        const uint32_t status = kVector ? kVectorStatus : kFpuStatus;
        // Replaying the stored control value through AuxWrite loads the kit's rounding mode.
        AuxWrite(aux::Register{control, state_->auxs[control]});
        // A stored status with nothing but flag bits 0-4 survives this unchanged: bits 31 and 7
        // are clear, and bits 8-12 select no flag to clear.
        AuxWrite(aux::Register{status, state_->auxs[status]});
    }

    bool AuxRead(aux::Register* r) override {
        if (!Owns(r->number, true))
            KESTRO_UNREACHABLE();
        r->value = state_->auxs[r->number];
        return true;
    }

    bool AuxWrite(const aux::Register& r) override {
        if (!Owns(r.number, false))
            KESTRO_UNREACHABLE();
        if (r.number == (kVector ? kVectorControl : kFpuControl)) {
            // The vector control register's handler stores the value itself.
            if constexpr (!kVector)
                state_->auxs[r.number] = r.value;
            // Shifting by 30 leaves just the two rounding bits, while shifting by 8 may leave
            // higher bits that SetRounding masks off. A scalar control value of 0x200 gives field
            // 2, upward.
            kit_.SetRounding(kVector ? r.value >> 30 : r.value >> 8);
            return true;
        }
        uint32_t& status = state_->auxs[r.number];
        // Bit 31 takes precedence and loads the flags from bits 0-4, so 0x80000011 leaves 0x11.
        // Failing that, bit 7 clears them all. Otherwise each one in bits 8-12 clears the flag
        // eight places below it, so 0x0100 clears kInvalid and a write of 0 changes nothing.
        if ((r.value & 0x80000000u) != 0)
            status = r.value & kStatusMask;
        else if ((r.value & 0x80u) != 0)
            status = 0;
        else
            status &= ~((r.value >> 8) & kStatusMask);
        return true;
    }

    bool FSMul(uint32_t* dst, uint32_t a, uint32_t b) override {
        return Run([&] { *dst = kit_.Binary32(Binary::kMul, a, b); });
    }
    bool FSAdd(uint32_t* dst, uint32_t a, uint32_t b) override {
        return Run([&] { *dst = kit_.Binary32(Binary::kAdd, a, b); });
    }
    bool FSSub(uint32_t* dst, uint32_t a, uint32_t b) override {
        return Run([&] { *dst = kit_.Binary32(Binary::kSub, a, b); });
    }
    bool FSDiv(uint32_t* dst, uint32_t a, uint32_t b) override {
        return Run([&] { *dst = kit_.Binary32(Binary::kDiv, a, b); });
    }
    bool FSSqrt(uint32_t* dst, uint32_t a) override {
        return Run([&] { *dst = kit_.Sqrt32(a); });
    }
    bool FSMadd(uint32_t* dst, uint32_t a, uint32_t b) override {
        const uint32_t acc = Accumulator32();
        return Run([&] { *dst = kit_.MulAdd32(a, b, acc, false); });
    }
    // Shares the accumulator with FSMadd but asks the kit to negate the product, giving
    // accumulator - a * b.
    bool FSMsub(uint32_t* dst, uint32_t a, uint32_t b) override {
        const uint32_t acc = Accumulator32();
        return Run([&] { *dst = kit_.MulAdd32(a, b, acc, true); });
    }
    bool FSCmp(uint32_t a, uint32_t b) override {
        return Compare([&] { return kit_.Compare32(a, b, false); });
    }
    // Differs from FSCmp only in asking for a signalling comparison, which SoftKit passes to its
    // layer and HostKit ignores.
    bool FSCmpf(uint32_t a, uint32_t b) override {
        return Compare([&] { return kit_.Compare32(a, b, true); });
    }

    bool FDMul(uint64_t* dst, uint64_t a, uint64_t b) override {
        return Run([&] { *dst = kit_.Binary64(Binary::kMul, a, b); });
    }
    bool FDAdd(uint64_t* dst, uint64_t a, uint64_t b) override {
        return Run([&] { *dst = kit_.Binary64(Binary::kAdd, a, b); });
    }
    bool FDSub(uint64_t* dst, uint64_t a, uint64_t b) override {
        return Run([&] { *dst = kit_.Binary64(Binary::kSub, a, b); });
    }
    bool FDDiv(uint64_t* dst, uint64_t a, uint64_t b) override {
        return Run([&] { *dst = kit_.Binary64(Binary::kDiv, a, b); });
    }
    bool FDSqrt(uint64_t* dst, uint64_t a) override {
        return Run([&] { *dst = kit_.Sqrt64(a); });
    }
    bool FDMadd(uint64_t* dst, uint64_t a, uint64_t b) override {
        const uint64_t acc = Accumulator64();
        return Run([&] { *dst = kit_.MulAdd64(a, b, acc, false); });
    }
    bool FDMsub(uint64_t* dst, uint64_t a, uint64_t b) override {
        const uint64_t acc = Accumulator64();
        return Run([&] { *dst = kit_.MulAdd64(a, b, acc, true); });
    }
    bool FDCmp(uint64_t a, uint64_t b) override {
        return Compare([&] { return kit_.Compare64(a, b, false); });
    }
    bool FDCmpf(uint64_t a, uint64_t b) override {
        return Compare([&] { return kit_.Compare64(a, b, true); });
    }

    bool FCvt32(uint32_t* dst, uint32_t a, uint32_t mode) override {
        return Run([&] { *dst = uint32_t(kit_.Convert(SameWidthKey(mode), a, 32, 32)); });
    }
    // Goes through MixedWidthKey because source and result differ in width, which lets bit 2 of
    // the mode select float to double.
    bool FCvt32_64(uint64_t* dst, uint32_t a, uint32_t mode) override {
        return Run([&] { *dst = kit_.Convert(MixedWidthKey(mode), a, 32, 64); });
    }
    bool FCvt64(uint64_t* dst, uint64_t a, uint32_t mode) override {
        return Run([&] { *dst = kit_.Convert(SameWidthKey(mode), a, 64, 64); });
    }
    bool FCvt64_32(uint32_t* dst, uint64_t a, uint32_t mode) override {
        return Run([&] { *dst = uint32_t(kit_.Convert(MixedWidthKey(mode), a, 64, 32)); });
    }

private:
    // The build register is owned for reads only, so a write to it ends in the unreachable branch
    // of AuxWrite.
    static bool Owns(uint32_t number, bool read) {
        if constexpr (kVector)
            return number == kVectorControl || number == kVectorStatus;
        return number == kFpuControl || number == kFpuStatus || (read && number == kFpuBuild);
    }

    // Reduces the mode to a ConversionKey. Bit 3, truncation, counts only for odd modes, which
    // convert to integer, and bit 2 is dropped: mode 13 gives 9, mode 10 gives 2.
    static uint32_t SameWidthKey(uint32_t mode) { return (mode & 1) != 0 ? mode & 0xB : mode & 3; }
    // Here bit 2 wins over all the others, so mode 13 gives kToOtherWidth. With it clear, the odd
    // modes keep bit 3 and the even ones lose it: 11 stays 11, 10 becomes 2.
    static uint32_t MixedWidthKey(uint32_t mode) {
        if ((mode & 4) != 0)
            return kToOtherWidth;
        return (mode & 1) != 0 ? mode & 0xF : mode & 7;
    }

    // r58, or r59 when the register file keeps pairs high word first.
    uint32_t Accumulator32() const { return state_->R[core_->sim_options().big_endian ? 59 : 58]; }
    // Joins the register pair into one double. In little-endian order r58 = 0 and r59 = 0x3FF00000
    // make 0x3FF0000000000000, which is 1.0.
    uint64_t Accumulator64() const {
        const uint64_t r58 = state_->R[58], r59 = state_->R[59];
        return core_->sim_options().big_endian ? (r58 << 32 | r59) : (r59 << 32 | r58);
    }

    // The operation stores its result before the flags are examined, so the destination has been
    // written even when this returns false.
    template <class Op> bool Run(Op op) {
        taken_ = false;
        // The host kit takes its rounding from the control register before each operation. The
        // software kit keeps the mode last given by Init or AuxWrite.
        if constexpr (kHost)
            kit_.SetRounding(state_->auxs[kFpuControl] >> 8);
        kit_.Begin();
        op();
        return Finish(kit_.End());
    }

    template <class Op> bool Compare(Op op) {
        softfloat::Relation relation = softfloat::Relation::kUnordered;
        // A trapped comparison leaves Z, N, C and V as they were.
        if (!Run([&] { relation = op(); }))
            return false;
        // Less sets N and C together, equal sets Z alone, unordered sets V alone, and greater
        // clears all four.
        const bool less = relation == softfloat::Relation::kLess;
        state_->Z = relation == softfloat::Relation::kEqual;
        state_->N = less;
        state_->C = less;
        state_->V = relation == softfloat::Relation::kUnordered;
        return true;
    }

    // Records the raised flags, or enters the Extension exception for an enabled trap; the
    // status register keeps its value then.
    bool Finish(uint32_t flags) {
        if (flags == 0)
            return true;
        if constexpr (kVector) {
            state_->auxs[kVectorStatus] |= flags;
            return true;
        } else {
            // Trap enables 0 and 1 line up with kInvalid and kDivideByZero, so a plain AND finds
            // the enabled ones. With control 0x302 a division by zero gives 2 and traps; overflow
            // with inexact, 0x14, gives 0 and only joins the sticky status.
            const uint32_t trapped = state_->auxs[kFpuControl] & flags & 3;
            if (trapped == 0) {
                state_->auxs[kFpuStatus] |= flags;
                return true;
            }
            taken_ = true;
            exc::Exception& e = core_->exception();
            // Parameters 1 and 2 of the tables are the invalid-operation and division-by-zero ones.
            e.Vector(exc::ExceptionVectorEnum::Extension)
                ->Cause(exc::ExceptionCauseEnum::Zero)
                ->Param(static_cast<exc::ExceptionParamEnum>(trapped));
            // The fault address and the return address both take the current pc, and are filled in
            // before EnterException is called.
            e.efa = state_->pc;
            e.eret = state_->pc;
            if (kHost && core_->trace_flag())
                core_->TraceException();
            core_->EnterException();
            return false;
        }
    }

    Processor* core_ = nullptr;
    State* state_ = nullptr;
    bool taken_ = false;
    Kit kit_{0};
};

} // namespace kestro::sys::cpu::fp

#endif
