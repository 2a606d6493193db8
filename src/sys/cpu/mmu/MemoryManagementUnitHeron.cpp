// The Heron MMU: configuration, the enable state, the look-up through the TLB hierarchy and the
// translation paths. Its registers, commands and co-simulation access are in
// MemoryManagementUnitHeronCommands.cpp.
#include "sys/cpu/mmu/MemoryManagementUnitHeron.h"

#include "../BuiltinUnits.h"
#include "AccessChecks.h"
#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "util/Number.h"

namespace kestro::sys::cpu::mmu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

// clang-format off
const MemoryManagementUnitHeron::PdFormat MemoryManagementUnitHeron::pd_fmt_tab[kFormatCount] = {
    // name         kind page       log2 VPN         PPN         ASID  shared C    attr  SZ  V  G  S   Kr Kw Kx Ur Uw Ux C  pad R/W   X     valid  size   PD0 writable PD0 global  PD1 writable
    {"Normal4K",   2, 0x1000,    12, 0x7FFFF000, 0xFFFFF000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFFFF7FF, 0x7FFFFF00, 0xFFFFF07F},
    {"Normal8K",   2, 0x2000,    13, 0x7FFFE000, 0xFFFFE000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFFFE7FF, 0x7FFFFF00, 0xFFFFE07F},
    {"Normal16K",  2, 0x4000,    14, 0x7FFFC000, 0xFFFFC000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFFFC7FF, 0x7FFFFF00, 0xFFFFC07F},
    {"Normal32K",  2, 0x8000,    15, 0x7FFF8000, 0xFFFF8000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFFF87FF, 0x7FFFFF00, 0xFFFF807F},
    {"Normal64K",  2, 0x10000,   16, 0x7FFF0000, 0xFFFF0000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFFF07FF, 0x7FFFFF00, 0xFFFF007F},
    {"Normal128K", 2, 0x20000,   17, 0x7FFE0000, 0xFFFE0000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFFE07FF, 0x7FFFFF00, 0xFFFE007F},
    {"Normal256K", 2, 0x40000,   18, 0x7FFC0000, 0xFFFC0000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFFC07FF, 0x7FFFFF00, 0xFFFC007F},
    {"Normal512K", 2, 0x80000,   19, 0x7FF80000, 0xFFF80000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFF807FF, 0x7FFFFF00, 0xFFF8007F},
    {"Normal1M",   2, 0x100000,  20, 0x7FF00000, 0xFFF00000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFF007FF, 0x7FFFFF00, 0xFFF0007F},
    {"Normal2M",   2, 0x200000,  21, 0x7FE00000, 0xFFE00000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFE007FF, 0x7FFFFF00, 0xFFE0007F},
    {"Normal4M",   2, 0x400000,  22, 0x7FC00000, 0xFFC00000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFFC007FF, 0x7FFFFF00, 0xFFC0007F},
    {"Normal8M",   2, 0x800000,  23, 0x7F800000, 0xFF800000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFF8007FF, 0x7FFFFF00, 0xFF80007F},
    {"Normal16M",  2, 0x1000000, 24, 0x7F000000, 0xFF000000, 0xFF, 0x3F, 0x1, 0x7F, 10, 9, 8, 31, 6, 5, 4, 3, 2, 1, 0, 0, 0x6C, 0x12, 0x200, 0x400, 0xFF0007FF, 0x7FFFFF00, 0xFF00007F},
};
// clang-format on

const char* const MemoryManagementUnitHeron::tlb_str_tab[5] = {"ITLB", "DTLB", "NTLB", "STLB", "None"};

namespace {

// The row index used before Configure finds a row for the configured page size. Row 1 is Normal8K,
// so an unconfigured unit works with 0x2000-byte pages.
constexpr uint32_t kDefaultFormat = 1;

// A linear search by exact page size. A size without a row gives null, and Configure then keeps
// the format it already had, so an unlisted size raises no error here.
const MemoryManagementUnitHeron::PdFormat* FormatOfSize(uint32_t bytes) {
    for (const MemoryManagementUnitHeron::PdFormat& row : MemoryManagementUnitHeron::pd_fmt_tab) {
        if (row.page_size == bytes) {
            return &row;
        }
    }
    return nullptr;
}

// The replacement policy of a TLB of `entries` entries; a count without a policy is fatal.
std::unique_ptr<util::FixedCacheReplacementInterface> PolicyFor(uint32_t entries) {
    using Policy = util::FixedCacheReplacementInterface;
    return std::unique_ptr<Policy>(Policy::GetFactory()->CreateObject(static_cast<Policy::Ways>(entries)));
}

} // namespace

// Only the micro TLBs get their size here, 4 fetch and 8 data entries when the core has no MMU
// description. Configure later empties them but keeps these sizes, so a changed micro TLB size
// takes effect only through a new object. The larger TLBs, the index ranges and the match words
// are set up in Configure.
MemoryManagementUnitHeron::MemoryManagementUnitHeron(Processor* core)
    : core_(core), pd_format_(&pd_fmt_tab[kDefaultFormat]), super_format_(&pd_fmt_tab[kDefaultFormat]) {
    const arch::CoreArch* arch = core_->core_arch();
    const arch::MmuArch* component = arch != nullptr ? arch->mmu : nullptr;
    const uint32_t sizes[2] = {component != nullptr ? component->micro_itlb_entries : 4,
                               component != nullptr ? component->micro_dtlb_entries : 8};
    for (UTLBKind u : {kInstructionUtlb, kDataUtlb}) {
        utlb_[u].assign(sizes[u], EntryTLB{});
        utlb_policy_[u] = PolicyFor(sizes[u]);
    }
}

MemoryManagementUnitHeron::~MemoryManagementUnitHeron() = default;

// Hands out a writable reference to the core's own register file even from const methods. The unit
// holds no second copy of a register except as derived values such as sasid_, process_match_ and
// enabled_bit_, so a direct write through this reference leaves those unchanged; Control and the
// register write path keep them in step.
uint32_t& MemoryManagementUnitHeron::Aux(uint32_t number) const {
    return core_->state().auxs[number];
}

bool MemoryManagementUnitHeron::IsWren() const {
    return core_->isa_options().IsWren();
}

// Can run more than once. A null core keeps the present one; the larger TLBs, index ranges and
// match words are then rebuilt from the core's description. The format and the set and way counts
// come first, because the ranges, the match words and the empty entries are all computed from
// them.
void MemoryManagementUnitHeron::Configure(Processor* core) {
    if (core != nullptr) {
        core_ = core;
    }
    // Ranges of an earlier configuration would otherwise go on accepting indices that the new TLB
    // sizes no longer have.
    index_ranges_.Clear();
    stlb_.clear();
    stlb_policy_.reset();
    ntlb_.clear();

    const arch::CoreArch* arch = core_->core_arch();
    const arch::MmuArch* component = arch != nullptr ? arch->mmu : nullptr;
    if (component != nullptr) {
        if (const PdFormat* row = FormatOfSize(component->GetPageSize())) {
            pd_format_ = row;
        }
    }
    sets_ = component != nullptr ? component->GetJTLBSets() : 128;
    ways_ = component != nullptr ? component->GetJTLBWays() : 2;
    // An nTLB index is set << ways_log2_ | way. With 4 ways the shift is 2, so set 5, way 3 is
    // index 23. The split back uses ways_ - 1 as a mask, which works only for a power of two.
    ways_log2_ = util::IndexOfHighestSetBit(ways_);
    const uint32_t stlb_entries = component != nullptr ? component->GetSTLBEntries() : 0;
    stlb_enabled_ = stlb_entries != 0;
    pae_ = component != nullptr && component->pae;

    // Both ends of a range belong to it, hence the - 1: 256 entries take indices 0 to 255. EntryAt
    // and TlbWrite accept an index only if one of these ranges contains it.
    index_ranges_.Insert(0, NtlbEntries() - 1);
    if (stlb_enabled_) {
        index_ranges_.Insert(kStlbFirstIndex, kStlbFirstIndex + stlb_entries - 1);
    }
    index_ranges_.Insert(kItlbFirstIndex,
                         kItlbFirstIndex + static_cast<uint32_t>(utlb_[kInstructionUtlb].size()) - 1);
    index_ranges_.Insert(kDtlbFirstIndex,
                         kDtlbFirstIndex + static_cast<uint32_t>(utlb_[kDataUtlb].size()) - 1);

    const PdFormat& f = *pd_format_;
    // The bits a matching entry must show besides its page number. With V in bit 9 and G in bit 8
    // the global word is 0x300; with S in bit 31 the shared word is 0x80000200.
    global_match_ = Bit(f.g_bit) | Bit(f.v_bit);
    shared_match_ = Bit(f.v_bit) | Bit(f.s_bit);

    // An empty entry shows its set in the VPN, as software would read it back.
    ntlb_.assign(NtlbEntries(), EntryTLB{});
    for (uint32_t set = 0; set < sets_; ++set) {
        for (uint32_t way = 0; way < ways_; ++way) {
            // For 8K pages set 5 gives 0xA000. The valid bit stays clear, so the entry matches no
            // address.
            NtlbSet(set)[way].pd0 = set << f.page_size_log2;
        }
    }
    if (stlb_enabled_) {
        stlb_.assign(stlb_entries, EntryTLB{});
        // The description cannot be null here, since without one stlb_entries is 0 and the
        // super-page TLB is off. A super-page size without a row leaves super_format_ as it was.
        if (const PdFormat* row = FormatOfSize(component->GetSuperPageSize())) {
            super_format_ = row;
        }
        stlb_policy_ = PolicyFor(stlb_entries);
    }
    for (std::vector<EntryTLB>& tlb : utlb_) {
        tlb.assign(tlb.size(), EntryTLB{});
    }

    // Translation stays off until PID is written with T; the SASID registers were just reset.
    enabled_bit_ = 0;
    enabled_ = false;
    shared_enabled_ = false;
    ignore_sasid_ = false;
    // Stands for address space 0 until the first Control call puts the ASID of the written value
    // in.
    process_match_ = f.valid_mask;
    // The two registers form one 64-bit set, 0x46B on top and 0x46A below. Bit n says whether
    // shared entries with index n may match.
    sasid_ = static_cast<uint64_t>(Aux(aux::AUX_46B)) << 32 | Aux(aux::AUX_46A);

    KLOG_TO(core_->logger(), log::kLevelInfo,
            "[MMU] CONFIG - PD-FORMAT: '%s' VERSION:'%d' SETS:'%d' WAYS:'%d' SJTLB-enabled:'%d' "
            "SJTLB-ENTRIES:'%d' "
            "SJTLB-PSZ:'%d'",
            f.name, 4, sets_, ways_, stlb_enabled_ ? 1 : 0, stlb_entries,
            component != nullptr ? component->GetSuperPageSize() : 0);
}

// Turns a PID value into the state the look-ups read. enabled_bit_ is both the switch and the
// address limit: the translation paths pass an address through untranslated when it is at or above
// it, so the value 0 turns translation off for every address without a further test. The register
// write calls this only when the value changes.
bool MemoryManagementUnitHeron::Control(uint32_t value) {
    const PdFormat& f = *pd_format_;
    const bool was_enabled = enabled_;
    enabled_bit_ = value & kEnableBit;
    enabled_ = enabled_bit_ != 0;
    shared_enabled_ = (value & kSharedEnableBit) != 0;
    process_match_ = (value & f.asid_mask) | f.valid_mask;
    shared_match_ = shared_enabled_ ? Bit(f.v_bit) | Bit(f.s_bit) : 0;
    // What the core has cached was found under the previous address space, sharing state and
    // enable state, so all of it has to go, not just one page.
    PurgeCachedTranslations();
    KLOG_TO(core_->logger(), log::kLevelDebug2, "[MMU] ENABLED:%d->%d ASID:0x%08x SASID:0x%016llx",
            was_enabled ? 1 : 0, enabled_ ? 1 : 0, value & 0xFF, static_cast<unsigned long long>(sasid_));
    Aux(aux::AUX_468) &= ~kEnableBit;
    return true;
}

// The full purge also posts kPendingMmuReturn in the core state. The overload for one page does
// not, so a caller that needs the pending action after page purges has to post it, as UtlbClear
// does.
void MemoryManagementUnitHeron::PurgeCachedTranslations() {
    core_->DropCachedTranslations();
    PostPendingAction(&core_->state(), kPendingMmuReturn);
}

// Drops one page from the fetch side, the data side or both. The page size comes from the word's
// own format, so a super page is dropped whole. For 8K pages, 0x12205 gives base 0x12000 and end
// 0x14000. The valid bit plays no part, so callers may clear it first.
void MemoryManagementUnitHeron::PurgeCachedTranslations(uint32_t pd0, Purge sides) {
    const PdFormat& f = FormatOf(pd0);
    const uint32_t base = pd0 & f.vpn_mask;
    if (sides != Purge::kData) {
        core_->DropFetchRange(base, f.page_size);
    }
    if (sides != Purge::kFetch) {
        core_->page_cache().Purge(kPageCacheAll, static_cast<vaddr_t>(base),
                                  static_cast<vaddr_t>(base + f.page_size));
    }
}

// ---------------------------------------------------------------------------------------------
// Entry match and the TLB hierarchy

bool MemoryManagementUnitHeron::MatchesWords(uint32_t p, uint32_t vpn, uint32_t private_word) const {
    // Three ways to match, tried in turn. For page 0x12000 of 8K, a global entry such as 0x12305
    // matches because the compare mask removes its ASID, leaving 0x12300. A shared entry such as
    // 0x80012203 matches if sharing is on and bit 3 of sasid_ is set, or if ignore_sasid_ is. A
    // private entry must equal private_word exactly, for example 0x12205 for ASID 5.
    const PdFormat& f = *pd_format_;
    if ((p & f.global_compare_mask) == (vpn | global_match_)) {
        return true;
    }
    if (shared_enabled_ && (p & ~f.asid_mask) == (vpn | shared_match_) &&
        (ignore_sasid_ || ((sasid_ >> (p & f.shared_index_mask)) & 1) != 0)) {
        return true;
    }
    return p == private_word;
}

// The page number is cut with the entry's own mask, so a super-page entry matches every address
// inside its larger page. Private entries are tested against the current address space through
// process_match_.
bool MemoryManagementUnitHeron::Matches(const EntryTLB& entry, uint32_t va) const {
    if (!IsValid(entry)) {
        return false;
    }
    const PdFormat& f = FormatOf(entry.pd0);
    // The size bit tells the formats apart; it takes no part in the comparison.
    const uint32_t p = entry.pd0 & ~f.size_mask;
    const uint32_t vpn = va & f.vpn_mask;
    return MatchesWords(p, vpn, vpn | process_match_);
}

// Matches an entry against a PD0 word instead of an address, for TlbProbe. With kKeyGlobal the
// entry takes over the key's G bit: key 0x12303 also finds the private entry 0x12205, because both
// now count as global and the ASID drops out. With G clear in the key, a global entry is found
// only if its ASID equals the key's.
template <impl::MatcherKind M>
bool MemoryManagementUnitHeron::MatchesKey(const EntryTLB& entry, uint32_t key) const {
    if (!IsValid(entry)) {
        return false;
    }
    const PdFormat& f = FormatOf(entry.pd0);
    uint32_t p = entry.pd0 & ~f.size_mask;
    if constexpr (M == impl::MatcherKind::kKeyGlobal) {
        const uint32_t g = Bit(f.g_bit);
        p = (p & ~g) | (key & g);
    }
    const uint32_t vpn = key & f.vpn_mask;
    // A private entry is compared with the key's address space, not the current one.
    return MatchesWords(p, vpn, f.valid_mask | (key & (f.vpn_mask | f.asid_mask)));
}

// The body is defined here but TlbProbe in the commands source uses it, so both variants have to
// be instantiated for the link. A new MatcherKind needs its line as well.
template bool MemoryManagementUnitHeron::MatchesKey<impl::MatcherKind::kPlain>(const EntryTLB&,
                                                                               uint32_t) const;
template bool MemoryManagementUnitHeron::MatchesKey<impl::MatcherKind::kKeyGlobal>(const EntryTLB&,
                                                                                   uint32_t) const;

// Searches the micro TLB of one side first, and a single hit there ends the search without a look
// at the larger TLBs. Then come the super-page TLB and the one nTLB set that the address selects.
// Nothing is changed, neither entries nor replacement state, and the returned pointer refers to
// the live array, so it holds only until that TLB is written.
MemoryManagementUnitHeron::Found MemoryManagementUnitHeron::Find(UTLBKind u, uint32_t va) const {
    Found found;
    const TLBKind micro = static_cast<TLBKind>(u);
    const std::vector<EntryTLB>& tlb = Utlb(u);
    // An overlap also clears the entry, so a caller that tests only for a null entry treats it as
    // a miss.
    auto overlap = [&](TLBKind first_kind, uint32_t first, TLBKind second_kind, uint32_t second) {
        found.entry = nullptr;
        found.overlap = true;
        found.pair = OverlappingTlbEntry{this, first_kind, first, second_kind, second};
        return found;
    };
    // The scan goes on after a hit because a second match in the same micro TLB has to be reported
    // as an overlap.
    for (uint32_t k = 0; k < tlb.size(); ++k) {
        if (!Matches(tlb[k], va)) {
            continue;
        }
        if (found.entry != nullptr) {
            return overlap(micro, found.index, micro, k);
        }
        found.entry = &tlb[k];
        found.kind = micro;
        found.index = k;
    }
    if (found.entry != nullptr) {
        return found;
    }
    const uint32_t set = SetOf(va);
    const EntryTLB* ways = NtlbSet(set);
    if (stlb_enabled_) {
        for (uint32_t s = 0; s < StlbEntries(); ++s) {
            if (!Matches(stlb_[s], va)) {
                continue;
            }
            // A super-page hit still has to be the only one. The nTLB set is checked first, then
            // the later super-page entries; those before s have already failed to match. This
            // order decides which pair is reported when more than two entries match.
            for (uint32_t w = 0; w < ways_; ++w) {
                if (Matches(ways[w], va)) {
                    return overlap(kStlb, s, kNtlb, set << ways_log2_ | w);
                }
            }
            for (uint32_t s2 = s + 1; s2 < StlbEntries(); ++s2) {
                if (Matches(stlb_[s2], va)) {
                    return overlap(kStlb, s, kStlb, s2);
                }
            }
            found.entry = &stlb_[s];
            found.kind = kStlb;
            found.index = s;
            return found;
        }
    }
    // found.entry is still null here, since a hit in the micro or super-page TLB has returned
    // already. A second hit in this loop is therefore a clash between two ways of the set.
    for (uint32_t w = 0; w < ways_; ++w) {
        if (!Matches(ways[w], va)) {
            continue;
        }
        const uint32_t index = set << ways_log2_ | w;
        if (found.entry != nullptr) {
            return overlap(kNtlb, found.index, kNtlb, index);
        }
        found.entry = &ways[w];
        found.kind = kNtlb;
        found.index = index;
    }
    return found;
}

// Joins the entry's page with the offset of the address. For an 8K page, pd1 0x80046000 and
// address 0x13345 give 0x80047345; with PAE, a pd1_ext of 1 adds bit 32. The rights are only
// copied to the context, not checked, and the caller has to carry a cacheable outcome over into
// the translation's mode.
uint32_t MemoryManagementUnitHeron::SetTranslation(TranslationContext* context, const EntryTLB& entry) const {
    Translation& t = *context->translation;
    const PdFormat& f = FormatOf(entry.pd0);
    t.physical_address = (entry.pd1 & f.ppn_mask) | (t.virtual_address & ~f.ppn_mask);
    if (pae_) {
        t.physical_address |= static_cast<uint64_t>(entry.pd1_ext & 0xFF) << 32;
    }
    context->attributes = entry.pd1 & f.attribute_mask;
    return (entry.pd1 & f.cacheable_mask) != 0 ? kTranslationDoneCacheable : kTranslationDone;
}

// The look-up that changes state: a hit in a larger TLB is copied into the micro TLB of side U,
// and a hit updates the replacement policy of the TLB that has one. A plain miss records no
// exception, which is left to the caller; an overlap is recorded here, and only for the
// architectural kind.
template <MemoryManagementUnitHeron::UTLBKind U, MemoryManagementUnitHeron::SpeculationKind S>
uint32_t MemoryManagementUnitHeron::Lookup(TranslationContext* context) {
    const Found found = Find(U, context->translation->virtual_address);
    if (found.overlap) {
        RaiseOverlappingTlbEntriesException<S>(found.pair);
        return kTranslationFailed;
    }
    if (found.entry == nullptr) {
        return kTranslationFailed;
    }
    // A copy: installing it in the micro TLB may reuse the slot it came from.
    const EntryTLB entry = *found.entry;
    const uint32_t outcome = SetTranslation(context, entry);
    if (found.kind == static_cast<TLBKind>(U)) {
        UtlbPolicy(U).Update(found.index);
        return outcome;
    }
    ReplaceMicroTlbEntry(U, entry);
    // An nTLB hit updates nothing, because that TLB has no policy object; its next way is the
    // counter ntlb_victim_way_, which TlbWrite advances.
    if (found.kind == kStlb) {
        stlb_policy_->Update(found.index);
    }
    return outcome;
}

template uint32_t
MemoryManagementUnitHeron::Lookup<MemoryManagementUnitHeron::kInstructionUtlb,
                                  MemoryManagementUnitHeron::kArchitectural>(TranslationContext*);
template uint32_t
MemoryManagementUnitHeron::Lookup<MemoryManagementUnitHeron::kDataUtlb,
                                  MemoryManagementUnitHeron::kArchitectural>(TranslationContext*);
template uint32_t
MemoryManagementUnitHeron::Lookup<MemoryManagementUnitHeron::kInstructionUtlb,
                                  MemoryManagementUnitHeron::kSpeculative>(TranslationContext*);
template uint32_t
MemoryManagementUnitHeron::Lookup<MemoryManagementUnitHeron::kDataUtlb,
                                  MemoryManagementUnitHeron::kSpeculative>(TranslationContext*);

// Counts the matches in the super-page TLB and the address's nTLB set, leaving the micro TLBs out.
// With no match *holder is left untouched, and with several it is the last one, so it is
// meaningful only when the count is 1.
uint32_t MemoryManagementUnitHeron::CountHolders(uint32_t va, const EntryTLB** holder) const {
    uint32_t count = 0;
    auto visit = [&](const EntryTLB& entry) {
        if (Matches(entry, va)) {
            ++count;
            *holder = &entry;
        }
    };
    if (stlb_enabled_) {
        for (const EntryTLB& entry : stlb_) {
            visit(entry);
        }
    }
    const EntryTLB* ways = NtlbSet(SetOf(va));
    for (uint32_t w = 0; w < ways_; ++w) {
        visit(ways[w]);
    }
    return count;
}

// Takes the first invalid slot and asks the policy for a victim only when the micro TLB is full.
// The cached translations of a valid victim are dealt with before the slot is overwritten, since
// its page and format are read from it.
void MemoryManagementUnitHeron::ReplaceMicroTlbEntry(UTLBKind u, const EntryTLB& entry) {
    std::vector<EntryTLB>& tlb = Utlb(u);
    uint32_t slot = 0;
    while (slot < tlb.size() && IsValid(tlb[slot])) {
        ++slot;
    }
    if (slot == tlb.size()) {
        slot = UtlbPolicy(u).GetVictim();
    }
    EntryTLB& victim = tlb[slot];
    if (IsValid(victim)) {
        const uint32_t page = victim.pd0 & FormatOf(victim.pd0).vpn_mask;
        // The cached translations of the victim's page stay only while exactly one TLB entry
        // still maps the page, and maps it the same way.
        const EntryTLB* holder = nullptr;
        // The count is tested first, which also protects the reads through holder, null when
        // nothing matches. Matching uses the current address space, so a private victim left from
        // another ASID finds no holder and its page is purged.
        const bool kept = CountHolders(page, &holder) == 1 && holder->pd0 == victim.pd0 &&
                          holder->pd1 == victim.pd1 && holder->pd1_ext == victim.pd1_ext;
        if (!kept) {
            PurgeCachedTranslations(victim.pd0, u == kInstructionUtlb ? Purge::kFetch : Purge::kData);
        }
    }
    victim = entry;
    UtlbPolicy(u).Update(slot);
}

// An entry that is already invalid costs no purge. Only the valid bit is cleared; the page number
// and size bit stay, and the purge after it reads the page from them. The valid bit is the same in
// every format row, so the normal format's mask fits super-page entries too.
void MemoryManagementUnitHeron::InvalidateMicroTlbEntry(UTLBKind u, uint32_t index) {
    EntryTLB& entry = Utlb(u)[index];
    if (!IsValid(entry)) {
        return;
    }
    entry.pd0 &= ~pd_format_->valid_mask;
    PurgeCachedTranslations(entry.pd0, u == kInstructionUtlb ? Purge::kFetch : Purge::kData);
}

// Gives the lowest slot of one micro TLB that maps the first address of the page, or -1. The test
// is Matches under the current ASID and SASID, so an entry of another address space is not found.
int MemoryManagementUnitHeron::FindHolder(UTLBKind u, uint32_t pd0) const {
    const uint32_t page = pd0 & FormatOf(pd0).vpn_mask;
    const std::vector<EntryTLB>& tlb = Utlb(u);
    for (uint32_t i = 0; i < tlb.size(); ++i) {
        if (Matches(tlb[i], page)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Translation

bool MemoryManagementUnitHeron::IsRecorded(ExceptionVectorEnum vector) const {
    // The exception record holds one vector, so recording a new exception hides the previous one.
    // The translation paths use this test to learn what has been recorded and to decide what may
    // replace it.
    const exc::Exception& e = core_->exception();
    return e.vector_number == e.GetVectorNumber(vector);
}

bool MemoryManagementUnitHeron::IsMachineCheckRecorded() const {
    return IsRecorded(ExceptionVectorEnum::MachineCheck);
}

// The two encoders differ only in the parameter they choose: this one for missing page rights, the
// next for a stack violation. Both pass context->param, from which the protection exception is
// later built, so they have to run before RaiseProtection.
uint32_t
MemoryManagementUnitHeron::EncodePermissionViolationErrorParameter(TranslationContext* context) const {
    return OrParamNumber(core_->exception(), ExceptionParamEnum::MemoryManagementUnit, &context->param);
}

uint32_t
MemoryManagementUnitHeron::EncodeProtectionViolationErrorParameter(TranslationContext* context) const {
    return OrParamNumber(core_->exception(), ExceptionParamEnum::StackCheck, &context->param);
}

// Only a translation marked as a follow-up by the pair version of Translate gives way to a
// violation already recorded. A first or single page records its own, whatever the record held
// before.
void MemoryManagementUnitHeron::RaiseProtection(const TranslationContext& context) const {
    const Translation& t = *context.translation;
    // The first page's violation of a straddling access stands.
    if ((t.mode & kTranslationFollowUp) != 0 && IsRecorded(ExceptionVectorEnum::ProtectionViolation)) {
        return;
    }
    RecordProtectionViolation(core_->exception(), t, context.param, core_->state().pc);
}

uint32_t MemoryManagementUnitHeron::TranslateFetch(TranslationContext* context) {
    Translation& t = *context->translation;
    const uint32_t va = t.virtual_address;
    // With translation off enabled_bit_ is 0 and every address takes this branch. The address is
    // then its own physical address, no rights are checked, and addresses below kUncachedBase are
    // cacheable.
    if (va >= enabled_bit_) {
        t.physical_address = va;
        if (va >= kUncachedBase) {
            return kTranslationDone;
        }
        t.mode |= kTranslationCacheable;
        return kTranslationDoneCacheable;
    }
    exc::Exception& e = core_->exception();
    const uint32_t outcome = Lookup<kInstructionUtlb, kArchitectural>(context);
    if (outcome == kTranslationFailed) {
        // A failed look-up is a miss or an overlap. The overlap has already recorded its machine
        // check, which must not turn into a miss here.
        if (!IsMachineCheckRecorded()) {
            e.Vector(ExceptionVectorEnum::InstructionTlbMiss)
                ->Cause(ExceptionCauseEnum::FetchTlbMiss)
                ->Param(ExceptionParamEnum::Zero);
        }
    } else {
        // Set before the rights are checked, because the pair version may go on after a refusal
        // and RaiseSpanError compares this bit of both pages.
        if (outcome == kTranslationDoneCacheable) {
            t.mode |= kTranslationCacheable;
        }
        const uint32_t needed = NeededRights(*pd_format_, t);
        if ((context->attributes & needed) == needed) {
            return outcome;
        }
        EncodePermissionViolationErrorParameter(context);
        e.Vector(ExceptionVectorEnum::ProtectionViolation)
            ->Cause(ExceptionCauseEnum::FetchProtectionViolation)
            ->Param(ExceptionParamEnum::MemoryManagementUnit);
    }
    // Only a miss prepares PD0 for the refill. After a refusal or a machine check another vector
    // is recorded, and PD0 keeps what software put there.
    if (IsRecorded(ExceptionVectorEnum::InstructionTlbMiss)) {
        Aux(aux::AUX_460) = MissValue(va);
    }
    return kTranslationFailed;
}

uint32_t MemoryManagementUnitHeron::TranslateData(TranslationContext* context) {
    Translation& t = *context->translation;
    const uint32_t va = t.virtual_address;
    const MemoryProxy* proxy = core_->memory_proxy();
    if (va >= enabled_bit_) {
        t.physical_address = va;
        // The stack rule holds for untranslated addresses as well, and here it is the only check
        // made.
        if (ViolatesStackRule(core_->state(), proxy, t, t.kind)) {
            context->stack_violation = true;
            EncodeProtectionViolationErrorParameter(context);
            RaiseProtection(*context);
            return kTranslationFailed;
        }
        if (va >= kUncachedBase) {
            return kTranslationDone;
        }
        t.mode |= kTranslationCacheable;
        return kTranslationDoneCacheable;
    }
    const uint32_t outcome = Lookup<kDataUtlb, kArchitectural>(context);
    if (outcome == kTranslationDoneCacheable) {
        t.mode |= kTranslationCacheable;
    }
    // Evaluated after the look-up but before its outcome is judged, because a stack violation
    // takes precedence over both a miss and missing page rights.
    if (ViolatesStackRule(core_->state(), proxy, t, t.kind)) {
        context->stack_violation = true;
        EncodeProtectionViolationErrorParameter(context);
    }
    exc::Exception& e = core_->exception();
    if (outcome == kTranslationFailed) {
        // A machine check already recorded (two matching entries, say) is never replaced.
        if (!IsMachineCheckRecorded()) {
            if (context->stack_violation) {
                e.Vector(ExceptionVectorEnum::ProtectionViolation)
                    ->Cause(ProtectionCauseOf(t.kind))
                    ->ParamValue(context->param & 0xFF);
            } else {
                e.Vector(ExceptionVectorEnum::DataTlbMiss)
                    ->Cause(ProtectionCauseOf(t.kind))
                    ->Param(ExceptionParamEnum::Zero);
            }
        }
        // Set for each failed look-up. After an overlap this replaces the program counter, which
        // the overlap report had stored in efa, with the data address; on the fetch path the
        // program counter stays.
        e.efa = va;
        e.eret = core_->state().pc;
    } else if (context->stack_violation) {
        RaiseProtection(*context);
    } else {
        const uint32_t needed = NeededRights(*pd_format_, t);
        // Every needed right must be present: if 0x60 is needed and the entry grants 0x40, the
        // masked value is 0x40 and the access is refused.
        if ((context->attributes & needed) == needed) {
            return outcome;
        }
        EncodePermissionViolationErrorParameter(context);
        RaiseProtection(*context);
    }
    // Software finds the faulting page ready for a refill after a miss, never after a refusal.
    if (IsRecorded(ExceptionVectorEnum::DataTlbMiss)) {
        Aux(aux::AUX_460) = MissValue(va);
    }
    return kTranslationFailed;
}

uint32_t MemoryManagementUnitHeron::TranslateOne(TranslationContext* context) {
    return context->translation->kind == Translation::kFetch ? TranslateFetch(context)
                                                             : TranslateData(context);
}

uint32_t MemoryManagementUnitHeron::Translate(Translation* translation) {
    TranslationContext context{translation};
    return TranslateOne(&context);
}

uint32_t MemoryManagementUnitHeron::Translate(TranslationPair* pair) {
    // A machine check, a data TLB miss or a stack violation ends the access; a permission
    // violation goes on, so that a miss of the second page is what is reported.
    auto ends = [&](const TranslationContext& context) {
        return IsMachineCheckRecorded() || IsRecorded(ExceptionVectorEnum::DataTlbMiss) ||
               context.stack_violation;
    };
    TranslationContext first{&pair->first};
    pair->outcome[0] = TranslateOne(&first);
    if (ends(first)) {
        return pair->outcome[0];
    }
    // The mark has to be set before the second page is translated, since RaiseProtection reads it
    // to leave the first page's violation in place.
    pair->second.mode |= kTranslationFollowUp;
    TranslationContext second{&pair->second};
    pair->outcome[1] = TranslateOne(&second);
    if (ends(second)) {
        return pair->outcome[1];
    }
    if (RaiseSpanError(pair)) {
        return kTranslationFailed;
    }
    // Tells only of the second page. A refusal of the first page stands in outcome[0], which the
    // caller has to look at as well.
    return pair->outcome[1];
}

// Compares the cacheable bits that the two translations left in their modes; the exclusive or is
// nonzero when exactly one page is cacheable. Accesses in another cache mode and cores without the
// cache concerned pass. Otherwise a memory error replaces whatever was recorded before and both
// outcomes become failures.
bool MemoryManagementUnitHeron::RaiseSpanError(TranslationPair* pair) {
    // A cache holds the lines of one kind of page only: an access through it must not straddle
    // a cacheable and an uncacheable page.
    if (pair->cache_mode != kCacheModeNormal ||
        ((pair->first.mode ^ pair->second.mode) & kTranslationCacheable) == 0) {
        return false;
    }
    const arch::CoreArch* arch = core_->core_arch();
    const arch::CacheArch::CacheKind cache = pair->first.kind == Translation::kFetch
                                                 ? arch::CacheArch::kInstructionCache
                                                 : arch::CacheArch::kDataCache;
    if (arch == nullptr || arch->caches.count(cache) == 0) {
        return false;
    }
    exc::Exception& e = core_->exception();
    e.Vector(ExceptionVectorEnum::MemoryError)
        ->Cause(ExceptionCauseEnum::DataSpanMultipleTargets)
        ->Param(ExceptionParamEnum::Zero);
    e.efa = pair->first.virtual_address;
    e.eret = core_->state().pc;
    pair->outcome[0] = kTranslationFailed;
    pair->outcome[1] = kTranslationFailed;
    return true;
}

// The probe counterpart of Translate. It goes through Find and not through the refilling look-up,
// so no micro TLB entry, replacement state or recorded exception changes; only *t is filled in.
// Stack violations and missing rights are passed to ProbeAnswer instead of being raised.
uint32_t MemoryManagementUnitHeron::Lookup(Translation* t) const {
    const exc::Exception& e = core_->exception();
    const uint32_t va = t->virtual_address;
    const bool fetch = t->kind == Translation::kFetch;
    const bool stack = !fetch && ViolatesStackRule(core_->state(), core_->memory_proxy(), *t, t->kind);
    if (va >= enabled_bit_) {
        t->physical_address = va;
        if (!stack && va < kUncachedBase) {
            t->mode |= kTranslationCacheable;
        }
        // Without translation there are no page rights to fail, hence the fixed true.
        return ProbeAnswer(e, *t, stack, ProbeFound::kUntranslated, true);
    }
    // Two matching entries are a miss to a probe.
    const Found found = Find(fetch ? kInstructionUtlb : kDataUtlb, va);
    if (found.entry == nullptr) {
        return ProbeAnswer(e, *t, stack, ProbeFound::kMiss, false);
    }
    TranslationContext context{t};
    if (SetTranslation(&context, *found.entry) == kTranslationDoneCacheable) {
        t->mode |= kTranslationCacheable;
    }
    const uint32_t needed = NeededRights(*pd_format_, *t);
    return ProbeAnswer(e, *t, stack, ProbeFound::kMapped, (context.attributes & needed) == needed);
}

// Makes the same registration as the initializer below. A call to it also makes a linker take this
// object file from a static library, which the initializer alone would not do.
void RegisterHeronMmu() {
    MemoryUnitInterface::RegisterUnit<MemoryManagementUnitHeron>(MemoryUnitInterface::kHeronMmu);
}

namespace {

// Registered when the program starts as well, so that a configuration naming this unit is
// accepted before the first core is built.
const bool kRegistered =
    MemoryUnitInterface::RegisterUnit<MemoryManagementUnitHeron>(MemoryUnitInterface::kHeronMmu);

} // namespace

} // namespace kestro::sys::cpu::mmu
