/*
 * Converts the Plover status word to and from State through a single flag table, and has a rising
 * E1 or E2 post an interrupt check.
 */
#include "sys/cpu/regs/Status32Impl.h"

namespace kestro::sys::cpu::aux::impl {

namespace {

// Bit 13 has no row, so it reads as 0 and writes to it are dropped.
constexpr FlagBit kPloverFlags[] = {
    {0, &State::H},  {1, &State::E1}, {2, &State::E2}, {3, &State::A1},  {4, &State::A2},
    {5, &State::AE}, {6, &State::D},  {7, &State::U},  {8, &State::V},   {9, &State::C},
    {10, &State::N}, {11, &State::Z}, {12, &State::L}, {14, &State::SC},
};

} // namespace

template <> uint32_t Status32<aux::Status32::kPlover>::GetValue() const {
    return PackFlags(*state_, kPloverFlags);
}

template <> void Status32<aux::Status32::kPlover>::SetValue(uint32_t value) {
    const Enables before = Enables::Of(*state_);
    UnpackFlags(state_, kPloverFlags, value);
    PostTakeInterruptCheck(state_, before, false);
}

} // namespace kestro::sys::cpu::aux::impl
