#include "sys/cpu/regs/Status32Impl.h"

namespace kestro::sys::cpu::aux::impl {

namespace {

// Core value 1 keeps the first-generation level enables and has no priority field.
constexpr FlagBit kWrenV1Flags[] = {
    {0, &State::H},  {1, &State::E1}, {2, &State::E2}, {3, &State::A1},  {4, &State::A2},
    {5, &State::AE}, {6, &State::D},  {7, &State::U},  {8, &State::V},   {9, &State::C},
    {10, &State::N}, {11, &State::Z}, {12, &State::L}, {13, &State::DZ},
};

bool IsV1(const arch::conf::IsaOptions& options) {
    return options.version == 1;
}
bool HasAd(const arch::conf::IsaOptions& options) {
    return options.unaligned_option;
}
bool HasUs(const arch::conf::IsaOptions& options) {
    return options.traits().status32_us_bit;
}

} // namespace

template <> uint32_t Status32<aux::Status32::kWren>::GetValue() const {
    if (IsV1(options_)) {
        return PackFlags(*state_, kWrenV1Flags);
    }
    return PackZornV2(*state_, options_, HasAd(options_), HasUs(options_));
}

// With core value 2 or more the layout is HERON's, and a rising IE posts the check as it does
// there: otherwise an interrupt already pending when software enables interrupts would wait
// for some unrelated event to be noticed.
template <> void Status32<aux::Status32::kWren>::SetValue(uint32_t value) {
    const Enables before = Enables::Of(*state_);
    if (IsV1(options_)) {
        UnpackFlags(state_, kWrenV1Flags, value);
    } else {
        UnpackZornV2(state_, options_, value, HasAd(options_), HasUs(options_));
    }
    PostTakeInterruptCheck(state_, before, options_.has_interrupts);
}

} // namespace kestro::sys::cpu::aux::impl
