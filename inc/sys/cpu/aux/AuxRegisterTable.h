#ifndef KESTRO_SYS_CPU_AUX_AUXREGISTERTABLE_H
#define KESTRO_SYS_CPU_AUX_AUXREGISTERTABLE_H

#include <cstdint>

#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::arch {
class CoreArch;
class ModuleArch;
namespace conf {
class IsaOptions;
class SimOptions;
} // namespace conf
} // namespace kestro::arch

namespace kestro::sys::cpu {
struct State;
namespace map {
class MemoryMapInterface;
}
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::aux {

// ISA_CONFIG of the second generation shows the memory byte order in this bit.
constexpr uint32_t kIsaConfigBigEndian = 1u << 20;

// What the set-up reads. Only `isa` is required; a missing record or unit counts as absent.
struct AuxRegisterSetupInputs {
    const arch::conf::IsaOptions* isa = nullptr;
    // `big_endian` for ISA_CONFIG; none reads as little-endian.
    const arch::conf::SimOptions* sim = nullptr;
    // The core's caches, closely coupled memories, memory unit and branch predictor.
    const arch::CoreArch* core = nullptr;
    // The module's caches and interconnects.
    const arch::ModuleArch* module = nullptr;
    // Cores of the whole system (0xCF on Heron10).
    uint32_t system_core_count = 1;
    // Region bases of the closely coupled memories, and the uncached-region and peripheral
    // actions. Without a map a memory's base is its start and no action is sent.
    map::MemoryMapInterface* memory_map = nullptr;
    // The Jotter branch-history stack is configured.
    bool jotter_configured = false;
    // The extension manager's permission checking, before the set-up adds its own reasons.
    bool permission_checking = false;
    // The extension manager's value of the security build register 0xDB.
    uint32_t secure_build = 0;
};

// What the set-up decided that belongs to other units.
struct AuxRegisterSetupResult {
    // The extension permission registers exist (spfp, dpfp, Plover uix).
    bool permission_registers = false;
    // Permission checking is on (the input, or perms_spfp/perms_dpfp on Wren).
    bool permission_checking = false;
    // `ic_disable_on_reset`: the I-cache starts disabled.
    bool disable_icache = false;
};

// The per-core valid masks and attribute bytes of the auxiliary registers, indexed by register
// number; the values live in State's `auxs`. Built from the catalogue, the family register set
// and the option set-ups by Init, once at construction and on every reset; the access paths
// consult it on every LR, SR and AEX. A number outside the space has mask 0 and attributes 0.
class AuxRegisterTable {
public:
    AuxRegisterTable();
    AuxRegisterTable(const AuxRegisterTable&) = delete;
    AuxRegisterTable& operator=(const AuxRegisterTable&) = delete;

    // Loads the catalogue into the tables and `state->auxs`, runs the set-up of the core family
    // and clears the attribute byte of every register that is not present. False, with one
    // error line and no register present, for a configuration the set-up cannot describe (a
    // core version that is not a power of two, more register banks, actionpoints, MPU regions
    // or DMA registers than the register space holds, a branch-predictor, XY-memory or vector
    // size that the build registers cannot encode). An unknown family only warns and leaves no
    // register present.
    bool Init(const AuxRegisterSetupInputs& inputs, State* state, AuxRegisterSetupResult* result = nullptr);

    uint32_t mask(uint32_t number) const { return number < kAuxRegCount ? masks_[number] : 0; }
    uint8_t attributes(uint32_t number) const { return number < kAuxRegCount ? attributes_[number] : 0; }
    bool is_present(uint32_t number) const { return (attributes(number) & kAuxPresent) != 0; }

    // For writes that change access at run time (the cache RAM-access mode bits).
    void set_mask(uint32_t number, uint32_t mask) {
        if (number < kAuxRegCount) {
            masks_[number] = mask;
        }
    }
    void set_attributes(uint32_t number, uint8_t attributes) {
        if (number < kAuxRegCount) {
            attributes_[number] = attributes;
        }
    }

    const uint32_t* masks() const { return masks_; }
    const uint8_t* attribute_bytes() const { return attributes_; }

private:
    void Clear(State* state);

    uint32_t masks_[kAuxRegCount];
    uint8_t attributes_[kAuxRegCount];
};

} // namespace kestro::sys::cpu::aux

#endif
