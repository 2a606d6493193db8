#ifndef KESTRO_SYS_CPU_MAP_MEMORYMAPINTERFACE_H
#define KESTRO_SYS_CPU_MAP_MEMORYMAPINTERFACE_H

#include <cstdint>
#include <memory>

#include "sys/cpu/memory/MemoryAccess.h"
#include "sys/cpu/memory/PhysicalBlockLookup.h"
#include "sys/mem/BlockData.h"
#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
class CacheModelInterface;
class PhysicalBlockLookup;
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::map {

// The targets a memory map places accesses on, as a bit set.
enum MemoryTargetKind : uint32_t {
    kTargetIccm0 = 0x001,
    kTargetIccm1 = 0x002,
    kTargetDccm = 0x004,
    kTargetXmem = 0x008,
    kTargetYmem = 0x010,
    kTargetInstructionCache = 0x020,
    kTargetDataCache = 0x040,
    kTargetUncachedRegion = 0x080,
    kTargetPeripheralRegion = 0x100,
    kTargetNvIccm = 0x200,
    kTargetVectorMem = 0x400,
    kTargetAll = 0x7FF,
};

// How much of the core's software caches a change of the map invalidates.
enum MappingTarget : uint32_t {
    // The page translation cache, the decoded-instruction cache and all native translations.
    kMappingFull = 0,
    kMappingFullAlias = 1,
    // The page translation cache only.
    kMappingPageCaches = 2,
};

// The core's local memory map: where a translated physical page lives (a closely coupled
// memory, a functional cache model, a special region, or the ordinary path of local devices
// and system memory). Factory keys: 0 range-based, 1 region-based.
class MemoryMapInterface : public BlockMapInterface {
public:
    enum Kind : uint32_t {
        kRangeBased = 0,
        kRegionBased = 1,
    };
    using Factory = util::ParametricFactory<MemoryMapInterface, Kind, Processor>;
    static Factory* GetFactory();

    // The structural changes other units ask of a map.
    enum ActionKind : uint32_t {
        kActionCacheEnabled = 0,
        kActionCacheDisabled = 1,
        kActionSelectXyBank = 2,
        kActionMoveXmem = 3,
        kActionMoveYmem = 4,
        kActionRecreateXmem = 5,
        kActionRecreateYmem = 6,
        kActionRecreateIccm = 7,
        kActionRecreateDccm = 8,
        kActionSetPeripheralRegion = 9,
        kActionSetUncachedRegion = 10,
        kActionNvIccmOwnsAddress = 11,
        kActionNvIccmCovers = 12,
        kActionNvIccmProgram = 13,
        kActionNvIccmWrite = 14,
        // The register names the register set-up uses.
        kSetPeripheralBase = kActionSetPeripheralRegion,
        kSetCacheLimit = kActionSetUncachedRegion,
    };
    struct Action {
        uint32_t kind = 0;
        // Cache selector, XY bank, data word or byte count, per kind.
        uint32_t value = 0;
        uint32_t address = 0;
    };

    // The class of a closely-coupled-memory device: one served through its Read, Write and
    // Fetch operations, or one whose contents are a host buffer the core addresses directly.
    enum DeviceKind : uint32_t {
        kPlainDevice = 0,
        kDirectDevice = 1,
    };

    // The map's record of one physical page; it owns its blocks.
    struct Container {
        static constexpr uint8_t kLocal = 1;
        static constexpr uint8_t kInstructionCache = 2;
        static constexpr uint8_t kDataCache = 4;
        // 0 the local block, 1 the instruction-cache model's, 2 the data-cache model's.
        std::unique_ptr<mem::BlockData> blocks[3];
        uint8_t kinds = 0;
        // Bit 0: the local block was made for a data access.
        uint8_t data_side = 0;
    };

    // What a map reaches beyond its core: the shared memory and the core's local memory devices
    // (for the accesses a map hands to the ordinary path itself), and the functional cache
    // models of the instruction (0) and data (1) sides. Any of them may be null.
    struct Backing {
        mem::SharedMemoryInterface* shared = nullptr;
        PhysicalBlockLookup* local_devices = nullptr;
        CacheModelInterface* cache_models[2] = {nullptr, nullptr};
    };

    ~MemoryMapInterface() override = default;
    // Re-reads the closely-coupled-memory records and rebuilds the map.
    virtual void Configure() = 0;
    // 1: the access takes the ordinary path; 0: Lookup resolves it.
    uint32_t IsMapped(MemoryAccessInitiatorKind initiator, const MappedBlock& block) const override = 0;
    // The address is served, for that initiator, by one of the targets in `kinds`.
    virtual bool IsTarget(MemoryAccessInitiatorKind initiator, uint32_t kinds, uint64_t address) const = 0;
    // 1 when a block of the named target was made for `block->physical_address` (the caller
    // then owns and releases it), else 0.
    virtual uint32_t GetTarget(uint32_t kinds, MappedBlock* block) = 0;
    // 3 done and cacheable, 1 done but not cacheable, 0 failed with the exception recorded.
    MemoryAccessOutcome Lookup(MemoryAccessInitiatorKind initiator, MappedBlock* block) override = 0;
    virtual bool DoAction(const Action& action) = 0;
    // The region (0 to 15) of an address, and the first address of that region.
    virtual uint16_t GetRegionIndex(uint64_t address) const = 0;
    virtual uint32_t GetRegionBase(uint64_t address) const = 0;
    virtual void SetBacking(const Backing& backing) = 0;

    // A register-driven action whose operand is an address (kinds 3, 4, 9, 10).
    bool DoAction(ActionKind kind, uint32_t address) {
        Action action;
        action.kind = kind;
        action.address = address;
        return DoAction(action);
    }
};

} // namespace kestro::sys::cpu::map

#endif
