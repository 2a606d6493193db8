// FPX and FPU units without operations of their own: their registers keep the plain values the
// core stores.
#include "../BuiltinUnits.h"
#include "sys/cpu/ext/FloatingPointInterface.h"

namespace kestro::sys::cpu {

namespace {

// Implementation numbers the options can name.
constexpr uint32_t kImplementations = 3;

class PlainFpx final : public FpxExtensionInterface {
public:
    void Init(Processor*, State*) override {}
};

class PlainFpu final : public FpuExtensionInterface {
public:
    void Init(Processor*, State*) override {}
};

FpxExtensionInterface* CreateFpx(Processor*) {
    return new PlainFpx();
}
FpuExtensionInterface* CreateFpu(Processor*) {
    return new PlainFpu();
}

} // namespace

void RegisterPlainFloatingPoint() {
    for (uint32_t kind = 0; kind < kImplementations; ++kind) {
        FpxExtensionInterface::GetFactory()->Register(
            static_cast<FpxExtensionInterface::FpxExtensionKind>(kind), CreateFpx);
        FpuExtensionInterface::GetFactory()->Register(
            static_cast<FpuExtensionInterface::FpuExtensionKind>(kind), CreateFpu);
    }
}

} // namespace kestro::sys::cpu
