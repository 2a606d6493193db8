/*
 * Builds a core and its memory map from options a test sets first, then runs look-ups on that map.
 * SetFamily and AddCcm only fill the option and architecture members, so they must come before
 * Build, which reads them; Look and exception need the core and map that Build creates.
 */
#ifndef KESTRO_TESTS_SYS_CPU_MAP_MAPFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_MAP_MAPFIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "arch/Components.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/BuiltinUnits.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/map/MemoryMapInterface.h"

namespace kestro::sys::cpu::map::testing {

// A bare core of one family with the closely coupled memories a test adds, and the map the
// family's factory key makes for it.
class MapFixture : public ::testing::Test {
protected:
    void SetFamily(uint32_t family, uint32_t version) {
        isa_.family = family;
        isa_.version = version;
    }
    void AddCcm(arch::SpadArch::Kind kind, uint32_t start, uint32_t size) {
        spads_.push_back(std::make_unique<arch::SpadArch>(arch::SpadArch::KindToString(kind), start, size));
        // The architecture holds a bare pointer while spads_ keeps ownership; adding a kind again
        // replaces its entry here.
        core_arch_.ccms[kind] = spads_.back().get();
    }
    void Build() {
        RegisterBuiltinUnits();
        core_ = std::make_unique<Processor>(sim_, isa_, cpu_, Processor::Units{}, &core_arch_);
        // Heron of any version and Wren from version 2 get the region map; Wren 1 and Plover get
        // the range map.
        const bool region = isa_.IsHeron() || (isa_.IsWren() && isa_.version > 1);
        map_.reset(MemoryMapInterface::GetFactory()->CreateObject(
            region ? MemoryMapInterface::kRegionBased : MemoryMapInterface::kRangeBased, core_.get()));
        core_->units().memory_map = map_.get();
        map_->Configure();
    }
    // A look-up of `size` bytes at `address` (virtual and physical alike).
    MemoryAccessOutcome Look(MemoryAccessInitiatorKind initiator, uint32_t address, uint32_t size,
                             MappedBlock* block) {
        *block = MappedBlock{};
        block->virtual_address = address;
        block->physical_address = address;
        // Every initiator other than fetch, raw debugger access included, looks up as a read.
        block->kind = initiator == kInitiatorFetch ? Translation::kFetch : Translation::kRead;
        block->size = size;
        return map_->Lookup(initiator, block);
    }
    exc::Exception& exception() { return core_->exception(); }

    arch::conf::SimOptions sim_;
    arch::conf::IsaOptions isa_;
    arch::conf::CpuOptions cpu_;
    arch::CoreArch core_arch_{"core", 13};
    std::vector<std::unique_ptr<arch::SpadArch>> spads_;
    // Members are destroyed in reverse order, so the map goes first, then the core, then the
    // memories and options it was built from.
    std::unique_ptr<Processor> core_;
    std::unique_ptr<MemoryMapInterface> map_;
};

} // namespace kestro::sys::cpu::map::testing

#endif
