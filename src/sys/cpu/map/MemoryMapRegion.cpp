// The memory map of Wren from version 2 and of Heron: each of the 16 regions is served by at
// most one closely coupled memory, which claims its regions; every access is checked against
// the end of the memory of its region and raises the memory errors of these families.
#include <cstring>

#include "../BuiltinUnits.h"
#include "MemoryMapBase.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::map {

namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

// Finds the memory of an access through its region and checks both ends of the access against that
// memory's last address. Configure turns the records into ranges, fills the region-to-device table
// and then rebuilds the region bits; until it has run, the table is empty. Lookup tries the page
// entries first, then the exception checks, the closely coupled memories, the cache models and
// finally the backing. The raising methods write into the core's exception object and return true,
// so a failed Lookup leaves its cause there. Raw and block accesses raise nothing and read zeros
// where a core access would fail.
class MemoryMapRegion final : public MemoryMapBase {
public:
    explicit MemoryMapRegion(Processor* core) : MemoryMapBase(core, true) {
        ConfigureAvailableMemoryTargets();
        CreateOrReplaceIccm();
        CreateOrReplaceDccm();
        CreateOrReplaceVectorMem();
        CreateOrReplaceXy(arch::SpadArch::kXmem);
        CreateOrReplaceXy(arch::SpadArch::kYmem);
        ConfigureRegionTargetMap(kTargetAll);
    }

    void Configure() override { Configure(kMappingFull); }
    uint32_t IsMapped(MemoryAccessInitiatorKind initiator, const MappedBlock& block) const override;
    bool IsTarget(MemoryAccessInitiatorKind initiator, uint32_t kinds, uint64_t address) const override;
    uint32_t GetTarget(uint32_t kinds, MappedBlock* block) override;
    MemoryAccessOutcome Lookup(MemoryAccessInitiatorKind initiator, MappedBlock* block) override;

private:
    // All 64 bits are set, so the marker cannot equal a real end, which fits in 32 bits. It also
    // compares above every address, so callers must test for it before comparing.
    static constexpr uint64_t kNoTarget = ~uint64_t{0};

    void Configure(uint32_t mapping_target);
    void MoveXy(SpadKind kind, uint32_t address) override;
    void CreateOrReplaceIccm() override;
    void CreateOrReplaceDccm() override;
    void CreateOrReplaceVectorMem();
    bool NvIccmAction(const Action& action) override;

    bool CcmDirect() const;
    bool IsWrenCore() const { return isa_.IsWren(); }
    // On Wren a memory owns its last region to the end, whatever its size. With a region size of
    // 0x10000000, start 0x80000000 and size 0x2000 give 0x8FFFFFFF; on other cores the result is
    // 0x80001FFF, and an access just past the memory fails the end check.
    uint32_t LastOf(const arch::SpadArch& record) const {
        const uint32_t last = record.start + record.size - 1;
        return IsWrenCore() ? GetRegionBase(last) + region_size_ - 1 : last;
    }
    // As the result of IsMapped, 0 keeps the access in this map and 1 sends it elsewhere. Without
    // the port there is no elsewhere, so Lookup has to produce the error or the null block.
    uint32_t PortRule(MemoryAccessInitiatorKind initiator) const {
        if (initiator == kInitiatorFetch) {
            return isa_.no_cpu_fetch_port ? 0 : 1;
        }
        if (initiator == kInitiatorData) {
            return isa_.no_cpu_data_port ? 0 : 1;
        }
        return 1;
    }
    // The last address the target of the region serves for the initiator; kNoTarget when none.
    uint64_t TargetEnd(MemoryAccessInitiatorKind initiator, uint32_t r) const;
    uint64_t CacheAreaEnd(uint32_t r, uint32_t mask) const;
    // Compares pointers only. Two regions without a device are equal, so an access crossing
    // between them passes this test.
    bool OnOneDevice(uint32_t r, uint64_t end) const {
        return region_devices_[r] == region_devices_[GetRegionIndex(end)];
    }
    bool Cacheable(const CcmDevice* d) const { return d != nullptr && d->IsCacheable(page_size_); }
    // True when the access ends its look-up: an exception was raised (outcome 0) or a block set.
    bool TriggersExceptionSlowPath(MemoryAccessInitiatorKind initiator, uint32_t r, MappedBlock* block,
                                   MemoryAccessOutcome* outcome);

    bool RaiseAccessToUnpopulatedMemoryException(MemoryAccessInitiatorKind initiator, uint32_t vaddr);
    bool RaiseAccessSpanningMultipleTargetsMemoryException(MemoryAccessInitiatorKind initiator,
                                                           uint32_t vaddr);
    bool RaiseBusErrorFromMemory(MemoryAccessInitiatorKind initiator, const MappedBlock& block);
    bool Record(ExceptionCauseEnum cause, uint32_t param, uint32_t efa);

    // Borrowed pointers into the device slots of the base, null where no memory claims the region.
    // Configure alone fills them, so a replaced device or another bank shows up here only after
    // the next Configure.
    CcmDevice* region_devices_[16] = {};
};

// Decides whether the instruction memories and the DCCM may hand out host bytes. Heron and Wren up
// to version 1 always may, unless CCM debugging is enabled; later Wren versions have to pass the
// further tests.
bool MemoryMapRegion::CcmDirect() const {
    if (isa_.ccm_enable_debug) {
        return false;
    }
    if (!isa_.IsWren() || isa_.version <= 1) {
        return true;
    }
    if (isa_.unaligned_option && arch_ != nullptr && !arch_->ccms.empty()) {
        return false;
    }
    // One instruction memory smaller than a page rules out direct access for all memories that use
    // this answer, the DCCM included. With a page size of 0x2000, an ICCM of 0x1000 bytes would
    // fill only half of its page.
    for (SpadKind k : {arch::SpadArch::kIccm0, arch::SpadArch::kIccm1}) {
        if (const arch::SpadArch* r = MemoryMapBase::Record(k); r != nullptr && r->size < page_size_) {
            return false;
        }
    }
    return true;
}

void MemoryMapRegion::CreateOrReplaceIccm() {
    if (!Has(available_, 0x203)) {
        return;
    }
    const bool direct = CcmDirect();
    ReplaceDevice(iccm_[0], arch::SpadArch::kIccm0, direct, false);
    ReplaceDevice(iccm_[1], arch::SpadArch::kIccm1, direct, false);
    // The NV-ICCM is never direct, whatever CcmDirect says, and is marked non-volatile.
    ReplaceDevice(nv_iccm_, arch::SpadArch::kNvIccm, false, true);
    // Translations are purged before the pages are released, because they may still refer to the
    // blocks of the old devices.
    Invalidate(kMappingFull);
    DropPages();
}

void MemoryMapRegion::CreateOrReplaceDccm() {
    CreateOrReplaceSingle(dccm_, arch::SpadArch::kDccm, kTargetDccm, CcmDirect());
}

void MemoryMapRegion::CreateOrReplaceVectorMem() {
    CreateOrReplaceSingle(vecmem_, arch::SpadArch::kVecmem, kTargetVectorMem, device_kind_ == kDirectDevice);
}

// Places all memories anew from their records. The argument only sets how much is invalidated at
// the end: everything for the public Configure, the page caches when MoveXy moved one memory.
void MemoryMapRegion::Configure(uint32_t mapping_target) {
    ConfigureAvailableMemoryTargets();
    if (!Has(available_, 0x61F)) {
        return;
    }
    for (SpadKind k :
         {arch::SpadArch::kIccm0, arch::SpadArch::kIccm1, arch::SpadArch::kNvIccm, arch::SpadArch::kDccm,
          arch::SpadArch::kVecmem, arch::SpadArch::kXmem, arch::SpadArch::kYmem}) {
        // The base class must be named here, since this class's own Record, which fills in an
        // exception, hides the one that finds a memory's record.
        const arch::SpadArch* record = MemoryMapBase::Record(k);
        if (record == nullptr) {
            continue;
        }
        ranges_[k].first = record->start;
        ranges_[k].last = LastOf(*record);
        MoveDevices(k, record->start);
    }
    MAP_LOG(log::kLevelInfo, "[MEMMAP] REGION BASED MEMORY MAP - REGION SIZE: %d (0x%08x)", region_size_,
            region_size_);
    // Without clearing, a region that a memory has moved away from would keep pointing at its
    // device.
    memset(region_devices_, 0, sizeof(region_devices_));
    // Later placements win a region claimed twice: DCCM over VECMEM over YMEM over XMEM over
    // ICCM0 over ICCM1 over NV-ICCM.
    if (Has(available_, 0x203)) {
        for (SpadKind k : {arch::SpadArch::kNvIccm, arch::SpadArch::kIccm1, arch::SpadArch::kIccm0}) {
            const arch::SpadArch* record = MemoryMapBase::Record(k);
            if (record == nullptr) {
                continue;
            }
            const uint32_t first = GetRegionIndex(record->start);
            const uint32_t last = GetRegionIndex(LastOf(*record));
            // Instruction memories must start in regions 0 to 7. One that starts higher is logged
            // and claims no region, though its range and device have already been set above.
            if (first > 7) {
                if (k == arch::SpadArch::kNvIccm) {
                    MAP_LOG(log::kLevelInfo,
                            "[MEMMAP] Requested mapping NV-ICCM onto region %d - NV-ICCM UNREACHABLE.",
                            first);
                } else {
                    MAP_LOG(log::kLevelInfo,
                            "[MEMMAP] Requested mapping ICCM%d onto region %d - ICCM UNREACHABLE.",
                            static_cast<int>(k), first);
                }
                continue;
            }
            // The kind serves as the index into iccm_, so the enumerators of ICCM0 and ICCM1 have
            // to match the two slots.
            CcmDevice* device = k == arch::SpadArch::kNvIccm ? nv_iccm_.get() : iccm_[k].get();
            for (uint32_t r = first; r <= last && r < 16; ++r) {
                region_devices_[r] = device;
                if (k == arch::SpadArch::kNvIccm) {
                    MAP_LOG(log::kLevelDebug0, "[MEMMAP] REGISTERED NV-ICCM - REGION:%d ADDR:0x%08x", r,
                            record->start);
                } else {
                    MAP_LOG(log::kLevelDebug0, "[MEMMAP] REGISTERED ICCM%d - REGION:%d ADDR:0x%08x",
                            static_cast<int>(k), r, record->start);
                }
            }
        }
    }
    for (SpadKind k : {arch::SpadArch::kXmem, arch::SpadArch::kYmem}) {
        const arch::SpadArch* record = MemoryMapBase::Record(k);
        if (record == nullptr) {
            continue;
        }
        const uint32_t first = GetRegionIndex(record->start);
        // The size is counted from the region's base, not from the start address. With 256 MB
        // regions, a start of 0x80000000 and a size of 0x20000000 end at 0x9FFFFFFF and claim
        // regions 8 and 9.
        const uint32_t last = GetRegionIndex(uint64_t{GetRegionBase(record->start)} + record->size - 1);
        for (uint32_t r = first; r <= last && r < 16; ++r) {
            // Only the bank selected at this moment enters the table. Unlike the other memories,
            // XMEM and YMEM may start in either half.
            region_devices_[r] = BankDevice(k, xy_bank_);
            MAP_LOG(log::kLevelDebug0,
                    k == arch::SpadArch::kXmem ? "[MEMMAP] REGISTERED XMEM - REGION:%d ADDR:0x%08x"
                                               : "[MEMMAP] REGISTERED YMEM - REGION:%d ADDR:0x%08x",
                    r, record->start);
        }
    }
    static constexpr struct {
        SpadKind kind;
        const char* unreachable;
        const char* registered;
    } kDataMemories[] = {
        {arch::SpadArch::kVecmem, "[MEMMAP] Requested mapping VECMEM onto region %d - DCCM UNREACHABLE.",
         "[MEMMAP] REGISTERED VECMEM - REGION:%d  ADDR:0x%08x"},
        {arch::SpadArch::kDccm, "[MEMMAP] Requested mapping DCCM onto region %d - DCCM UNREACHABLE.",
         "[MEMMAP] REGISTERED DCCM - REGION:%d  ADDR:0x%08x"},
    };
    for (const auto& m : kDataMemories) {
        const arch::SpadArch* record = MemoryMapBase::Record(m.kind);
        if (record == nullptr) {
            continue;
        }
        const uint32_t first = GetRegionIndex(record->start);
        const uint32_t last = GetRegionIndex(uint64_t{GetRegionBase(record->start)} + record->size - 1);
        // The mirror image of the ICCM rule: DCCM and vector memory must start in regions 8 to 15,
        // otherwise they claim nothing.
        if (first <= 7) {
            MAP_LOG(log::kLevelInfo, m.unreachable, first);
            continue;
        }
        for (uint32_t r = first; r <= last && r < 16; ++r) {
            region_devices_[r] = m.kind == arch::SpadArch::kDccm ? dccm_.get() : vecmem_.get();
            MAP_LOG(log::kLevelDebug0, m.registered, r, record->start);
        }
    }
    Invalidate(mapping_target);
    DropPages();
    // Comes after the placement, so that the region bits are rebuilt from the new ranges and
    // device table.
    ConfigureRegionTargetMap(kTargetAll);
}

// A cached area runs up to the next region that has a target of the mask. With a region shift of
// 28, region 2 and the next such target in region 8, the result is 0x7FFFFFFF. If no later region
// matches, or no such target is available at all, the area reaches the top of the address space.
uint64_t MemoryMapRegion::CacheAreaEnd(uint32_t r, uint32_t mask) const {
    if (Has(available_, mask)) {
        for (uint32_t k = r + 1; k < 16; ++k) {
            if (Has(region_targets_[k], mask)) {
                return (uint64_t{k} << region_shift_) - 1;
            }
        }
    }
    return 0xFFFFFFFF;
}

// The order of the tests is the precedence among targets that share a region: closely coupled
// memories first, then the special regions, and the cache last. It has to agree with the order in
// which Lookup picks a device, or an access would be checked against the end of one memory and
// served by another.
uint64_t MemoryMapRegion::TargetEnd(MemoryAccessInitiatorKind initiator, uint32_t r) const {
    const uint32_t t = region_targets_[r];
    auto last = [&](SpadKind k) -> uint64_t { return ranges_[k].last; };
    auto instruction_memory = [&]() -> uint64_t {
        if (Has(t, kTargetIccm0)) {
            return last(arch::SpadArch::kIccm0);
        }
        if (Has(t, kTargetIccm1)) {
            return last(arch::SpadArch::kIccm1);
        }
        if (Has(t, kTargetNvIccm)) {
            return last(arch::SpadArch::kNvIccm);
        }
        return kNoTarget;
    };
    if (initiator == kInitiatorFetch) {
        // A fetch considers instruction memories only in the lower half and never the data
        // memories, so a region holding just the DCCM has no target for it.
        if (r <= 7 && Has(t, 0x203)) {
            return instruction_memory();
        }
        if (Has(t, kTargetPeripheralRegion)) {
            return peripheral_region_.last;
        }
        if (Has(t, kTargetInstructionCache)) {
            return CacheAreaEnd(r, 0x303);
        }
        return kNoTarget;
    }
    // Data accesses look for DCCM and vector memory in the upper half and for instruction memories
    // in the lower half. XMEM, YMEM and the special regions are accepted in both.
    if (r > 7) {
        if (Has(t, kTargetDccm)) {
            return last(arch::SpadArch::kDccm);
        }
        if (Has(t, kTargetVectorMem)) {
            return last(arch::SpadArch::kVecmem);
        }
    } else if (Has(t, 0x203)) {
        return instruction_memory();
    }
    if (Has(t, kTargetXmem)) {
        return last(arch::SpadArch::kXmem);
    }
    if (Has(t, kTargetYmem)) {
        return last(arch::SpadArch::kYmem);
    }
    if (Has(t, kTargetUncachedRegion)) {
        return uncached_region_.last;
    }
    if (Has(t, kTargetPeripheralRegion)) {
        return peripheral_region_.last;
    }
    if (Has(t, kTargetDataCache)) {
        return CacheAreaEnd(r, 0x387);
    }
    return kNoTarget;
}

// Fills the core's exception object, with the current pc as the return address. The constant true
// lets the raising methods return this call directly as "an exception was raised".
bool MemoryMapRegion::Record(ExceptionCauseEnum cause, uint32_t param, uint32_t efa) {
    exc::Exception& e = core_->exception();
    e.Vector(ExceptionVectorEnum::MemoryError)->Cause(cause)->ParamValue(param);
    e.efa = efa;
    e.eret = core_->state().pc;
    return true;
}

bool MemoryMapRegion::RaiseAccessToUnpopulatedMemoryException(MemoryAccessInitiatorKind initiator,
                                                              uint32_t vaddr) {
    switch (initiator) {
    case kInitiatorFetch: {
        const exc::Exception& e = core_->exception();
        // A pending protection violation of the same fetch takes precedence.
        if (e.vector_number != 0 &&
            e.vector_number == e.GetVectorNumber(ExceptionVectorEnum::ProtectionViolation)) {
            return true;
        }
        return Record(ExceptionCauseEnum::FetchFromUnpopulatedRegion, 0, vaddr);
    }
    case kInitiatorData:
        return Record(ExceptionCauseEnum::DataFromUnpopulatedRegion, 0, vaddr);
    // False means that nothing was recorded: these accesses do not come from the running program,
    // so they must not disturb the core's exception state.
    case kInitiatorRaw:
    case kInitiatorBlock:
        return false;
    }
    KESTRO_UNREACHABLE();
    return false;
}

bool MemoryMapRegion::RaiseAccessSpanningMultipleTargetsMemoryException(MemoryAccessInitiatorKind initiator,
                                                                        uint32_t vaddr) {
    switch (initiator) {
    case kInitiatorFetch:
        return Record(ExceptionCauseEnum::FetchSpanMultipleTargets, 0, vaddr);
    case kInitiatorData:
        return Record(ExceptionCauseEnum::DataSpanMultipleTargets, 0, vaddr);
    case kInitiatorRaw:
    case kInitiatorBlock:
        return false;
    }
    KESTRO_UNREACHABLE();
    return false;
}

bool MemoryMapRegion::RaiseBusErrorFromMemory(MemoryAccessInitiatorKind initiator, const MappedBlock& block) {
    const uint32_t param = core_->state().U != 0 ? 1 : 0;
    const uint32_t paddr = static_cast<uint32_t>(block.physical_address);
    switch (initiator) {
    case kInitiatorFetch:
        return Record(ExceptionCauseEnum::BusErrorFromInstMemory, param, paddr);
    case kInitiatorData:
        // A data access in the normal cache mode reports its virtual address, the other modes the
        // physical one. Fetches always report the physical address.
        return Record(ExceptionCauseEnum::BusErrorFromDataMemory, param,
                      block.cache_mode != kCacheModeNormal ? paddr : block.virtual_address);
    case kInitiatorRaw:
    case kInitiatorBlock:
        return false;
    }
    KESTRO_UNREACHABLE();
    return false;
}

// Runs when no page entry has answered. Three things are judged in turn: where the access starts,
// where it ends, and whether both ends lie on the same device. Returning false lets Lookup go on
// to choose a target.
bool MemoryMapRegion::TriggersExceptionSlowPath(MemoryAccessInitiatorKind initiator, uint32_t r,
                                                MappedBlock* block, MemoryAccessOutcome* outcome) {
    // Block accesses skip every check, even when they run past the end of the memory.
    if (initiator == kInitiatorBlock) {
        return false;
    }
    const uint64_t vaddr = block->virtual_address;
    // The end is inclusive: 0x80001FFE with size 4 ends at 0x80002001. A size of 0 is treated as
    // touching its start address only.
    const uint64_t end = vaddr + block->size - (block->size != 0 ? 1 : 0);
    const uint64_t target_end = TargetEnd(initiator, r);
    const bool none = target_end == kNoTarget;
    *outcome = kMemoryAccessFailed;
    if (initiator == kInitiatorRaw) {
        // A raw access that leaves the target even partly gets the null block for the whole
        // access; the part inside the memory is not served.
        if (none || vaddr > target_end || end > target_end) {
            *outcome = UseNullBlock(block, kMemoryAccessDone);
            return true;
        }
        return false;
    }
    const bool fetch = initiator == kInitiatorFetch;
    const bool no_port = fetch ? isa_.no_cpu_fetch_port : isa_.no_cpu_data_port;
    const uint32_t va = block->virtual_address;
    // With no target in the region, the cause depends on the port: unpopulated without one,
    // spanning several targets with one.
    if (none) {
        return no_port ? RaiseAccessToUnpopulatedMemoryException(initiator, va)
                       : RaiseAccessSpanningMultipleTargetsMemoryException(initiator, va);
    }
    // Beyond the target: a bus error where the target is the upper (fetch) or lower (data)
    // half's memory, else an unpopulated part of the region.
    auto beyond = [&]() {
        const bool bus = fetch ? r > 7 : r <= 7;
        return bus ? RaiseBusErrorFromMemory(initiator, *block)
                   : RaiseAccessToUnpopulatedMemoryException(initiator, va);
    };
    if (vaddr > target_end) {
        return beyond();
    }
    // The access starts inside the target and ends outside it. For example, a 4-byte access at
    // 0x80001FFE crosses a target end of 0x80001FFF.
    if (end > target_end) {
        if (no_port) {
            return beyond();
        }
        if (fetch) {
            return r > 7 ? RaiseBusErrorFromMemory(initiator, *block)
                         : RaiseAccessSpanningMultipleTargetsMemoryException(initiator, va);
        }
        // The bits of the first and the last region are combined, so a target at either end can
        // make the access count as spanning. The mask depends on the cache mode, and modes other
        // than uncached and normal always count as spanning.
        const uint32_t m = region_targets_[r] | region_targets_[GetRegionIndex(end)];
        const bool spanning = block->cache_mode == kCacheModeUncached ? Has(m, 0x307)
                              : block->cache_mode == kCacheModeNormal ? Has(m, 0x387)
                                                                      : true;
        if (spanning) {
            return RaiseAccessSpanningMultipleTargetsMemoryException(initiator, va);
        }
        if (r <= 7) {
            return RaiseBusErrorFromMemory(initiator, *block);
        }
        // Not spanning and above the lower half: the access continues.
        return false;
    }
    // Staying below the target's end is not enough, since a later placement may have taken one of
    // its regions. If the vector memory covers regions 8 and 9 but the DCCM won region 9, an
    // access across that border touches two devices.
    if (!OnOneDevice(r, end)) {
        return RaiseAccessSpanningMultipleTargetsMemoryException(initiator, va);
    }
    return false;
}

// The page entry is keyed by physical page, while region, target end and device come from the
// virtual address.
MemoryAccessOutcome MemoryMapRegion::Lookup(MemoryAccessInitiatorKind initiator, MappedBlock* block) {
    const uint64_t page = block->physical_address & page_mask_;
    const uint32_t r = GetRegionIndex(block->virtual_address);
    const uint32_t t = region_targets_[r];
    auto hit = pages_.find(page);
    if (hit != pages_.end()) {
        if (mem::BlockData* b = SelectBlock(initiator, *block, hit->second)) {
            block->block = b;
            // On a hit, raw and block accesses skip the end checks that follow.
            if (initiator == kInitiatorRaw || initiator == kInitiatorBlock) {
                return kMemoryAccessDoneCacheable;
            }
            // A page entry says nothing about where its memory ends, so each core access is
            // checked again on a hit. The causes are simpler than on the first look-up:
            // unpopulated when the start lies outside, spanning when only the end does, and no bus
            // error.
            const uint64_t vaddr = block->virtual_address;
            const uint64_t end = vaddr + block->size - (block->size != 0 ? 1 : 0);
            uint64_t target_end = TargetEnd(initiator, r);
            // Left as it is, the marker would compare above every address and let the access
            // through.
            if (target_end == kNoTarget) {
                target_end = 0;
            }
            if (vaddr > target_end) {
                RaiseAccessToUnpopulatedMemoryException(initiator, block->virtual_address);
                return kMemoryAccessFailed;
            }
            if (end > target_end || !OnOneDevice(r, end)) {
                RaiseAccessSpanningMultipleTargetsMemoryException(initiator, block->virtual_address);
                return kMemoryAccessFailed;
            }
            // In a region with closely coupled memory, the page may enter the translation cache
            // only if the device allows it and the block is not one that goes through the device.
            if (Has(t, 0x21F)) {
                return Cacheable(region_devices_[r]) && b->kind != mem::BlockData::kDirectDevice
                           ? kMemoryAccessDoneCacheable
                           : kMemoryAccessDone;
            }
            return kMemoryAccessDoneCacheable;
        }
    }
    MemoryAccessOutcome outcome = kMemoryAccessFailed;
    // The checks must come before any block is chosen, because the branches below no longer
    // compare the access with the end of the memory.
    if (TriggersExceptionSlowPath(initiator, r, block, &outcome)) {
        return outcome;
    }
    // Fetch, raw and block accesses reach the instruction memory here, on the instruction side of
    // the page entry. A data access to the same region falls to the next branch and is entered on
    // the data side.
    if (initiator != kInitiatorData && r <= 7 && Has(t, 0x203) && region_devices_[r] != nullptr) {
        return UseLocalBlock(region_devices_[r], block, 0);
    }
    if (initiator != kInitiatorFetch && Has(t, 0x607) && region_devices_[r] != nullptr) {
        return UseLocalBlock(region_devices_[r], block, 1);
    }
    if (initiator != kInitiatorFetch && Has(t, 0x018)) {
        // The bank is read from xy_bank_ instead of the region table, and XMEM wins when the
        // region has both bits.
        CcmDevice* bank =
            BankDevice(Has(t, kTargetXmem) ? arch::SpadArch::kXmem : arch::SpadArch::kYmem, xy_bank_);
        if (bank != nullptr) {
            UseLocalBlock(bank, block, 1);
            // The first look-up of an XY page may enter the page translation cache.
            return kMemoryAccessDoneCacheable;
        }
    }
    // The same conditions appear in IsMapped and IsTarget; if they differed, an access could be
    // announced as cached here and then find no cache model.
    if (block->cache_mode != kCacheModeUncached) {
        if (initiator == kInitiatorFetch && IsCacheModelActive(0) && !Has(t, 0x203) &&
            Has(t, kTargetInstructionCache)) {
            return UseCacheBlock(0, block);
        }
        if (initiator != kInitiatorFetch && IsCacheModelActive(1) && !Has(t, 0x39F) &&
            Has(t, kTargetDataCache)) {
            return UseCacheBlock(1, block);
        }
    }
    if ((initiator == kInitiatorFetch && isa_.no_cpu_fetch_port) ||
        (initiator == kInitiatorData && isa_.no_cpu_data_port)) {
        // Heron reports the missing port as an unpopulated region, while other cores read zeros
        // and ignore writes.
        if (isa_.IsHeron()) {
            RaiseAccessToUnpopulatedMemoryException(initiator, block->virtual_address);
            return kMemoryAccessFailed;
        }
        return UseNullBlock(block, kMemoryAccessDoneCacheable);
    }
    if (!Has(available_, 0x180)) {
        // No target serves the access: raw and loader accesses read zeros, a core access fails
        // with its bus error recorded.
        if (initiator == kInitiatorRaw || initiator == kInitiatorBlock) {
            return UseNullBlock(block, kMemoryAccessDone);
        }
        RaiseUnserved(initiator, *block);
        return kMemoryAccessFailed;
    }
    // Local devices get the first chance at the physical address; the shared backing is asked only
    // when none of them claims it.
    if (PhysicalBlockLookup* local = backing_.local_devices) {
        if (kestro::mem::MemoryDeviceInterface* d = local->FindLocalMemoryDevice(block->physical_address)) {
            block->block = local->GetLocalMemoryDeviceBlockData(block->physical_address, d);
            return kMemoryAccessDoneCacheable;
        }
    }
    if (backing_.shared != nullptr) {
        block->block = backing_.shared->GetBlockData(block->physical_address);
        return kMemoryAccessDoneCacheable;
    }
    if (initiator == kInitiatorRaw || initiator == kInitiatorBlock) {
        return UseNullBlock(block, kMemoryAccessDone);
    }
    RaiseUnserved(initiator, *block);
    return kMemoryAccessFailed;
}

// Looks at the regions of both the first and the last byte, because an access can start in one
// region and end in the next.
uint32_t MemoryMapRegion::IsMapped(MemoryAccessInitiatorKind initiator, const MappedBlock& block) const {
    const uint32_t r1 = GetRegionIndex(block.virtual_address);
    // The cast wraps at 32 bits: an access of 4 bytes at 0xFFFFFFFE ends at address 1, which is in
    // region 0.
    const uint32_t r2 = GetRegionIndex(static_cast<uint32_t>(block.virtual_address + block.size - 1));
    const uint32_t t1 = region_targets_[r1];
    const uint32_t t2 = region_targets_[r2];
    if (t1 == 0 && t2 == 0) {
        return PortRule(initiator);
    }
    // One end in an instruction memory is enough. A crossing access thus comes to this map, where
    // Lookup can raise the spanning error.
    if (initiator != kInitiatorData && r1 <= 7 && Has(t1 | t2, 0x203)) {
        return 0;
    }
    if (initiator == kInitiatorFetch) {
        if (block.cache_mode == kCacheModeUncached) {
            return PortRule(initiator);
        }
        // The cache model, in contrast, must be able to serve both ends.
        const bool icache = IsCacheModelActive(0) && !Has(t1, 0x203) && !Has(t2, 0x203) &&
                            Has(t1, kTargetInstructionCache) && Has(t2, kTargetInstructionCache);
        return icache ? 0 : PortRule(initiator);
    }
    if (Has(t1 | t2, 0x61F)) {
        return 0;
    }
    if (block.cache_mode != kCacheModeUncached && IsCacheModelActive(1) && !Has(t1, 0x39F) &&
        !Has(t2, 0x39F) && Has(t1, kTargetDataCache) && Has(t2, kTargetDataCache)) {
        return 0;
    }
    // The availability bit has to be tested first: the index defaults to 15, so without the test
    // region 15 would match even when no such region is configured.
    if (Has(available_, kTargetUncachedRegion) &&
        (r1 == uncached_region_.index || r2 == uncached_region_.index)) {
        return 0;
    }
    if (Has(available_, kTargetPeripheralRegion) &&
        (r1 == peripheral_region_.index || r2 == peripheral_region_.index)) {
        return 0;
    }
    return PortRule(initiator);
}

bool MemoryMapRegion::IsTarget(MemoryAccessInitiatorKind initiator, uint32_t kinds, uint64_t address) const {
    const uint32_t r = GetRegionIndex(address);
    const uint32_t t = region_targets_[r];
    const uint32_t k = kinds & t;
    if (t == 0) {
        return false;
    }
    // The region holds a memory of a requested kind. A fetch that cannot use it is turned down at
    // once, unless the caller also asked for the caches, which are then tested below.
    if (Has(k, 0x61F)) {
        if (initiator != kInitiatorData && r <= 7 && Has(k, 0x203)) {
            return true;
        }
        if (initiator != kInitiatorFetch) {
            return true;
        }
        if (!Has(kinds, 0x060)) {
            return false;
        }
    }
    if (Has(kinds, 0x060)) {
        if (initiator == kInitiatorFetch) {
            // Tests the region's full bits, not just the requested ones, because a closely coupled
            // memory excludes the cache whether or not the caller asked for it.
            return IsCacheModelActive(0) && !Has(t, 0x203) && Has(t, kTargetInstructionCache);
        }
        if (IsCacheModelActive(1) && !Has(t, 0x39F) && Has(t, kTargetDataCache)) {
            return true;
        }
    }
    if (initiator == kInitiatorFetch) {
        return false;
    }
    return (Has(kinds & available_, kTargetUncachedRegion) && r == uncached_region_.index) ||
           (Has(kinds & available_, kTargetPeripheralRegion) && r == peripheral_region_.index);
}

// Answers only a request for exactly the vector memory; a mask that combines it with other kinds
// gets 0.
uint32_t MemoryMapRegion::GetTarget(uint32_t kinds, MappedBlock* block) {
    if (kinds != kTargetVectorMem || vecmem_ == nullptr) {
        return 0;
    }
    bool cacheable = false;
    // Ownership leaves with release(): the block is not put into a page entry, so DropPages will
    // not free it.
    block->block = MakeLocalBlock(vecmem_.get(), block->physical_address & page_mask_, &cacheable).release();
    return 1;
}

// Handles two sorts of action: the queries answer whether the NV-ICCM holds an address span, the
// others write one word into it.
bool MemoryMapRegion::NvIccmAction(const Action& action) {
    const arch::SpadArch* record = MemoryMapBase::Record(arch::SpadArch::kNvIccm);
    if (action.kind == kActionNvIccmOwnsAddress || action.kind == kActionNvIccmCovers) {
        if (nv_iccm_ == nullptr || record == nullptr) {
            return false;
        }
        const uint32_t first = GetRegionIndex(record->start);
        const uint32_t last = GetRegionIndex(uint64_t{GetRegionBase(record->start)} + record->size - 1);
        const uint32_t r = GetRegionIndex(action.address);
        // For the queries the value is a length in bytes, and a length of 0 asks about the region
        // of the address alone.
        const uint32_t r_end =
            action.value != 0 ? GetRegionIndex(uint64_t{action.address} + action.value - 1) : r;
        // The comparison is by whole regions, not bytes. With 256 MB regions and a small NV-ICCM
        // in region 1, address 0x1FFFFFF0 still counts as covered.
        const bool covers = r >= first && r_end <= last;
        // Ownership also requires that the NV-ICCM won the region, since ICCM0 or ICCM1 may have
        // been placed over it.
        return action.kind == kActionNvIccmCovers ? covers : covers && region_devices_[r] == nv_iccm_.get();
    }
    // Without the memory a write is dropped but still reported as handled.
    if (nv_iccm_ == nullptr) {
        return true;
    }
    // The bytes are handed over in memory order, so a big-endian simulation swaps the word first:
    // 0x11223344 becomes 0x44332211.
    uint32_t data = sim_.big_endian ? __builtin_bswap32(action.value) : action.value;
    kestro::mem::Transaction<kestro::mem::DefaultTransaction> t;
    // Only the program action sets the flag; any other action that gets this far is a plain write.
    t.flags = action.kind == kActionNvIccmProgram ? CcmDevice::kProgram : 0;
    t.address = action.address;
    t.size = 4;
    t.data = reinterpret_cast<uint8_t*>(&data);
    t.agent_id = 0;
    nv_iccm_->Write(t);
    // Neither translations nor page blocks made before the write may be used afterwards, hence the
    // full invalidation.
    Invalidate(kMappingFull);
    DropPages();
    return true;
}

// Replays the whole placement instead of moving one range, because the regions left behind may
// fall back to a memory of lower precedence and the new ones may displace another.
void MemoryMapRegion::MoveXy(SpadKind kind, uint32_t address) {
    arch::SpadArch* record = MemoryMapBase::Record(kind);
    if (record == nullptr) {
        return;
    }
    record->start = address;
    Configure(kMappingPageCaches);
}

MemoryMapInterface* Create(Processor* core) {
    return new MemoryMapRegion(core);
}

} // namespace

// Must run before the factory is asked for a kRegionBased map.
void RegisterMemoryMapRegion() {
    MemoryMapInterface::GetFactory()->Register(MemoryMapInterface::kRegionBased, Create);
}

} // namespace kestro::sys::cpu::map
