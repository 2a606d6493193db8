#include "sys/cpu/regs/Status32.h"

#include "arch/conf/IsaOptions.h"
#include "sys/cpu/regs/Status32Impl.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::aux {

namespace {

// The fatal line of a family without a layout names this file and a fixed line, so that the
// text does not move when the file is edited.
constexpr const char* kStatus32Source = "src/sys/cpu/regs/Status32.cpp";
constexpr int kStatus32UnknownFamilyLine = 42;

template <Status32::Kind K> Status32* Create(const CoreBinding* binding) {
    return new impl::Status32<K>(*binding);
}

// The four layouts are registered here, next to the factory, so that they are linked into
// every program that can ask for a view.
bool RegisterLayouts(Status32::StatusFactory* factory) {
    factory->Register(Status32::kFinch, &Create<Status32::kFinch>);
    factory->Register(Status32::kPlover, &Create<Status32::kPlover>);
    factory->Register(Status32::kWren, &Create<Status32::kWren>);
    factory->Register(Status32::kHeron, &Create<Status32::kHeron>);
    return true;
}

} // namespace

Status32::StatusFactory* Status32::GetFactory() {
    static StatusFactory* factory = [] {
        StatusFactory* instance = util::Singleton<StatusFactory>::Instance();
        RegisterLayouts(instance);
        return instance;
    }();
    return factory;
}

Status32* Status32::GetInstance(const CoreBinding& binding) {
    Kind kind;
    switch (binding.options.family) {
    case arch::conf::IsaOptions::kFamilyFinch:
        kind = kFinch;
        break;
    case arch::conf::IsaOptions::kFamilyPlover:
        kind = kPlover;
        break;
    case arch::conf::IsaOptions::kFamilyWren:
        kind = kWren;
        break;
    case arch::conf::IsaOptions::kFamilyHeron:
        kind = kHeron;
        break;
    default:
        Assertion{kStatus32Source, kStatus32UnknownFamilyLine}.Fail("%s", "UNREACHABLE CODE");
    }
    return GetFactory()->CreateObject(kind, &binding);
}

bool Status32::AuxRead(Register* reg) {
    if (reg->number != kStatus32Register) {
        return false;
    }
    reg->value = GetValue();
    return true;
}

bool Status32::AuxWrite(const Register& reg) {
    return reg.number == kStatus32Register;
}

} // namespace kestro::sys::cpu::aux
