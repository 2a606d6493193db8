#ifndef KESTRO_SRC_SYS_CPU_MAP_MEMORYMAPBASE_H
#define KESTRO_SRC_SYS_CPU_MAP_MEMORYMAPBASE_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "CcmDevice.h"
#include "arch/Components.h"
#include "log/Logger.h"
#include "sys/cpu/map/MemoryMapInterface.h"

namespace kestro::arch::conf {
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf

// Level-gated lines on the owning core's logger (the global one for a core without).
#define MAP_LOG(level, ...)                                                                                  \
    do {                                                                                                     \
        if (::kestro::log::Logger::level_ >= (level))                                                        \
            logger()->LogMsgEvent<(level)>(__VA_ARGS__);                                                     \
    } while (0)

namespace kestro::sys::cpu::map {

// What the range-based and the region-based maps share: the region geometry, the available
// targets and the per-region target bits, the closely-coupled-memory devices, the page
// entries, the cache and special-region actions and the invalidation levels.
class MemoryMapBase : public MemoryMapInterface {
public:
    ~MemoryMapBase() override;

    uint16_t GetRegionIndex(uint64_t address) const override {
        return static_cast<uint16_t>((address >> region_shift_) & 15);
    }
    uint32_t GetRegionBase(uint64_t address) const override {
        return (15u << region_shift_) & static_cast<uint32_t>(address);
    }
    void SetBacking(const Backing& backing) override { backing_ = backing; }
    bool DoAction(const Action& action) override;

protected:
    using SpadKind = arch::SpadArch::Kind;
    static constexpr uint32_t kMemoryCount = 7;
    static constexpr uint32_t kBankCount = 4;

    // First and last address of a memory; all 0 until Configure.
    struct Range {
        uint32_t first = 0;
        uint32_t last = 0;
        bool Contains(uint64_t a) const { return first <= a && a <= last; }
    };
    struct SpecialRegion {
        uint32_t index = 15;
        uint32_t first = 0;
        uint32_t last = 0;
    };

    MemoryMapBase(Processor* core, bool region_based);

    log::Logger* logger() const;
    arch::SpadArch* Record(SpadKind kind) const;
    // Finch, Siskin and Plover may place instruction and data memories in either half.
    bool IsTwoHalfFamily() const;
    bool IsCacheModelActive(uint32_t side) const {
        return cache_active_[side] && backing_.cache_models[side] != nullptr;
    }
    static bool Has(uint32_t bits, uint32_t mask) { return (bits & mask) != 0; }

    void ConfigureAvailableMemoryTargets();
    void ConfigureRegionTargetMap(uint32_t kinds);
    void Invalidate(uint32_t mapping_target);
    // Releases every page entry; the caller has purged the page translation cache.
    void DropPages();

    // Replaces `slot` with a fresh device of the record of `kind` (no device without a record).
    void ReplaceDevice(std::unique_ptr<CcmDevice>& slot, SpadKind kind, bool direct, bool non_volatile);
    // Recreates the one device of a memory that has no banks, when `target` is available.
    void CreateOrReplaceSingle(std::unique_ptr<CcmDevice>& slot, SpadKind kind, uint32_t target, bool direct);
    void CreateOrReplaceXy(SpadKind kind);
    // Moves the devices of `kind` to `start`; the vector memory keeps its place.
    void MoveDevices(SpadKind kind, uint32_t start);
    CcmDevice* BankDevice(SpadKind kind, uint32_t bank) const {
        return (kind == arch::SpadArch::kXmem ? xmem_ : ymem_)[bank].get();
    }

    // The page entry of `page`, created empty when absent.
    Container& Entry(uint64_t page) { return pages_[page]; }
    // A local block of `device` for `page`: host bytes when the device backs the whole page
    // directly, else a block on the device. `*cacheable` tells whether the page may enter the
    // page translation cache.
    std::unique_ptr<mem::BlockData> MakeLocalBlock(CcmDevice* device, uint64_t page, bool* cacheable) const;
    // Puts a local block into the page's entry and answers it.
    MemoryAccessOutcome UseLocalBlock(CcmDevice* device, MappedBlock* block, uint8_t data_side);
    // Puts a cache-model block of `side` into the page's entry and answers it.
    MemoryAccessOutcome UseCacheBlock(uint32_t side, MappedBlock* block);
    // The hit rules of a page entry; null when the entry has no block for this access.
    mem::BlockData* SelectBlock(MemoryAccessInitiatorKind initiator, const MappedBlock& block,
                                const Container& entry) const;
    // Reads give 0, writes are ignored.
    MemoryAccessOutcome UseNullBlock(MappedBlock* block, MemoryAccessOutcome outcome);
    // An access that nothing answers: a bus error from the memory of the initiator's side, so
    // that a failed look-up never leaves the record empty (an empty record would be entered as
    // the reset vector).
    void RaiseUnserved(MemoryAccessInitiatorKind initiator, const MappedBlock& block);

    // Per map: moving the XY memories, recreating the instruction memories, the NV-ICCM actions.
    virtual void MoveXy(SpadKind kind, uint32_t address) = 0;
    virtual void CreateOrReplaceIccm() = 0;
    virtual void CreateOrReplaceDccm() = 0;
    virtual bool NvIccmAction(const Action& action) = 0;

    Processor* core_;
    const arch::conf::IsaOptions& isa_;
    const arch::conf::SimOptions& sim_;
    arch::CoreArch* arch_;
    bool region_based_;
    uint32_t page_size_;
    uint64_t page_mask_;
    DeviceKind device_kind_;
    uint32_t region_shift_;
    uint32_t region_size_;
    std::map<uint64_t, Container> pages_;
    // Blocks of entries dropped while the page translation cache may still use them; released
    // with the next full drop.
    std::vector<std::unique_ptr<mem::BlockData>> retired_;
    uint32_t available_ = 0;
    uint32_t region_targets_[16] = {};
    Range ranges_[kMemoryCount];
    std::unique_ptr<CcmDevice> iccm_[2];
    std::unique_ptr<CcmDevice> nv_iccm_;
    std::unique_ptr<CcmDevice> dccm_;
    std::unique_ptr<CcmDevice> xmem_[kBankCount];
    std::unique_ptr<CcmDevice> ymem_[kBankCount];
    std::unique_ptr<CcmDevice> vecmem_;
    uint32_t xy_bank_ = 0;
    SpecialRegion peripheral_region_;
    SpecialRegion uncached_region_;
    Backing backing_;
    bool cache_active_[2] = {false, false};

private:
    void PlaceSingle(uint32_t target);
    void SetSpecialRegion(SpecialRegion* region, uint32_t target, uint32_t address);
    void CacheSwitched(uint32_t side, bool on);
    bool SelectXyMemBank(uint32_t bank);

    class NullDevice;
    std::unique_ptr<NullDevice> null_device_;
    std::unique_ptr<mem::BlockData> null_block_;
};

} // namespace kestro::sys::cpu::map

#endif
