/*
 * Maps the Heron status word through the shared Zornv2 helpers, with US depending on the core's
 * traits.
 */
#include "sys/cpu/regs/Status32Impl.h"

namespace kestro::sys::cpu::aux::impl {

namespace {

bool HasUs(const arch::conf::IsaOptions& options) {
    return options.traits().status32_us_bit;
}

} // namespace

// AD is always part of the HERON layout.
template <> uint32_t Status32<aux::Status32::kHeron>::GetValue() const {
    return PackZornV2(*state_, options_, true, HasUs(options_));
}

template <> void Status32<aux::Status32::kHeron>::SetValue(uint32_t value) {
    const Enables before = Enables::Of(*state_);
    UnpackZornV2(state_, options_, value, true, HasUs(options_));
    // Without the interrupt option, IE is not unpacked, so the check falls back to E1 and E2.
    PostTakeInterruptCheck(state_, before, options_.has_interrupts);
}

} // namespace kestro::sys::cpu::aux::impl
