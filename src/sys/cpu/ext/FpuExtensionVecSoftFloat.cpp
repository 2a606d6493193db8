// An FPU on the vector unit's software floating point.
#include "FpuUnit.h"

namespace kestro::sys::cpu {

namespace {

using FpuExtensionVecSoftFloat = fp::FpuUnit<fp::SoftKit, true>;

FpuExtensionInterface* CreateFpuExtensionVecSoftFloat(Processor*) {
    return new FpuExtensionVecSoftFloat();
}

} // namespace

void RegisterFpuExtensionVecSoftFloat() {
    FpuExtensionInterface::GetFactory()->Register(FpuExtensionInterface::kFpuExtensionVecSoftFloat,
                                                  CreateFpuExtensionVecSoftFloat);
}

} // namespace kestro::sys::cpu
