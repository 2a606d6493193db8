// The functional cache's geometry, creation, look-up with victim choice, and the line transfers
// of refill and write-back.
#include "sys/cpu/cache/Cache.h"

#include <cinttypes>
#include <cstdio>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

// Zero is excluded explicitly, since 0 & (0 - 1) would pass the bit test.
bool IsPowerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

uint32_t RoundUpToPowerOfTwo(uint32_t value) {
    if (value == 0) {
        return 0;
    }
    uint32_t p = 1;
    while (p < value) {
        p <<= 1;
    }
    return p;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// States

uint64_t dvi::StateMachine::SetState(uint64_t tag, State state) {
    if (state > kD) {
        KESTRO_UNREACHABLE_MSG("ILLEGAL DVI STATE");
    }
    return (tag & ~uint64_t{0x5}) | DVI_to_DLV_map[state];
}

// Each state has a pair of masks: keep selects the tag bits that survive, set adds those of the
// new state.
uint64_t moesi::StateMachine::SetState(uint64_t tag, State state) {
    if (state >= kIllegal) {
        KESTRO_UNREACHABLE_MSG("ILLEGAL MOESI STATE");
    }
    const Setting& s = MOESI_to_EDLV_map[state];
    return (tag & s.keep) | s.set;
}

// ---------------------------------------------------------------------------------------------
// Geometry

uint32_t CacheConfig::Log2(uint64_t value) {
    // A value with more than one bit set is no power of two, whatever its leading digit.
    if (!IsPowerOfTwo(value) || value > 0xFFFFFFFFu) {
        KESTRO_UNREACHABLE();
    }
    uint32_t shift = 0;
    // Each step drops zero bits from below and counts them, which leaves 1, 2, 4 or 8 for the
    // digit table. For 4096, the step of 16 does nothing, 8 leaves 16 and 4 leaves 1, so the
    // result is 8 + 4 + 0 = 12.
    for (uint32_t step : {16u, 8u, 4u}) {
        if ((value >> step) != 0) {
            value >>= step;
            shift += step;
        }
    }
    static constexpr int8_t kDigitLog2[9] = {-1, 0, 1, -1, 2, -1, -1, -1, 3};
    if (kDigitLog2[value] < 0) {
        KESTRO_UNREACHABLE();
    }
    return shift + static_cast<uint32_t>(kDigitLog2[value]);
}

// Derives the masks, shifts and storage layout that the look-up relies on. Page, line, way size
// and set size must be powers of two, or Log2 aborts. For 32 KiB with 64-byte lines, 4 ways and 4
// KiB pages, a way has 8 KiB, there are 128 sets, and the set field of an address is 0x1FC0.
CacheConfig::CacheConfig(Kind kind_, State state_, uint32_t address_size, uint32_t size, uint32_t line,
                         uint32_t ways_, uint32_t page, bool aliasing)
    : kind(kind_), state(state_), ways(ways_) {
    if (ways == 0 || line == 0) {
        KESTRO_UNREACHABLE();
    }
    const uint32_t way_size = size / ways;
    sets = size / (ways * line);
    page_size = page;
    page_offset_mask = page - 1;
    page_shift = Log2(page);
    page_number_mask = ~uint64_t{0} >> page_shift;
    set_bytes = ways * line;
    set_shift = Log2(set_bytes);
    set_bytes_mask = set_bytes - 1;
    line_shift = Log2(line);
    set_mask = sets - 1;
    line_size = line;
    line_offset_mask = line - 1;
    way_size_shift = Log2(way_size);
    way_mask = ways - 1;
    highest_address_bit = address_size - 1;
    high_way_mask = ~(uint64_t{way_size} - 1);
    set_field_mask = uint64_t{set_mask} << line_shift;
    line_address_mask = ~(uint64_t{line} - 1);
    // Look-ups compare only the line address and the valid bit, so a dirty or locked line still
    // matches.
    match_mask = line_address_mask | kValid;
    write_back_mask = line_address_mask | kValid | kDirty;
    const uint64_t model_bits = state == kMoesi ? 0xF : 0x7;
    debug_tag_mask =
        (model_bits | (aliasing ? ~(uint64_t{page} - 1) : ~(uint64_t{way_size} - 1))) | 0xFFFFFFFF00000000ull;
    // Selects the address bits between line offset and page offset, 0xFC0 for 64-byte lines on 4
    // KiB pages. They are equal in virtual and physical addresses, so a look-up can take them from
    // the virtual one.
    in_page_line_mask = ~(uint64_t{line} - 1) & (uint64_t{page} - 1);
    // A number of ways without a policy is fatal in the factory.
    policy.reset(util::FixedCacheReplacementInterface::GetFactory()->CreateObject(
        static_cast<util::FixedCacheReplacementInterface::Ways>(ways)));
    // A set record holds the policy state, then one 8-byte tag per way, padding up to a power of
    // two, and the line data. With 4 state bytes, 4 ways and 64-byte lines, the tags start at 4,
    // 36 bytes round up to a data offset of 64, and the record takes 64 + 256 = 320 bytes.
    state_bytes = RoundUpToPowerOfTwo(policy->GetSize());
    tag_bytes = 8 * ways;
    tag_bytes_log2 = Log2(tag_bytes);
    state_and_tag_bytes = state_bytes + tag_bytes;
    policy_state_offset = 0;
    tag_offset = state_bytes;
    data_offset = RoundUpToPowerOfTwo(state_and_tag_bytes);
    set_record_size = data_offset + ways * line;
    storage_size = uint64_t{set_record_size} * sets;
}

// ---------------------------------------------------------------------------------------------
// Creation

Cache* Cache::GetInstance(Processor* processor, const arch::CacheArch* arch, CacheConfig::Kind kind) {
    // Returns null if the cache model is switched off or the geometry is refused, so callers must
    // cope with a core that has no cache. Otherwise the caller owns the new object.
    if (processor == nullptr || arch == nullptr || !processor->sim_options().cache_model) {
        return nullptr;
    }
    log::Logger* logger = processor->logger();
    const uint32_t size = arch->size;
    // Bounds the shift count; an offset of 31 or more yields a line of 0, which the check below
    // refuses.
    const uint32_t line = arch->block_offset < 31 ? 1u << arch->block_offset : 0;
    const uint32_t ways = arch->ways;
    KLOG_TO(logger, log::kLevelDebug0, "CREATING CACHE - size:%dB line-size:%dB ways:%d",
            static_cast<int>(size), static_cast<int>(line), static_cast<int>(ways));
    // A missing core description gives a page size of 0, which is no power of two and is refused
    // below. That is why core_arch() can be dereferenced after the check.
    const uint32_t page = processor->core_arch() != nullptr ? processor->core_arch()->page.page_size : 0;
    // A component from a description or a property may describe what no set record can hold:
    // refuse it, the core then runs without this cache.
    const bool ways_supported = ways == 1 || ways == 2 || ways == 4 || ways == 8 || ways == 16 || ways == 32;
    if (!ways_supported || line < 4 || !IsPowerOfTwo(line) || !IsPowerOfTwo(page) || line > page ||
        !IsPowerOfTwo(size) || size < ways * line) {
        KLOG_TO(
            logger, log::kLevelError,
            "[CACHE] %s cache of %u bytes, %u-byte lines and %u ways on %u-byte pages cannot be modelled: "
            "the core runs without it",
            kind == CacheConfig::kInstruction ? "Instruction" : "Data", size, line, ways, page);
        return nullptr;
    }
    bool aliasing = false;
    const arch::MmuArch* mmu = processor->core_arch()->mmu;
    if (kind == CacheConfig::kInstruction && mmu != nullptr && mmu->IsConfigured() &&
        (mmu->kind == arch::MmuArch::kMmu || mmu->kind == arch::MmuArch::kMmuV4) &&
        mmu->page_size != nullptr) {
        // If a way is larger than a page, part of the set index comes from translated address
        // bits, and one physical line can land in different sets. With 4 KiB pages and 8 KiB ways,
        // bit 12 of the virtual address is such a bit.
        aliasing = mmu->GetPageSizeLog2() < arch->GetWaySizeLog2();
    }
    return new Cache(processor, kind, size, line, ways, aliasing);
}

namespace {

scu::CoherencyUnitInterface* UnitOf(Processor* processor) {
    return processor->system() != nullptr ? processor->system()->GetCoherencyUnit() : nullptr;
}

} // namespace

// The presence of a coherency unit selects the MOESI states instead of DVI. The initializer of
// config_ reads unit_, so unit_ must be declared before config_ in the class: members are
// initialized in declaration order.
Cache::Cache(Processor* processor, CacheConfig::Kind kind, uint32_t size, uint32_t line, uint32_t ways,
             bool aliasing)
    : processor_(processor), counters_(processor->performance_counters()), unit_(UnitOf(processor)),
      transaction_(std::make_unique<scu::CoherencyTransaction>()),
      config_(kind, unit_ != nullptr ? CacheConfig::kMoesi : CacheConfig::kDvi,
              processor->isa_options().addr_size, size, line, ways,
              processor->core_arch() != nullptr ? processor->core_arch()->page.page_size : 4096, aliasing),
      logger_(processor->logger()) {
    transaction_->kind = scu::CoherencyTransaction::kCacheRequest;
    transaction_->unit = unit_;
    transaction_->cache = this;
    const arch::conf::IsaOptions& isa = processor->isa_options();
    // False only for a data cache with more than one way on a Heron core whose version has bit 1
    // set.
    lock_all_ways_ = !(kind == CacheConfig::kData && ways > 1 && isa.IsHeron() && (isa.version & 2) != 0);
    snprintf(name_, sizeof name_, "CACHE-CPU%u", processor->core_number());
    storage_ = std::make_unique<uint8_t[]>(config_.storage_size);
    refill_buffer_ = std::make_unique<uint8_t[]>(config_.line_size);
    Init();
}

Cache::~Cache() = default;

// Zeroed tags have neither valid nor lock bit, so each way starts out free. Contents are dropped
// without a write-back, and storage_ must be allocated first.
void Cache::Init() {
    memset(storage_.get(), 0, config_.storage_size);
}

// ---------------------------------------------------------------------------------------------
// Look-up

int Cache::FindWay(const CacheSet* set, uint64_t expected, bool from_highest, int* free_way) const {
    int found = -1;
    if (free_way != nullptr) {
        *free_way = -1;
    }
    const int ways = static_cast<int>(config_.ways);
    for (int i = 0; i < ways; ++i) {
        const int way = from_highest ? ways - 1 - i : i;
        const uint64_t tag = TagAt(set, static_cast<uint32_t>(way));
        if ((tag & config_.match_mask) == expected) {
            if (found < 0) {
                found = way;
                if (free_way == nullptr) {
                    break;
                }
            }
        } else if (free_way != nullptr && (tag & (CacheConfig::kValid | CacheConfig::kLock)) == 0 &&
                   (*free_way < 0 || way < *free_way)) {
            *free_way = way;
        }
    }
    return found;
}

// Prefers a free way, then the policy's choice, then the lowest unlocked way if that choice is
// locked. Returns -1 if each way is locked, in which case the line cannot be cached.
int Cache::ChooseVictim(CacheSet* set, int free_way) const {
    if (free_way >= 0) {
        return free_way;
    }
    const uint32_t victim = config_.policy->GetVictim(PolicyState(set)) & config_.way_mask;
    if ((TagAt(set, victim) & CacheConfig::kLock) == 0) {
        return static_cast<int>(victim);
    }
    for (uint32_t way = 0; way < config_.ways; ++way) {
        if ((TagAt(set, way) & CacheConfig::kLock) == 0) {
            return static_cast<int>(way);
        }
    }
    return -1;
}

// Returns a pointer to the addressed byte inside the cache's own storage, valid only until the
// line is replaced. Null means that all ways of the set are locked or that a write-back or refill
// failed.
template <Cache::CacheOperation Op> uint8_t* Cache::Lookup(uint32_t va, uint64_t page_pa) {
    CacheSet* set = SetAt(SetIndexOf(va));
    const uint64_t expected =
        CacheConfig::kValid | (page_pa & config_.line_address_mask) | (va & config_.in_page_line_mask);
    const uint32_t offset = va & config_.line_offset_mask;
    // The way the address would hold in a direct-mapped view is the likeliest.
    const uint32_t predicted = (va >> config_.way_size_shift) & config_.way_mask;
    int way = (TagAt(set, predicted) & config_.match_mask) == expected ? static_cast<int>(predicted) : -1;
    int free_way = -1;
    if (way < 0) {
        way = FindWay(set, expected, true, &free_way);
    }
    if (way >= 0) {
        CountLookup(true);
        return HandleHit<Op>(set, static_cast<uint32_t>(way)) + offset;
    }
    CountLookup(false);
    const int victim = ChooseVictim(set, free_way);
    if (victim < 0) {
        return nullptr;
    }
    uint8_t* line = HandleMiss<Op>(expected, TagAt(set, static_cast<uint32_t>(victim)), set,
                                   static_cast<uint32_t>(victim));
    return line != nullptr ? line + offset : nullptr;
}

// Tells the policy about the use and returns the start of the line. A write marks the line dirty
// here, before the caller stores its bytes through the returned pointer.
template <Cache::CacheOperation Op> uint8_t* Cache::HandleHit(CacheSet* set, uint32_t way) {
    config_.policy->Update(PolicyState(set), way);
    if constexpr (Op != kFetch) {
        const uint64_t tag = TagAt(set, way);
        const dvi::State state = dvi::StateMachine::GetState(tag);
        if (state == dvi::kIllegal) {
            KESTRO_UNREACHABLE_MSG("ILLEGAL DVI STATE");
        }
        // The tag has just matched with its valid bit set, so an invalid state here means that the
        // tag is inconsistent.
        if (state == dvi::kI) {
            KESTRO_UNREACHABLE_MSG("ILLEGAL DVI ACTION");
        }
        if constexpr (Op == kWrite) {
            SetTagAt(set, way, dvi::StateMachine::SetState(tag, dvi::kD));
        }
    }
    return LineAt(set, way);
}

template <Cache::CacheOperation Op>
uint8_t* Cache::HandleMiss(uint64_t new_tag, uint64_t victim_tag, CacheSet* set, uint32_t way) {
    config_.policy->Update(PolicyState(set), way);
    uint64_t old_tag = victim_tag;
    if constexpr (Op != kFetch) {
        if (dvi::StateMachine::GetState(old_tag) == dvi::kIllegal) {
            KESTRO_UNREACHABLE_MSG("ILLEGAL DVI STATE");
        }
        if ((old_tag & CacheConfig::kDirty) != 0) {
            if (!WriteBackLine(set, way, old_tag)) {
                return nullptr;
            }
            // Written back, the old line is clean: should the refill fail, the way still holds a
            // line that memory agrees with.
            old_tag &= ~CacheConfig::kDirty;
            SetTagAt(set, way, old_tag);
        }
    }
    const uint64_t line_pa = new_tag & config_.line_address_mask;
    uint8_t* line = LineAt(set, way);
    if (!RefillLine(line_pa, line)) {
        return nullptr;
    }
    // Only the lock bit survives from the old tag; the state is rebuilt below, dirty for a write
    // and clean otherwise.
    uint64_t tag = (old_tag & CacheConfig::kLock) | line_pa;
    if constexpr (Op == kWrite) {
        tag = dvi::StateMachine::SetState(tag, dvi::kD);
    } else {
        tag = dvi::StateMachine::SetState(tag, dvi::kV);
    }
    SetTagAt(set, way, tag);
    return line;
}

// ---------------------------------------------------------------------------------------------
// Line transfers

bool Cache::RefillLine(uint64_t line_pa, uint8_t* line) {
    uint8_t* buffer = refill_buffer_.get();
    bool done;
    if (kestro::mem::MemoryDeviceInterface* device = processor_->FindLocalMemoryDevice(line_pa)) {
        done = processor_->RefillFromLocalMemoryDevice(device, line_pa, config_.line_size, buffer);
    } else {
        done = processor_->ReadSystemMemory(line_pa, config_.line_size, buffer);
    }
    if (!done) {
        KLOG_TO(logger_, log::kLevelDebug0, "[CACHE] %s: REFILL OF LINE 0x%016llx FAILED", name_,
                static_cast<unsigned long long>(line_pa));
        return false;
    }
    // The transfer goes through a buffer, so a refill that fails leaves the old line untouched and
    // still in agreement with its tag. There is one buffer per cache, so refills of the same cache
    // must not overlap.
    memcpy(line, buffer, config_.line_size);
    return true;
}

// Writes the data out but leaves the tag alone: clearing the dirty bit after success is up to the
// caller. Only completed write-backs are counted.
bool Cache::WriteBackLine(CacheSet* set, uint32_t way, uint64_t tag) {
    const uint64_t line_pa = tag & config_.line_address_mask;
    const uint8_t* line = LineAt(set, way);
    bool done;
    if (kestro::mem::MemoryDeviceInterface* device = processor_->FindLocalMemoryDevice(line_pa)) {
        done = processor_->FlushToLocalMemoryDevice(device, line_pa, config_.line_size, line);
    } else {
        done = processor_->WriteSystemMemory(line_pa, config_.line_size, line);
    }
    if (!done) {
        // The line keeps its data and its dirty bit: nothing is lost, and a later eviction or
        // flush tries again.
        KLOG_TO(logger_, log::kLevelError,
                "[CACHE] %s: WRITE-BACK OF DIRTY LINE 0x%016llx FAILED; THE LINE STAYS DIRTY", name_,
                static_cast<unsigned long long>(line_pa));
        return false;
    }
    ++statistics_.write_backs;
    return true;
}

// Writes a valid, dirty line back and keeps it cached as clean. True also covers the case with
// nothing to write; false means that the line is still dirty.
bool Cache::CleanWay(CacheSet* set, uint32_t way) {
    const uint64_t tag = TagAt(set, way);
    if ((tag & (CacheConfig::kValid | CacheConfig::kDirty)) != (CacheConfig::kValid | CacheConfig::kDirty)) {
        return true;
    }
    if (!WriteBackLine(set, way, tag)) {
        return false;
    }
    SetTagAt(set, way, tag & ~CacheConfig::kDirty);
    return true;
}

// Looks a line up without counting it, updating the policy or refilling, so it suits maintenance
// operations. The set is stored even if the result is -1; the const_cast lets the caller modify it
// although this method is const.
int Cache::FindLine(uint32_t va, uint64_t page_pa, CacheSet** set) const {
    *set = const_cast<CacheSet*>(SetAt(SetIndexOf(va)));
    const uint64_t expected =
        CacheConfig::kValid | (page_pa & config_.line_address_mask) | (va & config_.in_page_line_mask);
    return FindWay(*set, expected, true);
}

// The template bodies live in this source file, so other translation units can link only against
// the instantiations listed here. A new use elsewhere, such as HandleHit for reads, needs its own
// line.
template uint8_t* Cache::Lookup<Cache::kRead>(uint32_t, uint64_t);
template uint8_t* Cache::Lookup<Cache::kWrite>(uint32_t, uint64_t);
template uint8_t* Cache::Lookup<Cache::kFetch>(uint32_t, uint64_t);
template uint8_t* Cache::HandleMiss<Cache::kRead>(uint64_t, uint64_t, CacheSet*, uint32_t);
template uint8_t* Cache::HandleMiss<Cache::kWrite>(uint64_t, uint64_t, CacheSet*, uint32_t);
template uint8_t* Cache::HandleMiss<Cache::kFetch>(uint64_t, uint64_t, CacheSet*, uint32_t);
template uint8_t* Cache::HandleHit<Cache::kWrite>(CacheSet*, uint32_t);

} // namespace kestro::sys::cpu
