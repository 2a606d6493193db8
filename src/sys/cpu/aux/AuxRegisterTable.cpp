/*
 * Builds the auxiliary register space of a core: the values held in State, plus a mask and a set
 * of attribute flags for each register number. Init zeroes all three arrays, lays down the rows of
 * kAuxRegInfo, then picks a family from the ISA options and lets AuxRegisterSetup adjust the same
 * arrays in place. The kAuxPresent flag decides whether a register exists, so a refused
 * configuration ends with none present. FindAuxRegInfo searches the constant rows and does not
 * depend on Init.
 */
#include "sys/cpu/aux/AuxRegisterTable.h"

#include <algorithm>
#include <cstring>

#include "AuxRegisterSetup.h"
#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu::aux {

static_assert(sizeof(State::auxs) / sizeof(State::auxs[0]) == kAuxRegCount,
              "the register space and State's value array must have the same extent");

// Binary search, so kAuxRegInfo must stay sorted by ascending number; a row added out of order
// could be missed. Returns null for a number without a row.
const AuxRegInfo* FindAuxRegInfo(uint32_t number) {
    const AuxRegInfo* end = kAuxRegInfo + kAuxRegInfoCount;
    const AuxRegInfo* row = std::lower_bound(kAuxRegInfo, end, number,
                                             [](const AuxRegInfo& r, uint32_t n) { return r.number < n; });
    return row != end && row->number == number ? row : nullptr;
}

AuxRegisterTable::AuxRegisterTable() {
    std::memset(masks_, 0, sizeof(masks_));
    std::memset(attributes_, 0, sizeof(attributes_));
}

// Zeroes values, masks and flags together, so no value outlives the flags that describe it.
void AuxRegisterTable::Clear(State* state) {
    std::memset(state->auxs, 0, sizeof(state->auxs));
    std::memset(masks_, 0, sizeof(masks_));
    std::memset(attributes_, 0, sizeof(attributes_));
}

bool AuxRegisterTable::Init(const AuxRegisterSetupInputs& inputs, State* state,
                            AuxRegisterSetupResult* result) {
    if (state == nullptr || inputs.isa == nullptr) {
        KLOG_ERROR("Auxiliary registers need the core's state and ISA options");
        return false;
    }
    Clear(state);
    // Rows are indexed by their own number, which must therefore be below kAuxRegCount.
    for (const AuxRegInfo& row : kAuxRegInfo) {
        state->auxs[row.number] = row.reset;
        masks_[row.number] = row.mask;
        attributes_[row.number] = static_cast<uint8_t>(row.attributes);
    }

    const arch::conf::IsaOptions& isa = *inputs.isa;
    AuxRegisterSetup::Family family;
    switch (isa.family) {
    case arch::conf::IsaOptions::kFamilyFinch:
        family = AuxRegisterSetup::kFinch;
        break;
    case arch::conf::IsaOptions::kFamilyPlover:
        family = AuxRegisterSetup::kPlover;
        break;
    case arch::conf::IsaOptions::kFamilyWren:
        // Versions 0 and 1 of this family take the first setup; 2 and up take the second.
        family = isa.version < 2 ? AuxRegisterSetup::kWren10 : AuxRegisterSetup::kWren11;
        break;
    case arch::conf::IsaOptions::kFamilyHeron:
        family = AuxRegisterSetup::kHeron10;
        break;
    default:
        KLOG_WARN("Unknown ISA selected");
        // No register is present for an unknown family, yet this counts as success: the reset
        // values and masks stay in place and the result is emptied.
        std::memset(attributes_, 0, sizeof(attributes_));
        if (result != nullptr) {
            *result = AuxRegisterSetupResult{};
        }
        return true;
    }

    // The setup works directly on the arrays filled above, so the default rows must be in place
    // before it runs.
    AuxRegisterSetup setup(inputs, family, state->auxs, masks_, attributes_, *state);
    bool ok = false;
    switch (family) {
    case AuxRegisterSetup::kFinch:
        ok = setup.InitAuxRegisters_finch();
        break;
    case AuxRegisterSetup::kPlover:
        ok = setup.InitAuxRegisters_plover();
        break;
    case AuxRegisterSetup::kWren10:
        ok = setup.InitAuxRegisters_wren10();
        break;
    case AuxRegisterSetup::kWren11:
        ok = setup.InitAuxRegisters_wren11();
        break;
    case AuxRegisterSetup::kHeron10:
        ok = setup.InitAuxRegisters_heron10();
        break;
    }
    if (!ok) {
        // A half-built space would let accesses reach registers of a configuration that was
        // refused; none is present instead.
        Clear(state);
        if (result != nullptr) {
            *result = AuxRegisterSetupResult{};
        }
        return false;
    }
    // A register without kAuxPresent loses its other flags too, so afterwards a nonzero attribute
    // byte implies a present register.
    for (uint32_t number = 0; number < kAuxRegCount; ++number) {
        if ((attributes_[number] & kAuxPresent) == 0) {
            attributes_[number] = 0;
        }
    }
    if (result != nullptr) {
        *result = setup.result();
    }
    return true;
}

} // namespace kestro::sys::cpu::aux
