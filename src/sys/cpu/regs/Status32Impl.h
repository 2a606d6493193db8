#ifndef KESTRO_SRC_SYS_CPU_REGS_STATUS32IMPL_H
#define KESTRO_SRC_SYS_CPU_REGS_STATUS32IMPL_H

#include <cstdint>
#include <span>

#include "arch/conf/IsaOptions.h"
#include "sys/cpu/State.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::aux::impl {

// One single-bit flag of a layout: its bit in the register and its byte in `State`.
struct FlagBit {
    uint8_t bit;
    char State::*flag;
};

// Packs the listed flags; a flag byte counts as set by its low bit only.
inline uint32_t PackFlags(const State& state, std::span<const FlagBit> layout) {
    uint32_t value = 0;
    for (const FlagBit& row : layout) {
        value |= (static_cast<uint32_t>(state.*row.flag) & 1u) << row.bit;
    }
    return value;
}

inline void UnpackFlags(State* state, std::span<const FlagBit> layout, uint32_t value) {
    for (const FlagBit& row : layout) {
        state->*row.flag = static_cast<char>((value >> row.bit) & 1u);
    }
}

// The single-bit flags that every Zornv2 layout with an interrupt priority field (WREN with
// core value 2 or more, HERON) has at fixed places.
inline constexpr FlagBit kZornV2Flags[] = {
    {0, &State::H},  {5, &State::AE}, {6, &State::D},  {7, &State::U},   {8, &State::V},   {9, &State::C},
    {10, &State::N}, {11, &State::Z}, {12, &State::L}, {13, &State::DZ}, {14, &State::SC}, {15, &State::ES},
};

inline constexpr uint32_t kPriorityShift = 1;
inline constexpr uint32_t kPriorityMask = 0xF;
inline constexpr uint32_t kAdBit = 19;
inline constexpr uint32_t kUsBit = 20;
inline constexpr uint32_t kIeBit = 31;

// The register-bank field lies between the options' low and high bank bits; it exists only
// when the core has more than one bank (`rgf_num_banks` holds the count minus one).
inline bool HasBankField(const arch::conf::IsaOptions& options) {
    return options.rgf_num_banks != 0;
}
inline uint32_t BankFieldMask(const arch::conf::IsaOptions& options) {
    const uint32_t width = options.rgf_bank_field_msb - options.rgf_bank_field_lsb + 1u;
    return (1u << width) - 1u;
}

// The option-gated fields of the Zornv2 layouts. `has_ad` and `has_us` are the family's own
// conditions for the AD and US bits.
inline uint32_t PackZornV2(const State& state, const arch::conf::IsaOptions& options, bool has_ad,
                           bool has_us) {
    uint32_t value = PackFlags(state, kZornV2Flags);
    if (options.has_interrupts) {
        value |= (static_cast<uint32_t>(state.E) & kPriorityMask) << kPriorityShift;
        value |= (static_cast<uint32_t>(state.IE) & 1u) << kIeBit;
    }
    if (HasBankField(options)) {
        value |= (static_cast<uint32_t>(state.RB) & BankFieldMask(options)) << options.rgf_bank_field_lsb;
    }
    if (has_ad) {
        value |= (static_cast<uint32_t>(state.AD) & 1u) << kAdBit;
    }
    if (has_us) {
        value |= (static_cast<uint32_t>(state.US) & 1u) << kUsBit;
    }
    return value;
}

inline void UnpackZornV2(State* state, const arch::conf::IsaOptions& options, uint32_t value, bool has_ad,
                         bool has_us) {
    UnpackFlags(state, kZornV2Flags, value);
    if (options.has_interrupts) {
        state->E = static_cast<char>((value >> kPriorityShift) & kPriorityMask);
        state->IE = static_cast<char>((value >> kIeBit) & 1u);
    }
    if (HasBankField(options)) {
        state->RB = static_cast<char>((value >> options.rgf_bank_field_lsb) & BankFieldMask(options));
    }
    if (has_ad) {
        state->AD = static_cast<char>((value >> kAdBit) & 1u);
    }
    if (has_us) {
        state->US = static_cast<char>((value >> kUsBit) & 1u);
    }
}

// The interrupt enables as they were before a write.
struct Enables {
    char e1;
    char e2;
    char ie;

    static Enables Of(const State& state) { return {state.E1, state.E2, state.IE}; }
};

// Posts the take-interrupt check when an enable rose from 0 to 1: the global enable `IE` when
// `by_ie`, else either of the level enables `E1` and `E2`. A write that clears an enable or
// leaves it set posts nothing.
inline void PostTakeInterruptCheck(State* state, const Enables& before, bool by_ie) {
    const bool rose = by_ie ? (before.ie == 0 && state->IE != 0)
                            : ((before.e1 == 0 && state->E1 != 0) || (before.e2 == 0 && state->E2 != 0));
    if (rose) {
        PostPendingAction(state, kPendingInterrupt);
    }
}

// The view of one family's layout; GetValue and SetValue are specialised per family, each in
// the family's own file.
template <aux::Status32::Kind K> class Status32 final : public aux::Status32 {
public:
    explicit Status32(const CoreBinding& binding) : state_(binding.state), options_(binding.options) {}

    Kind GetKind() const override { return K; }
    uint32_t GetValue() const override;
    void SetValue(uint32_t value) override;

private:
    State* state_;
    const arch::conf::IsaOptions& options_;
};

template <> uint32_t Status32<aux::Status32::kFinch>::GetValue() const;
template <> void Status32<aux::Status32::kFinch>::SetValue(uint32_t value);
template <> uint32_t Status32<aux::Status32::kPlover>::GetValue() const;
template <> void Status32<aux::Status32::kPlover>::SetValue(uint32_t value);
template <> uint32_t Status32<aux::Status32::kWren>::GetValue() const;
template <> void Status32<aux::Status32::kWren>::SetValue(uint32_t value);
template <> uint32_t Status32<aux::Status32::kHeron>::GetValue() const;
template <> void Status32<aux::Status32::kHeron>::SetValue(uint32_t value);

} // namespace kestro::sys::cpu::aux::impl

#endif
