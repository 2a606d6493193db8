/*
 * Converts the Finch status word to and from State through one flag table, so reads and writes
 * agree on each bit.
 */
#include "sys/cpu/regs/Status32Impl.h"

namespace kestro::sys::cpu::aux::impl {

namespace {

constexpr FlagBit kFinchFlags[] = {
    {0, &State::H}, {1, &State::E1}, {2, &State::E2}, {8, &State::V},
    {9, &State::C}, {10, &State::N}, {11, &State::Z},
};

} // namespace

template <> uint32_t Status32<aux::Status32::kFinch>::GetValue() const {
    return PackFlags(*state_, kFinchFlags);
}

template <> void Status32<aux::Status32::kFinch>::SetValue(uint32_t value) {
    // Must precede UnpackFlags, which overwrites the enables.
    const Enables before = Enables::Of(*state_);
    UnpackFlags(state_, kFinchFlags, value);
    PostTakeInterruptCheck(state_, before, false);
}

} // namespace kestro::sys::cpu::aux::impl
