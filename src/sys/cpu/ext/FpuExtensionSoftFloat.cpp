// An FPU on software floating point.
#include "FpuUnit.h"

namespace kestro::sys::cpu {

namespace {

using FpuExtensionSoftFloat = fp::FpuUnit<fp::SoftKit, false>;

// The processor argument is not used: the new unit gets its core and state through Init, and until
// then both of its pointers are null.
FpuExtensionInterface* CreateFpuExtensionSoftFloat(Processor*) {
    return new FpuExtensionSoftFloat();
}

} // namespace

void RegisterFpuExtensionSoftFloat() {
    FpuExtensionInterface::GetFactory()->Register(FpuExtensionInterface::kFpuExtensionSoftFloat,
                                                  CreateFpuExtensionSoftFloat);
}

} // namespace kestro::sys::cpu
