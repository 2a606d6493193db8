// An FPU on host floating point.
#include "FpuUnit.h"

namespace kestro::sys::cpu {

namespace {

using FpuExtension = fp::FpuUnit<fp::HostKit, false>;

FpuExtensionInterface* CreateFpuExtension(Processor*) {
    return new FpuExtension();
}

} // namespace

void RegisterFpuExtension() {
    FpuExtensionInterface::GetFactory()->Register(FpuExtensionInterface::kFpuExtension, CreateFpuExtension);
}

} // namespace kestro::sys::cpu
