// The memory map of the first-generation cores and of Wren version 1: each closely coupled
// memory serves exactly its address range; the regions only tell which targets to consider.
#include "../BuiltinUnits.h"
#include "MemoryMapBase.h"
#include "arch/conf/IsaOptions.h"
#include "sys/cpu/Processor.h"

namespace kestro::sys::cpu::map {

namespace {

// Answers an access from the closely coupled memory whose address range holds it, then from a
// cache model, and last with a zero block or a failure. The target bits of the region filter the
// candidates, and the range test decides. IsMapped and IsTarget apply the same tests without
// touching a block, so their order and conditions must stay in step with Lookup. The constructor
// creates the devices, but ranges stay zero until Configure copies them from the records.
// Configure and MoveXy change ranges and devices together, then invalidate the translations and
// drop the page entries built on the old placement.
class MemoryMapRange final : public MemoryMapBase {
public:
    // The available targets come first because CreateOrReplaceIccm returns early without them. The
    // virtual calls reach this class's versions since its own constructor is running; the base
    // constructor could not make them.
    explicit MemoryMapRange(Processor* core) : MemoryMapBase(core, false) {
        ConfigureAvailableMemoryTargets();
        CreateOrReplaceIccm();
        CreateOrReplaceDccm();
        CreateOrReplaceXy(arch::SpadArch::kXmem);
        CreateOrReplaceXy(arch::SpadArch::kYmem);
        ConfigureRegionTargetMap(kTargetAll);
    }

    void Configure() override;
    uint32_t IsMapped(MemoryAccessInitiatorKind initiator, const MappedBlock& block) const override;
    bool IsTarget(MemoryAccessInitiatorKind initiator, uint32_t kinds, uint64_t address) const override;
    // The 0 tells the caller that the block was left untouched.
    uint32_t GetTarget(uint32_t, MappedBlock*) override { return 0; }
    MemoryAccessOutcome Lookup(MemoryAccessInitiatorKind initiator, MappedBlock* block) override;

private:
    void MoveXy(SpadKind kind, uint32_t address) override;
    void CreateOrReplaceIccm() override;
    void CreateOrReplaceDccm() override;
    bool NvIccmAction(const Action&) override { return false; }

    // The instruction memory whose range holds `a`: ICCM0 first, then ICCM1, each only where
    // it exists (an absent memory's range is all zeros and would claim address 0).
    CcmDevice* IccmAt(uint32_t t, uint64_t a) const {
        if (Has(t, kTargetIccm0) && iccm_[0] != nullptr && ranges_[arch::SpadArch::kIccm0].Contains(a)) {
            return iccm_[0].get();
        }
        if (Has(t, kTargetIccm1) && iccm_[1] != nullptr && ranges_[arch::SpadArch::kIccm1].Contains(a)) {
            return iccm_[1].get();
        }
        return nullptr;
    }
    bool InIccm(uint32_t t, uint64_t a) const { return IccmAt(t, a) != nullptr; }
    bool InDccm(uint32_t t, uint64_t a) const {
        return Has(t, kTargetDccm) && ranges_[arch::SpadArch::kDccm].Contains(a);
    }
    bool InXy(uint32_t t, uint64_t a) const {
        return Has(t, 0x018) &&
               (ranges_[arch::SpadArch::kXmem].Contains(a) || ranges_[arch::SpadArch::kYmem].Contains(a));
    }
    // A result of 1 passes the access on, 0 keeps it in this map. A core without the port has
    // nowhere else to send the access, so it stays here and Lookup answers it with the null block.
    // Raw and block accesses do not depend on the ports.
    uint32_t PortRule(MemoryAccessInitiatorKind initiator) const {
        if (initiator == kInitiatorFetch) {
            return isa_.no_cpu_fetch_port ? 0 : 1;
        }
        if (initiator == kInitiatorData) {
            return isa_.no_cpu_data_port ? 0 : 1;
        }
        return 1;
    }
    // The cache model answers only where the region has none of the 0x203 bits, so an address in
    // such a region but outside the memory's range is not cached either.
    bool ServedByInstructionCache(uint32_t t) const {
        return IsCacheModelActive(0) && !Has(t, 0x203) && Has(t, kTargetInstructionCache);
    }
    bool ServedByDataCache(uint32_t t) const {
        return IsCacheModelActive(1) && !Has(t, 0x39F) && Has(t, kTargetDataCache);
    }
    uint32_t Targets(uint64_t address) const { return region_targets_[GetRegionIndex(address)]; }
};

void MemoryMapRange::CreateOrReplaceIccm() {
    if (!Has(available_, 0x203)) {
        return;
    }
    // A kind without a record ends up with an empty slot, which is what IccmAt tests before it
    // trusts the range.
    ReplaceDevice(iccm_[0], arch::SpadArch::kIccm0, device_kind_ == kDirectDevice, false);
    ReplaceDevice(iccm_[1], arch::SpadArch::kIccm1, device_kind_ == kDirectDevice, false);
    // The translations must go before the pages: they may point at blocks that DropPages releases.
    Invalidate(kMappingFull);
    DropPages();
}

void MemoryMapRange::CreateOrReplaceDccm() {
    CreateOrReplaceSingle(dccm_, arch::SpadArch::kDccm, kTargetDccm, device_kind_ == kDirectDevice);
}

void MemoryMapRange::Configure() {
    ConfigureAvailableMemoryTargets();
    // With none of these targets available, the old ranges, pages and region bits stay as they
    // are.
    if (!Has(available_, 0x21F)) {
        return;
    }
    static constexpr struct {
        SpadKind kind;
        uint32_t target;
        const char* line;
    } kMemories[] = {
        {arch::SpadArch::kIccm0, kTargetIccm0, "[MEMMAP] REGISTERED ICCM: '0x%016llx'-'0x%016llx'"},
        {arch::SpadArch::kIccm1, kTargetIccm1, nullptr},
        {arch::SpadArch::kDccm, kTargetDccm, "[MEMMAP] REGISTERED DCCM: '0x%016llx'-'0x%016llx'"},
        {arch::SpadArch::kXmem, kTargetXmem, "[MEMMAP] REGISTERED XMEM: '0x%016llx'-'0x%016llx'"},
        {arch::SpadArch::kYmem, kTargetYmem, "[MEMMAP] REGISTERED YMEM: '0x%016llx'-'0x%016llx'"},
    };
    for (const auto& m : kMemories) {
        const arch::SpadArch* record = Record(m.kind);
        if (!Has(available_, m.target) || record == nullptr) {
            continue;
        }
        ranges_[m.kind].first = record->start;
        // The last address is inclusive: start 0x80000000 with size 0x2000 gives 0x80001FFF. A
        // memory that ends at the top of the address space still works in 32 bits, as 0xFFFFF000
        // plus 0x1000 wraps to 0 and the subtraction gives 0xFFFFFFFF.
        ranges_[m.kind].last = record->start + record->size - 1;
        // The devices follow the range at once; otherwise an address accepted by the range test
        // would reach a device still based elsewhere.
        MoveDevices(m.kind, record->start);
    }
    MAP_LOG(log::kLevelInfo, "[MEMMAP] RANGE BASED MEMORY MAP.");
    for (const auto& m : kMemories) {
        // The ICCM line covers the instruction memories and prints the ICCM0 range.
        const bool present =
            m.kind == arch::SpadArch::kIccm0 ? Has(available_, 0x203) : Has(available_, m.target);
        if (m.line != nullptr && present) {
            MAP_LOG(log::kLevelDebug0, m.line, static_cast<unsigned long long>(ranges_[m.kind].first),
                    static_cast<unsigned long long>(ranges_[m.kind].last));
        }
    }
    Invalidate(kMappingFull);
    DropPages();
    // The region bits are rebuilt once ranges and devices are in place, because the look-ups
    // consult them before testing a range.
    ConfigureRegionTargetMap(kTargetAll);
}

uint32_t MemoryMapRange::IsMapped(MemoryAccessInitiatorKind initiator, const MappedBlock& block) const {
    const uint64_t a = block.virtual_address;
    const uint32_t t = Targets(a);
    // A region without target bits counts as unmapped even on a core without the port; PortRule is
    // not asked.
    if (t == 0) {
        return 1;
    }
    if (InIccm(t, a)) {
        return 0;
    }
    if (initiator != kInitiatorFetch && (InDccm(t, a) || InXy(t, a))) {
        return 0;
    }
    if (block.cache_mode == kCacheModeUncached) {
        return PortRule(initiator);
    }
    if (initiator == kInitiatorFetch) {
        return ServedByInstructionCache(t) ? 0 : PortRule(initiator);
    }
    return ServedByDataCache(t) ? 0 : PortRule(initiator);
}

bool MemoryMapRange::IsTarget(MemoryAccessInitiatorKind initiator, uint32_t kinds, uint64_t address) const {
    const uint32_t t = Targets(address);
    // Only the memory tests use the narrowed bits. The cache tests below need the full set, since
    // a closely coupled memory in the region excludes the cache even when the caller did not ask
    // for that memory.
    const uint32_t k = kinds & t;
    if (t == 0) {
        return false;
    }
    if (InIccm(k, address)) {
        return true;
    }
    if (initiator != kInitiatorFetch && (InDccm(k, address) || InXy(k, address))) {
        return true;
    }
    if (!Has(kinds, 0x060)) {
        return false;
    }
    return initiator == kInitiatorFetch ? ServedByInstructionCache(t) : ServedByDataCache(t);
}

MemoryAccessOutcome MemoryMapRange::Lookup(MemoryAccessInitiatorKind initiator, MappedBlock* block) {
    // Page entries are keyed by physical page, whereas the region and range tests further down use
    // the virtual address.
    const uint64_t page = block->physical_address & page_mask_;
    auto hit = pages_.find(page);
    if (hit != pages_.end()) {
        if (mem::BlockData* b = SelectBlock(initiator, *block, hit->second)) {
            block->block = b;
            // A local page that runs past its device stays out of the page translation cache.
            return b->kind == mem::BlockData::kDirectDevice ? kMemoryAccessDone : kMemoryAccessDoneCacheable;
        }
    }
    const uint64_t a = block->virtual_address;
    const uint32_t t = Targets(a);
    // Instruction memories are tried first for every initiator, so a data access to an address
    // that an ICCM and the DCCM both cover goes to the ICCM.
    if (CcmDevice* iccm = IccmAt(t, a)) {
        return UseLocalBlock(iccm, block, 0);
    }
    if (initiator != kInitiatorFetch) {
        if (InDccm(t, a)) {
            return UseLocalBlock(dccm_.get(), block, 0);
        }
        if (Has(t, kTargetXmem) && ranges_[arch::SpadArch::kXmem].Contains(a)) {
            return UseLocalBlock(xmem_[xy_bank_].get(), block, 0);
        }
        if (Has(t, kTargetYmem) && ranges_[arch::SpadArch::kYmem].Contains(a)) {
            return UseLocalBlock(ymem_[xy_bank_].get(), block, 0);
        }
    }
    if (block->cache_mode != kCacheModeUncached) {
        if (initiator == kInitiatorFetch && ServedByInstructionCache(t)) {
            return UseCacheBlock(0, block);
        }
        if (initiator != kInitiatorFetch && ServedByDataCache(t)) {
            return UseCacheBlock(1, block);
        }
    }
    if ((initiator == kInitiatorFetch && isa_.no_cpu_fetch_port) ||
        (initiator == kInitiatorData && isa_.no_cpu_data_port)) {
        return UseNullBlock(block, kMemoryAccessDoneCacheable);
    }
    // No target serves the access. Debugger and loader accesses read zeros rather than fail;
    // a core access fails with its bus error recorded.
    if (initiator == kInitiatorRaw || initiator == kInitiatorBlock) {
        return UseNullBlock(block, kMemoryAccessDone);
    }
    RaiseUnserved(initiator, *block);
    return kMemoryAccessFailed;
}

void MemoryMapRange::MoveXy(SpadKind kind, uint32_t address) {
    arch::SpadArch* record = Record(kind);
    if (record == nullptr) {
        return;
    }
    // The record changes too, so a later Configure keeps the new place instead of restoring the
    // old one.
    record->start = address;
    ranges_[kind].first = address;
    ranges_[kind].last = address + record->size - 1;
    // Every existing bank moves, not just the selected one, so that a bank selected later answers
    // at the same addresses.
    for (uint32_t bank = 0; bank < kBankCount; ++bank) {
        if (CcmDevice* d = BankDevice(kind, bank)) {
            d->Move(address);
        }
    }
    Invalidate(kMappingPageCaches);
    DropPages();
    ConfigureRegionTargetMap(kind == arch::SpadArch::kXmem ? kTargetXmem : kTargetYmem);
}

MemoryMapInterface* Create(Processor* core) {
    return new MemoryMapRange(core);
}

} // namespace

// The factory can build this map for kRangeBased only after this has run.
void RegisterMemoryMapRange() {
    MemoryMapInterface::GetFactory()->Register(MemoryMapInterface::kRangeBased, Create);
}

} // namespace kestro::sys::cpu::map
