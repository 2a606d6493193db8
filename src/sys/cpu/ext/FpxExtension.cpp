// The FPX unit on host floating point.
#include "FpxUnit.h"

namespace kestro::sys::cpu {

namespace {

using FpxExtension = fp::FpxUnit<fp::HostKit>;

FpxExtensionInterface* CreateFpxExtension(Processor*) {
    return new FpxExtension();
}

} // namespace

void RegisterFpxExtension() {
    FpxExtensionInterface::GetFactory()->Register(FpxExtensionInterface::kFpxExtension, CreateFpxExtension);
}

} // namespace kestro::sys::cpu
