#ifndef KESTRO_SYS_CPU_EXT_FLOATINGPOINTINTERFACE_H
#define KESTRO_SYS_CPU_EXT_FLOATINGPOINTINTERFACE_H

#include <cstdint>

#include "sys/cpu/regs/AuxRegisterInterface.h"
#include "util/Factory.h"

namespace kestro::sys::cpu {

class Processor;
struct State;

// The FPX extension unit; factory key: the ISA option `fpx_implementation`. Operation numbers
// are the decoder's sub-opcodes: 0-2 single precision, 3-18 double precision on the register
// pairs, 19-20 the pair exchanges.
class FpxExtensionInterface {
public:
    // Host floating point, or software floating point.
    enum FpxExtensionKind : uint32_t { kFpxExtension = 0, kFpxExtensionSoftFloat = 1 };
    using Factory = util::ParametricFactory<FpxExtensionInterface, FpxExtensionKind, Processor>;
    static Factory* GetFactory();

    virtual ~FpxExtensionInterface() = default;
    virtual void Init(Processor* core, State* state) = 0;
    virtual void SPFPInst(uint32_t op, uint32_t* dst, uint32_t a, uint32_t b, bool set_flags) = 0;
    virtual void DPFPInst(uint32_t op, uint32_t* dst, uint32_t a, uint32_t b, bool set_flags) = 0;
    virtual void DEXCLInst(uint32_t op, uint32_t* dst, uint32_t a, uint32_t b) = 0;
    // The trace additions of the double-precision operation or exchange `op` just executed.
    virtual void TraceInst(uint32_t op) = 0;
};

// An FPU; factory keys: the ISA option `fpu_implementation`, and kVectorFpu for the vector
// unit's. Each operation writes its result and answers true, or false when it entered the
// Extension exception (the caller then discards the result). Comparisons set the core's Z, N, C
// and V flags instead of writing a result.
class FpuExtensionInterface : public aux::AuxRegisterInterface {
public:
    // Host floating point, software floating point, and the vector unit's software floating point.
    enum FpuExtensionKind : uint32_t {
        kFpuExtension = 0,
        kFpuExtensionSoftFloat = 1,
        kFpuExtensionVecSoftFloat = 2
    };
    static constexpr FpuExtensionKind kVectorFpu = kFpuExtensionVecSoftFloat;
    using Factory = util::ParametricFactory<FpuExtensionInterface, FpuExtensionKind, Processor>;
    static Factory* GetFactory();

    virtual void Init(Processor* core, State* state) = 0;
    virtual bool FSMul(uint32_t* dst, uint32_t a, uint32_t b) = 0;
    virtual bool FSAdd(uint32_t* dst, uint32_t a, uint32_t b) = 0;
    virtual bool FSSub(uint32_t* dst, uint32_t a, uint32_t b) = 0;
    virtual bool FSCmp(uint32_t a, uint32_t b) = 0;
    virtual bool FSCmpf(uint32_t a, uint32_t b) = 0;
    // a * b + accumulator and accumulator - a * b, rounded once.
    virtual bool FSMadd(uint32_t* dst, uint32_t a, uint32_t b) = 0;
    virtual bool FSMsub(uint32_t* dst, uint32_t a, uint32_t b) = 0;
    virtual bool FSDiv(uint32_t* dst, uint32_t a, uint32_t b) = 0;
    virtual bool FSSqrt(uint32_t* dst, uint32_t a) = 0;
    virtual bool FDMul(uint64_t* dst, uint64_t a, uint64_t b) = 0;
    virtual bool FDAdd(uint64_t* dst, uint64_t a, uint64_t b) = 0;
    virtual bool FDSub(uint64_t* dst, uint64_t a, uint64_t b) = 0;
    virtual bool FDCmp(uint64_t a, uint64_t b) = 0;
    virtual bool FDCmpf(uint64_t a, uint64_t b) = 0;
    virtual bool FDMadd(uint64_t* dst, uint64_t a, uint64_t b) = 0;
    virtual bool FDMsub(uint64_t* dst, uint64_t a, uint64_t b) = 0;
    virtual bool FDDiv(uint64_t* dst, uint64_t a, uint64_t b) = 0;
    virtual bool FDSqrt(uint64_t* dst, uint64_t a) = 0;
    // Conversions; `mode` (the instruction's second source) chooses the conversion.
    virtual bool FCvt32(uint32_t* dst, uint32_t a, uint32_t mode) = 0;
    virtual bool FCvt32_64(uint64_t* dst, uint32_t a, uint32_t mode) = 0;
    virtual bool FCvt64(uint64_t* dst, uint64_t a, uint32_t mode) = 0;
    virtual bool FCvt64_32(uint32_t* dst, uint64_t a, uint32_t mode) = 0;
};

} // namespace kestro::sys::cpu

#endif
