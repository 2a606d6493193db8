/*
 * Builds a configurable core for register tests and gives short accessors to the outcome. A test
 * fills isa_ and attaches components through the Add helpers, then calls Init, which passes
 * everything to AuxRegisterTable; values are then read from state_, while masks, attributes and
 * presence come from table_. Components are owned by the fixture, and core_ holds plain pointers
 * to them.
 */
#ifndef KESTRO_TESTS_SYS_CPU_AUX_AUXSETUPFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_AUX_AUXSETUPFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/map/MemoryMapInterface.h"

namespace kestro::sys::cpu::aux {

constexpr uint32_t kFinch = arch::conf::IsaOptions::kFamilyFinch;
constexpr uint32_t kPlover = arch::conf::IsaOptions::kFamilyPlover;
constexpr uint32_t kWren = arch::conf::IsaOptions::kFamilyWren;
constexpr uint32_t kHeron = arch::conf::IsaOptions::kFamilyHeron;

// One core's options and components, set up through AuxRegisterTable::Init.
class AuxSetupTest : public ::testing::Test {
public:
    using IsaOptions = arch::conf::IsaOptions;

    AuxSetupTest() : core_("core", 13), module_("module"), state_(std::make_unique<State>()) {}

    // Other options keep their settings, so a test can switch family midway without losing the
    // block it has enabled.
    void SetFamily(uint32_t family, uint32_t version = 1) {
        isa_.family = family;
        isa_.version = version;
    }

    // May be called repeatedly. State is reset from the current isa_ first, so values left by an
    // earlier setup don't reach the next one. Changes to options or components take effect only at
    // the next call.
    bool Init() {
        state_->Reset(isa_);
        inputs_.isa = &isa_;
        inputs_.sim = &sim_;
        inputs_.core = &core_;
        inputs_.module = &module_;
        return table_.Init(inputs_, state_.get(), &result_);
    }

    // block_log2 is a power of two, so 5 means 32-byte blocks. A second cache of the same kind
    // replaces the first in core_.
    arch::CacheArch* AddCache(arch::CacheArch::CacheKind kind, uint32_t size, uint32_t block_log2,
                              uint32_t ways) {
        auto* cache = Own(std::make_unique<arch::CacheArch>("cache"));
        cache->size = size;
        cache->block_offset = block_log2;
        cache->ways = ways;
        core_.caches[kind] = cache;
        return cache;
    }
    arch::SpadArch* AddCcm(arch::SpadArch::Kind kind, uint32_t start, uint32_t size) {
        auto* ccm = Own(std::make_unique<arch::SpadArch>("ccm", start, size));
        core_.ccms[kind] = ccm;
        return ccm;
    }
    // An MMU and an MPU share the single core_.mmu slot, so the latest call wins. The returned
    // pointer lets a test adjust further fields before Init.
    arch::MmuArch* AddMemoryUnit(uint32_t kind, uint32_t version) {
        auto* mmu = Own(std::make_unique<arch::MmuArch>("mmu"));
        mmu->kind = kind;
        mmu->version = version;
        core_.mmu = mmu;
        return mmu;
    }
    arch::BpuArch* AddBranchPredictor() {
        auto* bpu = Own(std::make_unique<arch::BpuArch>("bpu"));
        core_.bpu = bpu;
        return bpu;
    }

    uint32_t value(uint32_t number) const { return state_->auxs[number]; }
    uint32_t mask(uint32_t number) const { return table_.mask(number); }
    uint8_t attributes(uint32_t number) const { return table_.attributes(number); }
    bool present(uint32_t number) const { return table_.is_present(number); }

    IsaOptions isa_;
    arch::conf::SimOptions sim_;
    arch::CoreArch core_;
    arch::ModuleArch module_;
    std::unique_ptr<State> state_;
    AuxRegisterSetupInputs inputs_;
    AuxRegisterSetupResult result_;
    AuxRegisterTable table_;

private:
    // The raw pointer is taken before the move empties component. It stays valid when owned_
    // grows, because the vector relocates only the unique_ptrs, not the objects they own.
    template <class T> T* Own(std::unique_ptr<T> component) {
        T* raw = component.get();
        owned_.push_back(std::move(component));
        return raw;
    }
    std::vector<std::unique_ptr<arch::BaseArchitectureComponent>> owned_;
};

} // namespace kestro::sys::cpu::aux

#endif
