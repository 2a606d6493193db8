// The FPX unit on software floating point.
#include "FpxUnit.h"

namespace kestro::sys::cpu {

namespace {

using FpxExtensionSoftFloat = fp::FpxUnit<fp::SoftKit>;

FpxExtensionInterface* CreateFpxExtensionSoftFloat(Processor*) {
    return new FpxExtensionSoftFloat();
}

} // namespace

void RegisterFpxExtensionSoftFloat() {
    FpxExtensionInterface::GetFactory()->Register(FpxExtensionInterface::kFpxExtensionSoftFloat,
                                                  CreateFpxExtensionSoftFloat);
}

} // namespace kestro::sys::cpu
