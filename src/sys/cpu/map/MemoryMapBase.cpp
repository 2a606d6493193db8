/*
 * Keeps a core's local memory map: which targets exist, which of sixteen address regions each one
 * serves, the devices behind them and the blocks built for pages in use.
 * ConfigureAvailableMemoryTargets fills available_, and ConfigureRegionTargetMap turns it into
 * region_targets_, so they run in that order. Blocks are built on the first access to a page and
 * kept in pages_. DoAction changes the map while the core runs; the changes handled here purge the
 * core's page cache before the blocks it may point to are freed.
 */
#include "MemoryMapBase.h"

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/DcodeCache.h"
#include "sys/cpu/Processor.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::map {

using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;

// The page of reads that give 0 and writes that vanish.
class MemoryMapBase::NullDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    using Plain = kestro::mem::Transaction<kestro::mem::DefaultTransaction>;
    using Masked = kestro::mem::Transaction<kestro::mem::TransformTransaction>;
    uint32_t Fetch(Plain& t) override { return Read(t); }
    uint32_t Read(Plain& t) override {
        // Null data ends the loop at once, and the read still succeeds.
        for (uint32_t i = 0; t.data != nullptr && i < t.size; ++i) {
            t.data[i] = 0;
        }
        return 0;
    }
    uint32_t Write(Plain&) override { return 0; }
    uint32_t Write(Masked&) override { return 0; }
};

// Members are initialised in the order the class declares them, so isa_, arch_ and page_size_ must
// be declared before the members computed from them. The page mask is right only for a
// power-of-two page size: 8192 clears the low 13 bits. With 32-bit addresses the region shift is
// 28 and the region size 0x10000000; the shift is done in 64 bits because 1 << 32 does not fit in
// 32.
MemoryMapBase::MemoryMapBase(Processor* core, bool region_based)
    : core_(core), isa_(core->isa_options()), sim_(core->sim_options()), arch_(core->core_arch()),
      region_based_(region_based), page_size_(arch_ != nullptr ? arch_->page.page_size : 8192),
      page_mask_(~uint64_t{page_size_ - 1}),
      device_kind_(isa_.ccm_enable_debug ? kPlainDevice : kDirectDevice), region_shift_(isa_.addr_size - 4),
      region_size_(static_cast<uint32_t>((uint64_t{1} << isa_.addr_size) / 16)),
      null_device_(std::make_unique<NullDevice>()) {
    // One block stands for every unserved address, which works because the null device never looks
    // at the address.
    null_block_ = std::make_unique<mem::BlockData>(0, null_device_.get());
    // Both special regions begin as the top one. With 32-bit addresses `first` is 0xF0000000;
    // adding the region size wraps to 0, and taking 1 away gives the intended last address
    // 0xFFFFFFFF.
    for (SpecialRegion* r : {&peripheral_region_, &uncached_region_}) {
        r->index = 15;
        r->first = 15u << region_shift_;
        r->last = r->first + region_size_ - 1;
    }
}

MemoryMapBase::~MemoryMapBase() {
    // Page entries refer to the devices: they go first.
    pages_.clear();
    retired_.clear();
}

log::Logger* MemoryMapBase::logger() const {
    return core_->logger() != nullptr ? core_->logger() : log::Logger::GetInstance();
}

// Null means that the memory is absent. Its bit then stays out of available_, and ReplaceDevice
// leaves its slot empty.
arch::SpadArch* MemoryMapBase::Record(SpadKind kind) const {
    if (arch_ == nullptr) {
        return nullptr;
    }
    auto it = arch_->ccms.find(kind);
    // A memory of no bytes would claim everything below its start once its last address
    // wrapped: it counts as absent.
    return it != arch_->ccms.end() && it->second != nullptr && it->second->size != 0 ? it->second : nullptr;
}

bool MemoryMapBase::IsTwoHalfFamily() const {
    return isa_.IsFinch() || isa_.IsPlover();
}

// Rebuilds available_ from nothing: memories and caches from the architecture record, the two
// special regions from the ISA options. It leaves region_targets_ alone, so
// ConfigureRegionTargetMap has to follow.
void MemoryMapBase::ConfigureAvailableMemoryTargets() {
    available_ = 0;
    static constexpr struct {
        SpadKind kind;
        uint32_t target;
        bool region_only;
    } kRecords[] = {
        {arch::SpadArch::kIccm0, kTargetIccm0, false},     {arch::SpadArch::kIccm1, kTargetIccm1, false},
        {arch::SpadArch::kDccm, kTargetDccm, false},       {arch::SpadArch::kXmem, kTargetXmem, false},
        {arch::SpadArch::kYmem, kTargetYmem, false},       {arch::SpadArch::kNvIccm, kTargetNvIccm, true},
        {arch::SpadArch::kVecmem, kTargetVectorMem, true},
    };
    for (const auto& r : kRecords) {
        // Targets marked region_only are counted only when the map is region based, even if their
        // record exists.
        if ((region_based_ || !r.region_only) && Record(r.kind) != nullptr) {
            available_ |= r.target;
        }
    }
    if (arch_ != nullptr) {
        if (arch_->caches.count(arch::CacheArch::kInstructionCache) != 0) {
            available_ |= kTargetInstructionCache;
        }
        if (arch_->caches.count(arch::CacheArch::kDataCache) != 0) {
            available_ |= kTargetDataCache;
        }
    }
    if (isa_.dc_uncached_region) {
        available_ |= kTargetUncachedRegion;
    }
    if (isa_.has_dmp_peripheral) {
        available_ |= kTargetPeripheralRegion;
    }
}

// Sets the target's bit in each region its range touches, and relies on ranges_ being up to date
// for that kind. With 32-bit addresses, a data memory at 0x80000000 to 0x9FFFFFFF marks regions 8
// and 9.
void MemoryMapBase::PlaceSingle(uint32_t target) {
    SpadKind kind;
    bool instruction_side = false;
    // The range-based map of the two families named in IsTwoHalfFamily lets either kind of memory
    // lie in either half.
    bool half_rule = region_based_ || !IsTwoHalfFamily();
    switch (target) {
    case kTargetIccm0:
        kind = arch::SpadArch::kIccm0;
        instruction_side = true;
        break;
    case kTargetIccm1:
        kind = arch::SpadArch::kIccm1;
        instruction_side = true;
        break;
    case kTargetNvIccm:
        kind = arch::SpadArch::kNvIccm;
        instruction_side = true;
        break;
    case kTargetDccm:
        kind = arch::SpadArch::kDccm;
        break;
    case kTargetVectorMem:
        kind = arch::SpadArch::kVecmem;
        break;
    default: // XMEM and YMEM live in either half.
        kind = target == kTargetXmem ? arch::SpadArch::kXmem : arch::SpadArch::kYmem;
        half_rule = false;
        break;
    }
    const Range& range = ranges_[kind];
    const uint32_t first = GetRegionIndex(range.first);
    const uint32_t last = GetRegionIndex(range.last);
    // Instruction memories serve the lower half, data memories the upper half.
    if (half_rule && (instruction_side ? first > 7 : first <= 7)) {
        // Only the first region is judged. An instruction memory that starts in region 7 and runs
        // into 8 marks both, while one that starts in 8 marks none.
        return;
    }
    for (uint32_t r = first; r <= last && r < 16; ++r) {
        region_targets_[r] |= target;
    }
}

// Clears the given kinds from every region, then places again those that are available. A group
// calls this method for its members until single targets are reached: 0x01C leads to DCCM and
// 0x018, and 0x018 leads to XMEM and YMEM. Each nested call clears only its own bits, so members
// placed earlier stay. `kinds` must be a value with a case below, since other combinations end up
// cleared.
void MemoryMapBase::ConfigureRegionTargetMap(uint32_t kinds) {
    for (uint32_t& t : region_targets_) {
        t &= ~kinds;
    }
    // An absent target leaves here already cleared, which is how CacheSwitched takes a disabled
    // cache out of the map.
    if ((available_ & kinds) == 0) {
        return;
    }
    auto members = [&](std::initializer_list<uint32_t> list) {
        // A nested group is entered when at least one of its members is available; its own call
        // then skips the absent ones.
        for (uint32_t m : list) {
            if ((available_ & m) != 0) {
                ConfigureRegionTargetMap(m);
            }
        }
    };
    switch (kinds) {
    case kTargetIccm0:
    case kTargetIccm1:
    case kTargetDccm:
    case kTargetXmem:
    case kTargetYmem:
    case kTargetNvIccm:
        PlaceSingle(kinds);
        break;
    case kTargetVectorMem:
        if (!region_based_) {
            KESTRO_UNREACHABLE();
        }
        PlaceSingle(kinds);
        break;
    case kTargetInstructionCache:
    case kTargetDataCache:
        // A cache may serve any region, so its bit stands beside those of the local memories.
        for (uint32_t& t : region_targets_) {
            t |= kinds;
        }
        break;
    case kTargetUncachedRegion:
        // The index is read here, so a moved region must have its new index before this call.
        region_targets_[uncached_region_.index] |= kinds;
        break;
    case kTargetPeripheralRegion:
        region_targets_[peripheral_region_.index] |= kinds;
        break;
    case 0x018:
        members({kTargetXmem, kTargetYmem});
        break;
    case 0x01C:
        members({kTargetDccm, 0x018});
        break;
    case 0x060:
        members({kTargetInstructionCache, kTargetDataCache});
        break;
    case 0x180:
        members({kTargetUncachedRegion, kTargetPeripheralRegion});
        break;
    case 0x203:
        members({kTargetIccm0, kTargetIccm1, kTargetNvIccm});
        break;
    case 0x207:
        members({kTargetIccm0, kTargetIccm1, kTargetNvIccm, kTargetDccm});
        break;
    case kTargetAll:
        // DCCM is placed with 0x207, so 0x018 is enough for the data memories that remain.
        members({0x207, 0x060, 0x180, 0x018});
        if (region_based_) {
            members({kTargetVectorMem});
        }
        break;
    default:
        break;
    }
}

// The full form also drops decoded instructions and translated code; the page cache form keeps
// both. Another value is a programming error.
void MemoryMapBase::Invalidate(uint32_t mapping_target) {
    switch (mapping_target) {
    case kMappingFull:
    case kMappingFullAlias:
        core_->page_cache().Purge(kPageCacheAll);
        if (isa::zorn::DcodeCache* dcode = core_->units().dcode_cache) {
            dcode->InvalidateAll();
        }
        core_->RemoveTranslations();
        break;
    case kMappingPageCaches:
        core_->page_cache().Purge(kPageCacheAll);
        break;
    default:
        KESTRO_UNREACHABLE();
    }
}

// Frees every block, including the retired ones. Anything that still points to a block must be
// purged first, so callers run Invalidate before this.
void MemoryMapBase::DropPages() {
    pages_.clear();
    retired_.clear();
}

void MemoryMapBase::ReplaceDevice(std::unique_ptr<CcmDevice>& slot, SpadKind kind, bool direct,
                                  bool non_volatile) {
    // Emptying the slot first leaves it null when the record is gone. The old contents are lost in
    // either case, and the new device starts at the record's address.
    slot.reset();
    const arch::SpadArch* record = Record(kind);
    if (record == nullptr) {
        return;
    }
    slot = CcmDevice::Create(record->name, record->start, record->size, direct, non_volatile);
    // A direct device has undefined contents until Init, while a plain one fills itself with zeros
    // when it is made.
    if (direct) {
        slot->Init(sim_.mem_init_value);
    }
}

void MemoryMapBase::CreateOrReplaceSingle(std::unique_ptr<CcmDevice>& slot, SpadKind kind, uint32_t target,
                                          bool direct) {
    // An unavailable target keeps whatever its slot holds.
    if (!Has(available_, target)) {
        return;
    }
    ReplaceDevice(slot, kind, direct, false);
    Invalidate(kMappingPageCaches);
    DropPages();
}

// Moves only the devices. Pages and caches built for the old addresses stay, so the caller has to
// drop them.
void MemoryMapBase::MoveDevices(SpadKind kind, uint32_t start) {
    switch (kind) {
    case arch::SpadArch::kIccm0:
    case arch::SpadArch::kIccm1:
        // The kind itself is the index into iccm_, so this relies on the values of kIccm0 and
        // kIccm1 being valid indices.
        if (iccm_[kind] != nullptr) {
            iccm_[kind]->Move(start);
        }
        break;
    case arch::SpadArch::kNvIccm:
        if (nv_iccm_ != nullptr) {
            nv_iccm_->Move(start);
        }
        break;
    case arch::SpadArch::kDccm:
        if (dccm_ != nullptr) {
            dccm_->Move(start);
        }
        break;
    case arch::SpadArch::kXmem:
    case arch::SpadArch::kYmem:
        // The banks not selected move too, so that a later SelectXyMemBank finds them at the same
        // base.
        for (uint32_t bank = 0; bank < kBankCount; ++bank) {
            if (CcmDevice* d = BankDevice(kind, bank)) {
                d->Move(start);
            }
        }
        break;
    case arch::SpadArch::kVecmem:
        break;
    }
}

void MemoryMapBase::CreateOrReplaceXy(SpadKind kind) {
    const uint32_t target = kind == arch::SpadArch::kXmem ? kTargetXmem : kTargetYmem;
    if ((available_ & target) == 0) {
        return;
    }
    // Every bank is made from the one record.
    for (uint32_t bank = 0; bank < kBankCount; ++bank) {
        // The debug option, through device_kind_, decides whether the banks are direct or plain
        // devices.
        ReplaceDevice((kind == arch::SpadArch::kXmem ? xmem_ : ymem_)[bank], kind,
                      device_kind_ == kDirectDevice, false);
    }
    Invalidate(kMappingPageCaches);
    DropPages();
}

// Picks one of three forms: a device block for transactions, a host pointer for a page that lies
// wholly in a direct device, or a block that asks the direct device on each access.
std::unique_ptr<mem::BlockData> MemoryMapBase::MakeLocalBlock(CcmDevice* device, uint64_t page,
                                                              bool* cacheable) const {
    if (!device->direct()) {
        *cacheable = device->IsCacheable(page_size_);
        // CcmDevice derives from both device interfaces, so the cast states which kind of block is
        // wanted.
        return std::make_unique<mem::BlockData>(page,
                                                static_cast<kestro::mem::MemoryDeviceInterface*>(device));
    }
    // Holds does not alias, so a page outside the device's own range fails here too. A memory of
    // 4096 bytes can never hold a page of 8192.
    if (device->Holds(page, page_size_)) {
        *cacheable = device->IsCacheable(page_size_);
        return std::make_unique<mem::BlockData>(page, device->GetHostAddress(page));
    }
    // The page runs past the device's bytes: host access through the page would leave the
    // buffer, so each access asks the device for its own bytes and the page stays uncached.
    *cacheable = false;
    return std::make_unique<mem::BlockData>(
        page, static_cast<kestro::mem::DirectMemoryAccessDeviceInterface*>(device));
}

// Builds the page's local block on first use and reuses it afterwards. With 8192-byte pages,
// 0x80003124 belongs to page 0x80002000. The data_side value is that of the access that built the
// block, and SelectBlock reads it later.
MemoryAccessOutcome MemoryMapBase::UseLocalBlock(CcmDevice* device, MappedBlock* block, uint8_t data_side) {
    const uint64_t page = block->physical_address & page_mask_;
    Container& entry = Entry(page);
    if (entry.blocks[0] == nullptr) {
        bool cacheable = false;
        entry.blocks[0] = MakeLocalBlock(device, page, &cacheable);
        entry.kinds |= Container::kLocal;
        entry.data_side = data_side;
    }
    block->block = entry.blocks[0].get();
    // The region map keeps every page of a device of partial pages uncached; either map keeps
    // a page that runs past its device's bytes uncached.
    const bool cacheable = block->block->kind != mem::BlockData::kDirectDevice &&
                           (!region_based_ || device->IsCacheable(page_size_));
    // The answer comes from the block's kind and the device, not from the flag MakeLocalBlock set,
    // so a reused block gives the same outcome as a new one.
    return cacheable ? kMemoryAccessDoneCacheable : kMemoryAccessDone;
}

MemoryAccessOutcome MemoryMapBase::UseCacheBlock(uint32_t side, MappedBlock* block) {
    const uint64_t page = block->physical_address & page_mask_;
    Container& entry = Entry(page);
    // Slot 0 belongs to the local block, so side 0 uses slot 1 and side 1 uses slot 2. One page
    // can hold all three.
    std::unique_ptr<mem::BlockData>& slot = entry.blocks[1 + side];
    if (slot == nullptr) {
        slot = std::make_unique<mem::BlockData>(page, backing_.cache_models[side]);
        entry.kinds |= side == 0 ? Container::kInstructionCache : Container::kDataCache;
    }
    block->block = slot.get();
    return kMemoryAccessDoneCacheable;
}

// Chooses among the blocks a page already has and builds none. The result is null when the slot it
// picks is empty, so callers must test it.
mem::BlockData* MemoryMapBase::SelectBlock(MemoryAccessInitiatorKind initiator, const MappedBlock& block,
                                           const Container& entry) const {
    const bool fetch = initiator == kInitiatorFetch;
    // Uncached accesses use slot 0 for fetches and data alike.
    if (block.cache_mode == kCacheModeUncached) {
        return entry.blocks[0].get();
    }
    if (entry.kinds == Container::kLocal) {
        // A local block made by a data access does not serve fetches.
        return fetch && (entry.data_side & 1) != 0 ? entry.blocks[1].get() : entry.blocks[0].get();
    }
    return entry.blocks[fetch ? 1 : 2].get();
}

// The caller chooses the outcome to report. The block belongs to the map and not to pages_, so
// DropPages does not free it.
MemoryAccessOutcome MemoryMapBase::UseNullBlock(MappedBlock* block, MemoryAccessOutcome outcome) {
    block->block = null_block_.get();
    return outcome;
}

// Fills in the core's exception for an access that nothing served. The cause tells fetches from
// data accesses, and the parameter is 1 when U is set, else 0.
void MemoryMapBase::RaiseUnserved(MemoryAccessInitiatorKind initiator, const MappedBlock& block) {
    exc::Exception& e = core_->exception();
    e.Vector(ExceptionVectorEnum::MemoryError)
        ->Cause(initiator == kInitiatorFetch ? ExceptionCauseEnum::BusErrorFromInstMemory
                                             : ExceptionCauseEnum::BusErrorFromDataMemory)
        ->ParamValue(core_->state().U != 0 ? 1 : 0);
    // The faulting address is the virtual one the program used, not the physical one.
    e.efa = block.virtual_address;
    e.eret = core_->state().pc;
}

// Turns one cache on or off, side 0 for instructions and side 1 for data. The purges come first
// because the core's page cache may still point to the blocks freed below; only this side is
// purged.
void MemoryMapBase::CacheSwitched(uint32_t side, bool on) {
    if (side == 0) {
        if (isa::zorn::DcodeCache* dcode = core_->units().dcode_cache) {
            dcode->InvalidateAll();
        }
        core_->page_cache().Purge(kPageCacheFetch);
    } else {
        core_->page_cache().Purge(kPageCacheRead);
        core_->page_cache().Purge(kPageCacheWrite);
    }
    // Entries whose block for this cache is a model page go; their other blocks may still be in
    // the other side's translation tables, so they are kept until the next full drop.
    for (auto it = pages_.begin(); it != pages_.end();) {
        std::unique_ptr<mem::BlockData>& own = it->second.blocks[1 + side];
        if (own != nullptr && own->kind == mem::BlockData::kCacheModel) {
            // This block can be freed at once, since its side was purged above. Resetting it also
            // keeps it out of the loop that retires the others.
            own.reset();
            for (std::unique_ptr<mem::BlockData>& other : it->second.blocks) {
                if (other != nullptr) {
                    retired_.push_back(std::move(other));
                }
            }
            // erase returns the next entry, so the iterator is not advanced again.
            it = pages_.erase(it);
        } else {
            ++it;
        }
    }
    const uint32_t bit = side == 0 ? kTargetInstructionCache : kTargetDataCache;
    cache_active_[side] = on;
    if (on) {
        available_ |= bit;
    } else {
        available_ &= ~bit;
    }
    // This reads available_, so the bit had to change first: when set, the cache is placed in
    // every region, and when cleared it is removed from all.
    ConfigureRegionTargetMap(bit);
}

bool MemoryMapBase::SelectXyMemBank(uint32_t bank) {
    // The current bank and a bank out of range both change nothing, yet still count as handled.
    if (bank == xy_bank_ || bank >= kBankCount) {
        return true;
    }
    xy_bank_ = bank;
    // The same addresses now mean another bank's device, so blocks made for the old bank must go.
    // Translated code is kept.
    Invalidate(kMappingPageCaches);
    DropPages();
    return true;
}

// Moves a special region to the whole region that contains `address`. With 32-bit addresses,
// 0xC0001000 gives index 12 and the range 0xC0000000 to 0xCFFFFFFF. The index is set before the
// target map is rebuilt, and translated code is dropped along with the pages.
void MemoryMapBase::SetSpecialRegion(SpecialRegion* region, uint32_t target, uint32_t address) {
    region->index = GetRegionIndex(address);
    region->first = region->index << region_shift_;
    region->last = GetRegionBase(address) + region_size_ - 1;
    ConfigureRegionTargetMap(target);
    Invalidate(kMappingFull);
    DropPages();
}

// Sends a run-time change to the method that carries it out. `value` is a cache side or a bank
// number, and `address` is a new base or an address in the wanted region. True means handled,
// except that the non-volatile actions return the result of NvIccmAction.
bool MemoryMapBase::DoAction(const Action& action) {
    switch (action.kind) {
    case kActionCacheEnabled:
    case kActionCacheDisabled:
        // The side indexes cache_active_ and the block slots, so only 0 and 1 may pass.
        if (action.value > 1) {
            KESTRO_UNREACHABLE();
        }
        CacheSwitched(action.value, action.kind == kActionCacheEnabled);
        return true;
    case kActionSelectXyBank:
        return SelectXyMemBank(action.value);
    case kActionMoveXmem:
        MoveXy(arch::SpadArch::kXmem, action.address);
        return true;
    case kActionMoveYmem:
        MoveXy(arch::SpadArch::kYmem, action.address);
        return true;
    case kActionRecreateXmem:
        CreateOrReplaceXy(arch::SpadArch::kXmem);
        return true;
    case kActionRecreateYmem:
        CreateOrReplaceXy(arch::SpadArch::kYmem);
        return true;
    case kActionRecreateIccm:
        CreateOrReplaceIccm();
        return true;
    case kActionRecreateDccm:
        CreateOrReplaceDccm();
        return true;
    case kActionSetPeripheralRegion:
        SetSpecialRegion(&peripheral_region_, kTargetPeripheralRegion, action.address);
        return true;
    case kActionSetUncachedRegion:
        SetSpecialRegion(&uncached_region_, kTargetUncachedRegion, action.address);
        return true;
    case kActionNvIccmOwnsAddress:
    case kActionNvIccmCovers:
    case kActionNvIccmProgram:
    case kActionNvIccmWrite:
        return NvIccmAction(action);
    default:
        KESTRO_UNREACHABLE();
    }
    return false;
}

} // namespace kestro::sys::cpu::map
